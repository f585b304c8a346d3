// The fixture builder, the client component's Setup.exe and the store client
// stand-in, as later end-to-end runs use them: answers that match the
// archives byte for byte, served by the stand-in, and a client setup that
// leaves the client installed as the environment judges it.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/environment.h"
#include "common/http_client.h"
#include "common/utils.h"
#include "platform/registry.h"
#include "platform/system_programs.h"
#include "platform/text.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"
#include "support/services_standin.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BuiltProgram;
using testing_support::RunChild;
using testing_support::ReadFileText;

// Unpacks a 7z archive into `dir` (the install stage's archive kit does this
// in a real run).
std::set<std::string> Extract(const std::string& archive_path, const std::string& dir) {
  std::set<std::string> names;
  archive* a = archive_read_new();
  archive_read_support_format_7zip(a);
  // The 65536 is the read block size; only 7z is enabled above, so an archive in any other format
  // fails here and is reported through the expectation.
  EXPECT_EQ(archive_read_open_filename(a, archive_path.c_str(), 65536), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    // The name is kept before the pathname is rewritten, so the returned set holds
    // archive-relative names such as "payload/Peloris.exe", which the install test checks.
    const std::string name = archive_entry_pathname(entry);
    names.insert(name);
    // Prefixing the entry's pathname with `dir` makes archive_read_extract write beneath that
    // folder instead of relative to the working directory.
    archive_entry_set_pathname(entry, (dir + "/" + name).c_str());
    // ARCHIVE_EXTRACT_PERM keeps the stored mode bits, so the extracted Setup.exe and
    // PelorisStore.exe can be started directly by RunChild later.
    EXPECT_EQ(archive_read_extract(a, entry, ARCHIVE_EXTRACT_PERM), ARCHIVE_OK) << name;
  }
  archive_read_free(a);
  return names;
}

class ServiceFixturesTest : public testing_support::PrefixTest {
 protected:
  // Base set-up runs first; the Environment singleton is then initialised with the product name
  // behind the registry and version queries used below.
  void SetUp() override {
    PrefixTest::SetUp();
    Environment::Instance().Init(L"Peloris");
  }
  std::string out() const { return scratch() + "/fixtures"; }
};

TEST_F(ServiceFixturesTest, AnswersMatchTheArchivesTheStandinServes) {
  // Each --component is TYPE:NAME:VERSION with an optional fourth field, the exit code that
  // component's Setup.exe ends with; here PelorisBox's is 0.
  ASSERT_EQ(RunChild(BuiltProgram("tools/fixture_builder/fixture_builder"), {"--out", out(), "--version",
                 "3.1.0.0", "--exp-id", "x9", "--component", "1:Peloris:3.1.0.7", "--component",
                 "2:PelorisBox:8.0:0", "--component", "3:Image:11"}).exit_code,
            0);
  const auto update = nlohmann::json::parse(ReadFileText(out() + "/client_update.json"));
  EXPECT_EQ(update["code"], 0);
  EXPECT_EQ(update["data"]["version"], "3.1.0.0");
  EXPECT_EQ(update["data"]["exp_id"], "x9");
  const auto policy = nlohmann::json::parse(ReadFileText(out() + "/downloader_policy.json"));
  EXPECT_EQ(policy["msg"], "SUCCESS");
  EXPECT_EQ(policy["data"]["need_update"], 0);

  testing_support::ServicesStandin standin(out());
  ASSERT_TRUE(standin.ok());
  // The stand-in fills in its own address.
  HttpResponse answer = CurlPost(standin.Url("/v3/pcplr_client_update"), "{}");
  ASSERT_EQ(answer.status_code, 200);
  const auto served = nlohmann::json::parse(answer.body);
  const auto& components = served["data"]["components"];
  ASSERT_EQ(components.size(), 3u);
  const std::vector<std::pair<int, std::string>> expected = {
      {1, "Peloris"}, {2, "PelorisBox"}, {3, "Image"}};
  fs::create_directories(prefix() + "/drive_c/dl");
  for (size_t i = 0; i < components.size(); ++i) {
    const auto& c = components[i];
    SCOPED_TRACE(c.dump());
    EXPECT_EQ(c["type"], expected[i].first);
    EXPECT_EQ(c["name"], expected[i].second);
    EXPECT_EQ(c["url"], standin.Url("/files/" + expected[i].second + ".7z"));
    // The target is a Windows path under C:, which lands in prefix()/drive_c, the host path whose
    // size is read below.
    const std::wstring target = L"C:\\dl\\" + platform::Utf8ToWide(expected[i].second) + L".7z";
    HttpResponse r = CurlDownloadFile(c["url"], target);
    ASSERT_EQ(r.status_code, 200);
    EXPECT_EQ(fs::file_size(prefix() + "/drive_c/dl/" + expected[i].second + ".7z"),
              c["size"].get<uint64_t>());
    std::string md5 = c["md5"];
    // The served digest is uppercased before comparing, so it matches FileMd5's result even when
    // the answer carries lowercase hex.
    std::transform(md5.begin(), md5.end(), md5.begin(), ::toupper);
    EXPECT_EQ(utils::FileMd5(target), md5);
  }
}

TEST_F(ServiceFixturesTest, ClientSetupInstallsTheClientAndTheStoreRecordsItsStart) {
  ASSERT_EQ(RunChild(BuiltProgram("tools/fixture_builder/fixture_builder"), {"--out", out(),
                 "--component", "1:Peloris:2.5.0.1", "--component", "2:PelorisBox:1.0:3"}).exit_code,
            0);
  // What the install stage has done before it runs a setup: the install
  // path in the registry, the prefix's reg.exe, the extracted component.
  ASSERT_EQ(platform::InstallSystemPrograms(), 0u);
  // The version folder checked further down lies beneath this install path, so it must be
  // registered before the setup runs.
  const std::wstring install_path = L"C:\\Program Files\\Quendar\\Peloris";
  ASSERT_EQ(platform::reg::SetString(platform::reg::Root::kLocalMachine,
                                     L"SOFTWARE\\Quendar\\Peloris", L"InstallPath", install_path),
            0u);
  const std::string client_dir = prefix() + "/drive_c/PelorisData/Component/Peloris";
  fs::create_directories(client_dir);
  const std::set<std::string> names = Extract(out() + "/files/Peloris.7z", client_dir);
  for (const char* name : {"Setup.exe", "PelorisLauncher.exe", "Uninstall.exe",
                           "resources/icon/apk.ico", "payload/PelorisStore.exe",
                           "payload/Peloris.exe"})
    EXPECT_EQ(names.count(name), 1u) << name;
  // Nothing is registered yet, so the client must not count as installed before its setup runs.
  EXPECT_FALSE(Environment::Instance().IsClientInstalled());

  // "--no-create-service" is given an empty value to show that an empty argument survives: the
  // record below holds it as "".
  EXPECT_EQ(RunChild(client_dir + "/Setup.exe", {"--install", "1", "--no-create-desktop-link", "1",
                 "--no-create-service", "", "--no-create-start-menu-link", "1"}).exit_code,
            0);
  // The setup records the component name, then each argument in double quotes, one line per run.
  EXPECT_EQ(ReadFileText(client_dir + "/setup_args.txt"),
            "Peloris \"--install\" \"1\" \"--no-create-desktop-link\" \"1\" "
            "\"--no-create-service\" \"\" \"--no-create-start-menu-link\" \"1\"\n");
  EXPECT_EQ(Environment::Instance().GetComponentVersion(ComponentType::kClient), L"2.5.0.1");
  EXPECT_TRUE(Environment::Instance().IsClientInstalled());

  // The store client stand-in, started from the version folder, records its command line.
  const std::string version_dir =
      prefix() + "/drive_c/Program Files/Quendar/Peloris/Application/2.5.0.1";
  EXPECT_EQ(RunChild(version_dir + "/PelorisStore.exe", {"--from", "installer", "--silent", "1"}).exit_code, 0);
  const auto record = nlohmann::json::parse(ReadFileText(version_dir + "/PelorisStore.record.jsonl"));
  // argv[0] is recorded as the full path the store was started from, followed by the arguments
  // unchanged.
  EXPECT_EQ(record["argv"], nlohmann::json::array({version_dir + "/PelorisStore.exe", "--from",
                                                   "installer", "--silent", "1"}));

  // Another component's setup ends with the exit code it was built with.
  const std::string box_dir = prefix() + "/drive_c/PelorisData/Component/PelorisBox";
  fs::create_directories(box_dir);
  Extract(out() + "/files/PelorisBox.7z", box_dir);
  // Exit code 3 comes from the ":3" field of the PelorisBox spec given to the builder.
  EXPECT_EQ(RunChild(box_dir + "/Setup.exe", {"--install", "1"}).exit_code, 3);
  EXPECT_EQ(ReadFileText(box_dir + "/setup_args.txt"), "PelorisBox \"--install\" \"1\"\n");
}

TEST_F(ServiceFixturesTest, BuilderRefusesNamesThatWouldLeaveItsFolders) {
  // In order: a parent-folder name, a name with a slash, an unknown type 9, a version with a
  // blank, and a spec with no version; the builder must exit 1 for each.
  for (const char* bad : {"1:../x:1.0", "1:a/b:1.0", "9:x:1.0", "1:x:1 0", "1:x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(RunChild(BuiltProgram("tools/fixture_builder/fixture_builder"), {"--out", out(),
                   "--component", bad}).exit_code,
              1);
  }
  // None of the refused runs may leave an answer file behind.
  EXPECT_FALSE(fs::exists(out() + "/client_update.json"));
}

}  // namespace
