#include "support/ipc_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/prefix_fixture.h"

extern char** environ;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

int ElapsedMs(Clock::time_point start) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

IpcPeer::IpcPeer(std::vector<std::string> args, std::string program) {
  static std::atomic<int> counter{0};
  bool listen = false;
  for (const auto& a : args) listen = listen || a == "--listen";
  if (listen) {
    ready_file_ = "/tmp/ipc_peer_ready." + std::to_string(getpid()) + "." + std::to_string(counter++);
    unlink(ready_file_.c_str());
    args.push_back("--ready");
    args.push_back(ready_file_);
  }
  if (program.empty()) program = BuiltProgram("tools/ipc_peer/ipc_peer");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    pid_ = -1;
    close(pipe_fds[0]);
    return;
  }
  out_fd_ = pipe_fds[0];
}

IpcPeer::~IpcPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (!ready_file_.empty()) unlink(ready_file_.c_str());
}

bool IpcPeer::WaitReady(int timeout_ms) {
  const auto start = Clock::now();
  struct stat st {};
  while (ElapsedMs(start) < timeout_ms) {
    if (!ready_file_.empty() && stat(ready_file_.c_str(), &st) == 0) return true;
    if (pid_ <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::optional<nlohmann::json> IpcPeer::NextLine(int timeout_ms) {
  const auto start = Clock::now();
  for (;;) {
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      try {
        return nlohmann::json::parse(line);
      } catch (const std::exception&) {
        return nlohmann::json{{"unparsed", line}};
      }
    }
    if (out_fd_ < 0) return std::nullopt;
    const int left = timeout_ms - ElapsedMs(start);
    if (left <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof(buf));
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      continue;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

int IpcPeer::Wait(int timeout_ms) {
  if (pid_ <= 0) return exit_code_;
  const auto start = Clock::now();
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (ElapsedMs(start) > timeout_ms) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return exit_code_ = -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_code_;
}

std::vector<nlohmann::json> RunIpcPeer(const std::vector<std::string>& args, int* exit_code, int timeout_ms) {
  IpcPeer peer(args);
  std::vector<nlohmann::json> lines;
  const auto start = Clock::now();
  while (auto line = peer.NextLine(std::max(1, timeout_ms - ElapsedMs(start)))) lines.push_back(*line);
  const int code = peer.Wait(std::max(1, timeout_ms - ElapsedMs(start)));
  if (exit_code) *exit_code = code;
  return lines;
}

}  // namespace testing_support
