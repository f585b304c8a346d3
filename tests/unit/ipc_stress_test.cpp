// The channel under load and under faults, across processes: several
// sender processes and threads, a slow receiver, a receiver killed in the
// middle, a writer that dies before committing its slot, a dead holder of a
// spin lock and of the waiters' mutexes.  Whatever is delivered arrives
// whole and once, and nothing hangs.
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/named_objects.h"
#include "common/ipc/channel.h"
#include "common/ipc/kernel_objects.h"
#include "support/prefix_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// A message: sender, thread, sequence and size, a pattern, then an FNV-1a
// checksum of everything before it.
constexpr size_t kHeader = 16;

uint32_t Fnv(const char* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(p[i])) * 16777619u;
  return h;
}

std::string MakeMessage(uint32_t sender, uint32_t thread, uint32_t seq, uint32_t size) {
  std::string m(size, '\0');
  const uint32_t head[4] = {sender, thread, seq, size};
  std::memcpy(m.data(), head, kHeader);
  for (size_t i = kHeader; i + 4 < size; ++i) m[i] = static_cast<char>((i * 31 + seq * 7 + sender) & 0xFF);
  const uint32_t sum = Fnv(m.data(), size - 4);
  std::memcpy(m.data() + size - 4, &sum, 4);
  return m;
}

using Key = std::tuple<uint32_t, uint32_t, uint32_t>;

// Checks one received message; its key when whole.
bool CheckMessage(const ipc::recv_buffer& b, Key* key) {
  if (b.size() < kHeader + 4) return false;
  const char* p = static_cast<const char*>(b.data());
  uint32_t head[4];
  std::memcpy(head, p, kHeader);
  if (head[3] != b.size()) return false;
  uint32_t sum;
  std::memcpy(&sum, p + b.size() - 4, 4);
  if (sum != Fnv(p, b.size() - 4)) return false;
  *key = Key(head[0], head[1], head[2]);
  return true;
}

const uint32_t kSizes[] = {20, 63, 64, 65, 200, 1016, 1017, 3000, 20000};

// A corrupt message for the failure: its size and header, where it first
// differs from the message its header names, and which sent message has
// the bytes from there to the end of that 64-byte piece at the same place.
std::string DescribeCorrupt(const ipc::recv_buffer& b) {
  const char* p = static_cast<const char*>(b.data());
  const size_t n = b.size();
  const size_t kinds = sizeof(kSizes) / sizeof(kSizes[0]);
  auto sent = [&](uint32_t s, uint32_t t, uint32_t i) { return MakeMessage(s, t, i, kSizes[(i + t + s) % kinds]); };
  uint32_t head[4] = {};
  std::memcpy(head, p, std::min(n, kHeader));
  std::string out = "\n  corrupt: " + std::to_string(n) + " bytes, header {" + std::to_string(head[0]) + ", " +
                    std::to_string(head[1]) + ", " + std::to_string(head[2]) + ", " + std::to_string(head[3]) + "}";
  if (head[0] >= 4 || head[1] >= 2 || head[2] >= 200) return out;
  const std::string named = sent(head[0], head[1], head[2]);
  size_t d = 0;
  while (d < n && d < named.size() && p[d] == named[d]) ++d;
  out += "; differs from that message (" + std::to_string(named.size()) + " bytes) at " + std::to_string(d);
  const size_t len = std::min(n, (d / 64 + 1) * 64) - std::min(n, d);
  std::string first;
  int matches = 0;
  for (uint32_t s = 0; s < 4 && len > 0; ++s)
    for (uint32_t t = 0; t < 2; ++t)
      for (uint32_t i = 0; i < 200; ++i) {
        const std::string m = sent(s, t, i);
        if (m.size() < d + len || std::memcmp(p + d, m.data() + d, len) != 0 || matches++ > 0) continue;
        first = "{" + std::to_string(s) + ", " + std::to_string(t) + ", " + std::to_string(i) + "} (" +
                std::to_string(m.size()) + " bytes)";
      }
  if (matches > 0) out += "; bytes from there match " + first + " and " + std::to_string(matches - 1) + " more";
  return out;
}

struct ReceiverLog {
  std::set<Key> seen;
  int duplicates = 0;
  int corrupt = 0;
  std::string corrupt_ones;  // DescribeCorrupt of each
};

// Receives until `stop` is set and nothing came for a while.
void ReceiveAll(const std::string& name, std::atomic<bool>& stop, ReceiverLog* log, int slow_ms,
                std::atomic<bool>* connected) {
  ipc::channel_handle h = nullptr;
  ASSERT_TRUE(ipc::connect(h, name, true, ipc::kReceiver));
  *connected = true;
  int n = 0;
  for (;;) {
    ipc::recv_buffer b = ipc::recv(h, 300);
    if (b.empty()) {
      if (stop.load()) break;
      continue;
    }
    Key key;
    if (!CheckMessage(b, &key)) {
      ++log->corrupt;
      log->corrupt_ones += DescribeCorrupt(b);
    } else if (!log->seen.insert(key).second) ++log->duplicates;
    // A slow receiver on purpose (not an order): it falls behind the ring.
    if (slow_ms > 0 && ++n % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
  }
  ipc::destroy(h);
}

// Forks a sender process with `threads` threads of `count` messages each,
// which starts when a byte arrives on the returned descriptor; the child
// exits with the number of failed sends (capped).  Fork senders before any
// other thread runs: a child forked while another thread holds a lock of
// the process would inherit it held.
pid_t StartSender(const std::string& name, uint32_t id, int threads, int count, int* go) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid != 0) {
    close(fds[0]);
    *go = fds[1];
    return pid;
  }
  close(fds[1]);
  char start;
  if (read(fds[0], &start, 1) != 1) _exit(250);
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      ipc::channel_handle h = nullptr;
      if (!ipc::connect(h, name, true, ipc::kSender)) {
        failed += count;
        return;
      }
      for (int i = 0; i < count; ++i) {
        const uint32_t size = kSizes[(i + t + id) % (sizeof(kSizes) / sizeof(kSizes[0]))];
        const std::string m = MakeMessage(id, static_cast<uint32_t>(t), static_cast<uint32_t>(i), size);
        if (!ipc::send(h, m.data(), m.size(), 0)) ++failed;
      }
      ipc::destroy(h);
    });
  }
  for (auto& t : ts) t.join();
  _exit(std::min(failed.load(), 250));
}

int WaitExit(pid_t pid, int timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (Clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;  // hung
}

class IpcStressTest : public testing_support::PrefixTest {};

TEST_F(IpcStressTest, SendersSlowAndKilledReceivers) {
  const std::string name = "stress";
  constexpr int kSenders = 4, kThreads = 2, kCount = 200;
  std::vector<pid_t> senders;
  std::vector<int> go;
  for (int s = 0; s < kSenders; ++s) {
    go.push_back(-1);
    senders.push_back(StartSender(name, static_cast<uint32_t>(s), kThreads, kCount, &go.back()));
    ASSERT_GT(senders.back(), 0);
  }
  std::atomic<bool> stop{false};
  ReceiverLog fast, slow;
  std::atomic<bool> fast_up{false}, slow_up{false};
  std::thread fast_thread([&] { ReceiveAll(name, stop, &fast, 0, &fast_up); });
  std::thread slow_thread([&] { ReceiveAll(name, stop, &slow, 600, &slow_up); });
  while (!fast_up || !slow_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // A receiver process that reads a little, then is killed mid-stream while
  // it holds buffers and half-built messages.  It says when it has read some.
  int read_some[2];
  ASSERT_EQ(pipe(read_some), 0);
  pid_t victim = fork();
  if (victim == 0) {
    close(read_some[0]);
    ipc::channel_handle h = nullptr;
    if (!ipc::connect(h, name, true, ipc::kReceiver)) _exit(1);
    std::vector<ipc::recv_buffer> held;
    int received = 0;
    for (;;) {
      held.push_back(ipc::recv(h, 100));
      if (!held.back().empty() && ++received == 20) {
        if (write(read_some[1], "r", 1) != 1) _exit(1);
        close(read_some[1]);
      }
      if (held.size() > 40) held.erase(held.begin());
    }
  }
  close(read_some[1]);

  for (int fd : go) {
    EXPECT_EQ(write(fd, "g", 1), 1);
    close(fd);
  }
  pollfd ready{read_some[0], POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, 20000), 1) << "the victim read nothing";
  close(read_some[0]);
  kill(victim, SIGKILL);
  waitpid(victim, nullptr, 0);

  int failed = 0;
  for (pid_t pid : senders) {
    const int code = WaitExit(pid, 60000);
    ASSERT_GE(code, 0) << "a sender hung";
    failed += code;
  }
  stop = true;
  fast_thread.join();
  slow_thread.join();

  const size_t total = kSenders * kThreads * kCount;
  std::printf("sent %zu (failed %d); fast got %zu, slow got %zu; corrupt %d\n", total, failed, fast.seen.size(),
              slow.seen.size(), fast.corrupt + slow.corrupt);
  for (const ReceiverLog* log : {&fast, &slow}) {
    EXPECT_EQ(log->corrupt, 0) << log->corrupt_ones;
    EXPECT_EQ(log->duplicates, 0);
    for (const Key& k : log->seen) {
      EXPECT_LT(std::get<0>(k), static_cast<uint32_t>(kSenders));
      EXPECT_LT(std::get<2>(k), static_cast<uint32_t>(kCount));
    }
  }
  EXPECT_GT(fast.seen.size(), 0u);
  EXPECT_LE(fast.seen.size(), total);
}

// Helpers that reach into the ring at its documented offsets, as a dead
// process would have left it.
struct RawRing {
  platform::SharedMemory mem;
  bool Open(const std::string& name) {
    return mem.Open("Global\\__IPC_SHM____QU_CONN__64__8__" + name) == platform::kErrorSuccess;
  }
  char* at(size_t off) const { return static_cast<char*>(mem.data()) + off; }
  uint32_t write_index() const { return *reinterpret_cast<uint32_t*>(at(64)); }
  // A writer claims slot `write_index` for every receiver and dies before
  // committing it.
  void ClaimAndDie() {
    const uint32_t i = write_index();
    char* slot = at(192 + 96 * (i % 256));
    const uint32_t mask = *reinterpret_cast<uint32_t*>(at(0));
    const uint64_t epoch = *reinterpret_cast<uint64_t*>(at(128));
    uint64_t* rs = reinterpret_cast<uint64_t*>(slot + 80);
    *rs = (((*rs >> 32) + 1) & 0xFFFFFF) << 32 | (epoch & (uint64_t{0xFF} << 56)) | mask;
    *reinterpret_cast<uint64_t*>(slot + 88) = 0;
    *reinterpret_cast<uint32_t*>(at(64)) = i + 1;
  }
};

TEST_F(IpcStressTest, DeadWritersAndLockHolders) {
  const std::string name = "faults";
  ipc::channel_handle rx = nullptr, tx = nullptr;
  ASSERT_TRUE(ipc::connect(rx, name, true, ipc::kReceiver));
  ASSERT_TRUE(ipc::connect(tx, name, true, ipc::kSender));
  auto roundtrip = [&](uint32_t seq, uint32_t size) {
    const std::string m = MakeMessage(9, 0, seq, size);
    if (!ipc::send(tx, m.data(), m.size(), 0)) return false;
    ipc::recv_buffer b = ipc::recv(rx, 5000);
    Key key;
    return CheckMessage(b, &key) && key == Key(9, 0, seq);
  };
  ASSERT_TRUE(roundtrip(0, 100));

  // A writer died between claiming a slot and committing it: the receiver
  // skips the slot after a while and gets what follows.
  RawRing ring;
  ASSERT_TRUE(ring.Open(name));
  ring.ClaimAndDie();
  const auto start = Clock::now();
  EXPECT_TRUE(roundtrip(1, 30));
  // The skip comes after the 1 s stall limit, five times inside this.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  // A process died holding the waiters' mutexes, the claim lock and the
  // condition guards: the next lockers recover them.
  pid_t holder = fork();
  if (holder == 0) {
    for (const char* n : {"_waiter_lock___RD_CONN__faults", "_waiter_lock___WT_CONN__faults", "__CL_CONN__faults",
                          "_cond_lock__waiter_cond___RD_CONN__faults", "_cond_lock__waiter_cond___WT_CONN__faults"}) {
      auto* m = new ipc::named_mutex();
      if (!m->open(n) || !m->lock(1000)) _exit(1);
    }
    _exit(0);  // dies holding them all
  }
  ASSERT_EQ(WaitExit(holder, 10000), 0);
  // A receive that has to wait goes through the reader waiter's locks: the
  // message goes out once the receive waits (its condition counts it).
  ipc::shm::handle readers_waiting;
  ASSERT_TRUE(readers_waiting.acquire("_cond_shm__waiter_cond___RD_CONN__faults", 4, true));
  std::atomic<bool> waited{false};
  std::thread later([&] {
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!(waited = *static_cast<volatile int32_t*>(readers_waiting.get()) >= 1) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string m = MakeMessage(9, 0, 2, 500);
    ipc::send(tx, m.data(), m.size(), 0);
  });
  ipc::recv_buffer b = ipc::recv(rx, 5000);
  later.join();
  EXPECT_TRUE(waited) << "the receive never waited";
  Key key;
  EXPECT_TRUE(CheckMessage(b, &key) && key == Key(9, 0, 2));
  b.reset();

  // A process died holding the chunk table's spin lock: chunk messages fall
  // back to pieces after the bound, and still arrive whole.
  platform::SharedMemory table;
  ASSERT_EQ(table.Open("Global\\__IPC_SHM____CHUNK_INFO__1024"), platform::kErrorSuccess);
  uint32_t* lock_word = reinterpret_cast<uint32_t*>(static_cast<char*>(table.data()) + 36);
  *lock_word = 1;
  std::thread reader([&] {
    ipc::recv_buffer r = ipc::recv(rx, 8000);
    Key k;
    EXPECT_TRUE(CheckMessage(r, &k) && k == Key(9, 0, 3));
  });
  const std::string m = MakeMessage(9, 0, 3, 300);
  EXPECT_TRUE(ipc::send(tx, m.data(), m.size(), 0));
  reader.join();
  *lock_word = 0;
  EXPECT_TRUE(roundtrip(4, 300));

  ipc::destroy(tx);
  ipc::destroy(rx);
}

// Sends one message from a child process; its exit code is 0 when the send
// succeeded, 1 when it failed, -1 from WaitExit when it hung.
pid_t SendFromChild(const std::string& name, const std::string& message) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  ipc::channel_handle h = nullptr;
  if (!ipc::connect(h, name, true, ipc::kSender)) _exit(2);
  _exit(ipc::send(h, message.data(), message.size() + 1, 0) ? 0 : 1);
}

// The slot at the write index is held by receivers although it was read to
// the end (its commit word is the index itself): a sender that died after
// claiming it, or a last reader that died between its two stores.  Senders
// of this channel claim slots only under the channel's claim lock, so a
// forced send that holds it knows nobody of ours is at work on that slot:
// it takes the slot over without removing anyone (everyone read what was
// there).  A receiver left in the mask by a dead reader goes only when the
// ring fills with slots it never reads.
TEST_F(IpcStressTest, SlotHeldByTheDeadIsTakenOver) {
  const std::string name = "held";
  ipc::channel_handle rx = nullptr, tx = nullptr;
  ASSERT_TRUE(ipc::connect(rx, name, true, ipc::kReceiver));
  ASSERT_TRUE(ipc::connect(tx, name, true, ipc::kSender));
  RawRing ring;
  ASSERT_TRUE(ring.Open(name));
  uint32_t* mask = reinterpret_cast<uint32_t*>(ring.at(0));
  const uint32_t rx_bit = *mask;
  auto hold = [&](uint32_t holders) {
    const uint32_t i = ring.write_index();
    char* slot = ring.at(192 + 96 * (i % 256));
    const uint64_t epoch = *reinterpret_cast<uint64_t*>(ring.at(128));
    uint64_t* rs = reinterpret_cast<uint64_t*>(slot + 80);
    *rs = (((*rs >> 32) + 1) & 0xFFFFFF) << 32 | (epoch & (uint64_t{0xFF} << 56)) | holders;
    *reinterpret_cast<uint64_t*>(slot + 88) = i;
  };
  auto receive = [&] {
    ipc::recv_buffer b = ipc::recv(rx, 10000);
    return b.empty() ? std::string() : std::string(static_cast<const char*>(b.data()));
  };
  for (const char* m : {"one", "two", "three"}) {
    ASSERT_TRUE(ipc::send(tx, m, std::strlen(m) + 1, 0));
    ASSERT_EQ(receive(), m);
  }

  // A last reader (bit 31) died after storing "read to the end", and a
  // sender died after claiming the slot for the live receiver: each time
  // the send goes on into that slot and the live receiver gets it.
  *mask |= 0x80000000u;
  for (uint32_t holders : {0x80000000u, rx_bit}) {
    hold(holders);
    testing::internal::CaptureStdout();
    pid_t child = SendFromChild(name, "after the dead");
    EXPECT_EQ(receive(), "after the dead") << holders;
    EXPECT_EQ(WaitExit(child, 20000), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(*mask, rx_bit | 0x80000000u);
  }
  // The ring fills with slots bit 31 never reads: the forced send removes it.
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(ipc::send(tx, "m", 2, 0));
    ASSERT_EQ(receive(), "m");
  }
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ipc::send(tx, "four", 5, 0));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(receive(), "four");
  EXPECT_EQ(*mask, rx_bit);

  ipc::destroy(tx);
  ipc::destroy(rx);
}

// A process died holding a new ring's construction lock: the next connector
// finishes the construction (without moving anything), so later connections
// find the ring built and do not wait for the lock.
TEST_F(IpcStressTest, RingLeftUnbuiltByADeadConstructorIsFinished) {
  const std::string name = "unbuilt";
  platform::SharedMemory raw;
  ASSERT_EQ(raw.Create("Global\\__IPC_SHM____QU_CONN__64__8__" + name, 24832), platform::kErrorSuccess);
  char* base = static_cast<char*>(raw.data());
  uint32_t* lock_word = reinterpret_cast<uint32_t*>(base + 4);
  *lock_word = 1;
  ipc::channel_handle rx = nullptr, tx = nullptr;
  ASSERT_TRUE(ipc::connect(rx, name, true, ipc::kReceiver));
  EXPECT_EQ(static_cast<uint8_t>(base[8]), 1u);
  EXPECT_EQ(*lock_word, 0u);
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(base), 1u);  // the receiver's bit
  ASSERT_TRUE(ipc::connect(tx, name, true, ipc::kSender));
  ASSERT_TRUE(ipc::send(tx, "built", 6, 0));
  ipc::recv_buffer b = ipc::recv(rx, 3000);
  ASSERT_FALSE(b.empty());
  EXPECT_STREQ(static_cast<const char*>(b.data()), "built");
  b.reset();
  ipc::destroy(tx);
  ipc::destroy(rx);
}

}  // namespace
