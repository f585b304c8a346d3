// The install engine: its states, the road of one run, the failure exit
// and the status broadcast.
//
// One engine per process, built at start-up with the front end's notify
// interface (kept weakly) and run once as an asynchronous task started by
// the front end.  A run walks the states of InstallState:
//   full run            1 -> 2 -> (3)* -> 4 -> 5 -> 6 (per component) -> 7 -> 8
//   download only       1 -> 2 -> (3)* -> 4 -> 8
//   install only        1 -> 5 -> 6 ... -> 7 -> 8
//   any other action    1 -> 8
// A failing step stores its code (InstErrorCode) and details in the result
// block of GlobalConfig; its stage then calls BadExit, which ends the run
// in state 100 (error) or, for code 102, 101 (removed).
//
// Front-end notifications: states 1, 3, 5, 6, 7, 8, 100 and 101.  Status
// broadcast (every status text, also "paused" and the last "active"): the
// record is written to "install_states.db" and sent as IPC message 80001 to
// client type 20001 in the "Global" and then the "Local" name space.
// Broadcasts may run on several threads at once (install task, download
// progress thread, the thread that pauses); each has its own database
// connection and packet, and a failure of either never fails the run.
//
// Result codes and the details the failing step writes with them:
//   1 client-update request failed   d0 curl HTTP status, d1 curl error;
//                                    after a failed WinHTTP retry d2 its
//                                    HTTP status, d3 its error
//   2 component download failed      d0 download kit result; after a failed
//                                    WinHTTP fallback d1 its error, d2 its
//                                    HTTP status
//   3 a component's Setup.exe failed d0 exit code or start error
//   4 registry write failed          -
//   5 extraction failed              d0 archive kit error
//   6 client-update answer unusable  as the update query gives
//   7 MD5 mismatch after download    d0 1 when the file exists else 0;
//                                    message the URL, message 1 local MD5
//   8 archive library not written    d0 system error; message its path
//   9 a file missing after waiting   message the file name
//   102 stopped by the user          -
// The current component names the component being downloaded or
// installed, cleared when a stage has handled all of them.
//
// User control (0 running, 1 paused, 2 stopped) is kept under the engine's
// mutex and condition variable; the download waits there while paused.  A
// stop is final: a later pause or resume changes nothing.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/global_config.h"
#include "src/impl/install_interface.h"
#include "src/impl/install_state_info.h"

enum UserControl : int32_t {
  kUserRunning = 0,
  kUserPaused = 1,
  kUserStopped = 2,
};

class InstallImpl {
 public:
  explicit InstallImpl(std::weak_ptr<IInstallNotify> notify);
  virtual ~InstallImpl() = default;
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;

  // The whole run; its result is also GlobalConfig's exit code.  The install
  // task; once.
  virtual InstErrorCode Run() = 0;
  // User control; any thread.  Stop blocks until a running download has
  // ended; pause and resume do not block.
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;

  int32_t state() const { return state_.load(std::memory_order_relaxed); }
  int32_t user_control() const;
  const std::wstring& unzip_tool_path() const { return unzip_tool_path_; }

  // State changes.  Begin: state 1, start ticks, the install-tips toast when
  // configured, notify {1}.  Finish: state 8, elapsed ticks, notify {8}.
  void Begin();
  void Finish();
  // State 5, "BeginInstall", notify {5}.
  void SetBeginInstall();
  // State 6, "Installing", notify {6, type, (index + 1) / count * 100,
  // count}; `count` is the number of components.
  void SetInstalling(size_t index, ComponentType type, size_t count);
  // State 7, "Installed", notify {7}.
  void SetInstalled();
  // "error" (state below 5) or "InstallError", then state 100, notify {100}.
  void SetInstallError();
  // "removed", then state 101, notify {101}.
  void SetRemoved();

  // The common failure exit of both stages: logs `reason`; unless the run is
  // download-only, deletes the product key tree under HKEY_LOCAL_MACHINE
  // and HKEY_CURRENT_USER; stores the elapsed ticks; reports state 101 for
  // code 102, else 100; returns the exit code.  A run that fails with no
  // code stored gets code 6, so the result is never 0.
  InstErrorCode BadExit(std::string_view reason);

  // Builds the record of one status and broadcasts it.  `percent` 0 gives an
  // empty percent text (a NaN does not count as 0).
  void ReportStatus(const std::string& status, bool sdk_run, const std::string& sdk_product,
                    const std::string& app_id, float percent, const std::string& completed,
                    const std::string& total);
  // The same with the configuration's SDK-run flag (install action 1), SDK
  // product and app id.
  void ReportStatus(const std::string& status, float percent = 0, const std::string& completed = "",
                    const std::string& total = "");
  // Stores and sends one record; never fails the caller.
  void BroadcastInstallState(const InstallStateInfo& info);
  // Calls the front end's OnInstallNotify when it still exists.
  void Notify(const InstallNotifyInfo& info);

 protected:
  // Blocks while the user control is 1 (paused); returns the control then
  // (0 running or 2 stopped).  The download calls it before each transfer.
  int32_t WaitWhilePaused();
  // Why SetUserControl changed nothing, or that it did.
  enum class ControlChange { kApplied, kAfterStop, kNoRun };
  // Sets the user control under the mutex unless it is already 2 (a stop is
  // final) or no run is in progress (before Begin, after the final state);
  // wakes all waiters.  `locked` runs under the mutex after the change (the
  // download kit's pause or resume, the "paused" status), so no final state
  // can come between the change and what `locked` does.
  template <typename Locked>
  ControlChange SetUserControl(int32_t control, Locked locked) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (user_control_ == kUserStopped) return ControlChange::kAfterStop;
      if (!in_run_) return ControlChange::kNoRun;
      user_control_ = control;
      locked();
    }
    control_changed_.notify_all();
    return ControlChange::kApplied;
  }
  // The run is over: pause and resume act no more.  Before the final status.
  void EndRun();
  void SetState(int32_t state) { state_.store(state, std::memory_order_relaxed); }

  std::atomic<int32_t> state_{kStateNone};
  mutable std::mutex mutex_;
  std::condition_variable control_changed_;
  int32_t user_control_ = kUserRunning;  // under mutex_
  bool in_run_ = false;                  // under mutex_: from Begin to the final state
  std::weak_ptr<IInstallNotify> notify_;
  std::wstring unzip_tool_path_;
};

// The record of one status: pkgname "com.zevududa.install.<sdk_product>"
// when `sdk_run` (download only), else `app_id`; percent "%f" of `percent`
// unless it equals 0; actualPkgname and downloadSpeed empty, engineProgress
// false, gameType 0, installing_market true, source `sdk_product`,
// notify_source 2, engine_name and code unset.
InstallStateInfo MakeInstallStateInfo(const std::string& status, bool sdk_run,
                                      const std::string& sdk_product, const std::string& app_id,
                                      float percent, const std::string& completed,
                                      const std::string& total);

// 100-ns ticks of the system clock.
uint64_t SystemTicksNow();
