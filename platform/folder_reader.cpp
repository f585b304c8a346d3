#include "platform/folder_reader.h"
#include "platform/write_all.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace platform {
namespace {

constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kCopyBlock = 1 << 20;

EntryKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  return EntryKind::kOther;
}

std::optional<ReadableFile> FromDescriptor(int fd) {
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  // Reads block from here on, as any regular file's do.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return ReadableFile(fd, static_cast<uint64_t>(st.st_size));
}

}  // namespace

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) close(fd_);
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept : fd_(other.fd_), size_(other.size_) {
  other.fd_ = -1;
}

bool ReadableFile::CopyTailTo(uint64_t max_bytes, const std::string& target) const {
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return false;
  uint64_t offset = size_ > max_bytes ? size_ - max_bytes : 0;
  uint64_t left = size_ - offset;
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(left, kCopyBlock)) + 1);
  bool ok = true;
  while (ok && left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    const ssize_t n = pread(fd_, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;  // the file shrank: what there was is copied
    ok = WriteAll(out, buffer.data(), static_cast<size_t>(n)).ok;
    offset += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
  }
  if (close(out) != 0) ok = false;
  if (!ok) unlink(target.c_str());
  return ok;
}

std::optional<FolderReader> FolderReader::Open(const std::string& path) {
  const int fd = open(path.c_str(), kFolderFlags);
  if (fd < 0) return std::nullopt;
  return FolderReader(fd);
}

FolderReader::~FolderReader() {
  if (fd_ >= 0) close(fd_);
}

FolderReader::FolderReader(FolderReader&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

std::vector<FolderEntry> FolderReader::List() const {
  std::vector<FolderEntry> entries;
  const int listing = openat(fd_, ".", kFolderFlags);
  if (listing < 0) return entries;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return entries;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(FolderEntry{name, KindOf(st.st_mode)});
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

std::optional<FolderReader> FolderReader::OpenFolder(const std::string& name) const {
  const int fd = openat(fd_, name.c_str(), kFolderFlags);
  if (fd < 0) return std::nullopt;
  return FolderReader(fd);
}

std::optional<ReadableFile> FolderReader::OpenFile(const std::string& name) const {
  return FromDescriptor(openat(fd_, name.c_str(), kFileFlags));
}

std::optional<ReadableFile> OpenRegularFile(const std::string& path) {
  return FromDescriptor(open(path.c_str(), kFileFlags));
}

std::optional<EntryKind> EntryKindAt(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return KindOf(st.st_mode);
}

}  // namespace platform
