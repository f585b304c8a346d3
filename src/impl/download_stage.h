// The download stage of the install engine: the update info, the stop query
// to a download-only installer, the archive cache, the downloads (download
// kit first, the WinHTTP fallback second) with their MD5 checks, progress as
// state 3, and the download side of user control.  Also the pieces of the
// stage that stand on their own: the components' display names, the waiting
// for files to land, the progress throttle and the kit's thread count.
//
// The stage (DownloadStageRunner) reaches the engine only through
// DownloadStageHost; the engine (Install) owns one runner and calls it from
// Install::DownloadStage and from its user control (Install::AbortDownload,
// PauseDownload, ResumeDownload).  It reads and writes the run's
// configuration (GlobalConfig) directly.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/environment.h"
#include "common/http_client.h"
#include "src/impl/install_interface.h"
#include "src/update/update_info.h"

namespace platform {
class DownloadKit;
}

// The display name of a component type, as the windows' progress texts show
// it: "Other", "星匣组件", "虚拟化组件", "Android子系统", "蜂语小程序组件",
// "云游戏组件", "KX小程序组件" for types 0 to 6.  A type outside the table
// gives the name of type 0.
const wchar_t* ComponentTypeDisplayName(ComponentType type);

// Waits for every path (Windows form) to exist: up to five passes one second
// apart, then a last look, so a file gets about five seconds.  True when all
// exist.  Otherwise the first missing path gives exit code 9 with its file
// name as the error message, and the log line "file not found, <path>".
// Blocks its caller; the install task.
[[nodiscard]] bool WaitForFileLanded(const std::vector<std::wstring>& paths);
// Tests: how WaitForFileLanded passes the time between its looks (nullptr:
// sleeping, the default).  Set while no wait runs.
using FileLandedSleep = void (*)(std::chrono::milliseconds);
void SetFileLandedSleepForTesting(FileLandedSleep sleep);
// Tests: how long a full SDK run waits for the stopped download-only
// installer to let go of its name (zero: the default 10 s).  Set while no
// stage runs.
void SetDownloaderExitWaitForTesting(std::chrono::milliseconds wait);
// The fallback download gives up on a connection as the download kit does:
// an answer slower than `bytes_per_s` for `seconds` in a row ends it as
// timed out (kErrorWinHttpTimeout).
struct FallbackSpeedLimits {
  long bytes_per_s = 1024;
  long seconds = 30;
};
// Tests: replaces the fallback's speed limits ({}: the defaults).  Set while
// no stage runs.
void SetFallbackSpeedLimitsForTesting(const FallbackSpeedLimits& limits);

// "At most every 0.5 s": the first call starts the clock and is never due;
// a later call is due when 0.5 s (5,000,000 ticks of 100 ns) have passed
// since the last due one (or the first call), and restarts the clock.
// Times are steady-clock ticks of 100 ns.  Safe from several threads.
class ProgressThrottle {
 public:
  static constexpr int64_t kIntervalTicks = 5000000;
  bool Due(int64_t now_ticks);
  static int64_t NowTicks();

 private:
  std::atomic<int64_t> last_{-1};
};

// The kit's thread count for a machine with `hardware_threads`: below 1
// gives 1, 1 to 100 as is, above 100 keeps `current`.
int DownloadThreadCount(int64_t hardware_threads, int current);

// What the download stage needs of the install engine.  Called on the
// install task unless said otherwise.
class DownloadStageHost {
 public:
  virtual ~DownloadStageHost() = default;
  // The engine's state (InstallState); also from the kit's thread.
  virtual void SetState(int32_t state) = 0;
  // Broadcasts one status (with the configuration's SDK-run flag, SDK
  // product and app id); also from the kit's thread.
  virtual void ReportStatus(const std::string& status, float percent, const std::string& completed,
                            const std::string& total) = 0;
  // The front end's notification; also from the kit's thread.
  virtual void Notify(const InstallNotifyInfo& info) = 0;
  // The update-info step (Install::RequestCompInfo): true when the
  // components are known.
  [[nodiscard]] virtual bool RequestCompInfo() = 0;
  // The run's components, in order, and the sum of their sizes; filled by
  // RequestCompInfo.
  virtual const std::vector<data::Component>& Components() = 0;
  virtual uint64_t TotalBytes() = 0;
  // Sends the stop query to a download-only installer of the channel and
  // waits for it within its time-out; the outcome is dropped.
  virtual void SendStopDownloadQuery(const QueryStopDownload& query) = 0;
  // Runs `fn` under the engine's mutex (the one user control is kept under).
  virtual void UnderEngineLock(const std::function<void()>& fn) = 0;
  // Waits while the user control is "paused"; then, under the engine's
  // mutex, runs `start` and gives true, unless the control is "stopped"
  // (false, nothing run).  So a stop is never lost while a transfer starts.
  [[nodiscard]] virtual bool StartUnlessStopped(const std::function<void()>& start) = 0;
  // Blocks while paused; the user control then (running or stopped).
  virtual int32_t WaitWhilePaused() = 0;
  // Set once a stop was asked; long checks (an archive's MD5) watch it.
  virtual const std::atomic<bool>& StopFlag() = 0;
  virtual int32_t UserControl() = 0;
  // The common failure exit (InstallImpl::BadExit); the run's result code.
  virtual int32_t BadExit(std::string_view reason) = 0;
};

// The stage's work and its hold on the download kit.  One per engine; the
// stage runs once, on the install task.
class DownloadStageRunner {
 public:
  explicit DownloadStageRunner(DownloadStageHost& host);
  ~DownloadStageRunner();
  DownloadStageRunner(const DownloadStageRunner&) = delete;
  DownloadStageRunner& operator=(const DownloadStageRunner&) = delete;

  // State 2 "INIT", the update info, the stop query, the cache check, the
  // downloads, state 4 "complete": 0, or BadExit's result.
  [[nodiscard]] int32_t DownloadStage();

  // The download kit: end the running transfer and wait for it; pause it
  // when it runs; resume it when paused.  Any thread.  The last two run
  // under the engine's mutex and must not block.
  void AbortDownload();
  void PauseDownload();
  void ResumeDownload();

  // Progress of the current component: state 3 on every call, a status and
  // a notification at most every 0.5 s.  Install task or the kit's thread.
  void OnDownloadProgress(double percent, uint64_t size, ComponentType type);

 private:
  // The stop query (full runs with an SDK product), then a bounded wait
  // until that installer has let go of its single-instance name.
  void QueryStopDownload();
  // True when every archive is on disk with its MD5; deletes archives whose
  // MD5 differs.  Visits all components; a stop ends it (false) and leaves
  // the archive being checked alone.
  [[nodiscard]] bool CheckComponentCache();
  // Fetches what is missing, in order, and checks each archive's MD5.
  [[nodiscard]] bool Download();
  // One archive: the download kit, then the fallback stack; waits for the
  // file.  Holds before it starts while paused; a stop gives code 102.
  // `md5`: the archive's MD5 as the road that fetched it hashed it while
  // writing (upper-case hex); empty when that road could not give one.
  [[nodiscard]] bool DoDownload(const std::wstring& target, const data::Component& component,
                  std::string* md5);
  // The fallback stack's download of one archive.  A pause ends its
  // transfer (the connection is not held open, however long the pause); it
  // starts again from the beginning once resumed.  A stop ends it; the
  // caller looks at the user control.
  HttpResponse FallbackDownload(const std::wstring& target, const data::Component& component);
  void SetInit();              // state 2, "INIT"
  void SetDownloadComplete();  // state 4, "complete"
  static std::wstring ArchivePath(const data::Component& component);

  DownloadStageHost& host_;
  std::atomic<uint64_t> bytes_done_{0};                // sizes of the components downloaded or found
  std::shared_ptr<platform::DownloadKit> downloader_;  // made at the first download; under the engine's mutex
  std::atomic<bool> fallback_cancel_{false};           // set by a stop or a pause; ends the fallback's transfer
  ProgressThrottle progress_throttle_;
};
