/*
 * Validates text from outside the program with plain character tests: a Windows drive path segment
 * by segment, and an app id character by character. Neither function touches the file system.
 */
#include "common/path_rules.h"

bool IsAbsoluteLocalWindowsPath(std::wstring_view path) {
  if (path.size() < 3) return false;
  const wchar_t letter = path[0];
  if (!((letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z'))) return false;
  if (path[1] != L':' || path[2] != L'\\') return false;
  size_t segment_start = 3;
  // The loop runs to size() inclusive so the last segment is checked too: "C:\a\.." ends in "..",
  // so it is refused, while "C:\" alone passes with one empty segment.
  for (size_t i = 3; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == L'\\' || path[i] == L'/') {
      if (path.substr(segment_start, i - segment_start) == L"..") return false;
      segment_start = i + 1;
      continue;
    }
    const wchar_t c = path[i];
    if (c < 0x20 || c == 0x7F) return false;
    if (std::wstring_view(L"<>:\"|?*").find(c) != std::wstring_view::npos) return false;
  }
  return true;
}


bool IsValidAppId(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  // The character is unsigned, so UTF-8 bytes above 0x7F fail every range test.
  for (const unsigned char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}
