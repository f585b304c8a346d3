// Root's side of the user-database host, in administrator runs for
// "nobody" (each this test again in a process of its own: the desktop user
// is fixed for a process's life).  The real host runs as the account and
// holds nothing else of root's; a host of the account's making that stalls,
// ends, answers out of order or out of form, or lies about a reply's length
// is ended and reaped within the run's bound, said once, and every later
// request fails at once; no host outlives its run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "platform/lock_wait_budget.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "platform/user_db/host.h"
#include "platform/user_db/sqlite_defensive.h"
#include "platform/win_error.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::reg;
using Clock = std::chrono::steady_clock;

constexpr char kRun[] = "PELORIS_HOST_TEST_RUN";
constexpr wchar_t kKey[] = L"Software\\Quendar\\HostTest";

class UserDbHostTest : public testing_support::PrefixTest {
 protected:
  // True in the administrator run; else runs this test again as one (with
  // `row` in kRun) and records whether it passed.
  bool InTheRun(const std::string& row = "1") {
    if (std::getenv(kRun) != nullptr) return true;
    EXPECT_TRUE(testing_support::RunThisTestAgain({{kRun, row}}, testing_support::kNobody,
                                                  testing_support::kConditionWait));
    return false;
  }

  // A request on the account's hive: the value written, then read back.
  static uint32_t Request() { return reg::SetDword(reg::Root::kCurrentUser, kKey, L"n", 7); }

  // The file the host of the account's making reads its mode from.
  void Misbehave(const std::string& mode) {
    std::ofstream(platform::PrefixDir() + "/fake_host.mode") << mode;
    platform::userdb::SetHostProgramForTesting(testing_support::BuiltProgram("tests/helpers/fake_dbhost"));
  }

  // The pid of this process's host: its one child running `program`.
  static pid_t HostPid() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == getpid() && state != 'Z') return static_cast<pid_t>(std::stoi(name));
    }
    return -1;
  }

  // The value of `field` ("Uid:") in /proc/<pid>/status.
  static std::string Status(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(field, 0) == 0) return line.substr(field.size());
    }
    return "";
  }

};

// The host runs as the account, with its groups, no way to gain privileges,
// nothing of root's open but /dev/null, its channel and the prefix folder
// (and the account's hive, which it opened), two variables and its limits;
// a request goes through it, and the run's end ends it, even stopped.
TEST_F(UserDbHostTest, TheHostRunsAsTheAccountWithNothingOfRootsAndEndsWithTheRun) {
  PELORIS_REQUIRE_ROOT();
  const std::string pid_file = scratch() + "/host.pid";
  if (std::getenv(kRun) == nullptr) {
    ASSERT_EQ(chmod(scratch().c_str(), 0755), 0);
    EXPECT_TRUE(testing_support::RunThisTestAgain({{kRun, "1"}, {"PELORIS_HOST_TEST_PID", pid_file}},
                                                  testing_support::kNobody, testing_support::kConditionWait));
    // The run has ended: its host, stopped before, ended with it.
    pid_t pid = -1;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0) << "the run wrote no host pid";
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the host outlived its run";
    return;
  }
  ASSERT_TRUE(platform::ServesDesktopUser());
  ASSERT_EQ(Request(), platform::kErrorSuccess);
  EXPECT_EQ(reg::GetDword(reg::Root::kCurrentUser, kKey, L"n"), 7u);
  const pid_t host = HostPid();
  ASSERT_GT(host, 0) << "no host runs";
  const std::string nobody = "\t65534\t65534\t65534\t65534";
  EXPECT_EQ(Status(host, "Uid:"), nobody);
  EXPECT_EQ(Status(host, "Gid:"), nobody);
  EXPECT_EQ(Status(host, "Groups:").find_first_not_of(" \t65534"), std::string::npos) << Status(host, "Groups:");
  EXPECT_EQ(Status(host, "NoNewPrivs:"), "\t1");
  std::vector<std::string> open;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(host) + "/fd"))
    open.push_back(fd.path().filename().string() + " " + fs::read_symlink(fd.path()).string());
  std::sort(open.begin(), open.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a) < std::stoi(b);
  });
  ASSERT_GE(open.size(), 5u) << ::testing::PrintToString(open);
  EXPECT_EQ(open[0], "0 /dev/null");
  EXPECT_EQ(open[1], "1 /dev/null");
  EXPECT_EQ(open[2], "2 /dev/null");
  EXPECT_EQ(open[3].rfind("3 socket:", 0), 0u) << open[3];
  const std::string prefix = fs::canonical(platform::PrefixDir()).string();
  EXPECT_EQ(open[4], "4 " + prefix);
  // What it opened itself: the account's hive and its journal.
  for (size_t i = 5; i < open.size(); ++i)
    EXPECT_EQ(open[i].find(" " + prefix + "/drive_c/users/nobody/user.db"), open[i].find(' ')) << open[i];
  std::ifstream environ_file("/proc/" + std::to_string(host) + "/environ");
  std::string environ((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(environ, std::string("PATH=/usr/bin:/bin\0LANG=C.UTF-8\0", 32));
  // Its limits' soft values.
  const auto limit = [host](const std::string& name) {
    std::ifstream limits("/proc/" + std::to_string(host) + "/limits");
    for (std::string line; std::getline(limits, line);) {
      if (line.rfind(name, 0) == 0) return line.substr(26, line.find(' ', 26) - 26);
    }
    return std::string();
  };
  EXPECT_EQ(limit("Max address space"), std::to_string(platform::userdb::kHostAddressSpace));
  EXPECT_EQ(limit("Max cpu time"), std::to_string(platform::userdb::kHostProcessorSeconds));
  EXPECT_EQ(limit("Max core file size"), "0");
  // Stopped by the account, it cannot see its channel close: the run's
  // end ends it all the same.
  ASSERT_EQ(kill(host, SIGSTOP), 0);
  std::ofstream(std::getenv("PELORIS_HOST_TEST_PID")) << host;
}

// Hosts of the account's making, each in a run of its own: the request
// fails (never a success), within the run's bound, with one line that says
// why; the host is ended and reaped; later requests fail at once, unsaid;
// and no reply's length makes root allocate it.
TEST_F(UserDbHostTest, AHostThatMisbehavesIsEndedAndEveryLaterRequestFailsAtOnce) {
  PELORIS_REQUIRE_ROOT();
  const struct {
    const char* mode;
    const char* why;
  } rows[] = {
      {"stall", "did not answer within the time the run gives it"},
      {"silent", "did not answer within the time the run gives it"},
      {"exit", "ended"},
      {"order", "answered out of order"},
      {"form", "answered out of form"},
      {"length", "answered with a reply of 4294967295 bytes, more than the 16777216 a reply may have"},
  };
  const char* run = std::getenv(kRun);
  if (run == nullptr) {
    for (size_t i = 0; i < std::size(rows); ++i) {
      SCOPED_TRACE(rows[i].mode);
      InTheRun(std::to_string(i));
    }
    return;
  }
  const auto& row = rows[std::stoul(run)];
  SCOPED_TRACE(row.mode);
  Misbehave(row.mode);
  platform::LimitLockWaitBudget(std::chrono::milliseconds(300));
  platform::LimitUserStatementTime(std::chrono::milliseconds(300));
  testing_support::PlatformLines lines;
  const uint64_t peak_before = testing_support::PeakResidentBytes(getpid());
  const auto start = Clock::now();
  // The request on a thread of its own, so that one that never ends fails
  // here, not by the run's time-out.
  std::promise<uint32_t> result;
  std::future<uint32_t> done = result.get_future();
  std::thread([&result] { result.set_value(Request()); }).detach();
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the request did not end within 20 s";
    platform::userdb::StopHost();  // the host of the account's making goes too
    std::fflush(nullptr);
    _exit(1);
  }
  EXPECT_EQ(done.get(), platform::kErrorInvalidData);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "the request outlasted its bound";
  EXPECT_EQ(HostPid(), -1) << "the host was not ended and reaped";
  const std::string said = testing_support::PlatformLines::Take();
  EXPECT_EQ(testing_support::CountOf(said, "not used for the rest of the run"), 1u)
      << said;
  EXPECT_EQ(testing_support::CountOf(said, row.why), 1u) << said;
  EXPECT_LT(testing_support::PeakResidentBytes(getpid()) - peak_before, uint64_t{64} << 20)
      << "root allocated what the host claimed";
  // Every later request fails at once, and is not said again.
  const auto later = Clock::now();
  EXPECT_EQ(Request(), platform::kErrorInvalidData);
  EXPECT_EQ(reg::GetDword(reg::Root::kCurrentUser, kKey, L"n"), std::nullopt);
  EXPECT_LT(Clock::now() - later, std::chrono::milliseconds(100));
  EXPECT_EQ(testing_support::PlatformLines::Take(), "");
}

// An honest host's lines reach the run's log through root, and its answer
// is the request's.
TEST_F(UserDbHostTest, TheHostsLinesAreLoggedByTheRun) {
  PELORIS_REQUIRE_ROOT();
  if (!InTheRun()) return;
  Misbehave("honest");
  testing_support::PlatformLines lines;
  EXPECT_EQ(reg::OpenKey(reg::Root::kCurrentUser, kKey, false), platform::kErrorSuccess);
  EXPECT_EQ(testing_support::CountOf(testing_support::PlatformLines::Take(), "fake host answered"), 1u);
}

}  // namespace
