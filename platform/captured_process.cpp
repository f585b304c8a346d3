/*
 * Runs a child program with its output sent into a pipe and lets the caller poll that pipe without
 * blocking. Start converts the arguments to wide strings, spawns the child in a new process group
 * and keeps the pipe's read end. ReadReady, WaitForExit and Kill only act after a successful
 * start; the destructor kills the child and closes the pipe.
 */
#include "platform/captured_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {

CapturedProcess::~CapturedProcess() {
  Kill();
  if (read_fd_ >= 0) close(read_fd_);
}

uint32_t CapturedProcess::Start(const std::string& host_program,
                                const std::vector<std::string>& args) {
  // Checked before the pipe is made, so a rejected call creates no descriptors.
  if (started_ || host_program.empty() || host_program[0] != '/') return kErrorInvalidParameter;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ErrnoToWin32(errno);
  std::vector<std::wstring> wide_args;
  wide_args.reserve(args.size());
  for (const auto& a : args) wide_args.push_back(Utf8ToWide(a));
  SpawnOptions options;
  options.new_process_group = true;
  options.output_fd = fds[1];
  const uint32_t rc = StartProcess(Utf8ToWide(host_program), wide_args, options, &process_);
  // The parent closes its write end whether or not the spawn worked; otherwise the read end would
  // never see end-of-file after the child exits.
  close(fds[1]);
  if (rc != kErrorSuccess) {
    close(fds[0]);
    return rc;
  }
  // Set only on success, so a failed Start can be called again.
  started_ = true;
  read_fd_ = fds[0];
  return kErrorSuccess;
}

bool CapturedProcess::WaitForExit(std::chrono::milliseconds wait) {
  return started_ && process_.Wait(wait) == WaitResult::kExited;
}

std::string CapturedProcess::ReadReady(size_t max) {
  if (read_fd_ < 0 || max == 0) return {};
  pollfd pfd{read_fd_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&pfd, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // POLLHUP counts as ready so that read can return 0 at the end of the output, which yields an
  // empty string.
  if (ready <= 0 || !(pfd.revents & (POLLIN | POLLHUP))) return {};
  std::string chunk(max, '\0');
  ssize_t n;
  do {
    n = read(read_fd_, chunk.data(), max);
  } while (n < 0 && errno == EINTR);
  // Zero bytes means end-of-output and a negative count an error; both give an empty string.
  if (n <= 0) return {};
  chunk.resize(static_cast<size_t>(n));
  return chunk;
}

void CapturedProcess::Kill() {
  // A zero time-out: an ended child is only reaped, a running one (with its
  // group) is killed and reaped.
  if (started_) process_.WaitOrKill(std::chrono::milliseconds(0));
}

}  // namespace platform
