// SQLite databases that the desktop user can write (their hive, the db
// folder's stores, the analytics event store in the profile), when an
// administrator run opens them.  The user may plant anything there: a
// trigger that writes elsewhere, a view in place of a table, cells and
// pages built to trip the reader.  Such a database is opened with SQLite's
// defensive settings, and used only when its schema holds nothing but what
// the program itself creates and its pages are sound.  Any other run keeps
// SQLite's defaults.
#pragma once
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
// quick check must find its pages sound.  Nothing is written.  Empty when
// the database may be used; else why not, logged once for that file.
std::optional<std::string> CheckUserDatabase(sqlite3* db, const char* create_sql);

}  // namespace platform
