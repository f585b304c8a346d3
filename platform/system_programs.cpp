/*
 * Copies the programs embedded as SYSPROG resources into the prefix's System32, working through
 * the one folder descriptor that OpenSystem32 returns. For each program, Install compares the
 * entry already there with the resource bytes through SameContent and, when they match, only puts
 * its mode back. Otherwise ReplaceFile writes a temporary file beside it and renames that over the
 * name. Failures are logged through Report, which also turns the errno into a Win32 code.
 */
#include "platform/system_programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/log_sink.h"
#include "platform/prefix.h"
#include "platform/resources.h"
#include "platform/scoped_fd.h"
#include "platform/win_error.h"
#include "platform/write_all.h"

namespace platform {
namespace {

// The resources the build embeds (cmake/system_programs.cmake): one id each.
constexpr char kResourceType[] = "SYSPROG";
struct Program {
  int id;
  const char* name;
};
// Resources are looked up by id, so each id must match the one the build embeds; the name is only
// the file name written in System32.
constexpr Program kPrograms[] = {{1, "reg.exe"}, {2, "wmic.exe"}, {3, "dxdiag.exe"}, {4, "dbhost.exe"}};

uint32_t Report(const char* what, const std::string& path, int err) {
  PLATFORM_LOG("system programs: {} {}: {}", what, path, std::strerror(err));
  return ErrnoToWin32(err);
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
ssize_t ReadAt(int fd, char* buf, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    // Retries on EINTR and keeps reading after short reads; 0 bytes means end of file, so a result
    // below size means the file ended early.
    const ssize_t n = pread(fd, buf + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Whether `name` in `dir` is a regular file holding exactly `bytes`; when it
// is, its mode is made 0755.  `*mode_error` receives a failed fchmod's errno.
bool SameContent(int dir, const char* name, const ResourceData& bytes, int* mode_error) {
  // O_NOFOLLOW makes a link fail to open and O_NONBLOCK keeps a FIFO from blocking the open;
  // either way the entry counts as different and is replaced.
  ScopedFd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) != bytes.size)
    return false;
  constexpr size_t kChunk = 1 << 20;
  std::vector<char> buf(kChunk);
  // Compares in 1 MiB pieces so a large program is never read into memory whole; a short read or
  // any differing byte ends the check at once.
  for (size_t at = 0; at < bytes.size; at += kChunk) {
    const size_t want = std::min(kChunk, bytes.size - at);
    if (ReadAt(fd.get(), buf.data(), want, static_cast<off_t>(at)) != static_cast<ssize_t>(want) ||
        std::memcmp(buf.data(), bytes.data + at, want) != 0)
      return false;
  }
  if ((st.st_mode & 07777) != 0755 && fchmod(fd.get(), 0755) != 0) *mode_error = errno;
  return true;
}

// Writes `bytes` to `name` in `dir` through a new file beside it, renamed
// over whatever stood there.
uint32_t ReplaceFile(int dir, const std::string& dir_path, const char* name, const ResourceData& bytes) {
  // The name carries the process id; a leftover of that name is removed first so the O_EXCL create
  // does not fail on it.
  const std::string tmp = std::string(name) + ".new-" + std::to_string(getpid());
  unlinkat(dir, tmp.c_str(), 0);
  const int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return Report("cannot create", JoinHost(dir_path, tmp), errno);
  const WriteOutcome written = WriteAll(fd, bytes.data, bytes.size);
  // A failed write that reports no errno is recorded as EIO.
  int err = written ? 0 : (written.error != 0 ? written.error : EIO);
  if (err == 0 && fchmod(fd, 0755) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  // The rename comes only after the bytes are written, the mode is set and the file is closed, so
  // the name never points at a partial program.
  if (err == 0 && renameat(dir, tmp.c_str(), dir, name) != 0) err = errno;
  if (err != 0) {
    // On any failure the temporary file is removed and the old entry stays in place.
    unlinkat(dir, tmp.c_str(), 0);
    return Report("cannot write", JoinHost(dir_path, name), err);
  }
  return kErrorSuccess;
}

// The prefix's System32, open; -1 when it cannot be, said, with the Win32
// error in `*error`.
int OpenSystem32(std::string* dir_path, uint32_t* error) {
  const auto path = ToHostPath(GetKnownFolder(KnownFolder::kSystem32));
  // The comma expression stores the logged error and returns -1.
  if (!path) return *error = Report("no System32 folder in prefix", PrefixDir(), ENOENT), -1;
  *dir_path = *path;
  const int dir = open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) *error = Report("cannot open", *path, errno);
  return dir;
}

// Puts `bytes` at `program`'s name in System32 unless they stand there.
uint32_t Install(int dir, const std::string& dir_path, const Program& program, const ResourceData& bytes) {
  int mode_error = 0;
  if (!SameContent(dir, program.name, bytes, &mode_error)) return ReplaceFile(dir, dir_path, program.name, bytes);
  if (mode_error != 0) return Report("cannot set mode of", JoinHost(dir_path, program.name), mode_error);
  return kErrorSuccess;
}

}  // namespace

uint32_t InstallSystemPrograms() {
  std::string dir_path;
  uint32_t error = kErrorSuccess;
  ScopedFd dir(OpenSystem32(&dir_path, &error));
  if (dir.get() < 0) return error;

  uint32_t first_error = kErrorSuccess;
  // Keeps only the first failure; later programs are still attempted.
  auto note = [&first_error](uint32_t rc) {
    if (first_error == kErrorSuccess) first_error = rc;
  };
  for (const Program& program : kPrograms) {
    const std::optional<ResourceData> bytes = FindResource(kResourceType, program.id);
    if (!bytes) {
      PLATFORM_LOG("system programs: {} is not carried by this executable", program.name);
      note(kErrorResourceNameNotFound);
      continue;
    }
    note(Install(dir.get(), dir_path, program, *bytes));
  }
  return first_error;
}

uint32_t InstallSystemProgram(std::string_view name) {
  for (const Program& program : kPrograms) {
    if (name != program.name) continue;
    // The resource is looked up before the folder is opened, so a missing one returns without any
    // log line; an unknown name returns the same code.
    const std::optional<ResourceData> bytes = FindResource(kResourceType, program.id);
    if (!bytes) return kErrorResourceNameNotFound;
    std::string dir_path;
    uint32_t error = kErrorSuccess;
    ScopedFd dir(OpenSystem32(&dir_path, &error));
    if (dir.get() < 0) return error;
    return Install(dir.get(), dir_path, program, *bytes);
  }
  return kErrorResourceNameNotFound;
}

}  // namespace platform
