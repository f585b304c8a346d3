#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/prefix.h"
#include "platform/scoped_fd.h"

namespace platform {
namespace {

// Gives a folder this process made (open as `fd`) its owner and mode.
void SetUpNewFolder(int fd, FolderAccess access) {
  if (!IsAdministrator()) return;
  if (access == FolderAccess::kShared) {
    const DesktopUser& user = GetDesktopUser();
    if (user.uid != 0 && fchown(fd, user.uid, user.gid) != 0) {
      // Left to the administrator: the desktop user's processes can still read it.
    }
  } else if (fchmod(fd, 0700) != 0) {
    // mkdir already asked for 0700; a failing fchmod leaves at most that.
  }
}

// Makes an existing folder of an administrator run private.
bool TakeOver(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (st.st_uid != geteuid() || st.st_gid != getegid()) {
    if (fchown(fd, geteuid(), getegid()) != 0) return false;
  }
  if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) return false;
  return true;
}

}  // namespace

bool EnsureChildFolder(const std::string& parent, std::string_view name, FolderAccess access,
                       bool replace_non_folder) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return false;
  const std::string child(name);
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

bool CreateFolderTree(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return true;

  std::string profile;
  const DesktopUser& user = GetDesktopUser();
  const bool give_to_user = IsAdministrator() && user.uid != 0;
  if (give_to_user) {
    if (auto host = ToHostPath(GetKnownFolder(KnownFolder::kUserProfile))) profile = *host + "/";
  }

  bool made_last = false;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    if (mkdir(part.c_str(), 0755) == 0) {
      made_last = true;
      if (!profile.empty() && part.compare(0, profile.size(), profile) == 0 &&
          lchown(part.c_str(), user.uid, user.gid) != 0) {
        // The folder stays the administrator's; readers still reach it.
      }
    } else {
      made_last = errno == EEXIST;
    }
  }
  return made_last && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform

namespace platform {

namespace {

// Gives the object open as `fd` to `user` unless it is already theirs.
bool GiveTo(int fd, const DesktopUser& user) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (st.st_uid == user.uid && st.st_gid == user.gid) return true;
  return fchown(fd, user.uid, user.gid) == 0;
}

}  // namespace

bool ShareFileWithDesktopUser(const std::string& path, const char* const* companions) {
  if (!IsAdministrator()) return true;
  const DesktopUser& user = GetDesktopUser();
  if (user.uid == 0) return true;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return false;
  const std::string folder_path = slash == 0 ? std::string("/") : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);

  ScopedFd folder(open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0 || !GiveTo(folder.get(), user)) return false;

  ScopedFd file(openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) return false;
  struct stat st {};
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !GiveTo(file.get(), user)) return false;

  for (const char* const* suffix = companions; suffix && *suffix; ++suffix) {
    const std::string companion = name + *suffix;
    ScopedFd other(openat(folder.get(), companion.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (other.get() < 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (fstat(other.get(), &st) != 0 || !S_ISREG(st.st_mode) || !GiveTo(other.get(), user)) return false;
  }
  return true;
}

}  // namespace platform
