#include "platform/registry.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <tuple>

#include "platform/prefix.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/planted_trees.h"
#include "support/prefix_fixture.h"

namespace {

using platform::kErrorAccessDenied;
using platform::kErrorFileNotFound;
using platform::kErrorInvalidParameter;
using platform::kErrorSuccess;
using namespace platform::reg;

using testing_support::kNobody;
using testing_support::RunForked;
using testing_support::RunForkedUnblocked;

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

std::vector<uint8_t> Utf16(const std::wstring& text) { return platform::WideToUtf16Le(text); }

class RegistryTest : public testing_support::PrefixTest {
 protected:
  // HKEY_CURRENT_USER's file, in the desktop user's profile.
  std::string UserHive() const {
    return prefix() + "/drive_c/users/" + platform::GetDesktopUser().name + "/user.db";
  }
};

TEST_F(RegistryTest, EveryTypeAndRawDataKeepsItsBytes) {
  struct Case {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> data;
  } cases[] = {
      {"sz", kRegSz, Utf16(std::wstring(L"C:\\Program Files\\Quendar\u00e9\U0001F600") + L'\0')},
      {"expand_sz", kRegExpandSz, Utf16(std::wstring(L"%TEMP%\\x") + L'\0')},
      {"multi_sz", kRegMultiSz, Utf16(std::wstring(L"one\0two\0\0", 9))},
      {"dword", kRegDword, Bytes({0x78, 0x56, 0x34, 0x12})},
      {"qword", kRegQword, Bytes({1, 2, 3, 4, 5, 6, 7, 0x80})},
      {"binary", kRegBinary, Bytes({0, 0xFF, 0, 0x7F, 0})},
      {"sz_without_nul", kRegSz, Utf16(L"abc")},
      {"sz_odd_size", kRegSz, Bytes({'a', 0, 'b'})},
      {"sz_empty", kRegSz, {}},
      {"binary_empty", kRegBinary, {}},
      {"none_type", kRegNone, Bytes({9})},
  };
  for (Root root : {Root::kLocalMachine, Root::kCurrentUser, Root::kClassesRoot}) {
    ASSERT_EQ(CreateKey(root, L"Software\\Types"), kErrorSuccess);
    for (const auto& c : cases) {
      const std::wstring name = platform::Utf8ToWide(c.what);
      ASSERT_EQ(SetValue(root, L"Software\\Types", name, c.type, c.data.data(), c.data.size()),
                kErrorSuccess)
          << c.what;
      Value v;
      ASSERT_EQ(QueryValue(root, L"Software\\Types", name, &v), kErrorSuccess) << c.what;
      EXPECT_EQ(v.type, c.type) << c.what;
      EXPECT_EQ(v.data, c.data) << c.what;
    }
    std::vector<std::pair<std::wstring, Value>> values;
    ASSERT_EQ(EnumValues(root, L"Software\\Types", &values), kErrorSuccess);
    ASSERT_EQ(values.size(), std::size(cases));
    for (size_t i = 0; i < values.size(); ++i) {  // creation order
      EXPECT_EQ(platform::WideToUtf8(values[i].first), cases[i].what);
      EXPECT_EQ(values[i].second.data, cases[i].data) << cases[i].what;
    }
  }
  // The typed readers.
  EXPECT_EQ(GetString(Root::kLocalMachine, L"Software\\Types", L"multi_sz"), std::nullopt);
  EXPECT_EQ(GetString(Root::kLocalMachine, L"Software\\Types", L"expand_sz"), L"%TEMP%\\x");
  EXPECT_EQ(GetString(Root::kLocalMachine, L"Software\\Types", L"sz_odd_size"), L"a");
  EXPECT_EQ(GetString(Root::kLocalMachine, L"Software\\Types", L"sz_empty"), L"");
  EXPECT_EQ(GetDword(Root::kLocalMachine, L"Software\\Types", L"dword"), 0x12345678u);
  EXPECT_EQ(GetQword(Root::kLocalMachine, L"Software\\Types", L"qword"), 0x8007060504030201ull);
  EXPECT_EQ(GetDword(Root::kLocalMachine, L"Software\\Types", L"qword"), std::nullopt);
  EXPECT_EQ(GetQword(Root::kLocalMachine, L"Software\\Types", L"missing"), std::nullopt);

  // The conveniences store what Windows stores.
  ASSERT_EQ(SetString(Root::kCurrentUser, L"A\\B", L"s", L"hi"), kErrorSuccess);
  ASSERT_EQ(SetQword(Root::kCurrentUser, L"A\\B", L"q", 0xFFFFFFFFFFFFFFFFull), kErrorSuccess);
  ASSERT_EQ(SetDword(Root::kCurrentUser, L"A\\B", L"d", 7), kErrorSuccess);
  Value v;
  ASSERT_EQ(QueryValue(Root::kCurrentUser, L"A\\B", L"s", &v), kErrorSuccess);
  EXPECT_EQ(v.data, Bytes({'h', 0, 'i', 0, 0, 0}));
  ASSERT_EQ(QueryValue(Root::kCurrentUser, L"A\\B", L"d", &v), kErrorSuccess);
  EXPECT_EQ(v.data, Bytes({7, 0, 0, 0}));
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndCasePreserving) {
  ASSERT_EQ(SetString(Root::kLocalMachine, L"SOFTWARE\\Quendar\\Peloris", L"Version", L"1.0"),
            kErrorSuccess);
  EXPECT_EQ(OpenKey(Root::kLocalMachine, L"software\\QUENDAR\\peloris", false), kErrorSuccess);
  EXPECT_EQ(GetString(Root::kLocalMachine, L"Software\\quendar\\PELORIS", L"VERSION"), L"1.0");

  // A second write under another case replaces the data and keeps the names.
  bool created = true;
  ASSERT_EQ(CreateKey(Root::kLocalMachine, L"software\\quendar\\peloris", &created), kErrorSuccess);
  EXPECT_FALSE(created);
  ASSERT_EQ(SetString(Root::kLocalMachine, L"software\\quendar\\peloris", L"VERSION", L"2.0"),
            kErrorSuccess);
  std::vector<std::pair<std::wstring, Value>> values;
  ASSERT_EQ(EnumValues(Root::kLocalMachine, L"Software\\Quendar\\Peloris", &values), kErrorSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].first, L"Version");
  EXPECT_EQ(GetString(Root::kLocalMachine, L"Software\\Quendar\\Peloris", L"Version"), L"2.0");
  std::vector<std::wstring> names;
  ASSERT_EQ(EnumSubKeys(Root::kLocalMachine, L"software", &names), kErrorSuccess);
  EXPECT_EQ(names, std::vector<std::wstring>{L"Quendar"});

  // HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\Software\Classes.
  ASSERT_EQ(SetString(Root::kClassesRoot, L"peloris\\shell\\open\\command", L"", L"x"), kErrorSuccess);
  EXPECT_EQ(GetString(Root::kLocalMachine, L"SOFTWARE\\CLASSES\\Peloris\\Shell\\Open\\Command", L""),
            L"x");
  // The default value and a value named by a blank are different values.
  EXPECT_EQ(GetString(Root::kClassesRoot, L"peloris\\shell\\open\\command", L" "), std::nullopt);
}

TEST_F(RegistryTest, PathsAndRoots) {
  ASSERT_EQ(CreateKey(Root::kCurrentUser, L"\\Software\\X\\"), kErrorSuccess);
  EXPECT_EQ(OpenKey(Root::kCurrentUser, L"Software\\X", false), kErrorSuccess);
  EXPECT_EQ(CreateKey(Root::kCurrentUser, L"Software\\\\X"), kErrorInvalidParameter);
  EXPECT_EQ(OpenKey(Root::kCurrentUser, L"Software\\Y", false), kErrorFileNotFound);
  // Root keys always exist, also in a fresh prefix without hive files.
  for (Root root : {Root::kLocalMachine, Root::kClassesRoot}) {
    EXPECT_EQ(OpenKey(root, L"", false), kErrorSuccess);
    std::vector<std::wstring> names{L"stale"};
    EXPECT_EQ(EnumSubKeys(root, L"", &names), kErrorSuccess);
    EXPECT_TRUE(names.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(prefix() + "/system.db"));  // reads create nothing
  for (Root root : {Root::kLocalMachine, Root::kClassesRoot, Root::kCurrentUser})
    EXPECT_EQ(DeleteKey(root, L""), kErrorAccessDenied);

  struct RootCase {
    const wchar_t* text;
    std::optional<Root> root;
  } roots[] = {
      {L"HKEY_LOCAL_MACHINE", Root::kLocalMachine}, {L"hklm", Root::kLocalMachine},
      {L"HKEY_CURRENT_USER", Root::kCurrentUser},   {L"HKCU", Root::kCurrentUser},
      {L"hkey_classes_root", Root::kClassesRoot},   {L"HKCR", Root::kClassesRoot},
      {L"HKU", std::nullopt},                       {L"HKLM\\", std::nullopt},
      {L"", std::nullopt},
  };
  for (const auto& c : roots) EXPECT_EQ(ParseRoot(c.text), c.root) << platform::WideToUtf8(c.text);
}

TEST_F(RegistryTest, DeleteKeysAndValues) {
  for (const wchar_t* k : {L"P\\A\\One", L"P\\A\\Two\\Deep", L"P\\B", L"Q"})
    ASSERT_EQ(SetDword(Root::kLocalMachine, k, L"v", 1), kErrorSuccess);

  EXPECT_EQ(DeleteKey(Root::kLocalMachine, L"P\\A"), kErrorAccessDenied);  // has sub-keys
  EXPECT_EQ(DeleteKey(Root::kLocalMachine, L"P\\Missing"), kErrorFileNotFound);
  EXPECT_EQ(DeleteValue(Root::kLocalMachine, L"P\\B", L"missing"), kErrorFileNotFound);
  EXPECT_EQ(DeleteValue(Root::kLocalMachine, L"P\\B", L"V"), kErrorSuccess);
  EXPECT_EQ(GetDword(Root::kLocalMachine, L"P\\B", L"v"), std::nullopt);

  ASSERT_EQ(DeleteTree(Root::kLocalMachine, L"p"), kErrorSuccess);
  EXPECT_EQ(OpenKey(Root::kLocalMachine, L"P", false), kErrorFileNotFound);
  EXPECT_EQ(OpenKey(Root::kLocalMachine, L"P\\A\\Two\\Deep", false), kErrorFileNotFound);
  std::vector<std::wstring> names;
  ASSERT_EQ(EnumSubKeys(Root::kLocalMachine, L"", &names), kErrorSuccess);
  EXPECT_EQ(names, std::vector<std::wstring>{L"Q"});

  // A re-created key starts empty: no values of the deleted one come back.
  ASSERT_EQ(CreateKey(Root::kLocalMachine, L"P\\B"), kErrorSuccess);
  std::vector<std::pair<std::wstring, Value>> values;
  ASSERT_EQ(EnumValues(Root::kLocalMachine, L"P\\B", &values), kErrorSuccess);
  EXPECT_TRUE(values.empty());
}

TEST_F(RegistryTest, EnumerationOrderAndMissingKeys) {
  for (const wchar_t* k : {L"beta", L"Alpha", L"gamma", L"Delta"})
    ASSERT_EQ(CreateKey(Root::kCurrentUser, std::wstring(L"E\\") + k), kErrorSuccess);
  std::vector<std::wstring> names;
  ASSERT_EQ(EnumSubKeys(Root::kCurrentUser, L"e", &names), kErrorSuccess);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Alpha", L"beta", L"Delta", L"gamma"}));

  EXPECT_EQ(EnumSubKeys(Root::kCurrentUser, L"Nope", &names), kErrorFileNotFound);
  std::vector<std::pair<std::wstring, Value>> values;
  EXPECT_EQ(EnumValues(Root::kCurrentUser, L"Nope", &values), kErrorFileNotFound);
  Value v;
  EXPECT_EQ(QueryValue(Root::kCurrentUser, L"Nope", L"x", &v), kErrorFileNotFound);
  uint8_t b = 1;
  EXPECT_EQ(SetValue(Root::kCurrentUser, L"Nope", L"x", kRegBinary, &b, 1), kErrorFileNotFound);
  EXPECT_EQ(OpenKey(Root::kCurrentUser, L"Nope", false), kErrorFileNotFound);
}

TEST_F(RegistryTest, HiveFilesModeAndJournal) {
  ASSERT_EQ(SetDword(Root::kLocalMachine, L"K", L"v", 1), kErrorSuccess);
  ASSERT_EQ(SetDword(Root::kCurrentUser, L"K", L"v", 1), kErrorSuccess);
  struct stat st{};
  ASSERT_EQ(stat((prefix() + "/system.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat((UserHive()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, platform::GetDesktopUser().uid);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((prefix() + "/system.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "delete");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // No temporary hive files are left behind.
  for (const auto& e : std::filesystem::directory_iterator(prefix()))
    EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
}

TEST_F(RegistryTest, BrokenHiveFailsAndIsLeftAlone) {
  const std::string garbage(4096, 'x');
  testing_support::WriteFileText(UserHive(), garbage);
  EXPECT_EQ(GetString(Root::kCurrentUser, L"K", L"v"), std::nullopt);
  EXPECT_NE(SetString(Root::kCurrentUser, L"K", L"v", L"x"), kErrorSuccess);
  EXPECT_NE(OpenKey(Root::kCurrentUser, L"K", false), kErrorSuccess);
  EXPECT_EQ(testing_support::ReadFileText(UserHive()), garbage);
  // The other hive is unaffected.
  EXPECT_EQ(SetString(Root::kLocalMachine, L"K", L"v", L"x"), kErrorSuccess);
}

// Fault injection through SQLite's own system-call table: every write to a
// file fails as on a full disk.
ssize_t FullDiskWrite(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}
ssize_t FullDiskPwrite(int, const void*, size_t, off_t) {
  errno = ENOSPC;
  return -1;
}

TEST_F(RegistryTest, FullDiskFailsTheWriteAndKeepsStoredData) {
  ASSERT_EQ(SetString(Root::kLocalMachine, L"K", L"kept", L"old"), kErrorSuccess);
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  ASSERT_NE(vfs, nullptr);
  ASSERT_EQ(vfs->xSetSystemCall(vfs, "write", reinterpret_cast<sqlite3_syscall_ptr>(FullDiskWrite)),
            SQLITE_OK);
  vfs->xSetSystemCall(vfs, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(FullDiskPwrite));
  vfs->xSetSystemCall(vfs, "pwrite", reinterpret_cast<sqlite3_syscall_ptr>(FullDiskPwrite));
  const uint32_t rc = SetString(Root::kLocalMachine, L"K", L"kept", L"new");
  const uint32_t rc_new = SetString(Root::kLocalMachine, L"K2", L"fresh", L"x");
  for (const char* name : {"write", "pwrite64", "pwrite"}) vfs->xSetSystemCall(vfs, name, nullptr);
  EXPECT_NE(rc, kErrorSuccess);
  EXPECT_NE(rc_new, kErrorSuccess);
  EXPECT_EQ(GetString(Root::kLocalMachine, L"K", L"kept"), L"old");
  EXPECT_EQ(OpenKey(Root::kLocalMachine, L"K2", false), kErrorFileNotFound);
  EXPECT_EQ(SetString(Root::kLocalMachine, L"K", L"kept", L"new"), kErrorSuccess);
  EXPECT_EQ(GetString(Root::kLocalMachine, L"K", L"kept"), L"new");
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kThreads = 2;
  constexpr int kPerThread = 60;
  auto writer = [](int child) {
    return [child] {
      std::vector<std::thread> threads;
      std::atomic<int> failures{0};
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kPerThread; ++i) {
            const std::wstring name = L"v" + std::to_wstring(child) + L"_" + std::to_wstring(t) +
                                      L"_" + std::to_wstring(i);
            // Both processes also create the same keys at once.
            const std::wstring key = L"Shared\\K" + std::to_wstring(i % 5);
            for (Root root : {Root::kLocalMachine, Root::kCurrentUser}) {
              if (SetQword(root, key, name, static_cast<uint64_t>(i)) != kErrorSuccess) ++failures;
            }
          }
        });
      }
      for (auto& th : threads) th.join();
      return "failures=" + std::to_string(failures.load());
    };
  };
  // Open the hives in the parent first: children must not reuse its connections.
  ASSERT_EQ(SetDword(Root::kLocalMachine, L"Shared", L"start", 1), kErrorSuccess);
  ASSERT_EQ(SetDword(Root::kCurrentUser, L"Shared", L"start", 1), kErrorSuccess);
  std::string out[2];
  std::thread runners[2];
  for (int c = 0; c < 2; ++c) runners[c] = std::thread([&, c] { out[c] = RunForked(writer(c)); });
  for (auto& r : runners) r.join();
  EXPECT_EQ(out[0], "failures=0");
  EXPECT_EQ(out[1], "failures=0");
  for (Root root : {Root::kLocalMachine, Root::kCurrentUser}) {
    size_t total = 0;
    for (int k = 0; k < 5; ++k) {
      std::vector<std::pair<std::wstring, Value>> values;
      ASSERT_EQ(EnumValues(root, L"Shared\\K" + std::to_wstring(k), &values), kErrorSuccess);
      total += values.size();
    }
    EXPECT_EQ(total, 2u * kThreads * kPerThread);
    std::vector<std::wstring> names;
    ASSERT_EQ(EnumSubKeys(root, L"Shared", &names), kErrorSuccess);
    EXPECT_EQ(names.size(), 5u);
  }
}

// ---- Rows the desktop user wrote into a hive -----------------------------------

// A hive's rows as stored: keys (id, parent, name, fold) and values (key,
// name, data).
struct HiveRows {
  std::set<std::tuple<int64_t, int64_t, std::string, std::string>> keys;
  std::set<std::tuple<int64_t, std::string, std::string>> vals;
};

// Runs `sql` on the hive file at `path` as a program of the user's would;
// "$P" in it stands for the product key's id.
void PlantRows(const std::string& path, std::string sql) {
  sql = testing_support::WithProductKeyId(std::move(sql));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << "\n" << sql;
  sqlite3_free(err);
  sqlite3_close(db);
}

HiveRows ReadRows(const std::string& path) {
  HiveRows rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
  auto text = [](sqlite3_stmt* stmt, int col) {
    const auto* p = sqlite3_column_blob(stmt, col);
    return std::string(static_cast<const char*>(p ? p : ""), static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
  };
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, parent, name, fold FROM keys", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW)
      rows.keys.emplace(sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1), text(stmt, 2), text(stmt, 3));
  }
  sqlite3_finalize(stmt);
  if (sqlite3_prepare_v2(db, "SELECT key, name, data FROM vals", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW)
      rows.vals.emplace(sqlite3_column_int64(stmt, 0), text(stmt, 1), text(stmt, 2));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// `all` without the rows of `gone`.
HiveRows Without(const HiveRows& all, const HiveRows& gone) {
  HiveRows left;
  for (const auto& k : all.keys)
    if (!gone.keys.count(k)) left.keys.insert(k);
  for (const auto& v : all.vals)
    if (!gone.vals.count(v)) left.vals.insert(v);
  return left;
}

// The rows of `rows` that are the key `id` or hang right below it, and the
// key's values.
HiveRows KeyAndRowsBelow(const HiveRows& rows, int64_t id) {
  HiveRows out;
  for (const auto& k : rows.keys)
    if (std::get<0>(k) == id || std::get<1>(k) == id) out.keys.insert(k);
  for (const auto& v : rows.vals)
    if (std::get<0>(v) == id) out.vals.insert(v);
  return out;
}

constexpr wchar_t kProduct[] = L"SOFTWARE\\Quendar\\Peloris";

using testing_support::PlantedTree;

class RegistryTreeTest : public RegistryTest, public ::testing::WithParamInterface<PlantedTree> {};

// The product key goes from both hives with exactly what lies below it, in
// one call each, whatever the user planted there: the keys above it, their
// values, a sibling and the root's own value stay.  A walk that rebuilt
// paths from names, followed a row that is no key or recursed per level
// would crash, spin or take minutes here, so the deletion runs in a child
// with a limit.
TEST_P(RegistryTreeTest, DeletionTakesExactlyTheSubtree) {
  const PlantedTree& shape = GetParam();
  const std::string hives[] = {prefix() + "/system.db", UserHive()};
  const Root roots[] = {Root::kLocalMachine, Root::kCurrentUser};
  for (Root root : roots) {
    ASSERT_EQ(SetString(root, L"", L"RootValue", L"root"), kErrorSuccess);
    ASSERT_EQ(SetString(root, L"SOFTWARE\\Quendar", L"Above", L"kept"), kErrorSuccess);
    ASSERT_EQ(SetString(root, L"SOFTWARE\\Quendar\\Sibling", L"Kept", L"kept"), kErrorSuccess);
    ASSERT_EQ(SetString(root, L"SOFTWARE\\Quendar\\PelorisBox", L"Kept", L"kept"), kErrorSuccess);
    ASSERT_EQ(SetString(root, kProduct, L"Version", L"1.0"), kErrorSuccess);
    ASSERT_EQ(SetString(root, std::wstring(kProduct) + L"\\Env", L"svid", L"x"), kErrorSuccess);
  }
  HiveRows expected[2];
  for (int h = 0; h < 2; ++h) {
    const HiveRows base = ReadRows(hives[h]);
    int64_t product = 0, env = 0;
    for (const auto& [id, parent, name, fold] : base.keys) {
      if (fold == "PELORIS") product = id;
      if (fold == "ENV") env = id;
    }
    ASSERT_NE(product, 0);
    PlantRows(hives[h], shape.sql);
    const HiveRows planted = ReadRows(hives[h]);
    // The product key with its values and rows, Env's values, and what was
    // planted below it.
    HiveRows gone = KeyAndRowsBelow(base, product);
    const HiveRows more[] = {KeyAndRowsBelow(base, env), shape.rows_not_below > 0 ? HiveRows() : Without(planted, base)};
    for (const HiveRows& part : more) {
      gone.keys.insert(part.keys.begin(), part.keys.end());
      gone.vals.insert(part.vals.begin(), part.vals.end());
    }
    expected[h] = Without(planted, gone);
  }

  EXPECT_TRUE(RunForkedUnblocked(
      [&roots] {
        return DeleteTree(roots[0], kProduct) == kErrorSuccess && DeleteTree(roots[1], kProduct) == kErrorSuccess;
      },
      std::chrono::seconds(60)))
      << shape.what;
  for (int h = 0; h < 2; ++h) {
    const HiveRows left = ReadRows(hives[h]);
    EXPECT_EQ(left.keys, expected[h].keys) << hives[h];
    EXPECT_EQ(left.vals, expected[h].vals) << hives[h];
    EXPECT_EQ(OpenKey(roots[h], kProduct, false), kErrorFileNotFound);
    EXPECT_EQ(GetString(roots[h], L"SOFTWARE\\Quendar\\Sibling", L"Kept"), L"kept");
  }
}

INSTANTIATE_TEST_SUITE_P(, RegistryTreeTest, ::testing::ValuesIn(testing_support::PlantedTrees()),
                         [](const auto& info) { return testing_support::ParamName(info.param.what); });

// An enumeration lists only keys that a path can name again, and says once
// per hive, in a process, that it left some out; a row that is no key (its
// id 0 or below, or its own parent) is neither listed nor found by a path.
// The root's own id 0 as a row of itself would make every path below the
// root go round.
TEST_F(RegistryTest, EnumerationLeavesOutWhatNoPathCanName) {
  const std::string hives[] = {prefix() + "/system.db", UserHive()};
  const Root roots[] = {Root::kLocalMachine, Root::kCurrentUser};
  for (int h = 0; h < 2; ++h) {
    ASSERT_EQ(CreateKey(roots[h], L"Shapes\\Good"), kErrorSuccess);
    PlantRows(hives[h],
              "INSERT INTO keys(parent, name, fold) SELECT id, '', '' FROM keys WHERE fold = 'SHAPES';"
              "INSERT INTO keys(parent, name, fold) SELECT id, 'a\\b', 'A\\B' FROM keys WHERE fold = 'SHAPES';"
              "INSERT INTO keys(parent, name, fold) SELECT id, 'name', 'OTHER' FROM keys WHERE fold = 'SHAPES';"
              "INSERT INTO keys(id, parent, name, fold) SELECT -5, id, 'negative', 'NEGATIVE' FROM keys "
              "WHERE fold = 'SHAPES';"
              "INSERT INTO keys(id, parent, name, fold) VALUES(0, 0, 'Loop', 'LOOP');");
  }
  for (Root root : roots) {
    std::vector<std::wstring> names;
    ASSERT_EQ(EnumSubKeys(root, L"Shapes", &names), kErrorSuccess);
    EXPECT_EQ(names, std::vector<std::wstring>{L"Good"});
    ASSERT_EQ(EnumSubKeys(root, L"", &names), kErrorSuccess);
    EXPECT_EQ(names, std::vector<std::wstring>{L"Shapes"});
    EXPECT_EQ(OpenKey(root, L"Shapes\\negative", false), kErrorFileNotFound);
    EXPECT_EQ(OpenKey(root, L"Loop\\Shapes", false), kErrorFileNotFound);
    // The planted row holds the name: no key of that name can be made.
    EXPECT_NE(CreateKey(root, L"Loop\\Made"), kErrorSuccess);
    EXPECT_EQ(OpenKey(root, L"Made", false), kErrorFileNotFound);
  }

  // The line, in a process of its own: the first enumeration of each hive
  // that leaves keys out says so, later ones do not.
  const std::string lines = RunForked([&roots] {
    testing_support::PlatformLines lines;
    for (int i = 0; i < 3; ++i) {
      for (Root root : roots) {
        std::vector<std::wstring> names;
        EnumSubKeys(root, L"Shapes", &names);
      }
    }
    return testing_support::PlatformLines::Take();
  });
  EXPECT_EQ(testing_support::CountOf(lines, "no path can address"), 2u) << lines;
  for (const std::string& hive : hives) {
    EXPECT_EQ(testing_support::CountOf(lines, platform::ShownPath(hive)), 1u) << lines;
  }
}

TEST_F(RegistryTest, NonAdministratorReadsMachineAndWritesOnlyUser) {
  PELORIS_REQUIRE_ROOT();
  ASSERT_EQ(SetString(Root::kLocalMachine, L"Software\\Quendar", L"InstallPath", L"C:\\x"),
            kErrorSuccess);
  ASSERT_EQ(SetString(Root::kClassesRoot, L"peloris", L"", L"URL:peloris"), kErrorSuccess);
  // The desktop user's profile, as an administrator run for them makes it;
  // the test root from mkdtemp is private, so open it for the walk down.
  const std::string root_dir = std::filesystem::path(prefix()).parent_path().string();
  ASSERT_EQ(chmod(root_dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(prefix().c_str(), 0755), 0);
  const std::string profile = prefix() + "/drive_c/users/nobody";
  ASSERT_TRUE(std::filesystem::create_directories(profile));
  ASSERT_EQ(chown(profile.c_str(), kNobody, kNobody), 0);

  const std::string out = RunForked(
      [] {
        std::string r;
        auto add = [&r](const char* what, uint32_t rc) {
          r += std::string(what) + "=" + std::to_string(rc) + " ";
        };
        add("read", GetString(Root::kLocalMachine, L"software\\quendar", L"InstallPath") == L"C:\\x"
                        ? 0
                        : 1);
        add("read_cr", GetString(Root::kClassesRoot, L"peloris", L"") == L"URL:peloris" ? 0 : 1);
        add("open", OpenKey(Root::kLocalMachine, L"Software\\Quendar", false));
        add("open_write", OpenKey(Root::kLocalMachine, L"Software\\Quendar", true));
        add("set", SetString(Root::kLocalMachine, L"Software\\Quendar", L"InstallPath", L"y"));
        add("create", CreateKey(Root::kLocalMachine, L"Software\\New"));
        add("delete", DeleteKey(Root::kLocalMachine, L"Software\\Quendar"));
        add("delete_value", DeleteValue(Root::kLocalMachine, L"Software\\Quendar", L"InstallPath"));
        add("set_cr", SetString(Root::kClassesRoot, L"peloris", L"", L"y"));
        return r;
      },
      kNobody);
  EXPECT_EQ(out,
            "read=0 read_cr=0 open=0 open_write=5 set=5 create=5 delete=5 delete_value=5 "
            "set_cr=5 ");
  EXPECT_EQ(GetString(Root::kLocalMachine, L"Software\\Quendar", L"InstallPath"), L"C:\\x");
}

}  // namespace

namespace {

// A key as a walk or the enumerations give it: its path, and its values
// as one text.
using Walked = std::vector<std::pair<std::wstring, std::string>>;

std::string ValuesText(const std::vector<std::pair<std::wstring, Value>>& values) {
  std::string text;
  for (const auto& [name, value] : values) {
    text += platform::WideToUtf8(name) + ":" + std::to_string(value.type) + ":" +
            std::string(value.data.begin(), value.data.end()) + ";";
  }
  return text;
}

// The keys below and at `path`, depth first, read by the enumerations.
void Enumerate(Root root, const std::wstring& path, const std::wstring& shown, Walked* out) {
  std::vector<std::pair<std::wstring, Value>> values;
  ASSERT_EQ(EnumValues(root, path, &values), kErrorSuccess);
  out->emplace_back(shown, ValuesText(values));
  std::vector<std::wstring> names;
  ASSERT_EQ(EnumSubKeys(root, path, &names), kErrorSuccess);
  for (const std::wstring& name : names)
    Enumerate(root, path + L"\\" + name, shown.empty() ? name : shown + L"\\" + name, out);
}

}  // namespace

// A walk of 4,321 keys, in pages of at most kWalkPageKeys: every key once,
// in the enumerations' order, with its values; a key deleted between two
// pages (the last of a page, with the keys below it) ends that branch, and
// the walk goes on with its next sibling.  The same through the
// user-database host, in an administrator run.
TEST_F(RegistryTest, AWalkGoesInPagesAndOnAfterAChangeBetweenThem) {
  PELORIS_REQUIRE_ROOT();
  constexpr char kRun[] = "PELORIS_REGISTRY_WALK_RUN";
  if (std::getenv(kRun) == nullptr) {
    EXPECT_TRUE(testing_support::RunThisTestAgain({{kRun, "1"}}, kNobody, testing_support::kConditionWait));
  }
  // 12 keys of 12 keys of 30 keys, each top key with two values.
  ASSERT_EQ(SetDword(Root::kCurrentUser, L"Walk", L"Top", 1), kErrorSuccess);
  PlantRows(platform::ProfileHostDir() + "/user.db",
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
            "INSERT INTO keys(id, parent, name, fold) "
            "SELECT 100 + a.i, (SELECT id FROM keys WHERE fold = 'WALK'), 'a' || a.i, 'A' || a.i FROM n a "
            "WHERE a.i <= 12 UNION ALL "
            "SELECT 1000 + a.i * 100 + b.i, 100 + a.i, 'b' || b.i, 'B' || b.i FROM n a, n b "
            "WHERE a.i <= 12 AND b.i <= 12 UNION ALL "
            "SELECT 100000 + (a.i * 100 + b.i) * 100 + c.i, 1000 + a.i * 100 + b.i, 'c' || c.i, 'C' || c.i "
            "FROM n a, n b, n c WHERE a.i <= 12 AND b.i <= 12;"
            "INSERT INTO vals(key, name, fold, type, data) SELECT id, 'one', 'ONE', 4, x'01000000' FROM keys "
            "WHERE id BETWEEN 101 AND 112;"
            "INSERT INTO vals(key, name, fold, type, data) SELECT id, 'Two', 'TWO', 3, zeroblob(100) FROM keys "
            "WHERE id BETWEEN 101 AND 112;");
  Walked expected;
  Enumerate(Root::kCurrentUser, L"Walk", L"", &expected);
  ASSERT_EQ(expected.size(), 1u + 12 + 144 + 4320);

  Walked walked;
  ASSERT_EQ(WalkTree(Root::kCurrentUser, L"Walk", 512,
                     [&](const WalkedKey& key) {
                       EXPECT_FALSE(key.deeper) << platform::WideToUtf8(key.path);
                       walked.emplace_back(key.path, ValuesText(key.values));
                       return true;
                     }),
            kErrorSuccess);
  EXPECT_TRUE(walked == expected) << walked.size() << " keys walked";

  // The parent of the last key of the first page goes, with the keys
  // below it that the walk has not reached, while the walk is between the
  // pages.
  const std::wstring last = expected[kWalkPageKeys - 1].first;
  const std::wstring parent = last.substr(0, last.rfind(L'\\'));
  ASSERT_NE(parent, last);
  walked.clear();
  ASSERT_EQ(WalkTree(Root::kCurrentUser, L"Walk", 512,
                     [&](const WalkedKey& key) {
                       walked.emplace_back(key.path, ValuesText(key.values));
                       if (key.path == last) {
                         EXPECT_EQ(DeleteTree(Root::kCurrentUser, L"Walk\\" + parent), kErrorSuccess);
                       }
                       return true;
                     }),
            kErrorSuccess);
  Walked gone;
  Enumerate(Root::kCurrentUser, L"Walk", L"", &gone);
  std::set<std::wstring> left;
  for (const auto& key : gone) left.insert(key.first);
  Walked want(expected.begin(), expected.begin() + kWalkPageKeys);
  for (auto key = expected.begin() + kWalkPageKeys; key != expected.end(); ++key) {
    if (left.count(key->first) != 0) want.push_back(*key);
  }
  EXPECT_TRUE(walked == want) << walked.size() << " keys walked where " << want.size() << " were left";
  EXPECT_LT(want.size(), expected.size()) << "nothing was deleted: " << platform::WideToUtf8(parent);
}
