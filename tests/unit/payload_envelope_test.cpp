// The analytics payload envelope: escaping and time rules, padding, the
// frame, the session key wrapped for the report host (and its absence), a
// packed event opened again with the host's private key, and answers opened
// down to their verdict.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "report/payload_envelope.h"
#include "support/prefix_fixture.h"
#include "support/vireon_answer.h"

namespace {

using namespace Vireon;

// Lets unique_ptr free the generated key with EVP_PKEY_free, including when reset replaces it.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Writes the public half as PEM into a memory BIO and copies the text out before freeing the BIO
// that owns it.
std::string PublicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// Base64-decodes, then RSA PKCS#1 v1.5 decrypts with the host's private key; any failure gives an
// empty string.
std::string RsaDecryptBase64(EVP_PKEY* key, const std::string& base64) {
  std::string raw(base64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(base64.data()),
                          static_cast<int>(base64.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the bytes that "=" padding stands for.
  size_t pad = 0;
  while (pad < 2 && pad < base64.size() && base64[base64.size() - 1 - pad] == '=') ++pad;
  // For 172 characters ending in one "=", EVP_DecodeBlock reports 43 × 3 = 129 bytes; dropping 1
  // leaves the 128-byte ciphertext.
  raw.resize(static_cast<size_t>(n) - pad);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  // 512 bytes holds the output for keys up to 4096 bits; EVP_PKEY_decrypt lowers out_length to the
  // real size.
  size_t out_length = 512;
  std::string out(out_length, '\0');
  const int rc = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &out_length,
                                  reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  EVP_PKEY_CTX_free(ctx);
  if (rc != 1) return {};
  out.resize(out_length);
  return out;
}

// Copies by length, so embedded NUL bytes are kept.
std::string Str(const ByteBuffer* b) { return std::string(reinterpret_cast<char*>(b->data), b->length); }

// Each test begins and ends with no cached session key and no host key named in the environment,
// so no key carries over to the next test.
class EnvelopeTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    ResetSessionKeyForTesting();
  }
  void TearDown() override {
    unsetenv("PELORIS_REPORT_PUBLIC_KEY");
    ResetSessionKeyForTesting();
    PrefixTest::TearDown();
  }

  // Makes an RSA key pair of `bits` and sets its public half as the report
  // host's key.
  EVP_PKEY* UseHostKey(int bits = 1024) {
    // The envelope sees the key only as a PEM file named by PELORIS_REPORT_PUBLIC_KEY; reset frees
    // any earlier key.
    host_key_.reset(EVP_RSA_gen(bits));
    const std::string path = scratch() + "/host_public.pem";
    testing_support::WriteFileText(path, PublicPem(host_key_.get()));
    setenv("PELORIS_REPORT_PUBLIC_KEY", path.c_str(), 1);
    return host_key_.get();
  }

  PkeyPtr host_key_;
};

// '=', '&', '|' and '+' become percent escapes, CR and LF become spaces, the text ends at the
// first NUL, and a bare '%' stays.
TEST(EnvelopeRules, EscapeParamValue) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a=b&c|d+e\n", "a%3Db%26c%7Cd%2Be "},
      {"\r\n", "  "},
      {"plain text", "plain text"},
      {std::string("cut\0here", 8), "cut"},
      {"", ""},
      {"%", "%"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeParamValue(c.in), c.out) << c.in;
}

// Leading spaces and a sign are accepted and reading stops at the first non-digit. No digits, an
// empty value, a value past int64 or no key all give the current time in milliseconds.
TEST(EnvelopeRules, ParseEventTime) {
  struct Case {
    const char* text;  // nullptr: no "event_time"
    int64_t want;      // -999: the current time
  } cases[] = {
      {"1700000000123", 1700000000123}, {"  -5", -5}, {"+7", 7}, {"12abc", 12},
      {"abc", -999}, {"", -999}, {"99999999999999999999", -999}, {nullptr, -999},
  };
  for (const Case& c : cases) {
    EventParams params{{"other", "1"}};
    if (c.text) params["event_time"] = c.text;
    const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const int64_t got = ParseEventTime(params);
    // The current time can only be bounded: not before the clock read taken first, and within five
    // seconds of it.
    if (c.want == -999) {
      EXPECT_GE(got, before) << (c.text ? c.text : "(none)");
      EXPECT_LT(got, before + 5000);
    } else {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

// Padding always adds 1 to 16 bytes, each equal to the count. A 1-byte input gets fifteen 15s, a
// 15-byte input one 1, and 0 or 16 bytes a full block of sixteen 16s.
TEST(EnvelopeRules, Pkcs7PaddingAndBase64) {
  struct Case {
    size_t length;
    size_t pad;
  } cases[] = {{0, 16}, {1, 15}, {15, 1}, {16, 16}, {32, 16}, {33, 15}};
  for (const Case& c : cases) {
    const std::string padded = Pkcs7Pad(std::string(c.length, 'x'));
    ASSERT_EQ(padded.size(), c.length + c.pad);
    for (size_t i = c.length; i < padded.size(); ++i)
      EXPECT_EQ(static_cast<uint8_t>(padded[i]), c.pad);
  }
  EXPECT_EQ(Base64Encode("", 0), "");
  EXPECT_EQ(Base64Encode("f", 1), "Zg==");
  EXPECT_EQ(Base64Encode("fo", 2), "Zm8=");
  EXPECT_EQ(Base64Encode("foo", 3), "Zm9v");
  // 0xFB 0xFF checks that the standard alphabet's '+' and '/' are used.
  EXPECT_EQ(Base64Encode("\xfb\xff", 2), "+/8=");
}

TEST(EnvelopeRules, FrameCountsItsOwnLengthAndTerminator) {
  SocketRequestPackage* p = SocketRequestPackage_new();
  // Empty map (2 bytes) + simple-list head, element head, 2-byte length
  // field (5 bytes) + 293 bytes of body = 300 bytes of package.
  const std::string body(293, 'b');
  ByteBuffer_assign(p->body, body.data(), 293);
  std::string frame;
  ASSERT_TRUE(EncodeAndFrame(p, &frame));
  // The frame is the package with 2 length bytes in front and "\r\n" behind, 300 + 4 = 304. The
  // length counts itself and the terminator: 304 is 0x0130.
  ASSERT_EQ(frame.size(), 304u);
  EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0x01);
  EXPECT_EQ(static_cast<uint8_t>(frame[1]), 0x30);
  EXPECT_EQ(frame.substr(302), "\r\n");

  // The largest package that fits, and one byte more.
  for (int32_t extra : {0, 1}) {
    // With 4 bytes of framing, 65531 bytes of package make a 65535-byte frame, the most two bytes
    // can state, read as 0xFFFF. One byte more must fail and leave the output untouched.
    const int32_t n = 65531 - 2 - 7 + extra;  // map 2, head+element+int32 length 7
    const std::string big(static_cast<size_t>(n), 'b');
    ByteBuffer_assign(p->body, big.data(), n);
    std::string f = "unchanged";
    EXPECT_EQ(EncodeAndFrame(p, &f), extra == 0) << extra;
    if (extra == 0) {
      EXPECT_EQ(static_cast<uint8_t>(f[0]), 0xFF);
      EXPECT_EQ(static_cast<uint8_t>(f[1]), 0xFF);
    } else {
      EXPECT_EQ(f, "unchanged");
    }
  }
  SocketRequestPackage_free(p);
}

TEST(EnvelopeRules, GzipRoundTripCapAndTrailingBytes) {
  const std::string text(100000, 'a');
  std::string gz, back;
  ASSERT_TRUE(GzipCompress(text.data(), text.size(), &gz));
  // 0x1F 0x8B is the gzip magic, so the output is a gzip member.
  EXPECT_EQ(static_cast<uint8_t>(gz[0]), 0x1F);
  EXPECT_EQ(static_cast<uint8_t>(gz[1]), 0x8B);
  ASSERT_TRUE(GzipDecompress(gz.data(), gz.size(), 1 << 20, &back));
  EXPECT_EQ(back, text);
  // Padding after the member is ignored.
  const std::string padded = Pkcs7Pad(gz);
  ASSERT_TRUE(GzipDecompress(padded.data(), padded.size(), 1 << 20, &back));
  EXPECT_EQ(back, text);
  // A stream cut short yields what came out so far.
  ASSERT_TRUE(GzipDecompress(gz.data(), gz.size() / 2, 1 << 20, &back));
  EXPECT_LE(back.size(), text.size());
  // Past the cap, and garbage, fail.
  EXPECT_FALSE(GzipDecompress(gz.data(), gz.size(), 50000, &back));
  EXPECT_FALSE(GzipDecompress("not gzip at all", 15, 1 << 20, &back));
}

// With no host key, no session key exists and packing fails without touching the output.
TEST_F(EnvelopeTest, NoPublicKeyMeansNoSessionKeyUntilOneIsSet) {
  std::string payload = "unchanged";
  EXPECT_EQ(GetSessionKey(), nullptr);
  EXPECT_FALSE(PackEventPayload("dt_imp", {{"a", "1"}}, "APPKEY", &payload));
  EXPECT_EQ(payload, "unchanged");

  // A key whose wrapped form is not 172 characters is not used.
  UseHostKey(2048);
  // A 2048-bit key wraps to 256 bytes, 344 base64 characters, so it is not used.
  EXPECT_EQ(GetSessionKey(), nullptr);

  // Once a usable key is set, the next packing makes the session key.
  UseHostKey(1024);
  // Packing makes the session key, then it is cached: later calls return the same pointer.
  EXPECT_TRUE(PackEventPayload("dt_imp", {{"a", "1"}}, "APPKEY", &payload));
  const SessionKey* key = GetSessionKey();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(GetSessionKey(), key);
  // An empty event code is refused even with a key in place.
  EXPECT_FALSE(PackEventPayload("", {{"a", "1"}}, "APPKEY", &payload));
}

TEST_F(EnvelopeTest, PackedEventOpensWithTheHostsPrivateKey) {
  // Opens the packed payload layer by layer as the report host would and checks each layer against
  // what was packed.
  EVP_PKEY* host = UseHostKey();
  std::string payload;
  const EventParams params{{"event_time", "1700000000123"}, {"x", "a=b&c"}, {"log_id", "L1"}};
  ASSERT_TRUE(PackEventPayload("dt_imp", params, "APPKEY", &payload));

  // Frame.
  ASSERT_GE(payload.size(), 4u);
  // The first two bytes, big-endian, give the length of the whole payload.
  const size_t framed = static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
  EXPECT_EQ(framed, payload.size());
  EXPECT_EQ(payload.substr(payload.size() - 2), "\r\n");

  // Outer package: the header entries in order, then the body.
  Stream* in = InputStream_new();
  // Skips the 2 length bytes and the "\r\n", hence size minus 4.
  ASSERT_EQ(InputStream_setBuffer(in, payload.data() + 2, static_cast<int32_t>(payload.size() - 4)), 0);
  SocketRequestPackage* outer = SocketRequestPackage_new();
  ASSERT_EQ(SocketRequestPackage_read(outer, in), 0) << in->last_error;
  const char* keys[] = {"sdk_platform", "encr_type", "version", "cmd", "vyr_key", "fyr_version", "TYPE_COMPRESS"};
  // nullptr marks vyr_key, whose value is the wrapped session key, checked below by unwrapping it.
  const char* values[] = {"2", "rsapost", "v2", "request_v2", nullptr, "3.0", "2"};
  ASSERT_EQ(VectorMap_size(outer->headers), 7);
  std::string wrapped;
  for (int i = 0; i < 7; ++i) {
    const uint8_t *k = nullptr, *v = nullptr;
    int32_t kn = 0, vn = 0;
    StringVector_get(outer->headers->keys, i, &k, &kn);
    StringVector_get(outer->headers->values, i, &v, &vn);
    // A read string map holds whole encoded fields: head, length, text.
    const std::string key(reinterpret_cast<const char*>(k) + 2, kn - 2);
    const std::string value(reinterpret_cast<const char*>(v) + 2, vn - 2);
    EXPECT_EQ(key, keys[i]);
    if (values[i]) {
      EXPECT_EQ(value, values[i]) << keys[i];
    } else {
      wrapped = value;
    }
  }
  // A 1024-bit key gives 128 bytes of ciphertext, 172 characters of base64.
  ASSERT_EQ(wrapped.size(), 172u);
  const std::string session = RsaDecryptBase64(host, wrapped);
  ASSERT_EQ(session.size(), 16u);
  // The key is 16 characters of digits and uppercase A to F, passed as is to AES-128 below.
  for (char c : session) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << session;
  EXPECT_STREQ(GetSessionKey()->key, session.c_str());

  // Body: AES-128-CBC under the unwrapped key, then gzip.
  ASSERT_EQ(outer->body->length % 16, 0u);
  std::string padded, plain;
  ASSERT_TRUE(Aes128CbcDecrypt(outer->body->data, outer->body->length, session.c_str(), &padded));
  // The body must be whole 16-byte blocks. Its last decrypted byte gives the PKCS#7 pad length, 1
  // to 16, stripped before gunzip.
  const size_t pad = static_cast<uint8_t>(padded.back());
  ASSERT_TRUE(pad >= 1 && pad <= 16);
  padded.resize(padded.size() - pad);
  ASSERT_TRUE(GzipDecompress(padded.data(), padded.size(), 1 << 20, &plain));

  // The plain text is the inner request: version 2, the given app key, a fixed SDK version and
  // platform, and one encoded event.
  RequestPackage* request = RequestPackage_new();
  ASSERT_EQ(InputStream_setBuffer(in, plain.data(), static_cast<int32_t>(plain.size())), 0);
  ASSERT_EQ(RequestPackage_read(request, in), 0) << in->last_error;
  EXPECT_EQ(request->version, 2);
  EXPECT_EQ(Str(request->app_key), "APPKEY");
  EXPECT_EQ(Str(request->sdk_version), "1.1.2.3");
  EXPECT_EQ(Str(request->platform), "win");
  ASSERT_EQ(request->events->count, 1);
  const uint8_t* element = nullptr;
  int32_t element_length = 0;
  StringVector_get(request->events, 0, &element, &element_length);
  EventRecord* event = EventRecord_new();
  ASSERT_EQ(InputStream_setBuffer(in, element, element_length), 0);
  ASSERT_EQ(InputStream_readStruct(in, &event->head, 0), 0) << in->last_error;
  EXPECT_EQ(Str(event->event_code), "dt_imp");
  EXPECT_EQ(event->event_time, 1700000000123);
  // Keys sort as event_time, log_id, x, so index 2 is x, whose value arrives escaped: a=b&c
  // becomes a%3Db%26c.
  ASSERT_EQ(VectorMap_size(event->params), 3);  // in key order
  const uint8_t* v = nullptr;
  int32_t vn = 0;
  StringVector_get(event->params->values, 2, &v, &vn);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v) + 2, vn - 2), "a%3Db%26c");

  EventRecord_free(event);
  RequestPackage_free(request);
  SocketRequestPackage_free(outer);
  InputStream_free(in);
}

using testing_support::MakeVireonAnswer;

// Answers built with the current session key decode to their result. A missing detail entry, a
// body that will not decompress, or bytes that are no answer decode to nothing.
TEST_F(EnvelopeTest, AnswersOpenToTheirVerdictOrToNothing) {
  UseHostKey();
  const SessionKey* key = GetSessionKey();
  ASSERT_NE(key, nullptr);
  struct Case {
    const char* what;
    std::string answer;
    bool decodes;
    int32_t result;
  } cases[] = {
      {"accepted", MakeVireonAnswer(*key, 0), true, 0},
      {"refused", MakeVireonAnswer(*key, -1), true, -1},
      {"no detail entry", MakeVireonAnswer(*key, 0, "other"), false, 0},
      {"body that does not decompress", MakeVireonAnswer(*key, 0, "detail", true), false, 0},
      {"fewer than 4 bytes", "ab", false, 0},
      {"garbage", std::string(64, '\x5A'), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketResponsePackage* outer = DecodeSocketResponsePackage(c.answer.data(), c.answer.size());
    // The outer decode yields an object even for 2 bytes or garbage; only the inner decode must
    // refuse them.
    ASSERT_NE(outer, nullptr);
    ResponsePackage* verdict = DecodeResponsePackage(outer->body);
    EXPECT_EQ(verdict != nullptr, c.decodes);
    if (verdict) {
      EXPECT_EQ(verdict->result, c.result);
    }
    ResponsePackage_free(verdict);
    SocketResponsePackage_free(outer);
  }
  // A body that is not whole blocks cannot be decrypted.
  ByteBuffer* odd = ByteBuffer_new();
  // 17 bytes is not a whole number of 16-byte blocks.
  ByteBuffer_assign(odd, "0123456789abcdefX", 17);
  EXPECT_EQ(DecodeResponsePackage(odd), nullptr);
  ByteBuffer_free(odd);
}

}  // namespace
