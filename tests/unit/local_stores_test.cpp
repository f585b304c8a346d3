// The two SQLite stores of the db folder, read back with the sqlite3 program:
// schema and pragmas, the configs table with its encrypted items, the OEM
// cache rows, the install-state rows, writers in several processes, broken
// files and the ownership of an administrator run.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/environment.h"
#include "common/utils.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/user_db/sqlite_defensive.h"
#include "report/vireon_client.h"
#include "src/store/config_table.h"
#include "src/store/install_states.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/prefix_fixture.h"

namespace {

using config_table::ConfigItem;
using config_table::ConfigTable;
using json = nlohmann::json;
using testing_support::ReadFileText;
using testing_support::WriteFileText;

constexpr char kMd5[] = "0123456789abcdef0123456789ABCDEF";

// Runs `sql` on the database file with the sqlite3 program; its rows as a
// JSON array of objects (an empty array when there are none).
json Sqlite3(const std::string& file, const std::string& sql) {
  // sqlite3 runs as a child process in batch mode with JSON output, so each check reads the file
  // as an outside program would, apart from any connection the code under test holds.
  const auto run = testing_support::RunChild("/usr/bin/sqlite3", {"-batch", "-json", file, sql});
  const std::string& out = run.output;
  if (run.exit_code != 0) {
    ADD_FAILURE() << "sqlite3 failed on " << sql << ": " << out;
    // A failed run is recorded as a test failure and yields a null json, not an empty array, so a
    // caller can tell a failed query from one with no rows.
    return json();
  }
  // sqlite3 -json prints nothing for a query without rows, so output of only spaces and newlines
  // becomes an empty array instead of going to json::parse, which throws on empty input.
  if (out.find_first_not_of(" \n") == std::string::npos) return json::array();
  return json::parse(out);
}

// Where the stores lie: "OTable.db" where this run keeps it (the machine's
// program data in an administrator run), the others in the db folder.
std::string HostDbPath(const wchar_t* name) {
  // OTable.db alone is looked up through MachineDbFilePath; every other name goes through
  // DbFilePath.
  const std::wstring path =
      std::wstring(name) == L"OTable.db" ? MachineDbFilePath(name) : DbFilePath(name);
  // The scope object lives until the return, so the conversion to a host path below runs while it
  // is in effect.
  platform::ProfileScope as_user(path);
  return *platform::ToHostPath(path);
}

// Two components, a client and a box; with_exp_id adds the optional exp_id, so the cache test can
// store one answer with the field and one without.
ClientUpdateInfo SampleInfo(bool with_exp_id) {
  ClientUpdateInfo info;
  info.version = "5.1.0.7";
  if (with_exp_id) info.exp_id = "exp-9";
  // Positional fields: size, type, name, url, md5, version, as the stored JSON in the OEM cache
  // test shows them.
  info.components.push_back({123456, ComponentType::kClient, "Peloris", "https://h.example/p.7z",
                             kMd5, "5.1.0.7"});
  info.components.push_back({42, ComponentType::kBox, "PelorisBox", "https://h.example/b.7z",
                             "ffffffffffffffffffffffffffffffff", "2.0"});
  return info;
}

// An install-state record as the engine builds one.
struct StateRecord {
  std::string pkgname;
  std::string status;
};
// Lets a StateRecord convert to json wherever one is needed, as in the SaveInstallState calls;
// percent and notify_source are fixed so the stored text can be compared exactly, and nlohmann's
// default object sorts keys, which gives notify_source, percent, pkgname, status.
void to_json(json& j, const StateRecord& r) {
  j = json{{"pkgname", r.pkgname}, {"status", r.status}, {"percent", ""}, {"notify_source", 2}};
}

class LocalStoresTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    // Runs after the fixture's own setup, once for each test.
    Environment::Instance().Init(L"Peloris");
  }
  // A configs table on OTable.db.
  static ConfigTable OpenConfigs() {
    ConfigTable table;
    // The machine OTable.db path, so this table and oem::OemTable work on the same file: a row
    // written here is read back by GetClientUpdateInfo.
    table.Open(MachineDbFilePath(L"OTable.db"), config_table::kCreateConfigsSql);
    return table;
  }
};

// ---- Schema and connection ----

TEST_F(LocalStoresTest, FilesHoldTheExactTablesInWalMode) {
  oem::OemTable oem_table;
  ASSERT_TRUE(oem_table.is_open());
  const SqliteDatabase states = OpenInstallStatesDb();
  ASSERT_TRUE(states.is_open());

  const struct {
    const wchar_t* file;
    const char* table;
    const char* sql;
  } cases[] = {
      {L"OTable.db", "configs", config_table::kCreateConfigsSql},
      {L"install_states.db", "install_states", kCreateInstallStatesSql},
  };
  for (const auto& c : cases) {
    const std::string file = HostDbPath(c.file);
    // Names starting with sqlite_ are internal tables such as sqlite_sequence, which AUTOINCREMENT
    // creates; without the filter each file would show two tables.
    const json rows = Sqlite3(file, "SELECT name, sql FROM sqlite_master WHERE type='table' "
                                    "AND name NOT LIKE 'sqlite_%'");
    ASSERT_EQ(rows.size(), 1u) << file;
    EXPECT_EQ(rows[0]["name"], c.table);
    // sqlite_master keeps the statement without "IF NOT EXISTS".
    std::string expected = c.sql;
    // 14 is the length of "IF NOT EXISTS " with its trailing space, so "CREATE TABLE IF NOT EXISTS
    // configs(..." becomes "CREATE TABLE configs(...", the form sqlite_master keeps.
    expected.replace(expected.find("IF NOT EXISTS "), 14, "");
    EXPECT_EQ(rows[0]["sql"], expected);
    // WAL mode is stored in the database file itself, so a separate sqlite3 process reports it.
    EXPECT_EQ(Sqlite3(file, "PRAGMA journal_mode")[0]["journal_mode"], "wal") << file;
  }
  // synchronous is a per-connection setting that is not kept in the file, so it is read on the
  // stores' own connections rather than through sqlite3.
  EXPECT_EQ(oem_table.database()->execAndGet("PRAGMA synchronous").getInt(), 2);  // FULL
  EXPECT_EQ(states.database()->execAndGet("PRAGMA synchronous").getInt(), 2);
  // Pins the exact text of both create statements, which the sqlite_master comparison above relies
  // on.
  EXPECT_EQ(std::string(config_table::kCreateConfigsSql),
            "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key "
            "varchar(256) unique,value TEXT,encrypt int,json_data TEXT)");
  EXPECT_EQ(std::string(kCreateInstallStatesSql),
            "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,"
            "package_name varchar(256) unique,install_state TEXT)");
}

TEST_F(LocalStoresTest, CopiesShareOneConnection) {
  ConfigTable table = OpenConfigs();
  ConfigTable copy = table;
  // Copying a ConfigTable shares the connection; a write through the copy is seen through the
  // original.
  EXPECT_EQ(copy.database(), table.database());
  ASSERT_TRUE(copy.Set({"k", "v", false, ""}));
  EXPECT_EQ(table.Get("k")->value, "v");
}

// ---- configs ----

TEST_F(LocalStoresTest, ConfigItemsRoundTripAndReplaceByKey) {
  ConfigTable table = OpenConfigs();
  const std::string file = HostDbPath(L"OTable.db");
  // CJK text and empty strings must come back byte for byte with encrypt false.
  const ConfigItem items[] = {
      {"plain", "value text", false, "{\"a\":1}"},
      {"unicode", "奎达", false, "数据"},
      {"empty", "", false, ""},
  };
  for (const ConfigItem& item : items) {
    ASSERT_TRUE(table.Set(item)) << item.key;
    const auto got = table.Get(item.key);
    ASSERT_TRUE(got) << item.key;
    EXPECT_EQ(got->key, item.key);
    EXPECT_EQ(got->value, item.value);
    EXPECT_FALSE(got->encrypt);
    EXPECT_EQ(got->json_data, item.json_data);
  }
  // key is unique, so Set on an existing key replaces its row: the count stays at three, and
  // "plain" sorts second (after "empty", before "unicode") with the new value and json_data.
  ASSERT_TRUE(table.Set({"plain", "second", false, "x"}));
  const json rows = Sqlite3(file, "SELECT key, value, encrypt, json_data FROM configs ORDER BY key");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], (json{{"key", "plain"}, {"value", "second"}, {"encrypt", 0}, {"json_data", "x"}}));
  EXPECT_FALSE(table.Get("missing"));

  table.Remove("plain");
  EXPECT_FALSE(table.Get("plain"));
  // Remove deletes only its key, so two of the three rows remain.
  EXPECT_EQ(Sqlite3(file, "SELECT count(*) AS n FROM configs")[0]["n"], 2);
}

TEST_F(LocalStoresTest, EmptyKeyNeverTouchesTheTable) {
  ConfigTable table = OpenConfigs();
  const std::string file = HostDbPath(L"OTable.db");
  // A row with the empty key is written behind the table's back; Get("") must report nothing and
  // Remove("") must leave the row, so the empty key is treated as no key at all.
  Sqlite3(file, "INSERT INTO configs (key,value,encrypt,json_data) VALUES ('','kept',0,'')");
  EXPECT_FALSE(table.Get(""));
  table.Remove("");
  EXPECT_EQ(Sqlite3(file, "SELECT value FROM configs WHERE key=''")[0]["value"], "kept");
}

TEST_F(LocalStoresTest, EncryptedItemsAreStoredAsCipherTextAndReadBackPlain) {
  ConfigTable table = OpenConfigs();
  const std::string file = HostDbPath(L"OTable.db");
  // Mixes ASCII and multi-byte UTF-8 so both survive encryption and decryption.
  const std::string secret = R"({"token":"s3cr3t","名":"值"})";
  ASSERT_TRUE(table.Set({"secret", "v", true, secret}));

  const json row = Sqlite3(file, "SELECT encrypt, json_data FROM configs WHERE key='secret'")[0];
  EXPECT_EQ(row["encrypt"], 1);
  const std::string stored = row["json_data"];
  // The stored json_data must equal XXTEA under the device id, base64-encoded, which pins the
  // stored format, not just the round trip.
  EXPECT_EQ(stored, utils::XxteaEncryptToBase64(VireonClient::VireonDeviceId(), secret));
  EXPECT_EQ(stored.find("s3cr3t"), std::string::npos);

  const auto got = table.Get("secret");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->encrypt);
  EXPECT_EQ(got->json_data, secret);
}

TEST_F(LocalStoresTest, StoredRowsThatDoNotDecryptReadAsEmptyText) {
  ConfigTable table = OpenConfigs();
  const std::string file = HostDbPath(L"OTable.db");
  const std::string good = utils::XxteaEncryptToBase64(VireonClient::VireonDeviceId(), "abc");
  // Valid base64 of the same plaintext under another key: it decodes but does not decrypt with
  // this device's key.
  const std::string other_key = utils::XxteaEncryptToBase64("another device", "abc");
  const struct {
    const char* key;
    std::string encrypt;  // SQL literal
    std::string json_data;
    std::string expected;
  } cases[] = {
      {"not_base64", "1", "%%%", ""},
      {"bad_length", "1", "QUJD", ""},
      {"other_key", "1", other_key, ""},
      {"any_nonzero_counts", "7", good, "abc"},
      {"zero_is_plain", "0", good, good},
      {"null_data", "1", "NULL", ""},
  };
  // Each case inserts a raw row and reads it through Get: the row is always found, and only
  // json_data becomes empty when the stored text cannot be decrypted. Any non-zero encrypt value
  // counts as encrypted, and 0 returns the stored text unchanged.
  for (const auto& c : cases) {
    // The NULL marker goes in unquoted as SQL NULL; other data is single-quoted, which works
    // because none of these strings holds a quote.
    const std::string data = c.json_data == "NULL" ? "NULL" : "'" + c.json_data + "'";
    Sqlite3(file, std::string("INSERT INTO configs (key,value,encrypt,json_data) VALUES ('") +
                      c.key + "','v'," + c.encrypt + "," + data + ")");
    const auto got = table.Get(c.key);
    ASSERT_TRUE(got) << c.key;
    EXPECT_EQ(got->json_data, c.expected) << c.key;
  }
}

// ---- OEM cache ----

TEST_F(LocalStoresTest, OemCacheRowsArePlainCompactJsonUnderTheChannelKey) {
  oem::OemTable table;
  const std::string file = HostDbPath(L"OTable.db");
  // The key is the fixed prefix plus the channel in decimal; 4294967301 is 2^32 + 5, so a channel
  // above 32 bits must keep all its digits.
  EXPECT_EQ(oem::ClientUpdateInfoKey(2000), "oem.channel.client_update_info.2000");
  EXPECT_EQ(oem::ClientUpdateInfoKey(4294967301ull), "oem.channel.client_update_info.4294967301");

  table.SetClientUpdateInfo(2000, SampleInfo(false));
  table.SetClientUpdateInfo(4294967301ull, SampleInfo(true));
  const json rows = Sqlite3(file, "SELECT key, value, encrypt, json_data FROM configs ORDER BY key");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["key"], "oem.channel.client_update_info.2000");
  // The value is compact JSON with keys in sorted order; kClient is stored as type 1 and kBox as
  // 2, and without exp_id the field is left out entirely.
  EXPECT_EQ(rows[0]["value"],
            R"({"components":[{"md5":"0123456789abcdef0123456789ABCDEF","name":"Peloris",)"
            R"("size":123456,"type":1,"url":"https://h.example/p.7z","version":"5.1.0.7"},)"
            R"({"md5":"ffffffffffffffffffffffffffffffff","name":"PelorisBox","size":42,"type":2,)"
            R"("url":"https://h.example/b.7z","version":"2.0"}],"version":"5.1.0.7"})");
  // Cache rows are never encrypted and leave json_data empty.
  EXPECT_EQ(rows[0]["encrypt"], 0);
  EXPECT_EQ(rows[0]["json_data"], "");
  EXPECT_EQ(rows[1]["key"], "oem.channel.client_update_info.4294967301");
  EXPECT_EQ(json::parse(rows[1]["value"].get<std::string>())["exp_id"], "exp-9");

  const auto without = table.GetClientUpdateInfo(2000);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->exp_id);
  ASSERT_EQ(without->components.size(), 2u);
  EXPECT_EQ(without->components[1].name, "PelorisBox");
  EXPECT_EQ(without->components[1].type, ComponentType::kBox);
  EXPECT_EQ(without->components[0].size, 123456u);
  const auto with = table.GetClientUpdateInfo(4294967301ull);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->exp_id, "exp-9");
  // A channel that was never stored reads as no entry.
  EXPECT_FALSE(table.GetClientUpdateInfo(2001));

  // A later answer for the channel replaces the row.
  ClientUpdateInfo later = SampleInfo(false);
  later.version = "6.0";
  table.SetClientUpdateInfo(2000, later);
  EXPECT_EQ(table.GetClientUpdateInfo(2000)->version, "6.0");
  // The later answer replaced the channel's row, so there are still only two rows.
  EXPECT_EQ(Sqlite3(file, "SELECT count(*) AS n FROM configs")[0]["n"], 2);

  // Removing by the channel's key through the OemTable clears the cached answer.
  table.Remove(oem::ClientUpdateInfoKey(2000));
  EXPECT_FALSE(table.GetClientUpdateInfo(2000));
}

TEST_F(LocalStoresTest, UnusableCachedAnswersCountAsNoEntry) {
  oem::OemTable table;
  ConfigTable raw = OpenConfigs();
  const std::string good_component =
      R"({"size":1,"type":1,"name":"Peloris","url":"https://h/p.7z","md5":")" + std::string(kMd5) +
      R"(","version":"1"})";
  const struct {
    const char* what;
    std::string value;
    bool usable;
  } cases[] = {
      {"extra key accepted", R"({"version":"1","extra":[1],"components":[)" + good_component + "]}", true},
      {"not json", "{not json", false},
      {"no version", R"({"components":[)" + good_component + "]}", false},
      {"no components", R"({"version":"1"})", false},
      {"components not a list", R"({"version":"1","components":{}})", false},
      {"component without md5",
       R"({"version":"1","components":[{"size":1,"type":1,"name":"P","url":"https://h/p","version":"1"}]})",
       false},
      {"name with separator",
       R"({"version":"1","components":[{"size":1,"type":1,"name":"..\\evil","url":"https://h/p","md5":")" +
           std::string(kMd5) + R"(","version":"1"}]})",
       false},
      {"plain http url",
       R"({"version":"1","components":[{"size":1,"type":1,"name":"P","url":"http://h/p","md5":")" +
           std::string(kMd5) + R"(","version":"1"}]})",
       false},
      {"short md5",
       R"({"version":"1","components":[{"size":1,"type":1,"name":"P","url":"https://h/p","md5":"abc","version":"1"}]})",
       false},
  };
  // Every case writes the same key through the raw table, so Set replaces the previous case's row
  // before the OemTable reads it. Only the first case is usable; an unknown extra key is ignored.
  for (const auto& c : cases) {
    ASSERT_TRUE(raw.Set({oem::ClientUpdateInfoKey(7), c.value, false, ""})) << c.what;
    EXPECT_EQ(table.GetClientUpdateInfo(7).has_value(), c.usable) << c.what;
  }
}

// ---- install states ----

TEST_F(LocalStoresTest, InstallStatesKeepTheLatestRecordPerPackage) {
  const std::string file = HostDbPath(L"install_states.db");
  ASSERT_TRUE(SaveInstallState(OpenInstallStatesDb(), StateRecord{"com.a", "INIT"}));
  ASSERT_TRUE(SaveInstallState(OpenInstallStatesDb(), StateRecord{"com.b", "active"}));
  // The third save, for com.a again, replaces its first row, since package_name is unique.
  ASSERT_TRUE(SaveInstallState(OpenInstallStatesDb(), StateRecord{"com.a", "Installed"}));

  const json rows =
      Sqlite3(file, "SELECT package_name, install_state FROM install_states ORDER BY package_name");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["package_name"], "com.a");
  // The whole record is stored as compact JSON with sorted keys, in exactly this form.
  EXPECT_EQ(rows[0]["install_state"],
            R"({"notify_source":2,"percent":"","pkgname":"com.a","status":"Installed"})");
  EXPECT_EQ(rows[1]["package_name"], "com.b");
  EXPECT_EQ(json::parse(rows[1]["install_state"].get<std::string>())["status"], "active");

  // A default SqliteDatabase that was never opened makes the save report failure.
  EXPECT_FALSE(SaveInstallState(SqliteDatabase(), StateRecord{"com.c", "INIT"}));
}

// Several processes report statuses at the same moment, each opening the
// store anew for every write, from the file's first open on: while one of
// them makes the table and turns the file to write-ahead-log mode, the
// others open it.  Every row arrives.  Each round starts on a new file.
TEST_F(LocalStoresTest, ConcurrentWritersInSeveralProcessesLoseNothing) {
  constexpr int kRounds = 20;
  constexpr int kProcesses = 12;
  // Each process writes kWrites distinct packages plus one shared row per write, so a round must
  // end with 12 × 2 + 1 = 25 rows.
  constexpr int kWrites = 2;
  const std::string file = HostDbPath(L"install_states.db");
  for (int round = 0; round < kRounds; ++round) {
    // Removing the file and its -journal, -wal and -shm companions starts each round with no file,
    // so creating the table and switching to WAL race in every round.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
    const int failed = testing_support::RunForkedTogether(kProcesses, [](int process) {
      bool saved = true;
      for (int i = 0; i < kWrites; ++i) {
        const StateRecord record{"pkg." + std::to_string(process) + "." + std::to_string(i), "active"};
        saved &= SaveInstallState(OpenInstallStatesDb(), record);
        // All processes also overwrite the one "shared" row, so replaces contend on a single key.
        saved &= SaveInstallState(OpenInstallStatesDb(), StateRecord{"shared", std::to_string(process)});
      }
      return saved;
    });
    EXPECT_EQ(failed, 0) << "round " << round << ": writers lost writes";
    EXPECT_EQ(Sqlite3(file, "SELECT count(*) AS n FROM install_states")[0]["n"], kProcesses * kWrites + 1)
        << "round " << round;
  }
}

// ---- broken and foreign files ----

TEST_F(LocalStoresTest, DamagedFilesFailSoftlyAndStayAsTheyWere) {
  // 4096 bytes of 'x' lack SQLite's file header, so neither store can use the file.
  const std::string garbage(4096, 'x');
  const std::string oem_file = HostDbPath(L"OTable.db");
  const std::string states_file = HostDbPath(L"install_states.db");
  WriteFileText(oem_file, garbage);
  WriteFileText(states_file, garbage);

  oem::OemTable table;
  // Every operation on the unopened OemTable either reports failure or does nothing, without
  // throwing.
  EXPECT_FALSE(table.is_open());
  EXPECT_FALSE(table.GetClientUpdateInfo(2000));
  table.SetClientUpdateInfo(2000, SampleInfo(false));
  EXPECT_FALSE(table.Set({"k", "v", false, ""}));
  table.Remove("k");

  const SqliteDatabase states = OpenInstallStatesDb();
  EXPECT_FALSE(states.is_open());
  EXPECT_FALSE(SaveInstallState(states, StateRecord{"com.a", "INIT"}));

  // Both files are unchanged byte for byte: nothing replaced or rebuilt them.
  EXPECT_EQ(ReadFileText(oem_file), garbage);
  EXPECT_EQ(ReadFileText(states_file), garbage);
}

TEST_F(LocalStoresTest, DatabaseFilesAreNotOpenedThroughSymbolicLinks) {
  const std::string elsewhere = scratch() + "/elsewhere.db";
  Sqlite3(elsewhere, "CREATE TABLE t(x)");
  const std::string oem_file = HostDbPath(L"OTable.db");
  // The OTable.db path becomes a symbolic link to a real database elsewhere.
  std::filesystem::create_symlink(elsewhere, oem_file);

  oem::OemTable table;
  EXPECT_FALSE(table.is_open());
  // The link's target still has only its one table, so nothing created configs through the link.
  EXPECT_EQ(Sqlite3(elsewhere, "SELECT name FROM sqlite_master").size(), 1u);
}

TEST_F(LocalStoresTest, AdministratorGivesInstallStatesToTheDesktopUser) {
  PELORIS_REQUIRE_ROOT();
  // uid 65534 plays the desktop user; the test is skipped where no account has that uid.
  const passwd* user = getpwuid(65534);
  if (user == nullptr) GTEST_SKIP() << "no user 65534";
  const std::string user_db = prefix() + "/drive_c/users/" + user->pw_name +
                              "/AppData/Roaming/Quendar/Peloris/db";
  const std::string machine_db = prefix() + "/drive_c/ProgramData/Quendar/Peloris/db";

  // The run, in a process of its own: the desktop user is fixed for its life.
  const auto run = testing_support::RunChild(testing_support::BuiltProgram("tests/helpers/write_stores"), {},
                                             testing_support::WithEnv({{"SUDO_UID", "65534"}}));
  // The helper program wrote both stores as an administrator run for SUDO_UID 65534.
  ASSERT_EQ(run.exit_code, 0) << run.output;

  const struct {
    std::string path;
    uid_t owner;
  } cases[] = {
      {user_db, 65534},
      {user_db + "/install_states.db", 65534},
      {machine_db, 0},
      {machine_db + "/OTable.db", 0},
  };
  for (const auto& c : cases) {
    struct stat st {};
    // lstat reports on the entry itself, so a symbolic link would show its own owner, not the
    // owner of its target.
    ASSERT_EQ(lstat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_uid, c.owner) << c.path;
  }
  EXPECT_EQ(Sqlite3(user_db + "/install_states.db", "SELECT count(*) AS n FROM install_states")[0]["n"], 1);
  EXPECT_EQ(Sqlite3(machine_db + "/OTable.db", "SELECT count(*) AS n FROM configs")[0]["n"], 1);
  // install_states.db goes to the user's folder and OTable.db only to the machine folder.
  EXPECT_FALSE(std::filesystem::exists(user_db + "/OTable.db"));
}

// An administrator run for "nobody" whose install_states.db the account
// changes (a table of its own): before the run opens it again, or while the
// run keeps a store open.  The platform says once that the file is not
// used, and the state write that met it adds one line; every later state
// write fails without opening the file again (RefusedDatabase) and without
// a word.  Each row is a run of its own, this test again: the desktop user
// is fixed for a process's life, and a refused file stays refused for the
// run.
TEST_F(LocalStoresTest, AdministratorRunSaysARefusedStoreOnce) {
  PELORIS_REQUIRE_ROOT();
  const struct {
    const char* what;
    bool kept_open;    // the account's change lands while the run's store is open
    const char* said;  // the installer's line for the write that met the change
  } rows[] = {
      {"changed before the run opens it again", false, "open db fail"},
      {"changed while the run keeps it open", true, "install state write fail"},
  };
  constexpr char kRow[] = "PELORIS_STATES_TEST_ROW";
  const char* row_index = std::getenv(kRow);
  // Without the variable this is the parent: it runs the test again as nobody once per row and
  // only checks that each run passed.
  if (row_index == nullptr) {
    for (size_t i = 0; i < std::size(rows); ++i) {
      SCOPED_TRACE(rows[i].what);
      EXPECT_TRUE(testing_support::RunThisTestAgain({{kRow, std::to_string(i)}}, testing_support::kNobody,
                                                    testing_support::kConditionWait));
    }
    return;
  }
  const auto& row = rows[std::stoul(row_index)];
  SCOPED_TRACE(row.what);
  ASSERT_TRUE(platform::ServesDesktopUser()) << "not an administrator run";
  testing_support::LogCapture log;
  testing_support::PlatformLines lines;
  ASSERT_TRUE(SaveInstallState(OpenInstallStatesDb(), StateRecord{"com.a", "INIT"}));
  const std::string file = HostDbPath(L"install_states.db");
  // The first save created the file, and the platform counts it as writable by the user.
  ASSERT_TRUE(platform::IsUserWritableDatabase(file)) << file;
  SqliteDatabase kept;
  // In the second row the run keeps a connection open across the account's change.
  if (row.kept_open) {
    kept = OpenInstallStatesDb();
    ASSERT_TRUE(kept.is_open());
  }
  // The account's change, on a connection of its own (the platform's file
  // layer gives it the account's rights in the profile).
  sqlite3* account = nullptr;
  // A separate raw connection adds a second table, so the file no longer holds only
  // install_states.
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &account, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const int changed = sqlite3_exec(account, "CREATE TABLE other(x)", nullptr, nullptr, nullptr);
  sqlite3_close(account);
  // Checked only after closing, so the connection is closed even when the exec failed.
  ASSERT_EQ(changed, SQLITE_OK);

  // The write that meets the change fails: through the kept connection, or through a fresh open.
  EXPECT_FALSE(SaveInstallState(row.kept_open ? kept : OpenInstallStatesDb(), StateRecord{"com.a", "active"}));
  const std::string refused = testing_support::PlatformLines::Take();
  // The platform reports the unused file exactly once.
  EXPECT_EQ(testing_support::CountOf(refused, "install_states.db not used: it "), 1u) << refused;
  for (const char* status : {"Installing", "Installed", "Done"}) {
    // Later saves all fail and, as the test checks below, add no further platform lines.
    EXPECT_FALSE(SaveInstallState(OpenInstallStatesDb(), StateRecord{"com.a", status})) << status;
  }
  SqliteDatabase again;
  // Opening again throws RefusedDatabase instead of opening the file.
  EXPECT_THROW(again.Open(DbFilePath(L"install_states.db"), kCreateInstallStatesSql), RefusedDatabase);
  EXPECT_EQ(testing_support::PlatformLines::Take(), "");
  const std::string said = log.Take();
  EXPECT_EQ(testing_support::CountOf(said, row.said), 1u) << said;
  // The installer logs one line in all, and it is the one the row expects.
  EXPECT_EQ(testing_support::CountOf(said, "open db fail") + testing_support::CountOf(said, "install state write fail"),
            1u)
      << said;
}

}  // namespace
