/*
 * Builds one install-state record's JSON: the eight plain fields always, and each optional field
 * only when it is set, so unset options are left out rather than written as null.
 */
#include "src/impl/install_state_info.h"

void to_json(nlohmann::json& j, const InstallStateInfo& info) {
  // nlohmann::json objects keep their keys sorted, so the order of this listing does not reach the
  // output.
  j = nlohmann::json{
      {"pkgname", info.pkgname},
      {"actualPkgname", info.actualPkgname},
      {"percent", info.percent},
      {"status", info.status},
      {"completedLength", info.completedLength},
      {"totalLength", info.totalLength},
      {"downloadSpeed", info.downloadSpeed},
      {"engineProgress", info.engineProgress},
  };
  if (info.engine_name) j["engine_name"] = *info.engine_name;
  if (info.gameType) j["gameType"] = *info.gameType;
  if (info.installing_market) j["installing_market"] = *info.installing_market;
  if (info.source) j["source"] = *info.source;
  if (info.code) j["code"] = *info.code;
  if (info.notify_source) j["notify_source"] = *info.notify_source;
}
