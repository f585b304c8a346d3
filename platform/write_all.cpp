/*
 * Drives a single-write callback until the whole buffer is written; WriteAll and WriteAllAt only
 * adapt write and pwrite to it, and the bytes already written let pwrite advance its position.
 */
#include "platform/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

WriteOutcome WriteAllWith(const void* data, size_t size,
                          const std::function<ssize_t(const char*, size_t, size_t)>& write_some) {
  const auto* bytes = static_cast<const char*>(data);
  WriteOutcome outcome;
  while (outcome.written < size) {
    const ssize_t n = write_some(bytes + outcome.written, size - outcome.written, outcome.written);
    // A signal interruption retries the same remaining span, and errno is read right after the
    // call.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      outcome.ok = false;
      // A zero return ends the loop rather than spinning, reported with error 0.
      outcome.error = n < 0 ? errno : 0;
      break;
    }
    outcome.written += static_cast<size_t>(n);
  }
  return outcome;
}

WriteOutcome WriteAll(int fd, const void* data, size_t size) {
  return WriteAllWith(data, size, [fd](const char* bytes, size_t count, size_t) {
    return write(fd, bytes, count);
  });
}

WriteOutcome WriteAllAt(int fd, const void* data, size_t size, off_t offset) {
  return WriteAllWith(data, size, [fd, offset](const char* bytes, size_t count, size_t done) {
    // Example: offset 100 with 40 bytes done writes at 140.
    return pwrite(fd, bytes, count, offset + static_cast<off_t>(done));
  });
}

}  // namespace platform
