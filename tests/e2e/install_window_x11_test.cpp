// Whole runs of the real install windows on a private X server: the
// installer window (the agreement, the custom card and the install button)
// and the SDK window (the agreement and its install button, then the
// store's records over IPC), clicked with the pointer (xdotool) where the
// window's automation dump puts the controls.  Each card as the screen
// shows it is saved as a PNG and must match the window's own snapshot.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/environment.h"
#include "platform/prefix.h"
#include "support/automation_client.h"
#include "support/child_process.h"
#include "support/drive_fixture.h"
#include "support/prefix_fixture.h"
#include "support/services_standin.h"
#include "support/store_standin.h"
#include "support/window_driver.h"
#include "support/x_window_check.h"

namespace {

using nlohmann::json;
using testing_support::AutomationClient;
using testing_support::BuiltProgram;
using testing_support::ChildProcess;

constexpr char kWindow[] = "peloris_install";
constexpr char kSdkWindow[] = "peloris_install_sdk";
constexpr char kBox[] = "peloris_install_messagebox";
constexpr char kFeedbackBox[] = "peloris_install_feedback_box";

class InstallWindowX11 : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    Environment::Instance().Init(L"Peloris");
  }
  void TearDown() override {
    client_.reset();
    installer_.reset();
    standin_.reset();
    record_.reset();
    automation_.reset();
    x_.reset();
    PrefixTest::TearDown();
  }
  std::string Log() {
    return testing_support::ReadFileText(InstallLogPath());
  }
  // A private X server, the services stand-in with two components (`serve`
  // adds to its fixtures), the setups held on a pipe so that the installing
  // card stays on screen, and the installer with `args` on that server.
  void StartInstaller(std::vector<std::string> args,
                      const std::function<void(testing_support::ServicesStandin&)>& serve = nullptr,
                      testing_support::XDesktop desktop = testing_support::XDesktop::kNone) {
    x_ = std::make_unique<testing_support::XServer>(scratch() + "/fb", desktop);
    ASSERT_TRUE(x_->ok()) << x_->failure();
    automation_ = std::make_unique<testing_support::AutomationDir>(scratch() + "/automation");
    record_ = std::make_unique<testing_support::StoreRecord>(scratch() + "/store.jsonl");
    const std::string fixtures = scratch() + "/fixtures";
    const auto built = testing_support::RunChild(
        BuiltProgram("tools/fixture_builder/fixture_builder"),
        {"--out", fixtures, "--component", "1:Peloris:1.0.1.0", "--component", "2:PelorisBox:1.0.1.0"});
    ASSERT_EQ(built.exit_code, 0) << built.output;
    testing_support::StandinConfig https;
    https.https = true;
    standin_ = std::make_unique<testing_support::ServicesStandin>(fixtures, https);
    ASSERT_TRUE(standin_->ok());
    if (serve) serve(*standin_);
    setups_ = scratch() + "/setups";
    ASSERT_EQ(mkfifo(setups_.c_str(), 0600), 0);

    testing_support::ChildOptions options;
    options.env = {{"PELORIS_PREFIX", prefix()},
                   {"DISPLAY", x_->display()},
                   {"PELORIS_AUTOMATION_DIR", automation_->path()},
                   {"PELORIS_SETUP_RECORD", setups_},
                   {"PELORIS_SERVICE_HOST", standin_->base_url()},
                   {"PELORIS_CA_FILE", standin_->cert_file()}};
    args.insert(args.end(), {"--disable-self-update", "1"});
    installer_ = std::make_unique<ChildProcess>(BuiltProgram("PelorisInstaller.exe"), args, options);
    client_ = std::make_unique<AutomationClient>(automation_->path(), installer_->pid());
  }
  // Lets the held setups go on: the pipe, held open for reading and
  // writing, takes every setup's line.  The descriptor (closed by the caller).
  int ReleaseSetups() { return open(setups_.c_str(), O_RDWR | O_CLOEXEC); }
  // Saves what the screen shows of the window as a PNG once it matches the
  // window's snapshot.
  void ExpectScreenMatches(const char* window_class, const std::string& name) {
    testing_support::ExpectScreenMatchesWindow(*x_, *client_, window_class, scratch(), name);
  }
  // Waits until no window of `window_class` is open.
  bool WaitGone(const char* window_class) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto answer = client_->Call({{"cmd", "windows"}});
      if (!answer) return false;
      bool open = false;
      for (const json& w : answer->value("windows", json::array())) open = open || w.value("class", "") == window_class;
      if (!open) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::optional<json> WaitVisible(const char* window_class) {
    return client_->WaitForWindow(window_class, 30000, [](const json& d) { return d["window"].value("visible", false); });
  }
  static std::function<bool(const json&)> Enabled(const char* control) {
    return [control](const json& d) {
      const json* b = AutomationClient::Control(d, control);
      return b && b->value("enabled", false);
    };
  }
  static std::function<bool(const json&)> LabelStarts(const std::string& text) {
    return [text](const json& d) { return AutomationClient::Text(d, "installing_precent_label").rfind(text, 0) == 0; };
  }

  std::unique_ptr<testing_support::XServer> x_;
  std::unique_ptr<testing_support::AutomationDir> automation_;
  std::unique_ptr<testing_support::StoreRecord> record_;
  std::unique_ptr<testing_support::ServicesStandin> standin_;
  std::unique_ptr<ChildProcess> installer_;
  std::unique_ptr<AutomationClient> client_;
  std::string setups_;
};

TEST_F(InstallWindowX11, WholeInstallByPointerClicks) {
  StartInstaller({"--mode", "0"});
  const auto shown = [](const char* control) {
    return [control](const json& d) { return AutomationClient::Visible(d, control); };
  };

  auto start = WaitVisible(kWindow);
  ASSERT_TRUE(start) << installer_->output() << Log();
  ExpectScreenMatches(kWindow, "install_window_x11_start");

  ASSERT_TRUE(testing_support::PointerClick(*x_, *start, "authorize_option"));
  ASSERT_TRUE(client_->WaitForWindow(kWindow, 10000, Enabled("install_btn")));
  ASSERT_TRUE(testing_support::PointerClick(*x_, *start, "expand_label"));
  auto custom = client_->WaitForWindow(kWindow, 10000, shown("custom_install_card"));
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->at("window").at("screen").at(3).get<int>(), 580);
  ExpectScreenMatches(kWindow, "install_window_x11_custom");

  ASSERT_TRUE(testing_support::PointerClick(*x_, *custom, "install_btn"));
  ASSERT_TRUE(client_->WaitForWindow(kWindow, 60000, LabelStarts("正在安装"))) << Log();
  ExpectScreenMatches(kWindow, "install_window_x11_installing");

  const int gate = ReleaseSetups();
  ASSERT_GE(gate, 0);
  EXPECT_EQ(installer_->Wait(std::chrono::seconds(120)), 0) << installer_->output() << Log();
  close(gate);
  EXPECT_EQ(record_->WaitForStarts(1).size(), 1u);
}

// The SDK window as an app's installer starts it: the app's detail and
// icon from the stand-in, the engine installed, then the store's records.
TEST_F(InstallWindowX11, SdkWindowInstallByPointerClicksAndTheStoresRecords) {
  constexpr char kApp[] = "com.example.game";
  StartInstaller({"--mode", "0", "--install-ui", "1", "--app-id", kApp, "--app-install-mode", "1"},
                 [kApp](testing_support::ServicesStandin& standin) {
                   standin.WriteFixture("files/app_icon.png",
                                        testing_support::ReadFileText(std::string(PELORIS_BINARY_DIR) +
                                                                      "/resources/skin/img/app_logo.png"));
                   const json app{{"pkg_name", kApp},
                                  {"app_name", "银河探险"},
                                  {"icon", standin.Url("/files/app_icon.png")},
                                  {"downloader_icon", standin.Url("/files/app_icon.png")}};
                   standin.WriteFixture("app_detail.json",
                                        json{{"code", 0}, {"data", {{"apps", {{kApp, app}}}}}}.dump());
                 });
  const auto store_says = [kApp](const std::string& state, const std::string& progress) {
    const json record{{"app_id", kApp}, {"state", state}, {"progress", progress}, {"is_installing_engine", false}};
    return testing_support::SendFromStore(50001, record.dump());
  };

  auto start = WaitVisible(kSdkWindow);
  ASSERT_TRUE(start) << installer_->output() << Log();
  EXPECT_EQ(AutomationClient::Text(*start, "app_name_label"), "奎达星匣");
  ExpectScreenMatches(kSdkWindow, "sdk_window_x11_start");

  ASSERT_TRUE(testing_support::PointerClick(*x_, *start, "authorize_option"));
  ASSERT_TRUE(client_->WaitForWindow(kSdkWindow, 10000, Enabled("confirm_btn")));
  ASSERT_TRUE(testing_support::PointerClick(*x_, *start, "confirm_btn"));
  ASSERT_TRUE(client_->WaitForWindow(kSdkWindow, 60000, LabelStarts("正在安装"))) << Log();
  ExpectScreenMatches(kSdkWindow, "sdk_window_x11_installing");

  // The engine installed: the store gets the app and reports on it.
  const int gate = ReleaseSetups();
  ASSERT_GE(gate, 0);
  ASSERT_EQ(record_->WaitForStarts(1, std::chrono::seconds(90)).size(), 1u) << Log();
  auto store = testing_support::StartListeningStore(scratch() + "/store");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store_says("app_downloading", "0.5"));
  ASSERT_TRUE(client_->WaitForWindow(kSdkWindow, 10000, LabelStarts("80.00% 正在下载奎达星匣，请稍后...")))
      << Log();
  ExpectScreenMatches(kSdkWindow, "sdk_window_x11_store");

  ASSERT_TRUE(store_says("app_install_complete", "1"));
  EXPECT_EQ(installer_->Wait(std::chrono::seconds(120)), 0) << installer_->output() << Log();
  close(gate);
  EXPECT_EQ(record_->Starts().size(), 1u);
}

// The folder chooser on a 1280 x 800 screen: wholly on the screen, closed
// by Escape, the install folder as it was.
TEST_F(InstallWindowX11, FolderChooserFitsTheScreenAndEscapeClosesIt) {
  StartInstaller({"--mode", "0"});
  ASSERT_TRUE(WaitVisible(kWindow)) << installer_->output() << Log();
  ASSERT_TRUE(client_->Click(kWindow, "expand_label"));
  const auto custom = client_->WaitForWindow(
      kWindow, 10000, [](const json& d) { return AutomationClient::Visible(d, "custom_install_card"); });
  ASSERT_TRUE(custom);
  const std::string folder = AutomationClient::Text(*custom, "install_path_edit");
  ASSERT_TRUE(client_->Click(kWindow, "browse_btn"));
  const auto chooser = x_->WaitForTopLevel("选择文件夹", std::chrono::seconds(30));
  ASSERT_TRUE(chooser) << Log();
  const auto [left, top, width, height] = *chooser;
  EXPECT_GE(left, 0);
  EXPECT_GE(top, 0);
  EXPECT_LE(left + width, 1280);
  EXPECT_LE(top + height, 800);
  // Its picture, to look at (the drives among the places).
  if (auto shot = x_->Grab(std::max(left, 0), std::max(top, 0), std::min(left + width, 1280), std::min(top + height, 800)))
    shot->WritePng(testing_support::SnapshotPath("install_window_x11_chooser"));
  ASSERT_TRUE(x_->Xdotool({"mousemove", "--sync", std::to_string(left + width / 2), std::to_string(top + height / 2)}));
  ASSERT_TRUE(x_->Xdotool({"key", "Escape"}));
  // The window takes clicks again once the chooser is gone.
  ASSERT_TRUE(client_->WaitForWindow(kWindow, 30000, [this](const json&) { return client_->Click(kWindow, "expand_label"); }));
  const auto after = client_->WaitForWindow(kWindow, 10000);
  ASSERT_TRUE(after);
  EXPECT_EQ(AutomationClient::Text(*after, "install_path_edit"), folder);
  EXPECT_FALSE(x_->WaitForTopLevel("选择文件夹", std::chrono::milliseconds(0)));
}

std::string SessionName(testing_support::XDesktop desktop) {
  switch (desktop) {
    case testing_support::XDesktop::kNone: return "Bare";
    case testing_support::XDesktop::kWindowManager: return "WindowManager";
    case testing_support::XDesktop::kCompositor: return "Compositor";
  }
  return "Other";
}

// The boxes a window opens over itself, on each kind of X session: with
// nothing but the server, with a window manager, with a compositor.  On the
// custom card the folder choice (answered with a USB drive) opens the
// drive advice; on the installing card, its download held, the feedback
// box and the quit question.  Each box on screen matches its snapshot.
class InstallWindowBoxesX11 : public InstallWindowX11,
                              public ::testing::WithParamInterface<testing_support::XDesktop> {};

TEST_P(InstallWindowBoxesX11, BoxesOverTheWindowShowAsTheKitDrawsThem) {
  const std::string usb = testing_support::DescribeDrive(prefix(), scratch(), testing_support::Drive('E').Usb(true));
  ASSERT_FALSE(usb.empty());
  StartInstaller(
      {"--mode", "0"},
      [](testing_support::ServicesStandin& standin) {
        standin.SetFaults(
            json::array({{{"path", "/files/*"}, {"action", "stall"}, {"after_bytes", 64}, {"ms", 120000}}}));
      },
      GetParam());
  if (HasFatalFailure()) return;
  const std::string setup = SessionName(GetParam());
  const auto shown = [](const char* control) {
    return [control](const json& d) { return AutomationClient::Visible(d, control); };
  };

  ASSERT_TRUE(WaitVisible(kWindow)) << installer_->output() << Log();
  ASSERT_TRUE(client_->Click(kWindow, "authorize_option"));
  ASSERT_TRUE(client_->WaitForWindow(kWindow, 10000, Enabled("install_btn")));
  ASSERT_TRUE(client_->Click(kWindow, "expand_label"));
  ASSERT_TRUE(client_->WaitForWindow(kWindow, 10000, shown("custom_install_card")));

  // The drive advice: a folder on the USB drive is refused with its box.
  ASSERT_TRUE(client_->AnswerFolder(usb));
  ASSERT_TRUE(client_->Click(kWindow, "browse_btn"));
  ASSERT_TRUE(WaitVisible(kBox)) << Log();
  ExpectScreenMatches(kBox, "install_window_x11_" + setup + "_drive_box");
  ASSERT_TRUE(client_->Click(kBox, "confirm_btn"));
  ASSERT_TRUE(WaitGone(kBox));

  ASSERT_TRUE(client_->Click(kWindow, "install_btn"));
  ASSERT_TRUE(client_->WaitForWindow(kWindow, 60000, [](const json& d) {
    return AutomationClient::Text(d, "installing_precent_label").find("正在下载") != std::string::npos;
  })) << Log();
  ASSERT_TRUE(client_->Click(kWindow, "feedback_label"));
  ASSERT_TRUE(WaitVisible(kFeedbackBox)) << Log();
  ExpectScreenMatches(kFeedbackBox, "install_window_x11_" + setup + "_feedback_box");
  ASSERT_TRUE(client_->Click(kFeedbackBox, "close_btn"));
  ASSERT_TRUE(WaitGone(kFeedbackBox));

  ASSERT_TRUE(client_->Click(kWindow, "close_btn"));
  ASSERT_TRUE(WaitVisible(kBox)) << Log();
  ExpectScreenMatches(kBox, "install_window_x11_" + setup + "_quit_box");
  ASSERT_TRUE(client_->Click(kBox, "confirm_btn"));
  EXPECT_EQ(installer_->Wait(std::chrono::seconds(60)), 102) << installer_->output() << Log();
}

INSTANTIATE_TEST_SUITE_P(Sessions, InstallWindowBoxesX11,
                         ::testing::Values(testing_support::XDesktop::kNone,
                                           testing_support::XDesktop::kWindowManager,
                                           testing_support::XDesktop::kCompositor),
                         [](const ::testing::TestParamInfo<testing_support::XDesktop>& info) {
                           return SessionName(info.param);
                         });

}  // namespace
