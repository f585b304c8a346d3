/*
 * Tests RunCommandAndCapture with shell scripts written into the fixture's prefix under the
 * Windows System32 folder and named by their Windows paths. Each test checks one rule of the
 * capture. Standard output and errors are merged in order, and arguments pass without a shell. The
 * child gets no standard input, and each read keeps only its text before a NUL. Large output
 * arrives whole, programs that cannot start give empty text, and a timeout kills the command
 * together with what it started.
 */
#include "probes/command_capture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing_support::ReadFileText;

class CommandCaptureTest : public testing_support::PrefixTest {
 protected:
  // A shell script installed as C:\Windows\System32\<name>.
  std::wstring Script(const std::string& name, const std::string& body, bool executable = true) {
    // drive_c under the prefix stands for C:, so the Windows path returned below names the file
    // written here.
    const std::string path = prefix() + "/drive_c/Windows/System32/" + name;
    testing_support::WriteFileText(path, "#!/bin/sh\n" + body);
    // Owner-read only leaves the script in place but not executable; the start-failure test relies
    // on this.
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read);
    // Widening char by char only works for ASCII names, which all the tests use.
    return L"C:\\Windows\\System32\\" + std::wstring(name.begin(), name.end());
  }
};

TEST_F(CommandCaptureTest, OutputAndErrorsInOrder) {
  const auto cmd = Script("both.exe", "echo Manufacturer; echo oops 1>&2; echo ASUSTeK\n");
  // Text written to the error stream lands in the capture at the point where it was written,
  // between the two lines of output.
  EXPECT_EQ(probes::RunCommandAndCapture(cmd, {}), "Manufacturer\noops\nASUSTeK\n");
}

TEST_F(CommandCaptureTest, ArgumentsPassVerbatimWithoutShell) {
  // The script prints each argument it received in brackets, so splitting, quoting and empty
  // arguments all show in the result.
  const auto cmd = Script("args.exe", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  EXPECT_EQ(probes::RunCommandAndCapture(
                cmd, {L"baseboard", L"get", L"a b", L"\"q\"", L"$(touch x)", L";", L""}),
            "[baseboard][get][a b][\"q\"][$(touch x)][;][]");
  // The $(touch x) argument reached the script as plain text and was never run as a command, so no
  // file x appears in the prefix.
  EXPECT_FALSE(fs::exists(prefix() + "/x"));
}

TEST_F(CommandCaptureTest, NoStandardInput) {
  const auto cmd = Script("stdin.exe", "cat; echo done\n");
  // cat returns without reading anything, so the command's standard input is empty or closed, and
  // only "done" comes out well inside the limit.
  EXPECT_EQ(probes::RunCommandAndCapture(cmd, {}, milliseconds(5000)), "done\n");
}

TEST_F(CommandCaptureTest, EachReadKeepsTextBeforeItsFirstNul) {
  // Two writes far apart arrive as two reads.
  const auto cmd = Script("nul.exe", "printf 'ab\\000cd'; sleep 0.3; printf 'ef\\000gh'\n");
  // Each read drops everything from its first NUL on, so "cd" and "gh" are lost and "ab" plus "ef"
  // remain.
  EXPECT_EQ(probes::RunCommandAndCapture(cmd, {}), "abef");
}

TEST_F(CommandCaptureTest, LargeOutputArrivesWhole) {
  const auto cmd = Script("big.exe", "i=0; while [ $i -lt 3000 ]; do echo line$i; i=$((i+1)); done\n");
  const std::string out = probes::RunCommandAndCapture(cmd, {});
  // Counting the newlines and checking the final line shows that no chunk of the 3000 lines was
  // lost or cut.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3000);
  EXPECT_EQ(out.substr(out.size() - 9), "line2999\n");
}

TEST_F(CommandCaptureTest, CommandsThatCannotStartGiveEmptyText) {
  const auto not_exec = Script("plain.exe", "echo no\n", /*executable=*/false);
  // Covers a missing file, a non-executable file, a bare name, a relative path, a path with "..",
  // a drive letter of no drive, and an empty string.
  for (const std::wstring& program :
       {std::wstring(L"C:\\Windows\\System32\\missing.exe"), not_exec,
        std::wstring(L"plain.exe"),                            // never searched for
        std::wstring(L"Windows\\System32\\plain.exe"),         // relative
        std::wstring(L"C:\\Windows\\System32\\..\\..\\x.exe"),  // ".." segments
        std::wstring(L"Q:\\wmic.exe"), std::wstring(L"")}) {
    EXPECT_EQ(probes::RunCommandAndCapture(program, {}), "") << std::string(program.begin(), program.end());
  }
  // A folder is no program.
  EXPECT_EQ(probes::RunCommandAndCapture(L"C:\\Windows\\System32", {}), "");
}

TEST_F(CommandCaptureTest, HangingCommandIsKilledWithWhatItStarted) {
  const std::string pid_file = scratch() + "/bg.pid";
  // The backgrounded sleep writes its pid to a scratch file, so the test can check afterwards that
  // the kill reached it and not only the shell.
  const auto cmd = Script("hang.exe", "echo started; sleep 60 & echo $! > '" + pid_file +
                                          "'; wait\n");
  const auto begin = std::chrono::steady_clock::now();
  // Output written before the 500 ms limit is kept after the kill.
  EXPECT_EQ(probes::RunCommandAndCapture(cmd, {}, milliseconds(500)), "started\n");
  // The command must return far sooner than the 60-second sleep it started.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  const int bg = std::stoi(ReadFileText(pid_file));
  // The background sleep of the killed command is gone (or a zombie being reaped).
  bool gone = false;
  // Polls up to 100 times with 20 ms between tries, about two seconds in all. An unreadable stat
  // file means the process is gone, and state Z means it has exited and waits to be reaped.
  for (int i = 0; i < 100 && !gone; ++i) {
    const std::string stat = ReadFileText("/proc/" + std::to_string(bg) + "/stat");
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
