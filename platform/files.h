// File operations of the install stage on Windows-form paths: removing a
// file or a folder tree, and the exec bit that an unpacked program needs on
// this platform.  Nothing here logs or throws.
#pragma once
#include <cstdint>
#include <string_view>

namespace platform {

// Removes the file, link or folder tree at `path` (links are removed, never
// followed: each folder is opened without following a link, so one swapped
// for a link during the walk is not entered).  A path in the desktop user's
// profile is removed with the user's rights.  0 also when nothing is there; else the Win32 code of the first
// failure (what could be removed is gone).
uint32_t RemovePath(std::wstring_view path);

// Gives the file at `path` the exec bit wherever it has the read bit (as
// the unpacking of a Windows program leaves it runnable here).  0, or the
// Win32 code (kErrorFileNotFound when missing, kErrorPathNotFound for a
// path outside the drives).
uint32_t MakeExecutable(std::wstring_view path);

}  // namespace platform
