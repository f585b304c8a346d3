/*
 * Parses the JSON of the engine's incoming IPC records and registers the three handlers on the
 * process's IPC manager. Required keys must be present with the exact JSON type, and optional keys
 * are read only when present. Every type mismatch throws a json type_error with id 302 that names
 * the key. The handler bodies catch every exception, log it, and turn it into a false result or a
 * null answer, so a bad packet never propagates out of a handler.
 */
#include "src/impl/install_interface.h"

#include <cmath>

#include "common/log_writer.h"
#include "src/global_config.h"
#include "common/ipc/ipc_manager.h"

namespace {

using nlohmann::json;

// The handlers run inside lambdas; their log lines name the call operator.
#define HANDLER_LOG(format, ...)                                                      \
  LogWriter::Instance().Log(format, LogCallSite{__LINE__, 0, __FILE__, "operator ()"}, \
                            CurrentThreadId(), ##__VA_ARGS__)

// The message reads, for example, "\"code\": type must be number, but is string".
[[noreturn]] void ThrowTypeError(const json& value, const char* key, const char* expected) {
  throw json::type_error::create(
      302, std::string("\"") + key + "\": type must be " + expected + ", but is " + value.type_name(),
      &value);
}

const json& Required(const json& j, const char* key, json::value_t type, const char* expected) {
  const json& value = j.at(key);  // throws for a missing key and for a non-object
  // The type must match exactly: a required string key that holds a number throws, and no
  // conversion is tried.
  if (value.type() != type) ThrowTypeError(value, key, expected);
  return value;
}

std::string RequiredText(const json& j, const char* key) {
  return Required(j, key, json::value_t::string, "string").get<std::string>();
}

// A JSON number as an int32; a value that is no int32 gives -1.
int32_t CodeOf(const json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    // Unsigned values above INT32_MAX, such as 3000000000, give -1 instead of wrapping.
    return n <= INT32_MAX ? static_cast<int32_t>(n) : -1;
  }
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    return n >= INT32_MIN && n <= INT32_MAX ? static_cast<int32_t>(n) : -1;
  }
  // Only floating values reach this point, because callers check is_number first. Truncation makes
  // 2.9 give 2 and -2.9 give -2, while NaN, infinity or 1e10 give -1.
  const double d = std::trunc(value.get<double>());
  return std::isfinite(d) && d >= INT32_MIN && d <= INT32_MAX ? static_cast<int32_t>(d) : -1;
}

}  // namespace

void from_json(const json& j, InstallerAppInstallState& state) {
  state.app_id = RequiredText(j, "app_id");
  state.state = RequiredText(j, "state");
  state.progress = RequiredText(j, "progress");
  state.is_installing_engine =
      Required(j, "is_installing_engine", json::value_t::boolean, "boolean").get<bool>();
  // When app_type or engine_name is absent, the struct keeps its defaults of 0 and an empty
  // string.
  if (auto it = j.find("app_type"); it != j.end()) {
    if (!it->is_number_integer()) ThrowTypeError(*it, "app_type", "integer");
    state.app_type = it->get<int32_t>();
  }
  if (auto it = j.find("engine_name"); it != j.end()) {
    if (!it->is_string()) ThrowTypeError(*it, "engine_name", "string");
    state.engine_name = it->get<std::string>();
  }
}

void from_json(const json& j, InstallCtrl& ctrl) {
  const json& code = j.at("code");
  // Any JSON number is accepted here; CodeOf then maps it into the int32 range or to -1.
  if (!code.is_number()) ThrowTypeError(code, "code", "number");
  ctrl.code = CodeOf(code);
  if (auto it = j.find("app_id"); it != j.end()) {
    if (!it->is_string()) ThrowTypeError(*it, "app_id", "string");
    ctrl.app_id = it->get<std::string>();
  }
  if (auto it = j.find("source"); it != j.end()) {
    if (!it->is_string()) ThrowTypeError(*it, "source", "string");
    ctrl.source = it->get<std::string>();
  }
}

void to_json(json& j, const QueryStopDownload& query) {
  // Starts from an empty object, so a query without a channel id is sent as {}.
  j = json::object();
  if (query.channel_id) j["channel_id"] = *query.channel_id;
}

void from_json(const json& j, QueryStopDownload& query) {
  // This check is needed because find on a non-object returns end, so a non-object would otherwise
  // parse as a query with no channel id.
  if (!j.is_object()) throw json::type_error::create(302, "query data must be an object", &j);
  if (auto it = j.find("channel_id"); it != j.end()) {
    // A signed or floating channel id throws, even when its value is not negative.
    if (!it->is_number_unsigned()) ThrowTypeError(*it, "channel_id", "unsigned integer");
    query.channel_id = it->get<uint64_t>();
  }
}

void IInstallNotify::InitIpc() {
  ipc::IpcManager& manager = ipc::IpcManager::Instance();
  manager.handler()->Register(ipc::kMsgAppInstallState, [this](std::shared_ptr<ipc::IpcPacket> packet) {
    return HandleAppInstallStateMessage(*this, packet->data);
  });
  manager.handler()->Register(ipc::kMsgInstallCtrl, [this](std::shared_ptr<ipc::IpcPacket> packet) {
    return HandleInstallCtrlMessage(*this, packet->data);
  });
  // The stop-query responder is registered only in a download-only run, so only such a process can
  // be stopped through query 50001.
  if (g_global_config->install_action == InstallAction::kDownloadOnly) {
    manager.responder()->Register(ipc::QueryId::kStopDownload, [this](const json& data) {
      return AnswerStopDownloadQuery(*this, data);
    });
  }
}

bool HandleAppInstallStateMessage(IInstallNotify& notify, const json& data) {
  try {
    InstallerAppInstallState state;
    from_json(data, state);
    notify.OnAppInstallState(state);
    return true;
  } catch (const json::exception& e) {
    HANDLER_LOG("Json parse error, please check InstallerAppInstallState, {}", e.what());
  } catch (const std::exception& e) {
    HANDLER_LOG("app install state handler error, {}", e.what());
  }
  return false;
}

bool HandleInstallCtrlMessage(IInstallNotify& notify, const json& data) {
  try {
    InstallCtrl ctrl;
    from_json(data, ctrl);
    // An exception thrown by OnUserInstallCtrl itself is caught as well and gives false.
    notify.OnUserInstallCtrl(ctrl);
    return true;
  } catch (const json::exception& e) {
    HANDLER_LOG("Json parse error, please check InstallCtrl, {}", e.what());
  } catch (const std::exception& e) {
    HANDLER_LOG("install ctrl handler error, {}", e.what());
  }
  return false;
}

json AnswerStopDownloadQuery(IInstallNotify& notify, const json& data) {
  try {
    QueryStopDownload query;
    from_json(data, query);
    const GlobalConfig& config = *g_global_config;
    // Uses std::optional equality: two absent ids match, an absent id never matches a present one,
    // and two present ids compare by value. So 7 and 7 stop this run, while 7 and no id do not.
    if (query.channel_id == config.install.channel_id) {
      InstallCtrl stop;
      stop.code = kCtrlStop;
      stop.app_id = *config.install.app_id;
      stop.source = config.sdk_product;
      // The stop goes through OnUserInstallCtrl like a user's control message, so the front end's
      // matching of app id and source applies to it too.
      notify.OnUserInstallCtrl(stop);
    }
  } catch (const json::exception& e) {
    HANDLER_LOG("Json parse error, please check QueryStopDownload, {}", e.what());
  } catch (const std::exception& e) {
    HANDLER_LOG("stop download query error, {}", e.what());
  }
  // The answer carries no outcome, so the asker cannot tell whether a stop happened.
  return json(nullptr);
}
