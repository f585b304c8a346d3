#include "platform/captured_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/win_error.h"

extern char** environ;

namespace platform {

CapturedProcess::~CapturedProcess() {
  if (pid_ > 0 && !reaped_) Kill();
  if (read_fd_ >= 0) close(read_fd_);
}

uint32_t CapturedProcess::Start(const std::string& host_program,
                                const std::vector<std::string>& args) {
  if (pid_ > 0 || host_program.empty() || host_program[0] != '/') return kErrorInvalidParameter;
  struct stat st{};
  if (stat(host_program.c_str(), &st) != 0) return ErrnoToWin32(errno);
  if (!S_ISREG(st.st_mode) || access(host_program.c_str(), X_OK) != 0) return kErrorAccessDenied;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ErrnoToWin32(errno);
  std::vector<std::string> items{host_program};
  items.insert(items.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& item : items) argv.push_back(item.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, host_program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return rc == ENOEXEC ? kErrorBadExeFormat : ErrnoToWin32(rc);
  }
  pid_ = pid;
  reaped_ = false;
  read_fd_ = fds[0];
  return kErrorSuccess;
}

bool CapturedProcess::WaitForExit(std::chrono::milliseconds wait) {
  if (pid_ <= 0) return false;
  if (reaped_) return true;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(5)));
  }
}

std::string CapturedProcess::ReadReady(size_t max) {
  if (read_fd_ < 0 || max == 0) return {};
  pollfd pfd{read_fd_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&pfd, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || !(pfd.revents & (POLLIN | POLLHUP))) return {};
  std::string chunk(max, '\0');
  ssize_t n;
  do {
    n = read(read_fd_, chunk.data(), max);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  chunk.resize(static_cast<size_t>(n));
  return chunk;
}

void CapturedProcess::Kill() {
  if (pid_ <= 0 || reaped_) return;
  kill(-pid_, SIGKILL);  // the child leads its group
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace platform
