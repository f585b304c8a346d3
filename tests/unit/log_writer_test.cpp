/*
 * Tests for the LogWriter singleton: each test opens a run with Init(name), writes through PLOG or
 * LogRaw, closes it with Uninit, then reads the run's log file back and checks its text. A run is
 * framed by a start banner (two empty lines, a rule, a stamped "log start") and an end banner (a
 * stamped "log end", the rule), and PLOG lines carry a stamp, thread and process ids and the
 * calling function's name. TearDown calls Uninit so that a test that fails midway does not leave
 * the singleton open for the next test.
 */
#include "common/log_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/prefix.h"
#include "platform/thread.h"
#include "support/prefix_fixture.h"

namespace {

using testing_support::ReadFileText;

const std::string kRule(65, '=');
// Matches a stamp such as "[03-14 09:05:07.123] ": two two-digit fields, a time with milliseconds,
// then one space.
const char kStamp[] = R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";

// getline drops each newline, so a final newline adds no empty last entry, while the banner's
// empty lines are kept as empty strings.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogWriterTest : public testing_support::PrefixTest {
 protected:
  void TearDown() override {
    LogWriter::Instance().Uninit();
    PrefixTest::TearDown();
  }
  // The temp known folder plus Quendar\Peloris, turned into a host path; RunLog appends
  // "/name.log" to it.
  std::string Folder() const {
    return *platform::ToHostPath(platform::GetKnownFolder(platform::KnownFolder::kTemp) +
                                 L"\\Quendar\\Peloris");
  }
  std::string RunLog(const char* name) const { return Folder() + "/" + name + ".log"; }
};

// Named as the start-up step whose lines the format is pinned for.
void Initialize(const char* text) { PLOG("install source: {}", text); }

TEST_F(LogWriterTest, BannersAndLineFormat) {
  LogWriter::Instance().Init("peloris_install");
  EXPECT_EQ(LogWriter::Instance().host_path(), RunLog("peloris_install"));
  EXPECT_EQ(LogWriter::Instance().log_path(),
            platform::GetKnownFolder(platform::KnownFolder::kTemp) +
                L"\\Quendar\\Peloris\\peloris_install.log");
  Initialize("embedded");
  LogWriter::Instance().Uninit();

  const std::string text = ReadFileText(RunLog("peloris_install"));
  const std::string prefix = fmt::format("[{}.{}][Initialize]: ", platform::CurrentThreadId(),
                                         platform::CurrentProcessId());
  // The regex_replace escapes "[", "]" and "." in the prefix, so the ids and brackets are matched
  // literally rather than as regex syntax.
  const std::regex whole(std::string("\n\n") + kRule + "\n" + kStamp + " log start\n" + kStamp +
                         std::regex_replace(prefix, std::regex(R"([\[\].])"), R"(\$&)") +
                         "install source: embedded\n" + kStamp + " log end\n" + kRule + "\n");
  EXPECT_TRUE(std::regex_match(text, whole)) << text;
}

TEST_F(LogWriterTest, MessageArguments) {
  LogWriter::Instance().Init("args");
  int value = 0;
  PLOG("compare magic failed.");
  PLOG("set channel id: {}", uint64_t{18446744073709551615u});
  PLOG("curl download error, code: {}", int32_t{-28});
  PLOG("{} already download md5 {}", std::string("Image"), std::string_view("ABC"));
  PLOG("exception address: {}", static_cast<const void*>(&value));
  PLOG("bad format {} {}", 1);  // a format error never loses the line
  LogWriter::Instance().LogRaw("raw {}", 7);
  LogWriter::Instance().Uninit();

  const std::vector<std::string> lines = SplitLines(ReadFileText(RunLog("args")));
  // With 4 banner lines first, message k sits at index 4 + k: the pointer line is at 8, the bad
  // format line at 9 and the raw line at 10.
  ASSERT_EQ(lines.size(), 13u);  // 4 of the start banner, 7, 2 of the end banner
  const std::regex pointer(std::string(kStamp) + R"(\[\d+\.\d+\]\[TestBody\]: exception address: 0x[0-9a-f]+)");
  EXPECT_TRUE(std::regex_match(lines[8], pointer)) << lines[8];
  const char* tails[] = {"]: compare magic failed.", "]: set channel id: 18446744073709551615",
                         "]: curl download error, code: -28", "]: Image already download md5 ABC"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(lines[4 + i].find(tails[i]), std::string::npos) << lines[4 + i];
  }
  EXPECT_NE(lines[9].find("]: bad format {} {}"), std::string::npos) << lines[9];
  // LogRaw writes the formatted text alone, with no stamp or prefix.
  EXPECT_EQ(lines[10], "raw 7");
}

TEST_F(LogWriterTest, RunsAppend) {
  for (const char* msg : {"first run", "second run"}) {
    LogWriter::Instance().Init("runs");
    PLOG("{}", msg);
    LogWriter::Instance().Uninit();
  }
  const std::string text = ReadFileText(RunLog("runs"));
  const size_t first = text.find("first run");
  const size_t second_start = text.find("log start", first);
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second_start, std::string::npos);
  EXPECT_NE(text.find("second run", second_start), std::string::npos);
  // Each run is 4 start lines, 1 message and 2 end lines, so two appended runs give 2 × 7 = 14
  // lines.
  EXPECT_EQ(SplitLines(text).size(), 2u * 7u);
}

TEST_F(LogWriterTest, FileAtFolderPathIsReplaced) {
  // A plain file is planted where the log folder belongs; Init has to turn that path into a
  // directory before the run can write.
  std::filesystem::create_directories(std::filesystem::path(Folder()).parent_path());
  testing_support::WriteFileText(Folder(), "not a folder");
  LogWriter::Instance().Init("replaced");
  PLOG("after replace");
  LogWriter::Instance().Uninit();
  EXPECT_TRUE(std::filesystem::is_directory(Folder()));
  EXPECT_NE(ReadFileText(RunLog("replaced")).find("after replace"), std::string::npos);
}

TEST_F(LogWriterTest, ManyThreadsNeverInterleave) {
  LogWriter::Instance().Init("threads");
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  // The 300-character padding makes each line long, so a write torn by another thread would break
  // the full-line regex below.
  const std::string padding(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &padding] {
      for (int n = 0; n < kLines; ++n) PLOG("worker {} line {} {}", t, n, padding);
    });
  }
  for (auto& th : threads) th.join();
  LogWriter::Instance().Uninit();

  // The lambda's call operator is what PLOG records as the function name.
  const std::regex line(std::string(kStamp) + R"(\[\d+\.\d+\]\[operator\(\)\]: worker (\d+) line (\d+) x{300})");
  std::vector<int> next(kThreads, 0);
  int seen = 0;
  for (const std::string& l : SplitLines(ReadFileText(RunLog("threads")))) {
    if (l.find("worker") == std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    const int t = std::stoi(m[1]);
    // next[t] holds the line number expected from thread t, so lines from one thread must appear
    // in the order that thread wrote them.
    EXPECT_EQ(std::stoi(m[2]), next[t]) << "thread " << t << " lines out of order";
    next[t] = std::stoi(m[2]) + 1;
    ++seen;
  }
  EXPECT_EQ(seen, kThreads * kLines);
}

TEST_F(LogWriterTest, CallsOutsideARunAreDropped) {
  PLOG("before init");
  LogWriter::Instance().Init("closed");
  PLOG("inside");
  LogWriter::Instance().Uninit();
  const std::string closed = ReadFileText(RunLog("closed"));
  PLOG("after uninit {}", 1);
  LogWriter::Instance().LogRaw("raw after uninit");
  LogWriter::Instance().Uninit();  // a second Uninit is harmless
  // The file is unchanged: neither the calls after Uninit nor the second Uninit wrote anything,
  // not even another end banner.
  EXPECT_EQ(ReadFileText(RunLog("closed")), closed);
  EXPECT_EQ(closed.find("before init"), std::string::npos);
  EXPECT_NE(closed.find("inside"), std::string::npos);
}

}  // namespace
