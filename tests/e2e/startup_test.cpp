// The installer's start-up and shut-down as a whole process: a run in a
// fresh prefix writes its log between the two banners and exits with its
// code; a second installer of the same prefix backs off.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "platform/firewall.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"
#include "support/services_standin.h"

namespace {

using testing_support::BuiltProgram;
using testing_support::ReadFileText;

class StartupTest : public testing_support::PrefixTest {
 protected:
  std::string TempDir() const {
    return prefix() + "/drive_c/users/" + platform::GetDesktopUser().name + "/Temp/Quendar/Peloris";
  }
  // A run that goes ahead clears the install-resources folder at start; a
  // refused one leaves it.
  std::string PlantResourceMarker() const {
    const std::string dir = TempDir() + "/install-resources";
    std::filesystem::create_directories(dir);
    testing_support::WriteFileText(dir + "/marker", "x");
    return dir + "/marker";
  }
  // The runs here are about start-up and shut-down: they pass an install
  // action that installs nothing, so the run ends at once and successfully.
  testing_support::ChildResult RunInstaller(const std::vector<std::string>& args) {
    return testing_support::RunChild(BuiltProgram("PelorisInstaller.exe"), args,
                                     testing_support::WithEnv({{"PELORIS_PREFIX", prefix()}}));
  }
};

TEST_F(StartupTest, LogsBothBannersAndCommandLine) {
  auto result = RunInstaller({"--mode", "2", "--disable-self-update", "1", "--install-action", "3"});
  ASSERT_FALSE(result.timed_out) << result.output;
  EXPECT_EQ(result.exit_code, 0) << result.output;

  const std::string log = ReadFileText(InstallLogPath());
  const std::string rule(65, '=');
  const std::string stamp = R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";
  EXPECT_TRUE(std::regex_search(log, std::regex("^\n\n" + rule + "\n" + stamp + " log start\n")))
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(stamp + R"(\[\d+\.\d+\]\[Initialize\]: \[cmd\]: .*PelorisInstaller\.exe --mode 2 --disable-self-update 1 --install-action 3\n)")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(stamp + " log end\n" + rule + "\n$"))) << log;

  // The named objects the run kept until its end went with it.
  std::string left;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    for (const std::string& own : {"pel-" + platform::PrefixHash(), "sem.pel-" + platform::PrefixHash()})
      if (name.compare(0, own.size(), own) == 0) left += name + "\n";
  }
  EXPECT_EQ(left, "");
}

TEST_F(StartupTest, SecondInstanceBacksOffWithExitZero) {
  const std::string ready = scratch() + "/held";
  testing_support::ChildProcess holder(BuiltProgram("tests/helpers/hold_instance"),
                                       {"PelorisInstaller.exe", ready},
                                       testing_support::WithEnv({{"PELORIS_PREFIX", prefix()}}));
  ASSERT_TRUE(holder.WaitForFile(ready, std::chrono::seconds(10)));

  const std::string marker = PlantResourceMarker();
  auto result = RunInstaller({"--mode", "2", "--disable-self-update", "1", "--install-action", "3"});
  ASSERT_FALSE(result.timed_out) << result.output;
  EXPECT_TRUE(std::filesystem::exists(marker));
  // The refusal reaches only the analytics event; the process exits with 0.
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const std::string log = ReadFileText(InstallLogPath());
  EXPECT_NE(log.find(" log end\n"), std::string::npos) << log;

  // Once the holder is gone the name is free again and a run goes ahead.
  holder.Kill(SIGKILL);
  result = RunInstaller({"--mode", "2", "--disable-self-update", "1", "--install-action", "3"});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A refused second instance must not change the install that runs: not its
// registry marks (channel, client type, install source), not the firewall
// rule it added, and not at shut-down either.
TEST_F(StartupTest, RefusedInstanceLeavesTheRunningInstallAlone) {
  namespace reg = platform::reg;
  namespace fw = platform::firewall;
  const std::wstring product_key = L"SOFTWARE\\Quendar\\Peloris";
  const std::string ready = scratch() + "/held";
  testing_support::ChildProcess holder(BuiltProgram("tests/helpers/hold_instance"),
                                       {"PelorisInstaller.exe", ready},
                                       testing_support::WithEnv({{"PELORIS_PREFIX", prefix()}}));
  ASSERT_TRUE(holder.WaitForFile(ready, std::chrono::seconds(10)));
  // What the running installer (channel 2000) wrote at its start.
  ASSERT_EQ(reg::SetQword(reg::Root::kLocalMachine, product_key, L"ChannelId", 2000), 0u);
  fw::NewRule rule;
  rule.id = L"{RUNNING}";
  rule.name = L"Peloris Installer";
  rule.application_name = L"C:\\Running\\PelorisInstaller.exe";
  rule.enabled = true;
  ASSERT_EQ(fw::AddRule(rule), 0u);

  auto result = RunInstaller({"--mode", "2", "--force-channel", "3000", "--install-action", "3"});
  ASSERT_FALSE(result.timed_out) << result.output;
  EXPECT_EQ(result.exit_code, 0) << result.output;

  EXPECT_EQ(reg::GetQword(reg::Root::kLocalMachine, product_key, L"ChannelId"),
            std::optional<uint64_t>(2000));
  EXPECT_EQ(reg::GetQword(reg::Root::kLocalMachine, product_key, L"ClientType"), std::nullopt);
  EXPECT_EQ(reg::GetString(reg::Root::kLocalMachine, product_key, L"InstallSource"), std::nullopt);
  fw::Rule kept;
  ASSERT_EQ(fw::FindRule(L"Peloris Installer", &kept), 0u) << "the rule was removed";
  std::wstring path;
  EXPECT_EQ(kept.GetApplicationName(&path), 0u);
  EXPECT_EQ(path, L"C:\\Running\\PelorisInstaller.exe");
  // The refusal itself is unchanged: logged start-up, a closed log.
  const std::string log = ReadFileText(InstallLogPath());
  EXPECT_NE(log.find("[ForceChannel][Origin]:2000 [Force]: 3000"), std::string::npos) << log;
  EXPECT_NE(log.find(" log end\n"), std::string::npos) << log;
}

// Start-up asks the downloader-policy service; told to update, it fetches
// the new installer over verified https, starts it with its own options plus
// --disable-self-update 1, and bows out with exit code 0.
TEST_F(StartupTest, SelfUpdateRelaunchesTheNewInstallerAndExits) {
  testing_support::StandinConfig https;
  https.https = true;
  testing_support::ServicesStandin standin(scratch() + "/fixtures", https);
  ASSERT_TRUE(standin.ok());
  const std::string record = scratch() + "/relaunched.txt";
  standin.WriteFixture(
      "downloader_policy.json",
      R"({"msg":"SUCCESS","data":{"need_update":1,"policy_id":1,"supply_id":1,)"
      R"("download_url":"{{base_url}}/files/PelorisInstaller.exe"}})");
  standin.WriteFixture("files/PelorisInstaller.exe",
                       "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + ".tmp' && mv '" + record +
                           ".tmp' '" + record + "'\n");
  standin.Expect("POST", "/pc_plr/pcplr_get_downloader_policy");
  standin.Expect("GET", "/files/PelorisInstaller.exe");

  auto result = testing_support::RunChild(
      BuiltProgram("PelorisInstaller.exe"), {"--mode", "2", "--channel-unknown", "x"},
      testing_support::WithEnv({{"PELORIS_PREFIX", prefix()},
                                {"PELORIS_SERVICE_HOST", standin.base_url()},
                                {"PELORIS_CA_FILE", standin.cert_file()}}));
  ASSERT_FALSE(result.timed_out) << result.output;
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(ReadFileText(InstallLogPath()).find("[Initialize]: self update, exit...\n"), std::string::npos);

  testing_support::WaitUntil([&] { return std::filesystem::exists(record); });
  EXPECT_EQ(ReadFileText(record), "--mode\n2\n--channel-unknown\nx\n--disable-self-update\n1\n");
}

}  // namespace
