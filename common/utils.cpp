/*
 * Helpers used across modules: reading the locale from environment variables, XXTEA over
 * little-endian words with a trailing length word, Base64 and hex text, URL and command-line
 * quoting, substring replacement, MD5 of files, shell-folder lookup and URL-protocol registry
 * writes. The anonymous-namespace helpers feed the public functions. ToWords, KeyWords and
 * EncryptWords/DecryptWords serve XxteaEncrypt/XxteaDecrypt, which the Base64 pair wraps for
 * stored text. FileMd5 drives the Md5 class defined at the end, calling Update once per block and
 * Final once. Text conversion, folders and host paths come from platform helpers.
 */
#include "common/utils.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "common/registry_values.h"
#include "platform/folders.h"
#include "platform/prefix.h"
#include "platform/text.h"
#include "platform/profile_access.h"

namespace utils {
namespace {

// Digit table indexed by a nibble 0..15; BytesToHex and UrlEncode both use it, so both emit
// upper-case digits.
constexpr char kUpperHex[] = "0123456789ABCDEF";

// --- Locale -----------------------------------------------------------------

// The locale text that decides the user's language: LC_ALL, LC_MESSAGES,
// then LANG, the first that is set and not empty.
std::string LocaleText() {
  // The order gives precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG, and a variable
  // set to the empty string is skipped as if unset. With none usable the result is empty, which
  // SplitLocale turns into neither part.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

// "ll_CC.codeset@modifier" -> language "ll" and country "CC"; a part that is
// missing or not plain ASCII letters stays empty.
void SplitLocale(std::string* language, std::string* country) {
  const std::string text = LocaleText();
  // The C and POSIX locales, and any "C.<codeset>" such as "C.UTF-8", name no language, so both
  // outputs keep what the caller passed, which is empty for both callers.
  if (text == "C" || text == "POSIX" || text.rfind("C.", 0) == 0) return;
  // Codeset and modifier are cut off first, so "zh_CN.UTF-8" and "de_DE@euro" give heads "zh_CN"
  // and "de_DE". With neither separator, npos keeps the whole text.
  const size_t end = text.find_first_of(".@");
  const std::string head = text.substr(0, end);
  const size_t sep = head.find('_');
  auto letters = [](const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
  };
  // With no underscore, sep is npos and lang is the whole head, so "en" gives language "en" and
  // leaves country empty. "zh_CN" splits at index 2 into "zh" and "CN".
  const std::string lang = head.substr(0, sep);
  if (letters(lang)) *language = lang;
  // A country with digits or other characters, like the "419" of "es_419", is rejected and left
  // empty.
  if (sep != std::string::npos && letters(head.substr(sep + 1))) *country = head.substr(sep + 1);
}

std::wstring OrDefault(const std::string& part) {
  // Empty parts become the literal L"DEFAULT_VALUE", so GetLocaleName yields
  // L"DEFAULT_VALUE-DEFAULT_VALUE" when no locale is set.
  return part.empty() ? std::wstring(L"DEFAULT_VALUE") : platform::Utf8ToWide(part);
}

// --- XXTEA -------------------------------------------------------------------

constexpr uint32_t kDelta = 0x9E3779B9;

// Packs bytes little-endian, four per word, rounding the word count up and leaving unused high
// bytes zero. For example, 5 bytes give 2 words, the second holding only byte 4 in its low 8 bits.
std::vector<uint32_t> ToWords(const uint8_t* data, size_t size) {
  std::vector<uint32_t> words((size + 3) / 4, 0);
  for (size_t i = 0; i < size; ++i) words[i / 4] |= static_cast<uint32_t>(data[i]) << (8 * (i % 4));
  return words;
}

// Inverse of ToWords for the first `size` bytes. The caller must keep size <= 4 * words.size(),
// which XxteaDecrypt ensures by checking the stored length first.
std::vector<uint8_t> ToBytes(const std::vector<uint32_t>& words, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
  return bytes;
}

// Only the bytes before the first NUL count, at most 16, and the rest of the 128-bit key stays
// zero. A 20-byte key text uses its first 16 bytes, so key texts that differ only after a NUL or
// after byte 16 encrypt identically.
void KeyWords(std::string_view key, uint32_t out[4]) {
  uint8_t bytes[16] = {};
  const size_t nul = key.find('\0');
  const std::string_view used = key.substr(0, nul == std::string_view::npos ? key.size() : nul);
  std::memcpy(bytes, used.data(), used.size() < 16 ? used.size() : 16);
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
             static_cast<uint32_t>(bytes[4 * i + 2]) << 16 |
             static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
  }
}

// Per-word mixing step shared by both directions. (p & 3) ^ e picks one of the four key words from
// the position and the round's e, so decryption must pass exactly the same arguments.
uint32_t Mx(uint32_t sum, uint32_t y, uint32_t z, size_t p, uint32_t e, const uint32_t k[4]) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

// Both run on n >= 2 words.
void EncryptWords(std::vector<uint32_t>& v, const uint32_t k[4]) {
  const size_t n = v.size();
  // Fewer words get more rounds: 2 words run 6 + 26 = 32 rounds, 3 words run 6 + 17 = 23, and 53
  // or more words run only 6.
  uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
  uint32_t sum = 0;
  // z starts as the last word because the first update of v[0] mixes in its cyclic left neighbour;
  // each update then feeds the next one through z.
  uint32_t z = v[n - 1];
  while (rounds-- > 0) {
    sum += kDelta;
    const uint32_t e = (sum >> 2) & 3;
    size_t p = 0;
    for (; p < n - 1; ++p) {
      const uint32_t y = v[p + 1];
      z = v[p] += Mx(sum, y, z, p, e, k);
    }
    // The last word wraps around and mixes with v[0], which is already updated in this round.
    const uint32_t y = v[0];
    z = v[n - 1] += Mx(sum, y, z, p, e, k);
  }
}

void DecryptWords(std::vector<uint32_t>& v, const uint32_t k[4]) {
  const size_t n = v.size();
  uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
  // Starts at the final sum the encryption reached, wrapping modulo 2^32, and steps back by kDelta
  // after each round, so the rounds are undone in reverse order.
  uint32_t sum = rounds * kDelta;
  uint32_t y = v[0];
  while (rounds-- > 0) {
    const uint32_t e = (sum >> 2) & 3;
    // Words are restored from last to first, the reverse of EncryptWords, with y as the already
    // restored right neighbour. v[0] is restored last, with v[n - 1] as its wrapped left
    // neighbour.
    size_t p = n - 1;
    for (; p > 0; --p) {
      const uint32_t z = v[p - 1];
      y = v[p] -= Mx(sum, y, z, p, e, k);
    }
    const uint32_t z = v[n - 1];
    y = v[0] -= Mx(sum, y, z, p, e, k);
    sum -= kDelta;
  }
}

// --- Base64 (RFC 4648) ---------------------------------------------------------

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const std::vector<uint8_t>& in) {
  std::string out;
  // Every started 3-byte group yields 4 characters, so 1 byte reserves 4 and 4 bytes reserve 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Handles full 3-byte groups only. i + 2 < size keeps reads inside the input and leaves 0, 1 or
  // 2 bytes for the padded tail below.
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], kBase64[v & 63]};
  }
  // One leftover byte gives two characters and "==": for {0x4D}, v = 0x4D0000, and indices 19 and
  // 16 give "TQ==". Two leftover bytes give three characters and one "=".
  if (i + 1 == in.size()) {
    const uint32_t v = in[i] << 16;
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const uint32_t v = in[i] << 16 | in[i + 1] << 8;
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], '='};
  }
  return out;
}

// `text` is non-empty and a multiple of 4 long.  Characters outside the
// alphabet (and the padding) decode as zero bits.
std::vector<uint8_t> Base64Decode(std::string_view text) {
  // Built once on first use. Every byte outside the alphabet keeps the value 0, which is why
  // unknown characters and '=' decode as zero bits.
  static const auto table = [] {
    std::array<uint8_t, 256> t{};
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kBase64[i])] = i;
    return t;
  }();
  // Counts at most two trailing '=' so the final group's surplus bytes can be dropped: "TQ=="
  // decodes to 0x4D, 0x00, 0x00 and is then cut to the single byte 0x4D.
  size_t padding = 0;
  while (padding < 2 && text.size() > padding && text[text.size() - 1 - padding] == '=') ++padding;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  // Relies on the length being a multiple of 4, which XxteaDecryptFromBase64 checks before
  // calling. Each group of 4 characters gives 24 bits, split into 3 bytes, high byte first.
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) v = v << 6 | table[static_cast<uint8_t>(text[i + j])];
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  out.resize(out.size() - padding);
  return out;
}

template <typename Char>
std::basic_string<Char> ReplaceAllOf(std::basic_string_view<Char> text,
                                     std::basic_string_view<Char> from,
                                     std::basic_string_view<Char> to) {
  std::basic_string<Char> out(text);
  // An empty pattern would match at every position without advancing, so the copy is returned
  // untouched.
  if (from.empty()) return out;
  // The next search starts after the inserted text, so replacing "a" with "aa" in "aa" gives
  // "aaaa" and never rescans its own output.
  for (size_t at = out.find(from); at != std::basic_string<Char>::npos;
       at = out.find(from, at + to.size())) {
    out.replace(at, from.size(), to);
  }
  return out;
}

}  // namespace

// One template serves both character widths; RemoveAll is the same call with an empty replacement.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  return ReplaceAllOf(text, from, to);
}

std::string RemoveAll(std::string_view text, std::string_view from) {
  return ReplaceAllOf(text, from, std::string_view());
}

std::wstring ReplaceAllWide(std::wstring_view text, std::wstring_view from, std::wstring_view to) {
  return ReplaceAllOf(text, from, to);
}

// --- Text and encoding -----------------------------------------------------------

std::wstring Utf8ToWide(std::string_view text) { return platform::Utf8ToWide(text); }

std::string WideToUtf8(std::wstring_view text) { return platform::WideToUtf8(text); }

// The ANSI conversion is the UTF-8 conversion here, so WideToAnsi and WideToUtf8 give the same
// bytes.
std::string WideToAnsi(std::wstring_view text) { return platform::WideToUtf8(text); }

// Each byte becomes two digits, high nibble first: {0x0F, 0xA0} gives "0FA0".
std::string BytesToHex(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kUpperHex[data[i] >> 4]);
    out.push_back(kUpperHex[data[i] & 15]);
  }
  return out;
}

std::string UrlEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Converted to unsigned so bytes above 0x7F index kUpperHex by their 0..255 value: UTF-8 "é"
    // (0xC3 0xA9) becomes "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

std::string NewGuidString() {
  // Starts zeroed so that a failure leaves the all-zero GUID text.
  uint8_t b[16] = {};
  try {
    std::random_device rd;
    // Four 32-bit draws fill the 16 bytes. Their byte order inside each word follows the host,
    // which does not matter because every byte is random.
    for (size_t i = 0; i < 16; i += 4) {
      const uint32_t r = rd();
      std::memcpy(b + i, &r, 4);
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4, random
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  } catch (...) {
    // std::random_device may throw when it cannot produce numbers. The bytes are zeroed again
    // because a partial fill may already have happened.
    std::memset(b, 0, sizeof(b));
  }
  // The first three fields are assembled big-endian, so the text shows b[0]..b[15] in order. The
  // version nibble set in b[6] becomes the first digit of the third group, '4' whenever randomness
  // was available.
  const uint32_t data1 = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  const uint16_t data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  const uint16_t data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  // Room for 36 characters plus the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", data1,
                data2, data3, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::wstring GetLocaleCountry() {
  std::string language, country;
  SplitLocale(&language, &country);
  return OrDefault(country);
}

std::wstring GetLocaleName() {
  std::string language, country;
  SplitLocale(&language, &country);
  return OrDefault(language) + L"-" + OrDefault(country);
}

// --- Files and folders -------------------------------------------------------------

std::optional<std::wstring> GetShellFolderPath(int csidl) {
  using platform::KnownFolder;
  KnownFolder folder;
  // The create flag is masked off before matching, so kCsidlAppData | kCsidlFlagCreate resolves
  // like kCsidlAppData. The desktop and desktop-directory ids map to the same folder.
  switch (csidl & ~kCsidlFlagCreate) {
    case kCsidlDesktop:
    case kCsidlDesktopDirectory: folder = KnownFolder::kDesktop; break;
    case kCsidlPrograms: folder = KnownFolder::kStartMenuPrograms; break;
    case kCsidlCommonPrograms: folder = KnownFolder::kCommonStartMenuPrograms; break;
    case kCsidlAppData: folder = KnownFolder::kRoamingAppData; break;
    case kCsidlLocalAppData: folder = KnownFolder::kLocalAppData; break;
    case kCsidlCommonAppData: folder = KnownFolder::kProgramData; break;
    case kCsidlWindows: folder = KnownFolder::kWindows; break;
    case kCsidlSystem: folder = KnownFolder::kSystem32; break;
    case kCsidlProgramFiles: folder = KnownFolder::kProgramFiles; break;
    case kCsidlProfile: folder = KnownFolder::kUserProfile; break;
    // Unlisted ids return nothing without asking the platform.
    default: return std::nullopt;
  }
  return platform::GetKnownFolder(folder);
}

bool EnsureDirectory(std::wstring_view path) {
  // The scope object lives until return, so it covers both the path conversion and the folder
  // creation.
  platform::ProfileScope as_user(path);
  const auto host = platform::ToHostPath(path);
  // A path with no host form fails without creating anything.
  return host && platform::CreateFolderTree(*host);
}

std::optional<std::string> FileMd5(std::wstring_view path, const std::atomic<bool>& cancel) {
  const auto host = platform::ToHostPath(path);
  // A path with no host form and a file that cannot be opened both give the text "null", not
  // nothing; nothing is reserved for cancellation.
  if (!host) return std::string("null");
  std::ifstream in(*host, std::ios::binary);
  if (!in) return std::string("null");
  Md5 md5;
  std::vector<char> block(65536);
  // Loops until a read comes up short, and gcount still reports that final partial block. A
  // 70000-byte file hashes 65536 bytes, then 4464 bytes, and then the stream tests false.
  while (in) {
    // Checked only at the top of each pass, so a cancel that arrives during the last read no
    // longer stops the result. An empty file checks it once.
    if (cancel.load()) return std::nullopt;
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::streamsize got = in.gcount();
    if (got > 0) md5.Update(block.data(), static_cast<uint32_t>(got));
  }
  uint8_t digest[16];
  md5.Final(digest);
  return BytesToHex(digest, sizeof(digest));
}

std::string FileMd5(std::wstring_view path) {
  // A flag that is never set means the cancellable overload always returns a value, so the
  // dereference below holds.
  const std::atomic<bool> never{false};
  return *FileMd5(path, never);
}

// --- Command lines -----------------------------------------------------------------

std::wstring QuoteArgument(std::string_view value) {
  // An empty value still yields a quoted empty argument plus the trailing blank.
  if (value.empty()) return L"\"\" ";
  std::string escaped;
  escaped.reserve(value.size() + 8);
  for (char c : value) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '"') escaped += "\\\"";
    else escaped.push_back(c);
  }
  return platform::Utf8ToWide("\"" + escaped + "\" ");
}

std::wstring BuildCommandLine(const CommandLineArgs& args) {
  std::wstring out;
  for (const auto& [key, value] : args) {
    // Keys go out unquoted and in map key order: {"lang": "en", "path": ""} gives --lang "en"
    // --path "" with a trailing blank.
    out += platform::Utf8ToWide("--" + key + " ");
    out += QuoteArgument(value);
  }
  return out;
}

// --- Ciphers -----------------------------------------------------------------------

std::optional<std::vector<uint8_t>> XxteaEncrypt(const uint8_t* data, size_t size,
                                                 std::string_view key) {
  // The plaintext length must fit the 32-bit length word appended below; empty input is refused.
  if (size == 0 || size > UINT32_MAX) return std::nullopt;
  std::vector<uint32_t> words = ToWords(data, size);
  // The extra length word also guarantees the two or more words the round functions need. For
  // example, 5 bytes pack into 2 words, and this word makes 3 words, or 12 output bytes.
  words.push_back(static_cast<uint32_t>(size));
  uint32_t k[4];
  KeyWords(key, k);
  EncryptWords(words, k);
  return ToBytes(words, words.size() * 4);
}

std::optional<std::vector<uint8_t>> XxteaDecrypt(const uint8_t* data, size_t size,
                                                 std::string_view key) {
  if (size == 0) return std::nullopt;
  std::vector<uint32_t> words = ToWords(data, size);
  const size_t a = words.size();
  if (a < 2) return std::nullopt;  // a lone word holds no text
  uint32_t k[4];
  KeyWords(key, k);
  DecryptWords(words, k);
  const uint64_t stored = words.back();
  // The stored length must fit the a - 1 data words with at most 3 bytes of zero fill. For 12
  // input bytes a is 3, so only lengths 5 to 8 pass and any other value fails the decrypt.
  if (stored + 7 < 4 * a || stored > 4 * a - 4) return std::nullopt;
  return ToBytes(words, static_cast<size_t>(stored));
}

std::string XxteaEncryptToBase64(std::string_view key, std::string_view bytes) {
  auto sealed = XxteaEncrypt(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), key);
  // Any encryption failure, including empty input, yields the empty text.
  if (!sealed || sealed->empty()) return {};
  return Base64Encode(*sealed);
}

std::string XxteaDecryptFromBase64(std::string_view key, std::string_view text) {
  // The text ends at its first NUL; with no NUL the whole view is kept.
  text = text.substr(0, text.find('\0'));
  if (text.empty() || text.size() % 4 != 0) return {};
  const std::vector<uint8_t> sealed = Base64Decode(text);
  if (sealed.empty()) return {};
  auto plain = XxteaDecrypt(sealed.data(), sealed.size(), key);
  if (!plain) return {};
  // The plaintext bytes are returned as they are, embedded NULs included.
  return std::string(plain->begin(), plain->end());
}

// --- Registration ------------------------------------------------------------------

bool RegisterUrlProtocol(std::wstring_view scheme, std::wstring_view description,
                         std::wstring_view exe_path) {
  using platform::reg::Root;
  const std::wstring key(scheme);
  const std::wstring exe(exe_path);
  // &= keeps evaluating every write after a failure, so all six are tried, and the result is false
  // if any one failed.
  bool ok = true;
  ok &= RegWriteString(Root::kClassesRoot, key, L"", description);
  ok &= RegWriteString(Root::kClassesRoot, key, L"URL Protocol", exe);
  // The icon value is the executable path with ",1" appended.
  ok &= RegWriteString(Root::kClassesRoot, key + L"\\DefaultIcon", L"", exe + L",1");
  ok &= RegWriteString(Root::kClassesRoot, key + L"\\shell", L"", L"");
  ok &= RegWriteString(Root::kClassesRoot, key + L"\\shell\\open", L"", L"");
  // The command quotes both the executable and the %1 placeholder, so paths and URLs containing
  // spaces each stay one argument.
  ok &= RegWriteString(Root::kClassesRoot, key + L"\\shell\\open\\command", L"",
                       L"\"" + exe + L"\" \"%1\"");
  return ok;
}

}  // namespace utils

// --- Md5 (RFC 1321) ------------------------------------------------------------------

namespace {

// Per-step additive constants, indexed by step 0..63 in Transform.
constexpr uint32_t kMd5Sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Per-step rotation amounts used by Transform; four values repeat within each 16-step round.
constexpr uint8_t kMd5Shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Called only with amounts from kMd5Shifts, all between 4 and 23, so neither shift reaches 32.
uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// Sets the four starting chaining words and a zero bit count, with buffer_ empty.
Md5::Md5()
    : state_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476}, count_{0, 0}, buffer_{} {}

void Md5::Transform(const uint8_t block[64]) {
  uint32_t x[16];
  // The 64-byte block is read as 16 little-endian words.
  for (int i = 0; i < 16; ++i) {
    x[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
           static_cast<uint32_t>(block[4 * i + 2]) << 16 |
           static_cast<uint32_t>(block[4 * i + 3]) << 24;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  // Four rounds of 16 steps, each round with its own boolean function and message-word order, all
  // modulo 16. Round 2 starts at x[1] and steps by 5, round 3 starts at x[5] and steps by 3, and
  // round 4 starts at x[0] and steps by 7.
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const uint32_t next = b + RotateLeft(a + f + kMd5Sines[i] + x[g], kMd5Shifts[i]);
    // The working words rotate each step: only b gets a new value, and the others shift down one
    // place.
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // Adding rather than replacing chains this block onto the state left by earlier blocks.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5::Update(const void* data, uint32_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  // The number of bytes already waiting in buffer_: the bit count divided by 8, modulo 64.
  uint32_t used = (count_[0] >> 3) & 63;
  const uint32_t bits_low = length << 3;
  count_[0] += bits_low;
  // Carries into the high word when the low bit count wraps. length >> 29 then adds the bits of
  // length * 8 that do not fit in 32 bits.
  if (count_[0] < bits_low) ++count_[1];
  count_[1] += length >> 29;

  const uint32_t room = 64 - used;
  uint32_t i = 0;
  // Example: with 60 bytes buffered and 10 new bytes, room is 4. Those 4 bytes complete the
  // buffer, which is transformed; no further full block fits, since 4 + 63 >= 10, and the last 6
  // bytes land at the start of buffer_.
  if (length >= room) {
    std::memcpy(buffer_ + used, in, room);
    Transform(buffer_);
    for (i = room; i + 63 < length; i += 64) Transform(in + i);
    used = 0;
  }
  // The remainder, under 64 bytes, waits for the next Update or for Final.
  std::memcpy(buffer_ + used, in + i, length - i);
}

void Md5::Final(uint8_t digest[16]) {
  uint8_t bits[8];
  // The bit count is captured before padding changes count_, and is stored little-endian, low word
  // first.
  for (int i = 0; i < 4; ++i) {
    bits[i] = static_cast<uint8_t>(count_[0] >> (8 * i));
    bits[4 + i] = static_cast<uint8_t>(count_[1] >> (8 * i));
  }
  static const uint8_t kPadding[64] = {0x80};
  const uint32_t used = (count_[0] >> 3) & 63;
  // Pads with 0x80 and then zeros so that exactly 8 bytes remain to a 64-byte boundary. With 10
  // bytes buffered that is 46 padding bytes; with 60 buffered it is 60, so the length spills into
  // a second block.
  Update(kPadding, used < 56 ? 56 - used : 120 - used);
  Update(bits, 8);
  // Each state word is written little-endian.
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (8 * j));
  }
  // Wiping leaves state_ all zero rather than at the starting words, so the object cannot simply
  // go on with another message.
  std::memset(state_, 0, sizeof(state_));
  std::memset(count_, 0, sizeof(count_));
  std::memset(buffer_, 0, sizeof(buffer_));
}
