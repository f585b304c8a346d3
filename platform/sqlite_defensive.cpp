#include "platform/sqlite_defensive.h"

#include <sqlite3.h>

#include <cstdint>
#include <set>
#include <tuple>

#include "platform/log_sink.h"
#include "platform/prefix.h"
#include "platform/text.h"

namespace platform {
namespace {

using SchemaRow = std::tuple<std::string, std::string, std::string, std::string>;

std::string Column(sqlite3_stmt* stmt, int col) {
  const auto* text = sqlite3_column_text(stmt, col);
  return text ? reinterpret_cast<const char*>(text) : "";
}

// The schema's objects (type, name, table, statement); nothing when it
// cannot be read (not a database, damaged).
std::optional<std::set<SchemaRow>> Schema(sqlite3* db, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  std::set<SchemaRow> rows;
  int rc = sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema", -1, &stmt,
                              nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
      rows.emplace(Column(stmt, 0), Column(stmt, 1), Column(stmt, 2), Column(stmt, 3));
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) {
    *error = sqlite3_errmsg(db);
    return std::nullopt;
  }
  return rows;
}

// The one number a statement answers; nothing when it cannot be read.
std::optional<int64_t> Number(sqlite3* db, const char* sql, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  std::optional<int64_t> number;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
    number = sqlite3_column_int64(stmt, 0);
  else
    *error = sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  return number;
}

// What `create_sql` makes, from a fresh database in memory.
std::optional<std::set<SchemaRow>> SchemaMadeBy(const char* create_sql, std::string* error) {
  sqlite3* memory = nullptr;
  std::optional<std::set<SchemaRow>> rows;
  if (sqlite3_open_v2(":memory:", &memory, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_exec(memory, create_sql, nullptr, nullptr, nullptr) == SQLITE_OK)
    rows = Schema(memory, error);
  else
    *error = memory ? sqlite3_errmsg(memory) : "out of memory";
  sqlite3_close_v2(memory);
  return rows;
}

std::optional<std::string> Problem(sqlite3* db, const char* create_sql) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kUserDatabaseMaxLength);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_autocheckpoint(db, 0);
  if (sqlite3_exec(db, "PRAGMA cell_size_check=ON;PRAGMA mmap_size=0;", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::string("cannot be read: ") + sqlite3_errmsg(db);
  std::string error;
  const std::optional<std::set<SchemaRow>> found = Schema(db, &error);
  if (!found) return "cannot be read: " + error;
  const std::optional<std::set<SchemaRow>> made = SchemaMadeBy(create_sql, &error);
  if (!made) return "cannot be compared with the program's schema: " + error;
  for (const SchemaRow& row : *found) {
    if (made->count(row) == 0)
      return "holds " + std::get<0>(row) + " " + std::get<1>(row) + ", which this program does not make";
  }
  // Before the quick check, which allocates a bit per page.
  const std::optional<int64_t> pages = Number(db, "PRAGMA page_count", &error);
  const std::optional<int64_t> page_size = Number(db, "PRAGMA page_size", &error);
  if (!pages || !page_size) return "cannot be read: " + error;
  if (*pages > kUserDatabaseMaxBytes / *page_size)
    return "claims " + std::to_string(*pages) + " pages of " + std::to_string(*page_size) + " bytes, more than the " +
           std::to_string(kUserDatabaseMaxBytes) + " bytes a store may hold";
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
  std::string verdict;
  if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) verdict = Column(stmt, 0);
  if (rc != SQLITE_ROW) verdict = sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  if (verdict != "ok") return "is damaged: " + verdict;
  return std::nullopt;
}

}  // namespace

bool IsUserWritableDatabase(const std::string& host_path) { return InProfile(host_path); }

std::optional<std::string> CheckUserDatabase(sqlite3* db, const char* create_sql) {
  std::optional<std::string> problem = Problem(db, create_sql);
  if (problem) {
    const char* file = sqlite3_db_filename(db, "main");
    const std::string host = file ? file : "";
    const std::string shown = WideToUtf8(ToWindowsPath(host));
    PLATFORM_LOG_ONCE("database refused: " + host, "database {} not used: it {}", shown, *problem);
  }
  return problem;
}

}  // namespace platform
