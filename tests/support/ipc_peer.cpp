/*
 * Starts the peer program as a child process and reads its output line by line as JSON. With
 * --listen, each peer gets a fresh ready file through --ready, and WaitReady treats that file's
 * appearance as the sign that the peer listens. RunIpcPeer drains every line and then collects the
 * exit code, all within one shared time budget.
 */
#include "support/ipc_peer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "support/prefix_fixture.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

int ElapsedMs(Clock::time_point start) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

IpcPeer::IpcPeer(std::vector<std::string> args, std::string program) {
  static std::atomic<int> counter{0};
  bool listen = false;
  for (const auto& a : args) listen = listen || a == "--listen";
  if (listen) {
    // The process id plus a process-wide counter give each peer in this test process its own ready
    // file.
    ready_file_ = "/tmp/ipc_peer_ready." + std::to_string(getpid()) + "." + std::to_string(counter++);
    // A file left over from an earlier run would make WaitReady succeed at once.
    unlink(ready_file_.c_str());
    args.push_back("--ready");
    args.push_back(ready_file_);
  }
  if (program.empty()) program = BuiltProgram("tools/ipc_peer/ipc_peer");
  ChildOptions options;
  options.error_to_test = true;  // its lines are JSON; complaints go where ctest shows them
  child_ = std::make_unique<ChildProcess>(program, std::move(args), options);
}

IpcPeer::~IpcPeer() {
  child_.reset();
  if (!ready_file_.empty()) unlink(ready_file_.c_str());
}

pid_t IpcPeer::pid() const { return child_->started() ? child_->pid() : -1; }

bool IpcPeer::WaitReady(int timeout_ms) {
  if (ready_file_.empty() || !child_->started()) return false;
  return child_->WaitForFile(ready_file_, std::chrono::milliseconds(timeout_ms));
}

std::optional<nlohmann::json> IpcPeer::NextLine(int timeout_ms) {
  std::optional<std::string> line = child_->ReadLine(std::chrono::milliseconds(timeout_ms));
  if (!line) return std::nullopt;
  try {
    return nlohmann::json::parse(*line);
  } catch (const std::exception&) {
    // A line that is not JSON comes back wrapped as {"unparsed": line} instead of ending the read.
    return nlohmann::json{{"unparsed", *line}};
  }
}

int IpcPeer::Wait(int timeout_ms) {
  return child_->Wait(std::chrono::milliseconds(timeout_ms));
}

std::vector<nlohmann::json> RunIpcPeer(const std::vector<std::string>& args, int* exit_code, int timeout_ms) {
  IpcPeer peer(args);
  std::vector<nlohmann::json> lines;
  const auto start = Clock::now();
  while (auto line = peer.NextLine(std::max(1, timeout_ms - ElapsedMs(start)))) lines.push_back(*line);
  const int code = peer.Wait(std::max(1, timeout_ms - ElapsedMs(start)));
  if (exit_code) *exit_code = code;
  return lines;
}

}  // namespace testing_support
