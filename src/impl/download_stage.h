// Pieces of the download stage that stand on their own: the components'
// display names, the waiting for files to land, the progress throttle and
// the download kit's thread count.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/environment.h"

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
bool WaitForFileLanded(const std::vector<std::wstring>& paths);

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
