// The analytics tag/length codec: golden bytes worked out by hand, every
// integer and length boundary, the readers' search rules and their refusals
// of malformed input, and allocation failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "report/tlv_codec.h"
#include "report/tlv_packages.h"

namespace {

using namespace Vireon;
using Bytes = std::vector<uint8_t>;

// Frees through OutputStream_free; input streams here are built with OutputStream_new too, so one
// deleter serves both kinds.
struct StreamDeleter {
  void operator()(Stream* s) const { OutputStream_free(s); }
};
using StreamPtr = std::unique_ptr<Stream, StreamDeleter>;

StreamPtr NewStream() { return StreamPtr(OutputStream_new()); }

// Copies exactly OutputStream_length bytes, so the result holds what was written and nothing past
// it.
Bytes Contents(const Stream* s) {
  return Bytes(OutputStream_data(s), OutputStream_data(s) + OutputStream_length(s));
}

// Uses EXPECT rather than ASSERT because a fatal gtest assertion can only sit in a function
// returning void.
StreamPtr Input(const Bytes& bytes) {
  StreamPtr s = NewStream();
  EXPECT_EQ(InputStream_setBuffer(s.get(), bytes.data(), static_cast<int32_t>(bytes.size())), 0);
  return s;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds the string from the stored length, not a terminator, so embedded zero bytes are kept.
std::string Str(const ByteBuffer* b) { return std::string(reinterpret_cast<char*>(b->data), b->length); }

// An ASSERT failing inside this helper ends only the helper; the calling test goes on and reports
// the failure.
void Assign(ByteBuffer* b, const std::string& text) {
  ASSERT_EQ(ByteBuffer_assign(b, text.data(), static_cast<int32_t>(text.size())), 0);
}

void Put(VectorMap* m, const std::string& k, const std::string& v) {
  ASSERT_EQ(VectorMap_put(m, k.data(), static_cast<int32_t>(k.size()), v.data(),
                          static_cast<int32_t>(v.size())),
            0);
}

// The stream keeps the first 31 characters of an error text.
std::string Cut(const std::string& text) { return text.substr(0, 31); }

// ---- golden bytes ----

// event.EventRecord for "dt_imp" with {"k": "v"} at 1700000000000 ms, as a
// struct element with tag 0.
const Bytes kGoldenEvent = Cat({
    {0x0A},                                  // struct begin, tag 0
    {0x06, 0x00}, {0x16, 0x00}, {0x26, 0x00},  // tags 0..2: empty strings
    {0x36, 0x06}, Text("dt_imp"),            // tag 3: event code
    {0x4C},                                  // tag 4: 0 as the zero type
    {0x58, 0x00, 0x01},                      // tag 5: map, count 1 (int8, tag 0)
    {0x06, 0x01, 'k'}, {0x16, 0x01, 'v'},    //   key tag 0, value tag 1
    {0x6D, 0x00, 0x0C},                      // tag 6: empty simple list
    {0x73, 0x00, 0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00},  // tag 7: int64 time
    {0x80, 0x01},                            // tag 8: 1 as int8
    {0x90, 0x01},                            // tag 9: 1 as int8 (smallest type)
    {0xA6, 0x00},                            // tag 10: empty string
    {0x0B},                                  // struct end
});

// Only the code, params and time are set; every other field keeps EventRecord_new's default, which
// the golden bytes show as empty strings, 0 at tag 4 and 1 at tags 8 and 9.
EventRecord* MakeGoldenEvent() {
  EventRecord* r = EventRecord_new();
  Assign(r->event_code, "dt_imp");
  Put(r->params, "k", "v");
  r->event_time = 1700000000000;
  return r;
}

TEST(TlvGolden, EventRecordAsStructElement) {
  EventRecord* r = MakeGoldenEvent();
  StreamPtr out = NewStream();
  // Writing as a struct element with tag 0 wraps the fields in 0x0A and 0x0B.
  ASSERT_EQ(OutputStream_writeStruct(out.get(), &r->head, 0), 0);
  EXPECT_EQ(Contents(out.get()), kGoldenEvent);
  EventRecord_free(r);

  // And back: the reader takes the same bytes.
  EventRecord* back = EventRecord_new();
  StreamPtr in = Input(kGoldenEvent);
  // On failure last_error carries the reader's text into the test output.
  ASSERT_EQ(InputStream_readStruct(in.get(), &back->head, 0), 0) << in->last_error;
  EXPECT_EQ(Str(back->event_code), "dt_imp");
  EXPECT_EQ(back->event_time, 1700000000000);
  // Tags 8 and 9 were written as 0x80 0x01 and 0x90 0x01, so 1 comes back in both.
  EXPECT_EQ(back->flag_8, 1);
  EXPECT_EQ(back->value_9, 1);
  ASSERT_EQ(VectorMap_size(back->params), 1);
  // A string map read back holds each field's complete encoded bytes.
  const uint8_t* key = nullptr;
  int32_t key_length = 0;
  // The first key is the whole field 0x06 0x01 'k', with head and length byte, not the bare text.
  ASSERT_EQ(StringVector_get(back->params->keys, 0, &key, &key_length), 0);
  EXPECT_EQ(Bytes(key, key + key_length), (Bytes{0x06, 0x01, 'k'}));
  EventRecord_free(back);
}

// A package written through head.write emits its fields only, without the 0x0A/0x0B struct
// wrapper.
TEST(TlvGolden, RequestPackageWithOneEvent) {
  RequestPackage* p = RequestPackage_new();
  // Version 2 fits in int8: 0x00 0x02 is tag 0, type 0, value 2.
  p->version = 2;
  Assign(p->app_key, "APPKEY");
  Assign(p->sdk_version, "1.1.2.3");
  Assign(p->platform, "win");
  // The events vector holds elements already encoded, so these bytes go out unchanged after the
  // list head 0x49 (tag 4, list) and the count 0x00 0x01.
  ASSERT_EQ(StringVector_push(p->events, kGoldenEvent.data(), static_cast<int32_t>(kGoldenEvent.size())), 0);
  StreamPtr out = NewStream();
  ASSERT_EQ(p->head.write(p, out.get()), 0);
  const Bytes expected = Cat({
      {0x00, 0x02},                     // tag 0: 2
      {0x16, 0x06}, Text("APPKEY"),     // tag 1: app key
      {0x26, 0x00},                     // tag 2
      {0x36, 0x07}, Text("1.1.2.3"),    // tag 3
      {0x49, 0x00, 0x01}, kGoldenEvent, // tag 4: list of one struct element
      {0x56, 0x00},                     // tag 5
      {0x68, 0x0C},                     // tag 6: empty map (count 0)
      {0x76, 0x00}, {0x86, 0x00}, {0x96, 0x00},
      {0xA6, 0x03}, Text("win"),        // tag 10
  });
  EXPECT_EQ(Contents(out.get()), expected);
  RequestPackage_free(p);

  // Reading back keeps each list element as its encoded bytes, so the one event equals
  // kGoldenEvent byte for byte.
  RequestPackage* back = RequestPackage_new();
  StreamPtr in = Input(expected);
  ASSERT_EQ(RequestPackage_read(back, in.get()), 0) << in->last_error;
  EXPECT_EQ(back->version, 2);
  EXPECT_EQ(Str(back->app_key), "APPKEY");
  EXPECT_EQ(Str(back->platform), "win");
  ASSERT_EQ(back->events->count, 1);
  const uint8_t* element = nullptr;
  int32_t element_length = 0;
  ASSERT_EQ(StringVector_get(back->events, 0, &element, &element_length), 0);
  EXPECT_EQ(Bytes(element, element + element_length), kGoldenEvent);
  RequestPackage_free(back);
}

// Result 0 takes the one-byte zero type 0x0C; -1 and 1 take int8, 0x00 0xFF and 0x00 0x01; the
// rest is 'ok' at tag 1, 5 at tag 2 and an empty string at tag 3.
TEST(TlvGolden, ResponsePackage) {
  struct Case {
    int32_t result;
    Bytes head;
  } cases[] = {{0, {0x0C}}, {-1, {0x00, 0xFF}}, {1, {0x00, 0x01}}};
  for (const Case& c : cases) {
    ResponsePackage* p = ResponsePackage_new();
    p->result = c.result;
    Assign(p->text_1, "ok");
    p->value_2 = 5;
    StreamPtr out = NewStream();
    ASSERT_EQ(OutputStream_writeStruct(out.get(), &p->head, 0), 0);
    const Bytes expected =
        Cat({{0x0A}, c.head, {0x16, 0x02, 'o', 'k'}, {0x20, 0x05}, {0x36, 0x00}, {0x0B}});
    EXPECT_EQ(Contents(out.get()), expected) << c.result;
    ResponsePackage_free(p);

    ResponsePackage* back = ResponsePackage_new();
    // Starting from 77 proves the reader stores 0 from the zero type instead of leaving the field
    // alone.
    back->result = 77;
    StreamPtr in = Input(expected);
    ASSERT_EQ(InputStream_readStruct(in.get(), &back->head, 0), 0) << in->last_error;
    EXPECT_EQ(back->result, c.result);
    EXPECT_EQ(back->value_2, 5);
    ResponsePackage_free(back);
  }
}

// ---- integer and head boundaries ----

TEST(TlvWrite, IntegersTakeTheSmallestType) {
  // The head byte holds the tag in its high nibble and the type in its low one; 70000 at tag 2
  // gives 0x22 (int32) and the big-endian bytes 00 01 11 70.
  struct Case {
    int64_t value;
    uint32_t tag;
    Bytes bytes;
  } cases[] = {
      {0, 5, {0x5C}},
      {200, 1, {0x11, 0x00, 0xC8}},
      {-1, 0, {0x00, 0xFF}},
      {70000, 2, {0x22, 0x00, 0x01, 0x11, 0x70}},
      {127, 0, {0x00, 0x7F}},
      {128, 0, {0x01, 0x00, 0x80}},
      {-128, 0, {0x00, 0x80}},
      {-129, 0, {0x01, 0xFF, 0x7F}},
      {32767, 0, {0x01, 0x7F, 0xFF}},
      {32768, 0, {0x02, 0x00, 0x00, 0x80, 0x00}},
      {-32768, 0, {0x01, 0x80, 0x00}},
      {-32769, 0, {0x02, 0xFF, 0xFF, 0x7F, 0xFF}},
      {INT32_MAX, 0, {0x02, 0x7F, 0xFF, 0xFF, 0xFF}},
      {int64_t{INT32_MAX} + 1, 0, {0x03, 0, 0, 0, 0, 0x80, 0, 0, 0}},
      {INT32_MIN, 0, {0x02, 0x80, 0x00, 0x00, 0x00}},
      {int64_t{INT32_MIN} - 1, 0, {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}},
      {INT64_MIN, 0, {0x03, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {INT64_MAX, 0, {0x03, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {1, 14, {0xE0, 0x01}},
      {1, 15, {0xF0, 0x0F, 0x01}},
      {1, 20, {0xF0, 0x14, 0x01}},
      {0, 255, {0xFC, 0xFF}},
  };
  // Each value goes out through the int64 writer, which still picks the smallest type: 128 misses
  // int8 and takes int16 0x0080; tag 15 needs the escape 0xF0 plus a tag byte while tag 14 fits
  // the nibble.
  for (const Case& c : cases) {
    StreamPtr out = NewStream();
    ASSERT_EQ(OutputStream_writeInt64(out.get(), c.value, c.tag), 0);
    EXPECT_EQ(Contents(out.get()), c.bytes) << c.value << " tag " << c.tag;

    // Every reader wide enough takes the value back.
    StreamPtr in = Input(c.bytes);
    // 99 is a sentinel, so the zero-type cases prove the reader writes 0.
    int64_t back = 99;
    ASSERT_EQ(InputStream_readInt64(in.get(), &back, c.tag, true), 0) << in->last_error;
    EXPECT_EQ(back, c.value);
  }
  StreamPtr out = NewStream();
  // A tag of 256 does not fit the one extra tag byte; the writer refuses with kCodecNoMemory and,
  // as the next check shows, writes nothing.
  EXPECT_EQ(OutputStream_writeInt32(out.get(), 1, 256), kCodecNoMemory);  // no such tag
  EXPECT_EQ(OutputStream_length(out.get()), 0u);
}

// Lengths up to 255 use type 6 with one length byte; from 256 on type 7 with a four-byte
// big-endian length, so 70000 becomes 00 01 11 70.
TEST(TlvWrite, StringLengthPicksShortOrLongForm) {
  struct Case {
    size_t length;
    Bytes head;
  } cases[] = {
      {0, {0x16, 0x00}},
      {255, {0x16, 0xFF}},
      {256, {0x17, 0x00, 0x00, 0x01, 0x00}},
      {70000, {0x17, 0x00, 0x01, 0x11, 0x70}},
  };
  for (const Case& c : cases) {
    const std::string text(c.length, 'x');
    StreamPtr out = NewStream();
    // Tag 1 makes the heads 0x16 and 0x17.
    ASSERT_EQ(OutputStream_writeString(out.get(), text.data(), static_cast<int32_t>(text.size()), 1), 0);
    EXPECT_EQ(Contents(out.get()), Cat({c.head, Text(text)})) << c.length;
    ByteBuffer* back = ByteBuffer_new();
    StreamPtr in = Input(Contents(out.get()));
    ASSERT_EQ(InputStream_readString(in.get(), back, 1, true), 0);
    EXPECT_EQ(Str(back), text);
    EXPECT_EQ(back->data[back->length], 0);  // always terminated
    ByteBuffer_free(back);
  }
  StreamPtr out = NewStream();
  // A negative length and null data with a nonzero length are both refused with kCodecNoMemory.
  EXPECT_EQ(OutputStream_writeString(out.get(), "x", -1, 0), kCodecNoMemory);
  EXPECT_EQ(OutputStream_writeString(out.get(), nullptr, 3, 0), kCodecNoMemory);
}

// A simple list is head 0x2D (tag 2, type 13), the element head 0x00, then the length as an
// integer at tag 0; 300 takes int16, 0x01 0x01 0x2C.
TEST(TlvWrite, SimpleListAndMapLayout) {
  StreamPtr out = NewStream();
  const Bytes raw(300, 0xAB);
  ASSERT_EQ(OutputStream_writeBytes(out.get(), raw.data(), 300, 2), 0);
  EXPECT_EQ(Contents(out.get()), Cat({{0x2D, 0x00, 0x01, 0x01, 0x2C}, raw}));

  // Tag 20 needs the escape: 0xF8 0x14 then the count 2 as int8; keys use tag 0 and values tag 1,
  // and the 256-byte value switches to the long string form 0x17.
  VectorMap* m = VectorMap_new("string");
  Put(m, "b", "2");
  Put(m, "a", std::string(256, 'y'));  // insertion order, no sorting
  StreamPtr map_out = NewStream();
  ASSERT_EQ(OutputStream_writeMap(map_out.get(), m, 20), 0);
  EXPECT_EQ(Contents(map_out.get()),
            Cat({{0xF8, 0x14, 0x00, 0x02}, {0x06, 0x01, 'b'}, {0x16, 0x01, '2'}, {0x06, 0x01, 'a'},
                 {0x17, 0x00, 0x00, 0x01, 0x00}, Bytes(256, 'y')}));
  VectorMap_free(m);
}

// ---- reading ----

// Tags 0, 1 and 5 (three strings).
const Bytes kTags015 = {0x06, 0x01, 'a', 0x16, 0x01, 'b', 0x56, 0x01, 'c'};

// Each field of kTags015 is three bytes; looking for tag 3, the reader passes tags 0 and 1 and
// stops at the first higher tag without using it, so the buffer is untouched either way.
TEST(TlvRead, AbsentFieldsOptionalOrRequired) {
  for (bool required : {false, true}) {
    SCOPED_TRACE(required);
    StreamPtr in = Input(kTags015);
    ByteBuffer* b = ByteBuffer_new();
    Assign(b, "unchanged");
    const int rc = InputStream_readString(in.get(), b, 3, required);
    if (required) {
      EXPECT_EQ(rc, kCodecDecodeError);
      EXPECT_STREQ(in->last_error, "require field not exist, tag: 3");
    } else {
      EXPECT_EQ(rc, 0);
    }
    EXPECT_EQ(Str(b), "unchanged");
    EXPECT_EQ(in->cursor, 6u);  // before tag 5
    // Tag 5 is still there to read, because the search stopped just before it.
    ASSERT_EQ(InputStream_readString(in.get(), b, 5, true), 0);
    EXPECT_EQ(Str(b), "c");
    // The cursor never goes back: tag 1 is gone now.
    Assign(b, "unchanged");
    // Tag 1 now lies behind the cursor: an optional read succeeds and leaves the buffer, a
    // required one fails.
    EXPECT_EQ(InputStream_readString(in.get(), b, 1, false), 0);
    EXPECT_EQ(Str(b), "unchanged");
    EXPECT_EQ(InputStream_readString(in.get(), b, 1, true), kCodecDecodeError);
    ByteBuffer_free(b);
  }
}

// Each reader accepts its own type, every narrower one sign-extended, and the zero type; a wider
// type or a string is refused.
TEST(TlvRead, IntegerReadersAcceptNarrowerTypesSignExtended) {
  struct Case {
    Bytes bytes;
    int reader;  // 0 char, 1 short, 2 int32, 3 int64
    int rc;
    int64_t value;
    const char* error;
  } cases[] = {
      {{0x01, 0xFF, 0xFE}, 3, 0, -2, ""},                     // int16 into int64
      {{0x02, 0xFF, 0xFF, 0xFF, 0xFE}, 3, 0, -2, ""},         // int32 into int64
      {{0x01, 0x80, 0x00}, 2, 0, -32768, ""},
      {{0x00, 0x80}, 1, 0, -128, ""},
      {{0x0C}, 0, 0, 0, ""},                                  // zero type for every reader
      {{0x0C}, 3, 0, 0, ""},
      {{0x01, 0x00, 0x01}, 0, kCodecDecodeError, 0, "read 'Char' type mismatch, tag: 0, get type: 1."},
      {{0x02, 0, 0, 0, 1}, 1, kCodecDecodeError, 0, "read 'Short' type mismatch, tag: 0, get type: 2."},
      {{0x03, 0, 0, 0, 0, 0, 0, 0, 1}, 2, kCodecDecodeError, 0, "read 'Int32' type mismatch, tag: 0, get type: 3."},
      {{0x04, 0, 0, 0, 0}, 3, kCodecDecodeError, 0, "read 'Int64' type mismatch, tag: 0, get type: 4."},
      {{0x06, 0x00}, 2, kCodecDecodeError, 0, "read 'Int32' type mismatch, tag: 0, get type: 6."},
      {{0x02, 0x00, 0x01}, 2, kCodecDecodeError, 0, "buffer overflow when peekBuf, over 3."},
  };
  for (const Case& c : cases) {
    StreamPtr in = Input(c.bytes);
    int64_t value = 42;
    int rc = 0;
    switch (c.reader) {
      // On failure the sentinel is stored, so only a successful read sets value; the char reader
      // takes no required flag.
      case 0: { int8_t v = 42; rc = InputStream_readChar(in.get(), &v, 0); value = rc ? 42 : v; break; }
      case 1: { int16_t v = 42; rc = InputStream_readShort(in.get(), &v, 0, true); value = rc ? 42 : v; break; }
      case 2: { int32_t v = 42; rc = InputStream_readInt32(in.get(), &v, 0, true); value = rc ? 42 : v; break; }
      default: rc = InputStream_readInt64(in.get(), &value, 0, true); break;
    }
    EXPECT_EQ(rc, c.rc) << c.error;
    if (c.rc == 0) {
      EXPECT_EQ(value, c.value);
    }
    // last_error holds only the first 31 characters of the message, and stays empty after a
    // successful read.
    EXPECT_EQ(std::string(in->last_error), Cut(c.error));
  }
}

// Tags 0 to 14 each carry a different type, in rising order, then tag 15 with the escape and an
// int32 of 9.
TEST(TlvRead, SkipsLowerTagsOfEveryType) {
  // One field of each skippable type before the wanted tag 15.
  const Bytes bytes = Cat({
      {0x00, 0x01}, {0x11, 0, 1}, {0x22, 0, 0, 0, 1}, {0x33, 0, 0, 0, 0, 0, 0, 0, 1},
      {0x44, 0, 0, 0, 0}, {0x55, 0, 0, 0, 0, 0, 0, 0, 0},
      {0x66, 0x02, 'h', 'i'}, {0x77, 0, 0, 0, 1, 'x'},
      {0x88, 0x00, 0x01, 0x06, 0x01, 'k', 0x1A, 0x0C, 0x0B},  // map whose value is a struct
      {0x99, 0x00, 0x02, 0x0C, 0x06, 0x00},                   // list of two
      {0xAA, 0x0A, 0x0C, 0x0B, 0x16, 0x00, 0x0B},             // nested struct
      {0xBC}, {0xCD, 0x00, 0x00, 0x02, 0xEE, 0xFF},
      {0xF2, 0x0F, 0, 0, 0, 9},
  });
  StreamPtr in = Input(bytes);
  int32_t v = 0;
  ASSERT_EQ(InputStream_readInt32(in.get(), &v, 15, true), 0) << in->last_error;
  EXPECT_EQ(v, 9);
  // A cursor at the very end proves each skip used exactly its field's bytes.
  EXPECT_EQ(in->cursor, bytes.size());
}

// Each case is read by the reader matching the type in the low nibble of its first byte;
// 0x06400001 is 104857601, one past 100 MiB, and is refused before any read.
TEST(TlvRead, MalformedInputFailsCleanly) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"string past the end", {0x06, 0x05, 'a'}, "buffer overflow when peekBuf, over 3."},
      {"long string past the end", {0x07, 0x00, 0x00, 0x10, 0x00, 'a'}, "buffer overflow when peekBuf, over 6."},
      {"long string above 100 MiB", {0x07, 0x06, 0x40, 0x00, 0x01}, "invalid string size, tag: 0, size: 104857601"},
      {"head cut after 0xF0", {0xF6}, "require field not exist, tag: 0"},
      {"map of negative size", {0x08, 0x00, 0xFF}, "invalid map, tag: 0, size: -1"},
      {"list of negative size", {0x09, 0x00, 0xFE}, "invalid size, tag: 0, type: 9, size: -2"},
      {"map count claims more than there is", {0x08, 0x02, 0x7F, 0xFF, 0x06, 0x00, 0x16, 0x00},
       "buffer overflow when peekBuf, over 8."},
      {"simple list element head not type 0", {0x0D, 0x06, 0x00}, "type mismatch, tag: 0, type: 13, 6"},
      {"simple list of negative length", {0x0D, 0x00, 0x00, 0xFF}, "invalid size, tag: 0, type: 13, 0, size: -1"},
      {"simple list past the end", {0x0D, 0x00, 0x00, 0x09, 1, 2}, "buffer overflow when peekBuf, over 6."},
      {"struct without its end", {0x0A, 0x0C, 0x16, 0x00}, "buffer overflow when peekBuf, over 4."},
      {"string of the wrong type", {0x02, 0, 0, 0, 1}, "read 'string' type mismatch, tag: 0, get type: 2."},
      {"struct of the wrong type", {0x06, 0x00}, "read 'struct' type mismatch, tag: 0, get type: 6."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamPtr in = Input(c.bytes);
    int rc = 0;
    const uint8_t first_type = c.bytes[0] & 0x0F;
    ByteBuffer* b = ByteBuffer_new();
    VectorMap* m = VectorMap_new("string");
    StringVector* v = StringVector_new("x");
    ResponsePackage* p = ResponsePackage_new();
    // The struct-of-the-wrong-type case begins with a string head, so its name sends it to the
    // struct reader.
    if (std::string(c.what).find("struct of") == 0 || first_type == kTlvStructBegin)
      rc = InputStream_readStruct(in.get(), &p->head, 0);
    else if (first_type == kTlvMap)
      rc = InputStream_readMap(in.get(), m, 0, true);
    else if (first_type == kTlvList)
      rc = InputStream_readList(in.get(), v, 0);
    else if (first_type == kTlvSimpleList)
      rc = InputStream_readBytes(in.get(), b, 0);
    else
      rc = InputStream_readString(in.get(), b, 0, true);
    // Every malformed case gives kCodecDecodeError and the first 31 characters of the expected
    // message.
    EXPECT_EQ(rc, kCodecDecodeError);
    EXPECT_EQ(std::string(in->last_error), Cut(c.error));
    // Each object is freed on failure as well, so a partly filled one must still be releasable.
    ByteBuffer_free(b);
    VectorMap_free(m);
    StringVector_free(v);
    ResponsePackage_free(p);
  }
}

// Types 14 and 15 have no encoding, and a simple list whose element head is not 0x00 cannot be
// skipped.
TEST(TlvRead, InvalidTypesAndDeepNestingAreRefusedBySkipping) {
  struct Case {
    Bytes bytes;
    const char* error;
  } cases[] = {
      {{0x0E}, "skipField with invalid type, type value:14."},
      {{0x0F}, "skipField with invalid type, type value:15."},
      {{0x0D, 0x02, 0x00}, "skipField with invalid type, type value: 13, 2."},
  };
  for (const Case& c : cases) {
    StreamPtr in = Input(c.bytes);
    uint8_t type = 0;
    uint32_t tag = 0, size = 0;
    ASSERT_EQ(InputStream_peekBuf(in.get(), &type, &tag, &size), 0);
    // peekBuf leaves the cursor where it was, so it is moved past the head by hand; size is the
    // head's length, not the field's.
    in->cursor += size;
    EXPECT_EQ(InputStream_skipField(in.get(), type), kCodecDecodeError);
    EXPECT_EQ(std::string(in->last_error), Cut(c.error));
  }
  // 1000 nested lists: refused, not followed down the stack.
  Bytes deep;
  // Each 0x09 0x00 0x01 opens a list of one element, so the lists nest 1000 deep.
  for (int i = 0; i < 1000; ++i) deep.insert(deep.end(), {0x09, 0x00, 0x01});
  // The innermost element is a zero-type int8.
  deep.push_back(0x0C);
  // Reaching tag 1 would need the whole nesting skipped, which the reader refuses.
  StreamPtr in = Input(Cat({deep, {0x16, 0x00}}));
  ByteBuffer* b = ByteBuffer_new();
  EXPECT_EQ(InputStream_readString(in.get(), b, 1, true), kCodecDecodeError);
  // Five thousand struct-begin bytes each open a struct inside the one before.
  StreamPtr structs = Input(Bytes(5000, 0x0A));
  uint8_t type = 0;
  // The first byte is a struct head at tag 0, so the search stops there.
  EXPECT_EQ(InputStream_skipToTag(structs.get(), 0, &type), 0);
  EXPECT_EQ(InputStream_skipStruct(structs.get()), kCodecDecodeError);
  EXPECT_STREQ(structs->last_error, "nesting too deep");
  ByteBuffer_free(b);
}

// Head 0xF6 0x14 is type 6 with the escaped tag 20; size is 2 because the head takes two bytes.
TEST(TlvRead, PeekHelpers) {
  StreamPtr in = Input({0xF6, 0x14, 0x02, 'h', 'i'});
  uint8_t type = 0;
  uint32_t tag = 0, size = 0;
  ASSERT_EQ(InputStream_peekBuf(in.get(), &type, &tag, &size), 0);
  EXPECT_EQ(type, kTlvString1);
  EXPECT_EQ(tag, 20u);
  EXPECT_EQ(size, 2u);
  // Peeking leaves the cursor at 0.
  EXPECT_EQ(in->cursor, 0u);
  char two[2];
  // With the cursor at 0, offset 3 is where the text 'hi' begins.
  ASSERT_EQ(InputStream_peekBytes(in.get(), 3, 2, two), 0);
  EXPECT_EQ(std::string(two, 2), "hi");
  // Offset 4 plus two bytes runs past the five-byte input.
  EXPECT_EQ(InputStream_peekBytes(in.get(), 4, 2, two), kCodecDecodeError);
  EXPECT_EQ(std::string(in->last_error), Cut("buffer overflow when peekBuf, over 5."));
}

// ---- the answer body ----

Bytes EncodeStruct(PackageHead* head) {
  // The struct is encoded as an element with tag 0, which is how the body map's detail value
  // carries it.
  StreamPtr out = NewStream();
  EXPECT_EQ(OutputStream_writeStruct(out.get(), head, 0), 0);
  return Contents(out.get());
}

// A ResponseBodyPacket: 4-byte length, then its fields, with a body map
// {"detail": <ResponsePackage struct>} at tag 7 unless detail is empty.
Bytes BodyPacket(const Bytes& detail, const std::string& detail_key = "detail") {
  // The map is built by hand: map head at tag 0, count 1 at tag 0, the key at tag 0, and the value
  // as a simple list at tag 1 holding the struct bytes.
  StreamPtr map = NewStream();
  OutputStream_writeHead(map.get(), kTlvMap, 0);
  OutputStream_writeInt32(map.get(), 1, 0);
  OutputStream_writeString(map.get(), detail_key.data(), static_cast<int32_t>(detail_key.size()), 0);
  OutputStream_writeBytes(map.get(), detail.data(), static_cast<int32_t>(detail.size()), 1);
  StreamPtr out = NewStream();
  // value_1 is 3 at tag 1; tags 4 to 6 carry zero and two empty strings; the map bytes go at tag 7
  // as a simple list.
  OutputStream_writeShort(out.get(), 3, 1);
  OutputStream_writeInt32(out.get(), 0, 4);
  OutputStream_writeString(out.get(), "", 0, 5);
  OutputStream_writeString(out.get(), "", 0, 6);
  const Bytes body = Contents(map.get());
  OutputStream_writeBytes(out.get(), body.data(), static_cast<int32_t>(body.size()), 7);
  // Four zero bytes as the length field come ahead of the fields.
  return Cat({{0, 0, 0, 0}, Contents(out.get())});
}

TEST(TlvResponseBody, DetailIsFoundAndRead) {
  ResponsePackage* verdict = ResponsePackage_new();
  // -1 makes the detail's result an int8 field, not the zero type.
  verdict->result = -1;
  const Bytes detail = EncodeStruct(&verdict->head);
  ResponsePackage_free(verdict);

  const Bytes packet = BodyPacket(detail);
  ResponseBodyPacket* body = ResponseBodyPacket_new();
  ASSERT_EQ(ResponseBodyPacket_decode(body, packet.data(), static_cast<int32_t>(packet.size())), 0);
  EXPECT_EQ(body->value_1, 3);
  const uint8_t* found = nullptr;
  int32_t found_length = 0;
  // findDetail hands back the value stored under "detail", which equals the encoded struct.
  ASSERT_EQ(VectorMap_findDetail(body->body_map, &found, &found_length), 0);
  EXPECT_EQ(Bytes(found, found + found_length), detail);
  ResponseBodyPacket_free(body);

  ResponseBodyPacket* other = ResponseBodyPacket_new();
  const Bytes no_detail = BodyPacket(detail, "details");
  ASSERT_EQ(ResponseBodyPacket_decode(other, no_detail.data(), static_cast<int32_t>(no_detail.size())), 0);
  // The key "details" is not "detail", so findDetail finds nothing and returns -1.
  EXPECT_EQ(VectorMap_findDetail(other->body_map, &found, &found_length), -1);
  // Three bytes are fewer than the four-byte length field, so decoding fails.
  EXPECT_EQ(ResponseBodyPacket_decode(other, no_detail.data(), 3), kCodecDecodeError);
  ResponseBodyPacket_free(other);
  // A null map gives -1 as well.
  EXPECT_EQ(VectorMap_findDetail(nullptr, &found, &found_length), -1);
}

// ---- allocation failures ----

// A heap that fails every allocation after the first `budget`, and counts
// what is still held.
struct FailingHeap {
  // Allocations still allowed; every call decrements it, failed ones included.
  static inline int budget = 0;
  // Blocks handed out and not yet released; a test expects 0 at its end.
  static inline int live = 0;
  // The largest size any successful call was asked for.
  static inline size_t largest = 0;
  static void* Alloc(size_t n) {
    if (budget-- <= 0) return nullptr;
    largest = std::max(largest, n);
    ++live;
    return std::malloc(n);
  }
  static void* Resize(void* p, size_t n) {
    if (budget-- <= 0) return nullptr;
    largest = std::max(largest, n);
    // A resize of null makes a new block and is counted as one; a refused resize returns null and
    // leaves p and live as they were.
    if (!p) ++live;
    return std::realloc(p, n);
  }
  static void Release(void* p) {
    --live;
    std::free(p);
  }
};

// The fixture puts FailingHeap under the codec, with a budget large enough that nothing fails
// until a test lowers it, and restores the saved hooks after the test.
class TlvHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = CodecHeapHooks();
    CodecHeapHooks() = {FailingHeap::Alloc, FailingHeap::Resize, FailingHeap::Release};
    FailingHeap::live = 0;
    FailingHeap::largest = 0;
    FailingHeap::budget = 1 << 30;
  }
  void TearDown() override { CodecHeapHooks() = saved_; }
  CodecHeap saved_{};
};

TEST_F(TlvHeapTest, ConstructorsFreeWhatTheyMadeWhenAnAllocationFails) {
  // Each budget makes construction fail at a later allocation; the budget is shared by the six
  // constructors, so once it runs out the rest fail at their first allocation.
  for (int budget = 0; budget < 40; ++budget) {
    FailingHeap::budget = budget;
    EventRecord_free(EventRecord_new());
    RequestPackage_free(RequestPackage_new());
    ResponsePackage_free(ResponsePackage_new());
    SocketRequestPackage_free(SocketRequestPackage_new());
    SocketResponsePackage_free(SocketResponsePackage_new());
    ResponseBodyPacket_free(ResponseBodyPacket_new());
    // Whatever a constructor made before its failure must have been released by the time its free
    // returns.
    ASSERT_EQ(FailingHeap::live, 0) << "budget " << budget;
  }
}

// The stream and its first string are made under the large budget, then growing it for 1000 bytes
// fails.
TEST_F(TlvHeapTest, FailedWritesReturnMinus5AndKeepTheStream) {
  Stream* out = OutputStream_new();
  ASSERT_EQ(OutputStream_writeString(out, "abc", 3, 0), 0);
  const Bytes before = Contents(out);
  FailingHeap::budget = 0;
  const std::string big(1000, 'z');
  EXPECT_EQ(OutputStream_writeString(out, big.data(), 1000, 1), kCodecNoMemory);
  EXPECT_EQ(OutputStream_writeBytes(out, big.data(), 1000, 1), kCodecNoMemory);
  // A refused write leaves the earlier bytes exactly as they were.
  EXPECT_EQ(Contents(out), before);
  FailingHeap::budget = 1 << 30;
  OutputStream_free(out);
  // live back at 0 means the stream released every block it took.
  EXPECT_EQ(FailingHeap::live, 0);
}

TEST_F(TlvHeapTest, HugeClaimedLengthsAllocateNothingBig) {
  // The first claim is over the 100 MiB limit, the second under it but longer than the input, the
  // third a simple list claiming about 2 GiB.
  const Bytes claims[] = {
      {0x07, 0x06, 0x40, 0x00, 0x01},          // 104,857,601-byte string
      {0x07, 0x06, 0x3F, 0xFF, 0xFF, 'a'},     // under the limit, but not there
      {0x0D, 0x00, 0x02, 0x7F, 0xFF, 0xFF, 0xFF},  // 2 GiB simple list
  };
  for (const Bytes& claim : claims) {
    Stream* in = InputStream_new();
    ASSERT_EQ(InputStream_setBuffer(in, claim.data(), static_cast<int32_t>(claim.size())), 0);
    ByteBuffer* b = ByteBuffer_new();
    // The reader is picked by the type in the low nibble of the first byte.
    const int rc = (claim[0] & 0x0F) == kTlvSimpleList ? InputStream_readBytes(in, b, 0)
                                                       : InputStream_readString(in, b, 0, true);
    EXPECT_EQ(rc, kCodecDecodeError);
    // Each claimed length is refused before anything near its size is requested from the heap.
    EXPECT_LT(FailingHeap::largest, 4096u);
    ByteBuffer_free(b);
    InputStream_free(in);
  }
}

}  // namespace
