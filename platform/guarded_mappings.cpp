/*
 * Keeps a fixed table of address ranges that a SIGBUS handler scans without a lock. On a fault the
 * kernel raises inside a recorded range, the handler maps anonymous zero pages over the rest of
 * the range, flags the entry and returns; any other SIGBUS goes to the action that was in place
 * before. GuardMapping installs the handler under g_install_lock on first use and claims a free
 * slot by compare-and-swap. UnguardMapping frees the slot, and MappingBroken reads the flag.
 */
#include "platform/guarded_mappings.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace platform {
namespace {

struct Entry {
  std::atomic<uintptr_t> start{0};  // 0: free
  std::atomic<size_t> length{0};
  std::atomic<bool> broken{false};
};

Entry g_entries[kMaxGuardedMappings];
std::mutex g_install_lock;
std::atomic<bool> g_used{false};
struct sigaction g_previous {};
// Used by the handler for page rounding; GuardMapping replaces it with the system page size before
// the handler is first installed.
uintptr_t g_page = 4096;

// A previous SA_SIGINFO handler gets the full signal information; a plain handler gets only the
// signal number.
void HandOn(int signal, siginfo_t* info, void* context) {
  const struct sigaction& prev = g_previous;
  if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(signal, info, context);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    prev.sa_handler(signal);
    return;
  }
  // Default (an ignored fault would only come back): end the process by the
  // signal once this handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal, &dfl, nullptr);
  raise(signal);
}

void OnBus(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const uintptr_t addr = reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr);
  bool served = false;
  if (info != nullptr && info->si_code > 0) {  // raised by the kernel for an access
    // Several entries may record one mapping (SQLite shares a -shm region
    // between connections): all of them break.
    for (Entry& e : g_entries) {
      const uintptr_t start = e.start.load(std::memory_order_acquire);
      const size_t length = e.length.load(std::memory_order_acquire);
      // Comparing the offset instead of computing start + length cannot overflow; e.g. start
      // 0x10000, length 0x3000, addr 0x12004 gives offset 0x2004, inside.
      if (start == 0 || addr < start || addr - start >= length) continue;
      // With 4096-byte pages, 0x12004 rounds to 0x12000, and the replacement covers 0x12000 up to
      // 0x13000; MAP_FIXED swaps those pages in place.
      const uintptr_t page = addr & ~(g_page - 1);
      void* p = mmap(reinterpret_cast<void*>(page), start + length - page, PROT_READ | PROT_WRITE,
                     MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      // An entry whose replacement fails is not marked; if no entry is served, the fault is
      // chained as a foreign one.
      if (p == MAP_FAILED) continue;
      e.broken.store(true, std::memory_order_release);
      served = true;
    }
  }
  // Returning makes the faulting access run again, now on the zero pages.
  if (served) {
    errno = saved_errno;
    return;
  }
  HandOn(signal, info, context);
  errno = saved_errno;
}

// Callers hold g_install_lock.
void InstallLocked() {
  struct sigaction current {};
  // Skipping when the guard is already installed keeps g_previous from pointing back at OnBus,
  // which would chain a fault to itself.
  if (sigaction(SIGBUS, nullptr, &current) != 0) return;
  if (IsMappingGuardAction(current)) return;
  g_previous = current;
  struct sigaction action {};
  action.sa_sigaction = &OnBus;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

}  // namespace

bool IsMappingGuardAction(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &OnBus;
}

struct sigaction MappingGuardPrevious() {
  std::lock_guard<std::mutex> lock(g_install_lock);
  return g_previous;
}

void ReinstallMappingGuardIfUsed() {
  std::lock_guard<std::mutex> lock(g_install_lock);
  if (g_used.load()) InstallLocked();
}

int GuardMapping(void* start, size_t length) {
  if (start == nullptr || length == 0) return -1;
  // Two threads may both see false here; the second finds the guard installed, and InstallLocked
  // leaves g_previous alone.
  if (!g_used.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_install_lock);
    g_page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    InstallLocked();
    g_used.store(true, std::memory_order_release);
  }
  for (int i = 0; i < kMaxGuardedMappings; ++i) {
    uintptr_t expected = 0;
    Entry& e = g_entries[i];
    // Claim with a value no mapping has, fill in, then publish the start.
    if (!e.start.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
    // Clears the flag left by the slot's previous user.
    e.broken.store(false, std::memory_order_relaxed);
    e.length.store(length, std::memory_order_release);
    e.start.store(reinterpret_cast<uintptr_t>(start), std::memory_order_release);
    return i;
  }
  return -1;
}

void UnguardMapping(int entry) {
  if (entry < 0 || entry >= kMaxGuardedMappings) return;
  Entry& e = g_entries[entry];
  // Length is cleared first, so a handler that still reads the old start matches no address.
  e.length.store(0, std::memory_order_release);
  e.start.store(0, std::memory_order_release);
}

bool MappingBroken(int entry) {
  if (entry < 0 || entry >= kMaxGuardedMappings) return false;
  return g_entries[entry].broken.load(std::memory_order_acquire);
}

}  // namespace platform
