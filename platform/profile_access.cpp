/*
 * Works out once who the desktop user is and which groups they have, and switches a thread's
 * file-system uid, gid and supplementary groups to theirs. A thread-local record holds the rights
 * saved before the switch, how many engaged AsDesktopUser guards are alive and whether the switch
 * worked. Only the outermost guard saves and restores. WithOwnRights stashes and zeroes that
 * record, so guards made meanwhile switch afresh, then switches back. ProfileWorkAllowed and
 * FileOwnerId read the same record.
 */
#include "platform/profile_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

namespace platform {
namespace {

// Takes only a whole decimal number that fits unsigned int: unset, empty, "1000x" or an
// overflowing value give nothing.
std::optional<uid_t> UidFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long n = std::strtoul(v, &end, 10);
  if (errno != 0 || *end != '\0' || n > UINT_MAX) return std::nullopt;
  return static_cast<uid_t>(n);
}

DesktopUser LookupDesktopUser() {
  DesktopUser user;
  user.uid = getuid();
  // SUDO_UID and PKEXEC_UID count only when the effective uid is 0; SUDO_UID wins when both parse.
  if (geteuid() == 0) {
    if (auto u = UidFromEnv("SUDO_UID")) user.uid = *u;
    else if (auto p = UidFromEnv("PKEXEC_UID")) user.uid = *p;
  }
  user.gid = getgid();
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (getpwuid_r(user.uid, &pw, buf.data(), buf.size(), &res) == 0 && res) {
    user.name = pw.pw_name;
    user.home = pw.pw_dir;
    user.gid = pw.pw_gid;
  }
  // Without a passwd entry, uid 1000 becomes "user1000" with HOME (or /tmp) as home.
  if (user.name.empty()) user.name = "user" + std::to_string(user.uid);
  if (user.home.empty()) {
    const char* h = std::getenv("HOME");
    user.home = h ? h : "/tmp";
  }
  return user;
}

struct SavedCredentials {
  int depth = 0;
  bool ok = true;
  uid_t fsuid = 0;
  gid_t fsgid = 0;
  std::vector<gid_t> groups;
};

thread_local SavedCredentials t_saved;

// The raw call changes only the calling thread's credentials.
bool SetThreadGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

bool ThreadGroupsAre(const std::vector<gid_t>& wanted) {
  // One slot more than wanted, so a longer group list reads back as a count mismatch rather than a
  // match.
  std::vector<gid_t> now(wanted.size() + 1);
  const int n = getgroups(static_cast<int>(now.size()), now.data());
  if (n < 0 || static_cast<size_t>(n) != wanted.size()) return false;
  now.resize(static_cast<size_t>(n));
  return now == wanted;
}

bool SetFsIds(uid_t uid, gid_t gid) {
  // The group first: once the file-system uid is not 0, the thread's
  // file capabilities are gone, but CAP_SETGID is not one of them.
  setfsgid(gid);
  setfsuid(uid);
  // Both calls return the previous id and report no failure, so passing -1, which changes nothing,
  // reads back whether each id took.
  return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid &&
         static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid;
}

void Restore(const SavedCredentials& saved) {
  setfsuid(saved.fsuid);
  setfsgid(saved.fsgid);
  SetThreadGroups(saved.groups);
}

// Gives the calling thread the desktop user's groups and file-system ids;
// true when each reads back.
bool SwitchToDesktopUser() {
  const DesktopUser& user = GetDesktopUser();
  const std::vector<gid_t>& groups = DesktopUserGroups();
  return SetThreadGroups(groups) && ThreadGroupsAre(groups) && SetFsIds(user.uid, user.gid);
}

}  // namespace

const DesktopUser& GetDesktopUser() {
  // Never deleted, so threads still running at exit can keep using it.
  static const DesktopUser* user = new DesktopUser(LookupDesktopUser());
  return *user;
}

// In ascending order: the order in which the kernel keeps (and getgroups()
// gives back) a thread's groups, whatever order the group database lists
// them in.
const std::vector<gid_t>& DesktopUserGroups() {
  static const std::vector<gid_t>* groups = [] {
    const DesktopUser& user = GetDesktopUser();
    auto* list = new std::vector<gid_t>();
    int count = 32;
    for (int attempt = 0; attempt < 4; ++attempt) {
      list->assign(static_cast<size_t>(count), 0);
      int n = count;
      // When the buffer is too small, getgrouplist fails and sets n to the count it needs. With 40
      // groups, the 32-slot try fails and the next try uses 40; otherwise the size doubles. After
      // four failures only the primary group is kept.
      if (getgrouplist(user.name.c_str(), user.gid, list->data(), &n) >= 0) {
        list->resize(static_cast<size_t>(n));
        std::sort(list->begin(), list->end());
        return list;
      }
      count = n > count ? n : count * 2;
    }
    list->assign(1, user.gid);
    return list;
  }();
  return *groups;
}

bool IsAdministrator() { return geteuid() == 0; }

bool ServesDesktopUser() {
  static const bool serves = IsAdministrator() && GetDesktopUser().uid != 0;
  return serves;
}

AsDesktopUser::AsDesktopUser(bool when) {
  if (!when || !ServesDesktopUser()) return;
  engaged_ = true;
  // A nested guard saves nothing and takes the outermost guard's result.
  if (t_saved.depth++ > 0) {
    ok_ = t_saved.ok;
    return;
  }
  t_saved.fsuid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
  t_saved.fsgid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
  const int n = getgroups(0, nullptr);
  t_saved.groups.assign(n > 0 ? static_cast<size_t>(n) : 0, 0);
  if (n > 0 && getgroups(n, t_saved.groups.data()) != n) t_saved.groups.clear();
  t_saved.ok = SwitchToDesktopUser();
  // A partial switch is undone at once; ok false then makes the destructor skip Restore.
  if (!t_saved.ok) Restore(t_saved);
  ok_ = t_saved.ok;
}

AsDesktopUser::~AsDesktopUser() {
  if (!engaged_) return;
  if (--t_saved.depth > 0) return;
  if (t_saved.ok) Restore(t_saved);
  // Clears ok so the next outermost guard on this thread starts afresh.
  t_saved.ok = true;
}

WithOwnRights::WithOwnRights() {
  if (t_saved.depth == 0) return;
  suspended_ = true;
  depth_ = t_saved.depth;
  ok_ = t_saved.ok;
  if (ok_) Restore(t_saved);
  // Depth 0 makes ProfileWorkAllowed and FileOwnerId answer as for an unswitched thread.
  t_saved.depth = 0;
  t_saved.ok = true;
}

WithOwnRights::~WithOwnRights() {
  if (!suspended_) return;
  // A failed switch back leaves root's rights and stores ok false, so ProfileWorkAllowed stays
  // false until the outermost AsDesktopUser ends.
  if (ok_ && !SwitchToDesktopUser()) {
    Restore(t_saved);
    ok_ = false;
  }
  t_saved.depth = depth_;
  t_saved.ok = ok_;
}

bool ProfileWorkAllowed() {
  return !ServesDesktopUser() || (t_saved.depth > 0 && t_saved.ok);
}

uid_t FileOwnerId() {
  if (ServesDesktopUser() && t_saved.depth > 0 && t_saved.ok) return GetDesktopUser().uid;
  return geteuid();
}

}  // namespace platform
