// Analytics events end to end: processes that report through the SDK
// (tools/vireon_report) and the report host stand-in (tools/report_host),
// which opens every request with its own decoder.  Events arrive with all
// their parameters; a dead host keeps them in the store for a later run;
// events left at shut-down go out on the next run; two processes reporting
// at once into one store lose nothing.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/prefix_fixture.h"
#include "support/report_host_standin.h"

namespace {

using testing_support::BuiltProgram;
using testing_support::ReportHostStandin;

// Each test runs the vireon_report driver as a child process against this prefix and reads the
// event store the driver leaves in drive_c/store.
class VireonReportE2E : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    // The drivers are given --db-path=C:\store, which is this directory inside the prefix.
    std::filesystem::create_directories(prefix() + "/drive_c/store");
  }
  void TearDown() override {
    for (const char* name : {"PELORIS_REPORT_HOST", "PELORIS_REPORT_PORT", "PELORIS_REPORT_PUBLIC_KEY"})
      unsetenv(name);
    PrefixTest::TearDown();
  }

  // Runs one reporting process; its exit code.
  int Report(const std::string& tag, int events, std::vector<std::string> extra = {}) {
    testing_support::ChildOptions options;
    // The log is kept so a failing assertion can print what the driver said.
    options.output_file = scratch() + "/driver.log";
    return testing_support::RunChild(Driver(), DriverArgs(tag, events, std::move(extra)), options)
        .exit_code;
  }
  // Runs a reporting process that reports nothing of its own until `count`
  // events tagged `tag` reached `host`: the stored events it sends, looked
  // at every 100 ms here.  Its exit code.
  int ReportStored(const ReportHostStandin& host, const std::string& tag, size_t count,
                   const std::string& mode = "") {
    const std::string stop = scratch() + "/stop";
    // The stop file is what ends the lingering driver. A file left from an earlier call would end
    // it at once, so it is removed first.
    std::filesystem::remove(stop);
    testing_support::ChildOptions options = testing_support::WithEnv({{"PELORIS_REPORT_LOAD_INTERVAL_MS", "100"}});
    options.output_file = scratch() + "/driver.log";
    // The driver reports no events of its own and lingers up to 60 s, so only stored events reach
    // the host.
    testing_support::ChildProcess driver(Driver(), DriverArgs("stored", 0, {"--linger-ms=60000", "--stop-file=" + stop}),
                                         options);
    auto arrived = [&] {
      size_t n = 0;
      for (const auto& e : host.Events(mode)) n += e["params"].value("tag", "") == tag;
      return n >= count;
    };
    while (driver.Running() && !arrived()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Creating the stop file ends the driver, and Wait returns its exit code.
    testing_support::WriteFileText(stop, "");
    return driver.Wait();
  }
  static std::string Driver() { return BuiltProgram("tools/vireon_report/vireon_report"); }
  static std::vector<std::string> DriverArgs(const std::string& tag, int events,
                                             std::vector<std::string> extra) {
    // Every driver shares app key E2EKEY and this db path, so every run uses the one store file
    // that Rows opens.
    std::vector<std::string> args = {"--app-key=E2EKEY", "--db-path=C:\\store",
                                     "--events=" + std::to_string(events), "--tag=" + tag,
                                     "--code=dt_e2e"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The default condition "1" counts every row. A missing store file counts as 0 rows.
  int Rows(const std::string& where = "1") {
    const std::string file = prefix() + "/drive_c/store/vy_E2EKEY_0e.db";
    if (!std::filesystem::exists(file)) return 0;
    SQLite::Database db(file);
    return db.execAndGet("SELECT COUNT(*) FROM vireon_events WHERE " + where).getInt();
  }

  // (tag, n) -> how often it arrived.
  static std::map<std::pair<std::string, std::string>, int> Arrivals(
      const std::vector<nlohmann::json>& events) {
    // A count above 1 for a (tag, n) pair means that event was delivered more than once.
    std::map<std::pair<std::string, std::string>, int> out;
    for (const auto& e : events)
      ++out[{e["params"].value("tag", ""), e["params"].value("n", "")}];
    return out;
  }
};

TEST_F(VireonReportE2E, EventsArriveDecodedWithAllTheirParameters) {
  ReportHostStandin host(scratch() + "/host");
  ASSERT_TRUE(host.ok());
  host.UseAsReportHost();
  // The first value holds =, &, | and +; the second holds non-ASCII UTF-8, which must arrive
  // unchanged.
  ASSERT_EQ(Report("A", 3, {"--param=x=a=b&c|d+e", "--param=name=\xE4\xB8\xAD\xE6\x96\x87"}), 0)
      << testing_support::ReadFileText(scratch() + "/driver.log");
  ASSERT_TRUE(host.WaitForEvents(3));
  const auto events = host.Events();
  ASSERT_EQ(events.size(), 3u);

  std::set<std::string> seq, n;
  for (const auto& e : events) {
    EXPECT_EQ(e["app_key"], "E2EKEY");
    EXPECT_EQ(e["event_code"], "dt_e2e");
    EXPECT_EQ(e["sdk_version"], "1.1.2.3");
    EXPECT_EQ(e["platform"], "win");
    EXPECT_EQ(e["version"], 2);
    EXPECT_EQ(e["header_order"],
              nlohmann::json({"sdk_platform", "encr_type", "version", "cmd", "vyr_key", "fyr_version",
                              "TYPE_COMPRESS"}));
    EXPECT_EQ(e["headers"]["encr_type"], "rsapost");
    const nlohmann::json& p = e["params"];
    // For example, "a=b&c|d+e" arrives as "a%3Db%26c%7Cd%2Be".
    EXPECT_EQ(p["x"], "a%3Db%26c%7Cd%2Be");  // values escaped, keys not
    EXPECT_EQ(p["name"], "\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_EQ(p["tag"], "A");
    EXPECT_EQ(p["event_code"], "dt_e2e");
    EXPECT_EQ(p["log_version"], "1.1.2.3");
    EXPECT_EQ(p["report_count"], "0");
    EXPECT_EQ(p["platform"], "win");
    EXPECT_EQ(p["A99"], "Y");
    EXPECT_EQ(p["log_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(p["A3"].get<std::string>().size(), 32u);
    EXPECT_EQ(p["A50"], p["A3"]);
    EXPECT_EQ(p["A34"], p["event_time"]);
    EXPECT_FALSE(p["A100"].get<std::string>().empty());
    EXPECT_EQ(std::to_string(e["event_time"].get<int64_t>()), p["event_time"]);
    seq.insert(p["seq"].get<std::string>());
    n.insert(p["n"].get<std::string>());
  }
  // Three distinct seq and n values show that three separate events arrived, not one event three
  // times.
  EXPECT_EQ(seq, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(n, (std::set<std::string>{"0", "1", "2"}));
  // An empty store shows that accepted events are deleted from it.
  EXPECT_EQ(Rows(), 0);
}

TEST_F(VireonReportE2E, RefusedEventsAreRetriedWithTheirCountAndKept) {
  // In "refuse" mode the host turns down each request. The one event is sent three times with
  // report_count 0, 1 and 2, then stays stored with count 3 and not marked running.
  ReportHostStandin host(scratch() + "/host", "refuse");
  ASSERT_TRUE(host.ok());
  host.UseAsReportHost();
  ASSERT_EQ(Report("R", 1), 0);
  ASSERT_TRUE(host.WaitForEvents(3));
  std::vector<std::string> counts;
  for (const auto& e : host.Events()) counts.push_back(e["params"]["report_count"]);
  EXPECT_EQ(counts, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(Rows("report_count = 3 AND running = 0"), 1);
}

TEST_F(VireonReportE2E, ADeadHostKeepsEventsForALaterRun) {
  {
    // Its key and port are set, then nobody listens there any more.
    ReportHostStandin gone(scratch() + "/gone");
    ASSERT_TRUE(gone.ok());
    gone.UseAsReportHost();
  }
  ASSERT_EQ(Report("dead", 4), 0);
  // All four events stay in the store.
  EXPECT_EQ(Rows(), 4);

  ReportHostStandin host(scratch() + "/host");
  ASSERT_TRUE(host.ok());
  host.UseAsReportHost();
  // The second run sends the four stored events to the live host.
  ASSERT_EQ(ReportStored(host, "dead", 4), 0);
  const auto arrivals = Arrivals(host.Events());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(arrivals.count({"dead", std::to_string(i)}), 1u) << i;
  EXPECT_EQ(Rows(), 0);
}

TEST_F(VireonReportE2E, EventsLeftAtShutDownGoOutOnTheNextRun) {
  ReportHostStandin host(scratch() + "/host", "stall");
  ASSERT_TRUE(host.ok());
  host.UseAsReportHost();
  // A stalled host never answers, and the 200 ms uninit timeout ends the driver while all three
  // events are still pending.
  ASSERT_EQ(Report("left", 3, {"--uninit-timeout-ms=200"}), 0);
  EXPECT_EQ(Rows(), 3);  // none was accepted, none was lost

  // After the switch to "accept" mode, only the events received in that mode are counted.
  host.SetMode("accept");
  ASSERT_EQ(ReportStored(host, "left", 3, "accept"), 0);
  const auto arrivals = Arrivals(host.Events("accept"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(arrivals.count({"left", std::to_string(i)}), 1u) << i;
  EXPECT_EQ(Rows(), 0);
}

TEST_F(VireonReportE2E, TwoProcessesReportingAtOnceIntoOneStoreLoseNothing) {
  ReportHostStandin host(scratch() + "/host");
  ASSERT_TRUE(host.ok());
  host.UseAsReportHost();
  constexpr int kEach = 40;
  testing_support::ChildOptions p1, p2;
  p1.output_file = scratch() + "/p1.log";
  p2.output_file = scratch() + "/p2.log";
  // Both drivers run at once on the same store. The 20 s uninit timeout gives each one time to
  // send its 40 events before it exits.
  testing_support::ChildProcess first(Driver(), DriverArgs("P1", kEach, {"--uninit-timeout-ms=20000"}), p1);
  testing_support::ChildProcess second(Driver(), DriverArgs("P2", kEach, {"--uninit-timeout-ms=20000"}), p2);
  ASSERT_EQ(first.Wait(), 0) << first.output();
  ASSERT_EQ(second.Wait(), 0) << second.output();

  ASSERT_TRUE(host.WaitForEvents(2 * kEach));
  const auto arrivals = Arrivals(host.Events());
  for (const char* tag : {"P1", "P2"}) {
    for (int i = 0; i < kEach; ++i) {
      const auto it = arrivals.find({tag, std::to_string(i)});
      // Each (tag, n) pair must arrive exactly once: none is lost and none is duplicated.
      EXPECT_TRUE(it != arrivals.end() && it->second == 1) << tag << " " << i;
    }
  }
  // The total of 80 also rules out any extra event outside the expected pairs.
  EXPECT_EQ(host.Events().size(), static_cast<size_t>(2 * kEach));
  EXPECT_EQ(Rows(), 0);
}

}  // namespace
