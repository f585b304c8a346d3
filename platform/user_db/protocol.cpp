/*
 * Turns requests and replies into the little-endian byte layout and back. Each encoder appends
 * fixed-width numbers and length-prefixed texts to a string, and FieldWriter builds the field list
 * that a request or reply carries. Decoding goes through one Cursor whose failure sticks, so a
 * decoder can read several parts and then check only the last. The decoded fields stay as raw
 * bytes, checked whole once, and FieldReader later walks them in place, one asked-for kind at a
 * time.
 */
#include "platform/user_db/protocol.h"

#include <cstring>

namespace platform::userdb {
namespace {

void PutU8(std::string* out, uint8_t value) { out->push_back(static_cast<char>(value)); }

void PutU16(std::string* out, uint16_t value) {
  // Least significant byte first: 0x0102 goes out as 02 01.
  for (int i = 0; i < 2; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

void PutU32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

void PutU64(std::string* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

void PutText(std::string* out, std::string_view text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out->append(text);
}

// The little-endian number in the first `width` bytes of `bytes`.
uint64_t Little(std::string_view bytes, size_t width) {
  // The caller makes sure `bytes` has at least `width` bytes. For example, bytes 10 27 with width
  // 2 give 0x2710, which is 10000.
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{static_cast<uint8_t>(bytes[i])} << (8 * i);
  return value;
}

// Reads a message front to back; every read checks the bytes left first.
// Once a read fails, every later one fails too.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : rest_(bytes) {}

  std::optional<uint64_t> Number(size_t width) {
    if (failed_ || rest_.size() < width) return Fail<uint64_t>();
    const uint64_t value = Little(rest_, width);
    rest_.remove_prefix(width);
    return value;
  }
  // A u32 length and that many bytes, the length at most `bound`.
  std::optional<std::string_view> Text(size_t bound) {
    const std::optional<uint64_t> length = Number(4);
    // The length is checked against what is left before the view is taken, so a claimed length
    // past the end never reads beyond the message.
    if (!length || *length > bound || *length > rest_.size()) return Fail<std::string_view>();
    const std::string_view text = rest_.substr(0, *length);
    rest_.remove_prefix(*length);
    return text;
  }
  // Skips one field; false when there is none well-formed.
  bool SkipField() {
    const std::optional<uint64_t> kind = Number(1);
    if (!kind) return false;
    switch (static_cast<Field>(*kind)) {
      case Field::kNull: return true;
      case Field::kInteger:
      case Field::kReal: return Number(8).has_value();
      case Field::kText:
      // The only bound here is the bytes left: a field's length is limited by its reader later,
      // through FieldReader's `bound`.
      case Field::kBlob: return Text(rest_.size()).has_value();
    }
    // A kind byte outside 0 to 4 reaches this point and marks the cursor failed, so the whole
    // message is rejected.
    failed_ = true;
    return false;
  }
  // `count` fields, to the end of the message.
  std::optional<FieldBytes> Fields(uint64_t count) {
    // Each field takes a byte at least: a count past the bytes left fails
    // before anything is walked.
    if (failed_ || count > rest_.size()) return Fail<FieldBytes>();
    const std::string_view start = rest_;
    for (uint64_t i = 0; i < count; ++i) {
      if (!SkipField()) return std::nullopt;
    }
    // Fields run to the end of the message, so any trailing byte makes the message out of form.
    if (!rest_.empty()) return Fail<FieldBytes>();
    // The copy starts at the first field, and `rest_` is empty at this point, so the copied bytes
    // are exactly the fields walked.
    return FieldBytes{std::string(start), static_cast<uint32_t>(count)};
  }

 private:
  enum class Field : uint8_t { kNull = 0, kInteger = 1, kReal = 2, kText = 3, kBlob = 4 };

  template <typename T>
  std::optional<T> Fail() {
    failed_ = true;
    return std::nullopt;
  }

  std::string_view rest_;
  bool failed_ = false;
};

bool KnownOp(uint64_t op) {
  // A value not listed, such as 4 or 30, falls out of the switch and is unknown.
  switch (static_cast<Op>(op)) {
    case Op::kStoreOpen:
    case Op::kStoreWrite:
    case Op::kStoreClose:
    case Op::kRegOpenKey:
    case Op::kRegCreateKey:
    case Op::kRegDeleteKey:
    case Op::kRegDeleteTree:
    case Op::kRegQueryValue:
    case Op::kRegSetValue:
    case Op::kRegDeleteValue:
    case Op::kRegEnumSubKeys:
    case Op::kRegEnumValues:
    case Op::kRegWalkTree:
    case Op::kEventsInit:
    case Op::kEventsCreateTable:
    case Op::kEventsReset:
    case Op::kEventsRecord:
    case Op::kEventsDelete:
    case Op::kEventsUpdate:
    case Op::kEventsLoad:
    case Op::kEventsClose: return true;
  }
  return false;
}

}  // namespace

FieldWriter& FieldWriter::Null() {
  PutU8(&bytes_, 0);
  ++count_;
  return *this;
}

FieldWriter& FieldWriter::Integer(int64_t value) {
  PutU8(&bytes_, 1);
  // Negative values go out in two's complement: -1 becomes eight FF bytes, and Little gives them
  // back unchanged.
  PutU64(&bytes_, static_cast<uint64_t>(value));
  ++count_;
  return *this;
}

FieldWriter& FieldWriter::Real(double value) {
  uint64_t bits = 0;
  // The double's bits are copied as they are, so FieldReader::Real restores the same value, NaNs
  // and signed zeros included.
  std::memcpy(&bits, &value, sizeof(bits));
  PutU8(&bytes_, 2);
  PutU64(&bytes_, bits);
  ++count_;
  return *this;
}

FieldWriter& FieldWriter::Text(std::string_view value) {
  PutU8(&bytes_, 3);
  PutText(&bytes_, value);
  ++count_;
  return *this;
}

FieldWriter& FieldWriter::Blob(std::string_view value) {
  PutU8(&bytes_, 4);
  PutText(&bytes_, value);
  ++count_;
  return *this;
}

std::string Framed(std::string_view payload) {
  std::string frame;
  frame.reserve(4 + payload.size());
  // The 4-byte prefix holds the payload's size; the callers keep payloads within kMaxRequestBytes
  // or kMaxReplyBytes, well under 4 GiB.
  PutU32(&frame, static_cast<uint32_t>(payload.size()));
  frame += payload;
  return frame;
}

uint32_t FrameLength(const char (&head)[4]) { return static_cast<uint32_t>(Little(std::string_view(head, 4), 4)); }

FieldWriter& FieldWriter::Append(const FieldWriter& other) {
  // Both the bytes and the count are added, so the bytes always hold exactly `count_` encoded
  // fields.
  bytes_ += other.bytes_;
  count_ += other.count_;
  return *this;
}

std::string EncodeRequest(const Request& request) {
  std::string out;
  out.reserve(26 + request.fields.bytes.size());
  PutU64(&out, request.sequence);
  PutU16(&out, static_cast<uint16_t>(request.op));
  PutU64(&out, request.budget_us);
  PutU32(&out, request.fields.count);
  out += request.fields.bytes;
  return out;
}

std::string EncodeReply(const Reply& reply) {
  std::string out;
  PutU64(&out, reply.sequence);
  PutU32(&out, static_cast<uint32_t>(reply.code));
  PutText(&out, reply.error);
  PutU32(&out, static_cast<uint32_t>(reply.lines.size()));
  for (const Line& line : reply.lines) {
    PutU8(&out, static_cast<uint8_t>(line.channel));
    PutU8(&out, line.level);
    PutText(&out, line.function);
    PutText(&out, line.message);
  }
  PutU32(&out, reply.fields.count);
  out += reply.fields.bytes;
  return out;
}

std::optional<Request> DecodeRequest(std::string_view payload) {
  Cursor in(payload);
  Request request;
  const auto sequence = in.Number(8);
  const auto op = in.Number(2);
  const auto budget = in.Number(8);
  const auto count = in.Number(4);
  // Because a failed read makes every later read fail, a present `count` means sequence, op and
  // budget were read too. The op is checked before any field is walked.
  if (!count || !KnownOp(*op)) return std::nullopt;
  auto fields = in.Fields(*count);
  if (!fields) return std::nullopt;
  request.sequence = *sequence;
  request.op = static_cast<Op>(*op);
  request.budget_us = *budget;
  request.fields = std::move(*fields);
  return request;
}

std::optional<Reply> DecodeReply(std::string_view payload) {
  Cursor in(payload);
  Reply reply;
  const auto sequence = in.Number(8);
  const auto code = in.Number(4);
  const auto error = in.Text(kMaxLineBytes);
  const auto lines = in.Number(4);
  // A present `lines` likewise shows that sequence, code and error parsed. More than kMaxLines
  // stops the parse before any line is stored.
  if (!lines || *lines > kMaxLines) return std::nullopt;
  reply.sequence = *sequence;
  // The 32 bits are read back as signed: 0xFFFFFFFF gives -1.
  reply.code = static_cast<int32_t>(static_cast<uint32_t>(*code));
  reply.error = std::string(*error);
  for (uint64_t i = 0; i < *lines; ++i) {
    const auto channel = in.Number(1);
    const auto level = in.Number(1);
    const auto function = in.Text(kMaxFunctionBytes);
    const auto message = in.Text(kMaxLineBytes);
    // A present message shows that channel, level and function parsed. Only channels 0 and 1 pass.
    if (!message || *channel > static_cast<uint8_t>(Line::Channel::kSdk)) return std::nullopt;
    reply.lines.push_back(Line{static_cast<Line::Channel>(*channel), static_cast<uint8_t>(*level),
                               std::string(*function), std::string(*message)});
  }
  const auto count = in.Number(4);
  if (!count) return std::nullopt;
  auto fields = in.Fields(*count);
  if (!fields) return std::nullopt;
  reply.fields = std::move(*fields);
  return reply;
}

bool FieldReader::Take(uint8_t kind) {
  // The kind byte must match and a field must be counted as left. Either miss fails the reader for
  // good.
  if (failed_ || left_ == 0 || rest_.empty() || static_cast<uint8_t>(rest_[0]) != kind) {
    failed_ = true;
    return false;
  }
  rest_.remove_prefix(1);
  --left_;
  return true;
}

std::optional<uint8_t> FieldReader::PeekKind() const {
  // Nothing is given once the reader has failed, even if bytes remain.
  if (failed_ || left_ == 0 || rest_.empty()) return std::nullopt;
  return static_cast<uint8_t>(rest_[0]);
}

// The fields were checked whole when the message was decoded (or were
// written by FieldWriter): each read below finds its bytes.
int64_t FieldReader::Integer() {
  // Writing `failed_ = true, 0` both marks the failure and returns 0 as the value.
  if (!Take(1) || rest_.size() < 8) return failed_ = true, 0;
  const uint64_t value = Little(rest_, 8);
  rest_.remove_prefix(8);
  return static_cast<int64_t>(value);
}

int64_t FieldReader::IntegerIn(int64_t low, int64_t high) {
  const int64_t value = Integer();
  // A value outside the range fails like a wrong kind: with low 0 and high 10, an 11 gives 0 and
  // sets failed.
  if (failed_ || value < low || value > high) return failed_ = true, 0;
  return value;
}

double FieldReader::Real() {
  if (!Take(2) || rest_.size() < 8) return failed_ = true, 0;
  const uint64_t bits = Little(rest_, 8);
  rest_.remove_prefix(8);
  double value = 0;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

namespace {

std::string_view TakeBytes(std::string_view* rest, size_t bound, bool* failed) {
  // This helper is shared by Text and Blob, after Take has consumed the kind byte.
  if (rest->size() < 4) return *failed = true, std::string_view();
  const auto length = static_cast<uint32_t>(Little(*rest, 4));
  rest->remove_prefix(4);
  // A field longer than `bound` fails the reader rather than being cut short.
  if (length > rest->size() || length > bound) return *failed = true, std::string_view();
  const std::string_view bytes = rest->substr(0, length);
  rest->remove_prefix(length);
  return bytes;
}

}  // namespace

std::string_view FieldReader::Text(size_t bound) {
  if (!Take(3)) return {};
  return TakeBytes(&rest_, bound, &failed_);
}

std::string_view FieldReader::Blob(size_t bound) {
  if (!Take(4)) return {};
  return TakeBytes(&rest_, bound, &failed_);
}

bool FieldReader::Null() {
  // The kind is looked at first, so a field of another kind is left in place and the reader does
  // not fail; only a null is taken.
  if (PeekKind() != std::optional<uint8_t>(0)) return false;
  return Take(0);
}

}  // namespace platform::userdb
