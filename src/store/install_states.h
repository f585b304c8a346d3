// The install-states database "install_states.db": one row per package with
// its latest install-state record, written at every status change of the
// install engine and read by the store client.  The installer never reads it.
//
// Table, created by exactly
//   CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY
//     AUTOINCREMENT,package_name varchar(256) unique,install_state TEXT)
// (one line in the code).  package_name is the record's "pkgname";
// install_state the whole record as compact JSON.  A later record of the same
// package replaces the row; rows of other packages stay.
//
// Every status write opens its own connection (OpenInstallStatesDb) and
// closes it when the SqliteDatabase goes, so writes may run on several
// threads and in several processes at once; a writer waits up to
// SqliteDatabase::kBusyTimeoutMs for another's lock.  In an administrator run
// the file and its folder belong to the desktop user, and the file is opened
// and written only by the user-database host (SqliteDatabase).
//
// Use by the engine, per status:
//   SaveInstallState(OpenInstallStatesDb(), record);   // result ignored
// where `record` has a `pkgname` member and converts to nlohmann::json.
//
// Nothing here throws; failures are logged once and give false.
#pragma once
#include <nlohmann/json.hpp>

#include <string>

#include "src/store/sqlite_database.h"

inline constexpr char kCreateInstallStatesSql[] =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "package_name varchar(256) unique,install_state TEXT)";

// A new connection to "install_states.db" in the db folder.  When the file
// cannot be opened (locked beyond the time-out, not a database, no folder)
// the failure is logged and the result has no database; a file that an
// administrator run refused earlier is neither opened nor logged again.
SqliteDatabase OpenInstallStatesDb();

// Stores `record_json` (compact JSON text) as the row of `package_name`, in
// one write transaction (SqliteDatabase::Write).  False without a database
// or when the write fails.
bool SaveInstallStateRow(const SqliteDatabase& database, const std::string& package_name,
                         const std::string& record_json);

// Stores a whole install-state record: its `pkgname` and its JSON dump.
template <typename Record>
bool SaveInstallState(const SqliteDatabase& database, const Record& state) {
  const nlohmann::json json(state);
  return SaveInstallStateRow(database, state.pkgname,
                             json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
