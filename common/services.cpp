#include "common/services.h"

#include "common/environment.h"
#include "platform/settings.h"

namespace services {
namespace {

// "scheme://host[:port]" without a trailing slash; https when no scheme is given.
std::string NormalizeHost(std::string host) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (!host.empty() && host.find("://") == std::string::npos) host.insert(0, "https://");
  return host;
}

}  // namespace

const char* ServicePath(Service service) {
  switch (service) {
    case Service::kDownloaderPolicy: return kDownloaderPolicyPath;
    case Service::kClientUpdate: return kClientUpdatePath;
    case Service::kAppDetail: return kAppDetailPath;
    case Service::kFeedbackConfig: return kFeedbackConfigPath;
    case Service::kDiagnosisUpload: return kDiagnosisUploadPath;
  }
  return "";
}

std::string ProductionHost() {
  return NormalizeHost(platform::GetSetting(platform::Setting::kServiceHost));
}

std::string TestHost() {
  return NormalizeHost(platform::GetSetting(platform::Setting::kServiceTestHost));
}

std::string HostFor(Service service) {
  if (service != Service::kAppDetail && Environment::Instance().IsApiDebugMode()) {
    std::string test = TestHost();
    if (!test.empty()) return test;
  }
  return ProductionHost();
}

std::string ServiceUrl(Service service) { return HostFor(service) + ServicePath(service); }

}  // namespace services

namespace services {

nlohmann::json ParseAnswer(std::string_view body) {
  // The callback sees each container as it opens, at the depth of the
  // containers around it, so a deep answer is refused before it is built.
  const nlohmann::json::parser_callback_t limit = [](int depth,
                                                     nlohmann::json::parse_event_t event,
                                                     nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= kMaxAnswerNesting) {
      throw nlohmann::json::out_of_range::create(
          406, "answer nested deeper than " + std::to_string(kMaxAnswerNesting), nullptr);
    }
    return true;
  };
  return nlohmann::json::parse(body.begin(), body.end(), limit);
}

}  // namespace services
