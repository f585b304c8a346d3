/*
 * Marks descriptors close-on-exec with one close_range call, and falls back to closing them one by
 * one.
 */
#include "platform/exec_descriptors.h"

#include <sys/resource.h>
#include <unistd.h>

namespace platform {

void CloseOnExecFrom(int first, int keep) {
  if (close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit limit {};
  // Without a finite soft limit, the fallback loop stops below 1 << 20 descriptors.
  const rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? limit.rlim_cur
                         : 1 << 20;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < top; ++fd) {
    if (static_cast<int>(fd) != keep) close(static_cast<int>(fd));
  }
}

}  // namespace platform
