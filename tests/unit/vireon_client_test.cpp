/*
 * Tests the report client: how PrepareParams builds one event's parameter map from caller
 * parameters, common parameters, getters and the SDK's own keys, how seq counts within the
 * process, and how A100 counts across processes through an ini file. It also tests that Report
 * hands each event to the transport seam. RecordingTransport takes the seam's place through
 * SetTransportForTesting, so reported events collect in memory. Before each test the fixture
 * resets the log-id state and calls InitSDK again, so each test starts from its own prefix. The
 * closing tests cover config defaults, EnsureUtf8, Utf8String and the Windows path helpers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/prefix.h"
#include "platform/text.h"
#include "report/transport_seam.h"
#include "report/utils/vireonutils.h"
#include "report/vireon_client.h"
#include "support/prefix_fixture.h"

namespace {

using Params = VireonClient::Params;

// Exposes the protected assembly of one event.
struct ClientProbe : VireonClient {
  using VireonClient::PrepareParams;
};

// A transport that keeps what it is handed.
class RecordingTransport : public Vireon::TransportSeam {
 public:
  // Report threads call this at the same time, so the vector is only touched under the mutex; the
  // result is whatever accept holds.
  bool HandOver(Vireon::PreparedEvent event) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
    return accept;
  }
  // Counts calls only; each InitSDK reaches Start and UninitSDK reaches Stop, as the init test
  // shows.
  void Start() override { ++starts; }
  void Stop() override { ++stops; }

  // Guards events only; starts and stops are plain ints, read on the test thread after the calls
  // that change them.
  std::mutex mutex;
  std::vector<Vireon::PreparedEvent> events;
  bool accept = true;
  int starts = 0;
  int stops = 0;
};

class VireonClientTest : public testing_support::PrefixTest {
 protected:
  // The seam goes in before InitSDK so that the start reaches the recording transport. The log-id
  // state is reset so that A100 is read again from this test's prefix and not carried over from an
  // earlier test.
  void SetUp() override {
    PrefixTest::SetUp();
    Vireon::SetTransportForTesting(&transport_);
    utils::ResetLogIdStateForTesting();
    VireonConfig config;
    config.app_key = "UNITTESTKEY00001";
    VireonClient::InitSDK(config);
    // Clears any getters an earlier test set, so A3, A50 and seq come from the SDK again.
    VireonClient::set_common_param_getters({});
  }
  void TearDown() override {
    // The seam is cleared before the prefix is torn down, so no later report reaches transport_
    // once the fixture is gone.
    Vireon::SetTransportForTesting(nullptr);
    PrefixTest::TearDown();
  }

  // Maps the ini path the SDK uses to a host path, so the test can read and write that file
  // directly.
  std::string IniHostPath() {
    return *platform::ToHostPath(utils::GetConfigIniPath());
  }

  RecordingTransport transport_;
};

// The caller sets event_code, A3, shared and A50, and something overrides each one: the SDK for
// event_code and A3, a copy of A3 for A50, and common params for shared; only caller_only keeps
// the caller's value.
TEST_F(VireonClientTest, PreparedMapHasTheSdkKeysInOrderOfPrecedence) {
  VireonClient::set_common_params({{"common_only", "c"}, {"shared", "from-common"}});
  const Params caller = {{"event_code", "caller"}, {"A3", "caller"}, {"shared", "from-caller"},
                         {"caller_only", "x"}, {"A50", "caller"}};
  // The event time 1700000000123 ms shows up as decimal text under both event_time and A34.
  const Params p = ClientProbe::PrepareParams("dt_imp", caller, 1700000000123);

  const std::string& id = VireonClient::VireonDeviceId();
  ASSERT_EQ(id.size(), 32u);
  const std::pair<const char*, std::string> expected[] = {
      {"event_code", "dt_imp"},      // the SDK's value replaces the caller's
      {"A3", id},                    // likewise
      {"A50", id},                   // a copy of "A3"
      {"shared", "from-common"},     // a common parameter replaces the caller's
      {"caller_only", "x"},
      {"common_only", "c"},
      {"event_time", "1700000000123"},
      {"A34", "1700000000123"},
      {"log_version", "1.1.2.3"},
      {"report_count", "0"},
      {"platform", "win"},
      {"A99", "Y"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(p.at(key), value) << key;
  // Only the length of log_id is fixed; seq and A100 depend on earlier calls in the process, so
  // only their presence is checked.
  EXPECT_EQ(p.at("log_id").size(), 36u);
  EXPECT_EQ(p.count("seq"), 1u);
  EXPECT_EQ(p.count("A100"), 1u);
}

// Getters are applied after every other source, so their values win even over the device id in A3
// and A50 and over the counter in seq. Their results also go through EnsureUtf8, which replaces
// the invalid byte in "bad".
TEST_F(VireonClientTest, GettersReplaceEverythingAndSeeEnsureUtf8) {
  VireonClient::set_common_param_getters({
      {"A3", [] { return std::string("getter-a3"); }},
      {"A50", [] { return std::string("getter-a50"); }},
      {"seq", [] { return std::string("x"); }},
      {"bad", [] { return std::string("a\xFF" "b"); }},
  });
  const Params p = ClientProbe::PrepareParams("e", {}, 1);
  EXPECT_EQ(p.at("A3"), "getter-a3");
  EXPECT_EQ(p.at("A50"), "getter-a50");
  EXPECT_EQ(p.at("seq"), "x");
  EXPECT_EQ(p.at("bad"), "a\xEF\xBF\xBD" "b");
}

TEST_F(VireonClientTest, SequenceCountsUpPerEvent) {
  // seq is not reset between tests, so only the step of one between two events is checked.
  const long long first = std::stoll(ClientProbe::PrepareParams("e", {}, 1).at("seq"));
  const long long second = std::stoll(ClientProbe::PrepareParams("e", {}, 1).at("seq"));
  EXPECT_EQ(second, first + 1);
}

// A100 is a per-machine count kept in an ini file. The section is the module's base name and the
// count sits under logid. After a reset the next value is the stored value plus one (41 becomes
// 42), and a value that does not parse restarts the count at 1.
TEST_F(VireonClientTest, FirstEventOnTheMachineCountsFromOneInTheIniFile) {
  ASSERT_FALSE(std::filesystem::exists(IniHostPath()));
  EXPECT_EQ(ClientProbe::PrepareParams("e", {}, 1).at("A100"), "1");
  EXPECT_EQ(ClientProbe::PrepareParams("e", {}, 1).at("A100"), "2");
  const std::string section = platform::WideToUtf8(utils::GetModuleBaseName());
  EXPECT_EQ(section, "unit_vireon_client_test");
  EXPECT_EQ(testing_support::ReadFileText(IniHostPath()),
            "[" + section + "]\r\nlogid=2\r\n");

  // A new process reads the file once and continues from it.
  utils::ResetLogIdStateForTesting();
  // The file is rewritten after the reset; the test expects it to be read once, on the next event.
  testing_support::WriteFileText(IniHostPath(), "[" + section + "]\r\nlogid=41\r\n");
  EXPECT_EQ(ClientProbe::PrepareParams("e", {}, 1).at("A100"), "42");
  utils::ResetLogIdStateForTesting();
  testing_support::WriteFileText(IniHostPath(), "[" + section + "]\r\nlogid=garbage\r\n");
  EXPECT_EQ(ClientProbe::PrepareParams("e", {}, 1).at("A100"), "1");
}

// App keys that could escape the folder or hold a space give an empty ini path. Counting then
// stays in memory and restarts at 1 after each reset, and no .ini file is created anywhere in the
// prefix.
TEST_F(VireonClientTest, AppKeyThatIsNoFileNameNamesNoIniFile) {
  for (const char* key : {"..\\..\\outside", "../outside", "C:\\outside", "out side"}) {
    utils::ResetLogIdStateForTesting();
    VireonConfig config;
    config.app_key = key;
    VireonClient::InitSDK(config);
    EXPECT_TRUE(utils::GetConfigIniPath().empty()) << key;
    EXPECT_EQ(ClientProbe::PrepareParams("e", {}, 1).at("A100"), "1") << key;  // counted in memory
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix()))
    EXPECT_NE(entry.path().extension(), ".ini") << entry.path();
}

// Eight threads report 200 events each, 1600 in all. If the seq values are 1600 distinct numbers
// whose range spans exactly 1599, they are consecutive, with no gaps and no repeats.
TEST_F(VireonClientTest, ConcurrentReportsGetDistinctSequenceNumbers) {
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kPerThread; ++i) VireonClient::Report("concurrent", {{"k", "v"}});
    });
  for (auto& t : threads) t.join();

  ASSERT_EQ(transport_.events.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<long long> seqs;
  for (const auto& e : transport_.events) {
    seqs.insert(std::stoll(e.params.at("seq")));
    EXPECT_EQ(e.event_code, "concurrent");
    // The event_time parameter and the event_time_ms field of the handed-over event must agree for
    // each event.
    EXPECT_EQ(e.params.at("event_time"), std::to_string(e.event_time_ms));
    EXPECT_EQ(e.priority, Vireon::kPriorityNormal);
  }
  EXPECT_EQ(seqs.size(), transport_.events.size());
  EXPECT_EQ(*seqs.rbegin() - *seqs.begin(), kThreads * kPerThread - 1);
}

// set_common_params keeps an A3 the caller gives instead of putting the device id there. Its
// values also pass through EnsureUtf8, so the invalid bytes come back as the fixed error text.
TEST_F(VireonClientTest, CommonParamsKeepAGivenA3AndOtherwiseGetTheDeviceId) {
  VireonClient::set_common_params({{"A3", "given"}});
  EXPECT_EQ(VireonClient::common_params().at("A3"), "given");
  VireonClient::set_common_params({{"A3", "again"}, {"bad", "\xC3\xC3"}});
  EXPECT_EQ(VireonClient::common_params().at("A3"), "again");
  EXPECT_EQ(VireonClient::common_params().at("bad"), "Invalid UTF-8 String");
}

// With debug set, InitSDK swaps in a fixed debug key and keeps the other fields such as db_path.
// Passing config() back in, which is the SDK's stored copy, leaves that key in place. starts
// counts the fixture's InitSDK and the two here, which makes 3; a single UninitSDK stops once.
TEST_F(VireonClientTest, InitTwiceStartsOnceAndDebugUsesTheDebugKey) {
  VireonConfig config;
  config.app_key = "RELEASEKEY000001";
  config.debug = true;
  config.db_path = "C:\\db";
  VireonClient::InitSDK(config);
  EXPECT_EQ(VireonClient::config().app_key, "TRZWPAXVNQM74629");
  EXPECT_EQ(VireonClient::config().db_path, "C:\\db");
  VireonClient::InitSDK(VireonClient::config());  // the copy itself
  EXPECT_EQ(VireonClient::config().app_key, "TRZWPAXVNQM74629");
  EXPECT_EQ(transport_.starts, 3);  // the seam is told each time; it starts once
  VireonClient::UninitSDK();
  EXPECT_EQ(transport_.stops, 1);
}

// The values a default-constructed VireonConfig carries.
TEST(VireonConfigDefaults, NewRecord) {
  const VireonConfig c;
  EXPECT_TRUE(c.app_key.empty());
  EXPECT_EQ(c.transport_type, 1);
  EXPECT_FALSE(c.debug);
  EXPECT_TRUE(c.db_path.empty());
  EXPECT_TRUE(c.use_storage);
  EXPECT_EQ(c.uninit_timeout_ms, 1000);
}

// EnsureUtf8 returns valid text unchanged and replaces bad bytes with U+FFFD only while the result
// stays within a size bound tied to the input length. Beyond that bound it returns a fixed error
// text instead.
TEST(EnsureUtf8, Table) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\x80", "\xC0\x80"},  // overlong two-byte sequences pass the check
      {"\xC1\xBF", "\xC1\xBF"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE4\xB8", "Invalid UTF-8 String"},     // cut short; two U+FFFD do not fit
      {"\xFF\xFE\xFD", "Invalid UTF-8 String"},  // does not fit 2n+2 bytes
      {"\xF5\x80\x80\x80", "Invalid UTF-8 String"},
  };
  // The input is streamed on failure so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(utils::EnsureUtf8(c.in), c.out) << c.in;
}

// Utf8String counts code points (two here) and throws invalid_argument on bad text. Its message
// differs in case from EnsureUtf8's error text and ends in a newline.
TEST(Utf8String, ThrowsOnInvalidText) {
  EXPECT_EQ(utils::Utf8String("\xE4\xB8\xAD" "a").code_points(), 2u);
  try {
    utils::Utf8String bad("\xED\xA0\x80");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid UTF-8 string\n");
  }
}

// NormalizePath turns slashes into backslashes and collapses runs of separators;
// EnsureTrailingBackslash normalises as well before it appends. The directory helpers return false
// for a path with no backslash, a bare server name, and a file name with no folder.
TEST(WindowsPaths, NormaliseAndTrailingBackslash) {
  EXPECT_EQ(utils::NormalizePath(L"C:/a//b\\\\\\c"), L"C:\\a\\b\\c");
  std::wstring p = L"C:/x";
  utils::EnsureTrailingBackslash(p);
  EXPECT_EQ(p, L"C:\\x\\");
  EXPECT_FALSE(utils::CreateDirectories(L"nobackslash"));
  EXPECT_FALSE(utils::CreateDirectories(L"\\\\server"));
  EXPECT_FALSE(utils::CreateParentDirectories(L"file.txt"));
}

}  // namespace
