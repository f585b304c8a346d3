/*
 * Turns a POSIX errno value into the Win32 error code that platform functions report in its place.
 */
#include "platform/win_error.h"

#include <cerrno>

namespace platform {

uint32_t ErrnoToWin32(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EEXIST: return kErrorFileExists;
    case EINVAL: return kErrorInvalidParameter;
    // Out of space and out of quota both read as a full disk (112).
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorBadPathname;
    case ETIMEDOUT: return kErrorTimeout;
    case ENOEXEC: return kErrorBadExeFormat;
    case EIO: return kErrorWriteFault;
    // Any errno not listed above becomes kErrorInvalidParameter (87), as EINVAL does.
    default: return kErrorInvalidParameter;
  }
}

}  // namespace platform
