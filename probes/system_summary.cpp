/*
 * Builds the labelled list of system facts in a fixed order: the OS name from the version and the
 * registry's release text, CPU and board from WMI, memory, display adapters, the OpenGL version,
 * the product's version and folder, and the user's performance mode. A source that fails yields
 * empty text, and its entry stays in the list. The OpenGL entry reads the process-wide detector's
 * current fields and does not start a probe.
 */
#include "probes/system_summary.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "common/environment.h"
#include "common/utils.h"
#include "platform/hardware.h"
#include "platform/processor.h"
#include "platform/sysinfo.h"
#include "probes/display_adapters.h"
#include "probes/graphic_info.h"

namespace probes {
namespace {

constexpr wchar_t kCurrentVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr wchar_t kPerformanceKey[] = L"SOFTWARE\\Quendar\\Peloris\\Settings\\Common";
constexpr wchar_t kWmiNamespace[] = L"ROOT\\CIMV2";

std::wstring VersionWord(uint32_t major, uint32_t minor, uint32_t build) {
  // Builds from 22000 on read as 11; other major-10 builds read as 10. A major or minor version
  // outside the table gives an empty word.
  if (major == 10) return build < 22000 ? L"10" : L"11";
  if (major == 6) {
    switch (minor) {
      case 1: return L"7";
      case 2: return L"8";
      case 3: return L"8.1";
      default: return L"";
    }
  }
  return L"";
}

std::wstring WmiText(const wchar_t* query, const wchar_t* property) {
  // A failed query or a missing property gives empty text.
  return platform::WmiQueryValue(kWmiNamespace, query, property).value_or(L"");
}

std::wstring MemoryText() {
  platform::MemoryStatus status;
  // A failed status read gives empty text.
  if (!platform::GetMemoryStatus(&status)) return L"";
  return FormatMemoryText(status.avail_phys, status.total_phys);
}

}  // namespace

std::wstring FormatOsDisplayName(uint32_t major, uint32_t minor, uint32_t build,
                                 uint16_t architecture, const std::wstring& release) {
  // Only the low 16 bits of the build are compared. Build 22631 with major 10 and AMD64 gives
  // "Microsoft Windows 11", then the 64-bit suffix, a blank and the release text.
  std::wstring text = L"Microsoft Windows " + VersionWord(major, minor, build & 0xFFFF);
  if (architecture == platform::kProcessorArchitectureAmd64) {
    text += L" 64位";
  } else if (architecture == platform::kProcessorArchitectureIntel) {
    text += L" 32位";
  }
  return text + L" " + release;
}

std::wstring GetOsDisplayName() {
  const platform::WindowsVersion version = platform::GetWindowsVersion();
  const auto hklm = utils::RegRoot::kLocalMachine;
  std::wstring release = utils::RegReadString(hklm, kCurrentVersionKey, L"DisplayVersion", L"");
  // Falls back to ReleaseId when DisplayVersion is absent or empty. If both are empty, the text
  // ends with a blank.
  if (release.empty()) release = utils::RegReadString(hklm, kCurrentVersionKey, L"ReleaseId", L"");
  return FormatOsDisplayName(version.major, version.minor, version.build,
                             platform::NativeProcessorArchitecture(), release);
}

std::wstring GetPerformanceModeText() {
  const std::optional<uint64_t> value =
      utils::RegReadQword(utils::RegRoot::kCurrentUser, kPerformanceKey, L"PerformanceMode");
  if (!value) return L"";
  // Only the low 32 bits count. Values 0 to 3 pick a label; a missing value or any other value
  // gives empty text.
  switch (static_cast<int32_t>(static_cast<uint32_t>(*value))) {
    case 0: return L"高";
    case 1: return L"中";
    case 2: return L"低";
    case 3: return L"自定义";
    default: return L"";
  }
}

std::wstring FormatMemoryText(uint64_t available_bytes, uint64_t total_bytes) {
  if (total_bytes == 0) return L"";
  constexpr uint64_t kGiBMinusOne = (uint64_t{1} << 30) - 1;
  // The total rounds up to whole GiB: 16 GiB gives 16, one byte more gives 17. Near UINT64_MAX the
  // sum would overflow, so the value is shifted first and then 1 is added.
  const uint64_t total = total_bytes > UINT64_MAX - kGiBMinusOne ? (total_bytes >> 30) + 1
                                                                  : (total_bytes + kGiBMinusOne) >> 30;
  // The available amount rounds down, so 3.9 GiB shows as 3.
  return fmt::format(L"{}GB（可用）/ {}GB（总内存）", available_bytes >> 30, total);
}

SystemSummary GetSystemSummary() {
  Environment& env = Environment::Instance();
  SystemSummary summary;
  summary.emplace_back(L"操作系统", GetOsDisplayName());
  summary.emplace_back(L"CPU型号", WmiText(L"SELECT * FROM Win32_Processor", L"Name"));
  summary.emplace_back(L"主板", WmiText(L"SELECT * FROM Win32_BaseBoard", L"Product"));
  summary.emplace_back(L"内存", MemoryText());
  summary.emplace_back(L"显卡型号", GetDisplayAdapterText());
  summary.emplace_back(L"OpenGL版本",
                       utils::Utf8ToWide(GraphicInfoDetector::GetInstance().Info().opengl_version));
  summary.emplace_back(L"星匣版本", env.GetVersion());
  summary.emplace_back(L"星匣路径", env.GetVersionDir(ComponentType::kClient));
  summary.emplace_back(L"性能配置", GetPerformanceModeText());
  return summary;
}

}  // namespace probes
