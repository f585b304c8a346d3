#include "platform/named_objects.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "platform/crash_signals.h"
#include "platform/prefix.h"
#include "support/log_capture.h"
#include "support/prefix_fixture.h"

namespace {

using platform::NamedMutex;
using platform::NamedObjectPosixName;
using platform::NamedSemaphore;
using platform::SharedMemory;
using testing_support::ReadFileText;
using testing_support::WriteFileText;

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

TEST_F(NamedObjectsTest, CreatorRemovesTemporariesOfDeadCreators) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string base = "/dev/shm/pel-" + platform::PrefixHash() + ".new.";
  const std::string dead = base + std::to_string(gone) + ".0123456789abcdef";
  const std::string alive = base + std::to_string(getpid()) + ".fedcba9876543210";
  WriteFileText(dead, "x");
  WriteFileText(alive, "x");
  SharedMemory m;
  ASSERT_EQ(m.Create("Global\\after_dead", 64), platform::kErrorSuccess);
  struct stat st {};
  EXPECT_NE(stat(dead.c_str(), &st), 0);
  EXPECT_EQ(stat(alive.c_str(), &st), 0);
  unlink(alive.c_str());
}

// Every account can fill /dev/shm: a process lists it for dead creators'
// temporaries once per prefix, at its first creation, however many objects
// of every kind it then makes (a dead creator's temporary that appears
// later is left to the next process); a second prefix is listed once more.
TEST_F(NamedObjectsTest, DeadCreatorsTemporariesAreListedOncePerProcessAndPrefix) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const size_t before = platform::TemporaryListingsForTesting();
  std::vector<std::unique_ptr<SharedMemory>> memories;
  std::vector<std::unique_ptr<NamedMutex>> mutexes;
  std::vector<std::unique_ptr<NamedSemaphore>> semaphores;
  auto make_objects = [&](const std::string& tag) {
    for (int i = 0; i < 20; ++i) {
      const std::string name = tag + std::to_string(i);
      memories.push_back(std::make_unique<SharedMemory>());
      mutexes.push_back(std::make_unique<NamedMutex>());
      semaphores.push_back(std::make_unique<NamedSemaphore>());
      ASSERT_EQ(memories.back()->Create("Global\\mem_" + name, 64), platform::kErrorSuccess);
      ASSERT_EQ(mutexes.back()->Create("mutex_" + name, false), platform::kErrorSuccess);
      ASSERT_EQ(semaphores.back()->Create("sem_" + name, 1), platform::kErrorSuccess);
    }
  };
  make_objects("first");
  EXPECT_EQ(platform::TemporaryListingsForTesting() - before, 1u);
  const std::string dead =
      "/dev/shm/pel-" + platform::PrefixHash() + ".new." + std::to_string(gone) + ".00000000000000aa";
  WriteFileText(dead, "x");
  make_objects("later");
  EXPECT_EQ(platform::TemporaryListingsForTesting() - before, 1u);
  struct stat st {};
  EXPECT_EQ(stat(dead.c_str(), &st), 0) << "/dev/shm was listed again at a later creation";
  unlink(dead.c_str());

  memories.clear();
  mutexes.clear();
  semaphores.clear();
  AddPrefix(scratch() + "/other");
  setenv("PELORIS_PREFIX", (scratch() + "/other").c_str(), 1);
  platform::ResetPrefixForTesting();
  make_objects("other");
  EXPECT_EQ(platform::TemporaryListingsForTesting() - before, 2u);
  memories.clear();
  mutexes.clear();
  semaphores.clear();
  setenv("PELORIS_PREFIX", prefix().c_str(), 1);
  platform::ResetPrefixForTesting();
}

// Every account can write /dev/shm: a file at a temporary name a creator
// draws is never used, and another name is drawn, eight draws at most.  With
// the first seven drawn names taken each kind of object is still made; with
// all eight the creation fails as an existing file does, and the next
// creation, with free names, succeeds.
TEST_F(NamedObjectsTest, TakenTemporaryNamesAreDrawnAgainUpToEightTimes) {
  const std::vector<uint64_t> draws{0, 1, 0xFFFFFFFFFFFFFFFF, 0x0123456789ABCDEF, 0xA5, 0x8000000000000000,
                                    0xDEADBEEF, 0x7FFFFFFFFFFFFFFF};
  const std::string base = "/dev/shm/pel-" + platform::PrefixHash() + ".new." + std::to_string(getpid()) + ".";
  auto name_of = [&](uint64_t draw) {
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(draw));
    return base + hex;
  };
  SharedMemory mem;
  NamedMutex mutex;
  NamedSemaphore sem;
  const struct {
    const char* name;
    std::function<uint32_t(const char*)> create;
  } kinds[] = {
      {"Global\\taken_mem", [&](const char* name) { return mem.Create(name, 64); }},
      {"Global\\taken_mutex", [&](const char* name) { return mutex.Create(name, false); }},
      {"Global\\taken_sem", [&](const char* name) { return sem.Create(name, 1); }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    for (const size_t taken : {size_t{7}, size_t{8}}) {
      SCOPED_TRACE(taken);
      for (size_t i = 0; i < taken; ++i) WriteFileText(name_of(draws[i]), "planted");
      std::string logged;
      uint32_t result = 0;
      {
        testing_support::PlatformLines lines;
        platform::SetTemporaryNameDrawsForTesting(draws);
        result = kind.create(kind.name);
        platform::SetTemporaryNameDrawsForTesting({});
        logged = testing_support::PlatformLines::Take();
      }
      struct stat st {};
      if (taken < draws.size()) {
        EXPECT_EQ(result, platform::kErrorSuccess);
        EXPECT_EQ(stat(name_of(draws[taken]).c_str(), &st), -1) << "the temporary name stayed";
        EXPECT_EQ(logged, "");
      } else {
        EXPECT_EQ(result, platform::kErrorFileExists);
        EXPECT_EQ(stat(Path(kind.name).c_str(), &st), -1) << "published without a name of its own";
        EXPECT_EQ(logged, "cannot create " + Path(kind.name) + ": the 8 temporary names drawn were all taken\n");
      }
      // The planted files were never used.
      for (size_t i = 0; i < taken; ++i) {
        EXPECT_EQ(ReadFileText(name_of(draws[i])), "planted") << name_of(draws[i]);
        unlink(name_of(draws[i]).c_str());
      }
      mem.Close();
      mutex.Close();
      sem.Close();
    }
    // Names drawn from getrandom again: the layer still makes objects.
    EXPECT_EQ(kind.create(kind.name), platform::kErrorSuccess);
  }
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

// Runs `body` in a child process as the account `uid` and returns what it
// exited with; -1 when it did not exit normally.  Objects it is to reach
// are given to that account beforehand by the caller, as an administrator
// run gives them to the desktop user.
int ExitCodeAs(uid_t uid, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(100);
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

constexpr uid_t kNobody = 65534;

uint64_t* OwnerWord(SharedMemory& view) { return static_cast<uint64_t*>(view.data()); }

uint64_t Ids(pid_t pid, pid_t tid) { return (static_cast<uint64_t>(pid) << 32) | static_cast<uint32_t>(tid); }

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

TEST_F(NamedObjectsTest, MutexOwnersThatEnded) {
  NamedMutex m;
  ASSERT_EQ(m.Create("Global\\ended", false), platform::kErrorSuccess);

  // A thread that ended owning it.
  std::thread([] {
    NamedMutex mine;
    ASSERT_EQ(mine.Open("Global\\ended"), platform::kErrorSuccess);
    ASSERT_EQ(mine.Lock(0), platform::kWaitObject0);
  }).join();
  EXPECT_EQ(m.Lock(1000), platform::kWaitAbandoned);
  EXPECT_EQ(m.Unlock(), platform::kErrorSuccess);

  // A process killed owning it, before and after its parent reaps it.
  for (const bool reap : {false, true}) {
    SCOPED_TRACE(reap ? "reaped" : "not reaped");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      auto* held = new NamedMutex();
      char ok = held->Open("Global\\ended") == platform::kErrorSuccess && held->Lock(1000) == platform::kWaitObject0;
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(m.Lock(0), platform::kWaitTimeout);  // alive: no take-over
    kill(pid, SIGKILL);
    if (reap) {
      waitpid(pid, nullptr, 0);
    } else {
      // Wait until it is a zombie: it still has its ids, but no locks.
      for (int i = 0; i < 2000; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close_paren = line.rfind(')');
        if (close_paren != std::string::npos && line.substr(close_paren + 2, 1) == "Z") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_EQ(m.Lock(1000), platform::kWaitAbandoned);
    EXPECT_EQ(m.Unlock(), platform::kErrorSuccess);
    if (!reap) waitpid(pid, nullptr, 0);
  }
}

TEST_F(NamedObjectsTest, MutexHandlesAndThreadsOfOneProcess) {
  NamedMutex a, b;
  ASSERT_EQ(a.Create("Global\\two", false), platform::kErrorSuccess);
  ASSERT_EQ(b.Open("Global\\two"), platform::kErrorSuccess);
  // One thread through two handles recurses, as on Windows.
  ASSERT_EQ(a.Lock(0), platform::kWaitObject0);
  ASSERT_EQ(b.Lock(0), platform::kWaitObject0);
  EXPECT_EQ(b.Unlock(), platform::kErrorSuccess);
  // A second thread on the very handle the first one locked through: the
  // mutex belongs to the thread, not to the handle.
  std::thread([&] {
    EXPECT_EQ(a.Lock(0), platform::kWaitTimeout);
    EXPECT_EQ(a.Lock(150), platform::kWaitTimeout);
    EXPECT_EQ(a.Unlock(), platform::kErrorNotOwner);
  }).join();
  EXPECT_EQ(a.Unlock(), platform::kErrorSuccess);
  EXPECT_EQ(a.Unlock(), platform::kErrorNotOwner);

  // The first thread waits for it on a handle while a second thread locks
  // and unlocks through that same handle (a disconnect from another thread).
  ASSERT_EQ(b.Lock(0), platform::kWaitObject0);
  std::atomic<uint32_t> waited{0};
  std::thread first([&] { waited = a.Lock(5000); if (waited == platform::kWaitObject0) a.Unlock(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::thread second([&] {
    if (a.Lock(5000) == platform::kWaitObject0) {
      EXPECT_EQ(a.Unlock(), platform::kErrorSuccess);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(b.Unlock(), platform::kErrorSuccess);
  first.join();
  second.join();
  EXPECT_EQ(waited.load(), platform::kWaitObject0);
  EXPECT_EQ(a.Lock(0), platform::kWaitObject0);
  EXPECT_EQ(a.Unlock(), platform::kErrorSuccess);
}

size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST_F(NamedObjectsTest, MutexHandlesClosedWhileOwnedAreFreedUnlessLast) {
  NamedMutex held;
  ASSERT_EQ(held.Create("Global\\busy", false), platform::kErrorSuccess);
  ASSERT_EQ(held.Lock(0), platform::kWaitObject0);
  // Handles opened and closed while a thread of ours owns the mutex through
  // another handle give everything back, on another thread or on the owner.
  const size_t before = OpenDescriptors();
  auto churn = [] {
    for (int i = 0; i < 200; ++i) {
      NamedMutex passing;
      if (passing.Open("Global\\busy") != platform::kErrorSuccess) return false;
    }
    return true;
  };
  bool churned = false;
  std::thread([&] { churned = churn(); }).join();
  EXPECT_TRUE(churned);
  EXPECT_TRUE(churn());
  EXPECT_EQ(OpenDescriptors(), before);
  // The last handle of an owned mutex keeps its descriptor, whose lock
  // tells other processes that the owner lives.
  held.Close();
  EXPECT_EQ(OpenDescriptors(), before);
  Child other([] {
    NamedMutex theirs;
    return theirs.Open("Global\\busy") == platform::kErrorSuccess && theirs.Lock(300) == platform::kWaitTimeout;
  });
  EXPECT_TRUE(other.WaitReady());
}

TEST_F(NamedObjectsTest, MutexAgainstAnotherAccount) {
  PELORIS_REQUIRE_ROOT();
  NamedMutex m;
  ASSERT_EQ(m.Create("Global\\theirs", false), platform::kErrorSuccess);
  ASSERT_EQ(chown(Path("Global\\theirs").c_str(), kNobody, kNobody), 0);
  SharedMemory view;
  ASSERT_EQ(view.Open("Global\\theirs"), platform::kErrorSuccess);

  // Root owns it; the other account's locker gets EPERM from tgkill, which
  // means alive: it times out and takes nothing over.
  ASSERT_EQ(m.Lock(0), platform::kWaitObject0);
  EXPECT_EQ(ExitCodeAs(kNobody, [] {
              NamedMutex theirs;
              if (theirs.Open("Global\\theirs") != platform::kErrorSuccess) return 1;
              return theirs.Lock(300) == platform::kWaitTimeout ? 0 : 2;
            }),
            0);
  EXPECT_EQ(m.Unlock(), platform::kErrorSuccess);

  // Owner words the other account wrote: every wait ends within its bound,
  // as an abandonment where the word names nobody alive, else a time-out.
  std::atomic<bool> stop{false};
  std::atomic<pid_t> live_tid{0};
  std::thread live([&] {
    live_tid = ThreadId();
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (live_tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  struct Case {
    const char* what;
    uint64_t word;
    uint32_t result;
  } cases[] = {
      {"all ones", ~0ull, platform::kWaitAbandoned},
      {"waiting bit alone", 0x80000000ull, platform::kWaitAbandoned},
      {"ids above pid_max", Ids(0x7FFFFFF0, 0x7FFFFFF0), platform::kWaitAbandoned},
      {"a live thread of root", Ids(getpid(), live_tid.load()) | 0x80000000ull, platform::kWaitTimeout},
      {"the locking thread itself", Ids(getpid(), ThreadId()), platform::kWaitAbandoned},
      {"a process that holds nothing", Ids(1, 1), platform::kWaitAbandoned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t word = c.word;
    EXPECT_EQ(ExitCodeAs(kNobody, [&] {
                SharedMemory theirs;
                if (theirs.Open("Global\\theirs") != platform::kErrorSuccess) return 1;
                __atomic_store_n(OwnerWord(theirs), word, __ATOMIC_SEQ_CST);
                return 0;
              }),
              0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m.Lock(300), c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    if (c.result == platform::kWaitAbandoned) {
      EXPECT_EQ(m.Unlock(), platform::kErrorSuccess);
    }
    __atomic_store_n(OwnerWord(view), 0ull, __ATOMIC_SEQ_CST);
  }
  stop = true;
  live.join();
}

TEST_F(NamedObjectsTest, MutexCountsExactlyUnderContention) {
  constexpr int kPairs = 1000000;
  SharedMemory counter;
  ASSERT_EQ(counter.Create("Global\\counter", 64), platform::kErrorSuccess);
  NamedMutex m;
  ASSERT_EQ(m.Create("Global\\contended", false), platform::kErrorSuccess);
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      NamedMutex mine;
      SharedMemory count;
      if (mine.Open("Global\\contended") != platform::kErrorSuccess ||
          count.Open("Global\\counter") != platform::kErrorSuccess)
        _exit(1);
      auto* n = static_cast<volatile uint64_t*>(count.data());
      for (int k = 0; k < kPairs; ++k) {
        if (mine.Lock(platform::kInfinite) != platform::kWaitObject0) _exit(2);
        *n = *n + 1;
        if (mine.Unlock() != platform::kErrorSuccess) _exit(3);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(*static_cast<uint64_t*>(counter.data()), 2u * kPairs);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(NamedObjectsTest, UncontendedLockAndUnlockMakeNoSystemCall) {
  // A child that may make no system call but exit_group (seccomp kills it
  // for any other) locks and unlocks, also recursively, and takes and gives
  // a semaphore's count.
  NamedMutex m;
  ASSERT_EQ(m.Create("Global\\quiet", false), platform::kErrorSuccess);
  NamedSemaphore s;
  ASSERT_EQ(s.Create("Global\\quiet_s", 1), platform::kErrorSuccess);
  const pid_t pid = fork();
  if (pid == 0) {
    NamedMutex mine;
    NamedSemaphore sem;
    if (mine.Open("Global\\quiet") != platform::kErrorSuccess || sem.Open("Global\\quiet_s") != platform::kErrorSuccess)
      _exit(1);
    if (mine.Lock(0) != platform::kWaitObject0 || mine.Unlock() != platform::kErrorSuccess) _exit(2);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      _exit(3);
    int failures = 0;
    for (int i = 0; i < 1000; ++i) {
      failures += mine.Lock(1000) != platform::kWaitObject0;
      failures += mine.Lock(0) != platform::kWaitObject0;
      failures += mine.Unlock() != platform::kErrorSuccess;
      failures += mine.Unlock() != platform::kErrorSuccess;
      failures += sem.Wait(1000) != platform::kWaitObject0;
      failures += sem.Release(1) != platform::kErrorSuccess;
    }
    syscall(SYS_exit_group, failures == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(NamedObjectsTest, ShrunkObjectsBreakTheirHandlesOnly) {
  // The desktop user truncates the files under our mappings: no SIGBUS
  // kills us, the handles count as broken and fail from then on.
  SharedMemory mem;
  ASSERT_EQ(mem.Create("Global\\shrunk", 3 * 4096), platform::kErrorSuccess);
  NamedMutex m;
  ASSERT_EQ(m.Create("Global\\shrunk_m", false), platform::kErrorSuccess);
  NamedSemaphore s;
  ASSERT_EQ(s.Create("Global\\shrunk_s", 1), platform::kErrorSuccess);
  static_cast<char*>(mem.data())[0] = 'x';
  for (const char* name : {"Global\\shrunk", "Global\\shrunk_m", "Global\\shrunk_s"})
    ASSERT_EQ(truncate(Path(name).c_str(), 0), 0) << name;

  volatile char* bytes = static_cast<char*>(mem.data());
  EXPECT_EQ(bytes[4096 + 5], 0);
  EXPECT_TRUE(mem.broken());
  bytes[2 * 4096] = 1;  // the rest of the mapping is ours now
  uint32_t error = 0;
  // The operation that meets the shrink fails already, and every later one.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(m.Lock(100, &error), platform::kWaitFailed);
    EXPECT_EQ(error, platform::kErrorInvalidHandle);
    EXPECT_EQ(m.Unlock(), platform::kErrorNotOwner);
    EXPECT_EQ(s.Wait(100, &error), platform::kWaitFailed);
    EXPECT_EQ(error, platform::kErrorInvalidHandle);
    EXPECT_EQ(s.Release(1), platform::kErrorInvalidHandle);
  }

  // With the crash logger's handlers installed after the first mapping (the
  // guard stays on top): a shrink under a recorded mapping is still served
  // without a crash report, while a fault in memory nobody recorded is
  // reported and still ends the process by SIGBUS.
  int reports[2];
  ASSERT_EQ(pipe(reports), 0);
  static int report_fd = -1;
  report_fd = reports[1];
  const pid_t pid = fork();
  if (pid == 0) {
    SharedMemory early;
    if (early.Create("Global\\early", 4096) != platform::kErrorSuccess) _exit(1);
    platform::InstallCrashSignalHandlers([](uint32_t, uintptr_t) { platform::SignalSafeWrite(report_fd, "R", 1); });
    if (truncate(Path("Global\\early").c_str(), 0) != 0) _exit(1);
    if (static_cast<volatile char*>(early.data())[1] != 0 || !early.broken()) _exit(1);
    char path[] = "/dev/shm/pel-test-bus-XXXXXX";
    const int fd = mkstemp(path);
    unlink(path);
    if (fd < 0 || ftruncate(fd, 4096) != 0) _exit(1);
    auto* p = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (ftruncate(fd, 0) != 0) _exit(1);
    p[0] = 1;
    _exit(0);
  }
  close(reports[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << status;
  char buf[8];
  EXPECT_EQ(read(reports[0], buf, sizeof(buf)), 1);  // one report: the unrecorded fault's
  close(reports[0]);
}

TEST_F(NamedObjectsTest, ObjectFilesThatAreNoObjectAreRefused) {
  SharedMemory tiny;
  ASSERT_EQ(tiny.Create("Global\\tiny", 10), platform::kErrorSuccess);
  ASSERT_EQ(mkfifo(Path("Global\\fifo").c_str(), 0600), 0);
  NamedMutex m;
  NamedSemaphore s;
  SharedMemory mem;
  // Fewer than 64 bytes is no mutex or semaphore.
  EXPECT_EQ(m.Open("Global\\tiny"), platform::kErrorInvalidParameter);
  EXPECT_EQ(s.Open("Global\\tiny"), platform::kErrorInvalidParameter);
  // Something that is not a regular file is no object at all.
  EXPECT_EQ(m.Open("Global\\fifo"), platform::kErrorAccessDenied);
  EXPECT_EQ(s.Create("Global\\fifo", 0), platform::kErrorAccessDenied);
  EXPECT_EQ(mem.Open("Global\\fifo"), platform::kErrorAccessDenied);

  // Refused tells the same beforehand, without opening the object: what
  // stands at a name that every open refuses for as long as it stays.  A
  // short file nobody holds is stale: the next creator replaces it.
  ASSERT_EQ(symlink(Path("Global\\tiny").c_str(), Path("Global\\link").c_str()), 0);
  WriteFileText(Path("Global\\stale"), "short");
  const struct {
    const char* name;
    size_t size;
    bool refused;
  } cases[] = {
      {"Global\\tiny", 10, false},  // held, of the size asked
      {"Global\\tiny", 64, true},   // held, too short
      {"Global\\fifo", 1, true},
      {"Global\\link", 1, true},
      {"Global\\stale", 64, false},
      {"Global\\missing", 64, false},
  };
  for (const auto& c : cases) EXPECT_EQ(SharedMemory::Refused(c.name, c.size), c.refused) << c.name << " " << c.size;
  EXPECT_TRUE(NamedMutex::Refused("Global\\tiny"));
  EXPECT_TRUE(NamedSemaphore::Refused("Global\\tiny"));
  EXPECT_EQ(m.Create("Global\\stale", false), platform::kErrorSuccess);
  EXPECT_FALSE(NamedMutex::Refused("Global\\stale"));
  for (const char* name : {"Global\\fifo", "Global\\link"}) unlink(Path(name).c_str());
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
  EXPECT_EQ(full.Release(0), platform::kErrorInvalidParameter);

  // The maximum lives in each process, as given.
  NamedSemaphore small, big;
  ASSERT_EQ(small.Create("Local\\small", 2, nullptr, 3), platform::kErrorSuccess);
  ASSERT_EQ(big.Open("Local\\small"), platform::kErrorSuccess);
  EXPECT_EQ(small.Release(2), platform::kErrorTooManyPosts);  // refused whole
  EXPECT_EQ(big.Release(2), platform::kErrorSuccess);
  EXPECT_EQ(small.Wait(0), platform::kWaitObject0);
  EXPECT_EQ(small.Create("Local\\bad", 4, nullptr, 3), platform::kErrorInvalidParameter);
}

TEST_F(NamedObjectsTest, SemaphoreWordsAnotherAccountWrote) {
  PELORIS_REQUIRE_ROOT();
  NamedSemaphore s;
  ASSERT_EQ(s.Create("Global\\sem_w", 0), platform::kErrorSuccess);
  ASSERT_EQ(chown(Path("Global\\sem_w").c_str(), kNobody, kNobody), 0);
  auto write_words = [&](uint32_t count, uint32_t waiters) {
    return ExitCodeAs(kNobody, [&] {
      SharedMemory theirs;
      if (theirs.Open("Global\\sem_w") != platform::kErrorSuccess) return 1;
      auto* words = static_cast<uint32_t*>(theirs.data());
      __atomic_store_n(&words[0], count, __ATOMIC_SEQ_CST);
      __atomic_store_n(&words[1], waiters, __ATOMIC_SEQ_CST);
      return 0;
    });
  };
  // A count at the maximum refuses every release; a count above it too.
  ASSERT_EQ(write_words(0x7FFFFFFF, 0), 0);
  EXPECT_EQ(s.Release(1), platform::kErrorTooManyPosts);
  ASSERT_EQ(write_words(0xFFFFFFFF, 0), 0);
  EXPECT_EQ(s.Release(1), platform::kErrorTooManyPosts);
  // Waiters at 2^31-1: a release still wakes the real one, at most 64 at once.
  ASSERT_EQ(write_words(0, 0x7FFFFFFF), 0);
  std::atomic<uint32_t> got{0};
  std::thread waiter([&] { got = s.Wait(5000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(s.Release(1), platform::kErrorSuccess);
  waiter.join();
  EXPECT_EQ(got.load(), platform::kWaitObject0);
  // Waiters written as 0 under a real waiter: it looks again within a slice.
  ASSERT_EQ(write_words(0, 0), 0);
  got = 0;
  std::thread overlooked([&] { got = s.Wait(5000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(write_words(1, 0), 0);
  overlooked.join();
  EXPECT_EQ(got.load(), platform::kWaitObject0);
}

}  // namespace
