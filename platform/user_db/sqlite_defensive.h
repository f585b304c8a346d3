// SQLite databases that the desktop user can write (their hive, the db
// folder's stores, the analytics event store in the profile), when the
// user-database host opens them for an administrator run (host.h: root's
// own process never opens them).  The user may plant anything there: a
// trigger that writes elsewhere, a view in place of a table, cells and
// pages built to trip the reader, a schema of gigabytes.  The host runs as
// the user, so none of that reaches root's rights; the guard keeps the
// host's work on such a file, and so root's wait for it, within bounds.
// Such a database is opened with SQLite's defensive settings, and used
// only when its schema holds nothing but what the program itself creates
// and its pages are sound.  A file refused once (by the check, or because
// its schema changed under a guarded connection) is not opened, read or
// checked again in that run.  Any other process keeps SQLite's defaults.
//
// The check is one read transaction, so nothing the user commits meanwhile
// is seen by any step of it.  Before its first read the file's own size is
// checked.  Each row of the schema is compared with what the program makes
// as it is read, none kept, and a row longer than the longest the program
// makes is not read at all.  The quick check of the pages tests no CHECK
// constraint (only the schema the check read has any), and the connection's
// page cache is a fixed 1 MiB whatever the file's header suggests.
//
// What SQLite spends on the user's schema is bounded before it grows with
// the file: SQLite parses a schema whole, into memory, when a connection
// first reads it and again after it changed, so all that SQLite may
// allocate in the host is bounded (kUserRunSqliteHeap).  A schema bigger
// than any of ours then fails fast, with SQLITE_NOMEM, and the file is
// refused; out of memory anywhere else is said as such.
//
// The user may change the file while the host keeps it open, too: SQLite
// reads the new schema at the connection's next statement and would run
// the user's triggers and views inside the connection and transaction.  So
// a connection that passed the check is guarded for the rest of its life:
//   - an authorizer refuses every action that comes from a trigger or a
//     view (SQLite names the trigger or view as the action's context) and
//     the creation of triggers and views.  SQLite asks it again whenever it
//     prepares a statement anew after a schema change, so a trigger planted
//     at any time never runs.  A common table expression is named as the
//     context of its actions too, so statements on such a database use none;
//   - every access runs in a transaction that starts with a look at the
//     schema version (UserTransaction): it must be the one the check saw
//     (SealUserDatabase: once the program's own schema statements have run).
//     The look comes after BEGIN, so nothing the user commits lands between
//     it and the access's statements: a CHECK constraint, an index
//     expression or a default of the user's, which no authorizer is asked
//     about, never runs in the access's statements, and SQLite never reads the
//     changed schema.  A file whose schema changed counts as refused for the
//     rest of the run;
//   - no one statement runs longer than kUserStatementLimit (or the shorter
//     bound LimitUserStatementTime set): past it a progress handler
//     interrupts it (SQLITE_INTERRUPT).  The time a statement sleeps on
//     locks other processes hold is not counted: those waits draw on the
//     run's own budget (lock_wait_budget.h).
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct sqlite3;

namespace platform {

// True when the database at `host_path` needs the care below: this is the
// user-database host of an administrator run and the file lies in the
// desktop user's profile.  (In the run itself such a file is the host's to
// open: host.h, OpenedByHost.)
bool IsUserWritableDatabase(const std::string& host_path);

// The longest string or blob the program reads from or writes to such a
// database (and the largest row it writes there): the user chooses the
// lengths of what it holds.
constexpr int kUserDatabaseMaxLength = 1 << 20;

// The largest such database that is checked and used.  The quick check
// allocates a bit per page, and the page count is the user's to choose: the
// file's size (a sparse file costs them nothing) or the database size in
// the -shm file's wal-index header.  No store of ours comes near it.  (A
// file larger than this is refused before its first page is read.)
constexpr int64_t kUserDatabaseMaxBytes = int64_t{1} << 30;

// All that SQLite may allocate, on every connection together, in the
// user-database host (sqlite3_hard_heap_limit64, set when it starts and by
// the first check).  A whole silent install uses under 1 MiB at its
// highest, a reg query of the user's hive about 0.1 MiB; the page cache of
// a checked connection is 1 MiB at most.  A parsed schema takes 20 to 60
// times its text, so the user's schema of some hundred kB or more is
// refused within a fraction of a second.
constexpr int64_t kUserRunSqliteHeap = int64_t{16} << 20;

// True when the database at `host_path` was refused earlier in this run: a
// check refused it, or its schema changed under a guarded connection.  Such
// a file is not opened again: the caller takes its failure path at once
// (the line that said why was logged when it was refused).  Any thread.
[[nodiscard]] bool UserDatabaseRefused(const std::string& host_path);

// Sets SQLITE_DBCONFIG_DEFENSIVE, trusted_schema off, cell_size_check on,
// no memory-mapped I/O and SQLITE_LIMIT_LENGTH kUserDatabaseMaxLength on
// `db` (a statement that would read or write a longer value fails with
// SQLITE_TOOBIG, before anything is allocated for it), and no checkpoint of
// its write-ahead log by this connection, neither automatic nor on close: a
// checkpoint allocates and clears two bytes per frame that the -shm file's
// wal-index header claims, up to 2 GiB, before anything bounds it; the
// user's own programs checkpoint their log.  Then checks it, in one read
// transaction: every object of its schema must be one that `create_sql`
// makes (fewer is fine: the program creates what is missing), it may hold
// at most kUserDatabaseMaxBytes, and a quick check must find its pages
// sound.  Its page cache is then 1 MiB.  Nothing is written.  Bounds
// SQLite's heap for the rest of the process first (kUserRunSqliteHeap).  A
// file refused earlier in this run (UserDatabaseRefused) is refused before
// anything is read.  The checked connection is guarded (above) until it
// closes, and the schema version it was checked at is the one
// CheckUserSchemaVersion expects.  Empty when the database may be used; else
// why not, logged once for that file, which counts as refused for the rest
// of the run.  A connection is used by one thread at a time.
[[nodiscard]] std::optional<std::string> CheckUserDatabase(sqlite3* db, const char* create_sql);

// For a connection CheckUserDatabase passed, once the program's own schema
// statements (CREATE TABLE IF NOT EXISTS, ...) have run on it: reads the
// schema again, which must still hold only what `create_sql` of the check
// makes, and takes its version as the one every later statement must find.
// Empty when the connection may go on; else why not, logged once, and the
// file counts as refused.  Empty for a connection that is not guarded.
[[nodiscard]] std::optional<std::string> SealUserDatabase(sqlite3* db);

// Inside a transaction, before its first statement: SQLITE_OK while the
// connection's schema version is the one checked (or sealed), and always
// for a connection that is not guarded.  SQLITE_SCHEMA when the file was
// refused, or its schema changed: logged once, and the file counts as
// refused for the rest of the run (the caller takes its failure path and
// leaves the file as it is).  Else the error that kept the version from
// being read (a lock held beyond the busy time-out), not logged, with its
// message in sqlite3_errmsg.  Reading the version never reads the schema.
[[nodiscard]] int CheckUserSchemaVersion(sqlite3* db);

// The transaction of one access to a database, on any connection: BEGIN
// IMMEDIATE for a write (it waits for another's write lock within the busy
// time-out), BEGIN for a read, then CheckUserSchemaVersion inside it, so
// that the access's statements run on the schema that was checked.  A
// connection to a refused file fails before anything is read.  Rolled back
// when it goes uncommitted.  Used by one thread, as its connection is.
class UserTransaction {
 public:
  UserTransaction(sqlite3* db, bool write);
  ~UserTransaction();
  UserTransaction(const UserTransaction&) = delete;
  UserTransaction& operator=(const UserTransaction&) = delete;

  // SQLITE_OK once the transaction is open and may run the access; else why
  // not (SQLITE_SCHEMA: the file is not to be used), with no transaction
  // left open.
  int rc() const { return rc_; }
  // The error's text when rc() or Commit() is not SQLITE_OK.
  const std::string& error() const { return error_; }
  // Commits; SQLITE_OK, or the error (error() says why; the transaction is
  // then rolled back when the object goes).
  [[nodiscard]] int Commit();

 private:
  void Fail(int rc);

  sqlite3* db_;
  int rc_;
  bool open_ = false;
  std::string error_;
};

// The longest one statement on a guarded connection may run.
inline constexpr std::chrono::milliseconds kUserStatementLimit{10000};

// Shortens the bound for every guarded connection, present and later (tests
// make it short); a bound longer than the present one changes nothing.  Any
// thread.
void LimitUserStatementTime(std::chrono::milliseconds limit);
// The bound in force.  Any thread.
std::chrono::milliseconds UserStatementTime();

// Bounds all that SQLite may allocate in this process (kUserRunSqliteHeap)
// for the rest of its life; the first check does it too.  For the
// user-database host, which opens nothing else.
void BoundUserDatabaseHeap();

}  // namespace platform
