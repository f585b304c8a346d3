// The shared-memory channel: message sizes, the bytes of the ring and the
// chunk tables as a peer reads them, and the connection rules.
#include "common/ipc/channel.h"
#include "common/ipc/kernel_objects.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/named_objects.h"
#include "support/prefix_fixture.h"

namespace {

// A reader of the shared bytes written apart from the channel code: only the
// documented offsets.
class RingReader {
 public:
  bool Open(const std::string& channel, bool global) {
    const std::string ns = global ? "Global" : "Local";
    return ring_.Open(ns + "\\__IPC_SHM____QU_CONN__64__8__" + channel) == platform::kErrorSuccess &&
           acc_.Open(ns + "\\__IPC_SHM____AC_CONN__" + channel) == platform::kErrorSuccess;
  }
  template <typename T>
  T Get(size_t off) const {
    T v;
    std::memcpy(&v, static_cast<const char*>(ring_.data()) + off, sizeof(T));
    return v;
  }
  uint32_t mask() const { return Get<uint32_t>(0); }
  uint8_t constructed() const { return Get<uint8_t>(8); }
  uint32_t write_index() const { return Get<uint32_t>(64); }
  uint64_t epoch() const { return Get<uint64_t>(128); }
  size_t slot(uint32_t k) const { return 192 + 96 * (k % 256); }
  uint32_t conn_id(uint32_t k) const { return Get<uint32_t>(slot(k)); }
  uint32_t msg_id(uint32_t k) const { return Get<uint32_t>(slot(k) + 4); }
  int32_t remain(uint32_t k) const { return Get<int32_t>(slot(k) + 8); }
  uint8_t storage(uint32_t k) const { return Get<uint8_t>(slot(k) + 12); }
  std::string payload(uint32_t k, size_t n) const {
    return std::string(static_cast<const char*>(ring_.data()) + slot(k) + 16, n);
  }
  uint64_t read_state(uint32_t k) const { return Get<uint64_t>(slot(k) + 80); }
  uint64_t commit(uint32_t k) const { return Get<uint64_t>(slot(k) + 88); }
  uint32_t next_msg_id() const { return *static_cast<const uint32_t*>(acc_.data()); }
  size_t size() const { return ring_.size(); }

 private:
  platform::SharedMemory ring_;
  platform::SharedMemory acc_;
};

class ChunkReader {
 public:
  bool Open(size_t chunk_size) {
    s_ = chunk_size;
    return mem_.Open("Global\\__IPC_SHM____CHUNK_INFO__" + std::to_string(chunk_size)) == platform::kErrorSuccess;
  }
  const uint8_t* bytes() const { return static_cast<const uint8_t*>(mem_.data()); }
  uint8_t link(int k) const { return bytes()[k]; }
  uint8_t head() const { return bytes()[32]; }
  uint8_t initialised() const { return bytes()[33]; }
  uint32_t holders(int k) const {
    uint32_t v;
    std::memcpy(&v, bytes() + 40 + k * s_, 4);
    return v;
  }
  const char* data(int k) const { return reinterpret_cast<const char*>(bytes() + 40 + k * s_ + 8); }
  // As if every chunk were taken: messages go in pieces.  Returns the head.
  uint8_t TakeAll() {
    uint8_t* head = static_cast<uint8_t*>(mem_.data()) + 32;
    const uint8_t was = *head;
    *head = 32;
    return was;
  }
  void GiveBack(uint8_t head) { static_cast<uint8_t*>(mem_.data())[32] = head; }
  // Chunk ids on the free list, in order.
  std::vector<int> free_list() const {
    std::vector<int> out;
    for (uint8_t h = head(); h < 32 && out.size() <= 32; h = link(h)) out.push_back(h);
    return out;
  }

 private:
  size_t s_ = 0;
  platform::SharedMemory mem_;
};

// Joins a test's thread however the test ends: a failed ASSERT returns
// early, and a thread still joinable when it is destroyed ends the whole
// binary.  `release` runs first: what lets the thread finish.
class JoinOnExit {
 public:
  explicit JoinOnExit(std::thread& thread, std::function<void()> release = nullptr)
      : thread_(thread), release_(std::move(release)) {}
  ~JoinOnExit() {
    if (release_) release_();
    if (thread_.joinable()) thread_.join();
  }
  JoinOnExit(const JoinOnExit&) = delete;
  JoinOnExit& operator=(const JoinOnExit&) = delete;

 private:
  std::thread& thread_;
  std::function<void()> release_;
};

class ChannelTest : public testing_support::PrefixTest {
 protected:
  void TearDown() override {
    for (auto* h : handles_) ipc::destroy(h);
    testing_support::PrefixTest::TearDown();
  }
  ipc::channel_handle Connect(const std::string& name, unsigned mode, bool global = true) {
    ipc::channel_handle h = nullptr;
    EXPECT_TRUE(ipc::connect(h, name, global, mode));
    handles_.push_back(h);
    return h;
  }
  static std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
    return s;
  }
  static std::string Text(const ipc::recv_buffer& b) {
    return std::string(static_cast<const char*>(b.data()), b.size());
  }

  std::vector<ipc::channel_handle> handles_;
};

// A message that says whether it is whole: its size, a seed, bytes made
// from both, and an FNV-1a sum of all that.
std::string Stamped(uint32_t size, uint32_t seed) {
  std::string m(size, '\0');
  std::memcpy(m.data(), &size, 4);
  std::memcpy(m.data() + 4, &seed, 4);
  for (size_t i = 8; i + 4 < size; ++i) m[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  uint32_t h = 2166136261u;
  for (size_t i = 0; i + 4 < size; ++i) h = (h ^ static_cast<uint8_t>(m[i])) * 16777619u;
  std::memcpy(m.data() + size - 4, &h, 4);
  return m;
}
bool Intact(const ipc::recv_buffer& b) {
  if (b.size() < 12) return false;
  uint32_t size, seed;
  std::memcpy(&size, b.data(), 4);
  std::memcpy(&seed, static_cast<const char*>(b.data()) + 4, 4);
  return size == b.size() && std::string(static_cast<const char*>(b.data()), b.size()) == Stamped(size, seed);
}
uint32_t SeedOf(const ipc::recv_buffer& b) {
  uint32_t seed = 0;
  if (b.size() >= 8) std::memcpy(&seed, static_cast<const char*>(b.data()) + 4, 4);
  return seed;
}

TEST_F(ChannelTest, MessagesOfEverySizeArriveWhole) {
  auto* rx = Connect("sizes", ipc::kReceiver);
  auto* tx = Connect("sizes", ipc::kSender);
  const size_t sizes[] = {1, 63, 64, 65, 1016, 1017, 2040, 2041, 4096 + 5, 5u << 20};
  std::thread sender([&] {
    int seed = 0;
    for (size_t n : sizes) EXPECT_TRUE(ipc::send(tx, Pattern(n, ++seed).data(), n, 0)) << n;
  });
  JoinOnExit join_sender(sender);
  int seed = 0;
  for (size_t n : sizes) {
    ipc::recv_buffer b = ipc::recv(rx, 5000);
    ASSERT_FALSE(b.empty()) << n;
    EXPECT_EQ(b.size(), n);
    EXPECT_TRUE(Text(b) == Pattern(n, ++seed)) << n;
  }
  sender.join();
  // Size 0 (and no data) is refused before anything is taken.
  RingReader ring;
  ASSERT_TRUE(ring.Open("sizes", true));
  const uint32_t next = ring.next_msg_id();
  EXPECT_FALSE(ipc::send(tx, "", 0, 0));
  EXPECT_FALSE(ipc::send(tx, nullptr, 5, 0));
  EXPECT_EQ(ring.next_msg_id(), next);
  EXPECT_TRUE(ipc::recv(rx, 50).empty());
}

TEST_F(ChannelTest, RingAndChunkBytesAtTheirOffsets) {
  auto* rx = Connect("layout", ipc::kReceiver);
  auto* tx = Connect("layout", ipc::kSender);
  RingReader ring;
  ASSERT_TRUE(ring.Open("layout", true));
  EXPECT_EQ(ring.size(), 24832u + (4096 - 24832 % 4096));  // whole pages
  EXPECT_EQ(ring.mask(), 1u);
  EXPECT_EQ(ring.constructed(), 1);
  EXPECT_EQ(ring.write_index(), 0u);
  EXPECT_EQ(ring.commit(0), 0u);

  ASSERT_TRUE(ipc::send(tx, "0123456789", 10, 0));
  const std::string big = Pattern(100, 3);
  ASSERT_TRUE(ipc::send(tx, big.data(), big.size(), 0));
  const std::string exact = Pattern(64, 4);
  ASSERT_TRUE(ipc::send(tx, exact.data(), exact.size(), 0));

  EXPECT_EQ(ring.write_index(), 3u);
  EXPECT_EQ(ring.next_msg_id(), 3u);
  // Slot 0: a one-piece message of 10 bytes.
  EXPECT_EQ(ring.msg_id(0), 0u);
  EXPECT_EQ(ring.remain(0), 10 - 64);
  EXPECT_EQ(ring.storage(0), 0);
  EXPECT_EQ(ring.payload(0, 64), std::string("0123456789") + std::string(54, '\0'));
  EXPECT_EQ(ring.read_state(0) & 0xFFFFFFFFu, 1u);            // receiver bit 0 still to read
  EXPECT_EQ((ring.read_state(0) >> 32) & 0xFFFFFF, 1u);       // one change
  EXPECT_EQ(ring.read_state(0) >> 56, ring.epoch() >> 56);    // epoch byte of the write
  EXPECT_EQ(ring.commit(0), ~uint64_t{0});
  // Slot 1: 100 bytes in a chunk of 1024.
  EXPECT_EQ(ring.msg_id(1), 1u);
  EXPECT_EQ(ring.remain(1), 100 - 64);
  EXPECT_EQ(ring.storage(1), 1);
  uint32_t chunk_id;
  std::memcpy(&chunk_id, ring.payload(1, 4).data(), 4);
  EXPECT_EQ(ring.payload(1, 64).substr(4), std::string(60, '\0'));
  EXPECT_EQ(ring.commit(1), ~uint64_t{1});
  // Slot 2: exactly 64 bytes still travel as one slot with remain 0.
  EXPECT_EQ(ring.remain(2), 0);
  EXPECT_EQ(ring.storage(2), 0);
  EXPECT_EQ(ring.payload(2, 64), exact);

  ChunkReader chunks;
  ASSERT_TRUE(chunks.Open(1024));
  EXPECT_EQ(chunks.initialised(), 1);
  ASSERT_LT(chunk_id, 32u);
  EXPECT_EQ(chunks.holders(chunk_id), 1u);
  EXPECT_EQ(std::string(chunks.data(chunk_id), 100), big);
  EXPECT_EQ(chunks.free_list().size(), 31u);

  ipc::recv_buffer a = ipc::recv(rx, 1000);
  EXPECT_EQ(Text(a), "0123456789");
  EXPECT_EQ(ring.read_state(0) & 0xFFFFFFFFu, 0u);
  EXPECT_EQ(ring.commit(0), 256u);  // read to the end: index + 256
  // The receiver copies the chunk out and gives it back at once: a byte
  // changed in the chunk later does not show in its buffer.
  ipc::recv_buffer b = ipc::recv(rx, 1000);
  EXPECT_EQ(chunks.holders(chunk_id), 0u);
  EXPECT_EQ(chunks.free_list().size(), 32u);
  EXPECT_EQ(chunks.free_list().front(), static_cast<int>(chunk_id));
  char* shared = const_cast<char*>(chunks.data(chunk_id));
  shared[0] ^= 0x55;
  EXPECT_EQ(Text(b), big);
  shared[0] ^= 0x55;
}

TEST_F(ChannelTest, ChunkSizesAndPiecesWhenNoChunkIsFree) {
  EXPECT_EQ(ipc::chunk_size_for(65), 1024u);
  EXPECT_EQ(ipc::chunk_size_for(1016), 1024u);
  EXPECT_EQ(ipc::chunk_size_for(1017), 2048u);
  EXPECT_EQ(ipc::chunk_size_for(2040), 2048u);
  EXPECT_EQ(ipc::chunk_size_for(2041), 3072u);

  auto* rx = Connect("pieces", ipc::kReceiver);
  auto* lazy = Connect("pieces", ipc::kReceiver);
  auto* tx = Connect("pieces", ipc::kSender);
  // All 32 chunks of 1024 bytes are held by a receiver that does not read.
  std::vector<ipc::recv_buffer> got;
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(ipc::send(tx, Pattern(200, i).data(), 200, 0));
    got.push_back(ipc::recv(rx, 1000));
    ASSERT_EQ(got.back().size(), 200u);
  }
  RingReader ring;
  ASSERT_TRUE(ring.Open("pieces", true));
  const uint32_t first = ring.write_index();
  const std::string m = Pattern(65, 99);
  ASSERT_TRUE(ipc::send(tx, m.data(), m.size(), 0));
  EXPECT_EQ(ring.write_index(), first + 2);
  EXPECT_EQ(ring.remain(first), 1);
  EXPECT_EQ(ring.remain(first + 1), -63);
  EXPECT_EQ(ring.storage(first), 0);
  EXPECT_EQ(ring.msg_id(first), ring.msg_id(first + 1));
  EXPECT_EQ(Text(ipc::recv(rx, 1000)), m);
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(Text(got[i]) == Pattern(200, i));
  // The lazy receiver still gets all of it, the chunks first.
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(Text(ipc::recv(lazy, 1000)) == Pattern(200, i));
  EXPECT_EQ(Text(ipc::recv(lazy, 1000)), m);
}

TEST_F(ChannelTest, ConnectionRules) {
  // A 33rd receiver fails and leaves the mask as it was.
  std::vector<ipc::channel_handle> rx;
  for (int i = 0; i < 32; ++i) rx.push_back(Connect("rules", ipc::kReceiver));
  RingReader ring;
  ASSERT_TRUE(ring.Open("rules", true));
  EXPECT_EQ(ring.mask(), 0xFFFFFFFFu);
  ipc::channel_handle extra = nullptr;
  EXPECT_FALSE(ipc::connect(extra, "rules", true, ipc::kReceiver));
  ipc::destroy(extra);
  EXPECT_EQ(ring.mask(), 0xFFFFFFFFu);
  // Leaving frees the bit for the next one.
  ipc::disconnect(rx[5]);
  EXPECT_EQ(ring.mask(), 0xFFFFFFFFu & ~(1u << 5));
  ipc::channel_handle again = nullptr;
  EXPECT_TRUE(ipc::connect(again, "rules", true, ipc::kReceiver));
  EXPECT_EQ(ring.mask(), 0xFFFFFFFFu);
  ipc::destroy(again);
}

TEST_F(ChannelTest, WhoReceivesWhat) {
  // Nobody listening: the send fails and takes no message id.
  auto* tx = Connect("who", ipc::kSender);
  RingReader ring;
  ASSERT_TRUE(ring.Open("who", true));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ipc::send(tx, "x", 1, 0));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("fail: send, there is no receiver on this connection."),
            std::string::npos);
  EXPECT_EQ(ring.next_msg_id(), 0u);

  // A receiver that connects after a message was sent does not get it.
  auto* early = Connect("who", ipc::kReceiver);
  ASSERT_TRUE(ipc::send(tx, "first", 5, 0));
  auto* late = Connect("who", ipc::kReceiver);
  EXPECT_EQ(Text(ipc::recv(early, 1000)), "first");
  EXPECT_TRUE(ipc::recv(late, 100).empty());

  // A connection that sends does not receive its own pieces; another
  // connection of the same process does.
  ASSERT_TRUE(ipc::send(early, "mine", 4, 0));
  EXPECT_TRUE(ipc::recv(early, 100).empty());
  EXPECT_EQ(Text(ipc::recv(late, 1000)), "mine");

  // Global and Local channels of one name never meet.
  auto* local_rx = Connect("who", ipc::kReceiver, false);
  ASSERT_TRUE(ipc::send(tx, "global", 6, 0));
  EXPECT_TRUE(ipc::recv(local_rx, 100).empty());
  auto* local_tx = Connect("who", ipc::kSender, false);
  ASSERT_TRUE(ipc::send(local_tx, "local", 5, 0));
  EXPECT_EQ(Text(ipc::recv(local_rx, 1000)), "local");
}

TEST_F(ChannelTest, FullRingIsForcedAndTheDroppedReceiverComesBack) {
  auto* slow = Connect("full", ipc::kReceiver);
  auto* fast = Connect("full", ipc::kReceiver);
  auto* tx = Connect("full", ipc::kSender);
  RingReader ring;
  ASSERT_TRUE(ring.Open("full", true));
  ChunkReader chunks;
  // Slot 0 holds a chunk message that `slow` never reads.
  const std::string big = Pattern(300, 1);
  ASSERT_TRUE(ipc::send(tx, big.data(), big.size(), 0));
  ASSERT_TRUE(chunks.Open(1024));
  uint32_t chunk_id;
  std::memcpy(&chunk_id, ring.payload(0, 4).data(), 4);
  {
    ipc::recv_buffer got = ipc::recv(fast, 1000);
    EXPECT_EQ(Text(got), big);
  }
  EXPECT_EQ(chunks.holders(chunk_id), 1u);  // `slow` still holds it
  for (int i = 1; i < 256; ++i) {
    ASSERT_TRUE(ipc::send(tx, "m", 1, 0));
    EXPECT_FALSE(ipc::recv(fast, 1000).empty());
  }
  const uint64_t epoch = ring.epoch();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ipc::send(tx, "over", 4, 0));  // waits, then forces slot 0
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("force_push: msg_id = 256"), std::string::npos) << out;
  EXPECT_EQ(ring.epoch(), epoch + (uint64_t{1} << 56));
  EXPECT_EQ(ring.mask(), 2u);  // `slow` (bit 0) removed, `fast` kept
  EXPECT_EQ(chunks.holders(chunk_id), 0u);
  EXPECT_EQ(chunks.free_list().size(), 32u);
  EXPECT_EQ(Text(ipc::recv(fast, 1000)), "over");

  // The dropped receiver notices and connects again; it gets what follows.
  EXPECT_TRUE(ipc::recv(slow, 100).empty());
  ASSERT_TRUE(ipc::send(tx, "after", 5, 0));
  EXPECT_EQ(Text(ipc::recv(slow, 1000)), "after");
  EXPECT_EQ(Text(ipc::recv(fast, 1000)), "after");
}

TEST_F(ChannelTest, WriteIndexPassingTwoToTheThirtyTwoNeedsNoForcing) {
  auto* tx = Connect("wrap", ipc::kSender);
  platform::SharedMemory raw;
  ASSERT_EQ(raw.Open("Global\\__IPC_SHM____QU_CONN__64__8__wrap"), platform::kErrorSuccess);
  const uint32_t start = 0xFFFFFF80u;
  std::memcpy(static_cast<char*>(raw.data()) + 64, &start, 4);
  auto* rx = Connect("wrap", ipc::kReceiver);
  RingReader ring;
  ASSERT_TRUE(ring.Open("wrap", true));
  const uint64_t epoch = ring.epoch();
  // One and a half rings across the wrap: every slot is reused once.
  for (int n = 0; n < 384; ++n) {
    const std::string m = "m" + std::to_string(n);
    ASSERT_TRUE(ipc::send(tx, m.data(), m.size(), 0)) << n;
    ASSERT_EQ(ring.epoch(), epoch) << "forced at write index " << start + n;
    ASSERT_EQ(Text(ipc::recv(rx, 1000)), m);
  }
  EXPECT_EQ(ring.write_index(), start + 384u);
}

TEST_F(ChannelTest, ChunkOfAForcedSendThatDropsEveryReceiverGoesBack) {
  auto* slow = Connect("drop", ipc::kReceiver);
  auto* tx = Connect("drop", ipc::kSender);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(ipc::send(tx, "m", 1, 0));
  // The ring is full of slots `slow` never read: forcing one removes the only
  // receiver, so the send fails; the chunk it took must not stay taken.
  const std::string big = Pattern(300, 3);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ipc::send(tx, big.data(), big.size(), 0));
  // The line gives the piece's size: a chunk message's one piece carries none.
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("force_push: msg_id = 256, remain = 236, size = 0\n"), std::string::npos) << out;
  RingReader ring;
  ASSERT_TRUE(ring.Open("drop", true));
  EXPECT_EQ(ring.mask(), 0u);
  ChunkReader chunks;
  ASSERT_TRUE(chunks.Open(1024));
  EXPECT_EQ(chunks.free_list().size(), 32u);
  for (int k = 0; k < 32; ++k) EXPECT_EQ(chunks.holders(k), 0u) << "chunk " << k;
  (void)slow;
}

TEST_F(ChannelTest, ChunkGoesBackWhenTheLastReceiverHasCopiedIt) {
  auto* a = Connect("share", ipc::kReceiver);
  auto* b = Connect("share", ipc::kReceiver);
  auto* tx = Connect("share", ipc::kSender);
  const std::string big = Pattern(5000, 2);
  ASSERT_TRUE(ipc::send(tx, big.data(), big.size(), 0));
  ChunkReader chunks;
  ASSERT_TRUE(chunks.Open(ipc::chunk_size_for(5000)));
  const size_t free_before = chunks.free_list().size();
  ipc::recv_buffer ra = ipc::recv(a, 1000);
  EXPECT_EQ(Text(ra), big);
  EXPECT_EQ(chunks.free_list().size(), free_before);
  ipc::recv_buffer rb = ipc::recv(b, 1000);
  EXPECT_EQ(chunks.free_list().size(), free_before + 1);
  EXPECT_NE(ra.data(), rb.data());  // each has a copy of its own
  EXPECT_EQ(Text(rb), big);
}

// Numbers another process wrote into the ring or a chunk table: each is
// checked before use, wherever the channel reads it (a receive, a receiver
// that leaves and gives back its slots, a forced send that clears the slot
// it takes); the piece or chunk is refused with a line, and the channel
// goes on.
TEST_F(ChannelTest, NumbersWrittenByOthersAreCheckedBeforeUse) {
  auto* rx = Connect("hostile", ipc::kReceiver);
  auto* tx = Connect("hostile", ipc::kSender);
  RingReader ring;
  ASSERT_TRUE(ring.Open("hostile", true));
  platform::SharedMemory raw;
  ASSERT_EQ(raw.Open("Global\\__IPC_SHM____QU_CONN__64__8__hostile"), platform::kErrorSuccess);
  ASSERT_TRUE(ipc::send(tx, Stamped(300, 0).data(), 300, 0));  // builds the 1024 table
  ASSERT_TRUE(Intact(ipc::recv(rx, 1000)));
  platform::SharedMemory table;
  ASSERT_EQ(table.Open("Global\\__IPC_SHM____CHUNK_INFO__1024"), platform::kErrorSuccess);
  auto slot = [&](uint32_t index) { return static_cast<char*>(raw.data()) + 192 + 96 * (index % 256); };
  auto chunks = [&] { return static_cast<uint8_t*>(table.data()); };
  auto put = [](char* at, auto value) { std::memcpy(at, &value, sizeof(value)); };

  // Where the changed number is read.  kReceive: by rx's receive.  The
  // others by a second receiver that still holds the slot when rx has read
  // it: kDisconnect when it leaves; kForcedSend when it never reads, the
  // ring fills, and a forced send takes the slot (rx, up to date, keeps the
  // send from ending before it clears the slot).
  enum class Path { kReceive, kDisconnect, kForcedSend };
  struct Case {
    const char* what;
    Path path;
    size_t size;                                  // of the message sent
    std::function<void(char* slot)> after_send;   // changes the committed slot
    std::function<void()> before_send;            // changes the chunk table
    const char* line;                             // expected on stdout or stderr
    bool arrives;
  };
  auto chunk_id = [&](uint32_t id) { return [&put, id](char* s) { put(s + 16, id); }; };
  const Case cases[] = {
      {"size below 1", Path::kReceive, 20, [&](char* s) { put(s + 8, int32_t{-100}); }, nullptr,
       "fail: recv, r_size = -36", false},
      {"size past the limit", Path::kReceive, 20, [&](char* s) { put(s + 8, int32_t{0x7FFFFFF0}); }, nullptr,
       "fail: recv, r_size", false},
      {"storage flag 7", Path::kReceive, 20, [&](char* s) { s[12] = 7; }, nullptr, "fail: recv, storage = 7", false},
      {"chunk id 200", Path::kReceive, 300, chunk_id(200), nullptr, "[find_storage] id is invalid: id = 200", false},
      {"chunk id 200000 given back by a receiver that leaves", Path::kDisconnect, 300, chunk_id(200000), nullptr,
       "[recycle_storage] id is invalid: id = 200000, size = 300", true},
      {"chunk id 200000 of the slot a forced send takes", Path::kForcedSend, 300, chunk_id(200000), nullptr,
       "[release_storage] id is invalid: id = 200000, size = 300", true},
      {"free list head 200", Path::kReceive, 300, nullptr, [&] { chunks()[32] = 200; }, "", true},
      {"free chunk that links to itself", Path::kReceive, 300, nullptr, [&] { chunks()[32] = 5; chunks()[5] = 5; },
       "", true},
      {"free chunk still held", Path::kReceive, 300, nullptr,
       [&] {
         chunks()[32] = 6;
         put(reinterpret_cast<char*>(chunks()) + 40 + 6 * 1024, uint32_t{0x10});
       },
       "[acquire_storage] free chunk is held: id = 6, mask = 16", true},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ipc::channel_handle other = nullptr;
    if (c.path != Path::kReceive) {
      ASSERT_TRUE(ipc::connect(other, "hostile", true, ipc::kReceiver));
    }
    if (c.before_send) c.before_send();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const uint32_t index = ring.write_index();
    ASSERT_TRUE(ipc::send(tx, Stamped(static_cast<uint32_t>(c.size), seed).data(), c.size, 0));
    ipc::recv_outcome outcome;
    ipc::recv_buffer b;
    if (c.path == Path::kReceive) {
      if (c.after_send) c.after_send(slot(index));
      b = ipc::recv(rx, 300, &outcome);
    } else {
      b = ipc::recv(rx, 1000, &outcome);
      c.after_send(slot(index));
      if (c.path == Path::kDisconnect) {
        ipc::disconnect(other);
      } else {
        // The ring fills up to the slot `other` never read; the next send
        // forces it.
        for (uint32_t n = 1; n < 256; ++n) {
          ASSERT_TRUE(ipc::send(tx, "x", 2, 0));
          ASSERT_EQ(ipc::recv(rx, 1000).size(), 2u);
        }
        ASSERT_TRUE(ipc::send(tx, "forced", 7, 0));
        EXPECT_EQ(Text(ipc::recv(rx, 1000)), std::string("forced", 7));
      }
    }
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    if (c.arrives) {
      EXPECT_TRUE(Intact(b) && SeedOf(b) == seed);
    } else {
      EXPECT_TRUE(b.empty());
      EXPECT_EQ(outcome.dropped, 1u);
    }
    ipc::destroy(other);
    // The channel goes on.
    ++seed;
    ASSERT_TRUE(ipc::send(tx, Stamped(40, seed).data(), 40, 0));
    ipc::recv_buffer next;
    for (int i = 0; i < 3 && next.empty(); ++i) next = ipc::recv(rx, 1000);
    EXPECT_TRUE(Intact(next) && SeedOf(next) == seed);
    ++seed;
    // A sound free list for the next case.
    for (int k = 0; k < 32; ++k) {
      chunks()[k] = static_cast<uint8_t>(k + 1);
      put(reinterpret_cast<char*>(chunks()) + 40 + k * 1024, uint32_t{0});
    }
    chunks()[32] = 0;
  }
}

// Every chunk size needs a table of its own, and the size comes from a slot
// any local process may write: one process maps a bounded number of them,
// and a message whose size finds no table travels in pieces.
TEST_F(ChannelTest, ChunkTablesMappedAreCapped) {
  auto* rx = Connect("tables", ipc::kReceiver);
  auto* tx = Connect("tables", ipc::kSender);
  testing::internal::CaptureStderr();
  std::thread sender([&] {
    for (uint32_t k = 1; k <= 40; ++k) EXPECT_TRUE(ipc::send(tx, Stamped(k * 1024 - 8, k).data(), k * 1024 - 8, 0)) << k;
  });
  for (uint32_t k = 1; k <= 40; ++k) {
    ipc::recv_buffer b = ipc::recv(rx, 5000);
    EXPECT_TRUE(Intact(b) && SeedOf(b) == k) << k;
  }
  sender.join();
  const std::string err = testing::internal::GetCapturedStderr();
  // Sizes 1 to 32 KiB got their tables; the next ones travelled in pieces.
  EXPECT_EQ(err.find("too many chunk sizes: chunk_size = 32768"), std::string::npos) << err;
  EXPECT_NE(err.find("too many chunk sizes: chunk_size = 33792"), std::string::npos) << err;
}

// A receiver that leaves gives back the chunks it alone still holds; with
// the chunk table's lock held by someone else that costs one bounded wait,
// not one for every chunk (ten of them used to take twenty seconds).
TEST_F(ChannelTest, LeavingWithTheTableLockHeldWaitsOnce) {
  auto* rx = Connect("drain", ipc::kReceiver);
  auto* lazy = Connect("drain", ipc::kReceiver);
  auto* tx = Connect("drain", ipc::kSender);
  for (uint32_t k = 1; k <= 10; ++k) {
    ASSERT_TRUE(ipc::send(tx, Stamped(300, k).data(), 300, 0));
    EXPECT_TRUE(Intact(ipc::recv(rx, 1000)));
  }
  platform::SharedMemory table;
  ASSERT_EQ(table.Open("Global\\__IPC_SHM____CHUNK_INFO__1024"), platform::kErrorSuccess);
  uint32_t held = 1;
  std::memcpy(static_cast<char*>(table.data()) + 36, &held, sizeof held);
  const auto start = std::chrono::steady_clock::now();
  ipc::disconnect(lazy);
  // One wait per chunk would take ten of them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5 * ipc::kSpinBoundMs));
}

// Slots another process committed past the write index, the first naming
// the receiver and the next not: each receive ends (the second used to
// connect again and again for ever).
TEST_F(ChannelTest, SlotsPastTheWriteIndexDoNotHoldAReceive) {
  auto* rx = Connect("ahead", ipc::kReceiver);
  platform::SharedMemory raw;
  ASSERT_EQ(raw.Open("Global\\__IPC_SHM____QU_CONN__64__8__ahead"), platform::kErrorSuccess);
  uint32_t write_index;
  std::memcpy(&write_index, static_cast<char*>(raw.data()) + 64, 4);
  auto put_slot = [&](uint32_t index, uint64_t read_state) {
    char* s = static_cast<char*>(raw.data()) + 192 + 96 * (index % 256);
    const int32_t remain = 3 - 64;
    std::memcpy(s + 8, &remain, 4);
    std::memcpy(s + 16, "{}", 3);
    const uint64_t commit = ~static_cast<uint64_t>(index);
    std::memcpy(s + 80, &read_state, 8);
    std::memcpy(s + 88, &commit, 8);
  };
  put_slot(write_index, 1);
  put_slot(write_index + 1, 0x100);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread([rx, ended] {
    for (int i = 0; i < 2; ++i) ipc::recv(rx, 0);
    *ended = true;
  }).detach();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return ended->load(); })) << "a receive did not end";
}

// The desktop user shrinks the file of one object of a channel under the
// ends that hold it.  An end whose receive meets the object is no longer
// healthy, and the receive ends at once instead of retrying its failing wait
// (with a line each time) until its deadline.  While the short file stays at
// its name (the end still holds it), objects_refused says so and a connect
// fails on it, printing its failure once, not once per try; when nobody
// holds it, the name is made anew and messages flow.  A sender whose send
// meets the object (the claim lock, the message-id counter) is unhealthy
// too, so that it is dropped and made anew.
TEST_F(ChannelTest, AShrunkObjectMakesItsEndsUnhealthyUntilItIsMadeAnew) {
  const struct {
    const char* object;
    bool received;  // a receive meets it
    bool sent;      // a send meets it
  } cases[] = {
      {"_waiter_lock___RD_CONN__shrunk", true, false},
      {"_cond_lock__waiter_cond___RD_CONN__shrunk", true, false},
      {"_cond_sem__waiter_cond___RD_CONN__shrunk", true, false},
      {"Global\\__IPC_SHM___cond_shm__waiter_cond___RD_CONN__shrunk", true, false},
      {"Global\\__IPC_SHM____QU_CONN__64__8__shrunk", true, false},
      {"_waiter_lock___CC_CONN__shrunk", false, false},
      {"_cond_sem__waiter_cond___WT_CONN__shrunk", false, false},
      {"__CL_CONN__shrunk", false, true},
      {"Global\\__IPC_SHM____AC_CONN__shrunk", false, true},
  };
  auto failures = [](const std::string& out) { return testing_support::CountOf(out, "fail"); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    ipc::channel_handle rx = nullptr, tx = nullptr, again = nullptr, retry = nullptr;
    ASSERT_TRUE(ipc::connect(rx, "shrunk", true, ipc::kReceiver));
    if (c.sent) {
      ASSERT_TRUE(ipc::connect(tx, "shrunk", true, ipc::kSender));
    }
    ASSERT_EQ(truncate(("/dev/shm" + platform::NamedObjectPosixName(c.object)).c_str(), 0), 0);
    if (c.sent) {
      testing::internal::CaptureStderr();
      ipc::send(tx, "lost", 5, 0);
      const std::string out = testing::internal::GetCapturedStderr();
      EXPECT_FALSE(ipc::healthy(tx)) << out;
    }
    testing::internal::CaptureStderr();
    if (c.received) {
      // Met within a wait slice of 100 ms; a receive retrying the failed
      // wait would take its whole 10 s.
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(ipc::recv(rx, 10000).empty());
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      EXPECT_FALSE(ipc::healthy(rx));
    }
    EXPECT_TRUE(ipc::objects_refused("shrunk", true));
    EXPECT_FALSE(ipc::connect(again, "shrunk", true, ipc::kSender));
    const std::string first = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ipc::connect(retry, "shrunk", true, ipc::kSender));
    const std::string second = testing::internal::GetCapturedStderr();
    EXPECT_GE(failures(first), 1u) << first;
    EXPECT_LE(failures(first), 2u) << first;
    EXPECT_EQ(failures(second), 0u) << second;
    for (auto* h : {&retry, &again, &tx, &rx}) ipc::destroy(*h);

    EXPECT_FALSE(ipc::objects_refused("shrunk", true));
    ASSERT_TRUE(ipc::connect(rx, "shrunk", true, ipc::kReceiver));
    ASSERT_TRUE(ipc::connect(tx, "shrunk", true, ipc::kSender));
    EXPECT_TRUE(ipc::send(tx, "anew", 5, 0));
    EXPECT_EQ(Text(ipc::recv(rx, 1000)), std::string("anew", 5));
    for (auto* h : {&tx, &rx}) ipc::destroy(*h);
  }
}

// --- Races, staged with the channel's pause points --------------------------

// Holds one armed thread at a pause point until the test releases it.
class PauseGate {
 public:
  static PauseGate& Get() {
    static PauseGate* gate = new PauseGate();
    return *gate;
  }
  // The calling thread waits at its (skip + 1)-th arrival at `point`.
  void Arm(ipc::pause_point point, int skip = 0) {
    armed_ = true;
    point_ = point;
    skip_ = skip;
  }
  bool WaitReached(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return reached_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    reached_ = released_ = false;
  }
  static void Hook(ipc::pause_point point) { Get().Arrive(point); }

 private:
  void Arrive(ipc::pause_point point) {
    if (!armed_ || point != point_ || skip_-- > 0) return;
    armed_ = false;
    std::unique_lock<std::mutex> lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
  static thread_local bool armed_;
  static thread_local ipc::pause_point point_;
  static thread_local int skip_;
};
thread_local bool PauseGate::armed_ = false;
thread_local ipc::pause_point PauseGate::point_ = ipc::pause_point::kReceiverCopied;
thread_local int PauseGate::skip_ = 0;

class ChannelRaceTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    PauseGate::Get().Reset();
    ipc::set_pause_hook_for_testing(&PauseGate::Hook);
  }
  void TearDown() override {
    PauseGate::Get().Release();
    ipc::set_pause_hook_for_testing(nullptr);
    ChannelTest::TearDown();
  }
  static bool Send(ipc::channel_handle tx, const std::string& m) { return ipc::send(tx, m.data(), m.size(), 0); }
  static bool WaitFor(const std::function<bool()>& done, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

// Receives on its own thread, keeping every buffer, until told to stop.
// size() and Has() may be called meanwhile; `got` and `dropped` are read
// directly only after Stop().
struct Collector {
  std::vector<ipc::recv_buffer> got;
  uint32_t dropped = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  mutable std::mutex mutex;  // guards `got` while the thread runs
  void Start(ipc::channel_handle h, std::function<void()> before = nullptr) {
    thread = std::thread([this, h, before] {
      if (before) before();
      while (!stop.load()) {
        ipc::recv_outcome outcome;
        ipc::recv_buffer b = ipc::recv(h, 50, &outcome);
        dropped += outcome.dropped;
        if (b.empty()) continue;
        std::lock_guard<std::mutex> lock(mutex);
        got.push_back(std::move(b));
      }
    });
  }
  // A test that ends early leaves the thread perhaps held at the gate.
  ~Collector() {
    PauseGate::Get().Release();
    if (thread.joinable()) Stop();
  }
  void Stop() {
    stop = true;
    thread.join();
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size();
  }
  bool Has(uint32_t seed) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& b : got)
      if (Intact(b) && SeedOf(b) == seed) return true;
    return false;
  }
};

// A receiver stopped between copying a piece of a long message and checking
// it is removed by a forced push, and its bit goes to a newcomer.  It must
// notice, drop the message, connect again with a bit of its own, and never
// hand out bytes that changed under it (nor take the newcomer's).
TEST_F(ChannelRaceTest, ReceiverEvictedMidMessage) {
  auto* tx = Connect("evicted", ipc::kSender);
  auto* slow = Connect("evicted", ipc::kReceiver);
  RingReader ring;
  ASSERT_TRUE(ring.Open("evicted", true));
  ChunkReader chunks;
  ASSERT_TRUE(Send(tx, Stamped(300, 100)));  // builds the 1024 table
  ASSERT_TRUE(chunks.Open(1024));
  ASSERT_TRUE(Intact(ipc::recv(slow, 1000)));
  const uint8_t head = chunks.TakeAll();

  Collector from_slow;
  from_slow.Start(slow, [] { PauseGate::Get().Arm(ipc::pause_point::kReceiverCopied, 1); });
  ASSERT_TRUE(Send(tx, Stamped(150, 1)));  // three pieces; stopped at the second
  ASSERT_TRUE(PauseGate::Get().WaitReached(5000));
  // The ring goes round to the piece `slow` holds, and the next send forces it.
  const uint32_t held = ring.write_index() - 2;
  while (ring.write_index() != held + 256) ASSERT_TRUE(Send(tx, Stamped(40, 2)));
  auto* kept = Connect("evicted", ipc::kReceiver);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(Send(tx, Stamped(40, 3)));
  testing::internal::GetCapturedStdout();
  auto* newcomer = Connect("evicted", ipc::kReceiver);  // gets `slow`'s old bit
  chunks.GiveBack(head);

  PauseGate::Get().Release();
  // `slow` connects again with a bit of its own, beside `kept` and `newcomer`.
  EXPECT_TRUE(WaitFor([&] { return std::bitset<32>(ring.mask()).count() == 3; }, 2000)) << ring.mask();
  ASSERT_TRUE(Send(tx, Stamped(300, 4)));
  for (auto* r : {kept, newcomer}) {
    uint32_t last = 0;
    for (ipc::recv_buffer b; !(b = ipc::recv(r, 1000)).empty();) {
      EXPECT_TRUE(Intact(b));
      if ((last = SeedOf(b)) == 4) break;
    }
    EXPECT_EQ(last, 4u);
  }
  // The chunk of that message is free again and goes to the next one.
  ASSERT_TRUE(Send(tx, Stamped(500, 5)));
  EXPECT_TRUE(WaitFor([&] { return from_slow.size() >= 2 || from_slow.Has(5); }, 2000));
  from_slow.Stop();
  for (const auto& b : from_slow.got) EXPECT_TRUE(Intact(b)) << "seed " << SeedOf(b) << ", " << b.size() << " bytes";
  EXPECT_FALSE(from_slow.Has(1));
  EXPECT_GE(from_slow.dropped, 1u);
  EXPECT_TRUE(from_slow.Has(5));
}

// A sender stopped between claiming a slot and writing it: a forced send of
// another process must not write over that slot while it lives (it fails
// after its bound instead), so no receiver gets a piece of one message in
// the place of another's.
TEST_F(ChannelRaceTest, SlotOverwrittenMidCopy) {
  const std::string name = "midcopy";
  // The second sender is a process of its own (senders of one process take
  // turns), forked before any thread runs; it sends when told.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t other = fork();
  if (other == 0) {
    close(go[1]);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(3);
    ipc::set_pause_hook_for_testing(nullptr);
    ipc::channel_handle h = nullptr;
    if (!ipc::connect(h, name, true, ipc::kSender)) _exit(2);
    const std::string m = Stamped(100, 2);  // two pieces
    _exit(ipc::send(h, m.data(), m.size(), 0) ? 0 : 1);
  }
  close(go[0]);
  auto* first = Connect(name, ipc::kReceiver);
  auto* tx = Connect(name, ipc::kSender);
  ASSERT_TRUE(Send(tx, Stamped(300, 100)));  // builds the 1024 table
  ASSERT_TRUE(Intact(ipc::recv(first, 1000)));
  ChunkReader chunks;
  ASSERT_TRUE(chunks.Open(1024));
  const uint8_t head = chunks.TakeAll();

  std::thread paused([&] {
    PauseGate::Get().Arm(ipc::pause_point::kSenderClaimed);
    EXPECT_TRUE(Send(tx, Stamped(40, 1)));
  });
  JoinOnExit join_paused(paused, [] { PauseGate::Get().Release(); });
  ASSERT_TRUE(PauseGate::Get().WaitReached(5000));
  auto* later = Connect(name, ipc::kReceiver);  // not among the claim's readers
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the forced send went through";
  PauseGate::Get().Release();
  paused.join();
  chunks.GiveBack(head);

  ipc::recv_buffer b = ipc::recv(first, 1000);
  EXPECT_TRUE(Intact(b) && SeedOf(b) == 1);
  for (auto* r : {first, later}) {
    for (ipc::recv_buffer more; !(more = ipc::recv(r, 200)).empty();)
      EXPECT_TRUE(Intact(more)) << "seed " << SeedOf(more) << ", " << more.size() << " bytes";
  }
}

// A receiver stopped between copying a chunk message and checking it is
// removed from the mask (as a forced push of another build does, before it
// takes the slot), the other reader lets the chunk go, and the chunk is
// given out again to a newcomer that took the removed receiver's bit.  The
// stopped receiver hands out nothing that is not the message whole, and
// leaves the newcomer's bit alone.
TEST_F(ChannelRaceTest, ChunkGivenOutAgainMidRead) {
  auto* tx = Connect("reuse", ipc::kSender);
  auto* other = Connect("reuse", ipc::kReceiver);
  auto* stopped = Connect("reuse", ipc::kReceiver);
  RingReader ring;
  ASSERT_TRUE(ring.Open("reuse", true));
  const uint32_t bit = ring.mask() & ~1u;
  ipc::recv_buffer held;
  std::thread reader([&] {
    PauseGate::Get().Arm(ipc::pause_point::kReceiverCopied);
    held = ipc::recv(stopped, 1000);
  });
  JoinOnExit join_reader(reader, [] { PauseGate::Get().Release(); });
  ASSERT_TRUE(Send(tx, Stamped(300, 1)));
  ASSERT_TRUE(PauseGate::Get().WaitReached(5000));
  platform::SharedMemory raw;
  ASSERT_EQ(raw.Open("Global\\__IPC_SHM____QU_CONN__64__8__reuse"), platform::kErrorSuccess);
  // Removed as a forced push removes a receiver: the epoch moves, the bit goes.
  __atomic_fetch_add(reinterpret_cast<uint64_t*>(static_cast<char*>(raw.data()) + 128), uint64_t{1} << 56,
                     __ATOMIC_SEQ_CST);
  __atomic_fetch_and(static_cast<uint32_t*>(raw.data()), ~bit, __ATOMIC_SEQ_CST);
  {
    ipc::recv_buffer b = ipc::recv(other, 1000);
    EXPECT_TRUE(Intact(b) && SeedOf(b) == 1);
  }
  auto* newcomer = Connect("reuse", ipc::kReceiver);
  ASSERT_EQ(ring.mask() & bit, bit);
  ASSERT_TRUE(Send(tx, Stamped(600, 2)));  // takes the freed chunk
  PauseGate::Get().Release();
  reader.join();
  if (!held.empty()) {
    EXPECT_TRUE(Intact(held)) << "seed " << SeedOf(held) << ", " << held.size() << " bytes";
  }
  // The newcomer keeps its bit and gets what was sent to it.
  for (auto* r : {other, newcomer}) {
    ipc::recv_buffer b = ipc::recv(r, 1000);
    EXPECT_TRUE(Intact(b) && SeedOf(b) == 2);
  }
  EXPECT_EQ(ring.mask() & bit, bit);
}

// A receiver that connects while a chunk message is on its way (its sender
// has counted the receivers and waits for its turn) is named in the slot,
// so the chunk must name it as well: the other receiver letting the chunk
// go must not free it, else the next message takes it and the newcomer
// reads that message's bytes as this one's.
TEST_F(ChannelRaceTest, ReceiverJoiningWhileAChunkMessageWaitsHoldsItsChunk) {
  auto* tx = Connect("joining", ipc::kSender);
  auto* other = Connect("joining", ipc::kReceiver);
  std::thread paused([&] {
    PauseGate::Get().Arm(ipc::pause_point::kSenderClaimed);
    EXPECT_TRUE(Send(tx, Stamped(40, 1)));
  });
  JoinOnExit join_paused(paused, [] { PauseGate::Get().Release(); });
  ASSERT_TRUE(PauseGate::Get().WaitReached(5000));
  // Senders of one process take turns: this one counts the receivers, then
  // waits for the paused one.
  std::thread waiting([&] { EXPECT_TRUE(Send(tx, Stamped(100, 2))); });
  JoinOnExit join_waiting(waiting, [] { PauseGate::Get().Release(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto* newcomer = Connect("joining", ipc::kReceiver);
  PauseGate::Get().Release();
  paused.join();
  waiting.join();

  for (uint32_t seed : {1u, 2u}) {
    ipc::recv_buffer b = ipc::recv(other, 1000);
    EXPECT_TRUE(Intact(b) && SeedOf(b) == seed) << seed;
  }
  ASSERT_TRUE(Send(tx, Stamped(1000, 3)));  // same chunk size
  std::vector<uint32_t> seeds;
  for (ipc::recv_buffer b; !(b = ipc::recv(newcomer, 300)).empty();) {
    EXPECT_TRUE(Intact(b)) << "seed " << SeedOf(b) << ", " << b.size() << " bytes";
    seeds.push_back(SeedOf(b));
  }
  EXPECT_EQ(seeds, (std::vector<uint32_t>{2, 3}));
}

}  // namespace
