// The profile guard of an administrator run for a desktop user: the switch
// is the calling thread's alone, nests, and is undone; profile paths are
// refused to threads that are not switched; files are made with the
// account's user and group.  The checks run in a helper program that is such
// a run (root with SUDO_UID of an unprivileged account): for "nobody", for
// an account whose group id is not its user id, and for one that is also a
// member of a group numbered below its own.
#include "platform/profile_access.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/prefix.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;

class ProfileAccessTest : public testing_support::PrefixTest {};

TEST_F(ProfileAccessTest, AdministratorRunForAnAccount) {
  PELORIS_REQUIRE_ROOT();
  // The child makes its own prefix beside the fixture's, as root's.
  const std::string root = fs::path(prefix()).parent_path();
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  const struct {
    const char* what;
    const char* account;
    bool lower_group;
  } cases[] = {
      {"nobody", "nobody", false},
      // Debian's "games" is 5:60.
      {"an account whose group id is not its user id", "games", false},
      // The group database lists an account's own group first, the kernel
      // keeps a thread's groups sorted.  The helper runs in a mount
      // namespace of its own, whose /etc/group makes "games" a member of a
      // group numbered below 60.
      {"an account also in a group below its own", "games", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const passwd* account = getpwnam(c.account);
    ASSERT_NE(account, nullptr) << "no account " << c.account;
    if (std::string(c.account) == "games") {
      ASSERT_NE(account->pw_gid, account->pw_uid);
    }
    std::string program = testing_support::BuiltProgram("tests/helpers/profile_access_checks");
    std::vector<std::string> args;
    if (c.lower_group) {
      gid_t lower = account->pw_gid - 1;
      while (lower > 0 && getgrgid(lower) != nullptr) --lower;
      ASSERT_GT(lower, 0u) << "no free group number below " << account->pw_gid;
      std::string groups = testing_support::ReadFileText("/etc/group");
      if (!groups.empty() && groups.back() != '\n') groups += '\n';
      const std::string file = scratch() + "/group";
      testing_support::WriteFileText(file,
                                     groups + "lower:x:" + std::to_string(lower) + ":" + c.account + "\n");
      args = {"--mount", "/bin/sh", "-c", "mount --bind \"$0\" /etc/group && exec \"$1\"", file, program};
      program = "/usr/bin/unshare";
    }
    const std::string run_prefix = root + "/admin-prefix-" + std::to_string(n++);
    AddPrefix(run_prefix);
    const auto result = testing_support::RunChild(
        program, args,
        testing_support::WithEnv({{"PELORIS_PREFIX", run_prefix},
                                  {"SUDO_UID", std::to_string(account->pw_uid)},
                                  {"SUDO_GID", std::to_string(account->pw_gid)}}));
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("profile access checks passed"), std::string::npos) << result.output;
  }
}

}  // namespace
