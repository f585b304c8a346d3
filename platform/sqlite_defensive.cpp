#include "platform/sqlite_defensive.h"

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
  if (vfs->xFullPathname(vfs, host_path.c_str(), static_cast<int>(name.size()), name.data()) != SQLITE_OK)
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
  return text ? reinterpret_cast<const char*>(text) : "";
}

// The schema's objects (type, name, table, statement); nothing when it
// cannot be read (not a database, damaged).
std::optional<std::set<SchemaRow>> Schema(sqlite3* db, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  std::set<SchemaRow> rows;
  int rc = sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema", -1, &stmt,
                              nullptr);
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

// The one number a statement answers; nothing when it cannot be read.
std::optional<int64_t> Number(sqlite3* db, const char* sql, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  std::optional<int64_t> number;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
    number = sqlite3_column_int64(stmt, 0);
  else
    *error = sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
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

// Why a read of the file failed.  SQLite parses the whole schema at the
// first read: out of memory there is a schema too large for the bound.
std::string Unreadable(sqlite3* db, const std::string& error) {
  if (sqlite3_errcode(db) == SQLITE_NOMEM)
    return "cannot be read within the " + std::to_string(kUserRunSqliteHeap >> 20) +
           " MiB SQLite may use in this run: its schema is too large";
  return "cannot be read: " + error;
}

// Reads the schema and its version in one read transaction: the schema
// must hold nothing `made` lacks.  Empty when it does not; else why.
std::optional<std::string> ForeignSchema(sqlite3* db, const std::set<SchemaRow>& made, int64_t* version) {
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::string("cannot be read: ") + sqlite3_errmsg(db);
  std::string error;
  std::optional<std::string> problem;
  const std::optional<std::set<SchemaRow>> found = Schema(db, &error);
  const std::optional<int64_t> read = found ? Number(db, "PRAGMA schema_version", &error) : std::nullopt;
  if (!read) {
    problem = Unreadable(db, error);
  } else {
    *version = *read;
    for (const SchemaRow& row : *found) {
      if (made.count(row) == 0) {
        problem = "holds " + std::get<0>(row) + " " + std::get<1>(row) + ", which this program does not make";
        break;
      }
    }
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);  // nothing was written
  return problem;
}

std::optional<std::string> Problem(sqlite3* db, const char* create_sql) {
  if (IsRefused(FileOf(db))) return "was refused earlier in this run";
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kUserDatabaseMaxLength);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_autocheckpoint(db, 0);
  if (sqlite3_exec(db, "PRAGMA cell_size_check=ON;PRAGMA mmap_size=0;", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::string("cannot be read: ") + sqlite3_errmsg(db);
  std::string error;
  std::optional<std::set<SchemaRow>> made = SchemaMadeBy(create_sql, &error);
  if (!made) return "cannot be compared with the program's schema: " + error;
  Guard* guard = Attach(db, std::move(*made));
  if (!guard) return std::string("cannot be guarded: ") + sqlite3_errmsg(db);
  if (auto problem = ForeignSchema(db, guard->made, &guard->version)) return problem;
  // Before the quick check, which allocates a bit per page.
  const std::optional<int64_t> pages = Number(db, "PRAGMA page_count", &error);
  const std::optional<int64_t> page_size = Number(db, "PRAGMA page_size", &error);
  if (!pages || !page_size) return "cannot be read: " + error;
  if (*pages > kUserDatabaseMaxBytes / *page_size)
    return "claims " + std::to_string(*pages) + " pages of " + std::to_string(*page_size) + " bytes, more than the " +
           std::to_string(kUserDatabaseMaxBytes) + " bytes a store may hold";
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
  std::string verdict;
  if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) verdict = Column(stmt, 0);
  if (rc != SQLITE_ROW) verdict = sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  if (verdict != "ok") return "is damaged: " + verdict;
  return std::nullopt;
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
  if (auto problem = ForeignSchema(db, guard->made, &version)) return Refuse(guard->file, *problem);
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

void LimitUserStatementTime(std::chrono::milliseconds limit) {
  const int64_t wanted = std::clamp<int64_t>(limit.count(), 0, kUserStatementLimit.count());
  int64_t now = g_statement_limit_ms.load();
  while (wanted < now && !g_statement_limit_ms.compare_exchange_weak(now, wanted)) {
  }
}

}  // namespace platform
