#include "platform/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/prefix.h"
#include "platform/win_error.h"
#include "platform/profile_access.h"

namespace platform {

uint32_t RemovePath(std::wstring_view path) {
  ProfileScope as_user(path);
  std::optional<std::string> host = ToHostPath(path);
  if (!host) return kErrorPathNotFound;
  std::error_code ec;
  std::filesystem::remove_all(*host, ec);
  return ec ? ErrnoToWin32(ec.value()) : kErrorSuccess;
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
