// Text conversions of the platform layer.
//
// Narrow strings hold UTF-8.  Wide strings are std::wstring, which is UTF-32
// on Linux; where Windows stores UTF-16 (registry string data, shortcut
// files) the layer converts at the storage boundary.  Invalid input never
// throws: a byte sequence that is not UTF-8 and a lone surrogate each become
// U+FFFD.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// UTF-16LE bytes, without a terminator unless the text holds one.
std::vector<uint8_t> WideToUtf16Le(std::wstring_view text);
// Decodes `size` bytes of UTF-16LE (an odd last byte is ignored); stops at
// nothing: embedded NULs are kept.
std::wstring Utf16LeToWide(const uint8_t* data, size_t size);

// ASCII-only case folding, as Windows compares registry key names and file
// names in the ranges that matter here; other characters are kept as they
// are (what the C locale's towupper gives), whatever locale the process set,
// because the registry stores these folds and other processes compare them.
std::wstring ToUpperInvariant(std::wstring_view text);
bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace platform
