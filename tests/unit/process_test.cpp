/*
 * Tests the layer that starts and tracks child processes on a POSIX host behind a Windows-style
 * interface. It covers splitting and quoting command lines, starting programs given by Windows
 * paths inside a prefix, and mapping start failures to Windows error codes. It also covers
 * waiting, killing whole process groups, finding processes by image name within one prefix, and
 * the shell "open" dispatch for programs, URLs and registered schemes. ProcessTest writes small
 * shell scripts into the scratch folder, starts them, then checks exit codes or the files the
 * scripts write. ShellOpenTest puts its own bin folder first on PATH so that recording scripts
 * placed there are the ones found.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/prefix.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"

namespace {

using namespace std::chrono_literals;
using platform::ProcessHandle;
using platform::WaitResult;
using testing_support::ReadFileText;
using testing_support::WriteFileText;

// Used only to turn wide test inputs into readable text for failure messages.
std::string Narrow(const std::wstring& w) { return platform::WideToUtf8(w); }

// ---------------------------------------------------------------------------
// Command lines

TEST(CommandLineTest, SplitsByWindowsRules) {
  // Each case pairs a raw command line with the vector SplitCommandLine must return; for example,
  // in a\\\\"b c" the four backslashes before a quote become two and the quote opens quoting,
  // giving the single argument a\\b c.
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> args;
  } cases[] = {
      // Arguments (after a plain program name).
      {LR"(p "a b c" d e)", {L"p", L"a b c", L"d", L"e"}},
      {LR"(p "ab\"c" "\\" d)", {L"p", L"ab\"c", L"\\", L"d"}},
      {LR"(p a\\\b d"e f"g h)", {L"p", LR"(a\\\b)", L"de fg", L"h"}},
      {LR"(p a\\\"b c d)", {L"p", LR"(a\"b)", L"c", L"d"}},
      {LR"(p a\\\\"b c" d e)", {L"p", LR"(a\\b c)", L"d", L"e"}},
      {LR"(p a"b"" c d)", {L"p", L"ab\" c d"}},  // "" inside quotes: a quote, still quoted
      {LR"(p "" "")", {L"p", L"", L""}},
      {LR"(p """")", {L"p", L"\""}},
      {LR"(p C:\dir\ "C:\dir2\\" x)", {L"p", LR"(C:\dir\)", LR"(C:\dir2\)", L"x"}},
      {L"p \t a\t\tb  ", {L"p", L"a", L"b"}},
      {LR"(p "unterminated arg)", {L"p", L"unterminated arg"}},
      {LR"(p trailing\)", {L"p", LR"(trailing\)"}},
      // The program name: quotes toggle, backslashes are plain.
      {LR"("C:\Program Files\x.exe" a)", {LR"(C:\Program Files\x.exe)", L"a"}},
      {LR"(C:\a\b.exe\ x)", {LR"(C:\a\b.exe\)", L"x"}},
      {LR"("C:\dir\"x.exe y)", {LR"(C:\dir\x.exe)", L"y"}},
      {LR"(C:\a"b c"\d.exe arg)", {LR"(C:\ab c\d.exe)", L"arg"}},
      {L"  a b", {L"", L"a", L"b"}},
      {L"", {}},
  };
  // Streaming the line after each check makes a failing case name itself.
  for (const auto& tc : cases) {
    EXPECT_EQ(platform::SplitCommandLine(tc.line), tc.args) << Narrow(tc.line);
  }
  // A parameters text has no program name: the first argument follows the
  // argument rules.
  EXPECT_EQ(platform::SplitArguments(LR"("a\"b" c)"), (std::vector<std::wstring>{L"a\"b", L"c"}));
  // Blank-only parameters give an empty vector, whereas SplitCommandLine on "  a b" yields an
  // empty program name first.
  EXPECT_TRUE(platform::SplitArguments(L" \t ").empty());
}

TEST(CommandLineTest, QuotingRoundTrips) {
  const std::vector<std::wstring> args = {
      LR"(C:\Program Files\Peloris\PelorisInstaller.exe)",
      L"plain", L"", L"a b", L"tab\there", L"\"", LR"(\)", LR"(\\)", LR"(a\)",
      LR"(a\\"b)", LR"(\"quoted\")", LR"(C:\Program Files\x\)", L"a\"\"b",
      LR"(\\server\share\)", L"--name=va lue", L"\u4e2d\u6587 \U0001F600",
  };
  // Joining must quote each element so that splitting by the program-name rules returns the same
  // list, including empty strings, lone quotes, trailing backslashes and text outside the basic
  // plane.
  EXPECT_EQ(platform::SplitCommandLine(platform::JoinCommandLine(args)), args);
  // Index 0, the program path, is skipped; each later element quoted alone and split by the
  // argument rules must come back as a one-element list.
  for (size_t i = 1; i < args.size(); ++i) {
    EXPECT_EQ(platform::SplitArguments(platform::QuoteArgument(args[i])),
              std::vector<std::wstring>{args[i]})
        << Narrow(args[i]);
  }
  // A word with no blank or quote is passed through unquoted.
  EXPECT_EQ(platform::QuoteArgument(L"plain"), L"plain");
  // The blank forces quoting; the backslash before b stays single, but the trailing one is doubled
  // so it is not read as escaping the closing quote.
  EXPECT_EQ(platform::QuoteArgument(LR"(a\b c\)"), LR"("a\b c\\")");
  // A backslash directly before a quote is doubled and the quote escaped, so a\"b becomes a\\\"b
  // inside the quotes.
  EXPECT_EQ(platform::QuoteArgument(LR"(a\"b)"), LR"("a\\\"b")");
}

// ---------------------------------------------------------------------------
// Starting and waiting

class ProcessTest : public testing_support::PrefixTest {
 protected:
  // Writes an executable shell script into the scratch folder.
  std::string Script(const std::string& name, const std::string& body) {
    // Scripts live in the scratch folder and are rewritten in place when the same name is reused.
    const std::string path = scratch() + "/" + name;
    WriteFileText(path, "#!/bin/sh\n" + body + "\n");
    // 0755 lets the kernel run the file through its #! line.
    chmod(path.c_str(), 0755);
    return path;
  }
  // StartProcess and the other platform calls take wide strings, so host paths are converted
  // first.
  std::wstring Wide(const std::string& s) { return platform::Utf8ToWide(s); }
  // Waits until `path` holds text (a child wrote it), at most 10 s.
  std::string AwaitFile(const std::string& path) {
    // 1000 tries of 10 ms each bound the wait at about 10 s.
    for (int i = 0; i < 1000; ++i) {
      std::string text = ReadFileText(path);
      // A trailing newline marks the child's write as finished; a partly written file is read
      // again.
      if (!text.empty() && text.back() == '\n') return text;
      std::this_thread::sleep_for(10ms);
    }
    // After the limit, whatever is there is returned, possibly empty, and the caller's check fails
    // on it.
    return ReadFileText(path);
  }
};

TEST_F(ProcessTest, ExitCodes) {
  // Plain exit codes 0 to 255 pass through unchanged; death by a signal is reported as
  // kSignalExitBase plus the signal number.
  struct Case {
    const char* body;
    uint32_t code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"exit 255", 255},
      {"kill -9 $$", platform::kSignalExitBase + SIGKILL},
      {"kill -TERM $$", platform::kSignalExitBase + SIGTERM},
  };
  for (const auto& tc : cases) {
    ProcessHandle p;
    // StartProcess returns 0 on success and a Windows error code otherwise.
    ASSERT_EQ(platform::StartProcess(Wide(Script("exit.sh", tc.body)), {}, {}, &p), 0u);
    // The 12345 sentinel shows up if Wait leaves the code untouched.
    uint32_t code = 12345;
    EXPECT_EQ(p.Wait(10s, &code), WaitResult::kExited) << tc.body;
    EXPECT_EQ(code, tc.code) << tc.body;
    // A second wait gives the same answer.
    EXPECT_EQ(p.Wait(0ms, &code), WaitResult::kExited);
    EXPECT_EQ(code, tc.code);
  }
}

TEST_F(ProcessTest, ArgumentsWorkingFolderAndEnvironment) {
  // The host folder for the working-folder check; its name differs in case from the Windows path
  // given below.
  const std::string work = prefix() + "/drive_c/Work Dir";
  std::filesystem::create_directories(work);
  const std::string out = scratch() + "/out.txt";
  const std::string script =
      Script("args.sh", "{ pwd; printf '%s|' \"$@\"; echo; echo \"$PEL_EXTRA\"; } > '" + out + "'");
  platform::SpawnOptions options;
  options.working_dir = L"C:\\work dir";  // Windows form, matched without regard to case
  // The same key twice: the later value must win, so the script prints "second".
  options.extra_env = {{"PEL_EXTRA", "first"}, {"PEL_EXTRA", "second"}};
  ProcessHandle p;
  // The empty argument must survive as its own entry and the quote must reach the script
  // literally.
  ASSERT_EQ(platform::StartProcess(Wide(script), {L"a b", L"", L"q\"uote"}, options, &p), 0u);
  uint32_t code = 1;
  ASSERT_EQ(p.Wait(10s, &code), WaitResult::kExited);
  EXPECT_EQ(code, 0u);
  // Expected output: the host folder, then each argument followed by '|' (the empty one gives
  // "||"), then the variable.
  EXPECT_EQ(ReadFileText(out), work + "\na b||q\"uote|\nsecond\n");
}

TEST_F(ProcessTest, StartFailures) {
  const std::string plain = scratch() + "/plain.txt";
  WriteFileText(plain, "not a program");
  const std::string garbage = scratch() + "/garbage.exe";
  // The length is given explicitly so the bytes are written as they stand; being executable, the
  // file is refused only for its content.
  WriteFileText(garbage, std::string("\x01\x02\x03 garbage", 11));
  chmod(garbage.c_str(), 0755);
  const std::string ok = Script("ok.sh", "exit 0");
  // Mapping under test: missing file in an existing or mapped folder gives file-not-found, an
  // unmapped drive gives path-not-found, a non-executable file or a folder gives access-denied,
  // and a missing working folder gives kErrorDirectory.
  struct Case {
    std::wstring program;
    std::wstring working_dir;
    uint32_t error;
  } cases[] = {
      {Wide(scratch() + "/missing.exe"), L"", platform::kErrorFileNotFound},
      {L"C:\\nowhere\\Setup.exe", L"", platform::kErrorFileNotFound},
      {L"Q:\\unmapped\\Setup.exe", L"", platform::kErrorPathNotFound},
      {L"no-such-program-anywhere", L"", platform::kErrorFileNotFound},
      {L"", L"", platform::kErrorFileNotFound},
      {Wide(plain), L"", platform::kErrorAccessDenied},
      {Wide(scratch()), L"", platform::kErrorAccessDenied},  // a folder
      {Wide(garbage), L"", platform::kErrorBadExeFormat},
      {Wide(ok), L"C:\\missing folder", platform::kErrorDirectory},
  };
  for (const auto& tc : cases) {
    platform::SpawnOptions options;
    options.working_dir = tc.working_dir;
    ProcessHandle p;
    EXPECT_EQ(platform::StartProcess(tc.program, {}, options, &p), tc.error) << Narrow(tc.program);
    // A failed start must leave the handle invalid.
    EXPECT_FALSE(p.valid());
  }
}

TEST_F(ProcessTest, BareNamesAreFoundInSystem32ThenPath) {
  // The System32 known folder is mapped to its host path; the dereference assumes that mapping
  // succeeds inside the fixture's prefix.
  const std::string sys32 = *platform::ToHostPath(platform::GetKnownFolder(platform::KnownFolder::kSystem32));
  WriteFileText(sys32 + "/peltool.exe", "#!/bin/sh\nexit 42\n");
  chmod((sys32 + "/peltool.exe").c_str(), 0755);
  std::string path;
  // The bare name gains ".exe" and is found in System32 first.
  ASSERT_EQ(platform::ResolveProgram(L"peltool", &path), 0u);  // ".exe" added
  EXPECT_EQ(path, sys32 + "/peltool.exe");
  // "sh" is not in System32, so it comes from PATH; only the tail is checked because the host
  // folder varies.
  ASSERT_EQ(platform::ResolveProgram(L"sh", &path), 0u);
  EXPECT_EQ(path.substr(path.size() - 3), "/sh");
}

TEST_F(ProcessTest, WaitOrKillEndsTheWholeGroup) {
  const std::string pidfile = scratch() + "/grandchild.pid";
  const std::string script =
      Script("tree.sh", "sleep 300 & echo $! > '" + pidfile + "'\nwait\nexit 0");
  platform::SpawnOptions options;
  // A group of its own lets a kill reach the grandchild as well.
  options.new_process_group = true;
  ProcessHandle p;
  ASSERT_EQ(platform::StartProcess(Wide(script), {}, options, &p), 0u);
  EXPECT_TRUE(p.own_group());
  // AwaitFile returns once the pid line is complete.
  const pid_t grandchild = std::stoi(AwaitFile(pidfile));
  ASSERT_TRUE(platform::IsProcessAlive(grandchild));

  EXPECT_EQ(p.Wait(100ms), WaitResult::kTimedOut);  // a plain wait leaves it running
  EXPECT_TRUE(platform::IsProcessAlive(p.pid()));
  uint32_t code = 0;
  // WaitOrKill still reports kTimedOut when the limit passed and it had to kill.
  EXPECT_EQ(p.WaitOrKill(200ms, &code), WaitResult::kTimedOut);
  EXPECT_FALSE(platform::IsProcessAlive(p.pid()));
  // The orphaned grandchild ends asynchronously, so it is polled rather than checked once.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !platform::IsProcessAlive(grandchild); }))
      << "the grandchild lives on";
  EXPECT_EQ(p.Wait(0ms, &code), WaitResult::kExited);
  // The code recorded after the kill is the signal-based one.
  EXPECT_EQ(code, platform::kSignalExitBase + SIGKILL);
}

TEST_F(ProcessTest, ClosedChildIsReapedAndStrangerHandlesWait) {
  const std::string script = Script("short.sh", "sleep 0.2");
  pid_t pid = 0;
  {
    ProcessHandle p;
    ASSERT_EQ(platform::StartProcess(Wide(script), {}, {}, &p), 0u);
    // The pid is kept so the process can be watched after its handle is gone.
    pid = p.pid();
  }  // closed while running: still runs, then is reaped, leaving no zombie
  // The script sleeps 0.2 s, so it is still alive right after the handle closes.
  EXPECT_TRUE(platform::IsProcessAlive(pid));
  // kill(pid, 0) keeps succeeding for an unreaped zombie, so failure here means it was reaped.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return kill(pid, 0) != 0; })) << "a zombie was left behind";

  // A handle opened by id (not as our child) can wait and terminate.
  ProcessHandle child;
  ASSERT_EQ(platform::StartProcess(Wide(Script("long.sh", "exec sleep 300")), {}, {}, &child), 0u);
  // Open by pid yields a handle that is not the process's parent.
  ProcessHandle opened = ProcessHandle::Open(child.pid());
  ASSERT_TRUE(opened.valid());
  EXPECT_EQ(opened.Wait(50ms), WaitResult::kTimedOut);
  EXPECT_EQ(opened.Terminate(), 0u);
  // The opened handle sees the exit; the exit code is then read through the parent handle.
  EXPECT_EQ(opened.Wait(10s), WaitResult::kExited);
  uint32_t code = 0;
  EXPECT_EQ(child.Wait(10s, &code), WaitResult::kExited);
  EXPECT_EQ(code, platform::kSignalExitBase + SIGKILL);
  // A negative pid gives an invalid handle.
  EXPECT_FALSE(ProcessHandle::Open(-1).valid());
}

TEST_F(ProcessTest, RunAsAnotherUser) {
  PELORIS_REQUIRE_ROOT();
  // The test's folders are private; let the other user in.
  chmod(std::filesystem::path(scratch()).parent_path().c_str(), 0711);
  chmod(scratch().c_str(), 0777);
  const std::string out = scratch() + "/id.txt";
  const std::string script = Script("id.sh", "{ id -u; id -g; echo \"$USER\"; } > '" + out + "'");
  platform::SpawnOptions options;
  options.run_as_uid = 65534;
  ProcessHandle p;
  ASSERT_EQ(platform::StartProcess(Wide(script), {}, options, &p), 0u);
  uint32_t code = 1;
  ASSERT_EQ(p.Wait(10s, &code), WaitResult::kExited);
  EXPECT_EQ(code, 0u);
  // Only the uid line is compared: its first six characters.
  EXPECT_EQ(ReadFileText(out).substr(0, 6), "65534\n");
  // The exec error of the dropped child comes back as well.
  EXPECT_EQ(platform::StartProcess(Wide(scratch() + "/gone.sh"), {}, options, &p),
            platform::kErrorFileNotFound);
  options.run_as_uid = 4000000;  // no such user: refused, never run as root instead
  EXPECT_EQ(platform::StartProcess(Wide(script), {}, options, &p), platform::kErrorAccessDenied);
}

TEST_F(ProcessTest, OutputDescriptorTakesBothStreamsAndInputIsEmpty) {
  // Both start paths: posix_spawn, and the fork that drops to another user.
  std::vector<std::optional<uid_t>> identities{std::nullopt};
  if (geteuid() == 0) identities.push_back(65534);
  const std::string script = Script("streams.sh", "echo out; echo err 1>&2; cat; echo end");
  chmod(std::filesystem::path(scratch()).parent_path().c_str(), 0711);
  // The script must be readable and executable by the other user.
  chmod(scratch().c_str(), 0755);
  for (const auto& uid : identities) {
    SCOPED_TRACE(uid ? "run as another user" : "same user");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    platform::SpawnOptions options;
    options.output_fd = fds[1];
    options.run_as_uid = uid;
    ProcessHandle p;
    ASSERT_EQ(platform::StartProcess(Wide(script), {}, options, &p), 0u);
    // The parent's copy of the write end is closed so read sees end-of-file once the child's
    // copies close.
    close(fds[1]);
    std::string output;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    uint32_t code = 1;
    ASSERT_EQ(p.Wait(10s, &code), WaitResult::kExited);
    EXPECT_EQ(code, 0u);
    // cat gets an empty input and prints nothing, and stderr lands on the same pipe between out
    // and end.
    EXPECT_EQ(output, "out\nerr\nend\n");
  }
}

// Every child of an administrator run for a desktop user starts with
// descriptors 0 to 2 only, whatever the run holds; one that runs as the
// user gets the null device on all three.
TEST_F(ProcessTest, ChildrenOfAnAdministratorRunStartWithThreeDescriptorsOnly) {
  PELORIS_REQUIRE_ROOT();
  // The prefix's parent holds the admin prefix and the record file.
  const std::string root = std::filesystem::path(prefix()).parent_path();
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  const std::string bin = scratch() + "/bin";
  std::filesystem::create_directories(bin);
  ASSERT_EQ(chmod(scratch().c_str(), 0755), 0);
  ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
  // The recorder, also as the xdg-open the shell finds first.
  const std::string recorder = bin + "/recorder";
  // The same recorder program is copied twice, so both a direct start and xdg-open through PATH
  // get recorded.
  for (const std::string& copy : {recorder, bin + "/xdg-open"})
    std::filesystem::copy_file(testing_support::BuiltProgram("tools/peloris_store/PelorisStore.exe"), copy);
  const std::string record = root + "/children.jsonl";
  AddPrefix(root + "/admin-prefix");
  // The record file is created empty, then chmod sets 0666 regardless of umask so children under
  // another uid can append.
  const int made = open(record.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(made, 0);
  close(made);
  ASSERT_EQ(chmod(record.c_str(), 0666), 0);
  // SUDO_UID and SUDO_GID mark the run as an administrator acting for that user; PATH puts the
  // recorder's folder first.
  const auto run = testing_support::RunChild(
      testing_support::BuiltProgram("tests/helpers/child_descriptors"), {recorder, scratch()},
      testing_support::WithEnv({{"PELORIS_PREFIX", root + "/admin-prefix"},
                                {"SUDO_UID", "65534"},
                                {"SUDO_GID", "65534"},
                                {"PATH", bin + ":/usr/bin:/bin"},
                                {"PELORIS_STORE_RECORD", record}}));
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const nlohmann::json null_only = {{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  std::istringstream lines(ReadFileText(record));
  std::vector<nlohmann::json> starts;
  for (std::string line; std::getline(lines, line);) starts.push_back(nlohmann::json::parse(line));
  // The record holds one JSON object per line, one per started child.
  ASSERT_EQ(starts.size(), 3u) << ReadFileText(record);
  const struct {
    const char* what;
    int uid;
    std::string last_argument;
  } cases[] = {
      {"xdg-open", 65534, "https://example.invalid/page"},
      {"a URL protocol's command", 65534, "pelorisfds:open"},
      {"a program run as root", 0, "root"},
  };
  // Records are expected in the order of the cases above.
  for (size_t i = 0; i < starts.size(); ++i) {
    const nlohmann::json& start = starts[i];
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(start["argv"].back(), cases[i].last_argument) << start;
    EXPECT_EQ(start["uid"], cases[i].uid) << start;
    if (cases[i].uid != 0) {
      EXPECT_EQ(start["fds"], null_only) << start;
    } else {
      // Root's own child keeps the run's standard streams, and only those.
      std::vector<std::string> numbers;
      // Object keys come back sorted, so the comparison checks for exactly descriptors 0, 1 and 2.
      for (const auto& [fd, target] : start["fds"].items()) numbers.push_back(fd);
      EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2"})) << start;
    }
  }
}

// ---------------------------------------------------------------------------
// Finding processes

TEST_F(ProcessTest, FindsElfAndScriptsByNameWithoutRegardToCase) {
  // An ELF program with a name longer than the kernel's 15-character comm.
  const std::string elf = scratch() + "/PelorisLongNameSleeper.exe";
  // The copied name is longer than the kernel's 15-character comm, so matching on comm alone would
  // miss it.
  std::filesystem::copy_file("/bin/sleep", elf);
  chmod(elf.c_str(), 0755);
  // The script blocks on a fifo that never ends, without forking (a forked
  // shell would show the same command line for a moment).
  const std::string fifo = scratch() + "/never";
  // Opening the fifo read-write through fd 3 never blocks, while the read on it waits forever
  // since nothing writes.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string script = Script("PelorisStoreScript.exe", "exec 3<>'" + fifo + "'\nread x <&3");
  ProcessHandle elf_proc, script_proc;
  ASSERT_EQ(platform::StartProcess(Wide(elf), {L"300"}, {}, &elf_proc), 0u);
  ASSERT_EQ(platform::StartProcess(Wide(script), {}, {}, &script_proc), 0u);

  // Names match exactly, without regard to case.
  EXPECT_EQ(platform::FindProcessesByName(L"peloriSLongNameSleeper.EXE"),
            std::vector<pid_t>{elf_proc.pid()});
  // Found only once the interpreter runs the script (right after spawn it
  // may still be starting).
  std::vector<pid_t> found;
  // Up to 500 tries of 10 ms, about 5 s, for the interpreter to take over the script.
  for (int i = 0; i < 500 && found.empty(); ++i) {
    found = platform::FindProcessesByName(L"PELORISSTORESCRIPT.exe");
    if (found.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(found, std::vector<pid_t>{script_proc.pid()});
  // A script process reports the script's file name, not its interpreter's.
  EXPECT_EQ(platform::ProcessImageName(script_proc.pid()), "PelorisStoreScript.exe");
  EXPECT_TRUE(platform::FindProcessesByName(L"PelorisLongNam").empty());  // no prefix match
  // An empty name finds nothing.
  EXPECT_TRUE(platform::FindProcessesByName(L"").empty());

  EXPECT_EQ(elf_proc.Terminate(), 0u);
  EXPECT_EQ(elf_proc.Wait(10s), WaitResult::kExited);
  // Once exited and reaped, the process no longer matches.
  EXPECT_TRUE(platform::FindProcessesByName(L"PelorisLongNameSleeper.exe").empty());
  EXPECT_FALSE(platform::IsProcessAlive(elf_proc.pid()));
  // A zero limit kills the script at once.
  script_proc.WaitOrKill(0ms);
}

TEST_F(ProcessTest, SeesOnlyTheProcessesOfItsOwnPrefix) {
  // Each prefix is a machine of its own: a process started for another
  // prefix, or for none, is not found, whatever its name.
  const std::string elf = scratch() + "/PelorisPrefixSleeper.exe";
  std::filesystem::copy_file("/bin/sleep", elf);
  chmod(elf.c_str(), 0755);
  struct Case {
    std::optional<std::string> prefix;  // nothing: the variable unset
    bool found;
  } cases[] = {{std::getenv("PELORIS_PREFIX"), true}, {scratch() + "/other-prefix", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    // The prefix is read from the environment when the process starts, so it is swapped only
    // around StartProcess.
    const std::string saved = std::getenv("PELORIS_PREFIX");
    if (c.prefix) setenv("PELORIS_PREFIX", c.prefix->c_str(), 1);
    else unsetenv("PELORIS_PREFIX");
    ProcessHandle p;
    const uint32_t started = platform::StartProcess(Wide(elf), {L"300"}, {}, &p);
    // Restored at once so the lookup below runs in the fixture's prefix.
    setenv("PELORIS_PREFIX", saved.c_str(), 1);
    ASSERT_EQ(started, 0u);
    EXPECT_EQ(platform::FindProcessesByName(L"PelorisPrefixSleeper.exe").size(), c.found ? 1u : 0u)
        << c.prefix.value_or("<unset>");
    // Each started sleeper is killed before the next case.
    p.WaitOrKill(0ms);
  }
}

TEST_F(ProcessTest, AProcessIsFoundByNameAsSoonAsItsStartReturns) {
  // The start returns while the kernel may still be laying out the new
  // program's arguments and environment; the name of a script and the
  // prefix a process was started with must be read once that is done.
  const std::string elf = scratch() + "/PelorisFreshSleeper.exe";
  std::filesystem::copy_file("/bin/sleep", elf);
  chmod(elf.c_str(), 0755);
  const std::string fifo = scratch() + "/never";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string script = Script("PelorisFreshScript.exe", "exec 3<>'" + fifo + "'\nread x <&3");
  // Twenty rounds give a start-time race a chance to show.
  for (int i = 0; i < 20; ++i) {
    ProcessHandle s, p;
    ASSERT_EQ(platform::StartProcess(Wide(script), {}, {}, &s), 0u);
    // Read straight after the start returns, with no retry.
    EXPECT_EQ(platform::ProcessImageName(s.pid()), "PelorisFreshScript.exe") << "round " << i;
    ASSERT_EQ(platform::StartProcess(Wide(elf), {L"300"}, {}, &p), 0u);
    EXPECT_EQ(platform::FindProcessesByName(L"PelorisFreshSleeper.exe"), std::vector<pid_t>{p.pid()})
        << "round " << i;
    s.WaitOrKill(0ms);
    p.WaitOrKill(0ms);
  }
}

// ---------------------------------------------------------------------------
// The shell's "open"

class ShellOpenTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    bin_ = scratch() + "/bin";
    std::filesystem::create_directories(bin_);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    // bin_ comes first so a recorder named xdg-open there is found before any system copy.
    setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    // Restoring PATH keeps later tests from seeing this fixture's folder.
    setenv("PATH", old_path_.c_str(), 1);
    ProcessTest::TearDown();
  }
  // A program that records its arguments, one a line, in `out`.
  std::string Recorder(const std::string& path, const std::string& out) {
    // Each argument is printed in brackets so empty ones and blanks stay visible; "end" marks a
    // finished run.
    WriteFileText(path, "#!/bin/sh\n{ for a in \"$@\"; do echo \"[$a]\"; done; echo end; } > '" +
                            out + "'\n");
    chmod(path.c_str(), 0755);
    return path;
  }
  // Opens through the shell with no working folder, waits up to 10 s and returns what the recorder
  // wrote.
  std::string RunAndRead(const std::wstring& file, const std::wstring& params, const std::string& out) {
    ProcessHandle p;
    EXPECT_EQ(platform::ShellOpen(file, params, L"", false, &p), 0u) << Narrow(file);
    EXPECT_EQ(p.Wait(10s), WaitResult::kExited);
    return ReadFileText(out);
  }

  std::string bin_;
  std::string old_path_;
};

TEST_F(ShellOpenTest, ProgramsGetSplitParameters) {
  const std::string out = scratch() + "/prog.txt";
  const std::string host = prefix() + "/drive_c/Program Files/Tool/tool.exe";
  std::filesystem::create_directories(prefix() + "/drive_c/Program Files/Tool");
  Recorder(host, out);
  // The parameters text is split into separate arguments, and the quoted folder with a blank stays
  // one argument.
  EXPECT_EQ(RunAndRead(L"C:\\Program Files\\Tool\\tool.exe", LR"(--dir "C:\\a b\\" x)", out),
            "[--dir]\n[C:\\a b\\]\n[x]\nend\n");
  // A document that is not a program has no handler.
  WriteFileText(scratch() + "/readme.txt", "text");
  // A file that is not a program has no handler, so no process is started.
  EXPECT_EQ(platform::ShellOpen(Wide(scratch() + "/readme.txt"), L"", L"", false, nullptr),
            platform::kErrorNoAssociation);
  EXPECT_EQ(platform::ShellOpen(L"C:\\missing.exe", L"", L"", false, nullptr),
            platform::kErrorFileNotFound);
}

TEST_F(ShellOpenTest, HttpGoesToXdgOpenAsOneArgument) {
  const std::string out = scratch() + "/xdg.txt";
  Recorder(bin_ + "/xdg-open", out);
  // The URL holds blanks, quotes, a flag-like word and %1, none of which may split it or be
  // substituted.
  const std::wstring url = L"https://example.invalid/a b?q=\"x\" --flag&y=%1";
  // Parameters are ignored for a URL; xdg-open gets the whole URL as its single argument.
  EXPECT_EQ(RunAndRead(url, L"ignored params", out), "[" + Narrow(url) + "]\nend\n");
  // The scheme is matched without regard to case.
  EXPECT_EQ(RunAndRead(L"HTTP://example.invalid/", L"", out), "[HTTP://example.invalid/]\nend\n");
}

TEST_F(ShellOpenTest, RegisteredSchemeRunsItsCommand) {
  const std::string out = scratch() + "/scheme.txt";
  std::filesystem::create_directories(prefix() + "/drive_c/Peloris");
  Recorder(prefix() + "/drive_c/Peloris/launcher.exe", out);
  // Registers the open command under the classes root; "%1" there is replaced by the URL.
  ASSERT_EQ(platform::reg::SetString(platform::reg::Root::kClassesRoot, L"pelorisstore\\shell\\open\\command",
                                     L"", LR"("C:\Peloris\launcher.exe" --from=url "%1")"),
            0u);
  // The URL stays one argument, whatever quotes and blanks it holds.
  const std::wstring url = L"PelorisStore://open?id=1 \" --evil \"x";
  // The mixed-case scheme finds the lowercase key, and the URL arrives as one argument despite its
  // quotes and blanks.
  EXPECT_EQ(RunAndRead(url, L"", out), "[--from=url]\n[" + Narrow(url) + "]\nend\n");
  // A scheme with no registered command gives no association.
  EXPECT_EQ(platform::ShellOpen(L"unknownscheme://x", L"", L"", false, nullptr),
            platform::kErrorNoAssociation);
}

}  // namespace
