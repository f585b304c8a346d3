// The install stage's plan and its registry writes, from small fixtures.
#include "src/install/install_plan.h"

#include <gtest/gtest.h>

#include "common/environment.h"
#include "platform/registry.h"
#include "src/global_config.h"
#include "src/install/install_stage.h"
#include "src/install/registration.h"
#include "support/components.h"
#include "support/prefix_fixture.h"

namespace {

using testing_support::MakeComponent;

namespace reg = platform::reg;
using reg::Root;
using Args = std::vector<std::wstring>;

// Key under HKLM (and HKCU for ClientType) where the registry tests read the product's values.
constexpr wchar_t kProduct[] = L"SOFTWARE\\Quendar\\Peloris";

TEST(InstallPlanTest, SetupArgumentsFollowCreateService) {
  // Keys in byte order; no-create-service (empty value) only when asked for.
  EXPECT_EQ(install::SetupArguments(1),
            (Args{L"--install", L"1", L"--no-create-desktop-link", L"1",
                  L"--no-create-start-menu-link", L"1"}));
  EXPECT_EQ(install::SetupArguments(0),
            (Args{L"--install", L"1", L"--no-create-desktop-link", L"1", L"--no-create-service",
                  L"", L"--no-create-start-menu-link", L"1"}));
  EXPECT_EQ(install::SetupArguments(2), install::SetupArguments(1));
}

// ClientTypeFor gives 0 only when types 2 and 3 are both present, whatever the order or duplicates
// ({3, 3, 2} → 0). Otherwise it gives 1, and the empty list also gives 1.
TEST(InstallPlanTest, ClientTypeNeedsBoxAndImage) {
  const struct {
    std::vector<int32_t> types;
    int32_t client_type;
  } cases[] = {
      {{1, 2, 3}, 0}, {{2, 3}, 0}, {{1, 2}, 1}, {{1, 3}, 1}, {{1}, 1}, {{}, 1}, {{3, 3, 2}, 0},
  };
  for (const auto& c : cases) {
    std::vector<data::Component> components;
    for (int32_t t : c.types) components.push_back(MakeComponent("c" + std::to_string(t), t));
    EXPECT_EQ(install::ClientTypeFor(components), c.client_type) << ::testing::PrintToString(c.types);
  }
}

TEST(InstallPlanTest, StepsPerComponent) {
  install::PlanInputs in;
  in.components = {MakeComponent("Peloris", 1, "AB", "u1"), MakeComponent("PelorisBox", 2, "cd", "u2")};
  in.component_dir = L"D:\\PelorisData\\Download";
  in.data_dir = L"D:\\PelorisData";
  in.create_service = 0;
  in.install_ui = 1;
  in.verify_archives = true;
  // Archive paths come from component_dir (name + ".7z"), while install folders come from data_dir
  // + "\Component\name". Setup.exe lies inside that folder.
  auto steps = install::PlanComponents(in);
  ASSERT_TRUE(steps.has_value());
  ASSERT_EQ(steps->size(), 2u);
  const auto& client = (*steps)[0];
  EXPECT_EQ(client.index, 0u);
  EXPECT_EQ(client.archive, L"D:\\PelorisData\\Download\\Peloris.7z");
  EXPECT_EQ(client.folder, L"D:\\PelorisData\\Component\\Peloris");
  EXPECT_EQ(client.setup, L"D:\\PelorisData\\Component\\Peloris\\Setup.exe");
  EXPECT_EQ(client.setup_args, install::SetupArguments(0));
  // Only the first component, of type 1, gets wait files, and the icon path is joined with forward
  // slashes.
  EXPECT_EQ(client.wait_files,
            (Args{L"D:\\PelorisData\\Component\\Peloris\\PelorisLauncher.exe",
                  L"D:\\PelorisData\\Component\\Peloris\\Uninstall.exe",
                  L"D:\\PelorisData\\Component\\Peloris\\resources/icon/apk.ico"}));
  EXPECT_TRUE(client.verify_md5);
  EXPECT_TRUE(client.delete_archive);
  const auto& box = (*steps)[1];
  EXPECT_EQ(box.index, 1u);
  EXPECT_EQ(box.component.name, "PelorisBox");
  EXPECT_TRUE(box.wait_files.empty()) << "only the client waits for files";

  // Both inputs change together here, so the test shows that delete_archive and verify_md5 turn
  // off in this combination without separating which input drives each.
  in.install_ui = 0;
  in.verify_archives = false;
  steps = install::PlanComponents(in);
  ASSERT_TRUE(steps.has_value());
  EXPECT_FALSE((*steps)[0].delete_archive) << "the installer window keeps the archives";
  EXPECT_FALSE((*steps)[0].verify_md5);
}

TEST(InstallPlanTest, InstallFolderFromTheConfigurationToRegistration) {
  const char* argv[] = {"PelorisInstaller.exe"};
  GlobalConfig config(1, argv);
  config.install_dir = L"E:\\Games\\Peloris";
  config.data_dir = L"D:\\PelorisData";
  config.component_dir = L"D:\\PelorisData\\Component";
  config.install.create_service = 0;
  config.install_ui = 1;
  config.install_action = InstallAction::kInstallOnly;
  // PlanInputsFrom copies the paths and flags. verify_archives is true for install-only and false
  // for download-and-install, as the last check shows.
  const install::PlanInputs in = install::PlanInputsFrom(config);
  EXPECT_EQ(in.install_dir, L"E:\\Games\\Peloris");
  EXPECT_EQ(in.data_dir, L"D:\\PelorisData");
  EXPECT_EQ(in.component_dir, L"D:\\PelorisData\\Component");
  EXPECT_EQ(in.create_service, 0);
  EXPECT_EQ(in.install_ui, 1);
  EXPECT_TRUE(in.verify_archives);
  EXPECT_TRUE(in.components.empty()) << "the update info gives them later";

  const install::RegistrationPlan plan = install::PlanRegistration(in);
  EXPECT_EQ(plan.install_path, L"E:\\Games\\Peloris");
  EXPECT_EQ(plan.data_path, L"D:\\PelorisData");
  // The uninstaller and launcher sit under install_dir + "\Application".
  EXPECT_EQ(plan.uninstaller, L"E:\\Games\\Peloris\\Application\\Uninstall.exe");
  EXPECT_EQ(plan.launcher, L"E:\\Games\\Peloris\\Application\\PelorisLauncher.exe");

  config.install_action = InstallAction::kDownloadAndInstall;
  EXPECT_FALSE(install::PlanInputsFrom(config).verify_archives);
}

TEST(InstallPlanTest, RefusesNamesThatLeaveTheirFolder) {
  // Names that are empty, "." or "..", contain either separator, carry a drive prefix or contain a
  // control character are refused. The whole plan fails, even though the "Peloris" component is
  // valid.
  for (const char* name : {"..", ".", "", "a\\b", "../x", "a/b", "C:x", "a\x01"}) {
    install::PlanInputs in;
    in.components = {MakeComponent("Peloris", 1), MakeComponent(name, 2)};
    in.component_dir = L"C:\\d";
    in.data_dir = L"C:\\d";
    EXPECT_FALSE(install::PlanComponents(in).has_value()) << '"' << name << '"';
  }
}

class RegistrationTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    Environment::Instance().Init(L"Peloris");
    // OemCounter keeps per-process state (see OemCounterBits), so it is reset before each test.
    install::OemCounter::ResetForTesting();
  }
  static std::optional<std::wstring> Hklm(std::wstring_view key, std::wstring_view name) {
    return reg::GetString(Root::kLocalMachine, key, name);
  }
};

// Registration plan in which only install_dir varies; data_dir is fixed.
install::RegistrationPlan PlanFor(const wchar_t* install_dir) {
  install::PlanInputs in;
  in.install_dir = install_dir;
  in.data_dir = L"D:\\PelorisData";
  return install::PlanRegistration(in);
}

TEST_F(RegistrationTest, PreAndPostRegistry) {
  EXPECT_TRUE(install::WritePreRegistry(PlanFor(L"D:\\Peloris")));
  EXPECT_EQ(Hklm(kProduct, L"InstallPath"), L"D:\\Peloris");
  EXPECT_EQ(Hklm(kProduct, L"PelorisData"), L"D:\\PelorisData");

  // Post registry writes Version and ExperimentId (even an empty one), and ClientType under both
  // HKLM and HKCU. A second call overwrites all three.
  EXPECT_TRUE(install::WritePostRegistry(0, "", "5.2.0.1"));
  EXPECT_EQ(Hklm(kProduct, L"Version"), L"5.2.0.1");
  EXPECT_EQ(Hklm(kProduct, L"ExperimentId"), L"") << "written even when empty";
  EXPECT_EQ(reg::GetQword(Root::kLocalMachine, kProduct, L"ClientType"), 0u);
  EXPECT_EQ(reg::GetQword(Root::kCurrentUser, kProduct, L"ClientType"), 0u);
  EXPECT_TRUE(install::WritePostRegistry(1, "exp-7", "5.2.0.2"));
  EXPECT_EQ(Hklm(kProduct, L"ExperimentId"), L"exp-7");
  EXPECT_EQ(reg::GetQword(Root::kCurrentUser, kProduct, L"ClientType"), 1u);
}

TEST_F(RegistrationTest, ClientRegistrationAndAutoStart) {
  // The entries name the plan's folder, whatever "InstallPath" holds.
  ASSERT_TRUE(install::WritePreRegistry(PlanFor(L"C:\\Other")));
  install::RegisterClient(PlanFor(L"D:\\Peloris"), "5.2.0.1");
  const std::wstring uninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Peloris";
  EXPECT_EQ(Hklm(uninstall, L"DisplayIcon"), L"D:\\Peloris\\Application\\Uninstall.exe");
  EXPECT_EQ(Hklm(uninstall, L"UninstallString"), L"D:\\Peloris\\Application\\Uninstall.exe");
  EXPECT_EQ(Hklm(uninstall, L"DisplayName"), L"奎达星匣");
  EXPECT_EQ(Hklm(uninstall, L"DisplayVersion"), L"5.2.0.1");
  EXPECT_EQ(Hklm(uninstall, L"Publisher"), L"奎达软件有限公司");
  EXPECT_EQ(reg::GetString(Root::kClassesRoot, L"Peloris\\shell\\open\\command", L""),
            L"\"D:\\Peloris\\Application\\PelorisLauncher.exe\" \"%1\"");
  EXPECT_EQ(reg::GetString(Root::kClassesRoot, L"Peloris", L""), L"Peloris class");

  const std::wstring settings = Environment::Instance().GetSettingsKey();
  // Any nonzero market turns both switches on, and 0 turns them off. The 1, 0, 5 order shows that
  // each call overwrites the previous value in both directions.
  for (int32_t market : {1, 0, 5}) {
    install::SetAutoStart(market);
    for (const wchar_t* name : {L"PelorisAutoStartSwitch", L"AppStoreAutoStartSwitch"})
      EXPECT_EQ(reg::GetQword(Root::kLocalMachine, settings, name), market != 0 ? 1u : 0u)
          << market;
  }
}

// Mark ORs one bit per tag into OemCounter: "plr" sets 1, so a stored 2 becomes 3 and a stored 1
// stays 1. A non-qword value counts as 0. Only the first Mark in a process counts: "vexa" then
// "plr" leaves 4. "unknown" then "plr" writes nothing at all.
TEST_F(RegistrationTest, OemCounterBits) {
  const struct {
    const char* name;
    std::function<void()> stored;  // the value before the install
    std::vector<const char*> tags;  // Mark calls, in order
    std::optional<uint64_t> after;
  } cases[] = {
      {"missing", [] {}, {"plr"}, 1},
      {"2 becomes 3", [] { reg::SetQword(Root::kLocalMachine, kProduct, L"OemCounter", 2); }, {"plr"}, 3},
      {"1 stays", [] { reg::SetQword(Root::kLocalMachine, kProduct, L"OemCounter", 1); }, {"plr"}, 1},
      {"not a qword counts as 0",
       [] { reg::SetString(Root::kLocalMachine, kProduct, L"OemCounter", L"12"); }, {"plr"}, 1},
      {"other tag", [] {}, {"roviza"}, 8},
      {"first call decides", [] {}, {"unknown", "plr"}, std::nullopt},
      {"once per process", [] {}, {"vexa", "plr"}, 4},
  };
  for (const auto& c : cases) {
    // The key tree and the per-process state are cleared for each case, so each starts with no
    // stored value.
    utils::DeleteRegKeyTree(Root::kLocalMachine, kProduct);
    install::OemCounter::ResetForTesting();
    c.stored();
    for (const char* tag : c.tags) install::OemCounter::Mark(tag);
    EXPECT_EQ(reg::GetQword(Root::kLocalMachine, kProduct, L"OemCounter"), c.after) << c.name;
  }
}

}  // namespace
