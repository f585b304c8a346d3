// The process-shared primitives under the channel: shared-memory name
// spaces, the three-object condition, the waiter, mutex abandonment and the
// spin lock's bound.
#include "common/ipc/kernel_objects.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "support/prefix_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

class IpcKernelObjectsTest : public testing_support::PrefixTest {};

TEST_F(IpcKernelObjectsTest, SharedMemoryNameSpacesAndModes) {
  ipc::shm::handle global, local;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(global.acquire("ns", 16, true));
  ASSERT_TRUE(local.acquire("ns", 16, false));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[acquire]: Global\\__IPC_SHM__ns\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[acquire]: Local\\__IPC_SHM__ns\n"), std::string::npos) << out;
  std::memcpy(global.get(), "g", 2);
  EXPECT_EQ(static_cast<char*>(local.get())[0], 0);  // two different mappings
  EXPECT_FALSE(local.global());

  // The flag is kept when not given.
  ipc::shm::handle again(false);
  ASSERT_TRUE(again.acquire("ns", 16));
  EXPECT_EQ(static_cast<char*>(again.get())[0], 0);

  // Mode 1 on an existing mapping fails and keeps nothing; mode 2 opens.
  ipc::shm::handle create_only;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(create_only.acquire("ns", 16, true, ipc::shm::kCreate));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("fail CreateFileMapping/OpenFileMapping[183]: ns"),
            std::string::npos);
  EXPECT_EQ(create_only.get(), nullptr);
  EXPECT_TRUE(create_only.acquire("ns", 16, true, ipc::shm::kOpen));
  EXPECT_STREQ(static_cast<char*>(create_only.get()), "g");
  EXPECT_FALSE(create_only.acquire("missing", 16, true, ipc::shm::kOpen));
  EXPECT_FALSE(create_only.acquire("", 16, true));
}

TEST_F(IpcKernelObjectsTest, MappingAndReleaseFailuresAreNamed) {
  ipc::shm::handle small, big;
  ASSERT_TRUE(small.acquire("small", 16, true));
  // The object exists but is too small for the size asked: it opens, its
  // mapping fails, and the handle's release says what it lacked.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(big.acquire("small", 1 << 20, true));
  EXPECT_EQ(big.get(), nullptr);
  big.release();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "fail MapViewOfFile[87]\n"
            "fail release: invalid id (mem = (nil), size = 0)\n"
            "fail release: invalid id (h = null)\n");
  // A handle that holds nothing.
  testing::internal::CaptureStderr();
  big.release();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "fail release: invalid id (null)\n");
  // Opening and closing condition and waiter objects afresh prints nothing.
  testing::internal::CaptureStderr();
  {
    ipc::waiter w;
    ASSERT_TRUE(w.open("quiet"));
    w.close();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A damaged object fails every call on it at once, and whoever tries again
// (each wait, each new connection) must not print a line per try: the
// failure of one object and one call is printed once, and again only after
// that call has succeeded on that object.
TEST_F(IpcKernelObjectsTest, AFailureOfOneObjectAndCallIsPrintedOnceUntilItSucceeds) {
  const std::string file = "/dev/shm" + platform::NamedObjectPosixName("shrunk");
  const std::string lines = "fail WaitForSingleObject[6]: 0xFFFFFFFF\nfail CreateMutex[87]: shrunk\n";
  ipc::named_mutex held, again;
  ASSERT_TRUE(held.open("shrunk"));
  ASSERT_EQ(truncate(file.c_str(), 0), 0);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(held.lock(100));
    EXPECT_FALSE(again.open("shrunk"));  // `held` keeps the short file at the name
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), lines);
  EXPECT_FALSE(held.healthy());
  EXPECT_TRUE(ipc::named_mutex::refused("shrunk"));

  // Once nobody holds it the name is made anew, and both calls succeed on
  // it: their next failures are printed again.
  held.close();
  EXPECT_FALSE(ipc::named_mutex::refused("shrunk"));
  ASSERT_TRUE(again.open("shrunk"));
  ASSERT_TRUE(again.lock(100));
  ASSERT_TRUE(again.unlock());
  ASSERT_EQ(truncate(file.c_str(), 0), 0);
  ipc::named_mutex third;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(again.lock(100));
    EXPECT_FALSE(third.open("shrunk"));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), lines);

  // Shared memory likewise: a view larger than the object fails its
  // mapping, printed once; a view that fits succeeds, and the next failure
  // is printed again.
  const std::string mapping = "fail MapViewOfFile[87]\n";
  ipc::shm::handle reprint, view;
  ASSERT_TRUE(reprint.acquire("reprint", 16, true));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(view.acquire("reprint", 1 << 20, true));
  EXPECT_FALSE(view.acquire("reprint", 1 << 20, true));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing_support::CountOf(out, mapping), 1u) << out;
  ASSERT_TRUE(view.acquire("reprint", 16, true));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(view.acquire("reprint", 1 << 20, true));
  out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing_support::CountOf(out, mapping), 1u) << out;
}

TEST_F(IpcKernelObjectsTest, ConditionCountsItsWaiters) {
  ipc::named_cond cond;
  ipc::named_mutex m;
  ASSERT_TRUE(cond.open("c", true));
  ASSERT_TRUE(m.open("m"));
  ipc::shm::handle count;
  ASSERT_TRUE(count.acquire("_cond_shm_c", 4, true));
  auto waiting = [&] { return *static_cast<int32_t*>(count.get()); };
  ipc::named_semaphore sem;
  ASSERT_TRUE(sem.open("_cond_sem_c", 0));

  // No waiter: notify is false and leaves the semaphore alone.
  EXPECT_FALSE(cond.notify_all());
  EXPECT_EQ(sem.wait(0), platform::kWaitTimeout);

  // A wait that times out takes itself off the count again.
  ASSERT_TRUE(m.lock(1000));
  EXPECT_FALSE(cond.wait(m, 30));
  EXPECT_EQ(waiting(), 0);
  m.unlock();

  // Two waiting threads are woken by one notify; the count is then 0.
  std::atomic<int> woken{0};
  auto wait_once = [&] {
    ipc::named_mutex mine;
    ipc::named_cond c2;
    ASSERT_TRUE(mine.open("m"));
    ASSERT_TRUE(c2.open("c", true));
    ASSERT_TRUE(mine.lock(1000));
    if (c2.wait(mine, 5000)) ++woken;
    mine.unlock();
  };
  std::thread t1(wait_once), t2(wait_once);
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (waiting() < 2 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(waiting(), 2);
  EXPECT_TRUE(cond.notify_all());
  t1.join();
  t2.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(sem.wait(0), platform::kWaitTimeout);

  // A count another process wrote: a notify wakes at most 64, and a wait
  // neither wraps it nor leaves it negative.
  for (const int32_t written : {INT32_MAX, 1000}) {
    *static_cast<int32_t*>(count.get()) = written;
    EXPECT_TRUE(cond.notify_all());
    EXPECT_EQ(waiting(), 0);
    int released = 0;
    while (sem.wait(0) == platform::kWaitObject0) ++released;
    EXPECT_EQ(released, 64) << written;
  }
  *static_cast<int32_t*>(count.get()) = INT32_MAX;
  ASSERT_TRUE(m.lock(1000));
  EXPECT_EQ(cond.wait_for(m, 10), ipc::cond_wake::timed_out);
  EXPECT_EQ(waiting(), INT32_MAX - 1);
  *static_cast<int32_t*>(count.get()) = INT32_MIN;
  EXPECT_EQ(cond.wait_for(m, 10), ipc::cond_wake::timed_out);
  EXPECT_EQ(waiting(), 0);
  m.unlock();
}

TEST_F(IpcKernelObjectsTest, WaiterWaitsBoundedAndQuits) {
  ipc::waiter w(true);
  ASSERT_TRUE(w.open("w"));
  // ms 0: one try.
  int tries = 0;
  EXPECT_FALSE(w.wait_while([&] { ++tries; return true; }, 0));
  EXPECT_EQ(tries, 1);
  // A condition that never comes: false after about the time given.
  const auto start = Clock::now();
  EXPECT_FALSE(w.wait_while([] { return true; }, 100));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(90));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // Another thread makes it come and notifies, once the wait has looked at
  // its condition.
  std::atomic<bool> looked{false};
  auto await_look = [&] {
    while (!looked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::atomic<bool> ready{false};
  std::thread other([&] {
    ipc::waiter w2(true);
    ASSERT_TRUE(w2.open("w"));
    await_look();
    ready = true;
    w2.notify_all();
  });
  EXPECT_TRUE(w.wait_while([&] { looked = true; return !ready.load(); }, 5000));
  other.join();
  // quit ends a wait at once.
  looked = false;
  std::thread quitter([&] {
    await_look();
    w.quit();
  });
  EXPECT_EQ(w.wait([&] { looked = true; return true; }, 5000), ipc::wait_result::stopped);
  quitter.join();
  w.resume();
  // A wait sleeps in slices and looks again after each: a condition that
  // comes without a notify is seen within a slice, and the end of a slice is
  // not the end of the wait.
  std::atomic<bool> came{false};
  std::thread silent([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    came = true;
  });
  const auto slices_start = Clock::now();
  EXPECT_EQ(w.wait([&] { return !came.load(); }, 5000), ipc::wait_result::done);
  EXPECT_LT(Clock::now() - slices_start, std::chrono::milliseconds(2000));
  silent.join();
  EXPECT_EQ(w.wait([] { return true; }, 250), ipc::wait_result::timed_out);
}

TEST_F(IpcKernelObjectsTest, AbandonedMutexIsRecovered) {
  ipc::named_mutex m;
  ASSERT_TRUE(m.open("dead_owner"));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    ipc::named_mutex mine;
    if (!mine.open("dead_owner") || !mine.lock(1000)) _exit(1);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(m.lock(1000));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("WAIT_ABANDONED, try again."), std::string::npos);
  EXPECT_TRUE(m.unlock());
  EXPECT_TRUE(m.lock(0));
  EXPECT_TRUE(m.unlock());
}

TEST_F(IpcKernelObjectsTest, SpinLockHeldTooLongFails) {
  uint32_t word = 0;
  ipc::spin_lock lock(&word);
  ASSERT_TRUE(lock.lock());
  EXPECT_EQ(word, 1u);
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  ipc::spin_lock other(&word);
  EXPECT_FALSE(other.lock());  // held by "someone" who never lets go
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(ipc::kSpinBoundMs));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("fail: spin_lock held too long"), std::string::npos);
  lock.unlock();
  EXPECT_TRUE(other.lock());
  other.unlock();
}

}  // namespace
