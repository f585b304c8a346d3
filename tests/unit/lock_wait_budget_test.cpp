// Waits on locks another process holds.  In an administrator run they draw
// on one budget per run: once it is spent, an access to a held database or
// lock file fails at once (SQLite's busy handler, its own write-ahead-log
// retries and the tries again of a statement SQLite fails at once alike),
// and the run says so in one line.  Any other run waits as long as it
// always did.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_lock.h"
#include "platform/lock_wait_budget.h"
#include "platform/profile_access.h"
#include "platform/sqlite_vfs.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What another process holds.
enum class Held {
  kExclusiveTransaction,  // a database in an exclusive transaction (rollback journal)
  kWriteTransaction,      // a database in a write transaction (rollback journal)
  kWalIndex,              // a write lock on byte 128 of a database's -shm file
  kLockFile,              // the exclusive lock of a lock file
};

const char* NameOf(Held held) {
  switch (held) {
    case Held::kExclusiveTransaction: return "a database in another's exclusive transaction";
    case Held::kWriteTransaction: return "a database in another's write transaction";
    case Held::kWalIndex: return "a -shm file whose byte 128 another write-locks";
    case Held::kLockFile: return "a lock file another holds exclusively";
  }
  return "";
}

class LockWaitBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELORIS_REQUIRE_ROOT();
    std::string tmpl = (fs::temp_directory_path() / "peloris-lock-wait-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    for (Held held : {Held::kExclusiveTransaction, Held::kWriteTransaction})
      ASSERT_EQ(Exec(Path(held), "CREATE TABLE t(x);INSERT INTO t VALUES(1);"), SQLITE_OK);
    ASSERT_EQ(Exec(Path(Held::kWalIndex), "PRAGMA journal_mode=WAL;CREATE TABLE t(x);INSERT INTO t VALUES(1);"),
              SQLITE_OK);
  }
  void TearDown() override {
    for (pid_t holder : holders_) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string Path(Held held) const {
    switch (held) {
      case Held::kExclusiveTransaction: return dir_ + "/journal.db";
      case Held::kWriteTransaction: return dir_ + "/reserved.db";
      case Held::kWalIndex: return dir_ + "/wal.db";
      case Held::kLockFile: return dir_ + "/store.lock";
    }
    return {};
  }

  static int Exec(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc;
  }

  // A process of its own holds `held` until the test ends, or until it
  // ends after `release_after` when given.
  void Hold(Held held, std::optional<milliseconds> release_after = std::nullopt) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      const std::string path = Path(held);
      bool ok = false;
      if (held == Held::kExclusiveTransaction || held == Held::kWriteTransaction) {
        sqlite3* db = nullptr;  // kept open: the transaction lasts
        const char* begin = held == Held::kExclusiveTransaction ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE";
        ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
             sqlite3_exec(db, begin, nullptr, nullptr, nullptr) == SQLITE_OK;
      } else if (held == Held::kWalIndex) {
        // As a connection that has not finished opening the wal-index would.
        const int fd = open((path + "-shm").c_str(), O_RDWR | O_CREAT, 0600);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 128;
        lock.l_len = 1;
        ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
      } else {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
        ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
      }
      const char mark = ok ? 1 : 0;
      if (write(ready[1], &mark, 1) != 1) _exit(1);
      if (release_after) {
        std::this_thread::sleep_for(*release_after);
        _exit(0);
      }
      for (;;) pause();
    }
    close(ready[1]);
    holders_.push_back(pid);
    char mark = 0;
    const bool held_now = read(ready[0], &mark, 1) == 1 && mark == 1;
    close(ready[0]);
    ASSERT_TRUE(held_now) << NameOf(held) << ": not held";
  }

  // One access to `held` as the program makes it, waiting up to `wait`:
  // whether it failed, and how long it took.  A database in a write
  // transaction is turned to write-ahead-log mode, which SQLite fails at
  // once while the transaction lasts.
  std::pair<bool, Clock::duration> Access(Held held, milliseconds wait) const {
    const auto start = Clock::now();
    bool failed = true;
    if (held == Held::kLockFile) {
      platform::FileLock lock;
      failed = lock.Open(Path(held)) != 0 || !lock.LockShared(static_cast<uint32_t>(wait.count()));
    } else {
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(Path(held).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        const int ms = static_cast<int>(wait.count());
        platform::SetBusyTimeout(db, ms);
        failed = held == Held::kWriteTransaction
                     ? platform::ExecWaitingForLocks(db, "PRAGMA journal_mode=WAL", ms) != SQLITE_OK
                     : sqlite3_exec(db, "SELECT count(*) FROM t", nullptr, nullptr, nullptr) != SQLITE_OK;
      }
      sqlite3_close(db);
    }
    return {failed, Clock::now() - start};
  }

  // Runs `body` in a child that is an administrator run for the account
  // "nobody" (`serving`), or a run that serves nobody else; the text it
  // returns, empty when all went well.
  static std::string AsRun(bool serving, const std::function<std::string()>& body) {
    return testing_support::RunForked([&]() -> std::string {
      unsetenv("PKEXEC_UID");
      if (serving) setenv("SUDO_UID", std::to_string(testing_support::kNobody).c_str(), 1);
      else unsetenv("SUDO_UID");
      if (platform::ServesDesktopUser() != serving) return "the child is not the run it should be";
      if (serving) platform::InstallProcFdSqliteVfs([](const char*) { return false; });
      return body();
    });
  }

  std::string dir_;
  std::vector<pid_t> holders_;
};

// Where the accesses after the one that spends the budget are made.
enum class From { kThisThread, kNewThreads };

const char* NameOf(From from) { return from == From::kThisThread ? "OnThisThread" : "OnNewThreads"; }
void PrintTo(From from, std::ostream* out) { *out << NameOf(from); }

class SpentBudgetTest : public LockWaitBudgetTest, public ::testing::WithParamInterface<From> {};

constexpr milliseconds kBudget{3000};
constexpr char kBudgetLine[] = "waits on locks other processes hold have spent the run's budget of 3000 ms";
// What an access may take once the budget is spent: well below the budget,
// so that a budget per thread, which lets each new thread wait all of it
// again, shows.
constexpr milliseconds kAtOnce{1000};

TEST_P(SpentBudgetTest, OnceTheBudgetIsSpentAnAccessToAHeldLockFailsAtOnce) {
  const Held all[] = {Held::kExclusiveTransaction, Held::kWriteTransaction, Held::kWalIndex, Held::kLockFile};
  for (Held held : all) Hold(held);
  if (HasFatalFailure()) return;
  const std::string faults = AsRun(true, [&] {
    testing_support::PlatformLines lines;
    platform::LimitLockWaitBudget(kBudget);
    platform::LimitLockWaitBudget(milliseconds(60000));  // never lengthens it
    std::string out;
    // The first wait spends the budget on this thread; every wait of 20 s
    // after it ends at once, on this thread or on new ones, which all run
    // side by side.
    if (!Access(Held::kExclusiveTransaction, milliseconds(20000)).first) out += "the first access did not fail\n";
    std::vector<Held> accessed;
    for (Held held : all) accessed.insert(accessed.end(), 2, held);
    std::vector<std::pair<bool, Clock::duration>> results(accessed.size());
    const auto access = [&](size_t i) { results[i] = Access(accessed[i], milliseconds(20000)); };
    if (GetParam() == From::kThisThread) {
      for (size_t i = 0; i < accessed.size(); ++i) access(i);
    } else {
      std::vector<std::thread> threads;
      for (size_t i = 0; i < accessed.size(); ++i) threads.emplace_back(access, i);
      for (std::thread& thread : threads) thread.join();
    }
    for (size_t i = 0; i < accessed.size(); ++i) {
      const auto [failed, took] = results[i];
      const auto ms = std::chrono::duration_cast<milliseconds>(took).count();
      if (!failed) out += std::string(NameOf(accessed[i])) + ": the access did not fail\n";
      if (took > kAtOnce) out += std::string(NameOf(accessed[i])) + ": the access took " + std::to_string(ms) + " ms\n";
    }
    const std::string logged = testing_support::PlatformLines::Take();
    if (testing_support::CountOf(logged, kBudgetLine) != 1) out += "the budget's line is not there once:\n" + logged;
    return out;
  });
  EXPECT_EQ(faults, "");
}

INSTANTIATE_TEST_SUITE_P(, SpentBudgetTest, ::testing::Values(From::kThisThread, From::kNewThreads),
                         [](const ::testing::TestParamInfo<From>& info) { return NameOf(info.param); });

// A run that serves nobody else has no budget: however short a budget is
// asked for, each wait lasts its time.
TEST_F(LockWaitBudgetTest, ARunThatServesNobodyElseWaitsEachTime) {
  const Held all[] = {Held::kExclusiveTransaction, Held::kWriteTransaction, Held::kLockFile};
  for (Held held : all) Hold(held);
  if (HasFatalFailure()) return;
  const std::string faults = AsRun(false, [&] {
    platform::LimitLockWaitBudget(milliseconds(0));
    std::string out;
    for (Held held : all) {
      const auto [failed, took] = Access(held, milliseconds(300));
      if (!failed) out += std::string(NameOf(held)) + ": the access did not fail\n";
      if (took < milliseconds(300)) out += std::string(NameOf(held)) + ": the access did not wait its 300 ms\n";
    }
    return out;
  });
  EXPECT_EQ(faults, "");
}

// While another process holds a write transaction, SQLite fails a change of
// journal mode at once, without its busy handler: the change is tried again,
// and made once the other process has ended, 0.5 s later, in either kind of
// run.  The tries leave the connection its busy time-out as set: a later
// write that meets another's lock sleeps all of it before it gives up.
TEST_F(LockWaitBudgetTest, AChangeThatSQLiteFailsAtOnceIsMadeOnceTheHolderEnds) {
  constexpr milliseconds kTimeout{4000};
  for (const bool serving : {false, true}) {
    ASSERT_EQ(Exec(Path(Held::kWriteTransaction), "PRAGMA journal_mode=DELETE"), SQLITE_OK);
    Hold(Held::kWriteTransaction, milliseconds(500));
    if (HasFatalFailure()) return;
    const std::string faults = AsRun(serving, [&]() -> std::string {
      const std::string path = Path(Held::kWriteTransaction);
      const int ms = static_cast<int>(kTimeout.count());
      sqlite3* db = nullptr;
      sqlite3* other = nullptr;
      std::string out;
      if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) out = "not opened";
      platform::SetBusyTimeout(db, ms);
      if (out.empty() && platform::ExecWaitingForLocks(db, "PRAGMA journal_mode=WAL", ms) != SQLITE_OK)
        out = "the change was not made";
      // Another connection's write transaction, for as long as the write waits.
      if (out.empty() && (sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
                          sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK))
        out = "the other connection took no write lock";
      if (out.empty()) {
        const auto before = platform::ThreadSleptForLocks();
        const int rc = sqlite3_exec(db, "INSERT INTO t VALUES(2)", nullptr, nullptr, nullptr);
        const auto slept = std::chrono::duration_cast<milliseconds>(platform::ThreadSleptForLocks() - before);
        if (rc != SQLITE_BUSY || slept < kTimeout)
          out = "a later write ended with " + std::to_string(rc) + " after sleeping " +
                std::to_string(slept.count()) + " ms of a busy time-out of " + std::to_string(ms) + " ms";
      }
      sqlite3_close(other);
      sqlite3_close(db);
      return out;
    });
    EXPECT_EQ(faults, "") << (serving ? "an administrator run" : "a run that serves nobody else");
  }
}

}  // namespace
