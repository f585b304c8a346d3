/*
 * Keeps one process-wide lock-wait budget as two atomics, a limit and an amount spent, and lets
 * each sleep draw from it by compare-and-swap, so threads share it without a lock. A run is
 * budgeted when it serves a desktop user, or in the user-database host once HandLockWaitBudget has
 * run; any other run sleeps the whole request. SetBusyTimeout installs a handler that follows
 * SQLite's default delay schedule but sleeps through SleepForLock. ExecWaitingForLocks retries, on
 * the same schedule, statements that SQLite fails at once with SQLITE_BUSY.
 */
#include "platform/lock_wait_budget.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <thread>

#include "platform/log_sink.h"
#include "platform/profile_access.h"

namespace platform {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// The budget and what the run's waits have drawn from it, in microseconds.
std::atomic<int64_t> g_budget_us{duration_cast<microseconds>(kLockWaitBudget).count()};
std::atomic<int64_t> g_spent_us{0};
std::atomic<bool> g_spent_told{false};
// Set in the user-database host: its sleeps draw on what root handed it.
std::atomic<bool> g_handed{false};
// What this thread has slept on locks.
thread_local int64_t t_slept_us = 0;

// Takes up to `wanted` from what is left of the budget: what it took.
int64_t Draw(int64_t wanted) {
  int64_t spent = g_spent_us.load();
  int64_t granted = 0;
  // A failed compare-exchange reloads `spent`, so the grant is worked out again against what other
  // threads drew meanwhile. With a budget of 15000000 us, 14999000 spent and 5000 wanted, the
  // grant is 1000.
  do {
    granted = std::min(wanted, g_budget_us.load() - spent);
    if (granted <= 0) return 0;
  } while (!g_spent_us.compare_exchange_weak(spent, spent + granted));
  return granted;
}

// SQLite's busy handler (sqliteDefaultBusyCallback): the sleep before the
// `count`-th retry, and the sleeps before it, in milliseconds.
constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
// Running sums of kDelays: kTotals[i] is the sum of kDelays[0..i-1], e.g. kTotals[3] = 1+2+5 = 8.
constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
constexpr int kSteps = static_cast<int>(std::size(kDelays));

// Past the table, each retry adds the last delay, 100 ms; count 14 has prior 228 + 100*3 = 528.
// With a time-out of 100, count 7 (prior 78, delay 25) sleeps only 22, and count 8 (prior 103)
// returns 0, which ends SQLite's retries.
int BusyHandler(void* timeout, int count) {
  // The time-out travels in the pointer as an integer; it points at nothing.
  const int timeout_ms = static_cast<int>(reinterpret_cast<intptr_t>(timeout));
  int delay = kDelays[std::min(count, kSteps - 1)];
  const int64_t prior =
      count < kSteps ? kTotals[count] : kTotals[kSteps - 1] + int64_t{delay} * (count - (kSteps - 1));
  if (prior + delay > timeout_ms) {
    delay = static_cast<int>(timeout_ms - std::min<int64_t>(prior, timeout_ms));
    if (delay <= 0) return 0;
  }
  // A refused sleep (budget spent) also returns 0, so the statement fails at once.
  return SleepForLock(milliseconds(delay)).count() > 0 ? 1 : 0;
}

bool Budgeted() { return g_handed.load() || ServesDesktopUser(); }

void TellSpent() {
  // The host stays silent, and the exchange lets only the first caller in the process log.
  if (g_handed.load() || g_spent_told.exchange(true)) return;
  PLATFORM_LOG("waits on locks other processes hold have spent the run's budget of {} ms: "
               "such a wait now fails at once",
               g_budget_us.load() / 1000);
}

}  // namespace

void LimitLockWaitBudget(milliseconds budget) {
  // The budget is clamped to 0..kLockWaitBudget. The loop only lowers it and retries while another
  // thread changes it, so concurrent limits end at the smallest.
  const int64_t limit = duration_cast<microseconds>(std::clamp(budget, milliseconds(0), kLockWaitBudget)).count();
  int64_t now = g_budget_us.load();
  while (limit < now && !g_budget_us.compare_exchange_weak(now, limit)) {
  }
}

microseconds SleepForLock(microseconds wanted) {
  if (wanted.count() <= 0) return microseconds(0);
  if (!Budgeted()) {
    std::this_thread::sleep_for(wanted);
    t_slept_us += wanted.count();
    return wanted;
  }
  const int64_t granted = Draw(wanted.count());
  // Nothing left: no sleep at all. The caller sees 0 and gives up its wait.
  if (granted == 0) {
    TellSpent();
    return microseconds(0);
  }
  std::this_thread::sleep_for(microseconds(granted));
  t_slept_us += granted;
  return microseconds(granted);
}

microseconds ThreadSleptForLocks() { return microseconds(t_slept_us); }

microseconds LockWaitBudgetLeft() {
  if (!Budgeted()) return duration_cast<microseconds>(kLockWaitBudget);
  // A limit lowered below what was already spent would make this negative, hence the floor at 0.
  return microseconds(std::max<int64_t>(0, g_budget_us.load() - g_spent_us.load()));
}

microseconds ChargeLockWait(microseconds spent) {
  if (spent.count() <= 0 || !Budgeted()) return microseconds(0);
  const int64_t drawn = Draw(spent.count());
  // A partial draw means this call emptied the budget.
  if (drawn < spent.count()) TellSpent();
  return microseconds(drawn);
}

void HandLockWaitBudget(microseconds left) {
  g_handed.store(true);
  const int64_t spent = g_spent_us.load();
  // The budget becomes spent plus `left`, so exactly `left` remains: spent 2000 us and left 500 us
  // give 2500 us. A negative `left` counts as 0, and unlike a limit this may raise the budget.
  g_budget_us.store(spent + std::max<int64_t>(0, left.count()));
}

void SetBusyTimeout(sqlite3* db, int ms) {
  // `ms` is carried into BusyHandler as a pointer-sized integer. A value of 0 or less removes any
  // handler.
  if (ms > 0) sqlite3_busy_handler(db, BusyHandler, reinterpret_cast<void*>(static_cast<intptr_t>(ms)));
  else sqlite3_busy_handler(db, nullptr, nullptr);
}

int ExecWaitingForLocks(sqlite3* db, const char* sql, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + milliseconds(timeout_ms);
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  // Between tries, the busy handler's schedule of sleeps.
  for (int tries = 1; (rc & 0xFF) == SQLITE_BUSY; ++tries) {
    const auto left = duration_cast<microseconds>(deadline - Clock::now());
    // Try n sleeps kDelays[n-1] (1, 2, 5 ms...), capped at the time left.
    const microseconds delay = milliseconds(kDelays[std::min(tries - 1, kSteps - 1)]);
    if (left.count() <= 0 || SleepForLock(std::min(delay, left)).count() == 0) break;
    // This try's handler gets only what remains before the deadline, rounded up; once the deadline
    // has passed this is 0 or less, which removes the handler. The full time-out is restored after
    // the try.
    SetBusyTimeout(db, static_cast<int>(std::chrono::ceil<milliseconds>(deadline - Clock::now()).count()));
    rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    SetBusyTimeout(db, timeout_ms);
  }
  return rc;
}

}  // namespace platform
