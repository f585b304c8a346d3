#include "platform/system_programs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/win_error.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFileText;
using testing_support::WriteFileText;

class SystemProgramsTest : public testing_support::PrefixTest {
 protected:
  void TearDown() override {
    unsetenv("PELORIS_SYSTEM_PROGRAMS");
    PrefixTest::TearDown();
  }
  std::string Installed(const std::string& name) {
    return prefix() + "/drive_c/Windows/System32/" + name;
  }
};

struct stat StatOf(const std::string& path) {
  struct stat st{};
  stat(path.c_str(), &st);
  return st;
}

TEST_F(SystemProgramsTest, CopiesNewAndChangedFilesOnly) {
  const std::string src = scratch() + "/system32";
  fs::create_directories(src + "/not-a-file");
  WriteFileText(src + "/reg.exe", "reg v1");
  WriteFileText(src + "/wmic.exe", "wmic v1");
  WriteFileText(src + "/dxdiag.exe", std::string(3 << 20, 'd'));  // past one compared chunk
  chmod((src + "/wmic.exe").c_str(), 0600);
  setenv("PELORIS_SYSTEM_PROGRAMS", src.c_str(), 1);

  ASSERT_EQ(platform::InstallSystemPrograms(), platform::kErrorSuccess);
  for (const char* name : {"reg.exe", "wmic.exe", "dxdiag.exe"}) {
    EXPECT_EQ(ReadFileText(Installed(name)), ReadFileText(src + "/" + name)) << name;
    EXPECT_EQ(StatOf(Installed(name)).st_mode & 07777, 0755u) << name;
  }
  EXPECT_FALSE(fs::exists(Installed("not-a-file")));

  // Unchanged files stay the same file; a changed one is replaced (also
  // when only a byte past the first megabytes differs), a mode changed by
  // hand is put back.
  const ino_t reg_inode = StatOf(Installed("reg.exe")).st_ino;
  WriteFileText(src + "/wmic.exe", "wmic v2, longer");
  std::string dx(3 << 20, 'd');
  dx[(2 << 20) + 5] = 'x';
  WriteFileText(src + "/dxdiag.exe", dx);
  chmod(Installed("reg.exe").c_str(), 0644);
  ASSERT_EQ(platform::InstallSystemPrograms(), platform::kErrorSuccess);
  EXPECT_EQ(StatOf(Installed("reg.exe")).st_ino, reg_inode);
  EXPECT_EQ(StatOf(Installed("reg.exe")).st_mode & 07777, 0755u);
  EXPECT_EQ(ReadFileText(Installed("wmic.exe")), "wmic v2, longer");
  EXPECT_EQ(ReadFileText(Installed("dxdiag.exe")), dx);
  for (const auto& e : fs::directory_iterator(prefix() + "/drive_c/Windows/System32"))
    EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();

  setenv("PELORIS_SYSTEM_PROGRAMS", (scratch() + "/missing").c_str(), 1);
  EXPECT_EQ(platform::SystemProgramsSourceDir(), "");
  EXPECT_EQ(platform::InstallSystemPrograms(), platform::kErrorPathNotFound);
}

}  // namespace
