// Talks to the window kit's automation socket of another process
// (PELORIS_AUTOMATION_DIR/<pid>.sock): one JSON request per line, one JSON
// answer per line.  For tests and tools that drive a program's windows.
//
//   testing_support::AutomationDir dir(scratch() + "/automation");
//   ... start the program with PELORIS_AUTOMATION_DIR=dir.path() ...
//   testing_support::AutomationClient client(dir.path(), pid);
//   auto dump = client.WaitForWindow("peloris_install", 20000);
//   client.Click("peloris_install", "install_btn");
#pragma once
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace testing_support {

// A fresh automation folder (mode 0700) removed on destruction.
class AutomationDir {
 public:
  explicit AutomationDir(std::string path);
  ~AutomationDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class AutomationClient {
 public:
  AutomationClient(std::string dir, pid_t pid) : dir_(std::move(dir)), pid_(pid) {}

  // One request and its answer; nothing when the socket is not there or the
  // process did not answer within `timeout_ms`.  The default outlasts the
  // longest a request may wait for the window's thread (two calls of
  // ui::automation::kCallTimeoutMs), so a busy window still answers.
  static constexpr int kAnswerTimeoutMs = 25000;
  std::optional<nlohmann::json> Call(const nlohmann::json& request, int timeout_ms = kAnswerTimeoutMs);

  // As Call, with the request sent in two halves and, between them, once
  // the process's serving thread (named "automation") waits for the rest,
  // `signal` sent to that thread.  Nothing when there is no such thread
  // or it did not come to wait within 10 s.
  std::optional<nlohmann::json> CallInterrupted(const nlohmann::json& request, int signal);

  // The dump of the newest window of `window_class` once `ready` holds for
  // it (default: the window exists), polling until `timeout_ms` passed.
  std::optional<nlohmann::json> WaitForWindow(
      const std::string& window_class, int timeout_ms,
      const std::function<bool(const nlohmann::json& dump)>& ready = nullptr);
  // True when the click was delivered ({"clicked":true}).
  bool Click(const std::string& window_class, const std::string& control);
  bool Close(const std::string& window_class, int result);
  bool Snapshot(const std::string& window_class, const std::string& png_path);
  // Scripts the next folder dialog (a host folder; nothing: cancel).
  bool AnswerFolder(const std::optional<std::string>& host_folder);

  // The control of that name in a dump; null when absent.
  static const nlohmann::json* Control(const nlohmann::json& dump, const std::string& name);
  static std::string Text(const nlohmann::json& dump, const std::string& name);
  static bool Visible(const nlohmann::json& dump, const std::string& name);

 private:
  std::string dir_;
  pid_t pid_;
};

}  // namespace testing_support
