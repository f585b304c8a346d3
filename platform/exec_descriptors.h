// What a forked child passes on to the program it runs: only the
// descriptors it chose.  For the platform's own fork and exec (process.h,
// user_db/host.h).
#pragma once

namespace platform {

// In a forked child, once it has the descriptors it passes on: every
// descriptor from `first` up is closed at the exec, whoever opened it
// (libraries open descriptors this layer never sees).  Marked rather than
// closed, so that `keep` (an exec-error pipe, the program's own
// descriptor) still works until the exec; where the kernel lacks
// close_range, each descriptor up to the limit but `keep` is closed.
// Async-signal-safe.
void CloseOnExecFrom(int first, int keep);

}  // namespace platform
