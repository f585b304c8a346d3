// The diagnosis against the services stand-in, from a prefix holding
// fixture logs: the archive's file list (read back with libarchive), the
// diagnosis log's groups, what must not be taken (links out, FIFOs, names
// that fail the test), the cut of a huge log and the total cap, the upload
// as the stand-in receives it, the rate limit, the exit wait, and that no
// work is left behind.
#include "src/tool/diagnosis.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>

#include "common/environment.h"
#include "common/process_utils.h"
#include "common/utils.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "report/vireon_client.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/prefix_fixture.h"
#include "support/services_standin.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::ReadFileText;
using testing_support::ServicesStandin;
using testing_support::WriteFileText;

constexpr char kUploadPath[] = "/upload/callback_log";
constexpr int64_t kMinute = 600000000;

int64_t g_now = 0;
int64_t FakeNow() { return g_now; }

// name -> content of every entry of a 7z archive.
std::map<std::string, std::string> ReadArchive(const std::string& path) {
  std::map<std::string, std::string> entries;
  archive* a = archive_read_new();
  archive_read_support_format_7zip(a);
  if (archive_read_open_filename(a, path.c_str(), 1 << 16) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      std::string content;
      char buffer[1 << 16];
      for (la_ssize_t n; (n = archive_read_data(a, buffer, sizeof(buffer))) > 0;)
        content.append(buffer, static_cast<size_t>(n));
      entries[archive_entry_pathname(entry)] = content;
    }
  }
  archive_read_free(a);
  return entries;
}

std::vector<std::string> Names(const std::map<std::string, std::string>& entries) {
  std::vector<std::string> names;
  for (const auto& [name, content] : entries) names.push_back(name);
  return names;
}

class DiagnosisTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    unsetenv("PELORIS_CA_FILE");
    sysroot_ = scratch() + "/sysroot";
    fs::create_directories(sysroot_ + "/proc");
    WriteFileText(sysroot_ + "/proc/meminfo", "MemTotal: 8388608 kB\nMemAvailable: 4194304 kB\n");
    WriteFileText(sysroot_ + "/proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
    setenv("PELORIS_SYSROOT", sysroot_.c_str(), 1);
    Environment::Instance().Init(L"Peloris");
    // Fresh OpenGL values: the log does not probe the driver.
    RegistryDuration(L"FetchOpenglInfo" + utils::GetExeName())
        .SetLastTime(static_cast<uint64_t>(std::time(nullptr)) * 1000);
    g_now = 17000000000000000;
    SetDiagnosisClockForTesting(&FakeNow);
    log_.emplace("diagnosis_test");
  }
  void TearDown() override {
    EXPECT_TRUE(WaitForDiagnosisIdle(std::chrono::seconds(60)));
    log_.reset();
    SetDiagnosisClockForTesting(nullptr);
    SetDiagnosisLimitsForTesting(0, 0);
    unsetenv("PELORIS_SYSROOT");
    unsetenv("PELORIS_SERVICE_HOST");
    PrefixTest::TearDown();
  }

  std::string Host(const std::wstring& path) const { return *platform::ToHostPath(path); }
  // An administrator run of the diagnosis for user 65534, in a process of
  // its own (the desktop user is fixed for the life of a process).
  static testing_support::ChildResult RunAsAdministrator(const char* phase) {
    return testing_support::RunChild(testing_support::BuiltProgram("tests/helpers/collect_diagnosis"), {phase},
                                     testing_support::WithEnv({{"SUDO_UID", "65534"}}), std::chrono::seconds(300));
  }
  void Put(const std::wstring& folder, const std::string& relative, const std::string& content) {
    const fs::path path = fs::path(Host(folder)) / relative;
    fs::create_directories(path.parent_path());
    WriteFileText(path.string(), content);
  }
  // A sparse file of `size` bytes whose last bytes are `tail`.
  void PutSparse(const std::wstring& folder, const std::string& relative, uint64_t size,
                 const std::string& tail) {
    const fs::path path = fs::path(Host(folder)) / relative;
    fs::create_directories(path.parent_path());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
              static_cast<ssize_t>(tail.size()));
    close(fd);
  }
  // Host paths under the product's temporary folder that a collection left.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> left;
    const std::string temp = *platform::ToHostPath(GetTempDir(TempDirKind::kRoot));
    for (const auto& entry : fs::directory_iterator(temp))
      if (entry.path().filename().string().rfind("PelorisDiagnosis", 0) == 0)
        left.push_back(entry.path());
    return left;
  }

  std::string sysroot_;
  std::optional<testing_support::LogCapture> log_;
};

TEST(DiagnosisNamesTest, VersionFoldersAndCollectedNames) {
  for (const char* name : {"5.8.0.1", "0.0.0.0", "10.20.30.40"})
    EXPECT_TRUE(IsVersionFolderName(name)) << name;
  for (const char* name : {"5.8.0.1-old", "5.8.0", "5.8.0.1.2", "logs", "a.8.0.1", ""})
    EXPECT_FALSE(IsVersionFolderName(name)) << name;
  for (const char* name : {"a.log", "b.xlog", "logcatd.1", "tombstone_00", "logcatd", ".log"})
    EXPECT_TRUE(IsCollectedLogName(name)) << name;
  for (const char* name : {"c.txt", "A.LOG", "a.log.1", "Logcatd.1", "my_tombstone", "a.Xlog"})
    EXPECT_FALSE(IsCollectedLogName(name)) << name;
}

TEST_F(DiagnosisTest, ArchiveFromAPrefixIsUploaded) {
  Environment& env = Environment::Instance();
  const std::wstring component = env.GetDataPath() + L"\\Component";
  Put(component, "Box/logs/a.log", "setup a");
  Put(component, "Box/logs/b.xlog", "setup b");
  Put(component, "Box/logs/logcatd.1", "logcat");
  Put(component, "Box/logs/tombstone_00", "tombstone");
  Put(component, "Box/logs/c.txt", "not a log");
  Put(component, "Box/logs/A.LOG", "wrong case");
  Put(component, "Box/logs/sub/d.log", "from the sub-folder");
  Put(component, "Box/logs/sub/a.log", "same name, second");
  Put(component, "Box/Inner/logs/i.log", "nested component");
  const std::wstring client = env.GetInstallDir(ComponentType::kClient);
  Put(client, "5.8.0.1/logs/x.log", "client");
  Put(client, "5.8.0.1-old/logs/y.log", "old client");
  Put(client, "logs/z.log", "not a version");
  Put(GetTempDir(TempDirKind::kRoot), "uninstall.log", "uninstall");
  // Links out of the tree and a FIFO are not taken.
  const std::string outside = scratch() + "/outside";
  fs::create_directories(outside);
  WriteFileText(outside + "/secret.log", "secret");
  const std::string aow = Host(env.GetDataAppDir() + L"\\logs");
  fs::create_directories(aow);
  WriteFileText(aow + "/aow.log", "aow");
  fs::create_symlink(outside + "/secret.log", aow + "/link.log");
  fs::create_directory_symlink(outside, aow + "/linked_dir");
  fs::create_directories(Host(env.GetVersionDir(ComponentType::kImage) + L"\\logs"));
  ASSERT_EQ(mkfifo((Host(env.GetVersionDir(ComponentType::kImage) + L"\\logs") + "/pipe.log").c_str(),
                   0644),
            0);
  // A huge log is cut to its newest bytes.
  PutSparse(env.GetDataPath() + L"\\omvex_data\\log", "huge.log", 60'000'000, "NEWEST LINE\n");

  ServicesStandin standin(scratch() + "/fixtures");
  ASSERT_TRUE(standin.ok());
  standin.UseAsServiceHost();
  standin.Expect("POST", kUploadPath);

  testing::internal::CaptureStdout();
  const std::string key = CollectDiagnosis();
  ASSERT_TRUE(WaitForDiagnosisIdle(std::chrono::seconds(120)));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "EvtExportLog failed for initial export with 50.\n"
            "EvtExportLog failed for initial export with 50.\n");

  EXPECT_TRUE(std::regex_match(key, std::regex(R"(peloris/diagnosis/\d{4}/\d\d/\d\d/)" +
                                               VireonClient::VireonDeviceId() +
                                               R"(/17000000000000000\.7z)")))
      << key;
  const auto requests = standin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, kUploadPath);
  EXPECT_EQ(requests[0].query, "remote_path=" + key);
  std::map<std::string, json> parts;
  for (const json& part : requests[0].files) parts[part["name"]] = part;
  ASSERT_EQ(parts.size(), 3u) << requests[0].files.dump();
  EXPECT_EQ(parts["file"]["filename"], "data");
  EXPECT_TRUE(parts.count("cache-control:"));
  EXPECT_TRUE(parts.count("content-type:"));

  const auto entries = ReadArchive(standin.fixtures() + "/uploads/1-file");
  const std::vector<std::string> expected = {
      "[aow]aow.log",          "[omvex]huge.log",        "[peloris-5.8.0.1]x.log",
      "[setup-Box]a.log",      "[setup-Box]b.xlog",      "[setup-Box]d.log",
      "[setup-Box]logcatd.1",  "[setup-Box]tombstone_00", "[setup-Inner]i.log",
      "[temp-uninstall]uninstall.log", "diagnosis.log"};
  EXPECT_EQ(Names(entries), expected);
  if (entries.count("[setup-Box]a.log")) {
    EXPECT_EQ(entries.at("[setup-Box]a.log"), "setup a");  // the first of the same-named files
  }
  if (entries.count("[omvex]huge.log")) {
    const std::string& huge = entries.at("[omvex]huge.log");
    EXPECT_EQ(huge.size(), 52'428'799u);
    EXPECT_EQ(huge.substr(huge.size() - 12), "NEWEST LINE\n");
  }

  // diagnosis.log: CRLF lines in their groups.
  const std::string log = entries.count("diagnosis.log") ? entries.at("diagnosis.log") : "";
  EXPECT_EQ(log.rfind("CPU: ", 0), 0u) << log;
  EXPECT_EQ(log.find('\n'), log.find("\r\n") + 1);
  for (const char* line : {"\r\nwindows version: 10.0.19045\r\nGPU: \r\n", "\r\nMainVersion: 1.0.0.0\r\n",
                           "\r\nGUID: ", "\r\nChannelId: 2000\r\nenv detect desc: \r\n",
                           "\r\n操作系统: Microsoft Windows 10", "\r\n内存: 4GB（可用）/ 8GB（总内存）\r\n",
                           "\r\nPBoxHeadless.exe cpu:0 private memory:0\r\n",
                           "\r\nPeloris.exe cpu:0 private memory:0\r\n",
                           "\r\nPelorisStore.exe cpu:0 private memory:0\r\nsystem cpu usage:"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_TRUE(std::regex_search(log, std::regex("\r\nsystem cpu usage:-?\\d+\r\n$"))) << log;

  // Nothing of the work stays behind.
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(DiagnosisTest, CopiesStopAtTheTotalWithTempLogsFirst) {
  Environment& env = Environment::Instance();
  const std::wstring temp = GetTempDir(TempDirKind::kRoot);
  Put(temp, "peloris_install.log", std::string(150'000, 'i'));
  Put(temp, "launcher.log", std::string(100'000, 'l'));
  // Cut to its last 200 000 bytes; it would pass the total after the temp logs.
  Put(env.GetDataPath() + L"\\Component", "Box/logs/big.log",
      std::string(100'000, 'o') + std::string(200'000, 'n'));
  Put(env.GetInstallDir(ComponentType::kClient), "5.8.0.1/logs/small.log", "small");
  Put(env.GetDataAppDir(), "logs/mid.log", std::string(170'000, 'm'));
  SetDiagnosisLimitsForTesting(200'000, 420'000);

  const std::wstring folder = temp + L"cap";
  fs::create_directories(Host(folder));
  const std::wstring archive = folder + L"\\d.7z";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(BuildDiagnosisArchive(archive, {}));
  testing::internal::GetCapturedStdout();
  const auto entries = ReadArchive(Host(archive));
  EXPECT_EQ(Names(entries),
            (std::vector<std::string>{"[peloris-5.8.0.1]small.log", "[temp-install]peloris_install.log",
                                      "[temp-launcher]launcher.log", "diagnosis.log"}));
  // The work folder is gone; the archive stays for the upload.
  EXPECT_FALSE(fs::exists(Host(folder) + "/PelorisDiagnosis"));

  // With room for it, the big log is its newest 200 000 bytes.
  SetDiagnosisLimitsForTesting(200'000, 0);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(BuildDiagnosisArchive(archive, {}));
  testing::internal::GetCapturedStdout();
  const auto all = ReadArchive(Host(archive));
  ASSERT_TRUE(all.count("[setup-Box]big.log"));
  EXPECT_EQ(all.at("[setup-Box]big.log"), std::string(200'000, 'n'));
  EXPECT_TRUE(all.count("[aow]mid.log"));
}

TEST_F(DiagnosisTest, RateLimitReturnsTheLastKey) {
  ServicesStandin standin(scratch() + "/fixtures");
  ASSERT_TRUE(standin.ok());
  standin.UseAsServiceHost();
  testing::internal::CaptureStdout();
  const std::string first = CollectDiagnosis();
  g_now += kMinute / 2;
  EXPECT_EQ(CollectDiagnosis(), first);  // inside 60 s: nothing new
  g_now += kMinute / 2 - 1;
  EXPECT_EQ(CollectDiagnosis(), first);
  g_now += 1;  // exactly 60 s after the first
  const std::string second = CollectDiagnosis();
  EXPECT_NE(second, first);
  ASSERT_TRUE(WaitForDiagnosisIdle(std::chrono::seconds(120)));
  testing::internal::GetCapturedStdout();
  const auto requests = standin.Requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> queries = {requests[0].query, requests[1].query};
  std::sort(queries.begin(), queries.end());
  EXPECT_EQ(queries, (std::vector<std::string>{"remote_path=" + first, "remote_path=" + second}));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(DiagnosisTest, UploadFailuresAndRefusals) {
  ServicesStandin standin(scratch() + "/fixtures");
  ASSERT_TRUE(standin.ok());
  standin.UseAsServiceHost();
  const std::wstring temp = GetTempDir(TempDirKind::kRoot);
  const std::wstring archive = temp + L"x.7z";

  standin.SetFaults(json::array({{{"path", kUploadPath}, {"action", "answer"}, {"status", 400}}}));
  Put(temp, "x.7z", "archive bytes");
  EXPECT_FALSE(Upload("peloris/diagnosis/k.7z", archive));
  EXPECT_NE(log_->Take().find("[Upload]: upload diagnosis fail, error code [0], http code [400]"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(Host(archive)));
  EXPECT_EQ(standin.Requests().size(), 1u);

  // A missing archive and a key outside [0-9a-z/.] send nothing.
  EXPECT_FALSE(Upload("peloris/diagnosis/k.7z", archive));
  Put(temp, "x.7z", "archive bytes");
  for (const char* key : {"peloris/k.7z&x=1", "Peloris/k.7z", "k 7z", ""})
    EXPECT_FALSE(Upload(key, archive)) << key;
  EXPECT_EQ(standin.Requests().size(), 1u);

  standin.SetFaults(json::array());
  Put(temp, "x.7z", "archive bytes");
  EXPECT_TRUE(Upload("peloris/diagnosis/k.7z", archive));
  EXPECT_FALSE(fs::exists(Host(archive)));
}

TEST_F(DiagnosisTest, ExitCancelsAStalledUpload) {
  ServicesStandin standin(scratch() + "/fixtures");
  ASSERT_TRUE(standin.ok());
  standin.UseAsServiceHost();
  standin.SetFaults(json::array({{{"path", kUploadPath}, {"action", "stall"}, {"ms", 120000}}}));
  testing::internal::CaptureStdout();
  CollectDiagnosis();
  FinishDiagnosisAtExit(std::chrono::milliseconds(500));
  testing::internal::GetCapturedStdout();
  EXPECT_NE(log_->Take().find("diagnosis cancelled at exit"), std::string::npos);
  EXPECT_TRUE(Leftovers().empty());
  standin.Stop();
}

TEST_F(DiagnosisTest, AdministratorReadsTheProfileWithTheUsersRights) {
  PELORIS_REQUIRE_ROOT();
  const passwd* user = getpwuid(65534);
  if (user == nullptr) GTEST_SKIP() << "no user 65534";
  log_.reset();  // the children own the prefix now
  const auto prepared = RunAsAdministrator("prepare");
  ASSERT_EQ(prepared.exit_code, 0) << prepared.output;

  // The user's own log is taken; a file of root's that the user cannot read
  // is not, nor one reached through a link.
  const std::string temp =
      prefix() + "/drive_c/users/" + user->pw_name + "/Temp/Quendar/Peloris";
  ASSERT_TRUE(fs::is_directory(temp));
  WriteFileText(temp + "/uninstall.log", "the user's log");
  ASSERT_EQ(chown((temp + "/uninstall.log").c_str(), 65534, 65534), 0);
  WriteFileText(temp + "/launcher.log", "root's secret");
  ASSERT_EQ(chmod((temp + "/launcher.log").c_str(), 0600), 0);
  WriteFileText(scratch() + "/secret.log", "outside");
  fs::create_symlink(scratch() + "/secret.log", temp + "/PC_PLR_SDK.log");

  ServicesStandin standin(scratch() + "/fixtures");
  ASSERT_TRUE(standin.ok());
  standin.UseAsServiceHost();
  const auto collected = RunAsAdministrator("collect");
  ASSERT_EQ(collected.exit_code, 0) << collected.output;
  ASSERT_EQ(standin.Requests().size(), 1u) << collected.output;
  const auto entries = ReadArchive(standin.fixtures() + "/uploads/1-file");
  EXPECT_EQ(Names(entries),
            (std::vector<std::string>{"[temp-uninstall]uninstall.log", "diagnosis.log"}));
  // The collection worked in the machine's temporary folder, and left nothing.
  EXPECT_TRUE(fs::is_directory(prefix() + "/drive_c/Windows/Temp"));
  for (const auto& entry : fs::directory_iterator(prefix() + "/drive_c/Windows/Temp"))
    ADD_FAILURE() << "left behind: " << entry.path();
  for (const auto& entry : fs::directory_iterator(temp))
    EXPECT_NE(entry.path().filename().string().rfind("PelorisDiagnosis", 0), 0u) << entry.path();
  log_.emplace("diagnosis_test");
}

// The user fills their Temp to make root's collection take everything:
// 20,000 empty logs and 300,000 entries that are not logs.  The collection
// takes 10,000 files at most, and reads the folders as a stream.
TEST_F(DiagnosisTest, AdministratorCollectionOfAFloodedTempStaysBounded) {
  PELORIS_REQUIRE_ROOT();
  const passwd* user = getpwuid(65534);
  if (user == nullptr) GTEST_SKIP() << "no user 65534";
  auto peak_kib = [](const std::string& output) {
    std::smatch m;
    return std::regex_search(output, m, std::regex("peak memory (\\d+)")) ? std::stol(m[1]) : -1L;
  };
  log_.reset();  // the children own the prefix now
  const auto prepared = RunAsAdministrator("prepare");
  ASSERT_EQ(prepared.exit_code, 0) << prepared.output;
  ServicesStandin standin(scratch() + "/fixtures");
  ASSERT_TRUE(standin.ok());
  standin.UseAsServiceHost();
  const auto plain = RunAsAdministrator("collect");
  ASSERT_EQ(plain.exit_code, 0) << plain.output;

  // The user's: names (hard links of one empty file of theirs) in the
  // folders the collection walks.  (Made by root and given to the user:
  // the test's prefix lies in a folder only root can enter.)
  const std::string temp = prefix() + "/drive_c/users/" + user->pw_name + "/Temp";
  const std::string logs = temp + "/AndroidEmulator", others = temp + "/kvex_cgsdk/deep";
  fs::create_directories(logs);
  fs::create_directories(others);
  // A file has at most 65,000 names on ext4: one file per 50,000.
  auto empty = [&temp](int i) { return temp + "/empty-" + std::to_string(i / 50000); };
  for (int i = 0; i < 320000; i += 50000) WriteFileText(empty(i), "");
  for (const std::string& path : {logs, temp + "/kvex_cgsdk", others})
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  for (int i = 0; i < 320000; i += 50000) ASSERT_EQ(chown(empty(i).c_str(), 65534, 65534), 0);
  for (int i = 0; i < 20000; ++i)
    ASSERT_EQ(link(empty(i).c_str(), (logs + "/" + std::to_string(i) + ".log").c_str()), 0);
  for (int i = 0; i < 300000; ++i)
    ASSERT_EQ(link(empty(20000 + i).c_str(), (others + "/" + std::to_string(i) + ".txt").c_str()), 0);

  // The logs first: 10,000 files at most.  Then the other entries alone:
  // read as a stream, and the walk stops after 100,000 of them.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "20,000 logs" : "300,000 entries that are not logs");
    if (round == 1) fs::remove_all(temp + "/AndroidEmulator");
    const auto flooded = RunAsAdministrator("collect");
    ASSERT_EQ(flooded.exit_code, 0) << flooded.output;
    ASSERT_EQ(standin.Requests().size(), 2u + round) << flooded.output;
    const auto entries = ReadArchive(standin.fixtures() + "/uploads/" + std::to_string(2 + round) + "-file");
    EXPECT_LE(entries.size(), 10000u);
    if (round == 0) {
      EXPECT_GT(entries.size(), 9000u) << "the user's logs were not taken";
    }
    EXPECT_GT(entries.count("diagnosis.log"), 0u);
    ASSERT_GT(peak_kib(plain.output), 0) << plain.output;
    EXPECT_LE(peak_kib(flooded.output), peak_kib(plain.output) + 50 * 1024)
        << "peak memory without the flood: " << peak_kib(plain.output) << " KiB";
  }
  for (const auto& entry : fs::directory_iterator(prefix() + "/drive_c/Windows/Temp"))
    ADD_FAILURE() << "left behind: " << entry.path();
  log_.emplace("diagnosis_test");
}

}  // namespace
