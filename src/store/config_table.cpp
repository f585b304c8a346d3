/*
 * Reads and writes rows of the configs table through prepared SQLite statements, encrypting
 * json_data with the device-id key when a row asks for it. The OEM cache of client-update answers
 * sits on top of it, stored as JSON in the value column. Every operation turns a missing database
 * into a plain failure result and catches and logs exceptions instead of throwing them.
 */
#include "src/store/config_table.h"

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>

#include <exception>

#include "common/log_writer.h"
#include "common/utils.h"
#include "report/vireon_client.h"

namespace config_table {

namespace {

// REPLACE relies on key being unique: writing an existing key deletes its row and inserts a new
// one, so that key's id changes.
constexpr char kReplaceSql[] = "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)";
// SELECT * keeps the schema's column order, which ReadRow reads by index, with column 0 as the id.
constexpr char kSelectSql[] = "SELECT * FROM configs where key=?";
constexpr char kDeleteSql[] = "DELETE FROM configs where key=?";

const std::string& CipherKey() { return VireonClient::VireonDeviceId(); }

}  // namespace

bool ConfigTable::Set(const ConfigItem& item) {
  if (!database()) return false;
  try {
    SQLite::Statement statement(*database(), kReplaceSql);
    statement.bind(1, item.key);
    statement.bind(2, item.value);
    statement.bind(3, item.encrypt ? 1 : 0);
    if (item.encrypt) {
      statement.bind(4, utils::XxteaEncryptToBase64(CipherKey(), item.json_data));
    } else {
      statement.bind(4, item.json_data);
    }
    statement.exec();
    return true;
  } catch (const std::exception& e) {
    PLOG("configs write fail, key: {}, error: {}", item.key, e.what());
    return false;
  }
}

std::optional<ConfigItem> ConfigTable::Get(std::string_view key) {
  if (!database() || key.empty()) return std::nullopt;
  try {
    SQLite::Statement statement(*database(), kSelectSql);
    statement.bind(1, std::string(key));
    // No row gives nothing; because the key is unique, at most one row is read.
    if (!statement.executeStep()) return std::nullopt;
    return ReadRow(statement);
  } catch (const std::exception& e) {
    PLOG("configs read fail, key: {}, error: {}", key, e.what());
    return std::nullopt;
  }
}

void ConfigTable::Remove(std::string_view key) {
  if (!database() || key.empty()) return;
  try {
    SQLite::Statement statement(*database(), kDeleteSql);
    statement.bind(1, std::string(key));
    statement.executeStep();
  } catch (const std::exception& e) {
    PLOG("configs delete fail, key: {}, error: {}", key, e.what());
  }
}

ConfigItem ConfigTable::ReadRow(SQLite::Statement& statement) {
  ConfigItem item;
  item.key = statement.getColumn(1).getString();
  item.value = statement.getColumn(2).getString();
  item.encrypt = statement.getColumn(3).getInt64() != 0;
  item.json_data = statement.getColumn(4).getString();
  // Decrypts with the same key Set used, so json_data in memory is the plain text.
  if (item.encrypt) item.json_data = utils::XxteaDecryptFromBase64(CipherKey(), item.json_data);
  return item;
}

}  // namespace config_table

namespace oem {

namespace {
constexpr wchar_t kOemDbName[] = L"OTable.db";
}  // namespace

std::string ClientUpdateInfoKey(uint64_t channel_id) {
  // For example, channel 42 gives "oem.channel.client_update_info.42".
  return fmt::format("oem.channel.client_update_info.{}", channel_id);
}

OemTable::OemTable() {
  const std::wstring path = MachineDbFilePath(kOemDbName);
  try {
    // On failure the table keeps no database, so every later Get or Set returns early.
    Open(path, config_table::kCreateConfigsSql);
  } catch (const std::exception& e) {
    PLOG("open db fail, path: {}, error: {}", utils::WideToUtf8(path), e.what());
  }
}

std::optional<ClientUpdateInfo> OemTable::GetClientUpdateInfo(uint64_t channel_id) {
  const std::string key = ClientUpdateInfoKey(channel_id);
  const std::optional<config_table::ConfigItem> item = Get(key);
  if (!item) return std::nullopt;
  ClientUpdateInfo info;
  try {
    // A value that is not JSON, or does not fit ClientUpdateInfo, counts as no entry rather than
    // an error.
    nlohmann::json::parse(item->value).get_to(info);
  } catch (const nlohmann::json::exception& e) {
    PLOG("oem cache entry skipped, key: {}, json error: {}", key, e.what());
    return std::nullopt;
  }
  // Valid JSON is still rejected when CheckClientUpdateInfo names a problem.
  if (auto problem = CheckClientUpdateInfo(info)) {
    PLOG("oem cache entry skipped, key: {}, {}", key, *problem);
    return std::nullopt;
  }
  return info;
}

void OemTable::SetClientUpdateInfo(uint64_t channel_id, const ClientUpdateInfo& info) {
  config_table::ConfigItem item;
  item.key = ClientUpdateInfoKey(channel_id);
  item.value = DumpCompact(nlohmann::json(info));
  item.encrypt = false;
  // Set's result is ignored; Set has already logged a failed write.
  Set(item);
}

}  // namespace oem
