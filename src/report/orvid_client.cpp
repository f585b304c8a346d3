/*
 * Loads orvid.dll from a chosen folder and initialises it once through its exported "a1" with the
 * AppKey setting. It then reads an id through the export "b" into a fixed buffer kept for the
 * process. Init must succeed before GetId returns anything. EnsureInit tries the folder of the
 * module holding this code first, then the executable's folder. param::GetO36 prefers the
 * Environment's stored O36 and stores a non-empty id there.
 */
#include "src/report/orvid_client.h"

#include <cstring>
#include <filesystem>

#include "common/environment.h"
#include "platform/prefix.h"
#include "platform/settings.h"

namespace {

using A1Function = int (*)(const char* app_key, int number, const char* text1,
                           const char* params, const char* text2, bool flag);
using BFunction = int (*)(const char* app_key, char* buffer, int size);

// Folders are cut to this many characters before conversion to a host path.
constexpr size_t kMaxPathChars = 1024;

// The folder of the module that contains this function, up to its last '/'; empty when the path
// has no slash.
std::string HostFolderOfModuleCode() {
  const std::string module = platform::ModuleHostPathOf(reinterpret_cast<const void*>(&HostFolderOfModuleCode));
  const size_t slash = module.rfind('/');
  return slash == std::string::npos ? std::string() : module.substr(0, slash);
}

}  // namespace

OrvidClient& OrvidClient::Instance() {
  static OrvidClient* client = new OrvidClient();
  return *client;
}

OrvidClient::OrvidClient() = default;

platform::ModuleHandle OrvidClient::LoadModule(int32_t* code, const std::wstring& folder) {
  *code = kOk;
  // Once loaded, the module is reused whatever folder is passed.
  if (module_) return module_;
  std::string host_folder;
  if (!folder.empty()) {
    auto host = platform::ToHostPath(folder.substr(0, kMaxPathChars));
    if (!host) {
      *code = kNoDll;
      return nullptr;
    }
    host_folder = *host;
  } else {
    const std::string& exe = platform::ExecutableHostPath();
    if (exe.empty()) {
      *code = kNoExecutablePath;
      return nullptr;
    }
    const size_t slash = exe.rfind('/');
    if (slash == std::string::npos) {
      *code = kNoSeparator;
      return nullptr;
    }
    host_folder = exe.substr(0, slash);
  }
  const std::string dll = platform::JoinHost(host_folder, "orvid.dll");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dll, ec)) {
    *code = kNoDll;
    return nullptr;
  }
  // Another user able to replace the DLL must not get code run here.
  if (platform::WritableByOthers(host_folder) || platform::WritableByOthers(dll)) {
    *code = kLoadFailed;
    return nullptr;
  }
  uint32_t error = 0;
  module_ = platform::LoadModule(dll, &error);
  // Load error 2 maps to kNoDll; any other failure maps to kLoadFailed.
  if (!module_) *code = error == 2 ? kNoDll : kLoadFailed;
  return module_;
}

int32_t OrvidClient::Init(const std::wstring& folder) {
  std::lock_guard<std::mutex> lock(init_mutex_);
  // After one success, later calls return kOk without calling a1 again.
  if (loaded_) return kOk;
  int32_t code = kOk;
  platform::ModuleHandle module = LoadModule(&code, folder);
  if (code != kOk) return code;
  auto a1 = reinterpret_cast<A1Function>(platform::GetModuleSymbol(module, "a1"));
  if (!a1) return kNoA1;
  const std::string app_key = platform::GetSetting(platform::Setting::kAppKey);
  // On failure loaded_ stays false while module_ is kept, so a later Init calls a1 again without
  // reloading.
  if (a1(app_key.c_str(), 0, "", "", "", false) != 0) return kA1Failed;
  app_key_ = app_key;
  loaded_ = true;
  return kOk;
}

bool OrvidClient::EnsureInit() {
  std::lock_guard<std::mutex> lock(ensure_mutex_);
  if (!ensured_) {
    const std::string module_dir = HostFolderOfModuleCode();
    // An empty folder makes Init fall back to the executable's folder. ensured_ is set only on
    // success, so a failure is retried on the next call.
    int32_t code = module_dir.empty() ? kNoDll : Init(platform::ToWindowsPath(module_dir));
    if (code != kOk) code = Init(std::wstring());
    ensured_ = code == kOk;
  }
  return ensured_;
}

const char* OrvidClient::GetId() {
  std::lock_guard<std::mutex> lock(read_mutex_);
  if (loaded_ && id_buffer_[0] == 0 && module_) {
    if (auto b = reinterpret_cast<BFunction>(platform::GetModuleSymbol(module_, "b"))) {
      // b writes into a local buffer that is copied only on success. After a failure id_buffer_
      // stays empty, and the next call asks again.
      char local[kIdBufferSize] = {};
      if (b(app_key_.c_str(), local, static_cast<int>(kIdBufferSize)) == 0)
        std::memcpy(id_buffer_.data(), local, kIdBufferSize);
    }
  }
  return id_buffer_.data();
}

namespace param {

std::string GetO36(OrvidClient& client) {
  Environment& env = Environment::Instance();
  std::string value = env.GetO36();
  if (!value.empty()) return value;
  if (!client.EnsureInit()) return {};
  // Never freed; serialises the id read and the store into the Environment.
  static std::mutex* mutex = new std::mutex();
  std::lock_guard<std::mutex> lock(*mutex);
  const char* id = client.GetId();
  // strnlen stops at kIdBufferSize, so a full buffer with no terminating zero still gives a
  // bounded text.
  std::string text(id, strnlen(id, OrvidClient::kIdBufferSize));
  // An empty id is not stored, so the next call tries again.
  if (!text.empty()) env.SetO36(text);
  return text;
}

std::string GetO36() { return GetO36(OrvidClient::Instance()); }

}  // namespace param
