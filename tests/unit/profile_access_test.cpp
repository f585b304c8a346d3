// The profile guard of an administrator run for a desktop user: the switch
// is the calling thread's alone, nests, and is undone; profile paths are
// refused to threads that are not switched.  The checks run in a helper
// program that is such a run (root with SUDO_UID of "nobody").
#include "platform/profile_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/prefix.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

class ProfileAccessTest : public testing_support::PrefixTest {};

TEST_F(ProfileAccessTest, AdministratorRunForNobody) {
  PELORIS_REQUIRE_ROOT();
  // The child makes its own prefix beside the fixture's, as root's.
  const std::string root = fs::path(prefix()).parent_path();
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  const auto result = testing_support::RunChild(
      testing_support::BuiltProgram("tests/helpers/profile_access_checks"), {},
      testing_support::WithEnv({{"PELORIS_PREFIX", root + "/admin-prefix"},
                                {"SUDO_UID", std::to_string(kNobody)},
                                {"SUDO_GID", std::to_string(kNobody)}}));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("profile access checks passed"), std::string::npos) << result.output;
}

}  // namespace
