#include "platform/sqlite_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/folder_reader.h"
#include "platform/guarded_mappings.h"
#include "platform/lock_wait_budget.h"
#include "platform/log_sink.h"
#include "platform/profile_access.h"

namespace platform {
namespace {

constexpr char kFdPrefix[] = "/proc/self/fd/";

sqlite3_vfs* g_unix = nullptr;
sqlite3_vfs g_vfs{};
sqlite3_io_methods g_methods{};

// Set while the Unix layer opens a database, journal or WAL file for xOpen.
thread_local bool t_opening_file = false;

// A name for the log: a "/proc/self/fd/N/" name is shown relative to the
// folder of its descriptor (never as the descriptor's name).
std::string ShownName(const char* path) {
  std::string_view name(path);
  if (name.compare(0, sizeof(kFdPrefix) - 1, kFdPrefix) == 0) {
    const size_t slash = name.find('/', sizeof(kFdPrefix) - 1);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
  }
  return std::string(name);
}

// The Unix layer's open(): whatever it opens is opened without blocking
// and kept only when it is a regular file (no link at the last element
// either), so a FIFO or a device planted at a database's name, or at its
// -journal, -wal or -shm, can never hold a statement up.  The one folder it
// opens (to sync a directory after creating or removing a file) may be a
// folder, reached as named.
int GuardedOpen(const char* path, int flags, int mode) {
  // The Unix layer's own fixed device names: its stand-in for a descriptor
  // below 3, and the seed of its random numbers.
  if (std::strcmp(path, "/dev/null") == 0 || std::strcmp(path, "/dev/urandom") == 0)
    return open(path, flags, mode);
  const bool folder = !t_opening_file && (flags & (O_ACCMODE | O_CREAT | O_NOFOLLOW)) == O_RDONLY;
  int fd;
  if (folder) {
    fd = open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))) {
      close(fd);
      fd = -1;
      errno = ENXIO;
    }
  } else {
    fd = OpenRegularDescriptor(path, flags, static_cast<mode_t>(mode));
  }
  if (fd < 0 && errno == ENXIO) {
    const int saved = errno;
    PLATFORM_LOG_ONCE(path, "{} is not a {}: not used", ShownName(path),
                      folder ? "folder" : "regular file");
    errno = saved;
  }
  return fd;
}

// The wal-index regions a profile database may use.  Its -shm file is the
// desktop user's: the header, which SQLite trusts when its two copies and
// checksum agree, says how many frames the log holds, and a read walks the
// hash tables of one 32 KiB region per 4096 frames, from the last region
// down (the Unix layer maps every region below the one asked for at once).
// Our stores need the first region and rarely a second: a connection of the
// user's own programs checkpoints the log once it passes 1000 frames, the
// largest transaction writes one row of at most 1 MiB (about 260 frames of
// 4 KiB), and an administrator run adds some tens of frames per store
// without checkpointing (sqlite_defensive.h).  Sixteen regions (65,502
// frames) leave room for hundreds of such runs and for readers that hold an
// old snapshot, and cost at most 16 mappings of 32 KiB and as many
// guarded-mapping entries per connection.
constexpr int kMaxProfileShmRegions = 16;

// Our file: the Unix layer's file follows it in the same allocation.
struct File {
  sqlite3_file base;
  bool profile;
  // The name SQLite opened (valid until xClose), for the log.
  const char* name;
  // The -shm regions handed out for a profile database, each recorded among
  // the guarded mappings (the desktop user can shrink that file under us).
  std::vector<std::pair<void volatile*, int>>* shm_guards;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

File* AsFile(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods* Real(sqlite3_file* f) { return AsFile(f)->real()->pMethods; }

// ---- Files ----------------------------------------------------------------

// Forgets the recorded -shm regions (before the Unix layer unmaps them).
void UnguardShm(File* file) {
  if (!file->shm_guards) return;
  for (const auto& region : *file->shm_guards) UnguardMapping(region.second);
  delete file->shm_guards;
  file->shm_guards = nullptr;
}

// True once the -shm file was shrunk under one of its regions: the
// wal-index then reads as zeros, and every shared-memory call fails.
bool ShmBroken(File* file) {
  if (!file->shm_guards) return false;
  for (const auto& region : *file->shm_guards)
    if (MappingBroken(region.second)) return true;
  return false;
}

int Close(sqlite3_file* f) {
  UnguardShm(AsFile(f));
  AsDesktopUser as_user(AsFile(f)->profile);
  return Real(f)->xClose(AsFile(f)->real());
}
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return Real(f)->xRead(AsFile(f)->real(), buf, n, off);
}
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  return Real(f)->xWrite(AsFile(f)->real(), buf, n, off);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  return Real(f)->xTruncate(AsFile(f)->real(), size);
}
int Sync(sqlite3_file* f, int flags) {
  AsDesktopUser as_user(AsFile(f)->profile);  // may open the folder by name
  return Real(f)->xSync(AsFile(f)->real(), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->xFileSize(AsFile(f)->real(), size);
}
int Lock(sqlite3_file* f, int level) { return Real(f)->xLock(AsFile(f)->real(), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->xUnlock(AsFile(f)->real(), level); }
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->xCheckReservedLock(AsFile(f)->real(), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  AsDesktopUser as_user(AsFile(f)->profile);
  return Real(f)->xFileControl(AsFile(f)->real(), op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->xSectorSize(AsFile(f)->real()); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->xDeviceCharacteristics(AsFile(f)->real());
}
// A refused region is handed out as null: SQLite keeps the pointer it is
// given even when the call fails, and would read through it later.
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  *out = nullptr;
  if (Real(f)->iVersion < 2 || !Real(f)->xShmMap) return SQLITE_IOERR_SHMMAP;
  File* file = AsFile(f);
  if (ShmBroken(file)) return SQLITE_IOERR_SHMMAP;
  if (file->profile && region >= kMaxProfileShmRegions) {
    PLATFORM_LOG_ONCE(std::string("wal-index region past the bound: ") + file->name,
                      "{}-shm: its wal-index reaches region {}, more than the {} a store needs: not mapped",
                      ShownName(file->name), region, kMaxProfileShmRegions);
    return SQLITE_IOERR_SHMMAP;
  }
  int rc;
  {
    AsDesktopUser as_user(file->profile);  // opens "-shm" by name
    rc = Real(f)->xShmMap(file->real(), region, size, extend, out);
  }
  // A region handed out with an error (SQLITE_READONLY for a -shm file that
  // may not be written) is read all the same: it is recorded too.
  if (!file->profile || !*out) return rc;
  const auto refuse = [out] {
    *out = nullptr;
    return SQLITE_IOERR_SHMMAP;
  };
  // Nothing may throw out of this callback: no memory fails the mapping.
  if (!file->shm_guards) file->shm_guards = new (std::nothrow) std::vector<std::pair<void volatile*, int>>();
  if (!file->shm_guards) return refuse();
  for (const auto& known : *file->shm_guards)
    if (known.first == *out) return rc;
  const int guard = GuardMapping(const_cast<void*>(*out), static_cast<size_t>(size));
  if (guard < 0) return refuse();  // unrecorded, it could kill the process
  try {
    file->shm_guards->emplace_back(*out, guard);
  } catch (const std::bad_alloc&) {
    UnguardMapping(guard);
    return refuse();
  }
  return rc;
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  if (ShmBroken(AsFile(f))) return SQLITE_IOERR_SHMLOCK;
  return Real(f)->xShmLock(AsFile(f)->real(), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->xShmBarrier(AsFile(f)->real()); }
int ShmUnmap(sqlite3_file* f, int delete_flag) {
  UnguardShm(AsFile(f));
  AsDesktopUser as_user(AsFile(f)->profile);  // may remove "-shm" by name
  return Real(f)->xShmUnmap(AsFile(f)->real(), delete_flag);
}
int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  if (Real(f)->iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return Real(f)->xFetch(AsFile(f)->real(), off, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  if (Real(f)->iVersion < 3) return SQLITE_OK;
  return Real(f)->xUnfetch(AsFile(f)->real(), off, p);
}

// ---- The layer --------------------------------------------------------------

// Whether a host path lies in the desktop user's profile, as the prefix
// that installed the layer tells it.
bool (*g_in_profile)(const char* host_path) = nullptr;

bool ProfileName(const char* name) { return name && g_in_profile(name); }

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = AsFile(f);
  file->base.pMethods = nullptr;
  file->profile = ProfileName(name);
  file->name = name;
  file->shm_guards = nullptr;
  int rc;
  {
    AsDesktopUser as_user(file->profile);
    if (!as_user.ok()) return SQLITE_CANTOPEN;
    t_opening_file = true;
    rc = g_unix->xOpen(g_unix, name, file->real(), flags, out_flags);
    t_opening_file = false;
  }
  if (file->real()->pMethods) file->base.pMethods = &g_methods;
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  AsDesktopUser as_user(ProfileName(name));
  if (!as_user.ok()) return SQLITE_IOERR_DELETE;
  return g_unix->xDelete(g_unix, name, sync_dir);
}

int Access(sqlite3_vfs*, const char* name, int what, int* out) {
  AsDesktopUser as_user(ProfileName(name));
  if (!as_user.ok()) return SQLITE_IOERR_ACCESS;
  return g_unix->xAccess(g_unix, name, what, out);
}

int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (std::strncmp(name, kFdPrefix, sizeof(kFdPrefix) - 1) == 0) {
    // Kept as given: the descriptor is the point of the name.
    const size_t n = std::strlen(name);
    if (n + 1 > static_cast<size_t>(size)) return SQLITE_CANTOPEN;
    std::memcpy(out, name, n + 1);
    return SQLITE_OK;
  }
  return g_unix->xFullPathname(g_unix, name, size, out);
}

void* DlOpen(sqlite3_vfs*, const char* name) { return g_unix->xDlOpen(g_unix, name); }
void DlError(sqlite3_vfs*, int n, char* out) { g_unix->xDlError(g_unix, n, out); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_unix->xDlSym(g_unix, h, sym); }
void DlClose(sqlite3_vfs*, void* h) { g_unix->xDlClose(g_unix, h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_unix->xRandomness(g_unix, n, out); }
// SQLite sleeps here between its retries of a lock another process holds
// (its busy handler, its retries of a write-ahead log's read lock): on the
// run's budget, so that once it is spent the retries take no time.
int Sleep(sqlite3_vfs*, int micros) {
  return static_cast<int>(SleepForLock(std::chrono::microseconds(micros)).count());
}
int CurrentTime(sqlite3_vfs*, double* out) { return g_unix->xCurrentTime(g_unix, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return g_unix->xGetLastError(g_unix, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_unix->xCurrentTimeInt64(g_unix, out);
}

}  // namespace

void InstallProcFdSqliteVfs(bool (*in_profile)(const char* host_path)) {
  static std::once_flag once;
  std::call_once(once, [in_profile] {
    g_in_profile = in_profile;
    sqlite3_initialize();
    g_unix = sqlite3_vfs_find("unix");
    if (!g_unix || g_unix->iVersion < 3 ||
        g_unix->xSetSystemCall(g_unix, "open", reinterpret_cast<sqlite3_syscall_ptr>(&GuardedOpen)) !=
            SQLITE_OK)
      return;
    g_methods = sqlite3_io_methods{3,        Close,       Read,     Write,   Truncate,
                                   Sync,     FileSize,    Lock,     Unlock,  CheckReservedLock,
                                   FileControl, SectorSize, DeviceCharacteristics, ShmMap, ShmLock,
                                   ShmBarrier, ShmUnmap,  Fetch,    Unfetch};
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_unix->szOsFile;
    g_vfs.mxPathname = g_unix->mxPathname;
    g_vfs.zName = "peloris-fd";
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    g_vfs.xDlOpen = DlOpen;
    g_vfs.xDlError = DlError;
    g_vfs.xDlSym = DlSym;
    g_vfs.xDlClose = DlClose;
    g_vfs.xRandomness = Randomness;
    g_vfs.xSleep = Sleep;
    g_vfs.xCurrentTime = CurrentTime;
    g_vfs.xGetLastError = GetLastError;
    g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    sqlite3_vfs_register(&g_vfs, 1);
  });
}

}  // namespace platform
