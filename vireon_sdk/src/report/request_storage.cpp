/*
 * Keeps pending analytics events in one SQLite table, opened directly in this process or, when the
 * user-database host owns the file, reached through numbered operations sent to that host. Init
 * picks the path and opens or delegates, then CreateTableIfNotExist and UpdateRequestState must
 * run in that order. Afterwards RecordRequest, UpdateRequest, UpdateFailedRequest, DeleteRequest
 * and LoadPendingRequests each branch on hosted_ being nonzero. Loading marks each due row running
 * so it is handed out once, until a failed-upload update or a startup reset clears the mark.
 * HandleEventStore is the host's side: it keeps RequestStorage objects by number and answers each
 * operation with the same methods.
 */
#include "report/request_storage.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "platform/lock_wait_budget.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/text.h"
#include "platform/user_db/helper.h"
#include "platform/user_db/host.h"
#include "platform/user_db/protocol.h"
#include "platform/user_db/sqlite_defensive.h"
#include "report/utils/log/log.h"
#include "report/utils/vireonutils.h"
#include "report/vireon_request.h"

namespace Vireon {
namespace {

// The column order here is the order LoadDueRows reads by index (0 id, 1 event_code, 2 priority, 3
// report_count, 4 event_time, 5 event_content); it is also the schema CheckUserDatabase compares a
// user-writable file against.
constexpr char kCreate[] =
    "CREATE TABLE IF NOT EXISTS vireon_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code "
    "TEXT,priority INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,"
    "last_upload_failed_time INTEGER,running INTEGER)";
// Fails, and so throws in CreateTableIfNotExist, when POWER cannot be called on this connection;
// the due query depends on it.
constexpr char kSelfTest[] = "SELECT POWER(2, 2)";
// Write-ahead log plus full sync; run through ExecWaitingForLocks because another process may be
// changing the same file.
constexpr char kPragmas[] = "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;";
// Clears every running mark; used once per start by the process that wins the exclusive lock.
constexpr char kReset[] = "UPDATE vireon_events SET running = 0";
constexpr char kInsert[] =
    "INSERT INTO vireon_events (event_code, priority, report_count, event_time, event_content, "
    "last_upload_failed_time, running) VALUES (?, ?, ?, ?, ?, ?, ?)";
// Read inside the insert's own transaction, so it is the id of the row just inserted on this
// connection.
constexpr char kRowId[] = "SELECT last_insert_rowid()";
// The three statements ending in "id=" get the row id appended as decimal text rather than bound.
constexpr char kDelete[] = "DELETE FROM vireon_events WHERE id=";
constexpr char kUpdate[] =
    "UPDATE vireon_events SET event_content = ?, report_count = ?, last_upload_failed_time = ? "
    "WHERE id=";
constexpr char kUpdateFailed[] =
    "UPDATE vireon_events SET event_content = ?, report_count = ?, last_upload_failed_time = ?, "
    "running = ? WHERE id=";
// Bound and reset once per due row while the due query is still stepping, in the same transaction.
constexpr char kMark[] = "UPDATE vireon_events SET running=1 WHERE id=?";
// Every row from an id on, in id order (the table's own order: each step
// reads one row), and the first id from an id on (reads no value).
constexpr char kRowsFrom[] = "SELECT * FROM vireon_events WHERE id >= ? ORDER BY id";
constexpr char kIdFrom[] = "SELECT id FROM vireon_events WHERE id >= ? ORDER BY id LIMIT 1";
// Milliseconds UpdateRequestState waits for the shared lock on the lock file.
constexpr uint32_t kSharedLockWaitMs = 5000;

// Unix time in seconds; last_upload_failed_time and the due query compare in this same unit.
int64_t NowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The parameter map as compact JSON; invalid UTF-8 becomes U+FFFD, so this
// never throws.
std::string ContentJson(const EventParams& params) {
  return nlohmann::json(params).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Accepts only a JSON object whose every value is a string; anything else yields nullopt, and
// LoadDueRows then deletes the row.
std::optional<EventParams> ParseContent(const std::string& text) {
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  EventParams params;
  for (const auto& [key, value] : json.items()) {
    if (!value.is_string()) return std::nullopt;
    params[key] = value.get<std::string>();
  }
  return params;
}

// Registered with exactly two arguments, so argv[0] and argv[1] always exist; the result is a
// double even for whole numbers.
void SqlPower(sqlite3_context* context, int, sqlite3_value** argv) {
  sqlite3_result_double(context,
                        std::pow(sqlite3_value_double(argv[0]), sqlite3_value_double(argv[1])));
}

// A Windows-form path at the file-access boundary; a path without a drive
// letter is taken relative to the current directory, as Windows would.
std::string HostPathOf(const std::string& windows_path) {
  if (auto host = platform::ToHostPath(platform::Utf8ToWide(windows_path))) return *host;
  std::string relative = windows_path;
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  return relative;
}

// True when the folder exists afterwards, whether it was made now or already existed; errors land
// in ec instead of throwing.
bool CreateFolder(const std::string& windows_path) {
  std::error_code ec;
  const std::string host = HostPathOf(windows_path);
  std::filesystem::create_directory(host, ec);
  return std::filesystem::is_directory(host, ec);
}

void LogDbError(const char* prefix, const std::exception& e) {
  VIREON_LOG(kLogError, "RequestStorage") << prefix << e.what();
}

// ---- The store in the user-database host --------------------------------

namespace userdb = platform::userdb;

// Sends `op` for the store `hosted` (0: none yet) with `args` after its
// number; true when the host ran it, its fields then in `*fields`.  What the
// host logged to the SDK's log is logged here (a failed operation logged
// its error there).
bool AskHost(userdb::Op op, int64_t hosted, const userdb::FieldWriter& args, userdb::FieldBytes* fields) {
  // A store number of 0 means none yet (kEventsInit), so no number is written before the
  // arguments.
  userdb::FieldWriter request;
  if (hosted != 0) request.Integer(hosted);
  request.Append(args);
  userdb::Outcome outcome = userdb::Call(op, request);
  for (const userdb::Line& line : outcome.sdk_lines)
    VIREON_LOG(std::min<int32_t>(line.level, kLogError), line.function.c_str()) << line.message;
  if (!outcome.answered) return false;
  if (outcome.code != 0) {
    VIREON_LOG(kLogError, "RequestStorage") << "db host error:" << outcome.error;
    return false;
  }
  *fields = std::move(outcome.fields);
  return true;
}

// The one result of an operation that answers whether it succeeded.
bool AskHostOk(userdb::Op op, int64_t hosted, const userdb::FieldWriter& args = userdb::FieldWriter()) {
  userdb::FieldBytes fields;
  if (!AskHost(op, hosted, args, &fields)) return false;
  userdb::FieldReader in(fields);
  const bool ok = in.IntegerIn(0, 1) == 1;
  if (!in.Done()) {
    userdb::AnsweredOutOfForm(op, "not a result");
    return false;
  }
  return ok;
}

}  // namespace

// Due rows are those not running and either retried fewer than 10 times, or whose last failure is
// more than (report_count - 2)^2 seconds old. Example: report_count 12 gives (12 - 3 + 1)^2 = 100,
// so the row is due again once more than 100 seconds have passed. At most 10 rows, highest
// priority first, then oldest id.
std::string BuildLoadPendingQuery(int64_t now_seconds) {
  return "SELECT * FROM vireon_events WHERE running = 0 AND  ( report_count < 10 OR  ( " +
         std::to_string(now_seconds) +
         " - last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  2  )  )  ORDER BY "
         "priority DESC  , id ASC  , report_count DESC  LIMIT 10";
}

RequestStorage::RequestStorage() = default;

RequestStorage::~RequestStorage() {
  // The answer is ignored; a store that never got a host number has nothing to close.
  if (hosted_ != 0) (void)AskHostOk(userdb::Op::kEventsClose, hosted_);
}

// A non-empty configured folder is used as given. Otherwise the two nested folders under roaming
// app data are made one by one; if either fails, the empty configured value is returned, and
// GetDbPath then gives a bare file name in the current directory.
std::string RequestStorage::GetDbFolder(const std::string& configured) {
  if (!configured.empty()) return configured;
  std::string folder =
      platform::WideToUtf8(platform::GetKnownFolder(platform::KnownFolder::kRoamingAppData));
  folder += "\\Quendar";
  if (!CreateFolder(folder)) return configured;
  folder += "\\vireon";
  if (!CreateFolder(folder)) return configured;
  return folder;
}

// Example: folder "C:\x" and app key "abc" give "C:\x\vy_abc_0e.db"; the separator is added only
// when missing.
std::string RequestStorage::GetDbPath(const std::string& configured, const std::string& app_key) {
  std::string path = GetDbFolder(configured);
  if (!path.empty() && path.back() != '\\') path += '\\';
  return path + "vy_" + app_key + "_0e.db";
}

bool RequestStorage::Init(const std::string& db_folder, const VireonConfig& config) {
  // Checked first because the app key becomes part of the file name.
  if (!utils::IsSafeAppKey(config.app_key)) {
    VIREON_LOG(kLogError, "RequestStorage::Init")
        << "db init error: app key not usable in a file name: " << config.app_key;
    return false;
  }
  const std::string path = GetDbPath(db_folder, config.app_key);
  // A database in the profile is opened with the desktop user's rights; the
  // platform's SQLite layer keeps them for its later file operations.
  platform::ProfileScope as_user(platform::Utf8ToWide(path));
  host_path_ = HostPathOf(path);
  // When the host owns this file, no connection is opened here and every later call goes through
  // hosted_.
  if (userdb::OpenedByHost(host_path_)) return InitInHost(db_folder, config.app_key);
  try {
    // Once refused in this run, not opened again.
    if (platform::IsUserWritableDatabase(host_path_) && platform::UserDatabaseRefused(host_path_))
      throw std::runtime_error("database not used: it was refused earlier in this run");
    // The busy time-out is set right after opening, so the schema check and table creation below
    // already wait on other processes' locks.
    db_ = std::make_shared<SQLite::Database>(host_path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    platform::SetBusyTimeout(db_->getHandle(), kBusyTimeoutMs);
    // A store the desktop user can write is not used, and stays as it is,
    // when it holds what this program does not make.
    if (platform::IsUserWritableDatabase(host_path_)) {
      if (const auto problem = platform::CheckUserDatabase(db_->getHandle(), kCreate))
        throw std::runtime_error("database not used: it " + *problem);
    }
  } catch (const std::exception& e) {
    // Any failure leaves db_ empty, so the direct-mode methods return false from then on.
    VIREON_LOG(kLogError, "RequestStorage::Init")
        << "db init error:" << e.what() << ", path: " << path;
    db_.reset();
    return false;
  }
  // The table must exist before the reset of running marks can run.
  return CreateTableIfNotExist() && UpdateRequestState();
}

bool RequestStorage::InitInHost(const std::string& db_folder, const std::string& app_key) {
  userdb::FieldWriter args;
  args.Text(db_folder).Text(app_key);
  userdb::FieldBytes fields;
  if (!AskHost(userdb::Op::kEventsInit, 0, args, &fields)) return false;
  userdb::FieldReader in(fields);
  // The store number comes first, then the success flag; a host that kept no store answers number
  // 0.
  const int64_t hosted = in.IntegerIn(0, INT64_MAX);
  const bool ok = in.IntegerIn(0, 1) == 1;
  if (!in.Done()) {
    userdb::AnsweredOutOfForm(userdb::Op::kEventsInit, "no store");
    return false;
  }
  // Kept even when ok is 0, so later calls still go to the host's store under that number.
  hosted_ = hosted;
  return ok && hosted_ != 0;
}

bool RequestStorage::CreateTableIfNotExist() {
  if (hosted_ != 0) return AskHostOk(userdb::Op::kEventsCreateTable, hosted_);
  if (!db_) return false;
  try {
    // POWER is registered per connection, before the self test and before any due query needs it.
    if (sqlite3_create_function(db_->getHandle(), "POWER", 2, SQLITE_UTF8, nullptr, SqlPower,
                                nullptr, nullptr) != SQLITE_OK)
      throw SQLite::Exception(db_->getHandle());
    db_->exec(kCreate);
    db_->execAndGet(kSelfTest);
    // While another process makes the table of a new file or turns it to
    // write-ahead-log mode too, SQLite fails the change at once instead of
    // waiting: it is tried again within the busy time-out.
    if (const int rc = platform::ExecWaitingForLocks(db_->getHandle(), kPragmas, kBusyTimeoutMs); rc != SQLITE_OK)
      throw SQLite::Exception(db_->getHandle(), rc);
    // From here on its schema must stay what the check and these statements
    // left (InTransaction).
    if (const auto problem = platform::SealUserDatabase(db_->getHandle()))
      throw std::runtime_error("database not used: it " + *problem);
    return true;
  } catch (const std::exception& e) {
    LogDbError("db query error:", e);
    return false;
  }
}

bool RequestStorage::UpdateRequestState() {
  // Reached in the host through kEventsReset, where the host's own RequestStorage runs the direct
  // path below.
  if (hosted_ != 0) return AskHostOk(userdb::Op::kEventsReset, hosted_);
  if (!db_) return false;
  platform::ProfileScope as_user(host_path_);
  if (const uint32_t rc = lock_.Open(host_path_ + ".lock"); rc != 0) {
    VIREON_LOG(kLogError, "RequestStorage::UpdateRequestState")
        << "lock file not opened, error " << rc << ", path: " << platform::ShownPath(host_path_) << ".lock";
    return true;  // without it no process may reset: rows stay as they are
  }
  // The exclusive lock is only won when no other process holds the shared one, so only the first
  // process on this file clears the running marks left by earlier runs; every process then takes
  // the shared lock, which keeps later starters from resetting rows in use.
  if (lock_.TryLockExclusive()) {
    try {
      WithoutOverLongRows([this] { InTransaction([this] { db_->exec(kReset); }); });
      VIREON_LOG(kLogError, "RequestStorage::UpdateRequestState") << "update db state........";
    } catch (const std::exception& e) {
      LogDbError("db query error:", e);
      // The shared lock is still taken after a failed reset so this process also blocks later
      // resets.
      lock_.LockShared(kSharedLockWaitMs);
      return false;
    }
  }
  if (!lock_.LockShared(kSharedLockWaitMs)) {
    VIREON_LOG(kLogWarn, "RequestStorage::UpdateRequestState")
        << "shared lock not taken, path: " << platform::ShownPath(host_path_) << ".lock";
  }
  return true;
}

bool RequestStorage::RecordRequest(const VireonRequest& request, bool running, int64_t* row_id) {
  *row_id = 0;
  // Serialized once, before the branch, so both modes store the same JSON text.
  const std::string content = ContentJson(request.params);
  if (hosted_ != 0) {
    userdb::FieldWriter args;
    args.Text(request.event_code).Integer(request.priority).Integer(request.report_count);
    args.Integer(request.event_time).Text(content).Integer(running ? 1 : 0);
    userdb::FieldBytes fields;
    if (!AskHost(userdb::Op::kEventsRecord, hosted_, args, &fields)) return false;
    userdb::FieldReader in(fields);
    const bool ok = in.IntegerIn(0, 1) == 1;
    const int64_t id = in.Integer();
    if (!in.Done()) {
      userdb::AnsweredOutOfForm(userdb::Op::kEventsRecord, "no row");
      return false;
    }
    *row_id = ok ? id : 0;
    return ok;
  }
  return Insert(request.event_code, request.priority, request.report_count, request.event_time, content, running,
                row_id);
}

bool RequestStorage::Insert(const std::string& event_code, int32_t priority, int32_t report_count,
                            int64_t event_time, const std::string& content, bool running, int64_t* row_id) {
  *row_id = 0;
  if (!db_) return false;
  try {
    int64_t id = 0;
    InTransaction([&] {
      SQLite::Statement insert(*db_, kInsert);
      insert.bind(1, event_code);
      insert.bind(2, priority);
      // report_count is bound as 64-bit; last_upload_failed_time starts at 0, so a new row's age
      // since failure counts from the epoch.
      insert.bind(3, static_cast<int64_t>(report_count));
      insert.bind(4, event_time);
      insert.bind(5, content.data(), static_cast<int>(content.size()));
      insert.bind(6, 0);
      insert.bind(7, running ? 1 : 0);
      insert.exec();
      id = db_->execAndGet(kRowId).getInt64();
    });
    *row_id = id;
    return true;
  } catch (const std::exception& e) {
    LogDbError("db query error:", e);
    return false;
  }
}

bool RequestStorage::DeleteRequest(int64_t row_id) {
  if (hosted_ != 0) {
    userdb::FieldWriter args;
    args.Integer(row_id);
    return AskHostOk(userdb::Op::kEventsDelete, hosted_, args);
  }
  if (!db_) return false;
  try {
    bool deleted = false;
    // True only when exactly one row was deleted; a missing id gives false, not an error.
    InTransaction([&] { deleted = db_->exec(kDelete + std::to_string(row_id)) == 1; });
    return deleted;
  } catch (const std::exception& e) {
    LogDbError("db query error:", e);
    return false;
  }
}

// The failed variant has a fourth placeholder for running, bound to 0 so the row becomes loadable
// again; both variants stamp last_upload_failed_time with the current time.
bool RequestStorage::RunUpdate(const char* sql, int64_t row_id, const std::string& content, int32_t report_count,
                               bool failed) {
  if (!db_) return false;
  try {
    InTransaction([&] {
      SQLite::Statement update(*db_, sql + std::to_string(row_id));
      update.bind(1, content.data(), static_cast<int>(content.size()));
      update.bind(2, static_cast<int64_t>(report_count));
      update.bind(3, NowSeconds());
      if (failed) update.bind(4, 0);
      update.exec();
    });
    return true;
  } catch (const std::exception& e) {
    LogDbError("db query error:", e);
    return false;
  }
}

namespace {

bool AskHostUpdate(int64_t hosted, const VireonRequest& request, bool failed) {
  userdb::FieldWriter args;
  // Field order is failed, id, content, report_count; the kEventsUpdate handler reads them in that
  // order.
  args.Integer(failed ? 1 : 0).Integer(request.store_id).Text(ContentJson(request.params)).Integer(request.report_count);
  return AskHostOk(userdb::Op::kEventsUpdate, hosted, args);
}

}  // namespace

bool RequestStorage::UpdateRequest(const VireonRequest& request) {
  if (hosted_ != 0) return AskHostUpdate(hosted_, request, false);
  return RunUpdate(kUpdate, request.store_id, ContentJson(request.params), request.report_count, false);
}

bool RequestStorage::UpdateFailedRequest(const VireonRequest& request) {
  if (hosted_ != 0) return AskHostUpdate(hosted_, request, true);
  return RunUpdate(kUpdateFailed, request.store_id, ContentJson(request.params), request.report_count, true);
}

void RequestStorage::LoadPendingRequests(std::vector<std::shared_ptr<VireonRequest>>* out) {
  // Rows are gathered here first, so an answer that fails to read part-way adds nothing to *out.
  std::vector<DueRow> rows;
  if (hosted_ != 0) {
    userdb::FieldBytes fields;
    if (!AskHost(userdb::Op::kEventsLoad, hosted_, userdb::FieldWriter(), &fields)) return;
    userdb::FieldReader in(fields);
    // The row count may not pass kLoadLimit; each row is then id, code, priority, report_count,
    // event_time, a pair count and that many key and value texts, as the kEventsLoad handler
    // writes them.
    const int64_t count = in.IntegerIn(0, kLoadLimit);
    for (int64_t i = 0; i < count && !in.failed(); ++i) {
      DueRow row;
      row.id = in.Integer();
      // No value of a row is longer than the host's store reads.
      row.event_code = std::string(in.Text(platform::kUserDatabaseMaxLength));
      row.priority = static_cast<int32_t>(in.IntegerIn(INT32_MIN, INT32_MAX));
      row.report_count = static_cast<int32_t>(in.IntegerIn(INT32_MIN, INT32_MAX));
      row.event_time = in.Integer();
      const int64_t params = in.IntegerIn(0, INT32_MAX);
      for (int64_t j = 0; j < params && !in.failed(); ++j) {
        std::string key(in.Text(platform::kUserDatabaseMaxLength));
        row.params[std::move(key)] = std::string(in.Text(platform::kUserDatabaseMaxLength));
      }
      rows.push_back(std::move(row));
    }
    if (!in.Done()) return userdb::AnsweredOutOfForm(userdb::Op::kEventsLoad, "not rows");
  } else if (!LoadDue(&rows)) {
    return;
  }
  // Only the stored fields are copied over; everything else comes from MakeVireonRequest with the
  // parsed parameters.
  for (DueRow& row : rows) {
    std::shared_ptr<VireonRequest> request = MakeVireonRequest(row.event_code, row.params);
    request->store_id = row.id;
    request->priority = row.priority;
    request->report_count = row.report_count;
    request->event_time = row.event_time;
    out->push_back(std::move(request));
  }
}

bool RequestStorage::LoadDue(std::vector<DueRow>* out) {
  if (!db_) return false;
  try {
    // The step may run twice (see WithoutOverLongRows), which is why it clears *out itself.
    WithoutOverLongRows([&] {
      // A pass undone by its transaction gives back what it read.
      out->clear();
      LoadDueRows(out);
    });
    return true;
  } catch (const std::exception& e) {
    LogDbError("LoadPendingRequests db error:", e);
    out->clear();
    return false;
  }
}

void RequestStorage::LoadDueRows(std::vector<DueRow>* out) {
  InTransaction([&] {
    // The current time is read once per load and written into the query text.
    SQLite::Statement due(*db_, BuildLoadPendingQuery(NowSeconds()));
    SQLite::Statement mark(*db_, kMark);
    // Rows are marked running in the same transaction, so a concurrent load on the file skips
    // them; a rollback also undoes the marks.
    while (due.executeStep()) {
      const int64_t id = due.getColumn(0).getInt64();
      const std::string code = due.getColumn(1).getString();
      std::optional<EventParams> params = ParseContent(due.getColumn(5).getString());
      if (!params) {
        VIREON_LOG(kLogError, "RequestStorage::LoadPendingRequests")
            << "LoadPendingRequests json parse error, id: " << id << ", event_code: " << code;
        // Unreadable content is deleted rather than skipped, so it does not come back on every
        // load.
        db_->exec(kDelete + std::to_string(id));
        continue;
      }
      DueRow row;
      row.id = id;
      row.event_code = code;
      row.priority = due.getColumn(2).getInt();
      row.report_count = due.getColumn(3).getInt();
      row.event_time = due.getColumn(4).getInt64();
      row.params = std::move(*params);
      out->push_back(std::move(row));
      mark.bind(1, id);
      mark.exec();
      // Reset so the same prepared statement can be bound for the next row.
      mark.reset();
    }
  });
}

// Throws if the transaction cannot begin, if the statements throw (no commit is attempted then),
// or if the commit fails.
void RequestStorage::InTransaction(const std::function<void()>& statements) {
  platform::UserTransaction transaction(db_->getHandle(), true);
  if (transaction.rc() != SQLITE_OK) throw SQLite::Exception(transaction.error(), transaction.rc());
  statements();
  if (const int rc = transaction.Commit(); rc != SQLITE_OK) throw SQLite::Exception(transaction.error(), rc);
}

// Only SQLITE_TOOBIG starts one clean-up and one retry; any other error, or a second failure of
// the retry, goes to the caller.
void RequestStorage::WithoutOverLongRows(const std::function<void()>& step) {
  try {
    step();
    return;
  } catch (const SQLite::Exception& e) {
    if (e.getErrorCode() != SQLITE_TOOBIG) throw;
  }
  DeleteOverLongRows();
  step();
}

// Example: ids 1, 2, 3 with row 2 too long. The walk reads 1 (from becomes 2), then throws on 2;
// kIdFrom finds 2 without reading its values, it is deleted, from becomes 3, and a new walk reads
// 3 and returns.
void RequestStorage::DeleteOverLongRows() {
  // One walk in id order, in one transaction; a step that fails on a value
  // too long to read stopped at the first row after the last one read.
  InTransaction([this] {
    int64_t from = std::numeric_limits<int64_t>::min();
    for (;;) {
      {
        SQLite::Statement rows(*db_, kRowsFrom);
        rows.bind(1, from);
        try {
          while (rows.executeStep()) {
            const int64_t id = rows.getColumn(0).getInt64();
            // Stops instead of computing id + 1, which would overflow at the largest id.
            if (id == std::numeric_limits<int64_t>::max()) return;
            from = id + 1;
          }
          return;
        } catch (const SQLite::Exception& e) {
          if (e.getErrorCode() != SQLITE_TOOBIG) throw;
        }
      }
      // Reads only the id column, so it succeeds on the row whose values were too long for the
      // walk.
      SQLite::Statement next(*db_, kIdFrom);
      next.bind(1, from);
      if (!next.executeStep()) return;
      const int64_t id = next.getColumn(0).getInt64();
      next.reset();
      VIREON_LOG(kLogError, "RequestStorage::DeleteOverLongRows")
          << "row too long to read deleted, id: " << id;
      db_->exec(kDelete + std::to_string(id));
      if (id == std::numeric_limits<int64_t>::max()) return;
      from = id + 1;
    }
  });
}

// ---- The host's side -------------------------------------------------------

void HandleEventStore() {
  using userdb::Answer;
  using userdb::FieldReader;
  using userdb::Op;
  // The host's stores, by the numbers it gave root.
  static auto* stores = new std::map<int64_t, std::unique_ptr<RequestStorage>>;
  // Store numbers start at 1 and only grow, so 0 stays free to mean no store.
  static int64_t last = 0;
  // The store a request names; a number the host never gave is a bad request.
  static const auto store_of = [](FieldReader& args) -> RequestStorage& {
    const auto it = stores->find(args.Integer());
    if (it == stores->end()) throw std::runtime_error("no such store");
    return *it->second;
  };
  // SDK lines go back with the answer.
  SetLogRecordHook([](int32_t level, std::string_view function, std::string_view text) {
    // Levels are clamped into 0..255 to fit the byte the line is sent with.
    userdb::AddSdkLine(static_cast<uint8_t>(std::clamp(level, 0, 255)), function, text);
  });
  userdb::Handle(Op::kEventsInit, [](FieldReader& args, Answer* answer) {
    const std::string folder(args.Text());
    VireonConfig config;
    config.app_key = std::string(args.Text());
    userdb::ExpectDone(args);
    auto storage = std::make_unique<RequestStorage>();
    const bool ok = storage->Init(folder, config);
    int64_t number = 0;
    // A store is kept whenever its connection opened, even if table creation or reset failed; the
    // answer then carries that number with ok 0.
    if (storage->db_) {
      number = ++last;
      (*stores)[number] = std::move(storage);
    }
    answer->fields.Integer(number).Integer(ok ? 1 : 0);
  });
  userdb::Handle(Op::kEventsCreateTable, [](FieldReader& args, Answer* answer) {
    RequestStorage& storage = store_of(args);
    userdb::ExpectDone(args);
    answer->fields.Integer(storage.CreateTableIfNotExist() ? 1 : 0);
  });
  userdb::Handle(Op::kEventsReset, [](FieldReader& args, Answer* answer) {
    RequestStorage& storage = store_of(args);
    userdb::ExpectDone(args);
    answer->fields.Integer(storage.UpdateRequestState() ? 1 : 0);
  });
  userdb::Handle(Op::kEventsRecord, [](FieldReader& args, Answer* answer) {
    RequestStorage& storage = store_of(args);
    const std::string code(args.Text());
    const auto priority = static_cast<int32_t>(args.IntegerIn(INT32_MIN, INT32_MAX));
    const auto report_count = static_cast<int32_t>(args.IntegerIn(INT32_MIN, INT32_MAX));
    const int64_t event_time = args.Integer();
    // The content arrives already as JSON text and is stored as is.
    const std::string content(args.Text());
    const bool running = args.IntegerIn(0, 1) == 1;
    userdb::ExpectDone(args);
    int64_t id = 0;
    const bool ok = storage.Insert(code, priority, report_count, event_time, content, running, &id);
    answer->fields.Integer(ok ? 1 : 0).Integer(id);
  });
  userdb::Handle(Op::kEventsDelete, [](FieldReader& args, Answer* answer) {
    RequestStorage& storage = store_of(args);
    const int64_t id = args.Integer();
    userdb::ExpectDone(args);
    answer->fields.Integer(storage.DeleteRequest(id) ? 1 : 0);
  });
  userdb::Handle(Op::kEventsUpdate, [](FieldReader& args, Answer* answer) {
    RequestStorage& storage = store_of(args);
    const bool failed = args.IntegerIn(0, 1) == 1;
    const int64_t id = args.Integer();
    const std::string content(args.Text());
    const auto report_count = static_cast<int32_t>(args.IntegerIn(INT32_MIN, INT32_MAX));
    userdb::ExpectDone(args);
    // The flag picks the statement and also whether running is cleared, as in UpdateRequest and
    // UpdateFailedRequest.
    const bool ok = storage.RunUpdate(failed ? kUpdateFailed : kUpdate, id, content, report_count, failed);
    answer->fields.Integer(ok ? 1 : 0);
  });
  userdb::Handle(Op::kEventsLoad, [](FieldReader& args, Answer* answer) {
    RequestStorage& storage = store_of(args);
    userdb::ExpectDone(args);
    std::vector<RequestStorage::DueRow> rows;
    // A failed load leaves rows empty, so the answer is a count of 0.
    storage.LoadDue(&rows);
    answer->fields.Integer(static_cast<int64_t>(rows.size()));
    for (const RequestStorage::DueRow& row : rows) {
      answer->fields.Integer(row.id).Text(row.event_code).Integer(row.priority).Integer(row.report_count);
      answer->fields.Integer(row.event_time).Integer(static_cast<int64_t>(row.params.size()));
      for (const auto& [key, value] : row.params) answer->fields.Text(key).Text(value);
    }
  });
  userdb::Handle(Op::kEventsClose, [](FieldReader& args, Answer* answer) {
    const int64_t number = args.Integer();
    userdb::ExpectDone(args);
    // Erasing an unknown number does nothing and the answer is still 1.
    stores->erase(number);
    answer->fields.Integer(1);
  });
}

}  // namespace Vireon
