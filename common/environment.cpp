/*
 * Derives the product's registry keys and folders from the name given to Init, which must run
 * before any getter because every path is built on the keys and folders it fills. The folder
 * getters pass each path through Created, so the folder is made and the path is returned even when
 * that fails. The registry getters read HKLM, and HKCU for some values, at each call and fall back
 * to defaults; only the O36 text is cached, under a mutex. The temporary-folder functions build
 * the vendor folder first, then the Peloris folder and its sub-folders. RegistryMark and
 * RegistryDuration keep per-user QWORDs under sub-keys of the product key.
 */
#include "common/environment.h"

#include <filesystem>
#include <iterator>

#include "common/log_writer.h"
#include "common/utils.h"
#include "platform/folders.h"
#include "platform/log_sink.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

using platform::reg::Root;

// folder is the name under the install path; key is the sub-key under the product key.
struct ComponentNames {
  const wchar_t* folder;
  const wchar_t* key;  // nullptr: the product key (kOther) or the box key (kBox)
};

// Entry i serves the ComponentType whose number is i, so the order must follow the enum.
constexpr ComponentNames kComponents[] = {
    {L"Data", nullptr},
    {L"Application", L"Peloris"},
    {L"PelorisBox", nullptr},
    {L"Image", L"Image"},
    {L"OmvexRuntime", L"OmvexRuntime"},
    {L"NXGamer", L"NxGamer"},
    {L"KXApplet", L"KXApplet"},
    {L"VEDIzurod", L"HybridCloudRuntime"},
};

// A type from outside 0..7 (it arrives as a number in service answers) is
// read as kOther, so it never indexes past the table.
const ComponentNames& Names(ComponentType type) {
  const auto index = static_cast<uint32_t>(type);
  // Example: type 9 gives index 9, not below 8, so entry 0 (Data) is used. A negative number cast
  // to uint32_t becomes very large and also lands on 0.
  return kComponents[index < std::size(kComponents) ? index : 0];
}

constexpr wchar_t kDefaultVersion[] = L"1.0.0.0";
constexpr wchar_t kInstallRunning[] = L"InstallRunning";

// The folder getters' contract: create when nothing is there, ignore errors.
const std::wstring& Created(const std::wstring& path) {
  // The result of EnsureDirectory is dropped, so a path that could not be created is still
  // returned.
  utils::EnsureDirectory(path);
  return path;
}

std::wstring ShellFolderOr(int csidl, const wchar_t* fallback) {
  auto folder = utils::GetShellFolderPath(csidl);
  // The fallback also covers a lookup that succeeds with an empty text.
  return folder && !folder->empty() ? *folder : std::wstring(fallback);
}

bool IsQword(Root root, std::wstring_view key, std::wstring_view name, uint64_t expected) {
  auto value = utils::RegReadQword(root, key, name);
  // A read that yields no value counts as not equal.
  return value && *value == expected;
}

// An administrator run serves a desktop user who writes their own hive: a
// switch there must not steer it, so it reads HKEY_LOCAL_MACHINE only and
// says once when the user's value would have answered otherwise.
void IgnoredUserValue(const char* name) {
  // The key includes the value's name, so each name logs only the first time it is ignored.
  if (!platform::FirstTimeFor(std::string("user hive value ignored: ") + name)) return;
  PLOG("{} in HKEY_CURRENT_USER ignored: an administrator run reads it from HKEY_LOCAL_MACHINE only",
       name);
}

}  // namespace

// --- Environment -------------------------------------------------------------

Environment& Environment::Instance() {
  // The object is allocated on the heap and never deleted, so it is never destroyed, even during
  // static destruction at exit.
  static Environment* environment = new Environment();
  return *environment;
}

// RegistryMark and RegistryDuration copy product_key() when they are constructed, so they must
// also be built after this call.
void Environment::Init(std::wstring_view name) {
  product_name_ = std::wstring(name);
  box_key_ = L"SOFTWARE\\PelorisBox";
  product_key_ = L"SOFTWARE\\Quendar\\" + product_name_;
  // Example: the name "Peloris" gives C:\Program Files\Quendar\Peloris when the shell folder is
  // C:\Program Files.
  program_files_dir_ = ShellFolderOr(utils::kCsidlProgramFiles, L"C:\\Program Files") +
                       L"\\Quendar\\" + product_name_;
  app_data_dir_ = ShellFolderOr(utils::kCsidlAppData, L"C:\\Program Files\\Appdata") +
                  L"\\Quendar\\" + product_name_;
}

std::wstring Environment::GetKeyPath(ComponentType type) const {
  // kBox is checked first because its table key is null, which would otherwise select the product
  // key.
  if (type == ComponentType::kBox) return box_key_;
  const wchar_t* key = Names(type).key;
  // Example: kClient gives SOFTWARE\Quendar\Peloris\Peloris.
  return key ? product_key_ + L"\\" + key : product_key_;
}

std::wstring Environment::GetEnvKey() const { return product_key_ + L"\\Env"; }

std::wstring Environment::GetSettingsKey() const {
  return product_key_ + L"\\Settings\\PelorisStore";
}

std::wstring Environment::GetInstallPath() const {
  // An "InstallPath" value in the registry replaces the Program Files default, and the folder is
  // created either way.
  return Created(
      utils::RegReadString(Root::kLocalMachine, product_key_, L"InstallPath", program_files_dir_));
}

std::wstring Environment::GetDataPath() const {
  return Created(
      utils::RegReadString(Root::kLocalMachine, product_key_, L"PelorisData", L"C:\\PelorisData"));
}

std::wstring Environment::GetDataAppDir() const {
  // This reads "PelorisData" itself rather than calling GetDataPath, so the data folder is made
  // only as the parent of app.
  return Created(
      utils::RegReadString(Root::kLocalMachine, product_key_, L"PelorisData", L"C:\\PelorisData") +
      L"\\app");
}

std::wstring Environment::GetInstallDir(ComponentType type) const {
  // The box lives in its own Program Files folder, outside the install path.
  if (type == ComponentType::kBox)
    return Created(ShellFolderOr(utils::kCsidlProgramFiles, L"C:\\Program Files") +
                   L"\\PelorisBox");
  return Created(GetInstallPath() + L"\\" + Names(type).folder);
}

const wchar_t* Environment::FolderName(ComponentType type) { return Names(type).folder; }

std::wstring Environment::GetVersionDir(ComponentType type) const {
  // Out-of-range numbers are caught before the switch; otherwise they would reach default and
  // create the Data folder.
  if (static_cast<uint32_t>(type) >= std::size(kComponents)) return {};  // as kOther
  switch (type) {
    case ComponentType::kOther: return {};
    case ComponentType::kClient:
    case ComponentType::kOmvexRuntime:
    case ComponentType::kKxApplet:
      return Created(GetInstallDir(type) + L"\\" + GetComponentVersion(type));
    default: return GetInstallDir(type);
  }
}

std::wstring Environment::GetDbDir() const { return Created(app_data_dir_ + L"\\db"); }

std::wstring Environment::GetVersion() const {
  return utils::RegReadString(Root::kLocalMachine, product_key_, L"Version", kDefaultVersion);
}

std::wstring Environment::GetComponentVersion(ComponentType type) const {
  return utils::RegReadString(Root::kLocalMachine, GetKeyPath(type), L"Version", kDefaultVersion);
}

int32_t Environment::GetChannelId() const {
  // Only the low 32 bits of the QWORD are used; with no value the result is 2000.
  return utils::RegReadQwordLow32(Root::kLocalMachine, product_key_, L"ChannelId").value_or(2000);
}

bool Environment::IsClientInstalled() const {
  // The version check runs first. GetVersionDir below creates the version folder, so it runs only
  // once the registry checks pass.
  if (GetComponentVersion(ComponentType::kClient) == kDefaultVersion) return false;
  if (IsInstallRunning()) return false;
  const std::wstring dir = GetVersionDir(ComponentType::kClient);
  for (const wchar_t* name : {L"PelorisStore.exe", L"Peloris.exe"}) {
    // A path that does not map to a host path counts as missing. symlink_status does not follow
    // links, so a dangling link still counts as present; an error sets ec and yields not-found.
    auto host = platform::ToHostPath(dir + L"\\" + name);
    std::error_code ec;
    if (!host || !std::filesystem::exists(std::filesystem::symlink_status(*host, ec))) return false;
  }
  return true;
}

bool Environment::IsInstallRunning() const {
  // A missing value, or any other number, means no install is running.
  return platform::reg::GetDword(Root::kLocalMachine, product_key_, kInstallRunning) == 1u;
}

bool Environment::SetInstallRunning(bool running) {
  if (running)
    return platform::reg::SetDword(Root::kLocalMachine, product_key_, kInstallRunning, 1) ==
           platform::kErrorSuccess;
  const uint32_t rc = platform::reg::DeleteValue(Root::kLocalMachine, product_key_, kInstallRunning);
  // A value that is already absent counts as cleared.
  return rc == platform::kErrorSuccess || rc == platform::kErrorFileNotFound;
}

bool Environment::IsApiDebugMode() const {
  auto is_set = [this](Root root) { return IsQword(root, product_key_, L"api_debug_mode", 1); };
  // Otherwise HKCU is read first and HKLM answers only when HKCU is not 1.
  if (!platform::ServesDesktopUser()) return is_set(Root::kCurrentUser) || is_set(Root::kLocalMachine);
  const bool machine = is_set(Root::kLocalMachine);
  if (!machine && is_set(Root::kCurrentUser)) IgnoredUserValue("api_debug_mode");
  return machine;
}

std::string Environment::GetExperimentId() const {
  return platform::WideToUtf8(
      utils::RegReadString(Root::kLocalMachine, product_key_, L"ExperimentId", L""));
}

bool Environment::SetO36(std::string_view text) {
  const std::wstring wide = platform::Utf8ToWide(text);
  // The && means HKCU is written only if HKLM succeeded. A failed HKCU write returns false but
  // leaves HKLM changed.
  return utils::RegWriteString(Root::kLocalMachine, product_key_, L"O36", wide) &&
         utils::RegWriteString(Root::kCurrentUser, product_key_, L"O36", wide);
}

std::string Environment::GetO36() {
  std::lock_guard<std::mutex> lock(o36_mutex_);
  for (Root root : {Root::kLocalMachine, Root::kCurrentUser}) {
    // A non-empty cache skips every read, and HKCU is read only when HKLM gave an empty text. An
    // empty result is not cached, so it is read again on the next call.
    if (!o36_.empty()) break;
    o36_ = platform::WideToUtf8(utils::RegReadString(root, product_key_, L"O36", L""));
  }
  return o36_;
}

void Environment::ResetO36CacheForTesting() {
  std::lock_guard<std::mutex> lock(o36_mutex_);
  o36_.clear();
}

int32_t Environment::GetClientType() const {
  auto read = [this](Root root) {
    // -1: look further
    return utils::RegReadQwordLow32(root, product_key_, L"ClientType").value_or(-1);
  };
  const int32_t user = read(Root::kCurrentUser);
  if (!platform::ServesDesktopUser()) return user != -1 ? user : read(Root::kLocalMachine);
  const int32_t machine = read(Root::kLocalMachine);
  // The log is written only when the user's value exists and differs from the machine's.
  if (user != -1 && user != machine) IgnoredUserValue("ClientType");
  return machine;
}

bool Environment::SetClientType(int32_t value) {
  // Same order as SetO36: a failed HKLM write leaves HKCU untouched.
  return utils::RegWriteQwordSigned(Root::kLocalMachine, product_key_, L"ClientType", value) &&
         utils::RegWriteQwordSigned(Root::kCurrentUser, product_key_, L"ClientType", value);
}

// --- Temporary folders -----------------------------------------------------------

std::wstring GetVendorTempDir() {
  const std::wstring temp = platform::GetKnownFolder(platform::KnownFolder::kTemp);
  // The scope object is held until return, so it covers the folder creation below.
  platform::ProfileScope as_user(temp);
  if (auto host = platform::ToHostPath(temp))
    platform::EnsureChildFolder(*host, "Quendar", platform::FolderAccess::kShared);
  // The path is returned whether or not the folder could be ensured.
  return temp + L"\\Quendar";
}

std::wstring GetTempDir(TempDirKind kind) {
  static const wchar_t* const kSubFolders[] = {L"", L"resources\\tips", L"install-resources",
                                                L"mode-maps", L"cache", L"boot-animation"};
  const std::wstring vendor = GetVendorTempDir();
  const auto index = static_cast<uint32_t>(kind);
  // An out-of-range kind reads as kRoot, whose empty sub-folder leaves the trailing backslash in
  // the result.
  const std::wstring sub = kSubFolders[index < std::size(kSubFolders) ? index : 0];
  platform::ProfileScope as_user(vendor);
  if (auto host = platform::ToHostPath(vendor)) {
    std::string folder = *host;
    // If the Peloris folder cannot be ensured, no sub-folder is attempted.
    if (platform::EnsureChildFolder(folder, "Peloris", platform::FolderAccess::kShared)) {
      folder = platform::JoinHost(folder, "Peloris");
      const std::string parts = platform::WideToUtf8(sub);
      size_t start = 0;
      // Creates one level per backslash-separated part and stops at the first failure. Example:
      // "resources\tips" ensures resources, then tips. An empty sub skips the loop.
      while (start < parts.size()) {
        size_t end = parts.find('\\', start);
        if (end == std::string::npos) end = parts.size();
        const std::string part = parts.substr(start, end - start);
        if (!platform::EnsureChildFolder(folder, part, platform::FolderAccess::kPrivate)) break;
        folder = platform::JoinHost(folder, part);
        start = end + 1;
      }
    }
  }
  // The returned path is built in Windows form, whatever the creation steps managed.
  return vendor + L"\\Peloris\\" + sub;
}

// --- Per-user records ----------------------------------------------------------------

RegistryMark::RegistryMark(std::wstring name)
    : name_(std::move(name)), key_(Environment::Instance().product_key() + L"\\Mark") {}

bool RegistryMark::IsSet() const {
  auto value = utils::RegReadQword(Root::kCurrentUser, key_, name_);
  // A stored 0 reads as unset.
  return value && *value != 0;
}

bool RegistryMark::Set() { return utils::RegWriteQword(Root::kCurrentUser, key_, name_, 1); }

RegistryDuration::RegistryDuration(std::wstring name) : name_(std::move(name)) {
  // An empty name leaves key_ empty, which makes the getter and setter keep the time in the object
  // only.
  if (!name_.empty()) key_ = Environment::Instance().product_key() + L"\\Duration";
}

uint64_t RegistryDuration::GetLastTime() const {
  // With no key, the time comes from the in-memory field and lasts only as long as the object.
  if (key_.empty()) return cached_time_;
  return utils::RegReadQword(Root::kCurrentUser, key_, name_).value_or(0);
}

void RegistryDuration::SetLastTime(uint64_t time) {
  if (key_.empty()) cached_time_ = time;
  else utils::RegWriteQword(Root::kCurrentUser, key_, name_, time);
}
