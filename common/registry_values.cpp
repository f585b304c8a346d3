/*
 * Turns registry values into wide text and numbers over the platform::reg calls, which take the
 * root and sub-key path on each call. Strings are decoded from UTF-16LE bytes and must end in a
 * zero unit. QWORDs are packed and unpacked little-endian by hand. Both writers create the key
 * first through OpenOrCreateForWrite.
 */
#include "common/registry_values.h"

#include <vector>

#include "platform/text.h"
#include "platform/win_error.h"

namespace {

using platform::reg::Root;

// Opens the key for writing, creating it when missing, as the writers do.
bool OpenOrCreateForWrite(Root root, std::wstring_view sub_key) {
  // Opening comes first so an existing key is not created again; after a failed create the key is
  // tried once more, in case it exists by then.
  if (platform::reg::OpenKey(root, sub_key, true) == platform::kErrorSuccess) return true;
  if (platform::reg::CreateKey(root, sub_key) == platform::kErrorSuccess) return true;
  return platform::reg::OpenKey(root, sub_key, true) == platform::kErrorSuccess;
}

std::wstring_view TrimBackslashes(std::wstring_view path) {
  while (!path.empty() && path.front() == L'\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == L'\\') path.remove_suffix(1);
  return path;
}

}  // namespace

namespace utils {

std::wstring RegReadString(RegRoot root, std::wstring_view sub_key, std::wstring_view name,
                           std::wstring_view fallback) {
  const std::wstring fallback_text(fallback);
  if (platform::reg::OpenKey(root, sub_key, false) != platform::kErrorSuccess) return fallback_text;
  platform::reg::Value value;
  if (platform::reg::QueryValue(root, sub_key, name, &value) != platform::kErrorSuccess)
    return fallback_text;
  if (value.type != platform::reg::kRegSz && value.type != platform::reg::kRegExpandSz)
    return fallback_text;
  const std::vector<uint8_t>& data = value.data;
  // Zero bytes is the only empty case; otherwise whole UTF-16 units ending in a NUL unit are
  // needed, so 3 bytes, or a last unit of 'A', give the fallback.
  if (data.empty()) return {};
  if (data.size() % 2 != 0) return fallback_text;
  if (data[data.size() - 2] != 0 || data[data.size() - 1] != 0) return fallback_text;
  std::wstring text = platform::Utf16LeToWide(data.data(), data.size());
  // The text is cut at the first NUL, so "a\0b\0" reads as "a".
  text.resize(text.find(L'\0'));  // the terminator is there, so find succeeds
  return text;
}

std::optional<uint64_t> RegReadQword(RegRoot root, std::wstring_view sub_key,
                                     std::wstring_view name) {
  platform::reg::Value value;
  if (platform::reg::QueryValue(root, sub_key, name, &value) != platform::kErrorSuccess)
    return std::nullopt;
  // Data shorter than 8 bytes is accepted and read as the low bytes: bytes 01 02 give 0x0201.
  if (value.type != platform::reg::kRegQword || value.data.size() > 8) return std::nullopt;
  uint64_t number = 0;
  for (size_t i = 0; i < value.data.size(); ++i)
    number |= static_cast<uint64_t>(value.data[i]) << (8 * i);
  return number;
}

std::optional<int32_t> RegReadQwordLow32(RegRoot root, std::wstring_view sub_key,
                                         std::wstring_view name) {
  const std::optional<uint64_t> value = RegReadQword(root, sub_key, name);
  if (!value) return std::nullopt;
  // Only the low 32 bits are kept: 0x1FFFFFFFF keeps 0xFFFFFFFF, which reads as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(*value));
}

bool RegWriteString(RegRoot root, std::wstring_view sub_key, std::wstring_view name,
                    std::wstring_view text) {
  if (!OpenOrCreateForWrite(root, sub_key)) return false;
  if (name.empty() && text.empty()) return true;
  std::vector<uint8_t> data = platform::WideToUtf16Le(text);
  // Appends the UTF-16 NUL unit that RegReadString requires.
  data.push_back(0);
  data.push_back(0);
  return platform::reg::SetValue(root, sub_key, name, platform::reg::kRegSz, data.data(),
                                 data.size()) == platform::kErrorSuccess;
}

bool RegWriteQword(RegRoot root, std::wstring_view sub_key, std::wstring_view name,
                   uint64_t value) {
  if (!OpenOrCreateForWrite(root, sub_key)) return false;
  uint8_t data[8];
  // Stored little-endian: 0x0102 becomes 02 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
  return platform::reg::SetValue(root, sub_key, name, platform::reg::kRegQword, data,
                                 sizeof(data)) == platform::kErrorSuccess;
}

bool DeleteRegKeyTree(RegRoot root, std::wstring_view sub_key) {
  // Trimming makes "\" or "\\" count as empty, so no spelling of the root itself is deleted.
  if (TrimBackslashes(sub_key).empty()) return false;  // never the whole root
  const uint32_t rc = platform::reg::DeleteTree(root, sub_key);
  // A key already gone counts as deleted, so repeating the call also succeeds.
  return rc == platform::kErrorSuccess || rc == platform::kErrorFileNotFound;
}

bool RegWriteQwordSigned(RegRoot root, std::wstring_view sub_key, std::wstring_view name,
                         int64_t value) {
  return RegWriteQword(root, sub_key, name, static_cast<uint64_t>(value));
}

}  // namespace utils
