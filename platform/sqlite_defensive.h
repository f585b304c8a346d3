// SQLite databases that the desktop user can write (their hive, the db
// folder's stores, the analytics event store in the profile), when an
// administrator run opens them.  The user may plant anything there: a
// trigger that writes elsewhere, a view in place of a table, cells and
// pages built to trip the reader.  Such a database is opened with SQLite's
// defensive settings, and used only when its schema holds nothing but what
// the program itself creates and its pages are sound.  Any other run keeps
// SQLite's defaults.
//
// The user may change the file while root keeps it open, too: SQLite reads
// the new schema at the connection's next statement and would run the
// user's triggers and views inside root's connection and transaction.  So a
// connection that passed the check is guarded for the rest of its life:
//   - an authorizer refuses every action that comes from a trigger or a
//     view (SQLite names the trigger or view as the action's context) and
//     the creation of triggers and views.  SQLite asks it again whenever it
//     prepares a statement anew after a schema change, so a trigger planted
//     at any time never runs.  A common table expression is named as the
//     context of its actions too, so statements on such a database use none;
//   - the schema version the check saw (SealUserDatabase: once the program's
//     own schema statements have run) is compared where a transaction or a
//     statement starts (CheckUserSchemaVersion); a file whose schema changed
//     counts as broken for the rest of the run, and CheckUserDatabase
//     refuses it from then on;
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

// True when the database at `host_path` needs the care below: this is an
// administrator run for a desktop user and the file lies in their profile.
bool IsUserWritableDatabase(const std::string& host_path);

// The longest string or blob the program reads from or writes to such a
// database (and the largest row it writes there): the user chooses the
// lengths of what it holds.
constexpr int kUserDatabaseMaxLength = 1 << 20;

// The largest such database that is checked and used.  The quick check
// allocates a bit per page, and the page count is the user's to choose: the
// file's size (a sparse file costs them nothing) or the database size in
// the -shm file's wal-index header.  No store of ours comes near it.
constexpr int64_t kUserDatabaseMaxBytes = int64_t{1} << 30;

// Sets SQLITE_DBCONFIG_DEFENSIVE, trusted_schema off, cell_size_check on,
// no memory-mapped I/O and SQLITE_LIMIT_LENGTH kUserDatabaseMaxLength on
// `db` (a statement that would read or write a longer value fails with
// SQLITE_TOOBIG, before anything is allocated for it), and no checkpoint of
// its write-ahead log by this connection, neither automatic nor on close: a
// checkpoint allocates and clears two bytes per frame that the -shm file's
// wal-index header claims, up to 2 GiB, before anything bounds it; the
// user's own programs checkpoint their log.  Then checks it: every object of
// its schema must be one that `create_sql` makes (fewer is fine: the program
// creates what is missing), it may hold at most kUserDatabaseMaxBytes, and a
// quick check must find its pages sound.  Nothing is written.  A file that
// counts as broken (its schema changed under an earlier connection of this
// run) is refused before anything is read.  The checked connection is
// guarded (above) until it closes, and the schema version it was checked at
// is the one CheckUserSchemaVersion expects.  Empty when the database may be
// used; else why not, logged once for that file.  A connection is used by
// one thread at a time.
[[nodiscard]] std::optional<std::string> CheckUserDatabase(sqlite3* db, const char* create_sql);

// For a connection CheckUserDatabase passed, once the program's own schema
// statements (CREATE TABLE IF NOT EXISTS, ...) have run on it: reads the
// schema again, which must still hold only what `create_sql` of the check
// makes, and takes its version as the one every later statement must find.
// Empty when the connection may go on; else why not, logged once, and the
// file counts as broken.  Empty for a connection that is not guarded.
[[nodiscard]] std::optional<std::string> SealUserDatabase(sqlite3* db);

// Where a transaction or a statement starts on a connection: SQLITE_OK
// while its schema version is the one checked (or sealed), and always for a
// connection that is not guarded.  SQLITE_SCHEMA when the schema changed:
// logged once, and the file counts as broken for the rest of the run (the
// caller takes its failure path and leaves the file as it is).  Else the
// error that kept the version from being read (a lock held beyond the busy
// time-out), not logged, with its message in sqlite3_errmsg.  Run it inside
// the transaction when there is one, so that the statements after it see
// the schema it read.
[[nodiscard]] int CheckUserSchemaVersion(sqlite3* db);

// The longest one statement on a guarded connection may run.
inline constexpr std::chrono::milliseconds kUserStatementLimit{10000};

// Shortens the bound for every guarded connection, present and later (tests
// make it short); a bound longer than the present one changes nothing.  Any
// thread.
void LimitUserStatementTime(std::chrono::milliseconds limit);

}  // namespace platform
