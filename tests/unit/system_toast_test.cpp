// Toasts: the kit over a private session bus with a notification service,
// and without any bus; the install-tips toast of a run's beginning.
#include "src/toast/system_toast.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/engine_fixture.h"
#include "support/notification_server.h"

namespace {

using testing_support::CountOf;
using testing_support::NotificationServer;
using testing_support::RecordingFrontEnd;
using testing_support::ScriptedInstall;
using testing_support::StageScript;

// Fixture that saves DBUS_SESSION_BUS_ADDRESS and clears the toast kit's state on both sides of
// each test, so a test may point the bus anywhere and still start from a kit that has not been
// initialized.
class SystemToastTest : public testing_support::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The variable is kept only when it is set, so TearDown can tell an unset variable from a set
    // one and restore exactly that.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    // The kit keeps its first initialization answer for the whole process, as the last test shows,
    // so each test must reset it before running.
    system_toast::ResetToastForTesting();
  }
  void TearDown() override {
    // The reset comes before the variable is restored, so no kit state built against this test's
    // bus outlives it.
    system_toast::ResetToastForTesting();
    if (saved_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    EngineTest::TearDown();
  }
  // Begin of a run with the install tips on or off; the states seen.
  std::vector<int32_t> BeginRun(bool tips) {
    // The flag is read when the run begins, so it is set before the engine is built.
    config().show_install_tips = tips;
    auto front = std::make_shared<RecordingFrontEnd>();
    // An empty stage script makes Begin report kStateBegin and nothing else, as every test below
    // expects.
    ScriptedInstall engine(front, StageScript{});
    engine.Begin();
    return front->states();
  }

  // nullopt means the variable was absent when the test began.
  std::optional<std::string> saved_;
};

TEST_F(SystemToastTest, WithoutASessionBusEveryCallLogsAndTheRunGoesOn) {
  // Nothing listens at this path inside the scratch directory, so every connection attempt to the
  // bus fails.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + scratch() + "/no-bus").c_str(), 1);
  EXPECT_EQ(BeginRun(true), std::vector<int32_t>{kStateBegin});
  system_toast::ShowToast(L"t", L"x");
  const std::string log = log_capture().Take();
  // Two lines: one from the run's install-tips toast and one from the direct call, so each call
  // logs its own failure.
  EXPECT_EQ(CountOf(log, "[ShowToast]: WinToast::initialize fail"), 2u) << log;
  EXPECT_FALSE(platform::toast::IsInitialized());
}

TEST_F(SystemToastTest, RunBeginShowsTheInstallTips) {
  // The server under scratch() answers as the notification service for this test.
  NotificationServer server(scratch());
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(BeginRun(true), std::vector<int32_t>{kStateBegin});
  const auto shown = server.ShownToasts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].app_name, "奎达星匣安装器");
  EXPECT_EQ(shown[0].summary, "奎达星匣开始下载");
  EXPECT_EQ(shown[0].body, "奎达星匣将为您在电脑上启动手机软件，请稍候");

  // Dismissing it changes nothing; later toasts still go out.
  server.Dismiss(shown[0].id);
  system_toast::ShowToast(L"second", L"line two");
  ASSERT_EQ(server.ShownToasts().size(), 2u);
  EXPECT_EQ(server.ShownToasts()[1].summary, "second");
  EXPECT_EQ(server.ShownToasts()[1].body, "line two");
  const std::string log = log_capture().Take();
  // No failure of any kind reaches the log when the service is present.
  EXPECT_EQ(log.find("fail"), std::string::npos) << log;
}

TEST_F(SystemToastTest, TipsOffShowsNothing) {
  NotificationServer server(scratch());
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(BeginRun(false), std::vector<int32_t>{kStateBegin});
  EXPECT_TRUE(server.ShownToasts().empty());
  // With the tips off the kit is never touched, so not even an initialization line is logged.
  EXPECT_EQ(log_capture().Take().find("WinToast"), std::string::npos);
}

TEST_F(SystemToastTest, AKitThatFailedIsNotTriedAgain) {
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + scratch() + "/no-bus").c_str(), 1);
  // The first call fails and that failure is the answer the process keeps.
  system_toast::ShowToast(L"t", L"x");
  // A service appears later: the process keeps its first answer.
  NotificationServer server(scratch());
  ASSERT_TRUE(server.ready());
  system_toast::ShowToast(L"t", L"x");
  // The server gets nothing and the log counts two failures, one per call, even though the kit is
  // not initialized again.
  EXPECT_TRUE(server.ShownToasts().empty());
  EXPECT_EQ(CountOf(log_capture().Take(), "WinToast::initialize fail"), 2u);
}

}  // namespace
