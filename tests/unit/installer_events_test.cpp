// Installer events: what each card, dialog, error and update reporter sends
// (the gate's sink replaced by a capture), the report gate's order and
// threads, the common parameters measured from fixture machines, and the
// security-software and virtual-disc probes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/environment.h"
#include "common/system_utils.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/system_programs.h"
#include "probes/analytics_probes.h"
#include "probes/cpu_probes.h"
#include "src/global_config.h"
#include "src/report/common_params.h"
#include "src/report/event_reporter.h"
#include "src/report/report.h"
#include "support/child_process.h"
#include "support/drive_fixture.h"
#include "support/machine_fixture.h"
#include "support/prefix_fixture.h"

namespace {

namespace reg = platform::reg;
using Params = report::Params;
using testing_support::FixtureCpu;
using testing_support::FixtureMachine;

// Registry key under HKLM where the probes write their results and where the debug switch is read;
// every registry case below reads or writes it.
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Quendar\\Peloris";
constexpr wchar_t kVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// One report as the replaced sink received it: the event code and its parameters, held by value so
// they outlive the reporter's call.
struct Captured {
  std::string code;
  Params params;
};

// Installs a fresh GlobalConfig as g_global_config and a capturing sink before each test; TearDown
// puts the previous pointer back, since config_ is destroyed with the fixture.
class InstallerEventsTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    Environment::Instance().Init(L"Peloris");
    const char* argv[] = {"PelorisInstaller.exe"};
    config_ = std::make_unique<GlobalConfig>(1, argv);
    // Kept so TearDown can restore it; otherwise g_global_config would point into a destroyed
    // config once this fixture is gone.
    previous_config_ = g_global_config;
    g_global_config = config_.get();
    ResetClientInstalledForTesting();
    // The sink may run on the gate's worker thread as well as the caller's, so each append takes
    // mutex_, as Take does.
    EventReporter::Instance().SetSinkForTesting([this](const std::string& code, const Params& p) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({code, p});
    });
  }
  void TearDown() override {
    g_global_config = previous_config_;
    // Undoes any FixtureMachine a test entered, so no fixture machine outlives its test.
    FixtureMachine::Leave();
    PrefixTest::TearDown();
  }

  // Swaps the captured list out under the lock: it returns every event since the last call and
  // leaves the list empty, which is how the loop below drops leftovers before each case.
  std::vector<Captured> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Captured> out;
    out.swap(events_);
    return out;
  }

  std::unique_ptr<GlobalConfig> config_;
  GlobalConfig* previous_config_ = nullptr;
  std::mutex mutex_;
  std::vector<Captured> events_;
};

// One reporter call and what it must send, element by element.
struct ReporterCase {
  const char* what;
  // Copied into config_->install_ui before the call; in the cases 0 gives the installer window's
  // cards and 1 the SDK window's, whose events carry page_id popup_sdk_install.
  int install_ui;
  std::function<void()> call;
  // An empty code means the call must send nothing; card and elements are then not checked.
  const char* code;
  // Empty means card_id is not checked, as for the self-update step, which must carry no card_id
  // at all.
  const char* card;
  // One event is expected per entry, in this order; an empty entry means that event's element_id
  // is not checked.
  std::vector<std::string> elements;
  Params expected;                  // keys every event carries with these values
  std::set<std::string> absent;     // keys no event carries
  // Keys this one element must carry; an absent key named here for this element is skipped for it,
  // so one element may carry what the others must not.
  std::map<std::string, Params> per_element = {};  // further keys of one element
};

TEST_F(InstallerEventsTest, ReportersSendTheirCardsElementsAndKeys) {
  // These values feed the common parameters every event is checked against in the loop: appid,
  // channel_id, from_source and exp_id.
  config_->setup_enabled = true;
  // With the desktop link off, the custom card's desktop_link_option carries setup=disable while
  // its other two options carry enable.
  config_->install.create_desktop_link = 0;
  config_->install.app_id = std::string("com.example.game");
  config_->install.channel_id = 3100;
  config_->report_data = "sdk_source";
  config_->experiment_id = "exp7";
  config_->elapsed_ticks = 123450000;  // 12345 ms
  // Exit code 7 is what every case expects as error_code.
  config_->SetExitCode(7);
  // These fields come back in the error event as detail_code_0 -3, error_message md5 and
  // current_component PelorisBox.
  config_->UpdateResult([](InstallResult& r) {
    r.detail_code_0 = -3;
    r.error_message = "md5";
    r.current_component = "PelorisBox";
  });

  // The cases run in order against the same config_; only install_ui changes between them.
  const std::vector<ReporterCase> cases = {
      {"start card: six elements, only the agreement with setup", 0,
       [] { report::ReportInstallStartCardImpression(true, true); }, "dt_imp", "install_start_card",
       {"close_btn", "mini_btn", "install_btn", "authorize_option", "terms_label", "expand_btn"},
       {{"page_id", "popup_install"}, {"legacy", "1"}},
       {"error_code", "duration_time"},
       {{"authorize_option", {{"setup", "enable"}}}}},
      {"installing card begins without a result", 0,
       [] { report::ReportInstallingCardImpression(true); }, "dt_imp", "installing_card",
       {"close_btn", "mini_btn", "feedback_icon", "feedback_label"},
       {{"page_id", "popup_install"}},
       {"error_code", "duration_time", "setup"}},
      {"installing card ends with the code and the time", 0,
       [] { report::ReportCardImpressionEnd({"installing_card", true}); }, "dt_imp_end",
       "installing_card", {"close_btn", "mini_btn", "feedback_icon", "feedback_label"},
       {{"error_code", "7"}, {"duration_time", "12345"}},
       {},
       {{"close_btn", {{"legacy", "0"}}}, {"mini_btn", {{"legacy", "0"}}}}},
      {"custom card: each option's switch", 0,
       [] { report::ReportCustomInstallCardImpression(true); }, "dt_imp", "custom_install_card",
       {"browse_btn", "start_menu_option", "desktop_link_option", "auto_start_option"},
       {},
       {"legacy"},
       {{"start_menu_option", {{"setup", "enable"}}},
        {"desktop_link_option", {{"setup", "disable"}}},
        {"auto_start_option", {{"setup", "enable"}}}}},
      {"complete card", 0, [] { report::ReportInstallCompleteCardImpression(true, false); }, "dt_imp",
       "install_complete_card", {"close_btn", "mini_btn", "complete_btn"}, {{"legacy", "0"}}, {}},
      {"an unknown card ends nothing", 0, [] { report::ReportCardImpressionEnd({"none_card", false}); },
       "", "", {}, {}, {}},
      {"feedback dialog buttons", 0,
       [] { report::ReportDialogImpression(true, "install_feedback_tip_card", "installing_card"); },
       "dt_imp", "install_feedback_tip_card", {"close_btn", "joinkx_btn", "forum_btn"},
       {{"source_card_id", "installing_card"}, {"error_code", "7"}}, {"duration_time"}},
      {"any other dialog's buttons", 0,
       [] { report::ReportDialogImpression(false, "quit_install_card", "none_card"); }, "dt_imp_end",
       "quit_install_card", {"close_btn", "confirm_btn", "cancel_btn"},
       {{"source_card_id", "none_card"}, {"error_code", "7"}}, {"duration_time"}},
      {"confirming the quit carries the time", 0,
       [] {
         // The caller's stale appid is expected to be replaced by the configured com.example.game.
         Params p{{"appid", "stale"}};
         report::ReportDialogClick("quit_install_card", "installing_card", "confirm_btn", p);
       },
       "dt_clck", "quit_install_card", {"confirm_btn"},
       {{"duration_time", "12345"}, {"appid", "com.example.game"}, {"source_card_id", "installing_card"}},
       {}},
      {"other dialog clicks do not", 0,
       [] {
         Params p;
         report::ReportDialogClick("quit_install_card", "installing_card", "cancel_btn", p);
       },
       "dt_clck", "quit_install_card", {"cancel_btn"}, {{"error_code", "7"}}, {"duration_time"}},
      {"a legacy click", 0, [] { report::ReportClickLegacy("install_start_card", "install_btn", true); },
       "dt_clck", "install_start_card", {"install_btn"}, {{"legacy", "1"}}, {}},
      {"the error event", 0, [] { report::ReportError(); }, "dt_error", "installing_card", {""},
       {{"error_code", "7"}, {"detail_code_0", "-3"}, {"detail_code_3", "0"}, {"error_message", "md5"},
        {"error_message_1", ""}, {"current_component", "PelorisBox"}, {"duration_time", "12345"}},
       {"element_id"}},
      {"the self-update step", 0, [] { report::ReportInstallerUpdate(1, false); }, "installer_update", "",
       {""}, {{"update_step", "1"}, {"result", "0"}}, {"page_id", "card_id"}},
      {"SDK start card", 1, [] { report::ReportSdkInstallStartCardImpression(true, false); }, "dt_imp",
       "install_start_card", {"confirm_btn", "cancel_btn", "authorize_option", "terms_label"},
       {{"page_id", "popup_sdk_install"}, {"legacy", "0"}}, {},
       {{"authorize_option", {{"setup", "enable"}}}}},
      {"SDK installing card ends", 1, [] { report::ReportCardImpressionEnd({"installing_card", false}); },
       "dt_imp_end", "installing_card", {"none_element"},
       {{"page_id", "popup_sdk_install"}, {"error_code", "7"}}, {}},
      {"the installer window's cards end nothing in the SDK window", 1,
       [] { report::ReportCardImpressionEnd({"custom_install_card", false}); }, "", "", {}, {}, {}},
  };

  for (const ReporterCase& c : cases) {
    SCOPED_TRACE(c.what);
    config_->install_ui = c.install_ui;
    // Drops anything sent before this call, so only the call's own events are counted.
    Take();
    c.call();
    const std::vector<Captured> events = Take();
    // For example the start card must send six events and the unknown card none, because its code
    // is empty.
    ASSERT_EQ(events.size(), c.code[0] == '\0' ? 0u : c.elements.size());
    for (size_t i = 0; i < events.size(); ++i) {
      const Params& p = events[i].params;
      EXPECT_EQ(events[i].code, c.code);
      if (!c.elements[i].empty()) {
        EXPECT_EQ(p.at("element_id"), c.elements[i]);
      }
      if (c.card[0] != '\0') {
        EXPECT_EQ(p.at("card_id"), c.card);
      }
      // The installer's common parameters, always.
      EXPECT_EQ(p.at("appid"), "com.example.game");
      // Numbers go out as decimal text: channel 3100 arrives as "3100".
      EXPECT_EQ(p.at("channel_id"), "3100");
      EXPECT_EQ(p.at("apptype"), "0");
      EXPECT_EQ(p.at("build_id"), "0");
      EXPECT_EQ(p.at("installer_version"), "1.0.0.0");
      EXPECT_EQ(p.at("from_source"), "sdk_source");
      EXPECT_EQ(p.at("new_install"), "1");
      EXPECT_EQ(p.at("exp_id"), "exp7");
      for (const auto& [key, value] : c.expected) EXPECT_EQ(p.count(key) ? p.at(key) : "<none>", value) << key;
      for (const std::string& key : c.absent) {
        // Skips a key that this element is allowed to carry by its per_element entry.
        if (c.per_element.count(c.elements[i]) && c.per_element.at(c.elements[i]).count(key)) continue;
        EXPECT_EQ(p.count(key), 0u) << key << " on " << c.elements[i];
      }
      const auto extra = c.per_element.find(c.elements[i]);
      if (extra != c.per_element.end()) {
        for (const auto& [key, value] : extra->second) EXPECT_EQ(p.at(key), value) << key;
      }
    }
  }
}

// --- The gate ---------------------------------------------------------------

// A sink that holds the first report until released and notes the thread
// of every report.
struct BlockingSink {
  std::mutex mutex;
  std::condition_variable cv;
  // Once set it stays true, so every later report passes straight through the sink.
  bool released = false;
  // Each report is recorded before it waits, so WaitForCount sees a report as soon as it enters
  // the sink.
  std::vector<std::pair<std::string, std::thread::id>> seen;

  void operator()(const std::string& code) {
    std::unique_lock<std::mutex> lock(mutex);
    seen.emplace_back(code, std::this_thread::get_id());
    // Wakes WaitForCount, which waits on the same condition variable.
    cv.notify_all();
    cv.wait(lock, [this] { return released; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cv.notify_all();
  }
  bool WaitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    // The 20-second bound turns a stuck gate into a false result and a failed assertion instead of
    // a hung test.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= n; });
  }
};

TEST(ReportGate, FirstEventsLeaveFromTheWorkerInOrderThenTheCallersThread) {
  BlockingSink sink;
  // The sink ignores the parameters; only the code and the thread are recorded.
  EventReporter gate([&sink](const std::string& code, const Params&) { sink(code); });
  const std::thread::id caller = std::this_thread::get_id();

  // The sink holds the first event, yet the caller goes on.
  gate.Report("first", {});
  // The worker is now held inside the sink with "first", yet Report has already returned to the
  // caller.
  ASSERT_TRUE(sink.WaitForCount(1));
  gate.Report("second", {});
  gate.Report("third", {});
  // While the worker is held, the gate stays closed, so "second" and "third" are queued behind
  // "first".
  EXPECT_FALSE(gate.gate_open());
  sink.Release();
  // Releasing lets the worker hand the queued reports to the sink in the order they came.
  ASSERT_TRUE(sink.WaitForCount(3));
  while (!gate.gate_open()) std::this_thread::yield();

  // With the gate open, Report calls the sink on the caller's thread before returning, so the
  // count is already four without any wait.
  gate.Report("fourth", {});
  ASSERT_EQ(sink.seen.size(), 4u);
  const std::vector<std::string> order = {"first", "second", "third", "fourth"};
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(sink.seen[i].first, order[i]);
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(sink.seen[i].second, caller) << order[i];
  EXPECT_EQ(sink.seen[3].second, caller);

  // After shut-down nothing goes out.
  gate.Shutdown();
  // After Shutdown the report is discarded and the sink is never called.
  gate.Report("late", {});
  EXPECT_EQ(sink.seen.size(), 4u);
}

TEST(ReportGate, ShutDownDropsWhatTheWorkerCouldNotHandOver) {
  BlockingSink sink;
  // The 50 ms is how long Shutdown waits for the worker to finish before it drops what is still
  // queued.
  EventReporter gate([&sink](const std::string& code, const Params&) { sink(code); },
                     std::chrono::milliseconds(50));
  gate.Report("held", {});
  ASSERT_TRUE(sink.WaitForCount(1));
  gate.Report("queued", {});
  gate.Report("queued too", {});
  // The worker stays in the sink past shut-down's wait: the queue is
  // dropped, then the worker (released here) is joined.
  std::thread shut([&] { gate.Shutdown(); });
  while (gate.dropped() == 0) std::this_thread::yield();
  sink.Release();
  shut.join();
  // Exactly the two queued reports are counted as dropped; "held" was already inside the sink.
  EXPECT_EQ(gate.dropped(), 2u);
  ASSERT_EQ(sink.seen.size(), 1u);
  // The gate never opened, because the worker never finished handing over its queue.
  EXPECT_FALSE(gate.gate_open());
}

// A report on a caller's thread (the gate open) that is in the sink when
// Shutdown starts: Shutdown returns only once it has left the sink, or at
// the end of its wait.
TEST(ReportGate, ShutDownWaitsForAReportOnACallersThread) {
  struct Case {
    std::chrono::milliseconds drain_wait;
    bool waits;
  } cases[] = {{std::chrono::seconds(20), true}, {std::chrono::milliseconds(50), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drain_wait.count());
    std::mutex mutex;
    std::condition_variable cv;
    bool holding = false, released = false, finished = false;
    EventReporter gate(
        [&](const std::string& code, const Params&) {
          // Only "held" blocks, so "first" passes through the worker and the gate opens.
          if (code != "held") return;
          std::unique_lock<std::mutex> lock(mutex);
          holding = true;
          cv.notify_all();
          cv.wait(lock, [&] { return released; });
          finished = true;
        },
        c.drain_wait);
    gate.Report("first", {});
    while (!gate.gate_open()) std::this_thread::yield();
    // Sent from a thread of its own with the gate open, so the sink runs on that thread and blocks
    // it, not the worker.
    std::thread caller([&] { gate.Report("held", {}); });
    {
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return holding; }));
    }
    std::mutex shut_mutex;
    std::condition_variable shut_cv;
    bool shut_returned = false;
    std::thread shut([&] {
      gate.Shutdown();
      std::lock_guard<std::mutex> lock(shut_mutex);
      shut_returned = true;
      shut_cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(shut_mutex);
      // Expects false (no return within 1 s) when Shutdown must wait, and true when its short wait
      // lets it return early.
      EXPECT_EQ(shut_cv.wait_for(lock, std::chrono::seconds(c.waits ? 1 : 20), [&] { return shut_returned; }),
                !c.waits);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Releasing the held report lets the blocked Shutdown return in the waiting case.
      released = true;
      cv.notify_all();
    }
    shut.join();
    caller.join();
    // The held report leaves the sink in both cases; a Shutdown that gives up early does not cut
    // it short.
    EXPECT_TRUE(finished);
  }
}

// A program that reports and leaves ends cleanly: the worker, and reports
// that detached threads were handing to the client, end before the exit
// handlers tear down what events are packed with.  (Without that, about one
// run in twenty crashed in each case.)
TEST_F(InstallerEventsTest, LeavingEndsCleanly) {
  // Each case's last argument names it in the trace; "detached" adds reports from detached threads
  // to the plain report-and-exit run.
  const std::vector<std::vector<std::string>> cases = {{"20"}, {"20", "detached"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    // Forty runs per case make a failure that shows in only a small share of runs likely to appear
    // at least once.
    for (int run = 0; run < 40; ++run) {
      const auto result = testing_support::RunChild(testing_support::BuiltProgram("tests/helpers/report_then_exit"),
                                                    args, testing_support::WithEnv({{"PELORIS_PREFIX", prefix()}}));
      ASSERT_EQ(result.exit_code, 0) << "run " << run << ": " << result.output;
    }
  }
}

// --- Common parameters -------------------------------------------------------

TEST_F(InstallerEventsTest, InstructionMaskFromTheProcessorsFlags) {
  struct Case {
    const char* flags;
    uint32_t mask;
  } cases[] = {
      {"fpu avx avx2 aes", 111},
      {"fpu avx avx2 aes movbe", 1111},
      {"fpu movbe", 1000},
      {"fpu", 0},
  };
  // The cases show movbe alone giving 1000 and avx, avx2 and aes together giving 111, each flag in
  // a decimal place of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // A directory per case, named by its mask, so no case sees another's machine.
    FixtureMachine machine(scratch() + "/cpu" + std::to_string(c.mask));
    machine.SetCpu(FixtureCpu{"GenuineIntel", 13, "Fixture CPU", c.flags});
    machine.Enter();
    EXPECT_EQ(param::CpuSpecialInstructionMask(), c.mask);
  }
}

TEST_F(InstallerEventsTest, MemoryFallsBackToTheTotalRoundedUp) {
  FixtureMachine machine(scratch() + "/mem");
  std::filesystem::create_directories(machine.root() + "/proc");
  // 8912896 kB divided by 1048576 kB per GiB gives 8.5 GiB.
  testing_support::WriteFileText(machine.root() + "/proc/meminfo",
                                 "MemTotal:        8912896 kB\nMemFree: 1024 kB\n");  // 8.5 GiB
  machine.Enter();
  // 8.5 GiB is rounded up to 9, not down to 8.
  EXPECT_EQ(utils::GetPhysicalMemoryGiB(), 9);
}

TEST_F(InstallerEventsTest, DebugSwitchOnlyAsQwordOne) {
  struct Case {
    const char* what;
    std::function<void()> set;
    bool debug;
  } cases[] = {
      {"missing", [] {}, false},
      {"REG_DWORD 1", [] { reg::SetDword(reg::Root::kLocalMachine, kProductKey, L"DEV_enable_vireon_debug", 1); },
       false},
      {"REG_QWORD 2", [] { reg::SetQword(reg::Root::kLocalMachine, kProductKey, L"DEV_enable_vireon_debug", 2); },
       false},
      {"REG_QWORD 1", [] { reg::SetQword(reg::Root::kLocalMachine, kProductKey, L"DEV_enable_vireon_debug", 1); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case writes the same value name, so each case replaces the one before; "missing" runs
    // first, while nothing is written yet.
    c.set();
    // A fresh config per case, so one case's debug flag cannot carry into the next.
    VireonConfig config;
    config.uninit_timeout_ms = 77;
    param::InitSdkConfig(config);
    EXPECT_EQ(config.debug, c.debug);
    // The app key comes out the same whatever the debug switch holds.
    EXPECT_EQ(config.app_key, "8KME2ADG257VSGER");
    EXPECT_EQ(config.uninit_timeout_ms, 77);  // the caller's value stays
    EXPECT_FALSE(config.db_path.empty());
  }
}

TEST_F(InstallerEventsTest, ProbeJobWritesTheVirtualisationStateExceptOnWindows7) {
  // The system programs must install with status 0 before the probe can run them.
  ASSERT_EQ(platform::InstallSystemPrograms(), 0u);
  FixtureMachine machine(scratch() + "/hv");
  // The hypervisor flag is what the 10.0 case expects to make both states 1.
  machine.SetCpu(FixtureCpu{"GenuineIntel", 13, "Fixture CPU", "fpu hypervisor"});
  machine.Enter();

  struct Case {
    const wchar_t* version;
    std::optional<uint64_t> hyperv;
    std::optional<uint64_t> vt;
  } cases[] = {
      // A hypervisor makes VT usable even without firmware virtualisation.
      {L"10.0", 1, 1},
      {L"6.1", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.version));
    // Clears what the CPU probes measured, so each case measures again.
    probes::ResetCpuProbesForTesting();
    // Removes earlier results and the numeric version values, so only the CurrentVersion string
    // written below decides the version.
    reg::DeleteValue(reg::Root::kLocalMachine, kProductKey, L"HyperVState");
    reg::DeleteValue(reg::Root::kLocalMachine, kProductKey, L"VtState");
    reg::DeleteValue(reg::Root::kLocalMachine, kVersionKey, L"CurrentMajorVersionNumber");
    reg::DeleteValue(reg::Root::kLocalMachine, kVersionKey, L"CurrentMinorVersionNumber");
    ASSERT_EQ(reg::SetString(reg::Root::kLocalMachine, kVersionKey, L"CurrentVersion", c.version), 0u);
    // A signal that is never stopped, so every step of the probe runs.
    param::ProbeJobSignal signal;
    param::MeasureHyperVState(signal);
    EXPECT_EQ(reg::GetQword(reg::Root::kLocalMachine, kProductKey, L"HyperVState"), c.hyperv);
    EXPECT_EQ(reg::GetQword(reg::Root::kLocalMachine, kProductKey, L"VtState"), c.vt);
  }

  // A stop before the start delay ends skips every step.
  reg::DeleteValue(reg::Root::kLocalMachine, kVersionKey, L"CurrentVersion");
  param::ProbeJobSignal stopped;
  // Stopped before the probe starts, so none of its steps runs.
  stopped.Stop();
  param::MeasureHyperVState(stopped);
  // The loop's last case (6.1) left HyperVState absent, so absence here shows the stopped probe
  // wrote nothing.
  EXPECT_EQ(reg::GetQword(reg::Root::kLocalMachine, kProductKey, L"HyperVState"), std::nullopt);
}

TEST_F(InstallerEventsTest, VolatileGettersReadTheRegistryAsItStands) {
  VireonClient::ParamGetters getters;
  param::InitVolatileParams(getters);
  // The getters read the registry on each call, so changes made below show without building them
  // again.
  EXPECT_EQ(getters.at("client_type")(), "");  // -1: not set
  // 0 is a client type (a box and an image installed), not "not set".
  for (const auto& [type, text] : {std::pair<int32_t, const char*>{0, "0"}, {1, "1"}}) {
    // 0 and 1 must both come back as their text; only the unset -1 reads as empty.
    ASSERT_TRUE(Environment::Instance().SetClientType(type));
    EXPECT_EQ(getters.at("client_type")(), text) << type;
  }
  EXPECT_EQ(getters.at("hyperv_enable")(), "");
  ASSERT_EQ(reg::SetDword(reg::Root::kLocalMachine, kProductKey, L"HyperVState", 1), 0u);
  EXPECT_EQ(getters.at("hyperv_enable")(), "");  // not a REG_QWORD
  ASSERT_EQ(reg::SetQword(reg::Root::kLocalMachine, kProductKey, L"VtState", ~uint64_t{0}), 0u);
  // An all-ones QWORD is read as signed and comes back as "-1".
  EXPECT_EQ(getters.at("vt_enable")(), "-1");
  EXPECT_EQ(getters.at("region")(), "CN");
  EXPECT_EQ(getters.at("main_version")(), "1.0.0.0");
}

// --- Security-software and virtual-disc probes -------------------------------

std::vector<std::wstring> g_products;

TEST_F(InstallerEventsTest, SecuritySoftwareWeights) {
  struct Case {
    std::vector<std::wstring> names;
    int64_t sum;
  } cases[] = {
      {{L"360 Total Security", L"火绒安全软件"}, 10010},
      {{L"360 Total Security", L"360杀毒"}, 10},
      {{L"Windows Defender"}, 0},
      {{}, 0},
      {{L"金山毒霸", L"瑞星杀毒", L"机盾卫士"}, 1101},
  };
  // Names no weight is given for count 0, as the Windows Defender case shows, and an empty list
  // sums to 0.
  for (const Case& c : cases) EXPECT_EQ(probes::SecuritySoftwareWeights(c.names), c.sum);

  // The probe writes its sum, 0 included; the installer's getter never
  // probes and reads the registry until a value is there.
  probes::ResetAnalyticsProbesForTesting();
  // Nothing probed or written yet, and the getter does not probe, so it reads 0.
  EXPECT_EQ(probes::GetSecuritySoftwareType(), 0);
  g_products = {L"Windows Defender"};
  // g_products is a global so that the query lambda needs no capture; each probe below sees the
  // list set just before it.
  probes::SetAntiVirusQueryForTesting([] { return g_products; });
  probes::ProbeSecuritySoftwareType();
  // A sum of 0 is still written as a QWORD, not left absent.
  EXPECT_EQ(reg::GetQword(reg::Root::kLocalMachine, kProductKey, L"SecuritySoftwareType"), 0u);
  g_products = {L"360 Total Security", L"火绒安全软件"};
  probes::ProbeSecuritySoftwareType();
  // The query is restored before the getter, which reads the 10010 the second probe wrote instead
  // of probing again.
  probes::SetAntiVirusQueryForTesting(nullptr);
  EXPECT_EQ(probes::GetSecuritySoftwareType(), 10010);
}

TEST_F(InstallerEventsTest, VirtualDiscOnASolidStateLetter) {
  struct Case {
    const char* what;
    uint32_t ssd;
    int64_t expected;
  } cases[] = {
      {"no solid-state disk", 0, 0},
      {"the image folder on the solid-state C:", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Describes drive C with its solid-state flag set or cleared as the case asks, then probes it.
    testing_support::DescribeDrive(prefix(), scratch(), testing_support::Drive('C').Ssd(c.ssd));
    probes::ProbeVdiImageDiscType();
    // The probe writes 0 as well as 1, so both cases expect a value to be present.
    EXPECT_EQ(reg::GetQword(reg::Root::kLocalMachine, kProductKey, L"VDIImageDiscType"),
              static_cast<uint64_t>(c.expected));
  }
}

}  // namespace
