#include "support/report_host_standin.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/prefix_fixture.h"

extern char** environ;

namespace testing_support {

pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& log) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int WaitProgram(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::string& log) {
  return WaitProgram(StartProgram(program, args, log));
}

ReportHostStandin::ReportHostStandin(std::string dir, std::string mode, int port,
                                     std::string private_key)
    : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  const std::string port_file = dir_ + "/port";
  std::filesystem::remove(port_file);
  std::vector<std::string> args = {"--events=" + dir_ + "/events.jsonl",
                                   "--port-file=" + port_file,
                                   "--public-key-out=" + public_key_file(),
                                   "--mode-file=" + dir_ + "/mode",
                                   "--mode=" + mode,
                                   "--port=" + std::to_string(port),
                                   "--die-with-parent"};
  if (!private_key.empty()) args.push_back("--private-key=" + private_key);
  std::filesystem::remove(dir_ + "/mode");
  pid_ = StartProgram(BuiltProgram("tools/report_host/report_host"), args, dir_ + "/host.out");
  if (pid_ <= 0) {
    ADD_FAILURE() << "cannot start the report host stand-in";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(port_file);
    int p = 0;
    if (in >> p && p > 0) {
      port_ = p;
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      ADD_FAILURE() << "the report host stand-in exited at start: " << ReadFileText(dir_ + "/host.out");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the report host stand-in did not come up";
}

ReportHostStandin::~ReportHostStandin() {
  Stop();
  for (const nlohmann::json& line : Lines()) {
    if (line.contains("error")) ADD_FAILURE() << "the report host could not open a request: " << line.dump();
  }
}

void ReportHostStandin::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

void ReportHostStandin::UseAsReportHost() const {
  setenv("PELORIS_REPORT_HOST", "127.0.0.1", 1);
  setenv("PELORIS_REPORT_PORT", std::to_string(port_).c_str(), 1);
  setenv("PELORIS_REPORT_PUBLIC_KEY", public_key_file().c_str(), 1);
}

void ReportHostStandin::SetMode(const std::string& mode) const {
  const std::string tmp = dir_ + "/mode.tmp";
  WriteFileText(tmp, mode + "\n");
  std::filesystem::rename(tmp, dir_ + "/mode");
}

std::vector<nlohmann::json> ReportHostStandin::Lines() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(ReadFileText(dir_ + "/events.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> ReportHostStandin::Events(const std::string& mode) const {
  std::vector<nlohmann::json> out;
  for (nlohmann::json& line : Lines()) {
    if (line.contains("error")) continue;
    if (!mode.empty() && line.value("mode", "") != mode) continue;
    out.push_back(std::move(line));
  }
  return out;
}

bool ReportHostStandin::WaitForEvents(size_t count, const std::string& mode, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Events(mode).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Events(mode).size() >= count;
}

}  // namespace testing_support
