// The analytics SDK's tag/length codec: buffers, containers and streams.
//
// Every message is a run of numbered fields.  A field is a head (tag and value
// type) followed by the value:
//   head   tag 0..14: one byte, tag << 4 | type;  tag 15..255: 0xF0 | type, tag.
//   type 0  int8 (1 byte)      1 int16 (2, big-endian)   2 int32 (4)   3 int64 (8)
//        4  float (4, skipped) 5 double (8, skipped)
//        6  short string: 1 length byte, bytes    7 long string: 4-byte length, bytes
//        8  map: count (int field, tag 0), then per entry key (tag 0), value (tag 1)
//        9  list: count (int field, tag 0), then each element as a field with tag 0
//        10 struct begin, fields follow up to 11 struct end (always the byte 0x0B)
//        12 zero: the integer 0, no body
//        13 simple list (byte string): element head 0x00, length (int field, tag 0), bytes
// Integers always go out in the smallest type that holds them (0 as type 12).
// Fields of a struct are written in ascending tag order; readers rely on it
// and never move the cursor backwards.
//
// The module is procedural: plain records on the C heap, created and freed by
// their own operations, and integer results:
//   kCodecOk 0, kCodecNoMemory -5 (allocation failed, argument missing or a
//   negative length), kCodecDecodeError -3 (text in the stream's last_error).
// Every reader bounds each length by the bytes that remain before it
// allocates, and skipping nested containers stops at kMaxNesting levels, so
// malformed input is a -3, never a crash or a huge allocation.
//
// Not thread-safe per record; distinct records may be used on any threads.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Vireon {

constexpr int kCodecOk = 0;
constexpr int kCodecDecodeError = -3;
constexpr int kCodecNoMemory = -5;
constexpr int kCodecAbsent = -6;  // internal: an optional field is not there

enum TlvType : uint8_t {
  kTlvInt8 = 0,
  kTlvInt16 = 1,
  kTlvInt32 = 2,
  kTlvInt64 = 3,
  kTlvFloat = 4,
  kTlvDouble = 5,
  kTlvString1 = 6,
  kTlvString4 = 7,
  kTlvMap = 8,
  kTlvList = 9,
  kTlvStructBegin = 10,
  kTlvStructEnd = 11,
  kTlvZero = 12,
  kTlvSimpleList = 13,
};

// Longest string a reader accepts (a type-7 length above it is refused).
constexpr uint32_t kMaxStringSize = 100u * 1024 * 1024;
// Deepest nesting of containers a reader walks through.
constexpr int kMaxNesting = 32;

// The allocator of every record of the module.  Tests swap it to make
// allocations fail; the default is the C heap.
struct CodecHeap {
  void* (*alloc)(size_t size);
  void* (*resize)(void* block, size_t size);
  void (*release)(void* block);
};
CodecHeap& CodecHeapHooks();

// A growable byte string; data is always NUL-terminated one byte past length.
// A new buffer holds one zero byte (length 0, capacity 1).
struct ByteBuffer {
  uint8_t* data;
  uint32_t length;
  uint32_t capacity;  // including the terminator
};
ByteBuffer* ByteBuffer_new();
void ByteBuffer_free(ByteBuffer* buffer);
// Capacity becomes n + 1 when it is smaller; contents and terminator kept.
int ByteBuffer_reserve(ByteBuffer* buffer, uint32_t n);
// Replaces the contents by `length` bytes.
int ByteBuffer_assign(ByteBuffer* buffer, const void* bytes, int32_t length);
// Appends `length` bytes, growing to about twice the needed size.
int ByteBuffer_append(ByteBuffer* buffer, const void* bytes, int32_t length);

// An ordered list of byte strings packed into one block: element i occupies
// data[offsets[i] .. offsets[i+1]).  The label names the element type
// ("string", "list<char>", "event.EventRecord") and never reaches the wire.
struct StringVector {
  char* label;
  int32_t count;
  uint32_t offsets_capacity;  // bytes
  int32_t* offsets;           // count + 1 entries
  int32_t data_length;
  uint32_t data_capacity;
  uint8_t* data;
};
StringVector* StringVector_new(const char* label);
void StringVector_free(StringVector* vector);
int StringVector_push(StringVector* vector, const void* bytes, int32_t length);
// Element `index`: its first byte and length.  -5 for an index out of range.
int StringVector_get(const StringVector* vector, int32_t index, const uint8_t** bytes,
                     int32_t* length);

// A map as two parallel vectors: keys (label "string") and values.  Entries
// keep insertion order; no sorting, no duplicate check.
struct VectorMap {
  StringVector* keys;
  StringVector* values;
};
VectorMap* VectorMap_new(const char* value_label);
void VectorMap_free(VectorMap* map);
int32_t VectorMap_size(const VectorMap* map);  // 0 for none
int VectorMap_put(VectorMap* map, const void* key, int32_t key_length, const void* value,
                  int32_t value_length);
// The first entry whose key is the six bytes "detail"; -1 when there is none.
int VectorMap_findDetail(const VectorMap* map, const uint8_t** bytes, int32_t* length);

// One record serves as output and as input stream.
struct Stream {
  ByteBuffer* buffer;
  uint32_t cursor;          // read position
  char last_error[32];      // cut to 31 characters
  uint8_t head[2];          // scratch: value type, then tag
};
using OutputStream = Stream;
using InputStream = Stream;

Stream* OutputStream_new();
void OutputStream_free(Stream* stream);
inline Stream* InputStream_new() { return OutputStream_new(); }
inline void InputStream_free(Stream* stream) { OutputStream_free(stream); }
// Copies `length` bytes in and sets the cursor to 0.
int InputStream_setBuffer(Stream* stream, const void* bytes, int32_t length);
int OutputStream_append(Stream* stream, const void* bytes, int32_t length);
const uint8_t* OutputStream_data(const Stream* stream);
uint32_t OutputStream_length(const Stream* stream);

// A package record starts with this: its label and its two operations.
struct PackageHead {
  char* label;
  int (*write)(const void* package, Stream* out);  // bare fields, no struct head
  int (*read)(void* package, Stream* in);
};

// Writing: each appends head and body.  A failed write leaves the stream as
// it was before the call.
int OutputStream_writeHead(Stream* stream, uint8_t type, uint32_t tag);
int OutputStream_writeChar(Stream* stream, int8_t value, uint32_t tag);
int OutputStream_writeShort(Stream* stream, int16_t value, uint32_t tag);
int OutputStream_writeInt32(Stream* stream, int32_t value, uint32_t tag);
int OutputStream_writeInt64(Stream* stream, int64_t value, uint32_t tag);
int OutputStream_writeString(Stream* stream, const void* bytes, int32_t length, uint32_t tag);
// A map of strings: count, then key (tag 0) and value (tag 1) per entry.
int OutputStream_writeMap(Stream* stream, const VectorMap* map, uint32_t tag);
// A list whose elements are already encoded fields: head, count, the bytes.
int OutputStream_writeList(Stream* stream, const StringVector* elements, uint32_t tag);
int OutputStream_writeBytes(Stream* stream, const void* bytes, int32_t length, uint32_t tag);
// Runs the package's writer on a fresh stream and wraps it in 0x0A .. 0x0B.
int OutputStream_writeStruct(Stream* stream, const PackageHead* package, uint32_t tag);

// Reading (stream, destination, tag[, required]).  An optional field that is
// absent returns 0 and leaves the destination alone; a required one gives -3
// "require field not exist, tag: %d".  A failed read may leave a partly read
// destination and the cursor where the failure happened.
int InputStream_readChar(Stream* stream, int8_t* value, uint32_t tag);  // optional
int InputStream_readShort(Stream* stream, int16_t* value, uint32_t tag, bool required);
int InputStream_readInt32(Stream* stream, int32_t* value, uint32_t tag, bool required);
int InputStream_readInt64(Stream* stream, int64_t* value, uint32_t tag, bool required);
int InputStream_readString(Stream* stream, ByteBuffer* value, uint32_t tag, bool required);
// A string map read this way holds each key's and value's complete encoded
// field (head, length, text), as the program never consults it.
int InputStream_readMap(Stream* stream, VectorMap* map, uint32_t tag, bool required);
int InputStream_readBytes(Stream* stream, ByteBuffer* value, uint32_t tag);  // required
// Each element's complete encoded field is pushed.  Required.
int InputStream_readList(Stream* stream, StringVector* elements, uint32_t tag);
// Required; runs the package's reader on the struct's fields.
int InputStream_readStruct(Stream* stream, PackageHead* package, uint32_t tag);
// A map of string to byte string at tag 0, optional; plain bytes are pushed.
int InputStream_readBytesMap(Stream* stream, VectorMap* map);

// Helpers.  peekBuf decodes the head under the cursor without consuming it.
int InputStream_peekBuf(Stream* stream, uint8_t* type, uint32_t* tag, uint32_t* size);
int InputStream_peekBytes(Stream* stream, uint32_t offset, uint32_t n, void* out);
// Moves to the field with `tag` and consumes its head (type in *type):
// 0 found, kCodecAbsent when a higher tag, a struct end or the end comes first.
int InputStream_skipToTag(Stream* stream, uint32_t tag, uint8_t* type);
// skipToTag, with an absent required field turned into -3.
int InputStream_seekTag(Stream* stream, uint32_t tag, bool required, uint8_t* type);
// Skips the body of a field whose head has been consumed.
int InputStream_skipField(Stream* stream, uint8_t type);
// Skips up to and including the struct end matching a consumed struct begin.
int InputStream_skipStruct(Stream* stream);

}  // namespace Vireon
