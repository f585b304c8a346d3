// One whole install through the real installer window on a private X
// server: the agreement, the custom card and the install button are
// clicked with the pointer (xdotool) where the window's automation dump
// puts them.  Each card as the screen shows it is saved as a PNG and must
// match the window's own snapshot.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "common/environment.h"
#include "platform/prefix.h"
#include "support/automation_client.h"
#include "support/child_process.h"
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

class InstallWindowX11 : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    Environment::Instance().Init(L"Peloris");
  }
  std::string Log() {
    return testing_support::ReadFileText(prefix() + "/drive_c/users/" + platform::GetDesktopUser().name +
                                         "/Temp/Quendar/Peloris/peloris_install.log");
  }
  // Saves what the screen shows of the window as a PNG once it matches the
  // window's snapshot.
  void ExpectScreenMatches(const testing_support::XServer& x, AutomationClient& client, const std::string& name) {
    testing_support::ExpectScreenMatchesWindow(x, client, kWindow, scratch(), "install_window_x11_" + name);
  }
};

TEST_F(InstallWindowX11, WholeInstallByPointerClicks) {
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
  ChildProcess installer(BuiltProgram("PelorisInstaller.exe"), {"--mode", "0", "--disable-self-update", "1"},
                         options);
  AutomationClient client(automation.path(), installer.pid());
  const auto shown = [](const char* control) {
    return [control](const json& d) { return AutomationClient::Visible(d, control); };
  };

  auto start = client.WaitForWindow(kWindow, 30000, [](const json& d) { return d["window"].value("visible", false); });
  ASSERT_TRUE(start) << installer.output() << Log();
  ExpectScreenMatches(x, client, "start");

  ASSERT_TRUE(testing_support::PointerClick(x, *start, "authorize_option"));
  ASSERT_TRUE(client.WaitForWindow(kWindow, 10000, [](const json& d) {
    const json* b = AutomationClient::Control(d, "install_btn");
    return b && b->value("enabled", false);
  }));
  ASSERT_TRUE(testing_support::PointerClick(x, *start, "expand_label"));
  auto custom = client.WaitForWindow(kWindow, 10000, shown("custom_install_card"));
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->at("window").at("screen").at(3).get<int>(), 580);
  ExpectScreenMatches(x, client, "custom");

  ASSERT_TRUE(testing_support::PointerClick(x, *custom, "install_btn"));
  ASSERT_TRUE(client.WaitForWindow(kWindow, 60000, [](const json& d) {
    return AutomationClient::Text(d, "installing_precent_label").rfind("正在安装", 0) == 0;
  })) << Log();
  ExpectScreenMatches(x, client, "installing");

  // Held open for reading and writing, the pipe takes every setup's line.
  const int gate = open(setups.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(gate, 0);
  EXPECT_EQ(installer.Wait(std::chrono::seconds(120)), 0) << installer.output() << Log();
  close(gate);
  EXPECT_EQ(record.WaitForStarts(1).size(), 1u);
}

}  // namespace
