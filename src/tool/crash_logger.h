// The crash logger: one log line for every exception the process raises,
//   Crash!!!, exception code: <code>, exception address: <address>
// with the Windows exception code as an unsigned decimal and the address in
// pointer form (0x...), under the function name "ExceptionHandler".  It only
// observes: no dump is written and nothing else changes.
//
//   * Fault signals (platform/crash_signals.h): the line is formatted in a
//     stack buffer and written with one write(2) to a descriptor of the log
//     file opened at install, time stamped from the clock and the UTC offset
//     noted at install; then the process dies of its signal.  An uncaught
//     throw ends in abort(), logged as 0xC0000409.
//   * Throws and rethrows, caught or not (code 3765269347, the address the
//     throw returns to), go through the log writer.  A throw is not logged
//     while this thread holds the writer's lock, while this thread is
//     already logging a throw, or while the writer is closed.  Before the
//     runtime ends the process for an uncaught throw, the queued log lines
//     are written out (at most kTerminateFlushWait).
#pragma once
#include <chrono>
#include <cstdint>

// How long the end of the process for an uncaught throw waits for the log.
inline constexpr std::chrono::milliseconds kTerminateFlushWait{2000};

// Installs the crash logger.  Main thread, at start-up, after the log
// writer is open; once per process (later calls do nothing).
void InstallCrashLogger();
