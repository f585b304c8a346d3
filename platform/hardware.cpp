/*
 * Answers Windows-style queries about the base board, the processor and the display adapters from
 * Linux sysfs, procfs and the PCI ID database, each path taken through SysPath. ReadLine and
 * ReadHex parse single-value files. EnumDisplayDevices walks the PCI devices in sorted address
 * order and keeps the display controllers. It names each one through NameDevice, which tries the
 * known-vendor table before the database, and numbers driver keys only among adapters with a bound
 * driver. WmiQueryValue matches its arguments against two fixed queries.
 */
#include "platform/hardware.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/settings.h"
#include "platform/text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Only the first line is kept, with trailing CR, spaces and tabs removed; an empty file gives an
// empty text, and nothing comes back only when the open fails.
std::optional<std::string> ReadLine(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.pop_back();
  return line;
}

// A sysfs number such as "0x10de" or "0x030000"; nothing when unreadable.
std::optional<uint32_t> ReadHex(const std::string& path) {
  const auto text = ReadLine(path);
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  // Base 16 lets strtoul accept an optional "0x" prefix, so "0x030000" reads as 0x30000; trailing
  // characters or a value above 32 bits give nothing.
  const unsigned long v = std::strtoul(text->c_str(), &end, 16);
  if (end == text->c_str() || *end != '\0' || v > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<uint32_t>(v);
}

struct KnownVendor {
  uint16_t id;
  const char* short_name;
  const char* maker;
};

// The vendors graphics code tells apart, named as Windows names them.
constexpr KnownVendor kKnownVendors[] = {
    {0x10DE, "NVIDIA", "NVIDIA"},
    {0x1002, "AMD", "Advanced Micro Devices, Inc."},
    {0x1022, "AMD", "Advanced Micro Devices, Inc."},
    {0x8086, "Intel", "Intel Corporation"},
    {0x5143, "Qualcomm", "Qualcomm"},
    {0x1414, "Microsoft", "Microsoft"},
};

// Linear search; the first entry with the id wins, so 0x1002 and 0x1022 both give AMD.
const KnownVendor* FindKnownVendor(uint16_t id) {
  for (const auto& v : kKnownVendors)
    if (v.id == id) return &v;
  return nullptr;
}

// Names from the PCI ID database: vendor lines "vvvv  Name", device lines
// "\tdddd  Name" below their vendor.
struct DatabaseNames {
  std::string vendor;
  std::string device;
};

// Only the first database file that opens is searched; its result is returned even when it lacks
// the ids.
DatabaseNames LookUpDatabase(uint16_t vendor_id, uint16_t device_id) {
  DatabaseNames names;
  for (const char* db : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    std::ifstream in(SysPath(db));
    if (!in) continue;
    char vendor_hex[8], device_hex[8];
    std::snprintf(vendor_hex, sizeof(vendor_hex), "%04x", vendor_id);
    std::snprintf(device_hex, sizeof(device_hex), "%04x", device_id);
    bool in_vendor = false;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      // A vendor line reads "10de  Name": four lowercase hex digits, two spaces, then the name
      // from index 6.
      if (line[0] != '\t') {
        // The next top-level line after the matched vendor ends its block, so the device is not
        // listed.
        if (in_vendor) break;
        if (line.size() > 6 && line.compare(0, 4, vendor_hex) == 0 && line[4] == ' ') {
          in_vendor = true;
          names.vendor = line.substr(6);
        }
      } else if (in_vendor && line.size() > 7 && line[1] != '\t' &&
                 line.compare(1, 4, device_hex) == 0 && line[5] == ' ') {
        names.device = line.substr(7);
        break;
      }
    }
    return names;
  }
  return names;
}

// "GA106 [GeForce RTX 3060]" -> "GeForce RTX 3060": the marketing name in
// brackets when there is one.
std::string MarketingName(const std::string& device) {
  // Uses the first '[' and the last ']'; empty brackets "[]" leave the text whole.
  const size_t open = device.find('[');
  const size_t close = device.rfind(']');
  if (open != std::string::npos && close != std::string::npos && close > open + 1)
    return device.substr(open + 1, close - open - 1);
  return device;
}

void NameDevice(DisplayDevice* d) {
  const DatabaseNames db = LookUpDatabase(d->vendor_id, d->device_id);
  const KnownVendor* known = FindKnownVendor(d->vendor_id);
  // The short name from the table wins over the database's vendor name; with neither, "Unknown" is
  // used for the vendor and the manufacturer.
  std::string vendor = known ? known->short_name : db.vendor;
  d->manufacturer = known ? known->maker : (db.vendor.empty() ? "Unknown" : db.vendor);
  if (vendor.empty()) vendor = "Unknown";
  if (!db.device.empty()) {
    d->name = vendor + " " + MarketingName(db.device);
  } else {
    char ids[16];
    std::snprintf(ids, sizeof(ids), "%04X:%04X", d->vendor_id, d->device_id);
    d->name = vendor + " Display Adapter (" + ids + ")";
  }
}

// Empty when the release file cannot be read.
std::string KernelRelease() { return ReadLine(SysPath("/proc/sys/kernel/osrelease")).value_or(""); }

}  // namespace

const wchar_t kDisplayClassGuid[] = L"{4d36e968-e325-11ce-bfc1-08002be10318}";

std::optional<std::string> BaseBoardManufacturer() {
  return ReadLine(SysPath("/sys/class/dmi/id/board_vendor"));
}

std::optional<std::wstring> WmiQueryValue(std::wstring_view name_space, std::wstring_view query,
                                          std::wstring_view property) {
  if (!EqualsIgnoreCase(name_space, L"ROOT\\CIMV2")) return std::nullopt;
  std::optional<std::string> value;
  if (EqualsIgnoreCase(query, L"SELECT * FROM Win32_Processor") &&
      EqualsIgnoreCase(property, L"Name")) {
    std::ifstream in(SysPath("/proc/cpuinfo"));
    std::string line;
    // Only the first "model name" line counts; the key is trimmed because cpuinfo pads it with
    // tabs before the colon, and "model name\t: Example CPU  " yields "Example CPU".
    while (in && std::getline(in, line)) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon);
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
      if (key != "model name") continue;
      std::string text = line.substr(colon + 1);
      const size_t first = text.find_first_not_of(" \t");
      text = first == std::string::npos ? std::string() : text.substr(first);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.pop_back();
      value = std::move(text);
      break;
    }
  } else if (EqualsIgnoreCase(query, L"SELECT * FROM Win32_BaseBoard") &&
             EqualsIgnoreCase(property, L"Product")) {
    value = ReadLine(SysPath("/sys/class/dmi/id/board_name"));
  }
  // A cpuinfo with no "model name" line, like an unreadable file, gives nothing.
  if (!value) return std::nullopt;
  return Utf8ToWide(*value);
}

std::vector<DisplayDevice> EnumDisplayDevices() {
  std::vector<std::string> addresses;
  std::error_code ec;
  const std::string root = SysPath("/sys/bus/pci/devices");
  // A listing error leaves the list empty or short instead of throwing; sorting puts the devices
  // in address order.
  for (const auto& entry : fs::directory_iterator(root, ec)) addresses.push_back(entry.path().filename());
  std::sort(addresses.begin(), addresses.end());

  std::vector<DisplayDevice> devices;
  int driver_index = 0;
  for (const auto& address : addresses) {
    const std::string dir = root + "/" + address;
    const auto pci_class = ReadHex(dir + "/class");
    // The top byte of the 24-bit class is the base class: 0x030000 >> 16 is 0x03, a display
    // controller.
    if (!pci_class || (*pci_class >> 16) != 0x03) continue;
    DisplayDevice d;
    d.address = address;
    // An id file that is missing or unreadable gives 0.
    d.vendor_id = static_cast<uint16_t>(ReadHex(dir + "/vendor").value_or(0));
    d.device_id = static_cast<uint16_t>(ReadHex(dir + "/device").value_or(0));
    d.subsystem_vendor_id = static_cast<uint16_t>(ReadHex(dir + "/subsystem_vendor").value_or(0));
    d.subsystem_device_id = static_cast<uint16_t>(ReadHex(dir + "/subsystem_device").value_or(0));
    d.revision = static_cast<uint8_t>(ReadHex(dir + "/revision").value_or(0));
    NameDevice(&d);
    std::error_code link_ec;
    // The driver is the last element of the link's target, e.g. ".../drivers/i915" gives "i915"; a
    // device without the link gets no driver, version or key.
    const fs::path driver = fs::read_symlink(dir + "/driver", link_ec);
    if (!link_ec && !driver.filename().empty()) {
      d.driver = driver.filename();
      d.driver_version = ReadLine(SysPath("/sys/module/" + d.driver + "/version")).value_or("");
      if (d.driver_version.empty()) d.driver_version = KernelRelease();
      wchar_t number[8];
      // The counter advances only for adapters with a driver, so the keys are "0000", "0001" and
      // on, with no gaps.
      std::swprintf(number, 8, L"%04d", driver_index++);
      d.driver_key = std::wstring(kDisplayClassGuid) + L"\\" + number;
    }
    devices.push_back(std::move(d));
  }
  return devices;
}

std::wstring PciHardwareId(const DisplayDevice& d) {
  // Every field has a fixed width, so the text is always 44 characters and fits.
  wchar_t text[64];
  std::swprintf(text, 64, L"PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X", d.vendor_id,
                d.device_id, d.subsystem_device_id, d.subsystem_vendor_id, d.revision);
  return text;
}

}  // namespace platform
