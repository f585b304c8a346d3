// Fuzz target: the channel's receive path over shared memory whose bytes
// another account sets.  A receiver is connected to the channel "fuzz" of a
// fresh prefix; for each input the ring and the chunk table of 1024-byte
// chunks are reset (a constructed ring, the receiver's bit, nothing sent),
// the input is written over them, and recv (time-out 0) is called a few
// times, each of which must give a message no larger than kMaxMessageSize.
// The calls must also end within the channel's own bounds (a lock held by
// someone else is waited for at most 2 s, a stalled slot at most 1 s): an
// input that keeps them longer is reported by libFuzzer's -timeout
// (scripts/fuzz sets it) with that input.
//
// Input: byte 0, low 3 bits: how many one-piece messages ("{}") are first
// put in slots 0.. as a sender would (commit word, read state naming the
// receiver, write index); then patches, each a little-endian 16-bit offset,
// a length byte and that many bytes, written at that offset of the ring
// (24,832 bytes) followed by the chunk table (32 x 1024 + 40 bytes), whose
// lock word is then cleared.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/ipc/channel.h"
#include "common/ipc/kernel_objects.h"
#include "fuzz_support.h"

namespace {

constexpr char kChannel[] = "fuzz";
constexpr size_t kRingSize = 24832;
constexpr size_t kTableSize = 32 * 1024 + 40;
constexpr size_t kSlotsOff = 192;
constexpr size_t kSlotSize = 96;
constexpr size_t kTableLockOff = 36;

ipc::channel_handle g_receiver = nullptr;
ipc::shm::handle* g_ring = nullptr;
ipc::shm::handle* g_acc = nullptr;
ipc::shm::handle* g_table = nullptr;

template <typename T>
void Put(size_t offset, T value) {
  std::memcpy(static_cast<char*>(g_ring->get()) + offset, &value, sizeof(value));
}

// Writes `size` bytes at `offset` of the ring followed by the table.
void Patch(size_t offset, const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size && offset + i < kRingSize + kTableSize; ++i) {
    const size_t at = offset + i;
    if (at < kRingSize) static_cast<uint8_t*>(g_ring->get())[at] = bytes[i];
    else static_cast<uint8_t*>(g_table->get())[at - kRingSize] = bytes[i];
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseFreshPrefix();
  if (!ipc::connect(g_receiver, kChannel, false, ipc::kReceiver)) std::abort();
  g_ring = new ipc::shm::handle(false);
  g_acc = new ipc::shm::handle(false);
  g_table = new ipc::shm::handle(true);
  if (!g_ring->acquire(std::string("__QU_CONN__64__8__") + kChannel, kRingSize, false, ipc::shm::kOpen) ||
      !g_acc->acquire(std::string("__AC_CONN__") + kChannel, 4, false, ipc::shm::kOpen) ||
      !g_table->acquire("__CHUNK_INFO__1024", kTableSize, true, ipc::shm::kCreateOrOpen))
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The last input's ring is cleared before the receiver leaves it: giving
  // back its claims waits for the chunk table's lock once per claimed chunk
  // slot, which the inputs would otherwise turn into long waits here.
  std::memset(g_ring->get(), 0, kRingSize);
  std::memset(g_table->get(), 0, kTableSize);
  ipc::disconnect(g_receiver);
  std::memset(g_acc->get(), 0, 4);
  Put<uint8_t>(8, 1);  // constructed
  if (!ipc::connect(g_receiver, kChannel, false, ipc::kReceiver)) std::abort();

  const uint32_t messages = data[0] & 7;
  for (uint32_t i = 0; i < messages; ++i) {
    const size_t slot = kSlotsOff + i * kSlotSize;
    Put<uint32_t>(slot + 4, i);                  // message id
    Put<int32_t>(slot + 8, 3 - 64);              // remain: the last piece of 3 bytes
    std::memcpy(static_cast<char*>(g_ring->get()) + slot + 16, "{}", 3);
    Put<uint64_t>(slot + 80, 1);                 // read state: the receiver's bit
    Put<uint64_t>(slot + 88, ~uint64_t{i});      // commit word
  }
  Put<uint32_t>(64, messages);  // write index
  Put<uint32_t>(0, 1);          // connection mask: the receiver

  for (size_t at = 1; at + 3 <= size;) {
    const size_t offset = data[at] | (data[at + 1] << 8);
    const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
    Patch(offset, data + at + 3, length);
    at += 3 + length;
  }

  // A chunk table lock left held makes each receive wait its bound (2 s)
  // and starves the fuzzer; that wait is bounded by design, so the lock
  // stays free here.
  std::memset(static_cast<char*>(g_table->get()) + kTableLockOff, 0, 4);

  for (int call = 0; call < 4; ++call) {
    ipc::recv_outcome outcome;
    ipc::recv_buffer message = ipc::recv(g_receiver, 0, &outcome);
    if (message.empty()) continue;
    if (message.size() > ipc::kMaxMessageSize) std::abort();
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < message.size(); ++i) sum += static_cast<const uint8_t*>(message.data())[i];
  }
  return 0;
}
