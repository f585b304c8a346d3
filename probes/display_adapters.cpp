/*
 * Builds the display-adapter list for the system summary from the platform's device enumeration.
 * It maps each PCI hardware id to a vendor code and reads the driver date and version under the
 * adapter's class key; the two text helpers format that list.
 */
#include "probes/display_adapters.h"

#include "common/environment.h"
#include "common/utils.h"
#include "platform/hardware.h"

namespace probes {

std::vector<DisplayAdapterInfo> EnumDisplayAdapters() {
  static constexpr wchar_t kClassKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Class\\";
  std::vector<DisplayAdapterInfo> adapters;
  for (const platform::DisplayDevice& device : platform::EnumDisplayDevices()) {
    DisplayAdapterInfo info;
    info.description = utils::Utf8ToWide(device.name);
    info.vendor = GetGpuVendorFromHardwareId(platform::PciHardwareId(device));
    if (!device.driver_key.empty()) {
      // The driver key is a path below the class key; without one, date and version stay empty.
      const std::wstring key = kClassKey + device.driver_key;
      info.driver_date = utils::RegReadString(utils::RegRoot::kLocalMachine, key, L"DriverDate", L"");
      info.driver_version =
          utils::RegReadString(utils::RegRoot::kLocalMachine, key, L"DriverVersion", L"");
    }
    adapters.push_back(std::move(info));
  }
  return adapters;
}

GpuVendor GetGpuVendorFromHardwareId(std::wstring_view hardware_id) {
  // Shorter than any VEN_ tag with its four digits, so no id can match.
  if (hardware_id.size() < 8) return kGpuVendorOther;
  const struct {
    const wchar_t* id;
    GpuVendor vendor;
  } kVendors[] = {{L"VEN_10DE", kGpuVendorNvidia},
                  {L"VEN_1002", kGpuVendorAmd},
                  {L"VEN_8086", kGpuVendorIntel},
                  {L"VEN_5143", kGpuVendorQualcomm}};
  // The first match in table order wins, so an id carrying two vendor tags gets the earlier one.
  for (const auto& v : kVendors)
    if (hardware_id.find(v.id) != std::wstring_view::npos) return v.vendor;
  return kGpuVendorOther;
}

std::wstring FormatDisplayAdapter(const DisplayAdapterInfo& adapter) {
  return adapter.description + L"(" + adapter.driver_date + L")";
}

std::wstring GetDisplayAdapterText() {
  std::wstring text;
  for (const auto& adapter : EnumDisplayAdapters()) {
    // A separator goes before every adapter but the first: two adapters give A(d1)\nB(d2).
    if (!text.empty()) text += L"\n";
    text += FormatDisplayAdapter(adapter);
  }
  return text;
}

}  // namespace probes
