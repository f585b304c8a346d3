/*
 * Fills the process-wide GlobalConfig from three sources that override one another in turn:
 * defaults, an install-config JSON and the command line. The constructor declares the options and
 * parses argv. Init then takes the JSON from --from-source or from a trailer at the end of the
 * executable, which is checked by magic, length bounds and MD5. It parses that JSON into a fresh
 * InstallConfig, chooses drive paths, and finally lets ParseCmd override fields from the parsed
 * options. The result block is reached only through accessors that hold result_mutex_, and
 * IsClientInstalled caches its answer behind a once flag.
 */
#include "src/global_config.h"

#include <fstream>
#include <mutex>

#include "common/environment.h"
#include "common/json_number.h"
#include "common/log_writer.h"
#include "common/path_rules.h"
#include "common/utils.h"
#include "platform/drives.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "probes/drive_probes.h"

// Null until GlobalConfig::Create runs; the free predicates at the end of the file dereference it
// without a check.
GlobalConfig* g_global_config = nullptr;

namespace {

using nlohmann::json;

// Option names, in the order ParseCmd applies them (from-source last: it is
// applied by InitInstallConfig).
constexpr char kForceChannel[] = "force-channel";
constexpr char kPullupType[] = "pullup-type";
constexpr char kMode[] = "mode";
constexpr char kShowInstallTips[] = "show-install-tips";
constexpr char kDisableSelfUpdate[] = "disable-self-update";
constexpr char kFullInstall[] = "full-install";
constexpr char kAutoStartMarket[] = "auto-start-market";
constexpr char kClientType[] = "client-type";
constexpr char kCreateDesktopLink[] = "create-desktop-link";
constexpr char kCreateStartMenuLink[] = "create-start-menu-link";
constexpr char kShowTrayIcon[] = "show-tray-icon";
constexpr char kAppId[] = "app-id";
constexpr char kAppInstallMode[] = "app-install-mode";
constexpr char kPseudoProtocol[] = "pseudo-protocol";
constexpr char kDownloadDirectory[] = "download-directory";
constexpr char kEngineType[] = "engine-type";
constexpr char kInstallAction[] = "install-action";
constexpr char kInstallUi[] = "install-ui";
constexpr char kSdkProduct[] = "sdk-product";
constexpr char kFromSource[] = "from-source";

// The trailer is the last kTrailerBlockSize bytes of the file, and the JSON it describes may be at
// most kMaxTrailerJson (1 MiB) long.
constexpr uint16_t kTrailerMagic = 0x0EF4;
constexpr uint64_t kTrailerBlockSize = 40;
constexpr uint32_t kMaxTrailerJson = 1u << 20;

// IsSdkSource compares source_trace to this text exactly, including case.
constexpr char kSdkSourceTrace[] = "ZevudUda";
constexpr char kInstallerAppIdPrefix[] = "com.zevududa.install.";
constexpr char kPseudoProtocolScheme[] = "peloris://";

// --- Values that enter the configuration from outside ----------------------

// No app (empty), or an id that passes the app-id rule.
bool AcceptableAppId(const std::string& id) { return id.empty() || IsValidAppId(id); }

// --- JSON conversions -----------------------------------------------------

using json_number::NumberAs;
using json_number::ThrowTypeError;

// A boolean becomes 0 or 1 (true gives 1); every other value goes to NumberAs, which converts it
// or throws.
int32_t FlagAs(const json& value, const char* key) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return NumberAs<int32_t>(value, key);
}

// The key is passed along only so that the thrown type_error names the offending field.
std::string TextAs(const json& value, const char* key) {
  if (!value.is_string()) {
    ThrowTypeError(value, key, std::string("type must be string, but is ") + value.type_name());
  }
  return value.get<std::string>();
}

// Each element goes through TextAs, so one non-string element throws and the whole list is
// dropped.
std::vector<std::string> TextListAs(const json& value, const char* key) {
  if (!value.is_array()) {
    ThrowTypeError(value, key, std::string("type must be array, but is ") + value.type_name());
  }
  std::vector<std::string> out;
  for (const json& item : value) out.push_back(TextAs(item, key));
  return out;
}

// An absent key leaves the field at its current value. A throwing conversion leaves earlier keys
// already written to `field`'s owner, which is why InitInstallConfig parses into a fresh
// InstallConfig.
template <typename T, typename Convert>
void Take(const json& object, const char* key, std::optional<T>& field, Convert convert) {
  auto it = object.find(key);
  if (it != object.end()) field = convert(*it, key);
}

// --- Trailer --------------------------------------------------------------

uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Assembled byte by byte, so the result does not depend on host endianness; bytes 64 00 00 00 give
// 100.
uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// clear() resets the eof/fail state left by an earlier seek or read, or seekg would do nothing. A
// short read near the end of the file returns false.
bool ReadAt(std::ifstream& file, uint64_t offset, void* out, size_t size) {
  file.clear();
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return file.good() && static_cast<size_t>(file.gcount()) == size;
}

// The stored digest: 32 hexadecimal digits, then the NUL at -2.
bool DigestMatches(const uint8_t* stored, const std::string& computed_upper) {
  // stored is block+6, the byte at -34, so stored[32] is the byte at -2. Only lowercase a-f in the
  // stored digits is folded, so the computed text must be 32 uppercase digits.
  if (stored[32] != 0) return false;
  for (size_t i = 0; i < 32; ++i) {
    char c = static_cast<char>(stored[i]);
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (c != computed_upper[i]) return false;
  }
  return true;
}

// Held by pointer because a once_flag cannot be reset or assigned; ResetClientInstalledForTesting
// swaps in a new one.
std::once_flag* g_client_installed_once = new std::once_flag();
bool g_client_installed = false;

}  // namespace

bool IsValidPseudoProtocol(const std::string& text) {
  if (text.empty()) return true;
  if (text.compare(0, sizeof(kPseudoProtocolScheme) - 1, kPseudoProtocolScheme) != 0) return false;
  for (wchar_t c : platform::Utf8ToWide(text)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

// A non-object, such as an array or a number, returns before touching config.
void from_json(const json& object, InstallConfig& config) {
  if (!object.is_object()) return;
  Take(object, "channel_id", config.channel_id, NumberAs<uint64_t>);
  Take(object, "build_id", config.build_id, NumberAs<uint64_t>);
  Take(object, "source_trace", config.source_trace, TextAs);
  Take(object, "version", config.version, TextAs);
  Take(object, "client_type", config.client_type, NumberAs<int32_t>);
  Take(object, "peloris_main_version", config.peloris_main_version, TextAs);
  Take(object, "app_type", config.app_type, NumberAs<int32_t>);
  // Read into a local so that a rejected id never reaches config, which then keeps its previous
  // value.
  std::optional<std::string> app_id;
  Take(object, "app_id", app_id, TextAs);
  if (app_id && AcceptableAppId(*app_id)) {
    config.app_id = std::move(app_id);
  } else if (app_id) {
    PLOG("invalid app_id ignored: {}", *app_id);
  }
  Take(object, "display_name", config.display_name, TextAs);
  Take(object, "auto_start_market", config.auto_start_market, FlagAs);
  Take(object, "create_desktop_link", config.create_desktop_link, FlagAs);
  Take(object, "create_start_menu_link", config.create_start_menu_link, FlagAs);
  Take(object, "create_service", config.create_service, FlagAs);
  Take(object, "show_tray_icon", config.show_tray_icon, FlagAs);
  std::optional<std::string> protocol;
  Take(object, "client_pseudo_protocol", protocol, TextAs);
  if (protocol && IsValidPseudoProtocol(*protocol)) {
    config.client_pseudo_protocol = std::move(protocol);
  } else if (protocol) {
    PLOG("invalid client_pseudo_protocol ignored: {}", *protocol);
  }
  Take(object, "carousel_image_url", config.carousel_image_url, TextListAs);
  Take(object, "install_mode", config.install_mode, NumberAs<int32_t>);
  Take(object, "pullup_type", config.pullup_type, NumberAs<int32_t>);
  Take(object, "app_pullup_type", config.app_pullup_type, NumberAs<int32_t>);
  Take(object, "install_priority", config.install_priority, NumberAs<int32_t>);
}

// Declares 20 options (one uint64, 14 int32, 5 text); they must be declared before Parse, or Parse
// will not know them.
GlobalConfig::GlobalConfig(int argc, const char* const* argv) {
  cmd_parser.AddUint64(kForceChannel);
  for (const char* name :
       {kMode, kPullupType, kShowInstallTips, kDisableSelfUpdate, kFullInstall, kAutoStartMarket,
        kClientType, kCreateDesktopLink, kCreateStartMenuLink, kShowTrayIcon, kEngineType,
        kInstallAction, kInstallUi, kAppInstallMode}) {
    cmd_parser.AddInt32(name);
  }
  for (const char* name : {kAppId, kFromSource, kDownloadDirectory, kPseudoProtocol, kSdkProduct}) {
    cmd_parser.AddText(name);
  }
  cmd_parser.Parse(argc, argv);  // errors leave the option absent
}

// Any later call returns the first record and ignores its arguments.
GlobalConfig* GlobalConfig::Create(int argc, const char* const* argv) {
  if (!g_global_config) g_global_config = new GlobalConfig(argc, argv);
  return g_global_config;
}

// ParseCmd must run last so that options override both the JSON and the component_dir chosen by
// InitDefaultPaths. version is always engaged, since from_json only assigns values.
void GlobalConfig::Init() {
  InitInstallConfig();
  InitDefaultPaths();
  ParseCmd();
  PLOG("install version: {}", *install.version);
}

// With channel_id 0x1000007D0 the written ChannelId is 0x7D0 (2000), because only the low 32 bits
// are kept.
void GlobalConfig::WriteRegistryMarks() {
  if (IsClientInstalled()) return;
  PLOG("set channel id: {}", *install.channel_id);
  Environment& env = Environment::Instance();
  const std::wstring product_key = env.GetKeyPath(ComponentType::kOther);
  utils::RegWriteQword(platform::reg::Root::kLocalMachine, product_key, L"ChannelId",
                       *install.channel_id & 0xFFFFFFFFu);
  env.SetClientType(*install.client_type);
  utils::RegWriteString(platform::reg::Root::kLocalMachine, product_key, L"InstallSource",
                        platform::Utf8ToWide(install_source));
}

void GlobalConfig::InitInstallConfig() {
  if (cmd_parser.Exist(kFromSource)) {
    install_source = platform::WideToUtf8(platform::Utf8ToWide(cmd_parser.GetText(kFromSource)));
    report_data = install_source;
  } else {
    ReadInstallConfig();
  }
  try {
    PLOG("install source: {}", install_source);
    const json parsed = json::parse(install_source);
    InstallConfig fresh;
    from_json(parsed, fresh);
    install = fresh;
    // Appends without clearing, so carousel_images holds one entry per URL of this parse.
    for (const std::string& url : *install.carousel_image_url) {
      carousel_images.push_back(CarouselImage{false, url, std::wstring()});
    }
  } catch (const json::exception& e) {
    PLOG("parse install json failed: {} raw: {}", e.what(), install_source);
  }
  const std::string& protocol = *install.client_pseudo_protocol;
  if (!protocol.empty()) {
    const size_t at = install_source.find(protocol);
    if (at != std::string::npos) {
      install_source.erase(at, protocol.size());
      report_data = install_source;
    }
  }
}

// Every failure returns before install_source is assigned.
bool GlobalConfig::ReadInstallConfig() {
  // The running executable is read through its own descriptor: the path
  // that readlink gives may have been replaced since this process started.
  const std::string host_path = trailer_file.empty() ? std::string("/proc/self/exe") : trailer_file;
  std::ifstream file(host_path, std::ios::binary);
  file.seekg(0, std::ios::end);
  // tellg after seeking to the end gives the file size, or -1 on failure.
  const std::streamoff end = file ? static_cast<std::streamoff>(file.tellg()) : -1;
  if (!file || end < 0) {
    PLOG("GetFileSizeEx failed.");
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(end);
  uint8_t block[kTrailerBlockSize];
  // The size test comes first so that size - 40 cannot wrap around for a file shorter than 40
  // bytes.
  if (size < kTrailerBlockSize || !ReadAt(file, size - kTrailerBlockSize, block, sizeof(block))) {
    PLOG("ReadFile read magic block failed.");
    return false;
  }
  const uint16_t magic = LoadLe16(block);
  const uint32_t json_length = LoadLe32(block + 2);
  if (magic != kTrailerMagic || json_length == 0) {
    PLOG("compare magic failed.");
    return false;
  }
  // Sizes are checked before anything is allocated.
  std::vector<uint8_t> text;
  // Since json_length is at most size - 40, the offset at the next read cannot wrap. For a
  // 1000-byte file with json_length 100, the JSON is read from offset 860.
  if (json_length > size - kTrailerBlockSize || json_length > kMaxTrailerJson) {
    PLOG("ReadFile failed.");
    return false;
  }
  text.assign(json_length, 0);
  if (!ReadAt(file, size - kTrailerBlockSize - json_length, text.data(), text.size())) {
    PLOG("ReadFile failed.");
    return false;
  }
  Md5 md5;
  md5.Update(text.data(), json_length);
  uint8_t digest[16];
  md5.Final(digest);
  // The MD5 covers all json_length bytes, including any trailing zero padding.
  if (!DigestMatches(block + 6, utils::BytesToHex(digest, sizeof(digest)))) {
    PLOG("install json md5 mismatch");
    return false;
  }
  // The text stops at the first 0 byte, so zero padding is counted in the MD5 but not kept.
  size_t length = 0;
  while (length < text.size() && text[length] != 0) ++length;
  install_source.assign(reinterpret_cast<const char*>(text.data()), length);
  report_data = install_source;
  return true;
}

// candidate_letters keeps the SSD letters that are neither USB nor NTFS/ReFS-less.
void GlobalConfig::InitDefaultPaths() {
  probes::FixedDriveMap map;
  const std::optional<probes::SsdDrive> ssd = map.FindSsdDrive(/*require_local_ntfs=*/true);
  candidate_letters.clear();
  for (char16_t letter : map.ssd_letters) {
    if (!probes::IsUsbDrive(letter) && probes::IsNtfsOrRefsDrive(letter)) {
      candidate_letters.push_back(letter);
    }
  }
  const probes::DriveChoice choice = probes::FindInstallDrive();
  char16_t install_letter = choice.letter;
  // The free space must exceed 20 strictly, so exactly 20 keeps FindInstallDrive's letter and
  // leaves ssd_letter at 0.
  if (ssd && ssd->free_gb > 20) {
    install_letter = ssd->letter;
    ssd_letter = ssd->letter;
  }
  install_dir = std::wstring{static_cast<wchar_t>(install_letter)} +
                L":\\Program Files\\Quendar\\Peloris";
  // data_dir always uses FindInstallDrive's letter. With that letter D and a 50 GB SSD C,
  // install_dir is on C: and data_dir is D:\PelorisData.
  data_dir = std::wstring{static_cast<wchar_t>(choice.letter)} + L":\\PelorisData";
  component_dir = data_dir + L"\\Component";
}

void GlobalConfig::ParseCmd() {
  const cmdline::Parser& p = cmd_parser;
  if (p.Exist(kForceChannel)) {
    // The value from the JSON is kept only for the log line.
    const uint64_t origin = *install.channel_id;
    install.channel_id = p.GetUint64(kForceChannel);
    PLOG("[ForceChannel][Origin]:{} [Force]: {}", origin, *install.channel_id);
  }
  if (p.Exist(kPullupType)) install.pullup_type = p.GetInt32(kPullupType);
  if (p.Exist(kMode)) install.install_mode = p.GetInt32(kMode);
  // Any nonzero value means true; 0 means false.
  if (p.Exist(kShowInstallTips)) show_install_tips = p.GetInt32(kShowInstallTips) != 0;
  if (p.Exist(kDisableSelfUpdate)) disable_self_update = p.GetInt32(kDisableSelfUpdate) != 0;
  if (p.Exist(kFullInstall)) full_install = p.GetInt32(kFullInstall) != 0;
  if (p.Exist(kAutoStartMarket)) install.auto_start_market = p.GetInt32(kAutoStartMarket);
  if (p.Exist(kClientType)) install.client_type = p.GetInt32(kClientType);
  if (p.Exist(kCreateDesktopLink)) install.create_desktop_link = p.GetInt32(kCreateDesktopLink);
  if (p.Exist(kCreateStartMenuLink)) {
    install.create_start_menu_link = p.GetInt32(kCreateStartMenuLink);
  }
  if (p.Exist(kShowTrayIcon)) install.show_tray_icon = p.GetInt32(kShowTrayIcon);
  if (p.Exist(kAppId)) {
    const std::string id = p.GetText(kAppId);
    if (AcceptableAppId(id)) install.app_id = id;
    else PLOG("invalid app_id ignored: {}", id);
  }
  // app-install-mode sets install_priority, not install_mode.
  if (p.Exist(kAppInstallMode)) install.install_priority = p.GetInt32(kAppInstallMode);
  if (p.Exist(kPseudoProtocol)) {
    const std::string protocol = p.GetText(kPseudoProtocol);
    if (IsValidPseudoProtocol(protocol)) install.client_pseudo_protocol = protocol;
    else PLOG("invalid client_pseudo_protocol ignored: {}", protocol);
  }
  // A refused or malformed directory leaves component_dir at the value InitDefaultPaths derived
  // from data_dir.
  if (p.Exist(kDownloadDirectory)) {
    const std::wstring dir = platform::Utf8ToWide(p.GetText(kDownloadDirectory));
    if (!IsAbsoluteLocalWindowsPath(dir)) {
      PLOG("invalid download-directory ignored: {}", p.GetText(kDownloadDirectory));
    } else if (!platform::AdministratorMayUse(dir)) {
      // Root would run programs from a folder the desktop user can change.
      PLOG("download-directory refused: the desktop user can change {}", p.GetText(kDownloadDirectory));
    } else {
      component_dir = dir;
    }
  }
  if (p.Exist(kEngineType)) engine_type = p.GetInt32(kEngineType);
  if (p.Exist(kInstallAction)) install_action = p.GetInt32(kInstallAction);
  if (p.Exist(kInstallUi)) install_ui = p.GetInt32(kInstallUi);
  if (p.Exist(kSdkProduct)) sdk_product = p.GetText(kSdkProduct);
  PLOG("[PullupType]: {} [InstallMode]: {}", *install.pullup_type, *install.install_mode);
}

// Empty, "com.zevududa.install.foo", or app_pullup_type 2 each give false.
bool GlobalConfig::ShouldPullUpApp() const {
  const std::string& id = *install.app_id;
  return !id.empty() && id.compare(0, sizeof(kInstallerAppIdPrefix) - 1, kInstallerAppIdPrefix) != 0 &&
         *install.app_pullup_type != 2;
}

// Returns a copy taken under the lock, so the code and details come from one consistent state.
InstallResult GlobalConfig::result() const {
  std::lock_guard<std::mutex> lock(result_mutex_);
  return result_;
}

int32_t GlobalConfig::exit_code() const {
  std::lock_guard<std::mutex> lock(result_mutex_);
  return result_.exit_code;
}

void GlobalConfig::SetExitCode(int32_t code) {
  std::lock_guard<std::mutex> lock(result_mutex_);
  result_.exit_code = code;
}

void GlobalConfig::SetCurrentComponent(std::string name) {
  std::lock_guard<std::mutex> lock(result_mutex_);
  result_.current_component = std::move(name);
}

bool GlobalConfig::IsSdkSource() const { return *install.source_trace == kSdkSourceTrace; }

// The first caller evaluates under call_once; concurrent callers block until it finishes and then
// read the same value.
bool IsClientInstalled() {
  std::call_once(*g_client_installed_once,
                 [] { g_client_installed = Environment::Instance().IsClientInstalled(); });
  return g_client_installed;
}

// g_client_installed keeps its old value until the next call evaluates again.
void ResetClientInstalledForTesting() { g_client_installed_once = new std::once_flag(); }

// Both require GlobalConfig::Create to have run, because g_global_config is dereferenced directly.
bool ShouldPullUpApp() { return g_global_config->ShouldPullUpApp(); }
bool IsSdkSource() { return g_global_config->IsSdkSource(); }
