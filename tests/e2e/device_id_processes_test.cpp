// The device id across processes of one executable file: eight probes that
// ask at the same moment all get the same id and exactly one computes it; the
// id is stable across runs; a damaged cache file is rebuilt.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/prefix.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;

std::unique_ptr<testing_support::ChildProcess> StartProbe(const std::vector<std::string>& args) {
  testing_support::ChildOptions options;
  options.input_pipe = true;  // --hold keeps the probe until its input ends
  options.error_to_test = true;  // its output is the one line
  return std::make_unique<testing_support::ChildProcess>(
      testing_support::BuiltProgram("tools/devid_probe/devid_probe"), args, options);
}

// Ends a probe's input; its exit code.
int Finish(testing_support::ChildProcess& p) {
  p.CloseInput();
  return p.Wait();
}

// Runs one probe to its end; returns its line.
std::string RunProbe() {
  auto p = StartProbe({});
  const std::string line = p->ReadLine(std::chrono::seconds(30)).value_or("");
  EXPECT_EQ(Finish(*p), 0);
  return line;
}

class DeviceIdProcessesTest : public testing_support::PrefixTest {
 protected:
  std::string CachePath() {
    return *platform::ToHostPath(
        platform::GetKnownFolder(platform::KnownFolder::kRoamingAppData) +
        L"\\Quendar\\vireon\\GlobalMgr.db");
  }
};

TEST_F(DeviceIdProcessesTest, EightAtOnceShareOneComputation) {
  const auto start = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() + 300;
  std::vector<std::unique_ptr<testing_support::ChildProcess>> probes;
  for (int i = 0; i < 8; ++i)
    probes.push_back(StartProbe({"--start-at=" + std::to_string(start), "--hold"}));
  std::set<std::string> ids;
  int computed = 0;
  for (auto& p : probes) {
    ASSERT_TRUE(p->started());
    const std::string line = p->ReadLine(std::chrono::seconds(30)).value_or("");
    ASSERT_EQ(line.size(), 32u + 1 + (line.find("computed") != std::string::npos ? 8 : 6)) << line;
    ids.insert(line.substr(0, 32));
    computed += line.find(" computed") != std::string::npos;
  }
  for (auto& p : probes) EXPECT_EQ(Finish(*p), 0);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(computed, 1);
}

TEST_F(DeviceIdProcessesTest, StableAcrossRunsAndRebuiltWhenDamaged) {
  const std::string first = RunProbe();
  ASSERT_EQ(first.substr(33), "computed");  // nobody else holds the section
  const std::string id = first.substr(0, 32);
  const std::string cache = testing_support::ReadFileText(CachePath());
  ASSERT_NE(cache.find("config1=" + id + "\r\n"), std::string::npos);

  EXPECT_EQ(RunProbe().substr(0, 32), id);

  testing_support::WriteFileText(CachePath(), std::string("\x7f" "ELF\x00\x01junk", 10));
  EXPECT_EQ(RunProbe().substr(0, 32), id);
  EXPECT_EQ(testing_support::ReadFileText(CachePath()), cache);
}

}  // namespace
