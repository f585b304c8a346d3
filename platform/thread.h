// Thread and process identities as Windows reports them.
#pragma once
#include <cstdint>

namespace platform {

// The calling thread's id (the kernel thread id, as GetCurrentThreadId).
uint32_t CurrentThreadId();
// The process id (as GetCurrentProcessId).
uint32_t CurrentProcessId();
// True while a process with this id lives (also one of another user).
bool ProcessExists(uint32_t pid);

}  // namespace platform
