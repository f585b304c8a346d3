// The system summary: the labelled machine facts that support staff read in
// the diagnosis log, with the three small readers it uses (the OS display
// name, the performance-mode setting, and the management query of the
// platform layer).  Nothing is cached: every call reads afresh.  Nothing
// here logs; a source that fails gives an empty value, never a missing
// entry.  Any thread.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace probes {

// (label, value) pairs, always the nine entries of GetSystemSummary.
using SystemSummary = std::vector<std::pair<std::wstring, std::wstring>>;

// "Microsoft Windows " + the version word ("10", "11" from build 22000,
// "7", "8", "8.1") + " 64位" / " 32位" for an AMD64 / x86 processor + " " +
// DisplayVersion (else ReleaseId) of HKLM SOFTWARE\Microsoft\Windows
// NT\CurrentVersion.  The build keeps its low 16 bits.
std::wstring GetOsDisplayName();
// The formatting step of GetOsDisplayName; `architecture` is a
// PROCESSOR_ARCHITECTURE_* value.
std::wstring FormatOsDisplayName(uint32_t major, uint32_t minor, uint32_t build,
                                 uint16_t architecture, const std::wstring& release);

// HKCU SOFTWARE\Quendar\Peloris\Settings\Common REG_QWORD "PerformanceMode",
// cut to 32 bits: 0 "高", 1 "中", 2 "低", 3 "自定义"; anything else, a
// missing value or one of another type gives an empty text.
std::wstring GetPerformanceModeText();

// "{}GB（可用）/ {}GB（总内存）": available bytes rounded down and total
// bytes rounded up to GiB; empty for a total of 0.
std::wstring FormatMemoryText(uint64_t available_bytes, uint64_t total_bytes);

// The nine entries, in this order: "操作系统", "CPU型号" (Win32_Processor
// Name), "主板" (Win32_BaseBoard Product), "内存", "显卡型号" (one line per
// display adapter), "OpenGL版本" (the graphics detector's cached value; this
// does not wait for detection), "星匣版本" (the product's main version),
// "星匣路径" (the client's version folder), "性能配置".
SystemSummary GetSystemSummary();

}  // namespace probes
