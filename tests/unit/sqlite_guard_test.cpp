// SQLite on files another account can write: the platform's file layer
// refuses anything but a regular file at a database's name or at its
// side files (a FIFO there once held every statement for ever), and the
// defensive check refuses a database whose schema or pages the program
// never made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/log_sink.h"
#include "platform/sqlite_defensive.h"
#include "platform/sqlite_vfs.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr char kStatesSql[] =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "package_name varchar(256) unique,install_state TEXT);";

class SqliteGuardTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    platform::InstallProcFdSqliteVfs([](const char*) { return false; });
    db_ = scratch() + "/store.db";
  }

  // Runs `body` in a child that a hang cannot keep: killed as soon as it
  // waits in the open of a FIFO, else after 20 s; success when it returned
  // true.
  static ::testing::AssertionResult Bounded(const std::function<bool()>& body) {
    return testing_support::RunForkedUnblocked(body, std::chrono::seconds(20));
  }

  static int Exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc;
  }

  std::optional<std::string> Check(const std::string& create_sql) const {
    sqlite3* db = nullptr;
    std::optional<std::string> problem = std::string("not opened");
    if (sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
      problem = platform::CheckUserDatabase(db, create_sql.c_str());
    sqlite3_close(db);
    return problem;
  }

  std::string db_;
};

TEST_F(SqliteGuardTest, SomethingNotAFileAtADatabaseOrItsSideFilesFailsAtOnce) {
  const struct {
    const char* suffix;
    const char* journal;
  } cases[] = {
      {"", "DELETE"}, {"-journal", "DELETE"}, {"-journal", "WAL"}, {"-wal", "WAL"}, {"-shm", "WAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + " in journal mode " + c.journal);
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(db_ + suffix, ec);
    ASSERT_EQ(Exec(db_, std::string("PRAGMA journal_mode=") + c.journal + ";" + kStatesSql +
                            "INSERT INTO install_states(package_name) VALUES('a');"),
              SQLITE_OK);
    fs::remove(db_ + c.suffix, ec);
    ASSERT_EQ(mkfifo((db_ + c.suffix).c_str(), 0600), 0);
    // Reading and writing both end, with an error, and nothing of the
    // FIFO is taken for data.
    EXPECT_TRUE(Bounded([&] {
      return Exec(db_, "SELECT * FROM install_states;") != SQLITE_OK &&
             Exec(db_, "INSERT INTO install_states(package_name) VALUES('b');") != SQLITE_OK;
    }));
    struct stat st {};
    ASSERT_EQ(lstat((db_ + c.suffix).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
  }
  // The regular files still work.
  fs::remove(db_ + "-shm");
  EXPECT_EQ(Exec(db_, "INSERT INTO install_states(package_name) VALUES('c');"), SQLITE_OK);
}

// The file layer's own devices pass: its random numbers are seeded from
// the system's, and nothing is logged as refused.
TEST_F(SqliteGuardTest, TheRandomSeedIsTheSystems) {
  EXPECT_TRUE(Bounded([] {
    static std::string refused;
    platform::SetLogSink([](const char*, std::string_view message) { refused += std::string(message) + "\n"; });
    sqlite3_randomness(0, nullptr);  // seeds again on the next use
    unsigned char bytes[16];
    sqlite3_randomness(sizeof(bytes), bytes);
    platform::SetLogSink(nullptr);
    if (!refused.empty()) fprintf(stderr, "%s", refused.c_str());
    return refused.empty();
  }));
}

// What the check leaves set on the connection it passed, read back.
TEST_F(SqliteGuardTest, ThePassedConnectionKeepsEveryDefensiveSetting) {
  ASSERT_EQ(Exec(db_, kStatesSql), SQLITE_OK);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(platform::CheckUserDatabase(db, kStatesSql), std::nullopt);
  const auto config = [db](int option) {
    int value = -1;
    EXPECT_EQ(sqlite3_db_config(db, option, -1, &value), SQLITE_OK);
    return value;
  };
  const auto pragma = [db](const char* name) {
    sqlite3_stmt* stmt = nullptr;
    int64_t value = -1;
    if (sqlite3_prepare_v2(db, (std::string("PRAGMA ") + name).c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
  };
  EXPECT_EQ(config(SQLITE_DBCONFIG_DEFENSIVE), 1);
  EXPECT_EQ(config(SQLITE_DBCONFIG_TRUSTED_SCHEMA), 0);
  EXPECT_EQ(pragma("cell_size_check"), 1);
  EXPECT_EQ(pragma("mmap_size"), 0);
  EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1), 1 << 20);
  // No checkpoint of the user's log by this connection.
  EXPECT_EQ(config(SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE), 1);
  EXPECT_EQ(pragma("wal_autocheckpoint"), 0);
  sqlite3_close(db);
}

TEST_F(SqliteGuardTest, OnlyTheProgramsOwnSoundSchemaPasses) {
  const std::string marker = "CREATE TABLE marker(x);";
  const struct {
    const char* name;
    std::string sql;
    bool passes;
  } cases[] = {
      {"an empty file", "", true},
      {"the program's own tables", std::string(kStatesSql) + "INSERT INTO install_states VALUES(1,'a','{}');",
       true},
      {"an extra table", std::string(kStatesSql) + marker, false},
      {"a trigger", std::string(kStatesSql) + marker +
                        "CREATE TRIGGER t AFTER INSERT ON install_states BEGIN INSERT INTO marker VALUES(1); END;",
       false},
      {"a view in place of the table", "CREATE VIEW install_states AS SELECT 1 AS id;", false},
      {"another column",
       "CREATE TABLE install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name varchar(256) unique,"
       "install_state TEXT,extra TEXT);",
       false},
      {"an index", std::string(kStatesSql) + "CREATE INDEX i ON install_states(install_state);", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(db_, ec);
    ASSERT_EQ(Exec(db_, c.sql), SQLITE_OK);
    EXPECT_EQ(Check(kStatesSql).has_value(), !c.passes) << Check(kStatesSql).value_or("");
  }
  // Damaged pages: a bad page size, a cell that runs past its page.
  fs::remove(db_);
  ASSERT_EQ(Exec(db_, std::string(kStatesSql) + "INSERT INTO install_states VALUES(1,'a','{}');"), SQLITE_OK);
  const int fd = open(db_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // install_states is page 2 (4096 bytes a page): its one cell is the
  // last on the page; its payload size byte is made to claim 127 bytes.
  unsigned char pointer[2];
  ASSERT_EQ(pread(fd, pointer, 2, 4096 + 8), 2);
  const off_t cell = 4096 + ((pointer[0] << 8) | pointer[1]);
  ASSERT_EQ(pwrite(fd, "\x7F", 1, cell), 1);
  EXPECT_TRUE(Check(kStatesSql).has_value());
  ASSERT_EQ(pwrite(fd, "\x03\x00", 2, 16), 2);
  close(fd);
  EXPECT_TRUE(Check(kStatesSql).has_value());
}

}  // namespace
