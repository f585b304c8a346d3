// The install engine and its front end between processes: the status
// broadcast as the SDK peer sees it (message 80001 in both name spaces),
// install control (message 50002) and the stop-download query (query
// 50001) sent by the IPC peer tool.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "common/ipc/ipc_manager.h"
#include "support/engine_fixture.h"
#include "support/ipc_peer.h"
#include "support/store_standin.h"

namespace {

using nlohmann::json;
using testing_support::ForwardingFrontEnd;
using testing_support::IpcPeer;
using testing_support::RecordingFrontEnd;
using testing_support::RunIpcPeer;
using testing_support::ScriptedInstall;
using testing_support::SendFromStore;
using testing_support::StageScript;

constexpr char kAppId[] = "com.quendar.game";
constexpr char kSdk[] = "sdkA";

// Fixture for the IPC tests. SetUp sets the app id and SDK product that incoming controls are
// matched against, starts IPC as the installer client, and points the ForwardingFrontEnd singleton
// at a fresh recording front end. TearDown detaches that target before releasing front_, so the
// singleton no longer refers to this test's front end. It then stops the receiver, waits up to
// 4000 ms for it and destroys it, all before the base class tears down.
class InstallIpcTest : public testing_support::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    config().install.app_id = kAppId;
    config().sdk_product = kSdk;
    // Initialising as kClientInstaller is what makes every broadcast carry the installer id that
    // Collect checks in "from".
    ipc::IpcManager::Instance().Init(ipc::kClientInstaller);
    front_ = std::make_shared<RecordingFrontEnd>();
    ForwardingFrontEnd::Get().SetTarget(front_);
  }
  void TearDown() override {
    ForwardingFrontEnd::Get().SetTarget(nullptr);
    front_.reset();
    auto& manager = ipc::IpcManager::Instance();
    // Order matters: SetStop asks the receiver to end, WaitReceiver bounds that wait, and only
    // then is the receiver destroyed.
    manager.SetStop();
    manager.WaitReceiver(std::chrono::milliseconds(4000));
    manager.DestroyReceiver();
    EngineTest::TearDown();
  }
  // Returns the scripted engine attached to front_, so a test can hold it at gates, step it and
  // read its user_control().
  ScriptedInstall* Attach(const StageScript& script) { return testing_support::AttachScripted(front_, script); }
  // Builds a control body whose app_id and source match this fixture's configuration, so the front
  // end acts on it. Tests change "source" to check that other SDKs are ignored.
  static json Ctrl(int code) { return json{{"code", code}, {"app_id", kAppId}, {"source", kSdk}}; }

  std::shared_ptr<RecordingFrontEnd> front_;
};

// The statuses one name space saw, with the packets' unique ids.
struct Seen {
  // Keyed by the line's "global" flag: true and false are the two name spaces, each with statuses
  // in arrival order.
  std::map<bool, std::vector<std::string>> statuses;
  std::map<bool, std::vector<std::string>> ids;
};

// Reads `count` packets from the listening SDK peer (each must be an 80001
// from this installer carrying an install-state record).
Seen Collect(IpcPeer& sdk, size_t count) {
  Seen seen;
  for (size_t n = 0; n < count; ++n) {
    // Waits up to 10000 for each line. A missing packet ends the loop early, so callers see
    // shorter vectors rather than a hang.
    auto line = sdk.NextLine(10000);
    if (!line) break;
    const json& packet = (*line)["packet"];
    EXPECT_EQ(packet["from"], ipc::kClientInstaller);
    EXPECT_EQ(packet["to"], ipc::kClientZevudUda);
    EXPECT_EQ(packet["msg_id"], ipc::kMsgInstallState);
    EXPECT_EQ(packet["handle_self_ipc"], false);
    // The install-state record must carry exactly 12 fields.
    EXPECT_EQ(packet["data"].size(), 12u) << packet.dump();
    const bool global = (*line)["global"].get<bool>();
    seen.statuses[global].push_back(packet["data"]["status"].get<std::string>());
    seen.ids[global].push_back(packet["unique_id"].get<std::string>());
  }
  return seen;
}

TEST_F(InstallIpcTest, OnlyADownloadOnlyRunAnswersTheStopQuery) {
  // What earlier tests of this process registered does not count.
  ipc::IpcManager::Instance().handler()->ClearForTesting();
  ipc::IpcManager::Instance().responder()->ClearForTesting();
  config().install_action = InstallAction::kDownloadAndInstall;
  ForwardingFrontEnd::Get().InitIpc();
  EXPECT_TRUE(ipc::IpcManager::Instance().handler()->Find(ipc::kMsgAppInstallState).has_value());
  EXPECT_TRUE(ipc::IpcManager::Instance().handler()->Find(ipc::kMsgInstallCtrl).has_value());
  // With download-and-install, InitIpc registers the state and control handlers but no responder
  // for query 50001. Calling InitIpc again after switching to download-only adds that responder.
  EXPECT_FALSE(ipc::IpcManager::Instance().responder()->Find(50001).has_value());
  config().install_action = InstallAction::kDownloadOnly;
  ForwardingFrontEnd::Get().InitIpc();
  EXPECT_TRUE(ipc::IpcManager::Instance().responder()->Find(50001).has_value());
}

TEST_F(InstallIpcTest, AppStatesFromTheStore) {
  ForwardingFrontEnd::Get().InitIpc();
  // The two bodies differ: the second has another progress value and omits is_installing_engine.
  for (const char* data : {R"({"app_id":"a","state":"app_installing","progress":"42.5","is_installing_engine":false})",
                           R"({"app_id":"a","state":"app_installing","progress":"1"})"}) {
    EXPECT_TRUE(SendFromStore(50001, data));
  }
  // Only the first fits the record; wait for it, and for the second's
  // refusal in the log (the two waits within the case's time-out).
  testing_support::WaitUntil([&] { return !front_->app_states().empty(); }, std::chrono::seconds(40));
  EXPECT_TRUE(log_capture().WaitFor("please check InstallerAppInstallState", std::chrono::seconds(40)));
  const std::string log = log_capture().Take();
  const auto states = front_->app_states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].progress, "42.5");
  // app_type and engine_name are absent from the accepted body, so they keep their defaults: 0 and
  // empty.
  EXPECT_EQ(states[0].app_type, 0);
  EXPECT_EQ(states[0].engine_name, "");
  EXPECT_FALSE(states[0].is_installing_engine);
  EXPECT_NE(log.find("please check InstallerAppInstallState"), std::string::npos);
}

// One broadcast scenario. statuses is the expected order in each name space, and pkgname is the
// key of the install-state row whose final status must equal the last entry.
struct BroadcastCase {
  const char* name;
  int32_t action;
  StageScript script;
  std::vector<std::string> statuses;
  const char* pkgname;
};
// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const BroadcastCase& c, std::ostream* os) { *os << c.name; }

class InstallIpcBroadcastTest : public InstallIpcTest, public ::testing::WithParamInterface<BroadcastCase> {};

TEST_P(InstallIpcBroadcastTest, EveryStatusReachesTheSdkPeerInBothNameSpaces) {
  const BroadcastCase& c = GetParam();
  config().install_action = c.action;
  IpcPeer sdk({"--as", "20001", "--listen"});
  ASSERT_TRUE(sdk.WaitReady());
  Attach(c.script);
  front_->Exec();
  // Each status is sent once per name space, so the full-run case expects 2 × 9 = 18 packets.
  const Seen seen = Collect(sdk, 2 * c.statuses.size());
  EXPECT_EQ(seen.statuses.at(true), c.statuses);
  EXPECT_EQ(seen.statuses.at(false), c.statuses);
  // One packet per status, sent in both: the same unique ids.
  EXPECT_EQ(seen.ids.at(true), seen.ids.at(false));
  // The number of distinct ids equals the number of statuses, so no two statuses share a packet
  // id. Together with the previous check, each status appears once in each name space under one
  // id.
  EXPECT_EQ(std::set<std::string>(seen.ids.at(true).begin(), seen.ids.at(true).end()).size(),
            c.statuses.size());
  // No extra packet arrives within 300 after the expected ones.
  EXPECT_FALSE(sdk.NextLine(300).has_value());
  const auto rows = testing_support::InstallStateRows();
  ASSERT_EQ(rows.count(c.pkgname), 1u);
  EXPECT_EQ(rows.at(c.pkgname)["status"], c.statuses.back());
}

// Failing cases stop at the failing stage's last status ("error" for download, "InstallError" for
// unzip). Install-only has no download statuses, and download-only has no install statuses. The
// download-only row is keyed by a name ending in the SDK product "sdkA" rather than by kAppId.
const BroadcastCase kBroadcastCases[] = {
    {"full run", InstallAction::kDownloadAndInstall, {},
     {"INIT", "active", "active", "active", "complete", "BeginInstall", "Installing", "Installing", "Installed"},
     kAppId},
    {"download only", InstallAction::kDownloadOnly, {}, {"INIT", "active", "active", "active", "complete"},
     "com.zevududa.install.sdkA"},
    {"install only", InstallAction::kInstallOnly, {}, {"BeginInstall", "Installing", "Installing", "Installed"},
     kAppId},
    {"download fails", InstallAction::kDownloadAndInstall, testing_support::FailingStages(kInstDownloadFail, {}),
     {"INIT", "active", "active", "error"}, kAppId},
    {"install fails", InstallAction::kDownloadAndInstall, testing_support::FailingStages({}, kInstUnzipFail),
     {"INIT", "active", "active", "active", "complete", "BeginInstall", "InstallError"}, kAppId},
};
// Empty prefix; each instance is named from its case name through ParamName.
INSTANTIATE_TEST_SUITE_P(, InstallIpcBroadcastTest, ::testing::ValuesIn(kBroadcastCases),
                         [](const auto& info) { return testing_support::ParamName(info.param.name); });

TEST_F(InstallIpcTest, ControlFromAnotherProcess) {
  ForwardingFrontEnd::Get().InitIpc();
  IpcPeer sdk({"--as", "20001", "--listen"});
  ASSERT_TRUE(sdk.WaitReady());
  StageScript script;
  script.gated = true;
  ScriptedInstall* engine = Attach(script);
  ASSERT_TRUE(front_->Start());
  // The gated engine holds at gate 1 until stepped, so the controls below arrive while the run is
  // in progress.
  ASSERT_TRUE(engine->WaitAtGate(1));

  // Pause: the next transfer waits, "paused" goes out.
  ASSERT_TRUE(SendFromStore(50002, Ctrl(kCtrlPause).dump()));
  ASSERT_TRUE(front_->WaitForControls(1));
  EXPECT_EQ(engine->user_control(), kUserPaused);
  engine->Step();
  // While paused, one Step does not bring the engine to gate 2 within 300 ms.
  EXPECT_FALSE(engine->WaitAtGate(2, std::chrono::milliseconds(300)));

  // A control for another SDK changes nothing; a malformed one is dropped.
  ASSERT_TRUE(SendFromStore(50002, json{{"code", kCtrlResume}, {"app_id", kAppId}, {"source", "sdkB"}}.dump()));
  ASSERT_TRUE(SendFromStore(50002, json{{"code", "resume"}}.dump()));
  // The count is 2, not 3: the control from "sdkB" reaches the front end but is ignored, while the
  // malformed one ("code" is a string) is dropped before it and only logged as a parse error.
  ASSERT_TRUE(front_->WaitForControls(2));
  EXPECT_EQ(engine->user_control(), kUserPaused);

  // Resume: the transfer goes on.
  ASSERT_TRUE(SendFromStore(50002, Ctrl(kCtrlResume).dump()));
  ASSERT_TRUE(engine->WaitAtGate(2));
  EXPECT_EQ(engine->user_control(), kUserRunning);

  // Stop: the run ends as removed with code 102.
  ASSERT_TRUE(SendFromStore(50002, Ctrl(kCtrlStop).dump()));
  // A stop ends the run in kStateRemoved, and the exit code becomes kInstUserStop.
  ASSERT_TRUE(front_->WaitForState(kStateRemoved));
  front_->Stop();
  EXPECT_EQ(config().exit_code(), kInstUserStop);

  // Stop after stop, pause after stop: nothing changes, nothing hangs.
  ASSERT_TRUE(SendFromStore(50002, Ctrl(kCtrlStop).dump()));
  ASSERT_TRUE(SendFromStore(50002, Ctrl(kCtrlPause).dump()));
  ASSERT_TRUE(SendFromStore(50002, Ctrl(kCtrlResume).dump()));
  // Seven is every well-formed control sent so far (pause, sdkB, resume, stop, stop, pause,
  // resume); the malformed one is not counted. None of the later three moves the run out of
  // stopped/removed.
  ASSERT_TRUE(front_->WaitForControls(7));
  EXPECT_EQ(engine->user_control(), kUserStopped);
  EXPECT_EQ(front_->states().back(), kStateRemoved);

  // Gate 1 comes before the first progress step: paused, then that step's
  // "active" once let go, then the stop.
  const std::vector<std::string> expected{"INIT", "paused", "active", "removed"};
  const Seen seen = Collect(sdk, 2 * expected.size());
  EXPECT_EQ(seen.statuses.at(true), expected);
  EXPECT_EQ(seen.statuses.at(false), expected);
  EXPECT_FALSE(sdk.NextLine(500).has_value());
  // The persisted install-state row ends with the same status as the last broadcast.
  EXPECT_EQ(testing_support::InstallStateRows()[kAppId]["status"], "removed");
  const std::string log = log_capture().Take();
  EXPECT_NE(log.find("[operator ()]: Json parse error, please check InstallCtrl, "), std::string::npos) << log;
  EXPECT_NE(log.find("[OnUserInstallCtrl]: [user-ctrl] pause"), std::string::npos);
  EXPECT_NE(log.find("[OnUserInstallCtrl]: [user-ctrl] resume"), std::string::npos);
  EXPECT_NE(log.find("[OnUserInstallCtrl]: [user-ctrl] stop"), std::string::npos);
}

TEST_F(InstallIpcTest, StopQueryOfAFullRunStopsTheDownloadOnlyRun) {
  config().install_action = InstallAction::kDownloadOnly;
  // Only a query carrying this numeric channel id stops the run.
  config().install.channel_id = 2000;
  ForwardingFrontEnd::Get().InitIpc();
  StageScript script;
  script.gated = true;
  ScriptedInstall* engine = Attach(script);
  ASSERT_TRUE(front_->Start());
  ASSERT_TRUE(engine->WaitAtGate(1));

  // Runs the peer tool as client 10008 in the global name space, asking query 50001 with a 5000
  // timeout. It returns the tool's single output line, or an empty json when the tool printed
  // anything else.
  const auto ask = [](const json& request) {
    int code = -1;
    const auto lines = RunIpcPeer({"--as", "10008", "--ns", "global", "--ask", "10008", "--query", "50001",
                                   "--request", request.dump(), "--query-timeout", "5000"},
                                  &code);
    return lines.size() == 1 ? lines[0] : json();
  };
  // Another channel, and a channel id that is no number: answered, no stop.
  EXPECT_EQ(ask(json{{"channel_id", 3000}}), json({{"answer", nullptr}}));
  // A string "2000" does not match the numeric channel. It is logged as a parse error (checked
  // below) and the run keeps going.
  EXPECT_EQ(ask(json{{"channel_id", "2000"}}), json({{"answer", nullptr}}));
  EXPECT_EQ(engine->user_control(), kUserRunning);
  // The same channel: stopped.
  EXPECT_EQ(ask(json{{"channel_id", 2000}}), json({{"answer", nullptr}}));
  // The matching query stops the run like a user stop: kStateRemoved and kInstUserStop.
  ASSERT_TRUE(front_->WaitForState(kStateRemoved));
  front_->Stop();
  EXPECT_EQ(config().exit_code(), kInstUserStop);
  EXPECT_NE(log_capture().Take().find("Json parse error, please check QueryStopDownload"), std::string::npos);
}

}  // namespace
