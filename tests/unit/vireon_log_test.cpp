/*
 * Tests the asynchronous file logger. One test checks the line layout from FormatLogLine and the
 * level names from LogLevelName. Others check that Logger appends whole CRLF lines written from
 * many threads and writes an " End..." line when it stops. Further tests cover moving the log to
 * ".bak" once it passes kRotateBytes, and that with logging off VIREON_LOG creates no Logger at
 * all. Each file test works in a fresh mkdtemp directory and removes it at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "report/utils/log/log.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
using Vireon::Logger;
using Vireon::QueuedRecord;

// mkdtemp fills in the trailing XXXXXX in place and creates the directory; its result is copied
// into the returned string before tmpl goes out of scope.
std::string TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vireon-log-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// The layout is date, time with milliseconds after a colon, thread id, level name, the file's base
// name cut at the last backslash or slash, the function, "@:" and the line, then the wide text
// converted to UTF-8.
TEST(VireonLog, LineFormat) {
  QueuedRecord r;
  r.level = Vireon::kLogError;
  r.file = "C:\\build\\vireon_sdk\\src\\report\\transport.cpp";
  r.function = "TransportMgr::InitDB";
  r.line = 87;
  r.thread_id = 4242;
  r.text = L"Storage init failed \u00e9";
  r.time = {2024, 5, 1, 9, 3, 7, 45};
  EXPECT_EQ(Vireon::FormatLogLine(r),
            "2024-05-01 09:03:07:045 [tid=4242][Error][transport.cpp:TransportMgr::InitDB@:87] "
            "Storage init failed \xC3\xA9");
  r.file = "/src/log.cpp";
  // Level 0 prints as Info, the same as level 1; a level past the table, such as 4, gets an empty
  // name.
  r.level = 0;
  EXPECT_NE(Vireon::FormatLogLine(r).find("[Info][log.cpp:"), std::string::npos);

  const std::pair<int, const char*> names[] = {{0, "Info"}, {1, "Info"}, {2, "Warn"}, {3, "Error"}, {4, ""}};
  for (const auto& [level, name] : names) EXPECT_STREQ(Vireon::LogLevelName(level), name);
}

// Four threads write 100 lines each, giving 400. Every line must match the whole pattern, which
// shows that no two lines were interleaved. The last line must be Stop's End line, and a Write
// after Stop must not appear.
TEST(VireonLog, LinesFromManyThreadsArriveWholeThenTheEndLine) {
  const std::string dir = TempDir();
  const std::string path = dir + "/vireon_report.log";
  {
    Logger logger(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < 100; ++i)
          logger.Write(Vireon::kLogInfo, "a.cpp", "F", i, 7, L"t" + std::to_wstring(t) + L"-" + std::to_wstring(i));
      });
    for (auto& th : threads) th.join();
    logger.Stop();
    logger.Write(Vireon::kLogInfo, "a.cpp", "F", 1, 7, L"after stop");  // dropped
  }
  const std::string text = testing_support::ReadFileText(path);
  const std::regex line_re(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} \[tid=7\]\[Info\]\[a\.cpp:F@:\d+\] t\d-\d+\r)");
  size_t lines = 0, start = 0;
  std::string last;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    last = text.substr(start, end - start);
    if (last.find(" End...") == std::string::npos) {
      EXPECT_TRUE(std::regex_match(last, line_re)) << last;
      ++lines;
    }
    start = end + 1;
  }
  EXPECT_EQ(lines, 400u);
  EXPECT_TRUE(std::regex_match(last, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} End...\r)"))) << last;
  EXPECT_EQ(text.find("after stop"), std::string::npos);
  fs::remove_all(dir);
}

// The log starts 10 bytes short of kRotateBytes and an older backup already exists. One more line
// pushes the log past the limit, the whole log replaces the old .bak, and the next write lands in
// a new, empty log. The backup's size shows the old backup text was replaced.
TEST(VireonLog, RotatesPastEightMebibytes) {
  const std::string dir = TempDir();
  const std::string path = dir + "/vireon_report.log";
  testing_support::WriteFileText(path + ".bak", "older backup");
  testing_support::WriteFileText(path, std::string(Logger::kRotateBytes - 10, 'x'));
  {
    Logger logger(path);
    logger.Write(Vireon::kLogInfo, "a.cpp", "F", 1, 1, L"pushes the log past the limit");
    // The writer rotates after the batch; wait for it.
    EXPECT_TRUE(testing_support::WaitUntil([&] { return fs::file_size(path) == 0; })) << "not rotated";
    logger.Write(Vireon::kLogInfo, "a.cpp", "F", 2, 1, L"into the new log");
  }
  const std::string backup = testing_support::ReadFileText(path + ".bak");
  EXPECT_GT(backup.size(), Logger::kRotateBytes);
  EXPECT_NE(backup.find("pushes the log past the limit\r\n"), std::string::npos);
  const std::string fresh = testing_support::ReadFileText(path);
  EXPECT_NE(fresh.find("into the new log\r\n"), std::string::npos);
  EXPECT_NE(fresh.find(" End...\r\n"), std::string::npos);
  fs::remove_all(dir);
}

// With logging off, VIREON_LOG must neither create a Logger nor write to the shared log beside the
// test programs.
TEST(VireonLog, LoggingOffTouchesNoFile) {
  // Other test programs in this folder may log there; this one must not.
  const std::string beside = testing_support::BuiltProgram("tests/vireon_report.log");
  // The file outlives this run: the marker is this run's own.
  const std::string marker = "logging-off marker " + std::to_string(getpid()) + "-" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // SetLoggingOff is process-wide, so it is switched back on at the end of the test.
  Vireon::SetLoggingOff(true);
  VIREON_LOG(Vireon::kLogError, "Test::Off") << marker;
  // No logger is made; had one been, its stop writes what it was given.
  Logger* made = Logger::IfMade();
  EXPECT_EQ(made, nullptr);
  // Stopping flushes anything a logger was given, so the file check below would catch a write that
  // should not have happened.
  if (made) made->Stop();
  EXPECT_EQ(testing_support::ReadFileText(beside).find(marker), std::string::npos);
  Vireon::SetLoggingOff(false);
}

}  // namespace
