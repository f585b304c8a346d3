// Processes: Windows command lines, starting, waiting, finding, and the
// shell's "open".
//
// Design.  A program is started with posix_spawn and an argument vector;
// nothing passes through a shell.  Windows command-line texts are split into
// that vector by the rules of the Microsoft C runtime (below), so a program
// of ours sees the arguments a Windows program would see.  Program paths may
// be in Windows form ("C:\...\Setup.exe"); they are mapped through the prefix
// (platform/prefix.h).  Executables keep their Windows names: ELF files or
// scripts with the exec bit.  Every child starts with descriptors 0 to 2
// only, whatever this process (or a library in it) holds open; a child that
// runs as another user (SpawnOptions::run_as_uid) gets the null device on
// all three, or on its input only when its output is captured.
//
// A process is found by the base name of /proc/PID/exe, or, when that is a
// script interpreter (sh, bash, python3, perl, ...), by the base name of the
// script that follows the interpreter's options in /proc/PID/cmdline.  The
// kernel's `comm` is never used: it is cut to 15 characters.
//
// Exit codes.  A child that exits reports its exit status (0-255).  A child
// killed by a signal reports kSignalExitBase + the signal number (SIGKILL:
// 0xC0000009), which no exit status can equal.
//
// Every function here is thread-safe, never throws, and logs nothing; errors
// are Win32 codes (platform/win_error.h).
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// ---------------------------------------------------------------------------
// Windows command lines
//
// Splitting follows the documented rules of the Microsoft C runtime:
//   * The program name (first argument) ends at the first blank or tab
//     outside double quotes; a double quote toggles quoting and is dropped;
//     backslashes are plain characters.  A line that starts with a blank has
//     an empty program name.
//   * Other arguments are separated by blanks and tabs outside quotes.
//     2n backslashes and a double quote give n backslashes and toggle
//     quoting; 2n+1 backslashes and a double quote give n backslashes and a
//     literal double quote; backslashes not followed by a double quote are
//     literal.  Inside quotes, two double quotes give one literal double
//     quote and quoting goes on.  An unterminated quote ends at the end.

// Splits a whole command line (program name first).  An empty text gives no
// arguments.
std::vector<std::wstring> SplitCommandLine(std::wstring_view command_line);
// Splits a parameters text: every argument by the argument rules.
std::vector<std::wstring> SplitArguments(std::wstring_view parameters);

// Quotes one argument so that SplitArguments gives it back unchanged: kept
// as is when it is not empty and holds no blank, tab, line feed, vertical
// tab or double quote; otherwise wrapped in double quotes with backslashes
// doubled where they precede a double quote (or the closing one).
std::wstring QuoteArgument(std::wstring_view argument);
// The inverse of SplitCommandLine: the program name (in double quotes when
// it is empty or holds a blank or tab) and each further argument quoted by
// QuoteArgument, separated by single blanks.
std::wstring JoinCommandLine(const std::vector<std::wstring>& arguments);

// ---------------------------------------------------------------------------
// Exit codes and waits

constexpr uint32_t kSignalExitBase = 0xC0000000u;

enum class WaitResult {
  kExited,    // the process ended
  kTimedOut,  // the time-out passed; the process still runs
  kFailed,    // the handle is not valid or the wait failed
};

// A handle to a running or finished process, as a Windows process handle:
// closing it does not end the process.  For a child of ours the handle
// reaps it: a child whose handle is closed before it ended is reaped in the
// background when it ends, so no zombie stays behind.  Move-only.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  bool valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // True when the process was started as the leader of its own group.
  bool own_group() const { return own_group_; }

  // Blocks until the process ends or `timeout` passes (nothing: no limit).
  // kExited sets *exit_code: for a child of ours its exit status or
  // kSignalExitBase + signal; for another process 0 (Linux does not tell).
  // A time-out leaves the process running.
  WaitResult Wait(std::optional<std::chrono::milliseconds> timeout, uint32_t* exit_code = nullptr);
  // Waits like Wait; when the time-out passes, kills the process (its whole
  // group when it leads one) with SIGKILL, reaps it and returns kTimedOut.
  WaitResult WaitOrKill(std::optional<std::chrono::milliseconds> timeout,
                        uint32_t* exit_code = nullptr);
  // SIGKILL to the process, or to its whole group when it leads one.
  // 0, or the Win32 code of the failure.  Does not wait.
  uint32_t Terminate();
  // Gives the handle up (see the class comment).
  void Close();

  // Handle construction; used by the functions below.
  static ProcessHandle ForChild(pid_t pid, bool own_group);
  // Opens a process that is not our child; invalid when it cannot be opened.
  static ProcessHandle Open(pid_t pid);

 private:
  bool Reap(int options, uint32_t* exit_code);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool child_ = false;
  bool own_group_ = false;
  bool reaped_ = false;
  uint32_t exit_code_ = 0;
};

// ---------------------------------------------------------------------------
// Starting processes

struct SpawnOptions {
  // Working folder, Windows form or host path; empty: the caller's.
  std::wstring working_dir;
  // Variables added to (or replacing those of) the caller's environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // The child leads a new process group, so that Terminate and WaitOrKill
  // reach everything it started.
  bool new_process_group = false;
  // Only for an administrator: the child drops to this user id (its primary
  // group and supplementary groups from the user database) before it runs
  // the program; HOME, USER and LOGNAME become that user's.  Ignored when
  // the caller is not the administrator or the id is its own.
  std::optional<uid_t> run_as_uid;
  // When 0 or more: the child's standard output and standard error both go
  // to this descriptor and its standard input reads /dev/null (a console
  // program started hidden with its output captured).  The caller keeps its
  // descriptor and closes it.
  int output_fd = -1;
};

// Finds the host path of a program: a Windows-form path through the prefix,
// a path with a slash (or backslash) as it is, a bare name in the prefix's
// System32 (also with ".exe" added) and then in PATH.  Errors:
// kErrorFileNotFound / kErrorPathNotFound when missing, kErrorAccessDenied
// when it is not an executable regular file.
uint32_t ResolveProgram(std::wstring_view program, std::string* host_path);

// Starts `program` with the arguments `args` (argv[0] is the program's host
// path).  0 and *process set, or the Win32 code: see ResolveProgram; a
// missing working folder gives kErrorDirectory; a file the kernel cannot run
// gives kErrorBadExeFormat.  `process` may be null: the child then runs on
// unwatched and is reaped in the background.
uint32_t StartProcess(std::wstring_view program, const std::vector<std::wstring>& args,
                      const SpawnOptions& options, ProcessHandle* process);

// The shell's "open" of a file or a URL (ShellExecute):
//   * a URL whose scheme (two or more characters before ':') is http or
//     https: `xdg-open` with the URL as its one argument;
//   * another URL: the command of HKEY_CLASSES_ROOT\<scheme>\shell\open\command
//     (default value), split by SplitCommandLine, with "%1" in every argument
//     replaced by the URL; the URL never adds or splits arguments.  No
//     command: kErrorNoAssociation;
//   What a URL opens runs as the desktop user when the caller is the
//   administrator working for another user, as does a program with
//   `as_desktop_user` (the desktop user's own programs, such as the store
//   client);
//   * anything else is a program (ResolveProgram) started with `parameters`
//     split by SplitArguments.  A file that is not executable:
//     kErrorNoAssociation.
// `directory` is the working folder (empty: the caller's).  `parameters`
// are ignored for URLs.  0 and *process set (may be null), or the Win32 code.
uint32_t ShellOpen(std::wstring_view file, std::wstring_view parameters,
                   std::wstring_view directory, bool new_process_group, ProcessHandle* process,
                   bool as_desktop_user = false);

// ---------------------------------------------------------------------------
// Finding processes

// The name a process is found by (see the file comment); nothing when the
// process is gone or may not be inspected.
std::optional<std::string> ProcessImageName(pid_t pid);
// The host path of the file that name comes from (the executable, or the
// script an interpreter runs); nothing when the process is gone or may not
// be inspected.
std::optional<std::string> ProcessImagePath(pid_t pid);
// Ids of every running process of this prefix whose image name equals
// `exe_name` without regard to case, in ascending order.  As under Wine,
// where each prefix has its own process list, a prefix's processes are those
// started with the same PELORIS_PREFIX as the caller's current one (unset on
// both sides counts as the same); so tests in parallel prefixes never see
// each other's processes.  Processes of other users that may not be
// inspected are not seen.
std::vector<pid_t> FindProcessesByName(std::wstring_view exe_name);
// True while the process exists and has not ended (a zombie has ended).
bool IsProcessAlive(pid_t pid);

}  // namespace platform
