// Digests of the platform layer's own names and of stand-in fixtures.
//
// (The program's MD5 of Windows-visible data, upper-case hex, is `Md5` and
// utils::FileMd5 in common/utils.h.)
#pragma once
#include <string>
#include <string_view>

namespace platform {

// MD5 of `bytes` as 32 lower-case hexadecimal digits.  Thread-safe.
std::string Md5HexLower(std::string_view bytes);

}  // namespace platform
