#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/scoped_fd.h"
#include "platform/win_error.h"

namespace platform {

namespace {

// Removes the entry `name` of the folder open as `dir`: a folder with all it
// holds, anything else with unlink.  Each folder is opened without following
// a link, so a folder swapped for a link during the walk only loses the link.
// 0 or the errno of the first failure.
int RemoveEntryAt(int dir, const char* name, int depth) {
  if (unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  if (depth > 256) return ELOOP;
  const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  DIR* d = fdopendir(fd);
  if (!d) {
    const int err = errno;
    close(fd);
    return err;
  }
  int first = 0;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const int err = RemoveEntryAt(dirfd(d), e->d_name, depth + 1);
    if (err != 0 && first == 0) first = err;
  }
  closedir(d);
  if (unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0) first = errno;
  return first;
}

}  // namespace

uint32_t RemovePath(std::wstring_view path) {
  ProfileScope as_user(path);
  std::optional<std::string> host = ToHostPath(path);
  if (!host) return kErrorPathNotFound;
  while (host->size() > 1 && host->back() == '/') host->pop_back();
  const size_t slash = host->rfind('/');
  if (slash == std::string::npos || slash + 1 >= host->size()) return kErrorInvalidParameter;
  const std::string parent = slash == 0 ? "/" : host->substr(0, slash);
  const std::string name = host->substr(slash + 1);
  if (name == "." || name == "..") return kErrorInvalidParameter;
  ScopedFd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno == ENOENT ? kErrorSuccess : ErrnoToWin32(errno);
  const int err = RemoveEntryAt(dir.get(), name.c_str(), 0);
  return err == 0 ? kErrorSuccess : ErrnoToWin32(err);
}

uint32_t MakeExecutable(std::wstring_view path) {
  ProfileScope as_user(path);
  std::optional<std::string> host = ToHostPath(path);
  if (!host) return kErrorPathNotFound;
  struct stat st {};
  if (stat(host->c_str(), &st) != 0) return ErrnoToWin32(errno);
  const mode_t mode = st.st_mode & 07777;
  const mode_t wanted = mode | ((mode & 0444) >> 2);
  if (wanted != mode && chmod(host->c_str(), wanted) != 0) return ErrnoToWin32(errno);
  return kErrorSuccess;
}

}  // namespace platform
