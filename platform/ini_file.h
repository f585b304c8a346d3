// Ini files, as GetPrivateProfileStringW / GetPrivateProfileIntW /
// WritePrivateProfileStringW read and write them.
//
// Format: "[section]" lines, then "key=value" lines; lines starting with ";"
// and lines without "=" are ignored.  Section and key names compare without
// regard to case.  A value is read with blanks around it removed, and
// without one pair of matching enclosing quotes.  Files are read as UTF-8
// (the ANSI code page) with LF or CR LF line ends and written with CR LF.
//
// Paths are Windows form.  Writes replace the file atomically (a temporary
// file beside it, then rename); in an administrator run the file keeps the
// owner of its folder, so the desktop user can still write it.  Nothing here
// locks: two processes writing one file at once may lose one update, as on
// Windows.  Something other than a regular file at a file's name (a FIFO, a
// device, a link) is never opened, and a file larger than kMaxFileBytes is
// never read (another account may choose its size): either reads as a
// missing file and is not written over by WriteString (kErrorAccessDenied),
// with one log line for that file; WriteWholeFile still replaces a file too
// large to read.  Never throws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::ini {

// The most an ini file may hold: far above what any of ours holds.
constexpr uint64_t kMaxFileBytes = 1 << 20;

// The value, or `default_value` when the file, section or key is missing;
// cut to `buffer_chars` - 1 characters, as the Windows buffer cuts it.
std::wstring GetString(std::wstring_view path, std::wstring_view section, std::wstring_view key,
                       std::wstring_view default_value, size_t buffer_chars);

// The value's leading decimal number (optional sign); 0 when it does not
// start with one; `default_value` when the key is missing.
int32_t GetInt(std::wstring_view path, std::wstring_view section, std::wstring_view key,
               int32_t default_value);

// Sets `key` in `section` (both created when missing; the file too).
// Returns 0 or a Win32 error (kErrorPathNotFound for an unmapped path or a
// missing folder, kErrorAccessDenied, ...).
uint32_t WriteString(std::wstring_view path, std::wstring_view section, std::wstring_view key,
                     std::wstring_view value);

// Replaces the whole file with `bytes` (created when missing), atomically
// and with the owner rule above.  Returns 0 or a Win32 error.
uint32_t WriteWholeFile(std::wstring_view path, std::string_view bytes);

}  // namespace platform::ini
