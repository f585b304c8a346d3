// The profile guard of an administrator run for a desktop user: the switch
// is the calling thread's alone, nests, and is undone; profile paths are
// refused to threads that are not switched.  The checks run in a child that
// is such a run (root with SUDO_UID of "nobody").
#include "platform/profile_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/prefix.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

uid_t OwnerOfNewFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return static_cast<uid_t>(-1);
  struct stat st {};
  fstat(fd, &st);
  close(fd);
  return st.st_uid;
}

std::vector<gid_t> Groups() {
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
  return groups;
}

TEST(ProfileAccessChild, SwitchesOnlyTheCallingThreadAndRestores) {
  if (std::getenv("PELORIS_TEST_CHILD") == nullptr) GTEST_SKIP() << "run by the parent test";
  ASSERT_TRUE(platform::ServesDesktopUser());
  const std::string profile = platform::ProfileHostDir();
  const std::string machine = *platform::ToHostPath(L"C:\\ProgramData");
  const std::vector<gid_t> groups = Groups();
  // A thread started before the switch (a thread started inside a guard
  // inherits the switch, as the kernel copies a thread's credentials).
  std::promise<void> go;
  std::promise<uid_t> other;
  std::thread other_thread([&] {
    go.get_future().wait();
    other.set_value(OwnerOfNewFile(machine + "/made-by-other-thread"));
  });

  // Unswitched, the profile is out of reach; switched, it is the user's.
  EXPECT_FALSE(platform::ToHostPath(L"C:\\users\\nobody\\Temp").has_value());
  {
    platform::AsDesktopUser outer;
    ASSERT_TRUE(outer.ok());
    EXPECT_TRUE(platform::ToHostPath(L"C:\\users\\nobody\\Temp").has_value());
    {
      platform::AsDesktopUser inner;
      EXPECT_TRUE(inner.ok());
    }
    // The inner guard's end did not undo the outer one's switch.
    EXPECT_EQ(OwnerOfNewFile(profile + "/made-switched"), kNobody);
    EXPECT_EQ(platform::FileOwnerId(), kNobody);
    // The user may not write the machine parts.
    EXPECT_EQ(OwnerOfNewFile(machine + "/made-switched"), static_cast<uid_t>(-1));
    // Another thread meanwhile keeps root's rights.
    go.set_value();
    EXPECT_EQ(other.get_future().get(), 0u);
  }
  other_thread.join();
  EXPECT_EQ(OwnerOfNewFile(machine + "/made-after"), 0u);
  EXPECT_EQ(Groups(), groups);
  EXPECT_EQ(platform::FileOwnerId(), 0u);
}

class ProfileAccessTest : public testing_support::PrefixTest {};

TEST_F(ProfileAccessTest, AdministratorRunForNobody) {
  PELORIS_REQUIRE_ROOT();
  // The child makes its own prefix beside the fixture's, as root's.
  const std::string root = fs::path(prefix()).parent_path();
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  const auto result = testing_support::RunChild(
      self, {"--gtest_filter=ProfileAccessChild.*"},
      testing_support::WithEnv({{"PELORIS_PREFIX", root + "/admin-prefix"},
                                {"PELORIS_TEST_CHILD", "1"},
                                {"SUDO_UID", std::to_string(kNobody)},
                                {"SUDO_GID", std::to_string(kNobody)}}));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

}  // namespace
