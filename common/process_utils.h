// Process, module and resource utilities of the installer (namespace utils):
// starting programs and opening URLs through the shell, finding processes
// by executable name, the single-instance test, the elevation test, the running executable's name and
// folder, and writing embedded resources to files.
//
// All functions may run on any thread, never throw and log nothing; the
// caller logs a failure with the code it got back.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace utils {

// The shell's "open" of `file` (a program, or a URL: see platform::ShellOpen)
// with the parameters text (split by the Windows rules) in the working
// folder `directory` (empty: the caller's).
// Not waiting: 0 once the program has started, whatever it does later.
// Waiting: the program's exit code (platform::kSignalExitBase + signal for
// a program killed by a signal).  With a time-out the program runs as the
// leader of a new process group; when the time-out passes the whole group
// is killed and the result is kErrorTimeout (1460).  A program that cannot
// be started gives the Win32 error (e.g. 2 for a missing file).  An exit
// code and an error code cannot be told apart: callers compare with 0.
// Blocks while waiting.
uint32_t RunProcess(const std::wstring& file, std::wstring_view parameters, bool wait,
                    const std::wstring& directory,
                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);
// RunProcess, not waiting, for a program of the desktop user's (the store
// client): in an administrator run for another user it runs as that user.
uint32_t RunProcessForDesktopUser(const std::wstring& file, std::wstring_view parameters);

// The id of the first (lowest) running process whose executable name (see
// platform/process.h) equals `exe_name` without regard to case; 0 when none.
uint32_t FindProcessId(std::wstring_view exe_name);

// Handles to every running process of that name; processes that cannot be
// opened are skipped.  Closing (destroying) a handle leaves the process
// running.
std::vector<platform::ProcessHandle> OpenProcessesByName(std::wstring_view exe_name);

// The single-instance test on the named mutex "Global\<name>" of the
// prefix: true when another live process holds the name (or the name exists
// but cannot be opened).  Otherwise this process creates the mutex and holds
// it until it ends or calls ReleaseInstanceName, so a second call in the
// same process returns true.  A name whose holders all died is free again.
// Main thread, at start-up.
bool IsAlreadyRunning(std::string_view name);
// Lets go of the name IsAlreadyRunning took, so that another installer (the
// updated copy this one starts) can take it; nothing when none is held.
// Main thread.
void ReleaseInstanceName();

// True when the process runs as the administrator (effective uid 0).
bool IsElevated();

// The running executable's file name, e.g. "PelorisInstaller.exe".
std::wstring GetExeName();
// The Windows-form folder of the module (executable or shared object) that
// holds this code, without a trailing backslash; empty when unknown.
std::wstring GetModuleDir();

// Writes the executable's resource `type`/`id` byte for byte to
// `target_path` (Windows form), creating missing parent folders and
// replacing an existing file.  The bytes go to a temporary file beside the
// target that is renamed over it, so a reader (or a process running the old
// file) never sees a half-written one.  Content that starts with an ELF
// header or "#!" gets the exec bit.
// 0 when written; otherwise the Win32 code: kErrorInvalidParameter for an
// empty path or type, kErrorPathNotFound for a path outside the drives,
// kErrorResourceNameNotFound (1814) when the executable has no such
// resource (nothing is written), or the code of the failing file call.
uint32_t ExtractResourceToFile(int id, const std::wstring& target_path, std::wstring_view type);

// Gives the regular file at `path` (Windows form) the exec bit when its
// content starts like a program (an ELF header or "#!"), as a downloaded
// Windows program can be run.  True when it is such a program and is now
// executable; false when it is not, or cannot be read or changed.
bool MakeProgramRunnable(const std::wstring& path);

}  // namespace utils
