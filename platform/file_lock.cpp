/*
 * Wraps one descriptor of a lock file. Open must succeed before either lock call, since both
 * return false on a closed object. A move hands the descriptor over and leaves the source at -1,
 * and Close or the destructor releases any lock along with the descriptor.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/folder_reader.h"
#include "platform/lock_wait_budget.h"
#include "platform/win_error.h"

namespace platform {

FileLock::~FileLock() { Close(); }

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

uint32_t FileLock::Open(const std::string& host_path) {
  Close();
  fd_ = OpenRegularDescriptor(host_path, O_RDWR | O_CREAT, 0600);
  return fd_ >= 0 ? kErrorSuccess : ErrnoToWin32(errno);
}

bool FileLock::TryLockExclusive() {
  if (fd_ < 0) return false;
  int rc;
  // EINTR is retried; any other failure, such as another holder's lock, gives false.
  do rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool FileLock::LockShared(uint32_t wait_ms) {
  if (fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (true) {
    if (::flock(fd_, LOCK_SH | LOCK_NB) == 0) return true;
    // Other errors end the wait at once; EINTR and EWOULDBLOCK retry until the deadline.
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto slice = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10));
    // Polls in slices of at most 10 ms, so wait_ms 25 sleeps 10, 10 and then 5 ms. A zero sleep
    // from SleepForLock ends the wait.
    if (SleepForLock(std::chrono::duration_cast<std::chrono::microseconds>(slice)).count() == 0) return false;
  }
}

void FileLock::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace platform
