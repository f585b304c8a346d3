// Handing over to the store: the URLs, the command lines the store is
// started with, the install-source readers, and the IPC message to a store
// that already runs.
#include "src/tool/launch_market.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/environment.h"
#include "platform/prefix.h"
#include "support/engine_fixture.h"
#include "support/store_standin.h"

namespace {

using nlohmann::json;
using testing_support::StoreRecord;
using Args = std::vector<std::string>;

class StoreLaunchTest : public testing_support::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    record_ = std::make_unique<StoreRecord>(scratch() + "/store.jsonl");
    const auto dir = platform::ToHostPath(Environment::Instance().GetVersionDir(ComponentType::kClient));
    ASSERT_TRUE(dir);
    testing_support::PlaceStoreStandin(*dir);
  }
  void TearDown() override {
    // The record is dropped before the base teardown, in the reverse order of SetUp.
    record_.reset();
    EngineTest::TearDown();
  }
  // Launches a marker start and returns every start up to it: a launch that
  // should have started nothing leaves only the marker.
  std::vector<json> StartsUpToMarker() {
    LaunchStoreWindowActive(777, "marker", false);
    auto starts = record_->WaitForStarts(1);
    // Starts stay in the order recorded, and the first start carrying the marker's query cuts the
    // list there. With one earlier start and then the marker, starts holds two entries and
    // resize(1) keeps only the earlier one. With no earlier start, resize(0) leaves the list
    // empty.
    for (size_t i = 0; i < starts.size(); ++i) {
      for (const auto& arg : StoreRecord::Arguments(starts[i])) {
        if (arg.find("plr_downloader_channel_id=777&report_info=marker") != std::string::npos) {
          starts.resize(i);
          return starts;
        }
      }
    }
    // Without the marker nothing is cut, so a caller that expects an empty list also fails on
    // every start seen.
    ADD_FAILURE() << "marker start not seen";
    return starts;
  }
  // Returns empty arguments on an empty record, so the caller's comparison fails instead of
  // reading past the end.
  Args OnlyStart() {
    auto starts = record_->WaitForStarts(1);
    EXPECT_EQ(starts.size(), 1u);
    return starts.empty() ? Args{} : StoreRecord::Arguments(starts[0]);
  }
  // The command line of the launch paths: --from 1002, the URL after --pseudo-protocol, and
  // --silent with an empty value whether the URL says silent=1 or silent=0.
  static Args StoreArgs(const std::string& url) {
    return {"--from", "1002", "--pseudo-protocol", url, "--silent", ""};
  }

  std::unique_ptr<StoreRecord> record_;
};

// report_info and extra_info are taken as already encoded and pass through unchanged, so %7B%7D
// stays. pkgname and apk_channel are percent-encoded, so a b becomes a%20b. The channel id prints
// as unsigned, so 4294967295 stays whole. The two booleans of CallAppAutoAdaptiveEnvUrl give
// silent and then app_pullup_type.
TEST(StoreUrls, FormatsAndEncodesOutsideValues) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {WindowActiveUrl(4294967295u, "%7B%7D", true),
       "peloris://client/windowActive?plr_downloader_channel_id=4294967295&report_info=%7B%7D&silent=1"},
      {WindowActiveUrl(2000, "", false),
       "peloris://client/windowActive?plr_downloader_channel_id=2000&report_info=&silent=0"},
      {InstallAndNoticeDownloaderUrl(7, "com.a.b", 3, "ch_1"),
       "peloris://app/installAndNoticeDownloader?plr_downloader_channel_id=7&pkgname=com.a.b&game_type=3"
       "&apk_channel=ch_1&silent=1"},
      // An apk channel from the install source cannot add parameters.
      {InstallAndNoticeDownloaderUrl(7, "com.a.b", -1, "x&silent=0#"),
       "peloris://app/installAndNoticeDownloader?plr_downloader_channel_id=7&pkgname=com.a.b&game_type=-1"
       "&apk_channel=x%26silent%3D0%23&silent=1"},
      {CallAppAutoAdaptiveEnvUrl(9, "com.a.b", 2, "%22e%22", "%7B%7D", false, true),
       "peloris://app/callAppAutoAdaptiveEnv?plr_downloader_channel_id=9&pkgname=com.a.b&game_type=2"
       "&extra_info=%22e%22&report_info=%7B%7D&silent=0&app_pullup_type=1"},
      {CallAppAutoAdaptiveEnvUrl(9, "a b", 0, "", "", true, false),
       "peloris://app/callAppAutoAdaptiveEnv?plr_downloader_channel_id=9&pkgname=a%20b&game_type=0"
       "&extra_info=&report_info=&silent=1&app_pullup_type=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The source is parsed as JSON. Object values come back re-serialized with sorted keys (b, a
// becomes a, b) and string values keep their quotes. apk_channel is returned only when it is a
// string inside extra_info. A missing key, a non-object top level or text that does not parse
// gives empty strings.
TEST_F(StoreLaunchTest, InstallSourceReaders) {
  struct Case {
    std::string source;
    std::string extra_info;
    std::string report_info;
    std::string apk_channel;
  } cases[] = {
      {"", "", "", ""},
      {R"({"report_info":{"b":1,"a":"x"},"extra_info":{"k":[1],"apk_channel":"ch9"}})",
       R"({"apk_channel":"ch9","k":[1]})", R"({"a":"x","b":1})", "ch9"},
      {R"({"extra_info":"plain","report_info":"r"})", R"("plain")", R"("r")", ""},
      {R"({"extra_info":{"apk_channel":5}})", R"({"apk_channel":5})", "", ""},
      {R"({"extra_info":{"apk_channel":"渠道"}})", R"({"apk_channel":"渠道"})", "", "渠道"},
      {R"({"other":1})", "", "", ""},
      {R"([{"extra_info":1}])", "", "", ""},
      {"not json {", "", "", ""},
  };
  for (const auto& c : cases) {
    // All cases share one fixture, so the readers must read the source again on every call.
    config().install_source = c.source;
    EXPECT_EQ(GetExtraInfo(), c.extra_info) << c.source;
    EXPECT_EQ(GetReportInfo(), c.report_info) << c.source;
    EXPECT_EQ(GetApkChannel(), c.apk_channel) << c.source;
  }
}

TEST_F(StoreLaunchTest, DirectLaunchFollowsPullupType) {
  config().install_source = R"({"report_info":{"r":1}})";
  config().install.pullup_type = 2;
  // Channel 2000 is the config's value as the fixture leaves it. report_info is the source's
  // object serialized and then percent-encoded.
  DirectlyLaunchMarket();
  EXPECT_EQ(OnlyStart(), StoreArgs("peloris://client/windowActive?plr_downloader_channel_id=2000"
                                   "&report_info=%7B%22r%22%3A1%7D&silent=1"));
}

TEST_F(StoreLaunchTest, DirectLaunchShownKeepsEmptySilentOption) {
  config().install.pullup_type = 1;
  config().install.channel_id = 31;
  DirectlyLaunchMarket();
  EXPECT_EQ(OnlyStart(),
            StoreArgs("peloris://client/windowActive?plr_downloader_channel_id=31&report_info=&silent=0"));
}

TEST_F(StoreLaunchTest, PullupTypeNoneOnlyLogs) {
  config().install.pullup_type = 0;
  DirectlyLaunchMarket();
  EXPECT_TRUE(StartsUpToMarker().empty());
  EXPECT_NE(log_capture().Take().find("NotifyMarketLaunch canceled.PullupType::kNone"), std::string::npos);
}

// In these rows silent is 1 when pullup_type is 2 or install_priority is 1. app_pullup_type is 1
// only when the config's app_pullup_type is 2. Unlike DirectlyLaunchMarket, pullup_type 0 still
// starts the store.
TEST_F(StoreLaunchTest, PullUpAppFlags) {
  struct Case {
    int pullup_type;
    int install_priority;
    int app_pullup_type;
    std::string silent;
    std::string app_pullup;
  } cases[] = {
      {1, 0, 0, "0", "0"}, {2, 0, 2, "1", "1"}, {1, 1, 1, "1", "0"}, {0, 0, 2, "0", "1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    config().install.pullup_type = c.pullup_type;
    config().install.install_priority = c.install_priority;
    config().install.app_pullup_type = c.app_pullup_type;
    config().install.app_id = "com.game.one";
    config().install.app_type = 4;
    config().install_source = R"({"extra_info":{"apk_channel":"c"},"report_info":"r"})";
    PullUpApp();
    // Starts accumulate in the one record across cases, so the count grows by one per case and
    // only the last start is compared.
    const auto starts = record_->WaitForStarts(++n);
    ASSERT_EQ(starts.size(), static_cast<size_t>(n));
    EXPECT_EQ(StoreRecord::Arguments(starts.back()),
              StoreArgs("peloris://app/callAppAutoAdaptiveEnv?plr_downloader_channel_id=2000"
                        "&pkgname=com.game.one&game_type=4"
                        "&extra_info=%7B%22apk_channel%22%3A%22c%22%7D&report_info=%22r%22&silent=" +
                        c.silent + "&app_pullup_type=" + c.app_pullup));
  }
}

// There is no --from here. --silent and its empty value are left out only for pullup_type 1; 0 and
// 2 both add them.
TEST_F(StoreLaunchTest, SendToStoreStartsStoreWhenNoneRuns) {
  const std::string url = "peloris://app/open?id=1";
  struct Case {
    int pullup_type;
    Args args;
  } cases[] = {
      {1, {"--pseudo-protocol", url}},
      {2, {"--pseudo-protocol", url, "--silent", ""}},
      {0, {"--pseudo-protocol", url, "--silent", ""}},
  };
  int n = 0;
  for (const auto& c : cases) {
    config().install.pullup_type = c.pullup_type;
    SendToStore(url);
    const auto starts = record_->WaitForStarts(++n);
    ASSERT_EQ(starts.size(), static_cast<size_t>(n));
    EXPECT_EQ(StoreRecord::Arguments(starts.back()), c.args) << c.pullup_type;
  }
}

// The URL, with its non-ASCII character, arrives unchanged as one line. The second read must time
// out, and the marker check must find no process start. So the message replaces a start instead of
// coming with one.
TEST_F(StoreLaunchTest, SendToRunningStoreIsOneIpcMessage) {
  auto store = testing_support::StartListeningStore(scratch() + "/running");
  ASSERT_TRUE(store);
  const std::string url = "peloris://app/open?id=2&x=中";
  SendToStore(url);
  const auto line = store->NextLine(10000);
  ASSERT_TRUE(line);
  const json& packet = line->at("packet");
  EXPECT_TRUE(line->at("global").get<bool>());
  EXPECT_EQ(packet.at("to"), 10001);
  EXPECT_EQ(packet.at("msg_id"), 10003);
  EXPECT_EQ(packet.at("data"), json({{"content", url}}));
  EXPECT_EQ(packet.at("handle_self_ipc"), true);
  EXPECT_FALSE(store->NextLine(300));
  EXPECT_TRUE(StartsUpToMarker().empty());
}

TEST_F(StoreLaunchTest, SendToStoreRefusesOtherUrls) {
  // The empty URL, another scheme, and peloris URLs holding a newline or the DEL character are all
  // refused. None of them starts the store.
  for (const std::string url : {"", "http://127.0.0.1/x", "peloris://a\nb", "peloris://a\x7f"}) {
    SendToStore(url);
  }
  EXPECT_TRUE(StartsUpToMarker().empty());
  EXPECT_NE(log_capture().Take().find("pseudo protocol refused"), std::string::npos);
}

}  // namespace
