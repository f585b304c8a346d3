// The profile guard of an administrator run for a desktop user: the switch
// is the calling thread's alone, nests, and is undone; profile paths are
// refused to threads that are not switched; files are made with the
// account's user and group.  The checks run in a helper program that is such
// a run (root with SUDO_UID of an unprivileged account): for "nobody", and
// for an account whose group id is not its user id.
#include "platform/profile_access.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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
  // Debian's "games" is 5:60.
  for (const char* name : {"nobody", "games"}) {
    SCOPED_TRACE(name);
    const passwd* account = getpwnam(name);
    ASSERT_NE(account, nullptr) << "no account " << name;
    if (std::string(name) == "games") {
      ASSERT_NE(account->pw_gid, account->pw_uid);
    }
    const auto result = testing_support::RunChild(
        testing_support::BuiltProgram("tests/helpers/profile_access_checks"), {},
        testing_support::WithEnv({{"PELORIS_PREFIX", root + "/admin-prefix-" + name},
                                  {"SUDO_UID", std::to_string(account->pw_uid)},
                                  {"SUDO_GID", std::to_string(account->pw_gid)}}));
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("profile access checks passed"), std::string::npos) << result.output;
  }
}

}  // namespace
