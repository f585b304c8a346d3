// Named kernel objects: shared memory, mutexes and semaphores with Windows
// names, shared by every process of one prefix.
//
// Names.  A Windows object name maps to one POSIX name that any peer can
// compute:
//   "/pel-" + PrefixHash() + "-" + ("g" | "l" + desktop uid) + "-" + rest
// "Global\" selects "g"; "Local\" or no prefix selects "l<uid>" with the
// desktop user's id (also in an administrator run).  In the rest every
// character outside A-Za-z0-9._- becomes "_"; when that is longer than 200
// characters the rest is replaced by the lower-case hex MD5 of its UTF-8
// bytes.  Shared memory lives at that name (shm_open, /dev/shm/<name>), a
// semaphore at the same name (sem_open, /dev/shm/sem.<name>), a mutex is a
// robust process-shared pthread mutex at offset 0 of a 64-byte shared-memory
// object of that name.
//
// Lifetime, as Windows sees it: a name exists while a live process holds it.
// Every holder keeps an open-file-description read lock (F_OFD_SETLK on byte
// 0) on the object's file; the kernel drops it when the holder closes the
// object or dies.  A file whose lock nobody holds is stale: the next creator
// or opener removes it (after taking the write lock and checking that the
// name still denotes that file), so a name whose last holder died is free
// again.  The last holder to close a handle removes the file as well, and at
// exit the process removes the names of the objects it still holds alone
// (those kept until the process ends), so a normal exit leaves nothing.
//
// Publication: a new object is made under a temporary name, sized,
// initialised and locked, then published with link(), so no opener ever sees
// it empty or uninitialised; link() never replaces a name, and only the
// holder of a stale file's write lock unlinks it, so two creators racing for
// one name end up sharing one object.
//
// Objects are created 0600 and, when the administrator creates them for a
// desktop user who is not root, owned by that user.
//
// All functions may be called from any thread; one handle object is used by
// one thread at a time.  Every wait has a bound unless the caller passes
// kInfinite.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win_error.h"

namespace platform {

constexpr uint32_t kInfinite = 0xFFFFFFFF;
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitAbandoned = 0x80;
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
constexpr uint32_t kErrorNotOwner = 288;
constexpr uint32_t kErrorTooManyPosts = 298;

// The POSIX name of a Windows object name (UTF-8), with its leading slash.
std::string NamedObjectPosixName(std::string_view windows_name);

// A mapping of named shared memory.  Move-only; the destructor closes.
class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory();
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Creates the object with `size` bytes (zero-filled) or opens the live one
  // of that name; *already_existed tells which (ERROR_ALREADY_EXISTS).  An
  // existing object smaller than `size` is waited for briefly (its creator
  // may still be sizing it) and then refused with kErrorInvalidParameter.
  // Returns kErrorSuccess, kErrorAccessDenied, kErrorInvalidParameter
  // (size 0), kErrorTimeout or another mapped errno.  Closes what the handle
  // held first.
  uint32_t Create(std::string_view name, size_t size, bool* already_existed = nullptr);
  // Opens the live object of that name: kErrorFileNotFound when no live
  // process holds it.  `size` 0 maps the whole object.
  uint32_t Open(std::string_view name, size_t size = 0);
  // Unmaps and closes; the last holder removes the name.  Safe when empty.
  void Close();
  // For a mapping kept until the process ends: when no other process holds
  // the object, removes its name now (the mapping stays usable), so that an
  // exiting process leaves nothing behind.
  void ReleaseNameIfLast();
  // True when another handle (of any process) holds the object too.
  bool HeldByOthers() const;
  // True when the last Create or Open found or made the object but could
  // not map it (too small for the size asked, or mmap failed).
  bool mapping_failed() const { return mapping_failed_; }

  bool valid() const { return data_ != nullptr; }
  void* data() const { return data_; }
  // The mapped size: the requested size rounded up to whole pages.
  size_t size() const { return size_; }

 private:
  uint32_t Map(int fd, size_t size);

  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
  std::string path_;
  bool mapping_failed_ = false;
};

// A named mutex as Windows has it: recursive for its owner thread; when the
// owner dies (thread or process) the next locker gets kWaitAbandoned and owns
// it.  Move-only.
class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // CreateMutex: creates or opens.  `initially_owned` takes ownership only
  // when this call made the mutex, as Windows does.
  uint32_t Create(std::string_view name, bool initially_owned, bool* already_existed = nullptr);
  // OpenMutex: kErrorFileNotFound when no live process holds the name.
  uint32_t Open(std::string_view name);
  // WaitForSingleObject: kWaitObject0, kWaitAbandoned (owned now; the
  // previous owner died), kWaitTimeout or kWaitFailed (with *error set).
  // Blocks at most `timeout_ms` unless kInfinite.
  uint32_t Lock(uint32_t timeout_ms, uint32_t* error = nullptr);
  // ReleaseMutex: kErrorSuccess, or kErrorNotOwner when the calling thread
  // does not own it.
  uint32_t Unlock();
  // Closing a mutex that this process still holds locked keeps its memory
  // mapped until exit (the thread's robust list points into it).
  void Close();
  bool valid() const { return mutex_ != nullptr; }

 private:
  int fd_ = -1;
  void* mutex_ = nullptr;
  std::string path_;
  uint32_t held_ = 0;  // locks taken through this handle and not released
};

// A named counting semaphore, maximum 0x7FFFFFFF.  Move-only.
class NamedSemaphore {
 public:
  NamedSemaphore() = default;
  ~NamedSemaphore();
  NamedSemaphore(NamedSemaphore&& other) noexcept;
  NamedSemaphore& operator=(NamedSemaphore&& other) noexcept;
  NamedSemaphore(const NamedSemaphore&) = delete;
  NamedSemaphore& operator=(const NamedSemaphore&) = delete;

  // CreateSemaphore: creates with `initial` or opens the live one.
  uint32_t Create(std::string_view name, uint32_t initial, bool* already_existed = nullptr);
  // OpenSemaphore: kErrorFileNotFound when no live process holds the name.
  uint32_t Open(std::string_view name);
  // kWaitObject0 (one count taken), kWaitTimeout or kWaitFailed.
  uint32_t Wait(uint32_t timeout_ms, uint32_t* error = nullptr);
  // ReleaseSemaphore by `count`: kErrorSuccess or kErrorTooManyPosts.
  uint32_t Release(uint32_t count);
  void Close();
  bool valid() const { return sem_ != nullptr; }

 private:
  // Opens the semaphore behind a holder descriptor; closes it on failure.
  uint32_t Attach(int fd, const std::string& path, std::string_view name);

  int fd_ = -1;
  void* sem_ = nullptr;  // sem_t*
  std::string path_;
};

// Arranges, once, that at exit the names of the objects this process still
// holds and no other process holds are removed (as Windows destroys an
// object with its last handle); the mappings stay usable until the end.
// Every Create and Open calls it; a module with exit work of its own on
// named objects calls it before registering that work with atexit, so that
// its work runs first.
void ArrangeNameRemovalAtExit();

// Removes the objects of the current prefix that no live process holds (left
// by processes that were killed), and temporary files of creators that died
// before publishing.
void SweepStaleNamedObjects();

}  // namespace platform
