#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "common/log_writer.h"
#include "support/prefix_fixture.h"

namespace testing_support {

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
  LogWriter::Instance().Uninit();
  std::string text = ReadFileText(path_);
  WriteFileText(path_, "");
  LogWriter::Instance().Init(name_);
  return text;
}

bool LogCapture::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    LogWriter::Instance().Flush(std::chrono::milliseconds(200));
    if (ReadFileText(path_).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testing_support
