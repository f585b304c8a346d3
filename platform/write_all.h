// Writing a whole buffer: the loop every writer of files and sockets
// needs, written once.  A call interrupted by a signal is repeated and a
// short write goes on where it stopped; a call that fails or writes nothing
// ends it.  Not for signal handlers (the crash logger has its own).
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace platform {

struct [[nodiscard]] WriteOutcome {
  bool ok = true;
  int error = 0;       // errno of the failing call; 0 when a call wrote nothing
  size_t written = 0;  // bytes written before the end
  explicit operator bool() const { return ok; }
};

// write(2) until all `size` bytes of `data` are written to `fd`.
WriteOutcome WriteAll(int fd, const void* data, size_t size);
// pwrite(2) of `data` at `offset` and on.
WriteOutcome WriteAllAt(int fd, const void* data, size_t size, off_t offset);
// Through `write_some(bytes, count, done)`: one call that writes at most
// `count` bytes from `bytes` (`done` already written before them) and
// returns how many, or -1 with errno set.  For writers behind a test hook
// or a socket.
WriteOutcome WriteAllWith(const void* data, size_t size,
                          const std::function<ssize_t(const char*, size_t, size_t)>& write_some);

}  // namespace platform
