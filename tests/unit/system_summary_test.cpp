// The system summary: the OS display name by version and processor, the
// memory and performance-mode texts, the management query answered from a
// fixture sysroot, and the nine entries in order.
#include "probes/system_summary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/environment.h"
#include "common/utils.h"
#include "platform/hardware.h"
#include "platform/processor.h"
#include "platform/registry.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::reg;
using testing_support::WriteFileText;

constexpr wchar_t kVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr wchar_t kPerformanceKey[] = L"SOFTWARE\\Quendar\\Peloris\\Settings\\Common";
// Bytes in a GiB, 1073741824.
constexpr uint64_t kGiB = uint64_t{1} << 30;

class SystemSummaryTest : public testing_support::PrefixTest {
 protected:
  // An empty /proc and DMI directory make every sysroot reader start with nothing. Environment is
  // initialised for the summary's version-directory entry.
  void SetUp() override {
    PrefixTest::SetUp();
    sysroot_ = scratch() + "/sysroot";
    fs::create_directories(sysroot_ + "/proc");
    fs::create_directories(sysroot_ + "/sys/class/dmi/id");
    setenv("PELORIS_SYSROOT", sysroot_.c_str(), 1);
    Environment::Instance().Init(L"Peloris");
  }
  void TearDown() override {
    unsetenv("PELORIS_SYSROOT");
    PrefixTest::TearDown();
  }
  std::string sysroot_;
};

// Builds of 22000 and above name Windows 11, and 21999 names 10. Only x64 and x86 add a bitness
// word; Arm64 adds none. 6.0 and 5.1 get an empty version word, and an empty release leaves the
// trailing space, so the separators stay whatever is missing.
TEST(OsDisplayNameTest, VersionWordBitnessAndRelease) {
  constexpr uint16_t kAmd64 = platform::kProcessorArchitectureAmd64;
  constexpr uint16_t kX86 = platform::kProcessorArchitectureIntel;
  constexpr uint16_t kArm64 = platform::kProcessorArchitectureArm64;
  const struct {
    uint32_t major, minor, build;
    uint16_t arch;
    const wchar_t* release;
    const wchar_t* expected;
  } cases[] = {
      {10, 0, 22631, kAmd64, L"23H2", L"Microsoft Windows 11 64位 23H2"},
      {10, 0, 22000, kAmd64, L"21H2", L"Microsoft Windows 11 64位 21H2"},
      {10, 0, 21999, kAmd64, L"22H2", L"Microsoft Windows 10 64位 22H2"},
      {10, 0, 19045, kX86, L"22H2", L"Microsoft Windows 10 32位 22H2"},
      {10, 0, 19045, kArm64, L"22H2", L"Microsoft Windows 10 22H2"},
      // Flags in the build's high bits do not count.
      {10, 0, 0xF0000000u | 19045, kAmd64, L"", L"Microsoft Windows 10 64位 "},
      {6, 1, 7601, kAmd64, L"", L"Microsoft Windows 7 64位 "},
      {6, 2, 9200, kAmd64, L"", L"Microsoft Windows 8 64位 "},
      {6, 3, 9600, kX86, L"", L"Microsoft Windows 8.1 32位 "},
      {6, 0, 6002, kAmd64, L"", L"Microsoft Windows  64位 "},
      {5, 1, 2600, kX86, L"", L"Microsoft Windows  32位 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probes::FormatOsDisplayName(c.major, c.minor, c.build, c.arch, c.release),
              c.expected)
        << c.major << "." << c.minor << "." << c.build;
  }
}

TEST_F(SystemSummaryTest, OsDisplayNameFromTheRegistry) {
  const auto hklm = reg::Root::kLocalMachine;
  ASSERT_EQ(reg::SetDword(hklm, kVersionKey, L"CurrentMajorVersionNumber", 10), 0u);
  ASSERT_EQ(reg::SetDword(hklm, kVersionKey, L"CurrentMinorVersionNumber", 0), 0u);
  ASSERT_EQ(reg::SetString(hklm, kVersionKey, L"CurrentBuildNumber", L"22631"), 0u);
  ASSERT_EQ(reg::SetString(hklm, kVersionKey, L"ReleaseId", L"2009"), 0u);
  // The bitness word is expected only when the host's native processor is x64.
  const std::wstring bits =
      platform::NativeProcessorArchitecture() == platform::kProcessorArchitectureAmd64 ? L" 64位"
                                                                                        : L"";
  // ReleaseId stands in while DisplayVersion is missing or empty.
  EXPECT_EQ(probes::GetOsDisplayName(), L"Microsoft Windows 11" + bits + L" 2009");
  // An empty DisplayVersion counts as missing, so ReleaseId 2009 still shows.
  ASSERT_EQ(reg::SetString(hklm, kVersionKey, L"DisplayVersion", L""), 0u);
  EXPECT_EQ(probes::GetOsDisplayName(), L"Microsoft Windows 11" + bits + L" 2009");
  ASSERT_EQ(reg::SetString(hklm, kVersionKey, L"DisplayVersion", L"23H2"), 0u);
  EXPECT_EQ(probes::GetOsDisplayName(), L"Microsoft Windows 11" + bits + L" 23H2");
}

// 7.5 GiB available rounds down to 7, and 15.9 GiB total rounds up to 16. UINT64_MAX bytes round
// up to 2^34, 17179869184 GiB, without overflow. A zero total gives empty text.
TEST(MemoryTextTest, AvailableRoundsDownTotalRoundsUp) {
  EXPECT_EQ(probes::FormatMemoryText(kGiB * 15 / 2, kGiB * 159 / 10),
            L"7GB（可用）/ 16GB（总内存）");
  EXPECT_EQ(probes::FormatMemoryText(kGiB * 16, kGiB * 16), L"16GB（可用）/ 16GB（总内存）");
  EXPECT_EQ(probes::FormatMemoryText(0, 1), L"0GB（可用）/ 1GB（总内存）");
  EXPECT_EQ(probes::FormatMemoryText(0, UINT64_MAX), L"0GB（可用）/ 17179869184GB（总内存）");
  EXPECT_EQ(probes::FormatMemoryText(kGiB, 0), L"");
}

// Only a QWORD counts, and only its low 32 bits, so 0x100000002 reads as 2. Values 0 to 3 have
// texts. 4, all ones, a missing value and a DWORD give empty text.
TEST_F(SystemSummaryTest, PerformanceModeTexts) {
  const auto hkcu = reg::Root::kCurrentUser;
  EXPECT_EQ(probes::GetPerformanceModeText(), L"") << "missing";
  const struct {
    uint64_t value;
    const wchar_t* text;
  } cases[] = {{0, L"高"}, {1, L"中"}, {2, L"低"}, {3, L"自定义"}, {4, L""},
               {0xFFFFFFFFFFFFFFFFull, L""}, {0x100000002ull, L"低"}};
  for (const auto& c : cases) {
    ASSERT_EQ(reg::SetQword(hkcu, kPerformanceKey, L"PerformanceMode", c.value), 0u);
    EXPECT_EQ(probes::GetPerformanceModeText(), c.text) << c.value;
  }
  ASSERT_EQ(reg::SetDword(hkcu, kPerformanceKey, L"PerformanceMode", 1), 0u);
  EXPECT_EQ(probes::GetPerformanceModeText(), L"") << "REG_DWORD";
}

// Answers come from the sysroot. The processor Name is the first model name in /proc/cpuinfo with
// trailing spaces dropped. The board Product is board_name without its newline. Namespace, query
// and property match regardless of case.
TEST_F(SystemSummaryTest, ManagementQueryAnswersItsTable) {
  constexpr wchar_t kCim[] = L"ROOT\\CIMV2";
  constexpr wchar_t kProcessor[] = L"SELECT * FROM Win32_Processor";
  constexpr wchar_t kBoard[] = L"SELECT * FROM Win32_BaseBoard";
  // Nothing readable yet.
  EXPECT_FALSE(platform::WmiQueryValue(kCim, kProcessor, L"Name"));
  EXPECT_FALSE(platform::WmiQueryValue(kCim, kBoard, L"Product"));

  WriteFileText(sysroot_ + "/proc/cpuinfo",
                "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) "
                "i7-9700 CPU @ 3.00GHz  \nflags\t\t: fpu\n\nprocessor\t: 1\nmodel name\t: Other\n");
  WriteFileText(sysroot_ + "/sys/class/dmi/id/board_name", "PRIME B460M-A\n");
  WriteFileText(sysroot_ + "/sys/class/dmi/id/board_vendor", "ASUSTeK COMPUTER INC.\n");
  EXPECT_EQ(platform::WmiQueryValue(kCim, kProcessor, L"Name"),
            std::optional<std::wstring>(L"Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz"));
  EXPECT_EQ(platform::WmiQueryValue(L"root\\cimv2", L"select * from win32_baseboard", L"product"),
            std::optional<std::wstring>(L"PRIME B460M-A"));
  // Other properties, classes and namespaces have no value.
  EXPECT_FALSE(platform::WmiQueryValue(kCim, kBoard, L"Manufacturer"));
  EXPECT_FALSE(platform::WmiQueryValue(kCim, L"SELECT * FROM Win32_BIOS", L"Name"));
  EXPECT_FALSE(platform::WmiQueryValue(L"ROOT\\WMI", kProcessor, L"Name"));

  // A processor list without a model name (ARM) has no value.
  WriteFileText(sysroot_ + "/proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 48.00\n");
  EXPECT_FALSE(platform::WmiQueryValue(kCim, kProcessor, L"Name"));
}

// 16672358 kB is about 15.9 GiB and rounds up to 16; 7864320 kB is 7.5 GiB and rounds down to 7. A
// board_name holding only a newline leaves the board entry empty, but it is kept, so there are
// still nine.
TEST_F(SystemSummaryTest, NineEntriesInOrderWithEmptyValuesKept) {
  WriteFileText(sysroot_ + "/proc/meminfo",
                "MemTotal:       16672358 kB\nMemFree: 100 kB\nMemAvailable:    7864320 kB\n");
  WriteFileText(sysroot_ + "/sys/class/dmi/id/board_name", "\n");  // empty product
  ASSERT_EQ(reg::SetString(reg::Root::kLocalMachine, L"SOFTWARE\\Quendar\\Peloris", L"Version",
                           L"5.8.0.1"),
            0u);
  ASSERT_EQ(reg::SetQword(reg::Root::kCurrentUser, kPerformanceKey, L"PerformanceMode", 3), 0u);

  const probes::SystemSummary summary = probes::GetSystemSummary();
  const wchar_t* labels[] = {L"操作系统", L"CPU型号", L"主板", L"内存", L"显卡型号",
                             L"OpenGL版本", L"星匣版本", L"星匣路径", L"性能配置"};
  ASSERT_EQ(summary.size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(summary[i].first, labels[i]) << i;
  // The OS entry comes from the prefix registry, whose defaults read as Windows 10 here.
  EXPECT_EQ(summary[0].second.rfind(L"Microsoft Windows 10", 0), 0u);
  EXPECT_EQ(summary[1].second, L"") << "no cpuinfo";
  EXPECT_EQ(summary[2].second, L"");
  EXPECT_EQ(summary[3].second, L"7GB（可用）/ 16GB（总内存）");
  EXPECT_EQ(summary[6].second, L"5.8.0.1");
  // The path entry is the client version directory Environment gives after the Init in SetUp.
  EXPECT_EQ(summary[7].second, Environment::Instance().GetVersionDir(ComponentType::kClient));
  EXPECT_EQ(summary[8].second, L"自定义");
}

}  // namespace
