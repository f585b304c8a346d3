// The install engine with scripted stages: the states of a run, the failure
// exit, user control, the front end's control matching, the IPC handler
// bodies and the status record.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "common/environment.h"
#include "platform/registry.h"
#include "support/engine_fixture.h"

namespace {

using nlohmann::json;
using testing_support::EngineTest;
using testing_support::RecordingFrontEnd;
using testing_support::ScriptedInstall;
using testing_support::StageScript;
namespace reg = platform::reg;

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Quendar\\Peloris";

// Fixture for every test below: it adds a fresh recording front end on top of EngineTest's config,
// log capture and install-state rows, and offers helpers to attach a scripted engine and to write
// or probe the product key.
class InstallEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A new front end for each test means the states, infos and controls it records start empty.
    front_ = std::make_shared<RecordingFrontEnd>();
  }
  void TearDown() override {
    // The fixture's reference to the front end is dropped before the base fixture's teardown runs.
    front_.reset();
    EngineTest::TearDown();
  }

  // The returned pointer lets a test step the engine's gates and read its state and control; the
  // helper is given front_, so the engine reports to this test's front end.
  ScriptedInstall* Attach(const StageScript& script) { return testing_support::AttachScripted(front_, script); }
  // Both hives hold a value under the product key.
  void WriteProductKeys() {
    for (auto root : {reg::Root::kLocalMachine, reg::Root::kCurrentUser}) {
      // ASSERT inside a void helper returns only from the helper, so a failed write lets the test
      // go on with a key missing.
      ASSERT_TRUE(utils::RegWriteString(root, kProductKey, L"InstallPath", L"C:\\x"));
    }
  }
  // The key is opened with false as the last argument, and only a zero result counts as the key
  // being present.
  static bool KeyExists(reg::Root root) { return reg::OpenKey(root, kProductKey, false) == 0; }

  std::shared_ptr<RecordingFrontEnd> front_;
};

// --- The road of a run ------------------------------------------------------

struct RunCase {
  const char* name;
  int32_t action;
  StageScript script;
  // Repeats matter: a full run reports state 3 twice and state 6 twice, and the list is compared
  // whole and in order.
  std::vector<int32_t> states;  // as the front end saw them
  // Compared with config().exit_code() after the run, not with Run's return value.
  int32_t result;
  // Whether the product key survives in both hives once the run is over.
  bool keys_kept;
  // Null means no row may exist at all, as in the case whose action is 7.
  const char* last_status;  // the package's row in install_states.db
};
// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class InstallEngineRunTest : public InstallEngineTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(InstallEngineRunTest, RunWalksItsStates) {
  const RunCase& c = GetParam();
  config().install_action = c.action;
  config().install.app_id = "com.quendar.game";
  config().sdk_product = "sdkA";
  // The keys are written before the run so the test can tell whether the run removed them.
  WriteProductKeys();
  ScriptedInstall* engine = Attach(c.script);
  front_->Exec();
  EXPECT_EQ(front_->states(), c.states);
  // The engine's own final state must be the last one the front end was told.
  EXPECT_EQ(engine->state(), c.states.back());
  EXPECT_EQ(config().exit_code(), c.result);
  EXPECT_EQ(KeyExists(reg::Root::kLocalMachine), c.keys_kept);
  EXPECT_EQ(KeyExists(reg::Root::kCurrentUser), c.keys_kept);
  EXPECT_GT(config().start_ticks, 0u);
  const auto rows = testing_support::InstallStateRows();
  // A download-only run keeps its row under a name built from the sdk product, "sdkA" here; every
  // other action uses the app id.
  const std::string package =
      c.action == InstallAction::kDownloadOnly ? "com.zevududa.install.sdkA" : "com.quendar.game";
  if (c.last_status) {
    // Exactly one row: the run must not leave rows under any other package name.
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows.count(package), 1u);
    EXPECT_EQ(rows.at(package)["status"], c.last_status);
  } else {
    EXPECT_TRUE(rows.empty());
  }
  const std::string log = log_capture().Take();
  // Only failing runs are checked for the [BadExit] line; successful ones are not checked for its
  // absence.
  if (c.result != 0) {
    EXPECT_NE(log.find("[BadExit]: "), std::string::npos) << log;
  }
}

// A failing run ends in state 100 with the failing stage's code as its result, and the row's
// status shows where it failed: "error" after the download, "InstallError" after the install.
const RunCase kInstallEngineRunTestCases[] = {
    {"full run", InstallAction::kDownloadAndInstall, {}, {1, 3, 3, 5, 6, 6, 7, 8}, 0, true, "Installed"},
    {"download only", InstallAction::kDownloadOnly, {}, {1, 3, 3, 8}, 0, true, "complete"},
    {"install only", InstallAction::kInstallOnly, {}, {1, 5, 6, 6, 7, 8}, 0, true, "Installed"},
    {"other action", 7, {}, {1, 8}, 0, true, nullptr},
    {"download fails", InstallAction::kDownloadAndInstall, testing_support::FailingStages(kInstMd5Mismatch, {}), {1, 3, 3, 100},
     kInstMd5Mismatch, false, "error"},
    {"install fails", InstallAction::kDownloadAndInstall, testing_support::FailingStages({}, kInstSetupFail), {1, 3, 3, 5, 100},
     kInstSetupFail, false, "InstallError"},
    // The cache held no update info: no code stored, yet the run fails.
    {"install only without update info", InstallAction::kInstallOnly, testing_support::FailingStages({}, 0), {1, 5, 100},
     kInstCompInfoUnusable, false, "InstallError"},
    // A download-only run stopped by a full run must not remove what the
    // full run wrote.
    {"download only fails", InstallAction::kDownloadOnly, testing_support::FailingStages(kInstDownloadFail, {}), {1, 3, 3, 100},
     kInstDownloadFail, true, "error"},
};
// The empty first argument gives the instantiation no prefix; each case is named from its name
// field through ParamName.
INSTANTIATE_TEST_SUITE_P(, InstallEngineRunTest, ::testing::ValuesIn(kInstallEngineRunTestCases),
                         [](const auto& info) { return testing_support::ParamName(info.param.name); });

TEST_F(InstallEngineTest, NotificationsCarryTheirFields) {
  StageScript script;
  script.chunks = 2;
  // Four components make four install steps, which the percent check below relies on.
  script.components = 4;
  Attach(script);
  front_->Exec();
  for (const InstallNotifyInfo& info : front_->infos()) {
    SCOPED_TRACE(info.state);
    switch (info.state) {
      case kStateDownloading:
        EXPECT_EQ(info.type, ComponentType::kClient);
        EXPECT_TRUE(info.percent.has_value());
        // Download notifications carry a percent but never a count.
        EXPECT_FALSE(info.count.has_value());
        break;
      case kStateInstalling:
        EXPECT_EQ(info.type, ComponentType::kClient);
        // Install notifications carry the component count, 4 here.
        EXPECT_EQ(info.count, 4u);
        break;
      default:
        // Every other state carries none of the three optional fields.
        EXPECT_FALSE(info.type || info.percent || info.count);
    }
  }
  std::vector<double> percents;
  for (const auto& info : front_->infos()) {
    if (info.state == kStateInstalling) percents.push_back(*info.percent);
  }
  // Each of the four components adds 100 / 4 = 25, so the percents go 25, 50, 75, 100.
  EXPECT_EQ(percents, (std::vector<double>{25, 50, 75, 100}));
  EXPECT_EQ(config().exit_code(), 0);
}

TEST_F(InstallEngineTest, WithoutTheFrontEndTheRunGoesOn) {
  auto engine = std::make_unique<ScriptedInstall>(front_, StageScript{});
  // The engine's only link to the front end is now empty, so there is no one to notify.
  front_.reset();  // the weak reference is empty now
  // Run is called directly here, and it must still finish with success.
  EXPECT_EQ(engine->Run(), kInstSuccess);
  EXPECT_EQ(engine->state(), kStateFinished);
}

// --- User control -----------------------------------------------------------

TEST_F(InstallEngineTest, PauseHoldsTheNextTransferUntilResume) {
  StageScript script;
  // A gated script holds the engine at each transfer until the test calls Step.
  script.gated = true;
  ScriptedInstall* engine = Attach(script);
  ASSERT_TRUE(front_->Start());
  ASSERT_TRUE(engine->WaitAtGate(1));
  engine->Pause();
  EXPECT_EQ(engine->user_control(), kUserPaused);
  // This test sets no app id, so the row sits under the empty key.
  EXPECT_EQ(testing_support::InstallStateRows()[""]["status"], "paused");
  engine->Step();  // the transfer in flight ends; the next one waits
  // While paused, the wait for the second gate must time out after 300 ms.
  EXPECT_FALSE(engine->WaitAtGate(2, std::chrono::milliseconds(300)));
  engine->Resume();
  EXPECT_EQ(engine->user_control(), kUserRunning);
  ASSERT_TRUE(engine->WaitAtGate(2));
  engine->Step();
  ASSERT_TRUE(front_->WaitForState(kStateFinished));
  front_->Stop();
  // Pausing and resuming add no states: the sequence matches a plain full run.
  EXPECT_EQ(front_->states(), (std::vector<int32_t>{1, 3, 3, 5, 6, 6, 7, 8}));
  EXPECT_EQ(config().exit_code(), 0);
}

struct StopCase {
  const char* name;
  bool paused_first;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class InstallEngineStopTest : public InstallEngineTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(InstallEngineStopTest, StopEndsTheRunAsRemoved) {
  const StopCase& c = GetParam();
  WriteProductKeys();
  StageScript script;
  script.gated = true;
  ScriptedInstall* engine = Attach(script);
  ASSERT_TRUE(front_->Start());
  ASSERT_TRUE(engine->WaitAtGate(1));
  if (c.paused_first) {
    engine->Pause();
    // The first transfer ends, and the paused engine is now held before the second.
    engine->Step();  // now held before the second transfer
  }
  front_->Stop();  // returns once the run has returned
  EXPECT_TRUE(front_->stopping());
  EXPECT_EQ(engine->state(), kStateRemoved);
  EXPECT_EQ(front_->states().back(), kStateRemoved);
  // A stop counts as a failure with its own code, kInstUserStop.
  EXPECT_EQ(config().exit_code(), kInstUserStop);
  EXPECT_EQ(testing_support::InstallStateRows()[""]["status"], "removed");
  EXPECT_FALSE(KeyExists(reg::Root::kLocalMachine));
  // A stopped run removes the product key from both hives, as a failed full run does.
  EXPECT_FALSE(KeyExists(reg::Root::kCurrentUser));
  // A zero timeout checks that the engine never reached the second transfer.
  EXPECT_FALSE(engine->WaitAtGate(2, std::chrono::milliseconds(0)));
}

const StopCase kInstallEngineStopTestCases[] = {{"during a transfer", false}, {"while paused", true}};
INSTANTIATE_TEST_SUITE_P(, InstallEngineStopTest, ::testing::ValuesIn(kInstallEngineStopTestCases),
                         [](const auto& info) { return testing_support::ParamName(info.param.name); });

TEST_F(InstallEngineTest, StopIsFinal) {
  StageScript script;
  script.gated = true;
  ScriptedInstall* engine = Attach(script);
  ASSERT_TRUE(front_->Start());
  ASSERT_TRUE(engine->WaitAtGate(1));
  front_->Stop();
  // None of these may change the control or hang.
  engine->Pause();
  // Pause after a stop must not write "paused" over the "removed" row.
  EXPECT_EQ(testing_support::InstallStateRows()[""]["status"], "removed");
  EXPECT_EQ(engine->user_control(), kUserStopped);
  engine->Resume();
  EXPECT_EQ(engine->user_control(), kUserStopped);
  // A second Stop must return at once and leave the control unchanged.
  front_->Stop();
  EXPECT_EQ(engine->user_control(), kUserStopped);
  EXPECT_EQ(front_->states().back(), kStateRemoved);
  const std::string log = log_capture().Take();
  EXPECT_NE(log.find("pause after stop ignored"), std::string::npos);
  EXPECT_NE(log.find("resume after stop ignored"), std::string::npos);
}

// Pause and resume act only while a run is in progress: before it (a front
// end whose client is installed never runs the engine) and after its final
// state they must not write "paused" over the package's row.
TEST_F(InstallEngineTest, PauseOutsideARunChangesNothing) {
  // No gate here: without a run in progress, nothing waits.
  ScriptedInstall* engine = Attach({});
  engine->Pause();
  EXPECT_TRUE(testing_support::InstallStateRows().empty());
  // The ignored pause leaves the control at running as well as leaving the rows untouched.
  EXPECT_EQ(engine->user_control(), kUserRunning);
  // The run alone, without the front end's stop that follows it.
  ASSERT_EQ(engine->Run(), kInstSuccess);
  ASSERT_EQ(front_->states().back(), kStateFinished);
  engine->Pause();
  engine->Resume();
  // The row keeps the status the finished run wrote.
  EXPECT_EQ(testing_support::InstallStateRows()[""]["status"], "Installed");
  EXPECT_EQ(engine->user_control(), kUserRunning);
  const std::string log = log_capture().Take();
  EXPECT_NE(log.find("pause outside a run ignored"), std::string::npos) << log;
  EXPECT_NE(log.find("resume outside a run ignored"), std::string::npos) << log;
}

TEST_F(InstallEngineTest, StopsFromTwoThreadsBothWaitForTheRun) {
  StageScript script;
  script.gated = true;
  ScriptedInstall* engine = Attach(script);
  ASSERT_TRUE(front_->Start());
  ASSERT_TRUE(engine->WaitAtGate(1));
  // Minus one marks a slot that a thread never filled.
  std::vector<int32_t> seen(2, -1);
  std::thread other([&] {
    front_->Stop();
    seen[0] = engine->state();
  });
  front_->Stop();
  seen[1] = engine->state();
  other.join();
  // Both callers see kStateRemoved, so neither Stop returned before the run had ended.
  EXPECT_EQ(seen, (std::vector<int32_t>{kStateRemoved, kStateRemoved}));
}

// --- The front end's control matching ----------------------------------------

// An engine that only counts the controls it gets.
class CountingEngine : public InstallImpl {
 public:
  // An empty weak pointer: this engine has no front end to notify.
  CountingEngine() : InstallImpl(std::weak_ptr<IInstallNotify>()) {}
  InstErrorCode Run() override { return kInstSuccess; }
  void Stop() override { ++stops; }
  void Pause() override { ++pauses; }
  void Resume() override { ++resumes; }
  // The counters are atomic, so a count may also be read from another thread.
  std::atomic<int> stops{0}, pauses{0}, resumes{0};
};

TEST_F(InstallEngineTest, ControlAppliesOnlyToThisRun) {
  struct CtrlCase {
    const char* name;
    std::string config_app_id;
    std::string config_sdk;
    InstallCtrl ctrl;
    int pauses, resumes, stops;
  };
  const std::string app = "com.quendar.game";
  // A control acts only when both its app id and its source equal the config's, compared byte for
  // byte; an absent id matches only an empty config value, and an unknown code does nothing.
  const CtrlCase cases[] = {
      {"pause", app, "sdkA", {kCtrlPause, app, std::string("sdkA")}, 1, 0, 0},
      {"resume", app, "sdkA", {kCtrlResume, app, std::string("sdkA")}, 0, 1, 0},
      {"stop", app, "sdkA", {kCtrlStop, app, std::string("sdkA")}, 0, 0, 1},
      {"another source", app, "sdkA", {kCtrlPause, app, std::string("sdkB")}, 0, 0, 0},
      {"another app", app, "sdkA", {kCtrlPause, std::string("com.other"), std::string("sdkA")}, 0, 0, 0},
      {"absent ids match empty ones", "", "", {kCtrlPause, {}, {}}, 1, 0, 0},
      {"absent source is not sdkA", app, "sdkA", {kCtrlPause, app, {}}, 0, 0, 0},
      {"ids compared byte for byte", app, "sdkA", {kCtrlPause, app, std::string("SDKA")}, 0, 0, 0},
      {"unknown code", app, "sdkA", {7, app, std::string("sdkA")}, 0, 0, 0},
  };
  for (const CtrlCase& c : cases) {
    SCOPED_TRACE(c.name);
    config().install.app_id = c.config_app_id;
    config().sdk_product = c.config_sdk;
    auto front = std::make_shared<RecordingFrontEnd>();
    auto engine = std::make_unique<CountingEngine>();
    CountingEngine* counts = engine.get();
    // The front end takes ownership of the engine; counts keeps a raw pointer for reading
    // afterwards.
    front->SetEngine(std::move(engine));
    front->OnUserInstallCtrl(c.ctrl);
    EXPECT_EQ(counts->pauses, c.pauses);
    EXPECT_EQ(counts->resumes, c.resumes);
    EXPECT_EQ(counts->stops, c.stops);
    // Only a matching stop marks the front end as stopping.
    EXPECT_EQ(front->stopping(), c.stops == 1);
  }
  // Without an engine nothing happens.
  auto bare = std::make_shared<RecordingFrontEnd>();
  // Even a stop whose empty ids match the config does nothing without an engine.
  bare->OnUserInstallCtrl(InstallCtrl{kCtrlStop, {}, {}});
  EXPECT_FALSE(bare->stopping());
}

// --- The IPC handler bodies ---------------------------------------------------

TEST_F(InstallEngineTest, AppStateMessages) {
  struct AppCase {
    const char* data;
    bool passed;
    int32_t app_type;
    const char* engine_name;
  };
  // A message passes only as an object with a string progress and a boolean is_installing_engine;
  // app_type must be a number if present and defaults to 0, and engine_name defaults to empty.
  const AppCase cases[] = {
      {R"({"app_id":"a","state":"app_installing","progress":"12.5","is_installing_engine":false})", true, 0, ""},
      {R"({"app_id":"a","state":"s","progress":"1","is_installing_engine":true,"app_type":3,"engine_name":"e"})",
       true, 3, "e"},
      {R"({"app_id":"a","state":"s","progress":"1"})", false, 0, ""},
      {R"({"app_id":"a","state":"s","progress":1,"is_installing_engine":true})", false, 0, ""},
      {R"({"app_id":"a","state":"s","progress":"1","is_installing_engine":"yes"})", false, 0, ""},
      {R"({"app_id":"a","state":"s","progress":"1","is_installing_engine":true,"app_type":"3"})", false, 0, ""},
      {R"(["not","an","object"])", false, 0, ""},
      {"null", false, 0, ""},
  };
  for (const AppCase& c : cases) {
    SCOPED_TRACE(c.data);
    auto front = std::make_shared<RecordingFrontEnd>();
    // The handler returns whether the message parsed, and records a state only when it did.
    EXPECT_EQ(HandleAppInstallStateMessage(*front, json::parse(c.data)), c.passed);
    const std::string log = log_capture().Take();
    if (c.passed) {
      ASSERT_EQ(front->app_states().size(), 1u);
      EXPECT_EQ(front->app_states()[0].app_type, c.app_type);
      EXPECT_EQ(front->app_states()[0].engine_name, c.engine_name);
      EXPECT_EQ(log.find("Json parse error"), std::string::npos);
    } else {
      EXPECT_TRUE(front->app_states().empty());
      // Every rejected message logs this fixed prefix, whichever field was wrong.
      EXPECT_NE(log.find("[operator ()]: Json parse error, please check InstallerAppInstallState, "),
                std::string::npos)
          << log;
    }
  }
}

TEST_F(InstallEngineTest, ControlMessages) {
  struct CtrlMessageCase {
    const char* data;
    bool passed;
    int32_t code;
    std::optional<std::string> app_id;
    std::optional<std::string> source;
  };
  // code must be a number, and a number outside the int32 range, such as 1e30 or -5000000000, is
  // taken as -1; app_id and source are optional but must be strings; an unknown code such as 9
  // still parses.
  const CtrlMessageCase cases[] = {
      {R"({"code":1})", true, 1, {}, {}},
      {R"({"code":2,"app_id":"x","source":"s"})", true, 2, "x", "s"},
      {R"({"code":9})", true, 9, {}, {}},
      {R"({"code":1e30})", true, -1, {}, {}},
      {R"({"code":-5000000000})", true, -1, {}, {}},
      {R"({"code":"1"})", false, 0, {}, {}},
      {R"({"code":true})", false, 0, {}, {}},
      {R"({"app_id":"x"})", false, 0, {}, {}},
      {R"({"code":1,"app_id":5})", false, 0, {}, {}},
      {R"("code")", false, 0, {}, {}},
  };
  for (const CtrlMessageCase& c : cases) {
    SCOPED_TRACE(c.data);
    auto front = std::make_shared<RecordingFrontEnd>();
    // Parsing only records the control here; matching it against the run happens in
    // OnUserInstallCtrl.
    EXPECT_EQ(HandleInstallCtrlMessage(*front, json::parse(c.data)), c.passed);
    const std::string log = log_capture().Take();
    if (c.passed) {
      ASSERT_EQ(front->controls().size(), 1u);
      EXPECT_EQ(front->controls()[0].code, c.code);
      EXPECT_EQ(front->controls()[0].app_id, c.app_id);
      EXPECT_EQ(front->controls()[0].source, c.source);
    } else {
      EXPECT_TRUE(front->controls().empty());
      EXPECT_NE(log.find("[operator ()]: Json parse error, please check InstallCtrl, "), std::string::npos)
          << log;
    }
  }
}

TEST_F(InstallEngineTest, StopQueryStopsOnlyTheSameChannel) {
  struct QueryCase {
    const char* name;
    std::optional<uint64_t> config_channel;
    const char* data;
    bool stops;
  };
  // A stop is sent when both channels are equal or both are absent; the query's channel must be a
  // non-negative integer, and values above 2^32 such as 5000000000 still match.
  const QueryCase cases[] = {
      {"same channel", 2000, R"({"channel_id":2000})", true},
      {"another channel", 2000, R"({"channel_id":3000})", false},
      {"no channel in the query", 2000, R"({})", false},
      {"neither has a channel", std::nullopt, R"({})", true},
      {"only the query has one", std::nullopt, R"({"channel_id":2000})", false},
      {"channel above 2^32", 5000000000ull, R"({"channel_id":5000000000})", true},
      {"channel is text", 2000, R"({"channel_id":"2000"})", false},
      {"channel is negative", 2000, R"({"channel_id":-2000})", false},
      {"query is no object", 2000, R"([2000])", false},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    config().install.channel_id = c.config_channel;
    config().install.app_id = "com.quendar.game";
    config().sdk_product = "sdkA";
    auto front = std::make_shared<RecordingFrontEnd>();
    // The query is always answered with null, whether or not it stopped anything.
    EXPECT_EQ(AnswerStopDownloadQuery(*front, json::parse(c.data)), json(nullptr));
    const auto controls = front->controls();
    ASSERT_EQ(controls.size(), c.stops ? 1u : 0u);
    if (c.stops) {
      EXPECT_EQ(controls[0].code, kCtrlStop);
      EXPECT_EQ(controls[0].app_id, std::optional<std::string>("com.quendar.game"));
      // The control is built from the config's app id and sdk product, so it matches this run in
      // OnUserInstallCtrl.
      EXPECT_EQ(controls[0].source, std::optional<std::string>("sdkA"));
    }
  }
}

// --- The status record --------------------------------------------------------

TEST_F(InstallEngineTest, StatusRecord) {
  struct PercentCase {
    float percent;
    const char* text;
  };
  for (const PercentCase& c : {PercentCase{0.0f, ""}, PercentCase{100.0f, "100.000000"},
                               PercentCase{12.5f, "12.500000"}, PercentCase{-0.0f, ""}}) {
    EXPECT_EQ(MakeInstallStateInfo("active", false, "", "a", c.percent, "", "").percent, c.text) << c.percent;
  }
  // A NaN is not 0: it gets a text.
  EXPECT_NE(MakeInstallStateInfo("active", false, "", "a", std::nanf(""), "", "").percent, "");

  const json full = MakeInstallStateInfo("active", false, "sdkA", "com.quendar.game", 100.0f, "2000", "2000");
  // nlohmann::json sorts object keys by default, which fixes the order of this dump.
  EXPECT_EQ(full.dump(),
            R"({"actualPkgname":"","completedLength":"2000","downloadSpeed":"","engineProgress":false,)"
            R"("gameType":0,"installing_market":true,"notify_source":2,"percent":"100.000000",)"
            R"("pkgname":"com.quendar.game","source":"sdkA","status":"active","totalLength":"2000"})");
  const json sdk_run = MakeInstallStateInfo("INIT", true, "sdkA", "com.quendar.game", 0.0f, "", "");
  // With the second argument true, pkgname comes from the source rather than the app id given.
  EXPECT_EQ(sdk_run["pkgname"], "com.zevududa.install.sdkA");
  // Still twelve keys, the same set as the full record, with no optional code or engine_name.
  EXPECT_EQ(sdk_run.size(), 12u);
  EXPECT_FALSE(sdk_run.contains("code"));
  EXPECT_FALSE(sdk_run.contains("engine_name"));
}

}  // namespace
