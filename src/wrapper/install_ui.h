// InstallUI: the base of the install windows.  A kit window that is also
// the front end's wrapper: it owns the engine through InstallWrapper, shows
// the engine's and the store's states, asks before the user quits, and
// stops the run when the window ends.
//
// Threads.  Every control belongs to the UI thread (the thread that runs
// Exec).  The engine's notifications, the store's records, a stop that
// arrives over IPC and the workers' results are copied and posted to the
// window; the kit delivers them in order on the UI thread, after binding
// when they arrive before the window exists, and drops them (freeing the
// copy) once the window has closed.
//
// Workers.  The window owns its worker threads (the contact fetch, and what
// a derived window starts); each checks the cancel flag, which Exec's end
// sets before it joins them, so no worker outlives Exec.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/window.h"
#include "src/tool/feedback.h"
#include "src/wrapper/install_view.h"
#include "src/wrapper/install_wrapper.h"

class InstallUI : public ui::WindowImplBase, public InstallWrapper {
 public:
  InstallUI();
  ~InstallUI() override;

  // Copy the record and post it ("install_ctrl" / "app_install_ctrl", sender
  // main_card).  Any thread; returns at once.
  void OnInstallNotify(const InstallNotifyInfo& info) override;
  void OnAppInstallState(const InstallerAppInstallState& state) override;
  // UI thread: hide the window, stop the run and wait for it, close with 1,
  // report the end of the card on show.  Called off the UI thread it posts
  // itself there and returns.
  void Stop() override;

  // The contact arrived (UI thread; feedback_contact() holds it).
  virtual void OnFeedbackContactReady() {}
  // Enables or disables the start card's install button.
  virtual void InitMainButton(bool enable) = 0;

  const std::wstring& window_name() const { return window_name_; }
  const std::string& current_card() const { return current_card_; }
  bool card_legacy() const { return card_legacy_; }
  bool no_close() const { return no_close_; }
  const FeedbackContact& feedback_contact() const { return feedback_contact_; }

  // Images a window downloads (carousel pages, an app's icon) above this
  // size are refused.
  static constexpr uint64_t kMaxDownloadedImageBytes = 8u << 20;

  // The notification types the window posts to itself.
  static constexpr char kInstallCtrl[] = "install_ctrl";
  static constexpr char kAppInstallCtrl[] = "app_install_ctrl";
  static constexpr char kUserStop[] = "user_stop";
  static constexpr char kContactReady[] = "feedback_contact_ready";

 protected:
  // The common binding; derived windows call it first from InitWindow.
  void InitWindow() override;
  // The posted records, the stop and the contact, and the common clicks
  // (agreement option and the two links).  True when handled.
  bool HandleCommonNotify(const ui::Notification& msg);
  bool OnCloseRequest(int result) override;

  // Creates the window (no parent, title window_name, the program's icon),
  // centred.  False when it cannot be made: then logged, the workers joined
  // and the exit code 102 (nothing was installed).
  bool CreateCentred(int width, int height);
  // Shows an engine state's view on the common controls: the label (red for
  // an error), the bar, the close button and closing; reports an error.
  void ShowEngineView(const install_view::EngineView& view);

  // The quit question; the box's result (1: quit).  UI thread.
  int ConfirmQuit();
  void OnAuthorizeOption();
  void OpenTermsPage();
  void OpenPrivacyPage();

  // Starts a worker owned by the window.  `work` gets the cancel flag.
  void StartWorker(std::function<void(const std::atomic<bool>& cancel)> work);
  // Sets the cancel flag, wakes waiting workers and joins every worker.
  void JoinWorkers();
  // Waits until `delay` passed or the workers are cancelled; false when
  // cancelled.  Worker threads.
  bool WaitOrCancelled(std::chrono::milliseconds delay);
  const std::atomic<bool>& cancelled() const { return cancel_; }

  void SetCard(std::string card, bool legacy) {
    current_card_ = std::move(card);
    card_legacy_ = legacy;
  }

  // Common controls (null until bound).
  ui::Container* main_card_ = nullptr;
  ui::Button* close_btn_ = nullptr;
  ui::Container* install_start_card_ = nullptr;
  ui::Option* authorize_option_ = nullptr;
  ui::Button* agreement_label_ = nullptr;
  ui::Button* policy_label_ = nullptr;
  ui::Container* installing_card_ = nullptr;
  ui::Label* installing_precent_label_ = nullptr;
  ui::Progress* installing_progress_ = nullptr;

  double progress_share_ = 1.0;
  const std::wstring window_name_;
  bool no_close_ = false;
  // The user confirmed the quit question (the window ends through it).
  bool quit_confirmed_ = false;
  FeedbackContact feedback_contact_;

 private:
  std::string current_card_;
  bool card_legacy_ = false;
  bool asking_quit_ = false;
  std::atomic<bool> cancel_{false};
  std::mutex workers_mutex_;
  std::condition_variable workers_wake_;
  std::vector<std::thread> workers_;
  std::thread::id ui_thread_;
};
