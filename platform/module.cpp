/*
 * Finds the running executable's path and the module holding a given address, loads shared objects
 * through dlopen either from a path or from bytes sealed in a memory file, and tells whether a
 * file could be changed by another user. Failures come back as Windows error codes (ErrnoToWin32
 * and the kError constants), with dlopen's reason printed on stderr.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "platform/prefix.h"
#include "platform/win_error.h"
#include "platform/write_all.h"

namespace platform {

const std::string& ExecutableHostPath() {
  // Computed once and never freed, so the reference stays valid during exit. A failed read caches
  // the empty string for good.
  static const std::string* path = [] {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return new std::string(n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string());
  }();
  return *path;
}

std::wstring ExecutablePath() {
  const std::string& host = ExecutableHostPath();
  return host.empty() ? std::wstring() : ToWindowsPath(host);
}

std::string ModuleHostPathOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0')
    return {};
  char resolved[PATH_MAX];
  // When realpath fails, the loader's own name is returned unresolved.
  if (realpath(info.dli_fname, resolved) == nullptr) return info.dli_fname;
  return resolved;
}

ModuleHandle LoadModule(const std::string& host_path, uint32_t* error) {
  // Checked first so that a missing file reports its errno code rather than the bad-format code
  // that any dlopen failure gets.
  if (access(host_path.c_str(), F_OK) != 0) {
    if (error) *error = ErrnoToWin32(errno);
    return nullptr;
  }
  void* handle = dlopen(host_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    std::fprintf(stderr, "LoadModule %s: %s\n", host_path.c_str(), why ? why : "failed");
    if (error) *error = kErrorBadExeFormat;
    return nullptr;
  }
  if (error) *error = kErrorSuccess;
  return handle;
}

ModuleHandle LoadSealedModule(const void* data, size_t size, const char* name, uint32_t* error) {
  const int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    if (error) *error = ErrnoToWin32(errno);
    return nullptr;
  }
  if (const WriteOutcome out = WriteAll(fd, data, size); !out) {
    // A short write without an errno becomes kErrorWriteFault.
    if (error) *error = out.error != 0 ? ErrnoToWin32(out.error) : kErrorWriteFault;
    close(fd);
    return nullptr;
  }
  // Sealed before loading, so the bytes cannot change afterwards through any descriptor;
  // F_SEAL_SEAL keeps the seals from being removed.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    if (error) *error = ErrnoToWin32(errno);
    close(fd);
    return nullptr;
  }
  // dlopen needs a path; /proc/self/fd names the memory file only while `fd` is open, so the close
  // comes after dlopen.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    std::fprintf(stderr, "LoadModule %s: %s\n", name, why ? why : "failed");
    if (error) *error = kErrorBadExeFormat;
  } else if (error) {
    *error = kErrorSuccess;
  }
  close(fd);  // the mapping keeps the sealed bytes
  return handle;
}

void* GetModuleSymbol(ModuleHandle module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  return dlsym(module, name);
}

bool WritableByOthers(const std::string& host_path) {
  struct stat st{};
  // A file that cannot be examined counts as writable by others.
  if (stat(host_path.c_str(), &st) != 0) return true;
  // Only root or this process's effective user may own it.
  if (st.st_uid != 0 && st.st_uid != geteuid()) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace platform
