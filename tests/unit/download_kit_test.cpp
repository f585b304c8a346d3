// The download kit against a local range server: slicing, servers without
// ranges, resume and its validator, faults on one slice, control, and the
// resume file's format.
#include "platform/download_kit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/download_state.h"
#include "support/log_capture.h"
#include "support/prefix_fixture.h"
#include "support/range_server.h"
#include "support/services_standin.h"

namespace {

using platform::ByteRange;
using platform::DownloadKit;
using platform::DownloadOptions;
using platform::DownloadStatus;
using testing_support::Md5Upper;
using testing_support::PatternBytes;
using testing_support::RangeServer;
using testing_support::ReadFileText;
using testing_support::ServedFile;
using testing_support::ServerFault;
using Clock = std::chrono::steady_clock;

// Checks existence only, through access with F_OK, so a directory or an unreadable file at the
// path also counts as present.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Compares a file with the bytes it should hold without printing megabytes.
::testing::AssertionResult HoldsBytes(const std::string& path, const std::string& expected) {
  // Reads the whole file into memory; on a mismatch only the sizes and the first differing offset
  // go into the failure message, so a bad download does not flood the test log.
  std::string actual = ReadFileText(path);
  if (actual == expected) return ::testing::AssertionSuccess();
  // Walks both strings while they agree; if one is a prefix of the other, `at` stops at the
  // shorter length. For example, actual "abcX" against expected "abcd" reports 3.
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << path << " holds " << actual.size() << " bytes, expected "
                                       << expected.size() << ", first difference at " << at;
}

// --- the resume file ---------------------------------------------------------

TEST(DownloadStateTest, CommittedVersion1SampleLoads) {
  // PELORIS_SOURCE_DIR has to be defined as a string at build time so the test finds the committed
  // sample in the source tree, whatever the working directory.
  std::string text = ReadFileText(std::string(PELORIS_SOURCE_DIR) + "/tests/data/download_state_v1.state");
  auto state = platform::DecodeDownloadState(text);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->url, "http://127.0.0.1:8080/files/comp.7z");
  EXPECT_EQ(state->total, 10485760u);
  EXPECT_EQ(state->validator, "\"5f3a-a00000\"");
  // Ranges are end-exclusive, as the slice plans below show by sharing boundaries ({0,4},{4,7}).
  // Here the missing parts are 1.5 MiB, 0.5 MiB and 1 MiB of a 10 MiB file.
  std::vector<ByteRange> expected{{1048576, 2621440}, {5242880, 5767168}, {9437184, 10485760}};
  EXPECT_EQ(state->missing, expected);
  // Re-encoding the decoded sample must give back the exact file text, so the encoding is
  // canonical and a format change shows up here.
  EXPECT_EQ(platform::EncodeDownloadState(*state), text);
}

TEST(DownloadStateTest, UntrustworthyFilesAreRefused) {
  // A well-formed prefix without the ranges section; most cases below append one broken ranges
  // section to it, so each case breaks one rule.
  const std::string head = "peloris-download-state 1\nurl http://h/f\ntotal 100\nvalidator \"v\"\n";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"another version", "peloris-download-state 2\nurl http://h/f\ntotal 100\nvalidator \"v\"\nranges 0\n"},
      {"torn last line", head + "ranges 1\n0 50"},
      {"fewer ranges than counted", head + "ranges 2\n0 50\n"},
      {"trailing bytes", head + "ranges 1\n0 50\nx\n"},
      {"range past the total", head + "ranges 1\n50 101\n"},
      {"empty range", head + "ranges 1\n50 50\n"},
      {"overlapping ranges", head + "ranges 2\n0 50\n40 60\n"},
      {"unsorted ranges", head + "ranges 2\n60 70\n0 50\n"},
      {"number overflow", head + "ranges 1\n0 99999999999999999999999\n"},
      {"signed number", head + "ranges 1\n+0 50\n"},
      {"zero total", "peloris-download-state 1\nurl http://h/f\ntotal 0\nvalidator \"v\"\nranges 0\n"},
      {"empty validator", "peloris-download-state 1\nurl http://h/f\ntotal 100\nvalidator \nranges 0\n"},
      {"missing url line", "peloris-download-state 1\ntotal 100\nvalidator \"v\"\nranges 0\n"},
      {"carriage return in the url", "peloris-download-state 1\nurl http://h/f\r\ntotal 100\nvalidator \"v\"\nranges 0\n"},
      {"too many ranges", head + "ranges 5000\n"},
      {"empty file", ""},
  };
  // Every case must be refused as a whole; `c.what` names the case in the failure message.
  for (const Case& c : cases) EXPECT_FALSE(platform::DecodeDownloadState(c.text)) << c.what;
  // Ranges that touch at 50 are accepted, unlike the overlapping ones above. This control shows
  // that the refusals come from the broken part of each case and not from `head`.
  EXPECT_TRUE(platform::DecodeDownloadState(head + "ranges 2\n0 50\n50 100\n"));
  // A URL holding a newline cannot be written as a single line, and the encoder is expected to
  // return an empty string in that case rather than write a file a later decode would misread.
  EXPECT_EQ(platform::EncodeDownloadState({"http://h/f\nx", 1, "\"v\"", {}}), "");
}

TEST(DownloadStateTest, SlicePlansAndSplits) {
  using Plan = std::vector<ByteRange>;
  // Ten bytes in three slices: 10/3 leaves a remainder of 1, which goes to the first slice, giving
  // sizes 4, 3 and 3.
  EXPECT_EQ(platform::PlanSlices(10, 3, 1), (Plan{{0, 4}, {4, 7}, {7, 10}}));
  // The third argument acts as a minimum slice size. Three slices of about 3 bytes would fall
  // below 4, so the plan drops to two slices of 5.
  EXPECT_EQ(platform::PlanSlices(10, 3, 4), (Plan{{0, 5}, {5, 10}}));
  EXPECT_EQ(platform::PlanSlices(3, 8, 4), (Plan{{0, 3}}));
  // A zero total gives no slices at all, while asking for zero slices (next line) still covers the
  // file with one.
  EXPECT_EQ(platform::PlanSlices(0, 8, 1), Plan{});
  EXPECT_EQ(platform::PlanSlices(100, 0, 1), (Plan{{0, 100}}));
  // Splitting 100..200 with a minimum of 10 cuts at the midpoint, 150, and leaves two halves of
  // 50.
  EXPECT_EQ(platform::SplitPoint(100, 200, 10), std::optional<uint64_t>(150));
  // 100..119 holds 19 bytes, and halves of about 9.5 would fall below the minimum of 10, so no
  // split is offered. An empty range (next line) is never split, even with a zero minimum.
  EXPECT_EQ(platform::SplitPoint(100, 119, 10), std::nullopt);
  EXPECT_EQ(platform::SplitPoint(100, 100, 0), std::nullopt);
}

TEST(DownloadStateTest, ContentRangeForms) {
  // The last byte in Content-Range is inclusive: "0-99" covers 100 bytes of the 1000.
  auto r = platform::ParseContentRange("bytes 0-99/1000");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 0u);
  EXPECT_EQ(r->last, 99u);
  EXPECT_EQ(r->total, 1000u);
  for (const char* bad : {"bytes */1000", "bytes 0-99/*", "bytes 5-4/10", "bytes 0-10/10",
                          "items 0-1/2", "bytes 0-1", "bytes -1-2/3", ""})
    EXPECT_FALSE(platform::ParseContentRange(bad)) << bad;
}

// --- downloads ---------------------------------------------------------------

struct Reports {
  // The callbacks run on the kit's threads while the test thread reads these fields, so every
  // access from a callback takes this mutex.
  std::mutex mutex;
  std::vector<std::pair<uint64_t, uint64_t>> progress;  // total, downloaded
  // Holds one timestamp per progress entry, at the same index, so the gap between reports can be
  // measured.
  std::vector<Clock::time_point> times;
  // Counts the result callbacks; a finished download should bump it exactly once.
  int results = 0;
};

class DownloadKitTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    target_ = scratch() + "/comp.7z";
    // With four slices and a 64 KiB minimum, a 1 MiB body plans as four 256 KiB slices, which is
    // why several tests call offset 512 KiB the third slice.
    options_.slices = 4;
    options_.min_slice_bytes = 64 * 1024;
    options_.connect_timeout_ms = 5000;
    // Together with low_speed_seconds this sets the stall rule: a connection kept under this many
    // bytes per second for that long is treated as stalled.
    options_.low_speed_bytes = 1024;
    // Long enough that a busy machine does not look like a stall; the tests
    // about stalls shorten it.
    options_.low_speed_seconds = 5;
    options_.retry_delay_ms = 20;
    // Three retries means a slice that keeps failing is asked for four times in all, which
    // FaultOnOneSliceTable counts.
    options_.max_slice_retries = 3;
    // Captures the kit's log under this name so tests can search it. It is released in TearDown
    // before the prefix fixture goes away, the reverse of the order in which they were set up.
    log_.emplace("download_kit_test");
  }
  void TearDown() override {
    log_.reset();
    PrefixTest::TearDown();
  }

  std::shared_future<int> Start(DownloadKit& kit, const std::string& path) {
    // Options are applied on every start, so a table case that edits `options_` between runs takes
    // effect on the next download.
    kit.SetOptions(options_);
    return kit.Start(
        server_.Url(path), target_,
        [this](int) {
          std::lock_guard<std::mutex> lock(reports_.mutex);
          ++reports_.results;
        },
        [this](uint64_t total, uint64_t done) {
          std::lock_guard<std::mutex> lock(reports_.mutex);
          reports_.progress.emplace_back(total, done);
          reports_.times.push_back(Clock::now());
        },
        nullptr);
  }
  // A fresh kit for each call, kept alive until the result is in, so no state carries from one run
  // to the next.
  int Run(const std::string& path) {
    DownloadKit kit;
    return Start(kit, path).get();
  }
  // The default ETag is a strong validator, so later range requests are expected to carry it in
  // If-Range.
  void ServeBody(const std::string& path, const std::string& body, std::string etag = "\"v1\"") {
    ServedFile file;
    file.body = std::make_shared<const std::string>(body);
    file.etag = std::move(etag);
    server_.Serve(path, file);
  }
  // Waits until the kit has reported at least `bytes`.
  bool WaitForProgress(uint64_t bytes) {
    // Polls for at most 400 × 25 ms = 10 s. Only the latest report counts, since the downloaded
    // figure never goes down.
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard<std::mutex> lock(reports_.mutex);
        if (!reports_.progress.empty() && reports_.progress.back().second >= bytes) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // Copies only GET requests, in the server's order. The server's log grows across runs, so tests
  // take `Gets().size()` beforehand and look only at the entries after it.
  std::vector<testing_support::ServedRequest> Gets() {
    std::vector<testing_support::ServedRequest> gets;
    for (auto& r : server_.requests())
      if (r.method == "GET") gets.push_back(r);
    return gets;
  }

  RangeServer server_;
  DownloadOptions options_;
  std::string target_;
  std::optional<testing_support::LogCapture> log_;
  Reports reports_;
};

TEST_F(DownloadKitTest, WholeFileInSeveralSlicesWithThrottledProgress) {
  // The extra 17 bytes keep the size from dividing evenly into four slices.
  const std::string body = PatternBytes(4 * 1024 * 1024 + 17);
  ServeBody("/f", body);
  // The rate is per connection, so each roughly 1 MiB slice takes about a second and several
  // progress reports are due.
  server_.SetRateLimit(1024 * 1024);  // about a second per slice: a few reports
  ASSERT_EQ(Run("/f"), 0);
  EXPECT_TRUE(HoldsBytes(target_, body));
  EXPECT_FALSE(Exists(target_ + ".part"));
  EXPECT_FALSE(Exists(target_ + ".state"));
  EXPECT_EQ(reports_.results, 1);

  auto gets = Gets();
  ASSERT_GE(gets.size(), 4u);
  // The first GET asks for the whole file with an open range and no If-Range: the validator is not
  // known yet.
  EXPECT_EQ(gets[0].range, "bytes=0-");
  EXPECT_TRUE(gets[0].if_range.empty());
  for (size_t i = 1; i < gets.size(); ++i) {
    EXPECT_EQ(gets[i].status, 206);
    EXPECT_EQ(gets[i].if_range, "\"v1\"") << "every later range is tied to the validator";
  }
  // Slices are fetched in place: the server sent each byte once (cut
  // connections may have sent a little beyond their end).
  EXPECT_LT(server_.body_bytes_sent(), body.size() + 4 * 1024 * 1024);

  ASSERT_FALSE(reports_.progress.empty());
  for (size_t i = 0; i < reports_.progress.size(); ++i) {
    // Every report carries the full size as its total, and the downloaded count (checked next)
    // never decreases.
    EXPECT_EQ(reports_.progress[i].first, body.size());
    if (i > 0) {
      EXPECT_GE(reports_.progress[i].second, reports_.progress[i - 1].second);
      // Reports are throttled: the bound is 490 ms rather than 500 ms, leaving scheduling slack.
      EXPECT_GE(reports_.times[i] - reports_.times[i - 1], std::chrono::milliseconds(490));
    }
  }
}

constexpr const char* kDate = "Tue, 15 Nov 1994 08:12:31 GMT";

TEST_F(DownloadKitTest, ServerFormsTable) {
  struct Case {
    const char* what;
    bool ranges;
    bool content_length;
    std::string etag, last_modified;
    // Servers without range support are answered by a single GET, so they state 1; the ranged
    // forms state 0 and must be split into at least four requests.
    size_t expected_gets;  // 0: at least the number of slices
    bool progress_possible;
    std::string validator;  // the If-Range of every request after the first
  } cases[] = {
      {"ranges, strong etag", true, true, "\"e\"", kDate, 0, true, "\"e\""},
      {"ranges, last-modified only", true, true, "", kDate, 0, true, kDate},
      // If-Range needs a strong validator.
      {"ranges, weak etag gives way to the date", true, true, "W/\"e\"", kDate, 0, true, kDate},
      {"ranges, weak etag alone", true, true, "W/\"e\"", "", 0, true, ""},
      {"ranges, no validator", true, true, "", "", 0, true, ""},
      {"no ranges", false, true, "\"e\"", "", 1, true, ""},
      {"no ranges, no length", false, false, "", "", 1, false, ""},
  };
  const std::string body = PatternBytes(1024 * 1024, 7);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = "/c" + std::to_string(n++);
    ServedFile file{std::make_shared<const std::string>(body), c.etag, c.last_modified, c.ranges,
                    c.content_length};
    server_.Serve(path, file);
    // A longer part file left by an older download without state is written over.
    testing_support::WriteFileText(target_ + ".part", std::string(body.size() + 999, 'x'));
    size_t before = Gets().size();
    // No download is running between cases, so clearing without the lock is enough.
    reports_.progress.clear();
    // In the unknown-length case the body is slowed to 2 MiB/s, so the 1 MiB transfer lasts about
    // half a second and the kit has many chances to report, which the case expects it never to
    // take.
    server_.SetRateLimit(c.progress_possible ? 0 : 2 * 1024 * 1024);
    // Unknown total: no interval at all gives the kit every chance to
    // report, also right after the end of the answer has told it the length.
    options_.progress_interval_ms = c.progress_possible ? 500 : 0;
    ASSERT_EQ(Run(path), 0);
    EXPECT_TRUE(HoldsBytes(target_, body));
    EXPECT_FALSE(Exists(target_ + ".part"));
    EXPECT_FALSE(Exists(target_ + ".state"));
    const auto all = Gets();
    // Starts one past `before` to skip the probe, which has no validator yet to send.
    for (size_t i = before + 1; i < all.size(); ++i) EXPECT_EQ(all[i].if_range, c.validator) << all[i].range;
    size_t gets = all.size() - before;
    if (c.expected_gets) {
      EXPECT_EQ(gets, c.expected_gets);
    } else {
      EXPECT_GE(gets, 4u);
    }
    if (!c.progress_possible) {
      EXPECT_TRUE(reports_.progress.empty()) << "unknown total: no progress";
    }
    ::unlink(target_.c_str());
  }
}

TEST_F(DownloadKitTest, EmptyFileAndHttpErrors) {
  ServeBody("/empty", "");
  EXPECT_EQ(Run("/empty"), 0);
  EXPECT_TRUE(Exists(target_));
  EXPECT_EQ(ReadFileText(target_), "");
  ::unlink(target_.c_str());

  EXPECT_EQ(Run("/missing"), 22) << "a 404 fails at once";
  // The subtraction removes the single GET of /empty, so exactly one GET went to /missing.
  EXPECT_EQ(Gets().size() - 1, 1u) << "and is not retried";
  EXPECT_FALSE(Exists(target_));
  EXPECT_FALSE(Exists(target_ + ".part")) << "a refused download leaves no empty part file";
}

// The caller knows how large the file is: a server that announces more, or
// sends on past it without announcing a length, fails the download, and the
// part file holds nothing beyond the limit.
TEST_F(DownloadKitTest, AFileLargerThanAllowedFailsAndKeepsNothingPastIt) {
  const std::string body = PatternBytes(1024 * 1024, 5);
  // 300 KiB against a 1 MiB body, so every case crosses the limit.
  const uint64_t limit = 300 * 1024;
  struct Case {
    const char* what;
    bool ranges;
    bool content_length;
  } cases[] = {
      {"ranges: the total is announced", true, true},
      {"no ranges: the length is announced", false, true},
      {"no ranges, no length: the body runs on", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = "/big" + std::to_string(n++);
    server_.Serve(path, {std::make_shared<const std::string>(body), "\"e\"", "", c.ranges,
                         c.content_length});
    options_.max_bytes = limit;
    EXPECT_EQ(Run(path), 63);
    EXPECT_FALSE(Exists(target_));
    EXPECT_FALSE(Exists(target_ + ".state"));
    // The part file may or may not remain; if it does, it must not hold more than the limit.
    struct stat st {};
    if (::stat((target_ + ".part").c_str(), &st) == 0) {
      EXPECT_LE(static_cast<uint64_t>(st.st_size), limit);
    }
  }
  // Within the limit the same file arrives whole.
  options_.max_bytes = body.size();
  ASSERT_EQ(Run("/big0"), 0);
  EXPECT_TRUE(HoldsBytes(target_, body));
}

TEST_F(DownloadKitTest, NoServerFailsWithConnectError) {
  DownloadKit kit;
  kit.SetOptions(options_);
  // A port nobody listens on: bind one, note it, close it.
  uint16_t port;
  { RangeServer gone; port = gone.port(); }
  int result = kit.Start("http://127.0.0.1:" + std::to_string(port) + "/f", target_, nullptr,
                         nullptr, nullptr).get();
  EXPECT_EQ(result, 7);
  EXPECT_FALSE(Exists(target_));
}

// The digest follows the file as it becomes whole from its start, whatever
// order its parts land in; it is that of the file on disk.
TEST_F(DownloadKitTest, DigestIsTheFilesMd5WhateverOrderItsPartsLandIn) {
  const std::string body = PatternBytes(1024 * 1024 + 5, 11);
  // A long retry delay holds back the broken first slice while the other slices finish, so its
  // bytes land last.
  options_.retry_delay_ms = 500;
  struct Case {
    const char* what;
    bool ranges;
    uint64_t piece_bytes;
    std::optional<ServerFault> fault;
    uint64_t rate = 0;  // bytes per second per connection
    bool digest = true;
  } cases[] = {
      // The first slice breaks off early and waits before its next try: the
      // others land first, and its remainder is split between freed
      // connections.
      {"first slice last", true, 0, ServerFault{ServerFault::Kind::kDrop, "", uint64_t{0}, 64 * 1024},
       1024 * 1024},
      {"pieces in file order", true, 128 * 1024, std::nullopt, 2 * 1024 * 1024},
      {"no ranges", false, 0, std::nullopt},
      // Without ranges a broken answer comes again from byte 0.
      {"no ranges, answer breaks off", false, 0,
       ServerFault{ServerFault::Kind::kDrop, "", std::nullopt, 300 * 1024}},
      {"no digest asked for", true, 0, std::nullopt, 0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = "/d" + std::to_string(n++);
    // Content length is not given here and takes the ServedFile default.
    server_.Serve(path, ServedFile{std::make_shared<const std::string>(body), "\"v1\"", "", c.ranges});
    if (c.fault) {
      ServerFault fault = *c.fault;
      fault.path = path;
      server_.AddFault(fault);
    }
    server_.SetRateLimit(c.rate);
    // A piece size of 0 leaves slicing to the slice count and minimum; 128 KiB forces smaller
    // slices in one case.
    options_.piece_bytes = c.piece_bytes;
    options_.digest = c.digest;
    DownloadKit kit;
    ASSERT_EQ(Start(kit, path).get(), 0);
    EXPECT_TRUE(HoldsBytes(target_, body));
    EXPECT_EQ(kit.digest(), c.digest ? Md5Upper(body) : "");
    ::unlink(target_.c_str());
  }
  const std::string log = log_->Take();
  // 1048581 bytes in 128 KiB pieces: 8 × 131072 = 1048576, and the 5 bytes left make a ninth
  // slice.
  EXPECT_NE(log.find("1048581 bytes in 9 slices"), std::string::npos) << "128 KiB pieces: nine";
}

// Faults on one slice end that slice's connection; it is tried again and the
// file still arrives whole.  A fault that never clears fails the download
// with a code that is not success and not "stopped".
TEST_F(DownloadKitTest, FaultOnOneSliceTable) {
  const std::string body = PatternBytes(1024 * 1024, 3);
  const uint64_t slice2 = 512 * 1024;  // third of four slices
  // One second of low speed marks a stall, so the stall case is detected quickly.
  options_.low_speed_seconds = 1;
  struct Case {
    const char* what;
    ServerFault fault;
    int expected;
    long retry_delay_ms = 20;
  } cases[] = {
      {"stall", {ServerFault::Kind::kStall, "", slice2, 1000, 500, 1}, 0},
      {"dropped connection", {ServerFault::Kind::kDrop, "", slice2, 1000, 500, 1}, 0},
      {"500 twice", {ServerFault::Kind::kStatus, "", slice2, 0, 500, 2}, 0},
      {"408 once", {ServerFault::Kind::kStatus, "", slice2, 0, 408, 1}, 0},
      {"429 once", {ServerFault::Kind::kStatus, "", slice2, 0, 429, 1}, 0},
      // Bytes from the one after the one asked for, as Content-Range says:
      // not taken for the bytes asked for.
      {"answer one byte late", {ServerFault::Kind::kShiftedRange, "", slice2, 0, 0, 1}, 0},
      // The pauses between tries grow: 1, 2, 3 times the delay.
      {"503 for ever", {ServerFault::Kind::kStatus, "", slice2, 0, 503, 1000}, 22, 150},
      {"drop for ever without progress", {ServerFault::Kind::kDrop, "", slice2, 0, 0, 1000}, 18},
      {"403 on a slice", {ServerFault::Kind::kStatus, "", slice2, 0, 403, 1}, 22},
  };
  int n = 0;
  // Taken by value so the fault's path can be filled in per case.
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = "/f" + std::to_string(n++);
    c.fault.path = path;
    ServeBody(path, body);
    server_.AddFault(c.fault);
    size_t before = Gets().size();
    options_.retry_delay_ms = c.retry_delay_ms;
    const auto start = Clock::now();
    int result = Run(path);
    const auto took = Clock::now() - start;
    EXPECT_EQ(result, c.expected);
    std::vector<testing_support::ServedRequest> gets = Gets();
    int hits = 0, inside = 0;
    for (size_t i = before; i < gets.size(); ++i) {
      // `hits` counts requests starting exactly at the slice; `inside` also counts those starting
      // anywhere within its 256 KiB, because a retry may continue from where the slice broke off.
      hits += gets[i].first == slice2 ? 1 : 0;
      inside += gets[i].first >= slice2 && gets[i].first < slice2 + 256 * 1024 ? 1 : 0;
    }
    if (c.expected == 0) {
      EXPECT_TRUE(HoldsBytes(target_, body));
      EXPECT_GE(inside, 2) << "the slice was asked for again";
    } else {
      EXPECT_FALSE(Exists(target_));
      // A 403 is asked for once; any other lasting fault is asked for max_slice_retries + 1 = 4
      // times.
      int expected_hits = c.fault.status == 403 ? 1 : options_.max_slice_retries + 1;
      EXPECT_EQ(hits, expected_hits) << "retries are bounded; a 4xx is not retried";
      // Pauses grow as 1, 2, 3 × the delay, so four hits wait (4−1)·4/2 = 6 delays: 900 ms at 150
      // ms. For a single hit the sum is 0.
      const int pauses = (expected_hits - 1) * expected_hits / 2;
      EXPECT_GE(took, std::chrono::milliseconds(c.retry_delay_ms * pauses));
      EXPECT_TRUE(Exists(target_ + ".state")) << "what arrived is kept for a later run";
    }
    ::unlink(target_.c_str());
    // DiscardPartial must succeed and clear the leftovers, so the next case starts with no state.
    EXPECT_TRUE(DownloadKit::DiscardPartial(target_));
  }
}

TEST_F(DownloadKitTest, StopKeepsThePartAndALaterStartResumesWithoutRefetching) {
  const std::string body = PatternBytes(2 * 1024 * 1024, 5);
  ServeBody("/f", body);
  // At 256 KiB/s per connection the 2 MiB download is still running once 512 KiB have been
  // reported.
  server_.SetRateLimit(256 * 1024);
  DownloadKit kit;
  auto first = Start(kit, "/f");
  ASSERT_TRUE(WaitForProgress(512 * 1024));
  kit.Stop();
  // The status is already stopped right after Stop returns, before the future is read.
  EXPECT_EQ(kit.status(), DownloadStatus::kStopped);
  EXPECT_EQ(first.get(), 12);
  EXPECT_FALSE(Exists(target_));
  auto state = platform::DecodeDownloadState(ReadFileText(target_ + ".state"));
  ASSERT_TRUE(state);
  uint64_t missing = 0;
  // Sums what the state still lists as missing; less than the body means some received bytes were
  // kept.
  for (auto& r : state->missing) missing += r.size();
  EXPECT_LT(missing, body.size());

  EXPECT_EQ(kit.digest(), "") << "no digest for a stopped download";

  size_t before = Gets().size();
  server_.SetRateLimit(0);
  ASSERT_EQ(Start(kit, "/f").get(), 0);
  EXPECT_TRUE(HoldsBytes(target_, body));
  // The digest must also cover bytes written in the stopped run, which this run never fetched.
  EXPECT_EQ(kit.digest(), Md5Upper(body)) << "the bytes on disk before the resume count";
  auto gets = Gets();
  for (size_t i = before; i < gets.size(); ++i) {
    SCOPED_TRACE(gets[i].range);
    EXPECT_EQ(gets[i].status, 206);
    // Each request of the resumed run must begin inside a range the state listed as missing, so
    // kept bytes are not fetched again.
    EXPECT_TRUE(testing_support::StartsInsideMissing(gets[i].first, state->missing));
  }
}

TEST_F(DownloadKitTest, ChangedFileBetweenRunsStartsOver) {
  // The old file differs from the new one in content, size and ETag.
  ServeBody("/f", PatternBytes(2 * 1024 * 1024, 1), "\"old\"");
  server_.SetRateLimit(256 * 1024);
  {
    DownloadKit kit;
    auto run = Start(kit, "/f");
    ASSERT_TRUE(WaitForProgress(256 * 1024));
    kit.Stop();
    ASSERT_EQ(run.get(), 12);
  }
  ASSERT_TRUE(Exists(target_ + ".state"));
  const std::string fresh = PatternBytes(2 * 1024 * 1024 + 3, 2);
  ServeBody("/f", fresh, "\"new\"");
  server_.SetRateLimit(0);
  size_t before = Gets().size();
  DownloadKit kit;
  ASSERT_EQ(Start(kit, "/f").get(), 0);
  EXPECT_TRUE(HoldsBytes(target_, fresh));
  EXPECT_EQ(kit.digest(), Md5Upper(fresh)) << "the hash started over with the file";
  auto gets = Gets();
  ASSERT_GT(gets.size(), before);
  // The first request of the second run still carries the old validator from the state file, and
  // the server answers 200 because it no longer matches.
  EXPECT_EQ(gets[before].if_range, "\"old\"");
  EXPECT_EQ(gets[before].status, 200) << "If-Range did not match";
  bool probed = false;
  for (size_t i = before; i < gets.size(); ++i) probed |= gets[i].range == "bytes=0-";
  EXPECT_TRUE(probed) << "the download started over";
}

// The file changes on the server during a download: an answer that no
// longer matches the validator, or a total other than the first, makes the
// download start over; a file that changes again within the same run fails
// it.
TEST_F(DownloadKitTest, ChangeDuringADownloadTable) {
  const std::string body = PatternBytes(1024 * 1024, 13);
  const uint64_t slice2 = 512 * 1024;
  struct Case {
    const char* what;
    int mismatches;        // answers of slice 2 that ignore If-Range (200)
    bool resumed_total;    // a resumed download finds another total, same validator
    int expected;
    int probes;
  } cases[] = {
      {"validator no longer matches", 1, false, 0, 2},
      {"changes again after starting over", 2, false, 33, 2},
      {"total differs under the same validator", 0, true, 0, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = "/x" + std::to_string(n++);
    std::string served = body;
    if (c.resumed_total) {
      // Five extra bytes make the served total differ from the 1048576 in the state file, while
      // the validator stays "v1".
      served += "12345";
      testing_support::WriteFileText(target_ + ".state", "peloris-download-state 1\nurl " + server_.Url(path) +
                                                             "\ntotal 1048576\nvalidator \"v1\"\nranges 1\n0 1048576\n");
      // The part file matches the recorded total, so the state looks usable until the server
      // reports another total.
      testing_support::WriteFileText(target_ + ".part", std::string(body.size(), 'x'));
    }
    ServeBody(path, served);
    // Each fault answers a slice-2 request with a full 200, ignoring If-Range, as many times as
    // `mismatches`.
    if (c.mismatches) server_.AddFault({ServerFault::Kind::kStatus, path, slice2, 0, 200, c.mismatches});
    size_t before = Gets().size();
    EXPECT_EQ(Run(path), c.expected);
    int probes = 0;
    const auto gets = Gets();
    // Counts open-ended requests from byte 0, one for each time the download started from scratch
    // in this run.
    for (size_t i = before; i < gets.size(); ++i) probes += gets[i].range == "bytes=0-" ? 1 : 0;
    EXPECT_EQ(probes, c.probes);
    if (c.expected == 0) {
      EXPECT_TRUE(HoldsBytes(target_, served));
    }
    ::unlink(target_.c_str());
    EXPECT_TRUE(DownloadKit::DiscardPartial(target_));
  }
}

TEST_F(DownloadKitTest, StateThatCannotBeTrustedMeansStartingOver) {
  const std::string body = PatternBytes(1024 * 1024, 9);
  ServeBody("/f", body);
  struct Case {
    const char* what;
    std::string state;
    size_t part_size;
  } cases[] = {
      {"another URL", "peloris-download-state 1\nurl http://elsewhere/f\ntotal 1048576\nvalidator \"v1\"\nranges 1\n0 10\n", body.size()},
      {"part of another length", "peloris-download-state 1\nurl " + server_.Url("/f") + "\ntotal 1048576\nvalidator \"v1\"\nranges 1\n0 10\n", 100},
      {"garbage", "not a state", body.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::WriteFileText(target_ + ".state", c.state);
    // The part file's size is set per case; the "part of another length" case leaves it at 100
    // bytes against a recorded total of 1048576.
    testing_support::WriteFileText(target_ + ".part", std::string(c.part_size, 'x'));
    size_t before = Gets().size();
    ASSERT_EQ(Run("/f"), 0);
    EXPECT_TRUE(HoldsBytes(target_, body));
    // The first request after a rejected state is an open-ended request from byte 0, not a resumed
    // range.
    EXPECT_EQ(Gets()[before].range, "bytes=0-");
    ::unlink(target_.c_str());
  }
}

TEST_F(DownloadKitTest, PauseHoldsTheTransferBeyondTheLowSpeedTimeAndResumeFinishes) {
  options_.low_speed_seconds = 1;
  const std::string body = PatternBytes(2 * 1024 * 1024, 4);
  ServeBody("/f", body);
  server_.SetRateLimit(256 * 1024);
  DownloadKit kit;
  // Pause is refused while nothing runs, and is refused again once already paused.
  EXPECT_FALSE(kit.Pause()) << "nothing runs yet";
  auto run = Start(kit, "/f");
  ASSERT_TRUE(WaitForProgress(256 * 1024));
  ASSERT_TRUE(kit.Pause());
  EXPECT_EQ(kit.status(), DownloadStatus::kPaused);
  EXPECT_FALSE(kit.Pause());
  // Waits for the log line rather than for the status, so the transfer is really on hold before
  // the watch window starts.
  ASSERT_TRUE(log_->WaitFor("/f paused")) << "the transfer holds";
  size_t reports = reports_.progress.size();
  // A window to watch, not an order, longer than the low-speed time: a
  // paused transfer has not stalled.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(reports_.progress.size(), reports) << "no progress while paused";
  // With a zero wait, the future must not yet be ready: the pause did not end the download.
  EXPECT_NE(run.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(Exists(target_ + ".state")) << "a pause saves the state";
  ASSERT_TRUE(kit.Resume());
  EXPECT_EQ(kit.status(), DownloadStatus::kRunning);
  // Resume is refused once running again; after the download completes the status reads stopped.
  EXPECT_FALSE(kit.Resume());
  server_.SetRateLimit(0);
  EXPECT_EQ(run.get(), 0);
  EXPECT_TRUE(HoldsBytes(target_, body));
  EXPECT_EQ(kit.status(), DownloadStatus::kStopped);
}

TEST_F(DownloadKitTest, StopWhilePausedEndsPromptly) {
  ServeBody("/f", PatternBytes(2 * 1024 * 1024, 4));
  server_.SetRateLimit(128 * 1024);
  DownloadKit kit;
  auto run = Start(kit, "/f");
  ASSERT_TRUE(WaitForProgress(1));
  ASSERT_TRUE(kit.Pause());
  kit.Stop();
  // Stop must wake a paused download within 5 s.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(run.get(), 12);
  EXPECT_FALSE(kit.Resume()) << "a stopped download stays stopped";
  EXPECT_EQ(kit.status(), DownloadStatus::kStopped);
}

TEST_F(DownloadKitTest, SecondStartWhileRunningAndSecondDownloaderOfOneTargetAreRefused) {
  ServeBody("/f", PatternBytes(1024 * 1024, 4));
  server_.SetRateLimit(128 * 1024);
  DownloadKit kit, other;
  auto run = Start(kit, "/f");
  // A second Start on a running kit gets its own future, which returns 2 without touching the
  // first run.
  EXPECT_EQ(kit.Start(server_.Url("/f"), target_, nullptr, nullptr, nullptr).get(), 2);
  ASSERT_TRUE(WaitForProgress(1));  // the first holds the part file by now
  other.SetOptions(options_);
  // A second kit on the same target is refused with 23 while the first holds the part file.
  EXPECT_EQ(other.Start(server_.Url("/f"), target_, nullptr, nullptr, nullptr).get(), 23)
      << "the part file is locked by the first";
  // DiscardPartial refuses while the part file is held, and succeeds once the first run has
  // stopped.
  EXPECT_FALSE(DownloadKit::DiscardPartial(target_));
  kit.Stop();
  EXPECT_EQ(run.get(), 12);
  EXPECT_TRUE(DownloadKit::DiscardPartial(target_));
  EXPECT_FALSE(Exists(target_ + ".part"));
  EXPECT_FALSE(Exists(target_ + ".state"));
}

class FileOpsSwap {
 public:
  // Saves the current operations and installs the replacement; the destructor puts the saved ones
  // back, so later cases and tests run against the real functions.
  explicit FileOpsSwap(DownloadKit::FileOps ops) : saved_(DownloadKit::file_ops()) {
    DownloadKit::file_ops() = ops;
  }
  ~FileOpsSwap() { DownloadKit::file_ops() = saved_; }

 private:
  DownloadKit::FileOps saved_;
};

// Disk faults fail the download at once (no retries).  A state file that
// could not be synced is never put in place: a later run could not trust it.
TEST_F(DownloadKitTest, DiskFaultsTable) {
  const uint64_t slice2 = 512 * 1024;
  ServeBody("/f", PatternBytes(1024 * 1024, 8));
  // Each case starts from a copy of the real operations and replaces exactly one function.
  const DownloadKit::FileOps real = DownloadKit::file_ops();
  struct Case {
    const char* what;
    void (*fail)(DownloadKit::FileOps&);
    // The 403 makes the download fail after some answers have arrived, when state is saved, so the
    // failing fsync is hit on the state file.
    bool forbidden_slice;  // slice 2 gets a 403, so the download fails after its first answers
    int expected;
  } cases[] = {
      {"full disk",
       [](DownloadKit::FileOps& ops) {
         ops.pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
           errno = ENOSPC;
           return -1;
         };
       },
       false, 23},
      {"finished file cannot be renamed",
       [](DownloadKit::FileOps& ops) {
         ops.rename = [](const char*, const char*) {
           errno = EXDEV;
           return -1;
         };
       },
       false, 23},
      {"part file cannot be sized",
       [](DownloadKit::FileOps& ops) {
         ops.ftruncate = [](int, off_t) {
           errno = EFBIG;
           return -1;
         };
       },
       false, 23},
      {"state file cannot be synced",
       [](DownloadKit::FileOps& ops) {
         ops.fsync = [](int) {
           errno = EIO;
           return -1;
         };
       },
       true, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DownloadKit::FileOps ops = real;
    c.fail(ops);
    if (c.forbidden_slice) server_.AddFault({ServerFault::Kind::kStatus, "/f", slice2, 0, 403, 1});
    {
      FileOpsSwap swap(ops);
      EXPECT_EQ(Run("/f"), c.expected);
    }
    EXPECT_FALSE(Exists(target_));
    // If a state file was left behind, its text goes into the failure message.
    EXPECT_FALSE(Exists(target_ + ".state")) << ReadFileText(target_ + ".state");
    // No temporary state file may remain after the failed sync.
    EXPECT_FALSE(Exists(target_ + ".state.tmp"));
    EXPECT_TRUE(DownloadKit::DiscardPartial(target_));
  }
}

// Over https the peer is verified: a certificate nobody vouches for fails at
// once (no retries), the CaFile setting makes the local one trusted.
TEST_F(DownloadKitTest, HttpsPeerIsVerifiedAgainstTheCaFileSetting) {
  // Serves over https with a certificate the system store does not vouch for.
  testing_support::ServicesStandin standin(scratch() + "/fixtures", {true, ""});
  ASSERT_TRUE(standin.ok());
  const std::string body = PatternBytes(512 * 1024, 12);
  standin.WriteFixture("files/comp.7z", body);
  DownloadKit kit;
  kit.SetOptions(options_);
  // Clears any setting from the environment so the first attempt relies on default trust.
  unsetenv("PELORIS_CA_FILE");
  // The refused handshake gives 60, and no request reaches the server.
  EXPECT_EQ(kit.Start(standin.Url("/files/comp.7z"), target_, nullptr, nullptr, nullptr).get(), 60);
  EXPECT_TRUE(standin.Requests().empty()) << "nothing is sent to an unverified peer";

  setenv("PELORIS_CA_FILE", standin.cert_file().c_str(), 1);
  int result = kit.Start(standin.Url("/files/comp.7z"), target_, nullptr, nullptr, nullptr).get();
  // Unset right after the run so the setting does not reach later tests.
  unsetenv("PELORIS_CA_FILE");
  ASSERT_EQ(result, 0);
  EXPECT_TRUE(HoldsBytes(target_, body));
  // At least four requests shows the file was sliced over https as it is over http.
  EXPECT_GE(standin.Requests().size(), 4u) << "sliced over https too";
}

// The shared trust store keeps both checks for every connection of a download:
// a trusted certificate for another name, and a CaFile that cannot be read,
// fail at once with nothing sent.
TEST_F(DownloadKitTest, HttpsRefusesAnotherNameAndAnUnreadableCaFile) {
  testing_support::ServicesStandin standin(scratch() + "/fixtures", {true, ""});
  ASSERT_TRUE(standin.ok());
  standin.WriteFixture("files/comp.7z", PatternBytes(256 * 1024, 13));
  const std::string by_ip = standin.Url("/files/comp.7z");
  const std::string by_name = "https://localhost" + by_ip.substr(by_ip.rfind(':'));
  struct Case {
    const char* name;
    std::string url, ca_file;
    int expected;
  };
  // The name mismatch is expected to give 60 and the unreadable CaFile 77; in both cases nothing
  // is sent.
  for (const Case& c : {Case{"certificate for 127.0.0.1 only", by_name, standin.cert_file(), 60},
                        Case{"CaFile missing", by_ip, scratch() + "/absent.pem", 77}}) {
    SCOPED_TRACE(c.name);
    DownloadKit kit;
    kit.SetOptions(options_);
    setenv("PELORIS_CA_FILE", c.ca_file.c_str(), 1);
    int result = kit.Start(c.url, target_, nullptr, nullptr, nullptr).get();
    unsetenv("PELORIS_CA_FILE");
    EXPECT_EQ(result, c.expected);
    EXPECT_TRUE(standin.Requests().empty());
    EXPECT_FALSE(Exists(target_));
  }
}

TEST_F(DownloadKitTest, WindowsFormTargetLandsInThePrefix) {
  const std::string body = PatternBytes(300 * 1024, 6);
  ServeBody("/f", body);
  DownloadKit kit;
  kit.SetOptions(options_);
  // A drive-letter path with backslashes is given as the target, instead of a POSIX one.
  int result = kit.Start(server_.Url("/f"), "C:\\users\\comp.7z", nullptr, nullptr, nullptr).get();
  ASSERT_EQ(result, 0);
  // The file lands under the prefix, in drive_c/users, with the backslashes turned into directory
  // separators.
  EXPECT_TRUE(HoldsBytes(prefix() + "/drive_c/users/comp.7z", body));
}

}  // namespace
