// The one way tests read the installer's log: a scoped capture that opens
// the log (LogWriter) under a name of its own for its lifetime and hands
// back what was written.
//
//   testing_support::LogCapture log;
//   ... code under test logs ...
//   EXPECT_NE(log.Take().find("request compinfo fail"), std::string::npos);
//
// Open it after the test's prefix is set (the log lives in the prefix's
// temp folder) and keep one at a time: the writer is process-wide, and an
// open log ignores a second opening.  When the test has failed by the time
// the capture ends, the log not yet taken goes to standard error.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "support/prefix_fixture.h"

namespace testing_support {

class LogCapture {
 public:
  explicit LogCapture(std::string name = "test");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Closes the log (every queued line is written), returns the text
  // written since the last Take (run banners included) and opens it again.
  std::string Take();
  // Waits until the text not yet taken contains `text`, at most `timeout`
  // (the log stays open, nothing is taken): the way to wait for an event
  // the code under test only logs.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = kConditionWait);

 private:
  std::string name_;
  std::string path_;
};

// The platform layer's lines (platform/log_sink.h), kept while one lives:
// it installs the process's sink, and removes it again at its end.  Keep
// one at a time; it works in a forked child as well.  Any thread may log.
class PlatformLines {
 public:
  PlatformLines();
  ~PlatformLines();
  PlatformLines(const PlatformLines&) = delete;
  PlatformLines& operator=(const PlatformLines&) = delete;

  // The lines logged since the last Take, each ending in "\n".
  static std::string Take();
};

}  // namespace testing_support
