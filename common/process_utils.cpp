#include "common/process_utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/module.h"
#include "platform/named_objects.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace utils {
namespace {

namespace fs = std::filesystem;

// Content that this platform runs as a program: an ELF file or a script.
bool LooksExecutable(std::string_view head) {
  auto starts = [head](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  return starts("\x7f" "ELF") || starts("#!");
}
bool LooksExecutable(const platform::ResourceData& res) {
  return LooksExecutable(std::string_view(reinterpret_cast<const char*>(res.data), res.size));
}

// Writes all bytes to `path` (created or truncated); 0 or the Win32 code.
uint32_t WriteWholeFile(const std::string& path, const platform::ResourceData& res) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return platform::ErrnoToWin32(errno);
  errno = 0;
  const bool written = res.size == 0 || std::fwrite(res.data, 1, res.size, f) == res.size;
  int err = written ? 0 : (errno ? errno : EIO);
  if (std::fclose(f) != 0 && err == 0) err = errno ? errno : EIO;
  return err == 0 ? platform::kErrorSuccess : platform::ErrnoToWin32(err);
}

}  // namespace

uint32_t RunProcessForDesktopUser(const std::wstring& file, std::wstring_view parameters) {
  return platform::ShellOpen(file, parameters, L"", false, nullptr, /*as_desktop_user=*/true);
}

uint32_t RunProcess(const std::wstring& file, std::wstring_view parameters, bool wait,
                    const std::wstring& directory,
                    std::optional<std::chrono::milliseconds> timeout) {
  platform::ProcessHandle process;
  const bool own_group = wait && timeout.has_value();
  const uint32_t rc =
      platform::ShellOpen(file, parameters, directory, own_group, wait ? &process : nullptr);
  if (rc != platform::kErrorSuccess) return rc;
  if (!wait || !process.valid()) return 0;
  uint32_t exit_code = 0;
  switch (process.WaitOrKill(timeout, &exit_code)) {
    case platform::WaitResult::kExited: return exit_code;
    case platform::WaitResult::kTimedOut: return platform::kErrorTimeout;
    case platform::WaitResult::kFailed: return 0;  // the exit code could not be read
  }
  return 0;
}

uint32_t FindProcessId(std::wstring_view exe_name) {
  const auto pids = platform::FindProcessesByName(exe_name);
  return pids.empty() ? 0 : static_cast<uint32_t>(pids.front());
}

std::vector<platform::ProcessHandle> OpenProcessesByName(std::wstring_view exe_name) {
  std::vector<platform::ProcessHandle> handles;
  for (pid_t pid : platform::FindProcessesByName(exe_name)) {
    platform::ProcessHandle h = platform::ProcessHandle::Open(pid);
    if (!h.valid()) continue;
    // The handle pins the process; make sure the id was not reused between
    // the scan and the open.
    auto name = platform::ProcessImageName(pid);
    if (!name || !platform::EqualsIgnoreCase(platform::Utf8ToWide(*name), exe_name)) continue;
    handles.push_back(std::move(h));
  }
  return handles;
}

namespace {
// The single-instance name this process holds; never destroyed at exit, so
// no static destructor can free it while threads still run.
platform::NamedMutex* g_instance_name = nullptr;
}  // namespace

bool IsAlreadyRunning(std::string_view name) {
  const std::string full_name = "Global\\" + std::string(name);
  {
    platform::NamedMutex existing;
    const uint32_t rc = existing.Open(full_name);
    // Open: another process holds it.  Any failure but "not found": a mutex
    // of that name exists that we may not open.
    if (rc != platform::kErrorFileNotFound) return true;
  }
  platform::NamedMutex mutex;
  bool already_existed = false;
  if (mutex.Create(full_name, /*initially_owned=*/true, &already_existed) != platform::kErrorSuccess)
    return false;
  // Held until the process ends or lets go of it.
  delete g_instance_name;
  g_instance_name = new platform::NamedMutex(std::move(mutex));
  return already_existed;
}

void ReleaseInstanceName() {
  if (g_instance_name == nullptr) return;
  // Owned since its creation: released first, or closing it would keep the
  // name until the process ends.
  g_instance_name->Unlock();
  delete g_instance_name;
  g_instance_name = nullptr;
}

bool IsElevated() { return platform::IsAdministrator(); }

std::wstring GetExeName() {
  const std::wstring path = platform::ExecutablePath();
  const size_t sep = path.find_last_of(L"\\/");
  return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

std::wstring GetModuleDir() {
  static const char kAnchor = 0;  // an address inside this module
  const std::string module = platform::ModuleHostPathOf(&kAnchor);
  if (module.empty()) return {};
  const std::wstring path = platform::ToWindowsPath(fs::path(module).parent_path().string());
  if (path.size() > 3 && path.back() == L'\\') return path.substr(0, path.size() - 1);
  return path;
}

uint32_t ExtractResourceToFile(int id, const std::wstring& target_path, std::wstring_view type) {
  if (target_path.empty() || type.empty()) return platform::kErrorInvalidParameter;
  platform::ProfileScope as_user(target_path);  // e.g. a file in the user's Temp
  const auto host = platform::ToHostPath(target_path);
  if (!host) return platform::kErrorPathNotFound;
  const auto res = platform::FindResource(platform::WideToUtf8(type), id);
  if (!res) return platform::kErrorResourceNameNotFound;
  std::error_code ec;
  fs::create_directories(fs::path(*host).parent_path(), ec);  // a failure shows when writing

  std::random_device rd;
  const std::string temp = *host + ".part" + std::to_string(rd());
  if (const uint32_t rc = WriteWholeFile(temp, *res); rc != platform::kErrorSuccess) {
    fs::remove(temp, ec);
    return rc;
  }
  if (LooksExecutable(*res)) {
    fs::permissions(temp, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
  }
  fs::rename(temp, *host, ec);
  if (ec) {
    const int err = ec.value();
    fs::remove(temp, ec);
    return platform::ErrnoToWin32(err);
  }
  return platform::kErrorSuccess;
}

bool MakeProgramRunnable(const std::wstring& path) {
  platform::ProfileScope as_user(path);
  const auto host = platform::ToHostPath(path);
  if (!host) return false;
  char head[4] = {};
  std::ifstream in(*host, std::ios::binary);
  if (!in) return false;
  in.read(head, sizeof(head));
  if (!LooksExecutable(std::string_view(head, static_cast<size_t>(in.gcount())))) return false;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(*host, ec))) return false;
  fs::permissions(*host, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
  return !ec;
}

}  // namespace utils
