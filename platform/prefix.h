// The prefix: one folder that holds a whole Windows machine, as in Wine.
//
//   <prefix>/dosdevices/c: -> ../drive_c    (other letters: host folders)
//   <prefix>/drive_c/Program Files, ProgramData, Windows/System32,
//                   users/<user>/{AppData/Local,AppData/Roaming,Desktop,Temp,...}
//   <prefix>/system.db, user.db              (the registry hives)
//
// The prefix is PELORIS_PREFIX, else ~/.peloris of the desktop user.  Paths
// inside the program keep their Windows form; ToHostPath and ToWindowsPath
// convert at the file-access boundary.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The user who owns the desktop session: the invoking user when run through
// sudo or pkexec (SUDO_UID / PKEXEC_UID), else the real user.
struct DesktopUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};
const DesktopUser& GetDesktopUser();

// True when the process runs as the administrator (effective uid 0).
bool IsAdministrator();

// Absolute host path of the prefix, without a trailing slash.  The first
// call creates the skeleton (folders, dosdevices/c:) when missing.  Thread-safe.
const std::string& PrefixDir();
// First 8 lower-case hex digits of the MD5 of PrefixDir(): part of every
// named kernel object's name, so that different prefixes never meet.
const std::string& PrefixHash();
// Tests only: forget the cached prefix so the next call reads PELORIS_PREFIX again.
void ResetPrefixForTesting();

// "C:\a\b" (or "c:/a/b") -> host path through dosdevices.  Path components
// that do not exist with the given case are matched without regard to case,
// as Windows would.  Nothing for a path without a drive letter or with a
// letter that is not mapped.  ".." segments are resolved textually and never
// climb above the drive's root.
std::optional<std::string> ToHostPath(std::wstring_view windows_path);
// Host path -> Windows form: the letter whose dosdevices target holds it
// (C: for drive_c), else Z: with the whole host path, as Wine does.
std::wstring ToWindowsPath(std::string_view host_path);

enum class KnownFolder {
  kProgramFiles,            // C:\Program Files
  kProgramData,             // C:\ProgramData
  kCommonStartMenuPrograms, // C:\ProgramData\Microsoft\Windows\Start Menu\Programs
  kSystem32,                // C:\Windows\System32
  kWindows,                 // C:\Windows
  kUserProfile,             // C:\users\<user>
  kLocalAppData,            // C:\users\<user>\AppData\Local
  kRoamingAppData,          // C:\users\<user>\AppData\Roaming
  kDesktop,                 // C:\users\<user>\Desktop
  kStartMenuPrograms,       // C:\users\<user>\AppData\Roaming\Microsoft\Windows\Start Menu\Programs
  kTemp,                    // C:\users\<user>\Temp
};
// Windows form, without a trailing backslash.  The folder exists afterwards.
std::wstring GetKnownFolder(KnownFolder folder);

// Joins a host path with a child name.
std::string JoinHost(std::string_view dir, std::string_view name);

}  // namespace platform
