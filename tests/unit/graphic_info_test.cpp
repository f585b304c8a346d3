/*
 * Tests the graphics probes: the vendor and text helpers, the dxdiag report reader, the registry
 * caches a detector loads at construction, the OpenGL probe driven through a scripted context, the
 * card matching and the card work that runs only under the store client's name, and the display
 * adapter listing. All tests share state through the registry: a per-executable subkey under
 * kInfoKey holds that program's OpenGL cache, the shared "dxdiag.exe" subkey holds card values,
 * and a current-user marker records when each executable last probed. SetUp must initialise the
 * environment and install the system programs before any detector or dxdiag run. Tests that enter
 * a FixtureMachine see its sysfs and PCI data until TearDown leaves it.
 */
#include "probes/graphic_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/environment.h"
#include "common/process_utils.h"
#include "common/utils.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system_programs.h"
#include "platform/text.h"
#include "probes/display_adapters.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::reg;
using probes::GraphicCardRecord;
using probes::GraphicInfo;
using probes::GraphicInfoDetector;
using testing_support::FixtureGpu;
using testing_support::FixtureMachine;
using testing_support::ReadFileText;
using testing_support::WriteFileText;

// The trailing backslash lets Key() append a subkey name, e.g. Key(L"dxdiag.exe") for the shared
// card values or an executable's own name for its OpenGL cache.
constexpr wchar_t kInfoKey[] = L"SOFTWARE\\Quendar\\Peloris\\Env\\GraphicInfo\\";
// Holds one marker per executable, named "FetchOpenglInfo" plus the executable name, whose value
// is milliseconds since the epoch (see MarkProbedNow).
constexpr wchar_t kDurationKey[] = L"SOFTWARE\\Quendar\\Peloris\\Duration";

// --- A driver that the test scripts --------------------------------------------

struct DriverScript {
  // What Create returns; false gives a probe that gets no context and so no strings.
  bool create = true;
  // The newest core profile the driver accepts; {0, 0}: none.
  int core_major = 0;
  // Compared as major*10+minor: with 4.5 set (45), asking for 4.6 (46) fails and 4.5 succeeds.
  int core_minor = 0;
  // Returned by GetString; version also answers any GlString other than vendor and renderer.
  std::string vendor, renderer, version;
  // Atomic because the probe thread polls it inside Create while the test thread clears it.
  std::atomic<bool> hold{false};  // Create blocks while set
  // Counted by the factory in ScriptedOptions, not by Create, so a context counts even while
  // Create is held or fails.
  std::atomic<int> contexts{0};   // contexts asked for
};

// Answers every driver call from a DriverScript it does not own; each test declares the script
// before its detectors so it outlives every probe thread that uses it.
class ScriptedContext : public platform::OpenglProbeContext {
 public:
  explicit ScriptedContext(DriverScript* script) : script_(script) {}
  // Polls hold every 10 ms, so a test can keep the probe thread inside Create like a hung driver
  // and release it later by clearing hold.
  bool Create() override {
    while (script_->hold) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return script_->create;
  }
  // Accepts any profile at or below the scripted newest one; with {0, 0} every request, down to
  // 0.1, fails.
  bool TryCoreProfile(int major, int minor) override {
    return major * 10 + minor <= script_->core_major * 10 + script_->core_minor;
  }
  std::string GetString(platform::GlString which) override {
    switch (which) {
      case platform::GlString::kVendor: return script_->vendor;
      case platform::GlString::kRenderer: return script_->renderer;
      default: return script_->version;
    }
  }

 private:
  DriverScript* script_;
};

// The factory lambda captures the raw script pointer, so every context it makes shares the same
// script and bumps the same counter.
GraphicInfoDetector::Options ScriptedOptions(const std::wstring& exe, DriverScript* script) {
  GraphicInfoDetector::Options options;
  options.exe_name = exe;
  options.new_context = [script]() -> std::unique_ptr<platform::OpenglProbeContext> {
    ++script->contexts;
    return std::make_unique<ScriptedContext>(script);
  };
  // A zero delay makes the delayed card work run at once instead of waiting;
  // StopEndsTheDelayedTask overrides this with one hour.
  options.second_card_delay = std::chrono::milliseconds(0);
  return options;
}

// Fixture that runs inside a prefix with the product environment and system programs set up, and
// leaves any fixture machine afterwards.
class GraphicInfoTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    Environment::Instance().Init(L"Peloris");
    // The dxdiag program later tests run comes from this install; a non-zero result stops the test
    // before any detector is built.
    ASSERT_EQ(platform::InstallSystemPrograms(), 0u);  // from the test's own resources
  }
  void TearDown() override {
    // Called statically, so it runs whether or not the test entered a machine, and before the
    // prefix itself is torn down.
    FixtureMachine::Leave();
    PrefixTest::TearDown();
  }

  static std::wstring Key(const std::wstring& last) { return kInfoKey + last; }
  // These helpers use ASSERT inside void functions, which in gtest returns only from the helper,
  // not from the calling test.
  static void PutText(const std::wstring& last, const wchar_t* name, const std::wstring& text) {
    ASSERT_EQ(reg::SetString(reg::Root::kLocalMachine, Key(last), name, text), 0u);
  }
  static void PutNumber(const std::wstring& last, const wchar_t* name, uint64_t value) {
    ASSERT_EQ(reg::SetQword(reg::Root::kLocalMachine, Key(last), name, value), 0u);
  }
  // Gives nullopt when the value is absent, which the tests use to check that nothing was saved.
  static std::optional<std::wstring> Text(const std::wstring& last, const wchar_t* name) {
    return reg::GetString(reg::Root::kLocalMachine, Key(last), name);
  }
  static std::optional<uint64_t> Number(const std::wstring& last, const wchar_t* name) {
    return reg::GetQword(reg::Root::kLocalMachine, Key(last), name);
  }
  // An OpenGL cache as an earlier run of `exe` left it.
  static void CacheOpengl(const std::wstring& exe, const std::wstring& vendor,
                          const std::wstring& renderer) {
    // Seeds version 4.6 with both numbers so a detector built on this cache reports a complete
    // OpenGL entry without probing.
    PutText(exe, L"OpenglVendor", vendor);
    PutText(exe, L"OpenglRenderer", renderer);
    PutText(exe, L"OpenglVersion", L"4.6.0");
    PutNumber(exe, L"OpenglMajorVersion", 4);
    PutNumber(exe, L"OpenglMinorVersion", 6);
  }
  static void MarkProbedNow(const std::wstring& exe) {
    // Wall-clock milliseconds, the same unit the detector's own marker uses, so the detector
    // treats this executable as probed just now and skips the probe.
    const uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    ASSERT_EQ(reg::SetQword(reg::Root::kCurrentUser, kDurationKey, L"FetchOpenglInfo" + exe, now), 0u);
  }
  std::string ReportHostPath(const std::wstring& exe) {
    // Dereferences the optional: the report path of every executable used here must map to a host
    // path.
    return *platform::ToHostPath(probes::DxdiagReportPath(exe));
  }
  // Two display adapters: Intel integrated graphics on the kernel's own
  // driver, and an NVIDIA card on a separately built module.
  void TwoCardMachine(FixtureMachine* m) {
    // A card whose module reports no version gets this kernel release as its driver version, as
    // the expected records below show.
    m->SetKernelRelease("6.1.0-18-amd64");
    // Card names are built from the vendor line's first word plus the bracketed device name, e.g.
    // the second device entry gives " NVIDIA GeForce RTX 3060 Lite Hash Rate"; the subsystem line
    // is not used for the name.
    m->SetPciIds(
        "# pci.ids\n"
        "10de  NVIDIA Corporation\n"
        "\t2504  GA106 [GeForce RTX 3060 Lite Hash Rate]\n"
        "\t\t1462 397d  GeForce RTX 3060 Ventus\n"
        "8086  Intel Corporation\n"
        "\t3e92  CoffeeLake-S GT2 [UHD Graphics 630]\n"
        "C 03  Display controller\n");
    // Fields run address, class, vendor, device, subsystem vendor, subsystem device, revision,
    // driver module and module version; the hardware ID checked later is built from vendor,
    // device, subsystem device then subsystem vendor, and revision.
    m->AddGpu({"0000:00:02.0", 0x030000, 0x8086, 0x3e92, 0x1462, 0x7c02, 0x00, "i915", ""});
    m->AddGpu({"0000:01:00.0", 0x030000, 0x10de, 0x2504, 0x1462, 0x397d, 0xa1, "nvidia", "535.54.03"});
    // Class 0x020000 is outside the 0x03 display class, so this device never appears among cards
    // or adapters.
    m->AddGpu({"0000:00:1f.6", 0x020000, 0x8086, 0x15bc, 0, 0, 0, "e1000e", ""});  // not display
  }
};

// --- Texts ------------------------------------------------------------------------

TEST(GraphicTexts, ClassifyGpuVendor) {
  // Each case is a vendor and renderer pair with its expected class; the rules are tried in order
  // on case-sensitive substrings, so a later rule's word in the renderer does not override an
  // earlier match.
  const struct {
    const char* vendor;
    const char* renderer;
    const char* expected;
  } cases[] = {
      {"NVIDIA Corporation", "NVIDIA GeForce RTX 3060/PCIe/SSE2", "NVIDIA"},
      {"ATI Technologies Inc.", "AMD Radeon RX 6600", "AMD"},
      {"Advanced Micro Devices", "Radeon Pro", "AMD"},
      {"Intel", "Intel(R) UHD Graphics 630", "Intel"},
      {"SOME CORPORATION", "Renderer", "AMD"},  // CORPORATION holds "ATI"
      {"Qualcomm", "Adreno (TM) 640", "Qualcomm"},
      {"microsoft corporation", "GDI Generic", "Microsoft"},
      {"nvidia", "GDI Generic", "UNKNOWN"},  // only "Microsoft" ignores case
      {"NVIDIA Corporation", "Radeon", "NVIDIA"},  // the first rule wins
      {"Mesa/X.org", "llvmpipe (LLVM 15.0.6, 256 bits)", "UNKNOWN"},
      {"", "", "UNKNOWN"},
  };
  // The streamed pair names the failing case in the gtest output.
  for (const auto& c : cases)
    EXPECT_EQ(probes::ClassifyGpuVendor(c.vendor, c.renderer), c.expected) << c.vendor << " / " << c.renderer;
}

// An empty part is found in any text, even an empty one; case folding covers only ASCII letters,
// so the umlauted pair does not match.
TEST(GraphicTexts, ContainsNoCaseAndExeSuffix) {
  const struct {
    const char* text;
    const char* part;
    bool expected;
  } cases[] = {
      {"NVIDIA GeForce", "nvidia", true}, {"Card Name: x", "card name:", true},
      {"abc", "", true},                  {"", "", true},
      {"", "a", false},                   {"ÄMD", "ämd", false},  // ASCII letters only
      {"Intel", "Intel(R)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probes::ContainsNoCase(c.text, c.part), c.expected) << c.text << " / " << c.part;
    // The wide variant must agree with the narrow one on every case after UTF-8 conversion.
    EXPECT_EQ(probes::ContainsNoCaseW(platform::Utf8ToWide(c.text), platform::Utf8ToWide(c.part)),
              c.expected);
  }
  EXPECT_TRUE(probes::ContainsNoCaseW(L"C:\\x\\pelorisstore.EXE", L"PelorisStore"));
  // Every ".exe" is replaced by "_" but only in lower case: "a.exe.EXE.exe" becomes "a_.EXE_".
  EXPECT_EQ(probes::ReplaceExeSuffix(L"PelorisStore.exe"), L"PelorisStore_");
  EXPECT_EQ(probes::ReplaceExeSuffix(L"a.exe.EXE.exe"), L"a_.EXE_");
}

// --- The dxdiag report ------------------------------------------------------------

TEST_F(GraphicInfoTest, ReadsReportFiles) {
  // The card name in the System Information section comes before the Display Devices heading and
  // must be ignored.
  const std::string head =
      "------------------\r\nSystem Information\r\n------------------\r\n"
      "      Card name: not a card yet\r\n"
      "---------------\r\nDisplay Devices\r\n---------------\r\n";
  // Expected fields keep the blank that follows the colon, and the date stops at the comma before
  // the size.
  const struct {
    const char* name;
    std::string text;
    std::vector<GraphicCardRecord> expected;
  } cases[] = {
      {"two cards, the second NVIDIA",
       head +
           "           Card name: Intel(R) UHD Graphics 630\r\n"
           "        Manufacturer: Intel Corporation\r\n"
           "      Driver Version: 31.0.101.4255\r\n"
           "    Driver Date/Size: 3/5/2023 8:00:00 PM, 1234567 bytes\r\n"
           "           Card name: NVIDIA GeForce RTX 3060\r\n"
           "        Manufacturer: NVIDIA\r\n"
           "  Driver File Version: 1.2.3\r\n"
           "      Driver Version: 31.0.15.3118\r\n"
           "    Driver Date/Size: 2/24/2023 1:00:00 AM, 754112 bytes\r\n"
           "-------------\r\nSound Devices\r\n-------------\r\n"
           "      Card name: speaker\r\n      Driver Version: 9\r\n    Driver Date/Size: x\r\n",
       {{" Intel(R) UHD Graphics 630", " Intel Corporation", " 31.0.101.4255", " 3/5/2023 8:00:00 PM"},
        {" NVIDIA GeForce RTX 3060", " NVIDIA", " 31.0.15.3118", " 2/24/2023 1:00:00 AM"}}},
      {"a missing line keeps the previous card's text",
       head +
           "Card name: A\nManufacturer: Maker A\nDriver Version: 1\nDriver Date/Size: d1\n"
           "Card name: B\nDriver Version: 2\nDriver Date/Size:\n",
       {{" A", " Maker A", " 1", " d1"}, {" B", " Maker A", " 2", ""}}},
      {"labels before any card name are skipped; any letter case",
       head + "MANUFACTURER: early\nDRIVER DATE/SIZE: early\nCARD NAME: C\nDriver Date/Size: d\n",
       {{" C", "", "", " d"}}},
      {"a card without its date line is never appended",
       head + "Card name: D\nManufacturer: M\n", {}},
      {"no display section", "Card name: X\nDriver Date/Size: y\n", {}},
  };
  // One report path is overwritten by each case in turn.
  const std::wstring path = L"C:\\report.log";
  for (const auto& c : cases) {
    WriteFileText(*platform::ToHostPath(path), c.text);
    EXPECT_EQ(probes::ReadDxdiagReport(path), c.expected) << c.name;
  }
  // A missing report reads as no cards.
  EXPECT_TRUE(probes::ReadDxdiagReport(L"C:\\missing.log").empty());
  // A FIFO at the report's name is never opened (it would hold the reader):
  // read in a child, which fails at once when it waits for the FIFO.
  ASSERT_EQ(mkfifo(platform::ToHostPath(L"C:\\fifo.log")->c_str(), 0600), 0);
  // The lambda runs in a forked child with a 20-second limit, so a reader that opened the FIFO and
  // blocked could not hang the test process.
  EXPECT_TRUE(testing_support::RunForkedUnblocked(
      [] { return probes::ReadDxdiagReport(L"C:\\fifo.log").empty(); }, std::chrono::seconds(20)));
  // Nor is a report above the most one may hold read, whatever it starts with.
  const std::string big = *platform::ToHostPath(L"C:\\big.log");
  WriteFileText(big, cases[0].text);
  // The file keeps a valid report at its start and is only grown to one byte past the limit, so
  // size alone must cause the rejection.
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(probes::kMaxDxdiagReportBytes + 1)), 0);
  EXPECT_TRUE(probes::ReadDxdiagReport(L"C:\\big.log").empty());
}

// The stand-in writes, for every display adapter of the machine, the four
// lines the reader needs; the report path travels as one argument.
TEST_F(GraphicInfoTest, DxdiagStandInReportsTheMachinesCards) {
  // The fixture machine supplies the PCI devices the installed dxdiag program reports on.
  FixtureMachine machine(scratch() + "/machine");
  TwoCardMachine(&machine);
  machine.Enter();
  const std::wstring store = L"PelorisStore.exe";
  // Runs dxdiag for the store executable and parses its report; the date field is empty because no
  // driver date is written.
  const auto cards = probes::QueryDxdiagCards(store);
  const std::vector<GraphicCardRecord> expected = {
      {" Intel UHD Graphics 630", " Intel Corporation", " 6.1.0-18-amd64", ""},
      {" NVIDIA GeForce RTX 3060 Lite Hash Rate", " NVIDIA", " 535.54.03", ""}};
  EXPECT_EQ(cards, expected);
  // The report carries the hardware ID in upper-case hex, subsystem device before subsystem
  // vendor, then revision.
  EXPECT_NE(ReadFileText(ReportHostPath(store)).find("Enum\\PCI\\VEN_10DE&DEV_2504&SUBSYS_397D1462&REV_A1"),
            std::string::npos);

  const std::wstring dxdiag = L"C:\\Windows\\System32\\dxdiag.exe";
  fs::create_directories(prefix() + "/drive_c/dir with blank");
  // The quoted path with a blank must reach the program as a single argument, so the report lands
  // in the named folder.
  EXPECT_EQ(utils::RunProcess(dxdiag, L"/t " + platform::QuoteArgument(L"C:\\dir with blank\\r.log"),
                              true, L"", std::chrono::seconds(30)),
            0u);
  EXPECT_EQ(probes::ReadDxdiagReport(L"C:\\dir with blank\\r.log"), expected);
  // Without a path after "/t", or with a folder that does not exist, the program must exit
  // non-zero.
  EXPECT_NE(utils::RunProcess(dxdiag, L"/t", true, L"", std::chrono::seconds(30)), 0u);
  EXPECT_NE(utils::RunProcess(dxdiag, L"/t C:\\no\\such\\folder\\r.log", true, L"",
                              std::chrono::seconds(30)),
            0u);
}

// --- Cache and match ---------------------------------------------------------------

TEST_F(GraphicInfoTest, LoadsBothCaches) {
  // Only the caches are loaded here: no probe runs, so contexts stays 0 and ready stays false.
  const std::wstring exe = L"PelorisInstaller.exe";
  CacheOpengl(exe, L"ATI Technologies Inc.", L"AMD Radeon RX 6600");
  PutText(L"dxdiag.exe", L"OpenglDriverVersion", L" 31.0.15");
  PutText(L"dxdiag.exe", L"SecondGCRenderer", L" Intel UHD");
  // A DWORD in place of a text value reads back as an empty string, not as the number.
  ASSERT_EQ(reg::SetDword(reg::Root::kLocalMachine, Key(L"dxdiag.exe"), L"SecondGCVendor", 7), 0u);
  DriverScript script;
  const struct {
    std::optional<uint64_t> stored;  // nothing: REG_DWORD 3
    int32_t expected;
  } counts[] = {{1, 1}, {0, 1}, {3, 3}, {std::nullopt, 1}, {0x100000002ull, 2}};
  for (const auto& c : counts) {
    if (c.stored) PutNumber(L"dxdiag.exe", L"GraphicCardCount", *c.stored);
    else ASSERT_EQ(reg::SetDword(reg::Root::kLocalMachine, Key(L"dxdiag.exe"), L"GraphicCardCount", 3), 0u);
    // A fresh detector per case, so each one loads the count just written.
    GraphicInfoDetector detector(ScriptedOptions(exe, &script));
    const GraphicInfo info = detector.Info();
    EXPECT_EQ(info.graphic_card_count, c.expected);
    EXPECT_FALSE(info.ready);
    EXPECT_EQ(info.opengl_vendor, "ATI Technologies Inc.");
    EXPECT_EQ(info.vendor_class, "AMD");
    EXPECT_EQ(info.opengl_major, 4);
    EXPECT_EQ(info.opengl_minor, 6);
    EXPECT_EQ(info.opengl_driver_version, " 31.0.15");
    EXPECT_EQ(info.second_gc_renderer, " Intel UHD");
    EXPECT_EQ(info.second_gc_vendor, "");  // not a text value
  }
  EXPECT_EQ(script.contexts, 0);
}

// The card matching the maker of the cached OpenGL strings gives the OpenGL driver values; the
// second card is the first listed card that is not the match.
TEST_F(GraphicInfoTest, MatchesTheOpenglCardAndTheOtherOne) {
  const GraphicCardRecord intel{" Intel(R) UHD Graphics 630", " Intel Corporation", " 31.0.101", " 3/5/2023"};
  const GraphicCardRecord nvidia{" NVIDIA GeForce RTX 3060", " NVIDIA", " 31.0.15", " 2/24/2023"};
  const GraphicCardRecord amd{" Radeon RX 6600", " Advanced Micro Devices, Inc.", " 31.0.21", " 1/1/2023"};
  const GraphicCardRecord other{" Virtual Display", " Acme", " 1.0", ""};
  const struct {
    const char* name;
    const wchar_t* gl_vendor;
    const wchar_t* gl_renderer;
    std::vector<GraphicCardRecord> cards;
    bool saved;
    GraphicCardRecord gl_card;  // driver values expected for the OpenGL card
    GraphicCardRecord second;   // expected second card (empty: none)
    int32_t count;
  } cases[] = {
      {"NVIDIA listed second", L"NVIDIA Corporation", L"NVIDIA GeForce RTX 3060/PCIe/SSE2",
       {intel, nvidia}, true, nvidia, intel, 2},
      {"three cards, match on the last", L"Intel", L"Mesa Intel(R) UHD Graphics 630",
       {nvidia, other, intel}, true, intel, nvidia, 2},
      {"match on the first", L"Intel", L"Intel(R) UHD Graphics 630", {intel, nvidia}, true, intel,
       nvidia, 2},
      {"one card: only the driver values", L"NVIDIA Corporation", L"GeForce", {nvidia}, true, nvidia,
       {}, 1},
      {"named maker, no such card: the other is card 0", L"ATI Technologies Inc.", L"AMD Radeon",
       {intel, nvidia}, true, {}, intel, 2},
      {"renderer names no maker: nothing saved", L"Mesa/X.org", L"llvmpipe", {intel, nvidia}, false,
       {}, {}, 1},
      {"no cards", L"NVIDIA Corporation", L"GeForce", {}, false, {}, {}, 1},
  };
  DriverScript script;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole Env tree is removed before each case so no earlier case's saved values or cache
    // leak into it.
    ASSERT_TRUE(utils::DeleteRegKeyTree(utils::RegRoot::kLocalMachine,
                                        L"SOFTWARE\\Quendar\\Peloris\\Env"));
    CacheOpengl(L"PelorisStore.exe", c.gl_vendor, c.gl_renderer);
    GraphicInfoDetector detector(ScriptedOptions(L"PelorisStore.exe", &script));
    detector.MatchGraphicCards(c.cards);
    const GraphicInfo info = detector.Info();
    EXPECT_EQ(info.opengl_driver_version, c.gl_card.driver_version);
    EXPECT_EQ(info.opengl_driver_publish_date, c.gl_card.driver_date);
    EXPECT_EQ(info.second_gc_renderer, c.second.card_name);
    EXPECT_EQ(info.second_gc_vendor, c.second.manufacturer);
    EXPECT_EQ(info.second_gc_driver_version, c.second.driver_version);
    EXPECT_EQ(info.second_gc_driver_publish_date, c.second.driver_date);
    EXPECT_EQ(info.graphic_card_count, c.count);
    // Saved: only the texts that are not empty, the count always.
    EXPECT_EQ(Number(L"dxdiag.exe", L"GraphicCardCount"),
              c.saved ? std::optional<uint64_t>(c.count) : std::nullopt);
    EXPECT_EQ(Text(L"dxdiag.exe", L"SecondGCRenderer").has_value(), c.saved && !c.second.card_name.empty());
    if (c.saved && !c.second.card_name.empty()) {
      EXPECT_EQ(*Text(L"dxdiag.exe", L"SecondGCRenderer"), platform::Utf8ToWide(c.second.card_name));
    }
    EXPECT_EQ(Text(L"dxdiag.exe", L"OpenglDriverVersion").has_value(),
              c.saved && !c.gl_card.driver_version.empty());

    // The match runs once per detector.
    detector.MatchGraphicCards({other, amd});
    EXPECT_EQ(detector.Info().second_gc_renderer, c.second.card_name);
  }
}

// --- The OpenGL probe --------------------------------------------------------------

TEST_F(GraphicInfoTest, ProbeWithoutDriverStillRenewsTheMarker) {
  DriverScript script;
  // Create fails, so the probe returns with empty strings and zero version numbers.
  script.create = false;
  const std::wstring exe = L"PelorisInstaller.exe";
  {
    GraphicInfoDetector detector(ScriptedOptions(exe, &script));
    ASSERT_TRUE(detector.WaitForOpenglInfo());
    const GraphicInfo info = detector.Info();
    EXPECT_TRUE(info.ready);
    EXPECT_EQ(info.opengl_version, "");
    EXPECT_EQ(info.vendor_class, "UNKNOWN");
    EXPECT_EQ(info.opengl_major, 0);
    EXPECT_EQ(info.opengl_minor, 0);
  }
  EXPECT_EQ(script.contexts, 1);
  // Saved whether or not the probe found anything; the marker is renewed.
  EXPECT_EQ(Text(exe, L"OpenglVendor"), L"");
  EXPECT_EQ(Number(exe, L"OpenglMajorVersion"), 0u);
  const auto marker = reg::GetQword(reg::Root::kCurrentUser, kDurationKey, L"FetchOpenglInfoPelorisInstaller.exe");
  ASSERT_TRUE(marker);
  EXPECT_GT(*marker, 0u);
  // The next detector of this executable does not probe for 7 days.
  GraphicInfoDetector next(ScriptedOptions(exe, &script));
  EXPECT_TRUE(next.WaitForOpenglInfo());
  EXPECT_EQ(script.contexts, 1);
  // Another executable has its own marker and cache.
  GraphicInfoDetector other(ScriptedOptions(L"Other.exe", &script));
  EXPECT_TRUE(other.WaitForOpenglInfo());
  EXPECT_EQ(script.contexts, 2);
}

TEST_F(GraphicInfoTest, ProbeReadsStringsAndTheNewestCoreProfile) {
  const struct {
    const char* name;
    int core_major, core_minor;
    const char* version;
    int32_t expected_major, expected_minor;
    const char* expected_version;
  } cases[] = {
      {"4.5 but not 4.6", 4, 5, "4.6.0 NVIDIA 531.18", 4, 5, "4.6.0"},
      {"only 3.2", 3, 2, "3.2", 3, 2, "3.2"},
      {"no core profile keeps the cached numbers", 0, 0, "2.1 Mesa", 3, 3, "2.1"},
      {"a version that begins with a blank", 4, 6, " 4.6", 4, 6, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The executable name is the first four characters of the case name plus ".exe", e.g. "4.5
    // .exe", so each case gets its own cache and marker.
    const std::wstring exe = platform::Utf8ToWide(std::string(c.name).substr(0, 4)) + L".exe";
    // Seeds the cached version 3.3 that the case without a core profile must keep.
    PutNumber(exe, L"OpenglMajorVersion", 3);
    PutNumber(exe, L"OpenglMinorVersion", 3);
    DriverScript script;
    script.core_major = c.core_major;
    script.core_minor = c.core_minor;
    script.vendor = "NVIDIA Corporation";
    script.renderer = "NVIDIA GeForce RTX 3060/PCIe/SSE2";
    script.version = c.version;
    GraphicInfoDetector detector(ScriptedOptions(exe, &script));
    ASSERT_TRUE(detector.WaitForOpenglInfo());
    const GraphicInfo info = detector.Info();
    EXPECT_EQ(info.opengl_major, c.expected_major);
    EXPECT_EQ(info.opengl_minor, c.expected_minor);
    EXPECT_EQ(info.opengl_version, c.expected_version);
    EXPECT_EQ(info.vendor_class, "NVIDIA");
    EXPECT_EQ(Text(exe, L"OpenglVersion"), platform::Utf8ToWide(c.expected_version));
    EXPECT_EQ(Number(exe, L"OpenglMinorVersion"), static_cast<uint64_t>(c.expected_minor));
  }
}

// A driver that never answers holds only its probe thread: readers get the
// cached values after the bounded wait, and the probe's values once it ends.
TEST_F(GraphicInfoTest, HungDriverLeavesCachedValues) {
  // Intel strings cached here differ from the scripted ones, so the test can tell cached from
  // probed values.
  const std::wstring exe = L"PelorisInstaller.exe";
  CacheOpengl(exe, L"Intel", L"Intel(R) UHD Graphics 630");
  DriverScript script;
  script.hold = true;
  script.vendor = "NVIDIA Corporation";
  script.renderer = "GeForce";
  script.version = "4.6.0";
  GraphicInfoDetector detector(ScriptedOptions(exe, &script));
  // The probe thread is held inside Create, so the bounded wait returns false and Info still gives
  // the cached strings.
  EXPECT_FALSE(detector.WaitForOpenglInfo());
  GraphicInfo info = detector.Info();
  EXPECT_FALSE(info.ready);
  EXPECT_EQ(info.opengl_renderer, "Intel(R) UHD Graphics 630");
  EXPECT_EQ(info.vendor_class, "Intel");
  EXPECT_EQ(script.contexts, 1);

  script.hold = false;
  // Clearing hold lets the same probe finish; this wait returns true and the probed strings
  // replace the cached ones.
  EXPECT_TRUE(detector.WaitForOpenglInfo());
  info = detector.Info();
  EXPECT_EQ(info.opengl_renderer, "GeForce");
  EXPECT_EQ(info.vendor_class, "NVIDIA");
  EXPECT_EQ(script.contexts, 1);  // the second wait joined the running probe
}

// On this machine: the strings of a real context, cached, and the next
// detector served from the cache.  A real context is what is under test and
// no fixture machine can stand in for it, so a machine without one skips.
TEST_F(GraphicInfoTest, RealContextOfThisMachine) {
  {
    // Its own context is created and destroyed in this scope only to decide whether to skip; the
    // detector makes a fresh one.
    auto context = platform::NewEglProbeContext();
    if (!context->Create()) GTEST_SKIP() << "no EGL surfaceless context on this machine";
  }
  // No context factory is set, unlike ScriptedOptions, so this detector probes the machine's real
  // driver.
  GraphicInfoDetector::Options options;
  options.exe_name = L"PelorisInstaller.exe";
  GraphicInfo info;
  {
    GraphicInfoDetector detector(options);
    ASSERT_TRUE(detector.WaitForOpenglInfo());
    info = detector.Info();
  }
  EXPECT_FALSE(info.opengl_vendor.empty());
  EXPECT_FALSE(info.opengl_renderer.empty());
  // The version keeps only its leading number part, e.g. "4.6" or "4.6.0", with any text after the
  // first blank cut off.
  EXPECT_TRUE(std::regex_match(info.opengl_version, std::regex("[0-9]+\\.[0-9]+(\\.[0-9]+)?")))
      << info.opengl_version;
  EXPECT_EQ(info.vendor_class, probes::ClassifyGpuVendor(info.opengl_vendor, info.opengl_renderer));
  // Zero means no core profile was accepted; otherwise the newest one found is at least 3.2, i.e.
  // 32 in the major*10+minor form.
  if (info.opengl_major != 0) {
    EXPECT_GE(info.opengl_major * 10 + info.opengl_minor, 32);
  }
  EXPECT_EQ(Text(options.exe_name, L"OpenglRenderer"), platform::Utf8ToWide(info.opengl_renderer));
  EXPECT_EQ(Number(options.exe_name, L"OpenglMajorVersion"), static_cast<uint64_t>(info.opengl_major));

  DriverScript script;
  // The fresh marker written by the probe above makes this detector answer from the cache with no
  // context at all.
  GraphicInfoDetector cached(ScriptedOptions(options.exe_name, &script));
  ASSERT_TRUE(cached.WaitForOpenglInfo());
  EXPECT_EQ(script.contexts, 0);
  EXPECT_EQ(cached.Info().opengl_renderer, info.opengl_renderer);
  EXPECT_EQ(cached.Info().opengl_version, info.opengl_version);
}

// --- The card work, only in the store client's process ------------------------------

TEST_F(GraphicInfoTest, CardWorkAfterAProbeOnlyInTheStoreClient) {
  FixtureMachine machine(scratch() + "/machine");
  TwoCardMachine(&machine);
  machine.Enter();
  // The installer runs first, so the shared card values are still absent when its result is
  // checked.
  for (const std::wstring exe : {L"PelorisInstaller.exe", L"PelorisStore.exe"}) {
    SCOPED_TRACE(platform::WideToUtf8(exe));
    DriverScript script;
    script.vendor = "NVIDIA Corporation";
    script.renderer = "NVIDIA GeForce RTX 3060/PCIe/SSE2";
    script.version = "4.6.0 NVIDIA 535.54.03";
    {
      GraphicInfoDetector detector(ScriptedOptions(exe, &script));
      ASSERT_TRUE(detector.WaitForOpenglInfo());
    }  // waits for the card work it started
    // Only the store client's detector runs dxdiag, writes the report and stores the card count.
    const bool store = exe == L"PelorisStore.exe";
    EXPECT_EQ(fs::exists(ReportHostPath(exe)), store);
    EXPECT_EQ(Number(L"dxdiag.exe", L"GraphicCardCount"),
              store ? std::optional<uint64_t>(2) : std::nullopt);
  }
  // The OpenGL strings name the discrete card, so its module version is the OpenGL driver version
  // and the integrated card, with the kernel release, becomes the second card.
  EXPECT_EQ(Text(L"dxdiag.exe", L"OpenglDriverVersion"), L" 535.54.03");
  EXPECT_EQ(Text(L"dxdiag.exe", L"SecondGCRenderer"), L" Intel UHD Graphics 630");
  EXPECT_EQ(Text(L"dxdiag.exe", L"SecondGCVendor"), L" Intel Corporation");
  EXPECT_EQ(Text(L"dxdiag.exe", L"SecondGCDriverVersion"), L" 6.1.0-18-amd64");
  // Linux keeps no driver date: nothing is written for it.
  EXPECT_FALSE(Text(L"dxdiag.exe", L"SecondGCDriverPublishDate"));
  EXPECT_FALSE(Text(L"dxdiag.exe", L"OpenglDriverPublishDate"));

  // Another process of the product reads what the store client wrote.
  DriverScript script;
  // Info without any wait shows the shared values another executable wrote at construction.
  GraphicInfoDetector reader(ScriptedOptions(L"PelorisInstaller.exe", &script));
  EXPECT_EQ(reader.Info().second_gc_renderer, " Intel UHD Graphics 630");
  EXPECT_EQ(reader.Info().graphic_card_count, 2);
}

TEST_F(GraphicInfoTest, DelayedCardWorkWhenTheMarkerIsFresh) {
  FixtureMachine machine(scratch() + "/machine");
  TwoCardMachine(&machine);
  machine.Enter();
  const std::wstring store = L"PelorisStore.exe";
  // The cached renderer names the integrated card, so the match goes the other way from the
  // previous test: the kernel release becomes the OpenGL driver version.
  CacheOpengl(store, L"Intel", L"Mesa Intel(R) UHD Graphics 630 (CFL GT2)");
  // With a fresh marker no probe runs, so the card work must come from the delayed task.
  MarkProbedNow(store);
  DriverScript script;
  {
    GraphicInfoDetector detector(ScriptedOptions(store, &script));
    ASSERT_TRUE(detector.WaitForOpenglInfo());
    // The delayed task runs on its own; wait for what it writes.
    testing_support::WaitUntil([&] { return Number(L"dxdiag.exe", L"GraphicCardCount").has_value(); });
  }
  EXPECT_EQ(script.contexts, 0);
  EXPECT_EQ(Number(L"dxdiag.exe", L"GraphicCardCount"), 2u);
  EXPECT_EQ(Text(L"dxdiag.exe", L"OpenglDriverVersion"), L" 6.1.0-18-amd64");
  EXPECT_EQ(Text(L"dxdiag.exe", L"SecondGCRenderer"), L" NVIDIA GeForce RTX 3060 Lite Hash Rate");

  // With second-card values known, a store client runs no dxdiag.
  fs::remove(ReportHostPath(store));
  GraphicInfoDetector again(ScriptedOptions(store, &script));
  ASSERT_TRUE(again.WaitForOpenglInfo());
  EXPECT_FALSE(fs::exists(ReportHostPath(store)));
}

// A destructor that runs while the delayed task still waits ends it.
TEST_F(GraphicInfoTest, StopEndsTheDelayedTask) {
  const std::wstring store = L"PelorisStore.exe";
  CacheOpengl(store, L"Intel", L"Intel(R) UHD Graphics 630");
  MarkProbedNow(store);
  DriverScript script;
  auto options = ScriptedOptions(store, &script);
  // A one-hour delay keeps the task waiting when the detector is destroyed at the end of the
  // scope.
  options.second_card_delay = std::chrono::hours(1);
  {
    GraphicInfoDetector detector(options);
    ASSERT_TRUE(detector.WaitForOpenglInfo());
  }
  // No report exists, so the ended task never ran dxdiag.
  EXPECT_FALSE(fs::exists(ReportHostPath(store)));
}

// The process-wide detector of a program, run under the store client's name
// and under the installer's: only the store client runs dxdiag.  The
// program's OpenGL driver is taken away, so its cached vendor decides the
// match.
TEST_F(GraphicInfoTest, ProgramsUnderTheirOwnNames) {
  FixtureMachine machine(scratch() + "/machine");
  TwoCardMachine(&machine);
  machine.Enter();
  // The tool is copied under each executable name because the detector takes its name from the
  // running program.
  const std::string tool = testing_support::BuiltProgram("tools/graphics_probe/graphics_probe");
  ASSERT_TRUE(fs::exists(tool));
  for (const std::wstring exe : {L"PelorisInstaller.exe", L"PelorisStore.exe"}) {
    SCOPED_TRACE(platform::WideToUtf8(exe));
    CacheOpengl(exe, L"NVIDIA Corporation", L"NVIDIA GeForce RTX 3060/PCIe/SSE2");
    const std::string copy = scratch() + "/" + platform::WideToUtf8(exe);
    fs::copy_file(tool, copy, fs::copy_options::overwrite_existing);
    platform::SpawnOptions spawn;
    // The EGL vendor-library list points to a file that does not exist, so the child's OpenGL
    // probe finds no driver and the cached vendor decides the match.
    spawn.extra_env = {{"__EGL_VENDOR_LIBRARY_FILENAMES", scratch() + "/no-such-vendor.json"}};
    platform::ProcessHandle child;
    ASSERT_EQ(platform::StartProcess(platform::Utf8ToWide(copy), {}, spawn, &child), 0u);
    uint32_t code = 1;
    // The child must exit within 120 seconds and with code 0.
    ASSERT_EQ(child.Wait(std::chrono::seconds(120), &code), platform::WaitResult::kExited);
    EXPECT_EQ(code, 0u);
    const bool store = exe == L"PelorisStore.exe";
    EXPECT_EQ(fs::exists(ReportHostPath(exe)), store);
    EXPECT_EQ(Text(L"dxdiag.exe", L"SecondGCRenderer"),
              store ? std::optional<std::wstring>(L" Intel UHD Graphics 630") : std::nullopt);
    EXPECT_EQ(Text(exe, L"OpenglVendor"), L"NVIDIA Corporation");  // saved again after the probe
  }
  // After the store client's run, the OpenGL driver version is the discrete card's module version
  // chosen from the cached vendor.
  EXPECT_EQ(Text(L"dxdiag.exe", L"OpenglDriverVersion"), L" 535.54.03");
}

// --- Display adapters ---------------------------------------------------------------

TEST(DisplayAdapterTexts, VendorFromHardwareId) {
  // The vendor comes from the four hex digits after "VEN_", wherever it stands (after "PCI\\" or
  // "ACPI\\"); the match is case-sensitive, and a shorter ID gives 0.
  const struct {
    const wchar_t* id;
    probes::GpuVendor expected;
  } cases[] = {
      {L"PCI\\VEN_10DE&DEV_2504&SUBSYS_397D1462&REV_A1", 3},
      {L"PCI\\VEN_1002&DEV_73FF", 2},
      {L"PCI\\VEN_8086&DEV_3E92", 1},
      {L"ACPI\\VEN_5143&DEV_0633", 4},
      {L"PCI\\VEN_1234&DEV_1111", 0},
      {L"pci\\ven_10de", 0},  // case-sensitive
      {L"VEN_10D", 0},        // shorter than 8
      {L"", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(probes::GetGpuVendorFromHardwareId(c.id), c.expected) << platform::WideToUtf8(c.id);
  // The name is followed by the driver date in parentheses; the version is not shown.
  EXPECT_EQ(probes::FormatDisplayAdapter({1, L"Intel UHD", L"3-5-2023", L"31.0"}), L"Intel UHD(3-5-2023)");
}

TEST_F(GraphicInfoTest, DisplayAdaptersOfAFixtureMachine) {
  FixtureMachine machine(scratch() + "/machine");
  TwoCardMachine(&machine);
  // A fourth display device with no driver and an ID absent from pci.ids, which makes it an
  // unknown adapter.
  machine.AddGpu({"0000:02:00.0", 0x030000, 0x1234, 0x1111, 0, 0, 0, "", ""});  // no driver
  machine.Enter();
  // Class subkey 0000 holds date and version for the first adapter only; the others stay without
  // them.
  const std::wstring class_key =
      L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000";
  ASSERT_EQ(reg::SetString(reg::Root::kLocalMachine, class_key, L"DriverDate", L"3-5-2023"), 0u);
  ASSERT_EQ(reg::SetString(reg::Root::kLocalMachine, class_key, L"DriverVersion", L"31.0.101.4255"), 0u);

  // Adapters come in PCI address order and leave out the non-display device, so three of the four
  // devices are listed.
  const auto adapters = probes::EnumDisplayAdapters();
  ASSERT_EQ(adapters.size(), 3u);
  EXPECT_EQ(adapters[0].vendor, probes::kGpuVendorIntel);
  EXPECT_EQ(adapters[0].driver_version, L"31.0.101.4255");
  EXPECT_EQ(adapters[1].vendor, probes::kGpuVendorNvidia);
  EXPECT_EQ(adapters[2].vendor, probes::kGpuVendorOther);
  // Lines are joined by "\n" without a trailing one; an adapter without a date gets empty
  // parentheses, and an unknown one is named by its lower-case vendor:device IDs.
  EXPECT_EQ(probes::GetDisplayAdapterText(),
            L"Intel UHD Graphics 630(3-5-2023)\n"
            L"NVIDIA GeForce RTX 3060 Lite Hash Rate()\n"
            L"Unknown Display Adapter (1234:1111)()");

  FixtureMachine empty(scratch() + "/empty");
  empty.Enter();
  // A machine with no PCI devices gives an empty text.
  EXPECT_EQ(probes::GetDisplayAdapterText(), L"");
}

// A machine's adapters against an independent count of its PCI
// display-class devices (a fixture machine: the one running the tests may
// have no adapter at all).
TEST_F(GraphicInfoTest, DisplayAdaptersOfThisMachine) {
  FixtureMachine machine(scratch() + "/machine");
  TwoCardMachine(&machine);
  machine.Enter();
  size_t display = 0;
  std::error_code ec;
  // Counts display devices straight from sysfs by a class beginning with "0x03", independently of
  // the code under test.
  for (const auto& e : fs::directory_iterator(machine.root() + "/sys/bus/pci/devices", ec))
    if (ReadFileText(e.path().string() + "/class").rfind("0x03", 0) == 0) ++display;
  ASSERT_EQ(display, 2u);
  EXPECT_EQ(probes::EnumDisplayAdapters().size(), display);
  // The dxdiag path must find the same number of cards as the adapter listing.
  EXPECT_EQ(probes::QueryDxdiagCards(L"PelorisStore.exe").size(), display);
}

}  // namespace
