#include "platform/module.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform/prefix.h"
#include "platform/win_error.h"

namespace platform {

const std::string& ExecutableHostPath() {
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
  if (realpath(info.dli_fname, resolved) == nullptr) return info.dli_fname;
  return resolved;
}

ModuleHandle LoadModule(const std::string& host_path, uint32_t* error) {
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

void* GetModuleSymbol(ModuleHandle module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  return dlsym(module, name);
}

bool WritableByOthers(const std::string& host_path) {
  struct stat st{};
  if (stat(host_path.c_str(), &st) != 0) return true;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace platform
