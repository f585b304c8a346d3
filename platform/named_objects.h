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
// bytes.  Every object, of any kind, is a shared-memory file of that name
// (/dev/shm/<name>).
//
// The desktop user owns these files and can write every byte of them, shrink
// them and replace them.  So mutexes and semaphores are our own, made of
// plain numbers (no libc object lives in shared memory), every number read
// from a file is checked before use, every wait is bounded by its deadline
// (waits sleep in slices of 100 ms and look again), and every mapping is
// recorded among the guarded mappings (guarded_mappings.h): a file shrunk
// under it breaks the handle instead of killing the process.
//
// Lifetime, as Windows sees it: a name exists while a live process holds it.
// Every handle has its own descriptor and holds two open-file-description
// read locks on it: byte 0 (holding) and byte 1 + its process id (proof of
// life, which the mutex asks about its owner).  The kernel drops them when
// the handle closes or the process dies.  A file whose byte 0 nobody holds
// is stale: the next creator or opener removes it (after taking the write
// lock and checking that the name still denotes that file), so a name whose
// last holder died is free again.  The last holder to close a handle removes
// the file as well, and at exit the process removes the names of the
// objects it still holds alone (those kept until the process ends), so a
// normal exit leaves nothing.
//
// Publication: a new object is made under a temporary name, sized,
// initialised and locked, then published with link(), so no opener ever sees
// it empty or uninitialised; link() never replaces a name, and only the
// holder of a stale file's write lock unlinks it, so two creators racing for
// one name end up sharing one object.  The temporary name is
//   "/pel-" + PrefixHash() + ".new." + creator's pid + "." + 16 hex digits
// of 64 bits from getrandom, made with O_EXCL: every account can write
// /dev/shm, so a file already at a drawn name is never used and another
// name is drawn, 8 draws at most before the creation fails with
// kErrorFileExists.  The temporary file of a creator that died before
// publishing is removed by a later creator of the prefix: a process lists
// /dev/shm for such files once per prefix, before its first creation, never
// at every creation (every account can fill that folder).  A handle maps
// its object from its own descriptor and never opens the name again.
//
// Objects are created 0600 and, when the administrator creates them for a
// desktop user who is not root, owned by that user.
//
// All functions may be called from any thread.  A mutex or semaphore handle
// may be used by several threads at once (Close excepted); a shared-memory
// handle by one thread at a time.  Every wait has a bound unless the caller
// passes kInfinite.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// What every handle has: the object's descriptor, which holds the handle's
// two locks, and the view mapped from it, recorded among the guarded
// mappings.  Move-only; Close (and the destructor) unmaps and closes, and
// the last holder removes the name.
class NamedObjectFile {
 public:
  NamedObjectFile() = default;
  ~NamedObjectFile() { Close(); }
  NamedObjectFile(NamedObjectFile&& other) noexcept { *this = std::move(other); }
  NamedObjectFile& operator=(NamedObjectFile&& other) noexcept;
  NamedObjectFile(const NamedObjectFile&) = delete;
  NamedObjectFile& operator=(const NamedObjectFile&) = delete;

  // Maps `size` bytes (0: the whole file) of the object behind the holder
  // descriptor `fd` once its creator has sized it, refusing a file of fewer
  // than `min_size` bytes (kErrorInvalidParameter).  Takes `fd` over, also
  // on failure (then closed).
  uint32_t Attach(int fd, std::string path, size_t size, size_t min_size);
  void Close();
  // Forgets the descriptor and the view without closing them: they stay
  // until the process ends.
  void Keep();
  // True once the file was shrunk under the view: every operation then fails.
  bool broken() const;

  int fd() const { return fd_; }
  void* data() const { return data_; }
  size_t size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
  std::string path_;
  int guard_ = -1;
};

// A mapping of named shared memory.  Move-only; the destructor closes.
class SharedMemory {
 public:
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
  // True when a Create or Open of `name` with `size` bytes would now find a
  // file there and refuse it for as long as it stays: one shorter than
  // `size` that some handle holds (shrunk under its holders' mappings, or
  // planted short), or anything that is not a regular file.  A short file
  // that nobody holds is stale, and is not refused: the next creator
  // replaces it.  Opens the name without taking a lock, prints nothing.
  static bool Refused(std::string_view name, size_t size);
  // True once the object was shrunk under the mapping: its pages read as
  // zeros from the fault on, and nothing read from it may be trusted.
  bool broken() const { return file_.broken(); }

  bool valid() const { return file_.data() != nullptr; }
  void* data() const { return file_.data(); }
  // The mapped size: the requested size rounded up to whole pages.
  size_t size() const { return file_.size(); }

 private:
  uint32_t Finish(int err, int fd, const std::string& path, size_t size);

  NamedObjectFile file_;
  bool mapping_failed_ = false;
};

// The process's own record of a mutex it has open (one per object file,
// shared by all its handles): which thread owns it and how often.
struct MutexRecord;

// A named mutex as Windows has it: recursive for its owner thread, also
// through another handle to the same object; when the owner ends (thread or
// process) the next locker gets kWaitAbandoned and owns it.  64 bytes of
// plain numbers: +0 the 64-bit owner word (thread id in bits 0-30, bit 31
// while someone waits, process id in bits 32-63, 0 when free), changed only
// by compare-and-swap; +8 the recursion count, for information.  Move-only.
class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex() { Close(); }
  NamedMutex(NamedMutex&& other) noexcept { *this = std::move(other); }
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // CreateMutex: creates or opens.  `initially_owned` takes ownership only
  // when this call made the mutex, as Windows does.
  uint32_t Create(std::string_view name, bool initially_owned, bool* already_existed = nullptr);
  // OpenMutex: kErrorFileNotFound when no live process holds the name.
  uint32_t Open(std::string_view name);
  // WaitForSingleObject: kWaitObject0, kWaitAbandoned (owned now; the
  // previous owner ended), kWaitTimeout or kWaitFailed (with *error set).
  // Blocks at most `timeout_ms` unless kInfinite.
  uint32_t Lock(uint32_t timeout_ms, uint32_t* error = nullptr);
  // ReleaseMutex: kErrorSuccess, or kErrorNotOwner when the calling thread
  // does not own it (or the word no longer names it).
  uint32_t Unlock();
  // Closing a mutex that a thread of this process still owns keeps its
  // descriptor and mapping until exit, so that its owner stays provably
  // alive; it is abandoned when the owner ends.
  void Close();
  bool valid() const { return file_.data() != nullptr; }
  // True once the file was shrunk under the mapping: every Lock fails.
  bool broken() const { return file_.broken(); }
  // SharedMemory::Refused for a mutex named `name`.
  static bool Refused(std::string_view name);

 private:
  NamedObjectFile file_;
  std::shared_ptr<MutexRecord> record_;
};

// A named counting semaphore: 64 bytes of plain numbers, +0 the 32-bit count
// (the futex word), +4 the 32-bit number of waiters.  Its maximum lives in
// the process, as given to Create or Open.  Move-only.
class NamedSemaphore {
 public:
  static constexpr uint32_t kMaxCount = 0x7FFFFFFF;

  // CreateSemaphore: creates with `initial` or opens the live one.
  // kErrorInvalidParameter when `maximum` is 0 or above kMaxCount, or
  // `initial` above it.
  uint32_t Create(std::string_view name, uint32_t initial, bool* already_existed = nullptr,
                  uint32_t maximum = kMaxCount);
  // OpenSemaphore: kErrorFileNotFound when no live process holds the name.
  uint32_t Open(std::string_view name, uint32_t maximum = kMaxCount);
  // kWaitObject0 (one count taken), kWaitTimeout or kWaitFailed.
  uint32_t Wait(uint32_t timeout_ms, uint32_t* error = nullptr);
  // ReleaseSemaphore by `count`: kErrorSuccess, kErrorTooManyPosts (the
  // count would pass the maximum; nothing is added), kErrorInvalidParameter
  // (count 0) or kErrorInvalidHandle.
  uint32_t Release(uint32_t count);
  void Close() { file_.Close(); }
  bool valid() const { return file_.data() != nullptr; }
  // True once the file was shrunk under the mapping: every Wait fails.
  bool broken() const { return file_.broken(); }
  // SharedMemory::Refused for a semaphore named `name`.
  static bool Refused(std::string_view name);

 private:
  NamedObjectFile file_;
  uint32_t maximum_ = kMaxCount;
};

// Arranges, once, that at exit the names of the objects this process still
// holds and no other process holds are removed (as Windows destroys an
// object with its last handle); the mappings stay usable until the end.
// Every Create and Open calls it; a module with exit work of its own on
// named objects calls it before registering that work with atexit, so that
// its work runs first.
void ArrangeNameRemovalAtExit();

// Tests only: the random parts of the next temporary names are `draws`, in
// order, and then again 64 bits from getrandom; an empty list forgets the
// draws left.  Any thread.
void SetTemporaryNameDrawsForTesting(std::vector<uint64_t> draws);

// Tests only: how often this process has listed /dev/shm for the temporary
// files of dead creators.  Any thread.
size_t TemporaryListingsForTesting();

}  // namespace platform
