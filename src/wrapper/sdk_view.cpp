/*
 * Turns the configuration and each installer or store record into plain answers for the SDK
 * window: texts, bar share, icon path and the reaction to a record. For a store record the window
 * calls StoreRecordRefusal first and only then ViewOfStoreState. ViewOfStoreState uses
 * StoreRecordName for its labels. Nothing here holds state.
 */
#include "src/wrapper/sdk_view.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <algorithm>

#include "common/environment.h"
#include "common/path_rules.h"
#include "platform/text.h"

namespace sdk_view {
namespace {

constexpr wchar_t kMiniProgramComponentName[] = L"蜂语小程序组件";

}  // namespace

std::wstring StartTitle(std::wstring_view window_name) {
  // The window name is passed as an argument, not placed in the format string, so braces inside it
  // print as they are.
  return fmt::format(L"是否安装【{}】", window_name);
}

std::wstring StartContent(std::wstring_view window_name) {
  return fmt::format(L"电脑上运行【{}】需由{}提供移动应用引擎服务", window_name, kProviderName);
}

std::wstring InstallingTitle(std::wstring_view window_name) {
  return fmt::format(L"【{}】安装中", window_name);
}

std::wstring InstallingContent() { return fmt::format(L"移动应用引擎服务由{}提供", kProviderName); }

double ProgressShare(const InstallConfig& install, bool client_installed) {
  if (client_installed) return 0.0;
  // install_priority must hold a value, because it is read through operator* without a check. Any
  // value other than 1, such as 0 or 2, gives the whole bar.
  return *install.install_priority == 1 ? 0.6 : 1.0;
}

bool WantsAppDetail(const std::string& app_id) {
  // rfind with position 0 only tests the start of the string. For example,
  // "com.zevududa.install.x" matches at 0, so no detail is requested for it.
  return !app_id.empty() && app_id.rfind(kSdkInstallAppIdPrefix, 0) != 0;
}

std::optional<std::wstring> AppIconPath(const std::string& app_id) {
  // The app id becomes part of a file name, so it must pass IsValidAppId before any path is built
  // from it.
  if (!IsValidAppId(app_id)) return std::nullopt;
  std::wstring dir = GetTempDir(TempDirKind::kInstallResources);
  if (dir.empty()) return std::nullopt;
  // The separator is added only when it is missing, so "C:\Temp" and "C:\Temp\" both end as
  // C:\Temp\<id>.png.
  if (dir.back() != L'\\') dir += L'\\';
  return dir + platform::Utf8ToWide(app_id) + L".png";
}

std::wstring StoreRecordName(const InstallerAppInstallState& state, const std::wstring& window_name) {
  if (!state.is_installing_engine) return window_name;
  // A missing app_type counts as 0, which, like 1 or any other value, gives the engine component's
  // name. Only 2 and 3 choose the mini-program name.
  const int32_t type = state.app_type.value_or(0);
  return type == 2 || type == 3 ? kMiniProgramComponentName : install_view::kEngineComponentName;
}

std::optional<std::string> StoreRecordRefusal(const InstallerAppInstallState& state,
                                              const std::string& configured_app_id,
                                              bool handed_over) {
  // The comparison is exact, case included, and runs before the installer window's rules, so this
  // reason wins over theirs.
  if (state.app_id != configured_app_id) return "another app";
  return install_view::StoreRecordRefusal(state, configured_app_id, handed_over);
}

install_view::StoreView ViewOfStoreState(const InstallerAppInstallState& state, double progress_share,
                                         const std::wstring& window_name, int32_t app_type) {
  using install_view::StoreAction;
  const std::wstring name = StoreRecordName(state, window_name);
  install_view::StoreView view;
  // Any state not listed below, including an unknown one, returns the default view, and the window
  // then changes no label and no bar.
  const std::string& s = state.state;
  if (s == "app_downloading") {
    view = install_view::StoreDownloadingView(state.progress, progress_share, name);
  } else if (s == "app_download_complete") {
    // With app type 1 the engine starts after the download, so the label says that instead of
    // naming what is installing.
    view.label = app_type == 1 ? std::wstring(install_view::kStartingEngineText)
                               : install_view::InstallingText(name);
    // value_or("") means a record without an engine name never finishes here. Only
    // kStoreFinishingEngine fills the bar and asks the window to finish.
    if (state.engine_name.value_or("") == kStoreFinishingEngine) {
      view.progress = 100;
      view.action = StoreAction::kStoreFinished;
    }
  } else if (s == "app_install_start" || s == "app_installing") {
    view.label = install_view::InstallingText(name);
    view.progress = 100;
  } else if (s == "app_install_complete") {
    view.action = StoreAction::kComplete;
  } else if (s == "app_download_error" || s == "app_install_error" || s == "app_download_pause" ||
             s == "app_download_removed" || s == "peloris_store_exit") {
    // A paused or removed download is shown as a failure too, not as a wait.
    view.action = StoreAction::kShowError;
  }
  return view;
}

}  // namespace sdk_view
