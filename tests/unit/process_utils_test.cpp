#include "common/process_utils.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/module.h"
#include "platform/prefix.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::BuiltProgram;
using testing_support::ReadFileText;
using testing_support::WriteFileText;

class ProcessUtilsTest : public testing_support::PrefixTest {
 protected:
  // An executable shell script at C:\<name> of the test's prefix.
  std::wstring Script(const std::string& name, const std::string& body) {
    const std::string path = prefix() + "/drive_c/" + name;
    WriteFileText(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return L"C:\\" + platform::Utf8ToWide(name);
  }
  bool AwaitGone(pid_t pid) {
    return testing_support::WaitUntil([pid] { return !platform::IsProcessAlive(pid); });
  }
};

TEST_F(ProcessUtilsTest, RunProcessResults) {
  const std::string marker = scratch() + "/later.txt";
  struct Case {
    std::wstring file;
    std::wstring params;
    bool wait;
    uint32_t result;
  } cases[] = {
      {Script("five.sh", "exit 5"), L"", true, 5},
      {Script("args.sh", "[ \"$1\" = 'a b' ] && [ \"$2\" = 'c' ] && exit 0; exit 1"), L"\"a b\" c", true, 0},
      {Script("killed.sh", "kill -9 $$"), L"", true, platform::kSignalExitBase + SIGKILL},
      // Not waiting: 0 once started, even though the program fails later.
      {Script("fails.sh", "sleep 0.1; echo done > '" + marker + "'; exit 9"), L"", false, 0},
      // A program that cannot be started is an error, waiting or not.
      {L"C:\\missing\\Setup.exe", L"", true, platform::kErrorFileNotFound},
      {L"C:\\missing\\Setup.exe", L"", false, platform::kErrorFileNotFound},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(utils::RunProcess(tc.file, tc.params, tc.wait, L""), tc.result)
        << platform::WideToUtf8(tc.file);
  }
  testing_support::WaitUntil([&] { return !ReadFileText(marker).empty(); });
  EXPECT_EQ(ReadFileText(marker), "done\n");
}

TEST_F(ProcessUtilsTest, RunProcessTimeOutKillsTheProgramAndItsChildren) {
  const std::string pidfile = scratch() + "/child.pid";
  const std::wstring setup =
      Script("Setup.exe", "echo $$ > '" + pidfile + "'\nsleep 300 & echo $! >> '" + pidfile + "'\nwait");
  EXPECT_EQ(utils::RunProcess(setup, L"", true, L"", 1500ms), platform::kErrorTimeout);
  std::istringstream pids(ReadFileText(pidfile));
  pid_t program = 0, child = 0;
  pids >> program >> child;
  ASSERT_GT(program, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(AwaitGone(program));
  EXPECT_TRUE(AwaitGone(child));
  // A program that ends in time gives its code.
  EXPECT_EQ(utils::RunProcess(Script("quick.sh", "exit 4"), L"", true, L"", 10s), 4u);
}

TEST_F(ProcessUtilsTest, RunProcessWorkingFolder) {
  std::filesystem::create_directories(prefix() + "/drive_c/Work");
  const std::wstring pwd = Script("pwd.sh", "pwd > '" + scratch() + "/pwd.txt'");
  EXPECT_EQ(utils::RunProcess(pwd, L"", true, L"C:\\Work"), 0u);
  EXPECT_EQ(ReadFileText(scratch() + "/pwd.txt"), prefix() + "/drive_c/Work\n");
  EXPECT_EQ(utils::RunProcess(pwd, L"", true, L"C:\\NoSuchFolder"), platform::kErrorDirectory);
}

TEST_F(ProcessUtilsTest, FindAndOpenProcessesByName) {
  const std::string store = prefix() + "/drive_c/PelorisStore.exe";
  std::filesystem::copy_file("/bin/sleep", store);
  platform::ProcessHandle first, second;
  ASSERT_EQ(platform::StartProcess(L"C:\\PelorisStore.exe", {L"300"}, {}, &first), 0u);
  ASSERT_EQ(platform::StartProcess(L"C:\\PelorisStore.exe", {L"300"}, {}, &second), 0u);
  const pid_t low = std::min(first.pid(), second.pid());
  const pid_t high = std::max(first.pid(), second.pid());

  EXPECT_EQ(utils::FindProcessId(L"pelorisstore.exe"), static_cast<uint32_t>(low));
  EXPECT_EQ(utils::FindProcessId(L"PelorisStore"), 0u);
  auto handles = utils::OpenProcessesByName(L"PELORISSTORE.EXE");
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0].pid(), low);
  EXPECT_EQ(handles[1].pid(), high);
  for (auto& h : handles) EXPECT_EQ(h.Terminate(), 0u);
  EXPECT_EQ(first.Wait(10s), platform::WaitResult::kExited);
  EXPECT_EQ(second.Wait(10s), platform::WaitResult::kExited);
  EXPECT_EQ(utils::FindProcessId(L"PelorisStore.exe"), 0u);
  EXPECT_TRUE(utils::OpenProcessesByName(L"PelorisStore.exe").empty());
}

TEST_F(ProcessUtilsTest, OwnExecutable) {
  EXPECT_EQ(utils::GetExeName(), L"unit_process_utils_test");
  const std::string dir = std::filesystem::path(platform::ExecutableHostPath()).parent_path().string();
  EXPECT_EQ(utils::GetModuleDir(), platform::ToWindowsPath(dir));
  EXPECT_EQ(utils::IsElevated(), geteuid() == 0);
}

TEST_F(ProcessUtilsTest, ExtractResourceWritesBytesAndReplaces) {
  const std::string payload =
      ReadFileText(std::string(PELORIS_SOURCE_DIR) + "/tests/unit/data/resource_payload.bin");
  ASSERT_EQ(payload.size(), 1003u);
  const std::string target = prefix() + "/drive_c/new/deeper/7za.dll";
  EXPECT_EQ(utils::ExtractResourceToFile(7001, L"C:\\new\\deeper\\7za.dll", L"custom"), 0u);
  EXPECT_EQ(ReadFileText(target), payload);
  struct stat st{};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);  // data: no exec bit

  // An existing file is replaced whole; a script gets the exec bit and runs.
  const std::string setup = prefix() + "/drive_c/new/Setup.exe";
  WriteFileText(setup, std::string(5000, 'x'));
  EXPECT_EQ(utils::ExtractResourceToFile(7002, L"C:\\new\\Setup.exe", L"CUSTOM"), 0u);
  EXPECT_EQ(ReadFileText(setup), "#!/bin/sh\nexit 23\n");
  EXPECT_EQ(utils::RunProcess(L"C:\\new\\Setup.exe", L"", true, L""), 23u);
  // No temporary file is left beside the targets.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(prefix() + "/drive_c/new"),
                          std::filesystem::directory_iterator()),
            2);  // deeper/ and Setup.exe
}

TEST_F(ProcessUtilsTest, ExtractResourceFailuresWriteNothing) {
  const std::string dir = prefix() + "/drive_c/out";
  struct Case {
    int id;
    std::wstring path;
    std::wstring type;
    uint32_t error;
  } cases[] = {
      {7999, L"C:\\out\\missing.bin", L"CUSTOM", platform::kErrorResourceNameNotFound},
      {7001, L"C:\\out\\wrongtype.bin", L"RCDATA", platform::kErrorResourceNameNotFound},
      {7001, L"", L"CUSTOM", platform::kErrorInvalidParameter},
      {7001, L"C:\\out\\notype.bin", L"", platform::kErrorInvalidParameter},
      {7001, L"Q:\\unmapped\\x.bin", L"CUSTOM", platform::kErrorPathNotFound},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(utils::ExtractResourceToFile(tc.id, tc.path, tc.type), tc.error)
        << platform::WideToUtf8(tc.path);
  }
  // A target that is a folder cannot be replaced: an error, and nothing left over.
  std::filesystem::create_directories(dir + "/busy/inner");
  EXPECT_NE(utils::ExtractResourceToFile(7001, L"C:\\out\\busy", L"CUSTOM"), 0u);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"busy", "inner"}));
}

// Single instance, between processes: tests/helpers/hold_instance takes the
// name and holds it until it is killed, or ends with 3 when refused.
class SingleInstanceTest : public ProcessUtilsTest {
 protected:
  // Starts a helper for `name`; "0" once it holds the name, "1" when it was
  // refused, "" when neither came.
  std::string StartHelper(const std::string& name, std::unique_ptr<testing_support::ChildProcess>* helper) {
    const std::string ready = scratch() + "/held" + std::to_string(++helpers_);
    *helper = std::make_unique<testing_support::ChildProcess>(BuiltProgram("tests/helpers/hold_instance"),
                                                              std::vector<std::string>{name, ready});
    if ((*helper)->WaitForFile(ready, 10s)) return "0";
    return (*helper)->Wait(10s) == 3 ? "1" : "";
  }

  std::unique_ptr<testing_support::ChildProcess> helpers[3];
  int helpers_ = 0;
};

TEST_F(SingleInstanceTest, SecondProcessRefusedUntilTheHolderDies) {
  const std::string name = "PelorisInstaller.exe-2000";
  ASSERT_EQ(StartHelper(name, &helpers[0]), "0");       // the holder
  EXPECT_TRUE(utils::IsAlreadyRunning(name));          // this process is refused,
  EXPECT_EQ(StartHelper(name, &helpers[1]), "1");      // and so is another one
  EXPECT_EQ(StartHelper("PelorisInstaller.exe", &helpers[2]), "0");  // other names are free

  // SIGKILL: no clean-up runs in the holder, yet the name is free again.
  helpers[0]->Kill(SIGKILL);
  EXPECT_EQ(helpers[0]->term_signal(), SIGKILL);
  EXPECT_FALSE(utils::IsAlreadyRunning(name));
  // Now this process holds it: a second call here, and another process, are refused.
  EXPECT_TRUE(utils::IsAlreadyRunning(name));
  std::unique_ptr<testing_support::ChildProcess> late;
  EXPECT_EQ(StartHelper(name, &late), "1");
}

}  // namespace
