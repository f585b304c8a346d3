// dxdiag.exe: writes the diagnostic text report, as "dxdiag /t <file>" does,
// from the platform's machine facts (platform/hardware.h, platform/sysinfo.h,
// platform/device_identity.h).
//
//   dxdiag /t <file>     (also -t; the file in Windows form or a host path)
//
// The report is UTF-8 with CR LF line ends: a "System Information" section,
// a "Display Devices" section with one block per display adapter, and an
// empty "Sound Devices" section.  Each block has every line a reader of the
// report needs, "Card name:", "Manufacturer:", "Driver Version:" and
// "Driver Date/Size:" in that order, so no card takes another's text; the
// driver date is empty because Linux keeps none.  Labels are right-aligned
// as the Windows tool aligns them.  Exit code 0 when the report was written,
// 1 on bad arguments or when the file cannot be written.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_identity.h"
#include "platform/folder_reader.h"
#include "platform/hardware.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/sysinfo.h"
#include "platform/text.h"

namespace {

constexpr const char kCrLf[] = "\r\n";

std::string Line(const char* label, const std::string& value) {
  char head[64];
  std::snprintf(head, sizeof(head), "%24s:", label);
  return std::string(head) + (value.empty() ? "" : " " + value) + kCrLf;
}

std::string Section(const char* title) {
  const std::string rule(std::string(title).size(), '-');
  return rule + kCrLf + title + kCrLf + rule + kCrLf;
}

std::string Brand() {
  const std::array<uint8_t, 48> bytes = platform::ReadCpuBrand();
  std::string brand(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  brand = brand.substr(0, brand.find('\0'));
  return brand.substr(std::min(brand.find_first_not_of(' '), brand.size()));
}

std::string Report() {
  std::string out = Section("System Information");
  char when[64] = {};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(when, sizeof(when), "%m/%d/%Y, %H:%M:%S", &local);
  out += Line("Time of this report", when);
  const platform::WindowsVersion v = platform::GetWindowsVersion();
  out += Line("Operating System", platform::WideToUtf8(v.product_name) + " (" +
                                      std::to_string(v.major) + "." + std::to_string(v.minor) +
                                      ", Build " + std::to_string(v.build) + ")");
  out += Line("Processor", Brand());
  out += kCrLf;

  out += Section("Display Devices");
  for (const platform::DisplayDevice& d : platform::EnumDisplayDevices()) {
    out += Line("Card name", d.name);
    out += Line("Manufacturer", d.manufacturer);
    out += Line("Device Key", "Enum\\" + platform::WideToUtf8(platform::PciHardwareId(d)));
    out += Line("Driver Name", d.driver);
    out += Line("Driver Version", d.driver_version);
    out += Line("Driver Date/Size", "");
    out += kCrLf;
  }
  out += Section("Sound Devices");
  return out;
}

std::optional<std::string> HostPath(const std::string& arg) {
  if (!arg.empty() && arg[0] == '/') return arg;
  return platform::ToHostPath(platform::Utf8ToWide(arg));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 2 || !(platform::EqualsIgnoreCase(args[0], "/t") || args[0] == "-t")) {
    std::fputs("usage: dxdiag /t <file>\n", stderr);
    return 1;
  }
  const std::string report = Report();
  // A report in the desktop user's profile is written with the user's rights.
  platform::ProfileScope as_user(platform::Utf8ToWide(args[1]));
  const auto path = HostPath(args[1]);
  if (!path) {
    std::fprintf(stderr, "dxdiag: no such path: %s\n", args[1].c_str());
    return 1;
  }
  // Only a regular file is written: a FIFO at the name must not hold it.
  platform::AppendFile out;
  if (out.Open(*path, /*truncate=*/true) != platform::AppendFile::OpenResult::kOpened ||
      !out.Append(report)) {
    std::fprintf(stderr, "dxdiag: cannot write %s\n", args[1].c_str());
    return 1;
  }
  return 0;
}
