/*
 * Builds, frees, writes and reads the SDK's package records on top of the tag/length codec. Each
 * record is zeroed on allocation, then given its label and write/read pair in its PackageHead and
 * one buffer, vector or map per text or container field; any allocation failure frees what exists
 * and yields null. Writers emit bare fields in ascending tag order and stop at the first nonzero
 * codec result, and readers seek the same tags in the same order, since the input cursor never
 * moves backwards. ResponseBodyPacket has no head and no writer: its decode strips a 4-byte length
 * prefix, reads the fields, then reads its body field a second time as a nested byte map.
 */
#include "report/tlv_packages.h"

#include <cstdlib>
#include <cstring>

namespace Vireon {
namespace {

// Zero-fills the new record so every pointer member is null and every number 0 until set; the free
// routines depend on this when a constructor gives up midway. Returns null when the heap hook
// fails.
template <typename T>
T* AllocRecord() {
  auto* record = static_cast<T*>(CodecHeapHooks().alloc(sizeof(T)));
  if (record) std::memset(static_cast<void*>(record), 0, sizeof(T));
  return record;
}

// Ignores null, so a label or record that was never allocated is simply passed over.
void ReleaseRecord(void* record) {
  if (record) CodecHeapHooks().release(record);
}

// Copies the label with its terminator onto the codec heap ("event.EventRecord" takes 18 bytes)
// and stores both operations. It returns false only when that allocation fails, and then label,
// write and read all stay null from the zero fill.
bool InitHead(PackageHead* head, const char* label, int (*write)(const void*, Stream*),
              int (*read)(void*, Stream*)) {
  const size_t n = std::strlen(label) + 1;
  head->label = static_cast<char*>(CodecHeapHooks().alloc(n));
  if (!head->label) return false;
  std::memcpy(head->label, label, n);
  head->write = write;
  head->read = read;
  return true;
}

// Only the label is owned by the head; the two function pointers are not released.
void FreeHead(PackageHead* head) { ReleaseRecord(head->label); }

// Returns the result of a codec call that failed.
#define VIREON_TRY(call)                     \
  do {                                       \
    if (const int rc_ = (call); rc_ != 0) return rc_; \
  } while (0)

// The uint32 length is cast to int32, so a text longer than INT32_MAX would reach the writer as a
// negative length and be refused with -5. The terminator byte is not written.
int WriteText(Stream* out, const ByteBuffer* text, uint32_t tag) {
  return OutputStream_writeString(out, text->data, static_cast<int32_t>(text->length), tag);
}

}  // namespace

// ---- event.EventRecord ----

EventRecord* EventRecord_new() {
  auto* r = AllocRecord<EventRecord>();
  if (!r) return nullptr;
  // The && chain stops at the first failed step, so every member after it is still null when
  // EventRecord_free cleans up.
  const bool ok = InitHead(&r->head, "event.EventRecord", EventRecord_write, EventRecord_read) &&
                  (r->text_0 = ByteBuffer_new()) && (r->text_1 = ByteBuffer_new()) &&
                  (r->text_2 = ByteBuffer_new()) && (r->event_code = ByteBuffer_new()) &&
                  (r->params = VectorMap_new("string")) && (r->bytes_6 = ByteBuffer_new()) &&
                  (r->text_10 = ByteBuffer_new());
  if (!ok) {
    EventRecord_free(r);
    return nullptr;
  }
  // These defaults are set only on success. Tags 8 and 9 are optional on read, so the defaults
  // survive a decode whose input lacks them.
  r->flag_8 = 1;
  r->value_9 = 1;
  return r;
}

// Also serves as the cleanup path of EventRecord_new, where members after the failed allocation
// are still null.
void EventRecord_free(EventRecord* r) {
  if (!r) return;
  FreeHead(&r->head);
  ByteBuffer_free(r->text_0);
  ByteBuffer_free(r->text_1);
  ByteBuffer_free(r->text_2);
  ByteBuffer_free(r->event_code);
  VectorMap_free(r->params);
  ByteBuffer_free(r->bytes_6);
  ByteBuffer_free(r->text_10);
  ReleaseRecord(r);
}

int EventRecord_write(const void* record, Stream* out) {
  const auto* r = static_cast<const EventRecord*>(record);
  // Every field is written, even empty ones. The first failing call returns its code, and the
  // fields already appended stay in the output stream.
  VIREON_TRY(WriteText(out, r->text_0, 0));
  VIREON_TRY(WriteText(out, r->text_1, 1));
  VIREON_TRY(WriteText(out, r->text_2, 2));
  VIREON_TRY(WriteText(out, r->event_code, 3));
  VIREON_TRY(OutputStream_writeInt32(out, r->value_4, 4));
  VIREON_TRY(OutputStream_writeMap(out, r->params, 5));
  VIREON_TRY(OutputStream_writeBytes(out, r->bytes_6->data, static_cast<int32_t>(r->bytes_6->length), 6));
  VIREON_TRY(OutputStream_writeInt64(out, r->event_time, 7));
  VIREON_TRY(OutputStream_writeChar(out, r->flag_8, 8));
  VIREON_TRY(OutputStream_writeShort(out, r->value_9, 9));
  VIREON_TRY(WriteText(out, r->text_10, 10));
  return kCodecOk;
}

int EventRecord_read(void* record, Stream* in) {
  auto* r = static_cast<EventRecord*>(record);
  // Tags 0 to 2 are optional and keep their previous contents when absent. event_code (3) and
  // event_time (7) are required and give -3 when missing.
  VIREON_TRY(InputStream_readString(in, r->text_0, 0, false));
  VIREON_TRY(InputStream_readString(in, r->text_1, 1, false));
  VIREON_TRY(InputStream_readString(in, r->text_2, 2, false));
  VIREON_TRY(InputStream_readString(in, r->event_code, 3, true));
  VIREON_TRY(InputStream_readInt32(in, &r->value_4, 4, false));
  VIREON_TRY(InputStream_readMap(in, r->params, 5, false));
  // No read targets tag 6. Seeking tag 7 passes over that field, so bytes_6 keeps whatever it
  // held.
  VIREON_TRY(InputStream_readInt64(in, &r->event_time, 7, true));
  // readChar has no required flag, so a missing tag 8 leaves flag_8 as it was (1 on a fresh
  // record).
  VIREON_TRY(InputStream_readChar(in, &r->flag_8, 8));
  VIREON_TRY(InputStream_readShort(in, &r->value_9, 9, false));
  VIREON_TRY(InputStream_readString(in, r->text_10, 10, false));
  return kCodecOk;
}

// ---- common.RequestPackage ----

RequestPackage* RequestPackage_new() {
  auto* p = AllocRecord<RequestPackage>();
  if (!p) return nullptr;
  const bool ok =
      InitHead(&p->head, "common.RequestPackage", RequestPackage_write, RequestPackage_read) &&
      (p->app_key = ByteBuffer_new()) && (p->text_2 = ByteBuffer_new()) &&
      (p->sdk_version = ByteBuffer_new()) && (p->events = StringVector_new("event.EventRecord")) &&
      (p->text_5 = ByteBuffer_new()) && (p->extra = VectorMap_new("string")) &&
      (p->text_7 = ByteBuffer_new()) && (p->text_8 = ByteBuffer_new()) &&
      (p->text_9 = ByteBuffer_new()) && (p->platform = ByteBuffer_new());
  if (!ok) {
    RequestPackage_free(p);
    return nullptr;
  }
  return p;
}

void RequestPackage_free(RequestPackage* p) {
  if (!p) return;
  FreeHead(&p->head);
  ByteBuffer_free(p->app_key);
  ByteBuffer_free(p->text_2);
  ByteBuffer_free(p->sdk_version);
  StringVector_free(p->events);
  ByteBuffer_free(p->text_5);
  VectorMap_free(p->extra);
  ByteBuffer_free(p->text_7);
  ByteBuffer_free(p->text_8);
  ByteBuffer_free(p->text_9);
  ByteBuffer_free(p->platform);
  ReleaseRecord(p);
}

int RequestPackage_write(const void* package, Stream* out) {
  const auto* p = static_cast<const RequestPackage*>(package);
  // version goes out in the smallest integer type that holds it; for example, 0 becomes a bodyless
  // type-12 field.
  VIREON_TRY(OutputStream_writeInt32(out, p->version, 0));
  VIREON_TRY(WriteText(out, p->app_key, 1));
  VIREON_TRY(WriteText(out, p->text_2, 2));
  VIREON_TRY(WriteText(out, p->sdk_version, 3));
  // Each element of events must already be a complete encoded field, because the list writes those
  // bytes as they are.
  VIREON_TRY(OutputStream_writeList(out, p->events, 4));
  VIREON_TRY(WriteText(out, p->text_5, 5));
  VIREON_TRY(OutputStream_writeMap(out, p->extra, 6));
  VIREON_TRY(WriteText(out, p->text_7, 7));
  VIREON_TRY(WriteText(out, p->text_8, 8));
  VIREON_TRY(WriteText(out, p->text_9, 9));
  VIREON_TRY(WriteText(out, p->platform, 10));
  return kCodecOk;
}

int RequestPackage_read(void* package, Stream* in) {
  auto* p = static_cast<RequestPackage*>(package);
  // Tags 0 to 4 are required and tags 5 to 10 optional. The events list receives each element's
  // complete encoded field, not a decoded EventRecord.
  VIREON_TRY(InputStream_readInt32(in, &p->version, 0, true));
  VIREON_TRY(InputStream_readString(in, p->app_key, 1, true));
  VIREON_TRY(InputStream_readString(in, p->text_2, 2, true));
  VIREON_TRY(InputStream_readString(in, p->sdk_version, 3, true));
  VIREON_TRY(InputStream_readList(in, p->events, 4));
  VIREON_TRY(InputStream_readString(in, p->text_5, 5, false));
  VIREON_TRY(InputStream_readMap(in, p->extra, 6, false));
  VIREON_TRY(InputStream_readString(in, p->text_7, 7, false));
  VIREON_TRY(InputStream_readString(in, p->text_8, 8, false));
  VIREON_TRY(InputStream_readString(in, p->text_9, 9, false));
  VIREON_TRY(InputStream_readString(in, p->platform, 10, false));
  return kCodecOk;
}

// ---- common.ResponsePackage ----

ResponsePackage* ResponsePackage_new() {
  auto* p = AllocRecord<ResponsePackage>();
  if (!p) return nullptr;
  const bool ok =
      InitHead(&p->head, "common.ResponsePackage", ResponsePackage_write, ResponsePackage_read) &&
      (p->text_1 = ByteBuffer_new()) && (p->text_3 = ByteBuffer_new());
  if (!ok) {
    ResponsePackage_free(p);
    return nullptr;
  }
  return p;
}

void ResponsePackage_free(ResponsePackage* p) {
  if (!p) return;
  FreeHead(&p->head);
  ByteBuffer_free(p->text_1);
  ByteBuffer_free(p->text_3);
  ReleaseRecord(p);
}

int ResponsePackage_write(const void* package, Stream* out) {
  const auto* p = static_cast<const ResponsePackage*>(package);
  VIREON_TRY(OutputStream_writeChar(out, static_cast<int8_t>(p->result), 0));
  VIREON_TRY(WriteText(out, p->text_1, 1));
  VIREON_TRY(OutputStream_writeInt64(out, p->value_2, 2));
  VIREON_TRY(WriteText(out, p->text_3, 3));
  return kCodecOk;
}

// All four fields are required. A missing one stops the read with -3, and the message in
// last_error names its tag.
int ResponsePackage_read(void* package, Stream* in) {
  auto* p = static_cast<ResponsePackage*>(package);
  VIREON_TRY(InputStream_readInt32(in, &p->result, 0, true));
  VIREON_TRY(InputStream_readString(in, p->text_1, 1, true));
  VIREON_TRY(InputStream_readInt64(in, &p->value_2, 2, true));
  VIREON_TRY(InputStream_readString(in, p->text_3, 3, true));
  return kCodecOk;
}

// ---- common.SocketRequestPackage ----

SocketRequestPackage* SocketRequestPackage_new() {
  auto* p = AllocRecord<SocketRequestPackage>();
  if (!p) return nullptr;
  const bool ok = InitHead(&p->head, "common.SocketRequestPackage", SocketRequestPackage_write,
                           SocketRequestPackage_read) &&
                  (p->headers = VectorMap_new("string")) && (p->body = ByteBuffer_new());
  if (!ok) {
    SocketRequestPackage_free(p);
    return nullptr;
  }
  return p;
}

void SocketRequestPackage_free(SocketRequestPackage* p) {
  if (!p) return;
  FreeHead(&p->head);
  VectorMap_free(p->headers);
  ByteBuffer_free(p->body);
  ReleaseRecord(p);
}

int SocketRequestPackage_write(const void* package, Stream* out) {
  const auto* p = static_cast<const SocketRequestPackage*>(package);
  // headers is a string map at tag 0 and body raw bytes at tag 1, in that order because the reader
  // seeks tag 0 first.
  VIREON_TRY(OutputStream_writeMap(out, p->headers, 0));
  VIREON_TRY(OutputStream_writeBytes(out, p->body->data, static_cast<int32_t>(p->body->length), 1));
  return kCodecOk;
}

int SocketRequestPackage_read(void* package, Stream* in) {
  auto* p = static_cast<SocketRequestPackage*>(package);
  // Both fields are required, since readBytes has no optional form. Per readMap's contract,
  // headers receives each key and value as a complete encoded field.
  VIREON_TRY(InputStream_readMap(in, p->headers, 0, true));
  VIREON_TRY(InputStream_readBytes(in, p->body, 1));
  return kCodecOk;
}

// ---- common.SocketResponsePackage ----

SocketResponsePackage* SocketResponsePackage_new() {
  auto* p = AllocRecord<SocketResponsePackage>();
  if (!p) return nullptr;
  const bool ok = InitHead(&p->head, "common.SocketResponsePackage", SocketResponsePackage_write,
                           SocketResponsePackage_read) &&
                  (p->headers = VectorMap_new("string")) && (p->body = ByteBuffer_new()) &&
                  (p->text_3 = ByteBuffer_new());
  if (!ok) {
    SocketResponsePackage_free(p);
    return nullptr;
  }
  return p;
}

void SocketResponsePackage_free(SocketResponsePackage* p) {
  if (!p) return;
  FreeHead(&p->head);
  VectorMap_free(p->headers);
  ByteBuffer_free(p->body);
  ByteBuffer_free(p->text_3);
  ReleaseRecord(p);
}

int SocketResponsePackage_write(const void* package, Stream* out) {
  const auto* p = static_cast<const SocketResponsePackage*>(package);
  VIREON_TRY(OutputStream_writeInt32(out, p->value_0, 0));
  VIREON_TRY(OutputStream_writeMap(out, p->headers, 1));
  VIREON_TRY(OutputStream_writeBytes(out, p->body->data, static_cast<int32_t>(p->body->length), 2));
  // text_3 is written only when non-empty, matching its optional read. A reader of such output
  // keeps its own previous text_3.
  if (p->text_3->length > 0) VIREON_TRY(WriteText(out, p->text_3, 3));
  return kCodecOk;
}

int SocketResponsePackage_read(void* package, Stream* in) {
  auto* p = static_cast<SocketResponsePackage*>(package);
  VIREON_TRY(InputStream_readInt32(in, &p->value_0, 0, true));
  VIREON_TRY(InputStream_readMap(in, p->headers, 1, true));
  VIREON_TRY(InputStream_readBytes(in, p->body, 2));
  VIREON_TRY(InputStream_readString(in, p->text_3, 3, false));
  return kCodecOk;
}

// ---- ResponseBodyPacket ----

ResponseBodyPacket* ResponseBodyPacket_new() {
  auto* p = AllocRecord<ResponseBodyPacket>();
  if (!p) return nullptr;
  // No PackageHead is set up; this file fills the packet only through ResponseBodyPacket_decode.
  // body_map is labelled list<char> because readBytesMap pushes plain byte strings as values.
  const bool ok = (p->text_5 = ByteBuffer_new()) && (p->text_6 = ByteBuffer_new()) &&
                  (p->body = ByteBuffer_new()) && (p->map_9 = VectorMap_new("string")) &&
                  (p->map_10 = VectorMap_new("string")) &&
                  (p->body_map = VectorMap_new("list<char>"));
  if (!ok) {
    ResponseBodyPacket_free(p);
    return nullptr;
  }
  // Default for tag 1, which is required on read, so a successful decode always replaces it.
  p->value_1 = 2;
  return p;
}

void ResponseBodyPacket_free(ResponseBodyPacket* p) {
  if (!p) return;
  ByteBuffer_free(p->text_5);
  ByteBuffer_free(p->text_6);
  ByteBuffer_free(p->body);
  VectorMap_free(p->map_9);
  VectorMap_free(p->map_10);
  VectorMap_free(p->body_map);
  ReleaseRecord(p);
}

namespace {

// Copies the bytes after the length prefix into the stream with the cursor at 0, then reads tags 1
// to 10 in ascending order. Tags 1, 4, 5, 6 and 7 are required.
int ReadResponseBody(ResponseBodyPacket* p, Stream* in, const uint8_t* fields, int32_t length) {
  VIREON_TRY(InputStream_setBuffer(in, fields, length));
  VIREON_TRY(InputStream_readShort(in, &p->value_1, 1, true));
  VIREON_TRY(InputStream_readChar(in, &p->value_2, 2));
  VIREON_TRY(InputStream_readInt32(in, &p->value_3, 3, false));
  VIREON_TRY(InputStream_readInt32(in, &p->value_4, 4, true));
  VIREON_TRY(InputStream_readString(in, p->text_5, 5, true));
  VIREON_TRY(InputStream_readString(in, p->text_6, 6, true));
  VIREON_TRY(InputStream_readBytes(in, p->body, 7));
  VIREON_TRY(InputStream_readInt32(in, &p->value_8, 8, false));
  VIREON_TRY(InputStream_readMap(in, p->map_9, 9, false));
  VIREON_TRY(InputStream_readMap(in, p->map_10, 10, false));
  // Replaces the stream contents with a copy of body and reads it as a byte map at tag 0. This
  // step must follow every outer read, because the outer bytes are gone once the buffer is
  // replaced. An empty body succeeds and leaves body_map unchanged, since the map is optional.
  VIREON_TRY(InputStream_setBuffer(in, p->body->data, static_cast<int32_t>(p->body->length)));
  return InputStream_readBytesMap(in, p->body_map);
}

}  // namespace

int ResponseBodyPacket_decode(ResponseBodyPacket* p, const void* bytes, int32_t length) {
  // A null packet, a negative length, or null bytes with a positive length give -5. Null bytes
  // with length 0 pass this check and then fail the next one with -3.
  if (!p || length < 0 || (!bytes && length > 0)) return kCodecNoMemory;
  if (length < 4) return kCodecDecodeError;
  const auto* b = static_cast<const uint8_t*>(bytes);
  // The prefix is read big-endian, so bytes 00 00 01 2C give 300. It is stored as read, and the
  // fields are bounded by length - 4 instead of by this value. It stays set even if the later read
  // fails.
  p->length = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  // Each call gets its own stream, freed on every path once it exists. A failed read leaves p
  // partly filled.
  Stream* in = InputStream_new();
  if (!in) return kCodecNoMemory;
  const int rc = ReadResponseBody(p, in, b + 4, length - 4);
  InputStream_free(in);
  return rc;
}

}  // namespace Vireon
