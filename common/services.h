// The remote services the installer talks to: their hosts, paths and the
// header every JSON request carries.
//
// Hosts are deployment settings (platform/settings.h): the production host
// (ServiceHost) and the test host (ServiceTestHost), each "scheme://host[:port]";
// a value without a scheme is taken as https.  The test host serves every
// service except the app detail while "api_debug_mode" is set
// (Environment::IsApiDebugMode) and the test host setting is not empty.
//
// | service               | path                                  | body              |
// |-----------------------|---------------------------------------|-------------------|
// | downloader policy     | /pc_plr/pcplr_get_downloader_policy   | JSON              |
// | client update         | /v3/pcplr_client_update               | JSON              |
// | app detail            | /pc_plr_client/pcplr_get_app_detail   | JSON (production) |
// | feedback configuration| /pcplropen/pcplr_recall               | JSON              |
// | diagnosis upload      | /upload/callback_log?remote_path=KEY  | multipart form    |
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace services {

inline constexpr char kBusinessIdHeader[] = "Doz-Access-Businessid";
inline constexpr char kBusinessId[] = "pc_plr";

inline constexpr char kDownloaderPolicyPath[] = "/pc_plr/pcplr_get_downloader_policy";
inline constexpr char kClientUpdatePath[] = "/v3/pcplr_client_update";
inline constexpr char kAppDetailPath[] = "/pc_plr_client/pcplr_get_app_detail";
inline constexpr char kFeedbackConfigPath[] = "/pcplropen/pcplr_recall";
inline constexpr char kDiagnosisUploadPath[] = "/upload/callback_log";

enum class Service {
  kDownloaderPolicy,
  kClientUpdate,
  kAppDetail,
  kFeedbackConfig,
  kDiagnosisUpload,
};

// The path of a service.
const char* ServicePath(Service service);
// "scheme://host[:port]" of the production host, without a trailing slash.
std::string ProductionHost();
// The test host in the same form; empty when the setting is empty.
std::string TestHost();
// The host a service is asked on now: the test host when api_debug_mode is
// set and the test host is not empty, except for the app detail, which is
// always asked on the production host.
std::string HostFor(Service service);
// HostFor(service) + ServicePath(service).
std::string ServiceUrl(Service service);

// Arrays and objects nested deeper than this make an answer unusable.
inline constexpr int kMaxAnswerNesting = 32;
// A service answer as JSON: the library's strict parse of `body`, refusing
// nesting deeper than kMaxAnswerNesting.  Throws nlohmann::json::exception:
// parse_error for text that is not JSON, out_of_range for nesting too deep.
nlohmann::json ParseAnswer(std::string_view body);

}  // namespace services
