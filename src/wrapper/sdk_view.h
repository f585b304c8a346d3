// What the SDK window shows and decides, without a window: its texts, the
// installer's share of the bar, which apps get a detail request, where the
// app's icon goes, and the reaction to each store record.  The window
// (sdk_window.h) applies these answers to its controls; the engine states
// use install_view::ViewOfEngineState.  Plain functions, any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "src/global_config.h"
#include "src/impl/install_interface.h"
#include "src/product_name.h"
#include "src/wrapper/install_view.h"

namespace sdk_view {

// The name of the engine service's provider in the window's texts.
inline constexpr const wchar_t* kProviderName = kShownProductNameW;
// The prefix of the app ids that our own SDK installs use; they have no
// detail to fetch.
inline constexpr char kSdkInstallAppIdPrefix[] = "com.zevududa.install.";
// The store's engine name that finishes the engine's work from the store's
// side.
inline constexpr char kStoreFinishingEngine[] = "RERed";

// The start card: "是否安装【name】" and the line under it.
std::wstring StartTitle(std::wstring_view window_name);
std::wstring StartContent(std::wstring_view window_name);
// The installing card: "【name】安装中" and the line under it.
std::wstring InstallingTitle(std::wstring_view window_name);
std::wstring InstallingContent();

// The installer's share of the bar: none when the client is installed (the
// engine has nothing to download), 0.6 when the app follows the engine
// (install_priority 1), else the whole bar.
double ProgressShare(const InstallConfig& install, bool client_installed);

// True when the app-detail service is asked about `app_id`: not empty and
// not one of our own SDK installs.
bool WantsAppDetail(const std::string& app_id);

// Where the app's icon is downloaded: <install-resources temp>\<app id>.png;
// nothing when the app id fails the app-id rule.
std::optional<std::wstring> AppIconPath(const std::string& app_id);

// The name the store's records are shown with: the engine's parts while
// the store installs the engine (the mini-program component for app types 2
// and 3), else the window's name.
std::wstring StoreRecordName(const InstallerAppInstallState& state, const std::wstring& window_name);

// Why the window ignores a store record, or nothing when it acts on it: a
// record about another app than the configured one (an empty id included),
// then the installer window's rules (install_view::StoreRecordRefusal).
std::optional<std::string> StoreRecordRefusal(const InstallerAppInstallState& state,
                                              const std::string& configured_app_id,
                                              bool handed_over);

// The reaction to one store record that passed StoreRecordRefusal.
// `app_type` is the configured one (1: the engine starts after download).
// "app_install_error" is shown as the other store failures are.
install_view::StoreView ViewOfStoreState(const InstallerAppInstallState& state, double progress_share,
                                         const std::wstring& window_name, int32_t app_type);

}  // namespace sdk_view
