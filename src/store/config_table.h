// The key/value table "configs" of "OTable.db", and the OEM cache of
// client-update answers kept in it.
//
// Table, created by exactly
//   CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,
//     key varchar(256) unique,value TEXT,encrypt int,json_data TEXT)
// (one line in the code).  Columns by index: 0 id (never read), 1 key,
// 2 value, 3 encrypt (0 or 1; any non-zero value reads as set), 4 json_data.
// With encrypt set, json_data is stored as utils::XxteaEncryptToBase64 of the
// text keyed by the analytics device id (VireonClient::VireonDeviceId, whose
// first 16 bytes are the key); in memory it is always the plain text.
//
// OEM cache rows: key "oem.channel.client_update_info.<channel id in
// decimal>", value the ClientUpdateInfo as compact JSON (src/update/
// update_info.h), encrypt 0, json_data "".  A cached answer is used only when
// it reads as a ClientUpdateInfo and every component passes CheckComponent;
// any other row counts as no entry (logged), so the engine asks the service.
//
// Failures.  No operation throws.  A table without an open database (its
// opening failed, which the constructor logs) does nothing: Set gives false,
// Get and GetClientUpdateInfo give nothing.  A database error is logged once
// with SQLite's message and gives the same results.
//
// Threads: one table object belongs to one thread at a time (the engine uses
// its OEM table only from the install task).
#pragma once
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/store/sqlite_database.h"
#include "src/update/update_info.h"

namespace config_table {

inline constexpr char kCreateConfigsSql[] =
    "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "key varchar(256) unique,value TEXT,encrypt int,json_data TEXT)";

// One row of "configs".
struct ConfigItem {
  std::string key;
  std::string value;
  bool encrypt = false;
  std::string json_data;  // plain text in memory
};

class ConfigTable : public SqliteDatabase {
 public:
  virtual ~ConfigTable() = default;

  // Inserts the item, or replaces the row with its key.  True when written.
  bool Set(const ConfigItem& item);
  // The row with `key`; nothing for an empty key (the database is not
  // touched), a missing row or a failure.
  std::optional<ConfigItem> Get(std::string_view key);
  // Deletes the row with `key`; an empty key does nothing.
  void Remove(std::string_view key);

 protected:
  // Builds an item from the current row of Get's SELECT.  A json_data that
  // does not decrypt reads as "".
  virtual ConfigItem ReadRow(SQLite::Statement& statement);
};

}  // namespace config_table

namespace oem {

// "oem.channel.client_update_info.<channel_id>".
std::string ClientUpdateInfoKey(uint64_t channel_id);

class OemTable : public config_table::ConfigTable {
 public:
  // Opens "OTable.db" (MachineDbFilePath); a failure is logged and leaves the
  // table without a database.
  OemTable();

  // The cached answer of the channel; nothing when there is none or it
  // cannot be used (see the file comment).
  std::optional<ClientUpdateInfo> GetClientUpdateInfo(uint64_t channel_id);
  // Caches `info` for the channel, replacing an earlier entry.  A failed
  // write is logged and otherwise dropped.
  void SetClientUpdateInfo(uint64_t channel_id, const ClientUpdateInfo& info);
};

}  // namespace oem
