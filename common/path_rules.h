// Rules for paths that come from outside the program (command line,
// install-config JSON, the user's folder choice) before they reach a file
// operation.
#pragma once
#include <string_view>

// True for an absolute local path in Windows form: a drive letter, a colon
// and a backslash ("D:\", "d:\Games\x"), then only characters Windows allows
// in file names (no control characters, none of <>:"|?*), with no ".."
// segment (separators are '\' and '/').  UNC paths ("\\server\share"),
// device paths ("\\?\C:\x"), relative paths and "C:x" are refused.
bool IsAbsoluteLocalWindowsPath(std::wstring_view path);


// True for an app id that may name a file or folder and travel in a URL:
// 1 to 128 characters, each a letter, digit, '.', '_' or '-' (ASCII only),
// and neither "." nor "..".  An empty id (no app configured) is refused
// here; callers that accept "no app" test for empty first.
bool IsValidAppId(std::string_view id);
