// SQLite on files another account can write: the platform's file layer
// refuses anything but a regular file at a database's name or at its
// side files (a FIFO there once held every statement for ever), the
// defensive check refuses a database whose schema or pages the program
// never made, and a connection that passed it runs no code the other
// account adds later, stops using a file whose schema changed, and
// interrupts a statement that runs past its bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/lock_wait_budget.h"
#include "platform/profile_access.h"
#include "platform/user_db/sqlite_defensive.h"
#include "platform/sqlite_vfs.h"
#include "support/child_process.h"
#include "support/log_capture.h"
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

  // Why a new connection to the file at `path` may not be used; empty when
  // it may.
  static std::optional<std::string> CheckFile(const std::string& path, const std::string& create_sql) {
    sqlite3* db = nullptr;
    std::optional<std::string> problem = std::string("not opened");
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
      problem = platform::CheckUserDatabase(db, create_sql.c_str());
    sqlite3_close(db);
    return problem;
  }
  std::optional<std::string> Check(const std::string& create_sql) const { return CheckFile(db_, create_sql); }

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
    std::string refused;
    {
      testing_support::PlatformLines lines;
      sqlite3_randomness(0, nullptr);  // seeds again on the next use
      unsigned char bytes[16];
      sqlite3_randomness(sizeof(bytes), bytes);
      refused = testing_support::PlatformLines::Take();
    }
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

// A refused file is refused under every name that reaches it, and no other
// file with it: a later open by any of them takes its failure path at once.
TEST_F(SqliteGuardTest, ARefusedFileIsRefusedUnderEveryNameOfIt) {
  const std::string folder = scratch() + "/db";
  fs::create_directories(folder);
  fs::create_directory_symlink(folder, scratch() + "/linked");
  const std::string path = folder + "/refused.db";
  ASSERT_EQ(Exec(path, std::string(kStatesSql) + "CREATE TABLE other(x);"), SQLITE_OK);
  ASSERT_EQ(Exec(folder + "/sibling.db", kStatesSql), SQLITE_OK);
  ASSERT_NE(CheckFile(path, kStatesSql), std::nullopt);
  const struct {
    const char* what;
    std::string name;
    bool refused;
  } cases[] = {
      {"the name it was refused under", path, true},
      {"a '.' segment and a doubled slash", folder + "/.//refused.db", true},
      {"a folder link on the way", scratch() + "/linked/refused.db", true},
      {"another file in its folder", folder + "/sibling.db", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::UserDatabaseRefused(c.name), c.refused) << c.name;
  }
}

// A guarded connection, as the stores open theirs: checked, the program's
// schema statements, sealed.
sqlite3* OpenGuarded(const std::string& path, const char* create_sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
      platform::CheckUserDatabase(db, create_sql) ||
      sqlite3_exec(db, create_sql, nullptr, nullptr, nullptr) != SQLITE_OK || platform::SealUserDatabase(db)) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

std::string Rows(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string rows;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_exec(
      db, sql,
      [](void* out, int n, char** values, char**) {
        for (int i = 0; i < n; ++i) *static_cast<std::string*>(out) += std::string(values[i] ? values[i] : "") + "|";
        return 0;
      },
      &rows, nullptr);
  sqlite3_close_v2(db);
  return rows;
}

// The other account changes the file while a checked connection is kept:
// the connection's next statements run none of its code, and the file
// counts as broken from then on (though the account puts its schema back),
// said once, and is left as it is.
TEST_F(SqliteGuardTest, WhatTheOtherAccountChangesAfterTheCheckNeverRuns) {
  constexpr char kRecorder[] = "CREATE TABLE ran(what TEXT);";
  const struct {
    const char* name;
    std::string plant;  // by the other account, once the connection was checked
    int read, write;    // what a read and a write of the table then give
    std::string undo;   // by the other account, once the change was seen
  } cases[] = {
      {"a trigger", std::string(kRecorder) +
                        "CREATE TRIGGER t AFTER INSERT ON install_states BEGIN INSERT INTO ran VALUES('trigger'); END;",
       SQLITE_OK, SQLITE_AUTH, ""},
      {"a view in place of the table",
       std::string(kRecorder) + "INSERT INTO ran VALUES('seed');DROP TABLE install_states;"
                                "CREATE VIEW install_states AS SELECT 1 AS id, what AS package_name, "
                                "'view' AS install_state FROM ran;",
       SQLITE_AUTH, SQLITE_ERROR, ""},  // a view cannot be written
      {"another table", "CREATE TABLE other(x);", SQLITE_OK, SQLITE_OK, ""},
      {"another table, dropped again once the change was seen", "CREATE TABLE other(x);", SQLITE_OK, SQLITE_OK,
       "DROP TABLE other;"},
  };
  testing_support::PlatformLines lines;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch() + "/changed-" + std::to_string(n++) + ".db";
    sqlite3* db = OpenGuarded(path, kStatesSql);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO install_states(package_name) VALUES('before');", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    ASSERT_EQ(Exec(path, c.plant), SQLITE_OK);
    std::string planted = Rows(path, "SELECT type, name, sql FROM sqlite_schema ORDER BY name");

    // Statements straight after the change, before anything looks at the
    // version: a statement that would run the plant's code fails.
    std::string seen;
    const int read = sqlite3_exec(
        db, "SELECT install_state FROM install_states",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += values[0] ? values[0] : "";
          return 0;
        },
        &seen, nullptr);
    const int write =
        sqlite3_exec(db, "INSERT INTO install_states(package_name) VALUES('after');", nullptr, nullptr, nullptr);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(write, c.write);
    EXPECT_EQ(seen.find("view"), std::string::npos) << "the other account's view was read";
    // The connection makes no trigger or view of its own either.
    EXPECT_EQ(sqlite3_exec(db, "CREATE TEMP VIEW mine AS SELECT 1;", nullptr, nullptr, nullptr), SQLITE_AUTH);

    // Where the next transaction starts, the change shows: broken, one line.
    EXPECT_EQ(platform::CheckUserSchemaVersion(db), SQLITE_SCHEMA);
    EXPECT_EQ(platform::CheckUserSchemaVersion(db), SQLITE_SCHEMA);
    sqlite3_close_v2(db);
    // The account may put the program's schema back: the file stays broken.
    if (!c.undo.empty()) {
      ASSERT_EQ(Exec(path, c.undo), SQLITE_OK);
      planted = Rows(path, "SELECT type, name, sql FROM sqlite_schema ORDER BY name");
    }
    // ... and a new connection to the file is refused without a second line.
    EXPECT_NE(CheckFile(path, kStatesSql), std::nullopt);
    const std::string logged = testing_support::PlatformLines::Take();
    EXPECT_EQ(testing_support::CountOf(logged, "changed its schema while in use"), 1u) << logged;
    EXPECT_NE(logged.find(path.substr(path.rfind('/') + 1)), std::string::npos) << logged;

    // The file is as the other account left it, and nothing it planted ran.
    EXPECT_EQ(Rows(path, "SELECT type, name, sql FROM sqlite_schema ORDER BY name"), planted);
    EXPECT_EQ(Rows(path, "SELECT what FROM ran WHERE what <> 'seed'"), "");
  }
}

// A guarded connection makes no trigger or view of its own: each creation
// is refused, and neither the file's schema nor the connection's temporary
// one holds it after.
TEST_F(SqliteGuardTest, AGuardedConnectionCreatesNoTriggerOrView) {
  const char* const creations[] = {
      "CREATE VIEW mine AS SELECT 1;",
      "CREATE TEMP VIEW mine AS SELECT 1;",
      "CREATE TRIGGER mine AFTER INSERT ON install_states BEGIN SELECT 1; END;",
      "CREATE TEMP TRIGGER mine AFTER INSERT ON install_states BEGIN SELECT 1; END;",
  };
  int n = 0;
  for (const char* creation : creations) {
    SCOPED_TRACE(creation);
    const std::string path = scratch() + "/creation-" + std::to_string(n++) + ".db";
    sqlite3* db = OpenGuarded(path, kStatesSql);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(sqlite3_exec(db, creation, nullptr, nullptr, nullptr), SQLITE_AUTH);
    EXPECT_EQ(Rows(path, "SELECT type, name FROM sqlite_schema WHERE type IN ('view', 'trigger')"), "");
    std::string temporary;
    sqlite3_exec(
        db, "SELECT type, name FROM sqlite_temp_schema",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += std::string(values[0] ? values[0] : "") + " " + (values[1] ? values[1] : "");
          return 0;
        },
        &temporary, nullptr);
    EXPECT_EQ(temporary, "");
    EXPECT_EQ(platform::CheckUserSchemaVersion(db), SQLITE_OK);
    sqlite3_close_v2(db);
  }
}

// A plant between the check and the program's own schema statements is
// caught when the connection is sealed: the file counts as broken at once,
// said once, whether a version check follows or the connection closes, and
// stays so once the plant is gone.
TEST_F(SqliteGuardTest, APlantBeforeTheSealBreaksTheFile) {
  testing_support::PlatformLines lines;
  for (const bool version_check : {true, false}) {
    SCOPED_TRACE(version_check ? "a version check after the seal" : "closed after the seal");
    const std::string path = scratch() + "/sealed-" + (version_check ? "checked" : "closed") + ".db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    ASSERT_EQ(platform::CheckUserDatabase(db, kStatesSql), std::nullopt);
    ASSERT_EQ(sqlite3_exec(db, kStatesSql, nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(Exec(path, "CREATE INDEX i ON install_states(install_state);"), SQLITE_OK);
    EXPECT_NE(platform::SealUserDatabase(db), std::nullopt);
    if (version_check) {
      EXPECT_EQ(platform::CheckUserSchemaVersion(db), SQLITE_SCHEMA);
    }
    sqlite3_close_v2(db);
    ASSERT_EQ(Exec(path, "DROP INDEX i;"), SQLITE_OK);
    EXPECT_NE(CheckFile(path, kStatesSql), std::nullopt) << "the file was used once the plant was gone";
    const std::string logged = testing_support::PlatformLines::Take();
    EXPECT_EQ(testing_support::CountOf(logged, " not used: it "), 1u) << logged;
    EXPECT_NE(logged.find(path.substr(path.rfind('/') + 1)), std::string::npos) << logged;
  }
}

// A version check that cannot read the version (another connection holds
// the file beyond the busy time-out) fails with that error, not logged, and
// passes once the version can be read.
TEST_F(SqliteGuardTest, AVersionThatCannotBeReadFailsTheCheck) {
  testing_support::PlatformLines lines;
  const std::string path = scratch() + "/held.db";  // a rollback journal: the holder keeps readers out
  sqlite3* db = OpenGuarded(path, kStatesSql);
  ASSERT_NE(db, nullptr);
  platform::SetBusyTimeout(db, 100);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(platform::CheckUserSchemaVersion(db), SQLITE_BUSY);
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(holder);
  EXPECT_EQ(platform::CheckUserSchemaVersion(db), SQLITE_OK);
  sqlite3_close_v2(db);
  EXPECT_EQ(testing_support::PlatformLines::Take(), "");
}

// The other account holds the write lock and, while a write of the guarded
// connection waits for it, commits a CHECK constraint (which no authorizer
// is asked about): the write's transaction sees the new schema before any
// statement of its own, so the constraint is never evaluated by it.
TEST_F(SqliteGuardTest, ACheckCommittedWhileAWriteWaitsIsNeverEvaluated) {
  const std::string path = scratch() + "/waiting.db";
  ASSERT_EQ(Exec(path, std::string("PRAGMA journal_mode=WAL;") + kStatesSql +
                           "INSERT INTO install_states(package_name) VALUES('a');"),
            SQLITE_OK);
  EXPECT_TRUE(Bounded([&path] {
    testing_support::PlatformLines lines;
    // counted() in the constraint counts its calls on each connection.
    const auto counted = [](sqlite3* db, std::atomic<int>* calls) {
      return sqlite3_create_function(
          db, "counted", 0, SQLITE_UTF8 | SQLITE_INNOCUOUS, calls,
          [](sqlite3_context* context, int, sqlite3_value**) {
            ++*static_cast<std::atomic<int>*>(sqlite3_user_data(context));
            sqlite3_result_int(context, 1);
          },
          nullptr, nullptr);
    };
    std::atomic<int> ours{0}, theirs{0};
    sqlite3* db = OpenGuarded(path, kStatesSql);
    sqlite3* other = nullptr;
    sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
    if (!db || counted(db, &ours) != SQLITE_OK || counted(other, &theirs) != SQLITE_OK ||
        sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      return false;
    platform::SetBusyTimeout(db, 20000);

    std::atomic<bool> begun{false};
    int rc = -1, wrote = -1;
    std::thread writer([&] {
      begun = true;
      platform::UserTransaction transaction(db, true);
      rc = transaction.rc();
      if (rc == SQLITE_OK)
        wrote = sqlite3_exec(db, "INSERT INTO install_states(package_name) VALUES('b');", nullptr, nullptr, nullptr);
    });
    while (!begun) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the writer waits on the lock
    const bool altered =
        sqlite3_exec(other, "ALTER TABLE install_states ADD COLUMN z INTEGER CHECK(counted() AND id <= 1);COMMIT;",
                     nullptr, nullptr, nullptr) == SQLITE_OK;
    writer.join();
    sqlite3_close_v2(other);
    sqlite3_close_v2(db);

    const std::string logged = testing_support::PlatformLines::Take();
    const bool one_line = testing_support::CountOf(logged, "changed its schema while in use") == 1;
    if (rc != SQLITE_SCHEMA || ours != 0 || !one_line)
      fprintf(stderr, "altered %d, transaction %d, insert %d, evaluated %d times; lines:\n%s", altered, rc, wrote,
              ours.load(), logged.c_str());
    return altered && theirs > 0 && rc == SQLITE_SCHEMA && ours == 0 && one_line;
  }));
  EXPECT_EQ(Rows(path, "SELECT package_name FROM install_states"), "a|");
}

// A schema of megabytes, planted before the check or after the seal, costs
// the connection no more than the bound on SQLite's heap: the check stops
// at the bound and refuses the file, an access after the seal refuses it
// without reading the schema, and the refused file is never read again.
TEST_F(SqliteGuardTest, ASchemaOfMegabytesIsRefusedWithinTheHeapBoundOnce) {
  // Ten views of 400 kB each, written through writable_schema as the other
  // account may, and a new schema version for connections to see.
  std::string plant = "PRAGMA writable_schema=ON;PRAGMA schema_version=987654;";
  const std::string ones = [] {
    std::string list = "1";
    while (list.size() < 400000) list += ",1";
    return list;
  }();
  for (int i = 0; i < 10; ++i) {
    const std::string name = "v" + std::to_string(i);
    plant += "INSERT INTO sqlite_schema(type, name, tbl_name, rootpage, sql) VALUES('view', '" + name + "', '" +
             name + "', 0, 'CREATE VIEW " + name + " AS SELECT 1 WHERE 1 IN (" + ones + ")');";
  }
  const struct {
    const char* name;
    bool after_seal;
    const char* why;
  } cases[] = {
      {"planted before the check", false, "its schema is too large"},
      {"planted after the seal", true, "changed its schema while in use"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch() + "/large-" + std::to_string(n++) + ".db";
    ASSERT_EQ(Exec(path, kStatesSql), SQLITE_OK);
    if (!c.after_seal) {
      ASSERT_EQ(Exec(path, plant), SQLITE_OK);
    }
    EXPECT_TRUE(Bounded([&] {
      testing_support::PlatformLines lines;
      const auto used_by = [](const std::function<bool()>& access) {
        const int64_t before = sqlite3_memory_used();
        sqlite3_memory_highwater(1);
        const bool refused = access();
        return std::make_pair(refused, sqlite3_memory_highwater(1) - before);
      };
      const auto check = [&path] {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        const bool refused = platform::CheckUserDatabase(db, kStatesSql).has_value();
        sqlite3_close_v2(db);
        return refused;
      };
      std::pair<bool, int64_t> first;
      if (c.after_seal) {
        sqlite3* db = OpenGuarded(path, kStatesSql);
        if (!db || Exec(path, plant) != SQLITE_OK) return false;
        first = used_by([db] { return platform::UserTransaction(db, true).rc() == SQLITE_SCHEMA; });
        sqlite3_close_v2(db);
      } else {
        first = used_by(check);
      }
      const auto again = used_by(check);
      const std::string logged = testing_support::PlatformLines::Take();
      const bool one_line = testing_support::CountOf(logged, " not used: it ") == 1 &&
                            testing_support::CountOf(logged, c.why) == 1;
      // The check may go up to the bound; the look at the version after the
      // seal, and anything on a refused file, read no schema.
      const int64_t first_bound = c.after_seal ? (int64_t{1} << 20) : platform::kUserRunSqliteHeap;
      const bool ok = first.first && first.second <= first_bound && again.first && again.second < (int64_t{1} << 20) &&
                      platform::UserDatabaseRefused(path) && one_line;
      if (!ok)
        fprintf(stderr, "refused %d using %lld bytes, again %d using %lld bytes; lines:\n%s", first.first,
                static_cast<long long>(first.second), again.first, static_cast<long long>(again.second),
                logged.c_str());
      return ok;
    }));
  }
}

// The check reads the other account's schema one row at a time and keeps
// none: forty tables whose statements each carry a comment of nearly 1 MiB
// (which SQLite's own parse of the schema passes over for a few hundred
// bytes each) are refused at the first long row, and the process grows by
// no more than a row or two.  A file the check passes keeps a page cache of
// 1 MiB, whatever its header suggests, after the seal too.
TEST_F(SqliteGuardTest, TheCheckKeepsNoCopyOfTheSchemaAndKeepsItsCacheSmall) {
  const std::string comments = scratch() + "/comments.db";
  std::string plant = kStatesSql;
  // Each row shorter than the longest value a store reads (1 MiB): only the
  // check's own limit on a schema row refuses it.
  const std::string comment = "/*" + std::string((1 << 20) - 4096, 'x') + "*/";
  for (int i = 0; i < 40; ++i) plant += "CREATE TABLE t" + std::to_string(i) + "(x " + comment + ");";
  ASSERT_EQ(Exec(comments, plant), SQLITE_OK);
  EXPECT_TRUE(Bounded([&] {
    testing_support::PlatformLines lines;
    const uint64_t before = testing_support::PeakResidentBytes(getpid());
    const std::optional<std::string> problem = CheckFile(comments, kStatesSql);
    const uint64_t grown = testing_support::PeakResidentBytes(getpid()) - before;
    const std::string logged = testing_support::PlatformLines::Take();
    const bool ok = problem == std::optional<std::string>("holds a schema statement longer than any this program makes") &&
                    grown < (uint64_t{16} << 20) && testing_support::CountOf(logged, " not used: it ") == 1;
    if (!ok)
      fprintf(stderr, "%s; grew %llu bytes; lines:\n%s", problem.value_or("passed").c_str(),
              static_cast<unsigned long long>(grown), logged.c_str());
    return ok;
  }));

  // The file's header suggests 100,000 pages; its table is made by another
  // process between the check and the seal, so the seal's read parses the
  // schema anew, and the cache stays.
  const std::string suggested = scratch() + "/suggested.db";
  ASSERT_EQ(Exec(suggested, "PRAGMA default_cache_size=100000;"), SQLITE_OK);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(suggested.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const auto cache = [db] {
    sqlite3_stmt* stmt = nullptr;
    int64_t pages = 0;
    if (sqlite3_prepare_v2(db, "PRAGMA cache_size", -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      pages = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return pages;
  };
  EXPECT_EQ(platform::CheckUserDatabase(db, kStatesSql), std::nullopt);
  EXPECT_EQ(cache(), -1024);
  ASSERT_EQ(Exec(suggested, kStatesSql), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, kStatesSql, nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(platform::SealUserDatabase(db), std::nullopt);
  EXPECT_EQ(cache(), -1024);
  sqlite3_close_v2(db);
}

// A statement of the program's own that would run for ever is interrupted
// once past the bound; one that first sleeps on another's lock for longer
// than the bound is not, nor one that starts long after another that ends
// while it runs.  In an administrator run for a desktop user (whose sleeps
// on locks draw on the run's budget, as its user-database hosts' do) and in
// a run that serves nobody else.  The desktop user
// is fixed for a process's life, and the fixture has fixed it already: each
// row runs this test again in a new process, its environment that run's.
TEST_F(SqliteGuardTest, NoStatementRunsPastTheBound) {
  constexpr char kRow[] = "PELORIS_GUARD_TEST_SERVING";
  const char* row = std::getenv(kRow);
  if (row == nullptr) {
    for (const bool serving : {true, false}) {
      SCOPED_TRACE(serving ? "serves the desktop user: yes" : "serves the desktop user: no");
      EXPECT_TRUE(testing_support::RunThisTestAgain(
          {{kRow, serving ? "1" : "0"}}, serving ? std::optional<uid_t>(testing_support::kNobody) : std::nullopt,
          std::chrono::seconds(20)));
    }
    return;
  }
  // The process a row started.
  ASSERT_EQ(platform::ServesDesktopUser(), std::string(row) == "1") << "not the run its row asks for";
  const std::string path = scratch() + "/bounded.db";
  const auto statements = [&path] {
    testing_support::PlatformLines lines;
    constexpr auto kLimit = std::chrono::milliseconds(300);
    platform::LimitUserStatementTime(kLimit);
    platform::LimitUserStatementTime(std::chrono::milliseconds(60000));  // never lengthens it
    sqlite3* db = OpenGuarded(path, "CREATE TABLE IF NOT EXISTS n(x INTEGER);");
    if (!db) return false;
    platform::SetBusyTimeout(db, 10000);
    for (int i = 0; i < 100; ++i) sqlite3_exec(db, "INSERT INTO n VALUES(1);", nullptr, nullptr, nullptr);

    // 10^10 rows: for ever, as far as the test goes.  A watchdog ends it
    // after 10 s should the bound not.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) sqlite3_interrupt(db);
    });
    const auto start = std::chrono::steady_clock::now();
    const int endless = sqlite3_exec(db, "SELECT count(*) FROM n a, n b, n c, n d, n e", nullptr, nullptr, nullptr);
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    watchdog.join();
    const bool interrupted = endless == SQLITE_INTERRUPT && took < std::chrono::seconds(5);
    if (!interrupted)
      fprintf(stderr, "endless statement: rc %d after %lld ms\n", endless,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    // Another connection holds the file for 1 s; the wait does not count.
    sqlite3* holder = nullptr;
    sqlite3_open_v2(path.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr);
    const bool held = sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    std::thread release([holder] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    });
    const double slept_before = platform::ThreadSleptForLocks().count();
    const int waited = sqlite3_exec(db, "SELECT count(*) FROM n a, n b", nullptr, nullptr, nullptr);
    const bool slept = platform::ThreadSleptForLocks().count() - slept_before > 500000;
    release.join();
    sqlite3_close_v2(holder);
    if (!held || !slept)
      fprintf(stderr, "the file was %sheld, the wait %scounted as a sleep on a lock\n", held ? "" : "not ",
              slept ? "" : "not ");
    if (waited != SQLITE_OK) fprintf(stderr, "statement after a wait: rc %d\n", waited);

    // A statement that starts long after another, which ends while it runs:
    // it is timed from its own start.  (It reads 10^4 rows, many times the
    // progress handler's period, in far less than the bound.)
    sqlite3_stmt* older = nullptr;
    sqlite3_stmt* later = nullptr;
    sqlite3_prepare_v2(db, "SELECT x FROM n", -1, &older, nullptr);
    sqlite3_prepare_v2(db, "SELECT a.x FROM n a, n b", -1, &later, nullptr);
    const bool older_started = sqlite3_step(older) == SQLITE_ROW;
    std::this_thread::sleep_for(2 * kLimit);
    int stepped = sqlite3_step(later);
    sqlite3_reset(older);
    int rows = 0;
    for (; stepped == SQLITE_ROW; stepped = sqlite3_step(later)) ++rows;
    sqlite3_finalize(later);
    sqlite3_finalize(older);
    sqlite3_close_v2(db);
    const bool later_done = older_started && stepped == SQLITE_DONE && rows == 10000;
    if (!later_done)
      fprintf(stderr, "statement that outlived an older one: rc %d after %d rows\n", stepped, rows);

    const std::string logged = testing_support::PlatformLines::Take();
    const bool one_line = testing_support::CountOf(logged, "ran longer than 300 ms and was interrupted") == 1;
    if (!one_line) fprintf(stderr, "lines:\n%s", logged.c_str());
    return interrupted && held && slept && waited == SQLITE_OK && later_done && one_line;
  };
  EXPECT_TRUE(Bounded(statements));
}

}  // namespace
