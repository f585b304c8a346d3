// The install stage over real archives (the fixture builder's components and
// hostile ones written entry by entry), the archive kit written out of the
// test's own resource CUSTOM 103, real Setup.exe scripts and the prefix's
// registry.  The engine is a recording stand-in of InstallStageHost.
#include "src/install/install_stage.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/environment.h"
#include "common/utils.h"
#include "platform/kits/archive/archive_kit.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "platform/system_programs.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "src/global_config.h"
#include "src/install/registration.h"
#include "support/archive_fixture.h"
#include "support/child_process.h"
#include "support/components.h"
#include "support/prefix_fixture.h"
#include "support/registered_client.h"

namespace {

using testing_support::MakeComponent;

namespace fs = std::filesystem;
namespace reg = platform::reg;
using install::StageResult;
using reg::Root;
using testing_support::ArchiveEntry;
using testing_support::BuiltProgram;
using testing_support::ReadFileText;

constexpr wchar_t kProduct[] = L"SOFTWARE\\Quendar\\Peloris";

// The engine as the stage sees it: records every call, keeps the result
// block, and waits for files without the five seconds of the real wait.
class RecordingHost : public install::InstallStageHost {
 public:
  void SetBeginInstall() override { events.push_back("BeginInstall"); }
  void SetInstalling(size_t index, ComponentType type) override {
    events.push_back("Installing " + std::to_string(index) + " " +
                     std::to_string(static_cast<int32_t>(type)));
  }
  void SetInstalled() override { events.push_back("Installed"); }
  bool RequestCompInfo() override {
    events.push_back("RequestCompInfo");
    return comp_info_ok;
  }
  std::vector<data::Component> Components() override { return components; }
  std::wstring UnzipToolPath() override {
    return GetTempDir(TempDirKind::kInstallResources) + L"\\7za.dll";
  }
  bool WaitForFileLanded(const std::vector<std::wstring>& paths) override {
    waits.push_back(paths);
    for (const std::wstring& p : paths) {
      if (!fs::exists(*platform::ToHostPath(p))) {
        std::wstring name = p.substr(p.find_last_of(L"\\/") + 1);
        SetResult({9, 0, 0, platform::WideToUtf8(name), ""});
        return false;
      }
    }
    return true;
  }
  void RemoveCachedUpdateInfo() override { events.push_back("RemoveCachedUpdateInfo"); }
  void SetResult(const StageResult& r) override {
    result = r;
    results.push_back(r);
    if (on_result) on_result(r);
  }
  void SetCurrentComponent(const std::string& name) override { current_component = name; }
  int32_t BadExit(std::string_view reason) override {
    events.push_back("BadExit " + std::string(reason));
    return result.code;
  }

  bool comp_info_ok = true;
  std::vector<data::Component> components;
  std::vector<std::string> events;
  std::vector<std::vector<std::wstring>> waits;
  std::vector<StageResult> results;
  StageResult result;
  std::string current_component;
  std::function<void(const StageResult&)> on_result;
};

class InstallStageTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    Environment::Instance().Init(L"Peloris");
    install::OemCounter::ResetForTesting();
    ASSERT_EQ(platform::InstallSystemPrograms(), 0u);  // reg.exe for the client's setup
    const char* argv[] = {"PelorisInstaller.exe"};
    config_ = std::make_unique<GlobalConfig>(1, argv);
    config_->install_dir = L"C:\\Program Files\\Quendar\\Peloris";
    config_->data_dir = L"C:\\PelorisData";
    config_->component_dir = L"C:\\PelorisData\\Download";
    config_->install.peloris_main_version = "2.5.0.1";
    config_->experiment_id = "exp-3";
    fs::create_directories(Host("PelorisData/Download"));
  }
  void TearDown() override {
    unsetenv("PELORIS_SETUP_TIMEOUT_SEC");
    PrefixTest::TearDown();
  }

  std::string Host(const std::string& rel) const { return prefix() + "/drive_c/" + rel; }
  std::string Archive(const std::string& name) const {
    return Host("PelorisData/Download/" + name + ".7z");
  }
  std::string Folder(const std::string& name) const {
    return Host("PelorisData/Component/" + name);
  }

  // Builds components with the fixture builder ("TYPE:NAME:VERSION[:EXIT]")
  // into the component folder and hands them to the host.
  void BuildComponents(const std::vector<std::string>& specs) {
    std::vector<std::string> args = {BuiltProgram("tools/fixture_builder/fixture_builder"), "--out",
                                      scratch() + "/fixtures", "--version", "2.5.0.1"};
    for (const std::string& s : specs) {
      args.push_back("--component");
      args.push_back(s);
    }
    const std::string program = args.front();
    args.erase(args.begin());
    ASSERT_EQ(testing_support::RunChild(program, args).exit_code, 0);
    auto answer = nlohmann::json::parse(ReadFileText(scratch() + "/fixtures/client_update.json"));
    for (const auto& c : answer["data"]["components"]) {
      const std::string name = c["name"];
      fs::copy_file(scratch() + "/fixtures/files/" + name + ".7z", Archive(name),
                    fs::copy_options::overwrite_existing);
      host_.components.push_back(MakeComponent(name, c["type"], c["md5"], "http://127.0.0.1/files/" + name + ".7z"));
    }
  }

  // A component whose archive is written entry by entry.
  void AddComponent(const std::string& name, int32_t type, const std::vector<ArchiveEntry>& entries) {
    ASSERT_TRUE(testing_support::Write7z(Archive(name), entries));
    host_.components.push_back(MakeComponent(name, type, utils::FileMd5(platform::ToWindowsPath(Archive(name))),
                                    "http://127.0.0.1/files/" + name + ".7z"));
  }

  // The stage as the engine runs it: the plan's inputs read first.
  int32_t Run() { return install::InstallStage(host_, install::PlanInputsFrom(*config_), *config_); }

  std::unique_ptr<GlobalConfig> config_;
  RecordingHost host_;
};

std::string SetupScript(int exit_code) {
  return "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/args.txt\"\nexit " +
         std::to_string(exit_code) + "\n";
}

TEST_F(InstallStageTest, GoodRunInstallsAndRegisters) {
  BuildComponents({"1:Peloris:2.5.0.1", "2:PelorisBox:1.0", "3:Image:9.0"});
  // The install folder is the one read when the run started: a later change
  // of the configuration reaches neither the registry nor the entries.
  const install::PlanInputs inputs = install::PlanInputsFrom(*config_);
  config_->install_dir = L"C:\\Later";
  ASSERT_EQ(install::InstallStage(host_, inputs, *config_), 0);
  EXPECT_EQ(host_.events,
            (std::vector<std::string>{"BeginInstall", "RequestCompInfo", "Installing 0 1",
                                      "Installing 1 2", "Installing 2 3", "RemoveCachedUpdateInfo",
                                      "Installed"}));
  EXPECT_EQ(host_.result.code, 0);
  EXPECT_EQ(host_.current_component, "");
  // The kit was written out and waited for; the client's files were waited for.
  ASSERT_GE(host_.waits.size(), 2u);
  EXPECT_EQ(host_.waits[0], (std::vector<std::wstring>{host_.UnzipToolPath()}));
  EXPECT_TRUE(fs::exists(*platform::ToHostPath(host_.UnzipToolPath())));
  EXPECT_EQ(host_.waits[1].size(), 3u);
  EXPECT_EQ(host_.waits.size(), 2u) << "only the client waits for its files";

  // Each Setup.exe got the argument vector; create-service 1 adds nothing.
  const std::string args =
      " \"--install\" \"1\" \"--no-create-desktop-link\" \"1\" \"--no-create-start-menu-link\" \"1\"\n";
  for (const char* name : {"Peloris", "PelorisBox", "Image"})
    EXPECT_EQ(ReadFileText(Folder(name) + "/setup_args.txt"), name + args) << name;
  for (const char* name : {"Peloris", "PelorisBox", "Image"})
    EXPECT_TRUE(fs::exists(Archive(name))) << "the installer window keeps the archives";

  // The client's own setup left it installed; the registry, read back from
  // the prefix.
  EXPECT_TRUE(testing_support::ClientRegistered(L"2.5.0.1"));
  EXPECT_EQ(reg::GetString(Root::kLocalMachine, kProduct, L"ExperimentId"), L"exp-3");
  EXPECT_EQ(reg::GetQword(Root::kCurrentUser, kProduct, L"ClientType"), 0u);
}

TEST_F(InstallStageTest, SdkWindowRunOptions) {
  BuildComponents({"1:Peloris:2.5.0.1", "2:PelorisBox:1.0"});
  config_->install.create_service = 0;
  config_->install.auto_start_market = 0;
  config_->install_ui = 1;
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(ReadFileText(Folder("PelorisBox") + "/setup_args.txt"),
            "PelorisBox \"--install\" \"1\" \"--no-create-desktop-link\" \"1\" "
            "\"--no-create-service\" \"\" \"--no-create-start-menu-link\" \"1\"\n");
  EXPECT_FALSE(fs::exists(Archive("Peloris")));
  EXPECT_FALSE(fs::exists(Archive("PelorisBox")));
  EXPECT_EQ(reg::GetQword(Root::kLocalMachine, kProduct, L"ClientType"), 1u);
  const std::wstring settings = Environment::Instance().GetSettingsKey();
  EXPECT_EQ(reg::GetQword(Root::kLocalMachine, settings, L"PelorisAutoStartSwitch"), 0u);
}

// Setup.exe outcomes: the code, what detail 0 and 1 hold, and the arguments
// the program received.
TEST_F(InstallStageTest, SetupOutcomes) {
  setenv("PELORIS_SETUP_TIMEOUT_SEC", "1", 1);
  const std::string hang =
      "#!/bin/sh\nsleep 300 &\necho $! > \"$(dirname \"$0\")/child.pid\"\nsleep 300\n";
  const struct {
    const char* name;
    std::vector<ArchiveEntry> entries;
    int32_t code, detail_0, detail_1;
  } cases[] = {
      {"exit0", {{ArchiveEntry::kFile, "Setup.exe", SetupScript(0), 0755}}, 0, 0, 0},
      {"exit3", {{ArchiveEntry::kFile, "Setup.exe", SetupScript(3), 0755}}, 3, 3, install::kSetupExitCode},
      {"noexec", {{ArchiveEntry::kFile, "Setup.exe", SetupScript(0), 0644}}, 0, 0, 0},
      {"hang", {{ArchiveEntry::kFile, "Setup.exe", hang, 0755}}, 3, 1460, install::kSetupTimedOut},
      {"missing", {{ArchiveEntry::kFile, "other.txt", "x", 0644}}, 3, 2, install::kSetupNotStarted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = RecordingHost();
    AddComponent(c.name, 2, c.entries);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(), c.code);
    // The hang ends at the shortened 1 s setup time-out, far inside this.
    if (c.detail_1 == install::kSetupTimedOut) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    }
    EXPECT_EQ(host_.result.code, c.code);
    EXPECT_EQ(host_.result.detail_0, c.detail_0);
    EXPECT_EQ(host_.result.detail_1, c.detail_1);
    if (c.code != 0) {
      EXPECT_EQ(host_.events.back(), "BadExit install comps fail");
      EXPECT_EQ(host_.current_component, c.name);
    }
    if (std::string(c.name).rfind("exit", 0) == 0 || std::string(c.name) == "noexec") {
      EXPECT_EQ(ReadFileText(Folder(c.name) + "/args.txt"),
                "--install|1|--no-create-desktop-link|1|--no-create-start-menu-link|1|");
    }
    if (std::string(c.name) == "hang") {
      // The whole group went: the script's background child too.
      const pid_t child = std::atoi(ReadFileText(Folder("hang") + "/child.pid").c_str());
      ASSERT_GT(child, 0);
      bool gone = false;
      for (int i = 0; i < 50 && !gone; ++i) {
        std::string stat = ReadFileText("/proc/" + std::to_string(child) + "/stat");
        gone = stat.empty() || stat.find(") Z") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_TRUE(gone);
    }
    host_.components.clear();
  }
}

// Archives that cannot be installed: three tries, code 5 with the kit's
// code, and nothing written outside the component's folder.
TEST_F(InstallStageTest, ExtractionFailures) {
  const struct {
    const char* name;
    std::function<void(const std::string& path)> make;
    int32_t kit_code;
  } cases[] = {
      {"corrupt", [](const std::string& p) { testing_support::WriteFileText(p, "7z\xBC\xAF\x27\x1C junk"); },
       AKIT_E_FORMAT},
      {"escape",
       [](const std::string& p) {
         testing_support::Write7z(p, {{ArchiveEntry::kFile, "Setup.exe", SetupScript(0), 0755},
                                      {ArchiveEntry::kFile, "..\\..\\evil.txt", "x", 0644}});
       },
       AKIT_E_UNSAFE},
      {"missing", [](const std::string&) {}, AKIT_E_OPEN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = RecordingHost();
    c.make(Archive(c.name));
    host_.components = {MakeComponent(c.name, 2)};
    EXPECT_EQ(Run(), 5);
    EXPECT_EQ(host_.result.code, 5);
    EXPECT_EQ(host_.result.detail_0, c.kit_code);
    EXPECT_EQ(std::count_if(host_.results.begin(), host_.results.end(),
                            [](const StageResult& r) { return r.code == 5; }),
              3);
    EXPECT_EQ(host_.events.back(), "BadExit install comps fail");
    EXPECT_FALSE(fs::exists(Folder(c.name)));
    EXPECT_FALSE(fs::exists(Host("evil.txt")));
    EXPECT_FALSE(fs::exists(Host("PelorisData/evil.txt")));
  }
}

TEST_F(InstallStageTest, RecoveredExtractionClearsTheCode) {
  AddComponent("flaky", 2, {{ArchiveEntry::kFile, "Setup.exe", SetupScript(0), 0755}});
  const std::string good = ReadFileText(Archive("flaky"));
  testing_support::WriteFileText(Archive("flaky"), "broken");
  // The first failed try is repaired before the second.
  host_.on_result = [&](const StageResult& r) {
    if (r.code == 5) testing_support::WriteFileText(Archive("flaky"), good);
  };
  EXPECT_EQ(Run(), 0);
  ASSERT_EQ(host_.results.size(), 2u);
  EXPECT_EQ(host_.results[0].code, 5);
  EXPECT_EQ(host_.result.code, 0);
  EXPECT_EQ(host_.result.detail_0, 0);
  EXPECT_EQ(host_.events.back(), "Installed");
}

// The archives unpack side by side: the first Setup.exe finds the second
// component already unpacked (it waits up to 20 s for it).  Outcomes still
// come in the components' order: a broken third archive fails with its
// three tries only after the first two are installed.
TEST_F(InstallStageTest, ArchivesUnpackSideBySide) {
  const std::string wait_for_second =
      "#!/bin/sh\nfor i in $(seq 200); do\n"
      "  [ -f \"$(dirname \"$0\")/../Second/Setup.exe\" ] && echo seen > \"$(dirname \"$0\")/seen.txt\" && exit 0\n"
      "  sleep 0.1\ndone\nexit 1\n";
  AddComponent("First", 2, {{ArchiveEntry::kFile, "Setup.exe", wait_for_second, 0755}});
  AddComponent("Second", 3, {{ArchiveEntry::kFile, "Setup.exe", SetupScript(0), 0755}});
  testing_support::WriteFileText(Archive("Third"), "7z\xBC\xAF\x27\x1C junk");
  host_.components.push_back(MakeComponent("Third", 2));
  EXPECT_EQ(Run(), 5);
  EXPECT_EQ(ReadFileText(Folder("First") + "/seen.txt"), "seen\n");
  EXPECT_TRUE(fs::exists(Folder("Second") + "/args.txt")) << "the second setup ran";
  EXPECT_EQ(host_.events,
            (std::vector<std::string>{"BeginInstall", "RequestCompInfo", "Installing 0 2",
                                      "Installing 1 3", "Installing 2 2",
                                      "BadExit install comps fail"}));
  EXPECT_EQ(host_.results.size(), 3u);
  EXPECT_EQ(host_.current_component, "Third");
}

TEST_F(InstallStageTest, InstallOnlyRunChecksTheArchive) {
  config_->install_action = InstallAction::kInstallOnly;
  AddComponent("Box", 2, {{ArchiveEntry::kFile, "Setup.exe", SetupScript(0), 0755}});
  const std::string right_md5 = host_.components[0].md5;
  host_.components[0].md5 = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(Run(), 7);
  EXPECT_EQ(host_.result.detail_0, 1);
  EXPECT_EQ(host_.result.message, "http://127.0.0.1/files/Box.7z");
  EXPECT_EQ(host_.result.message_1, right_md5);
  EXPECT_EQ(host_.events.back(), "BadExit install comps fail");
  EXPECT_FALSE(fs::exists(Folder("Box"))) << "nothing unpacked from an unchecked archive";

  host_ = RecordingHost();
  std::string lower = right_md5;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  host_.components = {MakeComponent("Box", 2, lower)};
  EXPECT_EQ(Run(), 0);
}

TEST_F(InstallStageTest, ClientFilesAndEarlyFailures) {
  // A client archive without its launcher files: the stage waits for the
  // three files in order and never runs the setup.
  AddComponent("Peloris", 1, {{ArchiveEntry::kFile, "Setup.exe", SetupScript(0), 0755},
                              {ArchiveEntry::kFile, "Uninstall.exe", "u", 0755}});
  EXPECT_EQ(Run(), 9);
  ASSERT_EQ(host_.waits.size(), 2u);
  EXPECT_EQ(host_.waits[1],
            (std::vector<std::wstring>{L"C:\\PelorisData\\Component\\Peloris\\PelorisLauncher.exe",
                                       L"C:\\PelorisData\\Component\\Peloris\\Uninstall.exe",
                                       L"C:\\PelorisData\\Component\\Peloris\\resources/icon/apk.ico"}));
  EXPECT_EQ(host_.result.message, "PelorisLauncher.exe");
  EXPECT_FALSE(fs::exists(Folder("Peloris") + "/args.txt"));

  // No update info: nothing is written.
  utils::DeleteRegKeyTree(Root::kLocalMachine, kProduct);
  host_ = RecordingHost();
  host_.comp_info_ok = false;
  Run();
  EXPECT_EQ(host_.events, (std::vector<std::string>{"BeginInstall", "RequestCompInfo",
                                                    "BadExit request compinfo fail"}));
  EXPECT_FALSE(reg::GetString(Root::kLocalMachine, kProduct, L"InstallPath").has_value());

  // A component name from the answer that would leave its folder.
  host_ = RecordingHost();
  host_.components = {MakeComponent("..", 2)};
  EXPECT_EQ(Run(), 6);
  EXPECT_EQ(host_.events.back(), "BadExit install comps fail");

  // A registry that cannot be written ends the stage there: another user
  // may not write HKEY_LOCAL_MACHINE (nor the rest of the prefix, so the
  // code and the reason are what tell this step's end from a later one).
  PELORIS_REQUIRE_ROOT();
  utils::DeleteRegKeyTree(Root::kLocalMachine, kProduct);
  host_ = RecordingHost();
  AddComponent("Box", 2, {{ArchiveEntry::kFile, "Setup.exe", SetupScript(0), 0755}});
  const std::string ended = testing_support::RunForked(
      [this] {
        const int32_t code = Run();
        return std::to_string(code) + " " + host_.events.back();
      },
      testing_support::kNobody);
  EXPECT_EQ(ended, "4 BadExit set pre registery fail");
  EXPECT_FALSE(reg::GetString(Root::kLocalMachine, kProduct, L"InstallPath").has_value());
}

TEST_F(InstallStageTest, KitThatCannotBeWritten) {
  // A non-empty folder stands where the kit goes.
  const std::string tool = *platform::ToHostPath(host_.UnzipToolPath());
  fs::create_directories(tool + "/inside");
  AddComponent("Box", 2, {{ArchiveEntry::kFile, "Setup.exe", SetupScript(0), 0755}});
  EXPECT_EQ(Run(), 8);
  EXPECT_NE(host_.result.detail_0, 0);
  EXPECT_EQ(host_.result.message, platform::WideToUtf8(host_.UnzipToolPath()));
  EXPECT_EQ(host_.events.back(), "BadExit release 7za fail");
}

}  // namespace
