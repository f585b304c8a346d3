// The db folder's stores (install_states.db and its kind) when an
// administrator run serves a desktop user: opened, written and closed by
// the user-database host (host.h), as the run would open them itself.
//
// A store is opened as a store of ours is anywhere: created when missing
// (never through a link at its name), a busy time-out, `create_sql`, then
// `pragmas` (tried again within the busy time-out while SQLite fails them
// at once: platform::ExecWaitingForLocks), and in the host the guard
// (sqlite_defensive.h): checked before `create_sql` runs, sealed after
// `pragmas`.  A write is one transaction (UserTransaction: BEGIN IMMEDIATE,
// the schema version checked inside it) of bound statements.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::userdb {

// A value bound to a statement's parameter.
struct SqlValue {
  enum class Kind { kNull, kInteger, kReal, kText, kBlob };
  Kind kind = Kind::kNull;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;

  static SqlValue Integer(int64_t value) { return {Kind::kInteger, value, 0, {}}; }
  static SqlValue Real(double value) { return {Kind::kReal, 0, value, {}}; }
  static SqlValue Text(std::string value) { return {Kind::kText, 0, 0, std::move(value)}; }
  static SqlValue Blob(std::string value) { return {Kind::kBlob, 0, 0, std::move(value)}; }
};

// A statement and the values of its parameters, in order (?1, ?2, ...).
struct SqlStatement {
  std::string sql;
  std::vector<SqlValue> params;
};

// How a store's request ended.
struct StoreResult {
  // SQLite's result code: SQLITE_OK (0), or why not.
  int code = 0;
  std::string error;
  // The store is not to be used, and nothing was touched: it was refused
  // earlier in the run, or the host is unavailable (why was said then).
  bool refused = false;
};

// A store the host keeps open; closed in the host when the last copy goes.
class HostedStore {
 public:
  // Opens the store at `windows_path` in the host, as the header says.
  // `*store` is set when the result is SQLITE_OK.  Blocks.  Any thread.
  static StoreResult Open(const std::wstring& windows_path, const std::string& create_sql,
                          const std::string& pragmas, int busy_timeout_ms, std::shared_ptr<HostedStore>* store);
  ~HostedStore();
  HostedStore(const HostedStore&) = delete;
  HostedStore& operator=(const HostedStore&) = delete;

  // Runs `statements` in one write transaction and commits it; nothing is
  // written when the result is not SQLITE_OK.  Blocks.  Used by one thread
  // at a time.
  StoreResult Write(const std::vector<SqlStatement>& statements) const;

 private:
  explicit HostedStore(int64_t handle) : handle_(handle) {}
  int64_t handle_;
};

// In the host, before helper.h's Serve: registers the stores' ops.
void HandleStores();

}  // namespace platform::userdb
