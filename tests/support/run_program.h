// Runs a built program as a child process for end-to-end tests.
#pragma once
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct ProgramResult {
  int exit_code = -1;     // the exit status, or -1 when killed or not started
  bool timed_out = false;
  std::string output;     // stdout and stderr together
};

// Starts `program` with `args`, the current environment plus `env`, waits
// at most `timeout` (then kills it) and returns what happened.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A child left running (for holders and stand-ins); killed on destruction.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  int pid() const { return pid_; }
  // Sends `signal` and reaps the child.
  void Kill(int signal);
  // Waits until `path` exists (the child's readiness mark), at most `timeout`.
  bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout) const;

 private:
  int pid_ = -1;
};

}  // namespace testing_support
