// The installer downloads its components as a whole process: killed with
// SIGKILL in the middle of a download, the next run resumes from the
// resume file, asks the server only for what was missing, and ends with an
// archive whose MD5 matches.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "common/utils.h"
#include "platform/digest.h"
#include "platform/download_state.h"
#include "platform/prefix.h"
#include "platform/text.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"
#include "support/range_server.h"
#include "support/services_standin.h"

namespace {

using testing_support::BuiltProgram;
using testing_support::ReadFileText;

// "bytes=<first>-..." -> first; nothing for a request without a Range.
std::optional<uint64_t> RangeStart(const testing_support::RecordedRequest& request) {
  auto range = request.Header("Range");
  if (!range || range->rfind("bytes=", 0) != 0) return std::nullopt;
  return std::stoull(range->substr(6));
}

class InstallerDownloadTest : public testing_support::PrefixTest {};

TEST_F(InstallerDownloadTest, KilledInstallerResumesAndVerifies) {
  testing_support::StandinConfig https;
  https.https = true;
  testing_support::ServicesStandin standin(scratch() + "/fixtures", https);
  ASSERT_TRUE(standin.ok());
  const std::string archive = testing_support::PatternBytes(8 * 1024 * 1024, 21);
  const std::string md5 = platform::Md5HexLower(archive);
  standin.WriteFixture("files/comp.7z", archive);
  standin.WriteFixture(
      "client_update.json",
      R"({"code":0,"data":{"version":"2.0.0.1","components":[{"size":)" +
          std::to_string(archive.size()) +
          R"(,"type":1,"name":"comp","url":"{{base_url}}/files/comp.7z","md5":")" + md5 +
          R"(","version":"1.0"}]}})");
  // The first connection (the one that learns the length) stalls after a
  // little, for longer than the test waits: the other slices finish, its
  // own stays missing.
  standin.SetFaults(nlohmann::json::parse(
      R"([{"action":"stall","method":"GET","path":"/files/comp.7z","after_bytes":100000,"ms":240000,"times":1}])"));

  const std::map<std::string, std::string> env{{"PELORIS_PREFIX", prefix()},
                                               {"PELORIS_SERVICE_HOST", standin.base_url()},
                                               {"PELORIS_CA_FILE", standin.cert_file()}};
  const std::vector<std::string> args{"--mode", "2", "--disable-self-update", "1",
                                      "--install-action", "1", "--download-directory",
                                      "C:\\Components"};
  const std::string target = prefix() + "/drive_c/Components/comp.7z";

  std::optional<platform::DownloadState> state;
  {
    testing_support::ChildProcess first(BuiltProgram("PelorisInstaller.exe"), args,
                                        testing_support::WithEnv(env));
    // Kill it once the resume file shows everything but the stalled slice:
    // the run starts, asks for the update info and downloads first, which
    // takes seconds, and far longer on a busy machine.  This wait and the
    // second run's (90 s) stay within the case's time-out.
    testing_support::WaitUntil(
        [&] {
          state = platform::DecodeDownloadState(ReadFileText(target + ".state"));
          if (!state) return false;
          uint64_t missing = 0;
          for (const auto& r : state->missing) missing += r.size();
          return missing < archive.size() / 2;
        },
        std::chrono::seconds(120));
    first.Kill(SIGKILL);
  }
  ASSERT_TRUE(state) << "no resume file";
  ASSERT_FALSE(std::filesystem::exists(target));
  state = platform::DecodeDownloadState(ReadFileText(target + ".state"));
  ASSERT_TRUE(state);
  uint64_t missing = 0;
  for (const auto& r : state->missing) missing += r.size();
  ASSERT_GT(missing, 0u);
  ASSERT_LT(missing, archive.size() / 2);

  const size_t before = standin.Requests().size();
  auto second = testing_support::RunChild(BuiltProgram("PelorisInstaller.exe"), args,
                                          testing_support::WithEnv(env), std::chrono::seconds(90));
  ASSERT_FALSE(second.timed_out) << second.output;
  EXPECT_EQ(second.exit_code, 0) << second.output;
  ASSERT_TRUE(std::filesystem::exists(target));
  EXPECT_TRUE(platform::EqualsIgnoreCase(utils::FileMd5(L"C:\\Components\\comp.7z"), md5));
  EXPECT_FALSE(std::filesystem::exists(target + ".state"));
  EXPECT_FALSE(std::filesystem::exists(target + ".part"));

  const auto requests = standin.Requests();
  int gets = 0;
  for (size_t i = before; i < requests.size(); ++i) {
    if (requests[i].method != "GET") continue;
    ++gets;
    auto first = RangeStart(requests[i]);
    ASSERT_TRUE(first) << "a ranged request";
    EXPECT_TRUE(testing_support::StartsInsideMissing(*first, state->missing)) << *requests[i].Header("Range");
  }
  EXPECT_GE(gets, 1);
  const std::string log = ReadFileText(InstallLogPath());
  EXPECT_NE(log.find("[Resume]: download resumes "), std::string::npos) << log;
}

}  // namespace
