// The installer window headless, in this process: Exec runs on the test's
// main thread while a driver thread feeds engine and store records, clicks
// through automation and answers the boxes.  No engine runs unless a test
// attaches one; the records are the engine's and the store's words.
#include "src/wrapper/install_window.h"
#include "src/wrapper/install_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/environment.h"
#include "platform/prefix.h"
#include "platform/text.h"
#include "platform/window/automation.h"
#include "platform/window/kit.h"
#include "support/drive_fixture.h"
#include "support/engine_fixture.h"
#include "support/fake_opener.h"
#include "support/probed_window.h"
#include "support/services_standin.h"
#include "support/store_standin.h"
#include "support/window_driver.h"
#include "src/report/event_reporter.h"

namespace {

namespace fs = std::filesystem;
namespace automation = ui::automation;
using Clock = std::chrono::steady_clock;

// Window class of the installer's message boxes, which automation finds in order to read and
// answer the quit question and the folder advice.
constexpr char kBoxClass[] = "peloris_install_messagebox";
// Upper bound in milliseconds for each wait on the UI, so a window that never reacts fails the
// test instead of blocking it.
constexpr int kWaitMs = 10000;

using testing_support::Eventually;
using ProbedWindow = testing_support::ProbedWindow<InstallWindow>;

class InstallWindowTest : public testing_support::EngineTest {
 protected:
  void SetUp() override {
    testing_support::UseHeadlessWindows();
    EngineTest::SetUp();
    // The flag is reset in SetUp and again in TearDown so one test's finished install does not
    // carry into the next window.
    ResetClientInstalledForTesting();
    record_ = std::make_unique<testing_support::StoreRecord>(scratch() + "/store.jsonl");
    const auto dir = platform::ToHostPath(Environment::Instance().GetVersionDir(ComponentType::kClient));
    ASSERT_TRUE(dir);
    testing_support::PlaceStoreStandin(*dir);
  }
  void TearDown() override {
    record_.reset();
    ResetClientInstalledForTesting();
    EngineTest::TearDown();
    // PELORIS_WINDOW_HEADLESS is cleared last so later tests in the process start without it.
    unsetenv("PELORIS_WINDOW_HEADLESS");
  }

  // Runs Exec here and `drive` on a thread of its own.  With `ends` the
  // window must close by itself after the driver is done (else that is a
  // failure); without it a stop ends the window.
  void Run(const std::function<void(ProbedWindow&)>& drive, bool ends = false) {
    // A fresh window per run, held by a shared pointer so the test can still query it after Exec
    // returned.
    window_ = std::make_shared<ProbedWindow>();
    testing_support::ExecWhileDriving(*window_, "peloris_install", drive, ends);
  }

  // True once `pred` holds on the UI thread (clicks from automation arrive
  // a little after the call returned).
  // The label once it reads `text`, else what it reads after the wait.
  static std::wstring WaitLabel(ProbedWindow& w, const std::wstring& text) {
    // Polls the label every 10 ms for up to kWaitMs. Returning the last reading instead of a bool
    // lets EXPECT_EQ print what the label actually showed.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    std::wstring now;
    while ((now = w.Text("installing_precent_label")) != text && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return now;
  }
  // A missing type or percent leaves that field unset in the engine record; the first window test
  // shows the label then names the client component at 0%.
  static void Engine(ProbedWindow& w, int32_t state, std::optional<ComponentType> type = std::nullopt,
                     std::optional<double> percent = std::nullopt) {
    w.Engine(state, type, percent);
  }
  // Records default to progress "0" for the test app and to a component other than the engine.
  // Setting engine to true switches the label to the engine component.
  static void Store(ProbedWindow& w, const std::string& state, const std::string& progress = "0",
                    const std::string& app_id = "com.example.game", bool engine = false) {
    InstallerAppInstallState record;
    record.app_id = app_id;
    record.state = state;
    record.progress = progress;
    record.is_installing_engine = engine;
    w.OnAppInstallState(record);
  }
  // The open message box, waiting for it; null when none came.
  static ui::WindowHandle WaitBox(int timeout_ms = kWaitMs) {
    return automation::FindWindow(kBoxClass, timeout_ms);
  }
  // Unlike WaitBox this looks once without waiting, for checks that no box came.
  static bool BoxOpen() {
    for (const auto& w : automation::Windows())
      if (w.class_name == kBoxClass) return true;
    return false;
  }
  // "?" for a missing control matches no expected text, so an absent label fails visibly.
  static std::string BoxText(ui::WindowHandle box, const std::string& control) {
    for (const auto& c : automation::Dump(box))
      if (c.name == control) return c.text;
    return "?";
  }
  // A close request that must be swallowed: no box, the window stays.
  static void ExpectCloseSwallowed(ProbedWindow& w) {
    automation::Close(w.GetHWND(), 1);
    // The empty task is a round trip to the UI thread, so the close request has been handled
    // before the checks read the state.
    w.OnUi([] {});
    EXPECT_FALSE(BoxOpen());
    EXPECT_FALSE(w.OnUi([&w] { return w.IsClosed(); }));
  }
  // A close request that asks the quit question, answered with cancel.
  static void ExpectQuitQuestion(ProbedWindow& w) {
    automation::Close(w.GetHWND(), 1);
    ui::WindowHandle box = WaitBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(BoxText(box, "content_label"), "确定要退出安装奎达星匣程序吗？");
    ASSERT_TRUE(automation::Click(box, "cancel_btn"));
    // Cancelling leaves the window open, so the driver can go on sending states.
    EXPECT_FALSE(w.OnUi([&w] { return w.IsClosed(); }));
  }

  std::shared_ptr<ProbedWindow> window_;
  std::unique_ptr<testing_support::StoreRecord> record_;
};

TEST_F(InstallWindowTest, EngineStatesDriveLabelBarAndClosing) {
  config().install.install_mode = InstallMode::kAutoStart;  // straight to the installing card
  Run([&](ProbedWindow& w) {
    EXPECT_TRUE(w.Shown("installing_card"));
    EXPECT_FALSE(w.Shown("install_start_card"));
    // A stray store record before the engine finished is ignored.
    Store(w, "app_install_complete");
    // Each row sends one engine record and checks the label, bar and close button. A missing
    // percent shows as 0.00%. 99.994 prints as 99.99 but fills the bar only to 99. State 5 keeps
    // the previous label and hides the close button. Exit code 5 gives one failure label, and
    // codes 1, 2 and 6 give another.
    const struct {
      int32_t state;
      std::optional<ComponentType> type;
      std::optional<double> percent;
      int32_t exit_code;
      std::wstring label;
      int bar;
      bool close_shown;
    } rows[] = {
        {3, ComponentType::kBox, 50.0, 0, L"50.00% 正在下载虚拟化组件，请稍后...", 50, true},
        {3, std::nullopt, std::nullopt, 0, L"0.00% 正在下载星匣组件，请稍后...", 0, true},
        {3, ComponentType::kClient, 99.994, 0, L"99.99% 正在下载星匣组件，请稍后...", 99, true},
        {5, std::nullopt, std::nullopt, 0, L"99.99% 正在下载星匣组件，请稍后...", 99, false},
        {6, ComponentType::kImage, 50.0, 0, L"正在安装Android子系统，请稍后...", 100, false},
        {7, std::nullopt, std::nullopt, 0, L"正在安装Android子系统，请稍后...", 100, true},
        {100, std::nullopt, std::nullopt, 5, L"安装失败，请重试", 100, true},
        {100, std::nullopt, std::nullopt, 1, L"网络下载失败，请检查网络后重新安装", 100, true},
        {101, std::nullopt, std::nullopt, 2, L"网络下载失败，请检查网络后重新安装", 100, true},
        {100, std::nullopt, std::nullopt, 6, L"网络下载失败，请检查网络后重新安装", 100, true},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(testing::Message() << "state " << row.state << " code " << row.exit_code);
      // The exit code is set before the record so that the failure state finds it when the label
      // is chosen.
      config().SetExitCode(row.exit_code);
      Engine(w, row.state, row.type, row.percent);
      EXPECT_EQ(WaitLabel(w, row.label), row.label);
      EXPECT_EQ(w.Progress(), row.bar);
      EXPECT_EQ(w.Shown("close_btn"), row.close_shown);
      // Failure states also recolour the label; the colour is compared as the window stores it.
      if (row.state >= 100) {
        EXPECT_EQ(w.LabelColour(), 0xFFFF0055u);
      }
    }
    // With install_ui at 1 the failure state shows a different wording, even though exit code 6
    // from the last row is still set.
    config().install_ui = 1;
    Engine(w, 100);
    EXPECT_EQ(WaitLabel(w, L"安装失败，请重新尝试下载"), L"安装失败，请重新尝试下载");
  });
  // State 8 never came, so the store was never started.
  EXPECT_TRUE(record_->Starts().empty());  // never completed
}

TEST_F(InstallWindowTest, CloseRequestsFollowTheInstallState) {
  config().install.install_mode = InstallMode::kAutoStart;
  Run([&](ProbedWindow& w) {
    // States 5 and 6 swallow close requests, while 7 and the failure state 100 ask the quit
    // question, answered with cancel each time.
    Engine(w, 5);
    ExpectCloseSwallowed(w);
    Engine(w, 6, ComponentType::kClient);
    ExpectCloseSwallowed(w);
    Engine(w, 7);
    ExpectQuitQuestion(w);
    Engine(w, 100);
    ExpectQuitQuestion(w);
    // After a stop the window closes without asking.
    w.Stop();
  }, true);
  // By the time Exec returns, no box is left open and the window closed by itself.
  EXPECT_FALSE(BoxOpen());
  EXPECT_TRUE(window_->IsClosed());
  EXPECT_EQ(config().exit_code(), 0);  // no quit was confirmed
}

TEST_F(InstallWindowTest, FinishedRunCompletesWithShortcutsAndStoreLaunch) {
  config().install.install_mode = InstallMode::kAutoStart;
  Run([&](ProbedWindow& w) {
    // A full client download, then state 7 and state 8, finish the run: the window closes without
    // help and the store is started once.
    Engine(w, 3, ComponentType::kClient, 100.0);
    Engine(w, 7);
    Engine(w, 8);
  }, true);
  EXPECT_TRUE(window_->IsClosed());
  EXPECT_EQ(record_->WaitForStarts(1).size(), 1u);
  EXPECT_EQ(config().exit_code(), 0);
}

TEST_F(InstallWindowTest, AppInstallModeShowsTheStoresProgressAndFilters) {
  config().install.install_mode = InstallMode::kAutoStart;
  config().install.install_priority = 1;  // bar share 0.18
  config().install.app_id = "com.example.game";
  config().install.display_name = "星球大战";
  Run([&](ProbedWindow& w) {
    // install_priority 1 gives the engine 0.18 of the bar, so 50% of the client download shows as
    // 0.18 × 50 = 9.00%. The install step then fills the engine's whole share, 18.
    Engine(w, 3, ComponentType::kClient, 50.0);
    EXPECT_EQ(WaitLabel(w, L"9.00% 正在下载星匣组件，请稍后..."), L"9.00% 正在下载星匣组件，请稍后...");
    EXPECT_EQ(w.Progress(), 9);
    Engine(w, 6, ComponentType::kClient);
    EXPECT_EQ(WaitLabel(w, L"正在安装星匣组件，请稍后..."), L"正在安装星匣组件，请稍后...");
    EXPECT_EQ(w.Progress(), 18);
    // State 8 hands over to the store, whose progress owns the remaining 82 points of the bar.
    Engine(w, 8);
    // Handed to the store (started with the app's URL); the window stays.
    ASSERT_EQ(record_->WaitForStarts(1).size(), 1u);

    // Store progress p maps to 18 + 82 × p, so "0.5" gives 59 and "1" gives 100. Progress that
    // does not parse, lies above 1, or belongs to another app changes nothing, and the label and
    // bar keep the previous row's values. Records with engine true name the engine component
    // instead of the app.
    const struct {
      std::string state, progress, app_id;
      bool engine;
      std::wstring label;
      int bar;
    } rows[] = {
        {"app_downloading", "0.5", "com.example.game", false, L"59.00% 正在下载星球大战，请稍后...", 59},
        {"app_downloading", "1", "com.example.game", true, L"100.00% 正在下载虚拟化组件，请稍后...", 100},
        {"app_downloading", "abc", "com.example.game", false, L"100.00% 正在下载虚拟化组件，请稍后...", 100},
        {"app_downloading", "1.5", "com.example.game", false, L"100.00% 正在下载虚拟化组件，请稍后...", 100},
        {"app_downloading", "0.1", "com.example.other", false, L"100.00% 正在下载虚拟化组件，请稍后...", 100},
        {"app_downloading", "0", "com.example.game", false, L"18.00% 正在下载星球大战，请稍后...", 18},
        {"app_download_complete", "", "com.example.game", false, L"100.00% 正在下载星球大战，请稍后...", 18},
        {"app_install_start", "", "com.example.game", false, L"正在安装星球大战，请稍后...", 18},
        {"app_installing", "", "com.example.game", true, L"正在安装虚拟化组件，请稍后...", 18},
    };
    // app_download_complete shows 100% in the label but leaves the bar at 18, where the "0" row
    // put it. The install rows that follow show no percent at all.
    for (const auto& row : rows) {
      SCOPED_TRACE(row.state + " " + row.progress + " " + row.app_id);
      Store(w, row.state, row.progress, row.app_id, row.engine);
      // A round trip to the UI thread so the record has been applied before label and bar are
      // read.
      w.OnUi([] {});
      EXPECT_EQ(w.Text("installing_precent_label"), row.label);
      EXPECT_EQ(w.Progress(), row.bar);
    }
    // The store pausing is a close request: the quit question names the app.
    Store(w, "app_download_pause");
    ui::WindowHandle box = WaitBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(BoxText(box, "content_label"), "确定要退出安装星球大战程序吗？");
    // Cancelling keeps the window; only the store's completion below ends the run.
    ASSERT_TRUE(automation::Click(box, "cancel_btn"));
    // The app installed: completion.
    Store(w, "app_install_complete");
  }, true);
  EXPECT_EQ(config().install.install_priority, 1);  // completion keeps it
  // The record that named another app was logged as ignored.
  EXPECT_NE(log_capture().Take().find("ignored: another app"), std::string::npos);
}

TEST_F(InstallWindowTest, StoreErrorCompletesAsAPlainInstall) {
  config().install.install_mode = InstallMode::kAutoStart;
  config().install.install_priority = 1;
  config().install.app_id = "com.example.game";
  config().install.app_type = 1;
  // With app_type 1, a download-complete record after state 8 shows a different label. A store
  // error then ends the run like a plain install: the window closes and install_priority falls
  // back to 0.
  Run([&](ProbedWindow& w) {
    Engine(w, 8);
    Store(w, "app_download_complete");
    w.OnUi([] {});
    EXPECT_EQ(w.Text("installing_precent_label"), L"正在启动虚拟化组件，请稍后...");
    Store(w, "app_download_error");
  }, true);
  EXPECT_TRUE(window_->IsClosed());
  EXPECT_EQ(config().install.install_priority, 0);
}

}  // namespace

namespace {

// A successful snapshot must also have written more than 1000 bytes, so an empty or near-empty
// image fails.
bool Snapshot(ProbedWindow& w, const std::string& name) {
  const std::string path = testing_support::SnapshotPath(name);
  return automation::Snapshot(w.GetHWND(), path) && fs::file_size(path) > 1000;
}

TEST_F(InstallWindowTest, CardsSwitchAndShowTheirControls) {
  // The preset folder is what the custom card's edit must show once opened.
  config().install_dir = L"D:\\Games\\Peloris";
  Run([&](ProbedWindow& w) {
    const auto click = [&w](const char* name) { return automation::Click(w.GetHWND(), name); };
    const auto height = [&w] { return automation::Describe(w.GetHWND())->on_screen.height(); };
    EXPECT_TRUE(w.OnUi([&w] { return w.BindingMisses(); }).empty());
    EXPECT_TRUE(w.Shown("install_start_card"));
    EXPECT_TRUE(w.Shown("main_logo_card"));
    EXPECT_FALSE(w.Shown("app_logo_card"));
    EXPECT_FALSE(w.Shown("title_tag_label"));
    EXPECT_FALSE(w.Shown("custom_install_card"));
    // Click returns false while the button is disabled, which it is until the agreement is ticked.
    EXPECT_FALSE(click("install_btn"));  // disabled
    EXPECT_TRUE(Snapshot(w, "install_window_start"));

    ASSERT_TRUE(click("expand_btn"));
    ASSERT_TRUE(Eventually(w, [&w] { return w.FindControl("custom_install_card")->IsShown(); }));
    EXPECT_EQ(w.Text("install_path_edit"), L"D:\\Games\\Peloris");
    EXPECT_EQ(w.BkImage("main_card"), L"img/bkg_custom_install.png");
    // Opening the custom card grows the window to 580; folding it brings it back to 480.
    EXPECT_EQ(height(), 580);
    ASSERT_TRUE(click("authorize_option"));
    // The tick reaches the config on the UI thread, so Eventually polls setup_enabled until it is
    // set.
    ASSERT_TRUE(Eventually(w, [this] { return config().setup_enabled; }));
    EXPECT_EQ(w.ButtonImage("install_btn"), L"img/main_btn_normal.png");
    EXPECT_TRUE(Snapshot(w, "install_window_custom"));
    // Folding the card and opening it again keeps the choices.
    ASSERT_TRUE(click("expand_label"));
    ASSERT_TRUE(Eventually(w, [&w] { return !w.FindControl("custom_install_card")->IsShown(); }));
    EXPECT_EQ(height(), 480);
    ASSERT_TRUE(click("expand_label"));
    ASSERT_TRUE(Eventually(w, [&w] { return w.FindControl("custom_install_card")->IsShown(); }));
    ASSERT_TRUE(click("desktop_link_option"));
    // desktop_link_touched records that the switch was changed; this click turns the desktop link
    // off, to 0.
    ASSERT_TRUE(Eventually(w, [this] { return config().desktop_link_touched; }));
    EXPECT_EQ(w.OnUi([this] { return *config().install.create_desktop_link; }), 0);

    ASSERT_TRUE(click("install_btn"));
    ASSERT_TRUE(Eventually(w, [&w] { return w.FindControl("installing_card")->IsShown(); }));
    EXPECT_TRUE(w.Shown("carousel_label"));
    EXPECT_FALSE(w.Shown("custom_install_card"));
    EXPECT_FALSE(w.Shown("main_logo_card"));
    EXPECT_EQ(height(), 480);
    // These config fields are read on the UI thread, which writes them. The install kept the
    // preset folder, the desktop link off and the start-menu link on.
    EXPECT_EQ(w.OnUi([this] { return config().install_dir; }), L"D:\\Games\\Peloris");
    EXPECT_EQ(w.OnUi([this] { return *config().install.create_desktop_link; }), 0);
    EXPECT_EQ(w.OnUi([this] { return *config().install.create_start_menu_link; }), 1);
    // At the default priority the engine owns the whole bar, so 42.5 shows as 42.50%.
    Engine(w, 3, ComponentType::kBox, 42.5);
    EXPECT_EQ(WaitLabel(w, L"42.50% 正在下载虚拟化组件，请稍后..."), L"42.50% 正在下载虚拟化组件，请稍后...");
    EXPECT_TRUE(Snapshot(w, "install_window_installing"));
  });
}

// Consent withdrawn is no consent: unticking the agreement disables the
// install button again, and a click on it installs nothing.
TEST_F(InstallWindowTest, UntickedAgreementKeepsTheInstallButtonShut) {
  Run([&](ProbedWindow& w) {
    const auto click = [&w](const char* name) { return automation::Click(w.GetHWND(), name); };
    ASSERT_TRUE(click("authorize_option"));
    ASSERT_TRUE(Eventually(w, [this] { return config().setup_enabled; }));
    EXPECT_EQ(w.ButtonImage("install_btn"), L"img/main_btn_normal.png");
    // A second click unticks the agreement, and both setup_enabled and the button image go back.
    ASSERT_TRUE(click("authorize_option"));
    ASSERT_TRUE(Eventually(w, [this] { return !config().setup_enabled; }));
    EXPECT_EQ(w.ButtonImage("install_btn"), L"img/main_btn_disable.png");
    EXPECT_TRUE(Snapshot(w, "install_window_agreement_withdrawn"));

    EXPECT_FALSE(click("install_btn")) << "the click reaches a button that should be shut";
    w.Settle();  // a click that got through has been handled by now
    EXPECT_FALSE(w.Shown("installing_card"));
    EXPECT_TRUE(w.Shown("install_start_card"));
    // The test takes that log line as the sign that an install start was requested, so it must be
    // absent.
    EXPECT_EQ(log_capture().Take().find("no install task started"), std::string::npos)
        << "the install was asked to start";
  });
}

// With an app id and display name the start card swaps the main logo for the app's logo card and
// name. The install button uses the app variants of its images, disabled until the agreement is
// ticked.
TEST_F(InstallWindowTest, AppBrandingShowsTheAppOnTheStartCard) {
  config().install.app_id = "com.example.game";
  config().install.display_name = "星球大战";
  Run([&](ProbedWindow& w) {
    EXPECT_FALSE(w.Shown("main_logo_card"));
    EXPECT_TRUE(w.Shown("app_logo_card"));
    EXPECT_EQ(w.Text("app_install_name_label"), L"星球大战");
    EXPECT_EQ(w.Text("app_install_tips_label"), L"安装奎达星匣，在电脑端使用星球大战");
    EXPECT_EQ(w.ButtonImage("install_btn"), L"img/main_app_btn_disable.png");
    ASSERT_TRUE(automation::Click(w.GetHWND(), "authorize_option"));
    ASSERT_TRUE(Eventually(w, [this] { return config().setup_enabled; }));
    EXPECT_EQ(w.ButtonImage("install_btn"), L"img/main_app_btn_normal.png");
    EXPECT_TRUE(Snapshot(w, "install_window_app_branding"));
  });
}

}  // namespace

namespace {

// The folder choice on the custom card: the dialog's answer is scripted,
// the drives are described through the overrides.
class FolderChoiceTest : public InstallWindowTest {
 protected:
  // What one choice left behind: the box's text and title, both empty when no box came, and the
  // edit's text afterwards.
  struct Outcome {
    std::string box_card;  // "" when no box came
    std::string box_text;
    std::wstring edit;
  };
  // Opens the custom card, answers the dialog with `host_folder`, clicks
  // "浏览" and confirms the box that comes.
  Outcome Choose(ProbedWindow& w, const std::string& host_folder) {
    Outcome out;
    if (!w.Shown("custom_install_card")) {
      EXPECT_TRUE(automation::Click(w.GetHWND(), "expand_btn"));
      EXPECT_TRUE(Eventually(w, [&w] { return w.FindControl("custom_install_card")->IsShown(); }));
    }
    // The dialog's answer is queued before the click that opens the dialog.
    automation::AnswerNextFolderDialog(host_folder);
    EXPECT_TRUE(automation::Click(w.GetHWND(), "browse_btn"));
    // A short wait, since several choices expect no box and would otherwise each cost the full
    // kWaitMs.
    if (ui::WindowHandle box = WaitBox(1500)) {
      out.box_text = BoxText(box, "content_label");
      out.box_card = BoxText(box, "title_label");
      EXPECT_TRUE(automation::Click(box, "confirm_btn"));
      EXPECT_FALSE(automation::Click(box, "cancel_btn"));  // hidden: one button
    }
    // A round trip to the UI thread so the edit is read after the choice was applied.
    w.OnUi([] {});
    out.edit = w.Text("install_path_edit");
    return out;
  }
};

TEST_F(FolderChoiceTest, DriveAdviceRefusesRemovableAndNonNtfsAndAdvisesTheSsd) {
  const std::string d = testing_support::DescribeDrive(prefix(), scratch(), testing_support::Drive('D').Ssd(0));
  const std::string e = testing_support::DescribeDrive(prefix(), scratch(), testing_support::Drive('E').Usb(true));
  const std::string f =
      testing_support::DescribeDrive(prefix(), scratch(), testing_support::Drive('F').FileSystem(L"FAT32"));
  const std::string g =
      testing_support::DescribeDrive(prefix(), scratch(), testing_support::Drive('G').Type(L"removable"));
  config().install_dir = L"C:\\Program Files\\Quendar\\Peloris";
  config().ssd_letter = u'C';
  config().candidate_letters = {u'C', u'G'};  // G: a solid-state candidate
  // The USB and FAT32 folders are refused with a box and leave the edit unchanged. The folder on
  // no drive also leaves it unchanged, but silently. G, removable but not on USB, is accepted. The
  // hard disk D gets the SSD advice, yet its folder is still taken. A folder on C passes without a
  // box.
  Run([&](ProbedWindow& w) {
    const std::wstring before = L"C:\\Program Files\\Quendar\\Peloris";
    Outcome usb = Choose(w, e + "/Apps");
    EXPECT_EQ(usb.box_text,
              "该目录所在的E盘是移动硬盘或者不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）");
    EXPECT_EQ(usb.box_card, "安装建议");
    EXPECT_EQ(usb.edit, before);
    Outcome fat = Choose(w, f);
    EXPECT_NE(fat.box_text.find("F盘"), std::string::npos);
    EXPECT_EQ(fat.edit, before);
    Outcome outside = Choose(w, scratch());  // on no drive
    EXPECT_EQ(outside.box_text, "");
    EXPECT_EQ(outside.edit, before);
    Outcome removable = Choose(w, g + "/Games");
    EXPECT_EQ(removable.box_text, "");
    EXPECT_EQ(removable.edit, L"G:\\Games\\Peloris");
    Outcome hdd = Choose(w, d);
    EXPECT_EQ(hdd.box_text,
              "该目录位于机械硬盘D盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘C盘，以获得更流畅的体验");
    EXPECT_EQ(hdd.edit, L"D:\\Peloris");
    Outcome ssd = Choose(w, prefix() + "/drive_c/Games");
    EXPECT_EQ(ssd.box_text, "");
    EXPECT_EQ(ssd.edit, L"C:\\Games\\Peloris");
  });
  // Choosing the scratch folder ended the choice with this log line instead of a box.
  EXPECT_NE(log_capture().Take().find("folder choice ended: the folder lies on no drive"), std::string::npos);
}

// The carousel: images from the services stand-in, the pages and dots, the
// timer.
class CarouselTest : public InstallWindowTest {
 protected:
  void Serve(const std::vector<std::pair<std::string, std::string>>& files) {
    testing_support::StandinConfig https;
    https.https = true;
    standin_ = std::make_unique<testing_support::ServicesStandin>(scratch() + "/services", https);
    ASSERT_TRUE(standin_->ok());
    setenv("PELORIS_CA_FILE", standin_->cert_file().c_str(), 1);
    for (const auto& [name, bytes] : files) standin_->WriteFixture("files/" + name, bytes);
    for (const auto& [name, bytes] : files) {
      CarouselImage image;
      image.url = standin_->Url("/files/" + name);
      config().carousel_images.push_back(image);
    }
  }
  void TearDown() override {
    unsetenv("PELORIS_CA_FILE");
    unsetenv("PELORIS_CAROUSEL_PERIOD_MS");
    standin_.reset();
    InstallWindowTest::TearDown();
  }
  // Waits until every image has a local path. The next test shows that a refused image gets one
  // too, so this means every download was tried, not that all succeeded.
  static bool Downloaded(ProbedWindow& w) {
    return Eventually(w, [] {
      for (const auto& image : g_global_config->carousel_images)
        if (image.local_path.empty()) return false;
      return true;
    });
  }
  static std::string Png() {
    return testing_support::ReadFileText(std::string(PELORIS_BINARY_DIR) + "/resources/skin/img/carousel_1.png");
  }
  std::unique_ptr<testing_support::ServicesStandin> standin_;
};

TEST_F(CarouselTest, DownloadedImagesShowInTurnWithTheDots) {
  // A second between pages: long enough for the steps between two ticks.
  setenv("PELORIS_CAROUSEL_PERIOD_MS", "1000", 1);
  const std::string png = Png();
  ASSERT_GT(png.size(), 1000u);
  Serve({{"a.png", png}, {"b.png", png}});
  config().install.install_mode = InstallMode::kAutoStart;
  config().install.app_id = "com.example.game";
  Run([&](ProbedWindow& w) {
    ASSERT_TRUE(Downloaded(w));
    const std::wstring folder = install_view::CarouselFolder(config().install);
    // The last 21 characters are exactly the expected name: the channel and the app id joined by
    // an underscore.
    EXPECT_EQ(folder.substr(folder.size() - 21), L"2000_com.example.game");
    for (const auto& image : w.OnUi([this] { return config().carousel_images; })) EXPECT_TRUE(image.downloaded);
    // A dot jumps to its page (clicked and read on the window's thread, so
    // no tick comes between); the next tick goes on from the page shown.
    struct Page {
      std::wstring image, dot_0, dot_1;
    };
    // The page shown (read on the window's thread).
    const auto page = [&w] {
      return Page{w.FindControl("carousel_label")->GetBkImage(),
                  w.FindControl<ui::Button>("carousel_0_btn")->GetNormalImage(),
                  w.FindControl<ui::Button>("carousel_1_btn")->GetNormalImage()};
    };
    const auto jump = [&w, &page](const char* dot) {
      return w.OnUi([&w, &page, dot] {
        automation::Click(w.GetHWND(), dot);  // on the window's thread: handled at once
        return page();
      });
    };
    const Page one = jump("carousel_1_btn");
    // A downloaded page shows its file in the carousel folder, named by page index. The dot of the
    // page shown uses the enabled image and the other dot the disabled one.
    EXPECT_EQ(one.image, folder + L"\\carousel_1.png");
    EXPECT_EQ(one.dot_1, L"img/carousel_enable_btn.png");
    EXPECT_EQ(one.dot_0, L"img/carousel_disable_btn.png");
    EXPECT_EQ(jump("carousel_0_btn").image, folder + L"\\carousel_0.png");
    // The image and the dots of the page the tick showed, read together.
    Page next;
    // Polls until a tick moves away from page 0, reading the image and dots in one UI task each
    // time so they belong to the same page.
    ASSERT_TRUE(Eventually(w, [&page, &next, folder] {
      next = page();
      return next.image != folder + L"\\carousel_0.png";
    }));
    EXPECT_EQ(next.image, folder + L"\\carousel_1.png");
    EXPECT_EQ(next.dot_1, L"img/carousel_enable_btn.png");
    EXPECT_TRUE(Snapshot(w, "install_window_carousel"));
  });
}

TEST_F(CarouselTest, OneRefusedImageMakesEveryPageTheSkins) {
  const std::string png = Png();
  // The second file is HTML, so that image is refused while the first and third still download.
  Serve({{"a.png", png}, {"b.png", "<html>not an image</html>"}, {"c.png", png}});
  config().install.install_mode = InstallMode::kAutoStart;
  Run([&](ProbedWindow& w) {
    ASSERT_TRUE(Downloaded(w));
    const auto images = w.OnUi([this] { return config().carousel_images; });
    ASSERT_EQ(images.size(), 3u);
    EXPECT_TRUE(images[0].downloaded);
    EXPECT_FALSE(images[1].downloaded);
    EXPECT_TRUE(images[2].downloaded);
    // A third dot exists because three images were configured; with one image refused, its page
    // shows the skin's picture.
    ASSERT_TRUE(automation::Click(w.GetHWND(), "carousel_2_btn"));
    ASSERT_TRUE(Eventually(w, [&w] {
      return w.FindControl("carousel_label")->GetBkImage() == L"img/carousel_2.png";
    }));
  });
}

}  // namespace

namespace {

// The two policy links open their pages with the shell (a fake xdg-open
// first in PATH notes them), and the clicks are reported as the analytics
// expect them: both links as "terms_label", the custom-card fold as
// "expand_btn", the install click with the start-menu and auto-start
// switches only.
class WindowLinksTest : public InstallWindowTest {
 protected:
  // The fake opener lives in the scratch folder. PELORIS_TERMS_HOST sends the terms link to a test
  // host, as the expected page below shows.
  void SetUp() override {
    InstallWindowTest::SetUp();
    opener_.emplace(scratch());
    setenv("PELORIS_TERMS_HOST", "terms.example.test", 1);
    // The sink keeps only "dt_clck" events. Each becomes one line of card id and element id,
    // followed by any of four switch keys that are present, always in this key order, so the lines
    // compare exactly.
    EventReporter::Instance().SetSinkForTesting([this](const std::string& event, const EventReporter::Params& p) {
      if (event != "dt_clck") return;
      std::string line = p.at("card_id") + " " + p.at("element_id");
      for (const char* key : {"setup", "setup_create_start_menu_link", "setup_auto_start_market",
                              "setup_create_desktop_link"})
        if (p.count(key)) line += std::string(" ") + key + "=" + p.at(key);
      // The sink may run off the driver thread, so clicks_ is only touched under mu_.
      std::lock_guard<std::mutex> lock(mu_);
      clicks_.push_back(line);
    });
  }
  void TearDown() override {
    // A no-op sink replaces the capturing one, which points at this fixture, before the fixture is
    // destroyed.
    EventReporter::Instance().SetSinkForTesting([](const std::string&, const EventReporter::Params&) {});
    unsetenv("PELORIS_TERMS_HOST");
    opener_.reset();
    InstallWindowTest::TearDown();
  }
  // The opened pages once `count` have come (10 s at most).
  std::vector<std::string> Opened(size_t count) const { return opener_->Opened(count); }
  // The clicks reported once `count` have come (10 s at most).
  std::vector<std::string> Clicks(size_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Returns as soon as enough clicks came, or whatever came by the deadline, so a missing
        // click shows up as a shorter list.
        if (clicks_.size() >= count || Clock::now() >= deadline) return clicks_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::optional<testing_support::FakeOpener> opener_;
  std::mutex mu_;
  std::vector<std::string> clicks_;
};

TEST_F(WindowLinksTest, LinksOpenTheirPagesAndClicksAreReportedAsTheAnalyticsExpect) {
  Run([&](ProbedWindow& w) {
    const auto click = [&w](const char* name) { return automation::Click(w.GetHWND(), name); };
    ASSERT_TRUE(click("agreement_label"));
    ASSERT_TRUE(click("policy_label"));
    auto opened = Opened(2);  // two programs started without waiting: in either order
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{
                          "https://privacy.peloris.invalid/document/preview/5a9d7d83b67d4e8eaced5eb5f7f05f6c",
                          "https://terms.example.test/rule/preview/a6cee666-4bff-4b62-b79e-6a0fd5814740"}));
    ASSERT_TRUE(click("expand_label"));
    ASSERT_TRUE(testing_support::Eventually(w, [&w] { return w.FindControl("custom_install_card")->IsShown(); }));
    ASSERT_TRUE(click("auto_start_option"));
    ASSERT_TRUE(click("authorize_option"));
    ASSERT_TRUE(testing_support::Eventually(w, [this] { return config().setup_enabled; }));
    ASSERT_TRUE(click("install_btn"));
    // Clicking the auto-start switch turns it off, so its own report and the install report both
    // carry disable. The agreement tick is reported from the start card with setup=enable.
    const std::vector<std::string> expected{
        "install_start_card terms_label",
        "install_start_card terms_label",
        "install_start_card expand_btn",
        "custom_install_card auto_start_option setup=disable",
        "install_start_card authorize_option setup=enable",
        "install_start_card install_btn setup_create_start_menu_link=enable setup_auto_start_market=disable",
    };
    EXPECT_EQ(Clicks(expected.size()), expected);
  });
}

TEST_F(WindowLinksTest, FeedbackClickIsReportedAfterItsBoxCloses) {
  config().install.install_mode = InstallMode::kAutoStart;
  Run([&](ProbedWindow& w) {
    ASSERT_TRUE(automation::Click(w.GetHWND(), "feedback_icon"));
    ui::WindowHandle box = automation::FindWindow("peloris_install_feedback_box", kWaitMs);
    ASSERT_NE(box, nullptr);
    // Clicks(0) returns at once with what came so far; the feedback click must not be among them
    // while its box is open.
    const auto before = Clicks(0);
    EXPECT_EQ(std::count(before.begin(), before.end(), "installing_card feedback_icon"), 0);
    ASSERT_TRUE(automation::Click(box, "close_btn"));
    const auto after = Clicks(before.size() + 2);  // the box's close click, then ours
    ASSERT_GE(after.size(), 1u);
    // The feedback icon's report comes last, after the box's close click.
    EXPECT_EQ(after.back(), "installing_card feedback_icon");
  });
}

}  // namespace
