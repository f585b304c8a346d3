// InstallSilent: the front end without a window (install mode 2).  Exec
// starts the install at once, waits until the engine reports the end (or
// its task ends without saying so), stops it, and makes the shortcuts of a
// finished run; the end of a successful run launches the store.
//
// Threads: Exec runs on the main thread and blocks there; the engine's
// notifications are handled on the thread that notifies (the install task,
// or the main thread when the client is already installed), and wake Exec
// through SetFinished.  Control requests arrive on IPC threads
// (InstallWrapper::OnUserInstallCtrl).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "src/wrapper/install_wrapper.h"

class InstallSilent : public InstallWrapper {
 public:
  InstallSilent() = default;
  ~InstallSilent() override = default;

  void OnInstallNotify(const InstallNotifyInfo& info) override { HandleInstallNotify(info); }
  void OnAppInstallState(const InstallerAppInstallState& state) override {
    HandleAppInstallState(state);
  }
  // State 8: "common_action" complete, the store launched unless the
  // pull-up type is 0, finished.  States 100 and 101: "dt_error", finished.
  // Others: nothing.
  void HandleInstallNotify(const InstallNotifyInfo& info) override;
  void HandleAppInstallState(const InstallerAppInstallState&) override {}

  // "common_action" start; an installed client is reported as finished (8)
  // at once, with no run and no shortcuts.  Otherwise runs the engine and
  // waits until a final state (8, 100, 101) was handled, a stop was asked,
  // or the install task ended without a final state (then the exit code is
  // the task's or the result block's error code, 6 when neither has one);
  // then stops the engine and waits for its task.  A run that ended in
  // state 8 gets its shortcuts unless it was download-only.
  void Exec() override;
  // The finished flag (the stopping flag) set under the lock; wakes Exec.
  void SetFinished();
  // The final state handled (8, 100 or 101); 0 before.
  int32_t final_state() const { return final_state_.load(); }

  // How often Exec looks whether the install task ended.
  static constexpr std::chrono::milliseconds kTaskPoll{100};

 private:
  // The task ended, or there is none to wait for.
  static bool TaskEnded(const std::shared_future<InstErrorCode>& run);
  void EndWithoutFinalState(const std::shared_future<InstErrorCode>& run);

  std::mutex finish_mutex_;
  std::condition_variable finished_;
  std::atomic<int32_t> final_state_{0};
};
