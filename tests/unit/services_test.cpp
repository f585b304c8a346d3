// Service endpoints: hosts from the settings, the api_debug_mode switch and
// the app detail's fixed production host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "common/environment.h"
#include "common/services.h"
#include "platform/registry.h"
#include "support/prefix_fixture.h"

namespace {

using platform::reg::Root;
using services::Service;

// Key read in both the user and the machine hive for api_debug_mode.
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Quendar\\Peloris";

class ServicesTest : public testing_support::PrefixTest {
 protected:
  // Both host variables are cleared so a value from the outer environment cannot leak into the
  // defaults, and Environment is initialised before any service lookup.
  void SetUp() override {
    PrefixTest::SetUp();
    unsetenv("PELORIS_SERVICE_HOST");
    unsetenv("PELORIS_SERVICE_TEST_HOST");
    Environment::Instance().Init(L"Peloris");
  }
  // The variables are cleared again so later tests do not inherit hosts that a test set.
  void TearDown() override {
    unsetenv("PELORIS_SERVICE_HOST");
    unsetenv("PELORIS_SERVICE_TEST_HOST");
    PrefixTest::TearDown();
  }
};

// With no variable and no registry value, each service path goes on the default host; TestHost has
// a default of its own.
TEST_F(ServicesTest, PathsAndDefaultHosts) {
  EXPECT_EQ(services::ServiceUrl(Service::kDownloaderPolicy),
            "https://services.peloris.invalid/pc_plr/pcplr_get_downloader_policy");
  EXPECT_EQ(services::ServiceUrl(Service::kClientUpdate),
            "https://services.peloris.invalid/v3/pcplr_client_update");
  EXPECT_EQ(services::ServiceUrl(Service::kAppDetail),
            "https://services.peloris.invalid/pc_plr_client/pcplr_get_app_detail");
  EXPECT_EQ(services::ServiceUrl(Service::kFeedbackConfig),
            "https://services.peloris.invalid/pcplropen/pcplr_recall");
  EXPECT_EQ(services::ServiceUrl(Service::kDiagnosisUpload),
            "https://services.peloris.invalid/upload/callback_log");
  EXPECT_EQ(services::TestHost(), "https://test-services.peloris.invalid");
}

TEST_F(ServicesTest, HostSettingsAreNormalised) {
  struct Case {
    const char* setting;
    const char* host;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"127.0.0.1:4443", "https://127.0.0.1:4443"},
      {"https://127.0.0.1:4443//", "https://127.0.0.1:4443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    setenv("PELORIS_SERVICE_HOST", c.setting, 1);
    EXPECT_EQ(services::ProductionHost(), c.host);
    // ServiceUrl appends the service path to the normalised host.
    EXPECT_EQ(services::ServiceUrl(Service::kClientUpdate),
              std::string(c.host) + "/v3/pcplr_client_update");
  }
  // The registry value serves when no variable is set.
  unsetenv("PELORIS_SERVICE_HOST");
  // The variable was unset first because it would win over this registry value; SetString returns
  // 0 on success.
  ASSERT_EQ(platform::reg::SetString(Root::kLocalMachine, L"SOFTWARE\\PelorisPlatform\\Settings",
                                     L"ServiceHost", L"https://127.0.0.1:9"),
            0u);
  EXPECT_EQ(services::ProductionHost(), "https://127.0.0.1:9");
}

TEST_F(ServicesTest, ApiDebugModeSelectsTheTestHostExceptForAppDetail) {
  setenv("PELORIS_SERVICE_HOST", "https://127.0.0.1:1", 1);
  setenv("PELORIS_SERVICE_TEST_HOST", "https://127.0.0.1:2", 1);
  struct Case {
    const char* name;
    std::function<void()> mark;
    bool test_host;
  };
  // Only a QWORD of exactly 1 switches to the test host. A user value of 0 does not hide the
  // machine value of 1, while a DWORD 1 or a QWORD 2 keeps the production host.
  const Case cases[] = {
      {"not set", [] {}, false},
      {"HKCU 1", [] { platform::reg::SetQword(Root::kCurrentUser, kProductKey, L"api_debug_mode", 1); },
       true},
      {"HKCU 0, HKLM 1",
       [] {
         platform::reg::SetQword(Root::kCurrentUser, kProductKey, L"api_debug_mode", 0);
         platform::reg::SetQword(Root::kLocalMachine, kProductKey, L"api_debug_mode", 1);
       },
       true},
      {"HKCU as a DWORD", [] { platform::reg::SetDword(Root::kCurrentUser, kProductKey, L"api_debug_mode", 1); },
       false},
      {"HKLM 2", [] { platform::reg::SetQword(Root::kLocalMachine, kProductKey, L"api_debug_mode", 2); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both values are removed before each case, so no case inherits an earlier case's mark.
    platform::reg::DeleteValue(Root::kCurrentUser, kProductKey, L"api_debug_mode");
    platform::reg::DeleteValue(Root::kLocalMachine, kProductKey, L"api_debug_mode");
    c.mark();
    const std::string expected = c.test_host ? "https://127.0.0.1:2" : "https://127.0.0.1:1";
    for (Service s : {Service::kDownloaderPolicy, Service::kClientUpdate, Service::kFeedbackConfig,
                      Service::kDiagnosisUpload})
      EXPECT_EQ(services::HostFor(s), expected);
    // In every case, including those that switch, app detail stays on the production host.
    EXPECT_EQ(services::HostFor(Service::kAppDetail), "https://127.0.0.1:1");
  }
}

}  // namespace
