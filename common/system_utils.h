// OS version, power and CPU-share helpers of the utilities.
//
// None of them logs.  All may run on any thread.
#pragma once
#include <atomic>
#include <cstdint>

namespace utils {

// True exactly when the Windows version the machine shows is 6.1.
bool IsWindows7();

// Whole GiB of memory: the installed memory (KiB >> 20) when the firmware
// reports it, else the physical memory total rounded up; 0 when neither can
// be read.
int32_t GetPhysicalMemoryGiB();

// Active logical processors of all processor groups; the processor count of
// the system information when that gives 0.
uint32_t GetActiveProcessorCount();

}  // namespace utils

// The power facts of the analytics parameters.  The caller creates it with
// these defaults; GetPowerStatus fills it.
struct PowerStatus {
  bool on_ac = true;               // running on mains power
  bool battery_saver = false;      // the system's battery saver is on
  double battery_fraction = 1.0;   // remaining charge, 0.0 to 1.0
  double remaining_seconds = 0.0;  // battery life left (or of a full battery
                                   // while charging); -1 when not reported
  int32_t ac_line_status = 255;    // 0 offline, 1 online, 255 not reported
  int32_t power_strategy = 0;      // not touched by GetPowerStatus
  bool has_battery = false;        // the machine has a system battery
};

// Fills `status` from the system power status.  When that cannot be read:
// on_ac true, battery_saver false, battery_fraction 1.0, remaining_seconds
// 0.0, the rest left as it was.
void GetPowerStatus(PowerStatus& status);

// Samples one process's share of all processors together.  Part of the
// state is shared between threads: one thread measures at a time, the others
// return the last share without waiting.
class ProcessCpuUsage {
 public:
  explicit ProcessCpuUsage(uint32_t process_id) : process_id_(process_id) {}
  ProcessCpuUsage(const ProcessCpuUsage&) = delete;
  ProcessCpuUsage& operator=(const ProcessCpuUsage&) = delete;

  // The CPU share in percent (0 to 100), -1 until one has been computed.
  // Takes a new sample when more than 250 ms passed since the last one; the
  // first sample only starts the measurement, so the share is known from the
  // second sample on.  A process that cannot be read leaves it unchanged.
  int16_t GetUsage();

 private:
  uint64_t system_kernel_time_ = 0;  // at the last sample, 100-ns units (idle included)
  uint64_t system_user_time_ = 0;
  uint64_t process_kernel_time_ = 0;
  uint64_t process_user_time_ = 0;
  std::atomic<int16_t> usage_{-1};
  uint64_t last_sample_tick_ = 0;  // ms since boot; 0 = never
  std::atomic<int32_t> busy_{0};   // threads inside GetUsage
  uint32_t process_id_;
};
