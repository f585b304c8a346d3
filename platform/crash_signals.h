// Crashes as Windows exceptions: the fault signals and the C++ throws of
// the process, each reported to one observer with the Windows exception
// code and the address of the instruction that raised it.
//
// Signals.  SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP and SIGABRT get a
// handler (on an alternate stack for the thread that installs it, the main
// thread) that calls the signal observer with the code of CrashCodeForSignal
// and the program counter of the interrupted context, then puts back the
// handler installed before it (SIG_DFL when there was none) and raises the
// signal again, so the process still ends the way the signal ends it.  The
// guard of mappings (guarded_mappings.h) stays above the SIGBUS handler,
// whichever is installed first, and hands on every fault it does not serve.
// The observer runs in signal context: it may only make async-signal-safe
// calls (SignalSafeWrite, SignalSafeUnixTimeMs, CurrentThreadId, ...).
//
// Throws.  An interposer of the runtime's throw and rethrow entry points
// (platform/interpose/throw_hook.cpp, linked only into the programs that log
// crashes) calls NotifyThrow with the throw's return address before handing
// the throw on.  Until a throw observer is set every throw passes unseen.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// EXCEPTION_* codes.
constexpr uint32_t kExceptionAccessViolation = 0xC0000005;
constexpr uint32_t kExceptionInPageError = 0xC0000006;
constexpr uint32_t kExceptionDatatypeMisalignment = 0x80000002;
constexpr uint32_t kExceptionIntDivideByZero = 0xC0000094;
constexpr uint32_t kExceptionIntOverflow = 0xC0000095;
constexpr uint32_t kExceptionFltDivideByZero = 0xC000008E;
constexpr uint32_t kExceptionFltInvalidOperation = 0xC0000090;
constexpr uint32_t kExceptionIllegalInstruction = 0xC000001D;
constexpr uint32_t kExceptionPrivInstruction = 0xC0000096;
constexpr uint32_t kExceptionBreakpoint = 0x80000003;
constexpr uint32_t kExceptionSingleStep = 0x80000004;
constexpr uint32_t kExceptionStackBufferOverrun = 0xC0000409;  // abort(), __fastfail
constexpr uint32_t kExceptionCxxThrow = 0xE06D7363;            // 3765269347

// The exception code of `signal` with its siginfo code: SIGSEGV 0xC0000005;
// SIGBUS 0xC0000006 (0x80000002 for BUS_ADRALN); SIGFPE 0xC0000094
// (0xC0000095 FPE_INTOVF, 0xC000008E FPE_FLTDIV, 0xC0000090 the other
// floating-point codes); SIGILL 0xC000001D (0xC0000096 ILL_PRVOPC);
// SIGTRAP 0x80000003 (0x80000004 TRAP_TRACE); SIGABRT 0xC0000409; 0 for
// any other signal.
uint32_t CrashCodeForSignal(int signal, int code);

using SignalObserver = void (*)(uint32_t code, uintptr_t address);
using ThrowObserver = void (*)(uint32_t code, const void* return_address);

// Installs the signal handlers with `observer` (the first call installs;
// later calls only replace the observer) and gives the calling thread its
// alternate signal stack.  False when a handler could not be installed.
bool InstallCrashSignalHandlers(SignalObserver observer);
// Sets the observer of throws (nullptr: none).  Any thread.
void SetThrowObserver(ThrowObserver observer);
// Called by the interposer for every throw and rethrow.
void NotifyThrow(const void* return_address);

// ---- Async-signal-safe helpers for signal observers ----

// Milliseconds since 1970-01-01 UTC (CLOCK_REALTIME).
int64_t SignalSafeUnixTimeMs();
// One write(2) of the bytes (retried only when interrupted before writing).
bool SignalSafeWrite(int fd, const char* data, size_t size);

// ---- Set-up helpers (not for signal context) ----

// The local time's offset from UTC now, in seconds (east positive).
int64_t LocalUtcOffsetSeconds();

}  // namespace platform
