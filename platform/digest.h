// Digests of the platform layer's own names and of stand-in fixtures.
//
// (The program's MD5 of Windows-visible data, upper-case hex, is `Md5` and
// utils::FileMd5 in common/utils.h.)
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // the digest library's context

namespace platform {

// MD5 of `bytes` as 32 lower-case hexadecimal digits.  Thread-safe.
std::string Md5HexLower(std::string_view bytes);

// An MD5 fed piece by piece: Update in order, then FinishHexUpper for the
// digest as 32 upper-case hexadecimal digits (the form the program compares
// and logs); the stream then starts again empty, as after Reset.  One
// thread at a time.
class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;

  void Reset();
  void Update(const void* data, size_t size);
  std::string FinishHexUpper();

 private:
  ::evp_md_ctx_st* context_;
};

}  // namespace platform
