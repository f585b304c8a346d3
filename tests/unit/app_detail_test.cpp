// The app-detail request against the services stand-in: its body, the
// per-package cache, and every answer that must give nothing (and be asked
// again); the feedback-configuration body text.
#include "src/update/app_detail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "common/environment.h"
#include "src/global_config.h"
#include "src/update/env_info.h"
#include "src/update/env_probes.h"
#include "support/prefix_fixture.h"
#include "support/services_standin.h"

namespace {

using json = nlohmann::json;
using testing_support::ServicesStandin;

// The path that standin.Expect is given as the target of each app-detail POST, checked once for a
// single request and once for the count of all requests in the failure test.
constexpr char kAppDetailPath[] = "/pc_plr_client/pcplr_get_app_detail";

// Starts from DefaultEnvProbes and overrides every probe the request's env_info reads with a fixed
// answer, so the body does not depend on the machine that runs the test; RequestBodyAndCache finds
// the "Test CPU" set here as cpu_model.
EnvProbes FixedProbes() {
  EnvProbes p = DefaultEnvProbes();
  p.architecture = [] { return std::string("x64"); };
  p.cpu_info = [](int32_t* vendor, std::string* brand) {
    *vendor = 1;
    *brand = "Test CPU";
  };
  p.os_version = [] { return std::string("10.0.19045"); };
  p.graphics = [](std::string* vendor_class, std::string* renderer) {
    *vendor_class = "Intel";
    *renderer = "Mesa";
  };
  p.hypervisor_present = [] { return int32_t{0}; };
  p.vt_enabled = [] { return int32_t{1}; };
  p.cpu_vt_supported = [] { return int32_t{1}; };
  p.vt_driver_state = [] { return int32_t{1}; };
  p.install_drive_free_bytes = [] { return uint64_t{1}; };
  // Every process name is reported as not running.
  p.process_running = [](std::wstring_view) { return false; };
  return p;
}

class AppDetailTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    // Removed so that a value set in the shell running the tests cannot reach these tests.
    unsetenv("PELORIS_CA_FILE");
    Environment::Instance().Init(L"Peloris");
    const char* argv[] = {"PelorisInstaller.exe"};
    // A one-element argv holding only the program name, so the config is built without options.
    config_ = std::make_unique<GlobalConfig>(1, argv);
    // The previous global is kept and put back in TearDown, so g_global_config does not point at
    // config_ once the fixture is gone.
    previous_config_ = g_global_config;
    g_global_config = config_.get();
    // The fixed probes go in before env info and the app-detail cache are reset, so nothing
    // computed or kept by an earlier test is reused.
    SetEnvProbesForTesting(FixedProbes());
    ResetEnvInfoForTesting();
    ResetAppDetailCacheForTesting();
  }
  // Undoes SetUp; PELORIS_SERVICE_HOST is unset so no later test inherits a service host set
  // during this one.
  void TearDown() override {
    ResetAppDetailCacheForTesting();
    SetEnvProbesForTesting(DefaultEnvProbes());
    g_global_config = previous_config_;
    unsetenv("PELORIS_SERVICE_HOST");
    PrefixTest::TearDown();
  }
  static json App(const std::string& package) {
    return {{"pkg_name", package},
            {"app_name", "名字 " + package},
            {"icon", "https://icons.invalid/" + package + ".png"},
            {"downloader_icon", "https://icons.invalid/" + package + "-dl.png"}};
  }
  // Wraps the apps object, keyed by package name, as {"code":0,"data":{"apps":apps}}.
  static std::string Answer(const json& apps) {
    return json{{"code", 0}, {"data", {{"apps", apps}}}}.dump();
  }

  std::unique_ptr<GlobalConfig> config_;
  GlobalConfig* previous_config_ = nullptr;
};

TEST(FeedbackCfgRequestTest, BodyTextAndCodes) {
  const std::string body = BuildFeedbackCfgRequest("", 5);
  // Pins the exact text and key order: an empty scene gives the fixed scene text, the code goes as
  // a decimal string, and requestId is uppercase hex in 8-4-4-4-12 groups.
  const std::regex expected(
      R"(\{"condition":\{"bid":"plrpcclient","listS":\{"error_code":\{"repStr":\["5"\]\},)"
      R"("scene":\{"repStr":\["unkown"\]\}\}\},"reqHead":\{"cmd":"RecallBbsFeedbackCfg",)"
      R"("requestId":"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"\}\})");
  EXPECT_TRUE(std::regex_match(body, expected)) << body;

  // -2147483647 - 1 is the lowest 32-bit int written without an overflowing literal; it must come
  // out as the text "-2147483648".
  const json negative = json::parse(BuildFeedbackCfgRequest("installer", -2147483647 - 1));
  EXPECT_EQ(negative["condition"]["listS"]["error_code"]["repStr"], json::array({"-2147483648"}));
  EXPECT_EQ(negative["condition"]["listS"]["scene"]["repStr"], json::array({"installer"}));
  // A fresh request id every time.
  EXPECT_NE(json::parse(BuildFeedbackCfgRequest("", 0))["reqHead"]["requestId"],
            json::parse(BuildFeedbackCfgRequest("", 0))["reqHead"]["requestId"]);
}

TEST_F(AppDetailTest, RequestBodyAndCache) {
  ServicesStandin standin(scratch() + "/fixtures");
  ASSERT_TRUE(standin.ok());
  standin.UseAsServiceHost();
  json app = App("com.example.game");
  app["developer"] = "开发者";
  standin.WriteFixture("app_detail.json", Answer({{"com.example.game", app}}));
  standin.Expect("POST", kAppDetailPath);

  for (int call = 0; call < 2; ++call) {
    const std::optional<AppDetail> detail = GetAppDetail("com.example.game");
    ASSERT_TRUE(detail) << call;
    EXPECT_EQ(detail->app_name, "名字 com.example.game");
    EXPECT_EQ(detail->downloader_icon, "https://icons.invalid/com.example.game-dl.png");
    EXPECT_EQ(detail->developer, std::optional<std::string>("开发者"));
  }
  const auto requests = standin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  EXPECT_EQ(body.rfind(R"({"env_info":{)", 0), 0u) << body;
  EXPECT_NE(body.find(R"(},"pkg_name":"com.example.game"})"), std::string::npos) << body;
  EXPECT_EQ(json::parse(body)["env_info"], json(GetEnvInfo()));
  EXPECT_EQ(json::parse(body)["env_info"]["cpu_model"], "Test CPU");
}

TEST_F(AppDetailTest, AnswersThatGiveNothingAreAskedAgain) {
  ServicesStandin standin(scratch() + "/fixtures");
  ASSERT_TRUE(standin.ok());
  standin.UseAsServiceHost();
  const std::string package = "com.example.game";
  json no_icon = App(package);
  no_icon.erase("icon");
  json bad_developer = App(package);
  bad_developer["developer"] = 7;
  const json good = Answer({{package, App(package)}});
  struct Case {
    const char* what;
    std::string fixture;
    json fault;  // null: the normal answer
  };
  // The first four cases break the transport answer while the fixture stays good; the last five
  // answer normally with unusable content: no icon, a numeric developer, only another package, no
  // apps, or apps as an array.
  const Case cases[] = {
      {"status 500", good, {{"action", "answer"}, {"status", 500}}},
      {"status 404", good, {{"action", "answer"}, {"status", 404}, {"body", "{}"}}},
      {"empty body", good, {{"action", "answer"}, {"body", ""}}},
      {"malformed JSON", good, {{"action", "malformed_json"}}},
      {"icon missing", Answer({{package, no_icon}}), nullptr},
      {"developer not a text", Answer({{package, bad_developer}}), nullptr},
      {"other package only", Answer({{"com.other", App("com.other")}}), nullptr},
      {"no apps", R"({"code":0,"data":{}})", nullptr},
      {"apps not an object", R"({"code":0,"data":{"apps":[1]}})", nullptr},
  };
  // Both calls of every case must reach the service, so after n cases the log holds 2n requests,
  // 18 after all nine.
  size_t seen = 0;
  for (const Case& c : cases) {
    standin.WriteFixture("app_detail.json", c.fixture);
    // An empty array clears the previous case's fault, so the fixture-only cases get the normal
    // answer.
    standin.SetFaults(c.fault.is_null() ? json::array() : json::array({c.fault}));
    EXPECT_FALSE(GetAppDetail(package)) << c.what;
    EXPECT_FALSE(GetAppDetail(package)) << c.what;
    seen += 2;
    EXPECT_EQ(standin.Requests().size(), seen) << c.what << ": a failure must not be cached";
  }
  // Once the answer is good it is kept.
  standin.SetFaults(json::array());
  standin.WriteFixture("app_detail.json", good);
  const std::optional<AppDetail> detail = GetAppDetail(package);
  ASSERT_TRUE(detail);
  // The answer is kept although developer is absent: it may be missing, unlike the icon.
  EXPECT_FALSE(detail->developer);
  EXPECT_TRUE(GetAppDetail(package));
  EXPECT_EQ(standin.Requests().size(), seen + 1);
  standin.Expect("POST", kAppDetailPath, static_cast<int>(seen + 1));
}

TEST_F(AppDetailTest, StalledOrDeadServiceGivesNothing) {
  ServicesStandin standin(scratch() + "/fixtures");
  ASSERT_TRUE(standin.ok());
  standin.UseAsServiceHost();
  standin.WriteFixture("app_detail.json", Answer({{"com.example.game", App("com.example.game")}}));
  // A service that never answers ends at the request's total time-out.
  standin.SetFaults(json::array({{{"action", "stall"}, {"ms", 60000}}}));
  SetSmallRequestTimeoutForTesting(std::chrono::milliseconds(1000));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(GetAppDetail("com.example.game"));
  // 1 s against the stall's 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  SetSmallRequestTimeoutForTesting(std::chrono::milliseconds(0));
  EXPECT_EQ(SmallRequestOptions().total_timeout_ms, 30000);

  // With the service stopped, the refused connection must also give nothing.
  standin.Stop();
  EXPECT_FALSE(GetAppDetail("com.example.game"));
}

}  // namespace
