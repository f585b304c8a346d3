// One run of the SDK window on a private X server, as an app's installer
// starts it: the agreement and the install button are clicked with the
// pointer (xdotool) where the window's automation dump puts them; the
// store's records come over IPC as the store sends them.  Each card as the
// screen shows it is saved as a PNG and must match the window's snapshot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "common/environment.h"
#include "platform/prefix.h"
#include "support/automation_client.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"
#include "support/services_standin.h"
#include "support/store_standin.h"
#include "support/x_window_check.h"

namespace {

using nlohmann::json;
using testing_support::AutomationClient;
using testing_support::BuiltProgram;
using testing_support::ChildProcess;

constexpr char kWindow[] = "peloris_install_sdk";
constexpr char kApp[] = "com.example.game";

class SdkWindowX11 : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    Environment::Instance().Init(L"Peloris");
  }
  std::string Log() {
    return testing_support::ReadFileText(prefix() + "/drive_c/users/" + platform::GetDesktopUser().name +
                                         "/Temp/Quendar/Peloris/peloris_install.log");
  }
};

TEST_F(SdkWindowX11, InstallByPointerClicksAndTheStoresRecords) {
  testing_support::XServer x(scratch() + "/fb");
  ASSERT_TRUE(x.ok()) << "Xvfb did not start (scripts/bootstrap installs it)";
  testing_support::AutomationDir automation(scratch() + "/automation");
  testing_support::StoreRecord record(scratch() + "/store.jsonl");

  const std::string fixtures = scratch() + "/fixtures";
  const auto built = testing_support::RunChild(
      BuiltProgram("tools/fixture_builder/fixture_builder"),
      {"--out", fixtures, "--component", "1:Peloris:1.0.1.0", "--component", "2:PelorisBox:1.0.1.0"});
  ASSERT_EQ(built.exit_code, 0) << built.output;
  testing_support::StandinConfig https;
  https.https = true;
  testing_support::ServicesStandin standin(fixtures, https);
  ASSERT_TRUE(standin.ok());
  // The app as the app-detail service knows it, with its icon.
  standin.WriteFixture("files/app_icon.png", testing_support::ReadFileText(std::string(PELORIS_BINARY_DIR) +
                                                                           "/resources/skin/img/app_logo.png"));
  const json app{{"pkg_name", kApp},
                 {"app_name", "银河探险"},
                 {"icon", standin.Url("/files/app_icon.png")},
                 {"downloader_icon", standin.Url("/files/app_icon.png")}};
  standin.WriteFixture("app_detail.json", json{{"code", 0}, {"data", {{"apps", {{kApp, app}}}}}}.dump());
  // The setups wait on this pipe, so the installing card stays on screen.
  const std::string setups = scratch() + "/setups";
  ASSERT_EQ(mkfifo(setups.c_str(), 0600), 0);

  testing_support::ChildOptions options;
  options.env = {{"PELORIS_PREFIX", prefix()},
                 {"DISPLAY", x.display()},
                 {"PELORIS_AUTOMATION_DIR", automation.path()},
                 {"PELORIS_SETUP_RECORD", setups},
                 {"PELORIS_SERVICE_HOST", standin.base_url()},
                 {"PELORIS_CA_FILE", standin.cert_file()}};
  ChildProcess installer(BuiltProgram("PelorisInstaller.exe"),
                         {"--mode", "0", "--install-ui", "1", "--app-id", kApp, "--app-install-mode", "1",
                          "--disable-self-update", "1"},
                         options);
  AutomationClient client(automation.path(), installer.pid());
  const auto label_is = [](const std::string& text) {
    return [text](const json& d) { return AutomationClient::Text(d, "installing_precent_label") == text; };
  };

  auto start = client.WaitForWindow(kWindow, 30000, [](const json& d) { return d["window"].value("visible", false); });
  ASSERT_TRUE(start) << installer.output() << Log();
  EXPECT_EQ(AutomationClient::Text(*start, "app_name_label"), "奎达星匣");
  testing_support::ExpectScreenMatchesWindow(x, client, kWindow, scratch(), "sdk_window_x11_start");

  ASSERT_TRUE(testing_support::PointerClick(x, *start, "authorize_option"));
  ASSERT_TRUE(client.WaitForWindow(kWindow, 10000, [](const json& d) {
    const json* b = AutomationClient::Control(d, "confirm_btn");
    return b && b->value("enabled", false);
  }));
  ASSERT_TRUE(testing_support::PointerClick(x, *start, "confirm_btn"));
  ASSERT_TRUE(client.WaitForWindow(kWindow, 60000, [](const json& d) {
    return AutomationClient::Text(d, "installing_precent_label").rfind("正在安装", 0) == 0;
  })) << Log();
  testing_support::ExpectScreenMatchesWindow(x, client, kWindow, scratch(), "sdk_window_x11_installing");

  // The engine installed: the store gets the app and reports on it.
  ChildProcess reader("/bin/cat", {setups});
  ASSERT_EQ(record.WaitForStarts(1, std::chrono::seconds(90)).size(), 1u) << Log();
  auto store = testing_support::StartListeningStore(scratch() + "/store");
  ASSERT_TRUE(store);
  const auto store_says = [](const std::string& state, const std::string& progress) {
    const json record{{"app_id", kApp}, {"state", state}, {"progress", progress}, {"is_installing_engine", false}};
    return testing_support::SendFromStore(50001, record.dump());
  };
  ASSERT_TRUE(store_says("app_downloading", "0.5"));
  ASSERT_TRUE(client.WaitForWindow(kWindow, 10000, label_is("80.00% 正在下载奎达星匣，请稍后..."))) << Log();
  testing_support::ExpectScreenMatchesWindow(x, client, kWindow, scratch(), "sdk_window_x11_store");

  ASSERT_TRUE(store_says("app_install_complete", "1"));
  EXPECT_EQ(installer.Wait(std::chrono::seconds(120)), 0) << installer.output() << Log();
  EXPECT_EQ(record.Starts().size(), 1u);
}

}  // namespace
