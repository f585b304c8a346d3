// The one way tests start a program: an argument vector, the test's
// environment plus some variables, output kept in memory or appended to a
// file, waits on a file or on the end, a kill, the exit code.
//
//   testing_support::ChildOptions options;
//   options.env["PELORIS_STORE_RECORD"] = record;
//   testing_support::ChildProcess holder(BuiltProgram("tests/helpers/hold_instance"),
//                                        {"--ready", ready}, options);
//   ASSERT_TRUE(holder.WaitForFile(ready, std::chrono::seconds(10)));
//   ...
//   auto run = testing_support::RunChild(BuiltProgram("PelorisInstaller.exe"), args);
//   EXPECT_EQ(run.exit_code, 0) << run.output;
//
// The child gets a process group of its own; destroying the helper while
// the child runs kills that group (SIGKILL) and reaps the child, so nothing
// a test started outlives it.  One thread drives a child.
#pragma once
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct ChildOptions {
  // Set for the child on top of the test's own environment.
  std::map<std::string, std::string> env;
  // Standard output and error are appended to this file (made when
  // missing); empty: the helper keeps them (output(), ReadLine()).
  std::string output_file;
  // Standard error alone goes to this file (truncated) when given, or
  // with `error_to_test` to the test's own (where ctest shows it).
  std::string error_file;
  bool error_to_test = false;
  // Standard input comes from this file; empty: /dev/null, or a pipe the
  // test holds open with `input_pipe` (CloseInput() ends it).
  std::string input_file;
  bool input_pipe = false;
  // The child's working folder; empty: the test's.
  std::string cwd;
  // Runs the child as this user, with `gid` as its group (default: the
  // same number as the user id) and no supplementary groups; needs root.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // Asked with the child's process id each time Wait looks (every 10 ms);
  // true ends the child as a time-out does (timed_out()).  Empty: never.
  std::function<bool(pid_t)> end_when;
};

// Options that only add `env`.
ChildOptions WithEnv(std::map<std::string, std::string> env);

class ChildProcess {
 public:
  // Starts `program` (a path) with `args` after its name.  A child that
  // cannot start is not started() (an exec failure ends it with 127).
  ChildProcess(std::string program, std::vector<std::string> args, ChildOptions options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // False once the child has ended (it is reaped then).
  bool Running();

  // Waits at most `timeout` for the end, keeping its output meanwhile; the
  // exit code, or -1 when a signal ended it or the time ran out (the
  // group is then killed: timed_out()).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  bool timed_out() const { return timed_out_; }
  // The signal that ended the child, 0 when it exited or still runs.
  int term_signal() const { return term_signal_; }
  // Once the child is reaped (wait4's figures, which take in the
  // descendants it reaped itself): its peak resident memory, and the
  // processor time it used in user and kernel mode; 0 before.
  uint64_t peak_memory_bytes() const;
  std::chrono::microseconds cpu_time() const;
  // While the child runs: the processor time its own threads have used so
  // far in user and kernel mode (/proc/PID/stat), so that a test can take
  // what one stretch of its life cost; 0 once it has ended.
  std::chrono::microseconds cpu_time_so_far() const;

  // Sends `signal` to the child and reaps it (at most 10 s for a signal
  // other than SIGKILL, then SIGKILL).
  void Kill(int signal = SIGKILL);

  // Waits until `path` exists, at most `timeout`; false on time-out or
  // when the child ended first.
  bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout);

  // The next line of kept output, without its line feed; nothing when
  // none came within `timeout` or the output ended.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Everything the child wrote so far (the output file's text when it has
  // one).
  std::string output();

  // Ends the input pipe (`input_pipe`).
  void CloseInput();

 private:
  // Reads what the output pipe holds now (mutex_ held); sets out_closed_ at
  // its end.
  void DrainLocked();
  void ReadOutput();
  void Reap(int status);

  std::string program_;
  ChildOptions options_;
  pid_t pid_ = -1;
  bool ended_ = false;
  bool timed_out_ = false;
  int exit_code_ = -1;
  int term_signal_ = 0;
  struct rusage usage_ {};
  int in_fd_ = -1;
  // Kept output: a thread reads the pipe as the child writes, so that a
  // child never blocks on a full pipe while the test does something else.
  int out_fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_reading_{false};
  std::mutex mutex_;
  std::condition_variable output_changed_;
  std::string kept_;
  bool out_closed_ = false;
  size_t line_pos_ = 0;
};

struct ChildResult {
  int exit_code = -1;  // -1 when it could not start, a signal ended it or time ran out
  bool timed_out = false;
  std::string output;  // standard output and error together
  uint64_t peak_memory_bytes = 0;  // as ChildProcess gives them
  std::chrono::microseconds cpu_time{0};
};

// Runs `program` to its end (at most `timeout`, then kills it).
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const ChildOptions& options = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The peak resident memory of process `pid` itself so far, in bytes
// (VmHWM: not its children's, nor what it shared at its fork); 0 once it
// has ended.  Needs the right to read its /proc entries.
uint64_t PeakResidentBytes(pid_t pid);

// Whether a thread of process `pid` waits in the open of a FIFO for the
// FIFO's other end (the kernel's wait_for_partner, as /proc shows it): an
// open without O_NONBLOCK, which lasts until someone opens the other end.
// Needs the right to read the process's /proc entries (root, or its user).
bool WaitsInFifoOpen(pid_t pid);

// Runs `body` in a forked child of the test (same caveat as RunForked);
// success when it returned true.  The child is killed, and the result is a
// failure saying why, as soon as it waits in the open of a FIFO, or once it
// has run for `limit`.
::testing::AssertionResult RunForkedUnblocked(const std::function<bool()>& body,
                                              std::chrono::milliseconds limit);

// Runs the running test again, alone, in a new process of the test's
// program (its fixture's SetUp included): success when that run passed.
// The new process's environment is the test's with `env` set over it (the
// test knows its second run by one of these) and, when `desktop_user` is
// given, SUDO_UID and SUDO_GID of that account (else neither; PKEXEC_UID
// never), so that a run as root is an administrator run for it: the desktop
// user is fixed for a process's life, and the fixture has fixed it already
// in this one.  Bounded as RunForkedUnblocked bounds its body, by `limit`;
// its output goes to the test's own.
::testing::AssertionResult RunThisTestAgain(const std::map<std::string, std::string>& env,
                                            std::optional<uid_t> desktop_user, std::chrono::milliseconds limit);

// Runs `body(i)` for each i below `count`, each in a forked child of the
// test (same caveat as RunForked), started together: each child waits
// until the last one is forked, so that their first steps meet.  The
// number of children whose `body` returned false or that did not end
// normally.  Blocks until every child ends.
int RunForkedTogether(int count, const std::function<bool(int)>& body);

// Runs `body` in a forked child of the test, as user `uid` (group the same
// number, no supplementary groups; needs root) when given, and returns the
// text `body` returned; "child failed" when the child could not become
// `uid` or did not end normally.  Blocks until the child ends.  The child
// is a copy of the test with only the calling thread: fork where no other
// thread holds a lock `body` takes.
std::string RunForked(const std::function<std::string()>& body, std::optional<uid_t> uid = std::nullopt);

}  // namespace testing_support
