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
  // A store the desktop user can write counts as broken, and stays as it
  // is, when it holds what this program does not make; once refused, it is
  // not opened again.
  const bool users = platform::IsUserWritableDatabase(*host);
  if (users && platform::UserDatabaseRefused(*host)) {
    throw RefusedDatabase("database not used: it was refused earlier in this run");
  }
  auto database = std::make_shared<SQLite::Database>(
      *host, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOFOLLOW);
  platform::SetBusyTimeout(database->getHandle(), kBusyTimeoutMs);
  if (users) {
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
  // left (Write).
  if (const auto problem = platform::SealUserDatabase(database->getHandle()))
    throw SQLite::Exception("database not used: it " + *problem);
  database_ = std::move(database);
}

void SqliteDatabase::Write(const std::function<void(SQLite::Database&)>& statements) const {
  platform::UserTransaction transaction(database_->getHandle(), true);
  if (transaction.rc() != SQLITE_OK) throw SQLite::Exception(transaction.error(), transaction.rc());
  statements(*database_);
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
