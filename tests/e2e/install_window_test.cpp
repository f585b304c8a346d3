// Whole runs of the installer window: the built installer in a fresh prefix,
// its window drawn headless and driven over the automation socket, against
// the services stand-in, the store client stand-in and the IPC peer.
//
// A component's setup appends a line to PELORIS_SETUP_RECORD; pointing that
// at a named pipe holds the run in its install stage until the test reads
// the pipe, so the test can look at the installing card while it shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/environment.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "support/automation_client.h"
#include "support/child_process.h"
#include "support/ipc_peer.h"
#include "support/prefix_fixture.h"
#include "support/services_standin.h"
#include "support/store_standin.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::reg;
using nlohmann::json;
using testing_support::AutomationClient;
using testing_support::BuiltProgram;
using testing_support::ChildProcess;
using Args = std::vector<std::string>;

constexpr char kWindow[] = "peloris_install";
constexpr char kBox[] = "peloris_install_messagebox";
constexpr char kLinkName[] = "奎达星匣.lnk";
constexpr char kComponents[] = "1:Peloris:1.0.1.0 2:PelorisBox:1.0.1.0";
constexpr wchar_t kMarkKey[] = L"SOFTWARE\\Quendar\\Peloris\\Mark";
constexpr int kUiTimeoutMs = 30000;

bool Enabled(const json& dump, const std::string& name) {
  const json* c = AutomationClient::Control(dump, name);
  return c && c->value("enabled", false);
}

class InstallWindowE2e : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    Environment::Instance().Init(L"Peloris");
    record_ = std::make_unique<testing_support::StoreRecord>(scratch() + "/store.jsonl");
    automation_ = std::make_unique<testing_support::AutomationDir>(scratch() + "/automation");
    setup_record_ = scratch() + "/setup.txt";
  }
  void TearDown() override {
    installer_.reset();
    if (setup_gate_ >= 0) close(setup_gate_);
    standin_.reset();
    record_.reset();
    automation_.reset();
    PrefixTest::TearDown();
  }

  void StartServices(const std::string& components = kComponents) {
    standin_ = testing_support::StartComponentServices(scratch() + "/fixtures", components);
    ASSERT_TRUE(standin_ && standin_->ok());
  }
  // Holds every component setup until ReleaseSetups.
  void HoldSetups() {
    ASSERT_EQ(mkfifo(setup_record_.c_str(), 0600), 0);
  }
  // Holds the pipe open for reading and writing, so that every setup
  // writes its line into the pipe's buffer and goes on.
  void ReleaseSetups() {
    setup_gate_ = open(setup_record_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(setup_gate_, 0);
  }

  void StartInstaller(Args args) {
    testing_support::ChildOptions options;
    options.env = {{"PELORIS_PREFIX", prefix()},
                   {"PELORIS_SETUP_RECORD", setup_record_},
                   {"PELORIS_WINDOW_HEADLESS", "1"},
                   {"PELORIS_AUTOMATION_DIR", automation_->path()}};
    if (standin_) {
      options.env["PELORIS_SERVICE_HOST"] = standin_->base_url();
      options.env["PELORIS_CA_FILE"] = standin_->cert_file();
    }
    Args all{"--disable-self-update", "1"};
    all.insert(all.end(), args.begin(), args.end());
    installer_ = std::make_unique<ChildProcess>(BuiltProgram("PelorisInstaller.exe"), all, options);
    ASSERT_TRUE(installer_->started());
    client_ = std::make_unique<AutomationClient>(automation_->path(), installer_->pid());
  }
  int WaitInstaller() {
    const int code = installer_->Wait(std::chrono::seconds(120));
    EXPECT_FALSE(installer_->timed_out()) << installer_->output() << Log();
    return code;
  }
  std::optional<json> WaitWindow(const std::function<bool(const json&)>& ready = nullptr,
                                 const char* window_class = kWindow) {
    return client_->WaitForWindow(window_class, kUiTimeoutMs, ready);
  }
  // An install run in mode 1 whose every component download stalls after
  // its first bytes, shown on the installing card while it downloads.
  void StartStalledDownload() {
    StartServices();
    standin_->SetFaults(
        json::array({{{"path", "/files/*"}, {"action", "stall"}, {"after_bytes", 64}, {"ms", 120000}}}));
    StartInstaller({"--mode", "1"});
    ASSERT_TRUE(WaitWindow([](const json& d) {
      return AutomationClient::Text(d, "installing_precent_label").find("正在下载") != std::string::npos;
    })) << Log();
  }
  // Answers the quit question with `button` ("confirm_btn" / "cancel_btn").
  void AnswerQuit(const std::string& button) {
    const auto box = WaitWindow(nullptr, kBox);
    ASSERT_TRUE(box) << Log();
    EXPECT_EQ(AutomationClient::Text(*box, "content_label"), "确定要退出安装奎达星匣程序吗？");
    ASSERT_TRUE(client_->Click(kBox, button));
  }

  std::string Log() {
    return testing_support::ReadFileText(InstallLogPath());
  }
  std::string Host(const std::wstring& path) { return platform::ToHostPath(path).value_or("<unmapped>"); }
  bool DesktopLink() {
    return fs::exists(fs::symlink_status(Host(platform::GetKnownFolder(platform::KnownFolder::kDesktop)) +
                                         "/" + kLinkName));
  }
  bool StartMenuLink() {
    return fs::exists(fs::symlink_status(
        Host(platform::GetKnownFolder(platform::KnownFolder::kCommonStartMenuPrograms)) + "/" + kLinkName));
  }
  void PlaceInstalledClient() {
    ASSERT_EQ(reg::SetString(reg::Root::kLocalMachine, Environment::Instance().GetKeyPath(ComponentType::kClient),
                             L"Version", L"1.0.1.0"),
              0u);
    const std::string dir = Host(Environment::Instance().GetVersionDir(ComponentType::kClient));
    testing_support::PlaceStoreStandin(dir);
    testing_support::WriteFileText(dir + "/Peloris.exe", "#!/bin/sh\n");
  }

  std::unique_ptr<testing_support::StoreRecord> record_;
  std::unique_ptr<testing_support::AutomationDir> automation_;
  std::unique_ptr<testing_support::ServicesStandin> standin_;
  std::unique_ptr<ChildProcess> installer_;
  int setup_gate_ = -1;
  std::unique_ptr<AutomationClient> client_;
  std::string setup_record_;
};

TEST_F(InstallWindowE2e, AgreementThenInstallCompletesAndLaunchesTheStore) {
  StartServices();
  HoldSetups();
  StartInstaller({"--mode", "0"});
  auto start = WaitWindow();
  ASSERT_TRUE(start) << Log();
  EXPECT_TRUE(start->at("window").at("binding_misses").empty()) << *start;
  EXPECT_TRUE(AutomationClient::Visible(*start, "install_start_card"));
  EXPECT_FALSE(AutomationClient::Visible(*start, "custom_install_card"));
  EXPECT_FALSE(Enabled(*start, "install_btn"));
  EXPECT_FALSE(client_->Click(kWindow, "install_btn"));  // disabled until the agreement is ticked

  ASSERT_TRUE(client_->Click(kWindow, "authorize_option"));
  ASSERT_TRUE(WaitWindow([](const json& d) { return Enabled(d, "install_btn"); }));
  ASSERT_TRUE(client_->Click(kWindow, "install_btn"));

  // Held in the install stage: the installing card with the install text,
  // the bar past the download and no way to close.
  const auto installing = WaitWindow([](const json& d) {
    return AutomationClient::Text(d, "installing_precent_label").rfind("正在安装", 0) == 0;
  });
  ASSERT_TRUE(installing) << Log();
  EXPECT_TRUE(AutomationClient::Visible(*installing, "installing_card"));
  EXPECT_FALSE(AutomationClient::Visible(*installing, "install_start_card"));
  EXPECT_TRUE(AutomationClient::Visible(*installing, "carousel_label"));
  EXPECT_FALSE(AutomationClient::Visible(*installing, "close_btn"));
  EXPECT_EQ(AutomationClient::Control(*installing, "installing_progress")->value("progress", -1), 100);
  EXPECT_EQ(AutomationClient::Text(*installing, "feedback_label").rfind("加群反馈：", 0), 0u);
  client_->Close(kWindow, 1);  // ignored while installing
  ReleaseSetups();

  EXPECT_EQ(WaitInstaller(), 0) << Log();
  const auto starts = record_->WaitForStarts(1);
  ASSERT_EQ(starts.size(), 1u) << Log();
  EXPECT_TRUE(DesktopLink());
  EXPECT_TRUE(StartMenuLink());
  EXPECT_NE(Log().find("close request ignored while installing"), std::string::npos);
}

TEST_F(InstallWindowE2e, InstallModeOneStartsAtOnce) {
  StartServices();
  StartInstaller({"--mode", "1"});
  EXPECT_EQ(WaitInstaller(), 0) << Log();
  EXPECT_EQ(record_->WaitForStarts(1).size(), 1u);
  EXPECT_TRUE(StartMenuLink());
}

TEST_F(InstallWindowE2e, CustomOptionsReachTheRegistryAndTheLinks) {
  StartServices();
  StartInstaller({"--mode", "0"});
  ASSERT_TRUE(WaitWindow()) << Log();
  ASSERT_TRUE(client_->Click(kWindow, "expand_label"));
  const auto custom = WaitWindow([](const json& d) { return AutomationClient::Visible(d, "custom_install_card"); });
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->at("window").at("screen").at(3).get<int>(), 580);  // [left, top, width, height]
  EXPECT_EQ(AutomationClient::Text(*custom, "install_path_edit"), "C:\\Program Files\\Quendar\\Peloris");
  for (const char* option : {"start_menu_option", "desktop_link_option", "auto_start_option"}) {
    EXPECT_TRUE(AutomationClient::Control(*custom, option)->value("selected", false)) << option;
    ASSERT_TRUE(client_->Click(kWindow, option)) << option;
  }
  ASSERT_TRUE(client_->Click(kWindow, "authorize_option"));
  ASSERT_TRUE(WaitWindow([](const json& d) { return Enabled(d, "install_btn"); }));
  ASSERT_TRUE(client_->Click(kWindow, "install_btn"));
  EXPECT_EQ(WaitInstaller(), 0) << Log();

  EXPECT_FALSE(DesktopLink());
  EXPECT_FALSE(StartMenuLink());
  // Refused once in the window: the desktop link is never made for this user.
  EXPECT_EQ(reg::GetQword(reg::Root::kCurrentUser, kMarkKey, L"pcplr.sdk.desktop_link.mark").value_or(0), 1u);
  const std::wstring settings = Environment::Instance().GetSettingsKey();
  EXPECT_EQ(reg::GetQword(reg::Root::kLocalMachine, settings, L"PelorisAutoStartSwitch"), 0u);
}

// The moment a click was lost: sent as soon as the dump says the window is
// visible, while a signal the process handles reaches the serving thread
// (33, glibc's own set-id signal, which every process catches).  It is
// answered, and the option is ticked.
TEST_F(InstallWindowE2e, ClickAsSoonAsVisibleIsAnsweredThoughASignalComes) {
  constexpr int kSetIdSignal = 33;
  StartInstaller({"--mode", "0"});
  ASSERT_TRUE(WaitWindow([](const json& d) { return d["window"].value("visible", false); })) << Log();
  const auto answer = client_->CallInterrupted(
      {{"cmd", "click"}, {"class", kWindow}, {"control", "authorize_option"}}, kSetIdSignal);
  ASSERT_TRUE(answer) << "no answer (or no thread named \"automation\")" << Log();
  EXPECT_EQ(*answer, json::parse(R"({"ok":true,"clicked":true})"));
  EXPECT_TRUE(WaitWindow([](const json& d) {
    const json* option = AutomationClient::Control(d, "authorize_option");
    return option && option->value("selected", false);
  }));
}

TEST_F(InstallWindowE2e, QuitBeforeInstallEndsWith102) {
  StartInstaller({"--mode", "0"});
  ASSERT_TRUE(WaitWindow()) << Log();
  ASSERT_TRUE(client_->Click(kWindow, "close_btn"));
  AnswerQuit("cancel_btn");  // stays
  ASSERT_TRUE(WaitWindow());
  ASSERT_TRUE(client_->Click(kWindow, "close_btn"));
  AnswerQuit("confirm_btn");
  EXPECT_EQ(WaitInstaller(), 102) << Log();
  EXPECT_TRUE(record_->WaitForStarts(1, std::chrono::milliseconds(500)).empty());
  EXPECT_FALSE(StartMenuLink());
}

TEST_F(InstallWindowE2e, QuitDuringDownloadStopsTheRun) {
  ASSERT_NO_FATAL_FAILURE(StartStalledDownload());
  ASSERT_TRUE(client_->Close(kWindow, 1));
  AnswerQuit("confirm_btn");
  EXPECT_EQ(WaitInstaller(), 102) << Log();
  EXPECT_FALSE(StartMenuLink());
}

// A stop from the store client arrives on an IPC thread; the window stops
// the run on its own thread and closes without asking.
TEST_F(InstallWindowE2e, StopFromTheStoreEndsTheWindowWithoutAsking) {
  ASSERT_NO_FATAL_FAILURE(StartStalledDownload());
  EXPECT_TRUE(testing_support::SendFromStore(50002, R"({"code":2})"));
  EXPECT_EQ(WaitInstaller(), 102) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("[user-ctrl] stop"), std::string::npos) << log;
  EXPECT_EQ(log.find("user quits the installer"), std::string::npos) << log;
}

TEST_F(InstallWindowE2e, InstalledClientCompletesWithoutShowingTheWindow) {
  PlaceInstalledClient();
  StartInstaller({"--mode", "0"});
  EXPECT_EQ(WaitInstaller(), 0) << Log();
  EXPECT_EQ(record_->WaitForStarts(1).size(), 1u) << Log();
  EXPECT_TRUE(StartMenuLink());
  const std::string log = Log();
  EXPECT_NE(log.find("peloris already install"), std::string::npos) << log;
}

TEST_F(InstallWindowE2e, AppInstallModeFollowsTheStoreUntilItEnds) {
  StartServices();
  StartInstaller({"--mode", "1", "--app-id", "com.example.game", "--app-install-mode", "1"});
  // Handed over to the store: the store is started with the app's URL.
  const auto handed = record_->WaitForStarts(1, std::chrono::seconds(90));
  ASSERT_EQ(handed.size(), 1u) << Log();
  // Runs on as the store: another app's record is ignored, ours counts.
  auto store = testing_support::StartListeningStore(scratch() + "/store");
  ASSERT_TRUE(store);
  const auto send = [](const json& data) {
    int code = -1;
    testing_support::RunIpcPeer({"--as", "10001", "--ns", "global", "--to", "10008", "--msg", "50001", "--data",
                                 data.dump()},
                                &code);
    EXPECT_EQ(code, 0);
  };
  const json ours{{"app_id", "com.example.game"}, {"state", "app_downloading"}, {"progress", "0.5"},
                  {"is_installing_engine", false}};
  json other = ours;
  other["app_id"] = "com.example.other";
  other["progress"] = "0.9";
  send(other);
  send(ours);
  const auto shown = WaitWindow([](const json& d) {
    return AutomationClient::Text(d, "installing_precent_label") == "59.00% 正在下载奎达星匣，请稍后...";
  });
  ASSERT_TRUE(shown) << Log();
  EXPECT_EQ(AutomationClient::Control(*shown, "installing_progress")->value("progress", -1), 59);
  EXPECT_NE(Log().find("ignored: another app"), std::string::npos);

  // The store ends: the watcher completes the run.
  store.reset();
  EXPECT_EQ(WaitInstaller(), 0) << Log();
  EXPECT_NE(Log().find("store client ended"), std::string::npos);
}

}  // namespace

namespace {

// Whole runs through the SDK window (install UI 1): an app's installer
// asked for the engine that its app needs.
class SdkWindowE2e : public InstallWindowE2e {
 protected:
  static constexpr char kSdkWindow[] = "peloris_install_sdk";
  static constexpr char kApp[] = "com.example.game";

  // The app's detail with an icon served by the stand-in.
  void ServeAppDetail() {
    standin_->WriteFixture("files/app_icon.png",
                           testing_support::ReadFileText(std::string(PELORIS_BINARY_DIR) +
                                                         "/resources/skin/img/app_logo.png"));
    const json app{{"pkg_name", kApp},
                   {"app_name", "银河探险"},
                   {"icon", standin_->Url("/files/app_icon.png")},
                   {"downloader_icon", standin_->Url("/files/app_icon.png")}};
    standin_->WriteFixture("app_detail.json", json{{"code", 0}, {"data", {{"apps", {{kApp, app}}}}}}.dump());
  }
  // One record about an app, sent as the store sends it.
  static void SendStoreRecord(const std::string& app_id, const std::string& state, const std::string& progress) {
    const json record{{"app_id", app_id}, {"state", state}, {"progress", progress}, {"is_installing_engine", false}};
    EXPECT_TRUE(testing_support::SendFromStore(50001, record.dump()));
  }
  std::optional<json> WaitLabel(const std::string& text) {
    return WaitWindow([text](const json& d) { return AutomationClient::Text(d, "installing_precent_label") == text; },
                      kSdkWindow);
  }
  bool SdkMarkSet() {
    return reg::GetQword(reg::Root::kCurrentUser, kMarkKey, L"pcplr.sdk.mark").value_or(0) == 1;
  }
};

TEST_F(SdkWindowE2e, ConfirmInstallAndHandTheAppToTheStore) {
  StartServices();
  ServeAppDetail();
  StartInstaller({"--mode", "0", "--install-ui", "1", "--app-id", kApp, "--app-install-mode", "1"});
  const auto start = WaitWindow(nullptr, kSdkWindow);
  ASSERT_TRUE(start) << Log();
  EXPECT_TRUE(start->at("window").at("binding_misses").empty()) << *start;
  EXPECT_TRUE(AutomationClient::Visible(*start, "install_start_card"));
  EXPECT_EQ(AutomationClient::Text(*start, "title_label"), "是否安装【奎达星匣】");
  EXPECT_FALSE(client_->Click(kSdkWindow, "confirm_btn"));  // the agreement first
  ASSERT_TRUE(client_->Click(kSdkWindow, "authorize_option"));
  ASSERT_TRUE(WaitWindow([](const json& d) { return Enabled(d, "confirm_btn"); }, kSdkWindow));
  ASSERT_TRUE(client_->Click(kSdkWindow, "confirm_btn"));

  // The engine installed, the app is the store's: its records fill the
  // last 40 % of the bar.
  ASSERT_EQ(record_->WaitForStarts(1, std::chrono::seconds(90)).size(), 1u) << Log();
  auto store = testing_support::StartListeningStore(scratch() + "/store");
  ASSERT_TRUE(store);
  EXPECT_TRUE(SdkMarkSet());
  SendStoreRecord("com.example.other", "app_downloading", "0.9");
  SendStoreRecord(kApp, "app_downloading", "0.5");
  const auto shown = WaitLabel("80.00% 正在下载奎达星匣，请稍后...");
  ASSERT_TRUE(shown) << Log();
  EXPECT_EQ(AutomationClient::Control(*shown, "installing_progress")->value("progress", -1), 80);
  EXPECT_EQ(AutomationClient::Text(*shown, "title_label"), "【奎达星匣】安装中");
  // The quit question names the app as its detail does.
  ASSERT_TRUE(client_->Click(kSdkWindow, "close_btn"));
  const auto box = WaitWindow(nullptr, kBox);
  ASSERT_TRUE(box) << Log();
  EXPECT_EQ(AutomationClient::Text(*box, "content_label"), "确定要退出安装银河探险程序吗？");
  ASSERT_TRUE(client_->Click(kBox, "cancel_btn"));
  SendStoreRecord(kApp, "app_install_complete", "");
  EXPECT_EQ(WaitInstaller(), 0) << Log();
  EXPECT_EQ(record_->Starts().size(), 1u);
  const std::string log = Log();
  EXPECT_NE(log.find("ignored: another app"), std::string::npos) << log;
  // The detail came and its icon was fetched and kept.
  EXPECT_EQ(log.find("no app detail"), std::string::npos) << log;
  EXPECT_EQ(log.find("app icon"), std::string::npos) << log;
  size_t icon_requests = 0;
  for (const auto& r : standin_->Requests()) icon_requests += r.path == "/files/app_icon.png";
  EXPECT_EQ(icon_requests, 1u);
}

TEST_F(SdkWindowE2e, CancelEndsWith102) {
  StartServices();
  StartInstaller({"--mode", "0", "--install-ui", "1"});
  ASSERT_TRUE(WaitWindow(nullptr, kSdkWindow)) << Log();
  ASSERT_TRUE(client_->Click(kSdkWindow, "cancel_btn"));
  EXPECT_EQ(WaitInstaller(), 102) << Log();
  EXPECT_TRUE(record_->WaitForStarts(1, std::chrono::milliseconds(500)).empty());
  EXPECT_FALSE(SdkMarkSet());
}

TEST_F(SdkWindowE2e, InstalledClientGoesStraightToTheStore) {
  StartServices();
  PlaceInstalledClient();
  StartInstaller({"--mode", "0", "--install-ui", "1", "--app-id", kApp});
  ASSERT_EQ(record_->WaitForStarts(1).size(), 1u) << Log();
  auto store = testing_support::StartListeningStore(scratch() + "/store");
  ASSERT_TRUE(store);
  const auto waiting = WaitWindow(nullptr, kSdkWindow);
  ASSERT_TRUE(waiting) << Log();
  EXPECT_TRUE(AutomationClient::Visible(*waiting, "installing_card"));
  SendStoreRecord("com.example.other", "app_downloading", "0.9");
  SendStoreRecord(kApp, "app_downloading", "0.5");  // the engine has no share left
  const auto shown = WaitLabel("50.00% 正在下载奎达星匣，请稍后...");
  ASSERT_TRUE(shown) << Log();
  EXPECT_EQ(AutomationClient::Control(*shown, "installing_progress")->value("progress", -1), 50);
  SendStoreRecord(kApp, "app_install_complete", "");
  EXPECT_EQ(WaitInstaller(), 0) << Log();
  EXPECT_EQ(record_->Starts().size(), 1u);
  EXPECT_NE(Log().find("ignored: another app"), std::string::npos);
}

}  // namespace
