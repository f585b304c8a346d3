// Mappings of files that another account can write (named objects, SQLite's
// -shm files of the profile's databases).  That account can shrink such a
// file under our mapping, and touching a page past its new end raises
// SIGBUS.  A recorded mapping survives that: the SIGBUS handler maps
// anonymous zero pages from the faulting page to the end of the mapping,
// marks the mapping broken and returns, so the faulting access goes on and
// reads zeros.  Whoever owns the mapping checks MappingBroken before it
// trusts what it read and fails the operation from then on.
//
// The handler serves only faults inside a recorded mapping; every other
// SIGBUS goes on to the handler it replaced (the crash logger's, which
// InstallCrashSignalHandlers puts underneath it whichever is installed
// first).  The table is fixed (kMaxGuardedMappings entries) so that the
// handler reads it without a lock.
#pragma once
#include <signal.h>

#include <cstddef>

namespace platform {

constexpr int kMaxGuardedMappings = 4096;

// Records [start, start + length) and installs the handler when it is not
// yet in place.  Returns the entry's index, or -1 when the table is full (the
// caller then refuses the mapping).
int GuardMapping(void* start, size_t length);
// Forgets an entry (before the caller unmaps).  -1 is ignored.
void UnguardMapping(int entry);
// True once a fault in the entry's mapping was served.  False for -1.
bool MappingBroken(int entry);

// For the crash logger's installation: whether `action` is the guard's
// handler, and the action the guard hands other faults to.
bool IsMappingGuardAction(const struct sigaction& action);
struct sigaction MappingGuardPrevious();
// Puts the guard's handler on top of whatever SIGBUS handler is in place now
// (when any mapping was ever guarded; else at the first GuardMapping).
void ReinstallMappingGuardIfUsed();

}  // namespace platform
