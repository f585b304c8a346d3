/*
 * Starts and supervises child processes for tests. ChildProcess forks and execs a program with a
 * chosen environment, input, output and error targets, folder and user. It puts the child in its
 * own process group and reaps it by polling wait4, which also collects resource usage. When output
 * goes to a pipe, a reader thread drains it into kept_ under mutex_ and signals output_changed_,
 * which ReadLine waits on. RunChild wraps one start, wait and collect cycle. The Run* helpers fork
 * the test process itself to run a function with a time limit, a FIFO check, a common start or
 * another user.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/prefix_fixture.h"

extern char** environ;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

int LeftMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamps to between 0 and 2^30 ms so the value fits an int; a passed deadline gives 0.
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// The test's environment with `extra` set over it, as "NAME=value" texts.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    const std::string name = eq ? std::string(*e, static_cast<size_t>(eq - *e)) : std::string(*e);
    // Names also in extra are dropped here and added back below with the new value, so each name
    // appears once. For example, PATH=/bin with extra {PATH: /x} yields only PATH=/x.
    if (extra.count(name) == 0) out.emplace_back(*e);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  // The pointers point into texts, which must stay alive and unresized while they are used; the
  // final null ends the array as execve requires.
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildOptions WithEnv(std::map<std::string, std::string> env) {
  ChildOptions options;
  options.env = std::move(env);
  return options;
}

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args, ChildOptions options)
    : program_(std::move(program)), options_(std::move(options)) {
  // Everything the child needs is made before the fork: after it, the child
  // of a threaded test may only make plain system calls.
  args.insert(args.begin(), program_);
  // The program is put in front so it becomes argv[0]; execve below also uses argv[0] as the path
  // to run.
  std::vector<char*> argv = Pointers(args);
  std::vector<std::string> env_texts = ChildEnvironment(options_.env);
  std::vector<char*> envp = Pointers(env_texts);

  int out_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  int out_fd = -1, err_fd = -1, in_fd = -1;
  if (options_.output_file.empty()) {
    // If the pipe cannot be made, the constructor returns without forking.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
    out_fd = out_pipe[1];
  } else {
    // An output file is appended to, not truncated, so several children can share one log; the
    // error file below is truncated instead.
    out_fd = open(options_.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (!options_.error_file.empty())
    err_fd = open(options_.error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (options_.input_pipe) {
    // With input_pipe the child reads the pipe and the test keeps the write end in in_fd_.
    // Otherwise input comes from input_file or /dev/null, so a child never reads the test's own
    // stdin.
    if (pipe2(in_pipe, O_CLOEXEC) == 0) in_fd = in_pipe[0];
  } else {
    in_fd = open(options_.input_file.empty() ? "/dev/null" : options_.input_file.c_str(),
                 O_RDONLY | O_CLOEXEC);
  }
  // Every needed descriptor must be open before forking, or no child starts; an empty error_file
  // needs no descriptor.
  const bool ready = out_fd >= 0 && in_fd >= 0 && (options_.error_file.empty() || err_fd >= 0);
  const char* cwd = options_.cwd.empty() ? nullptr : options_.cwd.c_str();
  const bool error_to_test = options_.error_to_test;
  const bool as_user = options_.uid.has_value();
  const uid_t uid = as_user ? *options_.uid : 0;

  const pid_t pid = ready ? fork() : -1;
  if (pid == 0) {
    // Own process group, so the later kill(-pid_) also reaches any grandchildren.
    setpgid(0, 0);
    // dup2 leaves the new descriptors open across exec.
    if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0) _exit(126);
    // Unless error_to_test is set, stderr goes to error_file if one is given, else to the same
    // place as stdout; with it set, the child keeps the test's stderr.
    if (!error_to_test && dup2(err_fd >= 0 ? err_fd : out_fd, 2) < 0) _exit(126);
    if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
    // Supplementary groups are cleared and the group set before the user, because after setuid to
    // an ordinary user the groups could no longer be changed. gid defaults to the uid's number.
    if (as_user && (setgroups(0, nullptr) != 0 || setgid(options_.gid.value_or(uid)) != 0 ||
                    setuid(uid) != 0))
      _exit(126);
    // 126 (setup failed) and 127 (exec failed) match the shell's codes for a command that could
    // not be run or not be found.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent closes its copies of the child's ends; a kept write end of the output pipe would
  // keep the reader from ever seeing end of file.
  for (int fd : {out_fd, err_fd, in_fd})
    if (fd >= 0) close(fd);
  if (pid < 0) {
    for (int fd : {out_pipe[0], in_pipe[1]})
      if (fd >= 0) close(fd);
    return;
  }
  pid_ = pid;
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  if (out_fd_ >= 0) {
    // Non-blocking, so DrainLocked can read until EAGAIN without getting stuck on an empty pipe.
    fcntl(out_fd_, F_SETFL, fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] { ReadOutput(); });
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !ended_) {
    // The group kill reaches helpers the child started; the direct kill covers the child even
    // outside that group. The wait then reaps it.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    if (wait4(pid_, &status, 0, &usage_) == pid_) Reap(status);
  }
  CloseInput();
  // stop_reading_ makes the reader leave within its 50 ms poll, even while a grandchild keeps the
  // pipe open.
  stop_reading_ = true;
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
}

void ChildProcess::Reap(int status) {
  ended_ = true;
  if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || ended_) return false;
  int status = 0;
  // WNOHANG keeps this a quick check; once the child is reaped, ended_ cuts later calls short,
  // since a pid is reaped only once.
  if (wait4(pid_, &status, WNOHANG, &usage_) == pid_) Reap(status);
  return !ended_;
}

void ChildProcess::DrainLocked() {
  if (out_fd_ < 0 || out_closed_) return;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(out_fd_, buf, sizeof(buf));
    if (n > 0) {
      kept_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // n == 0 is end of file; a negative n other than EINTR, normally EAGAIN on this non-blocking
    // pipe, just ends this round.
    if (n == 0) out_closed_ = true;  // every writer has closed it
    return;                          // or nothing more for now (EAGAIN)
  }
}

void ChildProcess::ReadOutput() {
  // Reads happen under the mutex, so a Wait that drains after the end sees
  // every byte in order.  The poll has a short time-out only to notice
  // the helper's end while a grandchild holds the pipe.
  while (!stop_reading_) {
    pollfd p{out_fd_, POLLIN, 0};
    // No data or an error within 50 ms only loops back to recheck stop_reading_.
    if (poll(&p, 1, 50) <= 0) continue;
    bool closed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      DrainLocked();
      closed = out_closed_;
    }
    // Notified after the lock is released, so a woken ReadLine finds the mutex free.
    output_changed_.notify_all();
    if (closed) return;
  }
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + timeout;
  // The end of a child is no event to wait on here: look every 10 ms.
  while (Running()) {
    // end_when lets a caller end the child early; that is handled like a time-out: timed_out_ is
    // set, the group is killed and the result is -1.
    if (Clock::now() >= deadline || (options_.end_when && options_.end_when(pid_))) {
      timed_out_ = true;
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      int status = 0;
      if (wait4(pid_, &status, 0, &usage_) == pid_) Reap(status);
      break;
    }
    // Sleeps at most 11 ms and at most 1 ms past the deadline; with 4 ms left it sleeps 5 ms, and
    // the +1 keeps a 0 ms remainder from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(LeftMs(deadline), 10) + 1));
  }
  // A child that exits with 3 gives 3; one ended by a signal, or killed at the deadline, gives -1.
  return timed_out_ || term_signal_ != 0 ? -1 : exit_code_;
}

void ChildProcess::Kill(int signal) {
  if (pid_ <= 0 || !Running()) return;
  kill(pid_, signal);
  if (signal == SIGKILL) {
    int status = 0;
    if (wait4(pid_, &status, 0, &usage_) == pid_) Reap(status);
    return;
  }
  // For any other signal the child gets up to 10 s to end, after which Wait kills it with SIGKILL.
  Wait(std::chrono::seconds(10));  // one that ignores the signal is killed then
}

bool ChildProcess::WaitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  struct stat st {};
  for (;;) {
    if (stat(path.c_str(), &st) == 0) return true;
    // Checks once more after the child ended or time ran out, so a file made just before either
    // still counts.
    if (!Running() || Clock::now() >= deadline) return stat(path.c_str(), &st) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(LeftMs(deadline), 10) + 1));
  }
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    DrainLocked();
    // line_pos_ marks how far lines were handed out; kept_ itself is never trimmed, so output()
    // still returns everything.
    const size_t nl = kept_.find('\n', line_pos_);
    if (nl != std::string::npos) {
      std::string line = kept_.substr(line_pos_, nl - line_pos_);
      line_pos_ = nl + 1;
      return line;
    }
    // Without a newline, gives nothing once the output is closed or absent, so a last line with no
    // newline is never returned here.
    if (out_fd_ < 0 || out_closed_ || Clock::now() >= deadline) return std::nullopt;
    output_changed_.wait_until(lock, deadline);
  }
}

std::string ChildProcess::output() {
  // With an output file there is no pipe; the file is read afresh on each call.
  if (!options_.output_file.empty()) return ReadFileText(options_.output_file);
  std::lock_guard<std::mutex> lock(mutex_);
  DrainLocked();
  return kept_;
}

uint64_t ChildProcess::peak_memory_bytes() const {
  // ru_maxrss is in kibibytes on Linux, hence the factor 1024; before the child is reaped the
  // value is 0.
  return ended_ ? static_cast<uint64_t>(usage_.ru_maxrss) * 1024 : 0;
}

std::chrono::microseconds ChildProcess::cpu_time() const {
  if (!ended_) return std::chrono::microseconds(0);
  const auto us = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return us(usage_.ru_utime) + us(usage_.ru_stime);
}

std::chrono::microseconds ChildProcess::cpu_time_so_far() const {
  if (pid_ <= 0 || ended_) return std::chrono::microseconds(0);
  // After the name in parentheses (which may hold anything): field 3 on;
  // utime and stime are fields 14 and 15, in clock ticks.
  const std::string stat = ReadFileText("/proc/" + std::to_string(pid_) + "/stat");
  // The last ')' is used so a name containing ')' cannot shift the fields. Fields 3 to 15 are
  // read, and only fields 14 (utime) and 15 (stime) are summed.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::chrono::microseconds(0);
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::strtoull(field.c_str(), nullptr, 10);
  // For example, 250 ticks at 100 ticks per second give 2,500,000 µs.
  return std::chrono::microseconds(ticks * 1000000ULL / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK)));
}

void ChildProcess::CloseInput() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const ChildOptions& options, std::chrono::milliseconds timeout) {
  ChildProcess child(program, args, options);
  ChildResult result;
  // A child that never started leaves result at its defaults.
  if (!child.started()) return result;
  result.exit_code = child.Wait(timeout);
  result.timed_out = child.timed_out();
  result.output = child.output();
  result.peak_memory_bytes = child.peak_memory_bytes();
  result.cpu_time = child.cpu_time();
  return result;
}

uint64_t PeakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // VmHWM is the peak resident size in kB; the number after the 6-character tag is multiplied by
    // 1024. Returns 0 when the process or the line is absent.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

bool WaitsInFifoOpen(pid_t pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string wchan = ReadFileText(task.path().string() + "/wchan");
    // A thread sleeping in the open of a FIFO shows one of these kernel wait channels.
    if (wchan == "wait_for_partner" || wchan == "fifo_open") return true;
  }
  return false;
}

::testing::AssertionResult RunForkedUnblocked(const std::function<bool()>& body,
                                              std::chrono::milliseconds limit) {
  const pid_t pid = fork();
  if (pid < 0) return ::testing::AssertionFailure() << "cannot fork: " << std::strerror(errno);
  // The body runs in the forked child, and its result becomes exit code 0 or 1. _exit skips the
  // atexit handlers and gtest teardown inherited from the parent.
  if (pid == 0) _exit(body() ? 0 : 1);
  const auto deadline = Clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t waited = waitpid(pid, &status, WNOHANG);
    if (waited == pid) break;
    if (waited < 0 && errno != EINTR) return ::testing::AssertionFailure() << "cannot wait for it";
    // A child blocked opening a FIFO is killed at once instead of waiting out the limit.
    const bool fifo = WaitsInFifoOpen(pid);
    if (fifo || Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return ::testing::AssertionFailure()
             << (fifo ? "it waited in the open of a FIFO" : "it still ran after its limit");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (WIFEXITED(status) ? "it returned false" : "a signal ended it");
}

::testing::AssertionResult RunThisTestAgain(const std::map<std::string, std::string>& env,
                                            std::optional<uid_t> desktop_user, std::chrono::milliseconds limit) {
  const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
  // Selects only the current test: suite Store and test Writes give --gtest_filter=Store.Writes.
  const std::string filter = std::string("--gtest_filter=") + test.test_suite_name() + "." + test.name();
  ::testing::AssertionResult passed = RunForkedUnblocked(
      [&] {
        // The environment changes only in the forked child, so the test process keeps its own.
        // SUDO_UID and SUDO_GID both take the desktop user's number, and PKEXEC_UID is always
        // removed.
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        unsetenv("PKEXEC_UID");
        if (desktop_user) {
          setenv("SUDO_UID", std::to_string(*desktop_user).c_str(), 1);
          setenv("SUDO_GID", std::to_string(*desktop_user).c_str(), 1);
        } else {
          unsetenv("SUDO_UID");
          unsetenv("SUDO_GID");
        }
        // Sharding and output variables are cleared so the rerun neither drops its one test to
        // another shard nor writes over the parent's report.
        for (const char* gtest : {"GTEST_OUTPUT", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"}) unsetenv(gtest);
        char self[] = "/proc/self/exe";
        char* const argv[] = {self, const_cast<char*>(filter.c_str()), nullptr};
        execv(self, argv);
        // Reached only if execv fails; the child then exits with 1.
        return false;
      },
      limit);
  if (!passed) passed << "; the output of that run of the test is above";
  return passed;
}

int RunForkedTogether(int count, const std::function<bool(int)>& body) {
  // The children start when the pipe's last writer, this process, closes it.
  int go[2];
  // If the pipe cannot be made, every child counts as failed.
  if (pipe(go) != 0) return count;
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      char byte;
      while (read(go[0], &byte, 1) < 0 && errno == EINTR) continue;
      bool done = false;
      try {
        // An exception counts as failure instead of unwinding through the test's code inside the
        // child.
        done = body(i);
      } catch (...) {
      }
      _exit(done ? 0 : 1);
    }
    if (pid > 0) children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  // Failed forks count as failures, and so does each child that did not exit with 0. With 4
  // children, one failed fork and one exit of 1, the result is 2.
  int failed = count - static_cast<int>(children.size());
  for (pid_t pid : children) {
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) continue;
    if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed;
}

std::string RunForked(const std::function<std::string()>& body, std::optional<uid_t> uid) {
  int fds[2];
  if (pipe(fds) != 0) return "child failed";
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return "child failed";
  }
  if (pid == 0) {
    close(fds[0]);
    // Switches group and user to uid before running body; exit code 2 means the switch failed.
    if (uid && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(2);
    const std::string out = body();
    // The parent reads until end of file, which comes when the child exits and its write end
    // closes. body's text is returned only if the child exits with 0; otherwise the result is
    // "child failed".
    _exit(write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) continue;
  if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

}  // namespace testing_support
