// A download killed with SIGKILL resumes in the next process: only the ranges
// its state file lists as missing are fetched again, and the file comes out
// whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "platform/download_state.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"
#include "support/range_server.h"

namespace {

using testing_support::ReadFileText;

class DownloadResumeTest : public testing_support::PrefixTest {};

TEST_F(DownloadResumeTest, KilledDownloadResumesWithoutFetchingWhatIsOnDisk) {
  testing_support::RangeServer server;
  const std::string body = testing_support::PatternBytes(4 * 1024 * 1024, 11);
  server.Serve("/comp.7z", {std::make_shared<const std::string>(body), "\"v1\"", "", true, true});
  // Four connections at 64 KiB/s: about sixteen seconds in all, time to kill
  // it midway also on a busy machine.
  server.SetRateLimit(64 * 1024);
  const std::string target = scratch() + "/comp.7z";
  const std::string tool = testing_support::BuiltProgram("tools/dlkit/dlkit");
  const std::vector<std::string> args{server.Url("/comp.7z"), target, "--slices", "4", "--min-slice",
                                      "65536"};

  testing_support::ChildProcess first(tool, args);
  ASSERT_TRUE(first.started());
  // Kill it once the state file shows part of the file on disk.
  std::optional<platform::DownloadState> state;
  uint64_t missing = body.size();
  testing_support::WaitUntil([&] {
    state = platform::DecodeDownloadState(ReadFileText(target + ".state"));
    if (!state) return false;
    missing = 0;
    for (const auto& r : state->missing) missing += r.size();
    return missing < body.size();
  });
  first.Kill(SIGKILL);
  EXPECT_EQ(first.term_signal(), SIGKILL) << first.output();
  ASSERT_FALSE(testing_support::ReadFileText(target).size()) << "not complete yet";
  state = platform::DecodeDownloadState(ReadFileText(target + ".state"));
  ASSERT_TRUE(state) << "the state file survives a kill whole";
  missing = 0;
  for (const auto& r : state->missing) missing += r.size();
  ASSERT_GT(missing, 0u);
  ASSERT_LT(missing, body.size());

  size_t before = server.requests().size();
  server.SetRateLimit(0);
  const auto second = testing_support::RunChild(tool, args);
  ASSERT_EQ(second.exit_code, 0) << second.output;
  EXPECT_TRUE(ReadFileText(target) == body) << "the resumed file is whole";
  EXPECT_NE(access((target + ".state").c_str(), F_OK), 0);

  auto requests = server.requests();
  ASSERT_GT(requests.size(), before);
  for (size_t i = before; i < requests.size(); ++i) {
    const auto& r = requests[i];
    SCOPED_TRACE(r.range);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.if_range, "\"v1\"");
    EXPECT_TRUE(testing_support::StartsInsideMissing(r.first, state->missing));
  }
}

}  // namespace
