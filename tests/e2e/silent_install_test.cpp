// Whole silent installs: the built installer in a fresh prefix against the
// services stand-in on 127.0.0.1 serving the fixture builder's components,
// with the IPC peer listening for the install-state broadcast and the store
// client stand-in recording how it was started.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/environment.h"
#include "platform/firewall.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "support/child_process.h"
#include "support/ipc_peer.h"
#include "support/lnk_reader.h"
#include "support/prefix_fixture.h"
#include "support/registered_client.h"
#include "support/services_standin.h"
#include "support/store_standin.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::reg;
using nlohmann::json;
using reg::Root;
using testing_support::BuiltProgram;
using testing_support::IpcPeer;
using testing_support::ReadFileText;
using testing_support::StoreRecord;
using Args = std::vector<std::string>;

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Quendar\\Peloris";
constexpr char kLinkName[] = "奎达星匣.lnk";
constexpr char kThreeComponents[] = "1:Peloris:1.0.1.0 2:PelorisBox:1.0.1.0 3:Image:1.0.1.0";

class SilentInstallE2e : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    Environment::Instance().Init(L"Peloris");
    record_ = std::make_unique<StoreRecord>(scratch() + "/store.jsonl");
    setup_record_ = scratch() + "/setup.txt";
  }
  void TearDown() override {
    peer_.reset();
    standin_.reset();
    record_.reset();
    PrefixTest::TearDown();
  }

  // Builds the components ("TYPE:NAME:VERSION[:EXIT]", blank-separated)
  // into the stand-in's fixture folder and starts the stand-in (https).
  void StartServices(const std::string& components) {
    standin_ = testing_support::StartComponentServices(scratch() + "/fixtures", components);
    ASSERT_TRUE(standin_ && standin_->ok());
  }
  // The SDK peer, listening for the broadcast in both name spaces.
  void ListenForBroadcast() {
    peer_ = std::make_unique<IpcPeer>(Args{"--as", "20001", "--listen", "--timeout", "300000"});
    ASSERT_TRUE(peer_->WaitReady());
  }
  testing_support::ChildResult RunInstaller(Args args) {
    std::map<std::string, std::string> env{{"PELORIS_PREFIX", prefix()},
                                           {"PELORIS_SETUP_RECORD", setup_record_}};
    if (standin_) {
      env["PELORIS_SERVICE_HOST"] = standin_->base_url();
      env["PELORIS_CA_FILE"] = standin_->cert_file();
    }
    Args all{"--mode", "2", "--disable-self-update", "1"};
    all.insert(all.end(), args.begin(), args.end());
    auto result = testing_support::RunChild(BuiltProgram("PelorisInstaller.exe"), all,
                                            testing_support::WithEnv(env), std::chrono::seconds(120));
    EXPECT_FALSE(result.timed_out) << result.output;
    return result;
  }
  std::string Log() {
    return ReadFileText(InstallLogPath());
  }

  // The statuses broadcast in one name space, in order.
  std::vector<std::string> BroadcastStatuses(bool global, std::vector<json>* records = nullptr) {
    std::vector<std::string> statuses;
    if (!peer_) return statuses;
    while (auto line = peer_->NextLine(1500)) lines_.push_back(*line);
    for (const json& line : lines_) {
      if (!line.contains("packet") || line.value("global", !global) != global) continue;
      const json& packet = line["packet"];
      if (packet.value("msg_id", 0) != 80001) continue;
      EXPECT_EQ(packet.value("to", 0), 20001);
      statuses.push_back(packet["data"].value("status", "?"));
      if (records) records->push_back(packet["data"]);
    }
    return statuses;
  }
  // package name -> the row's record.
  std::map<std::string, json> InstallStateRows() {
    std::map<std::string, json> rows;
    const auto db = platform::ToHostPath(Environment::Instance().GetDbDir() + L"\\install_states.db");
    sqlite3* handle = nullptr;
    if (!db || sqlite3_open_v2(db->c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(handle);
      return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT package_name, install_state FROM install_states", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        const auto* state = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        rows[name ? name : ""] = json::parse(state ? state : "null", nullptr, false);
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return rows;
  }

  std::string Host(const std::wstring& path) { return platform::ToHostPath(path).value_or("<unmapped>"); }
  std::string DesktopLink() {
    return Host(platform::GetKnownFolder(platform::KnownFolder::kDesktop)) + "/" + kLinkName;
  }
  std::string StartMenuLink() {
    return Host(platform::GetKnownFolder(platform::KnownFolder::kCommonStartMenuPrograms)) + "/" + kLinkName;
  }
  std::optional<std::wstring> HklmString(const std::wstring& key, const std::wstring& name) {
    return reg::GetString(Root::kLocalMachine, key, name);
  }
  static Args WindowActiveStart(const std::string& silent) {
    return {"--from", "1002", "--pseudo-protocol",
            "peloris://client/windowActive?plr_downloader_channel_id=2000&report_info=&silent=" + silent,
            "--silent", ""};
  }
  // What every run that did not finish leaves: no shortcut, no store.
  // A failed run removes the product's keys.  The machine facts that the
  // start-up probes keep under the product key (and the Env key of the
  // device id and graphics caches) may be written again afterwards, since
  // those probes run beside the install.
  void ExpectProductKeysRemoved() {
    const std::set<std::wstring> probe_values = {L"HyperVState", L"VtState", L"VDIImageDiscType",
                                                 L"SecuritySoftwareType"};
    std::vector<std::pair<std::wstring, reg::Value>> values;
    reg::EnumValues(Root::kLocalMachine, kProductKey, &values);
    for (const auto& value : values) EXPECT_EQ(probe_values.count(value.first), 1u) << platform::WideToUtf8(value.first);
    std::vector<std::wstring> sub_keys;
    reg::EnumSubKeys(Root::kLocalMachine, kProductKey, &sub_keys);
    for (const auto& key : sub_keys) EXPECT_EQ(key, L"Env");
  }
  void ExpectNothingAfterFailure() {
    EXPECT_FALSE(fs::exists(fs::symlink_status(DesktopLink())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(StartMenuLink())));
    EXPECT_EQ(reg::GetQword(Root::kCurrentUser, std::wstring(kProductKey) + L"\\Mark",
                            L"pcplr.sdk.desktop_link.mark"),
              std::nullopt);
    EXPECT_TRUE(record_->WaitForStarts(1, std::chrono::milliseconds(500)).empty());
  }
  // An installed client: its version registered and its programs in place.
  void PlaceInstalledClient() {
    ASSERT_EQ(reg::SetString(Root::kLocalMachine, Environment::Instance().GetKeyPath(ComponentType::kClient),
                             L"Version", L"1.0.1.0"),
              0u);
    const std::string dir = Host(Environment::Instance().GetVersionDir(ComponentType::kClient));
    testing_support::PlaceStoreStandin(dir);
    testing_support::WriteFileText(dir + "/Peloris.exe", "#!/bin/sh\n");
  }

  std::unique_ptr<testing_support::ServicesStandin> standin_;
  std::unique_ptr<IpcPeer> peer_;
  std::unique_ptr<StoreRecord> record_;
  std::string setup_record_;
  std::vector<json> lines_;
};

TEST_F(SilentInstallE2e, InstallsThreeComponentsIntoAFreshPrefix) {
  StartServices(kThreeComponents);
  ListenForBroadcast();
  // A rule of the installer's name left by an earlier run: repaired at
  // start-up, removed at shut-down.
  ASSERT_EQ(reg::SetString(Root::kLocalMachine, platform::firewall::kRulesKey, L"{STALE}",
                           L"v2.30|Action=Allow|Active=FALSE|Dir=In|App=C:\\Old.exe|Name=Peloris Installer|"),
            0u);

  const auto result = RunInstaller({"--engine-type", "1"});
  ASSERT_EQ(result.exit_code, 0) << result.output << Log();

  // Files of the three components.
  const std::wstring install = HklmString(kProductKey, L"InstallPath").value_or(L"?");
  EXPECT_EQ(install, L"C:\\Program Files\\Quendar\\Peloris");
  const std::string app = Host(install + L"\\Application");
  for (const char* file : {"PelorisLauncher.exe", "Uninstall.exe", "1.0.1.0/PelorisStore.exe", "1.0.1.0/Peloris.exe"})
    EXPECT_TRUE(fs::is_regular_file(app + "/" + file)) << file;
  // Every component unpacked into the data folder, where its setup ran.
  for (const char* name : {"PelorisBox", "Image"}) {
    EXPECT_EQ(ReadFileText(Host(L"C:\\PelorisData\\Component\\" + platform::Utf8ToWide(name) +
                                L"\\component.txt")),
              std::string(name) + " 1.0.1.0\n");
  }
  const std::string setups = ReadFileText(setup_record_);
  EXPECT_EQ(std::count(setups.begin(), setups.end(), '\n'), 3) << setups;

  // Registry: product values, uninstall entry, URL protocol, auto-start.
  EXPECT_TRUE(testing_support::ClientRegistered(L"1.0.1.0"));
  EXPECT_TRUE(platform::firewall::ListRuleIds().empty());

  // Shortcuts, read back by another reader.
  const std::string launcher = platform::WideToUtf8(install) + "\\Application\\PelorisLauncher.exe";
  for (const auto& [path, from] : {std::pair{DesktopLink(), "2"}, std::pair{StartMenuLink(), "4"}}) {
    const auto link = testing_support::ReadLnk(path);
    ASSERT_TRUE(link) << path;
    EXPECT_EQ(link->at("Local path"), launcher);
    EXPECT_EQ(link->at("Command line arguments"),
              std::string("--from \"") + from + "\" --launch-proc-name \"PelorisStore.exe\" ");
  }
  EXPECT_EQ(reg::GetString(Root::kCurrentUser, std::wstring(kProductKey) + L"\\Env\\Values", L"LastLnk"),
            std::optional<std::wstring>(L"奎达星匣"));

  // Install states: the row and the broadcast in both name spaces.
  const auto rows = InstallStateRows();
  ASSERT_EQ(rows.count(""), 1u);
  EXPECT_EQ(rows.at("").value("status", "?"), "Installed");
  for (bool global : {true, false}) {
    auto statuses = BroadcastStatuses(global);
    ASSERT_FALSE(statuses.empty()) << global;
    EXPECT_EQ(statuses.front(), "INIT");
    EXPECT_EQ(statuses.back(), "Installed");
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Installing"), 3);
    for (const char* s : {"complete", "BeginInstall"})
      EXPECT_EQ(std::count(statuses.begin(), statuses.end(), s), 1) << s;
  }

  // The store, started once with its exact command line.
  const auto starts = record_->WaitForStarts(1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(StoreRecord::Arguments(starts[0]), WindowActiveStart("0"));
  EXPECT_EQ(fs::path(starts[0]["argv"][0].get<std::string>()), fs::path(app) / "1.0.1.0" / "PelorisStore.exe");
}

TEST_F(SilentInstallE2e, StoreLaunchOfAnInstalledClient) {
  struct Case {
    const char* what;
    Args args;
    bool store_runs;
    std::optional<std::string> message;  // 10003 content to the running store
    std::optional<Args> start;           // else no new store process
  } cases[] = {
      {"pseudo protocol, store running", {"--pseudo-protocol", "peloris://open/home?tab=1"}, true,
       "peloris://open/home?tab=1", std::nullopt},
      {"no pseudo protocol, store running", {}, true, std::nullopt, WindowActiveStart("0")},
      {"pseudo protocol, no store", {"--pseudo-protocol", "peloris://open/home"}, false, std::nullopt,
       Args{"--pseudo-protocol", "peloris://open/home"}},
      {"hidden launch", {"--pullup-type", "2"}, false, std::nullopt, WindowActiveStart("1")},
      {"no launch", {"--pullup-type", "0"}, false, std::nullopt, std::nullopt},
  };
  PlaceInstalledClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(record_->path());
    std::unique_ptr<IpcPeer> store;
    if (c.store_runs) {
      store = testing_support::StartListeningStore(scratch() + "/running");
      ASSERT_TRUE(store);
    }
    // Nothing is downloaded: no service is even asked.
    testing_support::ServicesStandin standin(scratch() + "/empty");
    ASSERT_TRUE(standin.ok());
    const auto result = RunInstaller(c.args);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_TRUE(standin.Requests().empty());
    if (store) {
      const auto line = store->NextLine(c.message ? 10000 : 1000);
      EXPECT_EQ(line.has_value(), c.message.has_value());
      if (line && c.message) {
        EXPECT_EQ((*line)["packet"]["msg_id"], 10003);
        EXPECT_EQ((*line)["packet"]["to"], 10001);
        EXPECT_EQ((*line)["packet"]["data"], json({{"content", *c.message}}));
      }
    }
    const auto starts = record_->WaitForStarts(1, std::chrono::milliseconds(c.start ? 10000 : 500));
    ASSERT_EQ(starts.size(), c.start ? 1u : 0u);
    if (c.start) {
      EXPECT_EQ(StoreRecord::Arguments(starts[0]), *c.start);
    }
    // No shortcuts for a client that was already there.
    EXPECT_FALSE(fs::exists(DesktopLink()));
  }
}

// What a run killed after the client's setup leaves behind: the client's
// version and programs in place, the install-running mark still set.  The
// next run must install again instead of taking the client as installed.
TEST_F(SilentInstallE2e, RerunAfterAKilledInstallInstallsAgain) {
  StartServices("1:Peloris:1.0.1.0 3:Image:1.0.1.0");
  PlaceInstalledClient();
  ASSERT_EQ(reg::SetDword(Root::kLocalMachine, kProductKey, L"InstallRunning", 1), 0u);
  standin_->Expect("POST", "/v3/pcplr_client_update");
  standin_->Expect("GET", "/files/Peloris.7z");
  standin_->Expect("GET", "/files/Image.7z");

  const auto result = RunInstaller({"--engine-type", "1", "--pullup-type", "0"});
  EXPECT_EQ(result.exit_code, 0) << result.output << Log();
  const std::string setups = ReadFileText(setup_record_);
  EXPECT_EQ(std::count(setups.begin(), setups.end(), '\n'), 2) << setups;
  EXPECT_EQ(InstallStateRows()[""].value("status", "?"), "Installed");
  EXPECT_EQ(reg::GetDword(Root::kLocalMachine, kProductKey, L"InstallRunning"), std::nullopt);
  EXPECT_TRUE(fs::exists(DesktopLink()));
}

TEST_F(SilentInstallE2e, FailuresEndWithTheirCodeAndBroadcast) {
  struct Case {
    const char* what;
    std::string components;
    int exit_code;
    std::string last_status;
  } cases[] = {
      {"client-update service down", kThreeComponents, 1, "error"},
      {"bad MD5", kThreeComponents, 7, "error"},
      {"a setup exits 3", "1:Peloris:1.0.1.0 2:PelorisBox:1.0.1.0:3 3:Image:1.0.1.0", 3, "InstallError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(scratch() + "/fixtures");
    StartServices(c.components);
    lines_.clear();
    ListenForBroadcast();
    if (c.exit_code == 1) standin_->Stop();
    if (c.exit_code == 7) {
      json update = json::parse(ReadFileText(standin_->fixtures() + "/client_update.json"));
      update["data"]["components"][1]["md5"] = "00000000000000000000000000000000";
      standin_->WriteFixture("client_update.json", update.dump());
    }
    const auto result = RunInstaller({"--engine-type", "1"});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.output << Log();
    const auto statuses = BroadcastStatuses(true);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), c.last_status);
    EXPECT_EQ(BroadcastStatuses(false).back(), c.last_status);
    ExpectProductKeysRemoved();
    ExpectNothingAfterFailure();
  }
}

TEST_F(SilentInstallE2e, StopFromTheStoreMidDownload) {
  StartServices(kThreeComponents);
  // The box archive stalls after a few bytes, so the download is in flight
  // when the store asks to stop.
  standin_->SetFaults(json::array({{{"action", "stall"}, {"method", "GET"}, {"path", "/files/PelorisBox.7z"},
                                    {"after_bytes", 16}, {"ms", 60000}}}));
  ListenForBroadcast();
  std::optional<testing_support::ChildResult> result;
  std::thread installer([&] { result = RunInstaller({"--engine-type", "1"}); });

  // The stand-in logs the box's GET when it arrives; from then on the box
  // download is in flight (its answer stalls), so the stop lands mid-download.
  bool downloading = false;
  for (int i = 0; i < 600 && !downloading; ++i) {
    for (const auto& r : standin_->Requests()) downloading = downloading || r.path == "/files/PelorisBox.7z";
    if (!downloading) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Stopped and joined before any check, so a failed one ends this test alone.
  EXPECT_TRUE(testing_support::SendFromStore(50002, R"({"code":2})"));
  installer.join();
  ASSERT_TRUE(downloading);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 102) << result->output << Log();
  EXPECT_NE(Log().find("[user-ctrl] stop"), std::string::npos);
  const auto statuses = BroadcastStatuses(true);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "removed");
  ExpectNothingAfterFailure();
}

TEST_F(SilentInstallE2e, DownloadOnlyThenInstallOnly) {
  StartServices(kThreeComponents);
  ListenForBroadcast();
  auto result = RunInstaller({"--engine-type", "1", "--install-action", "1", "--sdk-product", "demo"});
  ASSERT_EQ(result.exit_code, 0) << result.output << Log();
  std::vector<json> records;
  const auto statuses = BroadcastStatuses(true, &records);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "complete");
  EXPECT_EQ(records.back().value("pkgname", "?"), "com.zevududa.install.demo");
  EXPECT_EQ(InstallStateRows().count("com.zevududa.install.demo"), 1u);
  // Downloaded, nothing installed, no shortcuts.
  EXPECT_FALSE(fs::exists(setup_record_));
  EXPECT_EQ(HklmString(kProductKey, L"Version"), std::nullopt);
  EXPECT_FALSE(fs::exists(DesktopLink()));
  EXPECT_FALSE(fs::exists(StartMenuLink()));
  size_t gets = 0;
  for (const auto& r : standin_->Requests()) gets += r.method == "GET";
  EXPECT_EQ(gets, 3u);

  // Install only, for the same SDK product: the answer the first run cached
  // and its archives, nothing fetched.
  const size_t requests = standin_->Requests().size();
  result = RunInstaller({"--engine-type", "1", "--install-action", "2", "--sdk-product", "demo"});
  ASSERT_EQ(result.exit_code, 0) << result.output << Log();
  EXPECT_EQ(standin_->Requests().size(), requests);
  EXPECT_EQ(HklmString(kProductKey, L"Version"), std::optional<std::wstring>(L"1.0.1.0"));
  EXPECT_TRUE(fs::exists(DesktopLink()));
  EXPECT_TRUE(fs::exists(StartMenuLink()));
  const auto starts = record_->WaitForStarts(1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(StoreRecord::Arguments(starts[0]), WindowActiveStart("0"));
}

}  // namespace
