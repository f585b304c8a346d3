// The registry of the prefix.
//
// Two SQLite hives: <prefix>/system.db holds HKEY_LOCAL_MACHINE (and
// HKEY_CLASSES_ROOT, kept as HKEY_LOCAL_MACHINE\Software\Classes, as Windows
// merges it), <prefix>/drive_c/users/<user>/user.db (the profile) holds
// HKEY_CURRENT_USER.  Key names are
// case-insensitive and case-preserving; value names too.  Several processes
// may use a hive at once (transactions and a busy time-out).  system.db
// belongs to the administrator and is readable by all; a process that is not
// an administrator (effective uid not 0) gets kErrorAccessDenied for every
// write to HKEY_LOCAL_MACHINE or HKEY_CLASSES_ROOT.
//
// The desktop user writes user.db as they like: a row of it that is no key
// (its id 0 or below, or its own parent) is never listed nor followed.
//
// Every function returns a Win32 error code (platform/win_error.h): 0 on
// success, kErrorFileNotFound for a missing key or value, kErrorAccessDenied,
// kErrorInvalidParameter for a bad path.  Paths use backslashes; leading and
// trailing backslashes are ignored; an empty path is the root key itself.
// All functions are thread-safe and never throw.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::reg {

enum class Root { kClassesRoot, kCurrentUser, kLocalMachine };

constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;
constexpr uint32_t kRegQword = 11;

struct Value {
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;  // exactly the bytes stored
};

// 0 when the key exists and the caller may open it for the access asked.
uint32_t OpenKey(Root root, std::wstring_view path, bool write);
// Creates the key and its missing parents; 0 also when it existed.
// `created` tells which.
uint32_t CreateKey(Root root, std::wstring_view path, bool* created = nullptr);
// Deletes a key that has no sub-keys (with its values).  A key with sub-keys
// gives kErrorAccessDenied, as RegDeleteKey does.
uint32_t DeleteKey(Root root, std::wstring_view path);
// Deletes the key with its values and everything below it, in one
// transaction, as RegDeleteTree with a sub-key does: by key id, whatever
// the names below (also those no path can address), never above the key.
// kErrorFileNotFound when the key is missing (also where the caller may
// not write), kErrorAccessDenied for a root key or a hive the caller may
// not write.  Neither recursion nor memory grows with the tree's depth or
// width; time grows with the keys deleted.
uint32_t DeleteTree(Root root, std::wstring_view path);

// `name` empty is the key's default value.  The key must exist.
uint32_t QueryValue(Root root, std::wstring_view path, std::wstring_view name, Value* out);
uint32_t SetValue(Root root, std::wstring_view path, std::wstring_view name, uint32_t type,
                  const void* data, size_t size);
uint32_t DeleteValue(Root root, std::wstring_view path, std::wstring_view name);

// Direct sub-key names in a stable order (case-insensitive name order).
// A key that no path can address (an empty name, a backslash in its name, a
// stored fold that is not its name's: rows of a hive the desktop user
// wrote) is left out, with one log line per hive and process.
uint32_t EnumSubKeys(Root root, std::wstring_view path, std::vector<std::wstring>* names);
uint32_t EnumValues(Root root, std::wstring_view path,
                    std::vector<std::pair<std::wstring, Value>>* values);

// Conveniences over the calls above.  Set* create the key when missing.
// SetString stores UTF-16LE with its terminating NUL, as Windows does.
uint32_t SetString(Root root, std::wstring_view path, std::wstring_view name,
                   std::wstring_view text, uint32_t type = kRegSz);
uint32_t SetDword(Root root, std::wstring_view path, std::wstring_view name, uint32_t value);
uint32_t SetQword(Root root, std::wstring_view path, std::wstring_view name, uint64_t value);
// Typed reads: nothing when the value is missing or of another type.
// GetString accepts REG_SZ and REG_EXPAND_SZ and ends at the first NUL.
std::optional<std::wstring> GetString(Root root, std::wstring_view path, std::wstring_view name);
std::optional<uint32_t> GetDword(Root root, std::wstring_view path, std::wstring_view name);
std::optional<uint64_t> GetQword(Root root, std::wstring_view path, std::wstring_view name);

// Parses "HKEY_LOCAL_MACHINE", "HKLM", "HKCU", "HKCR" ... (case-insensitive).
std::optional<Root> ParseRoot(std::wstring_view name);

}  // namespace platform::reg
