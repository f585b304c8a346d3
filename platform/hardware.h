// The machine's firmware tables and display adapters, as the Windows
// management and setup interfaces describe them.
//
// Sources, all below PELORIS_SYSROOT (platform::SysPath), so tests feed
// fixture trees:
//   - base board: /sys/class/dmi/id/board_vendor;
//   - display adapters: every /sys/bus/pci/devices/<address> whose "class"
//     is a display controller (base class 0x03), in address order, with its
//     "vendor", "device", "subsystem_vendor", "subsystem_device" and
//     "revision" files; the bound driver is the last element of the "driver"
//     link; its version is /sys/module/<driver>/version, or, for drivers
//     built with the kernel (no such file), the kernel release from
//     /proc/sys/kernel/osrelease;
//   - adapter names: the PCI ID database (/usr/share/misc/pci.ids or
//     /usr/share/hwdata/pci.ids) when present, with the usual short names
//     of the vendors that graphics code tells apart.
// Linux keeps no driver date.  Nothing here logs or throws; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The base board's maker (Win32_BaseBoard.Manufacturer), without the line
// end; nothing when the firmware table is not readable.
std::optional<std::string> BaseBoardManufacturer();

// One property of the first object that a WMI query returns, answered from a
// fixed table (namespace, query and property compared without regard to
// case; the query as the caller writes it):
//   ROOT\CIMV2  "SELECT * FROM Win32_Processor"  "Name": the "model name" of
//                the first processor in /proc/cpuinfo;
//   ROOT\CIMV2  "SELECT * FROM Win32_BaseBoard"  "Product": the board's
//                product, /sys/class/dmi/id/board_name (not its maker).
// Anything else, or a source that cannot be read, has no value; a source
// that is present but empty gives an empty text.
std::optional<std::wstring> WmiQueryValue(std::wstring_view name_space, std::wstring_view query,
                                          std::wstring_view property);

// The class GUID of display adapters (GUID_DEVCLASS_DISPLAY), lower case.
extern const wchar_t kDisplayClassGuid[];

struct DisplayDevice {
  std::string address;  // PCI address, "0000:01:00.0"
  uint16_t vendor_id = 0;
  uint16_t device_id = 0;
  uint16_t subsystem_vendor_id = 0;
  uint16_t subsystem_device_id = 0;
  uint8_t revision = 0;
  // The adapter's name as the device manager shows it: the vendor's short
  // name and the device's marketing name ("NVIDIA GeForce RTX 3060").
  // Without a database entry: "<vendor> Display Adapter (VVVV:DDDD)".
  std::string name;
  // The maker ("NVIDIA", "Advanced Micro Devices, Inc.", "Intel
  // Corporation"...); "Unknown" when neither the short names nor the
  // database know the vendor.
  std::string manufacturer;
  std::string driver;          // bound kernel driver ("i915"); empty: none
  std::string driver_version;  // see the file comment; empty without a driver
  // The SetupAPI driver key below the registry's device class key
  // (SYSTEM\CurrentControlSet\Control\Class): "{4d36e968-...}\0000",
  // numbered in order among the adapters that have a driver; empty without
  // a driver.
  std::wstring driver_key;
};

// The display adapters present, in address order; empty when none or when
// the PCI tree is not readable.
std::vector<DisplayDevice> EnumDisplayDevices();

// The SetupAPI hardware id of a PCI device:
// "PCI\VEN_10DE&DEV_2504&SUBSYS_397D1462&REV_A1" (SUBSYS: device id, then
// subsystem vendor id; upper-case hexadecimal).
std::wstring PciHardwareId(const DisplayDevice& device);

}  // namespace platform
