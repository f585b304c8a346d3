/*
 * PlatformLines routes the platform layer's log sink into one process-wide string guarded by a
 * mutex. LogCapture opens the process-wide LogWriter for its lifetime and reads the writer's host
 * file back.
 */
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "common/log_writer.h"
#include "platform/log_sink.h"
#include "support/prefix_fixture.h"

namespace testing_support {
namespace {

std::mutex& PlatformLinesMutex() {
  // Both objects are heap-allocated and never deleted, so a sink call late in process exit never
  // meets a destroyed static.
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::string& PlatformLinesText() {
  static auto* text = new std::string;
  return *text;
}

}  // namespace

PlatformLines::PlatformLines() {
  // Drops any lines left over from an earlier capture.
  Take();
  platform::SetLogSink([](const char*, std::string_view message) {
    std::lock_guard<std::mutex> lock(PlatformLinesMutex());
    PlatformLinesText() += std::string(message) + "\n";
  });
}

PlatformLines::~PlatformLines() { platform::SetLogSink(nullptr); }

std::string PlatformLines::Take() {
  std::lock_guard<std::mutex> lock(PlatformLinesMutex());
  return std::exchange(PlatformLinesText(), std::string());
}

LogCapture::LogCapture(std::string name) : name_(std::move(name)) {
  LogWriter::Instance().Init(name_);
  path_ = LogWriter::Instance().host_path();
}

LogCapture::~LogCapture() {
  LogWriter::Instance().Uninit();
  if (::testing::Test::HasFailure())
    std::fprintf(stderr, "--- log %s ---\n%s\n", path_.c_str(), ReadFileText(path_).c_str());
}

std::string LogCapture::Take() {
  // Closing before reading writes every queued line; the file is emptied before reopening, so the
  // next Take sees only newer text.
  LogWriter::Instance().Uninit();
  std::string text = ReadFileText(path_);
  WriteFileText(path_, "");
  LogWriter::Instance().Init(name_);
  return text;
}

bool LogCapture::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Flushing first puts queued lines into the file that the search reads.
    LogWriter::Instance().Flush(std::chrono::milliseconds(200));
    if (ReadFileText(path_).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testing_support
