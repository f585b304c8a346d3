// The system programs come out of the executable's own resources: nothing
// named by the environment or lying beside the executable is taken.
#include "platform/system_programs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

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

TEST_F(SystemProgramsTest, WhatStandsAtTheirNamesIsReplacedNotFollowed) {
  ASSERT_EQ(platform::InstallSystemPrograms(), platform::kErrorSuccess);
  const ino_t reg_inode = LstatOf(Installed("reg.exe")).st_ino;
  chmod(Installed("reg.exe").c_str(), 0644);
  WriteFileText(Installed("wmic.exe"), "changed by hand");
  const std::string outside = scratch() + "/outside";
  WriteFileText(outside, "not a program");
  fs::remove(Installed("dxdiag.exe"));
  fs::create_symlink(outside, Installed("dxdiag.exe"));

  ASSERT_EQ(platform::InstallSystemPrograms(), platform::kErrorSuccess);
  EXPECT_EQ(LstatOf(Installed("reg.exe")).st_ino, reg_inode) << "unchanged bytes stay the same file";
  EXPECT_EQ(LstatOf(Installed("reg.exe")).st_mode & 07777, 0755u);
  EXPECT_EQ(ReadFileText(Installed("wmic.exe")), Carried(1));
  EXPECT_TRUE(S_ISREG(LstatOf(Installed("dxdiag.exe")).st_mode));
  EXPECT_EQ(ReadFileText(Installed("dxdiag.exe")), Carried(2));
  EXPECT_EQ(ReadFileText(outside), "not a program");
  for (const auto& e : fs::directory_iterator(prefix() + "/drive_c/Windows/System32"))
    EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
}

}  // namespace
