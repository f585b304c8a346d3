// The system programs of ours (reg.exe, wmic.exe, dxdiag.exe...) that the
// program starts by their full path in C:\Windows\System32 of the prefix.
//
// They are built into one folder (see cmake/system_programs.cmake) and
// copied into the prefix at start-up.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// Host path of the folder that holds the built system programs:
// PELORIS_SYSTEM_PROGRAMS when set, else "system32" beside the running
// executable, else "../system32" from it (tests run from build/tests).
// Empty when none of them is a folder.
std::string SystemProgramsSourceDir();

// Copies every file of SystemProgramsSourceDir() into the prefix's
// C:\Windows\System32 with mode 0755.  A file whose bytes are already there
// is left alone; a different one is replaced atomically (written beside it,
// then renamed), so a program that is running keeps its old file.
// Returns a Win32 error code: 0 when every file is in place,
// kErrorPathNotFound when there is no source folder, else the first
// failure (the other files are still copied).  Failures are logged.
uint32_t InstallSystemPrograms();

}  // namespace platform
