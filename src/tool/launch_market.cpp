#include "src/tool/launch_market.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "common/environment.h"
#include "common/log_writer.h"
#include "common/process_utils.h"
#include "common/utils.h"
#include "src/global_config.h"
#include "common/ipc/ipc_manager.h"

namespace {

using nlohmann::json;

constexpr wchar_t kStoreExe[] = L"PelorisStore.exe";
constexpr char kFromInstaller[] = "1002";
constexpr char kOptionFrom[] = "from";
constexpr char kOptionPseudoProtocol[] = "pseudo-protocol";
constexpr char kOptionSilent[] = "silent";

int Flag(bool on) { return on ? 1 : 0; }

std::wstring StoreExePath() {
  return Environment::Instance().GetVersionDir(ComponentType::kClient) + L"\\" + kStoreExe;
}

// The store client is the desktop user's program: an administrator run
// starts it as that user.
void StartStore(const CommandLineArgs& args) {
  utils::RunProcessForDesktopUser(StoreExePath(), utils::BuildCommandLine(args));
}

// The store with a URL, from the installer, always with the empty "silent".
void StartStoreWithUrl(const std::string& url) {
  StartStore({{kOptionFrom, kFromInstaller}, {kOptionPseudoProtocol, url}, {kOptionSilent, ""}});
}

// The install-source member `key` as compact JSON text; empty when absent.
std::string InstallSourceMember(const char* key) {
  const std::string& source = g_global_config->install_source;
  if (source.empty()) return {};
  // Parsing has exceptions turned off, so malformed text yields a non-object and an empty result
  // instead of throwing.
  const json parsed = json::parse(source, nullptr, false);
  if (!parsed.is_object()) return {};
  const auto it = parsed.find(key);
  if (it == parsed.end()) return {};
  // The member is returned as compact JSON with invalid UTF-8 replaced, not as its bare value. For
  // example, {"report_info":{"a":1}} gives {"a":1}, and a string member "x" gives "x" with its
  // quotes.
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string WindowActiveUrl(uint32_t channel_id, const std::string& report_info, bool silent) {
  // report_info goes in unchanged, so the caller must encode it. WindowActiveUrl(7, "", true)
  // gives "...channel_id=7&report_info=&silent=1".
  return fmt::format("peloris://client/windowActive?plr_downloader_channel_id={}&report_info={}&silent={}",
                     channel_id, report_info, Flag(silent));
}

std::string InstallAndNoticeDownloaderUrl(uint32_t channel_id, const std::string& package_name,
                                          int32_t game_type, const std::string& apk_channel) {
  // This URL always asks for silent=1; package name and apk channel are encoded here.
  return fmt::format(
      "peloris://app/installAndNoticeDownloader?plr_downloader_channel_id={}&pkgname={}&game_type={}"
      "&apk_channel={}&silent=1",
      channel_id, utils::UrlEncode(package_name), game_type, utils::UrlEncode(apk_channel));
}

std::string CallAppAutoAdaptiveEnvUrl(uint32_t channel_id, const std::string& package_name,
                                      int32_t game_type, const std::string& extra_info,
                                      const std::string& report_info, bool silent,
                                      bool app_pullup) {
  // Only the package name is encoded here; extra_info and report_info are inserted as given, which
  // is why PullUpApp encodes them first.
  return fmt::format(
      "peloris://app/callAppAutoAdaptiveEnv?plr_downloader_channel_id={}&pkgname={}&game_type={}"
      "&extra_info={}&report_info={}&silent={}&app_pullup_type={}",
      channel_id, utils::UrlEncode(package_name), game_type, extra_info, report_info, Flag(silent),
      Flag(app_pullup));
}

void LaunchStoreWindowActive(uint32_t channel_id, const std::string& report_info, bool silent) {
  StartStoreWithUrl(WindowActiveUrl(channel_id, report_info, silent));
}

void NotifyInstallAndNoticeDownloader(uint32_t channel_id, const std::string& package_name,
                                      int32_t game_type, const std::string& apk_channel) {
  StartStoreWithUrl(InstallAndNoticeDownloaderUrl(channel_id, package_name, game_type, apk_channel));
}

void CallAppAutoAdaptiveEnv(uint32_t channel_id, const std::string& package_name,
                            int32_t game_type, const std::string& extra_info,
                            const std::string& report_info, bool silent, bool app_pullup) {
  StartStoreWithUrl(CallAppAutoAdaptiveEnvUrl(channel_id, package_name, game_type, extra_info,
                                              report_info, silent, app_pullup));
}

std::string GetExtraInfo() { return InstallSourceMember("extra_info"); }

std::string GetReportInfo() { return InstallSourceMember("report_info"); }

std::string GetApkChannel() {
  // The extra info must be a JSON object whose "apk_channel" is a string. Any other shape, or a
  // missing member, gives an empty channel.
  const std::string extra = GetExtraInfo();
  if (extra.empty()) return {};
  const json parsed = json::parse(extra, nullptr, false);
  if (!parsed.is_object()) return {};
  const auto it = parsed.find("apk_channel");
  if (it == parsed.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void PullUpApp() {
  const InstallConfig& install = g_global_config->install;
  // The app is started silently when either the launch is meant to be hidden or the install
  // priority is 1. app_pullup_type 2 is the only value that sets the pull-up flag.
  const bool silent = *install.pullup_type == PullupType::kLaunchHidden || *install.install_priority == 1;
  const bool app_pullup = *install.app_pullup_type == 2;
  CallAppAutoAdaptiveEnv(static_cast<uint32_t>(*install.channel_id), *install.app_id,
                         *install.app_type, utils::UrlEncode(GetExtraInfo()),
                         utils::UrlEncode(GetReportInfo()), silent, app_pullup);
}

void DirectlyLaunchMarket() {
  const InstallConfig& install = g_global_config->install;
  // With pull-up turned off, the store is not started at all. Any other pull-up type activates the
  // window, hidden only for kLaunchHidden.
  if (*install.pullup_type == PullupType::kNone) {
    PLOG("NotifyMarketLaunch canceled.PullupType::kNone");
    return;
  }
  LaunchStoreWindowActive(static_cast<uint32_t>(*install.channel_id),
                          utils::UrlEncode(GetReportInfo()),
                          *install.pullup_type == PullupType::kLaunchHidden);
}

void SendToStore(const std::string& url) {
  // The URL is checked before it reaches either path, so a refused URL is logged in full and
  // neither sent nor launched.
  if (url.empty() || !IsValidPseudoProtocol(url)) {
    PLOG("pseudo protocol refused: {}", url);
    return;
  }
  // When the store already runs, the URL goes to it as an IPC message, and no second process is
  // started.
  if (utils::FindProcessId(kStoreExe) != 0) {
    auto packet = std::make_shared<ipc::IpcPacket>(ipc::kClientAppStore, ipc::kMsgLaunchStore,
                                                   json{{"content", url}}, true);
    ipc::SendPacket(packet, true);
    return;
  }
  CommandLineArgs args{{kOptionPseudoProtocol, url}};
  // A started store is silent unless the pull-up type is kLaunchAndShow. This path leaves out
  // "from", unlike StartStoreWithUrl.
  if (*g_global_config->install.pullup_type != PullupType::kLaunchAndShow) args[kOptionSilent] = "";
  StartStore(args);
}
