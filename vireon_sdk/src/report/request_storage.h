// The analytics event store: every event not yet accepted by the report
// host, in a small SQLite database shared by the processes of one user that
// report with the same app key.
//
// File: <folder>\vy_<app key>_0e.db, the folder being VireonConfig::db_path
// or else <roaming app data>\Quendar\vireon.  Beside it, the lock file
// "<db file>.lock": every process holds a shared lock on it for its life,
// and only a process whose exclusive try-lock succeeds (no other live
// holder) resets the rows that finished processes left marked running.
//
//   vireon_events(id INTEGER PRIMARY KEY AUTOINCREMENT, event_code TEXT,
//     priority INTEGER, report_count INTEGER, event_time BIGINT (ms),
//     event_content BLOB (the parameter map as compact JSON, keys in order),
//     last_upload_failed_time INTEGER (s, 0 when inserted),
//     running INTEGER (1 while a live process holds the row))
//
// A row is due when it is not running and has had fewer than 10 attempts, or
// when the seconds since its last failure exceed (report_count - 2)^2.
//
// Used only by the transport worker thread; takes no lock of its own.  Every
// operation logs a database error to the SDK debug log and returns false;
// none throws.  In an administrator run a store in the profile is the
// user-database host's (platform/user_db/host.h): every operation is
// answered by the host, which runs the same operation on a store of its
// own, as the user, and sends back what it logged; while the host is
// unavailable every operation fails at once.  There the store is checked
// when it opens and guarded while open (platform/user_db/sqlite_defensive.h):
// no trigger or view of the user's runs in it, every operation checks the
// schema version inside its transaction, a store that was refused or whose
// schema changed is not used again, and no statement runs longer than the
// guard's bound.  The database has a busy time-out, so another process's
// write delays an operation instead of failing it, and Init tries the
// change to write-ahead-log mode again while SQLite fails it at once
// (another process makes or turns the same new file); in an administrator
// run those waits, and the wait for the shared lock, last only while the
// run's budget for such waits does (platform/lock_wait_budget.h).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "report/payload_envelope.h"
#include "report/vireon_config.h"

namespace SQLite {
class Database;
}

namespace Vireon {

class VireonRequest;

std::string BuildLoadPendingQuery(int64_t now_seconds);

class RequestStorage {
 public:
  static constexpr int kBusyTimeoutMs = 5000;
  static constexpr int kLoadLimit = 10;

  RequestStorage();
  ~RequestStorage();

  // Opens (creating) the database in `db_folder` (UTF-8, Windows form; empty
  // selects the SDK's folder), creates the table and, in the first live
  // process, resets running rows (deleting first any row too long to read,
  // as LoadPendingRequests does).
  bool Init(const std::string& db_folder, const VireonConfig& config);

  // Inserts the request; *row_id gets the new id (0 when the insert fails).
  bool RecordRequest(const VireonRequest& request, bool running, int64_t* row_id);
  // True when exactly one row was deleted.
  bool DeleteRequest(int64_t row_id);
  // A failed attempt while the request is retried at once (stays running).
  bool UpdateRequest(const VireonRequest& request);
  // A failed attempt that returns the row to the store (running = 0).
  bool UpdateFailedRequest(const VireonRequest& request);
  // Up to 10 due rows as new requests, marked running.  A row whose content
  // is not a JSON object of strings is deleted (and logged); the rows after
  // it are still loaded.  So is a row holding a value longer than the
  // database lets the store read (a store the desktop user can write, see
  // platform::CheckUserDatabase): the pass that met it is undone and made
  // again without it.
  void LoadPendingRequests(std::vector<std::shared_ptr<VireonRequest>>* out);

  bool CreateTableIfNotExist();
  bool UpdateRequestState();

  // Windows form: the folder (created when it is the SDK's own) and the file.
  static std::string GetDbFolder(const std::string& configured);
  static std::string GetDbPath(const std::string& configured, const std::string& app_key);

  // Host path of the open database ("" before Init).
  const std::string& host_path() const { return host_path_; }

  // A row LoadPendingRequests loads, before it becomes a request.
  struct DueRow {
    int64_t id = 0;
    std::string event_code;
    int32_t priority = 0;
    int32_t report_count = 0;
    int64_t event_time = 0;
    EventParams params;
  };

 private:
  friend void HandleEventStore();

  // The operations on the store's rows, the same wherever the store is.
  bool Insert(const std::string& event_code, int32_t priority, int32_t report_count, int64_t event_time,
              const std::string& content, bool running, int64_t* row_id);
  bool RunUpdate(const char* sql, int64_t row_id, const std::string& content, int32_t report_count, bool failed);
  bool LoadDue(std::vector<DueRow>* out);
  // Runs an operation's `statements` in one write transaction and commits
  // it.  The transaction is taken first (BEGIN IMMEDIATE, waiting for
  // another's write lock within the busy time-out); on a store the desktop
  // user can write it then checks the schema version Init sealed
  // (platform::UserTransaction).  Throws SQLite::Exception when the
  // transaction cannot start (a store whose schema changed since Init: every
  // later operation then fails the same way, without touching the file; the
  // platform says why once), a statement fails or the commit fails; nothing
  // is then written.
  void InTransaction(const std::function<void()>& statements);
  void LoadDueRows(std::vector<DueRow>* out);
  // Runs `step`; when it fails on a value too long to read (SQLITE_TOOBIG),
  // deletes every row that holds one (each logged) and runs `step` once
  // more.  Throws what `step` or the database throws.
  void WithoutOverLongRows(const std::function<void()>& step);
  void DeleteOverLongRows();

  // Init when the store is the user-database host's.
  bool InitInHost(const std::string& db_folder, const std::string& app_key);

  std::shared_ptr<SQLite::Database> db_;
  platform::FileLock lock_;
  std::string host_path_;
  // The store's number in the user-database host; 0 when this process has
  // the store itself, or none.
  int64_t hosted_ = 0;
};

// In the user-database host (platform/user_db/helper.h), before it serves:
// answers the run's requests on event stores, with stores of its own.
void HandleEventStore();

}  // namespace Vireon
