// File work in the desktop user's profile, done with the user's rights.
//
// An administrator run (effective uid 0) works for a desktop user who owns
// the profile (drive_c/users/<user>) and may plant links or swap folders
// there.  Every file operation below the profile therefore runs on a thread
// whose file-system user id, group id and supplementary groups are the
// desktop user's: the kernel then gives that operation exactly the user's
// rights, so a planted link leads nowhere the user could not write anyway,
// and what is created belongs to the user without any chown.
//
// The switch is per thread (setfsuid, setfsgid and the raw setgroups system
// call: glibc's setgroups() would change every thread of the process), is
// read back after each step and undone by the guard's destructor.  It
// starts no thread and no process.  A thread started while a guard is
// alive inherits the switch for its whole life (the kernel copies the
// creating thread's credentials): start only profile workers (a log
// writer) inside a guard, never a thread that does machine work.  Outside an administrator run for
// another user (a plain user's run, or root's own run) the guard does
// nothing and every call here answers as if switched.
#pragma once
#include <sys/types.h>

#include <string_view>

namespace platform {

// True when this process is an administrator run for a desktop user other
// than root: the case in which profile work must be switched.
bool ServesDesktopUser();

// Switches the calling thread to the desktop user's file rights for the
// guard's life.  Guards nest; the outermost restores.  When the switch
// cannot be made the thread keeps (or gets back) root's rights and ok() is
// false: the caller must then leave the profile alone.
class AsDesktopUser {
 public:
  // `when` false makes an inert guard (for "only when the path needs it").
  explicit AsDesktopUser(bool when = true);
  ~AsDesktopUser();
  AsDesktopUser(const AsDesktopUser&) = delete;
  AsDesktopUser& operator=(const AsDesktopUser&) = delete;
  bool ok() const { return ok_; }

 private:
  bool engaged_ = false;
  bool ok_ = true;
};

// True when the calling thread may do profile work now: it is switched, or
// no switch is needed in this process.
bool ProfileWorkAllowed();

// The user id that owns what the calling thread creates: the desktop user's
// on a switched thread, else the effective user id.
uid_t FileOwnerId();

// True when `host_path` (a host path as ToHostPath gives it) lies in the
// desktop user's profile folder, or is that folder.  Always false outside
// an administrator run for another user.
bool InProfile(std::string_view host_path);
// The same for a Windows-form path ("C:\users\<user>\..."), told from its
// text alone (without regard to case), so that a caller can switch before
// mapping it: ToHostPath refuses a profile path on a thread not switched.
bool InProfile(std::wstring_view windows_path);

// A guard that switches only when the path (host or Windows form) lies in
// the profile.
class ProfileScope {
 public:
  explicit ProfileScope(std::string_view host_path) : guard_(InProfile(host_path)) {}
  explicit ProfileScope(std::wstring_view windows_path) : guard_(InProfile(windows_path)) {}
  bool ok() const { return guard_.ok(); }

 private:
  AsDesktopUser guard_;
};

}  // namespace platform
