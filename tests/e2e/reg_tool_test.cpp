// reg.exe, installed into a fresh prefix's System32 and run as a separate
// process, against the platform registry.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/prefix.h"
#include "platform/registry.h"
#include "platform/system_programs.h"
#include "platform/text.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"

namespace {

namespace reg = platform::reg;
using testing_support::ReadFileText;

// The uid that unprivileged runs use; the same number goes into SUDO_UID and SUDO_GID, and the
// hive file it creates is expected to be owned by it, under users/nobody.
constexpr uid_t kNobody = 65534;

// Outcome of one reg.exe run, where out and err are the full contents of the child's stdout and
// stderr files, read after it exits.
struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Each test gets a fresh prefix from PrefixTest, with the system programs installed and reg_
// holding the host path of the installed reg.exe.
class RegToolTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    // Reg() runs the file at reg_, so the install must succeed before any test body runs.
    ASSERT_EQ(platform::InstallSystemPrograms(), 0u);
    // Maps the Windows path to a host file path inside the prefix; an empty result fails the
    // setup.
    auto host = platform::ToHostPath(L"C:\\Windows\\System32\\reg.exe");
    ASSERT_TRUE(host);
    reg_ = *host;
  }

  // Runs the installed reg.exe with `args`; `input` is its stdin.  With
  // `uid`, the child runs as that user; `env` adds variables.
  Result Reg(std::vector<std::string> args, const std::string& input = "",
             std::optional<uid_t> uid = {}, std::map<std::string, std::string> env = {}) {
    // Stdin, stdout and stderr go through fixed files in the scratch directory, so every call
    // overwrites the previous call's files.
    testing_support::ChildOptions options;
    options.input_file = scratch() + "/in";
    options.output_file = scratch() + "/out";
    options.error_file = scratch() + "/err";
    options.uid = uid;
    options.env = std::move(env);
    // The input file is written even when empty; prompts read their answers, such as "n\n", from
    // it.
    testing_support::WriteFileText(options.input_file, input);
    // Removed so that a run which writes no stdout cannot hand back the previous run's output.
    std::filesystem::remove(options.output_file);
    Result r;
    // Only the exit code comes from RunChild; the output text is read from the files afterwards.
    r.exit_code = testing_support::RunChild(reg_, args, options).exit_code;
    r.out = ReadFileText(options.output_file);
    r.err = ReadFileText(options.error_file);
    return r;
  }

  std::string reg_;
};

// Exact stdout text of a successful add or delete; kNotFound is the exact stderr text of a lookup
// that misses, with exit code 1.
constexpr const char* kDone = "The operation completed successfully.\n";
constexpr const char* kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.\n";

// Each add is checked against the stored type and bytes through the registry API, not through reg
// query.
TEST_F(RegToolTest, AddQueryDeleteRoundTrip) {
  const std::string key = "HKLM\\Software\\RegTool";
  // The expected bytes show the parsing: "42" becomes little-endian {42,0,0,0}; "0x100000000" is
  // 2^32, so the fifth byte is 1; "a\0bc" splits into "a" and "bc", each UTF-16LE and
  // null-terminated, plus a final empty terminator, 12 bytes in all; the hex "00fF7a" is read
  // case-insensitively as 00 FF 7A.
  struct Add {
    std::vector<std::string> args;
    const wchar_t* name;
    uint32_t type;
    std::vector<uint8_t> bytes;
  } adds[] = {
      {{"/v", "Name", "/d", "C:\\Program Files\\x"}, L"Name", reg::kRegSz,
       platform::WideToUtf16Le(std::wstring(L"C:\\Program Files\\x") + L'\0')},
      {{"/v", "Count", "/t", "REG_DWORD", "/d", "42"}, L"Count", reg::kRegDword, {42, 0, 0, 0}},
      {{"/v", "Big", "/t", "reg_qword", "/d", "0x100000000"}, L"Big", reg::kRegQword,
       {0, 0, 0, 0, 1, 0, 0, 0}},
      {{"/v", "Multi", "/t", "REG_MULTI_SZ", "/d", "a\\0bc"}, L"Multi", reg::kRegMultiSz,
       {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}},
      {{"/v", "Bin", "/t", "REG_BINARY", "/d", "00fF7a"}, L"Bin", reg::kRegBinary, {0, 0xFF, 0x7A}},
      {{"/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%TEMP%\\x"}, L"Path", reg::kRegExpandSz,
       platform::WideToUtf16Le(std::wstring(L"%TEMP%\\x") + L'\0')},
      {{"/ve", "/d", "default"}, L"", reg::kRegSz,
       platform::WideToUtf16Le(std::wstring(L"default") + L'\0')},
  };
  // Every case runs as "add <key> <args> /f"; without /f an existing value would prompt, as shown
  // further down.
  for (const auto& a : adds) {
    std::vector<std::string> args{"add", key};
    args.insert(args.end(), a.args.begin(), a.args.end());
    args.push_back("/f");
    Result r = Reg(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kDone);
    reg::Value v;
    // A return of 0 means found; the empty name from /ve addresses the default value.
    ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, L"Software\\RegTool", a.name, &v), 0u);
    EXPECT_EQ(v.type, a.type) << platform::WideToUtf8(a.name);
    EXPECT_EQ(v.data, a.bytes) << platform::WideToUtf8(a.name);
  }
  // Sub gives the key a child, so a plain query lists it only as a header, while /s descends into
  // it.
  ASSERT_EQ(Reg({"add", key + "\\Sub", "/v", "Inner", "/d", "i", "/f"}).exit_code, 0);

  // For 42 a DWORD prints as 0x2a, binary prints in upper-case hex, REG_MULTI_SZ parts are
  // rejoined with \0, and the empty name prints as (Default).
  const std::string values =
      "    Name    REG_SZ    C:\\Program Files\\x\n"
      "    Count    REG_DWORD    0x2a\n"
      "    Big    REG_QWORD    0x100000000\n"
      "    Multi    REG_MULTI_SZ    a\\0bc\n"
      "    Bin    REG_BINARY    00FF7A\n"
      "    Path    REG_EXPAND_SZ    %TEMP%\\x\n"
      "    (Default)    REG_SZ    default\n";
  // Lookup ignores case: the header echoes the path as typed after expanding the root, while the
  // child Sub keeps its stored case.
  Result r = Reg({"query", "hklm\\software\\regtool"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\software\\regtool\n" + values +
                       "\nHKEY_LOCAL_MACHINE\\software\\regtool\\Sub\n");
  // With /s, the child key's block is followed by its values and a blank line; without /s the
  // listing ends at the child's header.
  r = Reg({"query", key, "/s"});
  EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\Software\\RegTool\n" + values +
                       "\nHKEY_LOCAL_MACHINE\\Software\\RegTool\\Sub\n    Inner    REG_SZ    i\n\n");
  // "count" matches the stored "Count", and the output shows the stored name.
  r = Reg({"query", key, "/v", "count"});
  EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\Software\\RegTool\n    Count    REG_DWORD    0x2a\n\n");
  // With /v and /s, only keys holding a match are printed, followed by a match-count line.
  r = Reg({"query", "HKEY_LOCAL_MACHINE\\Software", "/v", "inner", "/s"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\Software\\RegTool\\Sub\n    Inner    REG_SZ    i\n"
            "\nEnd of search: 1 match(es) found.\n");
  // A key with no default value still prints a (Default) line, reading "(value not set)".
  r = Reg({"query", key + "\\Sub", "/ve"});
  EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\Software\\RegTool\\Sub\n"
                   "    (Default)    REG_SZ    (value not set)\n\n");

  // Overwriting without /f asks first.
  r = Reg({"add", key, "/v", "Name", "/d", "changed"}, "n\n");
  // Answering "n" cancels with exit code 0; both the prompt and the cancel notice go to stdout,
  // and the value is left unchanged.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Value Name exists, overwrite (Yes/No)? The operation was canceled by the user.\n");
  EXPECT_EQ(reg::GetString(reg::Root::kLocalMachine, L"Software\\RegTool", L"Name"),
            L"C:\\Program Files\\x");
  // "yes" is accepted as consent, and the value is overwritten.
  r = Reg({"add", key, "/v", "Name", "/d", "changed"}, "yes\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(reg::GetString(reg::Root::kLocalMachine, L"Software\\RegTool", L"Name"), L"changed");

  // Deleting values, then the whole tree.
  r = Reg({"delete", key, "/v", "NAME", "/f"});
  // "NAME" deletes the value "Name", since matching ignores case.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kDone);
  r = Reg({"query", key, "/v", "Name"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kNotFound);
  // /ve removes the default value, so GetString then returns nullopt.
  EXPECT_EQ(Reg({"delete", key, "/ve", "/f"}).exit_code, 0);
  EXPECT_EQ(reg::GetString(reg::Root::kLocalMachine, L"Software\\RegTool", L""), std::nullopt);
  // /va clears every value of the key but leaves subkeys, which is why Sub's Inner survives.
  EXPECT_EQ(Reg({"delete", key, "/va", "/f"}).exit_code, 0);
  std::vector<std::pair<std::wstring, reg::Value>> left;
  ASSERT_EQ(reg::EnumValues(reg::Root::kLocalMachine, L"Software\\RegTool", &left), 0u);
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(reg::GetString(reg::Root::kLocalMachine, L"Software\\RegTool\\Sub", L"Inner"), L"i");
  // Delete without /f prompts, and "no" keeps the key; OpenKey returns 0 for an existing key and 2
  // for a missing one.
  r = Reg({"delete", key}, "no\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(reg::OpenKey(reg::Root::kLocalMachine, L"Software\\RegTool", false), 0u);
  r = Reg({"delete", key, "/f"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(reg::OpenKey(reg::Root::kLocalMachine, L"Software\\RegTool", false), 2u);
  // Only the named tree goes; its parent Software remains.
  EXPECT_EQ(reg::OpenKey(reg::Root::kLocalMachine, L"Software", false), 0u);
  r = Reg({"query", key});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kNotFound);
  // A failed lookup writes nothing to stdout.
  EXPECT_EQ(r.out, "");
}

// Each case must exit 1, and stderr must start with err_start, since rfind at position 0 is a
// prefix test. 4294967296 is one above the DWORD maximum, "abc" has an odd number of hex digits,
// "a\\b" holds an empty path part, and /v with /va conflict.
TEST_F(RegToolTest, BadCommandLinesFail) {
  struct Case {
    std::vector<std::string> args;
    const char* err_start;
  } cases[] = {
      {{}, "ERROR: Invalid syntax."},
      {{"frobnicate", "HKLM\\x"}, "ERROR: Invalid syntax."},
      {{"query"}, "ERROR: Invalid syntax."},
      {{"query", "HKXX\\Software"}, "ERROR: Invalid key name."},
      {{"query", "HKLM\\Software", "/v"}, "ERROR: Invalid syntax."},
      {{"query", "HKLM\\Software", "/f"}, "ERROR: Invalid syntax."},
      {{"add", "HKLM\\x", "/v", "d", "/t", "REG_DWORD", "/d", "4294967296", "/f"},
       "ERROR: Invalid data for REG_DWORD."},
      {{"add", "HKLM\\x", "/v", "b", "/t", "REG_BINARY", "/d", "abc", "/f"},
       "ERROR: Invalid data for REG_BINARY."},
      {{"add", "HKLM\\x", "/v", "b", "/t", "REG_LINK", "/f"}, "ERROR: Invalid value type."},
      {{"add", "HKLM\\a\\\\b", "/f"}, "ERROR: The parameter is incorrect."},
      {{"delete", "HKLM", "/f"}, "ERROR: Invalid key name."},
      {{"delete", "HKLM\\x", "/v", "a", "/va", "/f"}, "ERROR: Invalid syntax."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    Result r = Reg(args);
    std::string shown;
    // Joins the arguments so that a failing case can be identified in the message.
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.exit_code, 1) << shown;
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << shown << " -> " << r.err;
  }
  // None of them changed the registry.
  EXPECT_EQ(reg::OpenKey(reg::Root::kLocalMachine, L"x", false), 2u);
  // "/?" alone succeeds with exit code 0.
  EXPECT_EQ(Reg({"/?"}).exit_code, 0);
}

// A hive the desktop user wrote below the product key: keys no path can
// name (an empty name, a backslash in one, a fold that is not the name's),
// a row with the root's id 0 (the root's keys would seem to lie below it)
// and two chains of keys 3000 deep side by side, "c" and "d".  query /s
// lists what a path can name, 512 levels down, and ends at its first stop,
// in the "c" chain, saying where; delete /f takes the whole tree.
TEST_F(RegToolTest, QueryAndDeleteEndOnRowsTheUserWrote) {
  const std::string key = "HKCU\\SOFTWARE\\Quendar\\Peloris";
  ASSERT_EQ(Reg({"add", key, "/v", "Version", "/d", "1.0", "/f"}).exit_code, 0);
  // The sibling key proves that delete /f removes only the named tree.
  ASSERT_EQ(Reg({"add", "HKCU\\SOFTWARE\\Quendar\\Sibling", "/v", "Kept", "/d", "kept", "/f"}).exit_code, 0);
  // The per-user hive is an SQLite file whose keys table the test edits directly, bypassing
  // reg.exe.
  const std::string hive = prefix() + "/drive_c/users/" + platform::GetDesktopUser().name + "/user.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // Chain "c" is rows 910001 to 913000, each the parent of the next, with the first hanging off
  // the product key; chain "d" is the same at 920001 to 923000. Every planted id is 0 or above
  // 900000, which the final count relies on.
  const char* plant =
      "CREATE TEMP TABLE product AS SELECT id FROM keys WHERE fold = 'PELORIS';"
      "INSERT INTO keys(id, parent, name, fold) SELECT 900001, id, '', '' FROM product;"
      "INSERT INTO keys(id, parent, name, fold) VALUES(900002, 900001, 'below', 'BELOW');"
      "INSERT INTO keys(id, parent, name, fold) SELECT 900003, id, 'a\\b', 'A\\B' FROM product;"
      "INSERT INTO keys(id, parent, name, fold) SELECT 900004, id, 'name', 'OTHER' FROM product;"
      "INSERT INTO keys(id, parent, name, fold) SELECT 0, id, 'zero', 'ZERO' FROM product;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO keys(id, parent, name, fold) "
      "SELECT 910000 + i, CASE i WHEN 1 THEN (SELECT id FROM product) ELSE 910000 + i - 1 END, 'c', 'C' FROM n "
      "UNION ALL "
      "SELECT 920000 + i, CASE i WHEN 1 THEN (SELECT id FROM product) ELSE 920000 + i - 1 END, 'd', 'D' FROM n;";
  EXPECT_EQ(sqlite3_exec(db, plant, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);

  Result r = Reg({"query", key, "/s"});
  // The stop key is the product path plus 512 "\c" segments: it is printed as a header, its
  // 513th-level child is not, and stderr names it.
  std::string deepest = "HKEY_CURRENT_USER\\SOFTWARE\\Quendar\\Peloris";
  for (int i = 0; i < 512; ++i) deepest += "\\c";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ERROR: The search stops at " + deepest + ": its sub-keys lie more than 512 levels down.\n");
  EXPECT_NE(r.out.find("\n" + deepest + "\n"), std::string::npos);
  EXPECT_EQ(r.out.find(deepest + "\\c\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Peloris\\d"), std::string::npos) << "the walk went on after its stop";
  // None of the unnamable rows is listed; an empty name would show up as a path ending in a
  // backslash.
  for (const char* odd : {"Peloris\\\n", "\\a\\b", "\\name", "\\zero"})
    EXPECT_EQ(r.out.find(odd), std::string::npos) << odd;

  // Delete /f succeeds even with the planted rows present.
  r = Reg({"delete", key, "/f"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kDone);
  EXPECT_EQ(reg::OpenKey(reg::Root::kCurrentUser, L"SOFTWARE\\Quendar\\Peloris", false), 2u);
  EXPECT_EQ(reg::GetString(reg::Root::kCurrentUser, L"SOFTWARE\\Quendar\\Sibling", L"Kept"), L"kept");
  ASSERT_EQ(sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* left = nullptr;
  // Counts the planted ids that remain, including the row below the empty-named key; zero means
  // the whole tree was removed.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM keys WHERE id <= 0 OR id > 900000", -1, &left, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(left), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(left, 0), 0) << "planted rows left";
  sqlite3_finalize(left);
  sqlite3_close(db);
}

// Needs root, because the child runs as kNobody.
TEST_F(RegToolTest, DesktopUserReadsMachineAndWritesOwnHive) {
  PELORIS_REQUIRE_ROOT();
  // The machine value is written by the test process itself, not through reg.exe.
  ASSERT_EQ(reg::SetString(reg::Root::kLocalMachine, L"Software\\Quendar", L"Version", L"1.2"), 0u);
  // The machine parts are root's; the test root from mkdtemp is private, so
  // open it for the walk down.
  const std::string root_dir = std::filesystem::path(prefix()).parent_path().string();
  // With mode 0755, kNobody can pass through the test root to reach the prefix.
  ASSERT_EQ(chmod(root_dir.c_str(), 0755), 0);

  // An administrator run for that desktop user creates user.db, in the
  // user's profile, as theirs.
  Result r = Reg({"add", "HKCU\\Software\\Quendar", "/v", "ByAdmin", "/d", "1", "/f"}, "", {},
                 {{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}});
  // This run has no uid set, so it runs as the test's user, yet the hive lands in kNobody's
  // profile, owned by kNobody with mode 0600.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat st{};
  ASSERT_EQ(stat((prefix() + "/drive_c/users/nobody/user.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // kNobody can read a machine value.
  r = Reg({"query", "HKLM\\Software\\Quendar", "/v", "Version"}, "", kNobody);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\Software\\Quendar\n    Version    REG_SZ    1.2\n\n");
  // Every machine-side write, whether add to HKLM, add to HKCR or delete under HKLM, must fail
  // with exit 1 and "Access is denied."
  for (auto args : std::vector<std::vector<std::string>>{
           {"add", "HKLM\\Software\\Quendar", "/v", "Version", "/d", "9", "/f"},
           {"add", "HKCR\\peloris", "/f"},
           {"delete", "HKLM\\Software\\Quendar", "/f"}}) {
    r = Reg(args, "", kNobody);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.err, "ERROR: Access is denied.\n") << args[0];
  }
  // kNobody can write to its own hive.
  r = Reg({"add", "HKCU\\Software\\Quendar", "/v", "ByUser", "/d", "2", "/f"}, "", kNobody);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Both writes went to the user's own hive.
  r = Reg({"query", "HKCU\\Software\\Quendar"}, "", kNobody);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The value from the administrator run and the one from kNobody's own run appear in the same
  // HKCU listing.
  EXPECT_NE(r.out.find("ByUser    REG_SZ    2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ByAdmin    REG_SZ    1"), std::string::npos) << r.out;
  // The denied writes left the machine value unchanged.
  EXPECT_EQ(reg::GetString(reg::Root::kLocalMachine, L"Software\\Quendar", L"Version"), L"1.2");
}

}  // namespace
