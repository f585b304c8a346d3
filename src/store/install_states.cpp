/*
 * Opens a fresh connection to the install-states database and writes one package's row as a single
 * REPLACE inside a write transaction, logging failures instead of throwing.
 */
#include "src/store/install_states.h"

#include <SQLiteCpp/Statement.h>

#include <exception>

#include "common/log_writer.h"
#include "common/utils.h"

namespace {
constexpr wchar_t kInstallStatesDbName[] = L"install_states.db";
constexpr char kReplaceSql[] =
    "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)";
}  // namespace

SqliteDatabase OpenInstallStatesDb() {
  SqliteDatabase database;
  const std::wstring path = DbFilePath(kInstallStatesDbName);
  try {
    // Any failure leaves the returned object without a database, which SaveInstallStateRow then
    // turns into false.
    database.Open(path, kCreateInstallStatesSql);
  } catch (const RefusedDatabase&) {
    // Said once, when the file was refused.
  } catch (const std::exception& e) {
    PLOG("open db fail, path: {}, error: {}", utils::WideToUtf8(path), e.what());
  }
  return database;
}

bool SaveInstallStateRow(const SqliteDatabase& database, const std::string& package_name,
                         const std::string& record_json) {
  if (!database.is_open()) return false;
  try {
    using platform::userdb::SqlValue;
    database.Write({{kReplaceSql, {SqlValue::Text(package_name), SqlValue::Text(record_json)}}});
    return true;
  } catch (const std::exception& e) {
    PLOG("install state write fail, package: {}, error: {}", package_name, e.what());
    return false;
  }
}
