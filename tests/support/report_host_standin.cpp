#include "support/report_host_standin.h"


#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/prefix_fixture.h"

namespace testing_support {

ReportHostStandin::ReportHostStandin(std::string dir, std::string mode, int port,
                                     std::string private_key)
    : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  const std::string port_file = dir_ + "/port";
  // The old port file is removed first so that WaitForFile cannot succeed on one left behind by an
  // earlier run.
  std::filesystem::remove(port_file);
  std::vector<std::string> args = {"--events=" + dir_ + "/events.jsonl",
                                   "--port-file=" + port_file,
                                   "--public-key-out=" + public_key_file(),
                                   "--mode-file=" + dir_ + "/mode",
                                   "--mode=" + mode,
                                   "--port=" + std::to_string(port),
                                   "--die-with-parent"};
  if (!private_key.empty()) args.push_back("--private-key=" + private_key);
  // A mode file left from an earlier run is removed before the child starts.
  std::filesystem::remove(dir_ + "/mode");
  ChildOptions options;
  options.output_file = dir_ + "/host.out";
  child_ = std::make_unique<ChildProcess>(BuiltProgram("tools/report_host/report_host"), args, options);
  if (!child_->started()) {
    ADD_FAILURE() << "cannot start the report host stand-in";
    return;
  }
  // The port file is written (renamed into place) once it listens.
  if (!child_->WaitForFile(port_file, std::chrono::seconds(10))) {
    ADD_FAILURE() << "the report host stand-in did not come up: " << child_->output();
    return;
  }
  std::ifstream in(port_file);
  // A missing, unreadable or non-positive number leaves port_ at 0, so ok() reports false.
  if (!(in >> port_) || port_ <= 0) {
    port_ = 0;
    ADD_FAILURE() << "the report host stand-in wrote no port";
  }
}

ReportHostStandin::~ReportHostStandin() {
  Stop();
  for (const nlohmann::json& line : Lines()) {
    if (line.contains("error")) ADD_FAILURE() << "the report host could not open a request: " << line.dump();
  }
}

void ReportHostStandin::Stop() {
  if (child_) child_->Kill();
}

void ReportHostStandin::UseAsReportHost() const {
  setenv("PELORIS_REPORT_HOST", "127.0.0.1", 1);
  setenv("PELORIS_REPORT_PORT", std::to_string(port_).c_str(), 1);
  setenv("PELORIS_REPORT_PUBLIC_KEY", public_key_file().c_str(), 1);
}

void ReportHostStandin::SetMode(const std::string& mode) const {
  const std::string tmp = dir_ + "/mode.tmp";
  // Writing mode.tmp and then renaming it over mode replaces the file in one step, so a reader
  // sees either the old mode or the new one, never a half-written file.
  WriteFileText(tmp, mode + "\n");
  std::filesystem::rename(tmp, dir_ + "/mode");
}

std::vector<nlohmann::json> ReportHostStandin::Lines() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(ReadFileText(dir_ + "/events.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    // Parsing without exceptions turns a bad or partial line into a discarded value, which fails
    // is_object and is skipped instead of throwing.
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
  // One last check after the deadline, so that events arriving during the final sleep still count.
  return Events(mode).size() >= count;
}

}  // namespace testing_support
