/*
 * Encodes and decodes a tag-length-value binary format in which each field is a one- or two-byte
 * head, carrying a type and a tag, followed by a body whose shape the type fixes. The output
 * functions append to a Stream's ByteBuffer and, on any failure, cut the buffer back to the length
 * it had before the call. The input functions move a cursor through the buffer, skipping
 * lower-tagged fields to reach the tag wanted, and leave error text in last_error. Containers keep
 * elements as byte runs in StringVectors, and all memory goes through the CodecHeap hooks.
 */
#include "report/tlv_codec.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Vireon {
namespace {

// Every allocation and release goes through these hooks, and CodecHeapHooks lets callers replace
// them. A block is released through whatever hooks are current at that moment, so they should
// match the hooks that allocated it.
CodecHeap g_heap = {std::malloc, std::realloc, std::free};

void* Alloc(size_t size) { return g_heap.alloc(size); }
void Release(void* block) {
  if (block) g_heap.release(block);
}

// A null label is copied as an empty string; the result is null when the allocation fails.
char* CopyLabel(const char* label) {
  if (!label) label = "";
  const size_t n = std::strlen(label);
  char* copy = static_cast<char*>(Alloc(n + 1));
  if (copy) std::memcpy(copy, label, n + 1);
  return copy;
}

void SetError(Stream* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf truncates the message to the fixed size of last_error.
  std::vsnprintf(stream->last_error, sizeof(stream->last_error), format, args);
  va_end(args);
}

int Overflow(Stream* stream) {
  // The message reports the total buffer length, not the position the read reached.
  SetError(stream, "buffer overflow when peekBuf, over %u.", stream->buffer->length);
  return kCodecDecodeError;
}

// This cannot wrap as long as cursor stays within length, which Take and InputStream_peekBuf check
// before the cursor advances.
uint32_t Remaining(const Stream* stream) { return stream->buffer->length - stream->cursor; }

// Hands out the next n bytes and moves the cursor past them.
int Take(Stream* stream, uint32_t n, const uint8_t** bytes) {
  // Comparing n with the remaining count, rather than cursor + n with length, avoids uint32
  // overflow when n is huge.
  if (n > Remaining(stream)) return Overflow(stream);
  *bytes = stream->buffer->data + stream->cursor;
  stream->cursor += n;
  return kCodecOk;
}

// Bytes 01 02 with n = 2 give 0x0102 = 258.
uint64_t ReadBigEndian(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Grows to hold `extra` more bytes: about twice the length plus what is needed.
int Grow(ByteBuffer* buffer, uint32_t extra) {
  // One byte past the data is kept for a trailing zero. With length 100 and extra 10, needed is
  // 110; if capacity is below 111 the request is 210, and ByteBuffer_reserve makes the capacity
  // 211.
  const uint64_t needed = uint64_t{buffer->length} + extra;
  // This keeps the request plus its terminator below UINT32_MAX, which ByteBuffer_reserve refuses.
  // When doubling would pass that limit, only the needed size is asked for.
  if (needed + 1 > UINT32_MAX - 1) return kCodecNoMemory;
  if (needed + 1 <= buffer->capacity) return kCodecOk;
  uint64_t want = uint64_t{buffer->length} * 2 + extra;
  if (want + 1 > UINT32_MAX - 1) want = needed;
  return ByteBuffer_reserve(buffer, static_cast<uint32_t>(want));
}

// Skip, TakeField, SkipFields and SkipStructBody call each other recursively, and depth bounds
// that recursion.
int Skip(Stream* stream, uint8_t type, int depth);

// Reads the integer body of a consumed head.  Types 0..3 sign-extend; 12 is 0.
bool ReadIntBody(Stream* stream, uint8_t type, int max_type, int64_t* value, int* rc) {
  // Indexed by type, so only the integer types 0 to 3 may reach the lookup; the check against
  // max_type guarantees that.
  static const int kWidth[] = {1, 2, 4, 8};
  if (type == kTlvZero) {
    *value = 0;
    *rc = kCodecOk;
    return true;
  }
  // Returning false, not an rc, lets ReadInteger report a type mismatch. A narrower stored type is
  // accepted, so readInt32 widens an Int8 body.
  if (type > max_type) return false;
  const uint8_t* p = nullptr;
  *rc = Take(stream, kWidth[type], &p);
  // The result is true with rc set, so the caller reports the overflow rather than a type
  // mismatch.
  if (*rc != kCodecOk) return true;
  const uint64_t raw = ReadBigEndian(p, kWidth[type]);
  switch (type) {
    // Converting to the narrower signed type sign-extends the value: byte FF read as Int8 gives
    // -1, and FF FE read as Int16 gives -2.
    case kTlvInt8: *value = static_cast<int8_t>(raw); break;
    case kTlvInt16: *value = static_cast<int16_t>(raw); break;
    case kTlvInt32: *value = static_cast<int32_t>(raw); break;
    default: *value = static_cast<int64_t>(raw); break;
  }
  return true;
}

int ReadInteger(Stream* stream, uint32_t tag, bool required, int max_type, const char* name,
                int64_t* value) {
  uint8_t type = 0;
  // For an optional field that is absent, kCodecAbsent passes through; the public readers turn it
  // into success and leave *value unchanged.
  int rc = InputStream_seekTag(stream, tag, required, &type);
  if (rc != kCodecOk) return rc;
  if (!ReadIntBody(stream, type, max_type, value, &rc)) {
    SetError(stream, "read '%s' type mismatch, tag: %d, get type: %d.", name,
             static_cast<int>(tag), type);
    return kCodecDecodeError;
  }
  return rc;
}

// The count of a map or list: a required integer with tag 0.
int ReadCount(Stream* stream, int32_t* count) {
  *count = 0;
  // A container's element count is itself a required integer field with tag 0, written by
  // OutputStream_writeInt32(..., 0).
  return InputStream_readInt32(stream, count, 0, true);
}

// Consumes one complete field (head and body) and tells where it began.
int TakeField(Stream* stream, uint32_t* begin, int depth) {
  *begin = stream->cursor;
  // begin is taken before the head, so InputStream_readMap and readList store each element's head
  // together with its body.
  uint8_t type = 0;
  uint32_t tag = 0, size = 0;
  int rc = InputStream_peekBuf(stream, &type, &tag, &size);
  if (rc != kCodecOk) return rc;
  stream->cursor += size;
  return Skip(stream, type, depth);
}

// n is 64-bit because a map skips two fields per entry, which is up to about twice INT32_MAX.
int SkipFields(Stream* stream, int64_t n, int depth) {
  for (int64_t i = 0; i < n; ++i) {
    uint32_t begin = 0;
    if (int rc = TakeField(stream, &begin, depth); rc != kCodecOk) return rc;
  }
  return kCodecOk;
}

// Consumes fields up to the struct end that matches an already consumed
// struct begin; *end_head receives where that end's head starts.
int SkipStructBody(Stream* stream, int depth, uint32_t* end_head = nullptr) {
  // open counts the struct begins not yet closed, starting at 1 for the begin the caller consumed.
  // Each nested struct adds to the depth used by the check below and by Skip.
  int open = 1;
  while (true) {
    uint8_t type = 0;
    uint32_t tag = 0, size = 0;
    if (int rc = InputStream_peekBuf(stream, &type, &tag, &size); rc != kCodecOk) return rc;
    // This is updated before every head, so when the matching end is consumed it points at that
    // end's head. InputStream_readStruct takes the struct body as the bytes before it.
    if (end_head) *end_head = stream->cursor;
    stream->cursor += size;
    if (type == kTlvStructBegin) {
      if (depth + open >= kMaxNesting) {
        SetError(stream, "nesting too deep");
        return kCodecDecodeError;
      }
      ++open;
    } else if (type == kTlvStructEnd) {
      if (--open == 0) return kCodecOk;
    } else if (int rc = Skip(stream, type, depth + open); rc != kCodecOk) {
      return rc;
    }
  }
}

int Skip(Stream* stream, uint8_t type, int depth) {
  // Body widths indexed by type for Int8, Int16, Int32 and Int64, then a 4-byte float and an
  // 8-byte double.
  static const uint32_t kFixed[] = {1, 2, 4, 8, 4, 8};
  if (depth >= kMaxNesting) {
    SetError(stream, "nesting too deep");
    return kCodecDecodeError;
  }
  const uint8_t* p = nullptr;
  switch (type) {
    case kTlvInt8: case kTlvInt16: case kTlvInt32: case kTlvInt64: case kTlvFloat:
    case kTlvDouble:
      return Take(stream, kFixed[type], &p);
    case kTlvString1:
      if (int rc = Take(stream, 1, &p); rc != kCodecOk) return rc;
      // The one length byte is read through p, and p is then reused to take that many body bytes.
      return Take(stream, p[0], &p);
    case kTlvString4: {
      if (int rc = Take(stream, 4, &p); rc != kCodecOk) return rc;
      return Take(stream, static_cast<uint32_t>(ReadBigEndian(p, 4)), &p);
    }
    case kTlvMap:
    case kTlvList: {
      int32_t count = 0;
      if (int rc = ReadCount(stream, &count); rc != kCodecOk) return rc;
      if (count < 0) {
        SetError(stream, "invalid size, tag: %d, type: %d, size: %d", 0, type, count);
        return kCodecDecodeError;
      }
      // A map skips a key and a value per entry, so a count of 3 skips 6 fields. Nested containers
      // raise the depth by one.
      return SkipFields(stream, type == kTlvMap ? int64_t{count} * 2 : count, depth + 1);
    }
    case kTlvStructBegin:
      // The begin head was consumed by the caller, so only the body and its matching end remain.
      return SkipStructBody(stream, depth);
    case kTlvStructEnd:
    case kTlvZero:
      return kCodecOk;
    case kTlvSimpleList: {
      uint8_t element = 0;
      uint32_t tag = 0, size = 0;
      if (int rc = InputStream_peekBuf(stream, &element, &tag, &size); rc != kCodecOk) return rc;
      // Only a byte list is accepted here: the element head must have type Int8, followed by a
      // count and that many raw bytes.
      if (element != kTlvInt8) {
        SetError(stream, "skipField with invalid type, type value: %d, %d.", type, element);
        return kCodecDecodeError;
      }
      stream->cursor += size;
      int32_t length = 0;
      if (int rc = ReadCount(stream, &length); rc != kCodecOk) return rc;
      if (length < 0) {
        SetError(stream, "invalid size, tag: %d, type: %d, %d, size: %d", 0, type, element, length);
        return kCodecDecodeError;
      }
      return Take(stream, static_cast<uint32_t>(length), &p);
    }
    default:
      SetError(stream, "skipField with invalid type, type value:%d.", type);
      return kCodecDecodeError;
  }
}

// After each append the data stays zero-terminated; a zero-length append leaves the buffer as it
// was.
bool AppendRaw(ByteBuffer* buffer, const void* bytes, uint32_t n) {
  if (n == 0) return true;
  if (Grow(buffer, n) != kCodecOk) return false;
  std::memcpy(buffer->data + buffer->length, bytes, n);
  buffer->length += n;
  buffer->data[buffer->length] = 0;
  return true;
}

// Undoes a partial write: the stream keeps what it had before the call.
int Rollback(Stream* stream, uint32_t length, int rc) {
  // Only the length shrinks and the capacity is kept. data[length] is writable because the
  // capacity always exceeds the length.
  stream->buffer->length = length;
  stream->buffer->data[length] = 0;
  return rc;
}

int WriteIntBody(Stream* stream, int64_t value, uint32_t tag) {
  uint8_t body[8];
  int width = 0;
  uint8_t type = 0;
  // The smallest width that holds the value is chosen: 300 becomes Int16 with body 01 2C, -1
  // becomes Int8 FF, and 0 writes only a head.
  if (value == 0) {
    type = kTlvZero;
  } else if (value >= INT8_MIN && value <= INT8_MAX) {
    type = kTlvInt8, width = 1;
  } else if (value >= INT16_MIN && value <= INT16_MAX) {
    type = kTlvInt16, width = 2;
  } else if (value >= INT32_MIN && value <= INT32_MAX) {
    type = kTlvInt32, width = 4;
  } else {
    type = kTlvInt64, width = 8;
  }
  const uint64_t raw = static_cast<uint64_t>(value);
  // The value is written big-endian from its two's-complement bits, so ReadIntBody's sign
  // extension restores negative values.
  for (int i = 0; i < width; ++i) body[i] = static_cast<uint8_t>(raw >> (8 * (width - 1 - i)));
  if (int rc = OutputStream_writeHead(stream, type, tag); rc != kCodecOk) return rc;
  return AppendRaw(stream->buffer, body, width) ? kCodecOk : kCodecNoMemory;
}

}  // namespace

CodecHeap& CodecHeapHooks() { return g_heap; }

// ---- ByteBuffer ----

ByteBuffer* ByteBuffer_new() {
  // A one-byte block holds the terminator, so even an empty buffer's data is a valid C string;
  // capacity counts that byte.
  auto* buffer = static_cast<ByteBuffer*>(Alloc(sizeof(ByteBuffer)));
  if (!buffer) return nullptr;
  buffer->data = static_cast<uint8_t*>(Alloc(1));
  if (!buffer->data) {
    Release(buffer);
    return nullptr;
  }
  buffer->data[0] = 0;
  buffer->length = 0;
  buffer->capacity = 1;
  return buffer;
}

void ByteBuffer_free(ByteBuffer* buffer) {
  if (!buffer) return;
  Release(buffer->data);
  Release(buffer);
}

int ByteBuffer_reserve(ByteBuffer* buffer, uint32_t n) {
  // UINT32_MAX is refused because n + 1 would wrap to 0.
  if (!buffer || n == UINT32_MAX) return kCodecNoMemory;
  if (buffer->capacity >= n + 1) return kCodecOk;
  auto* data = static_cast<uint8_t*>(Alloc(size_t{n} + 1));
  if (!data) return kCodecNoMemory;
  // A new block is allocated and length + 1 bytes are copied, including the terminator; the old
  // block is then released.
  std::memcpy(data, buffer->data, size_t{buffer->length} + 1);
  Release(buffer->data);
  buffer->data = data;
  buffer->capacity = n + 1;
  return kCodecOk;
}

int ByteBuffer_assign(ByteBuffer* buffer, const void* bytes, int32_t length) {
  if (!buffer || length < 0 || (!bytes && length > 0)) return kCodecNoMemory;
  if (int rc = ByteBuffer_reserve(buffer, static_cast<uint32_t>(length)); rc != kCodecOk) return rc;
  // memmove allows the source bytes to overlap the buffer's current data.
  if (length > 0) std::memmove(buffer->data, bytes, static_cast<size_t>(length));
  buffer->length = static_cast<uint32_t>(length);
  buffer->data[buffer->length] = 0;
  return kCodecOk;
}

int ByteBuffer_append(ByteBuffer* buffer, const void* bytes, int32_t length) {
  if (!buffer || length < 0 || (!bytes && length > 0)) return kCodecNoMemory;
  return AppendRaw(buffer, bytes, static_cast<uint32_t>(length)) ? kCodecOk : kCodecNoMemory;
}

// ---- StringVector ----

StringVector* StringVector_new(const char* label) {
  auto* vector = static_cast<StringVector*>(Alloc(sizeof(StringVector)));
  if (!vector) return nullptr;
  // The struct is zeroed first so that StringVector_free, called on a partial build, releases only
  // what was allocated.
  std::memset(vector, 0, sizeof(*vector));
  vector->label = CopyLabel(label);
  vector->offsets = static_cast<int32_t*>(Alloc(sizeof(int32_t)));
  if (!vector->label || !vector->offsets) {
    StringVector_free(vector);
    return nullptr;
  }
  // offsets[i] is where element i starts and offsets[count] is where the data ends, so the array
  // holds count + 1 entries. offsets_capacity is measured in bytes.
  vector->offsets[0] = 0;
  vector->offsets_capacity = sizeof(int32_t);
  return vector;
}

void StringVector_free(StringVector* vector) {
  if (!vector) return;
  Release(vector->label);
  Release(vector->offsets);
  Release(vector->data);
  Release(vector);
}

int StringVector_push(StringVector* vector, const void* bytes, int32_t length) {
  if (!vector || length < 0 || (!bytes && length > 0)) return kCodecNoMemory;
  const int64_t new_length = int64_t{vector->data_length} + length;
  // A push needs count + 2 entries. With count 0 that is 8 bytes against the initial 4, so the
  // array grows to max(4 * 2 + 8, 8) = 16 bytes.
  const uint64_t offsets_needed = (uint64_t{static_cast<uint32_t>(vector->count)} + 2) * sizeof(int32_t);
  if (new_length > INT32_MAX || vector->count == INT32_MAX - 1) return kCodecNoMemory;
  if (offsets_needed > vector->offsets_capacity) {
    uint64_t want = uint64_t{vector->offsets_capacity} * 2 + 8;
    if (want < offsets_needed) want = offsets_needed;
    if (want > UINT32_MAX) return kCodecNoMemory;
    auto* grown = static_cast<int32_t*>(g_heap.resize(vector->offsets, want));
    if (!grown) return kCodecNoMemory;
    vector->offsets = grown;
    vector->offsets_capacity = static_cast<uint32_t>(want);
  }
  if (static_cast<uint64_t>(new_length) > vector->data_capacity) {
    // The data block grows to twice its capacity plus twice the new element: an empty vector
    // pushing 5 bytes asks for 10. If that exceeds INT32_MAX, only the exact new length is asked
    // for.
    uint64_t want = uint64_t{vector->data_capacity} * 2 + uint64_t{static_cast<uint32_t>(length)} * 2;
    if (want > INT32_MAX) want = static_cast<uint64_t>(new_length);
    auto* grown = static_cast<uint8_t*>(g_heap.resize(vector->data, want));
    if (!grown) return kCodecNoMemory;
    vector->data = grown;
    vector->data_capacity = static_cast<uint32_t>(want);
  }
  if (length > 0) std::memcpy(vector->data + vector->data_length, bytes, static_cast<size_t>(length));
  vector->data_length = static_cast<int32_t>(new_length);
  vector->count += 1;
  // After count is incremented, this entry records the end of the element just added.
  vector->offsets[vector->count] = vector->data_length;
  return kCodecOk;
}

int StringVector_get(const StringVector* vector, int32_t index, const uint8_t** bytes,
                     int32_t* length) {
  if (!vector || index < 0 || index >= vector->count) return kCodecNoMemory;
  *bytes = vector->data + vector->offsets[index];
  *length = vector->offsets[index + 1] - vector->offsets[index];
  return kCodecOk;
}

// ---- VectorMap ----

VectorMap* VectorMap_new(const char* value_label) {
  auto* map = static_cast<VectorMap*>(Alloc(sizeof(VectorMap)));
  if (!map) return nullptr;
  map->keys = StringVector_new("string");
  map->values = StringVector_new(value_label);
  if (!map->keys || !map->values) {
    VectorMap_free(map);
    return nullptr;
  }
  return map;
}

void VectorMap_free(VectorMap* map) {
  if (!map) return;
  StringVector_free(map->keys);
  StringVector_free(map->values);
  Release(map);
}

int32_t VectorMap_size(const VectorMap* map) {
  return (map && map->keys) ? map->keys->count : 0;
}

int VectorMap_put(VectorMap* map, const void* key, int32_t key_length, const void* value,
                  int32_t value_length) {
  if (!map) return kCodecNoMemory;
  if (int rc = StringVector_push(map->keys, key, key_length); rc != kCodecOk) return rc;
  if (int rc = StringVector_push(map->values, value, value_length); rc != kCodecOk) {
    // Keep the two vectors parallel.
    map->keys->count -= 1;
    // The data length is set back to the end of the last kept key. The stray key bytes stay in the
    // block, and the next push overwrites them.
    map->keys->data_length = map->keys->offsets[map->keys->count];
    return rc;
  }
  return kCodecOk;
}

// This is a linear search comparing stored bytes with "detail" and returns -1 when there is no
// match. InputStream_readBytesMap stores plain key bytes, while InputStream_readMap stores each
// key's whole encoded field.
int VectorMap_findDetail(const VectorMap* map, const uint8_t** bytes, int32_t* length) {
  const int32_t n = VectorMap_size(map);
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* key = nullptr;
    int32_t key_length = 0;
    StringVector_get(map->keys, i, &key, &key_length);
    if (key_length == 6 && std::memcmp(key, "detail", 6) == 0)
      return StringVector_get(map->values, i, bytes, length);
  }
  return -1;
}

// ---- Streams ----

Stream* OutputStream_new() {
  auto* stream = static_cast<Stream*>(Alloc(sizeof(Stream)));
  if (!stream) return nullptr;
  // Zeroing leaves the cursor at 0 and last_error empty.
  std::memset(stream, 0, sizeof(*stream));
  stream->buffer = ByteBuffer_new();
  if (!stream->buffer) {
    Release(stream);
    return nullptr;
  }
  return stream;
}

void OutputStream_free(Stream* stream) {
  if (!stream) return;
  ByteBuffer_free(stream->buffer);
  Release(stream);
}

int InputStream_setBuffer(Stream* stream, const void* bytes, int32_t length) {
  if (!stream) return kCodecNoMemory;
  // The bytes are copied into the stream's own buffer, and the cursor returns to the start.
  if (int rc = ByteBuffer_assign(stream->buffer, bytes, length); rc != kCodecOk) return rc;
  stream->cursor = 0;
  return kCodecOk;
}

int OutputStream_append(Stream* stream, const void* bytes, int32_t length) {
  if (!stream) return kCodecNoMemory;
  return ByteBuffer_append(stream->buffer, bytes, length);
}

const uint8_t* OutputStream_data(const Stream* stream) { return stream->buffer->data; }
uint32_t OutputStream_length(const Stream* stream) { return stream->buffer->length; }

// ---- Writing ----

int OutputStream_writeHead(Stream* stream, uint8_t type, uint32_t tag) {
  // The type fills the low nibble and the tag the high one. Type 6 with tag 3 gives the byte 0x36;
  // tag 20 needs the escape form F6 14. head[] records the last head written.
  if (!stream || type > 15 || tag > 255) return kCodecNoMemory;
  stream->head[0] = type;
  stream->head[1] = static_cast<uint8_t>(tag);
  uint8_t bytes[2];
  uint32_t n = 1;
  if (tag < 15) {
    bytes[0] = static_cast<uint8_t>(tag << 4 | type);
  } else {
    bytes[0] = static_cast<uint8_t>(0xF0 | type);
    bytes[1] = static_cast<uint8_t>(tag);
    n = 2;
  }
  return AppendRaw(stream->buffer, bytes, n) ? kCodecOk : kCodecNoMemory;
}

int OutputStream_writeInt64(Stream* stream, int64_t value, uint32_t tag) {
  if (!stream) return kCodecNoMemory;
  const uint32_t before = stream->buffer->length;
  const int rc = WriteIntBody(stream, value, tag);
  // On failure the buffer returns to its length before the call, so no half-written field remains.
  return rc == kCodecOk ? rc : Rollback(stream, before, rc);
}
int OutputStream_writeChar(Stream* stream, int8_t value, uint32_t tag) {
  return OutputStream_writeInt64(stream, value, tag);
}
int OutputStream_writeShort(Stream* stream, int16_t value, uint32_t tag) {
  return OutputStream_writeInt64(stream, value, tag);
}
int OutputStream_writeInt32(Stream* stream, int32_t value, uint32_t tag) {
  return OutputStream_writeInt64(stream, value, tag);
}

int OutputStream_writeString(Stream* stream, const void* bytes, int32_t length, uint32_t tag) {
  if (!stream || length < 0 || (!bytes && length > 0)) return kCodecNoMemory;
  const uint32_t before = stream->buffer->length;
  const uint32_t n = static_cast<uint32_t>(length);
  uint8_t size[4];
  uint32_t size_bytes = 1;
  uint8_t type = kTlvString1;
  // Lengths under 256 use the one-byte form. A 300-byte string gets a String4 head and the length
  // bytes 00 00 01 2C.
  if (n < 256) {
    size[0] = static_cast<uint8_t>(n);
  } else {
    type = kTlvString4;
    size_bytes = 4;
    for (int i = 0; i < 4; ++i) size[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  }
  int rc = OutputStream_writeHead(stream, type, tag);
  if (rc == kCodecOk && !(AppendRaw(stream->buffer, size, size_bytes) &&
                          AppendRaw(stream->buffer, bytes, n)))
    rc = kCodecNoMemory;
  return rc == kCodecOk ? rc : Rollback(stream, before, rc);
}

int OutputStream_writeMap(Stream* stream, const VectorMap* map, uint32_t tag) {
  if (!stream || !map) return kCodecNoMemory;
  const uint32_t before = stream->buffer->length;
  int rc = OutputStream_writeHead(stream, kTlvMap, tag);
  // The count is written as an integer field with tag 0, matching ReadCount. Each key is then
  // written as a string with tag 0 and each value as a string with tag 1.
  if (rc == kCodecOk) rc = OutputStream_writeInt32(stream, VectorMap_size(map), 0);
  for (int32_t i = 0; rc == kCodecOk && i < VectorMap_size(map); ++i) {
    const uint8_t *key = nullptr, *value = nullptr;
    int32_t key_length = 0, value_length = 0;
    StringVector_get(map->keys, i, &key, &key_length);
    StringVector_get(map->values, i, &value, &value_length);
    rc = OutputStream_writeString(stream, key, key_length, 0);
    if (rc == kCodecOk) rc = OutputStream_writeString(stream, value, value_length, 1);
  }
  return rc == kCodecOk ? rc : Rollback(stream, before, rc);
}

int OutputStream_writeList(Stream* stream, const StringVector* elements, uint32_t tag) {
  if (!stream || !elements) return kCodecNoMemory;
  const uint32_t before = stream->buffer->length;
  int rc = OutputStream_writeHead(stream, kTlvList, tag);
  if (rc == kCodecOk) rc = OutputStream_writeInt32(stream, elements->count, 0);
  // Element bytes are appended as they are, so each element must already be an encoded field, as
  // InputStream_readList stores them.
  if (rc == kCodecOk && !AppendRaw(stream->buffer, elements->data,
                                   static_cast<uint32_t>(elements->data_length)))
    rc = kCodecNoMemory;
  return rc == kCodecOk ? rc : Rollback(stream, before, rc);
}

int OutputStream_writeBytes(Stream* stream, const void* bytes, int32_t length, uint32_t tag) {
  if (!stream || length < 0 || (!bytes && length > 0)) return kCodecNoMemory;
  const uint32_t before = stream->buffer->length;
  // A byte list is a SimpleList head, then an Int8 element head with tag 0, then the count as an
  // integer field with tag 0, then the raw bytes.
  int rc = OutputStream_writeHead(stream, kTlvSimpleList, tag);
  if (rc == kCodecOk) rc = OutputStream_writeHead(stream, kTlvInt8, 0);
  if (rc == kCodecOk) rc = OutputStream_writeInt32(stream, length, 0);
  if (rc == kCodecOk && !AppendRaw(stream->buffer, bytes, static_cast<uint32_t>(length)))
    rc = kCodecNoMemory;
  return rc == kCodecOk ? rc : Rollback(stream, before, rc);
}

int OutputStream_writeStruct(Stream* stream, const PackageHead* package, uint32_t tag) {
  if (!stream || !package || !package->write) return kCodecNoMemory;
  Stream* inner = OutputStream_new();
  if (!inner) return kCodecNoMemory;
  const uint32_t before = stream->buffer->length;
  // The package writes into a separate stream, so a failure there adds nothing to the outer
  // stream. The body is then placed between a begin head with `tag` and an end head with tag 0.
  int rc = package->write(package, inner);
  if (rc == kCodecOk) rc = OutputStream_writeHead(stream, kTlvStructBegin, tag);
  if (rc == kCodecOk && !AppendRaw(stream->buffer, inner->buffer->data, inner->buffer->length))
    rc = kCodecNoMemory;
  if (rc == kCodecOk) rc = OutputStream_writeHead(stream, kTlvStructEnd, 0);
  OutputStream_free(inner);
  return rc == kCodecOk ? rc : Rollback(stream, before, rc);
}

// ---- Reading ----

int InputStream_peekBuf(Stream* stream, uint8_t* type, uint32_t* tag, uint32_t* size) {
  // The cursor is not moved; callers add *size to pass the head. The byte 0x36 gives type 6, tag 3
  // and size 1, while F6 14 gives type 6, tag 20 and size 2.
  if (Remaining(stream) < 1) return Overflow(stream);
  const uint8_t first = stream->buffer->data[stream->cursor];
  *type = first & 0x0F;
  if (first >= 0xF0) {
    if (Remaining(stream) < 2) return Overflow(stream);
    *tag = stream->buffer->data[stream->cursor + 1];
    *size = 2;
  } else {
    *tag = first >> 4;
    *size = 1;
  }
  stream->head[0] = *type;
  stream->head[1] = static_cast<uint8_t>(*tag);
  return kCodecOk;
}

int InputStream_peekBytes(Stream* stream, uint32_t offset, uint32_t n, void* out) {
  // Checking offset first keeps the subtraction Remaining - offset from wrapping.
  if (offset > Remaining(stream) || n > Remaining(stream) - offset) return Overflow(stream);
  if (n > 0) std::memcpy(out, stream->buffer->data + stream->cursor + offset, n);
  return kCodecOk;
}

// Fields are expected in ascending tag order. Lower tags are consumed and skipped. A higher tag or
// a struct end stops the search without being consumed, so a later read can still find it. A
// decode failure while skipping also counts as absent.
int InputStream_skipToTag(Stream* stream, uint32_t tag, uint8_t* type) {
  while (true) {
    uint8_t found_type = 0;
    uint32_t found_tag = 0, size = 0;
    if (InputStream_peekBuf(stream, &found_type, &found_tag, &size) != kCodecOk) return kCodecAbsent;
    if (found_tag < tag && found_type != kTlvStructEnd) {
      stream->cursor += size;
      if (Skip(stream, found_type, 0) != kCodecOk) return kCodecAbsent;
      continue;
    }
    if (found_tag == tag && found_type != kTlvStructEnd) {
      stream->cursor += size;
      *type = found_type;
      return kCodecOk;
    }
    return kCodecAbsent;
  }
}

int InputStream_seekTag(Stream* stream, uint32_t tag, bool required, uint8_t* type) {
  if (InputStream_skipToTag(stream, tag, type) == kCodecOk) return kCodecOk;
  // An absent optional field leaves last_error untouched.
  if (!required) return kCodecAbsent;
  SetError(stream, "require field not exist, tag: %d", static_cast<int>(tag));
  return kCodecDecodeError;
}

int InputStream_skipField(Stream* stream, uint8_t type) { return Skip(stream, type, 0); }

int InputStream_skipStruct(Stream* stream) { return SkipStructBody(stream, 0); }

int InputStream_readChar(Stream* stream, int8_t* value, uint32_t tag) {
  int64_t v = 0;
  const int rc = ReadInteger(stream, tag, false, kTlvInt8, "Char", &v);
  // The Char reader is always optional: an absent field returns success and leaves *value as the
  // caller set it. The other integer readers behave the same way when `required` is false.
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc == kCodecOk) *value = static_cast<int8_t>(v);
  return rc;
}

int InputStream_readShort(Stream* stream, int16_t* value, uint32_t tag, bool required) {
  int64_t v = 0;
  const int rc = ReadInteger(stream, tag, required, kTlvInt16, "Short", &v);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc == kCodecOk) *value = static_cast<int16_t>(v);
  return rc;
}

int InputStream_readInt32(Stream* stream, int32_t* value, uint32_t tag, bool required) {
  int64_t v = 0;
  const int rc = ReadInteger(stream, tag, required, kTlvInt32, "Int32", &v);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc == kCodecOk) *value = static_cast<int32_t>(v);
  return rc;
}

int InputStream_readInt64(Stream* stream, int64_t* value, uint32_t tag, bool required) {
  int64_t v = 0;
  const int rc = ReadInteger(stream, tag, required, kTlvInt64, "Int64", &v);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc == kCodecOk) *value = v;
  return rc;
}

int InputStream_readString(Stream* stream, ByteBuffer* value, uint32_t tag, bool required) {
  uint8_t type = 0;
  int rc = InputStream_seekTag(stream, tag, required, &type);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != kCodecOk) return rc;
  const uint8_t* p = nullptr;
  uint32_t length = 0;
  if (type == kTlvString1) {
    if ((rc = Take(stream, 1, &p)) != kCodecOk) return rc;
    length = p[0];
  } else if (type == kTlvString4) {
    if ((rc = Take(stream, 4, &p)) != kCodecOk) return rc;
    length = static_cast<uint32_t>(ReadBigEndian(p, 4));
    // Only four-byte lengths can exceed kMaxStringSize; a one-byte length is at most 255.
    if (length > kMaxStringSize) {
      SetError(stream, "invalid string size, tag: %d, size: %d", static_cast<int>(tag),
               static_cast<int32_t>(length));
      return kCodecDecodeError;
    }
  } else {
    SetError(stream, "read 'string' type mismatch, tag: %d, get type: %d.", static_cast<int>(tag),
             type);
    return kCodecDecodeError;
  }
  if ((rc = Take(stream, length, &p)) != kCodecOk) return rc;
  // The body is copied into `value`, replacing what it held before.
  return ByteBuffer_assign(value, p, static_cast<int32_t>(length));
}

namespace {

// Reads the head and count of a map or a list.  kCodecAbsent for an optional
// field that is not there.
int ReadContainerHead(Stream* stream, uint32_t tag, bool required, uint8_t want, const char* name,
                      int32_t* count) {
  uint8_t type = 0;
  int rc = InputStream_seekTag(stream, tag, required, &type);
  if (rc != kCodecOk) return rc;
  if (type != want) {
    SetError(stream, "read '%s' type mismatch, tag: %d, get type: %d.", name,
             static_cast<int>(tag), type);
    return kCodecDecodeError;
  }
  if ((rc = ReadCount(stream, count)) != kCodecOk) return rc;
  // A negative count is refused before any loop uses it as a bound.
  if (*count < 0) {
    if (want == kTlvMap)
      SetError(stream, "invalid map, tag: %d, size: %d", static_cast<int>(tag), *count);
    else
      SetError(stream, "invalid size, tag: %d, type: %d, size: %d", static_cast<int>(tag), type,
               *count);
    return kCodecDecodeError;
  }
  return kCodecOk;
}

int PushField(Stream* stream, StringVector* into) {
  uint32_t begin = 0;
  // Depth 1 counts the enclosing container. The whole encoded field is stored, head included, so
  // the elements can be decoded later or written back with OutputStream_writeList.
  if (int rc = TakeField(stream, &begin, 1); rc != kCodecOk) return rc;
  return StringVector_push(into, stream->buffer->data + begin,
                           static_cast<int32_t>(stream->cursor - begin));
}

}  // namespace

int InputStream_readMap(Stream* stream, VectorMap* map, uint32_t tag, bool required) {
  if (!stream || !map) return kCodecNoMemory;
  int32_t count = 0;
  int rc = ReadContainerHead(stream, tag, required, kTlvMap, "map", &count);
  if (rc == kCodecAbsent) return kCodecOk;
  for (int32_t i = 0; rc == kCodecOk && i < count; ++i) {
    // Keys and values are pushed in turn, each as the raw bytes of its encoded field.
    rc = PushField(stream, map->keys);
    if (rc == kCodecOk) rc = PushField(stream, map->values);
  }
  return rc;
}

int InputStream_readList(Stream* stream, StringVector* elements, uint32_t tag) {
  if (!stream || !elements) return kCodecNoMemory;
  int32_t count = 0;
  // A list is always required, so an absent list is a decode error and never success.
  int rc = ReadContainerHead(stream, tag, true, kTlvList, "vector", &count);
  for (int32_t i = 0; rc == kCodecOk && i < count; ++i) rc = PushField(stream, elements);
  return rc;
}

int InputStream_readBytes(Stream* stream, ByteBuffer* value, uint32_t tag) {
  if (!stream || !value) return kCodecNoMemory;
  uint8_t type = 0;
  int rc = InputStream_seekTag(stream, tag, true, &type);
  if (rc != kCodecOk) return rc;
  if (type != kTlvSimpleList) {
    SetError(stream, "type mismatch, tag: %d, type: %d", static_cast<int>(tag), type);
    return kCodecDecodeError;
  }
  uint8_t element = 0;
  uint32_t element_tag = 0, size = 0;
  if ((rc = InputStream_peekBuf(stream, &element, &element_tag, &size)) != kCodecOk) return rc;
  if (element != kTlvInt8) {
    SetError(stream, "type mismatch, tag: %d, type: %d, %d", static_cast<int>(tag), type, element);
    return kCodecDecodeError;
  }
  stream->cursor += size;
  int32_t length = 0;
  if ((rc = ReadCount(stream, &length)) != kCodecOk) return rc;
  if (length < 0) {
    SetError(stream, "invalid size, tag: %d, type: %d, %d, size: %d", static_cast<int>(tag), type,
             element, length);
    return kCodecDecodeError;
  }
  const uint8_t* p = nullptr;
  if ((rc = Take(stream, static_cast<uint32_t>(length), &p)) != kCodecOk) return rc;
  return ByteBuffer_assign(value, p, length);
}

int InputStream_readStruct(Stream* stream, PackageHead* package, uint32_t tag) {
  if (!stream || !package || !package->read) return kCodecNoMemory;
  uint8_t type = 0;
  int rc = InputStream_seekTag(stream, tag, true, &type);
  if (rc != kCodecOk) return rc;
  if (type != kTlvStructBegin) {
    SetError(stream, "read 'struct' type mismatch, tag: %d, get type: %d.", static_cast<int>(tag),
             type);
    return kCodecDecodeError;
  }
  const uint32_t begin = stream->cursor;
  uint32_t end = begin;
  // The whole body is skipped first, which checks nesting and bounds. The outer cursor then sits
  // just past the matching end.
  if ((rc = SkipStructBody(stream, 0, &end)) != kCodecOk) return rc;
  Stream* inner = InputStream_new();
  if (!inner) return kCodecNoMemory;
  // The body without its end head is copied into a fresh stream, so the package's reads stop at
  // the struct's own end. Any error text is copied back to the outer stream.
  rc = InputStream_setBuffer(inner, stream->buffer->data + begin, static_cast<int32_t>(end - begin));
  if (rc == kCodecOk) rc = package->read(package, inner);
  if (rc != kCodecOk) std::memcpy(stream->last_error, inner->last_error, sizeof(stream->last_error));
  InputStream_free(inner);
  return rc;
}

int InputStream_readBytesMap(Stream* stream, VectorMap* map) {
  if (!stream || !map) return kCodecNoMemory;
  int32_t count = 0;
  // The map has tag 0 and is optional. Each entry is a string key with tag 0 and a byte-list value
  // with tag 1, and both are stored decoded, unlike InputStream_readMap.
  int rc = ReadContainerHead(stream, 0, false, kTlvMap, "map", &count);
  if (rc == kCodecAbsent) return kCodecOk;
  // The two scratch buffers are reused for every entry and freed once at the end; ByteBuffer_free
  // ignores null.
  ByteBuffer* key = rc == kCodecOk ? ByteBuffer_new() : nullptr;
  ByteBuffer* value = rc == kCodecOk ? ByteBuffer_new() : nullptr;
  if (rc == kCodecOk && (!key || !value)) rc = kCodecNoMemory;
  for (int32_t i = 0; rc == kCodecOk && i < count; ++i) {
    rc = InputStream_readString(stream, key, 0, true);
    if (rc == kCodecOk) rc = InputStream_readBytes(stream, value, 1);
    if (rc == kCodecOk)
      rc = VectorMap_put(map, key->data, static_cast<int32_t>(key->length), value->data,
                         static_cast<int32_t>(value->length));
  }
  ByteBuffer_free(key);
  ByteBuffer_free(value);
  return rc;
}

}  // namespace Vireon
