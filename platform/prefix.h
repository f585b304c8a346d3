// The prefix: one folder that holds a whole Windows machine, as in Wine.
//
//   <prefix>/dosdevices/c: -> ../drive_c    (other letters: host folders)
//   <prefix>/drive_c/Program Files, ProgramData, Windows/System32,
//                   users/<user>/{AppData/Local,AppData/Roaming,Desktop,Temp,...}
//   <prefix>/system.db                        (HKEY_LOCAL_MACHINE)
//   <prefix>/drive_c/users/<user>/user.db     (HKEY_CURRENT_USER)
//
// The prefix is PELORIS_PREFIX, else ~/.peloris of the desktop user.  Paths
// inside the program keep their Windows form; ToHostPath and ToWindowsPath
// convert at the file-access boundary.
//
// An administrator run for a desktop user (profile_access.h) makes the
// machine parts (the prefix folder, dosdevices and its links, system.db,
// drive_c and its machine folders) as root, checks on descriptors that they
// are root's and not writable by group or others, and refuses the prefix
// otherwise (PrefixRefusal).  It then reaches the prefix only through the
// descriptor it checked: PrefixRoot() is "/proc/self/fd/N", and so are the
// host paths ToHostPath gives.  Such a name never goes to a child, a
// registry value, a shortcut or a log: ToWindowsPath turns it back, and
// children get the prefix path as given.  The profile folder
// drive_c/users/<user> is the one folder root gives away (fchown on its
// descriptor); everything below it is made as the user.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/profile_access.h"

namespace platform {

// Absolute host path of the prefix, without a trailing slash.  The first
// call creates the skeleton (folders, dosdevices/c:) when missing, with the
// process's own rights even on a thread switched to the desktop user's
// (profile_access.h).  Thread-safe.
const std::string& PrefixDir();
// The prefix path as PELORIS_PREFIX (or the default) gives it, absolute.
const std::string& PrefixPathAsGiven();
// The path through which files of the prefix are reached: PrefixDir(), or
// in an administrator run for a desktop user "/proc/self/fd/N" of the
// checked prefix folder; empty when the prefix was refused.
const std::string& PrefixRoot();
// A host path as a log may show it: a path reached through PrefixRoot()'s
// "/proc/self/fd/N" is shown below the prefix path as given; any other path
// as it is.
std::string ShownPath(std::string_view host_path);
// Nothing when the prefix may be used; else the one line that says why not
// and what to do (also written to the standard error when the prefix is
// refused).  Only an administrator run for a desktop user refuses.
std::optional<std::string> PrefixRefusal();
// Host path (through PrefixRoot) of drive_c/users/<user>; empty when the
// prefix was refused.
std::string ProfileHostDir();
// First 8 lower-case hex digits of the MD5 of PrefixDir(): part of every
// named kernel object's name, so that different prefixes never meet.
const std::string& PrefixHash();
// Tests only: forget the cached prefix so the next call reads PELORIS_PREFIX again.
void ResetPrefixForTesting();
// In the user-database host (user_db/helper.h), before any other call of
// this module: takes the prefix of the administrator run that started it,
// reached through `fd` (the descriptor the run handed over) and shown as
// `given`, without checking or making anything (the run did both).  From
// then on PrefixRoot() is "/proc/self/fd/<fd>", the profile is this
// process's own user's, and InProfile() answers as in the run, so that the
// host guards the databases the run would have guarded.
void AdoptAdministratorRunPrefix(int fd, const std::string& given);

// "C:\a\b" (or "c:/a/b") -> host path through dosdevices.  Path components
// that do not exist with the given case are matched without regard to case,
// as Windows would.  Nothing for a path without a drive letter or with a
// letter that is not mapped, and (with a log line) for a path in the
// desktop user's profile asked on a thread that may not do profile work
// (profile_access.h).  ".." segments are resolved textually and never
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

// True when `host_path` (a host path as ToHostPath gives it) lies in the
// desktop user's profile folder, or is that folder.  Always false outside
// an administrator run for another user and its user-database host.
bool InProfile(std::string_view host_path);
// The same for a Windows-form path ("C:\users\<user>\..."), told from its
// text alone (without regard to case), so that a caller can switch before
// mapping it: ToHostPath refuses a profile path on a thread not switched.
bool InProfile(std::wstring_view windows_path);

// A guard that switches to the desktop user's rights (profile_access.h)
// only when the path (host or Windows form) lies in the profile.
class ProfileScope {
 public:
  explicit ProfileScope(std::string_view host_path) : guard_(InProfile(host_path)) {}
  explicit ProfileScope(std::wstring_view windows_path) : guard_(InProfile(windows_path)) {}
  bool ok() const { return guard_.ok(); }

 private:
  AsDesktopUser guard_;
};

// Joins a host path with a child name.
std::string JoinHost(std::string_view dir, std::string_view name);

}  // namespace platform
