// The machine facts: Windows version from the prefix registry, power status
// and CPU share from fixture /sys and /proc trees.
#include "platform/sysinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/system_utils.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::reg;

// The version key GetWindowsVersion reads inside the test prefix.
constexpr wchar_t kVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

class SysinfoTest : public testing_support::PrefixTest {
 protected:
  // PELORIS_SYSROOT points the /sys and /proc readers at an empty tree under scratch, and each
  // test adds only the files it needs.
  void SetUp() override {
    PrefixTest::SetUp();
    sysroot_ = scratch() + "/sysroot";
    fs::create_directories(sysroot_);
    setenv("PELORIS_SYSROOT", sysroot_.c_str(), 1);
  }
  void TearDown() override {
    // Unset so that later tests read the real tree.
    unsetenv("PELORIS_SYSROOT");
    PrefixTest::TearDown();
  }
  // Writes a file of the fixture tree (path absolute inside the sysroot).
  void Put(const std::string& path, const std::string& text) {
    // Paths begin with a slash, and every file gets a trailing newline as kernel files have.
    fs::create_directories(fs::path(sysroot_ + path).parent_path());
    testing_support::WriteFileText(sysroot_ + path, text + "\n");
  }
  std::string sysroot_;
};

TEST_F(SysinfoTest, WindowsVersionDefaultAndOverride) {
  // With none of the values below set, the prefix answers 10.0.19045, Windows 10 Pro.
  platform::WindowsVersion v = platform::GetWindowsVersion();
  EXPECT_EQ(v.major, 10u);
  EXPECT_EQ(v.minor, 0u);
  EXPECT_EQ(v.build, 19045u);
  EXPECT_EQ(v.product_name, L"Windows 10 Pro");
  EXPECT_FALSE(utils::IsWindows7());

  // Windows 7 as newer tools store it (the numbers) ...
  ASSERT_EQ(reg::SetDword(reg::Root::kLocalMachine, kVersionKey, L"CurrentMajorVersionNumber", 6), 0u);
  ASSERT_EQ(reg::SetDword(reg::Root::kLocalMachine, kVersionKey, L"CurrentMinorVersionNumber", 1), 0u);
  ASSERT_EQ(reg::SetString(reg::Root::kLocalMachine, kVersionKey, L"CurrentBuildNumber", L"7601"), 0u);
  ASSERT_EQ(reg::SetString(reg::Root::kLocalMachine, kVersionKey, L"ProductName",
                           L"Windows 7 Professional"),
            0u);
  v = platform::GetWindowsVersion();
  EXPECT_EQ(v.major, 6u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.build, 7601u);
  EXPECT_EQ(v.product_name, L"Windows 7 Professional");
  EXPECT_TRUE(utils::IsWindows7());

  // ... and as Windows 7 itself stores it (the text only).
  ASSERT_EQ(reg::DeleteValue(reg::Root::kLocalMachine, kVersionKey, L"CurrentMajorVersionNumber"), 0u);
  // With the major number deleted, only the CurrentVersion text decides, though minor 1 is still
  // set: 6.1 counts as Windows 7 and 6.3 does not.
  ASSERT_EQ(reg::SetString(reg::Root::kLocalMachine, kVersionKey, L"CurrentVersion", L"6.1"), 0u);
  EXPECT_TRUE(utils::IsWindows7());
  ASSERT_EQ(reg::SetString(reg::Root::kLocalMachine, kVersionKey, L"CurrentVersion", L"6.3"), 0u);
  EXPECT_FALSE(utils::IsWindows7());

  // A build that is not a number keeps the default.
  ASSERT_EQ(reg::SetString(reg::Root::kLocalMachine, kVersionKey, L"CurrentBuildNumber", L"76x1"), 0u);
  // The build falls back to 19045, not to the 7601 read a moment before.
  EXPECT_EQ(platform::GetWindowsVersion().build, 19045u);
}

// Worked numbers: 25000000 of 50000000 is 0.5, and 25000000 at a power of 10000000 is 2.5 h, 9000
// s. In charge units, 800000 of 4000000 is 0.2, and 800000 over 1000000 is 0.8 h, 2880 s. Two
// batteries are summed: 30000000 of 40000000 is 0.75, over 5000000 + 0 is 6 h, 21600 s. Charging
// gives -1 for an unknown lifetime, and Full gives 0. A battery with scope Device does not count.
TEST_F(SysinfoTest, PowerStatusFromPowerSupplies) {
  const std::string ps = "/sys/class/power_supply/";
  struct File {
    std::string path;
    std::string text;
  };
  struct Case {
    const char* what;
    std::vector<File> files;  // below /sys/class/power_supply/
    bool on_ac;
    int ac_line_status;
    bool has_battery;
    double fraction;
    double remaining;
    int battery_flag;
  } cases[] = {
      {"desktop_without_supplies", {}, true, 1, false, 1.0, 0.0, 128},
      {"desktop_mains_only", {{"AC/type", "Mains"}, {"AC/online", "1"}}, true, 1, false, 1.0, 0.0, 128},
      {"laptop_discharging",
       {{"AC/type", "Mains"}, {"AC/online", "0"}, {"BAT0/type", "Battery"},
        {"BAT0/status", "Discharging"}, {"BAT0/energy_now", "25000000"},
        {"BAT0/energy_full", "50000000"}, {"BAT0/power_now", "10000000"}},
       false, 0, true, 0.5, 9000.0, 0},
      {"laptop_charging_lifetime_unknown",
       {{"ADP1/type", "Mains"}, {"ADP1/online", "1"}, {"BAT1/type", "Battery"},
        {"BAT1/status", "Charging"}, {"BAT1/capacity", "40"}},
       true, 1, true, 0.4, -1.0, 8},
      {"laptop_full_on_mains",
       {{"AC/type", "Mains"}, {"AC/online", "1"}, {"BAT0/type", "Battery"}, {"BAT0/status", "Full"},
        {"BAT0/energy_now", "50000000"}, {"BAT0/energy_full", "50000000"}},
       true, 1, true, 1.0, 0.0, 1},
      {"low_battery_charge_units_no_adapter_entry",
       {{"BAT0/type", "Battery"}, {"BAT0/status", "Discharging"}, {"BAT0/charge_now", "800000"},
        {"BAT0/charge_full", "4000000"}, {"BAT0/current_now", "1000000"}},
       false, 0, true, 0.2, 2880.0, 2},
      {"two_batteries_summed",
       {{"AC/type", "Mains"}, {"AC/online", "0"}, {"BAT0/type", "Battery"},
        {"BAT0/status", "Discharging"}, {"BAT0/energy_now", "10000000"},
        {"BAT0/energy_full", "20000000"}, {"BAT0/power_now", "5000000"}, {"BAT1/type", "Battery"},
        {"BAT1/status", "Unknown"}, {"BAT1/energy_now", "20000000"},
        {"BAT1/energy_full", "20000000"}, {"BAT1/power_now", "0"}},
       false, 0, true, 0.75, 21600.0, 1},
      {"peripheral_battery_ignored",
       {{"hidpp_battery_0/type", "Battery"}, {"hidpp_battery_0/scope", "Device"},
        {"hidpp_battery_0/status", "Discharging"}, {"hidpp_battery_0/capacity", "10"}},
       true, 1, false, 1.0, 0.0, 128},
  };
  for (const auto& c : cases) {
    // The tree is rebuilt for each case, so no file of an earlier case, such as BAT1, leaks into
    // the next.
    fs::remove_all(sysroot_);
    fs::create_directories(sysroot_ + ps);
    for (const auto& f : c.files) Put(ps + f.path, f.text);
    PowerStatus status;
    GetPowerStatus(status);
    EXPECT_EQ(status.on_ac, c.on_ac) << c.what;
    EXPECT_EQ(status.ac_line_status, c.ac_line_status) << c.what;
    EXPECT_EQ(status.has_battery, c.has_battery) << c.what;
    EXPECT_DOUBLE_EQ(status.battery_fraction, c.fraction) << c.what;
    EXPECT_DOUBLE_EQ(status.remaining_seconds, c.remaining) << c.what;
    EXPECT_FALSE(status.battery_saver) << c.what;
    platform::SystemPowerStatus raw;
    ASSERT_TRUE(platform::GetSystemPowerStatus(&raw)) << c.what;
    // In these rows the raw flag is 128 with no battery, 8 while charging, 1 at 0.75 and when
    // full, 0 at 0.5 and 2 at 0.2.
    EXPECT_EQ(raw.battery_flag, c.battery_flag) << c.what;
  }

  // No /sys at all: the failure path sets four fields and leaves the rest.
  fs::remove_all(sysroot_);
  fs::create_directories(sysroot_);
  // Every field starts at a value the success paths never leave, so the checks show which fields
  // the failure path writes. on_ac, fraction and remaining are reset, while ac_line_status 7 and
  // has_battery true stay.
  PowerStatus status;
  status.on_ac = false;
  status.battery_fraction = 0.3;
  status.remaining_seconds = 5;
  status.ac_line_status = 7;
  status.has_battery = true;
  GetPowerStatus(status);
  EXPECT_TRUE(status.on_ac);
  EXPECT_DOUBLE_EQ(status.battery_fraction, 1.0);
  EXPECT_DOUBLE_EQ(status.remaining_seconds, 0.0);
  EXPECT_EQ(status.ac_line_status, 7);
  EXPECT_TRUE(status.has_battery);
}

TEST_F(SysinfoTest, CpuShareFromProcFixtures) {
  constexpr uint32_t kPid = 4242;
  // One sample of the fixture: uptime text, /proc/stat's user, system, idle
  // ticks, the process's utime and stime ticks, and the share GetUsage gives.
  struct Step {
    const char* uptime;
    uint64_t user, system, idle;
    uint64_t utime, stime;
    int expected;
  } steps[] = {
      {"100.00", 1000, 500, 8000, 40, 10, -1},   // the first call only samples
      {"101.00", 1300, 600, 8600, 240, 60, 25},  // 250 of 1000 ticks
      {"101.20", 1600, 700, 9200, 900, 100, 25}, // 200 ms later: no new sample
      {"102.00", 1900, 800, 9800, 240, 60, 0},   // against the sample at 101.00: 0
      {"103.00", 2200, 900, 10400, 5, 5, 0},     // times went back (id reused): 0, not garbage
      {"104.00", 2200, 900, 10400, 50, 5, 0},    // no system time passed: share kept
      {"105.00", 2300, 900, 10400, 150, 5, 100}, // the whole system's time
  };
  // Both trackers get the same samples, but the second pid has no stat file.
  ProcessCpuUsage usage(kPid);
  ProcessCpuUsage missing(kPid + 1);
  // Worked: at 101.00 the system ticks grow from 9500 to 10500, which is 1000, and the process
  // ticks from 50 to 300, which is 250, so the share is 25. At 101.20 the call is too soon: it
  // returns 25 without sampling. So 102.00 is measured against 101.00: 2000 system ticks and 0
  // process ticks give 0.
  for (const auto& s : steps) {
    Put("/proc/uptime", std::string(s.uptime) + " 1234.56");
    Put("/proc/stat", "cpu  " + std::to_string(s.user) + " 0 " + std::to_string(s.system) + " " +
                          std::to_string(s.idle) + " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10");
    // The process name holds spaces and closing parentheses. utime and stime land as expected only
    // if fields are counted after the last ')'.
    Put("/proc/4242/stat", "4242 (odd) name (x) S 1 4242 4242 0 -1 4194560 100 0 0 0 " +
                               std::to_string(s.utime) + " " + std::to_string(s.stime) +
                               " 0 0 20 0 1 0 123 456 789");
    EXPECT_EQ(usage.GetUsage(), s.expected) << s.uptime;
    EXPECT_EQ(missing.GetUsage(), -1) << s.uptime;  // a process that cannot be read
  }
  // The tick count is the fixture uptime in milliseconds: 105.00 s from the last step gives
  // 105000.
  EXPECT_EQ(platform::GetTickCount64(), 105000u);

  // The real /proc is read the same way.
  unsetenv("PELORIS_SYSROOT");
  platform::SystemTimes st;
  platform::ProcessTimes pt;
  EXPECT_TRUE(platform::GetSystemTimes(&st));
  // Kernel time includes idle time, so it is never below idle.
  EXPECT_GE(st.kernel, st.idle);
  EXPECT_TRUE(platform::GetProcessTimes(static_cast<uint32_t>(getpid()), &pt));
  EXPECT_GT(platform::GetTickCount64(), 0u);
}

// Load is the used share of the total in percent: (8912896 - 2228224) / 8912896 is 0.75, so 75.
// Without MemAvailable, MemFree stands in wherever the lines fall: (4194304 - 1048576) / 4194304
// also gives 75. Without a readable MemTotal the call fails.
TEST_F(SysinfoTest, MemoryStatusFromMeminfo) {
  uint64_t kib = 1;
  EXPECT_FALSE(platform::GetPhysicallyInstalledSystemMemory(&kib));  // Linux keeps no such fact

  const struct {
    const char* what;
    std::string meminfo;  // empty: no file
    bool ok;
    uint64_t total, avail;
    uint32_t load;
  } cases[] = {
      {"available", "MemTotal:  8912896 kB\nMemFree: 100 kB\nMemAvailable:  2228224 kB", true,
       8912896ull * 1024, 2228224ull * 1024, 75},
      {"free only", "MemFree:  1048576 kB\nMemTotal:  4194304 kB", true, 4194304ull * 1024,
       1048576ull * 1024, 75},
      {"no total", "MemFree:  1048576 kB", false, 0, 0, 0},
      {"garbage number", "MemTotal:  lots kB", false, 0, 0, 0},
      {"no file", "", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // The file is removed first so the no-file case finds none; removing a missing file just
    // returns false.
    fs::remove(sysroot_ + "/proc/meminfo");
    if (!c.meminfo.empty()) Put("/proc/meminfo", c.meminfo);
    platform::MemoryStatus status;
    ASSERT_EQ(platform::GetMemoryStatus(&status), c.ok) << c.what;
    // On failure the status is left unchecked.
    if (!c.ok) continue;
    EXPECT_EQ(status.total_phys, c.total) << c.what;
    EXPECT_EQ(status.avail_phys, c.avail) << c.what;
    EXPECT_EQ(status.memory_load, c.load) << c.what;
  }
}

}  // namespace
