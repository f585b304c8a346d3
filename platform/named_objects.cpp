#include "platform/named_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/digest.h"
#include "platform/guarded_mappings.h"
#include "platform/log_sink.h"
#include "platform/prefix.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kShmDir[] = "/dev/shm";
constexpr size_t kMaxRestLength = 200;
// A mutex or a semaphore: 64 bytes.
constexpr size_t kObjectSize = 64;
// Bound of the retry loops that wait for a racing creator or remover.
constexpr auto kRaceBound = std::chrono::milliseconds(2000);
// How long an opener waits for a creator to size an object.
constexpr auto kSizeWait = std::chrono::milliseconds(200);
// Every sleep on a futex lasts at most this long, then the sleeper looks again.
constexpr auto kSlice = std::chrono::milliseconds(100);
// At most this many sleepers are woken by one release.
constexpr uint32_t kMaxWake = 64;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the futex word is the owner word's low half");

bool IsNameChar(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
         c == L'.' || c == L'_' || c == L'-';
}

// ---- Process and thread ids, without a system call once known -------------

pid_t g_pid = 0;
thread_local pid_t t_tid = 0;

struct Records;
Records* NewRecords();
std::atomic<Records*> g_records{nullptr};

void ForgetIdsInChild() {
  // The forking thread is the child's only thread; the parent's records
  // belong to the parent's handles, which a child does not use.
  g_pid = 0;
  t_tid = 0;
  g_records.store(NewRecords());
}

pid_t CurrentPid() {
  static const int registered = pthread_atfork(nullptr, nullptr, ForgetIdsInChild);
  (void)registered;
  if (g_pid == 0) g_pid = getpid();
  return g_pid;
}

pid_t CurrentTid() {
  if (t_tid == 0) t_tid = static_cast<pid_t>(syscall(SYS_gettid));
  return t_tid;
}

// The largest process or thread id the system gives out.
int64_t PidMax() {
  static const int64_t value = [] {
    int64_t v = 0;
    std::ifstream in("/proc/sys/kernel/pid_max");
    if (!(in >> v) || v <= 0 || v > (1 << 30)) v = 1 << 22;
    return v;
  }();
  return value;
}

// ---- Open-file-description locks -------------------------------------------

int SetOfdLock(int fd, short type, off_t at = 0) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

// The strongest lock that another open file description holds on byte
// `at`: F_UNLCK (nobody), F_RDLCK (holders) or F_WRLCK.  On byte 0, F_UNLCK
// means the object is stale and F_WRLCK that somebody is removing it.
short ProbeOfdLock(int fd, off_t at = 0) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return F_WRLCK;
  return fl.l_type;
}

// Both locks of a handle: holding (byte 0) and proof of life (1 + pid).
int TakeHolderLocks(int fd) {
  const int err = SetOfdLock(fd, F_RDLCK);
  return err != 0 ? err : SetOfdLock(fd, F_RDLCK, 1 + static_cast<off_t>(CurrentPid()));
}

bool SameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  if (fstat(fd, &a) != 0 || lstat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsRegularFile(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Removes `path` when `fd` (open on it) can take the write lock, i.e. no
// other description holds the object, and the name still denotes that file.
void RemoveIfUnheld(int fd, const std::string& path) {
  if (SetOfdLock(fd, F_WRLCK) == 0 && SameFile(fd, path)) unlink(path.c_str());
}

// The holder descriptors this process has open, for the removal of names at
// exit.  A descriptor is listed from the moment it holds its object until
// CloseHeld; one kept until the process ends stays listed.  Entries carry
// the process that opened them: a child forked without exec inherits the
// list, and the descriptors, of its parent and must not remove those.
struct HeldObject {
  std::string path;
  pid_t opener;
};
std::mutex& HeldLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}
std::map<int, HeldObject>& HeldObjects() {
  static auto* held = new std::map<int, HeldObject>();
  return *held;
}

void Track(int fd, const std::string& path) {
  ArrangeNameRemovalAtExit();
  std::lock_guard<std::mutex> lock(HeldLock());
  HeldObjects()[fd] = HeldObject{path, getpid()};
}

void Untrack(int fd) {
  std::lock_guard<std::mutex> lock(HeldLock());
  HeldObjects().erase(fd);
}

// At exit: removes the name of every object that this process holds and no
// other process does, under the same protocol as a creator that finds a
// stale file: the write lock (which nobody else's read lock allows), then a
// check that the name still denotes the file.  Where the process holds one
// object through several descriptors, all but one let go of their read lock
// for the test.  The descriptors and mappings stay, for threads that still
// run; read locks are taken again where the name stays.
void RemoveNamesHeldAlone() {
  std::lock_guard<std::mutex> lock(HeldLock());
  const pid_t self = getpid();
  std::map<std::string, std::vector<int>> by_path;
  for (const auto& [fd, held] : HeldObjects())
    if (held.opener == self) by_path[held.path].push_back(fd);
  for (const auto& [path, fds] : by_path) {
    for (size_t i = 1; i < fds.size(); ++i) SetOfdLock(fds[i], F_UNLCK);
    if (SetOfdLock(fds[0], F_WRLCK) == 0) {
      if (SameFile(fds[0], path)) unlink(path.c_str());
      SetOfdLock(fds[0], F_RDLCK);
    }
    for (size_t i = 1; i < fds.size(); ++i) SetOfdLock(fds[i], F_RDLCK);
  }
}

void Backoff(int attempt) {
  if (attempt < 16) std::this_thread::yield();
  else std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Opens the live object at `path` and takes the holder locks.  Returns 0
// with *out set, ENOENT when missing or stale (a stale file is removed),
// EACCES for something that is not a regular file, or another errno.
int OpenLive(const std::string& path, int* out) {
  const auto deadline = Clock::now() + kRaceBound;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0 && Clock::now() > deadline) return ETIMEDOUT;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno;
    if (!IsRegularFile(fd)) {
      close(fd);
      return EACCES;
    }
    const short held = ProbeOfdLock(fd);
    if (held == F_UNLCK) {
      RemoveIfUnheld(fd, path);
      close(fd);
      return ENOENT;
    }
    if (held == F_RDLCK && TakeHolderLocks(fd) == 0 && SameFile(fd, path)) {
      Track(fd, path);
      *out = fd;
      return 0;
    }
    // Being removed, or replaced between open and lock: look again.
    close(fd);
    Backoff(attempt);
  }
}

void GiveToDesktopUser(int fd) {
  if (geteuid() != 0) return;
  const DesktopUser& user = GetDesktopUser();
  if (user.uid == 0) return;
  if (fchown(fd, user.uid, user.gid) != 0) {
    // The object stays the administrator's: the desktop user's processes
    // then get access denied, which they report.
  }
}

// ---- Temporary names --------------------------------------------------------

// Every account can write /dev/shm, so a temporary name it can guess is a
// name it can take first: the name ends in 64 random bits, a file already
// at a drawn name is never used, and a creator draws at most this many
// names before the creation fails.
constexpr int kTemporaryDraws = 8;

// The draws a test fixed (SetTemporaryNameDrawsForTesting), taken in order;
// replaced whole, never freed (a creator may still be reading it).
struct FixedDraws {
  std::vector<uint64_t> values;
  std::atomic<size_t> next{0};
};
std::atomic<FixedDraws*> g_fixed_draws{nullptr};

// The random part of the next temporary name: a test's fixed draw while
// one is left, else 64 bits from getrandom.  Returns 0 or the errno.
int DrawTemporaryBits(uint64_t* bits) {
  if (FixedDraws* fixed = g_fixed_draws.load()) {
    const size_t i = fixed->next.fetch_add(1);
    if (i < fixed->values.size()) {
      *bits = fixed->values[i];
      return 0;
    }
  }
  for (;;) {
    const ssize_t got = getrandom(bits, sizeof(*bits), 0);
    if (got == static_cast<ssize_t>(sizeof(*bits))) return 0;
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? errno : EIO;
  }
}

// "/dev/shm/pel-HASH.new.PID." + `bits` as 16 lower-case hex digits.
std::string TempPath(uint64_t bits) {
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(bits));
  return std::string(kShmDir) + "/pel-" + PrefixHash() + ".new." + std::to_string(getpid()) + "." + hex;
}

// Creates a new temporary file of this creator's (O_EXCL, 0600) for the
// object at `object_path`, at a drawn name, drawing again while the name is
// taken, kTemporaryDraws times at most.  Returns 0 with *fd and *path set,
// EEXIST (logged) when every drawn name was taken, or another errno.
int CreateTemporary(const std::string& object_path, int* fd, std::string* path) {
  for (int draw = 0; draw < kTemporaryDraws; ++draw) {
    uint64_t bits = 0;
    const int err = DrawTemporaryBits(&bits);
    if (err != 0) return err;
    *path = TempPath(bits);
    *fd = open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (*fd >= 0) return 0;
    if (errno != EEXIST) return errno;
  }
  PLATFORM_LOG("cannot create {}: the {} temporary names drawn were all taken", object_path, kTemporaryDraws);
  return EEXIST;
}

std::atomic<size_t> g_temporary_listings{0};

// Removes the temporary files of this prefix's creators that died before
// publishing ("pel-HASH.new.PID.BITS" of a PID that is gone).  Every
// account can fill /dev/shm, so the folder is listed once per prefix in a
// process, by its first creation; a creation racing that one goes on
// without waiting for the listing.
void RemoveTemporariesOfDeadCreators() {
  static std::mutex* lock = new std::mutex();
  static auto* listed = new std::set<std::string>();
  const std::string& hash = PrefixHash();
  {
    std::lock_guard<std::mutex> guard(*lock);
    if (!listed->insert(hash).second) return;
  }
  g_temporary_listings.fetch_add(1);
  const std::string temporary = "pel-" + hash + ".new.";
  DIR* dir = opendir(kShmDir);
  if (!dir) return;
  std::vector<std::string> dead;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, temporary.size(), temporary) != 0) continue;
    const long pid = std::strtol(name.c_str() + temporary.size(), nullptr, 10);
    if (pid > 0 && pid <= PidMax() && !ProcessExists(static_cast<uint32_t>(pid))) dead.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : dead) unlink((std::string(kShmDir) + "/" + name).c_str());
}

// Creates the object at `path` (a temporary file sized to `size`, then
// `image` written at its start, then published with link()) or opens the
// live one.  Returns 0 with *out holding a locked descriptor, or an errno.
int CreateOrOpenLive(const std::string& path, size_t size, const void* image, size_t image_size, int* out,
                     bool* existed) {
  const auto deadline = Clock::now() + kRaceBound;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0 && Clock::now() > deadline) return ETIMEDOUT;
    int err = OpenLive(path, out);
    if (err == 0) {
      *existed = true;
      return 0;
    }
    if (err != ENOENT) return err;
    RemoveTemporariesOfDeadCreators();
    std::string tmp;
    int fd = -1;
    err = CreateTemporary(path, &fd, &tmp);
    if (err != 0) return err;
    fchmod(fd, 0600);
    GiveToDesktopUser(fd);
    err = ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
    if (err == 0 && image &&
        pwrite(fd, image, image_size, 0) != static_cast<ssize_t>(image_size))
      err = errno != 0 ? errno : EIO;
    if (err == 0) err = TakeHolderLocks(fd);
    if (err == 0) err = link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
    unlink(tmp.c_str());
    if (err == 0) {
      Track(fd, path);
      *existed = false;
      *out = fd;
      return 0;
    }
    close(fd);
    if (err != EEXIST) return err;
    Backoff(attempt);  // another creator won the name: open theirs
  }
}

// Closes a holder descriptor; the last holder removes the name.
void CloseHeld(int fd, const std::string& path) {
  if (fd < 0) return;
  Untrack(fd);
  RemoveIfUnheld(fd, path);
  close(fd);
}

// Waits briefly until the object behind `fd` has at least `size` bytes.
bool WaitForSize(int fd, size_t size) {
  const auto deadline = Clock::now() + kSizeWait;
  for (;;) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    if (static_cast<size_t>(st.st_size) >= size) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string ShmPath(std::string_view windows_name) {
  return std::string(kShmDir) + NamedObjectPosixName(windows_name);
}

// Whether an open of `path` needing `min_size` bytes would refuse what
// stands there for as long as it stays (see SharedMemory::Refused).
bool RefusedAt(const std::string& path, size_t min_size) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // Nothing there: made anew.  A link or a file this process may not open:
  // every open fails on it the same way.
  if (fd < 0) return errno != ENOENT;
  struct stat st {};
  bool refused = true;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    refused = static_cast<size_t>(st.st_size) < min_size && ProbeOfdLock(fd) == F_RDLCK;
  close(fd);
  return refused;
}

// Creates the mutex or semaphore `name` from the 64-byte `image` or opens
// the live one (`image` null: opens only), and maps it into `file`.
uint32_t OpenObject(std::string_view name, const void* image, NamedObjectFile* file, bool* existed) {
  const std::string path = ShmPath(name);
  int fd = -1;
  bool made_existed = true;
  const int err = image ? CreateOrOpenLive(path, kObjectSize, image, kObjectSize, &fd, &made_existed)
                        : OpenLive(path, &fd);
  if (err != 0) return ErrnoToWin32(err);
  if (existed) *existed = made_existed;
  return file->Attach(fd, path, kObjectSize, kObjectSize);
}

// ---- Futex words -------------------------------------------------------------

template <typename T>
T Load(const T* word) {
  return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

template <typename T>
bool Cas(T* word, T& expected, T desired) {
  return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Sleeps while *word is `value`, at most `for_time` (never FUTEX_PRIVATE:
// the word is shared between processes).
void FutexWait(uint32_t* word, uint32_t value, Clock::duration for_time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(for_time).count();
  if (ns <= 0) return;
  timespec rel{};
  rel.tv_sec = static_cast<time_t>(ns / 1000000000);
  rel.tv_nsec = static_cast<long>(ns % 1000000000);
  syscall(SYS_futex, word, FUTEX_WAIT, value, &rel, nullptr, 0);
}

void FutexWake(uint32_t* word, uint32_t count) {
  syscall(SYS_futex, word, FUTEX_WAKE, static_cast<int>(count), nullptr, nullptr, 0);
}

// The end of a wait of `timeout_ms` started now.
Clock::time_point DeadlineAfter(uint32_t timeout_ms) {
  if (timeout_ms == kInfinite) return Clock::time_point::max();
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

}  // namespace

// ---------------------------------------------------------------------------
// NamedObjectFile

NamedObjectFile& NamedObjectFile::operator=(NamedObjectFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    path_ = std::exchange(other.path_, std::string());
    guard_ = std::exchange(other.guard_, -1);
  }
  return *this;
}

uint32_t NamedObjectFile::Attach(int fd, std::string path, size_t size, size_t min_size) {
  Close();
  uint32_t result = kErrorSuccess;
  if (size == 0) {
    struct stat st {};
    if (fstat(fd, &st) != 0) result = ErrnoToWin32(errno);
    else size = static_cast<size_t>(st.st_size);
    if (result == kErrorSuccess && (size == 0 || size < min_size)) result = kErrorInvalidParameter;
  } else if (!WaitForSize(fd, std::max(size, min_size))) {
    result = kErrorInvalidParameter;
  }
  void* p = MAP_FAILED;
  if (result == kErrorSuccess) {
    p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) result = ErrnoToWin32(errno);
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t mapped = (size + page - 1) / page * page;
  int guard = -1;
  if (result == kErrorSuccess) {
    guard = GuardMapping(p, mapped);
    if (guard < 0) {
      munmap(p, mapped);
      result = kErrorNotEnoughMemory;
    }
  }
  if (result != kErrorSuccess) {
    CloseHeld(fd, path);
    return result;
  }
  fd_ = fd;
  data_ = p;
  size_ = mapped;
  path_ = std::move(path);
  guard_ = guard;
  return kErrorSuccess;
}

void NamedObjectFile::Close() {
  if (data_) {
    UnguardMapping(guard_);
    munmap(data_, size_);
  }
  CloseHeld(fd_, path_);
  Keep();
}

void NamedObjectFile::Keep() {
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
  path_.clear();
  guard_ = -1;
}

bool NamedObjectFile::broken() const { return MappingBroken(guard_); }

std::string NamedObjectPosixName(std::string_view windows_name) {
  std::string space;
  std::string_view rest = windows_name;
  if (rest.substr(0, 7) == "Global\\") {
    space = "g";
    rest.remove_prefix(7);
  } else {
    if (rest.substr(0, 6) == "Local\\") rest.remove_prefix(6);
    space = "l" + std::to_string(GetDesktopUser().uid);
  }
  std::string clean;
  size_t chars = 0;
  for (wchar_t c : Utf8ToWide(rest)) {
    clean.push_back(IsNameChar(c) ? static_cast<char>(c) : '_');
    ++chars;
  }
  if (chars > kMaxRestLength) clean = Md5HexLower(rest);
  return "/pel-" + PrefixHash() + "-" + space + "-" + clean;
}

// ---------------------------------------------------------------------------
// SharedMemory

uint32_t SharedMemory::Finish(int err, int fd, const std::string& path, size_t size) {
  if (err != 0) return ErrnoToWin32(err);
  const uint32_t result = file_.Attach(fd, path, size, 0);
  mapping_failed_ = result != kErrorSuccess;
  return result;
}

uint32_t SharedMemory::Create(std::string_view name, size_t size, bool* already_existed) {
  Close();
  if (size == 0) return kErrorInvalidParameter;
  const std::string path = ShmPath(name);
  int fd = -1;
  bool existed = false;
  const int err = CreateOrOpenLive(path, size, nullptr, 0, &fd, &existed);
  const uint32_t result = Finish(err, fd, path, size);
  if (result == kErrorSuccess && already_existed) *already_existed = existed;
  return result;
}

uint32_t SharedMemory::Open(std::string_view name, size_t size) {
  Close();
  const std::string path = ShmPath(name);
  int fd = -1;
  const int err = OpenLive(path, &fd);
  return Finish(err, fd, path, size);
}

bool SharedMemory::Refused(std::string_view name, size_t size) { return RefusedAt(ShmPath(name), size); }

bool SharedMemory::HeldByOthers() const { return file_.fd() >= 0 && ProbeOfdLock(file_.fd()) != F_UNLCK; }

void SharedMemory::ReleaseNameIfLast() {
  const int fd = file_.fd();
  if (fd < 0) return;
  if (SetOfdLock(fd, F_WRLCK) != 0) return;
  if (SameFile(fd, file_.path())) unlink(file_.path().c_str());
  SetOfdLock(fd, F_RDLCK);
}

void SharedMemory::Close() {
  mapping_failed_ = false;
  file_.Close();
}

// ---------------------------------------------------------------------------
// NamedMutex

// Ownership lives in the process: one record per object file, shared by all
// the process's handles to it.  `owner` is the owning thread's id (0: no
// thread of this process); `recursion` is touched only by the owner.
struct MutexRecord {
  std::atomic<pid_t> owner{0};
  uint32_t recursion = 0;
};

namespace {

struct Records {
  std::mutex lock;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<MutexRecord>> by_file;
};

Records* NewRecords() { return new Records(); }

std::shared_ptr<MutexRecord> RecordFor(int fd) {
  CurrentPid();  // registers the fork handler that replaces the records
  struct stat st {};
  if (fstat(fd, &st) != 0) return nullptr;
  Records* records = g_records.load();
  if (!records) {
    Records* fresh = NewRecords();
    if (!g_records.compare_exchange_strong(records, fresh)) delete fresh;
    else records = fresh;
  }
  std::lock_guard<std::mutex> lock(records->lock);
  auto& slot = records->by_file[{st.st_dev, st.st_ino}];
  std::shared_ptr<MutexRecord> record = slot.lock();
  if (!record) {
    record = std::make_shared<MutexRecord>();
    slot = record;
    // Forget the files no handle has open any more.
    for (auto it = records->by_file.begin(); it != records->by_file.end();)
      it = it->second.expired() ? records->by_file.erase(it) : std::next(it);
  }
  return record;
}

constexpr uint64_t kWaitingBit = 1ull << 31;
constexpr uint64_t kTidMask = 0x7FFFFFFF;

uint64_t OwnerWord(pid_t pid, pid_t tid) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) | (static_cast<uint32_t>(tid) & kTidMask);
}

uint64_t* OwnerWordAt(void* data) { return static_cast<uint64_t*>(data); }
uint32_t* FutexWordAt(void* data) { return static_cast<uint32_t*>(data); }
uint32_t* RecursionAt(void* data) { return static_cast<uint32_t*>(data) + 2; }

// True when the owner named by `owner` (the word without bit 31) is gone.
// `fd` is the caller's descriptor of the mutex, on which a live owner of
// another process holds the lock at byte 1 + its process id.
bool OwnerGone(uint64_t owner, int fd, const MutexRecord& record) {
  const int64_t pid = static_cast<int32_t>(owner >> 32);
  const int64_t tid = static_cast<int64_t>(owner & kTidMask);
  if (pid <= 0 || tid <= 0 || pid > PidMax() || tid > PidMax()) return true;
  const pid_t self = CurrentPid();
  if (pid == self) {
    // Our own thread: it cannot be waiting here and own the mutex unknowingly.
    if (tid == CurrentTid() && record.owner.load() != tid) return true;
  } else if (ProbeOfdLock(fd, 1 + static_cast<off_t>(pid)) == F_UNLCK) {
    return true;  // a process that has ended holds no locks, reaped or not
  }
  // EPERM (another account's thread) means alive.
  return syscall(SYS_tgkill, static_cast<pid_t>(pid), static_cast<pid_t>(tid), 0) != 0 && errno == ESRCH;
}

}  // namespace

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    Close();
    file_ = std::move(other.file_);
    record_ = std::move(other.record_);
  }
  return *this;
}

uint32_t NamedMutex::Create(std::string_view name, bool initially_owned, bool* already_existed) {
  Close();
  uint32_t image[kObjectSize / sizeof(uint32_t)] = {};
  if (initially_owned) {
    const uint64_t ids = OwnerWord(CurrentPid(), CurrentTid());
    std::memcpy(image, &ids, sizeof(ids));
    image[2] = 1;
  }
  bool existed = true;
  uint32_t result = OpenObject(name, image, &file_, &existed);
  if (result == kErrorSuccess) {
    record_ = RecordFor(file_.fd());
    if (!record_) result = kErrorNotEnoughMemory;
  }
  if (result != kErrorSuccess) {
    // Made owned and lost on the way: let go of the word.
    if (!existed && initially_owned && file_.data()) __atomic_store_n(OwnerWordAt(file_.data()), 0, __ATOMIC_RELEASE);
    file_.Close();
    return result;
  }
  if (!existed && initially_owned) {
    record_->recursion = 1;
    record_->owner.store(CurrentTid());
  }
  if (already_existed) *already_existed = existed;
  return kErrorSuccess;
}

uint32_t NamedMutex::Open(std::string_view name) {
  Close();
  uint32_t result = OpenObject(name, nullptr, &file_, nullptr);
  if (result == kErrorSuccess) {
    record_ = RecordFor(file_.fd());
    if (!record_) {
      file_.Close();
      result = kErrorNotEnoughMemory;
    }
  }
  return result;
}

bool NamedMutex::Refused(std::string_view name) { return RefusedAt(ShmPath(name), kObjectSize); }

uint32_t NamedMutex::Lock(uint32_t timeout_ms, uint32_t* error) {
  if (error) *error = kErrorSuccess;
  if (!valid() || file_.broken()) {
    if (error) *error = kErrorInvalidHandle;
    return kWaitFailed;
  }
  MutexRecord& record = *record_;
  const pid_t tid = CurrentTid();
  uint64_t* word = OwnerWordAt(file_.data());
  auto own = [&](uint32_t result) {
    if (file_.broken()) {  // the word was a zero page's: nothing is owned
      if (error) *error = kErrorInvalidHandle;
      return kWaitFailed;
    }
    record.recursion = 1;
    record.owner.store(tid, std::memory_order_relaxed);
    __atomic_store_n(RecursionAt(file_.data()), 1u, __ATOMIC_RELAXED);
    return result;
  };
  if (record.owner.load(std::memory_order_relaxed) == tid) {
    __atomic_store_n(RecursionAt(file_.data()), ++record.recursion, __ATOMIC_RELAXED);
    return kWaitObject0;
  }
  const uint64_t ids = OwnerWord(CurrentPid(), tid);
  uint64_t seen = 0;
  if (Cas(word, seen, ids)) return own(kWaitObject0);

  const Clock::time_point deadline = DeadlineAfter(timeout_ms);
  bool waited = false;
  uint64_t judged = ~0ull;  // the owner being watched, and since when
  Clock::time_point watched_since{};
  for (int attempt = 0;; ++attempt) {
    if (file_.broken()) {
      if (error) *error = kErrorInvalidHandle;
      return kWaitFailed;
    }
    if (attempt > 64 && Clock::now() >= deadline) return kWaitTimeout;  // a word that never settles
    uint64_t v = Load(word);
    if (v == 0) {
      if (Cas(word, v, waited ? ids | kWaitingBit : ids)) return own(kWaitObject0);
      continue;
    }
    const uint64_t owner = v & ~kWaitingBit;
    const Clock::time_point now = Clock::now();
    if (owner != judged) {
      judged = owner;
      watched_since = now;
    }
    // Judged at once for a wait of 0, else once seen through a whole slice.
    if (timeout_ms == 0 || now - watched_since >= kSlice) {
      if (OwnerGone(owner, file_.fd(), record)) {
        if (Cas(word, v, ids | kWaitingBit)) return own(kWaitAbandoned);
        continue;
      }
      watched_since = now;
    }
    if (now >= deadline) return kWaitTimeout;
    if ((v & kWaitingBit) == 0) {
      uint64_t expected = v;
      if (!Cas(word, expected, v | kWaitingBit)) continue;
      v |= kWaitingBit;
    }
    FutexWait(FutexWordAt(file_.data()), static_cast<uint32_t>(v), std::min<Clock::duration>(kSlice, deadline - now));
    waited = true;
  }
}

uint32_t NamedMutex::Unlock() {
  if (!valid()) return kErrorInvalidHandle;
  MutexRecord& record = *record_;
  const pid_t tid = CurrentTid();
  if (record.owner.load(std::memory_order_relaxed) != tid) return kErrorNotOwner;
  if (--record.recursion > 0 && !file_.broken()) {
    __atomic_store_n(RecursionAt(file_.data()), record.recursion, __ATOMIC_RELAXED);
    return kErrorSuccess;
  }
  record.recursion = 0;
  record.owner.store(0, std::memory_order_relaxed);
  if (file_.broken()) return kErrorInvalidHandle;
  __atomic_store_n(RecursionAt(file_.data()), 0u, __ATOMIC_RELAXED);
  uint64_t* word = OwnerWordAt(file_.data());
  const uint64_t ids = OwnerWord(CurrentPid(), tid);
  uint64_t v = Load(word);
  for (;;) {
    if ((v & ~kWaitingBit) != ids) return kErrorNotOwner;  // someone wrote over it: left alone
    const uint64_t was = v;
    if (Cas(word, v, uint64_t{0})) {
      if (was & kWaitingBit) FutexWake(FutexWordAt(file_.data()), 1);
      return kErrorSuccess;
    }
  }
}

void NamedMutex::Close() {
  bool keep = false;
  if (record_) {
    // Decided and let go under the records' lock, so that of two handles
    // closing at once exactly the last one sees itself last.
    Records* records = g_records.load();
    std::unique_lock<std::mutex> lock;
    if (records) lock = std::unique_lock<std::mutex>(records->lock);
    keep = record_->owner.load() != 0 && record_.use_count() == 1;
    record_.reset();
  }
  // Owned by a thread of this process through its last handle: the
  // descriptor (with its proof of life) and the mapping stay until the
  // process ends.  Any other handle of ours holds the proof of life itself.
  if (keep) file_.Keep();
  file_.Close();
}

// ---------------------------------------------------------------------------
// NamedSemaphore

namespace {

uint32_t* CountAt(void* data) { return static_cast<uint32_t*>(data); }
uint32_t* WaitersAt(void* data) { return static_cast<uint32_t*>(data) + 1; }

}  // namespace

uint32_t NamedSemaphore::Create(std::string_view name, uint32_t initial, bool* already_existed, uint32_t maximum) {
  Close();
  if (maximum == 0 || maximum > kMaxCount || initial > maximum) return kErrorInvalidParameter;
  uint32_t image[kObjectSize / sizeof(uint32_t)] = {};
  image[0] = initial;
  const uint32_t result = OpenObject(name, image, &file_, already_existed);
  if (result == kErrorSuccess) maximum_ = maximum;
  return result;
}

uint32_t NamedSemaphore::Open(std::string_view name, uint32_t maximum) {
  Close();
  if (maximum == 0 || maximum > kMaxCount) return kErrorInvalidParameter;
  const uint32_t result = OpenObject(name, nullptr, &file_, nullptr);
  if (result == kErrorSuccess) maximum_ = maximum;
  return result;
}

bool NamedSemaphore::Refused(std::string_view name) { return RefusedAt(ShmPath(name), kObjectSize); }

uint32_t NamedSemaphore::Wait(uint32_t timeout_ms, uint32_t* error) {
  if (error) *error = kErrorSuccess;
  const Clock::time_point deadline = DeadlineAfter(timeout_ms);
  for (int attempt = 0;; ++attempt) {
    if (!valid() || file_.broken()) {
      if (error) *error = kErrorInvalidHandle;
      return kWaitFailed;
    }
    uint32_t* count = CountAt(file_.data());
    uint32_t c = Load(count);
    if (c != 0) {
      if (Cas(count, c, c - 1) && !file_.broken()) return kWaitObject0;
      if (attempt > 64 && Clock::now() >= deadline) return kWaitTimeout;  // a count that never settles
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (file_.broken()) continue;  // read a zero page: fails above
    if (timeout_ms == 0 || now >= deadline) return kWaitTimeout;
    uint32_t* waiters = WaitersAt(file_.data());
    __atomic_fetch_add(waiters, 1u, __ATOMIC_ACQ_REL);
    FutexWait(count, 0, std::min<Clock::duration>(kSlice, deadline - now));
    __atomic_fetch_sub(waiters, 1u, __ATOMIC_ACQ_REL);
  }
}

uint32_t NamedSemaphore::Release(uint32_t count) {
  if (!valid() || file_.broken()) return kErrorInvalidHandle;
  if (count == 0) return kErrorInvalidParameter;
  uint32_t* word = CountAt(file_.data());
  const Clock::time_point deadline = Clock::now() + kRaceBound;
  uint32_t c = Load(word);
  for (int attempt = 0;; ++attempt) {
    if (static_cast<uint64_t>(c) + count > maximum_) return kErrorTooManyPosts;
    if (Cas(word, c, c + count)) break;
    if (attempt > 64 && Clock::now() >= deadline) return kErrorTimeout;  // a count that never settles
  }
  if (Load(WaitersAt(file_.data())) != 0) FutexWake(word, std::min(count, kMaxWake));
  return kErrorSuccess;
}

void ArrangeNameRemovalAtExit() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(RemoveNamesHeldAlone); });
}

void SetTemporaryNameDrawsForTesting(std::vector<uint64_t> draws) {
  auto* fixed = new FixedDraws();
  fixed->values = std::move(draws);
  g_fixed_draws.store(fixed);  // the old one may still be read; leak it
}

size_t TemporaryListingsForTesting() { return g_temporary_listings.load(); }

}  // namespace platform
