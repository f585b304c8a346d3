/*
 * Runs the SDK window from app detail to store hand-over. The constructor fetches the detail and
 * icon and fixes the installer's bar share before the window exists. Exec shows the start card,
 * then either starts at once or waits for the confirm click. StartInstall hands the app to the
 * store or starts an installer run. Installer notifications and store records then update the
 * installing card until Stop. The flags handed_over_, run_started_ and cancelled_ carry what
 * happened into the store-record filter and into Exec's exit code.
 */
#include "src/wrapper/sdk_window.h"

#include <filesystem>
#include <system_error>

#include "common/environment.h"
#include "common/http_client.h"
#include "common/log_writer.h"
#include "platform/files.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/text.h"
#include "platform/window/kit.h"
#include "src/wrapper/window_front.h"
#include "src/global_config.h"
#include "src/report/report.h"
#include "src/update/app_detail.h"
#include "src/wrapper/install_view.h"
#include "src/wrapper/sdk_view.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using install_view::kInstallingCard;
using install_view::kStartCard;
using install_view::StoreAction;

// These are the confirm button's text colours, enabled and disabled (see InitMainButton).
constexpr ui::Color kWhite = 0xFFFFFFFF;
constexpr ui::Color kGrey = 0xFFA9A9A9;

// Downloads the icon to `path` within `options`; true when a file the kit
// can show is there.  Anything else leaves no file.
bool DownloadIcon(const std::string& url, const std::wstring& path, const HttpOptions& options) {
  // The temporary folder lies in the user's profile: work there with the
  // user's rights.
  const platform::ProfileScope scope{std::wstring_view(path)};
  if (!scope.ok()) return false;
  // There is one curl attempt with no WinHTTP retry, so the icon never takes more than the time
  // left in `options`.
  const ImageDownloadResult result = DownloadImage(url, path, options, /*winhttp_fallback=*/false);
  if (result.outcome == ImageDownload::kFailed)
    PLOG("app icon download failed: {}", FailureText(result.response));
  else if (result.outcome == ImageDownload::kRefused)
    PLOG("app icon refused: not an image the window can show");
  const bool ok = result.outcome == ImageDownload::kDone;
  // DownloadImage leaves a failed or refused file where it is, so it is removed here. This way
  // app_icon_path_ only ever names an image the kit can show.
  if (!ok) platform::RemovePath(path);
  return ok;
}

}  // namespace

SdkWindow::SdkWindow() {
  LoadAppDetail();
  progress_share_ = sdk_view::ProgressShare(g_global_config->install, IsClientInstalled());
}

SdkWindow::~SdkWindow() { JoinWorkers(); }

void SdkWindow::LoadAppDetail() {
  const std::string app_id = *g_global_config->install.app_id;
  if (!sdk_view::WantsAppDetail(app_id)) return;
  // The detail and the icon share one bound, so the window comes within it
  // even when the service stalls.
  const auto deadline = Clock::now() + std::chrono::milliseconds(SmallRequestOptions().total_timeout_ms);
  const std::optional<AppDetail> detail = GetAppDetail(app_id);
  if (!detail) {
    PLOG("no app detail for {}", app_id);
    return;
  }
  // The service's app name is kept even when the icon below fails.
  g_global_config->install.display_name = detail->app_name;
  const auto path = sdk_view::AppIconPath(app_id);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A left value of zero or less covers a detail request that used up the whole bound.
  if (!path || left.count() <= 0) {
    PLOG("app icon not downloaded: {}", path ? "no time left" : "no icon file for this app id");
    return;
  }
  HttpOptions options;
  options.total_timeout_ms = left.count();
  options.max_body_bytes = kMaxDownloadedImageBytes;
  options.cancel = &cancelled();
  // On failure app_icon_path_ stays empty, and ShowStartTexts then keeps the skin's icon.
  if (DownloadIcon(detail->downloader_icon, *path, options)) app_icon_path_ = *path;
}

void SdkWindow::Exec() {
  if (!CreateCentred(kWidth, kHeight)) return;
  const bool installed = IsClientInstalled();
  // An installed client, or the auto-start install mode, skips the confirm click.
  const bool at_once = installed || *g_global_config->install.install_mode == InstallMode::kAutoStart;
  SetCard(kStartCard, at_once);
  report::ReportSdkInstallStartCardImpression(true, at_once);
  if (at_once) StartInstall(true);
  BringWindowToFront(GetHWND());
  ShowModal();
  // ShowModal returns only once the window has closed. Workers are joined before the flags below
  // are read, so none of them can still change these flags.
  JoinWorkers();
  // The user-stop exit code is set only when the user quit or cancelled before any installer run
  // started, and with no client present. Cancelling on the start card sets it; cancelling after
  // StartRun succeeded does not.
  if ((quit_confirmed_ || cancelled_) && !run_started_ && !installed) {
    PLOG("SDK window closed before installing");
    g_global_config->SetExitCode(kInstUserStop);
  }
}

void SdkWindow::InitWindow() {
  InstallUI::InitWindow();
  title_label_ = FindControl<ui::Label>("title_label");
  content_label_ = FindControl<ui::Label>("content_label");
  app_label_ = FindControl<ui::Label>("app_label");
  app_name_label_ = FindControl<ui::Label>("app_name_label");
  cancel_btn_ = FindControl<ui::Button>("cancel_btn");
  confirm_btn_ = FindControl<ui::Button>("confirm_btn");
  // ShowStartTexts dereferences the controls found above, so it must run after they are looked up.
  ShowStartTexts();
}

void SdkWindow::ShowStartTexts() {
  title_label_->SetText(sdk_view::StartTitle(window_name_));
  content_label_->SetText(sdk_view::StartContent(window_name_));
  app_name_label_->SetText(window_name_);
  if (!app_icon_path_.empty()) app_label_->SetBkImage(app_icon_path_);
}

void SdkWindow::ShowInstallingTexts() {
  title_label_->SetText(sdk_view::InstallingTitle(window_name_));
  content_label_->SetText(sdk_view::InstallingContent());
}

void SdkWindow::Notify(const ui::Notification& msg) {
  if (HandleCommonNotify(msg)) return;
  if (msg.type != ui::kNotifyClick || !msg.sender) return;
  const std::string& name = msg.sender->name();
  if (name == "close_btn") {
    // Close(1) does not set cancelled_, so Exec's exit code then depends only on quit_confirmed_.
    Close(1);
  } else if (name == "cancel_btn") {
    report::ReportClick(kStartCard, "cancel_btn");
    // cancelled_ is set before Stop so that Exec sees it once ShowModal returns.
    cancelled_ = true;
    Stop();
  } else if (name == "confirm_btn") {
    StartInstall(false);
  }
}

void SdkWindow::InitMainButton(bool enable) {
  confirm_btn_->SetEnabled(enable);
  // Disabled, the normal and hot images are the same, so hovering shows no change.
  const wchar_t* normal = enable ? L"img/sdk_confirm_btn_normal.png" : L"img/sdk_confirm_btn_disable.png";
  const wchar_t* hot = enable ? L"img/sdk_confirm_btn_hover.png" : L"img/sdk_confirm_btn_disable.png";
  confirm_btn_->SetNormalImage(normal);
  confirm_btn_->SetHotImage(hot);
  confirm_btn_->SetPushedImage(hot);
  confirm_btn_->SetTextColor(enable ? kWhite : kGrey);
}

void SdkWindow::StartInstall(bool automatic) {
  report::ReportClickLegacy(kStartCard, "confirm_btn", automatic);
  report::ReportSdkInstallStartCardImpression(false, automatic);
  SetCard(kInstallingCard, false);
  ShowInstallingTexts();
  install_start_card_->SetVisible(false);
  installing_card_->SetVisible(true);
  report::ReportSdkInstallingCardImpression(true);
  // The client is checked again here rather than reusing Exec's answer. With it present there is
  // no installer run; handed_over_ opens the store-record filter instead.
  if (IsClientInstalled()) {
    PLOG("peloris already install: handing the app to the store");
    LaunchStoreAfterInstall();
    handed_over_ = true;
  } else if (StartRun()) {
    run_started_ = true;
  } else {
    PLOG("no install task started");
  }
}

void SdkWindow::HandleInstallNotify(const InstallNotifyInfo& info) {
  using install_view::InstallingBar;
  const install_view::EngineView view = install_view::ViewOfEngineState(
      info, progress_share_, g_global_config->install_ui, g_global_config->exit_code(),
      download_progress_seen_ ? InstallingBar::kKeep : InstallingBar::kPercent);
  if (info.state == kStateDownloading) download_progress_seen_ = true;
  ShowEngineView(view);
  if (!view.finished) return;
  handed_over_ = true;
  OnInstallFinished(true);
}

void SdkWindow::HandleAppInstallState(const InstallerAppInstallState& state) {
  const InstallConfig& install = g_global_config->install;
  // A refused record is logged with its reason and changes nothing on the card.
  if (auto why = sdk_view::StoreRecordRefusal(state, *install.app_id, handed_over_)) {
    PLOG("store record \"{}\" of \"{}\" ignored: {}", state.state, state.app_id, *why);
    return;
  }
  const install_view::StoreView view =
      sdk_view::ViewOfStoreState(state, progress_share_, window_name_, *install.app_type);
  // Only the fields the view holds change the controls, so a record can move the bar without
  // replacing the label.
  if (view.label) installing_precent_label_->SetText(*view.label);
  if (view.progress) installing_progress_->SetValue(*view.progress);
  switch (view.action) {
    case StoreAction::kStoreFinished:
      // The store has already finished the engine's part, so the store is not launched again.
      OnInstallFinished(false);
      break;
    case StoreAction::kComplete:
      report::ReportSdkInstallingCardImpression(false);
      Stop();
      break;
    case StoreAction::kShowError:
      ShowError();
      break;
    default:
      break;
  }
}

void SdkWindow::ShowError() {
  // The error text depends on the install UI and on the exit code at this moment.
  installing_precent_label_->SetText(
      install_view::ErrorText(g_global_config->install_ui, g_global_config->exit_code()));
  installing_precent_label_->SetTextColor(install_view::kErrorTextColour);
}

void SdkWindow::OnInstallFinished(bool launch) {
  // A mark that cannot be set is only logged; the launch, the shortcuts and the stop still follow.
  if (!RegistryMark(kSdkMark).Set()) PLOG("could not set the SDK mark");
  if (launch) LaunchStoreAfterInstall();
  CreateInstallShortcuts();
  // With install_priority 1 the window stays open after the engine's work, waiting for the store's
  // complete record to call Stop. Any other priority stops here.
  if (*g_global_config->install.install_priority != 1) {
    report::ReportSdkInstallingCardImpression(false);
    Stop();
  }
}
