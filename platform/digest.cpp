/*
 * Computes MD5 through OpenSSL's EVP interface, either in one call or fed piece by piece, and
 * renders the digest as hex through one routine that takes the digit alphabet. Md5Stream owns an
 * EVP context from construction to destruction and reinitialises it after every finish, so one
 * stream can hash many inputs in turn.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

namespace platform {
namespace {

// High nibble first, so byte 0xA5 becomes "a5" or "A5"; MD5's 16 bytes give 32 digits.
std::string Hex(const unsigned char* digest, unsigned int size, const char* digits) {
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 15]);
  }
  return out;
}

}  // namespace

std::string Md5HexLower(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  return Hex(digest, size, "0123456789abcdef");
}

Md5Stream::Md5Stream() : context_(EVP_MD_CTX_new()) { Reset(); }

Md5Stream::~Md5Stream() { EVP_MD_CTX_free(context_); }

void Md5Stream::Reset() { EVP_DigestInit_ex(context_, EVP_md5(), nullptr); }

void Md5Stream::Update(const void* data, size_t size) {
  // Empty pieces are skipped and never reach the context.
  if (size > 0) EVP_DigestUpdate(context_, data, size);
}

std::string Md5Stream::FinishHexUpper() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context_, digest, &size);
  // Reinitialised right after the final step, so the next Update starts a new digest.
  Reset();
  return Hex(digest, size, "0123456789ABCDEF");
}

}  // namespace platform
