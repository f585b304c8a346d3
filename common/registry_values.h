// The registry primitives every module uses: strings and QWORDs read with a
// fallback, written with their key created on the way, and whole key trees
// deleted.  Wide texts, Windows form; any thread; nothing here logs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace utils {

using RegRoot = platform::reg::Root;

// REG_SZ or REG_EXPAND_SZ (not expanded) up to its first NUL.  `fallback`
// when the key or value is missing, of another type, of odd size or without
// its terminating NUL; an empty value (0 bytes) reads as empty text.
std::wstring RegReadString(RegRoot root, std::wstring_view sub_key, std::wstring_view name,
                           std::wstring_view fallback);
// A REG_QWORD value; nothing when missing or of another type.
std::optional<uint64_t> RegReadQword(RegRoot root, std::wstring_view sub_key,
                                     std::wstring_view name);
// The low 32 bits of a REG_QWORD as a signed number (how 32-bit settings are
// kept in QWORDs); nothing when missing or of another type.
std::optional<int32_t> RegReadQwordLow32(RegRoot root, std::wstring_view sub_key,
                                         std::wstring_view name);
// Create the key when missing, then write.  RegWriteString with an empty
// name and an empty text only makes the key and returns true.
bool RegWriteString(RegRoot root, std::wstring_view sub_key, std::wstring_view name,
                    std::wstring_view text);
bool RegWriteQword(RegRoot root, std::wstring_view sub_key, std::wstring_view name,
                   uint64_t value);
// A signed number as a REG_QWORD, sign-extended (-1 is all ones).
bool RegWriteQwordSigned(RegRoot root, std::wstring_view sub_key, std::wstring_view name,
                         int64_t value);
// Deletes the key with every sub-key in one transaction, by key id
// (platform::reg::DeleteTree): true when it is deleted or missing, false
// otherwise; an empty sub-key (the root itself) is refused with false.
bool DeleteRegKeyTree(RegRoot root, std::wstring_view sub_key);

}  // namespace utils
