// The update queries against the services stand-in on 127.0.0.1: the
// machine description and both request bodies key by key, the WinHTTP
// fallback, the answers' failure codes and log lines, and the self-update's
// download and relaunch.
#include "src/update/update_queries.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <thread>

#include "common/environment.h"
#include "common/utils.h"
#include "platform/command_line.h"
#include "platform/folders.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "report/vireon_client.h"
#include "src/global_config.h"
#include "src/update/env_probes.h"
#include "support/log_capture.h"
#include "support/prefix_fixture.h"
#include "support/services_standin.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::reg;
using json = nlohmann::json;
using testing_support::ReadFileText;
using testing_support::ServicesStandin;
using testing_support::StandinConfig;
using testing_support::WriteFileText;

// Each request the service records and each fault entry is matched on this path, so the policy
// query's traffic can be told apart from the client-update query and the download.
constexpr char kPolicyPath[] = "/pc_plr/pcplr_get_downloader_policy";
constexpr char kUpdatePath[] = "/v3/pcplr_client_update";
// Fixtures are written as "files" plus this path from its sixth character on:
// "/files/PelorisInstaller.exe" + 6 is "/PelorisInstaller.exe", so the fixture
// "files/PelorisInstaller.exe" is what a GET of this path returns.
constexpr char kInstallerPath[] = "/files/PelorisInstaller.exe";
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Quendar\\Peloris";
constexpr wchar_t kVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// Thirty-two lowercase hex digits, which IsMd5Hex accepts in ComponentChecks; Component uses it by
// default so a component passes the digest check unless a case replaces it.
constexpr char kMd5[] = "00112233445566778899aabbccddeeff";

// ---- Probe table of the tests ----

struct ProbeState {
  // store_running is what the process_running probe answers, and it becomes is_open_market. The
  // two counters show how often the architecture and driver probes ran, and asked_process keeps
  // the last name that was asked about.
  bool store_running = true;
  int32_t cpu_vt_supported = 1;
  int architecture_calls = 0;
  int driver_calls = 0;
  std::wstring asked_process;
};
// The probes below are lambdas with no captures, so they reach the test's state through this
// global; SetUp resets it for each test.
ProbeState g_probe;

// Fixed answers let ExpectedEnvInfo list exact values. Only the probes that read or count g_probe
// change between tests.
EnvProbes TestProbes() {
  EnvProbes p{};
  p.architecture = [] {
    ++g_probe.architecture_calls;
    return std::string("x64");
  };
  p.cpu_info = [](int32_t* vendor, std::string* brand) {
    *vendor = 2;
    *brand = "AMD Ryzen 7 5800H";
  };
  p.os_version = [] { return std::string("10.0.19045"); };
  p.graphics = [](std::string* vendor_class, std::string* renderer) {
    *vendor_class = "NVIDIA";
    *renderer = "GeForce RTX 3060/PCIe/SSE2";
  };
  p.hypervisor_present = [] { return int32_t{0}; };
  p.vt_enabled = [] { return int32_t{1}; };
  // This is read at call time, not when the table is built, so VirtualisationStateByWindowsVersion
  // can change it between cases without installing the probes again.
  p.cpu_vt_supported = [] { return g_probe.cpu_vt_supported; };
  p.vt_driver_state = [] {
    ++g_probe.driver_calls;
    return int32_t{1};
  };
  p.install_drive_free_bytes = [] { return uint64_t{123456789012}; };
  // PolicyRequestBodyCarriesEveryKeyInOrder checks the recorded name. Setting store_running to
  // false turns is_open_market from 1 to 0 on the next GetEnvInfo.
  p.process_running = [](std::wstring_view name) {
    g_probe.asked_process = name;
    return g_probe.store_running;
  };
  return p;
}

class UpdateQueriesTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    // Only LANG is left to decide locale and region, and with no host or CA override the queries
    // go to the address that UseAsServiceHost sets.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "PELORIS_CA_FILE", "PELORIS_SERVICE_HOST"})
      unsetenv(name);
    // zh_CN.UTF-8 gives locale "zh-CN" and region "CN" in ExpectedEnvInfo, while
    // ChannelAndRegionTexts switches to en_us and expects "US".
    setenv("LANG", "zh_CN.UTF-8", 1);
    setenv("TZ", "CST-8", 1);
    sysroot_ = scratch() + "/sysroot";
    fs::create_directories(sysroot_ + "/proc");
    // 8912896 kB divided by 1048576 kB per GiB is 8.5, which physical_memory rounds up to 9.
    WriteFileText(sysroot_ + "/proc/meminfo", "MemTotal:        8912896 kB\nMemFree: 1024 kB\n");
    // The expected physical_memory of 9 comes from the file above, so the memory figure is read
    // under this root and not from the host's own /proc.
    setenv("PELORIS_SYSROOT", sysroot_.c_str(), 1);

    Environment::Instance().Init(L"Peloris");
    const char* argv[] = {"PelorisInstaller.exe"};
    // A config with one argument is swapped into g_global_config and the previous one comes back
    // in TearDown. Tests write report_data, install fields and exit codes into it.
    config_ = std::make_unique<GlobalConfig>(1, argv);
    previous_config_ = g_global_config;
    g_global_config = config_.get();
    g_probe = ProbeState{};
    SetEnvProbesForTesting(TestProbes());
    // The once-collected part of the machine description would otherwise survive from an earlier
    // test and skip these probes; OnceCollectedPartIsCollectedOncePerProcess shows that part is
    // cached.
    ResetEnvInfoForTesting();
    // Tests call Take() to get the lines logged since the previous Take, so every check sees only
    // its own case's output.
    log_.emplace("update_queries_test");
  }
  void TearDown() override {
    // Teardown runs in the reverse order of SetUp: the capture ends first, and the real probes and
    // the previous config are restored before the prefix is removed.
    log_.reset();
    SetEnvProbesForTesting(DefaultEnvProbes());
    g_global_config = previous_config_;
    for (const char* name : {"PELORIS_SYSROOT", "PELORIS_CA_FILE", "PELORIS_SERVICE_HOST", "TZ"})
      unsetenv(name);
    PrefixTest::TearDown();
  }

  std::string Fixtures() const { return scratch() + "/fixtures"; }


  static void SetMachineRegistry() {
    using utils::RegWriteQword;
    using utils::RegWriteString;
    const auto hklm = reg::Root::kLocalMachine;
    const auto hkcu = reg::Root::kCurrentUser;
    Environment& env = Environment::Instance();
    ASSERT_TRUE(RegWriteString(hklm, kProductKey, L"Version", L"3.2.1.0"));
    ASSERT_TRUE(RegWriteQword(hklm, kProductKey, L"ChannelId", 2001));
    ASSERT_TRUE(RegWriteString(hklm, env.GetKeyPath(ComponentType::kBox), L"Version", L"7.0"));
    ASSERT_TRUE(RegWriteString(hklm, env.GetKeyPath(ComponentType::kClient), L"Version", L"5.0.1"));
    ASSERT_TRUE(RegWriteString(hklm, env.GetKeyPath(ComponentType::kImage), L"Version", L"9.1"));
    ASSERT_TRUE(RegWriteQword(hkcu, kProductKey, L"ClientType", 3));
    ASSERT_TRUE(RegWriteQword(hkcu, env.GetKeyPath(ComponentType::kClient), L"AppStoreLaunchTime",
                              1700000000123ull));
    ASSERT_TRUE(RegWriteString(hklm, kProductKey, L"O36", L"orvid-text"));
    ASSERT_TRUE(RegWriteQword(hkcu, env.GetSettingsKey(), L"PreDownloadSwitch", 0));
  }

  // The creation time of the install folder as the file system records it.
  static uint64_t InstallFolderBirth() {
    // The install path is taken as one with a host mapping; the optional is dereferenced without a
    // check.
    const std::string host = *platform::ToHostPath(Environment::Instance().GetInstallPath());
    struct statx st {};
    // The result is 0 when statx fails or the file system records no birth time. PolicyRequestBody
    // then fails on its check that plr_install_time is greater than 0, rather than passing with 0
    // on both sides.
    if (statx(AT_FDCWD, host.c_str(), 0, STATX_BTIME, &st) != 0 || !(st.stx_mask & STATX_BTIME))
      return 0;
    return static_cast<uint64_t>(st.stx_btime.tv_sec);
  }

  // Every key the machine description is expected to carry, with the value the test probes,
  // registry, LANG and meminfo above lead to. ExpectSameObject also flags any extra key.
  json ExpectedEnvInfo() const {
    return json{
        {"client_type", 3},
        {"oem_type", 0},
        {"cpu_core_number", std::thread::hardware_concurrency()},
        {"physical_memory", 9},  // 8.5 GiB, rounded up
        {"is_auto_pre_download", 0},
        {"is_open_market", 1},
        {"vt_state", 1},
        {"hyperv_state", 0},
        {"pbox_version", "7.0"},
        {"peloris_version", "5.0.1"},
        {"architecture", "x64"},
        {"cpu_vendor", "AMD"},
        {"cpu_model", "AMD Ryzen 7 5800H"},
        {"graphics_model", "GeForce RTX 3060/PCIe/SSE2"},
        {"graphics_vendor", "NVIDIA"},
        {"guid", VireonClient::VireonDeviceId()},
        {"image_version", "9.1"},
        {"locale", "zh-CN"},
        {"login_openid", ""},
        {"login_type", ""},
        {"main_version", "3.2.1.0"},
        {"media_channel", "2001"},
        {"orvid", "orvid-text"},
        {"region", "CN"},
        {"system_version", "10.0.19045"},
        {"max_disk_size", 123456789012ull},
        {"plr_install_time", InstallFolderBirth()},
        {"plr_open_time", 1700000000123ull},
    };
  }

  // Compares key by key, so a failure names the key.
  static void ExpectSameObject(const json& got, const json& expected, const std::string& where) {
    // The ASSERT on a missing key stops the loop before got[it.key()] reads a key that is absent.
    // The second loop then catches keys that got has and expected lacks.
    ASSERT_TRUE(got.is_object()) << where << ": " << got.dump();
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      ASSERT_TRUE(got.contains(it.key())) << where << ": missing " << it.key();
      EXPECT_EQ(got[it.key()], it.value()) << where << "." << it.key();
    }
    for (auto it = got.begin(); it != got.end(); ++it)
      EXPECT_TRUE(expected.contains(it.key())) << where << ": unexpected " << it.key();
  }

  std::string sysroot_;
  std::optional<testing_support::LogCapture> log_;
  std::unique_ptr<GlobalConfig> config_;
  GlobalConfig* previous_config_ = nullptr;
};

// The message "SUCCESS" is the exact text the policy parser accepts; PolicyAnswers shows that a
// trailing blank or lower case yields no update.
std::string PolicyAnswer(int need_update, const std::string& url) {
  return json{{"msg", "SUCCESS"},
              {"data",
               {{"need_update", need_update}, {"policy_id", 4}, {"supply_id", 5}, {"download_url", url}}}}
      .dump();
}

// The defaults pass every check of the update answer: an https URL, a 32-digit hex digest and a
// plain file name. Cases change one field to fail just that check.
json Component(const std::string& name, const std::string& url = "https://cdn.example/c.7z",
               const std::string& md5 = kMd5) {
  return json{{"size", 1048576}, {"type", 1}, {"name", name}, {"url", url}, {"md5", md5}, {"version", "5.1"}};
}

// json::update merges extra into data, so a key such as exp_id is added next to version and
// components, or replaces them.
std::string UpdateAnswer(const json& components, const json& extra = json::object()) {
  json data{{"version", "5.1.0.0"}, {"components", components}};
  data.update(extra);
  return json{{"code", 0}, {"data", data}}.dump();
}

// ---- The machine description ----

TEST_F(UpdateQueriesTest, PolicyRequestBodyCarriesEveryKeyInOrder) {
  SetMachineRegistry();
  // The report data is sent as a JSON string, not as a nested object, and its non-ASCII text must
  // arrive unescaped (checked below).
  g_global_config->report_data = R"({"source":"网页","id":7})";
  g_global_config->install.version = "2.3.4.5";
  ServicesStandin standin(Fixtures());
  ASSERT_TRUE(standin.ok());
  standin.WriteFixture("downloader_policy.json", PolicyAnswer(0, "https://h/x.exe"));
  standin.Expect("POST", kPolicyPath);
  standin.UseAsServiceHost();

  // need_update is 0, so there is no self-update. The request is still sent once and its body is
  // what this test checks.
  EXPECT_FALSE(IsNeedSelfUpdate());
  const auto requests = standin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  const json got = json::parse(body);
  ExpectSameObject(got, json{{"env_info", ExpectedEnvInfo()},
                             {"report_data", R"({"source":"网页","id":7})"},
                             {"version", "2.3.4.5"}},
                   "policy");
  // The nested object is compared again on its own so that a mismatch names the inner key instead
  // of failing on the whole env_info value.
  ExpectSameObject(got["env_info"], ExpectedEnvInfo(), "env_info");
  // Compact, sorted, UTF-8 unescaped: the text is the library's dump of itself.
  EXPECT_EQ(body, got.dump());
  // With sorted keys, env_info comes first at the top level and architecture comes first inside
  // it.
  EXPECT_EQ(body.rfind("{\"env_info\":{\"architecture\":", 0), 0u) << body;
  EXPECT_NE(body.find("网页"), std::string::npos);
  EXPECT_GT(got["env_info"]["plr_install_time"].get<uint64_t>(), 0u);
  EXPECT_EQ(requests[0].Header("Doz-Access-Businessid"), "pc_plr");
  EXPECT_EQ(g_probe.asked_process, L"PelorisStore.exe");
}

TEST_F(UpdateQueriesTest, OnceCollectedPartIsCollectedOncePerProcess) {
  SetMachineRegistry();
  // The first call collects the cached part. The registry write and the probe change after it show
  // which fields are read again: main_version and is_open_market change, while architecture comes
  // from one probe call.
  const EnvInfo first = GetEnvInfo();
  ASSERT_TRUE(utils::RegWriteString(reg::Root::kLocalMachine, kProductKey, L"Version", L"3.3"));
  g_probe.store_running = false;
  const EnvInfo second = GetEnvInfo();
  EXPECT_EQ(g_probe.architecture_calls, 1);
  EXPECT_EQ(first.main_version, "3.2.1.0");
  EXPECT_EQ(second.main_version, "3.3");  // per-call fields are read anew
  EXPECT_EQ(second.is_open_market, 0);
  EXPECT_EQ(second.architecture, "x64");
}

TEST_F(UpdateQueriesTest, ChannelAndRegionTexts) {
  // 0x1FFFFFFFF has 33 bits; its low 32 bits are 0xFFFFFFFF, which is 4294967295 unsigned.
  ASSERT_TRUE(utils::RegWriteQword(reg::Root::kLocalMachine, kProductKey, L"ChannelId", 0x1FFFFFFFFull));
  setenv("LANG", "en_us.UTF-8", 1);
  const EnvInfo info = GetEnvInfo();
  EXPECT_EQ(info.media_channel, "4294967295");  // low 32 bits, unsigned
  EXPECT_EQ(info.region, "US");
  EXPECT_EQ(info.oem_type, 0);
  // SetMachineRegistry is not called here, so no launch time is stored and no OEM value is set.
  EXPECT_EQ(info.plr_open_time, 0u);  // no launch time stored
}

TEST_F(UpdateQueriesTest, VirtualisationStateByWindowsVersion) {
  const struct {
    bool windows7;
    int32_t cpu_vt_supported;
    int32_t expected;
    int driver_calls;
  } cases[] = {
      {false, 1, 1, 0},   // IsVtEnabled; the driver probe never runs
      {false, -1, 1, 0},
      {true, 0, 0, 0},    // Windows 7 without hardware virtualisation
      {true, -1, 0, 0},
      {true, 1, 1, 1},    // Windows 7 asks the driver
  };
  for (const auto& c : cases) {
    // Major 6 and minor 1 is Windows 7; otherwise the version written is 10.0. Each case writes
    // both values before GetEnvInfo reads them.
    const uint32_t minor = c.windows7 ? 1 : 0;
    ASSERT_EQ(reg::SetDword(reg::Root::kLocalMachine, kVersionKey, L"CurrentMajorVersionNumber",
                            c.windows7 ? 6 : 10), 0u);
    ASSERT_EQ(reg::SetDword(reg::Root::kLocalMachine, kVersionKey, L"CurrentMinorVersionNumber", minor), 0u);
    g_probe.cpu_vt_supported = c.cpu_vt_supported;
    g_probe.driver_calls = 0;
    // Off Windows 7, vt_state is the vt_enabled probe's 1 whatever cpu_vt_supported says. On
    // Windows 7, a cpu_vt_supported of 0 or -1 gives 0 without asking the driver, and 1 asks the
    // driver once and takes its 1.
    EXPECT_EQ(GetEnvInfo().vt_state, c.expected) << c.windows7 << " " << c.cpu_vt_supported;
    EXPECT_EQ(g_probe.driver_calls, c.driver_calls) << c.windows7 << " " << c.cpu_vt_supported;
  }
}

// ---- Downloader policy ----

TEST_F(UpdateQueriesTest, PolicyAnswers) {
  ServicesStandin standin(Fixtures());
  ASSERT_TRUE(standin.ok());
  standin.UseAsServiceHost();
  const struct {
    const char* what;
    std::string answer;
    bool need_update;
    const char* url_after;  // the download URL afterwards
    const char* log;        // expected log text, or "" for no log line
  } cases[] = {
      {"no update still sets the url", PolicyAnswer(0, "https://h/a.exe"), false, "https://h/a.exe", ""},
      {"update", PolicyAnswer(1, "https://h/b.exe"), true, "https://h/b.exe", ""},
      {"msg with a trailing blank",
       R"({"msg":"SUCCESS ","data":{"need_update":1,"policy_id":1,"supply_id":1,"download_url":"https://h/c"}})",
       false, "https://h/b.exe", ""},
      {"msg in lower case",
       R"({"msg":"success","data":{"need_update":1,"policy_id":1,"supply_id":1,"download_url":"https://h/c"}})",
       false, "https://h/b.exe", ""},
      {"no policy_id",
       R"({"msg":"SUCCESS","data":{"need_update":1,"supply_id":1,"download_url":"https://h/c"}})", false,
       "https://h/b.exe", "json parse fail, message: "},
      {"not json", "{\"msg\":", false, "https://h/b.exe", "json parse fail, message: "},
      {"no msg", R"({"data":{}})", false, "https://h/b.exe", "json parse fail, message: "},
      {"need_update out of range",
       R"({"msg":"SUCCESS","data":{"need_update":4294967297,"policy_id":1,"supply_id":1,"download_url":"https://h/c"}})",
       false, "https://h/b.exe", "json parse fail, message: "},
  };
  for (const auto& c : cases) {
    standin.WriteFixture("downloader_policy.json", c.answer);
    EXPECT_EQ(IsNeedSelfUpdate(), c.need_update) << c.what;
    EXPECT_EQ(SelfUpdateDownloadUrl(), c.url_after) << c.what;
    const std::string log = log_->Take();
    // With no expected line, the check is that nothing containing "fail" was logged at all.
    if (*c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ": " << log;
    } else {
      EXPECT_EQ(log.find("fail"), std::string::npos) << c.what << ": " << log;
    }
  }
}

TEST_F(UpdateQueriesTest, PolicyFallsBackToWinHttpOnEveryLibcurlFailure) {
  ServicesStandin standin(Fixtures());
  ASSERT_TRUE(standin.ok());
  standin.UseAsServiceHost();
  standin.WriteFixture("downloader_policy.json", PolicyAnswer(1, "https://h/a.exe"));
  const struct {
    const char* what;
    json fault;
  } cases[] = {
      {"status 500", {{"action", "answer"}, {"status", 500}}},
      {"status 400", {{"action", "answer"}, {"status", 400}, {"body", "{}"}}},
      {"empty body", {{"action", "answer"}, {"status", 200}, {"body", ""}}},
      {"transport error", {{"action", "drop"}, {"after_bytes", 0}}},
  };
  // Requests() returns every request since the service started, so seen marks where the current
  // case's requests begin.
  size_t seen = 0;
  for (const auto& c : cases) {
    json fault = c.fault;
    fault["path"] = kPolicyPath;
    // "times" 1 makes only the first request fail, the libcurl one. The WinHTTP request that
    // follows gets the fixture's answer, so each case adds exactly two requests with the same
    // body.
    fault["times"] = 1;
    standin.SetFaults(json::array({fault}));
    EXPECT_TRUE(IsNeedSelfUpdate()) << c.what;
    const auto requests = standin.Requests();
    ASSERT_EQ(requests.size(), seen + 2) << c.what;
    EXPECT_EQ(requests[seen].body, requests[seen + 1].body) << c.what;
    EXPECT_EQ(requests[seen + 1].path, kPolicyPath);
    seen = requests.size();
    // A failure that the WinHTTP request recovers from leaves no "fail" line in the policy query's
    // log.
    EXPECT_EQ(log_->Take().find("fail"), std::string::npos) << c.what;
  }

  // Both stacks fail: one log line with the error, then the last status.
  standin.SetFaults(json::array({{{"path", kPolicyPath}, {"action", "answer"}, {"status", 503}}}));
  // This fault has no "times", so it hits both stacks. The logged line carries error_code 0 and
  // the last status, 503.
  EXPECT_FALSE(IsNeedSelfUpdate());
  EXPECT_NE(log_->Take().find("http request fail, error_code: 0, http_code: 503"), std::string::npos);
}

// ---- Client update ----

TEST_F(UpdateQueriesTest, ClientUpdateRequestBody) {
  SetMachineRegistry();
  // The install channel 2002 goes to supply_channel, apart from the registry's ChannelId 2001 that
  // media_channel still shows.
  g_global_config->install.channel_id = 2002;
  ServicesStandin standin(Fixtures());
  ASSERT_TRUE(standin.ok());
  standin.WriteFixture("client_update.json", UpdateAnswer(json::array({Component("Peloris")})));
  standin.Expect("POST", kUpdatePath);
  standin.UseAsServiceHost();

  ASSERT_TRUE(RequestClientUpdateInfo());
  const auto requests = standin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  const json got = json::parse(body);
  ExpectSameObject(got, json{{"env_info", ExpectedEnvInfo()},
                             {"guid", VireonClient::VireonDeviceId()},
                             {"oem_type", 0},
                             {"scene", 2},
                             {"supply_channel", 2002u}},
                   "client_update");
  ExpectSameObject(got["env_info"], ExpectedEnvInfo(), "env_info");
  EXPECT_EQ(body, got.dump());
  EXPECT_EQ(body.rfind("{\"env_info\":", 0), 0u);
  // Sorted keys put supply_channel last, written as an unsigned number with no quotes.
  EXPECT_NE(body.find(",\"supply_channel\":2002}"), std::string::npos) << body;
  EXPECT_EQ(requests[0].Header("Doz-Access-Businessid"), "pc_plr");
}

TEST_F(UpdateQueriesTest, ClientUpdateAnswers) {
  ServicesStandin standin(Fixtures());
  ASSERT_TRUE(standin.ok());
  standin.UseAsServiceHost();
  json no_md5 = Component("Peloris");
  no_md5.erase("md5");
  json size_text = Component("Peloris");
  size_text["size"] = "1";
  json type_too_big = Component("Peloris");
  // A value past 32 bits is refused as a parse failure instead of being truncated into a valid
  // type.
  type_too_big["type"] = 1099511627776;  // 2^40: cut to 32 bits it reads 0
  json size_negative = Component("Peloris");
  size_negative["size"] = -1;
  json many = json::array();
  // Indexes 0 to 64 make 65 components, one more than the list may hold.
  for (int i = 0; i <= 64; ++i) many.push_back(Component("c" + std::to_string(i)));
  std::string deep = R"({"code":0,"data":{"version":"1","components":[)" +
                     Component("Peloris").dump() + R"(],"x":)";
  for (int i = 0; i < 31; ++i) deep += "[";  // 33 levels with the two objects around them
  for (int i = 0; i < 31; ++i) deep += "]";
  deep += "}}";
  const struct {
    const char* what;
    std::string answer;
    int32_t exit_code;
    const char* log;  // expected log text, or "" for none
  } cases[] = {
      {"usable", UpdateAnswer(json::array({Component("Peloris"), Component("PelorisBox")}),
                              {{"exp_id", "e1"}}), 0, ""},
      {"not json", "{\"code\":0,", 6, "json parse fail, "},
      {"no data", R"({"code":0})", 6, "json parse fail, "},
      {"component without md5", UpdateAnswer(json::array({no_md5})), 6, "json parse fail, "},
      {"components not a list", UpdateAnswer(json::object()), 6, "json parse fail, "},
      {"size as text", UpdateAnswer(json::array({size_text})), 6, "json parse fail, "},
      {"code as text", R"({"code":"0","data":{"version":"1","components":[]}})", 6, ""},
      {"no code", R"({"data":{"version":"1","components":[]}})", 6, ""},
      {"code 1", R"({"code":1,"data":{}})", 6, ""},
      {"no components", UpdateAnswer(json::array()), 6, ""},
      {"name climbing up", UpdateAnswer(json::array({Component("..")})), 6, "update info unusable"},
      {"name with a separator", UpdateAnswer(json::array({Component("a\\b")})), 6, "update info unusable"},
      {"empty name", UpdateAnswer(json::array({Component("")})), 6, "update info unusable"},
      {"http url", UpdateAnswer(json::array({Component("P", "http://cdn/c.7z")})), 6, "update info unusable"},
      {"short md5", UpdateAnswer(json::array({Component("P", "https://c/c.7z", "abc")})), 6,
       "update info unusable"},
      {"type out of range", UpdateAnswer(json::array({type_too_big})), 6, "json parse fail, "},
      {"negative size", UpdateAnswer(json::array({size_negative})), 6, "json parse fail, "},
      {"names equal but for case",
       UpdateAnswer(json::array({Component("Peloris"), Component("PELORIS")})), 6,
       "update info unusable"},
      {"65 components", UpdateAnswer(many), 6, "update info unusable"},
      {"nested 33 deep", deep, 6, "json parse fail, "},
  };
  for (const auto& c : cases) {
    standin.WriteFixture("client_update.json", c.answer);
    // The exit code is global and sticky, so it is reset before each case to check that this case
    // alone set 0 or 6.
    g_global_config->SetExitCode(0);
    const auto info = RequestClientUpdateInfo();
    // An answer is returned exactly when the exit code stays 0. Refused answers set 6, some
    // logging "json parse fail" or "update info unusable", and others such as "code 1" or an empty
    // list log nothing.
    EXPECT_EQ(info.has_value(), c.exit_code == 0) << c.what;
    EXPECT_EQ(g_global_config->exit_code(), c.exit_code) << c.what;
    const std::string log = log_->Take();
    if (*c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ": " << log;
    } else {
      EXPECT_EQ(log.find("fail"), std::string::npos) << c.what << ": " << log;
      EXPECT_EQ(log.find("unusable"), std::string::npos) << c.what << ": " << log;
    }
    // Only the "usable" case gets here. Its first component, named Peloris and with type 1, is
    // expected to read as ComponentType::kClient.
    if (info) {
      EXPECT_EQ(info->version, "5.1.0.0");
      EXPECT_EQ(info->exp_id, "e1");
      ASSERT_EQ(info->components.size(), 2u);
      EXPECT_EQ(info->components[1].name, "PelorisBox");
      EXPECT_EQ(info->components[0].size, 1048576u);
      EXPECT_EQ(info->components[0].type, ComponentType::kClient);
      EXPECT_EQ(info->components[0].md5, kMd5);
    }
  }
}

TEST_F(UpdateQueriesTest, ClientUpdateFallbackAndItsResultBlock) {
  ServicesStandin standin(Fixtures());
  ASSERT_TRUE(standin.ok());
  standin.UseAsServiceHost();
  // One 500 answer on the update path: libcurl gets it, and the WinHTTP request after it gets the
  // fixture.
  const json once500 = json::array({{{"path", kUpdatePath}, {"times", 1}, {"action", "answer"}, {"status", 500}}});

  // libcurl fails, WinHTTP answers a usable list: code and details 0 and 1 cleared.
  standin.WriteFixture("client_update.json", UpdateAnswer(json::array({Component("Peloris")})));
  standin.SetFaults(once500);
  ASSERT_TRUE(RequestClientUpdateInfo());
  // The recovery clears the exit code and details 0 and 1, although the libcurl error is still
  // logged, as the next check shows.
  EXPECT_EQ(g_global_config->exit_code(), 0);
  EXPECT_EQ(g_global_config->result().detail_code_0, 0);
  EXPECT_EQ(g_global_config->result().detail_code_1, 0);
  EXPECT_NE(log_->Take().find("curl post error, httpcode 500, errorcode 0"), std::string::npos);
  auto requests = standin.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);

  // libcurl fails, WinHTTP answers an empty list: unusable.
  standin.WriteFixture("client_update.json", UpdateAnswer(json::array()));
  standin.SetFaults(once500);
  EXPECT_FALSE(RequestClientUpdateInfo());
  // The failure comes from the content, not the transport: an empty component list gives 6 even
  // though WinHTTP answered.
  EXPECT_EQ(g_global_config->exit_code(), 6);

  // Both fail with a status.
  standin.SetFaults(json::array({{{"path", kUpdatePath}, {"action", "answer"}, {"status", 502}}}));
  EXPECT_FALSE(RequestClientUpdateInfo());
  EXPECT_EQ(g_global_config->exit_code(), 1);
  // Details 0 and 2 hold the HTTP status from libcurl and from WinHTTP; details 1 and 3 hold their
  // transport errors, which are 0 when a status came back.
  EXPECT_EQ(g_global_config->result().detail_code_0, 502);
  EXPECT_EQ(g_global_config->result().detail_code_1, 0);
  EXPECT_EQ(g_global_config->result().detail_code_2, 502);
  EXPECT_EQ(g_global_config->result().detail_code_3, 0);
  std::string log = log_->Take();
  EXPECT_NE(log.find("curl post error, httpcode 502, errorcode 0"), std::string::npos) << log;
  EXPECT_NE(log.find("winhttp post error, httpcode 502, errorcode 0"), std::string::npos) << log;

  // A dead server: transport errors in details 1 and 3.
  standin.Stop();
  EXPECT_FALSE(RequestClientUpdateInfo());
  EXPECT_EQ(g_global_config->exit_code(), 1);
  EXPECT_EQ(g_global_config->result().detail_code_1, 7);  // CURLE_COULDNT_CONNECT
  EXPECT_NE(g_global_config->result().detail_code_3, 0);
  log = log_->Take();
  // No answer came: no HTTP code, but the stacks' own texts.
  EXPECT_NE(log.find("curl post error, no answer, errorcode 7, "), std::string::npos) << log;
  EXPECT_NE(log.find("winhttp post error, no answer, errorcode 12029, A connection with the "
                     "server could not be established"),
            std::string::npos)
      << log;
  // No answer came, so no status text such as a 404 may appear in place of the missing code.
  EXPECT_EQ(log.find("httpcode 404"), std::string::npos) << log;
}

// A stop reaches the request while the service keeps it waiting: it ends
// with code 102 and is not sent again through WinHTTP.
TEST_F(UpdateQueriesTest, StopEndsTheClientUpdateRequest) {
  ServicesStandin standin(Fixtures());
  ASSERT_TRUE(standin.ok());
  standin.UseAsServiceHost();
  standin.WriteFixture("client_update.json", UpdateAnswer(json::array({Component("Peloris")})));
  // The service holds the update request for 60 s, much longer than the test waits, so only the
  // stop flag can end it in time.
  standin.SetFaults(json::array({{{"path", kUpdatePath}, {"action", "stall"}, {"ms", 60000}}}));
  std::atomic<bool> stop{false};
  // info starts engaged, so the EXPECT_FALSE below shows that the request cleared it rather than
  // leaving it untouched.
  std::optional<ClientUpdateInfo> info = ClientUpdateInfo();
  std::thread request([&] { info = RequestClientUpdateInfo(&stop); });
  // Waiting until the service has seen the request makes the stop land while the request is in
  // progress, not before it starts.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !standin.Requests().empty(); }));
  stop.store(true);
  request.join();
  EXPECT_FALSE(info);
  EXPECT_EQ(g_global_config->exit_code(), kInstUserStop);
  // One request in all: a stopped request is not repeated through WinHTTP.
  EXPECT_EQ(standin.Requests().size(), 1u);
  EXPECT_NE(log_->Take().find("client update request stopped"), std::string::npos);
}

// ---- Self-update ----

class SelfUpdateTest : public UpdateQueriesTest {
 protected:
  void SetUp() override {
    UpdateQueriesTest::SetUp();
    standin_ = std::make_unique<ServicesStandin>(Fixtures(), StandinConfig{true, ""});
    ASSERT_TRUE(standin_->ok());
    standin_->UseAsServiceHost();
    // The script writes a .tmp file and then moves it to this name, so once the record exists it
    // holds every argument.
    record_ = scratch() + "/relaunch.txt";
    // The new installer: writes each argument it got on a line of its own.
    standin_->WriteFixture(std::string("files") + (kInstallerPath + 6),
                           "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record_ +
                               ".tmp' && mv '" + record_ + ".tmp' '" + record_ + "'\n");
  }
  void TearDown() override {
    standin_.reset();
    UpdateQueriesTest::TearDown();
  }
  void Policy(int need_update, const std::string& url) {
    standin_->WriteFixture("downloader_policy.json", PolicyAnswer(need_update, url));
  }
  // Waits for the relaunched installer's record.
  std::string WaitForRecord() {
    testing_support::WaitUntil([&] { return fs::exists(record_); });
    return ReadFileText(record_);
  }
  // Where the self-update's private folder lies: C:\Windows\Temp in an
  // administrator run (the new installer runs as root), else the user's Temp.
  static std::wstring UpdateTemp() {
    // The choice depends on whether this run is an administrator run; TempHost turns the same
    // folder into a host path for the file-system checks.
    return platform::IsAdministrator()
               ? platform::GetKnownFolder(platform::KnownFolder::kWindows) + L"\\Temp"
               : platform::GetKnownFolder(platform::KnownFolder::kTemp);
  }
  std::string TempHost() const {
    return *platform::ToHostPath(UpdateTemp());
  }

  std::unique_ptr<ServicesStandin> standin_;
  std::string record_;
};

TEST_F(SelfUpdateTest, NoUpdateDownloadsNothing) {
  // "{{base_url}}" is the service's placeholder for its own address. FailedDownloadOrPlainUrl
  // spells out an http address when a URL must fail the https check.
  Policy(0, "{{base_url}}/files/PelorisInstaller.exe");
  // Only the policy POST is expected here, so a GET of the installer would be a request the
  // service does not expect.
  standin_->Expect("POST", kPolicyPath);
  EXPECT_FALSE(IsNeedSelfUpdate());
}

TEST_F(SelfUpdateTest, DownloadsIntoAPrivateFolderAndRelaunchesWithTheSameOptions) {
  Policy(1, "{{base_url}}/files/PelorisInstaller.exe");
  standin_->Expect("POST", kPolicyPath);
  standin_->Expect("GET", kInstallerPath);
  // A link planted where the private folder belongs is not followed.
  const std::string elsewhere = scratch() + "/elsewhere";
  fs::create_directories(elsewhere);
  // A link to another folder sits at the private folder's name before the update runs; the lstat
  // and is_empty checks below show it was not followed.
  fs::create_directory_symlink(elsewhere, TempHost() + "/peloris_self_update");

  ASSERT_TRUE(IsNeedSelfUpdate());
  ASSERT_TRUE(Update());
  const std::wstring path = UpdatedInstallerPath();
  const std::wstring folder = UpdateTemp() + L"\\peloris_self_update\\";
  ASSERT_EQ(path.rfind(folder, 0), 0u) << utils::WideToUtf8(path);
  const std::string name = utils::WideToUtf8(path.substr(folder.size()));
  // The name is "peloris_installer_", 18 characters, then digits, then ".exe", 4 characters;
  // anything longer than 22 characters has at least one digit.
  EXPECT_TRUE(name.rfind("peloris_installer_", 0) == 0 && name.size() > 22 &&
              name.substr(name.size() - 4) == ".exe")
      << name;
  // Worked example: for "peloris_installer_42.exe" (24 characters), substr(18, 2) is "42". The
  // round trip through to_string refuses leading zeros and signs, and n stays under 10000.
  const int n = std::stoi(name.substr(18, name.size() - 22));
  EXPECT_TRUE(n >= 0 && n < 10000 && std::to_string(n) == name.substr(18, name.size() - 22)) << name;
  struct stat st {};
  // lstat does not follow links, so this sees the folder itself: a real directory, open only to
  // its owner, replacing the planted link.
  ASSERT_EQ(lstat((TempHost() + "/peloris_self_update").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // Spaces, quotes, a trailing backslash, an empty argument and an existing
  // --disable-self-update=0 must all reach the new installer unchanged, with
  // "--disable-self-update 1" added after them.
  const std::vector<std::string> args = {
      "--install-mode", "2", "--from-source", R"({"app_id":"a b","q":"\"x\""})",
      R"(--install-dir=C:\Program Files\Quendar\)", "--disable-self-update=0", ""};
  // The relaunch takes this process's own arguments.
  std::vector<std::string> argv_text = {"PelorisInstaller.exe"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  // RunUpdatedInstaller with no argument list takes the process arguments from here, after
  // argv[0], which is why the record holds only args plus the switch.
  platform::SetProcessArgs(static_cast<int>(argv.size()), argv.data());
  ASSERT_TRUE(RunUpdatedInstaller());
  std::string expected;
  for (const std::string& a : args) expected += a + "\n";
  expected += "--disable-self-update\n1\n";
  EXPECT_EQ(WaitForRecord(), expected);
}

// Two self-updates in the same tick modulo 10000 meet at one file name: what
// an earlier one left there (of any kind) is removed before the download.
TEST_F(SelfUpdateTest, LeftoverAtTheInstallerPathIsRemoved) {
  Policy(1, "{{base_url}}/files/PelorisInstaller.exe");
  standin_->Expect("POST", kPolicyPath);
  standin_->Expect("GET", kInstallerPath);
  const std::string folder = TempHost() + "/peloris_self_update";
  ASSERT_TRUE(platform::EnsurePrivateFolder(TempHost(), "peloris_self_update"));
  // Every possible name from 0 to 9999 is taken, alternating a file and a non-empty folder, so
  // whichever number the update picks is occupied by one kind or the other.
  for (int n = 0; n < 10000; ++n) {
    const std::string leftover = folder + "/peloris_installer_" + std::to_string(n) + ".exe";
    if (n % 2) {
      WriteFileText(leftover, "old");
    } else {
      fs::create_directories(leftover + "/inside");
    }
  }
  ASSERT_TRUE(IsNeedSelfUpdate());
  ASSERT_TRUE(Update());
  const std::string host = *platform::ToHostPath(UpdatedInstallerPath());
  // The file at the path is the downloaded script, not the "old" leftover or a folder.
  EXPECT_EQ(ReadFileText(host).rfind("#!/bin/sh\n", 0), 0u);
  EXPECT_TRUE(fs::is_regular_file(host));
}

TEST_F(SelfUpdateTest, FailedDownloadOrPlainUrlGoesOnWithThisInstaller) {
  // Four policy queries, one per IsNeedSelfUpdate below. missing.exe is fetched twice, once by
  // each stack, in the 404 case.
  standin_->Expect("POST", kPolicyPath, 4);
  standin_->Expect("GET", "/files/missing.exe", 2);  // libcurl, then WinHTTP

  // A download_url that is not https is never fetched.
  Policy(1, "http://127.0.0.1:" + std::to_string(standin_->port()) + kInstallerPath);
  ASSERT_TRUE(IsNeedSelfUpdate());
  // The http URL is refused before any GET, so no request for the installer counts against the
  // expectations.
  EXPECT_FALSE(Update());
  EXPECT_NE(log_->Take().find("self update refused, download url is not https"), std::string::npos);

  // Both stacks fail.
  Policy(1, "{{base_url}}/files/missing.exe");
  ASSERT_TRUE(IsNeedSelfUpdate());
  EXPECT_FALSE(Update());
  EXPECT_NE(log_->Take().find("http download fail, error_code: 0, http_code: 404"), std::string::npos);

  // A file that is no program does not start.
  Policy(1, "{{base_url}}/files/PelorisInstaller.exe");
  // After this rewrite, three GETs follow: one in the next case, where libcurl succeeds, and two
  // in the size case, where both stacks try.
  standin_->WriteFixture(std::string("files") + (kInstallerPath + 6), "<html>not a program</html>");
  standin_->Expect("GET", kInstallerPath, 3);
  ASSERT_TRUE(IsNeedSelfUpdate());
  ASSERT_TRUE(Update());
  // The HTML text is saved as the installer but cannot be started, so the relaunch fails even with
  // an empty argument list.
  EXPECT_FALSE(RunUpdatedInstaller({}));

  // A file larger than an installer can be: both stacks refuse it, nothing stays.
  ASSERT_TRUE(IsNeedSelfUpdate());
  // The 26-byte HTML file is over the 10-byte limit, so each stack stops the download, and the
  // partial file is removed.
  EXPECT_FALSE(Update(/*max_bytes=*/10));
  EXPECT_NE(log_->Take().find("http download fail, error_code: 12184"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(*platform::ToHostPath(UpdatedInstallerPath())));
}

TEST(UpdatedInstallerParameters, KeepEveryArgumentAndAddTheSwitch) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--install-mode", "2"},
      {"a b", "quote\"inside", R"(C:\trailing\)", R"(two\\"x)", "", "tab\tx"},
  };
  for (const auto& args : cases) {
    // The round trip through SplitArguments checks the quoting on the text as a command line is
    // parsed, not on the exact characters used.
    const std::wstring text = UpdatedInstallerParameters(args);
    std::vector<std::wstring> expected;
    for (const auto& a : args) expected.push_back(utils::Utf8ToWide(a));
    expected.push_back(L"--disable-self-update");
    expected.push_back(L"1");
    EXPECT_EQ(platform::SplitArguments(text), expected) << utils::WideToUtf8(text);
  }
  // With no arguments the text is just the switch and its value, separated by one space and with
  // no quoting.
  EXPECT_EQ(UpdatedInstallerParameters({}), L"--disable-self-update 1");
}

// ---- Checks on names from outside ----

TEST(ComponentChecks, NamesUrlsAndDigests) {
  const struct {
    const char* text;
    bool name, https, md5;
  } cases[] = {
      {"Peloris", true, false, false},
      {"Peloris-5.1_x64.v2", true, false, false},
      {"", false, false, false},
      {".", false, false, false},
      {"..", false, false, false},
      {"a/b", false, false, false},
      {"a\\b", false, false, false},
      {"C:x", false, false, false},
      {"a\nb", false, false, false},
      {"https://cdn.example/c.7z", false, true, false},
      {"HTTPS://cdn.example/c.7z", false, true, false},
      {"https://", false, false, false},
      {"http://cdn.example/c.7z", false, false, false},
      {"https://cdn.example/a b", false, false, false},
      {"file:///etc/passwd", false, false, false},
      {"00112233445566778899aabbccddeeff", true, false, true},
      {"00112233445566778899AABBCCDDEEFF", true, false, true},
      {"00112233445566778899aabbccddeef", true, false, false},
      {"00112233445566778899aabbccddeeg0", true, false, false},
  };
  // Each text goes through all three checks. The two 32-digit hex strings are also plain file
  // names, while any URL fails the name check because of its slashes.
  for (const auto& c : cases) {
    EXPECT_EQ(IsPlainFileName(c.text), c.name) << c.text;
    EXPECT_EQ(IsHttpsUrl(c.text), c.https) << c.text;
    EXPECT_EQ(IsMd5Hex(c.text), c.md5) << c.text;
  }
}

}  // namespace
