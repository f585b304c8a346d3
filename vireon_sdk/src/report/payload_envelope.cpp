/*
 * Turns an event into the encrypted frame that is sent out, and opens the answers.
 * PackEventPayload runs the outgoing path. BuildEventRequestPackage serializes the event into a
 * RequestPackage and EncodeRequestPackage encodes it. CompressAndEncrypt then gzips, pads and
 * AES-encrypts the bytes. BuildSocketRequestPackage wraps the cipher with fixed headers and the
 * RSA-wrapped session key, and EncodeAndFrame adds a length prefix and trailer. Answers go back
 * through DecodeSocketResponsePackage and DecodeResponsePackage. Both directions share one
 * process-wide session key, made lazily under a mutex by GetSessionKey.
 */
#include "report/payload_envelope.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/settings.h"

namespace Vireon {
namespace {

// Size of the output piece that gzip compression and decompression fill on each round.
constexpr size_t kGzipPiece = 16 * 1024;
constexpr char kSdkVersion[] = "1.1.2.3";

// The header entries of every request, in wire order; vyr_key is filled in.
constexpr const char* kHeaderEntries[][2] = {
    {"sdk_platform", "2"}, {"encr_type", "rsapost"}, {"version", "v2"},
    {"cmd", "request_v2"}, {"vyr_key", nullptr},      {"fyr_version", "3.0"},
    {"TYPE_COMPRESS", "2"},
};

// Deleters that let std::unique_ptr release codec and OpenSSL objects with their own free
// functions, so every early return below frees them.
struct StreamFree {
  void operator()(Stream* s) const { OutputStream_free(s); }
};
struct EventRecordFree {
  void operator()(EventRecord* r) const { EventRecord_free(r); }
};
struct RequestPackageFree {
  void operator()(RequestPackage* p) const { RequestPackage_free(p); }
};
struct SocketRequestFree {
  void operator()(SocketRequestPackage* p) const { SocketRequestPackage_free(p); }
};
struct ResponseBodyFree {
  void operator()(ResponseBodyPacket* p) const { ResponseBodyPacket_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

using StreamPtr = std::unique_ptr<Stream, StreamFree>;

// Sizes above INT32_MAX become -1 instead of being truncated to a wrong count for the codec's
// 32-bit lengths.
int32_t Len(size_t n) { return n > INT32_MAX ? -1 : static_cast<int32_t>(n); }

int AssignText(ByteBuffer* buffer, std::string_view text) {
  return ByteBuffer_assign(buffer, text.data(), Len(text.size()));
}

std::string StreamBytes(const Stream* s) {
  return std::string(reinterpret_cast<const char*>(OutputStream_data(s)), OutputStream_length(s));
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool AesCbc(bool encrypt, const void* in, size_t length, const char* key_text, std::string* out) {
  // Padding is turned off below, so the input must be whole 16-byte blocks; Pkcs7Pad provides that
  // when encrypting. EVP takes an int length, hence the INT32_MAX bound.
  if (length % 16 != 0 || length > INT32_MAX) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  const auto* key = reinterpret_cast<const unsigned char*>(key_text);
  // The first 16 bytes of key_text serve as both the AES-128 key and the IV.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, key, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return false;
  // The 16 spare bytes leave room for whatever CipherFinal writes. With padding off, n + tail
  // equals length, and the resize trims the result to it.
  std::string result(length + 16, '\0');
  int n = 0, tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(result.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &n, static_cast<const unsigned char*>(in),
                       static_cast<int>(length)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + n, &tail) != 1)
    return false;
  result.resize(static_cast<size_t>(n + tail));
  *out = std::move(result);
  return true;
}

std::mutex g_key_mutex;
SessionKey g_key;
bool g_key_made = false;

}  // namespace

// ---- session key ----

std::string Base64Encode(const void* bytes, size_t length) {
  // EVP_EncodeBlock writes 4 characters per started group of 3 bytes, plus a NUL. So 3 bytes need
  // 5 places and 4 bytes need 9, and the resize drops the NUL.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                static_cast<const unsigned char*>(bytes), static_cast<int>(length));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string RsaEncryptPublic(std::string_view public_key_pem, std::string_view text) {
  // Returns an empty text on any failure, which GenerateSessionKey rejects through its length
  // check.
  if (public_key_pem.empty() || public_key_pem.size() > INT32_MAX) return {};
  BIO* bio = BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size()));
  if (!bio) return {};
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return {};
  std::string result;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t out_length = 0;
  // EVP_PKEY_encrypt is called twice: first with a null output to learn the cipher size, then to
  // encrypt into a buffer of that size. The padding is PKCS#1 v1.5.
  if (ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_encrypt(ctx, nullptr, &out_length,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1) {
    std::string cipher(out_length, '\0');
    if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &out_length,
                         reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1)
      result = Base64Encode(cipher.data(), out_length);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return result;
}

bool GenerateSessionKey(SessionKey* key) {
  unsigned char random[8];
  if (RAND_bytes(random, sizeof(random)) != 1) return false;
  char text[17];
  // The 8 random bytes become 16 upper-case hex characters plus a NUL, hence 17 places. These
  // characters themselves are the AES key that AesCbc uses.
  std::snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X%02X%02X", random[0], random[1],
                random[2], random[3], random[4], random[5], random[6], random[7]);
  const std::string wrapped =
      RsaEncryptPublic(platform::GetSetting(platform::Setting::kReportPublicKey), text);
  // Any other length, including the empty text of a failed encryption, rejects the key.
  if (wrapped.size() != kWrappedKeyLength) return false;
  std::memcpy(key->key, text, sizeof(key->key));
  // Copying kWrappedKeyLength + 1 bytes takes the terminating NUL of c_str() too, so
  // BuildSocketRequestPackage can read wrapped_key with strlen.
  std::memcpy(key->wrapped_key, wrapped.c_str(), kWrappedKeyLength + 1);
  return true;
}

const SessionKey* GetSessionKey() {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  // A failed attempt leaves g_key_made false, so the next call tries again. Once the key is made,
  // every call returns the same key.
  if (!g_key_made) g_key_made = GenerateSessionKey(&g_key);
  return g_key_made ? &g_key : nullptr;
}

void ResetSessionKeyForTesting() {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  // Only clears the flag; the next GetSessionKey makes a new key into the same g_key.
  g_key_made = false;
}

// ---- event record and request package ----

int64_t ParseEventTime(const EventParams& params) {
  const auto it = params.find("event_time");
  // A missing, digitless or out-of-range event_time falls back to the current time in
  // milliseconds. Text after the digits is ignored, so "123abc" gives 123.
  if (it == params.end()) return NowMs();
  const char* text = it->second.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE) return NowMs();
  return value;
}

std::string EscapeParamValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\0': return out;
      case '\r': case '\n': out += ' '; break;
      // The separators are percent-encoded, so "a=b|c" becomes "a%3Db%7Cc"; CR and LF become
      // spaces above.
      case '&': out += "%26"; break;
      case '+': out += "%2B"; break;
      case '=': out += "%3D"; break;
      case '|': out += "%7C"; break;
      default: out += c; break;
    }
  }
  return out;
}

int FillRequestPackage(RequestPackage* package, const std::string& app_key) {
  package->version = 2;
  if (int rc = AssignText(package->app_key, app_key); rc != kCodecOk) return rc;
  if (int rc = AssignText(package->sdk_version, kSdkVersion); rc != kCodecOk) return rc;
  return AssignText(package->platform, "win");
}

RequestPackage* BuildEventRequestPackage(const std::string& event_code, const EventParams& params,
                                         const std::string& app_key) {
  std::unique_ptr<EventRecord, EventRecordFree> record(EventRecord_new());
  StreamPtr element(OutputStream_new());
  if (!record || !element) return nullptr;
  if (AssignText(record->event_code, event_code) != kCodecOk) return nullptr;
  record->event_time = ParseEventTime(params);
  // Every parameter goes into the record, event_time included. Only the values are escaped; the
  // keys are stored as given.
  for (const auto& [key, value] : params) {
    const std::string escaped = EscapeParamValue(value);
    if (VectorMap_put(record->params, key.data(), Len(key.size()), escaped.data(),
                      Len(escaped.size())) != kCodecOk)
      return nullptr;
  }
  // The record is serialized on its own with tag 0 and added to the package as one event's bytes.
  if (OutputStream_writeStruct(element.get(), &record->head, 0) != kCodecOk) return nullptr;
  std::unique_ptr<RequestPackage, RequestPackageFree> package(RequestPackage_new());
  if (!package || FillRequestPackage(package.get(), app_key) != kCodecOk ||
      StringVector_push(package->events, OutputStream_data(element.get()),
                        Len(OutputStream_length(element.get()))) != kCodecOk)
    return nullptr;
  // The caller owns the returned package and frees it with RequestPackage_free. Any failure
  // returns nullptr, and the unique_ptrs free the partial objects.
  return package.release();
}

bool EncodeRequestPackage(const RequestPackage* package, std::string* encoded) {
  StreamPtr out(OutputStream_new());
  if (!out || package->head.write(package, out.get()) != kCodecOk) return false;
  *encoded = StreamBytes(out.get());
  return true;
}

// ---- compression and encryption ----

bool GzipCompress(const void* bytes, size_t length, std::string* out) {
  // avail_in is a uInt, so longer input cannot be handed to zlib in one call.
  if (length > UINT32_MAX) return false;
  z_stream z{};
  // windowBits 31 is 15 plus 16, which asks zlib for a gzip header and trailer instead of a zlib
  // stream.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  z.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
  z.avail_in = static_cast<uInt>(length);
  std::string result;
  int rc = Z_OK;
  unsigned char piece[kGzipPiece];
  do {
    z.next_out = piece;
    z.avail_out = sizeof(piece);
    // Z_FINISH is passed on every round, since all input is given at once. The loop drains output
    // pieces until Z_STREAM_END.
    rc = deflate(&z, Z_FINISH);
    if (rc == Z_STREAM_ERROR) break;
    result.append(reinterpret_cast<char*>(piece), sizeof(piece) - z.avail_out);
  } while (rc != Z_STREAM_END);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return false;
  *out = std::move(result);
  return true;
}

bool GzipDecompress(const void* bytes, size_t length, size_t max_output, std::string* out) {
  if (length > UINT32_MAX) return false;
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) return false;
  z.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
  z.avail_in = static_cast<uInt>(length);
  std::string result;
  bool ok = true;
  unsigned char piece[kGzipPiece];
  while (true) {
    z.next_out = piece;
    z.avail_out = sizeof(piece);
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
      ok = false;
      break;
    }
    const size_t produced = sizeof(piece) - z.avail_out;
    // max_output bounds the inflated size. Exceeding it fails the whole call rather than returning
    // a cut text.
    if (result.size() + produced > max_output) {
      ok = false;
      break;
    }
    result.append(reinterpret_cast<char*>(piece), produced);
    if (rc == Z_STREAM_END || z.avail_out != 0) break;  // done, or input used up
  }
  inflateEnd(&z);
  if (ok) *out = std::move(result);
  return ok;
}

std::string Pkcs7Pad(std::string data) {
  // Always adds 1 to 16 bytes: 20 bytes get 12 bytes of value 12, and 32 bytes get a full block of
  // 16 bytes of value 16.
  const size_t pad = 16 - data.size() % 16;
  data.append(pad, static_cast<char>(pad));
  return data;
}

bool Aes128CbcEncrypt(const std::string& padded, const char* key_text, std::string* out) {
  return AesCbc(true, padded.data(), padded.size(), key_text, out);
}

bool Aes128CbcDecrypt(const void* cipher, size_t length, const char* key_text, std::string* out) {
  return AesCbc(false, cipher, length, key_text, out);
}

bool CompressAndEncrypt(const std::string& plain, const SessionKey& key, std::string* cipher) {
  std::string compressed;
  if (!GzipCompress(plain.data(), plain.size(), &compressed)) return false;
  return Aes128CbcEncrypt(Pkcs7Pad(std::move(compressed)), key.key, cipher);
}

bool DecryptAndDecompress(const void* cipher, size_t length, const SessionKey& key,
                          std::string* plain) {
  std::string padded;
  if (!Aes128CbcDecrypt(cipher, length, key.key, &padded)) return false;
  // The PKCS#7 pad is not stripped. Inflating stops at the end of the gzip stream, so the trailing
  // pad bytes are never read.
  return GzipDecompress(padded.data(), padded.size(), kMaxAnswerBytes, plain);
}

// ---- the socket package and its frame ----

SocketRequestPackage* BuildSocketRequestPackage(const std::string& cipher, const SessionKey& key) {
  std::unique_ptr<SocketRequestPackage, SocketRequestFree> package(SocketRequestPackage_new());
  if (!package) return nullptr;
  // Headers are put in the table's order; the entry without a value takes the wrapped session key.
  for (const auto& entry : kHeaderEntries) {
    const char* value = entry[1] ? entry[1] : key.wrapped_key;
    if (VectorMap_put(package->headers, entry[0], Len(std::strlen(entry[0])), value,
                      Len(std::strlen(value))) != kCodecOk)
      return nullptr;
  }
  if (ByteBuffer_assign(package->body, cipher.data(), Len(cipher.size())) != kCodecOk)
    return nullptr;
  return package.release();
}

bool EncodeAndFrame(const SocketRequestPackage* package, std::string* frame) {
  StreamPtr out(OutputStream_new());
  if (!out || package->head.write(package, out.get()) != kCodecOk) return false;
  const size_t length = OutputStream_length(out.get());
  if (length > kMaxFramedPackage) return false;
  // The total counts the 2-byte prefix and the 2-byte CR LF trailer. A 1000-byte package gives a
  // total of 1004, sent as bytes 0x03 and 0xEC, then the package, then CR LF.
  const size_t total = length + 4;
  std::string result;
  result.reserve(total);
  // Only two bytes carry the total, high byte first, so just its low 16 bits reach the frame.
  result += static_cast<char>(total >> 8);
  result += static_cast<char>(total & 0xFF);
  result += StreamBytes(out.get());
  result += "\r\n";
  *frame = std::move(result);
  return true;
}

bool PackEventPayload(const std::string& event_code, const EventParams& params,
                      const std::string& app_key, std::string* payload) {
  if (event_code.empty()) return false;
  const SessionKey* key = GetSessionKey();
  if (!key) return false;
  std::unique_ptr<RequestPackage, RequestPackageFree> request(
      BuildEventRequestPackage(event_code, params, app_key));
  std::string encoded, cipher, frame;
  if (!request || !EncodeRequestPackage(request.get(), &encoded)) return false;
  // Frees the request as soon as its bytes are encoded, before compression starts.
  request.reset();
  if (!CompressAndEncrypt(encoded, *key, &cipher)) return false;
  std::unique_ptr<SocketRequestPackage, SocketRequestFree> outer(
      BuildSocketRequestPackage(cipher, *key));
  if (!outer || !EncodeAndFrame(outer.get(), &frame)) return false;
  *payload = std::move(frame);
  return true;
}

// ---- opening an answer ----

SocketResponsePackage* DecodeSocketResponsePackage(const void* answer, size_t length) {
  SocketResponsePackage* package = SocketResponsePackage_new();
  // A failed allocation gives nullptr. An answer shorter than 4 bytes, or too long, gives the new
  // package back without reading anything into it.
  if (!package || length < 4 || length - 4 > INT32_MAX) return package;
  StreamPtr in(InputStream_new());
  if (!in) return package;
  // The 2-byte length prefix and the frame's last 2 bytes are skipped. The prefix's value is not
  // compared with length.
  if (InputStream_setBuffer(in.get(), static_cast<const uint8_t*>(answer) + 2,
                            static_cast<int32_t>(length - 4)) == kCodecOk)
    SocketResponsePackage_read(package, in.get());  // a failed read keeps what was read
  return package;
}

ResponsePackage* DecodeResponsePackage(const ByteBuffer* body) {
  const SessionKey* key = GetSessionKey();
  // The key comes from GetSessionKey, the same one PackEventPayload encrypts with.
  if (!key || !body) return nullptr;
  std::string plain;
  if (!DecryptAndDecompress(body->data, body->length, *key, &plain)) return nullptr;
  std::unique_ptr<ResponseBodyPacket, ResponseBodyFree> packet(ResponseBodyPacket_new());
  if (!packet || ResponseBodyPacket_decode(packet.get(), plain.data(), Len(plain.size())) != kCodecOk)
    return nullptr;
  const uint8_t* detail = nullptr;
  int32_t detail_length = 0;
  // Any nonzero result from VectorMap_findDetail gives nullptr. detail points into packet, which
  // stays alive until the struct below has been read.
  if (VectorMap_findDetail(packet->body_map, &detail, &detail_length) != 0) return nullptr;
  StreamPtr in(InputStream_new());
  ResponsePackage* verdict = ResponsePackage_new();
  if (!in || !verdict || InputStream_setBuffer(in.get(), detail, detail_length) != kCodecOk ||
      InputStream_readStruct(in.get(), &verdict->head, 0) != kCodecOk) {
    ResponsePackage_free(verdict);
    return nullptr;
  }
  // The caller owns the returned package; each failure above frees it and returns nullptr.
  return verdict;
}

}  // namespace Vireon
