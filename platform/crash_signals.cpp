// Fault signals and throws reported as Windows exceptions.
//
// The handler state is fixed once installed: the previous actions are
// written before any handler goes in and never change afterwards, so a
// handler reads them without a lock.  The observers are atomic pointers.
#include "platform/crash_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/guarded_mappings.h"

namespace platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};
constexpr size_t kAltStackSize = 64 * 1024;

std::atomic<SignalObserver> g_signal_observer{nullptr};
std::atomic<ThrowObserver> g_throw_observer{nullptr};
struct sigaction g_previous[NSIG];
std::once_flag g_install_once;
bool g_installed = false;
alignas(16) char g_alt_stack[kAltStackSize];

uintptr_t ProgramCounter(void* context) {
  if (context == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void OnCrashSignal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (SignalObserver observer = g_signal_observer.load(std::memory_order_acquire)) {
    observer(CrashCodeForSignal(signal, info != nullptr ? info->si_code : 0),
             ProgramCounter(context));
  }
  // Put back what was there before and deliver the signal to it once this
  // handler returns (the signal is blocked until then).
  sigaction(signal, &g_previous[signal], nullptr);
  raise(signal);
  errno = saved_errno;
}

void GiveThreadAltStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  stack_t stack{};
  stack.ss_sp = g_alt_stack;
  stack.ss_size = sizeof(g_alt_stack);
  stack.ss_flags = 0;
  sigaltstack(&stack, nullptr);
}

}  // namespace

uint32_t CrashCodeForSignal(int signal, int code) {
  switch (signal) {
    case SIGSEGV: return kExceptionAccessViolation;
    case SIGBUS: return code == BUS_ADRALN ? kExceptionDatatypeMisalignment : kExceptionInPageError;
    case SIGFPE:
      switch (code) {
        case FPE_INTOVF: return kExceptionIntOverflow;
        case FPE_FLTDIV: return kExceptionFltDivideByZero;
        case FPE_FLTOVF:
        case FPE_FLTUND:
        case FPE_FLTRES:
        case FPE_FLTINV:
        case FPE_FLTSUB: return kExceptionFltInvalidOperation;
        default: return kExceptionIntDivideByZero;
      }
    case SIGILL: return code == ILL_PRVOPC ? kExceptionPrivInstruction : kExceptionIllegalInstruction;
    case SIGTRAP: return code == TRAP_TRACE ? kExceptionSingleStep : kExceptionBreakpoint;
    case SIGABRT: return kExceptionStackBufferOverrun;
    default: return 0;
  }
}

bool InstallCrashSignalHandlers(SignalObserver observer) {
  g_signal_observer.store(observer, std::memory_order_release);
  std::call_once(g_install_once, [] {
    // The previous actions first: a handler may run as soon as it is set.
    for (int signal : kSignals) {
      if (sigaction(signal, nullptr, &g_previous[signal]) != 0) return;
      // The mapping guard stays on top: under it goes what it handed on.
      if (IsMappingGuardAction(g_previous[signal])) g_previous[signal] = MappingGuardPrevious();
    }
    GiveThreadAltStack();
    struct sigaction action {};
    action.sa_sigaction = &OnCrashSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    bool ok = true;
    for (int signal : kSignals) ok = sigaction(signal, &action, nullptr) == 0 && ok;
    g_installed = ok;
    ReinstallMappingGuardIfUsed();
  });
  return g_installed;
}

void SetThrowObserver(ThrowObserver observer) {
  g_throw_observer.store(observer, std::memory_order_release);
}

void NotifyThrow(const void* return_address) {
  if (ThrowObserver observer = g_throw_observer.load(std::memory_order_acquire))
    observer(kExceptionCxxThrow, return_address);
}

int64_t SignalSafeUnixTimeMs() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool SignalSafeWrite(int fd, const char* data, size_t size) {
  if (fd < 0) return false;
  for (;;) {
    const ssize_t n = write(fd, data, size);
    if (n >= 0) return static_cast<size_t>(n) == size;
    if (errno != EINTR) return false;
  }
}

int64_t LocalUtcOffsetSeconds() {
  const time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

}  // namespace platform
