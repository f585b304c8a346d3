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
//
// In an administrator run for a desktop user, HKEY_CURRENT_USER is the
// user-database host's (user_db/host.h): every call on it is answered by
// the host, which runs the same call as the user; an enumeration comes in
// pages.  While the host is unavailable, such a call fails at once with
// kErrorInvalidData.
#pragma once
#include <cstdint>
#include <functional>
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

// One key of a walk (WalkTree).
struct WalkedKey {
  // Below the key walked, its components joined by backslashes; empty for
  // that key itself.
  std::wstring path;
  // Its values, in creation order (as EnumValues).
  std::vector<std::pair<std::wstring, Value>> values;
  // The key lies `max_depth` levels below the one walked and has sub-keys:
  // the walk ends with it.
  bool deeper = false;
};

// Walks the key at `path` and every key below it that a path can address,
// at most `max_depth` levels down: depth first, each key before its
// sub-keys, sub-keys in EnumSubKeys' order, each with its values.  `visit`
// gets each key in turn; the walk ends when it returns false, after a key
// with `deeper` set, or when every key was visited.  The keys are read in
// pages, each in one transaction of its own (about kWalkPageKeys keys, or
// fewer when their names and values grow large), so neither memory nor
// any one transaction grows with the tree; a change made between two
// pages shows in the later one.  0, or the error that ended the walk
// (kErrorFileNotFound when the key is missing).
uint32_t WalkTree(Root root, std::wstring_view path, int max_depth,
                  const std::function<bool(const WalkedKey&)>& visit);
inline constexpr size_t kWalkPageKeys = 2048;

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

// In the user-database host (user_db/helper.h), before it serves: answers
// the run's requests on HKEY_CURRENT_USER with the calls above.
void HandleCurrentUser();

}  // namespace platform::reg
