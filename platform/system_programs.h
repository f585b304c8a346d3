// The system programs of ours (reg.exe, wmic.exe, dxdiag.exe) that the
// program starts by their full path in C:\Windows\System32 of the prefix.
//
// They travel inside the executable as resources of type "SYSPROG" (see
// cmake/system_programs.cmake) and are written into the prefix at start-up,
// after the prefix check.  Nothing from outside the executable (no folder
// named by the environment, nothing beside the executable) becomes a system
// program.
#pragma once
#include <cstdint>
#include <string_view>

namespace platform {

// Writes every system program into the prefix's C:\Windows\System32 with
// mode 0755, working in that folder through one descriptor (in an
// administrator run the prefix's own, taken at its check).  A file that
// already holds the program's bytes is left alone (its mode put back); any
// other entry of that name (another file, a link, which is never followed)
// is replaced atomically: the bytes are written beside it, then renamed
// over it, so a program that is running keeps its old file.  Returns a
// Win32 error code: 0 when every program is in place, else the first
// failure (the other programs are still written; a program this executable
// does not carry is kErrorResourceNameNotFound).  Failures are logged.
uint32_t InstallSystemPrograms();

// Writes the one system program `name` ("dbhost.exe") as InstallSystemPrograms
// does, when this executable carries it; kErrorResourceNameNotFound, with
// nothing logged, when it does not (a program of ours other than the
// installer: the prefix then holds what the installer wrote).
uint32_t InstallSystemProgram(std::string_view name);

}  // namespace platform
