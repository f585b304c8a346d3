#include "platform/system_programs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/log_sink.h"
#include "platform/prefix.h"
#include "platform/win_error.h"

namespace platform {
namespace {

bool IsDir(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ExecutableDir() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, std::max<size_t>(slash, 1));
}

// The whole file, or nothing when it cannot be read.
bool ReadAll(const std::string& path, std::vector<char>* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out->insert(out->end(), buf, buf + n);
  const bool ok = n == 0;
  close(fd);
  return ok;
}

uint32_t Report(const char* what, const std::string& path, int err) {
  PLATFORM_LOG("system programs: {} {}: {}", what, path, std::strerror(err));
  return ErrnoToWin32(err);
}

// Writes `bytes` to `target` through a temporary file beside it.
uint32_t ReplaceFile(const std::string& target, const std::vector<char>& bytes) {
  const std::string tmp = target + ".new-" + std::to_string(getpid());
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return Report("cannot create", tmp, errno);
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0 && fchmod(fd, 0755) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(tmp.c_str());
    return Report("cannot write", target, err);
  }
  return kErrorSuccess;
}

}  // namespace

std::string SystemProgramsSourceDir() {
  if (const char* env = std::getenv("PELORIS_SYSTEM_PROGRAMS"); env && *env)
    return IsDir(env) ? std::string(env) : std::string();
  const std::string exe_dir = ExecutableDir();
  if (exe_dir.empty()) return {};
  for (const char* rel : {"system32", "../system32"}) {
    const std::string dir = JoinHost(exe_dir, rel);
    if (IsDir(dir)) return dir;
  }
  return {};
}

uint32_t InstallSystemPrograms() {
  const std::string source = SystemProgramsSourceDir();
  if (source.empty()) {
    PLATFORM_LOG("system programs: no folder of system programs found");
    return kErrorPathNotFound;
  }
  const auto target_dir = ToHostPath(GetKnownFolder(KnownFolder::kSystem32));
  if (!target_dir) return Report("no System32 folder in prefix", PrefixDir(), ENOENT);
  DIR* dir = opendir(source.c_str());
  if (!dir) return Report("cannot list", source, errno);
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    struct stat st{};
    if (name != "." && name != ".." && stat(JoinHost(source, name).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode))
      names.push_back(name);
  }
  closedir(dir);

  uint32_t first_error = kErrorSuccess;
  auto note = [&first_error](uint32_t rc) {
    if (first_error == kErrorSuccess) first_error = rc;
  };
  std::vector<char> wanted, present;
  for (const auto& name : names) {
    const std::string from = JoinHost(source, name);
    const std::string to = JoinHost(*target_dir, name);
    if (!ReadAll(from, &wanted)) {
      note(Report("cannot read", from, errno));
      continue;
    }
    struct stat st{};
    const bool same = lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                      static_cast<size_t>(st.st_size) == wanted.size() && ReadAll(to, &present) &&
                      present == wanted;
    if (!same) {
      if (uint32_t rc = ReplaceFile(to, wanted)) note(rc);
    } else if ((st.st_mode & 07777) != 0755 && chmod(to.c_str(), 0755) != 0) {
      note(Report("cannot set mode of", to, errno));
    }
  }
  return first_error;
}

}  // namespace platform
