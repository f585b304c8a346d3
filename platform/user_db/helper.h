// The user-database host's own side: the process, running as the desktop
// user, that opens the user's databases for an administrator run (host.h
// starts it; protocol.h is what they say).
//
// Serve() is the host program's whole life.  It takes the run's prefix
// (prefix.h: AdoptAdministratorRunPrefix) so that every path, the profile
// and the guard (sqlite_defensive.h) are what they are in the run; bounds
// SQLite's heap (kUserRunSqliteHeap) and every guarded statement (the
// run's bound, from its command line); says hello; then answers requests,
// one at a time, until root's end of the channel closes.  Each request's
// budget for waits on others' locks is the one root hands with it
// (lock_wait_budget.h).  What the process logs while it serves a request
// (the guard's refusals, the file layer's, the registry's) goes back with
// the answer, in order, for root to log.  A request the host cannot read
// ends it: root then counts every database as unavailable.
//
// The owners of each kind of database register their ops before Serve()
// (the stores: stores.h, HandleStores).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/user_db/protocol.h"

namespace platform::userdb {

// What the host answers to one request.
struct Answer {
  int32_t code = 0;
  std::string error;
  FieldWriter fields;
};

// Runs op `op`: reads its fields from `args` (root's, as it sent them) and
// fills `answer`.  An exception it throws answers code -1 with its text.
using Handler = std::function<void(FieldReader& args, Answer* answer)>;

// Ends a handler's reading of its arguments: a request with fields left,
// or one of another kind than asked for, is a bad request (the handler
// throws, and the answer says so).
void ExpectDone(const FieldReader& args);

// Registers `handler` for `op` in this process (the host program, before
// Serve; tests).  Not thread-safe.
void Handle(Op op, Handler handler);

// A line for the analytics SDK's log (its owner's log hook in the host):
// it goes back with the answer, for root's SDK log.
void AddSdkLine(uint8_t level, std::string_view function, std::string_view message);

// The host program's main: argv is the program, the prefix as the run
// gives it, and the run's statement bound in ms; the channel is descriptor
// 3 and the prefix folder descriptor 4.  Returns the process's exit status:
// 0 once root's end closed, else 2 (a bad command line, a request it could
// not read, a channel that failed).
int Serve(int argc, char** argv);

}  // namespace platform::userdb
