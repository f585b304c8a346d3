// The desktop user, and file work done with that user's rights.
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
//
// Which paths are the profile's is the prefix's business (prefix.h:
// InProfile, ProfileScope); this module knows no path.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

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
// The desktop user's supplementary groups (their group among them), sorted;
// looked up once.
const std::vector<gid_t>& DesktopUserGroups();

// True when the process runs as the administrator (effective uid 0).
bool IsAdministrator();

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

// Gives a switched thread the process's own rights back for the guard's
// life, as if no AsDesktopUser were alive (one made meanwhile switches
// afresh); the switch is made again at its end.  For work that must never
// be the user's: the prefix builds its machine parts under one, on
// whatever thread asks for the prefix first.  Does nothing on a thread
// that is not switched.  When the switch cannot be made again, the thread
// keeps the process's rights and may not do profile work
// (ProfileWorkAllowed() false) until its outermost guard ends.
class WithOwnRights {
 public:
  WithOwnRights();
  ~WithOwnRights();
  WithOwnRights(const WithOwnRights&) = delete;
  WithOwnRights& operator=(const WithOwnRights&) = delete;

 private:
  bool suspended_ = false;
  int depth_ = 0;
  bool ok_ = true;
};

// True when the calling thread may do profile work now: it is switched, or
// no switch is needed in this process.
bool ProfileWorkAllowed();

// The user id that owns what the calling thread creates: the desktop user's
// on a switched thread, else the effective user id.
uid_t FileOwnerId();

}  // namespace platform
