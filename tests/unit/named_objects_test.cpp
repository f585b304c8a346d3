#include "platform/named_objects.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "platform/prefix.h"
#include "support/prefix_fixture.h"

namespace {

using platform::NamedMutex;
using platform::NamedObjectPosixName;
using platform::NamedSemaphore;
using platform::SharedMemory;

class NamedObjectsTest : public testing_support::PrefixTest {
 protected:
  std::string Path(const std::string& name) { return "/dev/shm" + NamedObjectPosixName(name); }
};

// A child process that runs `body` and then waits until the parent closes
// the pipe or kills it.  The parent learns from one byte that `body` ran.
class Child {
 public:
  template <typename Body>
  explicit Child(Body body) {
    int ready[2], hold[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(hold), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);
      char ok = body() ? 1 : 0;
      if (write(ready[1], &ok, 1) != 1) _exit(3);
      char c;
      while (read(hold[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    ready_fd_ = ready[0];
    hold_fd_ = hold[1];
  }
  ~Child() { Kill(); }
  // True when the child's body succeeded.
  bool WaitReady() {
    char ok = 0;
    return read(ready_fd_, &ok, 1) == 1 && ok == 1;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(ready_fd_);
    close(hold_fd_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int ready_fd_ = -1;
  int hold_fd_ = -1;
};

TEST_F(NamedObjectsTest, PosixNameTable) {
  const std::string h = platform::PrefixHash();
  const std::string local = "l" + std::to_string(platform::GetDesktopUser().uid);
  const std::string long_rest(201, 'a');
  struct Case {
    std::string windows;
    std::string posix;
  } cases[] = {
      {"Global\\__IPC_SHM____AC_CONN__Installer", "/pel-" + h + "-g-__IPC_SHM____AC_CONN__Installer"},
      {"Local\\abc", "/pel-" + h + "-" + local + "-abc"},
      {"abc", "/pel-" + h + "-" + local + "-abc"},  // no prefix counts as Local
      {"global\\abc", "/pel-" + h + "-" + local + "-global_abc"},  // the prefixes are exact
      {"Global\\a b/c\\d:e.f-g_h", "/pel-" + h + "-g-a_b_c_d_e.f-g_h"},
      {"Local\\\xc3\xbc\xe4\xb8\xad", "/pel-" + h + "-" + local + "-__"},  // one "_" per character
      {"Global\\", "/pel-" + h + "-g-"},
      {"Global\\" + std::string(200, 'x'), "/pel-" + h + "-g-" + std::string(200, 'x')},
      // 201 characters: the rest becomes the MD5 of its bytes (md5sum).
      {"Global\\" + long_rest, "/pel-" + h + "-g-" + "15936442c22dab9b685de350bfe75971"},
  };
  for (const auto& tc : cases) EXPECT_EQ(NamedObjectPosixName(tc.windows), tc.posix) << tc.windows;
}

TEST_F(NamedObjectsTest, PrefixesKeepObjectsApart) {
  const std::string a = NamedObjectPosixName("Global\\x");
  ASSERT_EQ(setenv("PELORIS_PREFIX", (scratch() + "/other").c_str(), 1), 0);
  platform::ResetPrefixForTesting();
  EXPECT_NE(NamedObjectPosixName("Global\\x"), a);
  ASSERT_EQ(setenv("PELORIS_PREFIX", prefix().c_str(), 1), 0);
  platform::ResetPrefixForTesting();
  EXPECT_EQ(NamedObjectPosixName("Global\\x"), a);
}

TEST_F(NamedObjectsTest, SharedMemoryCreateOpenAndLastCloseRemoves) {
  SharedMemory missing;
  EXPECT_EQ(missing.Open("Global\\mem"), platform::kErrorFileNotFound);

  SharedMemory a, b, c;
  bool existed = true;
  ASSERT_EQ(a.Create("Global\\mem", 100, &existed), platform::kErrorSuccess);
  EXPECT_FALSE(existed);
  EXPECT_GE(a.size(), 100u);
  struct stat st {};
  ASSERT_EQ(stat(Path("Global\\mem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::memcpy(a.data(), "hello", 6);

  ASSERT_EQ(b.Create("Global\\mem", 100, &existed), platform::kErrorSuccess);
  EXPECT_TRUE(existed);
  EXPECT_STREQ(static_cast<char*>(b.data()), "hello");
  ASSERT_EQ(c.Open("Global\\mem"), platform::kErrorSuccess);
  EXPECT_STREQ(static_cast<char*>(c.data()), "hello");

  // Global and Local are two name spaces.
  SharedMemory local;
  ASSERT_EQ(local.Create("Local\\mem", 100, &existed), platform::kErrorSuccess);
  EXPECT_FALSE(existed);
  EXPECT_EQ(static_cast<char*>(local.data())[0], 0);

  // A larger size than the object has is refused.
  SharedMemory big;
  EXPECT_EQ(big.Create("Global\\mem", 1 << 20, &existed), platform::kErrorInvalidParameter);

  a.Close();
  b.Close();
  EXPECT_EQ(stat(Path("Global\\mem").c_str(), &st), 0);
  c.Close();
  EXPECT_NE(stat(Path("Global\\mem").c_str(), &st), 0);
  EXPECT_EQ(missing.Open("Global\\mem"), platform::kErrorFileNotFound);
}

TEST_F(NamedObjectsTest, DeadHolderFreesTheName) {
  // Each kind of object: a child creates it and dies by SIGKILL; the name is
  // free again and a new creator gets a fresh object.
  {
    Child child([] {
      SharedMemory* m = new SharedMemory();
      if (m->Create("Global\\held", 64) != platform::kErrorSuccess) return false;
      std::memcpy(m->data(), "old", 4);
      return true;
    });
    ASSERT_TRUE(child.WaitReady());
    SharedMemory probe;
    ASSERT_EQ(probe.Open("Global\\held"), platform::kErrorSuccess);
    EXPECT_STREQ(static_cast<char*>(probe.data()), "old");
    probe.Close();
    child.Kill();
    EXPECT_EQ(probe.Open("Global\\held"), platform::kErrorFileNotFound);
    bool existed = true;
    ASSERT_EQ(probe.Create("Global\\held", 64, &existed), platform::kErrorSuccess);
    EXPECT_FALSE(existed);
    EXPECT_EQ(static_cast<char*>(probe.data())[0], 0);
  }
  {
    Child child([] { return (new NamedMutex())->Create("Global\\single", true) == platform::kErrorSuccess; });
    ASSERT_TRUE(child.WaitReady());
    NamedMutex m;
    bool existed = false;
    ASSERT_EQ(m.Create("Global\\single", true, &existed), platform::kErrorSuccess);
    EXPECT_TRUE(existed);  // the single-instance test sees the other instance
    m.Close();
    child.Kill();
    EXPECT_EQ(m.Open("Global\\single"), platform::kErrorFileNotFound);
    ASSERT_EQ(m.Create("Global\\single", true, &existed), platform::kErrorSuccess);
    EXPECT_FALSE(existed);
    EXPECT_EQ(m.Unlock(), platform::kErrorSuccess);
  }
  {
    Child child([] { return (new NamedSemaphore())->Create("sem", 5) == platform::kErrorSuccess; });
    ASSERT_TRUE(child.WaitReady());
    child.Kill();
    NamedSemaphore s;
    EXPECT_EQ(s.Open("sem"), platform::kErrorFileNotFound);
    bool existed = true;
    ASSERT_EQ(s.Create("sem", 0, &existed), platform::kErrorSuccess);
    EXPECT_FALSE(existed);
    EXPECT_EQ(s.Wait(0), platform::kWaitTimeout);  // the dead one's count is gone
  }
}

TEST_F(NamedObjectsTest, ExitRemovesTheNamesHeldAlone) {
  // A process keeps its objects until it ends (as the single-instance name
  // and the device-id section are kept) and exits normally: what it alone
  // held is gone, what a peer holds too stays.
  SharedMemory shared;
  ASSERT_EQ(shared.Create("Global\\both", 64), platform::kErrorSuccess);
  const pid_t pid = fork();
  if (pid == 0) {
    const bool ok = (new SharedMemory())->Create("Global\\kept", 64) == platform::kErrorSuccess &&
                    (new SharedMemory())->Open("Global\\kept") == platform::kErrorSuccess &&
                    (new NamedMutex())->Create("Global\\instance", true) == platform::kErrorSuccess &&
                    (new NamedSemaphore())->Create("kept", 1) == platform::kErrorSuccess &&
                    (new SharedMemory())->Open("Global\\both") == platform::kErrorSuccess;
    std::exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  struct stat st {};
  EXPECT_NE(stat(Path("Global\\kept").c_str(), &st), 0);
  EXPECT_NE(stat(Path("Global\\instance").c_str(), &st), 0);
  EXPECT_NE(stat(Path("kept").c_str(), &st), 0);
  EXPECT_EQ(stat(Path("Global\\both").c_str(), &st), 0);
  SharedMemory again;
  EXPECT_EQ(again.Open("Global\\both"), platform::kErrorSuccess);
}

TEST_F(NamedObjectsTest, RacingCreatorsShareOneObject) {
  constexpr int kChildren = 8;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(std::make_unique<Child>([&] {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 0) return false;  // start together
      auto* m = new SharedMemory();
      bool existed = true;
      if (m->Create("Global\\race", 4096, &existed) != platform::kErrorSuccess) return false;
      static_cast<std::atomic<uint32_t>*>(m->data())->fetch_add(1);
      char e = existed ? 'e' : 'n';
      return write(result[1], &e, 1) == 1;
    }));
  }
  close(go[1]);
  close(go[0]);
  close(result[1]);
  for (auto& c : children) ASSERT_TRUE(c->WaitReady());
  int created = 0;
  for (int i = 0; i < kChildren; ++i) {
    char e = 0;
    ASSERT_EQ(read(result[0], &e, 1), 1);
    if (e == 'n') ++created;
  }
  close(result[0]);
  EXPECT_EQ(created, 1);
  SharedMemory m;
  ASSERT_EQ(m.Open("Global\\race"), platform::kErrorSuccess);
  EXPECT_EQ(static_cast<std::atomic<uint32_t>*>(m.data())->load(), static_cast<uint32_t>(kChildren));
  children.clear();  // the holders die; closing `m` then removes the name
}

TEST_F(NamedObjectsTest, MutexOwnershipAndAbandonment) {
  NamedMutex m;
  ASSERT_EQ(m.Create("Global\\m", false), platform::kErrorSuccess);

  // Recursive for its owner; another thread cannot take it or release it.
  ASSERT_EQ(m.Lock(0), platform::kWaitObject0);
  ASSERT_EQ(m.Lock(0), platform::kWaitObject0);
  std::thread([&] {
    NamedMutex other;
    ASSERT_EQ(other.Open("Global\\m"), platform::kErrorSuccess);
    EXPECT_EQ(other.Lock(30), platform::kWaitTimeout);
    EXPECT_EQ(other.Unlock(), platform::kErrorNotOwner);
  }).join();
  EXPECT_EQ(m.Unlock(), platform::kErrorSuccess);
  EXPECT_EQ(m.Unlock(), platform::kErrorSuccess);
  EXPECT_EQ(m.Unlock(), platform::kErrorNotOwner);

  // A child process takes it and dies holding it: the next locker owns it
  // with kWaitAbandoned, and it works normally afterwards.
  Child child([] {
    auto* held = new NamedMutex();
    return held->Open("Global\\m") == platform::kErrorSuccess && held->Lock(1000) == platform::kWaitObject0;
  });
  ASSERT_TRUE(child.WaitReady());
  EXPECT_EQ(m.Lock(30), platform::kWaitTimeout);
  child.Kill();
  EXPECT_EQ(m.Lock(1000), platform::kWaitAbandoned);
  EXPECT_EQ(m.Unlock(), platform::kErrorSuccess);
  EXPECT_EQ(m.Lock(0), platform::kWaitObject0);
  EXPECT_EQ(m.Unlock(), platform::kErrorSuccess);

  // An initially owned mutex belongs to its creator only when it was made by
  // that call.
  NamedMutex owned;
  bool existed = true;
  ASSERT_EQ(owned.Create("Global\\owned", true, &existed), platform::kErrorSuccess);
  EXPECT_FALSE(existed);
  std::thread([&] {
    NamedMutex again;
    bool e = false;
    ASSERT_EQ(again.Create("Global\\owned", true, &e), platform::kErrorSuccess);
    EXPECT_TRUE(e);
    EXPECT_EQ(again.Lock(30), platform::kWaitTimeout);
  }).join();
  EXPECT_EQ(owned.Unlock(), platform::kErrorSuccess);
}

TEST_F(NamedObjectsTest, SemaphoreCountsAcrossProcesses) {
  NamedSemaphore s;
  ASSERT_EQ(s.Create("Local\\s", 1), platform::kErrorSuccess);
  EXPECT_EQ(s.Wait(0), platform::kWaitObject0);
  EXPECT_EQ(s.Wait(20), platform::kWaitTimeout);
  Child child([] {
    auto* other = new NamedSemaphore();
    return other->Open("Local\\s") == platform::kErrorSuccess && other->Release(2) == platform::kErrorSuccess;
  });
  ASSERT_TRUE(child.WaitReady());
  EXPECT_EQ(s.Wait(1000), platform::kWaitObject0);
  EXPECT_EQ(s.Wait(1000), platform::kWaitObject0);
  EXPECT_EQ(s.Wait(0), platform::kWaitTimeout);

  NamedSemaphore full;
  ASSERT_EQ(full.Create("Local\\full", 0x7FFFFFFE), platform::kErrorSuccess);
  EXPECT_EQ(full.Release(2), platform::kErrorTooManyPosts);
  EXPECT_EQ(full.Release(1), platform::kErrorSuccess);
  EXPECT_EQ(full.Release(1), platform::kErrorTooManyPosts);
}

}  // namespace
