// The automation socket is served only from a folder that is the desktop
// user's and closed to others; it answers requests and goes away at exit.
// Each test is a process of its own (the socket starts once per process).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/window/automation.h"
#include "platform/window/window.h"
#include "support/automation_client.h"
#include "support/log_capture.h"
#include "support/prefix_fixture.h"
#include "support/window_driver.h"

namespace {

class PlainWindow : public ui::WindowImplBase {
 protected:
  std::string GetWindowClassName() const override { return "test_socket"; }
  std::string GetSkinFile() const override { return "pelori_install_messagebox.xml"; }
};

class AutomationSocketTest : public testing_support::PrefixTest {
 protected:
  std::string SocketPath() const { return dir_ + "/" + std::to_string(getpid()) + ".sock"; }
  // Makes the window (which starts the socket) with the folder in `mode`.
  void StartWith(mode_t mode) {
    dir_ = scratch() + "/automation";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir_.c_str(), mode), 0);
    setenv("PELORIS_AUTOMATION_DIR", dir_.c_str(), 1);
    testing_support::UseHeadlessWindows();
    ASSERT_TRUE(window_.Create(nullptr, L"socket"));
    window_.ShowWindow(true);
  }
  std::string dir_;
  PlainWindow window_;
};

// A connection to the socket at `path`; -1 when none.
int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A request from a thread of the test, answered while the UI thread runs
// the window's loop: the answer to `line`; an object without "ok" when
// none came, so that a missing answer fails the checks instead of
// throwing out of them.
nlohmann::json Ask(const std::string& path, const std::string& line) {
  const nlohmann::json none = {{"no_answer", true}};
  const int fd = Connect(path);
  if (fd < 0) return none;
  const std::string request = line + "\n";
  EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  ssize_t n;
  while (answer.find('\n') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0)
    answer.append(buf, static_cast<size_t>(n));
  close(fd);
  nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
  return parsed.is_object() ? parsed : none;
}

bool WaitForPath(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(AutomationSocketTest, ServesFromAClosedFolderOfTheUser) {
  StartWith(0700);
  int result = testing_support::ShowWhileDriving([&] { return window_.ShowModal(); }, [&] {
    ASSERT_TRUE(WaitForPath(SocketPath()));
    // The socket's name appears only once it has its mode and listens:
    // the first look finds both.
    struct stat st {};
    ASSERT_EQ(stat(SocketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    nlohmann::json windows = Ask(SocketPath(), R"({"cmd":"windows"})");
    ASSERT_TRUE(windows.value("ok", false)) << windows.dump();
    EXPECT_EQ(windows["windows"][0]["class"], "test_socket");
    EXPECT_FALSE(Ask(SocketPath(), "not json").value("ok", true));
    // Never an empty answer: a request past the limit is told so.
    EXPECT_EQ(Ask(SocketPath(), std::string(70000, 'x')).value("error", ""), "request too long");
    EXPECT_FALSE(Ask(SocketPath(), R"({"cmd":"dump","class":"nothing"})").value("ok", true));
    EXPECT_TRUE(Ask(SocketPath(), R"({"cmd":"click","class":"test_socket","control":"cancel_btn"})")
                    .value("clicked", false));
    Ask(SocketPath(), R"({"cmd":"close","class":"test_socket","result":6})");
  });
  EXPECT_EQ(result, 6);
}

// A signal handled while the server reads a request (any thread's handler,
// SA_RESTART or not: a socket with a receive time-out is never restarted)
// must not cost the request its answer.
TEST_F(AutomationSocketTest, ARequestInterruptedByASignalIsStillAnswered) {
  StartWith(0700);
  struct sigaction action {};
  action.sa_handler = [](int) {};
  action.sa_flags = SA_RESTART;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  testing_support::ShowWhileDriving([&] { return window_.ShowModal(); }, [&] {
    ASSERT_TRUE(WaitForPath(SocketPath()));
    testing_support::AutomationClient client(dir_, getpid());
    const auto answer = client.CallInterrupted(
        {{"cmd", "click"}, {"class", "test_socket"}, {"control", "cancel_btn"}}, SIGUSR1);
    ASSERT_TRUE(answer) << "no answer (or no thread named \"automation\")";
    EXPECT_EQ(*answer, nlohmann::json::parse(R"({"ok":true,"clicked":true})"));
    Ask(SocketPath(), R"({"cmd":"close","class":"test_socket"})");
  });
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(AutomationSocketTest, RefusesAFolderOthersCanEnter) {
  testing_support::LogCapture log;
  StartWith(0755);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  while (text.find("automation refused") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text += log.Take();
  }
  EXPECT_NE(text.find("window kit: automation refused: " + dir_ +
                      " is not a folder of the desktop user with mode 0700"),
            std::string::npos)
      << text;
  EXPECT_NE(access(SocketPath().c_str(), F_OK), 0);
}

}  // namespace
