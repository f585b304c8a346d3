/*
 * Builds test answer frames the way the report host sends them, and a throwaway RSA key pair.
 * MakeVireonAnswer encodes a ResponsePackage into a tagged map and wraps that map in a body
 * stream. It then gzips the body, pads it and AES-encrypts it with the session key, and frames the
 * resulting SocketResponsePackage with a length prefix and CRLF. Every stream and package made
 * along the way is freed before the frame is returned.
 */
#include "support/vireon_answer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "support/prefix_fixture.h"

namespace testing_support {

using namespace Vireon;

std::string MakeVireonAnswer(const SessionKey& key, int32_t result, const std::string& detail_key,
                             bool corrupt_gzip) {
  ResponsePackage* verdict = ResponsePackage_new();
  verdict->result = result;
  Stream* detail = OutputStream_new();
  OutputStream_writeStruct(detail, &verdict->head, 0);
  Stream* map = OutputStream_new();
  OutputStream_writeHead(map, kTlvMap, 0);
  OutputStream_writeInt32(map, 1, 0);
  OutputStream_writeString(map, detail_key.data(), static_cast<int32_t>(detail_key.size()), 0);
  OutputStream_writeBytes(map, OutputStream_data(detail),
                          static_cast<int32_t>(OutputStream_length(detail)), 1);
  Stream* body = OutputStream_new();
  OutputStream_append(body, "\0\0\0\0", 4);
  OutputStream_writeShort(body, 2, 1);
  OutputStream_writeInt32(body, 0, 4);
  OutputStream_writeString(body, "", 0, 5);
  OutputStream_writeString(body, "", 0, 6);
  OutputStream_writeBytes(body, OutputStream_data(map), static_cast<int32_t>(OutputStream_length(map)), 7);
  std::string gz, cipher;
  GzipCompress(OutputStream_data(body), OutputStream_length(body), &gz);
  // The damage is applied after compression and before encryption, so decryption and unpadding are
  // untouched and only the gzip stage meets the altered bytes.
  if (corrupt_gzip) {
    gz[3] = 0x7F;
    gz[12] ^= 0x55;
  }
  Aes128CbcEncrypt(Pkcs7Pad(gz), key.key, &cipher);
  SocketResponsePackage* outer = SocketResponsePackage_new();
  ByteBuffer_assign(outer->body, cipher.data(), static_cast<int32_t>(cipher.size()));
  Stream* out = OutputStream_new();
  SocketResponsePackage_write(outer, out);
  // The total counts the two prefix bytes and the two CRLF bytes, so it is the whole frame's
  // length. A 300-byte package gives 304, written as 0x01 0x30. Only the low 16 bits are kept.
  const size_t total = OutputStream_length(out) + 4;
  std::string frame;
  frame += static_cast<char>(total >> 8);
  frame += static_cast<char>(total & 0xFF);
  frame.append(reinterpret_cast<const char*>(OutputStream_data(out)), OutputStream_length(out));
  frame += "\r\n";
  ResponsePackage_free(verdict);
  SocketResponsePackage_free(outer);
  for (Stream* s : {detail, map, body, out}) OutputStream_free(s);
  return frame;
}

std::string WriteRsaPublicKey(const std::string& path, int bits) {
  EVP_PKEY* key = EVP_RSA_gen(bits);
  // Each call serialises one half of the same key into a memory BIO and copies the text out before
  // the BIO is freed.
  auto pem = [key](bool public_half) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (public_half)
      PEM_write_bio_PUBKEY(bio, key);
    else
      PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
  };
  WriteFileText(path, pem(true));
  // The private half is taken before the key is freed, and it is written with no cipher or
  // passphrase.
  std::string private_pem = pem(false);
  EVP_PKEY_free(key);
  return private_pem;
}

}  // namespace testing_support
