/*
 * Sends the app-detail request and parses its answer, keeping a per-process cache keyed by package
 * name; also builds the feedback-configuration request body. GetAppDetail checks the cache first.
 * Otherwise it posts BuildAppDetailRequest's body to the app-detail service URL under
 * SmallRequestOptions and parses the answer through ReadAppDetailAnswer, which relies on
 * from_json. Only a successful parse enters the cache. A test override of the total time-out lives
 * in an atomic that SmallRequestOptions reads.
 */
#include "src/update/app_detail.h"

#include <atomic>
#include <map>

#include "common/services.h"
#include "common/utils.h"
#include "src/update/env_info.h"
#include "src/update/update_info.h"

namespace {

using json = nlohmann::json;

constexpr char kFeedbackBusinessId[] = "plrpcclient";
constexpr char kFeedbackCommand[] = "RecallBbsFeedbackCfg";
// The service has always received this spelling for an empty scene.
constexpr char kUnknownScene[] = "unkown";

// 0 means no override, and any positive count replaces total_timeout_ms. It is atomic, so a set
// and a read on different threads do not race.
std::atomic<int64_t> g_timeout_override_ms{0};

std::map<std::string, AppDetail>& Cache() {
  // The map is allocated once and never deleted, so it is not destroyed at process exit.
  static std::map<std::string, AppDetail>* cache = new std::map<std::string, AppDetail>();
  return *cache;
}

}  // namespace

void from_json(const json& value, AppDetail& detail) {
  detail.pkg_name = value.at("pkg_name").get<std::string>();
  detail.app_name = value.at("app_name").get<std::string>();
  detail.icon = value.at("icon").get<std::string>();
  detail.downloader_icon = value.at("downloader_icon").get<std::string>();
  // Reset first so that a reused AppDetail does not keep an earlier developer when the key is
  // absent now.
  detail.developer.reset();
  if (value.contains("developer")) detail.developer = value.at("developer").get<std::string>();
}

std::optional<AppDetail> ReadAppDetailAnswer(const std::string& body, const std::string& package) {
  try {
    const json answer = json::parse(body);
    // Every JSON error ends up in the catch and yields nullopt: a parse failure, a missing key
    // along data.apps.package, or a wrongly typed field inside from_json.
    return answer.at("data").at("apps").at(package).get<AppDetail>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::string BuildFeedbackCfgRequest(const std::string& scene, int32_t error_code) {
  json body;
  body["condition"]["bid"] = kFeedbackBusinessId;
  // Both values are sent as single-element arrays, and the error code is sent as decimal text: for
  // example, -5 becomes ["-5"].
  body["condition"]["listS"]["scene"]["repStr"] = json::array({scene.empty() ? kUnknownScene : scene});
  body["condition"]["listS"]["error_code"]["repStr"] = json::array({std::to_string(error_code)});
  body["reqHead"]["cmd"] = kFeedbackCommand;
  body["reqHead"]["requestId"] = utils::NewGuidString();
  return DumpCompact(body);
}

std::string BuildAppDetailRequest(const std::string& package) {
  json body;
  body["pkg_name"] = package;
  body["env_info"] = GetEnvInfo();
  return DumpCompact(body);
}

std::optional<AppDetail> GetAppDetail(const std::string& package) {
  auto& cache = Cache();
  // A hit returns a copy of the cached detail without any network call.
  if (auto it = cache.find(package); it != cache.end()) return it->second;

  const std::string url = services::ServiceUrl(services::Service::kAppDetail);
  const HttpResponse response = CurlPost(url, BuildAppDetailRequest(package), SmallRequestOptions());
  // A status of 400 or above, a transport error or an empty body gives nothing before any parsing,
  // and nothing is cached.
  if (response.status_code > 399 || response.error_code != 0 || response.body.empty())
    return std::nullopt;
  std::optional<AppDetail> detail = ReadAppDetailAnswer(response.body, package);
  if (detail) cache[package] = *detail;
  return detail;
}

void ResetAppDetailCacheForTesting() { Cache().clear(); }

void SetSmallRequestTimeoutForTesting(std::chrono::milliseconds timeout) {
  g_timeout_override_ms.store(timeout.count());
}

HttpOptions SmallRequestOptions() {
  HttpOptions options = kServiceRequestOptions;
  // A zero or negative override leaves the default time-out in place.
  if (const int64_t ms = g_timeout_override_ms.load(); ms > 0) options.total_timeout_ms = ms;
  return options;
}
