/*
 * Tests the CPU and system probes against several sources: fixture machines that supply a CPU
 * description and an optional board vendor, fake wmic scripts, registry values in the test prefix,
 * this host's /proc/cpuinfo, and an injected set of driver operations. The once-per-process CPU
 * answers are cleared in SetUp, in TearDown, and after each fixture machine is entered, so every
 * case computes them afresh. Helpers for string replacement and the registry write of VtState are
 * checked as well.
 */
#include "probes/cpu_probes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "common/environment.h"
#include "common/utils.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system_programs.h"
#include "probes/vt_driver_probe.h"
#include "support/machine_fixture.h"
#include "support/prefix_fixture.h"

namespace {

namespace reg = platform::reg;
using namespace probes;  // NOLINT: the probes and their value names
using testing_support::FixtureCpu;
using testing_support::FixtureMachine;
using testing_support::WriteFileText;

// The key where SetVtState stores VtState; it is read back as a 64-bit value.
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Quendar\\Peloris";
// The key holding the Windows version values that GetOsVersion reads and that the version test
// overwrites.
constexpr wchar_t kVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

class CpuProbesTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    Environment::Instance().Init(L"Peloris");
    probes::ResetCpuProbesForTesting();
  }
  void TearDown() override {
    // Leaves any fixture machine the test entered before the cached answers are cleared.
    FixtureMachine::Leave();
    probes::ResetCpuProbesForTesting();
    PrefixTest::TearDown();
  }
  std::string System32() const { return prefix() + "/drive_c/Windows/System32"; }
  // A wmic.exe that prints `output` whatever it is asked.
  void FakeWmic(const std::string& output) {
    const std::string path = System32() + "/wmic.exe";
    // The output is wrapped in single quotes, so it must contain none. printf '%s' prints it as
    // given, with no newline added and no backslash escapes read.
    WriteFileText(path, "#!/bin/sh\nprintf '%s' '" + output + "'\n");
    // Made executable, since a script without execute permission cannot be started and gives empty
    // output.
    chmod(path.c_str(), 0755);
  }
};

// --- Fixture machines ---------------------------------------------------------

struct Machine {
  const char* name;
  FixtureCpu cpu;
  const char* board;  // nullptr: no DMI table
  CpuVendor vendor;
  const char* brand;  // expected; "(kept)" when GetCpuInfo leaves it alone
  // 1 for supported, 0 for not, and -1 in the rows whose vendor string is neither of the two known
  // ones or is missing.
  int32_t vt_supported;
  VirtualizationState hypervisor;
  VirtualizationState vt_enabled;
  // What GetBaseBoardManufacturer should return: the board name with every blank removed, or empty
  // when there is no table.
  const char* board_text;
};

// Support follows the vendor's own flag, vmx for kCpuVendorIntel and svm for kCpuVendorAmd, so a
// vmx flag on an AMD part counts as no. VT is enabled when that flag or the hypervisor flag is
// present. It is undetermined only in the other-vendor and no-vendor rows that lack a hypervisor
// flag.
const Machine kMachines[] = {
    {"intel desktop with VT",
     {"GenuineIntel", 22, "Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz", "fpu vme vmx est"},
     "ASUSTeK COMPUTER INC.",
     kCpuVendorIntel, "Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz", 1, kVtOff, kVtOn,
     "ASUSTeKCOMPUTERINC."},
    {"intel guest without VMX under a hypervisor",
     {"GenuineIntel", 13, "Intel(R) Xeon(R) Processor", "fpu sse2 hypervisor"},
     "QEMU",
     kCpuVendorIntel, "Intel(R) Xeon(R) Processor", 0, kVtOn, kVtOn, "QEMU"},
    {"intel without VMX, no hypervisor",
     {"GenuineIntel", 13, "Intel(R) Celeron(R) CPU N2840", "fpu sse2"},
     "Dell Inc.",
     kCpuVendorIntel, "Intel(R) Celeron(R) CPU N2840", 0, kVtOff, kVtOff, "DellInc."},
    {"amd with SVM",
     {"AuthenticAMD", 16, "AMD Ryzen 7 5800X 8-Core Processor", "fpu svm sse4a"},
     "Micro-Star International Co., Ltd.",
     kCpuVendorAmd, "AMD Ryzen 7 5800X 8-Core Processor", 1, kVtOff, kVtOn,
     "Micro-StarInternationalCo.,Ltd."},
    {"amd with VMX flag only (wrong vendor's bit)",
     {"AuthenticAMD", 16, "AMD Athlon", "fpu vmx"},
     "Gigabyte Technology Co., Ltd.",
     kCpuVendorAmd, "AMD Athlon", 0, kVtOff, kVtOff, "GigabyteTechnologyCo.,Ltd."},
    {"third vendor",
     {"CentaurHauls", 13, "VIA Nano", "fpu vmx"},
     nullptr,
     kCpuVendorOther, "VIA Nano", -1, kVtOff, kVtUndetermined, ""},
    {"third vendor under a hypervisor",
     {"HygonGenuine", 13, "Hygon C86 3185", "fpu svm hypervisor"},
     "",
     kCpuVendorOther, "Hygon C86 3185", -1, kVtOn, kVtOn, ""},
    {"no standard functions, no brand",
     {"GenuineIntel", 0, "", "fpu"},
     "Acer",
     kCpuVendorNone, "(kept)", 0, kVtOff, kVtOff, "Acer"},
    {"no vendor at all",
     {"", -1, "", ""},
     nullptr,
     kCpuVendorNone, "(kept)", -1, kVtOff, kVtUndetermined, ""},
};

TEST_F(CpuProbesTest, FixtureMachines) {
  ASSERT_EQ(platform::InstallSystemPrograms(), 0u);  // from the test's own resources
  for (const Machine& m : kMachines) {
    SCOPED_TRACE(m.name);
    // Each machine gets its own scratch directory, named after its case.
    FixtureMachine machine(scratch() + "/" + m.name);
    machine.SetCpu(m.cpu);
    if (m.board) machine.SetBoardVendor(m.board);
    machine.Enter();
    // Cleared after Enter, so the cached answers come from this machine and not the one before.
    probes::ResetCpuProbesForTesting();

    // Sentinels: -7 shows that GetCpuInfo always writes the vendor, and "(kept)" shows where it
    // leaves the brand untouched, as in the two rows with an empty brand.
    CpuVendor vendor = -7;
    std::string brand = "(kept)";
    probes::GetCpuInfo(&vendor, &brand);
    EXPECT_EQ(vendor, m.vendor);
    EXPECT_EQ(brand, m.brand);
    EXPECT_EQ(probes::IsCpuVtSupported(), m.vt_supported);
    EXPECT_EQ(probes::IsHypervisorPresent(), m.hypervisor);
    EXPECT_EQ(probes::IsVtEnabled(), m.vt_enabled);
    EXPECT_EQ(probes::GetBaseBoardManufacturer(), m.board_text);
  }
}

// A brand of 48 bytes fills every byte the instruction gives but the last.
TEST_F(CpuProbesTest, LongBrandEndsAtTheFortySeventhByte) {
  // The fixture brand is longer than the instruction can return, so the result shows where the
  // probe cuts it: 47 bytes.
  const std::string long_brand(60, 'x');
  FixtureMachine machine(scratch() + "/m");
  machine.SetCpu({"GenuineIntel", 22, long_brand, ""});
  machine.Enter();
  CpuVendor vendor = 0;
  std::string brand;
  probes::GetCpuInfo(&vendor, &brand);
  EXPECT_EQ(brand, std::string(47, 'x'));
}

// The once-per-process answers stay when the machine under them changes.
TEST_F(CpuProbesTest, SupportAndHypervisorAreComputedOnce) {
  ASSERT_EQ(platform::InstallSystemPrograms(), 0u);
  FixtureMachine a(scratch() + "/a");
  a.SetCpu({"GenuineIntel", 22, "A", "vmx hypervisor"});
  a.Enter();
  EXPECT_EQ(probes::IsCpuVtSupported(), 1);
  EXPECT_EQ(probes::IsHypervisorPresent(), kVtOn);
  FixtureMachine b(scratch() + "/b");
  b.SetCpu({"GenuineIntel", 22, "B", ""});
  // Machine b has neither flag, yet the answers computed on machine a still stand.
  b.Enter();
  EXPECT_EQ(probes::IsCpuVtSupported(), 1);
  EXPECT_EQ(probes::IsHypervisorPresent(), kVtOn);
  // Only after the reset do b's missing flags show, giving 0 and off.
  probes::ResetCpuProbesForTesting();
  EXPECT_EQ(probes::IsCpuVtSupported(), 0);
  EXPECT_EQ(probes::IsHypervisorPresent(), kVtOff);
}

// --- What wmic prints ---------------------------------------------------------

TEST_F(CpuProbesTest, HypervisorAnswerFromWmicOutput) {
  const struct {
    const char* output;
    VirtualizationState expected;
  } cases[] = {
      {"HypervisorPresent  \r\r\nTRUE               \r\r\n\r\r\n", kVtOn},
      {"HypervisorPresent  \r\r\nFALSE              \r\r\n\r\r\n", kVtOff},
      {"TRUE FALSE", kVtOff},  // "FALSE" is looked for first
      {"", kVtUndetermined},
      {"HypervisorPresent\r\r\ntrue\r\r\n", kVtUndetermined},  // case-sensitive
      {"ERROR:\r\nDescription = Invalid query\r\n", kVtUndetermined},
  };
  // Each case rewrites wmic.exe and gets a different answer, so QueryHypervisorPresent runs wmic
  // on every call rather than caching.
  for (const auto& c : cases) {
    FakeWmic(c.output);
    EXPECT_EQ(probes::QueryHypervisorPresent(), c.expected) << c.output;
  }
  // With no wmic.exe at all the query cannot start and answers undetermined.
  unlink((System32() + "/wmic.exe").c_str());
  EXPECT_EQ(probes::QueryHypervisorPresent(), kVtUndetermined);
}

TEST_F(CpuProbesTest, BoardMakerLosesEveryBlankAndLineEnd) {
  const struct {
    const char* output;
    const char* expected;
  } cases[] = {
      {"Manufacturer                        \r\r\nMicro-Star International Co., Ltd.  \r\r\n\r\r\n",
       "Micro-StarInternationalCo.,Ltd."},
      {"Manufacturer  \r\r\n  \r\r\n\r\r\n", ""},
      // Every "Manufacturer" goes, also inside the maker's name.
      {"Manufacturer\r\nThe Manufacturer Co\r\n", "TheCo"},
      {"", ""},
  };
  for (const auto& c : cases) {
    FakeWmic(c.output);
    // No fixture machine is entered here, so the board maker comes from the fake wmic output.
    EXPECT_EQ(probes::GetBaseBoardManufacturer(), c.expected) << c.output;
  }
}

TEST_F(CpuProbesTest, WmicRefusesOtherQueries) {
  // Installs the test's own wmic.exe, whose rules for which queries it accepts are checked below.
  ASSERT_EQ(platform::InstallSystemPrograms(), 0u);
  FixtureMachine machine(scratch() + "/m");
  machine.SetCpu({"GenuineIntel", 22, "A", "hypervisor"});
  machine.Enter();
  std::string out;
  platform::ProcessHandle child;
  const std::wstring wmic = L"C:\\Windows\\System32\\wmic.exe";
  for (const std::vector<std::wstring>& args : std::vector<std::vector<std::wstring>>{
           {L"path", L"Win32_ComputerSystem", L"get", L"Model"},
           {L"BaseBoard", L"get"},
           {L"os", L"get", L"Caption"},
           {}}) {
    // Each of these queries, including an empty argument list, must end with exit code 1.
    ASSERT_EQ(platform::StartProcess(wmic, args, {}, &child), 0u);
    uint32_t code = 0;
    ASSERT_EQ(child.Wait(std::chrono::seconds(10), &code), platform::WaitResult::kExited);
    EXPECT_EQ(code, 1u);
  }
  // Words ignore case; the alias names the same class.
  ASSERT_EQ(platform::StartProcess(wmic, {L"computersystem", L"GET", L"hypervisorpresent"}, {}, &child), 0u);
  // Starts at 1, so the expected 0 can only come from the child's exit code.
  uint32_t code = 1;
  ASSERT_EQ(child.Wait(std::chrono::seconds(10), &code), platform::WaitResult::kExited);
  EXPECT_EQ(code, 0u);
}

// --- OS version and architecture ---------------------------------------------

TEST_F(CpuProbesTest, OsVersionFromThePrefix) {
  // The prefix's registry, before any value is changed, reports 10.0.19045.
  EXPECT_EQ(probes::GetOsVersion(), "10.0.19045");
  const struct {
    const wchar_t* current_version;  // REG_SZ, as before 10
    const wchar_t* build;
    const char* expected;
  } cases[] = {
      {L"6.1", L"7601", "6.1.7601"},
      {L"6.3", L"9600", "6.3.9600"},
      // Flag bits above the low 16 bits of the build are dropped.
      {L"6.1", L"4026539441", "6.1.7601"},  // 0xF0001DB1
  };
  // Only the string CurrentVersion is set in these cases, so major and minor come from it.
  for (const auto& c : cases) {
    ASSERT_EQ(reg::SetString(reg::Root::kLocalMachine, kVersionKey, L"CurrentVersion", c.current_version), 0u);
    ASSERT_EQ(reg::SetString(reg::Root::kLocalMachine, kVersionKey, L"CurrentBuildNumber", c.build), 0u);
    // For the third case, 0xF0001DB1 keeps its low 16 bits 0x1DB1, which is 7601.
    EXPECT_EQ(probes::GetOsVersion(), c.expected);
  }
  // Once the DWORD major and minor numbers exist they take over from the string CurrentVersion,
  // which still says 6.1, and give 10.0.
  ASSERT_EQ(reg::SetDword(reg::Root::kLocalMachine, kVersionKey, L"CurrentMajorVersionNumber", 10), 0u);
  ASSERT_EQ(reg::SetDword(reg::Root::kLocalMachine, kVersionKey, L"CurrentMinorVersionNumber", 0), 0u);
  ASSERT_EQ(reg::SetString(reg::Root::kLocalMachine, kVersionKey, L"CurrentBuildNumber", L"22631"), 0u);
  EXPECT_EQ(probes::GetOsVersion(), "10.0.22631");
}

// --- This machine against an independent reading of its files ----------------

struct HostCpuInfo {
  std::string vendor_id;
  std::string model_name;
  std::set<std::string> flags;
};

// Reads only the first processor's block, because the loop stops at the first empty line. The key
// runs up to the first tab or colon. The value starts two characters past the colon, after ": ",
// and is empty for a line that ends at the colon.
HostCpuInfo ReadHostCpuInfo() {
  HostCpuInfo info;
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line) && !line.empty();) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, line.find_first_of("\t:"));
    std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (key == "vendor_id") info.vendor_id = value;
    if (key == "model name") info.model_name = value;
    if (key == "flags") {
      std::istringstream words(value);
      for (std::string w; words >> w;) info.flags.insert(w);
    }
  }
  return info;
}

// Removes leading and trailing spaces only. On an all-blank string find_first_not_of gives npos,
// which is clamped to the size, so the result is empty.
std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s.substr(std::min(s.find_first_not_of(' '), s.size()));
}

TEST_F(CpuProbesTest, ThisMachineAgreesWithProcCpuinfo) {
  // A machine without an x86 vendor line (ARM) has no vendor, as the
  // fixture machine "no vendor at all".
  const HostCpuInfo host = ReadHostCpuInfo();
  ASSERT_EQ(platform::InstallSystemPrograms(), 0u);

  CpuVendor vendor = -1;
  std::string brand;
  probes::GetCpuInfo(&vendor, &brand);
  // Maps the kernel's vendor line the same way the probe is expected to: empty means no vendor,
  // and any unknown string means other.
  const CpuVendor expected_vendor = host.vendor_id.empty()             ? kCpuVendorNone
                                    : host.vendor_id == "GenuineIntel" ? kCpuVendorIntel
                                    : host.vendor_id == "AuthenticAMD" ? kCpuVendorAmd
                                                                       : kCpuVendorOther;
  EXPECT_EQ(vendor, expected_vendor);
  // The kernel drops the blanks the instruction may put before the brand.
  if (!host.vendor_id.empty() && !host.model_name.empty()) {
    EXPECT_EQ(Trimmed(brand), Trimmed(host.model_name));
  }

  const bool hypervisor = host.flags.count("hypervisor") != 0;
  EXPECT_EQ(probes::IsHypervisorPresent(), hypervisor ? kVtOn : kVtOff);
  // The VT flag that counts for each known vendor; there is none for other or missing vendors.
  const char* vt_flag = vendor == kCpuVendorIntel ? "vmx" : vendor == kCpuVendorAmd ? "svm" : nullptr;
  if (vt_flag && host.flags.count(vt_flag)) {
    EXPECT_EQ(probes::IsCpuVtSupported(), 1);
  }
  // With no flag to check, support is expected to be -1, as in the fixture rows for a third vendor
  // or no vendor.
  if (!vt_flag) {
    EXPECT_EQ(probes::IsCpuVtSupported(), -1);
  }
  // Either the hypervisor flag or the vendor's VT flag is enough for VT to be reported as enabled.
  if (hypervisor || (vt_flag && host.flags.count(vt_flag))) {
    EXPECT_EQ(probes::IsVtEnabled(), kVtOn);
  }

  struct utsname u{};
  ASSERT_EQ(uname(&u), 0);
  // Only x86_64 and aarch64 hosts have an expected architecture name; other hosts are not checked.
  if (std::strcmp(u.machine, "x86_64") == 0) {
    EXPECT_EQ(probes::GetArchitecture(), "x64");
  }
  if (std::strcmp(u.machine, "aarch64") == 0) {
    EXPECT_EQ(probes::GetArchitecture(), "ARM64");
  }
}

// The board maker as DMI tables write it (fixture machines: the machine
// running the tests may show no table): blanks and the word
// "Manufacturer" are dropped.
TEST_F(CpuProbesTest, ThisMachinesBoardMaker) {
  ASSERT_EQ(platform::InstallSystemPrograms(), 0u);
  const struct {
    const char* table;
    const char* expected;
  } cases[] = {
      {"LENOVO", "LENOVO"},
      {"System manufacturer", "Systemmanufacturer"},
      {"Manufacturer", ""},
      {"Default Manufacturer Name", "DefaultName"},
  };
  // The counter gives each machine a directory of its own, since the table texts contain blanks.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    FixtureMachine machine(scratch() + "/board" + std::to_string(++n));
    machine.SetBoardVendor(c.table);
    machine.Enter();
    // "Default Manufacturer Name" loses both its blanks and the word, leaving DefaultName.
    // Lowercase "manufacturer" in "System manufacturer" stays, so the removal is case-sensitive.
    EXPECT_EQ(probes::GetBaseBoardManufacturer(), c.expected);
  }
}

// --- Samplers ------------------------------------------------------------------

TEST_F(CpuProbesTest, CpuUsageOfProcesses) {
  EXPECT_EQ(probes::GetProcessCpuUsage(0), 0);
  // The first request waits for the sampler's second sample.
  const double own = probes::GetProcessCpuUsage(static_cast<uint32_t>(getpid()));
  EXPECT_GE(own, 0);
  EXPECT_LE(own, 100);
  // A repeated request for the same process must also stay within 0 to 100.
  const double again = probes::GetProcessCpuUsage(static_cast<uint32_t>(getpid()));
  EXPECT_GE(again, 0);
  EXPECT_LE(again, 100);
  // A process that cannot be read gives -1, within a bounded wait.
  EXPECT_EQ(probes::GetProcessCpuUsage(0x7FFFFFF0u), -1);
}

TEST_F(CpuProbesTest, PrivateMemoryCountsCommittedPrivateBytes) {
  platform::ProcessHandle self = platform::ProcessHandle::Open(getpid());
  ASSERT_TRUE(self.valid());
  const uint64_t before = probes::GetProcessPrivateMemoryKb(self);
  EXPECT_GT(before, 0u);
  // 64 MiB filled with ones, so its pages are actually committed.
  constexpr size_t kSize = 64u << 20;
  std::vector<char> block(kSize, 1);
  const uint64_t after = probes::GetProcessPrivateMemoryKb(self);
  // 64 MiB is 65536 KiB, and the check allows 1024 KiB of slack for other changes in the process's
  // memory.
  EXPECT_GE(after, before + (kSize >> 10) - 1024);
  // A default-constructed handle gives 0 rather than an error.
  EXPECT_EQ(probes::GetProcessPrivateMemoryKb(platform::ProcessHandle()), 0u);
}

// --- Replace helpers ------------------------------------------------------------

TEST(ReplaceHelpers, ReplaceEveryOccurrenceOnce) {
  const struct {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  } cases[] = {
      {"a b  c", " ", "", "abc"},
      {"aaa", "a", "aa", "aaaaaa"},  // the search goes on after the inserted text
      {"abab", "ab", "b", "bb"},
      {"xyz", "q", "r", "xyz"},
      {"", "a", "b", ""},
  };
  // "aaa" with a→aa gives six a's, since each search resumes after the text just inserted and so
  // never loops.
  for (const auto& c : cases) EXPECT_EQ(utils::ReplaceAll(c.text, c.from, c.to), c.expected) << c.text;
  EXPECT_EQ(utils::RemoveAll("\r\nA\r\n", "\r\n"), "A");
  // The wide version replaces each ".exe" with "_", giving a__.
  EXPECT_EQ(utils::ReplaceAllWide(L"a.exe.exe", L".exe", L"_"), L"a__");
}

// --- The Windows 7 driver probe -------------------------------------------------

struct FakeDriver {
  // Static members, so the capture-less lambdas in Ops can reach them; Reset clears them between
  // cases.
  static inline uint32_t create_result = 0;
  static inline uint32_t open_service_result = 0;
  static inline uint32_t start_result = 0;
  static inline uint32_t open_device_result = 0;
  static inline uint32_t answer = 0;
  static inline std::vector<std::string> calls;
  static inline std::vector<int32_t> written;

  static void Reset() {
    create_result = open_service_result = start_result = open_device_result = answer = 0;
    calls.clear();
    written.clear();
  }
  // Each operation records its name in order and returns the configured result. device_control
  // also writes `answer` through its out pointer.
  static VtDriverOps Ops() {
    VtDriverOps ops{};
    ops.open_manager = [] { calls.push_back("manager"); return 0u; };
    ops.create_service = [](std::wstring_view name, std::wstring_view, std::wstring_view path) {
      calls.push_back("create " + utils::WideToUtf8(name) + " " + utils::WideToUtf8(path));
      return create_result;
    };
    ops.open_service = [](std::wstring_view) { calls.push_back("open"); return open_service_result; };
    ops.start_service = [](std::wstring_view) { calls.push_back("start"); return start_result; };
    ops.stop_service = [](std::wstring_view) { calls.push_back("stop"); return 0u; };
    ops.delete_service = [](std::wstring_view) { calls.push_back("delete"); return 0u; };
    ops.open_device = [](std::wstring_view device) {
      calls.push_back("device " + utils::WideToUtf8(device));
      return open_device_result;
    };
    ops.device_control = [](uint32_t code, uint32_t command, uint32_t* out) {
      calls.push_back("control " + std::to_string(code) + " " + std::to_string(command));
      *out = answer;
      return 0u;
    };
    // The probe joins this folder with cpuinfo_signed.sys to get the driver path it registers.
    ops.version_dir = [] { return std::wstring(L"C:\\Program Files\\Quendar\\Peloris\\Peloris\\5.1"); };
    // Records every state the probe stores, in order.
    ops.set_vt_state = [](int32_t state) { written.push_back(state); return true; };
    return ops;
  }
};

TEST(VtDriverProbeTest, AnswersOfTheDriver) {
  // Per the table, 0x2000 gives on and 0x1000 gives off; 0x3000, which has both bits, and 0 give
  // undetermined.
  const struct {
    uint32_t answer;
    VirtualizationState expected;
  } cases[] = {{0x2000, kVtOn}, {0x1000, kVtOff}, {0x3000, kVtUndetermined}, {0, kVtUndetermined}};
  for (const auto& c : cases) {
    FakeDriver::Reset();
    FakeDriver::answer = c.answer;
    probes::VtDriverProbe probe(FakeDriver::Ops());
    EXPECT_EQ(probe.GetVtState(), c.expected) << c.answer;
    // The state is written after every completed exchange, also -1.
    EXPECT_EQ(FakeDriver::written, std::vector<int32_t>{c.expected});
    const std::vector<std::string> expected_calls = {
        // the leftover service of an earlier run is removed first
        "manager", "open", "stop", "delete", "manager",
        "create GET_VT C:\\Program Files\\Quendar\\Peloris\\Peloris\\5.1\\cpuinfo_signed.sys",
        "start", "device \\\\.\\InfoDriver", "control 2236416 1448345601",
        "manager", "open", "stop", "delete"};
    // After the exchange the service is stopped and deleted again, ending the sequence.
    EXPECT_EQ(FakeDriver::calls, expected_calls);

    // A second call answers at once, touching nothing.
    FakeDriver::calls.clear();
    // The answer is cached in the probe object after the first call.
    EXPECT_EQ(probe.GetVtState(), c.expected);
    EXPECT_TRUE(FakeDriver::calls.empty());
  }
}

TEST(VtDriverProbeTest, FailurePaths) {
  // The cases named "opened and used" and "already running" are treated as usable, so the exchange
  // still happens. Every other failure stops before the device exchange, and nothing is written.
  const struct {
    const char* name;
    uint32_t create, open_service, start, open_device;
    VirtualizationState expected;
    bool exchanged;
  } cases[] = {
      {"service exists: opened and used", 1073, 0, 0, 0, kVtOn, true},
      {"create pending: opened and used", 997, 0, 0, 0, kVtOn, true},
      {"already running", 0, 0, 1056, 0, kVtOn, true},
      {"create refused", 5, 0, 0, 0, kVtUndetermined, false},
      {"exists but cannot be opened", 1073, 5, 0, 0, kVtUndetermined, false},
      {"start blocked", 0, 0, 1275, 0, kVtUndetermined, false},
      {"device does not open", 0, 0, 0, 2, kVtUndetermined, false},
  };
  for (const auto& c : cases) {
    FakeDriver::Reset();
    FakeDriver::answer = 0x2000;
    FakeDriver::create_result = c.create;
    FakeDriver::start_result = c.start;
    FakeDriver::open_device_result = c.open_device;
    FakeDriver::open_service_result = c.open_service;
    probes::VtDriverProbe probe(FakeDriver::Ops());
    EXPECT_EQ(probe.GetVtState(), c.expected) << c.name;
    // A state is written exactly when the device exchange took place.
    EXPECT_EQ(!FakeDriver::written.empty(), c.exchanged) << c.name;
    // A second call repeats the first answer, also after a failure.
    EXPECT_EQ(probe.GetVtState(), c.expected) << c.name;
  }
}

// On this platform the driver never loads: the probe answers -1, writes
// nothing, and leaves the registered service for the next run to remove.
TEST_F(CpuProbesTest, DriverProbeOnThisPlatform) {
  // Needs root, since the probe registers a service under the machine hive.
  PELORIS_REQUIRE_ROOT();
  probes::VtDriverProbe probe;
  EXPECT_EQ(probe.GetVtState(), kVtUndetermined);
  // No VtState value is written when there was no exchange.
  EXPECT_FALSE(reg::GetQword(reg::Root::kLocalMachine, kProductKey, L"VtState"));
  const wchar_t kService[] = L"SYSTEM\\CurrentControlSet\\Services\\GET_VT";
  // The registered service key stays behind with these values.
  EXPECT_EQ(reg::GetDword(reg::Root::kLocalMachine, kService, L"Type"), 1u);
  EXPECT_EQ(reg::GetDword(reg::Root::kLocalMachine, kService, L"Start"), 3u);
  EXPECT_EQ(reg::GetDword(reg::Root::kLocalMachine, kService, L"ErrorControl"), 0u);
  // Removing the leftover service succeeds once; afterwards OpenKey fails and a second removal
  // returns false.
  EXPECT_TRUE(probes::RemoveVtDriverService());
  EXPECT_NE(reg::OpenKey(reg::Root::kLocalMachine, kService, false), 0u);
  EXPECT_FALSE(probes::RemoveVtDriverService());
}

TEST_F(CpuProbesTest, SetVtStateSignExtends) {
  for (int32_t state : {1, 0, -1, -2}) {
    ASSERT_TRUE(param::SetVtState(state));
    // The 32-bit state is sign-extended to 64 bits: -1 is stored as 0xFFFFFFFFFFFFFFFF and -2 as
    // 0xFFFFFFFFFFFFFFFE.
    EXPECT_EQ(reg::GetQword(reg::Root::kLocalMachine, kProductKey, L"VtState"),
              static_cast<uint64_t>(static_cast<int64_t>(state)));
  }
}

}  // namespace
