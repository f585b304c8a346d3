#include "common/ipc/channel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/named_objects.h"
#include "platform/prefix.h"
#include "common/ipc/kernel_objects.h"

namespace ipc {
namespace {

using Clock = std::chrono::steady_clock;

// --- Layout ----------------------------------------------------------------

constexpr uint32_t kDataSize = 64;
constexpr uint32_t kAlign = 8;
constexpr uint32_t kSlots = 256;
constexpr uint32_t kChunks = 32;
constexpr size_t kElemsSize = 24832;

constexpr size_t kMaskOff = 0;
constexpr size_t kConstructLockOff = 4;
constexpr size_t kConstructedOff = 8;
constexpr size_t kWriteIndexOff = 64;
constexpr size_t kEpochOff = 128;
constexpr size_t kSlotsOff = 192;
constexpr size_t kSlotSize = 96;

constexpr size_t kSlotConnIdOff = 0;
constexpr size_t kSlotMsgIdOff = 4;
constexpr size_t kSlotRemainOff = 8;
constexpr size_t kSlotStorageOff = 12;
constexpr size_t kSlotPayloadOff = 16;
constexpr size_t kSlotRecordSize = 80;
constexpr size_t kSlotReadStateOff = 80;
constexpr size_t kSlotCommitOff = 88;

constexpr size_t kChunkHeadOff = 32;
constexpr size_t kChunkInitOff = 33;
constexpr size_t kChunkLockOff = 36;
constexpr size_t kChunksOff = 40;
constexpr uint8_t kNoChunk = 32;

constexpr uint64_t kEpochStep = uint64_t{1} << 56;
constexpr uint64_t kEpochMask = uint64_t{0xFF} << 56;
constexpr uint64_t kCounterMask = uint64_t{0xFFFFFF} << 32;

static_assert(kSlotsOff + kSlots * kSlotSize + 64 == kElemsSize, "ring size");

// The objects of channel N are named these + N.
constexpr char kConnectWaiter[] = "__CC_CONN__";
constexpr char kWriterWaiter[] = "__WT_CONN__";
constexpr char kReaderWaiter[] = "__RD_CONN__";
constexpr char kClaimMutex[] = "__CL_CONN__";
constexpr char kMessageIds[] = "__AC_CONN__";

std::string QueueName(const std::string& name) {
  return "__QU_CONN__" + std::to_string(kDataSize) + "__" + std::to_string(kAlign) + "__" + name;
}

// How long a receiver waits for a claimed slot whose writer never commits it,
// and a sender for a slot that was read to the end but is still held.
constexpr auto kStallLimit = std::chrono::milliseconds(1000);
constexpr int64_t kStallPollMs = 100;
// How many times one receive may connect again before it returns empty.
constexpr uint32_t kMaxResyncs = 8;
// How long a sender waiting for a slot waits for the claim lock per try.
constexpr int64_t kClaimWaitMs = 5;

// --- Atomic access to shared memory ----------------------------------------

template <typename T>
T* At(void* base, size_t off) {
  return reinterpret_cast<T*>(static_cast<char*>(base) + off);
}
template <typename T>
T Load(const T* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T>
void Store(T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
template <typename T>
bool Cas(T* p, T& expected, T desired) {
  return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
template <typename T>
T FetchAdd(T* p, T v) {
  return __atomic_fetch_add(p, v, __ATOMIC_ACQ_REL);
}

inline uint32_t Low(uint64_t rs) { return static_cast<uint32_t>(rs); }
inline uint64_t NextCounter(uint64_t rs) { return (rs + (uint64_t{1} << 32)) & kCounterMask; }
inline uint64_t Committed(uint32_t index) { return ~static_cast<uint64_t>(index); }
// The commit word says that the piece written a ring before `index` was read
// to the end ("that index + 256").  The indexes are the ring's own 32-bit
// counts, so the comparison is made in 32 bits: past 2^32 the stored sum may
// carry into bit 32 (a commit has all upper 32 bits set).
inline bool ReadToEnd(uint64_t commit, uint32_t index) {
  return (commit >> 32) != 0xFFFFFFFFu && static_cast<uint32_t>(commit) == index;
}

// --- Chunk tables ------------------------------------------------------------

struct ChunkTable {
  shm::handle mem{true};
  size_t chunk_size = 0;
  void* base() const { return mem.get(); }
  uint32_t* mask(uint32_t id) const { return At<uint32_t>(base(), kChunksOff + id * chunk_size); }
  char* data(uint32_t id) const { return At<char>(base(), kChunksOff + id * chunk_size + 8); }
};

// The process's tables by prefix and chunk size (a process uses one prefix;
// tests switch between many).
using TableKey = std::pair<std::string, size_t>;
// Chunk sizes one process maps for one prefix at most.
constexpr size_t kMaxChunkTables = 32;
std::shared_mutex g_tables_lock;
std::map<TableKey, std::unique_ptr<ChunkTable>>* g_tables = new std::map<TableKey, std::unique_ptr<ChunkTable>>();

shm::handle* g_counter = nullptr;  // "__CA_CONN__", mapped until exit

// At exit, the names of the objects kept until then are given up when no
// other process holds them, as Windows destroys an object with its last
// handle.  The mappings stay, for threads that still run.  A chunk table
// that still carries messages nobody else has mapped yet is kept a little
// (at most kExitGraceMs), so that a process that sends and exits at once
// does not take its message with it.
constexpr auto kExitGraceMs = std::chrono::milliseconds(1000);

bool CarriesMessages(const ChunkTable& t) {
  for (uint32_t id = 0; id < kChunks; ++id)
    if (Load(t.mask(id)) != 0) return true;
  return false;
}

void ReleaseKeptNames() {
  std::unique_lock<std::shared_mutex> write(g_tables_lock);
  const auto until = Clock::now() + kExitGraceMs;
  for (auto& entry : *g_tables) {
    ChunkTable& t = *entry.second;
    if (!t.base()) continue;
    while (!t.mem.held_by_others() && CarriesMessages(t) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    t.mem.release_name_if_last();
  }
  if (g_counter) g_counter->release_name_if_last();
}

void ReleaseKeptNamesAtExit() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::ArrangeNameRemovalAtExit();  // runs after ours
    std::atexit(ReleaseKeptNames);
  });
}

// A table shrunk under its mapping reads as zeros from then on: it is kept
// mapped (other threads may still copy from it) but no longer used.
ChunkTable* Usable(ChunkTable& t) {
  if (!t.mem.broken()) return &t;
  std::fprintf(stderr, "[chunk_storages] chunk_shm.id_info_.get failed: chunk_size = %zd\n",
               static_cast<ssize_t>(t.chunk_size));
  return nullptr;
}

// chunk_storages: the process's table for chunk size `s`, mapped on first use
// and kept until the process ends.
ChunkTable* ChunkStorages(size_t s) {
  ReleaseKeptNamesAtExit();
  const TableKey key(platform::PrefixHash(), s);
  {
    std::shared_lock<std::shared_mutex> read(g_tables_lock);
    auto it = g_tables->find(key);
    if (it != g_tables->end() && it->second->base()) return Usable(*it->second);
  }
  std::unique_lock<std::shared_mutex> write(g_tables_lock);
  if (g_tables->find(key) == g_tables->end()) {
    // The size comes from a slot any local process may write: without a cap
    // a peer could make this process map a table for every size there is.
    size_t mapped = 0;
    for (const auto& entry : *g_tables) mapped += entry.first.first == key.first ? 1 : 0;
    if (mapped >= kMaxChunkTables) {
      std::fprintf(stderr, "[chunk_storages] too many chunk sizes: chunk_size = %zd\n",
                   static_cast<ssize_t>(s));
      return nullptr;
    }
  }
  auto& slot = (*g_tables)[key];
  if (!slot) {
    slot = std::make_unique<ChunkTable>();
    slot->chunk_size = s;
  }
  if (!slot->base()) {
    if (!slot->mem.acquire("__CHUNK_INFO__" + std::to_string(s), kChunks * s + kChunksOff, true,
                           shm::kCreateOrOpen)) {
      std::fprintf(stderr, "[chunk_storages] chunk_shm.id_info_.acquire failed: chunk_size = %zd\n",
                   static_cast<ssize_t>(s));
      return nullptr;
    }
    if (!slot->base()) {
      std::fprintf(stderr, "[chunk_storages] chunk_shm.id_info_.get failed: chunk_size = %zd\n",
                   static_cast<ssize_t>(s));
      return nullptr;
    }
  }
  return Usable(*slot);
}

// Pushes chunk `id` on the free list; the caller holds the table lock.  A
// chunk already on the list is not pushed twice.
void PushFree(ChunkTable* t, uint32_t id) {
  uint8_t* links = At<uint8_t>(t->base(), 0);
  uint8_t* head = At<uint8_t>(t->base(), kChunkHeadOff);
  uint8_t h = *head;
  for (uint32_t steps = 0; h < kChunks && steps <= kChunks; ++steps) {
    if (h == id) return;
    h = links[h];
  }
  links[id] = *head;
  *head = static_cast<uint8_t>(id);
}

struct Chunk {
  uint32_t id;
  char* data;
  uint32_t* holders;
};

// Takes a free chunk for a message of `n` bytes read by `readers` (held by
// them until its slot is claimed, see WritePiece).  A free
// list that names a chunk still held, or a chunk that links to itself, was
// written by someone else: the chunk is taken off the list, not given out,
// and the message travels in pieces.
bool AcquireChunk(size_t n, uint32_t readers, Chunk* out) {
  ChunkTable* t = ChunkStorages(chunk_size_for(n));
  if (!t) return false;
  spin_lock lock(At<uint32_t>(t->base(), kChunkLockOff));
  if (!lock.lock()) return false;
  uint8_t* links = At<uint8_t>(t->base(), 0);
  uint8_t* head = At<uint8_t>(t->base(), kChunkHeadOff);
  uint8_t* init = At<uint8_t>(t->base(), kChunkInitOff);
  if (*init == 0) {
    bool zero = true;
    for (size_t i = 0; i < 34; ++i) zero = zero && At<uint8_t>(t->base(), 0)[i] == 0;
    if (zero) {
      for (uint32_t k = 0; k < kChunks; ++k) links[k] = static_cast<uint8_t>(k + 1);
    }
    *init = 1;
  }
  const uint8_t h = *head;
  if (h >= kChunks) {
    lock.unlock();
    return false;
  }
  const uint8_t next = links[h];
  *head = next <= kChunks && next != h ? next : kNoChunk;
  const uint32_t holders = Load(t->mask(h));
  lock.unlock();
  if (holders != 0) {
    std::fprintf(stderr, "[acquire_storage] free chunk is held: id = %u, mask = %u\n", h, holders);
    return false;
  }
  Store(t->mask(h), readers);
  out->id = h;
  out->data = t->data(h);
  out->holders = t->mask(h);
  return true;
}

// find_storage's line for a chunk id out of range.
void LogInvalidStorageId(int64_t id, size_t size) {
  std::fprintf(stderr, "[find_storage] id is invalid: id = %ld, size = %zd\n", static_cast<long>(id),
               static_cast<ssize_t>(size));
}

// find_storage: the table that holds chunk `id` of a message of `size` bytes.
ChunkTable* FindStorage(int64_t id, size_t size) {
  if (id < 0 || id >= kChunks) {
    LogInvalidStorageId(id, size);
    return nullptr;
  }
  return ChunkStorages(chunk_size_for(size));
}
// Takes `clear` off the holders of chunk `id` (< 32) of table `t`; when that
// leaves none (and some were left before), the chunk goes back to the free
// list.
bool DropHolders(ChunkTable* t, uint32_t id, uint32_t keep, uint32_t clear) {
  uint32_t* mask = t->mask(id);
  uint32_t old = Load(mask);
  uint32_t k = 0;
  while (!Cas(mask, old, old & keep & ~clear)) Backoff(k);
  if (old == 0 || (old & keep & ~clear) != 0) return true;
  spin_lock lock(At<uint32_t>(t->base(), kChunkLockOff));
  if (!lock.lock()) return false;
  PushFree(t, id);
  lock.unlock();
  return true;
}

// The same for chunk `id` of a message of `size` bytes, checking the id.
bool DropChunkHolders(int64_t id, size_t size, uint32_t keep, uint32_t clear, const char* who) {
  if (id < 0 || id >= kChunks) {
    std::fprintf(stderr, "[%s] id is invalid: id = %ld, size = %zd\n", who, static_cast<long>(id),
                 static_cast<ssize_t>(size));
    return true;
  }
  ChunkTable* t = ChunkStorages(chunk_size_for(size));
  return !t || DropHolders(t, static_cast<uint32_t>(id), keep, clear);
}

// recycle_storage: a receiver is done with a chunk message.
// False when the table's lock stayed taken past its bound.
bool RecycleStorage(int64_t id, size_t size, uint32_t conn_mask, uint32_t bit) {
  return DropChunkHolders(id, size, conn_mask, bit, "recycle_storage");
}

// --- Per-process state ---------------------------------------------------------

std::once_flag g_counter_once;

uint32_t NextConnectionId(bool global) {
  std::call_once(g_counter_once, [global] {
    ReleaseKeptNamesAtExit();
    auto* h = new shm::handle(global);
    if (h->acquire("__CA_CONN__", sizeof(uint32_t), global, shm::kCreateOrOpen)) g_counter = h;
  });
  if (!g_counter) return 0;
  return FetchAdd(static_cast<uint32_t*>(g_counter->get()), 1u);
}

// Senders of one process are serialised per channel (hashed to a fixed set).
std::mutex& SendLock(const std::string& name, bool global) {
  static std::array<std::mutex, 64>* locks = new std::array<std::mutex, 64>();
  return (*locks)[(std::hash<std::string>()(name) * 2 + (global ? 1 : 0)) % locks->size()];
}

struct Partial {
  std::vector<char> bytes;
  size_t total = 0;
};

std::atomic<pause_hook> g_pause_hook{nullptr};

inline void PauseAt(pause_point point) {
  if (pause_hook hook = g_pause_hook.load(std::memory_order_acquire)) hook(point);
}

}  // namespace

// --- The connection record -----------------------------------------------------

struct channel_conn {
  std::string name;
  bool global = true;
  uint32_t conn_id = 0;
  waiter cc{true}, wt{true}, rd{true};
  // The claim lock "__CL_CONN__" + name: every sender holds it from claiming
  // a slot to committing it (see ClaimLock).
  named_mutex claim;
  shm::handle acc;
  shm::handle elems;
  // Queue view.
  uint32_t bit = 0;
  uint32_t read_index = 0;
  bool sender = false;
  // Receiving.  A piece says neither whether it is the first of its message
  // nor (when it is the last) whether the message had more, so pieces
  // without a message under way are taken only for messages whose id was
  // drawn after this receiver joined (all kinds), and after the last slot it
  // had to skip (pieces that are not the last).
  uint32_t joined_at_id = 0;
  uint32_t skipped_at_id = 0;
  // The write index when this receiver joined: the one slot that may have
  // been claimed for the receivers before it without naming it.
  uint32_t joined_index = 0;
  // The ring's epoch when this receiver last found its bit in the
  // connection mask (read before the mask).
  uint64_t epoch_seen = 0;
  std::unordered_map<uint32_t, Partial> partial;
  std::unordered_set<uint32_t> dropped;  // messages whose remaining pieces are not taken
  uint32_t dropped_now = 0;              // messages dropped in the current recv
  uint32_t stalled_index = 0;
  Clock::time_point stalled_since{};

  void* ring() const { return elems.get(); }
  uint32_t* mask() const { return At<uint32_t>(ring(), kMaskOff); }
  uint32_t* write_index() const { return At<uint32_t>(ring(), kWriteIndexOff); }
  uint64_t* epoch() const { return At<uint64_t>(ring(), kEpochOff); }
  char* slot(uint32_t index) const { return At<char>(ring(), kSlotsOff + (index % kSlots) * kSlotSize); }
  uint32_t* acc_word() const { return static_cast<uint32_t*>(acc.get()); }
};

namespace {

uint64_t* ReadState(char* slot) { return reinterpret_cast<uint64_t*>(slot + kSlotReadStateOff); }
uint64_t* CommitWord(char* slot) { return reinterpret_cast<uint64_t*>(slot + kSlotCommitOff); }

// The proof that a sender lives while it holds a claimed slot: every sender
// takes the channel's claim lock, the named mutex "__CL_CONN__" + name,
// before it claims a slot and lets it go after the commit.  Whoever holds
// the lock therefore knows that a slot claimed and not committed has no
// sender of ours at work on it: its writer died there (the lock then came
// back as abandoned, to whichever locker came first).  It is a mutex of its
// own, not the writer waiter's, which every receiver locks after each piece
// it takes: receivers must not queue behind the senders' claims.
class ClaimLock {
 public:
  ClaimLock(channel_conn* c, uint32_t ms) : c_(c), held_(c->claim.valid() && c->claim.lock(ms)) {}
  ~ClaimLock() {
    if (held_) c_->claim.unlock();
  }
  ClaimLock(const ClaimLock&) = delete;
  ClaimLock& operator=(const ClaimLock&) = delete;
  bool held() const { return held_; }

 private:
  channel_conn* c_;
  bool held_;
};

// Builds a new ring once: under the construction lock, the first connector
// clears the mask and sets the constructed flag.  A lock still held after
// its bound belongs to a connector that died there; one waiting connector
// takes it over (the lock word moves on from the value it saw held, which
// only one compare-and-swap wins) and finishes the construction.  Nothing
// else of the ring is touched, since other processes share it.
bool Construct(channel_conn* c) {
  uint8_t* constructed = At<uint8_t>(c->ring(), kConstructedOff);
  uint32_t* word = At<uint32_t>(c->ring(), kConstructLockOff);
  auto build = [&] {
    if (Load(constructed) == 0) {
      Store(c->mask(), 0u);
      Store(constructed, uint8_t{1});
    }
  };
  for (int round = 0; round < 3 && Load(constructed) == 0; ++round) {
    spin_lock lock(word);
    if (lock.lock()) {
      build();
      lock.unlock();
      return true;
    }
    uint32_t held = Load(word);
    if (held != 0 && Load(constructed) == 0 && Cas(word, held, held + 1 == 0 ? 1u : held + 1)) {
      build();
      Store(word, 0u);
      return true;
    }
  }
  return Load(constructed) != 0;
}

// Opens every object of the record; false, with the ring left unmapped (so
// that the record has no queue), as soon as one of them fails: an end
// without one of its waiters or its claim lock would fail every wait on it
// at once.
bool OpenRecord(channel_conn* c, const std::string& name, bool global) {
  c->name = name;
  c->global = global;
  c->conn_id = NextConnectionId(global);
  c->cc.set_global(global);
  c->wt.set_global(global);
  c->rd.set_global(global);
  if (!c->cc.open(kConnectWaiter + name) || !c->wt.open(kWriterWaiter + name) || !c->rd.open(kReaderWaiter + name) ||
      !c->claim.open(kClaimMutex + name) ||
      !c->acc.acquire(kMessageIds + name, sizeof(uint32_t), global, shm::kCreateOrOpen))
    return false;
  const std::string queue = QueueName(name);
  if (!c->elems.acquire(queue, kElemsSize, global, shm::kCreateOrOpen)) {
    if (first_failure("acquire elems", c->elems.object()))
      std::fprintf(stderr, "fail acquire elems: %s\n", queue.c_str());
    return false;
  }
  call_succeeded("acquire elems", c->elems.object());
  if (c->elems.size() < kElemsSize || !Construct(c)) {
    c->elems.release();
    return false;
  }
  return true;
}

// Takes this connection's claim off slot `index` (read state bit, and the
// commit word when it was the last claim) without reading it.  Returns the
// read state before the change, or 0 when there was no claim to take.
uint64_t ReleaseClaim(channel_conn* c, uint32_t index, uint64_t expected_commit) {
  char* s = c->slot(index);
  uint64_t rs = Load(ReadState(s));
  uint32_t k = 0;
  for (;;) {
    if ((Low(rs) & c->bit) == 0) return 0;
    const uint64_t next = NextCounter(rs) | (rs & kEpochMask) | (Low(rs) & ~c->bit);
    if (Low(next) == 0) {
      uint64_t w = expected_commit;
      Cas(CommitWord(s), w, static_cast<uint64_t>(static_cast<uint32_t>(index + kSlots)));
    }
    uint64_t seen = rs;
    if (Cas(ReadState(s), seen, next)) return rs;
    // A writer that took the slot over adds bits or changes the epoch.
    if ((Low(seen) & ~Low(rs)) != 0 || (seen & kEpochMask) != (rs & kEpochMask)) return 0;
    rs = seen;
    Backoff(k);
  }
}

// Gives back every slot from the read index to the write index that this
// receiver still has a claim on, with the chunks of those slots.
void DrainClaims(channel_conn* c) {
  const uint32_t end = Load(c->write_index());
  const uint32_t conn_mask = Load(c->mask());
  // Slots more than a ring behind were written over already.
  uint32_t first = c->read_index;
  if (static_cast<int32_t>(end - first) > static_cast<int32_t>(kSlots)) first = end - kSlots;
  // A chunk table whose lock stays taken (a peer died holding it, or wrote
  // it) costs one bounded wait, not one for every claimed chunk: its chunks
  // are left for a later release.
  bool tables_free = true;
  for (uint32_t n = 0, i = first; i != end && n < kSlots; ++i, ++n) {
    char* s = c->slot(i);
    if (Load(CommitWord(s)) != Committed(i)) continue;
    const uint8_t storage = s[kSlotStorageOff];
    int32_t remain;
    uint32_t chunk_id;
    std::memcpy(&remain, s + kSlotRemainOff, 4);
    std::memcpy(&chunk_id, s + kSlotPayloadOff, 4);
    if (Load(CommitWord(s)) != Committed(i)) continue;
    if (ReleaseClaim(c, i, Committed(i)) != 0 && storage == 1 && tables_free) {
      const int64_t size = static_cast<int64_t>(remain) + kDataSize;
      if (size > 0 && static_cast<size_t>(size) <= kMaxMessageSize)
        tables_free = RecycleStorage(chunk_id, static_cast<size_t>(size), conn_mask, c->bit);
    }
  }
  c->read_index = end;
}

// Messages under way are lost: count them.
void DropPartials(channel_conn* c) {
  c->dropped_now += static_cast<uint32_t>(c->partial.size());
  c->partial.clear();
}

// Leaves receiving.  Only a receiver sure that its bit is still its own
// gives back its claims and clears the bit: one that a forced push may have
// removed since it last found its bit in the mask (the epoch moved since)
// may see its old bit there again because a newcomer got it, and that
// newcomer's claims and bit are not its to touch.  A bit left behind in the
// mask this way is removed by the next forced push, like that of a receiver
// that died.
void LeaveReceiving(channel_conn* c) {
  if (c->bit == 0 || !c->ring()) return;
  if (Load(c->epoch()) == c->epoch_seen && (Load(c->mask()) & c->bit) != 0) {
    DrainClaims(c);
    __atomic_fetch_and(c->mask(), ~c->bit, __ATOMIC_ACQ_REL);
  }
  c->bit = 0;
  DropPartials(c);
}

bool JoinReceiving(channel_conn* c) {
  uint32_t m = Load(c->mask());
  uint32_t k = 0;
  for (;;) {
    const uint32_t next = m | (m + 1);
    if (next == m) return false;  // all 32 bits taken
    if (Cas(c->mask(), m, next)) {
      c->bit = m ^ next;
      break;
    }
    Backoff(k);
  }
  c->epoch_seen = Load(c->epoch());
  c->read_index = Load(c->write_index());
  c->joined_index = c->read_index;
  // A receiver that had this bit before and left without giving back its
  // slots (killed, or removed by a forced push) left it in slots written
  // before now; those are not ours to read.
  for (uint32_t j = c->read_index - kSlots; j != c->read_index; ++j) {
    if (Load(CommitWord(c->slot(j))) == Committed(j)) ReleaseClaim(c, j, Committed(j));
  }
  c->joined_at_id = c->acc_word() ? Load(c->acc_word()) : 0;
  c->skipped_at_id = c->joined_at_id;
  c->partial.clear();
  c->dropped.clear();
  c->stalled_since = Clock::time_point{};
  return true;
}

// Writes a piece into a slot this sender has claimed for index `i` for
// `readers`.  A chunk message's chunk (`holders`, its mask) is held by
// exactly the receivers its slot names: the receivers counted when the
// chunk was taken may have changed since, and a receiver named in the slot
// but not in the chunk would read it after the others let it go, when it
// may carry another message already.
void WritePiece(channel_conn* c, uint32_t i, uint32_t readers, uint32_t msg_id, int32_t remain, uint8_t storage,
                const void* piece, size_t len, uint32_t* holders) {
  char* s = c->slot(i);
  Store(CommitWord(s), uint64_t{0});  // readers copying the old piece reject it
  __atomic_thread_fence(__ATOMIC_RELEASE);
  Store(c->write_index(), i + 1);
  if (holders) Store(holders, readers);
  std::memcpy(s + kSlotConnIdOff, &c->conn_id, 4);
  std::memcpy(s + kSlotMsgIdOff, &msg_id, 4);
  std::memcpy(s + kSlotRemainOff, &remain, 4);
  s[kSlotStorageOff] = static_cast<char>(storage);
  std::memset(s + kSlotStorageOff + 1, 0, 3);
  std::memset(s + kSlotPayloadOff, 0, kDataSize);
  if (len) std::memcpy(s + kSlotPayloadOff, piece, len);
  Store(CommitWord(s), Committed(i));
}

// The overwritten slot's chunk loses the receivers that never read it; it is
// freed only when no receiver holds it any more.
void ClearOverwritten(char* s, uint32_t index, uint32_t unread) {
  if (Load(CommitWord(s)) != Committed(index) || s[kSlotStorageOff] != 1 || unread == 0) return;
  int32_t remain;
  uint32_t chunk_id;
  std::memcpy(&remain, s + kSlotRemainOff, 4);
  std::memcpy(&chunk_id, s + kSlotPayloadOff, 4);
  const int64_t size = static_cast<int64_t>(remain) + kDataSize;
  if (size < 1 || size > 0x7FFFFFFF || static_cast<size_t>(size) > kMaxMessageSize) {
    std::fprintf(stderr, "[clear_message] invalid msg size: %d\n", static_cast<int>(size));
    return;
  }
  DropChunkHolders(chunk_id, static_cast<size_t>(size), 0xFFFFFFFFu, unread, "release_storage");
}

bool Push(channel_conn* c, uint32_t msg_id, int32_t remain, uint8_t storage, const void* piece, size_t len,
          uint32_t* holders, uint32_t lock_ms) {
  ClaimLock claim(c, lock_ms);
  if (!claim.held()) return false;
  uint64_t e = Load(c->epoch());
  uint32_t k = 0;
  for (;;) {
    const uint32_t m = Load(c->mask());
    if (m == 0) return false;
    const uint32_t i = Load(c->write_index());
    char* s = c->slot(i);
    uint64_t rs = Load(ReadState(s));
    if ((m & Low(rs)) != 0 && (rs & kEpochMask) == (e & kEpochMask)) return false;  // ring full
    if (Low(rs) == 0) {
      const uint64_t w = Load(CommitWord(s));
      if (!ReadToEnd(w, i) && w != 0) return false;  // not read to the end yet
    }
    const uint64_t next = NextCounter(rs) | (e & kEpochMask) | m;
    if (!Cas(ReadState(s), rs, next)) {
      Backoff(k);
      continue;
    }
    uint64_t seen = e;
    if (!Cas(c->epoch(), seen, e)) {
      e = seen;
      Backoff(k);
      continue;
    }
    PauseAt(pause_point::kSenderClaimed);
    WritePiece(c, i, m, msg_id, remain, storage, piece, len, holders);
    return true;
  }
}

// True when slot index `i` still looks the same after a short pause: a
// reader at work on it would have moved it on by then.
bool StillStuck(channel_conn* c, uint32_t i, uint64_t rs) {
  for (int n = 0; n < 20; ++n) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (Load(c->write_index()) != i || Load(ReadState(c->slot(i))) != rs) return false;
  }
  return true;
}

// The forced push runs under the claim lock, so no sender of ours is
// between a claim and its commit: the slot at the write index is either
// committed (its unread receivers are removed, as the protocol says, unless
// they read it within a short wait), read to the end (a reader may still be
// between its two stores: the same wait), or claimed by a sender that died
// (taken at once).  A sender that is alive and holds the lock longer than
// kStallLimit makes this push fail; it never writes over a live sender's
// slot.  The slot is claimed before its unread receivers leave the mask, so
// a receiver still copying it sees its read state change before its chunk
// can be freed.
bool ForcePush(channel_conn* c, uint32_t msg_id, int32_t remain, uint8_t storage, const void* piece, size_t len,
               uint32_t* holders) {
  ClaimLock claim(c, static_cast<uint32_t>(kStallLimit.count()));
  if (!claim.held()) {
    std::fprintf(stderr, "fail: force_push, a sender holds the ring: msg_id = %zd\n", static_cast<ssize_t>(msg_id));
    return false;
  }
  const auto deadline = Clock::now() + 2 * kStallLimit;
  const uint64_t e = __atomic_add_fetch(c->epoch(), kEpochStep, __ATOMIC_ACQ_REL);
  uint32_t k = 0;
  for (;;) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "fail: force_push, the slot does not settle: msg_id = %zd\n", static_cast<ssize_t>(msg_id));
      return false;
    }
    const uint32_t m = Load(c->mask());
    if (m == 0) return false;
    const uint32_t i = Load(c->write_index());
    char* s = c->slot(i);
    uint64_t rs = Load(ReadState(s));
    // Receivers that have not read the previous piece yet are removed, and
    // a slot read to the end may still have its last reader between its two
    // stores; either way, a receiver at work on the slot moves it on within
    // a short wait, and is spared.
    const bool unread_piece = Load(CommitWord(s)) == Committed(i - kSlots);
    const uint32_t unread = unread_piece ? m & Low(rs) : 0;
    const bool settling = unread != 0 || (Low(rs) != 0 && ReadToEnd(Load(CommitWord(s)), i));
    if (settling && !StillStuck(c, i, rs)) {
      Backoff(k);
      continue;
    }
    const uint32_t keep = m & ~unread;
    if (unread != 0) std::fprintf(stdout, "force_push: k = %u, cc = %u, rem_cc = %u\n", k, m, Low(rs));
    if (keep == 0) {
      __atomic_fetch_and(c->mask(), ~unread, __ATOMIC_ACQ_REL);
      return false;
    }
    const uint64_t next = NextCounter(rs) | (e & kEpochMask) | keep;
    if (!Cas(ReadState(s), rs, next)) {
      Backoff(k);
      continue;
    }
    if (unread != 0) __atomic_fetch_and(c->mask(), ~unread, __ATOMIC_ACQ_REL);
    // The previous index of this slot is i - 256.
    ClearOverwritten(s, i - kSlots, unread);
    PauseAt(pause_point::kSenderClaimed);
    WritePiece(c, i, keep, msg_id, remain, storage, piece, len, holders);
    return true;
  }
}

// Puts one piece; `holders` is the mask of the chunk a chunk message's
// piece names, else null.
bool PutPiece(channel_conn* c, uint32_t msg_id, int32_t remain, uint8_t storage, const void* piece, size_t len,
              uint32_t* holders, uint32_t timeout_ms) {
  bool pushed = Push(c, msg_id, remain, storage, piece, len, holders, 0);
  if (pushed) {
    c->rd.notify_all();
    return true;
  }
  const uint32_t wait_ms = std::max(timeout_ms, kForceAfterMs);
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  // The predicate may run under the writer waiter's mutex, which receivers
  // lock after every piece: it waits for the claim lock only briefly.
  c->wt.wait_while(
      [&] {
        const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pushed = Push(c, msg_id, remain, storage, piece, len, holders,
                      static_cast<uint32_t>(std::clamp<int64_t>(left, 0, kClaimWaitMs)));
        return !pushed;
      },
      wait_ms);
  if (!pushed) {
    // The piece's size: a chunk message's one piece carries only the chunk id.
    std::fprintf(stdout, "force_push: msg_id = %zd, remain = %d, size = %zd\n", static_cast<ssize_t>(msg_id),
                 remain, static_cast<ssize_t>(storage == 1 ? 0 : len));
    pushed = ForcePush(c, msg_id, remain, storage, piece, len, holders);
  }
  if (pushed) c->rd.notify_all();
  return pushed;
}

// One piece as a receiver copied it; a chunk message with its bytes.
struct Piece {
  uint32_t conn_id = 0;
  uint32_t msg_id = 0;
  int32_t remain = 0;
  uint8_t storage = 0;
  char payload[kDataSize] = {};
  std::vector<char> chunk;
};

// The piece's message size (remain + 64), or 0 when that is no size.
size_t PieceSize(const Piece& p) {
  const int64_t size = static_cast<int64_t>(p.remain) + kDataSize;
  return size > 0 && static_cast<size_t>(size) <= kMaxMessageSize ? static_cast<size_t>(size) : 0;
}

enum class Copy { kCopied, kNotOurs, kChanged, kRetry, kUnusable, kSkipped };

// Copies the committed piece at `index` (and, for a chunk message, the
// chunk) out of shared memory and keeps the copy only when nothing it was
// made of changed meanwhile.  Read again after the copy, in this order:
// the chunk's reader mask still names this receiver, the slot's read state
// still names it with the same epoch byte, the slot's commit word is still
// the one of `index`, and the ring's epoch has not moved since this
// receiver last found its bit in the connection mask.  Why that is enough:
//  - A writer claims a slot (a compare-and-swap on its read state) before
//    it changes any byte of it.  A normal push may take a slot that still
//    names us only with an epoch byte other than the one the slot carries
//    (the ring moved to a new epoch), and a forced push takes it for the
//    receivers it keeps, which never include the ones it removes for that
//    slot, us among them.  So a slot written over shows either a new epoch
//    byte or our bit gone.  For the epoch byte to come back to ours, 256
//    forced pushes would have to pass, and the commit word would have to
//    come back to the one of `index`, which takes 2^32 writes; a copy that
//    took longer than kStallLimit is made again, so neither the byte's wrap
//    nor the commit word's can fall inside one.
//  - A bit handed to a new receiver (after a forced push removed us) shows
//    our bit in the mask and in new slots, but not the slot we copy: the
//    forced push that removed us took that very slot (we had not read it:
//    it was the oldest), so its read state or commit word says so.
//  - A chunk is given out again only after every holder let it go.  We
//    still hold ours until after this check; others clear our bit only when
//    we have left the connection mask, and a forced push removes us from
//    the mask only after it claimed our slot, and frees its chunk after that
//    claim as well.  So a chunk given out again mid-copy shows in the slot's
//    read state, which is read after the chunk.
// Unusable pieces (a size, storage flag or chunk id that means nothing, or
// no memory for the copy) are given back and dropped.
Copy CopyPiece(channel_conn* c, uint32_t index, Piece* out) {
  char* s = c->slot(index);
  const auto began = Clock::now();
  const uint64_t e = Load(c->epoch());
  if (e != c->epoch_seen) {
    if ((Load(c->mask()) & c->bit) == 0) return Copy::kChanged;  // removed by a forced push
    c->epoch_seen = e;
  }
  const uint64_t rs = Load(ReadState(s));
  if ((Low(rs) & c->bit) == 0) return index == c->joined_index ? Copy::kNotOurs : Copy::kChanged;
  char record[kSlotRecordSize];
  std::memcpy(record, s, kSlotRecordSize);
  std::memcpy(&out->conn_id, record + kSlotConnIdOff, 4);
  std::memcpy(&out->msg_id, record + kSlotMsgIdOff, 4);
  std::memcpy(&out->remain, record + kSlotRemainOff, 4);
  out->storage = static_cast<uint8_t>(record[kSlotStorageOff]);
  std::memcpy(out->payload, record + kSlotPayloadOff, kDataSize);
  out->chunk.clear();
  const size_t size = PieceSize(*out);
  ChunkTable* table = nullptr;
  uint32_t chunk_id;
  std::memcpy(&chunk_id, out->payload, 4);
  bool foreign_chunk = false;
  bool no_memory = false;
  const bool usable_record = size != 0 && out->storage <= 1 && (out->storage == 0 || chunk_id < kChunks);
  if (usable_record && out->storage == 1 && (table = FindStorage(chunk_id, size)) != nullptr) {
    if ((Load(table->mask(chunk_id)) & c->bit) == 0) {
      table = nullptr;  // allocated before we joined: not ours
      foreign_chunk = true;
    } else {
      try {
        out->chunk.assign(table->data(chunk_id), table->data(chunk_id) + size);
      } catch (const std::bad_alloc&) {
        no_memory = true;
      }
    }
  }
  PauseAt(pause_point::kReceiverCopied);
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  const bool chunk_kept = !table || (Load(table->mask(chunk_id)) & c->bit) != 0;
  const uint64_t rs_after = Load(ReadState(s));
  const bool slot_kept = (Low(rs_after) & c->bit) != 0 && ((rs_after ^ rs) & kEpochMask) == 0 &&
                         Load(CommitWord(s)) == Committed(index);
  if (!chunk_kept || !slot_kept) return Copy::kChanged;
  if (Load(c->epoch()) != e) return Copy::kRetry;  // checked again on the next try
  if (Clock::now() - began > kStallLimit) return Copy::kRetry;
  // Kept: give the slot and the chunk back; a piece that is no use is said
  // so only now that it is known to be what its sender wrote.
  c->read_index = index + 1;
  const uint32_t conn_mask = Load(c->mask());
  ReleaseClaim(c, index, Committed(index));
  if (table) DropHolders(table, chunk_id, conn_mask, c->bit);  // recycle_storage
  if (foreign_chunk) return Copy::kSkipped;
  if (size == 0) std::fprintf(stderr, "fail: recv, r_size = %d\n", static_cast<int>(out->remain + kDataSize));
  if (out->storage > 1) std::fprintf(stderr, "fail: recv, storage = %u\n", out->storage);
  if (size != 0 && out->storage == 1 && chunk_id >= kChunks) LogInvalidStorageId(chunk_id, size);
  if (usable_record && out->storage == 1 && !table && !no_memory)
    std::fprintf(stdout, "fail: shm::handle for large message. msg_id: %zd, buf_id: %zd, size: %zd\n",
                 static_cast<ssize_t>(out->msg_id), static_cast<ssize_t>(chunk_id), static_cast<ssize_t>(size));
  if (no_memory) std::fprintf(stdout, "fail: ipc::mem::alloc<recycle_t>.\n");
  return usable_record && !no_memory && (out->storage == 0 || table) ? Copy::kCopied : Copy::kUnusable;
}

enum class PopResult { kNone, kPiece, kResync, kStalled, kUnusable };

// True when a receive has something to look at: a committed piece at its
// read index, slots to skip, or the sign that it was removed or overtaken.
bool Ready(channel_conn* c) {
  if ((Load(c->mask()) & c->bit) == 0) return true;
  const uint32_t index = c->read_index;
  const uint64_t w = Load(CommitWord(c->slot(index)));
  if (w == Committed(index) || ReadToEnd(w, index + kSlots)) return true;
  return static_cast<int32_t>(Load(c->write_index()) - index) > static_cast<int32_t>(kSlots);
}

PopResult Pop(channel_conn* c, Piece* out) {
  for (uint32_t attempt = 0; attempt <= kSlots; ++attempt) {
    uint32_t index = c->read_index;
    char* s = c->slot(index);
    uint64_t w = Load(CommitWord(s));
    // Slots written for the receivers of their time and already read to the
    // end by them (a receiver joining while they were written is not among
    // them): nothing for us there.
    for (uint32_t n = 0; ReadToEnd(w, index + kSlots) && n < kSlots; ++n) {
      c->read_index = ++index;
      s = c->slot(index);
      w = Load(CommitWord(s));
    }
    if (w != Committed(index)) {
      const uint32_t written = Load(c->write_index());
      if (static_cast<int32_t>(written - index) > static_cast<int32_t>(kSlots)) return PopResult::kResync;
      if (written == index) return PopResult::kNone;
      // The slot was claimed but is not committed yet: wait for its writer.
      const auto now = Clock::now();
      if (c->stalled_since == Clock::time_point{} || c->stalled_index != index) {
        c->stalled_index = index;
        c->stalled_since = now;
        return PopResult::kStalled;  // newly seen: the caller waits in short slices
      }
      if (now - c->stalled_since < kStallLimit) return PopResult::kNone;
      {
        // A writer of ours would hold the claim lock until its commit.
        ClaimLock claim(c, 0);
        if (!claim.held()) return PopResult::kNone;
        if (Load(CommitWord(s)) == Committed(index)) continue;
        ReleaseClaim(c, index, Load(CommitWord(s)));
      }
      c->read_index = index + 1;
      c->stalled_since = Clock::time_point{};
      // A message under way may have lost its head there.
      if (c->acc_word()) c->skipped_at_id = Load(c->acc_word());
      return PopResult::kNone;
    }
    c->stalled_since = Clock::time_point{};
    switch (CopyPiece(c, index, out)) {
      case Copy::kCopied:
        return PopResult::kPiece;
      case Copy::kUnusable:
        return PopResult::kUnusable;
      case Copy::kChanged:
        return PopResult::kResync;
      case Copy::kNotOurs:
        c->read_index = index + 1;
        continue;
      case Copy::kSkipped:
        continue;
      case Copy::kRetry:
        continue;
    }
  }
  return PopResult::kNone;
}

// A receiver that was removed, overtaken by the writers, or whose piece
// changed while it copied it drops the messages under way and connects
// again (giving back what it held when its bit is surely its own).
void Resync(channel_conn* c) {
  LeaveReceiving(c);
  JoinReceiving(c);
}

// Messages whose remaining pieces are not to be taken.
void MarkDropped(channel_conn* c, uint32_t id) {
  if (c->dropped.size() > 1024) c->dropped.clear();
  c->dropped.insert(id);
}

// Adds one piece to the messages under way.  A whole message goes to
// `*done`; false when the piece completes nothing.
bool Assemble(channel_conn* c, Piece& piece, std::vector<char>* done) {
  const size_t size = PieceSize(piece);
  if (piece.storage == 1) {
    *done = std::move(piece.chunk);
    return true;
  }
  const bool last = piece.remain <= 0;
  if (c->dropped.count(piece.msg_id)) {
    if (last) c->dropped.erase(piece.msg_id);
    return false;
  }
  auto it = c->partial.find(piece.msg_id);
  if (it == c->partial.end()) {
    if (static_cast<int32_t>(piece.msg_id - c->joined_at_id) < 0) {  // begun before we joined
      if (!last) MarkDropped(c, piece.msg_id);
      return false;
    }
    if (size <= kDataSize) {
      done->assign(piece.payload, piece.payload + size);
      return true;
    }
    if (static_cast<int32_t>(piece.msg_id - c->skipped_at_id) < 0) {  // may lack its head
      MarkDropped(c, piece.msg_id);
      return false;
    }
    if (c->partial.size() > 1024) {
      for (auto p = c->partial.begin(); p != c->partial.end();) {
        const uint32_t a = p->first, b = piece.msg_id;
        const uint32_t distance = a > b ? a - b : b - a;
        if (distance > 8192) {
          ++c->dropped_now;
          p = c->partial.erase(p);
        } else {
          ++p;
        }
      }
    }
    // The buffer grows with the pieces that come, not with what the first
    // one announces.
    Partial& entry = c->partial[piece.msg_id];
    entry.total = size;
    entry.bytes.assign(piece.payload, piece.payload + kDataSize);
    return false;
  }
  // A later piece: it must continue exactly where the message stands.
  Partial& entry = it->second;
  const int64_t offset = static_cast<int64_t>(entry.total) - kDataSize - piece.remain;
  const size_t len = last ? size : kDataSize;
  if (offset != static_cast<int64_t>(entry.bytes.size()) || entry.bytes.size() + len > entry.total) {
    std::fprintf(stderr, "fail: recv, piece out of order: msg_id = %u\n", piece.msg_id);
    c->partial.erase(it);
    ++c->dropped_now;
    if (!last) MarkDropped(c, piece.msg_id);
    return false;
  }
  entry.bytes.insert(entry.bytes.end(), piece.payload, piece.payload + len);
  if (!last) return false;
  const bool whole = entry.bytes.size() == entry.total;
  if (whole) *done = std::move(entry.bytes);
  else ++c->dropped_now;
  c->partial.erase(it);
  return whole;
}

}  // namespace

size_t chunk_size_for(size_t size) { return (size + 8 + 1023) / 1024 * 1024; }

bool healthy(channel_handle h) {
  return h && h->elems.healthy() && h->acc.healthy() && h->cc.healthy() && h->wt.healthy() && h->rd.healthy() &&
         h->claim.healthy();
}

bool objects_refused(const std::string& name, bool global) {
  return waiter::refused(kConnectWaiter + name, global) || waiter::refused(kWriterWaiter + name, global) ||
         waiter::refused(kReaderWaiter + name, global) || named_mutex::refused(kClaimMutex + name) ||
         shm::handle::refused(kMessageIds + name, sizeof(uint32_t), global) ||
         shm::handle::refused(QueueName(name), kElemsSize, global);
}

void set_pause_hook_for_testing(pause_hook hook) { g_pause_hook.store(hook, std::memory_order_release); }

bool connect(channel_handle& h, const std::string& name, bool global, unsigned mode) {
  if (!h) {
    h = new channel_conn();
    OpenRecord(h, name, global);
  }
  if (!h->ring()) return false;
  if (mode == kSender) {
    LeaveReceiving(h);
    h->sender = true;
    return true;
  }
  if (h->bit == 0 && !JoinReceiving(h)) return false;
  h->cc.resume();
  h->wt.resume();
  h->rd.resume();
  h->cc.notify_all();
  return true;
}

void disconnect(channel_handle h) {
  if (!h) return;
  LeaveReceiving(h);
  h->cc.quit();
  h->wt.quit();
  h->rd.quit();
}

void stop_waiting(channel_handle h) {
  if (h) h->rd.quit();
}

void destroy(channel_handle& h) {
  if (!h) return;
  disconnect(h);
  h->cc.close();
  h->wt.close();
  h->rd.close();
  h->claim.close();
  h->acc.release();
  h->elems.release();
  delete h;
  h = nullptr;
}

bool send(channel_handle h, const void* data, size_t size, uint32_t timeout_ms) {
  if (!data || size == 0 || size > kMaxMessageSize) {
    std::fprintf(stderr, "fail: send(%p, %zd)\n", data, static_cast<ssize_t>(size));
    return false;
  }
  if (!h) {
    std::fprintf(stderr, "fail: send, queue_of(h) == nullptr\n");
    return false;
  }
  if (!h->ring()) {
    std::fprintf(stderr, "fail: send, queue_of(h)->elems() == nullptr\n");
    return false;
  }
  if (!healthy(h)) {
    std::fprintf(stderr, "fail: send, queue_of(h)->elems() is broken\n");
    return false;
  }
  h->sender = true;
  const uint32_t readers = Load(h->mask());
  if (readers == 0) {
    std::fprintf(stderr, "fail: send, there is no receiver on this connection.\n");
    return false;
  }
  if (!h->acc_word()) {
    std::fprintf(stderr, "fail: send, info_of(h)->acc() == nullptr\n");
    return false;
  }
  std::lock_guard<std::mutex> serial(SendLock(h->name, h->global));
  const uint32_t msg_id = FetchAdd(h->acc_word(), 1u);
  const char* bytes = static_cast<const char*>(data);
  const int32_t n = static_cast<int32_t>(size);
  if (size > kDataSize) {
    Chunk chunk{};
    if (AcquireChunk(size, readers, &chunk)) {
      std::memcpy(chunk.data, data, size);
      if (PutPiece(h, msg_id, n - static_cast<int32_t>(kDataSize), 1, &chunk.id, sizeof(chunk.id), chunk.holders,
                   timeout_ms))
        return true;
      // No slot refers to the chunk: nobody will give it back but us.
      DropChunkHolders(chunk.id, size, 0xFFFFFFFFu, 0xFFFFFFFFu, "release_storage");
      return false;
    }
  }
  const size_t whole = size / kDataSize;
  for (size_t i = 0; i < whole; ++i) {
    const int32_t remain = n - static_cast<int32_t>(kDataSize * (i + 1));
    if (!PutPiece(h, msg_id, remain, 0, bytes + i * kDataSize, kDataSize, nullptr, timeout_ms)) return false;
  }
  const size_t r = size % kDataSize;
  if (r != 0) {
    const int32_t remain = static_cast<int32_t>(r) - static_cast<int32_t>(kDataSize);
    if (!PutPiece(h, msg_id, remain, 0, bytes + whole * kDataSize, r, nullptr, timeout_ms)) return false;
  }
  return true;
}

recv_buffer recv(channel_handle h, uint32_t timeout_ms, recv_outcome* outcome) {
  recv_outcome ignored;
  recv_outcome& result = outcome ? *outcome : ignored;
  result = recv_outcome{};
  if (!h || !h->ring()) {
    std::fprintf(stderr, "fail: recv, queue_of(h) == nullptr\n");
    return {};
  }
  if (!healthy(h)) {
    std::fprintf(stderr, "fail: recv, queue_of(h)->elems() is broken\n");
    return {};
  }
  if (h->bit == 0) return {};
  h->dropped_now = 0;
  auto finish = [&](recv_buffer b) {
    result.dropped = h->dropped_now;
    return b;
  };
  // The waiter's predicate only looks whether there is something to take
  // (or the end broke meanwhile); pieces are copied outside its mutex.
  auto nothing_yet = [&] { return healthy(h) && !Ready(h); };
  Clock::time_point deadline{};  // set when the first wait begins, again after each piece
  // Slots that no sender wrote (a piece committed past the write index, not
  // naming this receiver) can ask for a resync again right after each one:
  // a call gives up after kMaxResyncs of them.
  uint32_t resyncs = 0;
  for (;;) {
    Piece piece;
    const PopResult popped = (Load(h->mask()) & h->bit) == 0 ? PopResult::kResync : Pop(h, &piece);
    if (popped == PopResult::kResync) {
      Resync(h);
      if (h->bit == 0 || ++resyncs > kMaxResyncs) return finish({});
      continue;
    }
    if (popped == PopResult::kPiece || popped == PopResult::kUnusable) {
      h->wt.notify_all();
      deadline = Clock::time_point{};  // each piece restarts the wait
      if (popped == PopResult::kUnusable) {
        ++h->dropped_now;
        h->partial.erase(piece.msg_id);
        if (piece.remain > 0) MarkDropped(h, piece.msg_id);
        if (PieceSize(piece) == 0) return finish({});
        continue;
      }
      if (h->sender && h->acc_word() && piece.conn_id == h->conn_id) continue;  // our own piece
      std::vector<char> message;
      try {
        if (!Assemble(h, piece, &message)) continue;
      } catch (const std::bad_alloc&) {
        std::fprintf(stdout, "fail: ipc::mem::alloc<recycle_t>.\n");
        h->partial.erase(piece.msg_id);
        if (piece.remain > 0) MarkDropped(h, piece.msg_id);
        ++h->dropped_now;
        continue;
      }
      return finish(recv_buffer(std::move(message)));
    }
    const auto now = Clock::now();
    if (deadline == Clock::time_point{}) deadline = now + std::chrono::milliseconds(timeout_ms);
    const int64_t left =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    if (left == 0) return finish({});
    // A writer that dies between claiming and committing a slot wakes
    // nobody: while a slot is in that state, wait in short slices (a live
    // writer's commit still wakes us at once).
    const bool polling = h->stalled_since != Clock::time_point{};
    const int64_t slice = polling ? std::min<int64_t>(left, kStallPollMs) : left;
    const wait_result waited = h->rd.wait(nothing_yet, static_cast<uint32_t>(slice));
    if (waited == wait_result::stopped) {
      result.stopped = true;  // stop_waiting (or disconnect) ended the wait
      return finish({});
    }
    // A wait that failed (a damaged object fails each one at once), or an
    // end that broke, ends the receive rather than being tried again until
    // the deadline; the caller asks healthy() whether to connect again.
    if (waited == wait_result::failed || !healthy(h)) return finish({});
  }
}

}  // namespace ipc
