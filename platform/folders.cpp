#include "platform/folders.h"

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/prefix.h"
#include "platform/profile_access.h"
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

// Opens the folder at `path` to start a walk: a path through the prefix's
// descriptor starts there; in an administrator run for a desktop user every
// other path is walked from "/" without following links.
int OpenWalkStart(const std::string& path, std::string* rest) {
  const std::string& root = PrefixRoot();
  if (ServesDesktopUser() && !root.empty() && path.compare(0, root.size(), root) == 0 &&
      (path.size() == root.size() || path[root.size()] == '/')) {
    *rest = path.substr(root.size());
    return open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  *rest = path;
  return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

bool EnsureChildFolder(const std::string& parent, std::string_view name, FolderAccess access,
                       bool replace_non_folder) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return false;
  const std::string child(name);
  ProfileScope as_user(parent);
  if (!as_user.ok()) return false;
  ScopedFd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  const bool admin = IsAdministrator();

  struct stat st {};
  bool present = fstatat(dir.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (present && S_ISLNK(st.st_mode)) {
    struct stat target {};
    const bool to_folder =
        fstatat(dir.get(), child.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
    if (!admin && to_folder) return true;
    if (admin || replace_non_folder) {
      if (unlinkat(dir.get(), child.c_str(), 0) != 0) return false;
      present = false;
    } else {
      return false;
    }
  } else if (present && !S_ISDIR(st.st_mode)) {
    if (!replace_non_folder || unlinkat(dir.get(), child.c_str(), 0) != 0) return false;
    present = false;
  }

  bool created = false;
  if (!present) {
    const mode_t mode = access == FolderAccess::kPrivate ? 0700 : 0755;
    if (mkdirat(dir.get(), child.c_str(), mode) == 0) created = true;
    else if (errno != EEXIST) return false;
  }
  // Open without following a link, so that a link planted since the test
  // above is never taken for the folder.
  ScopedFd folder(openat(dir.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return false;
  if (created) SetUpNewFolder(folder.get(), access);
  else if (admin && access == FolderAccess::kPrivate) return TakeOver(folder.get());
  return true;
}

bool EnsurePrivateFolder(const std::string& parent, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return false;
  const std::string child(name);
  ProfileScope as_user(parent);
  if (!as_user.ok()) return false;
  ScopedFd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  struct stat st {};
  if (fstatat(dir.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
      unlinkat(dir.get(), child.c_str(), 0) != 0) {
    return false;
  }
  if (mkdirat(dir.get(), child.c_str(), 0700) != 0 && errno != EEXIST) return false;
  ScopedFd folder(openat(dir.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return false;
  if (IsAdministrator()) return TakeOver(folder.get());
  if (fstat(folder.get(), &st) != 0 || st.st_uid != geteuid()) return false;
  return (st.st_mode & 07777) == 0700 || fchmod(folder.get(), 0700) == 0;
}

bool CreateFreshPrivateFolder(const std::string& parent, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return false;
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
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return true;

  if (!ServesDesktopUser()) {
    bool made_last = false;
    size_t pos = 0;
    while (pos != std::string::npos) {
      pos = path.find('/', pos + 1);
      const std::string part = path.substr(0, pos);
      if (part.empty() || part.back() == '/') continue;
      made_last = mkdir(part.c_str(), 0755) == 0 || errno == EEXIST;
    }
    return made_last && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // One component at a time, each made with mkdirat and opened without
  // following a link, so that no link anywhere on the way is taken.
  std::string rest;
  int dir = OpenWalkStart(path, &rest);
  size_t start = 0;
  while (dir >= 0 && start < rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    const std::string part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      close(dir);
      return false;
    }
    if (mkdirat(dir, part.c_str(), 0755) != 0 && errno != EEXIST) {
      close(dir);
      return false;
    }
    const int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    dir = next;
  }
  if (dir < 0) return false;
  close(dir);
  return true;
}

}  // namespace platform
