// A console program started hidden with its output captured: the stand-in
// for CreateProcess with an anonymous pipe as standard output and standard
// error and PeekNamedPipe/ReadFile on the read end.
//
// The child is started through StartProcess (platform/process.h): the
// program at an absolute host path with an argument vector (no shell),
// standard input from /dev/null, standard output and standard error both
// into one pipe, as the leader of its own process group, so that Kill
// reaches everything it started.  An object owns one child and one pipe; it
// is used by one thread.  Nothing here logs or throws.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"

namespace platform {

class CapturedProcess {
 public:
  CapturedProcess() = default;
  // Kills a child that still runs (and its group), reaps it, closes the pipe.
  ~CapturedProcess();
  CapturedProcess(const CapturedProcess&) = delete;
  CapturedProcess& operator=(const CapturedProcess&) = delete;

  // Starts `host_program` (an absolute host path to an executable file)
  // with `args` after argv[0].  0, or the Win32 code: kErrorFileNotFound,
  // kErrorAccessDenied (not an executable regular file), kErrorBadExeFormat,
  // kErrorInvalidParameter (already started or a relative path).
  uint32_t Start(const std::string& host_program, const std::vector<std::string>& args);

  // Blocks up to `wait` for the child to end; true once it has ended (it is
  // then reaped).  False when it still runs or was never started.
  bool WaitForExit(std::chrono::milliseconds wait);

  // The bytes ready in the pipe now, at most `max`, without blocking.  Empty
  // when none are ready, at the end of the output, or on an error.
  std::string ReadReady(size_t max);

  // SIGKILL to the child's process group, then reaps the child.
  void Kill();

 private:
  ProcessHandle process_;
  bool started_ = false;
  int read_fd_ = -1;
};

}  // namespace platform
