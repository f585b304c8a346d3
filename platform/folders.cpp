#include "platform/folders.h"

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/path_walk.h"
#include "platform/prefix.h"
#include "platform/scoped_fd.h"

namespace platform {
namespace {

// Gives a private folder this process made (open as `fd`) its mode.
void SetUpNewFolder(int fd, FolderAccess access) {
  if (!IsAdministrator() || access != FolderAccess::kPrivate) return;
  if (fchmod(fd, 0700) != 0) {
    // mkdir already asked for 0700; a failing fchmod leaves at most that.
  }
}

// Makes an existing folder of an administrator run private to the user the
// calling thread creates files as (profile_access.h).
bool TakeOver(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  const uid_t owner = FileOwnerId();
  const gid_t group = owner == geteuid() ? getegid() : GetDesktopUser().gid;
  if (st.st_uid != owner || st.st_gid != group) {
    if (fchown(fd, owner, group) != 0) return false;
  }
  if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) return false;
  return true;
}

bool IsChildName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

// How EnsureFolder treats what it finds.
struct FolderRules {
  FolderAccess access = FolderAccess::kShared;
  // Any other non-folder at the name is removed first.
  bool replace_non_folder = false;
  // A private folder of this process's user in every run: a link is
  // always replaced, and an existing folder must be (or, for an
  // administrator, becomes) the user's own and is made 0700.
  bool own_private = false;
};

// Makes the existing folder open as `fd` private (0700) and this process's
// user's own (an administrator's is taken over); false when it is another
// user's.
bool OwnPrivate(int fd) {
  if (IsAdministrator()) return TakeOver(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) return false;
  return (st.st_mode & 07777) == 0700 || fchmod(fd, 0700) == 0;
}

bool EnsureFolder(const std::string& parent, std::string_view name, const FolderRules& rules) {
  if (!IsChildName(name)) return false;
  const std::string child(name);
  ProfileScope as_user(parent);
  if (!as_user.ok()) return false;
  ScopedFd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  const bool admin = IsAdministrator();

  struct stat st {};
  bool present = fstatat(dir.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (present && S_ISLNK(st.st_mode)) {
    // Outside an administrator run a link to a folder counts as the folder.
    if (!admin && !rules.own_private) {
      struct stat target {};
      if (fstatat(dir.get(), child.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) return true;
      if (!rules.replace_non_folder) return false;
    }
    if (unlinkat(dir.get(), child.c_str(), 0) != 0) return false;
    present = false;
  } else if (present && !S_ISDIR(st.st_mode)) {
    if (!rules.replace_non_folder || unlinkat(dir.get(), child.c_str(), 0) != 0) return false;
    present = false;
  }

  bool created = false;
  if (!present) {
    const mode_t mode = rules.access == FolderAccess::kPrivate ? 0700 : 0755;
    if (mkdirat(dir.get(), child.c_str(), mode) == 0) created = true;
    else if (errno != EEXIST) return false;
  }
  // Open without following a link, so that a link planted since the test
  // above is never taken for the folder.
  ScopedFd folder(openat(dir.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return false;
  if (rules.own_private) return OwnPrivate(folder.get());
  if (created) SetUpNewFolder(folder.get(), rules.access);
  else if (admin && rules.access == FolderAccess::kPrivate) return TakeOver(folder.get());
  return true;
}

}  // namespace

bool EnsureChildFolder(const std::string& parent, std::string_view name, FolderAccess access,
                       bool replace_non_folder) {
  FolderRules rules;
  rules.access = access;
  rules.replace_non_folder = replace_non_folder;
  return EnsureFolder(parent, name, rules);
}

bool EnsurePrivateFolder(const std::string& parent, std::string_view name) {
  FolderRules rules;
  rules.access = FolderAccess::kPrivate;
  rules.own_private = true;
  return EnsureFolder(parent, name, rules);
}

bool CreateFreshPrivateFolder(const std::string& parent, std::string_view name) {
  if (!IsChildName(name)) return false;
  const std::string child(name);
  ScopedFd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  std::error_code ec;
  std::filesystem::remove_all(JoinHost(parent, child), ec);
  return mkdirat(dir.get(), child.c_str(), 0700) == 0;
}

bool CreateFolderTree(const std::string& path) {
  if (path.empty()) return false;
  ProfileScope as_user(path);
  if (!as_user.ok()) return false;
  // Only an administrator run for a desktop user walks, from the prefix's
  // descriptor for a path inside it.
  if (!ServesDesktopUser()) return MakeFolderTree(path, false);
  return MakeFolderTree(path, true, PrefixRoot());
}

}  // namespace platform
