/*
 * Runs the main installer window from the start card through the custom options and the installing
 * carousel to the complete card. Exec creates the window and either jumps straight to completion
 * (client already installed), starts at once (auto-start mode) or waits on the start card; it then
 * runs the modal loop and joins the workers before choosing the exit code. Notify first lets the
 * base handle the common records, then dispatches clicks, the carousel timer and the payloads
 * posted by workers. Engine records finish into the complete card or into app-install mode, and
 * store records accepted after that move the window to completion or close it. State is shared
 * through g_global_config (install options, install folder, carousel images) and through the
 * current card, which every card switch updates.
 */
#include "src/wrapper/install_window.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <filesystem>
#include <system_error>

#include "common/http_client.h"
#include "common/log_writer.h"
#include "common/process_utils.h"
#include "platform/drives.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/window/kit.h"
#include "src/global_config.h"
#include "src/wrapper/window_front.h"
#include "src/report/report.h"
#include "src/tool/launch_market.h"
#include "src/wrapper/install_view.h"
#include "src/wrapper/message_box.h"

namespace {

namespace fs = std::filesystem;
using namespace install_view;

constexpr int kWidth = 664;
constexpr int kHeight = 480;
constexpr int kCustomHeight = 580;
constexpr ui::Color kWhite = 0xFFFFFFFF;
constexpr ui::Color kGrey = 0xFFA9A9A9;
constexpr wchar_t kStoreExe[] = L"PelorisStore.exe";

// Used to turn the UTF-8 image paths and contact text into the kit's wide strings.
std::wstring W(std::string_view utf8) { return platform::Utf8ToWide(utf8); }

void SetButtonImages(ui::Button* button, const wchar_t* normal, const wchar_t* hot) {
  button->SetNormalImage(normal);
  button->SetHotImage(hot);
  // The pushed image reuses the hover image, so a button looks the same while pressed as while
  // hovered.
  button->SetPushedImage(hot);
}

// The host folder where the folder dialog opens: the nearest existing
// folder above the edit's path, else the prefix's C: root.
std::string DialogStartFolder(const std::wstring& edit_path) {
  std::error_code ec;
  if (auto host = platform::ToHostPath(edit_path)) {
    // Starts at the parent, so the edit's own folder (which may not exist yet) is skipped.
    for (fs::path p = fs::path(*host).parent_path(); !p.empty(); p = p.parent_path()) {
      if (fs::is_directory(p, ec)) return p.string();
      // The parent of a root is the root itself, so without this break the loop would never end
      // when no level exists.
      if (p == p.root_path()) break;
    }
  }
  // When even C: cannot be mapped, the dialog opens in the prefix's own folder.
  return platform::ToHostPath(L"C:\\").value_or(platform::PrefixDir());
}

// The host folder of each drive letter of the prefix, A: to Z:: the
// chooser's shortcuts, so that the drives the installer shows are found.
std::vector<std::string> DriveFolders() {
  std::vector<std::string> folders;
  const uint32_t mask = platform::GetLogicalDriveMask();
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
    // Bit 0 is A:, so a mask of 0b101 yields A: and C:; a letter whose root cannot be mapped to a
    // host folder is skipped.
    if (!(mask & (1u << (letter - L'A')))) continue;
    if (auto host = platform::ToHostPath(std::wstring(1, letter) + L":\\")) folders.push_back(*host);
  }
  return folders;
}

// One image of the carousel into `path`: curl first, WinHTTP when curl
// failed; refused above the size cap or when the kit's loader refuses it.
bool DownloadCarouselImage(const std::string& url, const std::wstring& path,
                           const std::atomic<bool>& cancel) {
  HttpOptions options;
  options.max_body_bytes = InstallWindow::kMaxCarouselImageBytes;
  // Passing the flag lets a download in progress stop when Exec's end cancels the workers.
  options.cancel = &cancel;
  return DownloadImage(url, path, options, /*winhttp_fallback=*/true).outcome == ImageDownload::kDone;
}

// The carousel's period: 5 s, shorter only where a test asks for it.
uint32_t CarouselPeriodMs() {
  const uint64_t ms = platform::GetSettingNumber(platform::Setting::kCarouselPeriodMs);
  // A setting of 0, or one above the default, falls back to the default; 200 is used as 200 ms.
  return ms > 0 && ms <= InstallWindow::kCarouselPeriodMs ? static_cast<uint32_t>(ms) : InstallWindow::kCarouselPeriodMs;
}

// A custom-card option about to flip: the configuration takes the new
// value, and the click is reported with it.
void FlipOption(const ui::Option* option, std::optional<int32_t>& value, const char* element) {
  // The value is read before the kit flips the option: an unselected option becomes 1 in the
  // configuration and is reported as set.
  const bool on = !option->IsSelected();
  value = on ? 1 : 0;
  report::Params params{{"setup", report::SetupValue(on)}};
  report::ReportClick(kCustomCard, element, params);
}

}  // namespace

InstallWindow::InstallWindow() {
  // Computed once, so later changes to install_priority (a store failure or the store's exit) do
  // not rescale the bar.
  progress_share_ = ProgressShare(g_global_config->install);
  if (!g_global_config->carousel_images.empty()) {
    // The worker gets its own copy, so it never touches the global configuration; the UI thread
    // writes the result back in Notify.
    std::vector<CarouselImage> images = g_global_config->carousel_images;
    StartWorker([this, images](const std::atomic<bool>& cancel) mutable {
      DownloadCarouselImages(&images, cancel);
      // A cancelled worker posts nothing, so half-downloaded results never reach the
      // configuration.
      if (!cancel.load()) {
        PostNotify(nullptr, kCarouselReady, std::make_unique<std::vector<CarouselImage>>(std::move(images)));
      }
    });
  }
}

// Joins here as well, so no worker that captured this object can outlive it, even when Exec
// returned early.
InstallWindow::~InstallWindow() { JoinWorkers(); }

void InstallWindow::Exec() {
  const InstallConfig& install = g_global_config->install;
  // On failure CreateCentred has already joined the workers and set the exit code.
  if (!CreateCentred(kWidth, kHeight)) return;
  // An installed client skips the cards and the modal loop: the complete card's work runs at once
  // and Exec returns.
  if (IsClientInstalled()) {
    PLOG("peloris already install");
    ShowComplete();
    JoinWorkers();
    return;
  }
  // In auto-start mode the start card is recorded as legacy and the install begins without a
  // click.
  const bool at_once = *install.install_mode == InstallMode::kAutoStart;
  SetCard(kStartCard, at_once);
  report::ReportInstallStartCardImpression(true, card_legacy());
  if (at_once) {
    StartInstall();
  } else {
    ShowAppBranding();
    // The start card opens with the install button disabled.
    InitMainButton(false);
    install_start_card_->SetVisible(true);
    custom_install_card_->SetVisible(false);
  }
  BringWindowToFront(GetHWND());
  ShowModal();
  JoinWorkers();
  // The user-stop code is set only when the user confirmed quitting before any run started; a quit
  // during a run keeps the code the run set.
  if (quit_confirmed_ && !run_started_) {
    PLOG("installer window closed before installing");
    g_global_config->SetExitCode(kInstUserStop);
  }
}

void InstallWindow::InitWindow() {
  // Binds the common controls first, because the switches below rely on main_card_,
  // install_start_card_ and installing_card_.
  InstallUI::InitWindow();
  const InstallConfig& install = g_global_config->install;
  mini_btn_ = FindControl<ui::Button>("mini_btn");
  main_logo_card_ = FindControl<ui::Container>("main_logo_card");
  for (const char* tag : {"title_tag_label", "main_logo_tag_label"}) {
    if (auto* label = FindControl<ui::Label>(tag)) label->SetVisible(false);
  }
  mini_btn_->SetPadding({498, 16, 0, 0});

  app_logo_card_ = FindControl<ui::Container>("app_logo_card");
  app_install_name_label_ = FindControl<ui::Label>("app_install_name_label");
  app_install_tips_label_ = FindControl<ui::Label>("app_install_tips_label");
  carousel_card_0_ = FindControl<ui::Container>("carousel_card_0");
  carousel_card_1_ = FindControl<ui::Container>("carousel_card_1");
  carousel_label_ = FindControl<ui::Label>("carousel_label");
  for (int i = 0; i < 4; ++i) {
    carousel_btns_[i] = FindControl<ui::Button>(fmt::format("carousel_{}_btn", i));
  }

  install_btn_ = FindControl<ui::Button>("install_btn");
  expand_btn_ = FindControl<ui::Button>("expand_btn");
  expand_label_ = FindControl<ui::Button>("expand_label");
  custom_install_card_ = FindControl<ui::Container>("custom_install_card");
  install_path_edit_ = FindControl<ui::Edit>("install_path_edit");
  // The edit starts from the configured install folder; StartInstall copies it back when the
  // install begins.
  install_path_edit_->SetText(g_global_config->install_dir);
  browse_btn_ = FindControl<ui::Button>("browse_btn");

  start_menu_option_ = FindControl<ui::Option>("start_menu_option");
  desktop_link_option_ = FindControl<ui::Option>("desktop_link_option");
  auto_start_option_ = FindControl<ui::Option>("auto_start_option");
  // Any nonzero configuration value shows its option as selected.
  start_menu_option_->Selected(*install.create_start_menu_link != 0);
  desktop_link_option_->Selected(*install.create_desktop_link != 0);
  auto_start_option_->Selected(*install.auto_start_market != 0);

  feedback_icon_ = FindControl<ui::Button>("feedback_icon");
  feedback_label_ = FindControl<ui::Button>("feedback_label");
  // The template is kept before the first fill, so each refresh starts again from the placeholder
  // text instead of an already filled label.
  feedback_label_template_ = feedback_label_->GetText();
  RefreshFeedbackLabel();

  install_complete_card_ = FindControl<ui::Container>("install_complete_card");
  complete_btn_ = FindControl<ui::Button>("complete_btn");
}

void InstallWindow::Notify(const ui::Notification& msg) {
  if (HandleCommonNotify(msg)) return;
  if (msg.type == ui::kNotifyClick && msg.sender) {
    OnClick(msg.sender->name());
  } else if (msg.type == ui::kNotifyTimer && msg.wparam == kCarouselTimerId) {
    // The timer only asks for the next page; ShowCarouselPage wraps it, so page 3 is followed by
    // page 0.
    ShowCarouselPage(carousel_page_ + 1);
  } else if (msg.type == kRefreshFeedback) {
    RefreshFeedbackLabel();
  } else if (msg.type == kCarouselReady) {
    if (auto* images = msg.Payload<std::vector<CarouselImage>>()) {
      // Images only reach the configuration here, on the UI thread; pages shown later use them.
      g_global_config->carousel_images = *images;
    }
  } else if (msg.type == kStoreExited) {
    OnStoreExited();
  }
}

void InstallWindow::OnClick(const std::string& name) {
  if (name == "close_btn") {
    // Goes through the close request, so the quit question and the no_close rule apply to the
    // title button too.
    Close(1);
  } else if (name == "mini_btn") {
    report::ReportClick(current_card(), "mini_btn");
    Minimize();
  } else if (name == "install_btn") {
    StartInstall();
  } else if (name == "expand_btn" || name == "expand_label") {
    report::ReportClick(kStartCard, "expand_btn");
    // Toggles between the start and custom cards; the click is always reported against the start
    // card.
    SwitchCard(current_card(), current_card() == kStartCard ? kCustomCard : kStartCard, false);
  } else if (name == "browse_btn") {
    OnClickButtonBrowse();
  } else if (name == "complete_btn") {
    OnClickComplete();
  } else if (name == "start_menu_option") {
    OnStartMenuOption();
  } else if (name == "desktop_link_option") {
    OnDesktopLinkOption();
  } else if (name == "auto_start_option") {
    OnAutoStartOption();
  } else if (name == "feedback_icon" || name == "feedback_label") {
    OpenFeedbackBox(name == "feedback_icon" ? "feedback_icon" : "feedback_label");
  } else {
    for (unsigned i = 0; i < 4; ++i) {
      // Each of the four carousel buttons jumps to its own page.
      if (name == fmt::format("carousel_{}_btn", i)) ShowCarouselPage(i);
    }
  }
}

// ---- Install start and options -------------------------------------------

void InstallWindow::StartInstall() {
  InstallConfig& install = g_global_config->install;
  // The card switches first; legacy marks an install started by auto-start mode.
  SwitchCard(current_card(), kInstallingCard, *install.install_mode == InstallMode::kAutoStart);
  // The edit and the options are copied into the configuration before StartRun, so the run uses
  // what the window shows.
  g_global_config->install_dir = install_path_edit_->GetText();
  install.create_desktop_link = desktop_link_option_->IsSelected() ? 1 : 0;
  install.create_start_menu_link = start_menu_option_->IsSelected() ? 1 : 0;
  install.auto_start_market = auto_start_option_->IsSelected() ? 1 : 0;
  // run_started_ stays false when no run began, so a later confirmed quit still sets the user-stop
  // exit code.
  if (StartRun()) {
    run_started_ = true;
  } else {
    PLOG("no install task started");
  }
  // Reported whether or not the run started, with the options as they were handed to it.
  report::Params params{
      {"setup_create_start_menu_link", report::SetupValue(*install.create_start_menu_link != 0)},
      {"setup_auto_start_market", report::SetupValue(*install.auto_start_market != 0)}};
  report::ReportClick(kStartCard, "install_btn", params);
}

void InstallWindow::OnStartMenuOption() {
  FlipOption(start_menu_option_, g_global_config->install.create_start_menu_link, "start_menu_option");
}

void InstallWindow::OnDesktopLinkOption() {
  // Records that the user touched the desktop option, separately from its value.
  g_global_config->desktop_link_touched = true;
  FlipOption(desktop_link_option_, g_global_config->install.create_desktop_link, "desktop_link_option");
}

void InstallWindow::OnAutoStartOption() {
  FlipOption(auto_start_option_, g_global_config->install.auto_start_market, "auto_start_option");
}

void InstallWindow::OnClickButtonBrowse() {
  report::ReportClick(kCustomCard, "browse_btn");
  const auto host = ui::ChooseFolder(GetHWND(), L"", DialogStartFolder(install_path_edit_->GetText()),
                                     DriveFolders());
  // A cancelled dialog leaves the edit unchanged.
  if (!host) return;
  const FolderChoice choice =
      ChooseInstallFolder(*host, g_global_config->ssd_letter, g_global_config->candidate_letters);
  switch (choice.verdict) {
    case FolderVerdict::kEnded:
      // An ended choice shows no box; only the log tells why the folder was ignored.
      PLOG("folder choice ended: {}", choice.reason);
      return;
    case FolderVerdict::kAccepted:
    case FolderVerdict::kSsdAdvice:
      // Both accepted verdicts put the proposal, not the chosen folder, into the edit.
      install_path_edit_->SetText(choice.proposal);
      if (choice.verdict == FolderVerdict::kSsdAdvice) {
        TinyMessageBox::Show(GetHWND(), "install_ssd_tip_card", current_card(), L"安装建议",
                             SsdAdviceText(choice.letter, g_global_config->ssd_letter),
                             feedback_contact_, L"确定", L"");
      }
      return;
    case FolderVerdict::kRefused:
      // A refused folder leaves the edit with its previous text.
      TinyMessageBox::Show(GetHWND(), "removeable_tip_card", current_card(), L"安装建议",
                           RemovableDriveText(choice.letter), feedback_contact_, L"确定", L"");
      return;
  }
}

// ---- Branding and the main button ----------------------------------------

bool InstallWindow::AppBranding() const {
  // An app branding only applies when an app is to be pulled up and the source is not the SDK.
  return ShouldPullUpApp() && !IsSdkSource();
}

void InstallWindow::ShowAppBranding() {
  const bool app = AppBranding();
  main_logo_card_->SetVisible(!app);
  app_logo_card_->SetVisible(app);
  if (app) {
    // The app's logo card shows the window's name in place of the product's logo.
    app_install_name_label_->SetText(window_name_);
    app_install_tips_label_->SetText(
        fmt::format(L"安装{}，在电脑端使用{}", kDefaultProductName, window_name_));
  }
}

void InstallWindow::InitMainButton(bool enable) {
  // Does nothing once the installing or complete card is shown, so a late call cannot change a
  // hidden button.
  if (current_card() != kStartCard && current_card() != kCustomCard) return;
  install_btn_->SetEnabled(enable);
  const bool app = AppBranding();
  if (enable) {
    SetButtonImages(install_btn_, app ? L"img/main_app_btn_normal.png" : L"img/main_btn_normal.png",
                    app ? L"img/main_app_btn_hover.png" : L"img/main_btn_hover.png");
  } else {
    const wchar_t* disabled = app ? L"img/main_app_btn_disable.png" : L"img/main_btn_disable.png";
    // Disabled, the button shows its disabled picture for every state, so hovering changes
    // nothing.
    SetButtonImages(install_btn_, disabled, disabled);
  }
  install_btn_->SetDisabledImage(app ? L"img/main_app_btn_disable.png" : L"img/main_btn_disable.png");
  if (app) install_btn_->SetTextPadding({25, 0, 0, 0});
  install_btn_->SetTextColor(enable ? kWhite : kGrey);
}

// ---- Cards ----------------------------------------------------------------

void InstallWindow::SwitchCard(const std::string& from, const std::string& to, bool legacy) {
  // Switching to the current card changes nothing, not even the recorded card.
  if (from == to) return;
  const auto to_main_size = [this] {
    // The custom card is taller (580 instead of 480), so leaving it restores the main size and
    // background.
    ResizeClient(kWidth, kHeight);
    main_card_->SetBkImage(L"img/bkg_main.png");
  };
  const auto to_installing = [this, legacy](bool from_custom) {
    main_logo_card_->SetVisible(false);
    app_logo_card_->SetVisible(false);
    carousel_card_0_->SetVisible(true);
    carousel_card_1_->SetVisible(true);
    install_start_card_->SetVisible(false);
    if (from_custom) custom_install_card_->SetVisible(false);
    installing_card_->SetVisible(true);
    ShowFirstCarouselImage();
    // The carousel timer is bound to the installing card and starts when it appears.
    SetTimer(installing_card_, kCarouselTimerId, CarouselPeriodMs());
    report::ReportInstallStartCardImpression(false, legacy);
    if (from_custom) report::ReportCustomInstallCardImpression(false);
    report::ReportInstallingCardImpression(true);
  };
  if (from == kStartCard && to == kCustomCard) {
    ResizeClient(kWidth, kCustomHeight);
    main_card_->SetBkImage(L"img/bkg_custom_install.png");
    SetButtonImages(expand_btn_, L"img/expand_up_btn_normal.png", L"img/expand_up_btn_hover.png");
    install_start_card_->SetVisible(true);
    custom_install_card_->SetVisible(true);
    report::ReportCustomInstallCardImpression(true);
  } else if (from == kCustomCard && to == kStartCard) {
    to_main_size();
    SetButtonImages(expand_btn_, L"img/expand_down_btn_normal.png", L"img/expand_down_btn_hover.png");
    install_start_card_->SetVisible(true);
    custom_install_card_->SetVisible(false);
    report::ReportCustomInstallCardImpression(false);
  } else if (from == kStartCard && to == kInstallingCard) {
    to_installing(false);
  } else if (from == kCustomCard && to == kInstallingCard) {
    to_main_size();
    to_installing(true);
  } else if (from == kInstallingCard && to == kCompleteCard) {
    carousel_card_0_->SetVisible(false);
    carousel_card_1_->SetVisible(false);
    installing_card_->SetVisible(false);
    report::ReportInstallingCardImpression(false);
    ShowComplete();
  }
  // The new card is recorded after the transition, so the helpers above still see the old card
  // through current_card().
  SetCard(to, false);
}

void InstallWindow::ShowComplete() {
  // The complete card is recorded as legacy when the window opens the product at once.
  SetCard(kCompleteCard, open_at_once_);
  report::ReportInstallCompleteCardImpression(true, open_at_once_);
  CreateInstallShortcuts();
  // With open_at_once_ the completion proceeds without a click, which also stops the window.
  if (open_at_once_) OnClickComplete();
}

void InstallWindow::OnClickComplete() {
  report::ReportClickLegacy(kCompleteCard, "complete_btn", open_at_once_);
  // The store is launched only when a pull-up type is configured; Stop follows either way.
  if (*g_global_config->install.pullup_type != PullupType::kNone) LaunchStoreAfterInstall();
  Stop();
}

// ---- Engine and store states ----------------------------------------------

void InstallWindow::HandleInstallNotify(const InstallNotifyInfo& info) {
  const EngineView view = ViewOfEngineState(info, progress_share_, g_global_config->install_ui,
                                            g_global_config->exit_code());
  ShowEngineView(view);
  if (!view.finished) return;
  // Once the engine finished, store records pass StoreRecordRefusal's hand-over check.
  engine_finished_ = true;
  // Only priority 1 with an app to pull up waits for the store; every other case completes now.
  if (ShouldPullUpApp() && *g_global_config->install.install_priority == 1) {
    EnterAppInstallMode();
  } else {
    SwitchCard(current_card(), kCompleteCard, false);
  }
}

void InstallWindow::HandleAppInstallState(const InstallerAppInstallState& state) {
  const InstallConfig& install = g_global_config->install;
  if (auto why = StoreRecordRefusal(state, *install.app_id, engine_finished_)) {
    PLOG("store record \"{}\" of \"{}\" ignored: {}", state.state, state.app_id, *why);
    return;
  }
  const StoreView view = ViewOfStoreState(state, progress_share_, window_name_, *install.app_type);
  // The label and the bar change only for the fields the store's view sets.
  if (view.label) installing_precent_label_->SetText(*view.label);
  if (view.progress) installing_progress_->SetValue(*view.progress);
  switch (view.action) {
    case StoreAction::kNone:
      break;
    case StoreAction::kFailThenComplete:
      // Recorded before the switch, so the completion continues as if no app came first.
      g_global_config->install.install_priority = 0;
      SwitchCard(current_card(), kCompleteCard, false);
      break;
    case StoreAction::kComplete:
      SwitchCard(current_card(), kCompleteCard, false);
      break;
    case StoreAction::kCloseRequest:
      // A paused or removed download, or the store's exit, closes the window like a close request.
      Close(1);
      break;
    case StoreAction::kShowError:
    case StoreAction::kStoreFinished:
      // The installer window's table never produces these actions.
      break;  // only the SDK window's table gives these
  }
}

void InstallWindow::EnterAppInstallMode() {
  const InstallConfig& install = g_global_config->install;
  // The downloader is notified on every call; only the watcher below starts once.
  NotifyInstallAndNoticeDownloader(static_cast<uint32_t>(*install.channel_id), *install.app_id,
                                   *install.app_type, GetApkChannel());
  // A second entry would start a second watcher posting the same exit.
  if (watching_store_) return;
  watching_store_ = true;
  StartWorker([this](const std::atomic<bool>&) {
    // The first look waits kWatchFirstLook; a store not running after that wait counts as exited
    // at once.
    if (!WaitOrCancelled(kWatchFirstLook)) return;
    // Polls every kWatchPeriod while the store's process exists; a cancel during any wait returns
    // without posting.
    while (utils::FindProcessId(kStoreExe) != 0) {
      if (!WaitOrCancelled(kWatchPeriod)) return;
    }
    PostNotify(nullptr, kStoreExited);
  });
}

void InstallWindow::OnStoreExited() {
  PLOG("store client ended");
  // The store's exit ends the app's install: the priority is cleared and the complete card shown.
  g_global_config->install.install_priority = 0;
  SwitchCard(current_card(), kCompleteCard, false);
}

// ---- Carousel -------------------------------------------------------------

void InstallWindow::DownloadCarouselImages(std::vector<CarouselImage>* images,
                                           const std::atomic<bool>& cancel) {
  const std::wstring folder = CarouselFolder(g_global_config->install);
  // The temporary folder lies in the user's profile: work there with the
  // user's rights.
  const platform::ProfileScope scope{std::wstring_view(folder)};
  // Without the profile scope nothing is downloaded, and the images keep their configured state.
  if (!scope.ok()) return;
  // Old images are removed first, so a file from an earlier run can never be taken for a fresh
  // download.
  RemoveCarouselFolder(folder);
  const auto host = platform::ToHostPath(folder);
  std::error_code ec;
  // create_directories returns false for an existing folder, so that case is accepted when it is a
  // directory.
  if (!host || !fs::create_directories(*host, ec)) {
    if (!host || !fs::is_directory(*host, ec)) return;
  }
  // A cancel stops the loop between images; the pages then use the skin images unless every image
  // was downloaded.
  for (size_t i = 0; i < images->size() && !cancel.load(); ++i) {
    CarouselImage& image = (*images)[i];
    image.local_path = CarouselImagePath(folder, i);
    // The same file, in host form, is removed before its download.
    fs::remove_all(*host + fmt::format("/carousel_{}.png", i), ec);
    image.downloaded = DownloadCarouselImage(image.url, image.local_path, cancel);
  }
}

void InstallWindow::ShowFirstCarouselImage() {
  carousel_label_->SetBkImage(W(CarouselPageImage(0, g_global_config->carousel_images)));
}

void InstallWindow::ShowCarouselPage(unsigned page) {
  // The previous page's button loses its highlight before the new one is marked.
  carousel_btns_[carousel_page_ % 4]->SetNormalImage(L"img/carousel_disable_btn.png");
  const unsigned b = page % 4;
  carousel_btns_[b]->SetNormalImage(L"img/carousel_enable_btn.png");
  carousel_label_->SetBkImage(W(CarouselPageImage(b, g_global_config->carousel_images)));
  carousel_page_ = b;
}

// ---- Feedback -------------------------------------------------------------

void InstallWindow::OnFeedbackContactReady() { RefreshFeedbackLabel(); }

void InstallWindow::RefreshFeedbackLabel() {
  // The contact's group number fills the template's placeholder; before the contact arrives the
  // label shows the number it had then.
  feedback_label_->SetText(FillPlaceholder(feedback_label_template_, W(feedback_contact_.group_number)));
}

void InstallWindow::OpenFeedbackBox(const char* element) {
  // The box shows the contact as it is now, which may still be empty while the fetch runs.
  FeedbackTipBox::Show(GetHWND(), current_card(), feedback_contact_);
  report::ReportClick(kInstallingCard, element);
}
