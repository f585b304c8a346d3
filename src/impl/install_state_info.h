// The install-state record: the latest status of one package, stored in
// "install_states.db" (which the store client reads) and sent as IPC
// message 80001 to the SDK peer.
//
// JSON (compact, keys in ascending byte order): "pkgname",
// "actualPkgname", "percent", "status", "completedLength", "totalLength"
// and "downloadSpeed" (strings), "engineProgress" (boolean), then each
// optional field only when set: "engine_name" (string), "gameType"
// (integer), "installing_market" (boolean), "source" (string), "code"
// (integer), "notify_source" (integer).  The installer sets gameType 0,
// installing_market true, source and notify_source 2, and never
// engine_name or code, so its records have twelve keys.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

struct InstallStateInfo {
  // The app id, or "com.zevududa.install.<SDK product>" in a download-only
  // run.
  std::string pkgname;
  std::string actualPkgname;
  std::string percent;  // "%f" of the percent, "" for 0
  std::string status;   // "INIT", "active", "complete", "BeginInstall", ...
  std::string completedLength;  // decimal bytes, or ""
  std::string totalLength;      // decimal bytes, or ""
  std::string downloadSpeed;
  bool engineProgress = false;
  std::optional<std::string> engine_name;
  std::optional<int32_t> gameType;
  std::optional<bool> installing_market;
  std::optional<std::string> source;
  std::optional<int32_t> code;
  std::optional<int32_t> notify_source;
};

void to_json(nlohmann::json& j, const InstallStateInfo& info);
