// The second-instance notice as real windows on a private X server: a
// holder keeps the installer's name and an iconified window of the
// installer's class; a second installer shows its notice box, which is
// clicked with xdotool at the place the box's automation dump gives; the
// installer exits and the holder's window is mapped again.  What the X
// server shows of the box matches the kit's own snapshot of it.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/prefix.h"
#include "support/automation_client.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"
#include "support/x_screen.h"
#include "support/x_window_check.h"

namespace {

using testing_support::AutomationClient;
using testing_support::BuiltProgram;
using testing_support::ChildProcess;

constexpr char kBoxClass[] = "peloris_install_messagebox";
constexpr char kInstallerClass[] = "peloris_install";

class WindowSecondInstanceTest : public testing_support::PrefixTest {
 protected:
  // True when a mapped window of exactly that class is on the screen.
  static bool Mapped(const testing_support::XServer& x, const std::string& window_class) {
    return x.Xdotool({"search", "--onlyvisible", "--class", "^" + window_class + "$"});
  }
  // Waits (asking the server again and again) until the class's window is
  // mapped, or gone from the screen.
  static bool WaitMapped(const testing_support::XServer& x, const std::string& window_class, bool mapped) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Mapped(x, window_class) == mapped) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string LogText() const {
    return testing_support::ReadFileText(InstallLogPath());
  }
};

TEST_F(WindowSecondInstanceTest, NoticeIsClickedAndTheRunningWindowComesBack) {
  testing_support::XServer x(scratch() + "/fb");
  ASSERT_TRUE(x.ok()) << "Xvfb did not start (scripts/bootstrap installs it)";
  testing_support::AutomationDir automation(scratch() + "/automation");
  const std::map<std::string, std::string> env{
      {"PELORIS_PREFIX", prefix()}, {"DISPLAY", x.display()}, {"PELORIS_AUTOMATION_DIR", automation.path()}};

  const std::string ready = scratch() + "/held";
  ChildProcess holder(BuiltProgram("tests/helpers/window_holder"), {"PelorisInstaller.exe", kInstallerClass, ready},
                      testing_support::WithEnv(env));
  ASSERT_TRUE(holder.WaitForFile(ready, std::chrono::seconds(30))) << holder.output();
  ASSERT_TRUE(x.Xdotool({"search", "--class", std::string("^") + kInstallerClass + "$"}));
  ASSERT_TRUE(WaitMapped(x, kInstallerClass, false)) << "the held window is not iconified";

  ChildProcess installer(BuiltProgram("PelorisInstaller.exe"),
                         {"--mode", "0", "--disable-self-update", "1", "--install-action", "3"},
                         testing_support::WithEnv(env));
  ASSERT_TRUE(WaitMapped(x, kBoxClass, true)) << installer.output() << LogText();
  AutomationClient client(automation.path(), installer.pid());
  auto dump = client.WaitForWindow(kBoxClass, 10000, [](const nlohmann::json& d) {
    return d["window"].value("visible", false);
  });
  ASSERT_TRUE(dump) << LogText();
  EXPECT_EQ(AutomationClient::Text(*dump, "title_label"), "下载提示");
  EXPECT_EQ(AutomationClient::Text(*dump, "content_label"), "检测到有另一安装进程运行中。");
  EXPECT_EQ(AutomationClient::Text(*dump, "confirm_btn"), "确认");
  EXPECT_TRUE(AutomationClient::Visible(*dump, "confirm_btn"));
  EXPECT_FALSE(AutomationClient::Visible(*dump, "cancel_btn"));
  testing_support::ExpectScreenMatchesWindow(x, client, kBoxClass, scratch(), "second_instance_notice_screen");

  ASSERT_TRUE(testing_support::PointerClick(x, *dump, "confirm_btn"));
  EXPECT_EQ(installer.Wait(std::chrono::seconds(60)), 0) << installer.output();
  EXPECT_TRUE(WaitMapped(x, kInstallerClass, true)) << "the running installer's window was not shown";
  EXPECT_TRUE(holder.Running());
}

// Without a display the refused installer shows nothing, says why in its
// log, and exits at once with 0.
TEST_F(WindowSecondInstanceTest, WithoutDisplayTheNoticeIsSkipped) {
  const std::string ready = scratch() + "/held";
  ChildProcess holder(BuiltProgram("tests/helpers/hold_instance"), {"PelorisInstaller.exe", ready},
                      testing_support::WithEnv({{"PELORIS_PREFIX", prefix()}}));
  ASSERT_TRUE(holder.WaitForFile(ready, std::chrono::seconds(10)));
  auto run = testing_support::RunChild(
      BuiltProgram("PelorisInstaller.exe"), {"--mode", "0", "--disable-self-update", "1", "--install-action", "3"},
      testing_support::WithEnv({{"PELORIS_PREFIX", prefix()}, {"DISPLAY", ""}}), std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(LogText().find("window kit: no display: DISPLAY is not set"), std::string::npos) << LogText();
}

}  // namespace
