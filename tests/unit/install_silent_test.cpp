// The silent front end: the run from start to end over a scripted engine,
// what a finished, failed, stopped or download-only run leaves behind, the
// store launch at the end, the shortcut choice with its once-per-user mark,
// and the end of a task that never reports a final state.
#include "src/wrapper/install_silent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "common/environment.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "support/engine_fixture.h"
#include "support/store_standin.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScriptedInstall;
using testing_support::StageScript;
using testing_support::StoreRecord;

// HKCU key and value of the once-per-user desktop-link mark that MarkSet reads.
constexpr wchar_t kMarkKey[] = L"SOFTWARE\\Quendar\\Peloris\\Mark";
constexpr wchar_t kMark[] = L"pcplr.sdk.desktop_link.mark";

class InstallSilentTest : public testing_support::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The client-installed state is reset before and after each test, so one test's installed
    // client cannot affect the next.
    ResetClientInstalledForTesting();
    record_ = std::make_unique<StoreRecord>(scratch() + "/store.jsonl");
    PlaceStore();
  }
  void TearDown() override {
    record_.reset();
    ResetClientInstalledForTesting();
    EngineTest::TearDown();
  }
  void PlaceStore() {
    const auto dir = platform::ToHostPath(Environment::Instance().GetVersionDir(ComponentType::kClient));
    ASSERT_TRUE(dir);
    testing_support::PlaceStoreStandin(*dir);
  }
  std::string Host(const std::wstring& path) { return platform::ToHostPath(path).value_or(""); }
  bool DesktopLink() {
    return fs::exists(Host(platform::GetKnownFolder(platform::KnownFolder::kDesktop)) + "/奎达星匣.lnk");
  }
  bool StartMenuLink() {
    return fs::exists(Host(platform::GetKnownFolder(platform::KnownFolder::kCommonStartMenuPrograms)) +
                      "/奎达星匣.lnk");
  }
  bool MarkSet() {
    // A missing value reads as 0, i.e. unset.
    return platform::reg::GetQword(platform::reg::Root::kCurrentUser, kMarkKey, kMark).value_or(0) != 0;
  }
  // Builds the front end with a scripted engine; `engine` gets the engine.
  std::shared_ptr<InstallSilent> FrontEnd(const StageScript& script, ScriptedInstall** engine = nullptr) {
    auto front = std::make_shared<InstallSilent>();
    // The engine notifies the front end, and the front end owns the engine, so the pointer handed
    // out stays valid while the front end lives.
    auto owned = std::make_unique<ScriptedInstall>(front, script);
    if (engine) *engine = owned.get();
    front->SetEngine(std::move(owned));
    return front;
  }
  // Exec on a thread of its own; the future ends with it.
  static std::future<void> ExecAsync(const std::shared_ptr<InstallSilent>& front) {
    // The lambda copies the shared_ptr, keeping the front end alive until Exec returns on the
    // async thread.
    return std::async(std::launch::async, [front] { front->Exec(); });
  }
  std::unique_ptr<StoreRecord> record_;
};

TEST_F(InstallSilentTest, FinishedRunLaunchesStoreAndMakesShortcuts) {
  auto front = FrontEnd(StageScript{});
  front->Exec();
  EXPECT_EQ(front->final_state(), kStateFinished);
  EXPECT_EQ(config().exit_code(), 0);
  const auto starts = record_->WaitForStarts(1);
  ASSERT_EQ(starts.size(), 1u);
  // The finished run launches the store once, with from 1002, a windowActive pseudo protocol
  // carrying channel id 2000 and silent=0, and an empty "--silent" value.
  EXPECT_EQ(StoreRecord::Arguments(starts[0]),
            (std::vector<std::string>{"--from", "1002", "--pseudo-protocol",
                                      "peloris://client/windowActive?plr_downloader_channel_id=2000"
                                      "&report_info=&silent=0",
                                      "--silent", ""}));
  EXPECT_TRUE(DesktopLink());
  EXPECT_TRUE(StartMenuLink());
  EXPECT_TRUE(MarkSet());
}

// Shortcuts and the mark need a finished run that installs: download-only launches the store but
// makes no shortcuts, and failures do neither. Each case first clears the launch record, mark,
// link folders and exit code.
TEST_F(InstallSilentTest, EndsWithoutShortcutsOrLaunchUnlessFinished) {
  struct Case {
    const char* what;
    StageScript script;
    int32_t action;
    int32_t final_state;
    int32_t exit_code;
    bool launched;
    bool shortcuts;
  } cases[] = {
      {"download fails", testing_support::FailingStages(kInstDownloadFail, std::nullopt), 0, kStateError,
       kInstDownloadFail, false, false},
      {"setup fails", testing_support::FailingStages(std::nullopt, kInstSetupFail), 0, kStateError,
       kInstSetupFail, false, false},
      {"download only", StageScript{}, InstallAction::kDownloadOnly, kStateFinished, 0, true, false},
      {"install only", StageScript{}, InstallAction::kInstallOnly, kStateFinished, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(record_->path());
    platform::reg::DeleteValue(platform::reg::Root::kCurrentUser, kMarkKey, kMark);
    fs::remove_all(Host(platform::GetKnownFolder(platform::KnownFolder::kDesktop)));
    fs::remove_all(Host(platform::GetKnownFolder(platform::KnownFolder::kCommonStartMenuPrograms)));
    PlaceStore();  // a failed run removes the product's keys, not the files
    config().SetExitCode(0);
    config().install_action = c.action;
    auto front = FrontEnd(c.script);
    front->Exec();
    EXPECT_EQ(front->final_state(), c.final_state);
    EXPECT_EQ(config().exit_code(), c.exit_code);
    // A wait of 10 s is allowed when a launch is expected; 300 ms is enough to confirm that none
    // happens.
    EXPECT_EQ(record_->WaitForStarts(1, std::chrono::milliseconds(c.launched ? 10000 : 300)).size(),
              c.launched ? 1u : 0u);
    EXPECT_EQ(DesktopLink(), c.shortcuts);
    EXPECT_EQ(StartMenuLink(), c.shortcuts);
    EXPECT_EQ(MarkSet(), c.shortcuts);
  }
}

TEST_F(InstallSilentTest, StopFromTheStoreEndsTheRunAsRemoved) {
  StageScript script;
  script.gated = true;
  ScriptedInstall* engine = nullptr;
  auto front = FrontEnd(script, &engine);
  auto exec = ExecAsync(front);
  ASSERT_TRUE(engine->WaitAtGate(1));

  // Another source changes nothing; the right one stops the run.
  front->OnUserInstallCtrl(InstallCtrl{kCtrlStop, std::string(), std::string("other-sdk")});
  EXPECT_EQ(exec.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(engine->user_control(), kUserRunning);
  front->OnUserInstallCtrl(InstallCtrl{kCtrlStop, std::nullopt, std::nullopt});
  ASSERT_EQ(exec.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  EXPECT_EQ(front->final_state(), kStateRemoved);
  EXPECT_EQ(config().exit_code(), kInstUserStop);
  EXPECT_FALSE(DesktopLink());
  EXPECT_FALSE(StartMenuLink());
  EXPECT_FALSE(MarkSet());
  EXPECT_TRUE(record_->WaitForStarts(1, std::chrono::milliseconds(300)).empty());
}

TEST_F(InstallSilentTest, InstalledClientOnlyLaunchesTheStore) {
  // A registry Version plus Peloris.exe in the version folder make IsClientInstalled true. Exec
  // then skips the engine, still ends finished with exit code 0, launches the store and makes no
  // shortcuts.
  ASSERT_EQ(platform::reg::SetString(platform::reg::Root::kLocalMachine,
                                     Environment::Instance().GetKeyPath(ComponentType::kClient), L"Version",
                                     L"1.0.7.0"),
            0u);
  PlaceStore();
  const auto dir = Host(Environment::Instance().GetVersionDir(ComponentType::kClient));
  testing_support::WriteFileText(dir + "/Peloris.exe", "");
  ASSERT_TRUE(IsClientInstalled());

  ScriptedInstall* engine = nullptr;
  auto front = FrontEnd(StageScript{}, &engine);
  front->Exec();
  EXPECT_EQ(engine->state(), kStateNone);  // never run
  EXPECT_EQ(front->final_state(), kStateFinished);
  EXPECT_EQ(config().exit_code(), 0);
  EXPECT_EQ(record_->WaitForStarts(1).size(), 1u);
  EXPECT_FALSE(DesktopLink());
  EXPECT_FALSE(StartMenuLink());
}

// HandleInstallNotify is called directly with kStateFinished and no engine. pullup_type 0 launches
// nothing, and 1 uses the configured protocol. 2 with app_pullup_type 1 uses the app protocol. An
// installer app id, or app_pullup_type 2, falls back to windowActive.
TEST_F(InstallSilentTest, PullupTypeChoosesTheLaunch) {
  struct Case {
    const char* what;
    int32_t pullup_type;
    std::string protocol;
    std::string app_id;
    int32_t app_pullup_type;
    std::string url_start;  // of the "--pseudo-protocol" value; empty: no start
  } cases[] = {
      {"no launch", 0, "", "", 0, ""},
      {"pseudo protocol first", 1, "peloris://open/x", "com.a.b", 0, "peloris://open/x"},
      {"app pulled up", 2, "", "com.a.b", 1, "peloris://app/callAppAutoAdaptiveEnv?"},
      {"installer app id: store shown", 1, "", "com.zevududa.install.x", 0, "peloris://client/windowActive?"},
      {"app pull-up type 2: store shown", 2, "", "com.a.b", 2, "peloris://client/windowActive?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(record_->path());
    config().install.pullup_type = c.pullup_type;
    config().install.client_pseudo_protocol = c.protocol;
    config().install.app_id = c.app_id;
    config().install.app_pullup_type = c.app_pullup_type;
    InstallSilent front;
    front.HandleInstallNotify(InstallNotifyInfo{kStateFinished, {}, {}, {}});
    EXPECT_EQ(front.final_state(), kStateFinished);
    const auto starts = record_->WaitForStarts(1, std::chrono::milliseconds(c.url_start.empty() ? 300 : 10000));
    ASSERT_EQ(starts.size(), c.url_start.empty() ? 0u : 1u);
    if (starts.empty()) continue;
    const auto args = StoreRecord::Arguments(starts[0]);
    ASSERT_GE(args.size(), 2u);
    const auto at = std::find(args.begin(), args.end(), "--pseudo-protocol");
    ASSERT_NE(at, args.end());
    // rfind at position 0 returns 0 only when the value starts with url_start.
    EXPECT_EQ((at + 1)->rfind(c.url_start, 0), 0u) << *(at + 1);
  }
}

// A desktop link is made only when create_desktop_link is 1 and the mark was unset. The mark ends
// set if it was set before, or when a link is made, or when desktop_link_touched is true. The
// start-menu link follows create_start_menu_link alone.
TEST_F(InstallSilentTest, DesktopLinkAtMostOncePerUser) {
  struct Case {
    bool touched;
    int desktop;
    int start_menu;
    bool mark_before;
    bool desktop_link;
    bool mark_after;
    bool start_menu_link;
  } cases[] = {
      {false, 1, 1, false, true, true, true},   {false, 1, 1, true, false, true, true},
      {true, 0, 1, false, false, true, true},   {false, 0, 0, false, false, false, false},
      {true, 1, 0, false, true, true, false},   {false, 1, 0, true, false, true, false},
  };
  for (const auto& c : cases) {
    platform::reg::DeleteValue(platform::reg::Root::kCurrentUser, kMarkKey, kMark);
    if (c.mark_before) RegistryMark(kMark).Set();
    fs::remove_all(Host(platform::GetKnownFolder(platform::KnownFolder::kDesktop)));
    fs::remove_all(Host(platform::GetKnownFolder(platform::KnownFolder::kCommonStartMenuPrograms)));
    config().desktop_link_touched = c.touched;
    config().install.create_desktop_link = c.desktop;
    config().install.create_start_menu_link = c.start_menu;
    CreateInstallShortcuts();
    // The case index, used to label failures.
    const std::string at = std::to_string(&c - cases);
    EXPECT_EQ(DesktopLink(), c.desktop_link) << at;
    EXPECT_EQ(MarkSet(), c.mark_after) << at;
    EXPECT_EQ(StartMenuLink(), c.start_menu_link) << at;
  }
}

TEST_F(InstallSilentTest, ShortcutFailureLeavesTheMarkUnset) {
  // A directory at the link's path makes the desktop shortcut fail, so the mark stays unset while
  // the start-menu link is still made.
  fs::create_directories(Host(platform::GetKnownFolder(platform::KnownFolder::kDesktop)) + "/奎达星匣.lnk");
  CreateInstallShortcuts();
  EXPECT_FALSE(MarkSet());
  EXPECT_TRUE(StartMenuLink());
}

// An engine whose task ends without a final notification.
class SilentEngine : public Install {
 public:
  SilentEngine(std::shared_ptr<IInstallNotify> notify, InstErrorCode code, bool throws)
      : Install(std::move(notify)), code_(code), throws_(throws) {}
  InstErrorCode Run() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (throws_) throw std::runtime_error("broken task");
    return code_;
  }

 private:
  InstErrorCode code_;
  bool throws_;
};

// A failure code returned by the task becomes the exit code. A success, or a throw, with no stored
// code gives kInstCompInfoUnusable. A throw with a stored kInstSetupFail keeps that code. In every
// case final_state stays 0 and no desktop link is made.
TEST_F(InstallSilentTest, TaskEndingWithoutFinalStateEndsExecWithAnError) {
  struct Case {
    InstErrorCode returned;
    bool throws;
    int32_t stored;
    int32_t exit_code;
  } cases[] = {
      {kInstDownloadFail, false, 0, kInstDownloadFail},
      {kInstSuccess, false, 0, kInstCompInfoUnusable},
      {kInstSuccess, true, 0, kInstCompInfoUnusable},
      {kInstSuccess, true, kInstSetupFail, kInstSetupFail},
  };
  for (const auto& c : cases) {
    config().SetExitCode(c.stored);
    auto front = std::make_shared<InstallSilent>();
    front->SetEngine(std::make_unique<SilentEngine>(front, c.returned, c.throws));
    front->Exec();  // returns: a hang here is the fault
    EXPECT_EQ(front->final_state(), 0);
    EXPECT_EQ(config().exit_code(), c.exit_code);
    EXPECT_FALSE(DesktopLink());
  }
  // The log records, at least once, that the task ended without a final state.
  EXPECT_NE(log_capture().Take().find("install task ended without a final state"), std::string::npos);
}

}  // namespace
