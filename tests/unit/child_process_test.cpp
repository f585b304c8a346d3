// The watch that ends a child waiting in the open of a FIFO: the tests of
// files another account may plant rely on it to fail at once, instead of at
// their time limit, when an open can block.  It reads what /proc tells of
// the kernel's wait, so it is pinned here on the machine that runs them.
#include "support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/prefix_fixture.h"

namespace {

class ChildProcessTest : public testing_support::PrefixTest {};

TEST_F(ChildProcessTest, AWaitInTheOpenOfAFifoIsSeenAtOnce) {
  const std::string fifo = scratch() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto opens = [&fifo](int flags) {
    return [&fifo, flags] {
      const int fd = open(fifo.c_str(), flags | O_CLOEXEC);
      return fd >= 0 && close(fd) == 0;
    };
  };
  const auto start = std::chrono::steady_clock::now();
  const auto waited = testing_support::RunForkedUnblocked(opens(O_RDONLY), std::chrono::seconds(20));
  EXPECT_FALSE(waited);
  EXPECT_STREQ(waited.message(), "it waited in the open of a FIFO");
  EXPECT_TRUE(testing_support::RunForkedUnblocked(opens(O_RDONLY | O_NONBLOCK), std::chrono::seconds(20)));

  // A started program, ended by its watch.
  testing_support::ChildOptions options;
  options.end_when = testing_support::WaitsInFifoOpen;
  testing_support::ChildProcess cat("/bin/cat", {fifo}, options);
  EXPECT_EQ(cat.Wait(std::chrono::seconds(20)), -1);
  EXPECT_TRUE(cat.timed_out());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
