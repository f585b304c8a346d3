// Root's side of the user-database host.
//
// An administrator run that serves a desktop user (profile_access.h) never
// opens a database in that user's profile (their hive, the db folder's
// stores, the analytics event store, with their -journal, -wal and -shm):
// SQLite parses a rich format and runs the expressions of its schema, and
// whatever root's process did with a file the user writes, some part of
// SQLite would work for root at the user's word.  Such files are opened only
// by the host: a program of ours (dbhost.exe in the prefix's System32, which
// the run writes there from its own resources when it carries it) that runs
// as the desktop user and answers requests (protocol.h).  Each owner of a
// kind of database sends its own requests and reads its own answers; the
// host runs the same code the owner runs in a process that serves nobody
// else, guarded (sqlite_defensive.h).
//
// The host is started on the first request, fresh: fork, then in the child
// only system calls (the user's groups, group and user ids, real, effective
// and saved, read back; no new privileges; descriptors 0 to 2 on /dev/null,
// the channel as 3 and the prefix folder as 4, nothing else; limits on its
// address space and processor time; a small environment), then exec of the
// program from a descriptor root opened and checked.  Root then reads the
// child's ids back from /proc before it trusts the host with a request.
//
// Root treats the host as hostile: the user may signal, stop, trace or
// replace it with anything that speaks its protocol.
//   - Every request is bounded in time.  What root waits on the host is a
//     wait on another process, and draws on the run's budget for such
//     waits (lock_wait_budget.h), as the host's own waits on the user's
//     locks do (root hands it what is left with each request); beyond the
//     budget the run allows its hosts one statement bound
//     (kUserStatementLimit, or the shorter one set) in all.  A request not
//     answered within what is left of both ends the host: the user's locks
//     and stalled hosts together cost a run at most about their sum.
//   - A reply's length is checked against kMaxReplyBytes before anything is
//     allocated for it; it must parse whole and answer the request sent.
//   - A host that overruns, ends, answers out of form or out of order, or
//     does not run as the desktop user, is ended (SIGKILL) and reaped, and
//     every database of its kind counts as unavailable for the rest of the
//     run: one line says so, and every later request fails at once.
// The host's own log lines come with its answers and are logged here, in
// order, once each (the host says each line once).
//
// A process that serves no other user opens its databases itself; nothing
// here is used.  A host ends when root's end of the channel closes: at the
// latest at this process's exit, which also ends and reaps it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_db/protocol.h"

namespace platform::userdb {

// True when the database at `host_path` (a host path as ToHostPath gives
// it) is the host's to open, never this process's: this is an
// administrator run for a desktop user and the file lies in their profile.
bool OpenedByHost(std::string_view host_path);

// True when HKEY_CURRENT_USER is the host's: an administrator run for a
// desktop user.
bool HostServesUsersHive();

// What a request came to.
struct Outcome {
  // False when the host is unavailable (it could not be started, or it was
  // ended): the caller takes its failure path at once (the one line that
  // said why was logged when it happened).
  bool answered = false;
  int32_t code = 0;
  std::string error;
  FieldBytes fields;
  // Lines for the analytics SDK's log, which its owner logs; the
  // platform's own lines are logged already.
  std::vector<Line> sdk_lines;
};

// Sends op `op` with `fields` to its kind's host (starting it on the
// kind's first request) and waits for its answer, within the bound above.
// Requests go to a host one at a time; a caller waits for its turn.
// Blocks.  Any thread.
[[nodiscard]] Outcome Call(Op op, const FieldWriter& fields);

// The host's answer to `op` was not what `op` answers (`what` says how): the
// host is ended as one that answered out of form.
void AnsweredOutOfForm(Op op, std::string_view what);

// Ends the hosts this process started, and reaps them; nothing is logged.
// Runs at this process's exit by itself; a later request starts no other
// host (every one fails at once).  Any thread.
void StopHost();

// The address space and processor time a host may use (its limits,
// RLIMIT_AS and RLIMIT_CPU).  Measured: a whole silent install had each of
// its three hosts at 13 MiB of address space at most and 0.04 s of
// processor time; a walk of 100,000 keys 15 MiB and 0.6 s; keys of values
// of 1 MiB each 25 MiB.  The largest honest answer (ten events of 1 MiB),
// held a few times while it is built and sent, with SQLite's 16 MiB heap,
// comes to about 100 MiB; the processor time bounds a host's whole life,
// and a walk's grows with the hive (about 5 s for a million keys).
inline constexpr uint64_t kHostAddressSpace = uint64_t{256} << 20;
inline constexpr uint64_t kHostProcessorSeconds = 60;

// The host's program, in the prefix's C:\Windows\System32.
inline constexpr char kHostProgram[] = "dbhost.exe";

// Tests only, before the first request: the program started as the host is
// the one at `host_path` (root's, written by nobody else), not the prefix's.
void SetHostProgramForTesting(std::string host_path);

}  // namespace platform::userdb
