// What an administrator run and its user-database host say to each other.
//
// An administrator run that serves a desktop user never opens a database in
// that user's profile: the host, a process of ours that runs as the user
// (host.h starts it, helper.h is its side), opens them and answers the
// run's requests over one stream socket.  Root trusts nothing the host
// says: the user may stop, trace or replace it.  So a reply's size is
// checked before anything is allocated for it, it is parsed whole through
// one bounded cursor before anything of it is used, its fields are read in
// place (a reply of many small fields costs no more memory than its bytes),
// and a reply that does not parse, or whose fields are not what its op
// answers, is out of form.
//
// Every message is one frame: a u32 length, then that many bytes.  All
// numbers are little-endian.
//
//   request   u64 sequence   u16 op   u64 budget (µs the host may still
//             sleep on locks other processes hold)   u32 n   n fields
//   reply     u64 sequence (the request's)   i32 code   u32 length and the
//             error's text   u32 m   m lines   u32 n   n fields
//   line      u8 channel (0: the platform's log, 1: the analytics SDK's)
//             u8 level   u32 length and the function's name   u32 length
//             and the message
//   field     u8 kind, then for 0 null nothing, 1 integer an i64, 2 real an
//             f64's bits as a u64, 3 text and 4 blob a u32 length and the
//             bytes
//
// A reply's code and fields mean what its op says (each op's owner reads
// them); the lines are what the host logged while it served the request,
// in order.  Text is bytes, as the databases hold them: whoever shows it
// converts it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::userdb {

// The requests.  Each owner of a kind of database handles its own ops in
// the host and reads their replies in root.
enum class Op : uint16_t {
  // The db folder's stores (stores.h).
  kStoreOpen = 1,
  kStoreWrite = 2,
  kStoreClose = 3,
  // HKEY_CURRENT_USER (registry.cpp).
  kRegOpenKey = 20,
  kRegCreateKey = 21,
  kRegDeleteKey = 22,
  kRegDeleteTree = 23,
  kRegQueryValue = 24,
  kRegSetValue = 25,
  kRegDeleteValue = 26,
  kRegEnumSubKeys = 27,
  kRegEnumValues = 28,
  kRegWalkTree = 29,
  // The analytics event store (the SDK's request_storage).
  kEventsInit = 40,
  kEventsCreateTable = 41,
  kEventsReset = 42,
  kEventsRecord = 43,
  kEventsDelete = 44,
  kEventsUpdate = 45,
  kEventsLoad = 46,
  kEventsClose = 47,
};

// What a host says first, once it runs: a reply of sequence 0 whose one
// field is this number.
inline constexpr int64_t kProtocolVersion = 1;

// The descriptors a host is started with, besides 0 to 2 on /dev/null: its
// channel to root, and the prefix folder.
inline constexpr int kChannelFd = 3;
inline constexpr int kPrefixFd = 4;

// The largest request root sends: a value of at most 1 MiB with its key
// path and name, a state record, an event.
inline constexpr size_t kMaxRequestBytes = size_t{4} << 20;
// The largest reply root reads.  The largest honest answer is a load of due
// events (ten rows of at most 1 MiB each, the limit a store's row has in the
// host); enumerations and key walks come in pages of about kPageBytes.
inline constexpr size_t kMaxReplyBytes = size_t{16} << 20;
// What a page of an enumeration or a key walk holds before it ends (its
// last item may pass it by one key's name and one value of at most 1 MiB
// each).
inline constexpr size_t kPageBytes = size_t{2} << 20;
// The lines one reply carries at most, and the longest of their parts.
inline constexpr size_t kMaxLines = 64;
inline constexpr size_t kMaxLineBytes = 4096;
inline constexpr size_t kMaxFunctionBytes = 64;

// Appends fields to a message.
class FieldWriter {
 public:
  FieldWriter& Null();
  FieldWriter& Integer(int64_t value);
  FieldWriter& Real(double value);
  FieldWriter& Text(std::string_view value);
  FieldWriter& Blob(std::string_view value);
  // Appends every field of `other`.
  FieldWriter& Append(const FieldWriter& other);
  const std::string& bytes() const { return bytes_; }
  uint32_t count() const { return count_; }

 private:
  std::string bytes_;
  uint32_t count_ = 0;
};

// Fields as they stand in a message: `count` of them in `bytes`.
struct FieldBytes {
  std::string bytes;
  uint32_t count = 0;
};

struct Line {
  enum class Channel : uint8_t { kPlatform = 0, kSdk = 1 };
  Channel channel = Channel::kPlatform;
  uint8_t level = 0;
  std::string function;
  std::string message;
};

struct Request {
  uint64_t sequence = 0;
  Op op = Op::kStoreOpen;
  uint64_t budget_us = 0;
  FieldBytes fields;
};

struct Reply {
  uint64_t sequence = 0;
  int32_t code = 0;
  std::string error;
  std::vector<Line> lines;
  FieldBytes fields;
};

// `payload` with its length before it: one frame.
std::string Framed(std::string_view payload);
// The length a frame's first four bytes give.
uint32_t FrameLength(const char (&head)[4]);

// A frame's payload (without its length).  The encoders never fail; the
// caller checks the size against the bound of its direction.
std::string EncodeRequest(const Request& request);
std::string EncodeReply(const Reply& reply);

// Parses a whole payload; nothing when it is not one message of its kind
// exactly (short, trailing bytes, an unknown op, kind or channel, a count or
// length past the bytes left, more lines than kMaxLines or a part of one
// past its bound).  Allocates no more than the payload's size in all.
std::optional<Request> DecodeRequest(std::string_view payload);
std::optional<Reply> DecodeReply(std::string_view payload);

// Reads the fields of a message in order, each of the kind asked for.  A
// field of another kind, or none left, sets failed() and gives a zero or
// empty value; once failed, it stays failed.  Owners read every reply
// through one and treat a failed reader, or one not Done() at the end, as
// an answer out of form.  The views returned live as long as the fields.
class FieldReader {
 public:
  explicit FieldReader(const FieldBytes& fields) : rest_(fields.bytes), left_(fields.count) {}
  int64_t Integer();
  // Integer() within [low, high], else failed.
  int64_t IntegerIn(int64_t low, int64_t high);
  double Real();
  // A text or blob of at most `bound` bytes, else failed.
  std::string_view Text(size_t bound = SIZE_MAX);
  std::string_view Blob(size_t bound = SIZE_MAX);
  // True for a null field, which it takes; false (taking nothing) for
  // another kind.
  bool Null();
  // The kind of the next field; nothing when none is left.
  std::optional<uint8_t> PeekKind() const;
  uint32_t left() const { return failed_ ? 0 : left_; }
  // True once every field was read and none failed.
  bool Done() const { return !failed_ && left_ == 0; }
  bool failed() const { return failed_; }

 private:
  bool Take(uint8_t kind);

  std::string_view rest_;
  uint32_t left_;
  bool failed_ = false;
};

}  // namespace platform::userdb
