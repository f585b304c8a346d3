#include "probes/command_capture.h"

#include <algorithm>

#include "common/path_rules.h"
#include "platform/captured_process.h"
#include "platform/prefix.h"
#include "platform/text.h"

namespace probes {
namespace {

constexpr std::chrono::milliseconds kPollInterval{50};
constexpr size_t kReadChunk = 1023;
// What the last drain may take when the deadline has passed.
constexpr std::chrono::seconds kFinalDrain{1};

using Clock = std::chrono::steady_clock;

// Appends every ready chunk, each up to its first NUL, until none is ready
// or `until` passes (a command that never stops printing).
void Drain(platform::CapturedProcess& process, Clock::time_point until, std::string* out) {
  for (std::string chunk; Clock::now() < until && !(chunk = process.ReadReady(kReadChunk)).empty();) {
    out->append(chunk.c_str());
  }
}

}  // namespace

std::string RunCommandAndCapture(std::wstring_view program, const std::vector<std::wstring>& args,
                                 std::chrono::milliseconds timeout) {
  if (!IsAbsoluteLocalWindowsPath(program)) return {};
  const auto host = platform::ToHostPath(program);
  if (!host) return {};
  std::vector<std::string> narrow_args;
  for (const auto& a : args) narrow_args.push_back(platform::WideToUtf8(a));
  platform::CapturedProcess process;
  if (process.Start(*host, narrow_args) != 0) return {};

  std::string output;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const bool ended = process.WaitForExit(kPollInterval);
    // The pass in which the command ended still drains what it left.
    Drain(process, ended ? std::max(deadline, Clock::now() + kFinalDrain) : deadline, &output);
    if (ended) break;
    if (Clock::now() >= deadline) {
      process.Kill();
      Drain(process, Clock::now() + kFinalDrain, &output);
      break;
    }
  }
  return output;
}

}  // namespace probes
