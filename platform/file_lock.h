// Advisory locks on a lock file, shared between processes (flock).  A lock
// belongs to the open file and ends when the holder closes it or dies, so a
// lock never outlives its process.
//
// Move-only; the destructor closes (releasing any lock).  One object is used
// by one thread at a time.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens `host_path`, creating it (0600) when missing; never follows a
  // symbolic link, and refuses anything but a regular file (a FIFO, a
  // device) without blocking on it.  0 or a Win32 error code.
  uint32_t Open(const std::string& host_path);
  // Takes the exclusive lock without waiting: true when no other holder has
  // any lock on the file.
  bool TryLockExclusive();
  // Takes (or turns an exclusive lock into) the shared lock, waiting at most
  // `wait_ms` while another holder keeps it exclusive.  In an administrator
  // run the wait draws on the run's budget for waits on others' locks
  // (lock_wait_budget.h): false at once when it is spent.
  bool LockShared(uint32_t wait_ms);
  // Releases the lock and closes the file.
  void Close();

  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace platform
