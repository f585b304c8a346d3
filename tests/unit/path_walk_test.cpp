// The one "at or below" test and the walks that never follow a link: each
// case as a row, since every privileged check in the platform layer uses
// these.
#include "platform/path_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
using platform::AtOrBelow;
using platform::ComponentsBelow;
using platform::FolderWalk;
using platform::MissingFolder;
using platform::RootOwnedChain;
using platform::ScopedFd;
using platform::WalkFolders;

// Each row asks whether path lies at or below folder, compared component by component. Empty and
// "." components drop out, ".." stays as a plain name, and a match needs both sides to be
// absolute.
TEST(AtOrBelow, TellsFoldersComponentByComponent) {
  const struct {
    const char* path;
    const char* folder;
    bool below;
  } cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b/c", "/a/b", true},
      {"/a/b/c/d", "/a/b", true},
      {"/a/bc", "/a/b", false},  // a prefix that is not a component
      {"/a/b", "/a/bc", false},
      {"/a", "/a/b", false},
      {"/b/a", "/a", false},
      {"/a/b/", "/a/b", true},  // trailing slashes do not count
      {"/a/b", "/a/b/", true},
      {"/a/b/c", "/a/b//", true},
      {"/a//b/c", "/a/b", true},  // nor repeated ones
      {"/a/./b/c", "/a/b", true},
      {"/", "/", true},  // the root holds every absolute path
      {"/a", "/", true},
      {"/a/b/c", "/", true},
      {"/", "/a", false},
      {"/a/b/../c", "/a/b", true},  // the text runs through /a/b
      {"/a/../a/b", "/a/b", false},  // the text does not, wherever it ends
      {"/a/..", "/a/..", true},
      {"a/b", "a", false},  // relative paths are never placed
      {"/a/b", "a", false},
      {"a/b", "/", false},
      {"", "/", false},
      {"/a", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AtOrBelow(c.path, c.folder), c.below) << c.path << " in " << c.folder;
  }
}

// ComponentsBelow returns the components of path past folder, dropping empty and "." ones. ".." is
// passed through as an ordinary name, so a caller walking the list must refuse it itself. A path
// at the folder gives an empty list.
TEST(AtOrBelow, ComponentsBelowTheFolder) {
  const struct {
    const char* path;
    const char* folder;
    std::vector<std::string> parts;
  } cases[] = {
      {"/proc/self/fd/7/drive_c/Windows/x.exe", "/proc/self/fd/7", {"drive_c", "Windows", "x.exe"}},
      {"/proc/self/fd/7", "/proc/self/fd/7", {}},
      {"/proc/self/fd/7/", "/proc/self/fd/7", {}},
      {"/proc/self/fd/7//a/./b/", "/proc/self/fd/7", {"a", "b"}},
      {"/proc/self/fd/7/../x", "/proc/self/fd/7", {"..", "x"}},
      {"/a/b", "/", {"a", "b"}},
  };
  for (const auto& c : cases) {
    const auto parts = ComponentsBelow(c.path, c.folder);
    ASSERT_TRUE(parts.has_value()) << c.path;
    EXPECT_EQ(*parts, c.parts) << c.path;
  }
  // "/proc/self/fd/70" shares the text "/proc/self/fd/7" but not its last component, so no list
  // comes back.
  EXPECT_FALSE(ComponentsBelow("/proc/self/fd/70/a", "/proc/self/fd/7").has_value());
}

// Gives each test a fresh mkdtemp folder under /tmp, removed with all it holds afterwards. Folder
// makes a chain of folders but sets mode and owner only on the last one, by default 0755 and uid
// 0.
class PathWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/path-walk-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    top_ = name;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps TearDown from throwing when removal fails.
    fs::remove_all(top_, ec);
  }
  std::string At(const std::string& relative) const { return top_ + "/" + relative; }
  void Folder(const std::string& relative, mode_t mode = 0755, uid_t owner = 0) {
    fs::create_directories(At(relative));
    ASSERT_EQ(chmod(At(relative).c_str(), mode), 0);
    // lchown changes a link itself, never the folder it points to.
    ASSERT_EQ(lchown(At(relative).c_str(), owner, owner), 0);
  }
  std::string top_;
};

// a/link and a/file sit in a, so walks meeting them stop holding a with ENOTDIR even under kMake.
// ".." ends a walk with EINVAL. A missing folder ends it with ENOENT unless kMake creates the
// rest.
TEST_F(PathWalkTest, WalksDownWithoutFollowingLinks) {
  Folder("a/b/c");
  Folder("elsewhere/c");
  fs::create_directory_symlink(At("elsewhere"), At("a/link"));
  std::ofstream(At("a/file")) << "x";
  const struct {
    const char* relative;
    MissingFolder missing;
    bool complete;
    int error;
    const char* reached;  // the folder the walk holds at its end
  } cases[] = {
      {"a/b/c", MissingFolder::kStop, true, 0, "a/b/c"},
      {"/a//./b/", MissingFolder::kStop, true, 0, "a/b"},
      {"", MissingFolder::kStop, true, 0, ""},
      {"a/link/c", MissingFolder::kStop, false, ENOTDIR, "a"},
      {"a/link/c", MissingFolder::kMake, false, ENOTDIR, "a"},
      {"a/file/c", MissingFolder::kMake, false, ENOTDIR, "a"},
      {"a/../a/b", MissingFolder::kStop, false, EINVAL, "a"},
      {"a/new/deeper", MissingFolder::kStop, false, ENOENT, "a"},
      {"a/new/deeper", MissingFolder::kMake, true, 0, "a/new/deeper"},
  };
  for (const auto& c : cases) {
    // Each row starts from a new descriptor for the top folder, so no earlier walk shapes where it
    // begins.
    ScopedFd start(open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const FolderWalk walk = WalkFolders(start.get(), c.relative, c.missing);
    EXPECT_EQ(walk.complete, c.complete) << c.relative;
    EXPECT_EQ(walk.error, c.error) << c.relative;
    struct stat held {}, expected {};
    ASSERT_EQ(fstat(walk.folder.get(), &held), 0) << c.relative;
    ASSERT_EQ(stat(At(c.reached).c_str(), &expected), 0) << c.relative;
    // Equal inode numbers show which folder the returned descriptor holds, as it has no path to
    // compare.
    EXPECT_EQ(held.st_ino, expected.st_ino) << c.relative << " ended elsewhere than " << c.reached;
  }
  // Nothing may appear under elsewhere through the link, while the kMake row must leave
  // a/new/deeper as a real folder.
  EXPECT_FALSE(fs::exists(At("elsewhere/c/new"))) << "a walk went through the link";
  EXPECT_TRUE(fs::is_directory(At("a/new/deeper")));
}

// The accept callback gets each folder's descriptor in turn. Returning false on its second call
// stops the walk incomplete with EACCES, and a count of two shows it was not called again.
TEST_F(PathWalkTest, AcceptEndsTheWalkAtARefusedFolder) {
  Folder("a/b/c");
  ScopedFd start(open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<ino_t> seen;
  const FolderWalk walk =
      WalkFolders(start.get(), "a/b/c", MissingFolder::kStop, 0755, [&seen](int fd) {
        struct stat st {};
        fstat(fd, &st);
        seen.push_back(st.st_ino);
        return seen.size() < 2;
      });
  EXPECT_FALSE(walk.complete);
  EXPECT_EQ(walk.error, EACCES);
  EXPECT_EQ(seen.size(), 2u);
}

// A chain passes when each existing folder from the top down is a real folder owned by root and
// writable by neither group nor others. Folders not there yet pass; links and ".." fail.
TEST_F(PathWalkTest, RootOwnedChainRefusesAnyFolderOthersCouldChange) {
  // Giving folders to uid 0 and 65534 needs root.
  PELORIS_REQUIRE_ROOT();
  Folder("root/ok/deeper");
  Folder("root/group_writable", 0775);
  Folder("root/group_writable/x");
  Folder("root/others_writable", 0757);
  Folder("root/users", 0755, 65534);
  Folder("root/users/x");
  Folder("root/ok/theirs_below", 0755, 65534);
  Folder("elsewhere");
  fs::create_directory_symlink(At("elsewhere"), At("root/link"));
  const struct {
    const char* relative;
    bool ok;
  } cases[] = {
      {"", true},
      {"ok", true},
      {"ok/deeper", true},
      {"ok/deeper/", true},
      {"ok/missing/more", true},  // made later by root itself
      {"group_writable", false},
      {"group_writable/x", false},
      {"others_writable", false},
      {"users/x", false},
      {"ok/theirs_below", false},
      {"link", false},
      {"link/x", false},
      {"ok/../ok", false},
      {"ok/deeper/..", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RootOwnedChain(At("root"), c.relative), c.ok) << c.relative;
  }
  // The top itself is checked, and never followed when it is a link.
  fs::create_directory_symlink(At("root"), At("root_link"));
  EXPECT_FALSE(RootOwnedChain(At("root_link"), "ok"));
  // The top owned by 65534 fails even with an empty relative path, and a top that does not exist
  // fails too.
  EXPECT_FALSE(RootOwnedChain(At("root/users"), ""));
  EXPECT_FALSE(RootOwnedChain(At("missing"), ""));
}

}  // namespace
