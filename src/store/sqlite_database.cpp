#include "src/store/sqlite_database.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include "common/environment.h"
#include "common/utils.h"
#include "platform/lock_wait_budget.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/sqlite_defensive.h"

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
  auto database = std::make_shared<SQLite::Database>(
      *host, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOFOLLOW);
  platform::SetBusyTimeout(database->getHandle(), kBusyTimeoutMs);
  // A store the desktop user can write counts as broken, and stays as it
  // is, when it holds what this program does not make.
  if (platform::IsUserWritableDatabase(*host)) {
    if (const auto problem = platform::CheckUserDatabase(database->getHandle(), create_sql.c_str()))
      throw SQLite::Exception("database not used: it " + *problem);
  }
  database->exec(create_sql);
  // While another process makes the table of a new file or turns it to
  // write-ahead-log mode too, SQLite fails the change at once instead of
  // waiting: it is tried again within the busy time-out.
  if (const int rc = platform::ExecWaitingForLocks(database->getHandle(), kPragmas, kBusyTimeoutMs); rc != SQLITE_OK)
    throw SQLite::Exception(database->getHandle(), rc);
  // From here on its schema must stay what the check and these statements
  // left (SchemaUnchanged).
  if (const auto problem = platform::SealUserDatabase(database->getHandle()))
    throw SQLite::Exception("database not used: it " + *problem);
  database_ = std::move(database);
}

void SqliteDatabase::SchemaUnchanged() const {
  if (!database_) return;
  const int rc = platform::CheckUserSchemaVersion(database_->getHandle());
  if (rc == SQLITE_SCHEMA) throw SQLite::Exception("database not used: it changed its schema while in use", rc);
  if (rc != SQLITE_OK) throw SQLite::Exception(database_->getHandle(), rc);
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
