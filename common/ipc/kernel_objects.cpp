/*
 * Builds named cross-process primitives on the platform layer: a shared-memory handle, a named
 * mutex and semaphore, a condition made from a semaphore, a guard mutex and a shared waiter count,
 * a waiter that pairs that condition with a mutex and a quit flag, and a spin lock on a shared
 * word. Every failure message goes through FailingCalls, which prints it once per call and object
 * until that call succeeds on the object again. named_cond::wait_for counts the caller in before
 * releasing the caller's mutex, and waiter::notify_all passes through that mutex before waking, so
 * no wake-up falls between a predicate test and the wait.
 */
#include "common/ipc/kernel_objects.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

namespace ipc {
namespace {

using Clock = std::chrono::steady_clock;

// Yields the core briefly on x86 and AArch64; elsewhere it does nothing, and that backoff step
// becomes an immediate retry.
inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A lock that keeps finding its owner gone (its word written by others)
// gives up after this many tries.
constexpr int kMaxAbandonedRetries = 8;

// Caps every lock wait: kInfinite, or anything above kLockBoundMs, becomes kLockBoundMs, and
// smaller values pass unchanged.
uint32_t Bounded(uint32_t ms) { return ms == platform::kInfinite || ms > kLockBoundMs ? kLockBoundMs : ms; }

// The calls that failed on an object, printed, and have not succeeded on it
// since: a further failure of one of them prints nothing.  At most
// kMaxFailing are remembered; a failure beyond them is printed every time.
class FailingCalls {
 public:
  // True when this failure is to be printed.
  bool First(const char* call, const std::string& object) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once full, no new key is stored: an unremembered failure prints every time, and a remembered
    // one still prints only once.
    if (failing_.size() >= kMaxFailing) return failing_.count(Key(call, object)) == 0;
    const bool first = failing_.insert(Key(call, object)).second;
    // count_ mirrors the set size so Succeeded can skip the mutex when nothing is failing.
    count_.store(failing_.size(), std::memory_order_release);
    return first;
  }
  // The call succeeded on the object: its next failure is printed again.
  void Succeeded(const char* call, const std::string& object) {
    if (count_.load(std::memory_order_acquire) == 0) return;  // the common case costs one load
    std::lock_guard<std::mutex> lock(mutex_);
    failing_.erase(Key(call, object));
    count_.store(failing_.size(), std::memory_order_release);
  }

 private:
  static constexpr size_t kMaxFailing = 1024;
  // The newline keeps call and object separate inside one key.
  static std::string Key(const char* call, const std::string& object) { return std::string(call) + '\n' + object; }

  std::atomic<size_t> count_{0};
  std::mutex mutex_;
  std::set<std::string> failing_;
};

FailingCalls& Failing() {
  // Allocated and never deleted, so it stays usable from code that runs during static destruction.
  static FailingCalls* calls = new FailingCalls();
  return *calls;
}

constexpr char kCreateMutex[] = "CreateMutex";
constexpr char kWaitMutex[] = "WaitForSingleObject";
constexpr char kReleaseMutex[] = "ReleaseMutex";
constexpr char kCreateSemaphore[] = "CreateSemaphore";
constexpr char kReleaseSemaphore[] = "ReleaseSemaphore";
constexpr char kAcquire[] = "acquire";
constexpr char kRelease[] = "release";

// The kernel name of shared memory `name` in the given name space.
std::string ShmKernelName(const std::string& name, bool global) {
  // For example, name "x" with global set gives "Global\\__IPC_SHM__x".
  return std::string(global ? "Global" : "Local") + "\\__IPC_SHM__" + name;
}

// The objects of a condition and a waiter, after their own name.
constexpr char kCondSem[] = "_cond_sem_";
constexpr char kCondLock[] = "_cond_lock_";
constexpr char kCondShm[] = "_cond_shm_";
constexpr char kWaiterCond[] = "_waiter_cond_";
constexpr char kWaiterLock[] = "_waiter_lock_";

}  // namespace

bool first_failure(const char* call, const std::string& object) { return Failing().First(call, object); }

void call_succeeded(const char* call, const std::string& object) { Failing().Succeeded(call, object); }

// k counts attempts: 0 to 3 retry at once, 4 to 15 pause the CPU, 16 to 31 yield, and from 32 on
// each call sleeps 1 ms.
void Backoff(uint32_t& k) {
  if (k < 4) {
    // retry at once
  } else if (k < 16) {
    CpuPause();
  } else if (k < 32) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // k stops at 32, and spin_lock::lock tests for exactly that value.
  if (k < 32) ++k;
}

// ---------------------------------------------------------------------------
// shm::handle

namespace shm {

bool handle::acquire(const std::string& name, size_t size, std::optional<bool> global, unsigned mode) {
  // A reused handle first lets go of its previous object.
  drop();
  // Without a value the handle keeps its earlier name space.
  if (global) global_ = *global;
  if (name.empty()) {
    std::fprintf(stderr, "fail acquire: name is empty\n");
    return false;
  }
  const std::string full = ShmKernelName(name, global_);
  // object_ is the key for this object's failure records.
  object_ = platform::NamedObjectPosixName(full);
  std::fprintf(stdout, "[acquire]: %s\n", full.c_str());
  uint32_t err;
  if (mode == kOpen) {
    err = mem_.Open(full, size);
  } else {
    bool existed = false;
    err = mem_.Create(full, size, &existed);
    // kCreate insists on a new object: an existing one is closed again and reported as already
    // existing, while kCreateOrOpen accepts either.
    if (err == platform::kErrorSuccess && mode == kCreate && existed) {
      mem_.Close();
      err = platform::kErrorAlreadyExists;
    }
  }
  if (err != platform::kErrorSuccess && mem_.mapping_failed()) {
    // The object is there; its view is not.  The handle keeps the record.
    if (Failing().First(kAcquire, object_)) std::fprintf(stderr, "fail MapViewOfFile[%u]\n", err);
    // The record is kept even though false is returned, so release and drop still pass through it.
    record_ = true;
    name_ = name;
    return false;
  }
  if (err != platform::kErrorSuccess) {
    if (Failing().First(kAcquire, object_)) {
      std::fprintf(stderr, "fail CreateFileMapping/OpenFileMapping[%u]: %s\n", err, name.c_str());
      std::fprintf(stderr, "fail get_mem: invalid id (null)\n");
    }
    return false;
  }
  // Success clears the failure record, so the next failure prints again.
  Failing().Succeeded(kAcquire, object_);
  record_ = true;
  name_ = name;
  return true;
}

bool handle::refused(const std::string& name, size_t size, bool global) {
  // Asks the platform about the name without creating or opening anything.
  return platform::SharedMemory::Refused(ShmKernelName(name, global), size);
}

void handle::release() {
  // Releasing a handle without a record prints, whereas drop returns silently.
  if (!record_) {
    std::fprintf(stderr, "fail release: invalid id (null)\n");
    return;
  }
  drop();
}

void handle::drop() {
  if (!record_) return;
  if (!mem_.valid()) {
    // A record whose mapping failed: neither a view nor a mapping to close.
    if (Failing().First(kRelease, object_)) {
      std::fprintf(stderr, "fail release: invalid id (mem = %p, size = %zd)\n", nullptr, static_cast<ssize_t>(0));
      std::fprintf(stderr, "fail release: invalid id (h = null)\n");
    }
  } else {
    Failing().Succeeded(kRelease, object_);
  }
  mem_.Close();
  name_.clear();
  record_ = false;
}

}  // namespace shm

// ---------------------------------------------------------------------------
// named_mutex, named_semaphore

bool named_mutex::open(const std::string& name) {
  object_ = platform::NamedObjectPosixName(name);
  uint32_t err = mutex_.Create(name, false);
  if (err != platform::kErrorSuccess) {
    if (Failing().First(kCreateMutex, object_))
      std::fprintf(stderr, "fail CreateMutex[%lu]: %s\n", static_cast<unsigned long>(err), name.c_str());
    return false;
  }
  Failing().Succeeded(kCreateMutex, object_);
  return true;
}

bool named_mutex::lock(uint32_t ms) {
  // One deadline for the waits after abandonments too: a word that another
  // process keeps writing cannot keep the caller here.
  const uint32_t bound = Bounded(ms);
  // One deadline covers every retry below.
  const auto deadline = Clock::now() + std::chrono::milliseconds(bound);
  int abandoned = 0;
  for (uint32_t left = bound;;) {
    uint32_t error = 0;
    const uint32_t result = mutex_.Lock(left, &error);
    switch (result) {
      case platform::kWaitObject0:
        Failing().Succeeded(kWaitMutex, object_);
        return true;
      case platform::kWaitTimeout:
        return false;
      case platform::kWaitAbandoned:
        std::fprintf(stdout, "fail WaitForSingleObject[%lu]: WAIT_ABANDONED, try again.\n",
                     static_cast<unsigned long>(error));
        // An abandoned wait leaves the mutex owned, so it is unlocked and waited on again; a
        // failed unlock or a ninth abandonment gives up.
        if (!unlock() || ++abandoned > kMaxAbandonedRetries) return false;
        // The remaining time never goes below 0; a 0 wait just tests the mutex once.
        left = static_cast<uint32_t>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
        continue;
      default:
        if (Failing().First(kWaitMutex, object_))
          std::fprintf(stderr, "fail WaitForSingleObject[%lu]: 0x%08X\n", static_cast<unsigned long>(error),
                       result);
        return false;
    }
  }
}

bool named_mutex::unlock() {
  uint32_t err = mutex_.Unlock();
  if (err != platform::kErrorSuccess) {
    if (Failing().First(kReleaseMutex, object_))
      std::fprintf(stderr, "fail ReleaseMutex[%lu]\n", static_cast<unsigned long>(err));
    return false;
  }
  Failing().Succeeded(kReleaseMutex, object_);
  return true;
}

bool named_semaphore::open(const std::string& name, uint32_t initial) {
  object_ = platform::NamedObjectPosixName(name);
  uint32_t err = sem_.Create(name, initial);
  if (err != platform::kErrorSuccess) {
    if (Failing().First(kCreateSemaphore, object_))
      std::fprintf(stderr, "fail CreateSemaphore[%lu]: %s\n", static_cast<unsigned long>(err), name.c_str());
    return false;
  }
  Failing().Succeeded(kCreateSemaphore, object_);
  return true;
}

bool named_semaphore::release(uint32_t count) {
  uint32_t err = sem_.Release(count);
  if (err != platform::kErrorSuccess) {
    if (Failing().First(kReleaseSemaphore, object_))
      std::fprintf(stderr, "fail ReleaseSemaphore[%lu]\n", static_cast<unsigned long>(err));
    return false;
  }
  Failing().Succeeded(kReleaseSemaphore, object_);
  return true;
}

uint32_t named_semaphore::wait(uint32_t ms) { return sem_.Wait(ms); }

// ---------------------------------------------------------------------------
// named_cond

bool named_cond::open(const std::string& name, bool global) {
  close();
  // Each later failure closes what was already opened, leaving nothing half open.
  if (!sem_.open(kCondSem + name, 0)) return false;
  if (!guard_.open(kCondLock + name)) {
    sem_.close();
    return false;
  }
  // The shared int32_t is the waiter count; kCreateOrOpen lets the first opener create it and
  // later ones share it.
  if (!shm_.acquire(kCondShm + name, sizeof(int32_t), global, shm::kCreateOrOpen)) {
    guard_.close();
    sem_.close();
    return false;
  }
  valid_ = true;
  return true;
}

bool named_cond::refused(const std::string& name, bool global) {
  // True as soon as any of the three objects would be refused.
  return named_semaphore::refused(kCondSem + name) || named_mutex::refused(kCondLock + name) ||
         shm::handle::refused(kCondShm + name, sizeof(int32_t), global);
}

namespace {

// Every read and write in this file happens under guard_, so relaxed order is enough; the atomic
// only rules out torn values.
int32_t LoadCount(const int32_t* n) { return __atomic_load_n(n, __ATOMIC_RELAXED); }
void StoreCount(int32_t* n, int32_t v) { __atomic_store_n(n, v, __ATOMIC_RELAXED); }

}  // namespace

cond_wake named_cond::wait_for(named_mutex& held, uint32_t ms) {
  if (!valid_ || shm_.broken()) return cond_wake::failed;
  if (!guard_.lock(platform::kInfinite)) return cond_wake::failed;
  int32_t* n = count();
  // The count is outside input: it neither wraps nor stays negative.
  const int32_t before = LoadCount(n);
  // For example, -3 becomes 1, 4 becomes 5, and INT32_MAX stays INT32_MAX.
  StoreCount(n, before < 0 ? 1 : before == INT32_MAX ? before : before + 1);
  guard_.unlock();

  // SignalObjectAndWait: the wake semaphore carries every notify made after
  // the count above, so releasing `held` first loses no wake-up.
  held.unlock();
  const uint32_t waited = sem_.wait(ms);
  // Although kInfinite is passed, lock caps the wait at kLockBoundMs, so relocking can fail.
  const bool relocked = held.lock(platform::kInfinite);
  // Only a waiter that got no semaphore unit counts itself out; a signalled one was already
  // removed when notify_all set the count to 0.
  if (waited != platform::kWaitObject0 && guard_.lock(platform::kInfinite)) {
    const int32_t now = LoadCount(n);
    // If notify_all already zeroed the count, this leaves it at -1, which the next wait_for turns
    // into 1.
    if (now > INT32_MIN) StoreCount(n, now - 1);
    guard_.unlock();
  }
  // The caller no longer holds `held` in this case and must not unlock it.
  if (!relocked) return cond_wake::unlocked;
  if (waited == platform::kWaitObject0) return cond_wake::signalled;
  return waited == platform::kWaitTimeout ? cond_wake::timed_out : cond_wake::failed;
}

bool named_cond::notify_all() {
  if (!valid_ || shm_.broken()) return false;
  if (!guard_.lock(platform::kInfinite)) return false;
  int32_t* n = count();
  const int32_t waiting = LoadCount(n);
  bool ok = false;
  if (waiting >= 1) {
    // Releases one unit per counted waiter, at most kMaxWake, and then forgets them all.
    ok = sem_.release(std::min<uint32_t>(static_cast<uint32_t>(waiting), kMaxWake));
    StoreCount(n, 0);
  }
  const bool unlocked = guard_.unlock();
  // False when nobody was waiting, because `ok` starts false.
  return ok && unlocked;
}

void named_cond::close() {
  valid_ = false;
  sem_.close();
  guard_.close();
  // Releases only when there is a record, since release prints a failure when there is none.
  if (!shm_.empty()) shm_.release();
}

// ---------------------------------------------------------------------------
// waiter

bool waiter::open(const std::string& name) {
  // Cleared so a waiter that quit can wait again after reopening.
  quit_.store(false);
  if (!cond_.open(kWaiterCond + name, global_)) return false;
  if (!mutex_.open(kWaiterLock + name)) {
    cond_.close();
    return false;
  }
  return true;
}

bool waiter::refused(const std::string& name, bool global) {
  return named_cond::refused(kWaiterCond + name, global) || named_mutex::refused(kWaiterLock + name);
}

wait_result waiter::wait(const std::function<bool()>& pred, uint32_t ms) {
  // pred returning true means keep waiting, so with ms 0 the predicate is tested once and never
  // waited on.
  if (ms == 0) return pred() ? wait_result::timed_out : wait_result::done;
  // Tests the predicate 33 times, yielding between tests, before taking the named mutex.
  for (int i = 0; i < 33; ++i) {
    if (!pred()) return wait_result::done;
    std::this_thread::yield();
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  if (!mutex_.lock(platform::kInfinite)) return wait_result::failed;
  wait_result result;
  for (;;) {
    if (quit_.load()) {
      result = wait_result::stopped;
      break;
    }
    if (!pred()) {
      result = wait_result::done;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result = wait_result::timed_out;
      break;
    }
    // The end of a slice is not a failure: look again.
    const cond_wake woke = cond_.wait_for(mutex_, static_cast<uint32_t>(std::min<int64_t>(left, kSliceMs)));
    // Returns without unlocking, because mutex_ is not held after that result.
    if (woke == cond_wake::unlocked) return wait_result::failed;
    if (woke == cond_wake::failed) {
      result = wait_result::failed;
      break;
    }
  }
  mutex_.unlock();
  return result;
}

void waiter::notify_all() {
  // A waiter tests the predicate and counts itself in while holding mutex_, so passing through
  // mutex_ here waits until that waiter is counted; a failed lock still notifies.
  if (mutex_.lock(platform::kInfinite)) mutex_.unlock();
  cond_.notify_all();
}

void waiter::quit() {
  // The flag is set before the wake, so every woken waiter sees it.
  quit_.store(true);
  notify_all();
}

void waiter::close() {
  cond_.close();
  mutex_.close();
}

// ---------------------------------------------------------------------------
// spin_lock

bool spin_lock::lock() {
  uint32_t k = 0;
  Clock::time_point deadline{};
  // The exchange returns the previous word, and 0 means this caller took the lock.
  while (__atomic_exchange_n(word_, 1u, __ATOMIC_ACQUIRE) != 0) {
    // The deadline starts once k reaches 32, after 32 failed tries, so kSpinBoundMs is counted
    // from then; k stays at 32, so the deadline is checked on every later try.
    if (k == 32) {
      if (deadline == Clock::time_point{}) {
        deadline = Clock::now() + std::chrono::milliseconds(kSpinBoundMs);
      } else if (Clock::now() > deadline) {
        std::fprintf(stderr, "fail: spin_lock held too long\n");
        return false;
      }
    }
    Backoff(k);
  }
  return true;
}

// The release store pairs with the acquire exchange in lock.
void spin_lock::unlock() { __atomic_store_n(word_, 0u, __ATOMIC_RELEASE); }

}  // namespace ipc
