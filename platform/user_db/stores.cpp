/*
 * Carries the user-database stores between callers and the host. HostedStore's methods pack their
 * arguments into fields and send them with Call. The handlers that HandleStores registers in the
 * host read those fields back in the same order and keep each open connection in a map under a
 * numeric handle. They answer with a code and an error text, which ResultOf turns into a
 * StoreResult. A store is opened, written any number of times, and closed when its HostedStore is
 * destroyed.
 */
#include "platform/user_db/stores.h"

#include <sqlite3.h>

#include <map>
#include <stdexcept>

#include "platform/lock_wait_budget.h"
#include "platform/prefix.h"
#include "platform/text.h"
#include "platform/user_db/helper.h"
#include "platform/user_db/host.h"
#include "platform/user_db/sqlite_defensive.h"

namespace platform::userdb {
namespace {

// The answer's code for a store that is not to be used and was not touched.
constexpr int32_t kRefused = -2;

// An unanswered call counts as refused with SQLITE_CANTOPEN. The host's kRefused (-2) becomes
// refused with SQLITE_SCHEMA, so callers always see a real SQLite code.
StoreResult ResultOf(const Outcome& outcome) {
  StoreResult result;
  if (!outcome.answered) {
    result.refused = true;
    result.code = SQLITE_CANTOPEN;
    result.error = "database not used: its host is unavailable";
    return result;
  }
  result.refused = outcome.code == kRefused;
  result.code = result.refused ? SQLITE_SCHEMA : outcome.code;
  result.error = outcome.error;
  return result;
}

// ---- In the host -------------------------------------------------------

std::map<int64_t, sqlite3*>& Open() {
  static auto* open = new std::map<int64_t, sqlite3*>;
  return *open;
}

void Fail(sqlite3* db, int rc, Answer* answer) {
  answer->code = rc;
  // sqlite3_open_v2 gives no connection when it cannot allocate one, so there is no message to
  // read then.
  answer->error = db ? sqlite3_errmsg(db) : "out of memory";
}

void HandleOpen(FieldReader& args, Answer* answer) {
  // Read in the order HostedStore::Open writes them; the busy time-out is held to 0..600000 ms.
  const std::wstring windows_path = Utf8ToWide(args.Text());
  const std::string create_sql(args.Text());
  const std::string pragmas(args.Text());
  const int busy = static_cast<int>(args.IntegerIn(0, 600000));
  ExpectDone(args);
  const std::optional<std::string> host = ToHostPath(windows_path);
  if (!host) {
    answer->code = SQLITE_CANTOPEN;
    answer->error = "database path outside the drives: " + WideToUtf8(windows_path);
    return;
  }
  const bool users = IsUserWritableDatabase(*host);
  if (users && UserDatabaseRefused(*host)) {
    answer->code = kRefused;
    answer->error = "database not used: it was refused earlier in this run";
    return;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(host->c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    Fail(db, rc, answer);
    // Closed on failure too, since SQLite may still hand back a connection; closing a null one
    // does nothing.
    sqlite3_close_v2(db);
    return;
  }
  SetBusyTimeout(db, busy);
  std::optional<std::string> problem;
  if (users) problem = CheckUserDatabase(db, create_sql.c_str());
  if (!problem && (rc = sqlite3_exec(db, create_sql.c_str(), nullptr, nullptr, nullptr)) == SQLITE_OK &&
      (rc = ExecWaitingForLocks(db, pragmas.c_str(), busy)) == SQLITE_OK)
    problem = SealUserDatabase(db);
  // A guard problem wins over rc and is reported as SQLITE_SCHEMA.
  if (problem) {
    answer->code = SQLITE_SCHEMA;
    answer->error = "database not used: it " + *problem;
  } else if (rc != SQLITE_OK) {
    Fail(db, rc, answer);
  }
  // Any failure above left a non-OK code, so this one test closes the connection on every error
  // path.
  if (answer->code != SQLITE_OK) {
    sqlite3_close_v2(db);
    return;
  }
  static int64_t next = 0;
  // Pre-increment makes the first handle 1, which is why HostedStore::Open accepts only handles of
  // 1 or more.
  Open()[++next] = db;
  answer->fields.Integer(next);
}

sqlite3* Find(FieldReader& args) {
  const int64_t handle = args.Integer();
  const auto it = Open().find(handle);
  return it == Open().end() ? nullptr : it->second;
}

int Bind(sqlite3_stmt* stmt, int index, FieldReader& args) {
  // Kinds 0 to 4 are read as null, integer, real, text and blob, the field kinds Write sends; any
  // other kind, or none (0xFF), makes the request malformed. SQLITE_TRANSIENT has SQLite copy the
  // bytes out of the request's views.
  switch (args.PeekKind().value_or(0xFF)) {
    case 0: args.Null(); return sqlite3_bind_null(stmt, index);
    case 1: return sqlite3_bind_int64(stmt, index, args.Integer());
    case 2: return sqlite3_bind_double(stmt, index, args.Real());
    case 3: {
      const std::string_view text = args.Text();
      return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case 4: {
      const std::string_view blob = args.Blob();
      return sqlite3_bind_blob64(stmt, index, blob.data(), blob.size(), SQLITE_TRANSIENT);
    }
    default: throw std::runtime_error("bad request");
  }
}

void HandleWrite(FieldReader& args, Answer* answer) {
  sqlite3* db = Find(args);
  const int64_t count = args.IntegerIn(0, 1 << 16);
  if (!db || args.failed()) throw std::runtime_error("bad request");
  UserTransaction transaction(db, true);
  if (transaction.rc() != SQLITE_OK) {
    answer->code = transaction.rc();
    answer->error = transaction.error();
    return;
  }
  for (int64_t i = 0; i < count; ++i) {
    const std::string sql(args.Text());
    const int64_t params = args.IntegerIn(0, 999);
    if (args.failed()) throw std::runtime_error("bad request");
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    // Every parameter is read even after a failed prepare or bind, and rc keeps the first error.
    for (int p = 1; p <= params; ++p) {
      const int bound = Bind(stmt, p, args);
      if (rc == SQLITE_OK) rc = bound;
    }
    if (rc == SQLITE_OK) {
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) Fail(db, rc, answer);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK) return;  // rolled back
  }
  ExpectDone(args);
  if (const int rc = transaction.Commit(); rc != SQLITE_OK) {
    answer->code = rc;
    answer->error = transaction.error();
  }
}

void HandleClose(FieldReader& args, Answer*) {
  const int64_t handle = args.Integer();
  const auto it = Open().find(handle);
  // An unknown handle is ignored, so a second close of the same handle does nothing.
  if (it == Open().end()) return;
  sqlite3_close_v2(it->second);
  Open().erase(it);
}

}  // namespace

StoreResult HostedStore::Open(const std::wstring& windows_path, const std::string& create_sql,
                              const std::string& pragmas, int busy_timeout_ms, std::shared_ptr<HostedStore>* store) {
  FieldWriter fields;
  fields.Text(WideToUtf8(windows_path)).Text(create_sql).Text(pragmas).Integer(busy_timeout_ms);
  const Outcome outcome = Call(Op::kStoreOpen, fields);
  StoreResult result = ResultOf(outcome);
  if (!outcome.answered || outcome.code != SQLITE_OK) return result;
  FieldReader reply(outcome.fields);
  // A well-formed reply is exactly one handle of 1 or more. Anything else is logged and reported
  // as if the host had not answered: refused, SQLITE_CANTOPEN.
  const int64_t handle = reply.IntegerIn(1, INT64_MAX);
  if (!reply.Done()) {
    AnsweredOutOfForm(Op::kStoreOpen, "no store");
    return ResultOf(Outcome());
  }
  store->reset(new HostedStore(handle));
  return result;
}

HostedStore::~HostedStore() {
  // Asks the host to close the handle; the answer is not looked at.
  FieldWriter fields;
  fields.Integer(handle_);
  (void)Call(Op::kStoreClose, fields);
}

StoreResult HostedStore::Write(const std::vector<SqlStatement>& statements) const {
  FieldWriter fields;
  // Written in the order HandleWrite reads them: handle, statement count, then each statement's
  // SQL, parameter count and values.
  fields.Integer(handle_).Integer(static_cast<int64_t>(statements.size()));
  for (const SqlStatement& statement : statements) {
    fields.Text(statement.sql).Integer(static_cast<int64_t>(statement.params.size()));
    for (const SqlValue& value : statement.params) {
      switch (value.kind) {
        case SqlValue::Kind::kNull: fields.Null(); break;
        case SqlValue::Kind::kInteger: fields.Integer(value.integer); break;
        case SqlValue::Kind::kReal: fields.Real(value.real); break;
        case SqlValue::Kind::kText: fields.Text(value.bytes); break;
        case SqlValue::Kind::kBlob: fields.Blob(value.bytes); break;
      }
    }
  }
  return ResultOf(Call(Op::kStoreWrite, fields));
}

void HandleStores() {
  Handle(Op::kStoreOpen, HandleOpen);
  Handle(Op::kStoreWrite, HandleWrite);
  Handle(Op::kStoreClose, HandleClose);
}

}  // namespace platform::userdb
