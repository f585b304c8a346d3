/*
 * Reports the caller's kernel ids and probes whether a process id is live.
 */
#include "platform/thread.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

uint32_t CurrentThreadId() { return static_cast<uint32_t>(gettid()); }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

bool ProcessExists(uint32_t pid) {
  if (pid == 0) return false;
  // Signal 0 only checks for the process. EPERM means it exists but belongs to another user.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace platform
