// The analytics SDK's small utilities: the UTF-8 check applied to parameter
// values, parameter merging, the per-machine event counter ("A100") kept in
// the log-id ini file through a small cache, the request log line, text
// conversions and Windows-form path helpers.
//
// The log-id ini file is
//   <roaming app data>\Quendar\VireonConfig\<app key>.ini
// with one section per executable file name and the key "logid" holding the
// last event number handed out, in decimal.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace utils {

using Params = std::map<std::string, std::string>;

// The SDK's UTF-8 rule: one byte below 0x80; a lead byte 0xC0-0xDF with one
// continuation byte (0x80-0xBF; 0xC0 and 0xC1 are accepted); 0xE0-0xEF with
// two (after 0xE0 the second is 0xA0-0xBF, after 0xED 0x80-0x9F); 0xF0-0xF4
// with three (after 0xF0 the second is 0x90-0xBF, after 0xF4 0x80-0x8F).
// A sequence cut short by the end is invalid.
bool IsValidUtf8(std::string_view text);
// Number of code points of valid text (as IsValidUtf8 reads it).
size_t CountCodePoints(std::string_view text);

// A narrow text known to be valid UTF-8, with its count of code points.
// Constructing or assigning invalid text throws std::invalid_argument with
// the text "Invalid UTF-8 string\n".
class Utf8String {
 public:
  Utf8String() = default;
  explicit Utf8String(std::string text);
  Utf8String& operator=(std::string text);
  const std::string& str() const { return text_; }
  size_t code_points() const { return code_points_; }

 private:
  std::string text_;
  size_t code_points_ = 0;
};

// Empty and valid texts are returned unchanged.  Anything else is read in
// the ANSI code page (UTF-8 here, so invalid bytes become U+FFFD) and
// returned as UTF-8 when that fits the converter's buffer of twice the
// length plus 2 bytes and is non-empty; otherwise "Invalid UTF-8 String".
// Never throws.
std::string EnsureUtf8(const std::string& text);

// destination[key] = value for every entry of `source` (through EnsureUtf8
// when `check`); existing keys are overwritten.
void MergeParams(Params& destination, const Params& source, bool check);

// The next event number of this executable on this machine: the cached or
// stored "logid" plus one, written back to the ini file at once.  With no
// app key configured the numbers count within the process only.
std::wstring NextLogId();
// The log-id ini file path (Windows form); empty while no app key is set,
// and for an app key that is not usable in a file name (logged once).
// Computed once and kept; its parent folders are created.
std::wstring GetConfigIniPath();
// App keys name files (the event store, the log-id ini file): only letters,
// digits, "_" and "-".
bool IsSafeAppKey(const std::string& key);
// The app key that names the log-id ini file: VireonClient::InitSDK sets it
// from its configuration.  Any thread.
void SetConfigAppKey(const std::string& app_key);
// Tests only: forgets the ini path and every value of the ini cache, as a
// new process would start.
void ResetLogIdStateForTesting();

// One Info line in the SDK debug log: "<label>, event_code=<code>,
// log_id=<params["log_id"]>, event_time=<params["event_time"]>,
// report_count=<count>".  For the transport's request life cycle.
void LogRequest(const char* label, const std::string& event_code, const Params& params,
                uint32_t report_count);

// UTF-8 <-> wide.  A length of -1 means up to the terminating NUL.
std::wstring Utf8ToUnicode(const char* text, int length = -1);
std::string UnicodeToUtf8(const wchar_t* text, int length = -1);

// File name of the running executable ("PelorisInstaller.exe"); computed
// once; empty when its path has no separator.
std::wstring GetModuleBaseName();
// The per-user (roaming) application data folder, created when missing.
std::wstring GetAppDataFolder();

// Every "/" becomes "\", then doubled backslashes are folded until none is
// left.
std::wstring NormalizePath(std::wstring path);
// Normalises `path` and appends "\" unless it already ends with one.
void EnsureTrailingBackslash(std::wstring& path);
// Creates every folder of the Windows-form `path`.  False when the path has
// no backslash or its first backslash is one of its first two characters,
// or at the first folder that cannot be created.
bool CreateDirectories(const std::wstring& path);
// CreateDirectories on the part of the file path before its last backslash;
// false for a path without one.
bool CreateParentDirectories(const std::wstring& file_path);

}  // namespace utils

// The ini cache: path -> section -> key -> value, compared exactly.  The
// file is read once per key; every flush writes all cached values back in
// map order.  Load, Store and Flush each run under the cache's lock.
class IniCache {
 public:
  static IniCache& Instance();

  // The cached value, else the file's (default when missing), then cached.
  std::wstring Load(const std::wstring& path, const std::wstring& section,
                    const std::wstring& key, const std::wstring& default_value);
  void Store(const std::wstring& path, const std::wstring& section, const std::wstring& key,
             const std::wstring& value);
  // Writes every cached value to its file.  An empty path writes nowhere.
  void Flush();

 private:
  friend void utils::ResetLogIdStateForTesting();
  IniCache() = default;
  std::mutex lock_;
  std::map<std::wstring, std::map<std::wstring, std::map<std::wstring, std::wstring>>> values_;
};
