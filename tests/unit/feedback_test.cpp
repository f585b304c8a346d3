// Feedback: the recall request and its answers (contact, log lines, which
// join links are taken), the support page URL decoded back against its
// rules, the error-code and clipboard texts (through the window kit's
// headless clipboard), and the URLs the shell is asked to open, recorded by
// a fake xdg-open first in PATH.
#include "src/tool/feedback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "common/environment.h"
#include "common/process_utils.h"
#include "common/utils.h"
#include "platform/registry.h"
#include "platform/window/automation.h"
#include "report/vireon_client.h"
#include "src/global_config.h"
#include "src/tool/diagnosis.h"
#include "src/update/app_detail.h"
#include "support/fake_opener.h"
#include "support/log_capture.h"
#include "support/prefix_fixture.h"
#include "support/services_standin.h"
#include "support/window_driver.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::ReadFileText;
using testing_support::ServicesStandin;
using testing_support::WriteFileText;

// Path the recall request is posted to.
constexpr char kRecallPath[] = "/pcplropen/pcplr_recall";

// A recall answer carrying `content` as the group's JSON text.
std::string RecallAnswer(const std::string& content) {
  // Nests content as queue[0].items[0].fieldS.content, the shape FetchKXGroupCfg reads from.
  return json{{"queue", {{{"items", {{{"fieldS", {{"content", content}}}}}}}}}}.dump();
}
// The group's settings are sent as JSON text inside the content field.
std::string GroupContent(const json& group) { return group.dump(); }

// Percent-decoding of a URL component.
std::string Decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' is decoded only when two characters follow; a '+' is kept, not turned into a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The decoded query values of a support URL, by key; "" under "path" for
// what precedes the query.
std::map<std::string, std::string> QueryOf(const std::string& url) {
  std::map<std::string, std::string> values;
  // Everything before the first '?' is stored under "path".
  const size_t q = url.find('?');
  values["path"] = url.substr(0, q);
  // The loop runs while start <= size, so a trailing '&' adds an entry with an empty key.
  size_t start = q + 1;
  while (start <= url.size()) {
    size_t end = url.find('&', start);
    if (end == std::string::npos) end = url.size();
    const std::string pair = url.substr(start, end - start);
    const size_t eq = pair.find('=');
    // The last pair ends at the string's end, after which start is size + 1 and the loop stops.
    values[pair.substr(0, eq)] = Decode(pair.substr(eq + 1));
    start = end + 1;
  }
  return values;
}

// Each test gets a fresh GlobalConfig installed as g_global_config, and the hosts that could
// redirect requests are cleared first.
class FeedbackTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    unsetenv("PELORIS_CA_FILE");
    unsetenv("PELORIS_GROUP_JOIN_HOST");
    Environment::Instance().Init(L"Peloris");
    const char* argv[] = {"PelorisInstaller.exe"};
    // The config is built from a one-item argv naming the installer executable.
    config_ = std::make_unique<GlobalConfig>(1, argv);
    // The global in place before is kept so TearDown can put it back.
    previous_config_ = g_global_config;
    g_global_config = config_.get();
  }
  void TearDown() override {
    g_global_config = previous_config_;
    unsetenv("PELORIS_SERVICE_HOST");
    PrefixTest::TearDown();
  }

  std::unique_ptr<GlobalConfig> config_;
  GlobalConfig* previous_config_ = nullptr;
};

TEST_F(FeedbackTest, RecallRequestHeadersAndAnswers) {
  ServicesStandin standin(scratch() + "/fixtures");
  ASSERT_TRUE(standin.ok());
  standin.UseAsServiceHost();
  testing_support::LogCapture log;
  // A default-built contact holds the fallback group number and join link.
  const FeedbackContact defaults;
  const std::string good_link = "https://group.peloris.invalid/join?k=abc&group_code=123456789";
  struct Case {
    const char* what;
    std::string answer;
    // A null fault sends the fixture unchanged; otherwise the fault object changes the answer.
    json fault;  // null: the answer as written
    std::string number, link, line;
  };
  const Case cases[] = {
      {"good", RecallAnswer(GroupContent({{"kx_number", 123456789}, {"kx_group_link", good_link}})),
       nullptr, "123456789", good_link, ""},
      {"empty body", "", {{"action", "answer"}, {"body", ""}}, defaults.group_number,
       defaults.join_link, "curl request fail, error_code: 0, http_code: 200"},
      {"status 500", "x", {{"action", "answer"}, {"status", 500}}, defaults.group_number,
       defaults.join_link, "curl request fail, error_code: 0, http_code: 500"},
      {"malformed", RecallAnswer("{}"), {{"action", "malformed_json"}}, defaults.group_number,
       defaults.join_link, "json parse fail, message: "},
      {"content not JSON", RecallAnswer("not json"), nullptr, defaults.group_number,
       defaults.join_link, "json parse fail, message: "},
      {"number only", RecallAnswer(GroupContent({{"kx_number", 123456}})), nullptr, "123456",
       defaults.join_link, "json parse fail, message: "},
      {"number as text", RecallAnswer(GroupContent({{"kx_number", "123456"}})), nullptr,
       defaults.group_number, defaults.join_link, "json parse fail, message: "},
      {"number past 64 bits", RecallAnswer(GroupContent({{"kx_number", 1e300}})), nullptr,
       defaults.group_number, defaults.join_link, "json parse fail, message: "},
      {"empty queue", R"({"queue":[]})", nullptr, defaults.group_number, defaults.join_link,
       "json parse fail, message: "},
  };
  // The log is taken after each fetch so each row sees only its own lines.
  for (const Case& c : cases) {
    standin.WriteFixture("recall.json", c.answer);
    standin.SetFaults(c.fault.is_null() ? json::array() : json::array({c.fault}));
    const FeedbackContact contact = FetchKXGroupCfg();
    EXPECT_EQ(contact.group_number, c.number) << c.what;
    EXPECT_EQ(contact.join_link, c.link) << c.what;
    const std::string text = log.Take();
    // A row with no expected line must leave no log line tagged with the function's name.
    if (c.line.empty()) {
      EXPECT_EQ(text.find("[FetchKXGroupCfg]"), std::string::npos) << c.what << "\n" << text;
    } else {
      EXPECT_NE(text.find("[FetchKXGroupCfg]: " + c.line), std::string::npos) << c.what << "\n" << text;
    }
  }

  // The request: exactly the three headers besides libcurl's Host and Accept.
  const auto requests = standin.Requests();
  // Only the first recorded request is checked; every row sends the same one.
  ASSERT_FALSE(requests.empty());
  const auto& first = requests.front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, kRecallPath);
  // Header names are compared lower-cased and sorted, so any extra header fails the test.
  EXPECT_EQ(first.HeaderNames(), (std::vector<std::string>{"accept", "content-length", "content-type",
                                                           "doz-access-businessid", "host"}));
  EXPECT_EQ(first.Header("Content-Type"), std::optional<std::string>("application/json"));
  EXPECT_EQ(first.Header("Doz-Access-Businessid"), std::optional<std::string>("plrpcclient"));
  // Content-Length must match the body actually received.
  EXPECT_EQ(first.Header("Content-Length"), std::optional<std::string>(std::to_string(first.body.size())));
  const json body = json::parse(first.body);
  EXPECT_EQ(body["condition"]["listS"]["scene"]["repStr"], json::array({"installer"}));
  EXPECT_EQ(body["condition"]["listS"]["error_code"]["repStr"], json::array({"0"}));
}

// Every row answers with group number 42; only the link changes, and a refused link leaves the
// default in place.
TEST_F(FeedbackTest, OnlyJoinLinksOfTheGroupHostAreTaken) {
  ServicesStandin standin(scratch() + "/fixtures");
  ASSERT_TRUE(standin.ok());
  standin.UseAsServiceHost();
  testing_support::LogCapture log;
  const FeedbackContact defaults;
  const struct {
    const char* link;
    bool taken;
  } cases[] = {
      {"C:\\Windows\\System32\\calc.exe", false},
      {"file:///etc/passwd", false},
      {"pelorisstore://open?id=1", false},
      {"http://evil.invalid/join?group.peloris.invalid", false},
      {"http://group.peloris.invalid.evil.invalid/join", false},
      {"http://group.peloris.invalid@evil.invalid/join", false},
      {"http://user@group.peloris.invalid/join", false},
      {"http://group.peloris.invalid/join?a b", false},
      {"http://group.peloris.invalid/join?a=\"x\"", false},
      {"http://group.peloris.invalid/join?a='x'", false},
      {"http://group.peloris.invalid/join\n", false},
      {"//group.peloris.invalid/join", false},
      {"http://group.peloris.invalid:x/join", false},
      {"http://group.peloris.invalid/join?_wv=3&k=abc&group_code=1", true},
      {"https://GROUP.peloris.invalid:8443/join#top", true},
      {"https://group.peloris.invalid", true},
  };
  // Links are taken only with an http or https scheme, the group host in any letter case, an
  // optional numeric port, no user part, and no space, quote or newline.
  for (const auto& c : cases) {
    standin.WriteFixture("recall.json",
                         RecallAnswer(GroupContent({{"kx_number", 42}, {"kx_group_link", c.link}})));
    const FeedbackContact contact = FetchKXGroupCfg();
    // The number is taken even when the link is refused.
    EXPECT_EQ(contact.group_number, "42") << c.link;
    EXPECT_EQ(contact.join_link, c.taken ? std::string(c.link) : defaults.join_link) << c.link;
  }
  log.Take();

  // The host comes from the setting, for the default link too.
  setenv("PELORIS_GROUP_JOIN_HOST", "join.example.invalid", 1);
  // With PELORIS_GROUP_JOIN_HOST set, only that host is accepted and the built-in one is refused.
  EXPECT_TRUE(IsGroupJoinLink("https://join.example.invalid/x"));
  EXPECT_FALSE(IsGroupJoinLink("https://group.peloris.invalid/x"));
  // The default link is built from the same setting when a contact is constructed.
  EXPECT_EQ(FeedbackContact().join_link.rfind("http://join.example.invalid/join?_wv=", 0), 0u);
  unsetenv("PELORIS_GROUP_JOIN_HOST");
  // defaults was built before the variable was set, so it still holds the built-in link.
  EXPECT_EQ(defaults.join_link.size(), 185u);
}

// The answer stalls 60 seconds; cancelling during that wait must end the fetch with the defaults.
TEST_F(FeedbackTest, CancelledFetchKeepsTheDefaults) {
  ServicesStandin standin(scratch() + "/fixtures");
  ASSERT_TRUE(standin.ok());
  standin.UseAsServiceHost();
  testing_support::LogCapture log;
  standin.SetFaults(json::array({{{"action", "stall"}, {"ms", 60000}}}));
  std::atomic<bool> cancel{false};
  // Set once the stand-in has the request, while its answer stalls.
  std::thread canceller([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (standin.Requests().empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel = true;
  });
  // The flag is passed to the fetch, which must see it while the answer stalls.
  const FeedbackContact contact = FetchKXGroupCfg(&cancel);
  canceller.join();
  EXPECT_EQ(contact.join_link, FeedbackContact().join_link);
  // Code 42 is libcurl's code for a transfer aborted by its callback, and no HTTP status was
  // received.
  EXPECT_NE(log.Take().find("curl request fail, error_code: 42, http_code: 0"), std::string::npos);
}

// Builds the support URL from fixed facts and checks each query value after percent-decoding.
TEST(SupportPageTest, UrlValuesAfterDecoding) {
  unsetenv("PELORIS_SUPPORT_HOST");
  unsetenv("PELORIS_AVATAR_HOST");
  // The CPU brand holds '&', '=' and '#' so that encoding them is the only thing keeping the query
  // whole.
  SupportPageFacts facts;
  facts.cpu_brand = "Intel(R) Core(TM) i7 & co=1 #2";
  facts.adapters = {"B", "A"};
  facts.memory_gib = 15;
  facts.main_version = "5.8.0.1";
  facts.client_version = "5.8.0.3";
  facts.os_version = "10.0.19045";
  const std::string device = "0123456789abcdef0123456789ab9f3c";
  const std::string custom = FormatSupportCustomInfo("peloris-install", "", "");
  // Empty fields become "null", and the text always ends in two more null fields and 0.
  EXPECT_EQ(custom, "peloris-install|null|null|null|null|0");
  EXPECT_EQ(FormatSupportCustomInfo("", "code-1-d0-0-d1-0-d2-0-d3-0", "x"),
            "null|code-1-d0-0-d1-0-d2-0-d3-0|x|null|null|0");

  const std::string url = FormatSupportUrl(device, "1.0.0.0", facts, custom);
  auto values = QueryOf(url);
  EXPECT_EQ(values["path"], "https://support.peloris.invalid/product/440012");
  // Eight entries are the path plus seven keys; an unencoded '&' in a value would add more.
  EXPECT_EQ(values.size(), 8u) << url;  // nothing in the values split the query
  // The nickname ends with the device id's last four characters.
  EXPECT_EQ(values["nickname"], "隐士9f3c");
  EXPECT_EQ(values["avatar"],
            "\"https://static.peloris.invalid/static/desktop/img/products/def-product-logo.png\"");
  EXPECT_EQ(values["openid"], device);
  // Adapters are sorted, B and A giving A;B, and memory is the GiB number.
  EXPECT_EQ(values["clientInfo"], "Intel(R) Core(TM) i7 & co=1 #2|A;B|15");
  EXPECT_EQ(values["clientVersion"], "1.0.0.0");
  EXPECT_EQ(values["osVersion"], "windows|10.0.19045");
  EXPECT_EQ(values["customInfo"], "peloris-install|null|null|null|null|0");
  // Bytes that stay as the page has always received them.
  EXPECT_NE(url.find("clientInfo=Intel(R)%20Core(TM)%20i7%20%26%20co%3D1%20%232|A;B|15&"),
            std::string::npos)
      << url;

  // Only an empty installer version gives the main|client|maker form; no
  // adapter gives an empty part.
  facts.adapters.clear();
  // With no adapters the middle part is empty, giving the doubled bar.
  values = QueryOf(FormatSupportUrl(device, "", facts, custom));
  // The empty installer version is replaced by main version, client version and maker, joined with
  // bars.
  EXPECT_EQ(values["clientVersion"], "5.8.0.1|5.8.0.3|Quendar");
  EXPECT_EQ(values["clientInfo"], "Intel(R) Core(TM) i7 & co=1 #2||15");

  // Both host variables change the page's host and the avatar's host.
  setenv("PELORIS_SUPPORT_HOST", "help.example.invalid", 1);
  setenv("PELORIS_AVATAR_HOST", "img.example.invalid", 1);
  values = QueryOf(FormatSupportUrl(device, "", facts, custom));
  EXPECT_EQ(values["path"], "https://help.example.invalid/product/440012");
  EXPECT_EQ(values["avatar"].find("\"https://img.example.invalid/"), 0u);
  unsetenv("PELORIS_SUPPORT_HOST");
  unsetenv("PELORIS_AVATAR_HOST");
}

TEST_F(FeedbackTest, ErrorCodeAndClipboardTexts) {
  g_global_config->UpdateResult([](InstallResult& r) {
    r.exit_code = 2;
    r.detail_code_0 = 28;
  });
  // The text is code-<exit>-d0-<d0>-d1-<d1>-d2-<d2>-d3-<d3>, with unset detail codes as 0.
  EXPECT_EQ(GetErrorCodeText(), "code-2-d0-28-d1-0-d2-0-d3-0");
  g_global_config->UpdateResult([](InstallResult& r) { r.detail_code_3 = -5; });
  // A negative detail code keeps its minus sign after the separator, giving d3--5.
  EXPECT_EQ(GetErrorCodeText(), "code-2-d0-28-d1-0-d2-0-d3--5");
  // The channel id is printed unsigned: 4294967295 stays as written.
  EXPECT_EQ(FormatDiagnosisClipboardText("peloris/diagnosis/k.7z", 4294967295u, "code-1"),
            "Diagnosis Path: peloris/diagnosis/k.7z\nChannel Id: 4294967295\ncode-1");

  // Clipboard writes go to the window kit's headless clipboard, read back below.
  testing_support::UseHeadlessWindows();
  // ChannelId 0xFFFFFFFF must appear in the clipboard text as 4294967295.
  ASSERT_TRUE(platform::reg::SetQword(platform::reg::Root::kLocalMachine, L"SOFTWARE\\Quendar\\Peloris",
                                      L"ChannelId", 0xFFFFFFFFull) == 0);
  CopyDiagnosisInfoToClipboard("peloris/diagnosis/k.7z", GetErrorCodeText());
  EXPECT_EQ(ui::automation::ClipboardText(),
            "Diagnosis Path: peloris/diagnosis/k.7z\nChannel Id: 4294967295\n"
            "code-2-d0-28-d1-0-d2-0-d3--5");
}

// Puts a fake opener in the scratch folder and uses headless windows, so opened URLs can be read
// back as lines.
class OpenFeedbackTest : public FeedbackTest {
 protected:
  void SetUp() override {
    FeedbackTest::SetUp();
    opener_.emplace(scratch());
    testing_support::UseHeadlessWindows();
  }
  void TearDown() override {
    // The opener is dropped before the base TearDown.
    opener_.reset();
    FeedbackTest::TearDown();
  }
  // The lines the fake xdg-open wrote, once `count` have come.
  std::vector<std::string> Opened(size_t count) const { return opener_->Opened(count); }

  // Empty until SetUp builds it.
  std::optional<testing_support::FakeOpener> opener_;
};

TEST_F(OpenFeedbackTest, LinksAndTheSupportPageOpenInTheBrowser) {
  // The join link reaches the opener unchanged.
  OpenLink("https://group.peloris.invalid/join?k=1&group_code=2", false);
  ASSERT_EQ(Opened(1), (std::vector<std::string>{"https://group.peloris.invalid/join?k=1&group_code=2"}));

  g_global_config->UpdateResult([](InstallResult& r) { r.exit_code = 7; });
  OpenSupportPage(false);
  // The first line is the join link opened above; the support page is the second.
  const std::vector<std::string> opened = Opened(2);
  ASSERT_EQ(opened.size(), 2u);
  auto values = QueryOf(opened[1]);
  EXPECT_EQ(values["path"], "https://support.peloris.invalid/product/440012");
  // The page uses the device id from the report client.
  EXPECT_EQ(values["openid"], VireonClient::VireonDeviceId());
  EXPECT_EQ(values["clientVersion"], "1.0.0.0");
  // The custom info carries the current result's error code text, exit code 7.
  EXPECT_EQ(values["customInfo"], "peloris-install|code-7-d0-0-d1-0-d2-0-d3-0|null|null|null|0");
}

// A diagnosis run uploads its archive and puts its key in both the clipboard text and the page's
// custom info.
TEST_F(OpenFeedbackTest, WithADiagnosisItsKeyGoesToTheClipboardAndThePage) {
  ServicesStandin standin(scratch() + "/fixtures");
  ASSERT_TRUE(standin.ok());
  standin.UseAsServiceHost();
  // The FetchOpenglInfo duration for this executable's name is set to the current time in
  // milliseconds before the run.
  RegistryDuration(L"FetchOpenglInfo" + utils::GetExeName())
      .SetLastTime(static_cast<uint64_t>(std::time(nullptr)) * 1000);
  testing_support::LogCapture log;
  // Output printed during the diagnosis is captured and then dropped.
  testing::internal::CaptureStdout();
  OpenSupportPage(true);
  // Waits up to 120 seconds for the diagnosis to finish before the page and clipboard are checked.
  ASSERT_TRUE(WaitForDiagnosisIdle(std::chrono::seconds(120)));
  testing::internal::GetCapturedStdout();
  const std::vector<std::string> opened = Opened(1);
  ASSERT_EQ(opened.size(), 1u);
  const std::string key = QueryOf(opened[0])["customInfo"];
  ASSERT_EQ(key.rfind("peloris-install|peloris/diagnosis/", 0), 0u) << key;
  // The key starts after the 16-character prefix up to and including the first bar and ends at the
  // next bar.
  const std::string diagnosis_key = key.substr(16, key.find('|', 16) - 16);
  EXPECT_EQ(ui::automation::ClipboardText(),
            "Diagnosis Path: " + diagnosis_key + "\nChannel Id: 2000\ncode-0-d0-0-d1-0-d2-0-d3-0");
  const auto requests = standin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "remote_path=" + diagnosis_key);
}

}  // namespace
