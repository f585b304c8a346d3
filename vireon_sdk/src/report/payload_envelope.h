// The envelope of one analytics event on its way to the report host, and of
// the answer on its way back.
//
// Packing, in this order:
//   1. event.EventRecord: tag 3 the event code, tag 7 the event time
//      (ParseEventTime), tag 5 every parameter in key order with its value
//      through EscapeParamValue; written as a struct element.
//   2. common.RequestPackage: 2, the app key, "1.1.2.3", the one event, "win".
//   3. gzip (zlib deflate, level -1, window bits 31, memory level 8), PKCS #7
//      padding to 16 bytes, AES-128-CBC whose key and first chaining block
//      are both the 16 ASCII bytes of the session key text.
//   4. common.SocketRequestPackage: the header entries below, in this order,
//      and the ciphertext:
//        sdk_platform "2", encr_type "rsapost", version "v2", cmd "request_v2",
//        vyr_key <the session key wrapped for the host>, fyr_version "3.0",
//        TYPE_COMPRESS "2"
//   5. The frame: 2-byte big-endian length of the whole frame (package + 4),
//      the encoded package, CR LF.  A package above 65,531 bytes does not fit
//      and fails the packing.
// Opening an answer: drop the frame's first two and last two bytes, read a
// common.SocketResponsePackage, decrypt its body, gunzip it (the padding
// after the gzip member is ignored; output capped at kMaxAnswerBytes), read
// the ResponseBodyPacket and the common.ResponsePackage of its "detail".
//
// The session key is one per process: 8 random bytes as 16 upper-case
// hexadecimal characters, wrapped with RSA (PKCS #1 v1.5) under the report
// host's public key (the ReportPublicKey setting) and carried in base64.
// There is no built-in key: while none can be made (no public key set, a key
// that does not give the 172-character wrapped form), packing fails and is
// tried again at the next packing.
//
// Every function may run on any thread, any number at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "report/tlv_packages.h"

namespace Vireon {

using EventParams = std::map<std::string, std::string>;

struct SessionKey {
  char wrapped_key[173];  // 172 characters of base64 and a NUL
  char key[17];           // 16 characters and a NUL: AES key and IV
};

constexpr size_t kWrappedKeyLength = 172;
constexpr size_t kMaxFramedPackage = 65535 - 4;
constexpr size_t kMaxAnswerBytes = 1u << 20;

// The whole frame of one event into *payload; false (payload unchanged) for
// an empty event code, no session key, a failed step or a package too large.
bool PackEventPayload(const std::string& event_code, const EventParams& params,
                      const std::string& app_key, std::string* payload);

// Reads an answer frame; fields that cannot be read keep their defaults (an
// empty body).  nullptr only when the record cannot be allocated.  Free with
// SocketResponsePackage_free.
SocketResponsePackage* DecodeSocketResponsePackage(const void* answer, size_t length);
// The verdict inside an answer body, or nullptr when any step fails (no
// session key, a length that is not whole blocks, bad gzip, no "detail").
// Free with ResponsePackage_free.
ResponsePackage* DecodeResponsePackage(const ByteBuffer* body);

// The process's session key, made on the first call that can make one and
// never changed afterwards; nullptr while none can be made.
const SessionKey* GetSessionKey();
// Tests only: forget the key so that the next call makes a new one.
void ResetSessionKeyForTesting();

// ---- the steps, each usable alone ----

// A fresh key wrapped under the report host's public key; false when the
// key has no public key, cannot be drawn or wrapped, or the wrapped form is
// not 172 characters long.
bool GenerateSessionKey(SessionKey* key);
// RSA public-key encryption (PKCS #1 v1.5) of `text` under the PEM
// SubjectPublicKeyInfo key, in base64; empty when either step fails.
std::string RsaEncryptPublic(std::string_view public_key_pem, std::string_view text);
// Standard base64 with "=" padding and no line breaks.
std::string Base64Encode(const void* bytes, size_t length);

// "event_time" read as a decimal 64-bit number (leading blanks and a sign
// allowed, text after the digits ignored); the current time in ms otherwise.
int64_t ParseEventTime(const EventParams& params);
// CR and LF become blanks; & + = | become %26 %2B %3D %7C; the result ends
// at the value's first NUL byte.
std::string EscapeParamValue(std::string_view value);

// A request package holding the one encoded event; nullptr on failure.
RequestPackage* BuildEventRequestPackage(const std::string& event_code, const EventParams& params,
                                         const std::string& app_key);
int FillRequestPackage(RequestPackage* package, const std::string& app_key);
bool EncodeRequestPackage(const RequestPackage* package, std::string* encoded);
bool CompressAndEncrypt(const std::string& plain, const SessionKey& key, std::string* cipher);
SocketRequestPackage* BuildSocketRequestPackage(const std::string& cipher, const SessionKey& key);
bool EncodeAndFrame(const SocketRequestPackage* package, std::string* frame);
// AES-128-CBC decryption (padding left in place), then gunzip.
bool DecryptAndDecompress(const void* cipher, size_t length, const SessionKey& key,
                          std::string* plain);

// zlib with a gzip wrapper (window bits 31), in 16 KiB output pieces.
bool GzipCompress(const void* bytes, size_t length, std::string* out);
// Fails on a data, memory or dictionary error and when the output would pass
// `max_output`; a stream that stops early yields what was decompressed, and
// bytes after the gzip member are ignored.
bool GzipDecompress(const void* bytes, size_t length, size_t max_output, std::string* out);
// PKCS #7: 1 to 16 bytes, each holding the pad length.
std::string Pkcs7Pad(std::string data);
// AES-128-CBC over whole blocks, key and IV the 16 bytes of `key_text`.
bool Aes128CbcEncrypt(const std::string& padded, const char* key_text, std::string* out);
bool Aes128CbcDecrypt(const void* cipher, size_t length, const char* key_text, std::string* out);

}  // namespace Vireon
