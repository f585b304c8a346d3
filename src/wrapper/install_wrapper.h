// InstallWrapper: the base of every front end.  It owns the install engine,
// runs it as an asynchronous task, stops it, and turns install-control
// requests (IPC message 50002, the stop-download query) into resume, pause
// or stop of the engine.
//
// Threads: OnUserInstallCtrl runs on IPC threads, so Stop may run on an IPC
// thread and on the main thread at once; both return after the engine's
// Run has returned.  The engine is handed over by the start-up code after
// the IPC handlers exist, so every access to it takes the wrapper's lock.
#pragma once
#include <atomic>
#include <future>
#include <memory>
#include <mutex>

#include "src/impl/install_impl.h"
#include "src/impl/install_interface.h"

class InstallWrapper : public IInstallNotify {
 public:
  InstallWrapper() = default;
  // Drops the run result first (waiting for a run still going), then
  // destroys the engine.
  ~InstallWrapper() override;

  // Acts only when the control's app id and source (empty when absent)
  // equal the configured app id and SDK product, byte for byte: code 0
  // resumes the engine, 1 pauses it, 2 calls this front end's Stop; other
  // codes and a wrapper without an engine do nothing.
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;
  // Runs the front end until the run is over.  Main thread, once.
  virtual void Exec() = 0;
  // Sets the stopping flag, stops the engine (a running download is ended
  // and waited for) and, when a run was started, waits until it returned.
  // Any thread.
  virtual void Stop();

  // Hands the engine to the front end (start-up code, once).
  void SetEngine(std::unique_ptr<InstallImpl> engine);
  InstallImpl* engine() const;
  bool stopping() const { return stopping_.load(); }

 protected:
  // Starts the engine's Run as an asynchronous task and keeps its future as
  // the run result.  False without an engine or when a run was started.
  bool StartRun();
  // The run result; not valid before StartRun.
  std::shared_future<InstErrorCode> run_result() const;

  std::atomic<bool> stopping_{false};

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<InstallImpl> engine_;
  std::shared_future<InstErrorCode> run_result_;
};

// The store launch at the end of an installation: the configured pseudo
// protocol to the store when set; else the app pulled up when
// ShouldPullUpApp; else the store shown (DirectlyLaunchMarket).
void LaunchStoreAfterInstall();

// The shortcuts an installation asks for.  The desktop link is made at most
// once per user: the mark "pcplr.sdk.desktop_link.mark" (HKEY_CURRENT_USER)
// is set when it was made, and also when the user switched it off in the
// window (then no link is made), so a later install never makes it again.
// The start-menu link is made whenever create_start_menu_link is 1.  A link
// that failed leaves the mark unset.  The caller's thread.
void CreateInstallShortcuts();
