/*
 * Checks and counts UTF-8 with one byte-sequence rule, which IsValidUtf8, CountCodePoints,
 * Utf8String and EnsureUtf8 all share. EnsureUtf8 repairs bad text by converting it to wide text
 * and back. The log-id counter keeps the app key and the computed ini path under one mutex.
 * NextLogId reads the counter through the IniCache singleton, adds one, stores the new value and
 * flushes it to disk. The path helpers turn every path into backslash form, and CreateDirectories
 * creates each missing folder from the path's prefixes.
 */
#include "report/utils/vireonutils.h"

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "platform/folders.h"
#include "platform/ini_file.h"
#include "platform/module.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/text.h"
#include "report/utils/log/log.h"

namespace utils {
namespace {

// Length of the valid sequence at text[i], or 0.
size_t SequenceLength(std::string_view text, size_t i) {
  // Bytes are read as unsigned char so that comparisons against 0x80 and higher give the same
  // result whatever the signedness of char.
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = at(i);
  if (b0 < 0x80) return 1;
  size_t len = 0;
  // The second-byte range is narrowed for some lead bytes. After E0 it excludes overlong
  // three-byte forms, after ED the surrogates, after F0 overlong four-byte forms, and after F4
  // code points above U+10FFFF. For example, E0 9F 80 is rejected because 0x9F < 0xA0.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC0 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end is caught here, before any continuation byte is read. For
  // example, a trailing E2 82 gives i + 3 > size, so the result is 0.
  if (i + len > text.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  // Only the second byte has a range that depends on the lead byte; the third and fourth bytes
  // just need the plain continuation range.
  for (size_t k = 2; k < len; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return len;
}

constexpr char kInvalidUtf8[] = "Invalid UTF-8 String";

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t len = SequenceLength(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

size_t CountCodePoints(std::string_view text) {
  size_t count = 0;
  // An invalid byte counts as one code point and advances by one, so the loop always ends. For
  // example, 61 C3 A9 ("aé") counts 2.
  for (size_t i = 0; i < text.size(); ++count) {
    const size_t len = SequenceLength(text, i);
    i += len == 0 ? 1 : len;
  }
  return count;
}

Utf8String::Utf8String(std::string text) { *this = std::move(text); }

// Validation runs before any member changes, so a throw leaves the previous text and count as they
// were.
Utf8String& Utf8String::operator=(std::string text) {
  if (!IsValidUtf8(text)) throw std::invalid_argument("Invalid UTF-8 string\n");
  code_points_ = CountCodePoints(text);
  text_ = std::move(text);
  return *this;
}

std::string EnsureUtf8(const std::string& text) {
  if (text.empty()) return text;
  try {
    // A thrown std::invalid_argument is the only signal that the text is invalid; the exception is
    // caught and the repair path below runs instead.
    Utf8String checked(text);
    return checked.str();
  } catch (const std::invalid_argument&) {
  }
  // The ANSI code page is UTF-8: reading the text through it turns every
  // invalid byte into U+FFFD.  The conversion reads up to the first NUL and
  // writes into a buffer of 2 * length + 2 bytes, terminator included.
  const std::string_view upto_nul(text.c_str());
  const std::string converted = platform::WideToUtf8(platform::Utf8ToWide(upto_nul));
  // For a 3-byte input, the buffer bound is 2 * 3 + 2 = 8, so a converted text of at most 7 bytes
  // is accepted. An empty result, a longer result or one that is still invalid gives the fixed
  // text instead.
  if (converted.empty() || converted.size() + 1 > 2 * text.size() + 2 || !IsValidUtf8(converted))
    return kInvalidUtf8;
  return converted;
}

void MergeParams(Params& destination, const Params& source, bool check) {
  // When check is false, values are copied as they are; either way, a key already in destination
  // takes the source's value.
  for (const auto& [key, value] : source) destination[key] = check ? EnsureUtf8(value) : value;
}

namespace {
// This one mutex guards all three globals below, including in ResetLogIdStateForTesting.
std::mutex g_ini_path_mutex;
std::wstring g_ini_path;
std::string g_app_key;
// Remembering the refused key means the error is logged once for each distinct bad key, not on
// every call.
std::string g_refused_key;  // the last app key refused as a file name
}  // namespace

void SetConfigAppKey(const std::string& app_key) {
  std::lock_guard<std::mutex> lock(g_ini_path_mutex);
  g_app_key = app_key;
}

// An empty key passes, because the loop never runs; GetConfigIniPath turns away an empty key
// before it calls this.
bool IsSafeAppKey(const std::string& key) {
  for (const char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

std::wstring GetConfigIniPath() {
  std::lock_guard<std::mutex> lock(g_ini_path_mutex);
  std::wstring& path = g_ini_path;
  // Once computed, the path is kept even if SetConfigAppKey later sets a different key; only
  // ResetLogIdStateForTesting clears it.
  if (!path.empty()) return path;
  const std::string& app_key = g_app_key;
  // With no app key, nothing is cached and the empty path is returned, so IniCache keeps the
  // counter in memory only.
  if (app_key.empty()) return {};
  if (!IsSafeAppKey(app_key)) {
    if (g_refused_key != app_key) {
      g_refused_key = app_key;
      VIREON_LOG(Vireon::kLogError, "utils::GetConfigIniPath")
          << "log id error: app key not usable in a file name: " << app_key;
    }
    return {};
  }
  std::wstring folder = GetAppDataFolder();
  EnsureTrailingBackslash(folder);
  folder += L"Quendar\\VireonConfig\\";
  path = folder + Utf8ToUnicode(app_key.c_str(), static_cast<int>(app_key.size())) + L".ini";
  // The result of folder creation is not checked: the path is cached and returned either way.
  CreateParentDirectories(path);
  return path;
}

void ResetLogIdStateForTesting() {
  {
    std::lock_guard<std::mutex> lock(g_ini_path_mutex);
    g_ini_path.clear();
    g_refused_key.clear();
  }
  // The path mutex is released before the cache lock is taken, so this function never holds both
  // at once.
  IniCache& cache = IniCache::Instance();
  std::lock_guard<std::mutex> lock(cache.lock_);
  cache.values_.clear();
}

std::wstring NextLogId() {
  const std::wstring path = GetConfigIniPath();
  const std::wstring section = GetModuleBaseName();
  IniCache& cache = IniCache::Instance();
  // A missing key reads as "0". With an empty path, Load never touches a file.
  const std::wstring value = cache.Load(path, section, L"logid", L"0");
  // Read as _wtoi64 reads: optional blanks and sign, then digits.
  const std::string narrow = platform::WideToUtf8(value);
  long long n = 0;
  // If parsing fails, n stays 0 and the next id is "1". For example, "41" gives "42".
  std::sscanf(narrow.c_str(), "%lld", &n);
  // The sum is computed unsigned, so LLONG_MAX wraps around instead of overflowing a signed value.
  const long long next = static_cast<long long>(static_cast<unsigned long long>(n) + 1);
  char text[32];
  std::snprintf(text, sizeof(text), "%" PRId64, static_cast<int64_t>(next));
  const std::wstring result = platform::Utf8ToWide(text);
  cache.Store(path, section, L"logid", result);
  // Flush writes every cached value of every path, not only this key.
  cache.Flush();
  return result;
}

void LogRequest(const char* label, const std::string& event_code, const Params& params,
                uint32_t report_count) {
  // A key missing from params is logged as an empty string.
  const auto find = [&](const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  VIREON_LOG(Vireon::kLogInfo, "utils::LogRequest")
      << label << ", event_code=" << event_code << ", log_id=" << find("log_id")
      << ", event_time=" << find("event_time") << ", report_count=" << report_count;
}

std::wstring Utf8ToUnicode(const char* text, int length) {
  if (text == nullptr) return {};
  const std::string_view view = length < 0 ? std::string_view(text)
                                           : std::string_view(text, static_cast<size_t>(length));
  return platform::Utf8ToWide(view);
}

std::string UnicodeToUtf8(const wchar_t* text, int length) {
  if (text == nullptr) return {};
  const std::wstring_view view = length < 0 ? std::wstring_view(text)
                                            : std::wstring_view(text, static_cast<size_t>(length));
  return platform::WideToUtf8(view);
}

std::wstring GetModuleBaseName() {
  // The static is initialised exactly once, even when several threads call at the same time.
  static const std::wstring name = [] {
    const std::wstring path = platform::ExecutablePath();
    const size_t sep = path.find_last_of(L"\\/");
    // Both separators are searched, so "C:\x/App.exe" gives "App.exe".
    return sep == std::wstring::npos ? std::wstring() : path.substr(sep + 1);
  }();
  return name;
}

std::wstring GetAppDataFolder() {
  const std::wstring folder = platform::GetKnownFolder(platform::KnownFolder::kRoamingAppData);
  platform::ProfileScope as_user(folder);
  auto host = platform::ToHostPath(folder);
  std::error_code ec;
  // Creation is tried when the folder has no host path or is not a directory; its result is
  // ignored.
  if (!host || !std::filesystem::is_directory(*host, ec)) CreateDirectories(folder);
  return folder;
}

std::wstring NormalizePath(std::wstring path) {
  for (auto& c : path)
    if (c == L'/') c = L'\\';
  // Pairs are folded again and again until none remains, so three backslashes in a row become one,
  // and a leading "\\" becomes "\".
  for (size_t pos; (pos = path.find(L"\\\\")) != std::wstring::npos;) path.erase(pos, 1);
  return path;
}

void EnsureTrailingBackslash(std::wstring& path) {
  path = NormalizePath(std::move(path));
  if (path.empty() || path.back() != L'\\') path.push_back(L'\\');
}

bool CreateDirectories(const std::wstring& path) {
  std::wstring p = NormalizePath(path);
  const size_t first = p.find(L'\\');
  // A first backslash at index 0 or 1 is refused; "C:\a" (index 2) passes.
  if (first == std::wstring::npos || first < 2) return false;
  EnsureTrailingBackslash(p);
  platform::ProfileScope as_user(p);
  // For "C:\a\b\", the prefixes checked are "C:", "C:\a" and "C:\a\b".
  for (size_t pos = p.find(L'\\'); pos != std::wstring::npos; pos = p.find(L'\\', pos + 1)) {
    const std::wstring prefix = p.substr(0, pos);
    auto host = platform::ToHostPath(prefix);
    if (!host) return false;
    std::error_code ec;
    if (std::filesystem::is_directory(*host, ec)) continue;
    // The folder is checked again after creation, so a call that reports success without making a
    // directory still returns false.
    if (!platform::CreateFolderTree(*host) || !std::filesystem::is_directory(*host, ec))
      return false;
  }
  return true;
}

bool CreateParentDirectories(const std::wstring& file_path) {
  const std::wstring p = NormalizePath(file_path);
  const size_t last = p.rfind(L'\\');
  if (last == std::wstring::npos) return false;
  return CreateDirectories(p.substr(0, last));
}

}  // namespace utils

IniCache& IniCache::Instance() {
  static std::mutex creation;
  static std::atomic<IniCache*> instance{nullptr};
  // This is double-checked locking: the acquire load pairs with the release store, so a non-null
  // pointer always points to a fully built cache. The cache is never freed.
  IniCache* cache = instance.load(std::memory_order_acquire);
  if (cache) return *cache;
  std::lock_guard<std::mutex> lock(creation);
  cache = instance.load(std::memory_order_relaxed);
  if (!cache) {
    cache = new IniCache();
    instance.store(cache, std::memory_order_release);
  }
  return *cache;
}

std::wstring IniCache::Load(const std::wstring& path, const std::wstring& section,
                            const std::wstring& key, const std::wstring& default_value) {
  std::lock_guard<std::mutex> lock(lock_);
  // operator[] creates empty maps for a new path or section even on a read.
  auto& keys = values_[path][section];
  if (auto it = keys.find(key); it != keys.end()) return it->second;
  std::wstring value =
      path.empty() ? default_value : platform::ini::GetString(path, section, key, default_value, 259);
  keys[key] = value;
  return value;
}

void IniCache::Store(const std::wstring& path, const std::wstring& section, const std::wstring& key,
                     const std::wstring& value) {
  std::lock_guard<std::mutex> lock(lock_);
  // Store changes memory only; nothing reaches the file until Flush.
  values_[path][section][key] = value;
}

void IniCache::Flush() {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& [path, sections] : values_) {
    // Entries with an empty path (no app key yet) stay in memory only.
    if (path.empty()) continue;
    for (const auto& [section, keys] : sections)
      for (const auto& [key, value] : keys) platform::ini::WriteString(path, section, key, value);
  }
}
