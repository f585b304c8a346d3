// The one write-all loop: what each kind of answer from the writing call
// does to it, as a table of scripted answers.
#include "platform/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::WriteAll;
using platform::WriteAllAt;
using platform::WriteAllWith;
using platform::WriteOutcome;

// One answer of the writing call: -1 with `error`, or at most `bytes`.
struct Answer {
  // Nonnegative: the call writes min(bytes, count). Negative: it fails with `error` in errno.
  ssize_t bytes;
  int error;
};

// Traces: "short writes go on" writes 3, then 1, then the remaining 6, for 3 calls. "A signal
// repeats the call" fails with EINTR, writes 4, fails with EINTR again, then writes 6, for 4
// calls. "Nothing written ends it" stops after 6 bytes with no error code.
TEST(WriteAll, FollowsEachAnswerOfTheWritingCall) {
  const std::string data = "0123456789";
  const struct {
    const char* what;
    std::vector<Answer> answers;  // later calls write everything asked
    bool ok;
    int error;
    size_t written;
    size_t calls;
  } cases[] = {
      {"one call", {}, true, 0, 10, 1},
      {"short writes go on", {{3, 0}, {1, 0}}, true, 0, 10, 3},
      {"a signal repeats the call", {{-1, EINTR}, {4, 0}, {-1, EINTR}}, true, 0, 10, 4},
      {"a failure ends it", {{4, 0}, {-1, ENOSPC}}, false, ENOSPC, 4, 2},
      {"nothing written ends it", {{6, 0}, {0, 0}}, false, 0, 6, 2},
      {"at once", {{-1, EBADF}}, false, EBADF, 0, 1},
  };
  for (const auto& c : cases) {
    std::string sink;
    size_t calls = 0;
    const WriteOutcome out =
        WriteAllWith(data.data(), data.size(), [&](const char* bytes, size_t count, size_t done) -> ssize_t {
          EXPECT_EQ(done, sink.size()) << c.what;
          EXPECT_EQ(bytes, data.data() + done) << c.what;
          EXPECT_EQ(count, data.size() - done) << c.what;
          // Once the script runs out, the call writes everything it is asked for.
          const Answer answer = calls < c.answers.size() ? c.answers[calls] : Answer{ssize_t(count), 0};
          ++calls;
          if (answer.bytes < 0) {
            errno = answer.error;
            return -1;
          }
          // Clamped to `count`, so a scripted answer larger than the request cannot copy past the
          // data.
          const size_t n = std::min(count, static_cast<size_t>(answer.bytes));
          sink.append(bytes, n);
          return static_cast<ssize_t>(n);
        });
    EXPECT_EQ(out.ok, c.ok) << c.what;
    // The bool conversion must agree with `ok`.
    EXPECT_EQ(static_cast<bool>(out), c.ok) << c.what;
    EXPECT_EQ(out.error, c.error) << c.what;
    EXPECT_EQ(out.written, c.written) << c.what;
    EXPECT_EQ(sink, data.substr(0, c.written)) << c.what;
    EXPECT_EQ(calls, c.calls) << c.what;
  }
}

TEST(WriteAll, FilesAndPipes) {
  char name[] = "/tmp/write-all-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // Unlinking at once leaves the descriptor usable and removes the file when it closes.
  unlink(name);
  ASSERT_TRUE(WriteAll(fd, "hello", 5).ok);
  ASSERT_TRUE(WriteAllAt(fd, "J", 1, 0).ok);
  // Offset 7 is past the 5-byte end, so bytes 5 and 6 read back as zero. The earlier write at
  // offset 0 turned "hello" into "Jello".
  ASSERT_TRUE(WriteAllAt(fd, "!!", 2, 7).ok);  // past the end: a hole
  char back[9] = {};
  ASSERT_EQ(pread(fd, back, sizeof(back), 0), 9);
  EXPECT_EQ(std::string(back, 9), std::string("Jello\0\0!!", 9));
  close(fd);

  // More than a pipe holds at once, read on the other side meanwhile.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // 1 MiB is more than a pipe holds, so WriteAll blocks until the reader drains it. Without the
  // reader thread the write would never finish.
  const std::string big(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof(buf))) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  const WriteOutcome out = WriteAll(pipe_fds[1], big.data(), big.size());
  // Closing the write end before join gives the reader end-of-file, which ends its loop.
  close(pipe_fds[1]);
  reader.join();
  close(pipe_fds[0]);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(got.size(), big.size());

  // An invalid descriptor fails on the first call with EBADF and nothing written.
  const WriteOutcome closed = WriteAll(-1, "x", 1);
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.error, EBADF);
}

}  // namespace
