// Small services every module uses: text and encodings, GUIDs, the user's
// locale, shell folders, MD5, XXTEA with Base64 for stored settings, the
// command lines of the processes the installer starts, and the URL-protocol
// registration.
//
// Narrow strings hold UTF-8; wide strings are std::wstring in Windows form for
// paths.  Every function is stateless, may run on any thread, never throws
// and never logs.  (Processes and single instance: common/process_utils.h;
// OS version, power and CPU share: common/system_utils.h.)
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Options of a command line the program builds: option name (without the
// leading dashes) -> value, both UTF-8, ordered by byte-wise key order.
using CommandLineArgs = std::map<std::string, std::string>;

namespace utils {

// --- Text and encoding -----------------------------------------------------

// UTF-8 <-> wide.  Invalid input becomes U+FFFD; empty in, empty out.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);
// To the ANSI code page, which is UTF-8 on this platform.
std::string WideToAnsi(std::wstring_view text);

// A copy of `text` with each occurrence of `from` (searched left to right,
// the search going on after the inserted text) replaced by `to`.  An empty
// `from` replaces nothing.  RemoveAll replaces with the empty text.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
std::string RemoveAll(std::string_view text, std::string_view from);
std::wstring ReplaceAllWide(std::wstring_view text, std::wstring_view from, std::wstring_view to);

// Two upper-case hexadecimal digits per byte, high nibble first.
std::string BytesToHex(const uint8_t* data, size_t size);
inline std::string BytesToHex(std::string_view bytes) {
  return BytesToHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Percent-encodes every byte except ASCII letters, digits and "-._~":
// "%" and two upper-case hexadecimal digits (a blank is "%20").
std::string UrlEncode(std::string_view text);

// A new random GUID as "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (36 characters,
// upper case, no braces); the all-zero GUID text when no randomness is to be had.
std::string NewGuidString();

// The user's locale from LC_ALL, LC_MESSAGES or LANG (the first set):
// "zh_CN.UTF-8" gives the country L"CN" and the name L"zh-CN".  A part the
// locale does not give (no locale, "C", "POSIX", no country) is
// L"DEFAULT_VALUE".
std::wstring GetLocaleCountry();
std::wstring GetLocaleName();

// --- Files and folders -----------------------------------------------------

// Shell folder ids (CSIDL) that the program asks for.
constexpr int kCsidlDesktop = 0x0000;
constexpr int kCsidlPrograms = 0x0002;
constexpr int kCsidlDesktopDirectory = 0x0010;
constexpr int kCsidlCommonPrograms = 0x0017;
constexpr int kCsidlAppData = 0x001a;
constexpr int kCsidlLocalAppData = 0x001c;
constexpr int kCsidlCommonAppData = 0x0023;
constexpr int kCsidlWindows = 0x0024;
constexpr int kCsidlSystem = 0x0025;
constexpr int kCsidlProgramFiles = 0x0026;
constexpr int kCsidlProfile = 0x0028;
constexpr int kCsidlFlagCreate = 0x8000;  // accepted; the folders always exist

// The folder of a shell folder id, Windows form without a trailing backslash;
// nothing for an id this platform does not know.
std::optional<std::wstring> GetShellFolderPath(int csidl);

// Creates `path` with its missing parents when nothing exists there; true
// when that worked or something (of any kind) already existed.
bool EnsureDirectory(std::wstring_view path);

// MD5 of the file's bytes as 32 upper-case hexadecimal digits; "null" when the
// file cannot be opened.  Reads in blocks of 64 KiB.
std::string FileMd5(std::wstring_view path);
// The same, looking at `cancel` before every block: nothing once it is set
// (another thread set it to end a long check).
std::optional<std::string> FileMd5(std::wstring_view path, const std::atomic<bool>& cancel);

// --- Command lines ---------------------------------------------------------

// A value as the program passes it: every backslash doubled, then every
// double quote escaped with a backslash, wrapped in double quotes and
// followed by a blank.  An empty value gives L"\"\" ".
std::wstring QuoteArgument(std::string_view value);
// "--key " and QuoteArgument(value) for every entry in key order; the text
// ends with a blank; an empty map gives an empty text.  Keys are not quoted.
std::wstring BuildCommandLine(const CommandLineArgs& args);

// --- Ciphers ---------------------------------------------------------------

// XXTEA (corrected block TEA) with the program's framing: the plaintext
// packed into little-endian words (the last filled with zeros) and one more
// word holding its length.  The key is the key text's bytes up to its first
// NUL, at most 16, zero-filled to 16.  Encrypt fails on empty input; decrypt
// fails on input of one word or less and on a stored length that does not
// fit the words.
std::optional<std::vector<uint8_t>> XxteaEncrypt(const uint8_t* data, size_t size,
                                                 std::string_view key);
std::optional<std::vector<uint8_t>> XxteaDecrypt(const uint8_t* data, size_t size,
                                                 std::string_view key);
// The stored-setting forms: XXTEA, then Base64 (RFC 4648, "=" padding, no
// line breaks); and back.  The decoder needs a non-empty text whose length is
// a multiple of 4; it does not check the alphabet (other characters count as
// zero bits).  Empty text on every failure.
std::string XxteaEncryptToBase64(std::string_view key, std::string_view bytes);
std::string XxteaDecryptFromBase64(std::string_view key, std::string_view text);

// --- Registration ----------------------------------------------------------

// Registers URL protocol `scheme` under HKEY_CLASSES_ROOT: its description,
// "URL Protocol", DefaultIcon, shell\open\command = "\"<exe>\" \"%1\"".  All
// six writes are tried; true when all succeeded.
bool RegisterUrlProtocol(std::wstring_view scheme, std::wstring_view description,
                         std::wstring_view exe_path);

}  // namespace utils

// An MD5 context (RFC 1321): Update any number of times, then Final once.
// Final writes the 16-byte digest and wipes the context to zeros; a context
// is used for one message only.
class Md5 {
 public:
  Md5();
  void Update(const void* data, uint32_t length);
  void Final(uint8_t digest[16]);

 private:
  void Transform(const uint8_t block[64]);

  uint32_t state_[4];
  uint32_t count_[2];  // message length in bits: low word, high word
  uint8_t buffer_[64];
};
