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
