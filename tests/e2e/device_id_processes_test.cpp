// The device id across processes of one executable file: eight probes that
// ask at the same moment all get the same id and exactly one computes it; the
// id is stable across runs; a damaged cache file is rebuilt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/prefix.h"
#include "support/prefix_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Probe {
  pid_t pid = -1;
  int stdin_fd = -1;
  FILE* out = nullptr;
};

Probe StartProbe(const std::vector<std::string>& args) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec, so later probes do not inherit this probe's pipe ends.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]})
    posix_spawn_file_actions_addclose(&actions, fd);
  const std::string program = testing_support::BuiltProgram("tools/devid_probe/devid_probe");
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Probe p;
  if (posix_spawn(&p.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  p.stdin_fd = in_pipe[1];
  p.out = fdopen(out_pipe[0], "r");
  return p;
}

std::string ReadLine(FILE* f) {
  char buf[256] = {};
  if (!f || !std::fgets(buf, sizeof(buf), f)) return {};
  std::string line(buf);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

int Finish(Probe& p) {
  if (p.stdin_fd >= 0) close(p.stdin_fd);
  if (p.out) fclose(p.out);
  int status = 0;
  waitpid(p.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs one probe to its end; returns its line.
std::string RunProbe() {
  Probe p = StartProbe({});
  const std::string line = ReadLine(p.out);
  EXPECT_EQ(Finish(p), 0);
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
  std::vector<Probe> probes;
  for (int i = 0; i < 8; ++i)
    probes.push_back(StartProbe({"--start-at=" + std::to_string(start), "--hold"}));
  std::set<std::string> ids;
  int computed = 0;
  for (auto& p : probes) {
    ASSERT_GT(p.pid, 0);
    const std::string line = ReadLine(p.out);
    ASSERT_EQ(line.size(), 32u + 1 + (line.find("computed") != std::string::npos ? 8 : 6)) << line;
    ids.insert(line.substr(0, 32));
    computed += line.find(" computed") != std::string::npos;
  }
  for (auto& p : probes) EXPECT_EQ(Finish(p), 0);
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
