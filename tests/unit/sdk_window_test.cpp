// The SDK window headless, in this process: Exec runs on the test's main
// thread while a driver thread feeds engine and store records and clicks
// through automation.  No engine runs; the records are the engine's and the
// store's words.  The app-detail service is the services stand-in.
#include "src/wrapper/sdk_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/environment.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/window/automation.h"
#include "src/report/event_reporter.h"
#include "src/update/app_detail.h"
#include "src/wrapper/sdk_view.h"
#include "support/engine_fixture.h"
#include "support/probed_window.h"
#include "support/services_standin.h"
#include "support/store_standin.h"
#include "support/window_driver.h"

namespace {

namespace fs = std::filesystem;
namespace automation = ui::automation;
namespace reg = platform::reg;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using testing_support::Eventually;
using ProbedWindow = testing_support::ProbedWindow<SdkWindow>;

// The two window classes the automation layer looks up: the SDK window Run drives, and the
// question box it opens before quitting.
constexpr char kWindowClass[] = "peloris_install_sdk";
constexpr char kBoxClass[] = "peloris_install_messagebox";
constexpr char kAppId[] = "com.example.game";
// The request path DetailRequests counts among those the services server received.
constexpr char kAppDetailPath[] = "/pc_plr_client/pcplr_get_app_detail";
// Current-user key whose qword value pcplr.sdk.mark reads 1 once the window has handed the install
// to the store (MarkSet).
constexpr wchar_t kMarkKey[] = L"SOFTWARE\\Quendar\\Peloris\\Mark";
// How long FindWindow waits for the question box to appear.
constexpr int kWaitMs = 10000;

// One store record as the store sends it.
struct StoreRecord {
  // Tables below fill these fields in order, so {"app_downloading", "0.5", kAppId, true, 2} is an
  // engine download with app_type 2; fields left out keep these defaults, which means our app and
  // no engine.
  std::string state;
  std::string progress = "0";
  std::string app_id = kAppId;
  bool engine = false;
  int32_t app_type = 0;
  std::string engine_name = "";
};

// Each test gets headless windows, reset client and app-detail caches, an install UI configured
// for kAppId, an event sink that records every report, a store program recording its launches, and
// an HTTPS services server used as the service host.
class SdkWindowTest : public testing_support::EngineTest {
 protected:
  void SetUp() override {
    // Headless windows are chosen before the engine fixture's own set-up, and TearDown clears
    // PELORIS_WINDOW_HEADLESS only after that fixture is torn down.
    testing_support::UseHeadlessWindows();
    EngineTest::SetUp();
    ResetClientInstalledForTesting();
    ResetAppDetailCacheForTesting();
    config().install_ui = 1;
    config().install.app_id = kAppId;
    config().install.display_name = "星球大战";
    // Each report becomes one line "code card_id element_id legacy", with "-" for a missing key,
    // e.g. "dt_clck install_start_card confirm_btn 1"; the mutex is needed because reports and
    // Events() can come from the Exec and driver threads.
    EventReporter::Instance().SetSinkForTesting([this](const std::string& code, const EventReporter::Params& p) {
      const auto get = [&p](const char* key) { return p.count(key) ? p.at(key) : std::string("-"); };
      std::lock_guard<std::mutex> lock(events_mutex_);
      events_.push_back(code + " " + get("card_id") + " " + get("element_id") + " " + get("legacy"));
    });
    // This member is testing_support::StoreRecord, a log of store launches in a JSON-lines file,
    // not the local StoreRecord struct; WaitForStarts and Starts read it.
    store_ = std::make_unique<testing_support::StoreRecord>(scratch() + "/store.jsonl");
    const auto dir = platform::ToHostPath(Environment::Instance().GetVersionDir(ComponentType::kClient));
    ASSERT_TRUE(dir);
    // The store program goes into the client's version folder, where the window launches it from.
    testing_support::PlaceStoreStandin(*dir);
    testing_support::StandinConfig https;
    https.https = true;
    services_ = std::make_unique<testing_support::ServicesStandin>(scratch() + "/services", https);
    ASSERT_TRUE(services_->ok());
    services_->UseAsServiceHost();
  }
  // The window is released first, then the sink is replaced by a no-op, because the old sink
  // captures this fixture and would outlive it otherwise; the request timeout goes back to 0 after
  // the fallback test shortened it.
  void TearDown() override {
    window_.reset();
    EventReporter::Instance().SetSinkForTesting([](const std::string&, const EventReporter::Params&) {});
    SetSmallRequestTimeoutForTesting(std::chrono::milliseconds(0));
    ResetAppDetailCacheForTesting();
    unsetenv("PELORIS_SERVICE_HOST");
    unsetenv("PELORIS_CA_FILE");
    services_.reset();
    store_.reset();
    ResetClientInstalledForTesting();
    EngineTest::TearDown();
    unsetenv("PELORIS_WINDOW_HEADLESS");
  }

  // The client as an earlier run left it installed.
  void PlaceInstalledClient() {
    // SetString returns 0 on success; the Version value, the store program and a Peloris.exe
    // together make up the installed client.
    ASSERT_EQ(reg::SetString(reg::Root::kLocalMachine, Environment::Instance().GetKeyPath(ComponentType::kClient),
                             L"Version", L"1.0.1.0"),
              0u);
    const auto dir = platform::ToHostPath(Environment::Instance().GetVersionDir(ComponentType::kClient));
    ASSERT_TRUE(dir);
    testing_support::PlaceStoreStandin(*dir);
    testing_support::WriteFileText(*dir + "/Peloris.exe", "#!/bin/sh\n");
    // The installed-client answer is reset before asking, so IsClientInstalled judges the key and
    // files just placed.
    ResetClientInstalledForTesting();
    ASSERT_TRUE(IsClientInstalled());
  }
  // The app-detail answer for our app, its icon served as `icon_bytes`.
  void ServeDetail(const std::string& icon_bytes) {
    services_->WriteFixture("files/icon.png", icon_bytes);
    // The service's app name differs from the configured display name, so a test can tell from
    // display_name whether the detail arrived; both icon fields point at the one served file.
    const json app{{"pkg_name", kAppId},
                   {"app_name", "银河探险"},
                   {"icon", services_->Url("/files/icon.png")},
                   {"downloader_icon", services_->Url("/files/icon.png")}};
    // The answer has code 0 and the app under data.apps keyed by its id.
    services_->WriteFixture("app_detail.json", json{{"code", 0}, {"data", {{"apps", {{kAppId, app}}}}}}.dump());
  }
  // A square picture that looks like an app's icon.
  static std::string Png() {
    // The real app logo from the build's resources, so an icon check sees a genuine PNG.
    return testing_support::ReadFileText(std::string(PELORIS_BINARY_DIR) + "/resources/skin/img/app_logo.png");
  }
  size_t DetailRequests() const {
    size_t n = 0;
    // Each request to the detail path adds 1 (the bool converts to 0 or 1).
    for (const auto& r : services_->Requests()) n += r.path == kAppDetailPath;
    return n;
  }

  // Runs Exec here and `drive` on a thread of its own.  With `ends` the
  // window must close by itself after the driver is done; without it a
  // stop ends the window.
  void Run(const std::function<void(ProbedWindow&)>& drive, bool ends = false) {
    // The window is kept in window_ so TearDown can release it after Run returns.
    window_ = std::make_shared<ProbedWindow>();
    testing_support::ExecWhileDriving(*window_, kWindowClass, drive, ends);
  }

  // Post an engine state or a store record and wait until the window
  // handled it (or closed on it).
  static void Engine(ProbedWindow& w, int32_t state, std::optional<ComponentType> type = std::nullopt,
                     std::optional<double> percent = std::nullopt) {
    w.Engine(state, type, percent);
    // Settle lets the checks that follow see the state the window reached, not a post still in the
    // queue.
    w.Settle();
  }
  static void Store(ProbedWindow& w, const StoreRecord& r) {
    // The local record is copied field by field into the InstallerAppInstallState the window
    // takes.
    InstallerAppInstallState record;
    record.app_id = r.app_id;
    record.state = r.state;
    record.progress = r.progress;
    record.is_installing_engine = r.engine;
    record.app_type = r.app_type;
    record.engine_name = r.engine_name;
    w.OnAppInstallState(record);
    w.Settle();
  }
  bool Snapshot(ProbedWindow& w, const std::string& name) {
    const std::string path = testing_support::SnapshotPath(name);
    // True only if the snapshot was written and is over 1000 bytes, so a blank or empty image
    // fails.
    return automation::Snapshot(w.GetHWND(), path) && fs::file_size(path) > 1000;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(events_mutex_);
    // A copy under the lock, so callers can read it while reports keep arriving.
    return events_;
  }
  bool Reported(const std::string& event) {
    const auto events = Events();
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  static bool MarkSet() {
    // A missing value counts as 0, so no mark reads as false.
    return reg::GetQword(reg::Root::kCurrentUser, kMarkKey, L"pcplr.sdk.mark").value_or(0) == 1;
  }

  std::shared_ptr<ProbedWindow> window_;
  std::unique_ptr<testing_support::StoreRecord> store_;
  std::unique_ptr<testing_support::ServicesStandin> services_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

TEST_F(SdkWindowTest, EngineAndStoreRecordsShareTheBarSixtyForty) {
  config().install.install_mode = InstallMode::kAutoStart;  // straight to the installing card
  config().install.install_priority = 1;                    // the installer fills 60 %
  Run([&](ProbedWindow& w) {
    EXPECT_TRUE(w.Shown("installing_card"));
    EXPECT_FALSE(w.Shown("install_start_card"));
    EXPECT_EQ(w.Text("title_label"), L"【星球大战】安装中");
    EXPECT_EQ(w.Text("content_label"), L"移动应用引擎服务由奎达星匣提供");
    // Before the hand-over the store's words count for nothing.
    Store(w, {"app_install_complete"});

    // With install_priority 1 the engine's share is the first 60 points: install at 50 % gives 30,
    // download at 10 % gives 6 shown as "6.00%", and 100 % gives 60; state 5 hides the close
    // button and states 6 after a download keep the bar at 60.
    const struct {
      int32_t state;
      std::optional<ComponentType> type;
      std::optional<double> percent;
      std::wstring label;
      int bar;
      bool close_shown;
    } engine_rows[] = {
        // An install without download: the bar follows the install percent.
        {6, ComponentType::kImage, 50.0, L"正在安装Android子系统，请稍后...", 30, true},
        {6, ComponentType::kImage, 100.0, L"正在安装Android子系统，请稍后...", 60, true},
        {3, ComponentType::kClient, 10.0, L"6.00% 正在下载星匣组件，请稍后...", 6, true},
        {3, ComponentType::kClient, 100.0, L"60.00% 正在下载星匣组件，请稍后...", 60, true},
        {5, std::nullopt, std::nullopt, L"60.00% 正在下载星匣组件，请稍后...", 60, false},
        // Once a download was seen, installing keeps the bar.
        {6, ComponentType::kClient, 20.0, L"正在安装星匣组件，请稍后...", 60, false},
        {7, std::nullopt, std::nullopt, L"正在安装星匣组件，请稍后...", 60, true},
    };
    for (const auto& row : engine_rows) {
      SCOPED_TRACE(testing::Message() << "state " << row.state);
      Engine(w, row.state, row.type, row.percent);
      EXPECT_EQ(w.Text("installing_precent_label"), row.label);
      EXPECT_EQ(w.Progress(), row.bar);
      EXPECT_EQ(w.Shown("close_btn"), row.close_shown);
    }
    // The mark stays unset through the engine states; it is set only once state 8 launches the
    // store.
    EXPECT_FALSE(MarkSet());
    Engine(w, 8);  // handed to the store; with the app to follow the window stays
    ASSERT_EQ(store_->WaitForStarts(1).size(), 1u);
    EXPECT_TRUE(MarkSet());

    // After the hand-over the store's progress fills the last 40 points from 60: 0.5 gives 60 +
    // 0.5 × 40 = 80 and 0.25 gives 70, while records for another app, an empty id or a progress of
    // 1e9 leave 70; app_installing shows 100 and the failure states keep it.
    const struct {
      StoreRecord record;
      std::wstring label;
      int bar;
    } store_rows[] = {
        {{"app_downloading", "0.5"}, L"80.00% 正在下载星球大战，请稍后...", 80},
        {{"app_downloading", "0.5", kAppId, true, 2}, L"80.00% 正在下载蜂语小程序组件，请稍后...", 80},
        {{"app_downloading", "0.25", kAppId, true}, L"70.00% 正在下载虚拟化组件，请稍后...", 70},
        {{"app_downloading", "0.9", "com.example.other"}, L"70.00% 正在下载虚拟化组件，请稍后...", 70},
        {{"app_downloading", "0.9", ""}, L"70.00% 正在下载虚拟化组件，请稍后...", 70},
        {{"app_downloading", "1e9"}, L"70.00% 正在下载虚拟化组件，请稍后...", 70},
        {{"app_download_complete"}, L"正在安装星球大战，请稍后...", 70},
        {{"app_installing"}, L"正在安装星球大战，请稍后...", 100},
        {{"app_install_error"}, L"安装失败，请重新尝试下载", 100},
        {{"app_download_pause"}, L"安装失败，请重新尝试下载", 100},
        {{"app_download_complete", "", kAppId, false, 0, "RERed"}, L"正在安装星球大战，请稍后...", 100},
    };
    for (const auto& row : store_rows) {
      SCOPED_TRACE(row.record.state + " " + row.record.progress + " " + row.record.app_id);
      Store(w, row.record);
      EXPECT_EQ(w.Text("installing_precent_label"), row.label);
      EXPECT_EQ(w.Progress(), row.bar);
      // Only the first 80 row, the app's own download, is snapshotted.
      if (row.bar == 80 && !row.record.engine) {
        EXPECT_TRUE(Snapshot(w, "sdk_window_installing"));
      }
    }
    // The error colour set by app_install_error stays even after the RERed row puts the installing
    // text back.
    EXPECT_EQ(w.LabelColour(), 0xFFFF0055u);
    // "RERed" finished the engine's work again, without another launch;
    // the app's own install ends the window.
    Store(w, {"app_install_complete"});
  }, true);
  EXPECT_EQ(store_->Starts().size(), 1u);
  EXPECT_EQ(config().exit_code(), 0);
  EXPECT_TRUE(Reported("dt_clck install_start_card confirm_btn 1"));  // the automatic start
  EXPECT_FALSE(Reported("dt_error installing_card - -"));  // a store failure is not ours
  // Both ignored-record reasons are logged: one for the store record before the hand-over and one
  // for the record of another app.
  const std::string log = log_capture().Take();
  EXPECT_NE(log.find("ignored: the app was not handed to the store yet"), std::string::npos);
  EXPECT_NE(log.find("ignored: another app"), std::string::npos);
}

TEST_F(SdkWindowTest, EngineFailureShowsTheErrorAndAsksBeforeQuitting) {
  config().install.install_mode = InstallMode::kAutoStart;
  Run([&](ProbedWindow& w) {
    // With install_priority left at 0 the label shows the engine download's 40 % unscaled.
    Engine(w, 3, ComponentType::kBox, 40.0);
    EXPECT_EQ(w.Text("installing_precent_label"), L"40.00% 正在下载虚拟化组件，请稍后...");
    // The exit code is set to the download failure before state 100 arrives, and the check after
    // Run expects the error report it leads to.
    config().SetExitCode(kInstDownloadFail);
    Engine(w, 100);
    EXPECT_EQ(w.Text("installing_precent_label"), L"安装失败，请重新尝试下载");
    EXPECT_EQ(w.LabelColour(), 0xFFFF0055u);
    EXPECT_TRUE(w.Shown("close_btn"));
    // The close button asks; the quit question names the app.
    ASSERT_TRUE(automation::Click(w.GetHWND(), "close_btn"));
    ui::WindowHandle box = automation::FindWindow(kBoxClass, kWaitMs);
    ASSERT_NE(box, nullptr);
    std::string content;
    for (const auto& c : automation::Dump(box))
      if (c.name == "content_label") content = c.text;
    EXPECT_EQ(content, "确定要退出安装奎达星匣程序吗？");  // install_priority 0: the product
    ASSERT_TRUE(automation::Click(box, "cancel_btn"));
    // Cancel in the question box leaves the window open; Run's stop then ends it.
    EXPECT_FALSE(w.OnUi([&w] { return w.IsClosed(); }));
  });
  EXPECT_TRUE(Reported("dt_error installing_card - -"));
  EXPECT_TRUE(store_->Starts().empty());
  EXPECT_FALSE(MarkSet());
}

TEST_F(SdkWindowTest, FinishedEngineMarksLaunchesAndCloses) {
  config().install.install_mode = InstallMode::kAutoStart;
  Run([&](ProbedWindow& w) {
    // A finished client download fills the bar to 100, and states 7 then 8 mark, launch the store
    // and close the window by itself.
    Engine(w, 3, ComponentType::kClient, 100.0);
    EXPECT_EQ(w.Progress(), 100);
    Engine(w, 7);
    Engine(w, 8);
  }, true);
  EXPECT_TRUE(MarkSet());
  // Waited for after the window closed, since the launch may be recorded later.
  EXPECT_EQ(store_->WaitForStarts(1).size(), 1u);
  EXPECT_EQ(config().exit_code(), 0);
  EXPECT_TRUE(Reported("dt_imp_end installing_card none_element -"));
}

TEST_F(SdkWindowTest, StartCardConfirmsOnlyWithTheAgreementAndCancelEndsWith102) {
  Run([&](ProbedWindow& w) {
    // An empty list means every control the window binds to by name was found.
    EXPECT_TRUE(w.OnUi([&w] { return w.BindingMisses(); }).empty());
    EXPECT_TRUE(w.Shown("install_start_card"));
    EXPECT_FALSE(w.Shown("installing_card"));
    EXPECT_EQ(w.Text("title_label"), L"是否安装【星球大战】");
    EXPECT_EQ(w.Text("content_label"), L"电脑上运行【星球大战】需由奎达星匣提供移动应用引擎服务");
    EXPECT_EQ(w.Text("app_name_label"), L"星球大战");
    EXPECT_EQ(w.BkImage("app_label"), L"img/sdk_plr.png");
    // The confirm button refuses clicks until the agreement option is ticked; setup_enabled
    // follows the option each way, and Eventually polls until it changes.
    EXPECT_FALSE(automation::Click(w.GetHWND(), "confirm_btn"));  // disabled
    ASSERT_TRUE(automation::Click(w.GetHWND(), "authorize_option"));
    ASSERT_TRUE(Eventually(w, [this] { return config().setup_enabled; }));
    EXPECT_EQ(w.ButtonImage("confirm_btn"), L"img/sdk_confirm_btn_normal.png");
    EXPECT_TRUE(Snapshot(w, "sdk_window_start"));
    ASSERT_TRUE(automation::Click(w.GetHWND(), "authorize_option"));
    ASSERT_TRUE(Eventually(w, [this] { return !config().setup_enabled; }));
    EXPECT_EQ(w.ButtonImage("confirm_btn"), L"img/sdk_confirm_btn_disable.png");
    // Cancel stops without asking.
    ASSERT_TRUE(automation::Click(w.GetHWND(), "cancel_btn"));
  }, true);
  // A wait of 0 checks that no question box was ever opened.
  EXPECT_EQ(automation::FindWindow(kBoxClass, 0), nullptr);
  EXPECT_EQ(config().exit_code(), kInstUserStop);
  EXPECT_TRUE(Reported("dt_clck install_start_card cancel_btn -"));
  // The start card's impression is reported with legacy 0, unlike the automatic start's click with
  // 1.
  EXPECT_TRUE(Reported("dt_imp install_start_card confirm_btn 0"));
  EXPECT_FALSE(MarkSet());
}

TEST_F(SdkWindowTest, InstalledClientHandsOverAtOnceAndFollowsTheStore) {
  PlaceInstalledClient();
  Run([&](ProbedWindow& w) {
    // No question: the store has the app at once.
    EXPECT_TRUE(w.Shown("installing_card"));
    ASSERT_EQ(store_->WaitForStarts(1).size(), 1u);
    Store(w, {"app_downloading", "0.9", "com.example.other"});
    // A record for another app is ignored, so the installing text stays at 0.00 % and the bar at
    // 0.
    EXPECT_EQ(w.Text("installing_precent_label"), L"0.00% 正在安装，请稍后...");
    EXPECT_EQ(w.Progress(), 0);
    Store(w, {"app_downloading", "0.5"});  // the engine has nothing to download: the store's share is all
    EXPECT_EQ(w.Text("installing_precent_label"), L"50.00% 正在下载星球大战，请稍后...");
    EXPECT_EQ(w.Progress(), 50);
    // The store finished the engine's part: done, without a second launch.
    Store(w, {"app_download_complete", "", kAppId, false, 0, "RERed"});
  }, true);
  EXPECT_EQ(store_->Starts().size(), 1u);
  EXPECT_TRUE(MarkSet());
  EXPECT_EQ(config().exit_code(), 0);
  EXPECT_TRUE(Reported("dt_clck install_start_card confirm_btn 1"));
}

TEST_F(SdkWindowTest, InstalledClientQuitKeepsExitCodeZero) {
  PlaceInstalledClient();
  Run([&](ProbedWindow& w) {
    // Closing the window of an installed client asks first; confirming quits with exit code 0, not
    // the user-stop code.
    automation::Close(w.GetHWND(), 1);
    ui::WindowHandle box = automation::FindWindow(kBoxClass, kWaitMs);
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(automation::Click(box, "confirm_btn"));
  }, true);
  EXPECT_EQ(config().exit_code(), 0);
}

// ---- The app's detail and icon ----------------------------------------------

TEST_F(SdkWindowTest, OnlyRealAppIdsAskForTheirDetail) {
  ServeDetail(Png());
  // An empty id, the bare prefix and an id under that prefix each leave the configured name and no
  // icon, and none sends a detail request.
  for (const char* id : {"", "com.zevududa.install.", "com.zevududa.install.game"}) {
    SCOPED_TRACE(id);
    config().install.app_id = id;
    config().install.display_name = "星球大战";
    SdkWindow window;
    EXPECT_EQ(*config().install.display_name, "星球大战");
    EXPECT_TRUE(window.app_icon_path().empty());
  }
  EXPECT_EQ(DetailRequests(), 0u);
  config().install.app_id = kAppId;
  // Constructing the window alone fetches the detail, with no Exec needed.
  SdkWindow window;
  EXPECT_EQ(DetailRequests(), 1u);
  EXPECT_EQ(*config().install.display_name, "银河探险");
  // The window name was taken from the configured name before the detail replaced display_name.
  EXPECT_EQ(window.window_name(), L"星球大战");  // fixed before the detail came
}

TEST_F(SdkWindowTest, DownloadedIconShowsAndARefusedOneLeavesNoFile) {
  // An HTML body where the icon should be is refused: no icon path and no file, though the
  // detail's name is still taken.
  ServeDetail("<html>not an icon</html>");
  const std::wstring path = *sdk_view::AppIconPath(kAppId);
  const std::string host = *platform::ToHostPath(path);
  {
    SdkWindow window;
    EXPECT_TRUE(window.app_icon_path().empty());
    EXPECT_FALSE(fs::exists(host));
    EXPECT_EQ(*config().install.display_name, "银河探险");
  }
  // The cache is reset so the second window asks again; an empty display name then makes the title
  // fall back to 奎达星匣.
  ResetAppDetailCacheForTesting();
  ServeDetail(Png());
  config().install.display_name = "";
  Run([&](ProbedWindow& w) {
    EXPECT_EQ(w.app_icon_path(), path);
    EXPECT_EQ(w.BkImage("app_label"), path);
    EXPECT_EQ(w.Text("title_label"), L"是否安装【奎达星匣】");
    EXPECT_TRUE(Snapshot(w, "sdk_window_app_icon"));
  });
  EXPECT_TRUE(fs::is_regular_file(host));
  // The icon file is named after the app id: "\\" plus the 16 characters of com.example.game plus
  // ".png" is 21 characters.
  EXPECT_EQ(path.substr(path.size() - 21), L"\\com.example.game.png");
}

TEST_F(SdkWindowTest, DownOrStalledServiceOrIconFallsBackWithinTheBound) {
  SetSmallRequestTimeoutForTesting(std::chrono::milliseconds(1000));
  const struct {
    const char* path;
    const char* action;
    const char* name_after;
  } cases[] = {
      {kAppDetailPath, "drop", "星球大战"},     // no detail: the configured name stays
      {kAppDetailPath, "stall", "星球大战"},
      {"/files/icon.png", "stall", "银河探险"},  // the detail came, the icon did not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.action);
    ResetAppDetailCacheForTesting();
    ServeDetail(Png());
    // Each fault drops or stalls the named path for 60 s, far past the 1 s request bound set
    // above.
    services_->SetFaults(json::array({{{"path", c.path}, {"action", c.action}, {"ms", 60000}}}));
    config().install.display_name = "星球大战";
    const auto start = Clock::now();
    SdkWindow window;
    const auto took = Clock::now() - start;
    // The window must give up on the fault within the shortened bound; 20 s leaves room but still
    // fails on a 60 s stall.
    EXPECT_LT(took, std::chrono::seconds(20));  // the shortened bound is 1 s, the stall 60 s
    EXPECT_TRUE(window.app_icon_path().empty());
    // A failed detail keeps the configured name; a stalled icon keeps the name the detail brought,
    // and neither leaves an icon file.
    EXPECT_EQ(*config().install.display_name, c.name_after);
    EXPECT_FALSE(fs::exists(*platform::ToHostPath(*sdk_view::AppIconPath(kAppId))));
  }
}

}  // namespace
