// The analytics event store: file location, the due-rows query and back-off,
// load order and limit, rows that do not parse, stores opened in several
// processes at once, the reset that only the first live process makes,
// broken or unsafe input, and a store whose schema the desktop user
// changes while an administrator run has it open.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/environment.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/user_db/sqlite_defensive.h"
#include "platform/text.h"
#include "report/request_storage.h"
#include "report/vireon_request.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/prefix_fixture.h"

namespace {

using namespace Vireon;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RequestStorageTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    config_.app_key = "TESTKEY";
    folder_ = "C:\\store";
    std::filesystem::create_directories(prefix() + "/drive_c/store");
  }

  std::unique_ptr<RequestStorage> Open() {
    auto storage = std::make_unique<RequestStorage>();
    EXPECT_TRUE(storage->Init(folder_, config_));
    return storage;
  }

  std::string DbFile() const { return prefix() + "/drive_c/store/vy_TESTKEY_0e.db"; }

  // A second connection, as another process would see the file.
  SQLite::Database Peek() const { return SQLite::Database(DbFile(), SQLite::OPEN_READWRITE); }

  int64_t Record(RequestStorage& storage, const std::string& code, int32_t priority = 0,
                 bool running = false) {
    VireonRequest request(code, {{"k", code}});
    request.priority = priority;
    request.event_time = 1700000000000;
    int64_t id = 0;
    EXPECT_TRUE(storage.RecordRequest(request, running, &id));
    EXPECT_GT(id, 0);
    return id;
  }

  std::vector<std::shared_ptr<VireonRequest>> Load(RequestStorage& storage) {
    std::vector<std::shared_ptr<VireonRequest>> out;
    storage.LoadPendingRequests(&out);
    return out;
  }

  int Count(const std::string& where) {
    return Peek().execAndGet("SELECT COUNT(*) FROM vireon_events WHERE " + where).getInt();
  }

  VireonConfig config_;
  std::string folder_;
};

TEST_F(RequestStorageTest, FileNameAndFolder) {
  struct Case {
    std::string configured, app_key, path;
  } cases[] = {
      {"C:\\a\\db", "K1", "C:\\a\\db\\vy_K1_0e.db"},
      {"C:\\a\\db\\", "K1", "C:\\a\\db\\vy_K1_0e.db"},
      {"rel", "", "rel\\vy__0e.db"},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestStorage::GetDbPath(c.configured, c.app_key), c.path);

  // Empty: the SDK's own folder under roaming app data, created.
  const std::string roaming =
      platform::WideToUtf8(platform::GetKnownFolder(platform::KnownFolder::kRoamingAppData));
  EXPECT_EQ(RequestStorage::GetDbPath("", "K2"), roaming + "\\Quendar\\vireon\\vy_K2_0e.db");
  EXPECT_TRUE(std::filesystem::is_directory(*platform::ToHostPath(
      platform::Utf8ToWide(roaming + "\\Quendar\\vireon"))));
}

TEST_F(RequestStorageTest, UnavailableAppDataFolderLeavesTheBareFileName) {
  const std::string roaming = *platform::ToHostPath(
      platform::GetKnownFolder(platform::KnownFolder::kRoamingAppData));
  testing_support::WriteFileText(roaming + "/Quendar", "a file where the folder should be");
  EXPECT_EQ(RequestStorage::GetDbPath("", "K3"), "vy_K3_0e.db");
}

TEST_F(RequestStorageTest, DueRowsQueryText) {
  EXPECT_EQ(BuildLoadPendingQuery(1700000000),
            "SELECT * FROM vireon_events WHERE running = 0 AND  ( report_count < 10 OR  ( "
            "1700000000 - last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  2  ) "
            " )  ORDER BY priority DESC  , id ASC  , report_count DESC  LIMIT 10");
}

TEST_F(RequestStorageTest, RecordUpdateDeleteRoundTrip) {
  auto storage = Open();
  VireonRequest request("dt_imp", {{"b", "2"}, {"a", "1"}});
  request.priority = 3;
  request.event_time = 1700000000123;
  int64_t id = 0;
  ASSERT_TRUE(storage->RecordRequest(request, true, &id));
  {
    SQLite::Database db = Peek();
    SQLite::Statement row(db, "SELECT event_code, priority, report_count, event_time, "
                                  "event_content, last_upload_failed_time, running FROM vireon_events");
    ASSERT_TRUE(row.executeStep());
    EXPECT_EQ(row.getColumn(0).getString(), "dt_imp");
    EXPECT_EQ(row.getColumn(1).getInt(), 3);
    EXPECT_EQ(row.getColumn(2).getInt(), 0);
    EXPECT_EQ(row.getColumn(3).getInt64(), 1700000000123);
    EXPECT_EQ(row.getColumn(4).getString(), R"({"a":"1","b":"2"})");
    EXPECT_EQ(row.getColumn(5).getInt64(), 0);
    EXPECT_EQ(row.getColumn(6).getInt(), 1);
  }
  request.store_id = id;
  request.report_count = 2;
  request.params["report_count"] = "2";
  ASSERT_TRUE(storage->UpdateRequest(request));
  EXPECT_EQ(Count("running = 1 AND report_count = 2 AND last_upload_failed_time > 0 AND "
                  "CAST(event_content AS TEXT) LIKE '%\"report_count\":\"2\"%'"),
            1);
  ASSERT_TRUE(storage->UpdateFailedRequest(request));
  EXPECT_EQ(Count("running = 0 AND report_count = 2"), 1);

  EXPECT_TRUE(storage->DeleteRequest(id));
  EXPECT_FALSE(storage->DeleteRequest(id));  // gone: nothing changes
  EXPECT_EQ(Count("1"), 0);
}

TEST_F(RequestStorageTest, BackOffDecidesWhichRowsAreDue) {
  auto storage = Open();
  struct Case {
    int report_count;
    int64_t seconds_ago;
    bool due;
  } cases[] = {
      {0, 0, true}, {9, 0, true}, {10, 63, false}, {10, 65, true}, {11, 80, false}, {11, 82, true},
      {20, 320, false}, {20, 330, true},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) {
    const int64_t id = Record(*storage, "e" + std::to_string(ids.size()));
    Peek().exec("UPDATE vireon_events SET report_count = " + std::to_string(c.report_count) +
                ", last_upload_failed_time = " + std::to_string(NowSeconds() - c.seconds_ago) +
                " WHERE id = " + std::to_string(id));
    ids.push_back(id);
  }
  std::set<int64_t> loaded;
  for (const auto& r : Load(*storage)) loaded.insert(r->store_id);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(loaded.count(ids[i]) == 1, cases[i].due)
        << "report_count " << cases[i].report_count << ", " << cases[i].seconds_ago << " s ago";
  }
}

TEST_F(RequestStorageTest, LoadTakesTenByPriorityThenAgeAndMarksThemRunning) {
  auto storage = Open();
  std::vector<int64_t> low, high;
  for (int i = 0; i < 8; ++i) low.push_back(Record(*storage, "low", 0));
  for (int i = 0; i < 7; ++i) high.push_back(Record(*storage, "high", 5));
  Record(*storage, "held", 9, /*running=*/true);  // another process holds it

  const auto first = Load(*storage);
  ASSERT_EQ(first.size(), 10u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(first[i]->store_id, high[i]);
  for (size_t i = 7; i < 10; ++i) EXPECT_EQ(first[i]->store_id, low[i - 7]);
  EXPECT_EQ(first[0]->priority, 5);
  EXPECT_EQ(first[0]->event_time, 1700000000000);
  EXPECT_EQ(first[0]->params.at("k"), "high");
  EXPECT_EQ(Count("running = 1"), 11);

  const auto second = Load(*storage);
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[0]->store_id, low[3]);
  EXPECT_TRUE(Load(*storage).empty());
}

TEST_F(RequestStorageTest, RowThatDoesNotParseIsDeletedAndTheRestStillLoad) {
  auto storage = Open();
  const int64_t before = Record(*storage, "before");
  const int64_t bad = Record(*storage, "bad");
  const int64_t not_strings = Record(*storage, "numbers");
  const int64_t after = Record(*storage, "after");
  Peek().exec("UPDATE vireon_events SET event_content = X'7B6E6F74206A736F6E' WHERE id = " +
              std::to_string(bad));
  Peek().exec("UPDATE vireon_events SET event_content = '{\"a\":1}' WHERE id = " +
              std::to_string(not_strings));

  const auto loaded = Load(*storage);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0]->store_id, before);
  EXPECT_EQ(loaded[1]->store_id, after);
  EXPECT_EQ(Count("1"), 2);
  EXPECT_EQ(Count("running = 1"), 2);
}

// Another process writes the store at the same moment: each write of the
// store that starts while another connection holds the write lock waits
// for its commit, 0.5 s later, and is made.  Each starts from one running
// row of the request's.  In a run that serves nobody else, then, each in a
// process of its own, in an administrator run for "nobody" (its store in
// that account's profile, the run's host's) and in a process that is such
// a host, where each write reads the schema's version inside its
// transaction before its own statements.
TEST_F(RequestStorageTest, WriteWaitsForAnotherConnectionsCommit) {
  constexpr char kRun[] = "PELORIS_STORE_TEST_WAITS";
  const char* mode = std::getenv(kRun);
  std::string folder = folder_;
  if (mode != nullptr) {
    if (std::string(mode) == "host") {
      testing_support::BecomeUserDatabaseHost(prefix());
    } else {
      ASSERT_TRUE(platform::ServesDesktopUser()) << "not an administrator run";
    }
    Environment::Instance().Init(L"Peloris");
    folder = platform::WideToUtf8(Environment::Instance().GetDbDir());
  }
  struct Case {
    const char* what;
    std::function<bool(RequestStorage&, VireonRequest&)> write;
    // How many rows with the request's id (the new one, for a record) and
    // this condition show the write made.
    std::string where;
    int rows;
  } cases[] = {
      {"record",
       [](RequestStorage& storage, VireonRequest& request) {
         return storage.RecordRequest(request, false, &request.store_id);
       },
       "event_code = 'written'", 1},
      {"update",
       [](RequestStorage& storage, VireonRequest& request) { return storage.UpdateRequest(request); },
       "report_count = 2 AND running = 1", 1},
      {"update after a failed upload",
       [](RequestStorage& storage, VireonRequest& request) { return storage.UpdateFailedRequest(request); },
       "report_count = 2 AND running = 0", 1},
      {"delete",
       [](RequestStorage& storage, VireonRequest& request) { return storage.DeleteRequest(request.store_id); },
       "1", 0},
  };
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(folder, config_));
  const std::string file = storage.host_path();
  ASSERT_EQ(platform::IsUserWritableDatabase(file), mode != nullptr) << file;
  const auto peek = [&file] { return SQLite::Database(file, SQLite::OPEN_READWRITE); };
  for (const Case& c : cases) {
    VireonRequest request("written", {{"k", "v"}});
    ASSERT_TRUE(storage.RecordRequest(request, true, &request.store_id)) << c.what;
    request.report_count = 2;
    SQLite::Database other = peek();
    other.exec("BEGIN IMMEDIATE");
    int committed = SQLITE_ERROR;
    std::thread commit([&other, &committed] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      committed = other.tryExec("COMMIT");
    });
    const bool written = c.write(storage, request);
    commit.join();
    ASSERT_EQ(committed, SQLITE_OK) << c.what;
    EXPECT_TRUE(written) << c.what;
    EXPECT_EQ(peek()
                  .execAndGet("SELECT COUNT(*) FROM vireon_events WHERE id = " + std::to_string(request.store_id) +
                              " AND " + c.where)
                  .getInt(),
              c.rows)
        << c.what;
    peek().exec("DELETE FROM vireon_events");
  }
  if (mode != nullptr) return;
  PELORIS_REQUIRE_ROOT();
  for (const char* run : {"run", "host"}) {
    SCOPED_TRACE(run);
    EXPECT_TRUE(testing_support::RunThisTestAgain(
        {{kRun, run}},
        std::string(run) == "run" ? std::optional<uid_t>(testing_support::kNobody) : std::nullopt,
        testing_support::kConditionWait));
  }
}

// Several processes open the store at the same moment, from the file's
// first open on: while one of them makes the table and turns the file to
// write-ahead-log mode, the others open it.  Every open works and every
// process's event arrives.  Each round starts on a new file.
TEST_F(RequestStorageTest, StoresOpenedInSeveralProcessesAtOnceLoseNothing) {
  constexpr int kRounds = 20;
  constexpr int kProcesses = 12;
  for (int round = 0; round < kRounds; ++round) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(DbFile() + suffix);
    const int failed = testing_support::RunForkedTogether(kProcesses, [this](int) {
      RequestStorage storage;
      VireonRequest request("opened", {{"k", "v"}});
      return storage.Init(folder_, config_) && storage.RecordRequest(request, false, &request.store_id);
    });
    EXPECT_EQ(failed, 0) << "round " << round << ": stores failed";
    EXPECT_EQ(Count("event_code = 'opened'"), kProcesses) << "round " << round;
  }
}

// Connections opened while one lives read and write values of at most the
// length a store the desktop user can write is limited to (the limit
// platform::CheckUserDatabase sets in an administrator run).
class UserDatabaseLengthLimit {
 public:
  UserDatabaseLengthLimit() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Set)); }
  ~UserDatabaseLengthLimit() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Set)); }

 private:
  static int Set(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, platform::kUserDatabaseMaxLength);
    return SQLITE_OK;
  }
};

TEST_F(RequestStorageTest, RowTooLongToReadIsDeletedAtALoadOrAtTheReset) {
  // Four rows; the middle two get a content (still a JSON object of
  // strings) or an event code longer than the limit.  The ids that stay.
  const auto plant = [this](RequestStorage& storage) {
    const std::vector<int64_t> ids = {Record(storage, "before"), Record(storage, "content"),
                                      Record(storage, "code"), Record(storage, "after")};
    const std::string longer = "hex(zeroblob(" + std::to_string(platform::kUserDatabaseMaxLength) + "))";
    Peek().exec("UPDATE vireon_events SET event_content = '{\"k\":\"' || " + longer + " || '\"}' WHERE id = " +
                std::to_string(ids[1]));
    Peek().exec("UPDATE vireon_events SET event_code = " + longer + " WHERE id = " + std::to_string(ids[2]));
    return std::set<int64_t>{ids[0], ids[3]};
  };
  const auto stored = [this] {
    std::set<int64_t> ids;
    SQLite::Database db = Peek();
    for (SQLite::Statement rows(db, "SELECT id FROM vireon_events"); rows.executeStep();)
      ids.insert(rows.getColumn(0).getInt64());
    return ids;
  };
  const auto loaded = [this](RequestStorage& storage) {
    std::set<int64_t> ids;
    for (const auto& request : Load(storage)) ids.insert(request->store_id);
    return ids;
  };
  {
    // At a load, by a store opened before the rows grew.
    std::unique_ptr<RequestStorage> storage;
    {
      UserDatabaseLengthLimit limit;
      storage = Open();
    }
    const std::set<int64_t> kept = plant(*storage);
    EXPECT_EQ(loaded(*storage), kept);
    EXPECT_EQ(stored(), kept);
    Peek().exec("DELETE FROM vireon_events");
  }
  // At the reset of the first live process.
  std::set<int64_t> kept;
  {
    auto storage = Open();
    kept = plant(*storage);
  }
  UserDatabaseLengthLimit limit;
  auto storage = Open();
  EXPECT_EQ(stored(), kept);
  EXPECT_EQ(loaded(*storage), kept);
}

TEST_F(RequestStorageTest, OnlyTheFirstLiveProcessResetsRunningRows) {
  auto first = Open();
  Record(*first, "a", 0, true);
  Record(*first, "b", 0, true);

  // Another holder opens while the first lives: rows stay running.
  auto second = Open();
  EXPECT_EQ(Count("running = 1"), 2);

  // After every holder has gone, the next one resets them.
  first.reset();
  second.reset();
  auto third = Open();
  EXPECT_EQ(Count("running = 0"), 2);
  EXPECT_EQ(Load(*third).size(), 2u);
}

TEST_F(RequestStorageTest, BrokenOrUnsafeInputFailsInit) {
  // A file that is no database: init fails (the transport then works
  // without a store) and the file is left as it was.
  testing_support::WriteFileText(DbFile(), std::string(4096, 'x'));
  RequestStorage broken;
  EXPECT_FALSE(broken.Init(folder_, config_));
  EXPECT_EQ(testing_support::ReadFileText(DbFile()), std::string(4096, 'x'));

  // An app key that would step out of the folder never reaches a path.
  for (const char* key : {"../../evil", "a\\b", "a/b", "k y"}) {
    VireonConfig bad = config_;
    bad.app_key = key;
    RequestStorage storage;
    EXPECT_FALSE(storage.Init(folder_, bad)) << key;
  }
  EXPECT_FALSE(std::filesystem::exists(prefix() + "/drive_c/evil_0e.db"));
}

// Runs `sql` on a connection of its own to the store at `path`, as another
// process of the desktop user would (in an administrator run the platform's
// file layer gives it that account's rights in the profile), waiting up to
// `busy_ms` for another's lock; SQLite's result code.
int ExecAsAccount(const std::string& path, const std::string& sql, int busy_ms = 10000) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, busy_ms);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc;
}

// Every row of the store at `path` in id order, a line each; a value longer
// than 100 bytes shown by its length.
std::string StoredRows(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE);
  std::string rows;
  for (SQLite::Statement row(db, "SELECT * FROM vireon_events ORDER BY id"); row.executeStep(); rows += '\n') {
    for (int i = 0; i < row.getColumnCount(); ++i) {
      const std::string value = row.getColumn(i).getString();
      rows += (value.size() > 100 ? "(" + std::to_string(value.size()) + " bytes)" : value) + "|";
    }
  }
  return rows;
}

// The account's write transaction on the store at `path`, as another
// process of theirs holds it; null when it could not be taken at once.
std::unique_ptr<sqlite3, int (*)(sqlite3*)> AccountHoldsWriteLock(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> held(db, sqlite3_close);
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) held.reset();
  return held;
}

// The desktop user's change to a store, made the moment a transaction of a
// connection opened while this lives is rolled back, once armed: so that it
// lands between two transactions of one access.  One at a time.
class ChangeAtRollback {
 public:
  ChangeAtRollback() {
    current_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Hook));
  }
  ~ChangeAtRollback() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Hook));
    current_ = nullptr;
  }
  ChangeAtRollback(const ChangeAtRollback&) = delete;
  ChangeAtRollback& operator=(const ChangeAtRollback&) = delete;

  // At the next rollback, `sql` is run on the store at `path` (ExecAsAccount).
  void Arm(std::string path, std::string sql) {
    path_ = std::move(path);
    sql_ = std::move(sql);
    armed_ = true;
  }
  // Its result code once made; nothing before.
  std::optional<int> made() const { return made_; }

 private:
  static int Hook(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_rollback_hook(db, &RolledBack, current_);
    return SQLITE_OK;
  }
  static void RolledBack(void* self) {
    auto* change = static_cast<ChangeAtRollback*>(self);
    if (!change->armed_) return;
    change->armed_ = false;
    change->made_ = ExecAsAccount(change->path_, change->sql_);
  }

  static inline ChangeAtRollback* current_ = nullptr;
  std::string path_, sql_;
  bool armed_ = false;
  std::optional<int> made_;
};

// An administrator run serving the account "nobody", its store where the
// run keeps it, in that account's profile: once the store is open, the
// account adds a table of its own (no trigger: nothing the guard's
// authorizer would refuse).  Every access of the store then fails, leaves
// each row as it was, and the platform says once that the file is not
// used; the access leaves no lock of the run's on the file (the account
// writes it at once), and the same access again, while the account holds
// its write lock, fails at once and is not said again.  Each row has a
// store of its own: a refused file stays refused for the run.  The desktop
// user is fixed for a process's life, and the fixture has fixed it already:
// the run is this test again in a new process.  The run's stores are its
// user-database host's; the same rows run again in a process that is such
// a host, where a change can be made to land between two transactions of
// one access.
TEST_F(RequestStorageTest, AdministratorRunUsesNoStoreWhoseSchemaTheAccountChanged) {
  PELORIS_REQUIRE_ROOT();
  constexpr char kRun[] = "PELORIS_STORE_TEST_SERVING";
  const char* mode = std::getenv(kRun);
  if (mode == nullptr) {
    EXPECT_TRUE(testing_support::RunThisTestAgain({{kRun, "run"}}, testing_support::kNobody,
                                                  testing_support::kConditionWait));
    EXPECT_TRUE(testing_support::RunThisTestAgain({{kRun, "host"}}, std::nullopt, testing_support::kConditionWait));
    return;
  }
  const bool in_host = std::string(mode) == "host";
  if (in_host) {
    testing_support::BecomeUserDatabaseHost(prefix());
  } else {
    ASSERT_TRUE(platform::ServesDesktopUser()) << "not an administrator run";
  }
  Environment::Instance().Init(L"Peloris");
  const std::string folder = platform::WideToUtf8(Environment::Instance().GetDbDir());
  constexpr char kChange[] = "CREATE TABLE other(x)";
  const auto loads = [](RequestStorage& storage, VireonRequest&) {
    std::vector<std::shared_ptr<VireonRequest>> out;
    storage.LoadPendingRequests(&out);
    return !out.empty();
  };
  const struct {
    const char* what;
    // True when the access was made (for a load: it loaded a row).
    std::function<bool(RequestStorage&, VireonRequest&)> access;
    // The store holds a row too long to read, and the account changes the
    // schema once the load has met it: between the pass that met it and
    // the deletion of such rows.  Else before the access.
    bool over_long_row;
  } cases[] = {
      {"record",
       [](RequestStorage& storage, VireonRequest& request) {
         int64_t id = 0;
         return storage.RecordRequest(request, false, &id);
       },
       false},
      {"update", [](RequestStorage& storage, VireonRequest& request) { return storage.UpdateRequest(request); },
       false},
      {"update after a failed upload",
       [](RequestStorage& storage, VireonRequest& request) { return storage.UpdateFailedRequest(request); }, false},
      {"delete",
       [](RequestStorage& storage, VireonRequest& request) { return storage.DeleteRequest(request.store_id); },
       false},
      {"reset of running rows", [](RequestStorage& storage, VireonRequest&) { return storage.UpdateRequestState(); },
       false},
      {"load of due rows", loads, false},
      {"deletion of rows too long to read", loads, true},
  };
  testing_support::PlatformLines lines;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.over_long_row && !in_host) continue;  // the host's transactions are not this process's
    std::optional<ChangeAtRollback> at_rollback;
    if (c.over_long_row) at_rollback.emplace();
    VireonConfig config = config_;
    config.app_key = "ROW" + std::to_string(n++);
    RequestStorage storage;
    ASSERT_TRUE(storage.Init(folder, config));
    const std::string file = storage.host_path();
    ASSERT_TRUE(platform::IsUserWritableDatabase(file)) << file;
    // A due row, the one the access names, and a row another process holds.
    VireonRequest request("due", {{"k", "v"}});
    ASSERT_TRUE(storage.RecordRequest(request, false, &request.store_id));
    VireonRequest held("held", {{"k", "v"}});
    ASSERT_TRUE(storage.RecordRequest(held, true, &held.store_id));
    if (c.over_long_row) {
      ASSERT_EQ(ExecAsAccount(file, "INSERT INTO vireon_events(event_code, priority, report_count, event_time, "
                                    "event_content, last_upload_failed_time, running) VALUES('long', 0, 0, 0, "
                                    "'{\"k\":\"' || hex(zeroblob(" +
                                        std::to_string(platform::kUserDatabaseMaxLength / 2) + ")) || '\"}', 0, 0)"),
                SQLITE_OK);
    }
    request.report_count = 2;
    request.params["k"] = "changed";
    const std::string before = StoredRows(file);
    if (c.over_long_row) {
      at_rollback->Arm(file, kChange);
    } else {
      ASSERT_EQ(ExecAsAccount(file, kChange), SQLITE_OK);
    }
    testing_support::PlatformLines::Take();

    EXPECT_FALSE(c.access(storage, request));
    if (c.over_long_row) {
      EXPECT_EQ(at_rollback->made(), std::optional<int>(SQLITE_OK)) << "the account's change was not made";
    }
    EXPECT_EQ(StoredRows(file), before);
    const std::string logged = testing_support::PlatformLines::Take();
    EXPECT_EQ(testing_support::CountOf(logged, " not used: "), 1u) << logged;
    EXPECT_EQ(testing_support::CountOf(logged, "vy_" + config.app_key +
                                                   "_0e.db not used: it changed its schema while in use"),
              1u)
        << logged;

    // The refused access left the file to the account: it writes at once.
    EXPECT_EQ(ExecAsAccount(file, "INSERT INTO other VALUES(1)", 0), SQLITE_OK);
    // While the account holds its write lock, the access fails again at
    // once, unsaid, where waiting for the lock would take the busy time-out.
    const auto account = AccountHoldsWriteLock(file);
    ASSERT_NE(account, nullptr) << "the account took no write lock";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.access(storage, request));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), RequestStorage::kBusyTimeoutMs / 2)
        << "ms the access waited";
    EXPECT_EQ(testing_support::PlatformLines::Take(), "");
  }
}

}  // namespace

namespace {

// The largest answer the event store's host gives honestly: a load of ten
// due events, each as long as the store lets a row be.  It comes through
// whole, within the bounds on a reply and on the host's address space, in
// an administrator run for "nobody" (this test again in a process of its
// own).
TEST_F(RequestStorageTest, AdministratorRunLoadsTenEventsOfTheLongestRow) {
  PELORIS_REQUIRE_ROOT();
  constexpr char kRun[] = "PELORIS_STORE_TEST_LOAD";
  if (std::getenv(kRun) == nullptr) {
    EXPECT_TRUE(testing_support::RunThisTestAgain({{kRun, "1"}}, testing_support::kNobody,
                                                  testing_support::kConditionWait));
    return;
  }
  ASSERT_TRUE(platform::ServesDesktopUser());
  Environment::Instance().Init(L"Peloris");
  const std::string folder = platform::WideToUtf8(Environment::Instance().GetDbDir());
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(folder, config_));
  // A row of the store holds at most 1 MiB: the content takes nearly all.
  const std::string value(platform::kUserDatabaseMaxLength - 4096, 'v');
  for (int i = 0; i < 12; ++i) {
    VireonRequest request("long" + std::to_string(i), {{"k", value}});
    ASSERT_TRUE(storage.RecordRequest(request, false, &request.store_id)) << i;
  }
  std::vector<std::shared_ptr<VireonRequest>> loaded;
  storage.LoadPendingRequests(&loaded);
  ASSERT_EQ(loaded.size(), 10u);
  for (const auto& request : loaded) EXPECT_EQ(request->params.at("k"), value) << request->event_code;
}

}  // namespace
