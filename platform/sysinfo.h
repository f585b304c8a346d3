// Facts about the machine as the Windows system calls report them.
//
// The Windows version comes from the prefix registry; power, CPU times and
// the uptime come from /sys and /proc under the sysroot (PELORIS_SYSROOT,
// see platform/settings.h), so tests feed fixture trees.  Nothing here
// throws; all functions may run on any thread.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// The Windows version the prefix shows: the values CurrentMajorVersionNumber,
// CurrentMinorVersionNumber (REG_DWORD; when missing, the REG_SZ
// CurrentVersion "6.1" as older versions store it), CurrentBuildNumber
// (REG_SZ, decimal) and ProductName (REG_SZ) under
// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion.  Each
// missing or unreadable part keeps the default, Windows 10 Pro build 19045.
struct WindowsVersion {
  uint32_t major = 10;
  uint32_t minor = 0;
  uint32_t build = 19045;
  std::wstring product_name = L"Windows 10 Pro";
};
WindowsVersion GetWindowsVersion();

// SYSTEM_POWER_STATUS, from /sys/class/power_supply.  Mains, USB and
// wireless supplies tell whether the machine is on mains; batteries whose
// scope is "Device" (mice, keyboards) and absent ones are ignored; several
// system batteries count as one.
struct SystemPowerStatus {
  uint8_t ac_line_status = 255;        // 0 offline, 1 online, 255 unknown
  uint8_t battery_flag = 255;          // 1 high (>66%), 2 low (<33%), 4 critical (<5%),
                                       // 8 charging, 128 no system battery, 255 unknown
  uint8_t battery_life_percent = 255;  // 0..100, 255 unknown
  uint8_t system_status_flag = 0;      // battery saver; Linux reports none: always 0
  uint32_t battery_life_time = 0xFFFFFFFF;       // seconds left on battery, or unknown
  uint32_t battery_full_life_time = 0xFFFFFFFF;  // seconds a full battery lasts, or unknown
};
// False when the power-supply folder cannot be read (no /sys).  A machine
// without any supply (a desktop, a container) is on mains without a battery.
// Lifetimes are known only while discharging, from the draw at that moment.
bool GetSystemPowerStatus(SystemPowerStatus* out);

// GetSystemTimes: all processors together, in 100-ns units, from the "cpu"
// line of /proc/stat.  idle = idle + iowait; user = user + nice; kernel =
// system + irq + softirq + steal + idle (kernel time includes idle time, as
// on Windows).  False when the file cannot be read or parsed.
struct SystemTimes {
  uint64_t idle = 0;
  uint64_t kernel = 0;
  uint64_t user = 0;
};
bool GetSystemTimes(SystemTimes* out);

// GetProcessTimes: a process's kernel (stime) and user (utime) time from
// /proc/<pid>/stat, in 100-ns units.  False when the process does not exist
// or its file cannot be read.
struct ProcessTimes {
  uint64_t kernel = 0;
  uint64_t user = 0;
};
bool GetProcessTimes(uint32_t pid, ProcessTimes* out);

// GetPhysicallyInstalledSystemMemory: the memory the firmware reports as
// installed, in KiB.  Linux keeps no such fact: always false.
bool GetPhysicallyInstalledSystemMemory(uint64_t* kib);

// GlobalMemoryStatusEx, physical memory only, from /proc/meminfo:
// total_phys = MemTotal, avail_phys = MemAvailable (MemFree when missing),
// memory_load = the used share in whole percent.  False when the file cannot
// be read or has no MemTotal.
struct MemoryStatus {
  uint32_t memory_load = 0;
  uint64_t total_phys = 0;  // bytes
  uint64_t avail_phys = 0;  // bytes
};
bool GetMemoryStatus(MemoryStatus* out);

// GetActiveProcessorCount(ALL_PROCESSOR_GROUPS): the processors online
// (sysconf _SC_NPROCESSORS_ONLN); 0 when that cannot be told.
uint32_t GetActiveProcessorCount();
// dwNumberOfProcessors of GetSystemInfo: the processors configured
// (_SC_NPROCESSORS_CONF), at least 1.
uint32_t GetSystemProcessorCount();

// GetTickCount64: milliseconds since boot (CLOCK_BOOTTIME; with a sysroot
// set, its /proc/uptime when present).
uint64_t GetTickCount64();

}  // namespace platform
