/*
 * Reads values out of ini files and writes single keys or whole files back, reading the file again
 * on every call with nothing kept between calls. ReadLines turns the file into lines with the
 * UTF-8 mark and CR ends removed. Lookup walks those lines, tracking whether the current section
 * matches, and returns the first matching key's value; GetString and GetInt shape that value.
 * WriteString reads the same lines, edits or inserts one "key=value" line, joins the lines with CR
 * LF and passes the bytes to WriteFileAtomically, which writes a temporary file beside the target
 * and renames it over the target.
 */
#include "platform/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/folder_reader.h"
#include "platform/log_sink.h"
#include "platform/prefix.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "platform/profile_access.h"
#include "platform/write_all.h"

namespace platform::ini {
namespace {

// Only space, tab and CR count as blanks, so " \tkey \r" gives "key". Other whitespace characters
// are kept as part of the text.
std::wstring Trim(std::wstring_view text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == L' ' || text[b] == L'\t' || text[b] == L'\r')) ++b;
  while (e > b && (text[e - 1] == L' ' || text[e - 1] == L'\t' || text[e - 1] == L'\r')) --e;
  return std::wstring(text.substr(b, e - b));
}

// The file's lines; none when it is missing or cannot be read.  Something
// other than a regular file at its name (a FIFO, a device, a link) is never
// opened for reading, nor is a file larger than kMaxFileBytes read:
// `refused` says so, with one log line for that file.
std::vector<std::wstring> ReadLines(std::wstring_view path, bool* refused = nullptr) {
  std::vector<std::wstring> lines;
  // Held until the function returns, so that both the path mapping and the file read happen inside
  // this scope.
  ProfileScope as_user(path);
  auto host = ToHostPath(path);
  if (!host) return lines;
  FileRefusal refusal;
  std::optional<std::string> read = ReadRegularFile(*host, kMaxFileBytes, &refusal);
  if (refusal) {
    if (refused) *refused = true;
    const std::string shown = WideToUtf8(path);
    // The log is keyed by the shown path, so reading the same refused file again adds no new line.
    PLATFORM_LOG_ONCE(shown, "{} {}: not used", shown, refusal.Reason());
  }
  if (!read) return lines;
  std::string bytes = std::move(*read);
  // The UTF-8 byte order mark is removed before conversion; otherwise the first line would begin
  // with U+FEFF and its section or key name would never match.
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  const std::wstring text = Utf8ToWide(bytes);
  size_t start = 0;
  // Both "a\r\nb\n" and "a\r\nb" give the lines "a" and "b": the loop stops once start passes the
  // last character, so a final newline adds no empty line. An empty file gives no lines.
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(start, end - start);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// "[name]" -> name; nothing for other lines.
bool SectionName(const std::wstring& line, std::wstring* name) {
  const std::wstring t = Trim(line);
  // The line must start with "[" and contain a "]"; anything after the first "]" is ignored, so "[
  // Main ] ; note" gives "Main".
  if (t.size() < 2 || t.front() != L'[') return false;
  const size_t close = t.find(L']');
  if (close == std::wstring::npos) return false;
  *name = Trim(std::wstring_view(t).substr(1, close - 1));
  return true;
}

bool KeyValue(const std::wstring& line, std::wstring* key, std::wstring* value) {
  const std::wstring t = Trim(line);
  // Splits at the first "=", so "a = b=c" gives key "a" and value "b=c"; a line such as "=x" gives
  // an empty key.
  if (t.empty() || t.front() == L';') return false;
  const size_t eq = t.find(L'=');
  if (eq == std::wstring::npos) return false;
  *key = Trim(std::wstring_view(t).substr(0, eq));
  *value = Trim(std::wstring_view(t).substr(eq + 1));
  return true;
}

std::optional<std::wstring> Lookup(std::wstring_view path, std::wstring_view section,
                                   std::wstring_view key) {
  const auto lines = ReadLines(path);
  bool in_section = false;
  for (const auto& line : lines) {
    std::wstring name, k, v;
    // Every header resets in_section, so a key matches only between a matching header and the next
    // header. Later copies of the same section are still searched, and the first hit in file order
    // wins.
    if (SectionName(line, &name)) {
      in_section = EqualsIgnoreCase(name, section);
    } else if (in_section && KeyValue(line, &k, &v) && EqualsIgnoreCase(k, key)) {
      // One pair of matching quotes is removed: 'x' gives x, but "x' and a lone " are returned
      // unchanged.
      if (v.size() >= 2 && (v.front() == L'"' || v.front() == L'\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return std::nullopt;
}

uint32_t WriteFileAtomically(const std::string& host, std::string_view bytes) {
  const size_t slash = host.rfind('/');
  // The folder is the text before the last slash, or "." for a bare name. It must already exist as
  // a folder; nothing is created, and any other case returns kErrorPathNotFound.
  const std::string dir = slash == std::string::npos ? "." : host.substr(0, slash);
  struct stat dir_st{};
  if (stat(dir.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode)) return kErrorPathNotFound;
  std::string tmp = host + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return ErrnoToWin32(errno);
  // mkstemp creates the file readable only by its owner; this makes it 0644 before any bytes go
  // in.
  fchmod(fd, 0644);
  if (geteuid() == 0 && fchown(fd, dir_st.st_uid, dir_st.st_gid) != 0) {
    // Keep going: the file is still ours to write.
  }
  if (const WriteOutcome out = WriteAll(fd, bytes.data(), bytes.size()); !out) {
    // A failed write with errno 0 maps to kErrorWriteFault. The temporary file is removed, so the
    // target is never left with partial content.
    const uint32_t err = out.error != 0 ? ErrnoToWin32(out.error) : kErrorWriteFault;
    close(fd);
    unlink(tmp.c_str());
    return err;
  }
  // close is checked before rename so that a delayed write error stops the replace. rename then
  // swaps the target in one step, so readers see either the old content or the new, never a mix.
  if (close(fd) != 0 || rename(tmp.c_str(), host.c_str()) != 0) {
    const uint32_t err = ErrnoToWin32(errno);
    unlink(tmp.c_str());
    return err;
  }
  return kErrorSuccess;
}

}  // namespace

std::wstring GetString(std::wstring_view path, std::wstring_view section, std::wstring_view key,
                       std::wstring_view default_value, size_t buffer_chars) {
  // With buffer_chars 5 and the value "abcdefg", the result is "abcd". A buffer of 0 gives an
  // empty string, even when the key exists.
  std::wstring value(Lookup(path, section, key).value_or(std::wstring(default_value)));
  if (buffer_chars == 0) return {};
  if (value.size() > buffer_chars - 1) value.resize(buffer_chars - 1);
  return value;
}

int32_t GetInt(std::wstring_view path, std::wstring_view section, std::wstring_view key,
               int32_t default_value) {
  const auto value = Lookup(path, section, key);
  if (!value) return default_value;
  size_t i = 0;
  bool negative = false;
  // The value is already trimmed. Digits collect in 64 bits and are capped at INT32_MAX at each
  // step, so "99999999999" gives 2147483647 and "-99999999999" gives -2147483647; "12abc" gives
  // 12, and "abc" or "-" gives 0.
  if (i < value->size() && ((*value)[i] == L'-' || (*value)[i] == L'+')) negative = (*value)[i++] == L'-';
  int64_t n = 0;
  for (; i < value->size() && (*value)[i] >= L'0' && (*value)[i] <= L'9'; ++i) {
    n = n * 10 + ((*value)[i] - L'0');
    if (n > INT32_MAX) n = INT32_MAX;
  }
  return static_cast<int32_t>(negative ? -n : n);
}

uint32_t WriteString(std::wstring_view path, std::wstring_view section, std::wstring_view key,
                     std::wstring_view value) {
  ProfileScope as_user(path);
  auto host = ToHostPath(path);
  if (!host) return kErrorPathNotFound;
  bool refused = false;
  std::vector<std::wstring> lines = ReadLines(path, &refused);
  // A refused file reads as having no lines; writing anyway would replace something that was never
  // read, so the write stops here.
  if (refused) return kErrorAccessDenied;
  while (!lines.empty() && Trim(lines.back()).empty()) lines.pop_back();

  const std::wstring entry = std::wstring(key) + L"=" + std::wstring(value);
  bool in_section = false, found_section = false, done = false;
  // Index of the matching header or of its last non-blank line. A new key goes right after it, so
  // for "[a]", "x=1", "", "[b]" it is inserted at index 2 and the blank separator moves below it.
  size_t last_in_section = 0;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::wstring name, k, v;
    if (SectionName(lines[i], &name)) {
      // Only the first matching section is edited; scanning stops where it ends.
      if (in_section) break;
      in_section = EqualsIgnoreCase(name, section);
      if (in_section) {
        found_section = true;
        last_in_section = i;
      }
    } else if (in_section) {
      if (KeyValue(lines[i], &k, &v) && EqualsIgnoreCase(k, key)) {
        lines[i] = entry;
        done = true;
      } else if (!Trim(lines[i]).empty()) {
        last_in_section = i;
      }
    }
  }
  if (!done) {
    if (found_section) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last_in_section) + 1, entry);
    } else {
      // No matching section exists: the header and the entry are appended at the end of the file,
      // after any other sections.
      lines.push_back(L"[" + std::wstring(section) + L"]");
      lines.push_back(entry);
    }
  }
  std::string bytes;
  // Every line is written with CR LF, whatever line ends the file had; all other lines keep their
  // text as read.
  for (const auto& line : lines) bytes += WideToUtf8(line) + "\r\n";
  return WriteFileAtomically(*host, bytes);
}

uint32_t WriteWholeFile(std::wstring_view path, std::string_view bytes) {
  ProfileScope as_user(path);
  auto host = ToHostPath(path);
  if (!host) return kErrorPathNotFound;
  return WriteFileAtomically(*host, bytes);
}

}  // namespace platform::ini
