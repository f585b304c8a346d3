// Whole engine runs with both real stages: components made by the fixture
// builder, served over loopback, downloaded, checked, unpacked by the
// archive kit, set up by their Setup.exe and registered in the prefix; and
// install-only runs that take the update info from the OEM cache.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/environment.h"
#include "common/utils.h"
#include "platform/registry.h"
#include "platform/system_programs.h"
#include "src/impl/install.h"
#include "src/store/config_table.h"
#include "support/child_process.h"
#include "support/engine_fixture.h"
#include "support/range_server.h"
#include "support/registered_client.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::reg;
using reg::Root;
using testing_support::BuiltProgram;
using testing_support::ReadFileText;
using testing_support::RecordingFrontEnd;

// Product key that the install writes and that a failed install must remove again.
constexpr wchar_t kProduct[] = L"SOFTWARE\\Quendar\\Peloris";
// Channel under which the OEM cache entry is stored and looked up in the install-only test.
constexpr uint64_t kChannel = 2000;

// The engine with the client-update service answering `answer`.
class ServedInstall : public Install {
 public:
  ServedInstall(std::shared_ptr<IInstallNotify> notify, std::optional<ClientUpdateInfo> answer)
      : Install(std::move(notify)), answer_(std::move(answer)) {}

 protected:
  // Stands in for the service request. A nullopt answer also sets the exit code the failed request
  // would set, so the run must take its update info from the OEM cache.
  std::optional<ClientUpdateInfo> RequestServiceUpdateInfo() override {
    if (!answer_) g_global_config->SetExitCode(kInstRequestCompInfoFail);
    return answer_;
  }

 private:
  std::optional<ClientUpdateInfo> answer_;
};

class InstallRunTest : public testing_support::EngineTest {
 protected:
  // Points every directory the engine uses at fixed Windows paths in the prefix; Archive and the
  // component checks build their host paths from these same paths.
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(platform::InstallSystemPrograms(), 0u);  // reg.exe for the client's setup
    config().install_dir = L"C:\\Program Files\\Quendar\\Peloris";
    config().data_dir = L"C:\\PelorisData";
    config().component_dir = L"C:\\PelorisData\\Download";
    config().engine_type = 1;  // the box and the image are needed
    front_ = std::make_shared<RecordingFrontEnd>();
  }
  // Stops and drops the front end before the base fixture's own teardown runs.
  void TearDown() override {
    if (front_) front_->Stop();
    front_.reset();
    EngineTest::TearDown();
  }

  // The fixture builder's components ("TYPE:NAME:VERSION[:EXIT]") and the
  // update info naming them at `url_base`/<name>.7z.
  ClientUpdateInfo Build(const std::vector<std::string>& specs, const std::string& url_base) {
    // Every component is built with the version given by `specs`; the "--version" value matches
    // the client version the tests expect to see registered.
    std::vector<std::string> args = {"--out", scratch() + "/fixtures", "--version", "2.5.0.1"};
    for (const std::string& s : specs) {
      args.push_back("--component");
      args.push_back(s);
    }
    EXPECT_EQ(testing_support::RunChild(BuiltProgram("tools/fixture_builder/fixture_builder"), args)
                  .exit_code,
              0);
    auto answer = nlohmann::json::parse(ReadFileText(scratch() + "/fixtures/client_update.json"));
    ClientUpdateInfo info = answer["data"].get<ClientUpdateInfo>();
    // Rewrites each component URL to `url_base`/<name>.7z, so with the loopback server the
    // PelorisBox archive is fetched from its "/PelorisBox.7z" path.
    for (data::Component& c : info.components) c.url = url_base + "/" + c.name + ".7z";
    return info;
  }
  // Bytes of the archive the fixture builder made for component `name`.
  std::string Fixture(const std::string& name) const {
    return ReadFileText(scratch() + "/fixtures/files/" + name + ".7z");
  }
  // Host path of `name`'s archive in the engine's component_dir inside the prefix.
  std::string Archive(const std::string& name) const {
    return prefix() + "/drive_c/PelorisData/Download/" + name + ".7z";
  }
  // Serves each component at the path its URL was rewritten to, with its quoted name as the
  // validator.
  void Serve(const ClientUpdateInfo& info) {
    for (const data::Component& c : info.components)
      server_.Serve("/" + c.name + ".7z",
                    {std::make_shared<const std::string>(Fixture(c.name)), "\"" + c.name + "\"", "",
                     true, true});
  }
  // Each call puts a new engine on the current front end, and that front end also receives the
  // engine's notifications.
  void Attach(std::optional<ClientUpdateInfo> answer) {
    front_->SetEngine(std::make_unique<ServedInstall>(front_, std::move(answer)));
  }
  // Status of the first row in the install-state table, or an empty string when the table has no
  // rows.
  std::string LastStatus() {
    auto rows = testing_support::InstallStateRows();
    return rows.empty() ? "" : rows.begin()->second.value("status", "");
  }
  static std::optional<std::wstring> Hklm(std::wstring_view key, std::wstring_view name) {
    return reg::GetString(Root::kLocalMachine, key, name);
  }

  testing_support::RangeServer server_;
  std::shared_ptr<RecordingFrontEnd> front_;
};

TEST_F(InstallRunTest, FullRunInstallsDownloadedComponentsAndRegistersTheClient) {
  ClientUpdateInfo info = Build({"1:Peloris:2.5.0.1", "2:PelorisBox:1.0", "3:Image:9.0"},
                                server_.Url(""));
  Serve(info);
  Attach(info);
  front_->Exec();

  EXPECT_EQ(config().exit_code(), 0);
  std::vector<int32_t> states = front_->states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), kStateBegin);
  EXPECT_EQ(states.back(), kStateFinished);
  std::vector<int32_t> install_states;
  for (int32_t s : states)
    if (s >= kStateBeginInstall && s <= kStateInstalled) install_states.push_back(s);
  // One begin-install state, then one installing state for each of the three components, then
  // installed.
  EXPECT_EQ(install_states, (std::vector<int32_t>{5, 6, 6, 6, 7}));
  EXPECT_EQ(LastStatus(), "Installed");
  EXPECT_EQ(config().result().current_component, "");

  // Installed: the client's setup put the store in place.
  EXPECT_EQ(Environment::Instance().GetComponentVersion(ComponentType::kClient), L"2.5.0.1");
  for (const char* name : {"Peloris", "PelorisBox", "Image"}) {
    EXPECT_TRUE(fs::exists(prefix() + "/drive_c/PelorisData/Component/" + name + "/setup_args.txt"))
        << name;
    // The downloaded archives stay on disk after the install.
    EXPECT_TRUE(fs::exists(Archive(name))) << "kept for a later run's cache check";
  }
  EXPECT_TRUE(testing_support::ClientRegistered(L"2.5.0.1"));
}

TEST_F(InstallRunTest, FailingSetupEndsInInstallErrorAndUndoesTheProductKeys) {
  // The ":1" suffix makes PelorisBox's setup exit with code 1. That code comes back as
  // detail_code_0, alongside kInstSetupFail and the failing component's name.
  ClientUpdateInfo info = Build({"1:Peloris:2.5.0.1", "2:PelorisBox:1.0:1"}, server_.Url(""));
  Serve(info);
  Attach(info);
  front_->Exec();

  EXPECT_EQ(front_->states().back(), kStateError);
  const InstallResult result = config().result();
  EXPECT_EQ(result.exit_code, kInstSetupFail);
  EXPECT_EQ(result.detail_code_0, 1);
  EXPECT_EQ(result.current_component, "PelorisBox");
  EXPECT_EQ(LastStatus(), "InstallError");
  const std::string log = log_capture().Take();
  EXPECT_NE(log.find("[ExecuteSetup]: execute setup fail, code: 1"), std::string::npos) << log;
  EXPECT_NE(log.find("[BadExit]: install comps fail"), std::string::npos);
  EXPECT_NE(log.find("[InstallStage]: set pre registery success"), std::string::npos);
  EXPECT_NE(log.find("[InstallComps]: start install PelorisBox"), std::string::npos);
  EXPECT_FALSE(Hklm(kProduct, L"InstallPath").has_value()) << "the product key tree is deleted";
  EXPECT_FALSE(Hklm(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Peloris",
                    L"DisplayName")
                   .has_value());
}

// An install-only run of an SDK: the update info from the OEM cache, the
// archives already on disk and checked before they are unpacked; the cache
// entry goes once the client is registered.
TEST_F(InstallRunTest, InstallOnlyRunFromTheOemCache) {
  config().install_action = InstallAction::kInstallOnly;
  config().sdk_product = "sdkprod";
  // These URLs are never served. Components are taken from disk, and the URL only shows up in the
  // error message of the refused archive.
  ClientUpdateInfo info = Build({"1:Peloris:2.5.0.1", "2:PelorisBox:1.0"}, "https://127.0.0.1:9");
  fs::create_directories(prefix() + "/drive_c/PelorisData/Download");
  for (const data::Component& c : info.components)
    testing_support::WriteFileText(Archive(c.name), Fixture(c.name));
  // A tampered archive is refused before anything of it is unpacked.
  testing_support::WriteFileText(Archive("PelorisBox"), Fixture("PelorisBox") + "x");
  // Attaching with nullopt below makes this cache entry the only source of update info.
  oem::OemTable().SetClientUpdateInfo(kChannel, info);
  Attach(std::nullopt);
  front_->Exec();
  // The tampered archive stops the run with kInstMd5Mismatch. Its URL becomes the error message,
  // its component directory is never created and the cache entry stays.
  EXPECT_EQ(config().exit_code(), kInstMd5Mismatch);
  EXPECT_EQ(config().result().error_message, "https://127.0.0.1:9/PelorisBox.7z");
  EXPECT_FALSE(fs::exists(prefix() + "/drive_c/PelorisData/Component/PelorisBox"));
  EXPECT_TRUE(oem::OemTable().GetClientUpdateInfo(kChannel).has_value())
      << "a failed run keeps the cache entry";

  // The good archive: installed, and the cache entry is gone.
  testing_support::WriteFileText(Archive("PelorisBox"), Fixture("PelorisBox"));
  // A fresh front end and a cleared result, so that nothing recorded by the failed first run
  // carries into the checks below.
  front_ = std::make_shared<RecordingFrontEnd>();
  config().UpdateResult([](InstallResult& r) { r = InstallResult(); });
  Attach(std::nullopt);
  front_->Exec();
  EXPECT_EQ(config().exit_code(), 0);
  // Two components give exactly two installing states, and no download state appears between begin
  // and install.
  EXPECT_EQ(front_->states(),
            (std::vector<int32_t>{kStateBegin, kStateBeginInstall, kStateInstalling, kStateInstalling,
                                  kStateInstalled, kStateFinished}));
  EXPECT_TRUE(Environment::Instance().IsClientInstalled());
  // A successful install removes the cache entry for the channel.
  EXPECT_FALSE(oem::OemTable().GetClientUpdateInfo(kChannel).has_value());
  // server_ was never given anything to serve, so any request here would mean a download was
  // tried.
  EXPECT_EQ(server_.requests().size(), 0u) << "nothing is downloaded";
}

}  // namespace
