/*
 * Client side of a line-based JSON protocol over a Unix socket named after the target pid in the
 * automation folder. Each request opens a fresh connection, sends one newline-terminated JSON line
 * and reads back one answer line. WaitForWindow, Click, Close, Snapshot and AnswerFolder build
 * requests on Call and test the answer's "ok". Control, Text and Visible search a dump's
 * "controls" array. CallInterrupted uses /proc to find the serving thread and to see when it
 * blocks in recvfrom, so a signal lands in the middle of a request.
 */
#include "support/automation_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace testing_support {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

int Connect(const std::string& path) {
  sockaddr_un addr{};
  // The path must fit sun_path together with its terminating zero; a longer path is refused rather
  // than cut. With Linux's 108-byte sun_path, 107 characters is the longest path accepted.
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

AutomationDir::AutomationDir(std::string path) : path_(std::move(path)) {
  // Leftovers from an earlier run are removed first so the folder starts empty; mode 0700 limits
  // it to its owner.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
  chmod(path_.c_str(), 0700);
}

AutomationDir::~AutomationDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// The answer line on `fd`, waiting at most `timeout_ms`; closes `fd`.
std::optional<json> ReadAnswer(int fd, int timeout_ms) {
  std::string answer;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  // Reads until a newline arrives, the deadline passes, poll reports nothing or an error, or the
  // peer closes. Only the first line counts; anything after it is dropped.
  while (answer.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  const size_t end = answer.find('\n');
  if (end == std::string::npos) return std::nullopt;
  // Parses without exceptions, so a malformed line yields nothing instead of throwing.
  json parsed = json::parse(answer.substr(0, end), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

bool SendAll(int fd, const std::string& text) {
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE for the test process.
  // A short send counts as failure, with no retry.
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// The thread of process `pid` named `name`; 0 when none.
pid_t NamedThread(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // comm holds the thread's name; the task folder's name is its thread id.
    if (std::getline(comm, line) && line == name) return static_cast<pid_t>(std::stol(task.path().filename()));
  }
  return 0;
}

// The system call thread `tid` of `pid` waits in; -1 while it runs.
long WaitingIn(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  // The file's first field is the call number; while the thread runs it holds a word instead, the
  // parse fails and -1 comes back.
  return in >> nr ? nr : -1;
}

}  // namespace

std::optional<json> AutomationClient::Call(const json& request, int timeout_ms) {
  const int fd = Connect(dir_ + "/" + std::to_string(pid_) + ".sock");
  if (fd < 0) return std::nullopt;
  if (!SendAll(fd, request.dump() + "\n")) {
    close(fd);
    return std::nullopt;
  }
  return ReadAnswer(fd, timeout_ms);
}

std::optional<json> AutomationClient::CallInterrupted(const json& request, int signal) {
  const int fd = Connect(dir_ + "/" + std::to_string(pid_) + ".sock");
  if (fd < 0) return std::nullopt;
  const std::string line = request.dump() + "\n";
  // Cutting the line at its middle leaves the server with an incomplete request, so it goes back
  // to reading for the rest.
  const size_t half = line.size() / 2;
  const pid_t server = NamedThread(pid_, "automation");
  if (server == 0 || !SendAll(fd, line.substr(0, half))) {
    close(fd);
    return std::nullopt;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Checks every millisecond until the serving thread is blocked in recvfrom, so the signal
  // arrives during that read; after 10 s the attempt is given up.
  while (WaitingIn(pid_, server) != SYS_recvfrom) {
    if (Clock::now() >= deadline) {  // a signal now would not land mid-read
      close(fd);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // tgkill targets only the serving thread of pid_. The second half is sent afterwards, so the
  // interrupted read must resume and still complete the line.
  if (syscall(SYS_tgkill, pid_, server, signal) != 0 || !SendAll(fd, line.substr(half))) {
    close(fd);
    return std::nullopt;
  }
  return ReadAnswer(fd, kAnswerTimeoutMs);
}

std::optional<json> AutomationClient::WaitForWindow(const std::string& window_class, int timeout_ms,
                                                    const std::function<bool(const json&)>& ready) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::optional<json> last;
  do {
    // Each round is a full Call with the default timeout, so one slow answer can run past
    // timeout_ms. The do-while asks at least once even with a timeout of 0.
    auto dump = Call({{"cmd", "dump"}, {"class", window_class}});
    if (dump && dump->value("ok", false)) {
      last = dump;
      // Without ready, the first dump with ok is returned; with ready, dumps are requested every
      // 50 ms until ready accepts one.
      if (!ready || ready(*dump)) return dump;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < deadline);
  return std::nullopt;
}

bool AutomationClient::Click(const std::string& window_class, const std::string& control) {
  auto answer = Call({{"cmd", "click"}, {"class", window_class}, {"control", control}});
  // Both flags must be true: an answer with ok but without clicked counts as not delivered.
  return answer && answer->value("ok", false) && answer->value("clicked", false);
}

bool AutomationClient::Close(const std::string& window_class, int result) {
  auto answer = Call({{"cmd", "close"}, {"class", window_class}, {"result", result}});
  return answer && answer->value("ok", false);
}

bool AutomationClient::Snapshot(const std::string& window_class, const std::string& png_path) {
  auto answer = Call({{"cmd", "snapshot"}, {"class", window_class}, {"path", png_path}});
  return answer && answer->value("ok", false);
}

bool AutomationClient::AnswerFolder(const std::optional<std::string>& host_folder) {
  // The answer field stays JSON null when no folder is given, which the header describes as
  // cancelling the dialog.
  json request{{"cmd", "folder"}, {"answer", nullptr}};
  if (host_folder) request["answer"] = *host_folder;
  auto answer = Call(request);
  return answer && answer->value("ok", false);
}

const json* AutomationClient::Control(const json& dump, const std::string& name) {
  if (!dump.contains("controls")) return nullptr;
  // The first control with that name wins; the returned pointer points into dump and is valid only
  // while dump lives.
  for (const json& c : dump["controls"]) {
    if (c.value("name", "") == name) return &c;
  }
  return nullptr;
}

std::string AutomationClient::Text(const json& dump, const std::string& name) {
  const json* c = Control(dump, name);
  return c ? c->value("text", "") : std::string();
}

bool AutomationClient::Visible(const json& dump, const std::string& name) {
  const json* c = Control(dump, name);
  return c && c->value("visible", false);
}

}  // namespace testing_support
