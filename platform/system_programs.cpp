#include "platform/system_programs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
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

uint32_t Report(const char* what, const std::string& path, int err) {
  PLATFORM_LOG("system programs: {} {}: {}", what, path, std::strerror(err));
  return ErrnoToWin32(err);
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
ssize_t ReadAt(int fd, char* buf, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, buf + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Whether the regular file `to` holds exactly the bytes of `from_fd`
// (`size` of them); `st` receives what lstat says of `to`.
bool SameContent(int from_fd, off_t size, const std::string& to, struct stat* st) {
  if (lstat(to.c_str(), st) != 0 || !S_ISREG(st->st_mode) || st->st_size != size) return false;
  const int fd = open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr size_t kChunk = 1 << 20;
  std::vector<char> a(kChunk), b(kChunk);
  bool same = true;
  for (off_t at = 0; same && at < size; at += static_cast<off_t>(kChunk)) {
    const ssize_t n = ReadAt(from_fd, a.data(), kChunk, at);
    same = n > 0 && ReadAt(fd, b.data(), kChunk, at) == n &&
           std::memcmp(a.data(), b.data(), static_cast<size_t>(n)) == 0;
  }
  close(fd);
  return same;
}

// Copies all of `from_fd` into `to_fd` inside the kernel.
int CopyAll(int from_fd, int to_fd, off_t size) {
  off_t in = 0;
  while (in < size) {
    const ssize_t n = sendfile(to_fd, from_fd, &in, static_cast<size_t>(size - in));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // the source shrank
  }
  return 0;
}

// Writes the bytes of `from_fd` to `target` through a temporary file beside it.
uint32_t ReplaceFile(const std::string& target, int from_fd, off_t size) {
  const std::string tmp = target + ".new-" + std::to_string(getpid());
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return Report("cannot create", tmp, errno);
  int err = CopyAll(from_fd, fd, size);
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
  for (const auto& name : names) {
    const std::string from = JoinHost(source, name);
    const std::string to = JoinHost(*target_dir, name);
    const int from_fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat from_st{};
    if (from_fd < 0 || fstat(from_fd, &from_st) != 0) {
      note(Report("cannot read", from, errno));
      if (from_fd >= 0) close(from_fd);
      continue;
    }
    struct stat st{};
    if (!SameContent(from_fd, from_st.st_size, to, &st)) {
      if (uint32_t rc = ReplaceFile(to, from_fd, from_st.st_size)) note(rc);
    } else if ((st.st_mode & 07777) != 0755 && chmod(to.c_str(), 0755) != 0) {
      note(Report("cannot set mode of", to, errno));
    }
    close(from_fd);
  }
  return first_error;
}

}  // namespace platform
