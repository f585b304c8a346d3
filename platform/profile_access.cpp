#include "platform/profile_access.h"

#include <grp.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "platform/path_walk.h"
#include "platform/prefix.h"
#include "platform/text.h"

namespace platform {
namespace {

struct SavedCredentials {
  int depth = 0;
  bool ok = true;
  uid_t fsuid = 0;
  gid_t fsgid = 0;
  std::vector<gid_t> groups;
};

thread_local SavedCredentials t_saved;

// The desktop user's supplementary groups, looked up once.
const std::vector<gid_t>& DesktopUserGroups() {
  static const std::vector<gid_t>* groups = [] {
    const DesktopUser& user = GetDesktopUser();
    auto* list = new std::vector<gid_t>();
    int count = 32;
    for (int attempt = 0; attempt < 4; ++attempt) {
      list->assign(static_cast<size_t>(count), 0);
      int n = count;
      if (getgrouplist(user.name.c_str(), user.gid, list->data(), &n) >= 0) {
        list->resize(static_cast<size_t>(n));
        return list;
      }
      count = n > count ? n : count * 2;
    }
    list->assign(1, user.gid);
    return list;
  }();
  return *groups;
}

// The raw call changes only the calling thread's credentials.
bool SetThreadGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

bool ThreadGroupsAre(const std::vector<gid_t>& wanted) {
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
  return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid &&
         static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid;
}

void Restore(const SavedCredentials& saved) {
  setfsuid(saved.fsuid);
  setfsgid(saved.fsgid);
  SetThreadGroups(saved.groups);
}

}  // namespace

bool ServesDesktopUser() {
  static const bool serves = IsAdministrator() && GetDesktopUser().uid != 0;
  return serves;
}

AsDesktopUser::AsDesktopUser(bool when) {
  if (!when || !ServesDesktopUser()) return;
  // The prefix is built with root's rights first: its machine parts must
  // never be made by the user.
  if (t_saved.depth == 0 && !BuildingPrefixOnThisThread()) PrefixDir();
  engaged_ = true;
  if (t_saved.depth++ > 0) {
    ok_ = t_saved.ok;
    return;
  }
  const DesktopUser& user = GetDesktopUser();
  t_saved.fsuid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
  t_saved.fsgid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
  const int n = getgroups(0, nullptr);
  t_saved.groups.assign(n > 0 ? static_cast<size_t>(n) : 0, 0);
  if (n > 0 && getgroups(n, t_saved.groups.data()) != n) t_saved.groups.clear();
  const std::vector<gid_t>& groups = DesktopUserGroups();
  t_saved.ok = SetThreadGroups(groups) && ThreadGroupsAre(groups) && SetFsIds(user.uid, user.gid);
  if (!t_saved.ok) Restore(t_saved);
  ok_ = t_saved.ok;
}

AsDesktopUser::~AsDesktopUser() {
  if (!engaged_) return;
  if (--t_saved.depth > 0) return;
  if (t_saved.ok) Restore(t_saved);
  t_saved.ok = true;
}

bool ProfileWorkAllowed() {
  return !ServesDesktopUser() || (t_saved.depth > 0 && t_saved.ok);
}

uid_t FileOwnerId() {
  if (ServesDesktopUser() && t_saved.depth > 0 && t_saved.ok) return GetDesktopUser().uid;
  return geteuid();
}

bool InProfile(std::string_view host_path) {
  if (!ServesDesktopUser()) return false;
  const std::string user = "/drive_c/users/" + GetDesktopUser().name;
  return AtOrBelow(host_path, PrefixRoot() + user) || AtOrBelow(host_path, PrefixDir() + user) ||
         AtOrBelow(host_path, PrefixPathAsGiven() + user);
}

bool InProfile(std::wstring_view windows_path) {
  if (!ServesDesktopUser()) return false;
  std::wstring path(windows_path);
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  const std::wstring profile = L"C:\\users\\" + Utf8ToWide(GetDesktopUser().name);
  if (path.size() < profile.size() ||
      !EqualsIgnoreCase(std::wstring_view(path).substr(0, profile.size()), profile))
    return false;
  return path.size() == profile.size() || path[profile.size()] == L'\\';
}

}  // namespace platform
