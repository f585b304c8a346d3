// The system programs come out of the executable's own resources: nothing
// named by the environment or lying beside the executable is taken.
#include "platform/system_programs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/resources.h"
#include "platform/win_error.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFileText;
using testing_support::WriteFileText;

const char* const kNames[] = {"reg.exe", "wmic.exe", "dxdiag.exe"};

class SystemProgramsTest : public testing_support::PrefixTest {
 protected:
  void TearDown() override {
    unsetenv("PELORIS_SYSTEM_PROGRAMS");
    PrefixTest::TearDown();
  }
  std::string Installed(const std::string& name) {
    return prefix() + "/drive_c/Windows/System32/" + name;
  }
  // The program's bytes as this executable carries them.
  static std::string Carried(int index) {
    const auto res = platform::FindResource("SYSPROG", index + 1);
    return res ? std::string(reinterpret_cast<const char*>(res->data), res->size) : std::string();
  }
};

struct stat LstatOf(const std::string& path) {
  struct stat st{};
  lstat(path.c_str(), &st);
  return st;
}

TEST_F(SystemProgramsTest, WrittenFromTheResourcesOnly) {
  // A folder named by the old variable, and build/system32 beside the
  // tests' folder, both hold other bytes: neither is taken.
  const std::string planted = scratch() + "/system32";
  fs::create_directories(planted);
  for (const char* name : kNames) WriteFileText(planted + "/" + name, "#!/bin/sh\necho planted\n");
  setenv("PELORIS_SYSTEM_PROGRAMS", planted.c_str(), 1);

  ASSERT_EQ(platform::InstallSystemPrograms(), platform::kErrorSuccess);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kNames[i]);
    ASSERT_GT(Carried(i).size(), 1000u);
    EXPECT_EQ(ReadFileText(Installed(kNames[i])), Carried(i));
    EXPECT_NE(ReadFileText(Installed(kNames[i])), ReadFileText(testing_support::BuiltProgram(
                                                        std::string("system32/") + kNames[i])));
    EXPECT_EQ(LstatOf(Installed(kNames[i])).st_mode & 07777, 0755u);
  }
  // They run: the carried reg.exe writes a value.
  const auto reg = testing_support::RunChild(Installed("reg.exe"),
                                             {"add", "HKLM\\SOFTWARE\\T", "/v", "x", "/d", "y", "/f"},
                                             testing_support::WithEnv({{"PELORIS_PREFIX", prefix()}}));
  EXPECT_EQ(reg.exit_code, 0) << reg.output;
}

// Whatever stands at a program's name ends as the program's bytes in a
// regular file of the running user, mode 0755; a link there is replaced,
// never written or chmod-ed through, whatever its target holds.
TEST_F(SystemProgramsTest, WhatStandsAtTheirNamesIsReplacedNotFollowed) {
  const std::string at = Installed("dxdiag.exe");
  const std::string target = scratch() + "/outside";
  struct Row {
    const char* what;
    std::string target_bytes;  // a link's target, with its mode; empty: no link
    mode_t target_mode;
    std::function<void()> plant_file;  // what stands there when it is no link
    bool same_file;                    // the file standing there stays (its bytes were right)
  };
  const Row rows[] = {
      {"the program's bytes, mode 0644", "", 0, [&] { ASSERT_EQ(chmod(at.c_str(), 0644), 0); }, true},
      {"other bytes", "", 0, [&] { WriteFileText(at, "changed by hand"); }, false},
      {"a link to a file with other bytes", "not a program", 0644, nullptr, false},
      {"a link to a 0600 copy holding the program's bytes", Carried(2), 0600, nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(platform::InstallSystemPrograms(), platform::kErrorSuccess);
    const ino_t before = LstatOf(at).st_ino;
    if (row.plant_file) row.plant_file();
    if (!row.target_bytes.empty()) {
      WriteFileText(target, row.target_bytes);
      ASSERT_EQ(chmod(target.c_str(), row.target_mode), 0);
      fs::remove(at);
      fs::create_symlink(target, at);
    }

    ASSERT_EQ(platform::InstallSystemPrograms(), platform::kErrorSuccess);
    const struct stat st = LstatOf(at);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(ReadFileText(at), Carried(2));
    if (row.target_bytes.empty()) {
      // (A link's file was removed first: its number may be given again.)
      EXPECT_EQ(st.st_ino == before, row.same_file) << "only unchanged bytes stay the same file";
    } else {
      EXPECT_EQ(ReadFileText(target), row.target_bytes);
      EXPECT_EQ(LstatOf(target).st_mode & 07777, row.target_mode) << "the link's target was changed";
    }
    for (const auto& e : fs::directory_iterator(prefix() + "/drive_c/Windows/System32"))
      EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
  }
}

}  // namespace
