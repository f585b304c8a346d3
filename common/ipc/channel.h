// The shared-memory channel: a named many-to-many broadcast of messages of
// any size between processes of one machine.  Any number of senders and up
// to 32 receivers attach to a channel by name; every message goes to every
// receiver connected when it is put in.
//
// Shared objects of channel N with global flag G (shared-memory names get
// the "Global\__IPC_SHM__" / "Local\__IPC_SHM__" prefix of kernel_objects.h):
//   "__CA_CONN__"                   4 bytes  uint32 next connection id (per
//                                            name space; mapped once per process)
//   "__AC_CONN__" + N               4 bytes  uint32 next message id
//   "__QU_CONN__64__8__" + N   24,832 bytes  the ring (layout below)
//   waiters "__CC_CONN__" + N (connect), "__WT_CONN__" + N (writers wait for
//   a slot), "__RD_CONN__" + N (readers wait for a piece)
//   mutex "__CL_CONN__" + N                  the claim lock (below)
//   "__CHUNK_INFO__" + S (always Global)  32 x S + 40 bytes: 32 chunks of S
//                                            bytes for messages over 64 bytes
//
// Ring (little-endian):
//   0 u32 connection mask (bit i: receiver i connected)   4 u32 construction
//   spin lock   8 u8 constructed   64 u32 write index (slots ever filled)
//   128 u64 epoch (bits 56..63 change; +2^56 per forced push)
//   192 + 96k  slot k, k < 256:
//     0 u32 sender connection id  4 u32 message id  8 i32 remain (bytes after
//     this piece; r - 64 on a last piece of r bytes)  12 u8 chunk flag
//     16 64-byte payload (or the u32 chunk id)
//     80 u64 read state: bits 0..31 receivers still to read, 32..55 change
//        counter, 56..63 epoch byte of the write
//     88 u64 commit word: ~i after the write of index i, i + 256 after the
//        last reader, 0 in a new ring (and while a piece is being written)
// Chunk table: 0 u8[32] free links, 32 u8 free head (32: none), 33 u8
//   initialised, 36 u32 spin lock, 40 + k x S chunk k: u32 mask of receivers
//   still holding it, 4 reserved bytes, S - 8 bytes of message.  S is the
//   smallest multiple of 1024 that holds the message and 8 bytes.
//
// Beyond the bare protocol this side closes its races without touching the
// layout: senders of one process are serialised per channel; every sender
// holds the claim lock (the named mutex "__CL_CONN__" + N) from claiming a
// slot to committing it, so a forced push (which takes that lock, waiting
// at most 1000 ms, else it fails) never writes over a live sender's slot;
// a sender waits up to kForceAfterMs for a slot before it forces one; a
// receiver copies every piece and chunk out of shared memory and keeps the
// copy only when reading the slot, the chunk and the ring again shows that
// nobody changed them (channel.cpp says why that suffices); a message with
// a piece that cannot be trusted is dropped whole and counted
// (recv_outcome); a receiver that was dropped or overtaken notices and
// connects again; a receiver skips a slot whose writer died before
// committing it; a forced overwrite frees a chunk only when no receiver
// holds it; partial or out-of-order messages are dropped; messages are at
// most kMaxMessageSize bytes; a piece is skipped as one's own only on a
// connection that has itself sent.  Every
// number read from shared memory is checked before use; one out of range
// fails the operation with a line on standard error.
//
// Diagnostics go to standard error or standard output with %-format texts;
// nothing goes to the log writer.  One connection is used by one thread at a
// time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ipc {

constexpr size_t kMaxMessageSize = 16u << 20;
// How long a sender waits for a free slot before it forces one.
constexpr uint32_t kForceAfterMs = 500;

struct channel_conn;
using channel_handle = channel_conn*;

constexpr unsigned kSender = 0;
constexpr unsigned kReceiver = 1;

// One received message: a copy of its own, valid until the buffer is
// destroyed or reset.
class recv_buffer {
 public:
  recv_buffer() = default;
  explicit recv_buffer(std::vector<char>&& bytes) : bytes_(std::move(bytes)) {}

  bool empty() const { return bytes_.empty(); }
  const void* data() const { return bytes_.empty() ? nullptr : bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  void reset() { std::vector<char>().swap(bytes_); }

 private:
  std::vector<char> bytes_;
};

// Opens the connection record when `h` is empty, then connects as kSender or
// kReceiver.  False when one of the record's objects could not be opened
// (the record then has no ring) or 32 receivers are connected.
bool connect(channel_handle& h, const std::string& name, bool global, unsigned mode);
// Ends receiving (gives back the slots and chunks still held) and wakes the
// connection's waiting threads.
void disconnect(channel_handle h);
// Disconnects, closes every object of the record and frees it; h becomes null.
void destroy(channel_handle& h);

// Puts a message of `size` bytes in.  Waits for a free slot at most the
// larger of `timeout_ms` and kForceAfterMs, then forces one.  False when
// nobody listens or a piece could not be put.
bool send(channel_handle h, const void* data, size_t size, uint32_t timeout_ms);
// What a recv call met on the way.
struct recv_outcome {
  // The wait ended because stop_waiting was called (not a message, not the
  // end of the time-out).
  bool stopped = false;
  // Messages dropped whole because a piece of them could not be trusted
  // (changed while it was copied, lost when this receiver was overtaken or
  // removed, out of order, or unusable).
  uint32_t dropped = 0;
};

// The next complete message, or an empty buffer when nothing completed
// within `timeout_ms` (each piece restarts the wait), after stop_waiting,
// or on failure (a wait that failed, or an end that is no longer healthy,
// ends the receive at once; healthy() then says whether the connection is
// still usable).  The bytes are a copy of their own.
recv_buffer recv(channel_handle h, uint32_t timeout_ms, recv_outcome* outcome = nullptr);
// From another thread: a recv waiting on `h` returns at once (empty), and so
// does every later one until `h` connects again.  For a receiving thread
// that is to end, so that it need not wait out its receive time-out.
void stop_waiting(channel_handle h);

// True while every object the connection uses (the ring, the message-id
// counter, the three waiters and the claim lock) is open and none of them
// was shrunk under its mapping by another process.  False, and every send
// and receive on it may fail at once: destroy the record and connect again
// on a new one.
bool healthy(channel_handle h);
// True while one of the objects of channel `name` stands at its name in a
// state that every open refuses: a file shrunk under its holders' mappings
// that some process (any account) still holds, or something that is not an
// object's file.  A connect would fail on it again.  Opens nothing and
// prints nothing, so that an end that went down can look once per try
// without a line per try.
bool objects_refused(const std::string& name, bool global);

// The chunk size used for a message of `size` bytes.
size_t chunk_size_for(size_t size);

// Tests only: a function the channel calls at two points, so that a test
// can hold a thread there while it changes the ring.  kReceiverCopied: a
// receiver has copied a piece (and its chunk) and not yet checked that
// nothing changed; kSenderClaimed: a sender has claimed a slot and not yet
// written it.  Null (the default) costs one load.
enum class pause_point { kReceiverCopied, kSenderClaimed };
using pause_hook = void (*)(pause_point);
void set_pause_hook_for_testing(pause_hook hook);

}  // namespace ipc
