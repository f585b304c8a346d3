// Process-shared primitives under the shared-memory channel: named shared
// memory, named mutexes and semaphores, a named condition built from three
// kernel objects, the waiter (condition, mutex, quit flag), a spin lock that
// lives in shared memory, and the back-off schedule of every spin loop.
//
// These names and protocols are a wire contract: every process that talks
// over a channel creates the same objects under the same names.
//   shared memory  "Global\__IPC_SHM__" + name  or  "Local\__IPC_SHM__" + name
//   mutex          the caller's name, no prefix (the creator's own name space)
//   semaphore      the caller's name, no prefix
//   named_cond C   semaphore "_cond_sem_" + C (initial 0), mutex
//                  "_cond_lock_" + C guarding the int32 waiter count in the
//                  4-byte shared memory "_cond_shm_" + C
//   waiter N       named_cond "_waiter_cond_" + N, mutex "_waiter_lock_" + N
// The platform layer gives the objects their POSIX names; they are created
// 0600 for the desktop user.
//
// Nothing here uses the log writer: diagnostics are printed with %-format
// strings to standard output or standard error, as each function says.  A
// failure of one object and one call (CreateMutex, WaitForSingleObject,
// ReleaseMutex, CreateSemaphore, ReleaseSemaphore, acquire, release) is
// printed once, and again only after that call on that object has
// succeeded: a damaged object fails every wait on it at once, and whoever
// tries it again must not print a line per try.  Objects are told apart by
// their POSIX names, so the same name of another prefix is another object.
// Every wait is bounded: a lock the protocol takes "without limit" waits at
// most kLockBoundMs, and a spin lock held longer than kSpinBoundMs makes its
// caller fail with a line on standard error.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/named_objects.h"

namespace ipc {

// The bound of every wait that the protocol leaves without a limit.
constexpr uint32_t kLockBoundMs = 2000;
// How long a spin lock may be held by someone else before lock() gives up.
constexpr uint32_t kSpinBoundMs = 2000;

// One step of the back-off schedule: k 0..3 retry at once, 4..15 one CPU
// pause, 16..31 yield the processor, from 32 on sleep 1 ms.  Increments k
// (which stops growing at 32).
void Backoff(uint32_t& k);

// The once-rule above for a line of the caller's own about a failure of
// `call` on the object whose POSIX name is `object`: true when it is to be
// printed.  Any thread.
bool first_failure(const char* call, const std::string& object);
// `call` succeeded on `object`: its next failure is printed again.
void call_succeeded(const char* call, const std::string& object);

namespace shm {

constexpr unsigned kCreate = 1;
constexpr unsigned kOpen = 2;
constexpr unsigned kCreateOrOpen = 3;

// A mapping of named shared memory.  One thread at a time.
class handle {
 public:
  handle() = default;
  explicit handle(bool global) : global_(global) {}
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() { drop(); }

  // Releases what the handle held, takes the global flag from `global` when
  // given (else keeps its own, true by default), then creates or opens
  // ("[acquire]: <kernel name>" on standard output) and maps.  Mode kCreate
  // fails on an existing object, kOpen on a missing one.  True when a view
  // exists.  A newly created object is zero-filled.
  // An object that exists but cannot be mapped prints "fail MapViewOfFile[%u]\n"
  // (the error) instead of the creation failure's two lines.
  bool acquire(const std::string& name, size_t size, std::optional<bool> global = std::nullopt,
               unsigned mode = kCreateOrOpen);
  void* get() const { return mem_.data(); }
  // Unmaps and closes; afterwards the handle is empty.  The last holder of a
  // name removes it.  On standard error: "fail release: invalid id (null)\n"
  // for a handle that holds nothing; for one whose mapping failed (it keeps
  // the record) "fail release: invalid id (mem = %p, size = %zd)\n" and
  // "fail release: invalid id (h = null)\n".
  void release();
  // True when the handle holds nothing (no acquire got as far as the object).
  bool empty() const { return !record_; }
  // For a mapping kept until the process ends: gives up the name when no
  // other process holds it (the mapping stays).
  void release_name_if_last() { mem_.ReleaseNameIfLast(); }
  // True when another process holds the object too.
  bool held_by_others() const { return mem_.HeldByOthers(); }
  // True once the object was shrunk under the view: its pages then read as
  // zeros, and nothing read from it may be trusted.
  bool broken() const { return mem_.broken(); }
  // True while a view exists and is not broken.
  bool healthy() const { return get() && !broken(); }
  // True while acquiring `name` with `size` bytes in the given name space
  // would find the object and refuse it (platform::SharedMemory::Refused).
  // Prints nothing.
  static bool refused(const std::string& name, size_t size, bool global);

  size_t size() const { return mem_.size(); }
  bool global() const { return global_; }
  const std::string& name() const { return name_; }
  // The POSIX name of the object the last acquire asked for (also when it
  // failed).
  const std::string& object() const { return object_; }

 private:
  // release() without the message for an empty handle.
  void drop();

  bool global_ = true;
  bool record_ = false;
  std::string name_;
  std::string object_;  // the POSIX name of the object the last acquire asked for
  platform::SharedMemory mem_;
};

}  // namespace shm

class named_mutex {
 public:
  // CreateMutex, not initially owned.  Failure: "fail CreateMutex[%lu]: %s\n"
  // on standard error.
  bool open(const std::string& name);
  // Waits at most `ms` (kInfinite waits kLockBoundMs).  A mutex whose owner
  // died prints "fail WaitForSingleObject[%lu]: WAIT_ABANDONED, try again.\n"
  // on standard output, is released and waited for again.
  bool lock(uint32_t ms);
  bool unlock();
  void close() { mutex_.Close(); }
  bool valid() const { return mutex_.valid(); }
  // True while open and not shrunk under its mapping.
  bool healthy() const { return valid() && !mutex_.broken(); }
  // True while opening `name` would find the mutex and refuse it.
  static bool refused(const std::string& name) { return platform::NamedMutex::Refused(name); }

 private:
  platform::NamedMutex mutex_;
  std::string object_;  // its POSIX name
};

class named_semaphore {
 public:
  // CreateSemaphore with `initial`, maximum 0x7FFFFFFF.  Failure:
  // "fail CreateSemaphore[%lu]: %s\n" on standard error.
  bool open(const std::string& name, uint32_t initial);
  // ReleaseSemaphore by `count`; failure "fail ReleaseSemaphore[%lu]\n".
  bool release(uint32_t count);
  // Takes one count, waiting at most `ms`: platform::kWaitObject0,
  // kWaitTimeout or kWaitFailed.
  uint32_t wait(uint32_t ms);
  void close() { sem_.Close(); }
  bool valid() const { return sem_.valid(); }
  // True while open and not shrunk under its mapping.
  bool healthy() const { return valid() && !sem_.broken(); }
  // True while opening `name` would find the semaphore and refuse it.
  static bool refused(const std::string& name) { return platform::NamedSemaphore::Refused(name); }

 private:
  platform::NamedSemaphore sem_;
  std::string object_;  // its POSIX name
};

// How one wait on a condition ended.
enum class cond_wake {
  signalled,  // a notify woke it; the mutex is held again
  timed_out,  // its time ended; the mutex is held again
  failed,     // the wait failed; the mutex is held again
  unlocked,   // the mutex could not be locked again
};

// A condition shared by every process that opens the same name.  Counts
// read from its shared memory are outside input: a notify wakes at most
// kMaxWake of the waiters it counts, and a waiter that was left out (or
// whose wake-up another took) looks again within a slice, as every waiter
// waits in slices of kSliceMs.
class named_cond {
 public:
  static constexpr uint32_t kMaxWake = 64;

  // Opens the wake semaphore, the guard mutex and the waiter count, in that
  // order; a failing step closes what was opened.
  bool open(const std::string& name, bool global);
  // Called with `held` locked: counts this thread as a waiter, releases
  // `held` and waits for a wake-up at most `ms`, locks `held` again.  A wait
  // that did not end signalled takes itself off the count.
  cond_wake wait_for(named_mutex& held, uint32_t ms);
  // wait_for, true only when signalled.
  bool wait(named_mutex& held, uint32_t ms) { return wait_for(held, ms) == cond_wake::signalled; }
  // Wakes the threads counted now (at most kMaxWake), in all processes.
  // False (and no change) when nobody waits.
  bool notify_all();
  void close();
  bool valid() const { return valid_; }
  // True while open and none of its three objects is shrunk under its
  // mapping.
  bool healthy() const { return valid_ && sem_.healthy() && guard_.healthy() && shm_.healthy(); }
  // True while opening the condition `name` would refuse one of its objects.
  static bool refused(const std::string& name, bool global);

 private:
  int32_t* count() const { return static_cast<int32_t*>(shm_.get()); }

  named_semaphore sem_;
  named_mutex guard_;
  shm::handle shm_;
  bool valid_ = false;
};

// How waiter::wait ended.
enum class wait_result {
  done,       // the predicate succeeded
  stopped,    // quit was set (disconnect, stop_waiting)
  timed_out,  // `ms` passed with the predicate still failing
  failed,     // a lock or a wait failed
};

// A condition, a mutex and a quit flag: the way a channel role waits.
class waiter {
 public:
  // The longest a waiter sleeps before it tries its predicate again.
  static constexpr uint32_t kSliceMs = 100;

  explicit waiter(bool global = true) : global_(global) {}

  // Opens "_waiter_cond_" + name (with this waiter's global flag) and the
  // mutex "_waiter_lock_" + name; clears quit.
  bool open(const std::string& name);
  // `pred` tries the operation and returns true while it has not succeeded.
  // ms 0: one try.  Else up to 33 tries with a yield between, then, holding
  // the mutex, waits on the condition in slices of at most kSliceMs until
  // pred succeeds, quit is set, a wait fails or `ms` have passed in all.
  wait_result wait(const std::function<bool()>& pred, uint32_t ms);
  // wait: true when pred succeeded or quit was set.
  bool wait_while(const std::function<bool()>& pred, uint32_t ms) {
    const wait_result r = wait(pred, ms);
    return r == wait_result::done || r == wait_result::stopped;
  }
  // Locks and unlocks the mutex, then notifies the condition.  Any thread,
  // also one of this process while another waits through the same waiter.
  void notify_all();
  // Sets quit and notifies.  Any thread, also while another waits.
  void quit();
  // Clears quit, so that a connection used again waits normally.
  void resume() { quit_.store(false); }
  void close();
  bool valid() const { return cond_.valid() && mutex_.valid(); }
  // True while open and none of its objects is shrunk under its mapping.
  bool healthy() const { return cond_.healthy() && mutex_.healthy(); }
  // True while opening the waiter `name` would refuse one of its objects.
  static bool refused(const std::string& name, bool global);
  void set_global(bool global) { global_ = global; }

 private:
  named_cond cond_;
  named_mutex mutex_;
  std::atomic<bool> quit_{false};
  bool global_;
};

// A 32-bit word in shared memory: 0 free, 1 taken.
class spin_lock {
 public:
  explicit spin_lock(void* word) : word_(static_cast<uint32_t*>(word)) {}
  // Exchanges the word with 1 until it was 0, backing off between tries.
  // False, with "fail: spin_lock held too long\n" on standard error, when it
  // stays taken for kSpinBoundMs.
  bool lock();
  void unlock();

 private:
  uint32_t* word_;
};

}  // namespace ipc
