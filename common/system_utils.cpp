/*
 * Reads machine facts through the platform layer and turns them into the units callers use: GiB of
 * memory, processor counts, a filled PowerStatus and a process's CPU share.
 * ProcessCpuUsage::GetUsage keeps the system and process times of its last sample and computes the
 * share from the difference to the next one. The busy_ counter lets only one caller sample at a
 * time.
 */
#include "common/system_utils.h"

#include "platform/sysinfo.h"

namespace utils {

bool IsWindows7() {
  const platform::WindowsVersion v = platform::GetWindowsVersion();
  return v.major == 6 && v.minor == 1;
}

int32_t GetPhysicalMemoryGiB() {
  uint64_t kib = 0;
  if (platform::GetPhysicallyInstalledSystemMemory(&kib) && kib != 0) {
    // KiB to GiB truncates here: 16,777,216 KiB gives 16, but 16,000,000 KiB gives 15.
    return static_cast<int32_t>(kib >> 20);
  }
  platform::MemoryStatus status;
  if (!platform::GetMemoryStatus(&status)) return 0;
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // This total is rounded up instead: 15.9 GiB gives 16.
  return static_cast<int32_t>((status.total_phys + kGiB - 1) / kGiB);
}

uint32_t GetActiveProcessorCount() {
  const uint32_t active = platform::GetActiveProcessorCount();
  return active != 0 ? active : platform::GetSystemProcessorCount();
}

}  // namespace utils

namespace {

constexpr uint32_t kLifetimeUnknown = 0xFFFFFFFF;
constexpr uint64_t kSampleIntervalMs = 250;

double LifetimeSeconds(uint32_t seconds) {
  return seconds == kLifetimeUnknown ? -1.0 : static_cast<double>(seconds);
}

}  // namespace

void GetPowerStatus(PowerStatus& status) {
  platform::SystemPowerStatus sps;
  if (!platform::GetSystemPowerStatus(&sps)) {
    status.on_ac = true;
    status.battery_saver = false;
    status.battery_fraction = 1.0;
    status.remaining_seconds = 0.0;
    return;
  }
  // A value of 255 (not reported) counts as a full battery.
  status.battery_fraction =
      sps.battery_life_percent == 255 ? 1.0 : sps.battery_life_percent / 100.0;
  status.battery_saver = sps.system_status_flag != 0;
  status.ac_line_status = sps.ac_line_status;
  status.has_battery = (sps.battery_flag & 128) == 0;
  // Any line status but 0, including 255, counts as mains power.
  status.on_ac = sps.ac_line_status != 0;
  if (sps.ac_line_status == 0) {
    status.remaining_seconds = LifetimeSeconds(sps.battery_life_time);
  } else if (status.battery_fraction != 1.0) {
    status.remaining_seconds = LifetimeSeconds(sps.battery_full_life_time);
  } else {
    status.remaining_seconds = 0.0;
  }
}

int16_t ProcessCpuUsage::GetUsage() {
  // Only the thread that finds busy_ at 0 samples; the others go straight to the stored share.
  if (busy_.fetch_add(1) == 0 &&
      platform::GetTickCount64() - last_sample_tick_ > kSampleIntervalMs) {
    platform::SystemTimes system;
    platform::ProcessTimes process;
    if (platform::GetSystemTimes(&system) && platform::GetProcessTimes(process_id_, &process)) {
      // The first sample has nothing to compare with, so it only stores the times.
      if (last_sample_tick_ != 0) {
        const uint64_t d_system =
            (system.kernel + system.user) - (system_kernel_time_ + system_user_time_);
        const uint64_t before = process_kernel_time_ + process_user_time_;
        const uint64_t after = process.kernel + process.user;
        if (d_system != 0) {
          // A process whose times went back (its id was reused) used nothing
          // that we saw; jitter above the whole never reads more than 100.
          const uint64_t d_process = after >= before ? after - before : 0;
          // For example, 2,000,000 process units against 8,000,000 system units gives 25.
          const double share = static_cast<double>(d_process) * 100.0 / static_cast<double>(d_system);
          usage_.store(static_cast<int16_t>(share > 100.0 ? 100.0 : share));
        }
      }
      system_kernel_time_ = system.kernel;
      system_user_time_ = system.user;
      process_kernel_time_ = process.kernel;
      process_user_time_ = process.user;
      // The time is stamped only after a successful read, so a failed read is retried on the next
      // call.
      last_sample_tick_ = platform::GetTickCount64();
    }
  }
  busy_.fetch_sub(1);
  return usage_.load();
}
