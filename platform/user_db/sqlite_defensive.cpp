#include "platform/user_db/sqlite_defensive.h"

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/lock_wait_budget.h"
#include "platform/log_sink.h"
#include "platform/prefix.h"
#include "platform/text.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using SchemaRow = std::tuple<std::string, std::string, std::string, std::string>;

std::atomic<int64_t> g_statement_limit_ms{kUserStatementLimit.count()};

// A statement of a guarded connection that has started and not yet ended:
// when it started, on which thread, and what that thread had slept on
// others' locks by then.
struct Running {
  const void* stmt = nullptr;
  Clock::time_point started;
  std::thread::id thread;
  std::chrono::microseconds slept{0};
};

// What a guarded connection keeps until it closes.
struct Guard {
  const sqlite3* db = nullptr;
  std::string file;                  // host path, as the connection named it
  std::set<SchemaRow> made;          // what the program's schema statements make
  int64_t version = -1;              // the schema version statements must find
  std::vector<Running> running;      // innermost last
};

// Statements run inside one another (a step between another's rows); more
// than this many at once means starts whose end SQLite never reported.
constexpr size_t kMaxRunning = 16;
// The progress handler's period, in virtual machine instructions.
constexpr int kProgressPeriod = 1000;

// Never destroyed: a detached thread may close a connection as the process
// exits.
std::mutex& Mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::map<const sqlite3*, Guard*>& Guards() {
  static auto* guards = new std::map<const sqlite3*, Guard*>;
  return *guards;
}
// Files refused in this run, by a check or because their schema changed
// under a guarded connection; full names, as SQLite gives them.
std::set<std::string>& Refused() {
  static auto* refused = new std::set<std::string>;
  return *refused;
}

Guard* Find(const sqlite3* db) {
  std::lock_guard<std::mutex> lock(Mutex());
  const auto it = Guards().find(db);
  return it == Guards().end() ? nullptr : it->second;
}

bool IsRefused(const std::string& file) {
  std::lock_guard<std::mutex> lock(Mutex());
  return Refused().count(file) != 0;
}

std::string FileOf(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  return file ? file : "";
}

std::string Shown(const std::string& host) { return WideToUtf8(ToWindowsPath(host)); }

// The file counts as refused for the rest of the run; its one line.  What
// SQLite freed of the file's schema (up to its whole heap bound, in the
// thread's own arena) goes back to the system.
std::string Refuse(const std::string& file, std::string problem) {
  {
    std::lock_guard<std::mutex> lock(Mutex());
    Refused().insert(file);
  }
  PLATFORM_LOG_ONCE("database refused: " + file, "database {} not used: it {}", Shown(file), problem);
  malloc_trim(0);
  return problem;
}

// The name SQLite gives the file at `host_path` (sqlite3_db_filename of a
// connection to it).
std::string FullName(const std::string& host_path) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (!vfs) return host_path;
  std::vector<char> name(static_cast<size_t>(vfs->mxPathname) + 1);
  // SQLITE_OK_SYMLINK (a link on the way was resolved) is success too.
  if ((vfs->xFullPathname(vfs, host_path.c_str(), static_cast<int>(name.size()), name.data()) & 0xFF) != SQLITE_OK)
    return host_path;
  return name.data();
}

// SQLite's memory, bounded once for the rest of the process.
void BoundSqliteHeap() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_hard_heap_limit64(kUserRunSqliteHeap); });
}

// ---- The guard's callbacks -------------------------------------------------

// Code the database itself holds never runs: what a trigger or a view does
// comes with its name as the context.
int Authorize(void*, int action, const char*, const char*, const char*, const char* context) {
  switch (action) {
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TEMP_VIEW:
      return SQLITE_DENY;
    default:
      return context == nullptr ? SQLITE_OK : SQLITE_DENY;
  }
}

// Keeps the statements that run, from their start to their end.
int Trace(unsigned event, void* data, void* stmt, void* detail) {
  auto& running = static_cast<Guard*>(data)->running;
  const auto same = [stmt](const Running& r) { return r.stmt == stmt; };
  if (event == SQLITE_TRACE_STMT) {
    // "-- TRIGGER name" inside a running statement: a trigger's program
    // (refused before it could start), not a start of its own.
    const char* sql = static_cast<const char*>(detail);
    const bool trigger = sql && sql[0] == '-' && sql[1] == '-';
    if (trigger && std::any_of(running.begin(), running.end(), same)) return 0;
    running.erase(std::remove_if(running.begin(), running.end(), same), running.end());
    if (running.size() == kMaxRunning) running.erase(running.begin());
    running.push_back({stmt, Clock::now(), std::this_thread::get_id(), ThreadSleptForLocks()});
  } else if (event == SQLITE_TRACE_PROFILE) {
    const auto it = std::find_if(running.rbegin(), running.rend(), same);
    if (it != running.rend()) running.erase(std::next(it).base());
  }
  return 0;
}

// Interrupts the innermost running statement once it has run past the
// bound, its sleeps on others' locks not counted.
int Progress(void* data) {
  const Guard& guard = *static_cast<Guard*>(data);
  if (guard.running.empty()) return 0;
  const Running& statement = guard.running.back();
  auto spent = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - statement.started);
  if (statement.thread == std::this_thread::get_id()) spent -= ThreadSleptForLocks() - statement.slept;
  const std::chrono::milliseconds limit(g_statement_limit_ms.load());
  if (spent < limit) return 0;
  PLATFORM_LOG("database {}: a statement ran longer than {} ms and was interrupted", Shown(guard.file),
               limit.count());
  return 1;
}

void RefuseCall(sqlite3_context* context, int, sqlite3_value**) {
  sqlite3_result_error(context, "not callable", -1);
}

// The guard goes with its connection: SQLite destroys a function's data
// when the connection closes, or when the function is registered again.
void Forget(void* data) {
  auto* guard = static_cast<Guard*>(data);
  {
    std::lock_guard<std::mutex> lock(Mutex());
    const auto it = Guards().find(guard->db);
    if (it != Guards().end() && it->second == guard) Guards().erase(it);
  }
  delete guard;
}

Guard* Attach(sqlite3* db, std::set<SchemaRow> made) {
  auto* guard = new Guard{db, FileOf(db), std::move(made), -1, {}};
  // On failure SQLite has destroyed the guard already.
  if (sqlite3_create_function_v2(db, "connection_guard", 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, guard,
                                 RefuseCall, nullptr, nullptr, Forget) != SQLITE_OK)
    return nullptr;
  {
    std::lock_guard<std::mutex> lock(Mutex());
    Guards()[db] = guard;
  }
  sqlite3_set_authorizer(db, Authorize, nullptr);
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, Trace, guard);
  sqlite3_progress_handler(db, kProgressPeriod, Progress, guard);
  return guard;
}

// ---- Reading the schema ----------------------------------------------------

std::string Column(sqlite3_stmt* stmt, int col) {
  const auto* text = sqlite3_column_text(stmt, col);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, col)))
              : std::string();
}

constexpr char kSchemaSql[] = "SELECT type, name, tbl_name, sql FROM sqlite_schema";

// The schema's objects (type, name, table, statement) of a database the
// program made itself; nothing when it cannot be read.
std::optional<std::set<SchemaRow>> Schema(sqlite3* db, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  std::set<SchemaRow> rows;
  int rc = sqlite3_prepare_v2(db, kSchemaSql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
      rows.emplace(Column(stmt, 0), Column(stmt, 1), Column(stmt, 2), Column(stmt, 3));
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) {
    *error = sqlite3_errmsg(db);
    return std::nullopt;
  }
  return rows;
}

// The one number a statement answers; nothing when it cannot be read, with
// SQLite's code in `*rc`.
std::optional<int64_t> Number(sqlite3* db, const char* sql, std::string* error, int* rc = nullptr) {
  sqlite3_stmt* stmt = nullptr;
  std::optional<int64_t> number;
  int code = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (code == SQLITE_OK) code = sqlite3_step(stmt);
  if (code == SQLITE_ROW) number = sqlite3_column_int64(stmt, 0);
  else *error = sqlite3_errmsg(db);
  sqlite3_finalize(stmt);  // keeps the step's error and its message
  if (rc) *rc = code == SQLITE_ROW ? SQLITE_OK : code;
  return number;
}

// What `create_sql` makes, from a fresh database in memory.
std::optional<std::set<SchemaRow>> SchemaMadeBy(const char* create_sql, std::string* error) {
  sqlite3* memory = nullptr;
  std::optional<std::set<SchemaRow>> rows;
  if (sqlite3_open_v2(":memory:", &memory, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_exec(memory, create_sql, nullptr, nullptr, nullptr) == SQLITE_OK)
    rows = Schema(memory, error);
  else
    *error = memory ? sqlite3_errmsg(memory) : "out of memory";
  sqlite3_close_v2(memory);
  return rows;
}

// The longest row of the user's schema that the check copies: its
// statement may be no longer than the longest the program makes, and its
// names are short.  A longer row fails its read (SQLITE_TOOBIG) before
// anything is allocated for it.  (SQLite's own parse of the schema, at the
// check's prepare, is bounded by the heap bound instead, and costs little
// for text it skips, such as comments.)
int SchemaRowLimit(const std::set<SchemaRow>& made) {
  size_t longest = 0;
  for (const SchemaRow& row : made) longest = std::max(longest, std::get<3>(row).size());
  return static_cast<int>(longest) + 1024;
}

std::string HeapBound() { return std::to_string(kUserRunSqliteHeap >> 20) + " MiB SQLite may use in this run"; }

// Why a read of the file failed.  SQLite parses the whole schema at the
// first read: out of memory there is a schema too large for the bound, a
// value too long a statement or name longer than any of ours.
std::string Unreadable(int rc, const std::string& error, bool schema) {
  if ((rc & 0xFF) == SQLITE_NOMEM)
    return schema ? "cannot be read within the " + HeapBound() + ": its schema is too large"
                  : "cannot be checked within the " + HeapBound() + ": out of memory";
  if (schema && (rc & 0xFF) == SQLITE_TOOBIG)
    return "holds a schema statement longer than any this program makes";
  return "cannot be read: " + error;
}

// Inside a read transaction: the schema must hold nothing `made` lacks,
// each row compared as it is read (none is kept), and its version.  Empty
// when it does; else why.  The connection's length limit is the check's
// while the rows are read (SchemaRowLimit), its own again after.
std::optional<std::string> ForeignSchema(sqlite3* db, const std::set<SchemaRow>& made, int64_t* version) {
  std::optional<std::string> problem;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, kSchemaSql, -1, &stmt, nullptr);
  const int limit = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, SchemaRowLimit(made));
  if (rc == SQLITE_OK) {
    while (!problem && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      SchemaRow row(Column(stmt, 0), Column(stmt, 1), Column(stmt, 2), Column(stmt, 3));
      if (made.count(row) == 0)
        problem = "holds " + std::get<0>(row) + " " + std::get<1>(row) + ", which this program does not make";
    }
  }
  sqlite3_finalize(stmt);  // keeps the step's error and its message
  if (!problem && rc != SQLITE_DONE) problem = Unreadable(rc, sqlite3_errmsg(db), true);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, limit);
  if (problem) return problem;
  std::string error;
  const std::optional<int64_t> read = Number(db, "PRAGMA schema_version", &error, &rc);
  if (!read) return Unreadable(rc, error, false);
  *version = *read;
  return std::nullopt;
}

// The size of the file `db` has open, from the file itself (before SQLite
// reads a page of it); nothing when it cannot be told.
std::optional<int64_t> FileSize(sqlite3* db) {
  sqlite3_file* file = nullptr;
  sqlite3_int64 size = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods || file->pMethods->xFileSize(file, &size) != SQLITE_OK)
    return std::nullopt;
  return size;
}

// How close to the heap's bound an allocation that failed leaves SQLite's
// high-water mark: the largest page it asks for, and then some.
constexpr int64_t kPageNearBound = int64_t{128} << 10;

// The page cache of a checked connection, whatever the file's header
// suggests (SQLite takes the header's at the first parse of the schema of
// a connection that set none, and keeps what was set across later ones):
// 1 MiB.
constexpr char kCacheSize[] = "PRAGMA cache_size=-1024";

// Runs `sql`, which answers nothing that matters; its code.
int Run(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The whole check, in one read transaction: nothing the user commits
// meanwhile is seen by any step of it.
std::optional<std::string> CheckInTransaction(sqlite3* db, Guard* guard) {
  if (auto problem = ForeignSchema(db, guard->made, &guard->version)) return problem;
  std::string error;
  int rc = SQLITE_OK;
  if (Run(db, kCacheSize) != SQLITE_OK) return Unreadable(sqlite3_errcode(db), sqlite3_errmsg(db), false);
  // Before the quick check, which allocates a bit per page.
  const std::optional<int64_t> pages = Number(db, "PRAGMA page_count", &error, &rc);
  const std::optional<int64_t> page_size = pages ? Number(db, "PRAGMA page_size", &error, &rc) : std::nullopt;
  if (!pages || !page_size) return Unreadable(rc, error, false);
  if (*pages > kUserDatabaseMaxBytes / *page_size)
    return "claims " + std::to_string(*pages) + " pages of " + std::to_string(*page_size) + " bytes, more than the " +
           std::to_string(kUserDatabaseMaxBytes) + " bytes a store may hold";
  // The quick check tests every row against the table's CHECK constraints,
  // which only the schema the check read holds: none is evaluated here.
  if (Run(db, "PRAGMA ignore_check_constraints=ON") != SQLITE_OK)
    return Unreadable(sqlite3_errcode(db), sqlite3_errmsg(db), false);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_memory_highwater(1);
  rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
  std::string verdict;
  if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) verdict = Column(stmt, 0);
  if (rc != SQLITE_ROW) error = sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  Run(db, "PRAGMA ignore_check_constraints=OFF");
  if (rc != SQLITE_ROW) return (rc & 0xFF) == SQLITE_NOMEM ? Unreadable(rc, error, false) : "is damaged: " + error;
  // A page the quick check could not get is one of its findings, whatever
  // kept it: a check that reached the heap's bound ran out of memory.
  const int64_t bound = sqlite3_hard_heap_limit64(-1);
  if (verdict != "ok" && bound > 0 && sqlite3_memory_highwater(0) + kPageNearBound >= bound)
    return Unreadable(SQLITE_NOMEM, verdict, false);
  if (verdict != "ok") return "is damaged: " + verdict;
  return std::nullopt;
}

std::optional<std::string> Problem(sqlite3* db, const char* create_sql) {
  if (IsRefused(FileOf(db))) return "was refused earlier in this run";
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kUserDatabaseMaxLength);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_autocheckpoint(db, 0);
  std::string error;
  std::optional<std::set<SchemaRow>> made = SchemaMadeBy(create_sql, &error);
  if (!made) return "cannot be compared with the program's schema: " + error;
  if (const std::optional<int64_t> size = FileSize(db); size && *size > kUserDatabaseMaxBytes)
    return "holds " + std::to_string(*size) + " bytes, more than the " + std::to_string(kUserDatabaseMaxBytes) +
           " bytes a store may hold";
  Guard* guard = Attach(db, std::move(*made));
  if (!guard) return std::string("cannot be guarded: ") + sqlite3_errmsg(db);
  if (Run(db, "PRAGMA cell_size_check=ON;PRAGMA mmap_size=0;") != SQLITE_OK)
    return Unreadable(sqlite3_errcode(db), sqlite3_errmsg(db), true);
  if (Run(db, "BEGIN") != SQLITE_OK) return std::string("cannot be read: ") + sqlite3_errmsg(db);
  std::optional<std::string> problem = CheckInTransaction(db, guard);
  Run(db, "ROLLBACK");  // nothing was written
  return problem;
}

}  // namespace

bool IsUserWritableDatabase(const std::string& host_path) { return InProfile(host_path); }

bool UserDatabaseRefused(const std::string& host_path) { return IsRefused(FullName(host_path)); }

std::optional<std::string> CheckUserDatabase(sqlite3* db, const char* create_sql) {
  BoundSqliteHeap();
  std::optional<std::string> problem = Problem(db, create_sql);
  if (problem) Refuse(FileOf(db), *problem);
  return problem;
}

std::optional<std::string> SealUserDatabase(sqlite3* db) {
  Guard* guard = Find(db);
  if (!guard) return std::nullopt;
  int64_t version = -1;
  std::optional<std::string> problem;
  if (Run(db, "BEGIN") != SQLITE_OK) problem = std::string("cannot be read: ") + sqlite3_errmsg(db);
  if (!problem) problem = ForeignSchema(db, guard->made, &version);
  Run(db, "ROLLBACK");  // nothing was written
  if (problem) return Refuse(guard->file, *problem);
  guard->version = version;
  return std::nullopt;
}

int CheckUserSchemaVersion(sqlite3* db) {
  Guard* guard = Find(db);
  if (!guard) return SQLITE_OK;
  if (IsRefused(guard->file)) return SQLITE_SCHEMA;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA schema_version", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  const int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);  // keeps the step's error and its message
  if (rc != SQLITE_ROW) return rc;
  if (version == guard->version) return SQLITE_OK;
  Refuse(guard->file, "changed its schema while in use (version " + std::to_string(version) + " where " +
                          std::to_string(guard->version) + " was checked)");
  return SQLITE_SCHEMA;
}

UserTransaction::UserTransaction(sqlite3* db, bool write) : db_(db), rc_(SQLITE_OK) {
  // A refused file is not touched again, not even by a lock.
  if (const Guard* guard = Find(db); guard && IsRefused(guard->file)) {
    rc_ = SQLITE_SCHEMA;
    error_ = "database not used: it was refused earlier in this run";
    return;
  }
  if (const int rc = sqlite3_exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    Fail(rc);
    return;
  }
  open_ = true;
  if (const int rc = CheckUserSchemaVersion(db); rc != SQLITE_OK) Fail(rc);
}

UserTransaction::~UserTransaction() {
  if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

int UserTransaction::Commit() {
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    open_ = false;
    return rc;
  }
  error_ = sqlite3_errmsg(db_);
  return rc;
}

void UserTransaction::Fail(int rc) {
  rc_ = rc;
  error_ = rc == SQLITE_SCHEMA ? "database not used: it changed its schema while in use" : sqlite3_errmsg(db_);
  if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  open_ = false;
}

std::chrono::milliseconds UserStatementTime() { return std::chrono::milliseconds(g_statement_limit_ms.load()); }

void BoundUserDatabaseHeap() { BoundSqliteHeap(); }

void LimitUserStatementTime(std::chrono::milliseconds limit) {
  const int64_t wanted = std::clamp<int64_t>(limit.count(), 0, kUserStatementLimit.count());
  int64_t now = g_statement_limit_ms.load();
  while (wanted < now && !g_statement_limit_ms.compare_exchange_weak(now, wanted)) {
  }
}

}  // namespace platform
