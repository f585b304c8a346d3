/*
 * Forks and execs test programs. RunProgram captures the child's combined stdout and stderr
 * through a pipe under a deadline, while BackgroundProgram leaves a child running until Kill or
 * destruction. Both go through ExecChild, which sets the extra environment variables only in the
 * child and exits with 127 if execv fails.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace testing_support {
namespace {

std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

[[noreturn]] void ExecChild(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env) {
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  auto argv = Argv(program, args);
  execv(program.c_str(), argv.data());
  _exit(127);
}

}  // namespace

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout) {
  ProgramResult result;
  int fds[2];
  // O_CLOEXEC keeps the pipe ends from leaking into the executed program; the dup2 copies onto
  // descriptors 1 and 2 below do not carry that flag, so they survive the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // Giving the child its own process group lets kill(-pid) below reach any processes it starts
    // as well.
    setpgid(0, 0);
    ExecChild(program, args, env);
  }
  // The parent closes its write end so that read reports end of file once the child and its
  // descendants have closed theirs.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Polls in slices of at most 200 ms so that the deadline is rechecked regularly; for example,
    // with 50 ms left it waits only 50 ms.
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (r > 0) {
      ssize_t n = read(fds[0], buf, sizeof(buf));
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
        continue;
      }
      break;  // EOF: every writer closed
    }
  }
  close(fds[0]);
  int status = 0;
  // Output closed; the child may still be ending (or a grandchild kept the pipe).
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    // The same deadline covers waiting for the exit, so a child that closed its output but keeps
    // running is still killed.
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // exit_code stays at -1 after a timeout or when a signal ended the child.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

BackgroundProgram::BackgroundProgram(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env) {
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    ExecChild(program, args, env);
  }
}

BackgroundProgram::~BackgroundProgram() {
  if (pid_ > 0) Kill(SIGKILL);
}

void BackgroundProgram::Kill(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool BackgroundProgram::WaitForFile(const std::string& path,
                                    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  struct stat st{};
  while (std::chrono::steady_clock::now() < deadline) {
    if (stat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testing_support
