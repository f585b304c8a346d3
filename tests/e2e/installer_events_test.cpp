// The installer's analytics events end to end: the real executable against
// the services stand-in and the report host stand-in, which decodes every
// event it receives.  A silent install, a failed one, a refused second
// instance and a self-update each produce the events they must, with the
// installer's and the client's common parameters; events raised just before
// the process exits still reach the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/prefix_fixture.h"
#include "support/report_host_standin.h"
#include "support/automation_client.h"
#include "support/child_process.h"
#include "support/services_standin.h"

namespace {

using nlohmann::json;
using testing_support::BuiltProgram;
using testing_support::ReadFileText;
using Args = std::vector<std::string>;

constexpr char kThreeComponents[] = "1:Peloris:1.0.1.0 2:PelorisBox:1.0.1.0 3:Image:1.0.1.0";

class InstallerEventsE2e : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    // No display: the screen parameters take their "none" values.
    unsetenv("DISPLAY");
    host_ = std::make_unique<testing_support::ReportHostStandin>(scratch() + "/host");
    ASSERT_TRUE(host_->ok());
    host_->UseAsReportHost();
  }
  void TearDown() override {
    standin_.reset();
    host_.reset();
    for (const char* name : {"PELORIS_REPORT_HOST", "PELORIS_REPORT_PORT", "PELORIS_REPORT_PUBLIC_KEY"})
      unsetenv(name);
    PrefixTest::TearDown();
  }

  void StartServices(const std::string& components) {
    standin_ = testing_support::StartComponentServices(scratch() + "/fixtures", components);
    ASSERT_TRUE(standin_ && standin_->ok());
  }

  testing_support::ChildResult RunInstaller(Args args, bool self_update = false,
                                           std::map<std::string, std::string> env = {}) {
    env["PELORIS_PREFIX"] = prefix();
    if (standin_) {
      env["PELORIS_SERVICE_HOST"] = standin_->base_url();
      env["PELORIS_CA_FILE"] = standin_->cert_file();
    }
    Args all{"--mode", "2"};
    if (!self_update) all.insert(all.end(), {"--disable-self-update", "1"});
    all.insert(all.end(), args.begin(), args.end());
    auto result = testing_support::RunChild(BuiltProgram("PelorisInstaller.exe"), all,
                                            testing_support::WithEnv(env), std::chrono::seconds(120));
    EXPECT_FALSE(result.timed_out) << result.output;
    return result;
  }
  // Dereferences standin_, so it may be called only after StartServices.
  std::map<std::string, std::string> ServiceEnv() const {
    return {{"PELORIS_PREFIX", prefix()},
            {"PELORIS_SERVICE_HOST", standin_->base_url()},
            {"PELORIS_CA_FILE", standin_->cert_file()}};
  }

  // Waits until every code of `codes` arrived (as often as listed), at most
  // `bound`; the events received by then, in the order of their "seq".
  std::vector<json> WaitForCodes(const std::multiset<std::string>& codes,
                                 std::chrono::seconds bound = testing_support::kConditionWait) {
    // Each pass re-reads every event the host holds and counts their codes. Each distinct code
    // must appear at least as often as it is listed. For
    // {"common_action","common_action","env_status"}, that means two or more common_action events
    // and one or more env_status. Extra events never hold the wait up. Once the deadline passes,
    // the events so far are returned anyway, and the callers' size checks then fail.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<json> events;
    while (true) {
      events = host_->Events();
      std::multiset<std::string> seen;
      for (const json& e : events) seen.insert(e.value("event_code", ""));
      bool all = true;
      for (const std::string& code : std::set<std::string>(codes.begin(), codes.end()))
        all = all && seen.count(code) >= codes.count(code);
      if (all || std::chrono::steady_clock::now() > deadline) break;
      // Asks the host to wait for one event more than this pass read, bounded by 500, before the
      // codes are counted again.
      host_->WaitForEvents(events.size() + 1, "", 500);
    }
    // The events are put in the order the installer numbered them, so tests may check positions.
    // "seq" is compared as a number, so "10" sorts after "9". An event without "seq" counts as 0.
    std::sort(events.begin(), events.end(), [](const json& a, const json& b) {
      return std::stoll(a["params"].value("seq", "0")) < std::stoll(b["params"].value("seq", "0"));
    });
    return events;
  }

  // Keeps only the "params" object of each matching event, in the order the events were given.
  static std::vector<json> OfCode(const std::vector<json>& events, const std::string& code) {
    std::vector<json> out;
    for (const json& e : events)
      if (e.value("event_code", "") == code) out.push_back(e["params"]);
    return out;
  }

  // The installer's own common parameters, and the client's static and
  // volatile ones that every event carries.
  static void ExpectCommonParams(const json& p, const std::string& new_install) {
    EXPECT_EQ(p.value("appid", "<none>"), "");
    EXPECT_EQ(p.value("channel_id", ""), "2000");
    EXPECT_EQ(p.value("installer_version", ""), "1.0.0.0");
    EXPECT_EQ(p.value("new_install", ""), new_install);
    ExpectClientParams(p);
  }
  // "0.00" and "0x0" follow from SetUp removing DISPLAY. For guid and session_id, only the length
  // is checked, not the contents.
  static void ExpectClientParams(const json& p) {
    EXPECT_EQ(p.value("biz_id", ""), "Peloris");
    EXPECT_EQ(p.value("system_type", ""), "windows");
    EXPECT_EQ(p.value("region", ""), "CN");
    EXPECT_EQ(p.value("dpi", ""), "0.00");
    EXPECT_EQ(p.value("resolution", ""), "0x0");
    EXPECT_EQ(p.value("guid", "").size(), 32u);
    EXPECT_EQ(p.value("session_id", "").size(), 36u);
    EXPECT_FALSE(p.value("logic_cpu_core_number", "").empty());
    EXPECT_TRUE(p.contains("cpu_special_instruction"));
    EXPECT_TRUE(p.contains("vdi_disc_type"));
    EXPECT_EQ(p.value("security_software_type", ""), "0");
  }

  std::unique_ptr<testing_support::ReportHostStandin> host_;
  std::unique_ptr<testing_support::ServicesStandin> standin_;
};

// The two common_action events must arrive start first, then complete, by their seq. env_status is
// the machine report, and it carries only the client parameters.
TEST_F(InstallerEventsE2e, SilentInstallReportsItsStartCompletionAndTheMachine) {
  StartServices(kThreeComponents);
  const auto result = RunInstaller({"--engine-type", "1"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const auto events = WaitForCodes({"common_action", "common_action", "env_status"});

  const auto actions = OfCode(events, "common_action");
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].value("state", ""), "start");
  EXPECT_EQ(actions[1].value("state", ""), "complete");
  for (const json& p : actions) ExpectCommonParams(p, "1");
  EXPECT_TRUE(OfCode(events, "dt_error").empty());

  const auto env = OfCode(events, "env_status");
  ASSERT_EQ(env.size(), 1u);
  const json& p = env[0];
  EXPECT_EQ(p.value("source", ""), "PelorisInstaller.exe");
  for (const char* key : {"hyperv_state", "vt_state", "vt_support", "ept_state"}) {
    const std::string value = p.value(key, "<none>");
    // Each virtualisation flag takes one of three values: 1, 0 or -1.
    EXPECT_TRUE(value == "1" || value == "0" || value == "-1") << key << "=" << value;
  }
  EXPECT_TRUE(p.contains("base_board_vendor"));
  // None of the installer's own common parameters.
  for (const char* key : {"appid", "channel_id", "from_source", "new_install", "installer_version"})
    EXPECT_FALSE(p.contains(key)) << key;
  ExpectClientParams(p);
}

TEST_F(InstallerEventsE2e, FailedInstallReportsItsError) {
  StartServices(kThreeComponents);
  standin_->Stop();
  const auto result = RunInstaller({"--engine-type", "1"});
  ASSERT_EQ(result.exit_code, 1) << result.output;
  const auto events = WaitForCodes({"common_action", "dt_error"});
  const auto errors = OfCode(events, "dt_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].value("error_code", ""), "1");
  EXPECT_EQ(errors[0].value("card_id", ""), "installing_card");
  EXPECT_EQ(errors[0].value("page_id", ""), "popup_install");
  EXPECT_TRUE(errors[0].contains("duration_time"));
  ExpectCommonParams(errors[0], "1");
  const auto actions = OfCode(events, "common_action");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].value("state", ""), "start");
}

// The helper holds the installer's instance and writes `ready` once it holds it. The second run
// must then exit with 0 even though it was refused. Its dt_error with code 101 must still reach
// the host before the process ends.
TEST_F(InstallerEventsE2e, RefusedSecondInstanceReportsCode101BeforeItExits) {
  const std::string ready = scratch() + "/held";
  testing_support::ChildProcess holder(BuiltProgram("tests/helpers/hold_instance"),
                                       {"PelorisInstaller.exe", ready},
                                       testing_support::WithEnv({{"PELORIS_PREFIX", prefix()}}));
  ASSERT_TRUE(holder.WaitForFile(ready, std::chrono::seconds(10)));
  const auto result = RunInstaller({"--install-action", "3"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const auto errors = OfCode(WaitForCodes({"dt_error"}), "dt_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].value("error_code", ""), "101");
}

// The policy fixture says an update is needed and points to the served file, a shell script that
// exits with 0. Self-update is left on, and two installer_update events are expected: step 0, then
// step 1, both with result 1.
TEST_F(InstallerEventsE2e, SelfUpdateReportsBothStepsBeforeItExits) {
  testing_support::StandinConfig https;
  https.https = true;
  standin_ = std::make_unique<testing_support::ServicesStandin>(scratch() + "/fixtures", https);
  ASSERT_TRUE(standin_->ok());
  standin_->WriteFixture(
      "downloader_policy.json",
      R"({"msg":"SUCCESS","data":{"need_update":1,"policy_id":1,"supply_id":1,)"
      R"("download_url":"{{base_url}}/files/PelorisInstaller.exe"}})");
  standin_->WriteFixture("files/PelorisInstaller.exe", "#!/bin/sh\nexit 0\n");
  const auto result = RunInstaller({}, /*self_update=*/true);
  ASSERT_EQ(result.exit_code, 0) << result.output;

  const auto updates = OfCode(WaitForCodes({"installer_update", "installer_update"}), "installer_update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].value("update_step", ""), "0");
  EXPECT_EQ(updates[0].value("result", ""), "1");
  EXPECT_EQ(updates[1].value("update_step", ""), "1");
  EXPECT_EQ(updates[1].value("result", ""), "1");
  ExpectCommonParams(updates[1], "1");
}

// A windowed install (headless, clicked over the automation socket): the
// start card's impressions, the agreement and install clicks with the
// window's own keys, the installing card's end with its result.
TEST_F(InstallerEventsE2e, WindowedInstallReportsCardsAndClicks) {
  // The window runs headless and is driven over the automation directory. The install button
  // counts as ready only once the dump shows it enabled after the agreement click.
  StartServices(kThreeComponents);
  testing_support::AutomationDir automation(scratch() + "/automation");
  testing_support::ChildOptions options;
  options.env = ServiceEnv();
  options.env["PELORIS_WINDOW_HEADLESS"] = "1";
  options.env["PELORIS_AUTOMATION_DIR"] = automation.path();
  testing_support::ChildProcess installer(BuiltProgram("PelorisInstaller.exe"),
                                          {"--disable-self-update", "1", "--mode", "0"}, options);
  ASSERT_TRUE(installer.started());
  testing_support::AutomationClient client(automation.path(), installer.pid());
  ASSERT_TRUE(client.WaitForWindow("peloris_install", 30000));
  ASSERT_TRUE(client.Click("peloris_install", "authorize_option"));
  ASSERT_TRUE(client.WaitForWindow("peloris_install", 30000, [](const json& d) {
    const json* button = testing_support::AutomationClient::Control(d, "install_btn");
    return button && button->value("enabled", false);
  }));
  ASSERT_TRUE(client.Click("peloris_install", "install_btn"));
  EXPECT_EQ(installer.Wait(std::chrono::seconds(120)), 0) << installer.output();

  // Two dt_clck events are expected, for the agreement and the install button. The impressions and
  // ends are checked below only for the cards named there.
  const auto events = WaitForCodes({"dt_imp", "dt_clck", "dt_clck", "dt_imp_end", "env_status"});
  std::vector<std::string> start_elements;
  for (const json& p : OfCode(events, "dt_imp")) {
    EXPECT_EQ(p.value("page_id", ""), "popup_install");
    ExpectCommonParams(p, "1");
    if (p.value("card_id", "") != "install_start_card") continue;
    start_elements.push_back(p.value("element_id", ""));
    // Among the start card's impressions, only authorize_option carries the "setup" key.
    EXPECT_EQ(p.contains("setup"), p.value("element_id", "") == "authorize_option");
  }
  // Both the order and the set of the start card's impressions are fixed, as sorted by seq.
  EXPECT_EQ(start_elements, (std::vector<std::string>{"close_btn", "mini_btn", "install_btn", "authorize_option",
                                                      "terms_label", "expand_btn"}));
  std::vector<json> install_clicks;
  for (const json& p : OfCode(events, "dt_clck"))
    if (p.value("element_id", "") == "install_btn") install_clicks.push_back(p);
  ASSERT_EQ(install_clicks.size(), 1u);
  // The install click reports both setup options as "enable", since the test never changes them.
  EXPECT_EQ(install_clicks[0].value("setup_create_start_menu_link", ""), "enable");
  EXPECT_EQ(install_clicks[0].value("setup_auto_start_market", ""), "enable");
  bool installing_end = false;
  for (const json& p : OfCode(events, "dt_imp_end")) {
    if (p.value("card_id", "") != "installing_card") continue;
    installing_end = true;
    EXPECT_EQ(p.value("error_code", ""), "0");
    EXPECT_TRUE(p.contains("duration_time"));
  }
  EXPECT_TRUE(installing_end);
}

// A confirmed quit, wherever it comes: the close click, the quit box's
// impressions, its confirm click, their ends, and then the end of the card
// the window showed, in that order.
TEST_F(InstallerEventsE2e, ConfirmedQuitReportsTheBoxThenTheCardsEnd) {
  using Triple = std::tuple<std::string, std::string, std::string>;  // code, card, element
  // The quit box's three controls as (code, card, element) triples, in the order the box reports
  // them, for a given event code.
  const auto box = [](const std::string& code) {
    std::vector<Triple> out;
    for (const char* e : {"close_btn", "confirm_btn", "cancel_btn"}) out.emplace_back(code, "quit_install_card", e);
    return out;
  };
  // One confirmed-quit scenario per row. The scenarios differ in the window, the card shown at the
  // close click, and what the card's end events and the exit code must be.
  struct Row {
    const char* name;
    Args args;
    // Faults of the services stand-in for the component downloads; null: none.
    json faults;
    // The window's state before the close click.
    std::function<bool(const json& dump)> ready;
    const char* window;
    std::string page;
    std::string card;
    std::vector<std::string> card_elements;
    std::string error_code;  // of the card's end impressions; "" none
    bool legacy;             // the card's end impressions carry "legacy" "0"
    int exit_code;
  };
  const auto label_has = [](const char* text) {
    return [text](const json& d) {
      return testing_support::AutomationClient::Text(d, "installing_precent_label").find(text) != std::string::npos;
    };
  };
  const std::vector<std::string> start{"close_btn", "mini_btn", "install_btn", "authorize_option", "terms_label",
                                       "expand_btn"};
  const std::vector<std::string> installing{"close_btn", "mini_btn", "feedback_icon", "feedback_label"};
  // The failed download row ends with error_code "2" and exit code 2. The stalled download row
  // ends with "102", and so do both start-card rows, which report exit code 102.
  const Row rows[] = {
      {"start card before the install", {"--mode", "0"}, nullptr, nullptr, "peloris_install", "popup_install",
       "install_start_card", start, "", true, 102},
      {"installing card after a failed download", {"--mode", "1"},
       json::array({{{"path", "/files/*"}, {"action", "answer"}, {"status", 404}}}), label_has("网络下载失败"),
       "peloris_install", "popup_install", "installing_card", installing, "2", false, 2},
      {"installing card during the download", {"--mode", "1"},
       json::array({{{"path", "/files/*"}, {"action", "stall"}, {"after_bytes", 64}, {"ms", 120000}}}),
       label_has("正在下载"), "peloris_install", "popup_install", "installing_card", installing, "102", false, 102},
      {"SDK window's start card", {"--mode", "0", "--install-ui", "1"}, nullptr, nullptr, "peloris_install_sdk",
       "popup_sdk_install", "install_start_card", {"confirm_btn", "cancel_btn", "authorize_option", "terms_label"},
       "", true, 102},
  };
  // Numbers each row's host folder. Replacing host_ destroys the previous row's host, so events
  // never mix between rows.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A host of the row's own.
    host_ = std::make_unique<testing_support::ReportHostStandin>(scratch() + "/host" + std::to_string(++n));
    ASSERT_TRUE(host_->ok());
    host_->UseAsReportHost();
    StartServices("1:Peloris:1.0.1.0");
    if (!row.faults.is_null()) standin_->SetFaults(row.faults);
    // The same path is reused on each pass. The previous row's directory object goes out of scope
    // at the end of its iteration.
    testing_support::AutomationDir automation(scratch() + "/automation");
    testing_support::ChildOptions options;
    options.env = ServiceEnv();
    options.env["PELORIS_WINDOW_HEADLESS"] = "1";
    options.env["PELORIS_AUTOMATION_DIR"] = automation.path();
    Args args{"--disable-self-update", "1"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    testing_support::ChildProcess installer(BuiltProgram("PelorisInstaller.exe"), args, options);
    ASSERT_TRUE(installer.started());
    testing_support::AutomationClient client(automation.path(), installer.pid());
    // A null `ready` leaves WaitForWindow without a condition for the start-card rows.
    ASSERT_TRUE(client.WaitForWindow(row.window, 30000, row.ready)) << installer.output();
    ASSERT_TRUE(client.Click(row.window, "close_btn"));
    ASSERT_TRUE(client.WaitForWindow("peloris_install_messagebox", 30000));
    ASSERT_TRUE(client.Click("peloris_install_messagebox", "confirm_btn"));
    EXPECT_EQ(installer.Wait(std::chrono::seconds(60)), row.exit_code) << installer.output();

    // Builds the sequence expected after the close click: the click on the row's card, then three
    // box impressions, the confirm click, three box ends, and last the card's own element ends.
    // The start row gives 1 + 3 + 1 + 3 + 6 = 14 triples.
    std::vector<Triple> expected{{"dt_clck", row.card, "close_btn"}};
    for (const Triple& t : box("dt_imp")) expected.push_back(t);
    expected.emplace_back("dt_clck", "quit_install_card", "confirm_btn");
    for (const Triple& t : box("dt_imp_end")) expected.push_back(t);
    for (const std::string& e : row.card_elements) expected.emplace_back("dt_imp_end", row.card, e);
    // For the start row, this gives dt_clck twice, dt_imp three times and dt_imp_end nine times.
    // WaitForCodes then waits for that many of each.
    std::multiset<std::string> codes;
    for (const Triple& t : expected) codes.insert(std::get<0>(t));
    // The rows' waits together stay within the case's time-out.
    const auto events = WaitForCodes(codes, std::chrono::seconds(40));
    // Events before the close click, such as the card's own impressions, are skipped by starting
    // at the first close_btn click.
    auto first = std::find_if(events.begin(), events.end(), [&](const json& e) {
      return e.value("event_code", "") == "dt_clck" && e["params"].value("element_id", "") == "close_btn";
    });
    ASSERT_NE(first, events.end());
    std::vector<Triple> seen;
    for (auto it = first; it != events.end(); ++it) {
      // Only the windows' events: start-up's "env_status" may come at any time.
      if (!codes.count((*it).value("event_code", ""))) continue;
      const json& p = (*it)["params"];
      seen.emplace_back((*it).value("event_code", ""), p.value("card_id", ""), p.value("element_id", ""));
      EXPECT_EQ(p.value("page_id", ""), row.page) << it->dump();
      const bool card_end = std::get<0>(seen.back()) == "dt_imp_end" && std::get<1>(seen.back()) == row.card;
      const bool confirm = std::get<2>(seen.back()) == "confirm_btn" && std::get<0>(seen.back()) == "dt_clck";
      // duration_time appears only on the confirm click and on the installing card's end events.
      // It never appears on the start card's ends or on the box's impressions.
      EXPECT_EQ(p.contains("duration_time"), confirm || (card_end && row.card == "installing_card")) << it->dump();
      if (card_end) {
        // When the row gives no error code, the card's end events must not carry the key at all.
        EXPECT_EQ(p.value("error_code", "<none>"), row.error_code.empty() ? "<none>" : row.error_code)
            << it->dump();
        if (row.legacy) {
          EXPECT_EQ(p.value("legacy", ""), "0") << it->dump();
        }
      }
    }
    // The events must match exactly, in kind, card, element and order.
    EXPECT_EQ(seen, expected);
    standin_.reset();
  }
}

}  // namespace
