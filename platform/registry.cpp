// The registry of the prefix, on SQLite.
//
// Each hive is one SQLite file with two tables:
//
//   keys(id, parent, name, fold)          one row per key; parent 0 is the
//                                          hive's root (which has no row);
//                                          name as created, fold upper-cased
//                                          for comparison; (parent, fold) unique
//   vals(key, name, fold, type, data)     one row per value; key 0 holds the
//                                          root's values; (key, fold) unique;
//                                          data is exactly the bytes stored
//
// PRAGMA user_version is 1.  Names are UTF-8 in the file.
//
// A hive file is built under a temporary name (schema included, mode and
// owner set) and published with link(), so no reader ever sees a file
// without its tables and two processes creating it at once agree on one.
// system.db lies at the prefix's top, is 0644 and owned by its creator (the
// administrator: only an administrator writes HKEY_LOCAL_MACHINE); user.db
// lies in the profile (drive_c/users/<user>), is 0600 and owned by the
// desktop user: in an administrator run the user-database host, which runs
// as the user, makes and opens it (user_db/host.h), so it is created as
// theirs.  The journal is
// SQLite's default rollback journal, never WAL, so a reader that may not
// write the folder's files can still read.
//
// The desktop user writes user.db as they like, so its rows are outside
// input.  A row whose id is 0 or below (0 is the root's own) or equals its
// parent is no key: no lookup, enumeration or deletion follows or lists it.
// A key that no path can address (an empty name, a backslash in its name, a
// fold that is not its name's) is left out of enumerations, with one line
// per hive and process.  Trees are deleted by id, never by a path built
// from a name read, and no walk recurses: nothing depends on the depth or
// width of a tree; a walk of a whole tree (WalkTree) goes in pages, each
// resumed from the path of the last key of the page before.
//
// In an administrator run for a desktop user, root's process never opens
// user.db: every call on HKEY_CURRENT_USER is sent to the user-database
// host (user_db/host.h), which runs the same call as the user, with the
// code below, and answers; an enumeration comes back in pages of
// user_db::kPageBytes.  In the host the hive is guarded for as long as its
// connection is kept (sqlite_defensive.h): no trigger or view of the
// user's runs in it, every call checks the schema version inside its
// transaction, a hive that the check refused or whose schema changed is
// not opened again in the run, and no statement runs longer than the
// guard's bound.
//
// Every call is one transaction (BEGIN IMMEDIATE for writes) with a busy
// time-out, so several processes may use a hive at once; in an
// administrator run its sleeps draw on the run's budget for waits on
// others' locks (lock_wait_budget.h).  In a process, each hive has one
// cached connection guarded by a mutex; the cache is rebuilt when the
// prefix, the file (its inode) or the process (after fork) changes.  A
// connection inherited through fork is abandoned, never used or closed, as
// SQLite requires.
#include "platform/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "platform/lock_wait_budget.h"
#include "platform/log_sink.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/text.h"
#include "platform/user_db/helper.h"
#include "platform/user_db/host.h"
#include "platform/user_db/protocol.h"
#include "platform/user_db/sqlite_defensive.h"
#include "platform/win_error.h"

namespace platform::reg {
namespace {

constexpr int kBusyTimeoutMs = 15000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY,"
    "  parent INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  fold TEXT NOT NULL,"
    "  UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  fold TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key, fold));"
    "PRAGMA user_version = 1;";

enum class HiveId { kSystem = 0, kUser = 1 };

// A failure inside a call: the Win32 code it maps to.  Thrown inside this
// file only; every public function catches it.
struct Failure {
  uint32_t code;
};

// The root cause of a registry failure is logged here, once.
void ReportFailure(const char* what, const std::string& path, const std::string& detail) {
  PLATFORM_LOG("registry: {}: {}: {}", what, ShownPath(path), detail);
}

uint32_t SqliteToWin32(int rc, bool write) {
  switch (rc & 0xFF) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return kErrorAccessDenied;
    case SQLITE_NOMEM: return kErrorNotEnoughMemory;
    case SQLITE_FULL: return kErrorDiskFull;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return kErrorTimeout;
    case SQLITE_CANTOPEN: return kErrorAccessDenied;
    case SQLITE_IOERR: return write ? kErrorWriteFault : kErrorReadFault;
    default: return kErrorInvalidData;  // corrupt, not a database, schema
  }
}

// A path split into components: display names (case kept) and folded names.
struct KeyPath {
  HiveId hive = HiveId::kSystem;
  std::vector<std::string> names;
  std::vector<std::string> folds;
  size_t base = 0;  // leading components that are the root's own (HKCR)
};

std::string Fold(std::wstring_view name) { return WideToUtf8(ToUpperInvariant(name)); }

bool ParsePath(Root root, std::wstring_view path, KeyPath* out) {
  KeyPath kp;
  kp.hive = root == Root::kCurrentUser ? HiveId::kUser : HiveId::kSystem;
  if (root == Root::kClassesRoot) {
    for (const wchar_t* part : {L"Software", L"Classes"}) {
      kp.names.push_back(WideToUtf8(part));
      kp.folds.push_back(Fold(part));
    }
    kp.base = 2;
  }
  while (!path.empty() && path.front() == L'\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == L'\\') path.remove_suffix(1);
  while (!path.empty()) {
    const size_t cut = path.find(L'\\');
    const std::wstring_view part = path.substr(0, cut);
    if (part.empty()) return false;  // "a\\b": an empty key name
    kp.names.push_back(WideToUtf8(part));
    kp.folds.push_back(Fold(part));
    if (cut == std::wstring_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  *out = std::move(kp);
  return true;
}

// ---------------------------------------------------------------------------
// Statements

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) Fail(rc);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int i, int64_t v) {
    Check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  Stmt& Bind(int i, const std::string& v) {
    Check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& BindBlob(int i, const void* data, size_t size) {
    // A zero-length blob must not become NULL.
    if (size == 0) Check(sqlite3_bind_zeroblob(stmt_, i, 0));
    else Check(sqlite3_bind_blob64(stmt_, i, data, size, SQLITE_TRANSIENT));
    return *this;
  }
  // True for a row, false when done.
  bool Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail(rc);
    return false;
  }
  void Run() {
    while (Step()) {}
  }
  // Ready to run again, with new bindings.
  Stmt& Reset() {
    sqlite3_reset(stmt_);  // its result repeats the last Step's, already reported
    return *this;
  }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) {
    const auto* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::vector<uint8_t> Blob(int col) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) Fail(rc);
  }
  [[noreturn]] void Fail(int rc) {
    const char* file = sqlite3_db_filename(db_, "main");
    ReportFailure("registry statement failed", file ? file : "", sqlite3_errmsg(db_));
    throw Failure{SqliteToWin32(rc, !sqlite3_db_readonly(db_, "main"))};
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// ---------------------------------------------------------------------------
// Hive files and connections

struct Hive {
  std::mutex mutex;
  sqlite3* db = nullptr;
  bool writable = false;
  std::string path;
  pid_t pid = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

Hive& GetHive(HiveId id) {
  static Hive* hives = new Hive[2];  // never destroyed: detached threads may use them
  return hives[static_cast<int>(id)];
}

// Empty when the prefix was refused.
std::string HivePath(HiveId id) {
  if (id == HiveId::kSystem) return PrefixRoot().empty() ? std::string() : JoinHost(PrefixRoot(), "system.db");
  const std::string profile = ProfileHostDir();
  return profile.empty() ? profile : JoinHost(profile, "user.db");
}

// Builds the hive file under a temporary name and publishes it with link().
// EEXIST from link() means another process published it first: fine.
void CreateHiveFile(HiveId id, const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const std::string tmp = path + ".new-" + std::to_string(getpid()) + "-" +
                          std::to_string(counter.fetch_add(1));
  const mode_t mode = id == HiveId::kSystem ? 0644 : 0600;
  const int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    ReportFailure("cannot create registry hive", tmp, std::strerror(err));
    throw Failure{ErrnoToWin32(err)};
  }
  const bool ok = fchmod(fd, mode) == 0;  // whatever the umask
  const int err = errno;
  close(fd);
  auto cleanup = [&tmp] {
    unlink(tmp.c_str());
    unlink((tmp + "-journal").c_str());
  };
  if (!ok) {
    ReportFailure("cannot set owner or mode of registry hive", tmp, std::strerror(err));
    cleanup();
    throw Failure{ErrnoToWin32(err)};
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(tmp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    ReportFailure("cannot initialise registry hive", tmp, db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    cleanup();
    throw Failure{SqliteToWin32(rc, true)};
  }
  sqlite3_close_v2(db);
  if (link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    const int link_err = errno;
    ReportFailure("cannot publish registry hive", path, std::strerror(link_err));
    cleanup();
    throw Failure{ErrnoToWin32(link_err)};
  }
  cleanup();
}

// Holds a hive's mutex and its connection for one call; one transaction.
class Session {
 public:
  // `write`: the call changes the hive (creating the file when missing).
  // Without `write`, a missing hive file leaves db() null: an empty hive.
  Session(HiveId id, bool write)
      : hive_(GetHive(id)), lock_(hive_.mutex), as_user_(id == HiveId::kUser) {
    if (write && id == HiveId::kSystem && !IsAdministrator()) throw Failure{kErrorAccessDenied};
    const std::string path = HivePath(id);
    if (path.empty() || !as_user_.ok()) {
      ReportFailure("registry hive out of reach", PrefixPathAsGiven(),
                    path.empty() ? "prefix refused" : "cannot take the desktop user's rights");
      throw Failure{kErrorAccessDenied};
    }
    // A hive refused once in this run is not opened again (why was said
    // when it was refused).
    if (IsUserWritableDatabase(path) && UserDatabaseRefused(path)) throw Failure{kErrorInvalidData};
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        const int err = errno;
        ReportFailure("cannot read registry hive", path, std::strerror(err));
        throw Failure{ErrnoToWin32(err)};
      }
      if (!write) return;
      CreateHiveFile(id, path);
      if (lstat(path.c_str(), &st) != 0) throw Failure{ErrnoToWin32(errno)};
    }
    if (!S_ISREG(st.st_mode)) {
      ReportFailure("registry hive is not a regular file", path, "");
      throw Failure{kErrorInvalidData};
    }
    const bool reuse = hive_.db && hive_.pid == getpid() && hive_.path == path &&
                       hive_.dev == st.st_dev && hive_.ino == st.st_ino &&
                       (hive_.writable || !write);
    if (!reuse) Connect(id, path, st);
    if (write && !hive_.writable) throw Failure{kErrorAccessDenied};
    // The desktop user may change their hive's schema while the connection
    // is kept: the transaction starts with a look at the schema version, and
    // a hive whose schema changed is not used again in this run.
    transaction_.emplace(hive_.db, write);
    if (const int rc = transaction_->rc(); rc != SQLITE_OK) {
      if (rc == SQLITE_SCHEMA) Close();
      else ReportFailure("registry statement failed", path, transaction_->error());
      transaction_.reset();
      throw Failure{SqliteToWin32(rc, write)};
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  sqlite3* db() const { return transaction_ ? hive_.db : nullptr; }
  // The hive file's host path (once db() is not null).
  const std::string& path() const { return hive_.path; }
  void Commit() {
    if (const int rc = transaction_->Commit(); rc != SQLITE_OK) {
      ReportFailure("registry statement failed", hive_.path, transaction_->error());
      throw Failure{SqliteToWin32(rc, true)};
    }
    transaction_.reset();
  }

 private:
  // Closes the hive's connection, unless a process this one was forked from
  // made it (that one is abandoned).
  void Close() {
    if (hive_.db && hive_.pid == getpid()) sqlite3_close_v2(hive_.db);
    hive_.db = nullptr;
  }

  void Connect(HiveId id, const std::string& path, const struct stat& st) {
    Close();
    sqlite3* db = nullptr;
    // SQLite opens read-only by itself when the file may not be written.
    const int flags = (id == HiveId::kSystem && !IsAdministrator())
                          ? SQLITE_OPEN_READONLY
                          : SQLITE_OPEN_READWRITE;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
      ReportFailure("cannot open registry hive", path, db ? sqlite3_errmsg(db) : "out of memory");
      sqlite3_close_v2(db);
      throw Failure{SqliteToWin32(rc, false)};
    }
    SetBusyTimeout(db, kBusyTimeoutMs);
    // The desktop user writes their own hive: an administrator run reads it
    // defensively, and not at all when it holds what no hive of ours does.
    if (IsUserWritableDatabase(path) && CheckUserDatabase(db, kSchema)) {
      sqlite3_close_v2(db);
      throw Failure{kErrorInvalidData};
    }
    hive_.db = db;
    hive_.writable = sqlite3_db_readonly(db, "main") == 0;
    hive_.path = path;
    hive_.pid = getpid();
    hive_.dev = st.st_dev;
    hive_.ino = st.st_ino;
  }

  Hive& hive_;
  std::lock_guard<std::mutex> lock_;
  // HKEY_CURRENT_USER lives in the profile: every statement of the session
  // (SQLite opens its journal when a statement needs it) runs with the
  // desktop user's rights.
  AsDesktopUser as_user_;
  // Declared last: it ends before the lock and the rights are given back.
  std::optional<UserTransaction> transaction_;
};

// ---------------------------------------------------------------------------
// Keys and values inside a session

constexpr int64_t kRootId = 0;
constexpr int64_t kEmptyRootId = -1;  // a root whose own key has no row yet (HKCR)

// Every statement that follows keys down takes only rows that are keys:
// "id > 0 AND id <> parent".
std::optional<int64_t> FindChild(sqlite3* db, int64_t parent, const std::string& fold) {
  Stmt s(db, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2 AND id > 0 AND id <> parent");
  s.Bind(1, parent).Bind(2, fold);
  if (s.Step()) return s.Int(0);
  return std::nullopt;
}

// The key's id; nothing when it does not exist.  A root key always exists.
std::optional<int64_t> FindKey(sqlite3* db, const KeyPath& kp) {
  const bool is_root = kp.folds.size() == kp.base;
  if (!db) return is_root ? std::optional<int64_t>(kEmptyRootId) : std::nullopt;
  int64_t id = kRootId;
  for (const auto& fold : kp.folds) {
    auto child = FindChild(db, id, fold);
    if (!child) return is_root ? std::optional<int64_t>(kEmptyRootId) : std::nullopt;
    id = *child;
  }
  return id;
}

// Creates the missing keys along the path; returns the last one's id.
int64_t EnsureKey(sqlite3* db, const KeyPath& kp, bool* created) {
  int64_t id = kRootId;
  bool made = false;
  for (size_t i = 0; i < kp.folds.size(); ++i) {
    if (auto child = FindChild(db, id, kp.folds[i])) {
      id = *child;
      made = false;
      continue;
    }
    Stmt s(db, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
    s.Bind(1, id).Bind(2, kp.names[i]).Bind(3, kp.folds[i]).Run();
    id = sqlite3_last_insert_rowid(db);
    made = true;
  }
  if (created) *created = made;
  return id;
}

bool HasChildren(sqlite3* db, int64_t id) {
  Stmt s(db, "SELECT 1 FROM keys WHERE parent = ?1 AND id > 0 AND id <> parent LIMIT 1");
  s.Bind(1, id);
  return s.Step();
}

// Deletes the key `top` with everything below it, inside the caller's
// transaction.  Depth first without recursion or a list of ids: go down to
// a key's first sub-key until one has none, delete that one (its values and
// its row), go back up to its parent, and so on until `top` itself goes;
// rows below a key that are no key go with it.  Only rows that are keys
// are followed, so the walk never reaches the root (id 0) nor leaves the
// subtree: every key it enters was found by its parent column below `top`.
// Time grows with the rows deleted; memory does not.
void DeleteSubtree(sqlite3* db, int64_t top) {
  Stmt first_child(db, "SELECT id FROM keys WHERE parent = ?1 AND id > 0 AND id <> parent LIMIT 1");
  Stmt drop_strays(db, "DELETE FROM keys WHERE parent = ?1 AND id <= 0");
  Stmt drop_values(db, "DELETE FROM vals WHERE key = ?1");
  Stmt parent_of(db, "SELECT parent FROM keys WHERE id = ?1");
  Stmt drop_key(db, "DELETE FROM keys WHERE id = ?1");
  // The rows below a key that are no key go as the walk enters it, so that
  // no later look for its first sub-key passes them again.
  int64_t key = top;
  drop_strays.Bind(1, key).Run();
  for (;;) {
    if (first_child.Reset().Bind(1, key).Step()) {
      key = first_child.Int(0);
      drop_strays.Reset().Bind(1, key).Run();
      continue;
    }
    drop_values.Reset().Bind(1, key).Run();
    const bool done = key == top;
    int64_t parent = top;
    if (!done && parent_of.Reset().Bind(1, key).Step()) parent = parent_of.Int(0);
    drop_key.Reset().Bind(1, key).Run();
    if (done) return;
    key = parent;
  }
}

// Whether a path can name the key `name` whose fold is `fold`: one path
// component (not empty, no backslash) that folds to the key's fold.
bool Addressable(const std::wstring& name, const std::string& fold) {
  return !name.empty() && name.find(L'\\') == std::wstring::npos && Fold(name) == fold;
}

// Says, once per hive and process, that an enumeration left keys out.
void SayLeftOut(const std::string& hive_path) {
  PLATFORM_LOG_ONCE("registry-unaddressable:" + hive_path,
                    "registry: {}: keys that no path can address (an empty name, a backslash in "
                    "the name, a fold that is not the name's) are left out of enumerations",
                    ShownPath(hive_path));
}

// A key's values in creation order, as Windows enumerates values.
constexpr char kValuesSql[] = "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid";

// The values of the key `id`, through `values` (kValuesSql).
std::vector<std::pair<std::wstring, Value>> ReadValues(Stmt& values, int64_t id) {
  std::vector<std::pair<std::wstring, Value>> found;
  values.Reset().Bind(1, id);
  while (values.Step()) {
    Value v;
    v.type = static_cast<uint32_t>(values.Int(1));
    v.data = values.Blob(2);
    found.emplace_back(Utf8ToWide(values.Text(0)), std::move(v));
  }
  return found;
}

// Runs `body` and maps everything it throws to a Win32 code.
template <typename F>
uint32_t Guard(F&& body) {
  try {
    return body();
  } catch (const Failure& f) {
    return f.code;
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  } catch (...) {
    return kErrorInvalidData;
  }
}

// One call on a path: parses it, opens a session on its hive and runs
// `body` (Session&, const KeyPath&) -> Win32 code.
template <typename F>
uint32_t OnPath(Root root, std::wstring_view path, bool write, F&& body) {
  return Guard([&]() -> uint32_t {
    KeyPath kp;
    if (!ParsePath(root, path, &kp)) return kErrorInvalidParameter;
    Session s(kp.hive, write);
    return body(s, kp);
  });
}

// As OnPath, for a key that must exist: `body` (Session&, const KeyPath&,
// key id) runs only when it does, else the result is kErrorFileNotFound.
template <typename F>
uint32_t OnKey(Root root, std::wstring_view path, bool write, F&& body) {
  return OnPath(root, path, write, [&](Session& s, const KeyPath& kp) -> uint32_t {
    auto id = FindKey(s.db(), kp);
    return id ? body(s, kp, *id) : kErrorFileNotFound;
  });
}

// ---------------------------------------------------------------------------
// A walk, page by page

struct WalkPage {
  std::vector<WalkedKey> keys;
  // The folds of the last key's path below the key walked: where the next
  // page goes on.
  std::vector<std::string> cursor;
  bool done = false;
};

// What a page reads at most: kWalkPageKeys keys, kPageBytes of names and
// values, a fifth of a second.
constexpr auto kWalkPageTime = std::chrono::milliseconds(200);

// The page of the walk of `path` after the key that `cursor` names (the
// first page for an empty one), in one read transaction.
uint32_t ReadWalkPage(Root root, std::wstring_view path, int max_depth, const std::vector<std::string>& cursor,
                      WalkPage* page) {
  return OnKey(root, path, false, [&](Session& s, const KeyPath&, int64_t top) -> uint32_t {
    *page = WalkPage();
    if (!s.db()) {  // no hive file: an empty root, and nothing below it
      page->keys.push_back(WalkedKey{});
      page->done = true;
      return kErrorSuccess;
    }
    sqlite3* db = s.db();
    Stmt next(db, "SELECT id, name, fold FROM keys WHERE parent = ?1 AND fold > ?2 AND id > 0 AND id <> parent "
                  "ORDER BY fold LIMIT 1");
    Stmt values(db, kValuesSql);
    Stmt below(db, "SELECT 1 FROM keys WHERE parent = ?1 AND id > 0 AND id <> parent LIMIT 1");
    struct Frame {
      int64_t id;
      std::string fold;   // the key's own
      std::string after;  // the fold of its sub-key last entered
      std::wstring path;
      int depth;
    };
    std::vector<Frame> stack;
    size_t bytes = 0;
    // The first sub-key of `frame` after the one it last entered that a
    // path can address.
    auto next_child = [&](Frame& frame, std::wstring* name) -> std::optional<int64_t> {
      for (;;) {
        if (!next.Reset().Bind(1, frame.id).Bind(2, frame.after).Step()) return std::nullopt;
        frame.after = next.Text(2);
        *name = Utf8ToWide(next.Text(1));
        if (Addressable(*name, frame.after)) return next.Int(0);
        SayLeftOut(s.path());
      }
    };
    // Adds the key `id` at `key_path`; false when the walk ends with it.
    auto visit = [&](int64_t id, std::wstring key_path, int depth) {
      WalkedKey key;
      key.path = std::move(key_path);
      key.values = ReadValues(values, id);
      bytes += key.path.size();
      for (const auto& value : key.values) bytes += value.second.data.size();
      key.deeper = depth >= max_depth && below.Reset().Bind(1, id).Step();
      const bool last = key.deeper;
      page->keys.push_back(std::move(key));
      return !last;
    };
    if (cursor.empty()) {
      if (!visit(top, L"", 0)) return page->done = true, kErrorSuccess;
    }
    stack.push_back({top, "", "", L"", 0});
    // Back down to the key the last page ended with: each step finds the
    // sub-key of that fold (a path's fold names one), else goes on after it.
    for (const std::string& fold : cursor) {
      Frame& frame = stack.back();
      frame.after = fold;
      const std::optional<int64_t> child = FindChild(db, frame.id, fold);
      if (!child || frame.depth >= max_depth) break;
      Stmt name(db, "SELECT name FROM keys WHERE id = ?1");
      name.Bind(1, *child).Step();
      const std::wstring child_name = Utf8ToWide(name.Text(0));
      stack.push_back(
          {*child, fold, "", frame.path.empty() ? child_name : frame.path + L"\\" + child_name, frame.depth + 1});
    }
    const auto started = std::chrono::steady_clock::now();
    while (!stack.empty()) {
      Frame& frame = stack.back();
      std::wstring name;
      const std::optional<int64_t> child = frame.depth < max_depth ? next_child(frame, &name) : std::nullopt;
      if (!child) {
        stack.pop_back();
        continue;
      }
      std::wstring child_path = frame.path.empty() ? name : frame.path + L"\\" + name;
      const int depth = frame.depth + 1;
      if (!visit(*child, child_path, depth)) return page->done = true, kErrorSuccess;
      stack.push_back({*child, frame.after, "", std::move(child_path), depth});
      if (page->keys.size() >= kWalkPageKeys || bytes >= userdb::kPageBytes ||
          std::chrono::steady_clock::now() - started >= kWalkPageTime) {
        for (size_t i = 1; i < stack.size(); ++i) page->cursor.push_back(stack[i].fold);
        return kErrorSuccess;
      }
    }
    page->done = true;
    return kErrorSuccess;
  });
}

// ---------------------------------------------------------------------------
// HKEY_CURRENT_USER through the user-database host

// True when the call is the host's to answer.
bool ThroughHost(Root root) { return root == Root::kCurrentUser && userdb::HostServesUsersHive(); }

// The most root takes of one enumeration from the host.
constexpr size_t kMaxEnumeratedBytes = size_t{64} << 20;

// Sends `op` with `args`; the Win32 code it answered, its fields in
// `*fields`.  kErrorInvalidData while the host is unavailable, or when it
// failed the request itself.
uint32_t Ask(userdb::Op op, const userdb::FieldWriter& args, userdb::FieldBytes* fields = nullptr) {
  userdb::Outcome outcome = userdb::Call(op, args);
  if (!outcome.answered || outcome.code < 0) return kErrorInvalidData;
  if (fields) *fields = std::move(outcome.fields);
  return static_cast<uint32_t>(outcome.code);
}

// A reply whose fields were not what `op` answers: the host goes.
uint32_t OutOfForm(userdb::Op op) {
  userdb::AnsweredOutOfForm(op, "not the fields of its answer");
  return kErrorInvalidData;
}

userdb::FieldWriter PathArgs(std::wstring_view path) {
  userdb::FieldWriter args;
  args.Text(WideToUtf8(path));
  return args;
}

// A value of the host's answer: its data at most as long as the host's
// store reads (kUserDatabaseMaxLength), else the reader fails.
Value ReadValue(userdb::FieldReader& in) {
  Value v;
  v.type = static_cast<uint32_t>(in.IntegerIn(0, UINT32_MAX));
  const std::string_view data = in.Blob(kUserDatabaseMaxLength);
  v.data.assign(data.begin(), data.end());
  return v;
}

void WriteValue(userdb::FieldWriter& out, const Value& v) {
  out.Integer(v.type).Blob(std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size()));
}

// An enumeration in pages: `read` takes one page's items from the reader
// (after its count) into the result, and returns their size.
template <typename Read>
uint32_t AskPages(userdb::Op op, std::wstring_view path, Read read) {
  int64_t start = 0;
  size_t bytes = 0;
  for (;;) {
    userdb::FieldWriter args = PathArgs(path);
    args.Integer(start);
    userdb::FieldBytes fields;
    if (const uint32_t rc = Ask(op, args, &fields); rc != kErrorSuccess) return rc;
    userdb::FieldReader in(fields);
    const int64_t total = in.IntegerIn(start, INT32_MAX);
    const int64_t count = in.IntegerIn(0, total - start);
    for (int64_t i = 0; i < count && !in.failed(); ++i) bytes += read(in);
    if (!in.Done() || (count == 0 && start < total)) return OutOfForm(op);
    if (bytes > kMaxEnumeratedBytes) return kErrorNotEnoughMemory;
    start += count;
    if (start == total) return kErrorSuccess;
  }
}

// Answers the page of `items` from `start`: their count, the page's
// count, then the page, at most kPageBytes of them (and one).
template <typename Item, typename Write, typename Size>
void AnswerPage(const std::vector<Item>& items, int64_t start, userdb::Answer* answer, Write write, Size size) {
  const size_t from = static_cast<size_t>(std::clamp<int64_t>(start, 0, static_cast<int64_t>(items.size())));
  size_t end = from, bytes = 0;
  while (end < items.size() && (end == from || bytes < userdb::kPageBytes)) bytes += size(items[end++]);
  answer->fields.Integer(static_cast<int64_t>(items.size())).Integer(static_cast<int64_t>(end - from));
  for (size_t i = from; i < end; ++i) write(answer->fields, items[i]);
}

namespace remote {

uint32_t OpenKey(std::wstring_view path, bool write) {
  userdb::FieldWriter args = PathArgs(path);
  args.Integer(write ? 1 : 0);
  return Ask(userdb::Op::kRegOpenKey, args);
}

uint32_t CreateKey(std::wstring_view path, bool* created) {
  userdb::FieldBytes fields;
  const uint32_t rc = Ask(userdb::Op::kRegCreateKey, PathArgs(path), &fields);
  if (rc != kErrorSuccess) return rc;
  userdb::FieldReader in(fields);
  const bool made = in.IntegerIn(0, 1) == 1;
  if (!in.Done()) return OutOfForm(userdb::Op::kRegCreateKey);
  if (created) *created = made;
  return rc;
}

uint32_t QueryValue(std::wstring_view path, std::wstring_view name, Value* out) {
  userdb::FieldWriter args = PathArgs(path);
  args.Text(WideToUtf8(name));
  userdb::FieldBytes fields;
  const uint32_t rc = Ask(userdb::Op::kRegQueryValue, args, &fields);
  if (rc != kErrorSuccess) return rc;
  userdb::FieldReader in(fields);
  Value v = ReadValue(in);
  if (!in.Done()) return OutOfForm(userdb::Op::kRegQueryValue);
  if (out) *out = std::move(v);
  return rc;
}

uint32_t SetValue(std::wstring_view path, std::wstring_view name, uint32_t type, const void* data, size_t size) {
  userdb::FieldWriter args = PathArgs(path);
  args.Text(WideToUtf8(name)).Integer(type).Blob(std::string_view(static_cast<const char*>(data), size));
  return Ask(userdb::Op::kRegSetValue, args);
}

uint32_t DeleteValue(std::wstring_view path, std::wstring_view name) {
  userdb::FieldWriter args = PathArgs(path);
  args.Text(WideToUtf8(name));
  return Ask(userdb::Op::kRegDeleteValue, args);
}

uint32_t EnumSubKeys(std::wstring_view path, std::vector<std::wstring>* names) {
  std::vector<std::wstring> found;
  const uint32_t rc = AskPages(userdb::Op::kRegEnumSubKeys, path, [&](userdb::FieldReader& in) {
    const std::string_view name = in.Text(kUserDatabaseMaxLength);
    found.push_back(Utf8ToWide(name));
    return name.size() + 1;
  });
  if (rc == kErrorSuccess && names) *names = std::move(found);
  return rc;
}

uint32_t EnumValues(std::wstring_view path, std::vector<std::pair<std::wstring, Value>>* values) {
  std::vector<std::pair<std::wstring, Value>> found;
  const uint32_t rc = AskPages(userdb::Op::kRegEnumValues, path, [&](userdb::FieldReader& in) {
    std::wstring name = Utf8ToWide(in.Text(kUserDatabaseMaxLength));
    Value v = ReadValue(in);
    const size_t size = name.size() + v.data.size() + 1;
    found.emplace_back(std::move(name), std::move(v));
    return size;
  });
  if (rc == kErrorSuccess && values) *values = std::move(found);
  return rc;
}

uint32_t ReadWalkPage(std::wstring_view path, int max_depth, const std::vector<std::string>& cursor, WalkPage* page) {
  userdb::FieldWriter args = PathArgs(path);
  args.Integer(max_depth).Integer(static_cast<int64_t>(cursor.size()));
  for (const std::string& fold : cursor) args.Text(fold);
  userdb::FieldBytes fields;
  const uint32_t rc = Ask(userdb::Op::kRegWalkTree, args, &fields);
  if (rc != kErrorSuccess) return rc;
  userdb::FieldReader in(fields);
  *page = WalkPage();
  page->done = in.IntegerIn(0, 1) == 1;
  const int64_t keys = in.IntegerIn(page->done ? 0 : 1, INT32_MAX);
  for (int64_t i = 0; i < keys && !in.failed(); ++i) {
    WalkedKey key;
    key.path = Utf8ToWide(in.Text());
    key.deeper = in.IntegerIn(0, 1) == 1;
    const int64_t values = in.IntegerIn(0, INT32_MAX);
    for (int64_t j = 0; j < values && !in.failed(); ++j) {
      std::wstring name = Utf8ToWide(in.Text(kUserDatabaseMaxLength));
      key.values.emplace_back(std::move(name), ReadValue(in));
    }
    page->keys.push_back(std::move(key));
  }
  const int64_t depth = in.IntegerIn(page->done ? 0 : 1, max_depth);
  for (int64_t i = 0; i < depth && !in.failed(); ++i) page->cursor.emplace_back(in.Text(kUserDatabaseMaxLength));
  if (!in.Done()) return OutOfForm(userdb::Op::kRegWalkTree);
  return rc;
}

}  // namespace remote

}  // namespace

uint32_t OpenKey(Root root, std::wstring_view path, bool write) {
  if (ThroughHost(root)) return remote::OpenKey(path, write);
  const uint32_t rc = OnKey(root, path, false, [](Session&, const KeyPath&, int64_t) {
    return kErrorSuccess;
  });
  if (rc != kErrorSuccess || !write) return rc;
  // Access denied when the hive may not be written.
  return OnPath(root, path, true, [](Session&, const KeyPath&) { return kErrorSuccess; });
}

uint32_t CreateKey(Root root, std::wstring_view path, bool* created) {
  if (ThroughHost(root)) {
    if (created) *created = false;
    return remote::CreateKey(path, created);
  }
  if (created) *created = false;
  return OnPath(root, path, true, [&](Session& s, const KeyPath& kp) -> uint32_t {
    bool made = false;
    EnsureKey(s.db(), kp, &made);
    s.Commit();
    if (created) *created = made;
    return kErrorSuccess;
  });
}

uint32_t DeleteKey(Root root, std::wstring_view path) {
  if (ThroughHost(root)) return Ask(userdb::Op::kRegDeleteKey, PathArgs(path));
  return OnKey(root, path, true, [](Session& s, const KeyPath& kp, int64_t id) -> uint32_t {
    if (kp.folds.size() == kp.base) return kErrorAccessDenied;  // a root key
    if (HasChildren(s.db(), id)) return kErrorAccessDenied;
    DeleteSubtree(s.db(), id);
    s.Commit();
    return kErrorSuccess;
  });
}

uint32_t DeleteTree(Root root, std::wstring_view path) {
  if (ThroughHost(root)) return Ask(userdb::Op::kRegDeleteTree, PathArgs(path));
  // A missing key is told before access is checked, as RegDeleteTree's
  // open of the key tells it.
  const uint32_t found = OpenKey(root, path, false);
  if (found != kErrorSuccess) return found;
  return OnKey(root, path, true, [](Session& s, const KeyPath& kp, int64_t id) -> uint32_t {
    if (kp.folds.size() == kp.base) return kErrorAccessDenied;  // a root key
    DeleteSubtree(s.db(), id);
    s.Commit();
    return kErrorSuccess;
  });
}

uint32_t QueryValue(Root root, std::wstring_view path, std::wstring_view name, Value* out) {
  if (ThroughHost(root)) return remote::QueryValue(path, name, out);
  return OnKey(root, path, false, [&](Session& s, const KeyPath&, int64_t id) -> uint32_t {
    if (!s.db()) return kErrorFileNotFound;  // no hive file: an empty root
    Stmt q(s.db(), "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
    q.Bind(1, id).Bind(2, Fold(name));
    if (!q.Step()) return kErrorFileNotFound;
    if (out) {
      out->type = static_cast<uint32_t>(q.Int(0));
      out->data = q.Blob(1);
    }
    return kErrorSuccess;
  });
}

uint32_t SetValue(Root root, std::wstring_view path, std::wstring_view name, uint32_t type,
                  const void* data, size_t size) {
  if (!data && size != 0) return kErrorInvalidParameter;
  if (ThroughHost(root)) return remote::SetValue(path, name, type, data, size);
  return OnPath(root, path, true, [&](Session& s, const KeyPath& kp) -> uint32_t {
    std::optional<int64_t> id;
    if (kp.folds.size() == kp.base) id = EnsureKey(s.db(), kp, nullptr);  // roots always exist
    else id = FindKey(s.db(), kp);
    if (!id) return kErrorFileNotFound;
    // An existing value keeps the case of its name, as on Windows.
    Stmt(s.db(),
         "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data")
        .Bind(1, *id)
        .Bind(2, WideToUtf8(name))
        .Bind(3, Fold(name))
        .Bind(4, static_cast<int64_t>(type))
        .BindBlob(5, data, size)
        .Run();
    s.Commit();
    return kErrorSuccess;
  });
}

uint32_t DeleteValue(Root root, std::wstring_view path, std::wstring_view name) {
  if (ThroughHost(root)) return remote::DeleteValue(path, name);
  return OnKey(root, path, true, [&](Session& s, const KeyPath&, int64_t id) -> uint32_t {
    Stmt(s.db(), "DELETE FROM vals WHERE key = ?1 AND fold = ?2").Bind(1, id).Bind(2, Fold(name)).Run();
    if (sqlite3_changes(s.db()) == 0) return kErrorFileNotFound;
    s.Commit();
    return kErrorSuccess;
  });
}

uint32_t EnumSubKeys(Root root, std::wstring_view path, std::vector<std::wstring>* names) {
  if (ThroughHost(root)) return remote::EnumSubKeys(path, names);
  return OnKey(root, path, false, [&](Session& s, const KeyPath&, int64_t id) -> uint32_t {
    std::vector<std::wstring> found;
    if (s.db()) {
      Stmt q(s.db(), "SELECT name, fold FROM keys WHERE parent = ?1 AND id > 0 AND id <> parent ORDER BY fold");
      q.Bind(1, id);
      bool left_out = false;
      while (q.Step()) {
        std::wstring name = Utf8ToWide(q.Text(0));
        if (Addressable(name, q.Text(1))) found.push_back(std::move(name));
        else left_out = true;
      }
      if (left_out) SayLeftOut(s.path());
    }
    if (names) *names = std::move(found);
    return kErrorSuccess;
  });
}

uint32_t EnumValues(Root root, std::wstring_view path,
                    std::vector<std::pair<std::wstring, Value>>* values) {
  if (ThroughHost(root)) return remote::EnumValues(path, values);
  return OnKey(root, path, false, [&](Session& s, const KeyPath&, int64_t id) -> uint32_t {
    std::vector<std::pair<std::wstring, Value>> found;
    if (s.db()) {
      Stmt q(s.db(), kValuesSql);
      found = ReadValues(q, id);
    }
    if (values) *values = std::move(found);
    return kErrorSuccess;
  });
}

uint32_t WalkTree(Root root, std::wstring_view path, int max_depth,
                  const std::function<bool(const WalkedKey&)>& visit) {
  std::vector<std::string> cursor;
  for (;;) {
    WalkPage page;
    const uint32_t rc = ThroughHost(root) ? remote::ReadWalkPage(path, max_depth, cursor, &page)
                                          : ReadWalkPage(root, path, max_depth, cursor, &page);
    if (rc != kErrorSuccess) return rc;
    for (const WalkedKey& key : page.keys) {
      if (!visit(key)) return kErrorSuccess;
    }
    if (page.done) return kErrorSuccess;
    cursor = std::move(page.cursor);
  }
}

namespace {

uint32_t SetCreating(Root root, std::wstring_view path, std::wstring_view name, uint32_t type,
                     const void* data, size_t size) {
  const uint32_t rc = CreateKey(root, path);
  return rc != kErrorSuccess ? rc : SetValue(root, path, name, type, data, size);
}

}  // namespace

uint32_t SetString(Root root, std::wstring_view path, std::wstring_view name,
                   std::wstring_view text, uint32_t type) {
  return Guard([&]() -> uint32_t {
    std::vector<uint8_t> bytes = WideToUtf16Le(text);
    bytes.push_back(0);
    bytes.push_back(0);
    return SetCreating(root, path, name, type, bytes.data(), bytes.size());
  });
}

uint32_t SetDword(Root root, std::wstring_view path, std::wstring_view name, uint32_t value) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return SetCreating(root, path, name, kRegDword, bytes, sizeof(bytes));
}

uint32_t SetQword(Root root, std::wstring_view path, std::wstring_view name, uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return SetCreating(root, path, name, kRegQword, bytes, sizeof(bytes));
}

std::optional<std::wstring> GetString(Root root, std::wstring_view path, std::wstring_view name) {
  try {
    Value v;
    if (QueryValue(root, path, name, &v) != kErrorSuccess) return std::nullopt;
    if (v.type != kRegSz && v.type != kRegExpandSz) return std::nullopt;
    std::wstring text = Utf16LeToWide(v.data.data(), v.data.size());
    const size_t nul = text.find(L'\0');
    if (nul != std::wstring::npos) text.resize(nul);
    return text;
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

template <typename T>
std::optional<T> GetNumber(Root root, std::wstring_view path, std::wstring_view name,
                           uint32_t type) {
  try {
    Value v;
    if (QueryValue(root, path, name, &v) != kErrorSuccess) return std::nullopt;
    if (v.type != type || v.data.size() != sizeof(T)) return std::nullopt;
    T out = 0;
    for (size_t i = 0; i < sizeof(T); ++i) out |= static_cast<T>(v.data[i]) << (8 * i);
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<uint32_t> GetDword(Root root, std::wstring_view path, std::wstring_view name) {
  return GetNumber<uint32_t>(root, path, name, kRegDword);
}

std::optional<uint64_t> GetQword(Root root, std::wstring_view path, std::wstring_view name) {
  return GetNumber<uint64_t>(root, path, name, kRegQword);
}

std::optional<Root> ParseRoot(std::wstring_view name) {
  struct Entry {
    const wchar_t* long_name;
    const wchar_t* short_name;
    Root root;
  };
  static const Entry kRoots[] = {
      {L"HKEY_LOCAL_MACHINE", L"HKLM", Root::kLocalMachine},
      {L"HKEY_CURRENT_USER", L"HKCU", Root::kCurrentUser},
      {L"HKEY_CLASSES_ROOT", L"HKCR", Root::kClassesRoot},
  };
  for (const auto& e : kRoots) {
    if (EqualsIgnoreCase(name, e.long_name) || EqualsIgnoreCase(name, e.short_name)) return e.root;
  }
  return std::nullopt;
}

namespace {

// The host's side of each request: the call itself, on HKEY_CURRENT_USER
// (in the host, the process's own).
std::wstring PathArg(userdb::FieldReader& args) { return Utf8ToWide(args.Text()); }

}  // namespace

void HandleCurrentUser() {
  using userdb::Answer;
  using userdb::FieldReader;
  using userdb::Op;
  constexpr Root kUser = Root::kCurrentUser;
  userdb::Handle(Op::kRegOpenKey, [](FieldReader& args, Answer* answer) {
    const std::wstring path = PathArg(args);
    const bool write = args.IntegerIn(0, 1) == 1;
    userdb::ExpectDone(args);
    answer->code = static_cast<int32_t>(OpenKey(kUser, path, write));
  });
  userdb::Handle(Op::kRegCreateKey, [](FieldReader& args, Answer* answer) {
    const std::wstring path = PathArg(args);
    userdb::ExpectDone(args);
    bool created = false;
    answer->code = static_cast<int32_t>(CreateKey(kUser, path, &created));
    if (answer->code == 0) answer->fields.Integer(created ? 1 : 0);
  });
  userdb::Handle(Op::kRegDeleteKey, [](FieldReader& args, Answer* answer) {
    const std::wstring path = PathArg(args);
    userdb::ExpectDone(args);
    answer->code = static_cast<int32_t>(DeleteKey(kUser, path));
  });
  userdb::Handle(Op::kRegDeleteTree, [](FieldReader& args, Answer* answer) {
    const std::wstring path = PathArg(args);
    userdb::ExpectDone(args);
    answer->code = static_cast<int32_t>(DeleteTree(kUser, path));
  });
  userdb::Handle(Op::kRegQueryValue, [](FieldReader& args, Answer* answer) {
    const std::wstring path = PathArg(args);
    const std::wstring name = PathArg(args);
    userdb::ExpectDone(args);
    Value v;
    answer->code = static_cast<int32_t>(QueryValue(kUser, path, name, &v));
    if (answer->code == 0) WriteValue(answer->fields, v);
  });
  userdb::Handle(Op::kRegSetValue, [](FieldReader& args, Answer* answer) {
    const std::wstring path = PathArg(args);
    const std::wstring name = PathArg(args);
    const auto type = static_cast<uint32_t>(args.IntegerIn(0, UINT32_MAX));
    const std::string_view data = args.Blob();
    userdb::ExpectDone(args);
    answer->code = static_cast<int32_t>(SetValue(kUser, path, name, type, data.data(), data.size()));
  });
  userdb::Handle(Op::kRegDeleteValue, [](FieldReader& args, Answer* answer) {
    const std::wstring path = PathArg(args);
    const std::wstring name = PathArg(args);
    userdb::ExpectDone(args);
    answer->code = static_cast<int32_t>(DeleteValue(kUser, path, name));
  });
  userdb::Handle(Op::kRegEnumSubKeys, [](FieldReader& args, Answer* answer) {
    const std::wstring path = PathArg(args);
    const int64_t start = args.IntegerIn(0, INT32_MAX);
    userdb::ExpectDone(args);
    std::vector<std::wstring> names;
    answer->code = static_cast<int32_t>(EnumSubKeys(kUser, path, &names));
    if (answer->code != 0) return;
    AnswerPage(
        names, start, answer, [](userdb::FieldWriter& out, const std::wstring& name) { out.Text(WideToUtf8(name)); },
        [](const std::wstring& name) { return name.size() + 1; });
  });
  userdb::Handle(Op::kRegEnumValues, [](FieldReader& args, Answer* answer) {
    const std::wstring path = PathArg(args);
    const int64_t start = args.IntegerIn(0, INT32_MAX);
    userdb::ExpectDone(args);
    std::vector<std::pair<std::wstring, Value>> values;
    answer->code = static_cast<int32_t>(EnumValues(kUser, path, &values));
    if (answer->code != 0) return;
    AnswerPage(
        values, start, answer,
        [](userdb::FieldWriter& out, const std::pair<std::wstring, Value>& value) {
          out.Text(WideToUtf8(value.first));
          WriteValue(out, value.second);
        },
        [](const std::pair<std::wstring, Value>& value) { return value.first.size() + value.second.data.size() + 1; });
  });
  userdb::Handle(Op::kRegWalkTree, [](FieldReader& args, Answer* answer) {
    const std::wstring path = PathArg(args);
    const int max_depth = static_cast<int>(args.IntegerIn(0, INT32_MAX));
    std::vector<std::string> cursor(static_cast<size_t>(args.IntegerIn(0, max_depth)));
    for (std::string& fold : cursor) fold = std::string(args.Text());
    userdb::ExpectDone(args);
    WalkPage page;
    answer->code = static_cast<int32_t>(ReadWalkPage(kUser, path, max_depth, cursor, &page));
    if (answer->code != 0) return;
    answer->fields.Integer(page.done ? 1 : 0).Integer(static_cast<int64_t>(page.keys.size()));
    for (const WalkedKey& key : page.keys) {
      answer->fields.Text(WideToUtf8(key.path)).Integer(key.deeper ? 1 : 0);
      answer->fields.Integer(static_cast<int64_t>(key.values.size()));
      for (const auto& [name, value] : key.values) {
        answer->fields.Text(WideToUtf8(name));
        WriteValue(answer->fields, value);
      }
    }
    answer->fields.Integer(static_cast<int64_t>(page.cursor.size()));
    for (const std::string& fold : page.cursor) answer->fields.Text(fold);
  });
}

}  // namespace platform::reg
