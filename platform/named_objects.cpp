#include "platform/named_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/digest.h"
#include "platform/prefix.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr char kShmDir[] = "/dev/shm";
constexpr size_t kMaxRestLength = 200;
constexpr size_t kMutexObjectSize = 64;
// Bound of the retry loops that wait for a racing creator or remover.
constexpr auto kRaceBound = std::chrono::milliseconds(2000);
// How long an opener waits for a creator to size an object.
constexpr auto kSizeWait = std::chrono::milliseconds(200);

bool IsNameChar(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
         c == L'.' || c == L'_' || c == L'-';
}

int SetOfdLock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

// The strongest lock that another open file description holds on byte 0:
// F_UNLCK (nobody: the object is stale), F_RDLCK (live holders) or F_WRLCK
// (somebody is removing it).
short ProbeOfdLock(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return F_WRLCK;
  return fl.l_type;
}

bool SameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  if (fstat(fd, &a) != 0 || lstat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

// Opens the live object at `path` and takes a holder lock.  Returns 0 with
// *out set, ENOENT when missing or stale (a stale file is removed), or
// another errno.
int OpenLive(const std::string& path, int* out) {
  const auto deadline = std::chrono::steady_clock::now() + kRaceBound;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0 && std::chrono::steady_clock::now() > deadline) return ETIMEDOUT;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    const short held = ProbeOfdLock(fd);
    if (held == F_UNLCK) {
      RemoveIfUnheld(fd, path);
      close(fd);
      return ENOENT;
    }
    if (held == F_RDLCK && SetOfdLock(fd, F_RDLCK) == 0 && SameFile(fd, path)) {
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

std::string TempPath() {
  static std::atomic<uint64_t> counter{0};
  return std::string(kShmDir) + "/pel-" + PrefixHash() + ".new." + std::to_string(getpid()) + "." +
         std::to_string(counter.fetch_add(1));
}

// Creates the object at `path` (a temporary file sized to `size`, then
// `init`, then published with link()) or opens the live one.  Returns 0 with
// *out holding a locked descriptor, or an errno.
int CreateOrOpenLive(const std::string& path, size_t size, const std::function<int(int)>& init,
                     int* out, bool* existed) {
  const auto deadline = std::chrono::steady_clock::now() + kRaceBound;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0 && std::chrono::steady_clock::now() > deadline) return ETIMEDOUT;
    int err = OpenLive(path, out);
    if (err == 0) {
      *existed = true;
      return 0;
    }
    if (err != ENOENT) return err;
    const std::string tmp = TempPath();
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    fchmod(fd, 0600);
    GiveToDesktopUser(fd);
    err = ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
    if (err == 0 && init) err = init(fd);
    if (err == 0) err = SetOfdLock(fd, F_RDLCK);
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
  const auto deadline = std::chrono::steady_clock::now() + kSizeWait;
  for (;;) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    if (static_cast<size_t>(st.st_size) >= size) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

timespec DeadlineAfter(uint32_t ms) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

std::string ShmPath(std::string_view windows_name) {
  return std::string(kShmDir) + NamedObjectPosixName(windows_name);
}

std::string SemPath(std::string_view windows_name) {
  return std::string(kShmDir) + "/sem." + NamedObjectPosixName(windows_name).substr(1);
}

}  // namespace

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

SharedMemory::~SharedMemory() { Close(); }

SharedMemory::SharedMemory(SharedMemory&& other) noexcept { *this = std::move(other); }

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    data_ = other.data_;
    size_ = other.size_;
    path_ = std::move(other.path_);
    mapping_failed_ = other.mapping_failed_;
    other.fd_ = -1;
    other.data_ = nullptr;
    other.size_ = 0;
    other.mapping_failed_ = false;
  }
  return *this;
}

uint32_t SharedMemory::Map(int fd, size_t size) {
  if (size == 0) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return ErrnoToWin32(errno);
    size = static_cast<size_t>(st.st_size);
    if (size == 0) return kErrorInvalidParameter;
  } else if (!WaitForSize(fd, size)) {
    return kErrorInvalidParameter;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return ErrnoToWin32(errno);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  data_ = p;
  size_ = (size + page - 1) / page * page;
  return kErrorSuccess;
}

uint32_t SharedMemory::Create(std::string_view name, size_t size, bool* already_existed) {
  Close();
  if (size == 0) return kErrorInvalidParameter;
  const std::string path = ShmPath(name);
  int fd = -1;
  bool existed = false;
  int err = CreateOrOpenLive(path, size, nullptr, &fd, &existed);
  if (err != 0) return ErrnoToWin32(err);
  uint32_t result = Map(fd, size);
  if (result != kErrorSuccess) {
    CloseHeld(fd, path);
    mapping_failed_ = true;
    return result;
  }
  fd_ = fd;
  path_ = path;
  if (already_existed) *already_existed = existed;
  return kErrorSuccess;
}

uint32_t SharedMemory::Open(std::string_view name, size_t size) {
  Close();
  const std::string path = ShmPath(name);
  int fd = -1;
  int err = OpenLive(path, &fd);
  if (err != 0) return ErrnoToWin32(err);
  uint32_t result = Map(fd, size);
  if (result != kErrorSuccess) {
    CloseHeld(fd, path);
    mapping_failed_ = true;
    return result;
  }
  fd_ = fd;
  path_ = path;
  return kErrorSuccess;
}

bool SharedMemory::HeldByOthers() const { return fd_ >= 0 && ProbeOfdLock(fd_) != F_UNLCK; }

void SharedMemory::ReleaseNameIfLast() {
  if (fd_ < 0) return;
  if (SetOfdLock(fd_, F_WRLCK) != 0) return;
  if (SameFile(fd_, path_)) unlink(path_.c_str());
  SetOfdLock(fd_, F_RDLCK);
}

void SharedMemory::Close() {
  mapping_failed_ = false;
  if (data_) munmap(data_, size_);
  CloseHeld(fd_, path_);
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
  path_.clear();
}

// ---------------------------------------------------------------------------
// NamedMutex

namespace {

int InitMutex(int fd, bool lock_it, void** mapped) {
  void* p = mmap(nullptr, kMutexObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return errno;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int err = pthread_mutex_init(static_cast<pthread_mutex_t*>(p), &attr);
  pthread_mutexattr_destroy(&attr);
  if (err == 0 && lock_it) err = pthread_mutex_lock(static_cast<pthread_mutex_t*>(p));
  if (err != 0) {
    munmap(p, kMutexObjectSize);
    return err;
  }
  *mapped = p;
  return 0;
}

static_assert(sizeof(pthread_mutex_t) <= kMutexObjectSize, "mutex object too small");

// Drops a fresh mutex that was never published.
void DiscardMutex(void* made, bool locked) {
  if (!made) return;
  if (locked) pthread_mutex_unlock(static_cast<pthread_mutex_t*>(made));
  munmap(made, kMutexObjectSize);
}

// Maps the mutex object behind a holder descriptor (once its creator has
// sized it); closes the descriptor on failure.
uint32_t MapMutexObject(int fd, const std::string& path, void** out) {
  if (!WaitForSize(fd, kMutexObjectSize)) {
    CloseHeld(fd, path);
    return kErrorInvalidParameter;
  }
  void* p = mmap(nullptr, kMutexObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    const int err = errno;
    CloseHeld(fd, path);
    return ErrnoToWin32(err);
  }
  *out = p;
  return kErrorSuccess;
}

}  // namespace

NamedMutex::~NamedMutex() { Close(); }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept { *this = std::move(other); }

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    mutex_ = other.mutex_;
    path_ = std::move(other.path_);
    held_ = other.held_;
    other.fd_ = -1;
    other.mutex_ = nullptr;
    other.held_ = 0;
  }
  return *this;
}

uint32_t NamedMutex::Create(std::string_view name, bool initially_owned, bool* already_existed) {
  Close();
  const std::string path = ShmPath(name);
  void* made = nullptr;
  int fd = -1;
  bool existed = false;
  int err = CreateOrOpenLive(
      path, kMutexObjectSize,
      [&](int new_fd) {
        DiscardMutex(made, initially_owned);  // an earlier attempt's, which lost the race
        made = nullptr;
        return InitMutex(new_fd, initially_owned, &made);
      },
      &fd, &existed);
  if (err != 0) {
    DiscardMutex(made, initially_owned);
    return ErrnoToWin32(err);
  }
  if (existed) {
    DiscardMutex(made, initially_owned);  // lost the race to another creator
    made = nullptr;
    const uint32_t result = MapMutexObject(fd, path, &made);
    if (result != kErrorSuccess) return result;
  } else if (initially_owned) {
    held_ = 1;
  }
  fd_ = fd;
  mutex_ = made;
  path_ = path;
  if (already_existed) *already_existed = existed;
  return kErrorSuccess;
}

uint32_t NamedMutex::Open(std::string_view name) {
  Close();
  const std::string path = ShmPath(name);
  int fd = -1;
  const int err = OpenLive(path, &fd);
  if (err != 0) return ErrnoToWin32(err);
  void* p = nullptr;
  const uint32_t result = MapMutexObject(fd, path, &p);
  if (result != kErrorSuccess) return result;
  fd_ = fd;
  mutex_ = p;
  path_ = path;
  return kErrorSuccess;
}

uint32_t NamedMutex::Lock(uint32_t timeout_ms, uint32_t* error) {
  if (error) *error = kErrorSuccess;
  if (!mutex_) {
    if (error) *error = kErrorInvalidHandle;
    return kWaitFailed;
  }
  auto* m = static_cast<pthread_mutex_t*>(mutex_);
  int rc;
  if (timeout_ms == kInfinite) {
    rc = pthread_mutex_lock(m);
  } else {
    const timespec until = DeadlineAfter(timeout_ms);
    rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until);
  }
  switch (rc) {
    case 0:
      ++held_;
      return kWaitObject0;
    case EOWNERDEAD:
      pthread_mutex_consistent(m);
      ++held_;
      return kWaitAbandoned;
    case ETIMEDOUT:
      return kWaitTimeout;
    default:
      if (error) *error = ErrnoToWin32(rc);
      return kWaitFailed;
  }
}

uint32_t NamedMutex::Unlock() {
  if (!mutex_) return kErrorInvalidHandle;
  if (pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex_)) != 0) return kErrorNotOwner;
  if (held_ > 0) --held_;
  return kErrorSuccess;
}

void NamedMutex::Close() {
  if (mutex_ && held_ == 0) {
    munmap(mutex_, kMutexObjectSize);
    CloseHeld(fd_, path_);
  }
  // A mutex still held keeps its mapping and its name until the process
  // ends, as an owned Windows mutex is abandoned only when its owner dies.
  fd_ = -1;
  mutex_ = nullptr;
  held_ = 0;
  path_.clear();
}

// ---------------------------------------------------------------------------
// NamedSemaphore

namespace {

int InitSemaphore(int fd, uint32_t initial) {
  void* p = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return errno;
  int err = sem_init(static_cast<sem_t*>(p), 1, initial) == 0 ? 0 : errno;
  munmap(p, sizeof(sem_t));
  return err;
}

}  // namespace

NamedSemaphore::~NamedSemaphore() { Close(); }

NamedSemaphore::NamedSemaphore(NamedSemaphore&& other) noexcept { *this = std::move(other); }

NamedSemaphore& NamedSemaphore::operator=(NamedSemaphore&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    sem_ = other.sem_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
    other.sem_ = nullptr;
  }
  return *this;
}

uint32_t NamedSemaphore::Attach(int fd, const std::string& path, std::string_view name) {
  if (!WaitForSize(fd, sizeof(sem_t))) {
    CloseHeld(fd, path);
    return kErrorInvalidParameter;
  }
  sem_t* s = sem_open(NamedObjectPosixName(name).c_str(), 0);
  if (s == SEM_FAILED) {
    const int err = errno;
    CloseHeld(fd, path);
    return ErrnoToWin32(err);
  }
  fd_ = fd;
  sem_ = s;
  path_ = path;
  return kErrorSuccess;
}

uint32_t NamedSemaphore::Create(std::string_view name, uint32_t initial, bool* already_existed) {
  Close();
  if (initial > static_cast<uint32_t>(SEM_VALUE_MAX)) return kErrorInvalidParameter;
  const std::string path = SemPath(name);
  int fd = -1;
  bool existed = false;
  const int err = CreateOrOpenLive(path, sizeof(sem_t), [&](int new_fd) { return InitSemaphore(new_fd, initial); },
                                   &fd, &existed);
  if (err != 0) return ErrnoToWin32(err);
  const uint32_t result = Attach(fd, path, name);
  if (result == kErrorSuccess && already_existed) *already_existed = existed;
  return result;
}

uint32_t NamedSemaphore::Open(std::string_view name) {
  Close();
  const std::string path = SemPath(name);
  int fd = -1;
  const int err = OpenLive(path, &fd);
  if (err != 0) return ErrnoToWin32(err);
  return Attach(fd, path, name);
}

uint32_t NamedSemaphore::Wait(uint32_t timeout_ms, uint32_t* error) {
  if (error) *error = kErrorSuccess;
  if (!sem_) {
    if (error) *error = kErrorInvalidHandle;
    return kWaitFailed;
  }
  auto* s = static_cast<sem_t*>(sem_);
  const timespec until = DeadlineAfter(timeout_ms == kInfinite ? 0 : timeout_ms);
  for (;;) {
    int rc = timeout_ms == kInfinite ? sem_wait(s) : sem_clockwait(s, CLOCK_MONOTONIC, &until);
    if (rc == 0) return kWaitObject0;
    if (errno == EINTR) continue;
    if (errno == ETIMEDOUT) return kWaitTimeout;
    if (error) *error = ErrnoToWin32(errno);
    return kWaitFailed;
  }
}

uint32_t NamedSemaphore::Release(uint32_t count) {
  if (!sem_) return kErrorInvalidHandle;
  auto* s = static_cast<sem_t*>(sem_);
  int value = 0;
  sem_getvalue(s, &value);
  if (count > static_cast<uint32_t>(SEM_VALUE_MAX - value)) return kErrorTooManyPosts;
  for (uint32_t i = 0; i < count; ++i) {
    if (sem_post(s) != 0) return kErrorTooManyPosts;
  }
  return kErrorSuccess;
}

void NamedSemaphore::Close() {
  if (sem_) sem_close(static_cast<sem_t*>(sem_));
  CloseHeld(fd_, path_);
  fd_ = -1;
  sem_ = nullptr;
  path_.clear();
}

void ArrangeNameRemovalAtExit() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(RemoveNamesHeldAlone); });
}

void SweepStaleNamedObjects() {
  const std::string object = "pel-" + PrefixHash() + "-";
  const std::string semaphore = "sem." + object;
  const std::string temporary = "pel-" + PrefixHash() + ".new.";
  DIR* dir = opendir(kShmDir);
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) names.emplace_back(e->d_name);
  closedir(dir);
  for (const std::string& name : names) {
    const std::string path = std::string(kShmDir) + "/" + name;
    if (name.compare(0, temporary.size(), temporary) == 0) {
      struct stat st {};
      if (lstat(path.c_str(), &st) == 0 && time(nullptr) - st.st_mtime > 10) unlink(path.c_str());
      continue;
    }
    if (name.compare(0, object.size(), object) != 0 && name.compare(0, semaphore.size(), semaphore) != 0) continue;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (ProbeOfdLock(fd) == F_UNLCK) RemoveIfUnheld(fd, path);
    close(fd);
  }
}

}  // namespace platform
