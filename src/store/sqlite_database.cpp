#include "src/store/sqlite_database.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "common/environment.h"
#include "common/utils.h"
#include "platform/lock_wait_budget.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/user_db/host.h"
#include "platform/user_db/sqlite_defensive.h"

namespace {

constexpr char kPragmas[] = "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;";

}  // namespace

void SqliteDatabase::Open(const std::wstring& path, const std::string& create_sql) {
  const size_t separator = path.find_last_of(L"\\/");
  if (separator != std::wstring::npos && separator > 0) {
    utils::EnsureDirectory(path.substr(0, separator));  // a failure shows when opening
  }
  // A database in the profile is opened with the desktop user's rights; the
  // platform's SQLite layer keeps them for every later file operation.
  platform::ProfileScope as_user(path);
  const std::optional<std::string> host = platform::ToHostPath(path);
  if (!host) {
    throw SQLite::Exception("database path outside the drives: " + utils::WideToUtf8(path));
  }
  // A store the desktop user can write is the host's: it counts as broken,
  // and stays as it is, when it holds what this program does not make;
  // once refused, it is not opened again.
  if (platform::userdb::OpenedByHost(*host)) {
    std::shared_ptr<platform::userdb::HostedStore> hosted;
    const platform::userdb::StoreResult result =
        platform::userdb::HostedStore::Open(path, create_sql, kPragmas, kBusyTimeoutMs, &hosted);
    if (result.refused) throw RefusedDatabase(result.error);
    if (result.code != SQLITE_OK) throw SQLite::Exception(result.error, result.code);
    database_.reset();
    hosted_ = std::move(hosted);
    return;
  }
  auto database = std::make_shared<SQLite::Database>(
      *host, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOFOLLOW);
  platform::SetBusyTimeout(database->getHandle(), kBusyTimeoutMs);
  database->exec(create_sql);
  // While another process makes the table of a new file or turns it to
  // write-ahead-log mode too, SQLite fails the change at once instead of
  // waiting: it is tried again within the busy time-out.
  if (const int rc = platform::ExecWaitingForLocks(database->getHandle(), kPragmas, kBusyTimeoutMs); rc != SQLITE_OK)
    throw SQLite::Exception(database->getHandle(), rc);
  hosted_.reset();
  database_ = std::move(database);
}

void SqliteDatabase::Write(const std::vector<platform::userdb::SqlStatement>& statements) const {
  if (hosted_) {
    const platform::userdb::StoreResult result = hosted_->Write(statements);
    if (result.code != SQLITE_OK) throw SQLite::Exception(result.error, result.code);
    return;
  }
  platform::UserTransaction transaction(database_->getHandle(), true);
  if (transaction.rc() != SQLITE_OK) throw SQLite::Exception(transaction.error(), transaction.rc());
  using Kind = platform::userdb::SqlValue::Kind;
  for (const platform::userdb::SqlStatement& sql : statements) {
    SQLite::Statement statement(*database_, sql.sql);
    int index = 0;
    for (const platform::userdb::SqlValue& value : sql.params) {
      ++index;
      switch (value.kind) {
        case Kind::kNull: statement.bind(index); break;
        case Kind::kInteger: statement.bind(index, static_cast<int64_t>(value.integer)); break;
        case Kind::kReal: statement.bind(index, value.real); break;
        case Kind::kText: statement.bind(index, value.bytes); break;
        case Kind::kBlob: statement.bind(index, value.bytes.data(), static_cast<int>(value.bytes.size())); break;
      }
    }
    statement.exec();
  }
  if (const int rc = transaction.Commit(); rc != SQLITE_OK) throw SQLite::Exception(transaction.error(), rc);
}

std::wstring DbFilePath(std::wstring_view name) {
  std::wstring path = Environment::Instance().GetDbDir();
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  path += name;
  return path;
}

std::wstring MachineDbFilePath(std::wstring_view name) {
  if (!platform::IsAdministrator()) return DbFilePath(name);
  std::wstring path =
      platform::GetKnownFolder(platform::KnownFolder::kProgramData) + L"\\Quendar\\Peloris\\db";
  utils::EnsureDirectory(path);
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  path += name;
  return path;
}
