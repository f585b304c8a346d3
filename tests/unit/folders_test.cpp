// The child folders the program makes: what each kind of entry already
// standing at the name becomes, for the administrator and for a plain
// user (a forked child that drops to nobody runs the same table).
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/child_process.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
using platform::FolderAccess;

using testing_support::kNobody;

// What the test puts at the name "x" before the call; kOthersFolder is a folder owned by another
// account.
enum class Entry { kNone, kOwnFolder, kOthersFolder, kLinkToFolder, kLinkToFile, kDangling, kFile };
// Picks one of the four calls in CallUnderTest: EnsureChildFolder shared, private, or shared with
// a fourth argument of true, or EnsurePrivateFolder.
enum class Call { kShared, kPrivate, kSharedReplacing, kPrivateOwn };
// What stands at the name afterwards.
enum class After { kNewFolder, kSameFolder, kLink, kFile };

// One table line per entry and call, holding the expected outcome once for root and once for a
// plain user: whether the call succeeds, what stands at "x" afterwards, and the folder's
// permission bits.
struct Row {
  Entry entry;
  Call call;
  bool admin_ok;
  After admin_after;
  mode_t admin_mode;  // of the folder afterwards; 0: not checked
  bool user_ok;
  After user_after;
  mode_t user_mode;
};

// The administrator replaces every link by a folder and takes over a
// private folder; a plain user keeps a link to a folder as the folder,
// except where a private folder of its own is asked for.
const Row kRows[] = {
    {Entry::kNone, Call::kShared, true, After::kNewFolder, 0755, true, After::kNewFolder, 0755},
    {Entry::kNone, Call::kPrivate, true, After::kNewFolder, 0700, true, After::kNewFolder, 0700},
    {Entry::kNone, Call::kPrivateOwn, true, After::kNewFolder, 0700, true, After::kNewFolder, 0700},
    {Entry::kOwnFolder, Call::kShared, true, After::kSameFolder, 0755, true, After::kSameFolder, 0755},
    {Entry::kOwnFolder, Call::kPrivate, true, After::kSameFolder, 0700, true, After::kSameFolder, 0755},
    {Entry::kOwnFolder, Call::kPrivateOwn, true, After::kSameFolder, 0700, true, After::kSameFolder, 0700},
    {Entry::kOthersFolder, Call::kPrivate, true, After::kSameFolder, 0700, true, After::kSameFolder, 0755},
    {Entry::kOthersFolder, Call::kPrivateOwn, true, After::kSameFolder, 0700, false, After::kSameFolder, 0755},
    {Entry::kLinkToFolder, Call::kShared, true, After::kNewFolder, 0755, true, After::kLink, 0},
    {Entry::kLinkToFolder, Call::kPrivate, true, After::kNewFolder, 0700, true, After::kLink, 0},
    {Entry::kLinkToFolder, Call::kPrivateOwn, true, After::kNewFolder, 0700, true, After::kNewFolder, 0700},
    {Entry::kLinkToFile, Call::kShared, true, After::kNewFolder, 0755, false, After::kLink, 0},
    {Entry::kLinkToFile, Call::kSharedReplacing, true, After::kNewFolder, 0755, true, After::kNewFolder, 0755},
    {Entry::kDangling, Call::kShared, true, After::kNewFolder, 0755, false, After::kLink, 0},
    {Entry::kDangling, Call::kPrivateOwn, true, After::kNewFolder, 0700, true, After::kNewFolder, 0700},
    {Entry::kFile, Call::kShared, false, After::kFile, 0, false, After::kFile, 0},
    {Entry::kFile, Call::kPrivateOwn, false, After::kFile, 0, false, After::kFile, 0},
    {Entry::kFile, Call::kSharedReplacing, true, After::kNewFolder, 0755, true, After::kNewFolder, 0755},
};

// Maps a Call onto the platform function and its arguments; every call makes the child "x" under
// `parent`.
bool CallUnderTest(Call call, const std::string& parent) {
  switch (call) {
    case Call::kShared: return platform::EnsureChildFolder(parent, "x", FolderAccess::kShared);
    case Call::kPrivate: return platform::EnsureChildFolder(parent, "x", FolderAccess::kPrivate);
    case Call::kSharedReplacing:
      return platform::EnsureChildFolder(parent, "x", FolderAccess::kShared, true);
    case Call::kPrivateOwn: return platform::EnsurePrivateFolder(parent, "x");
  }
  // Reached only for a value outside the four enumerators.
  return false;
}

// Runs every row in folders below `base` (writable by the calling user);
// the mismatches, one line each.  A plain user's rows of another's folder
// find it made by the test.
std::string RunRows(const std::string& base, uid_t other) {
  // The effective uid decides which half of each row applies, so one function serves both root and
  // the forked child running as nobody.
  const bool admin = geteuid() == 0;
  std::string mismatches;
  int index = 0;
  for (const Row& row : kRows) {
    // Each row gets its own numbered parent and link target, so no row sees another's leftovers;
    // target takes the index after the increment, so row 0 uses target1.
    const std::string parent = base + "/" + std::to_string(index++);
    const std::string at = parent + "/x";
    const std::string target = base + "/target" + std::to_string(index);
    fs::create_directories(parent);
    fs::create_directories(target);
    // A file inside the link target; it is read again at the end to show the call never wrote
    // through a link.
    std::ofstream(target + "/file") << "kept";
    switch (row.entry) {
      case Entry::kNone: break;
      case Entry::kOwnFolder: mkdir(at.c_str(), 0755); break;
      case Entry::kOthersFolder:
        // A plain user cannot give a folder away: the test made it.
        if (admin && (mkdir(at.c_str(), 0755) != 0 || chown(at.c_str(), other, other) != 0))
          mismatches += "cannot give the folder away\n";
        break;
      case Entry::kLinkToFolder: symlink(target.c_str(), at.c_str()); break;
      case Entry::kLinkToFile: symlink((target + "/file").c_str(), at.c_str()); break;
      case Entry::kDangling: symlink((target + "/none").c_str(), at.c_str()); break;
      case Entry::kFile: std::ofstream(at) << "a file"; break;
    }
    struct stat before {};
    // lstat rather than stat, so a link is seen as the link itself; `before` keeps the inode of
    // any folder already standing there.
    const bool had = lstat(at.c_str(), &before) == 0;
    const bool ok = CallUnderTest(row.call, parent);
    const bool want_ok = admin ? row.admin_ok : row.user_ok;
    const After want_after = admin ? row.admin_after : row.user_after;
    const mode_t want_mode = admin ? row.admin_mode : row.user_mode;
    struct stat now {};
    const bool has = lstat(at.c_str(), &now) == 0;
    // Sorting the outcome: a link stays kLink, a folder with the inode seen before is kSameFolder
    // and any other folder kNewFolder; anything else, including nothing at all, is left as kFile.
    After after = After::kFile;
    if (has && S_ISLNK(now.st_mode)) after = After::kLink;
    else if (has && S_ISDIR(now.st_mode))
      after = had && S_ISDIR(before.st_mode) && now.st_ino == before.st_ino ? After::kSameFolder
                                                                             : After::kNewFolder;
    std::string row_text = "row " + std::to_string(index - 1) + (admin ? " (administrator)" : " (user)");
    if (ok != want_ok) mismatches += row_text + ": result " + std::to_string(ok) + "\n";
    // A missing entry always counts as a mismatch, whatever the row expects.
    if (!has || after != want_after)
      mismatches += row_text + ": afterwards " + std::to_string(static_cast<int>(after)) + "\n";
    // Only the permission bits (07777) are compared, and only where the row gives a mode other
    // than 0.
    if (want_mode != 0 && has && (now.st_mode & 07777) != want_mode)
      mismatches += row_text + ": mode " + std::to_string(now.st_mode & 07777) + "\n";
    // A successful EnsurePrivateFolder, or root's private EnsureChildFolder, must leave the folder
    // owned by the caller's effective uid.
    if (want_ok && has && S_ISDIR(now.st_mode) && (row.call == Call::kPrivateOwn || (admin && row.call == Call::kPrivate)) &&
        now.st_uid != geteuid())
      mismatches += row_text + ": not taken over\n";
    std::ifstream kept(target + "/file");
    std::string text;
    std::getline(kept, text);
    // The target's file must still read "kept", and no "x" may have appeared inside the target,
    // which would mean a folder was made through the link.
    if (text != "kept" || fs::exists(target + "/x")) mismatches += row_text + ": a link's target was touched\n";
  }
  return mismatches;
}

// Each test gets a fresh folder under /tmp; mkdtemp makes it 0700, and the chmod to 0755 lets
// nobody reach the rows inside it; TearDown removes it, passing an error code so a failed removal
// throws nothing.
class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/folders-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    base_ = name;
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  std::string base_;
};

TEST_F(FoldersTest, EachEntryAtTheNameForTheAdministrator) {
  // Root is needed because the set-up hands folders to another account with chown.
  PELORIS_REQUIRE_ROOT();
  // Root runs the table itself, with nobody as the owner of the kOthersFolder entries.
  EXPECT_EQ(RunRows(base_, kNobody), "");
}

TEST_F(FoldersTest, EachEntryAtTheNameForAPlainUser) {
  PELORIS_REQUIRE_ROOT();
  // Base is handed to nobody so the forked child can make its own rows; the parents of
  // kOthersFolder rows are made now, as root, each owned by nobody but holding an "x" that root
  // keeps.
  ASSERT_EQ(chown(base_.c_str(), kNobody, kNobody), 0);
  int index = 0;
  for (const Row& row : kRows) {
    const std::string parent = base_ + "/" + std::to_string(index++);
    if (row.entry != Entry::kOthersFolder) continue;
    ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
    ASSERT_EQ(chown(parent.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(mkdir((parent + "/x").c_str(), 0755), 0);  // root's
  }
  // RunRows runs in a child process as nobody, with uid 0 as the other account; the mismatch text
  // it returns must be empty.
  EXPECT_EQ(testing_support::RunForked([this] { return RunRows(base_, 0); }, kNobody), "");
}

}  // namespace
