/*
 * Drives the windowed installer. Engine callbacks arrive on other threads and are posted to the UI
 * thread as notifications. HandleCommonNotify dispatches those notifications and the clicks on the
 * start card. OnCloseRequest asks install_view whether a close is swallowed, allowed or needs
 * confirming, and stops the install once the user confirms. Worker threads share workers_mutex_
 * and cancel_; JoinWorkers sets cancel_ before joining them, so any later StartWorker is refused.
 */
#include "src/wrapper/install_ui.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "common/log_writer.h"
#include "src/global_config.h"
#include "src/report/report.h"
#include "src/tool/feedback.h"
#include "src/wrapper/install_view.h"
#include "src/wrapper/message_box.h"

namespace {

constexpr char kQuitCard[] = "quit_install_card";
constexpr int kIconResource = 101;

}  // namespace

// The constructing thread becomes the UI thread that Stop compares against.
InstallUI::InstallUI()
    : window_name_(install_view::WindowName(g_global_config->install)),
      ui_thread_(std::this_thread::get_id()) {
  InitIpc();
  StartWorker([this](const std::atomic<bool>& cancel) {
    FeedbackContact contact = FetchKXGroupCfg(&cancel);
    // A cancelled fetch posts nothing.
    if (!cancel.load()) PostNotify(nullptr, kContactReady, std::make_unique<FeedbackContact>(std::move(contact)));
  });
}

InstallUI::~InstallUI() { JoinWorkers(); }

void InstallUI::OnInstallNotify(const InstallNotifyInfo& info) {
  // A copy travels in the notification, so the engine's object need not outlive this call.
  PostNotify(main_card_, kInstallCtrl, std::make_unique<InstallNotifyInfo>(info));
}

void InstallUI::OnAppInstallState(const InstallerAppInstallState& state) {
  PostNotify(main_card_, kAppInstallCtrl, std::make_unique<InstallerAppInstallState>(state));
}

void InstallUI::Stop() {
  // From any other thread the stop is posted back as kUserStop, and HandleCommonNotify then calls
  // Stop again on the UI thread.
  if (std::this_thread::get_id() != ui_thread_) {
    PostNotify(main_card_, kUserStop);
    return;
  }
  ShowWindow(false);
  InstallWrapper::Stop();
  Close(1);
  report::ReportCardImpressionEnd({current_card_, card_legacy_});
}

void InstallUI::InitWindow() {
  main_card_ = FindControl<ui::Container>("main_card");
  close_btn_ = FindControl<ui::Button>("close_btn");
  install_start_card_ = FindControl<ui::Container>("install_start_card");
  authorize_option_ = FindControl<ui::Option>("authorize_option");
  agreement_label_ = FindControl<ui::Button>("agreement_label");
  policy_label_ = FindControl<ui::Button>("policy_label");
  installing_card_ = FindControl<ui::Container>("installing_card");
  installing_precent_label_ = FindControl<ui::Label>("installing_precent_label");
  installing_progress_ = FindControl<ui::Progress>("installing_progress");
}

bool InstallUI::HandleCommonNotify(const ui::Notification& msg) {
  if (msg.type == kInstallCtrl) {
    // A notification of a known type is consumed even when its payload is missing.
    if (auto* info = msg.Payload<InstallNotifyInfo>()) HandleInstallNotify(*info);
    return true;
  }
  if (msg.type == kAppInstallCtrl) {
    if (auto* state = msg.Payload<InstallerAppInstallState>()) HandleAppInstallState(*state);
    return true;
  }
  if (msg.type == kUserStop) {
    Stop();
    return true;
  }
  if (msg.type == kContactReady) {
    if (auto* contact = msg.Payload<FeedbackContact>()) {
      feedback_contact_ = *contact;
      OnFeedbackContactReady();
    }
    return true;
  }
  // Only clicks that have a sender go on to the name dispatch; anything else is left for other
  // handlers.
  if (msg.type != ui::kNotifyClick || !msg.sender) return false;
  const std::string& name = msg.sender->name();
  if (name == "authorize_option") {
    OnAuthorizeOption();
  } else if (name == "agreement_label") {
    OpenTermsPage();
  } else if (name == "policy_label") {
    OpenPrivacyPage();
  } else {
    return false;
  }
  return true;
}

bool InstallUI::OnCloseRequest(int result) {
  using install_view::CloseAction;
  using install_view::QuitAction;
  switch (install_view::DecideCloseRequest(no_close_, stopping())) {
    case CloseAction::kSwallow:
      PLOG("close request ignored while installing");
      return false;
    case CloseAction::kClose:
      return true;
    case CloseAction::kAskQuit:
      break;
  }
  // Keeps a second close request from opening another confirmation while one is on screen.
  if (asking_quit_) return false;  // the question is already on screen
  report::ReportClick(current_card_, "close_btn");
  asking_quit_ = true;
  // Only answer 1 goes on; any other answer keeps the installer open.
  const int answer = ConfirmQuit();
  asking_quit_ = false;
  if (answer != 1) return false;
  // Asked again because the window or the install state may have changed while the question was
  // shown.
  switch (install_view::DecideAfterQuitConfirmed(IsClosed(), no_close_, stopping())) {
    case QuitAction::kNothing:
    case QuitAction::kSwallow:
      return false;
    case QuitAction::kClose:
      return true;
    case QuitAction::kStopAndClose:
      break;
  }
  PLOG("user quits the installer");
  quit_confirmed_ = true;
  // The window's own Stop: it also reports the end of the card on show.
  Stop();
  return true;
}

bool InstallUI::CreateCentred(int width, int height) {
  if (!Create(nullptr, window_name_, width, height)) {
    // Start-up made sure windows can be made; nothing was installed.
    PLOG("window {} could not be created", GetWindowClassName());
    // Workers are joined before returning, so none of them posts to a window that was never made.
    JoinWorkers();
    g_global_config->SetExitCode(kInstUserStop);
    return false;
  }
  SetIcon(kIconResource);
  CenterWindow();
  return true;
}

void InstallUI::ShowEngineView(const install_view::EngineView& view) {
  if (view.label) {
    installing_precent_label_->SetText(*view.label);
    // The error colour is set only along with a new label, and nothing here sets it back.
    if (view.error) installing_precent_label_->SetTextColor(install_view::kErrorTextColour);
  }
  if (view.progress) installing_progress_->SetValue(*view.progress);
  if (view.no_close) {
    // Updated only when the view carries a value; the flag shows or hides the close button and
    // steers OnCloseRequest.
    no_close_ = *view.no_close;
    close_btn_->SetVisible(!no_close_);
  }
  if (view.error) report::ReportError();
}

int InstallUI::ConfirmQuit() {
  const std::wstring product = install_view::QuitProductName(g_global_config->install, window_name_);
  return TinyMessageBox::Show(GetHWND(), kQuitCard, current_card_, L"退出安装",
                              fmt::format(L"确定要退出安装{}程序吗？", product), feedback_contact_,
                              L"退出", L"取消");
}

void InstallUI::OnAuthorizeOption() {
  // The click comes before the option flips.
  const bool enable = !authorize_option_->IsSelected();
  g_global_config->setup_enabled = enable;
  InitMainButton(enable);
  report::Params params{{"setup", report::SetupValue(enable)}};
  report::ReportClick(install_view::kStartCard, "authorize_option", params);
}

void InstallUI::OpenTermsPage() {
  report::ReportClick(install_view::kStartCard, "terms_label");
  OpenLink(install_view::TermsPageUrl(), false);
}

void InstallUI::OpenPrivacyPage() {
  report::ReportClick(install_view::kStartCard, "terms_label");
  OpenLink(install_view::PrivacyPageUrl(), false);
}

void InstallUI::StartWorker(std::function<void(const std::atomic<bool>& cancel)> work) {
  std::lock_guard<std::mutex> lock(workers_mutex_);
  // Checked under the same mutex JoinWorkers uses, so no thread is added after its swap.
  if (cancel_.load()) return;
  // Each worker holds a reference to cancel_, which outlives it because the destructor joins every
  // worker.
  workers_.emplace_back([this, work = std::move(work)] { work(cancel_); });
}

void InstallUI::JoinWorkers() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(workers_mutex_);
    // Set under the lock, so StartWorker sees it, and the swap takes every thread started so far.
    cancel_.store(true);
    workers.swap(workers_);
  }
  // Wakes workers sleeping in WaitOrCancelled, so joining does not have to wait out their delays.
  workers_wake_.notify_all();
  for (std::thread& t : workers) {
    if (t.joinable()) t.join();
  }
}

bool InstallUI::WaitOrCancelled(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(workers_mutex_);
  // True when the whole delay passed without a cancel; false as soon as cancel_ is set, including
  // when it was already set before the wait.
  return !workers_wake_.wait_for(lock, delay, [this] { return cancel_.load(); });
}
