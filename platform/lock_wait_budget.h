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
// its threads.  Once the budget is spent such a sleep does not happen: the
// wait ends at once and its caller takes its failure path.  The run says so
// in one log line, the first time.  Any other run sleeps as asked.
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

// Gives `db` a busy time-out of `ms` milliseconds (none for 0 or less):
// SQLite's own busy handler, with its schedule of sleeps, but sleeping
// through SleepForLock and giving up as soon as a sleep is refused, so a
// statement on a held database fails at once once the budget is spent.
void SetBusyTimeout(sqlite3* db, int ms);

}  // namespace platform
