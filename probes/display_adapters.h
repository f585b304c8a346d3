// The present display adapters as the device manager lists them, for the
// system summary: description, maker from the PCI hardware id, and the
// driver's date and version from the adapter's driver key in the registry.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace probes {

// From the adapter's PCI hardware id.
using GpuVendor = int32_t;
constexpr GpuVendor kGpuVendorOther = 0;
constexpr GpuVendor kGpuVendorIntel = 1;     // VEN_8086
constexpr GpuVendor kGpuVendorAmd = 2;       // VEN_1002
constexpr GpuVendor kGpuVendorNvidia = 3;    // VEN_10DE
constexpr GpuVendor kGpuVendorQualcomm = 4;  // VEN_5143

struct DisplayAdapterInfo {
  GpuVendor vendor = kGpuVendorOther;
  std::wstring description;
  std::wstring driver_date;
  std::wstring driver_version;
};

// Every present adapter of the display class, in device order.  Per
// adapter: the device description; the vendor of its hardware id; the
// REG_SZ values DriverDate and DriverVersion under HKEY_LOCAL_MACHINE
// SYSTEM\CurrentControlSet\Control\Class\<driver key> when it has a driver
// key (empty otherwise, and where the registry holds none).  Any thread.
std::vector<DisplayAdapterInfo> EnumDisplayAdapters();

// Case-sensitive search in this order: "VEN_10DE" 3, "VEN_1002" 2,
// "VEN_8086" 1, "VEN_5143" 4, else 0; a text shorter than 8 characters 0.
GpuVendor GetGpuVendorFromHardwareId(std::wstring_view hardware_id);

// description + "(" + driver_date + ")".
std::wstring FormatDisplayAdapter(const DisplayAdapterInfo& adapter);
// The formatted adapters joined by "\n"; empty when there is none.
std::wstring GetDisplayAdapterText();

}  // namespace probes
