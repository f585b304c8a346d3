/*
 * Answers the Windows machine queries from the prefix registry and from text files under the
 * sysroot. Each /proc or /sys file is read whole by ReadText, which drops trailing newlines,
 * blanks and carriage returns. Numbers go through ParseUnsigned, which takes plain decimal digits
 * only and refuses any value past 64 bits, so a malformed field yields nothing rather than part of
 * a number. Kernel clock ticks become 100-ns units through ClockTicksTo100ns. Power figures are
 * gathered per supply folder and then merged into one battery.
 */
#include "platform/sysinfo.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/registry.h"
#include "platform/settings.h"

namespace platform {
namespace {

constexpr wchar_t kVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr uint64_t kTicksPerSecond = 10000000;  // 100-ns units

// A missing or unopenable file gives nullopt; an empty file gives an empty string, which
// ParseUnsigned then refuses.
std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// A non-negative decimal number, or nothing.
std::optional<uint64_t> ParseUnsigned(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Overflow check before multiplying: n * 10 + digit fits only while n <= (max - digit) / 10,
    // so "18446744073709551616" is refused instead of wrapping.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<uint64_t> ReadNumber(const std::string& path) {
  auto text = ReadText(path);
  return text ? ParseUnsigned(*text) : std::nullopt;
}

uint64_t ClockTicksTo100ns(uint64_t ticks) {
  // Ticks per second, asked once and kept for the process; a failing or zero sysconf falls back to
  // 100.
  static const long hz = [] {
    const long v = sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100;
  }();
  // Integer step per tick: at 100 Hz each tick is 10000000 / 100 = 100000 units, so 250 ticks
  // become 25000000 (2.5 s).
  return ticks * (kTicksPerSecond / static_cast<uint64_t>(hz));
}

// One system battery as /sys/class/power_supply/<name> describes it.
struct Battery {
  std::string status;                  // Charging, Discharging, Full, Not charging, Unknown
  std::optional<uint64_t> capacity;    // percent
  std::optional<uint64_t> now, full;   // energy (uWh) or charge (uAh)
  std::optional<uint64_t> rate;        // power (uW) or current (uA), same family as now/full
  bool energy = false;                 // now/full/rate are energy figures
  std::optional<uint64_t> time_to_empty;  // seconds
};

// Prefers the energy family (energy_now, energy_full, power_now) and uses the charge family only
// when energy_now is missing or unparsable; with neither, now, full and rate stay empty and only
// status, capacity and time_to_empty are known.
Battery ReadBattery(const std::string& dir) {
  Battery b;
  b.status = ReadText(dir + "/status").value_or("");
  b.capacity = ReadNumber(dir + "/capacity");
  b.time_to_empty = ReadNumber(dir + "/time_to_empty_now");
  if (auto now = ReadNumber(dir + "/energy_now")) {
    b.energy = true;
    b.now = now;
    b.full = ReadNumber(dir + "/energy_full");
    b.rate = ReadNumber(dir + "/power_now");
  } else if (auto charge = ReadNumber(dir + "/charge_now")) {
    b.now = charge;
    b.full = ReadNumber(dir + "/charge_full");
    b.rate = ReadNumber(dir + "/current_now");
  }
  return b;
}

uint32_t ClampSeconds(double seconds) {
  // NaN and negative values fail the >= test and become 0xFFFFFFFF, the unknown marker; real
  // values are capped at 0xFFFFFFFE so a huge estimate never reads as unknown.
  if (!(seconds >= 0)) return 0xFFFFFFFF;
  return seconds >= 4294967294.0 ? 0xFFFFFFFE : static_cast<uint32_t>(seconds);
}

}  // namespace

WindowsVersion GetWindowsVersion() {
  WindowsVersion v;
  const auto major = reg::GetDword(reg::Root::kLocalMachine, kVersionKey, L"CurrentMajorVersionNumber");
  const auto minor = reg::GetDword(reg::Root::kLocalMachine, kVersionKey, L"CurrentMinorVersionNumber");
  if (major && minor) {
    v.major = *major;
    v.minor = *minor;
  } else if (auto text = reg::GetString(reg::Root::kLocalMachine, kVersionKey, L"CurrentVersion")) {
    // "6.1": how versions before 10 store it.
    const size_t dot = text->find(L'.');
    if (dot != std::wstring::npos) {
      std::string a(text->begin(), text->begin() + static_cast<std::ptrdiff_t>(dot));
      std::string b(text->begin() + static_cast<std::ptrdiff_t>(dot) + 1, text->end());
      auto ma = ParseUnsigned(a), mi = ParseUnsigned(b);
      if (ma && mi && *ma <= UINT32_MAX && *mi <= UINT32_MAX) {
        v.major = static_cast<uint32_t>(*ma);
        v.minor = static_cast<uint32_t>(*mi);
      }
    }
  }
  if (auto build = reg::GetString(reg::Root::kLocalMachine, kVersionKey, L"CurrentBuildNumber")) {
    std::string digits;
    // Each non-digit turns into 'x' so ParseUnsigned refuses the whole string and the default
    // build stays, rather than a leading run of digits being taken.
    for (wchar_t c : *build) digits.push_back(c >= L'0' && c <= L'9' ? static_cast<char>(c) : 'x');
    if (auto n = ParseUnsigned(digits); n && *n <= UINT32_MAX) v.build = static_cast<uint32_t>(*n);
  }
  if (auto name = reg::GetString(reg::Root::kLocalMachine, kVersionKey, L"ProductName");
      name && !name->empty())
    v.product_name = *name;
  return v;
}

bool GetSystemPowerStatus(SystemPowerStatus* out) {
  const std::string root = SysPath("/sys/class/power_supply");
  DIR* dir = opendir(root.c_str());
  if (!dir) return false;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(dir);
  // Sorted so that the first battery, whose family the others must match, does not depend on
  // directory order.
  std::sort(names.begin(), names.end());

  bool have_adapter = false, adapter_online = false;
  std::vector<Battery> batteries;
  for (const auto& name : names) {
    const std::string d = root + "/" + name;
    const std::string type = ReadText(d + "/type").value_or("");
    if (type == "Battery") {
      if (ReadText(d + "/scope").value_or("") == "Device") continue;
      // Only a present file reading 0 skips the battery; a missing or unparsable present file
      // keeps it.
      if (ReadNumber(d + "/present") == std::optional<uint64_t>(0)) continue;
      batteries.push_back(ReadBattery(d));
    } else if (type == "Mains" || type.rfind("USB", 0) == 0 || type == "Wireless") {
      have_adapter = true;
      if (ReadNumber(d + "/online").value_or(0) != 0) adapter_online = true;
    }
  }

  SystemPowerStatus s;
  bool discharging = false, charging = false;
  for (const auto& b : batteries) {
    if (b.status == "Discharging") discharging = true;
    if (b.status == "Charging") charging = true;
  }
  // With no adapter folder the mains state is guessed: online unless some battery reports
  // Discharging.
  if (have_adapter) s.ac_line_status = adapter_online ? 1 : 0;
  else s.ac_line_status = discharging ? 0 : 1;
  if (batteries.empty()) {
    // 128 alone means no system battery; percent and lifetimes stay at their unknown defaults.
    s.battery_flag = 128;
    *out = s;
    return true;
  }

  // Percent: from the summed figures when every battery has them in one
  // family, else the mean of the reported capacities.
  const bool summable = std::all_of(batteries.begin(), batteries.end(), [&](const Battery& b) {
    // Every battery needs now and a nonzero full in the same family as the first; one battery
    // lacking them switches the whole set to the mean of capacities.
    return b.now && b.full && *b.full > 0 && b.energy == batteries[0].energy;
  });
  uint64_t now = 0, full = 0, rate = 0;
  // The summed rate is usable only when every battery reports one; a single missing rate clears
  // it, though the other rates are still added.
  bool have_rate = summable;
  for (const auto& b : batteries) {
    if (!summable) break;
    now += *b.now;
    full += *b.full;
    if (b.rate) rate += *b.rate;
    else have_rate = false;
  }
  std::optional<uint64_t> percent;
  if (summable) {
    // Rounded to nearest and capped at 100: now 30000 and full 60000 give (3000000 + 30000) /
    // 60000 = 50.
    percent = std::min<uint64_t>(100, (now * 100 + full / 2) / full);
  } else {
    uint64_t sum = 0, count = 0;
    for (const auto& b : batteries) {
      if (b.capacity) {
        sum += std::min<uint64_t>(100, *b.capacity);
        ++count;
      }
    }
    // Batteries without a capacity are left out of the mean; with none at all, percent and
    // battery_flag stay unknown.
    if (count) percent = sum / count;
  }
  if (percent) {
    s.battery_life_percent = static_cast<uint8_t>(*percent);
    // 70 gives 1 (high), 50 gives 0, 20 gives 2 (low), 4 gives 6 (low and critical); charging then
    // adds 8.
    s.battery_flag = *percent > 66 ? 1 : *percent < 5 ? (2 | 4) : *percent < 33 ? 2 : 0;
    if (charging) s.battery_flag |= 8;
  }

  if (discharging) {
    if (have_rate && rate > 0) {
      // Charge over draw is hours, times 3600 for seconds: now 30000 uWh at a rate of 15000 uW
      // gives 7200 s; full over the same rate gives the full-charge lifetime.
      s.battery_life_time = ClampSeconds(static_cast<double>(now) * 3600.0 / static_cast<double>(rate));
      s.battery_full_life_time =
          ClampSeconds(static_cast<double>(full) * 3600.0 / static_cast<double>(rate));
    } else if (batteries.size() == 1 && batteries[0].time_to_empty) {
      s.battery_life_time = ClampSeconds(static_cast<double>(*batteries[0].time_to_empty));
    }
  }
  *out = s;
  return true;
}

bool GetSystemTimes(SystemTimes* out) {
  auto text = ReadText(SysPath("/proc/stat"));
  if (!text) return false;
  std::istringstream in(*text);
  std::string label;
  in >> label;
  if (label != "cpu") return false;
  // user nice system idle iowait irq softirq steal (guest, guest_nice are inside user)
  uint64_t f[8] = {};
  int read = 0;
  // Reads at most eight counters and stops at the first non-number; counters not read stay 0, and
  // fewer than four (no idle) fails.
  for (; read < 8 && (in >> f[read]); ++read) {}
  if (read < 4) return false;
  // iowait counts as idle, and idle is added into kernel as well.
  const uint64_t idle = f[3] + f[4];
  out->idle = ClockTicksTo100ns(idle);
  out->user = ClockTicksTo100ns(f[0] + f[1]);
  out->kernel = ClockTicksTo100ns(f[2] + f[5] + f[6] + f[7] + idle);
  return true;
}

bool GetProcessTimes(uint32_t pid, ProcessTimes* out) {
  auto text = ReadText(SysPath("/proc/" + std::to_string(pid) + "/stat"));
  if (!text) return false;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so
  // the fields are counted from the last ')'.  utime and stime are fields
  // 14 and 15 of the line, the 12th and 13th after it.
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(text->substr(close + 1));
  std::string field;
  uint64_t utime = 0, stime = 0;
  // Field 1 after ')' is the state (field 3 of the line), so i 12 and 13 are fields 14 and 15; a
  // line that ends earlier or a non-numeric time fails.
  for (int i = 1; i <= 13; ++i) {
    if (!(in >> field)) return false;
    if (i == 12 || i == 13) {
      auto n = ParseUnsigned(field);
      if (!n) return false;
      (i == 12 ? utime : stime) = *n;
    }
  }
  out->user = ClockTicksTo100ns(utime);
  out->kernel = ClockTicksTo100ns(stime);
  return true;
}

bool GetPhysicallyInstalledSystemMemory(uint64_t* kib) {
  (void)kib;
  return false;
}

bool GetMemoryStatus(MemoryStatus* out) {
  std::ifstream in(SysPath("/proc/meminfo"));
  if (!in) return false;
  std::optional<uint64_t> total, available, free;
  std::string line;
  while (std::getline(in, line)) {
    // "MemTotal:       16303428 kB"
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    std::optional<uint64_t>* slot = name == "MemTotal"       ? &total
                                    : name == "MemAvailable" ? &available
                                    : name == "MemFree"      ? &free
                                                             : nullptr;
    if (slot == nullptr) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::string number;
    fields >> number;
    // A kB value becomes bytes only when times 1024 cannot overflow; a later line of the same name
    // overwrites an earlier one.
    if (auto kb = ParseUnsigned(number); kb && *kb <= UINT64_MAX / 1024) *slot = *kb * 1024;
  }
  if (!total) return false;
  out->total_phys = *total;
  // Available is clamped to total so the used share cannot go negative: total 16 GiB with 4 GiB
  // available gives memory_load (16 - 4) * 100 / 16 = 75.
  out->avail_phys = std::min(*total, available ? *available : free.value_or(0));
  out->memory_load = *total == 0 ? 0
      : static_cast<uint32_t>((*total - out->avail_phys) * 100 / *total);
  return true;
}

uint64_t GetTickCount64() {
  // Only a set sysroot reads /proc/uptime, so fixture trees can fix the uptime; any read or parse
  // failure falls back to the real CLOCK_BOOTTIME.
  if (!SysrootDir().empty()) {
    // "12345.67 98765.43": seconds since boot with two decimals.
    if (auto text = ReadText(SysPath("/proc/uptime"))) {
      const std::string first = text->substr(0, text->find(' '));
      const size_t dot = first.find('.');
      auto secs = ParseUnsigned(first.substr(0, dot));
      std::string frac = dot == std::string::npos ? "" : first.substr(dot + 1);
      // The fraction is padded and cut to three digits: "12345.67" becomes 12345 s and "670" ms,
      // 12345670 in all; a value without a dot gives "000".
      frac = (frac + "000").substr(0, 3);
      auto ms = ParseUnsigned(frac);
      if (secs && ms) return *secs * 1000 + *ms;
    }
  }
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint32_t GetActiveProcessorCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  // 0 stands for a failed sysconf here, while the configured count below falls back to 1.
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint32_t GetSystemProcessorCount() {
  const long n = sysconf(_SC_NPROCESSORS_CONF);
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

}  // namespace platform
