// SQLite's file layer for an administrator run that serves a desktop user.
//
// Such a run reaches the prefix through "/proc/self/fd/N/..." names
// (prefix.h).  SQLite's own Unix layer turns every link in a database name
// into text, so it would leave the checked descriptor for whatever path the
// folder has now, and it refuses such a name under SQLITE_OPEN_NOFOLLOW.
// The layer installed here wraps the Unix one as the default: it keeps a
// "/proc/self/fd/" name as given, so the database and its -journal, -wal
// and -shm files are all reached through the descriptor, and it runs every
// file operation on a database in the desktop user's profile (opening,
// removing and probing files, mapping the -shm file, syncing, closing) with
// the desktop user's rights (profile_access.h).  Every other name goes to
// the Unix layer untouched.
//
// Whatever the Unix layer opens (a database, its -journal, -wal and -shm
// files, for every name) is opened without blocking and without following
// a link at its last element, and used only when it is a regular file:
// anything else there (a FIFO, a device, a socket) makes the open fail, as
// a missing permission would, with one log line for that name.
//
// A profile database's -shm file is the user's too, and so is the count of
// frames its wal-index header claims.  Every region of it handed to SQLite
// is recorded among the guarded mappings (guarded_mappings.h), or handed
// out as null; a region past the sixteenth is refused before anything is
// mapped, with one log line for that file.  A statement that needs a
// refused region fails with SQLITE_IOERR_SHMMAP, as one on a shrunk -shm
// file does.
//
// Every sleep SQLite makes through the layer (between its retries of a
// lock another process holds) draws on the run's budget for such waits
// (lock_wait_budget.h): once it is spent, the retries no longer sleep.
#pragma once

namespace platform {

// Registers the layer as SQLite's default; `in_profile` tells whether a
// host path lies in the desktop user's profile (the prefix's InProfile).
// Idempotent (the first call's `in_profile` stays), thread-safe.
void InstallProcFdSqliteVfs(bool (*in_profile)(const char* host_path));

}  // namespace platform
