// Waits on locks that other processes hold, and their one budget per run.
//
// An administrator run for a desktop user (profile_access.h) meets locks
// that other accounts can hold for as long as they like: the user's hive,
// the profile's stores and their -shm files, the event store's lock file,
// and system.db, which every account may read.  Each wait is bounded, but
// their number is not: a hive opened again at every call, a store opened at
// every install state.  So every sleep of such a run on a lock (SQLite's
// busy time-outs, SQLite's own retries through the platform's SQLite layer,
// a lock file's wait) draws on one budget for the whole run, summed over
// its threads; so does the time it waits on its user-database hosts
// (user_db/host.h), which open the user's databases and whose own sleeps
// draw on what root hands them with each request.  Once the budget is
// spent such a sleep does not happen: the wait ends at once and its caller
// takes its failure path.  The run says so in one log line, the first
// time.  Any other run sleeps as asked.
#pragma once
#include <chrono>

struct sqlite3;

namespace platform {

// The budget of an administrator run for a desktop user.
inline constexpr std::chrono::milliseconds kLockWaitBudget{15000};

// Shortens the run's budget to `budget`; a budget longer than the present
// one changes nothing.  What was already spent counts against the new one.
// Any thread.
void LimitLockWaitBudget(std::chrono::milliseconds budget);

// Sleeps for up to `wanted` while another process holds a lock the caller
// waits for, and returns how long it slept: `wanted` in a run without a
// budget; else what the budget still held of it, 0 once it is spent (the
// caller then gives up its wait).  Any thread.
std::chrono::microseconds SleepForLock(std::chrono::microseconds wanted);

// What the calling thread has slept in SleepForLock so far, in all.
std::chrono::microseconds ThreadSleptForLocks();

// What is left of the run's budget: the whole budget in a run without one.
// Any thread.
std::chrono::microseconds LockWaitBudgetLeft();

// Draws `spent` (time the run waited on another process in some other way:
// its user-database host, user_db/host.h) from the budget, as a sleep
// would, without sleeping; the run says once that it is spent when this
// empties it.  What it drew.  Nothing in a run without a budget.  Any thread.
std::chrono::microseconds ChargeLockWait(std::chrono::microseconds spent);

// In the user-database host: from now on every sleep of this process draws
// on a budget, `left` of it left (root hands it with each request, having
// counted what it spent itself).  Its end is root's to tell: nothing is
// logged here.  Any thread.
void HandLockWaitBudget(std::chrono::microseconds left);

// Gives `db` a busy time-out of `ms` milliseconds (none for 0 or less):
// SQLite's own busy handler, with its schedule of sleeps, but sleeping
// through SleepForLock and giving up as soon as a sleep is refused, so a
// statement on a held database fails at once once the budget is spent.
void SetBusyTimeout(sqlite3* db, int ms);

// Runs `sql` on `db` (sqlite3_exec, rows ignored, outside a transaction),
// and runs it again while it fails with SQLITE_BUSY, until `timeout_ms`
// have passed since the first try.  SQLite fails a statement at once,
// without its busy handler, where waiting could deadlock: a change of the
// journal mode while another process writes the file or changes it too (a
// read transaction that must become a write).  Such a statement succeeds
// once the other's transaction has ended.  Between tries it sleeps through
// SleepForLock, so once the run's budget is spent the failed try is the
// last; each try's busy handler waits at most what is left of `timeout_ms`.
// `db` has the busy time-out `timeout_ms` (SetBusyTimeout), before and
// after.  Every statement of `sql` must give the same result when run again
// (PRAGMA journal_mode=WAL, CREATE TABLE IF NOT EXISTS).  Returns the last
// try's result, its message in sqlite3_errmsg; logs nothing.  Blocks up to
// `timeout_ms`.  A connection is used by one thread at a time.
[[nodiscard]] int ExecWaitingForLocks(sqlite3* db, const char* sql, int timeout_ms);

}  // namespace platform
