/*
 * Opens files and folders by descriptor without following links, and reads only regular files.
 * Each file open passes through KeepIfRegular, which opens with O_NONBLOCK so a FIFO or device
 * cannot hang, drops anything irregular with ENXIO and restores blocking I/O. FolderReader opens
 * children relative to its folder descriptor. ReadableFile keeps the size seen at open and reads
 * with pread, so it never moves a file position.
 */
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
// The largest read per pread call in CopyTailTo.
constexpr size_t kCopyBlock = 1 << 20;

EntryKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  return EntryKind::kOther;
}

// `fd` (opened with O_NONBLOCK) when it is a regular file, blocking again;
// else closed, and -1 with errno ENXIO.
int KeepIfRegular(int fd, struct stat* st) {
  if (fd < 0) return -1;
  // ENXIO marks the refusal, which AppendFile::Open reports as kNotAFile.
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    close(fd);
    errno = ENXIO;
    return -1;
  }
  // Reads and writes block from here on, as any regular file's do.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::optional<ReadableFile> FromDescriptor(int fd) {
  struct stat st {};
  fd = KeepIfRegular(fd, &st);
  if (fd < 0) return std::nullopt;
  // The size is fixed here; later reads and copies never go past it.
  return ReadableFile(fd, static_cast<uint64_t>(st.st_size));
}

}  // namespace

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) close(fd_);
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept : fd_(other.fd_), size_(other.size_) {
  other.fd_ = -1;
}

std::optional<std::string> ReadableFile::ReadAll(uint64_t max_bytes) const {
  // A file that is too large is refused before any allocation; a max_bytes of zero accepts only an
  // empty file.
  if (size_ > max_bytes) return std::nullopt;
  std::string bytes(static_cast<size_t>(size_), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The result is trimmed to what was read, so a file that shrank gives its shorter contents and
    // growth past size_ is not read.
    if (n == 0) break;  // the file shrank
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

bool ReadableFile::CopyTailTo(uint64_t max_bytes, const std::string& target) const {
  // O_EXCL refuses an existing target, so nothing already there is overwritten or followed.
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return false;
  // Copies only the last max_bytes: a size of 5000 with a maximum of 1000 starts at offset 4000
  // and copies 1000 bytes.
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
  // A failed copy removes the partial target, so the target remains only after success.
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
  ForEach([&entries](const FolderEntry& entry) {
    entries.push_back(entry);
    return true;
  });
  // Sorted by byte-wise name, so List gives a stable order whatever readdir returns.
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

void FolderReader::ForEach(const std::function<bool(const FolderEntry&)>& visit) const {
  // Reopening "." gives the listing its own descriptor, because closedir closes the one it wraps
  // and fd_ must stay open.
  const int listing = openat(fd_, ".", kFolderFlags);
  if (listing < 0) return;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return;
  }
  FolderEntry entry;
  while (const dirent* found = readdir(dir)) {
    entry.name = found->d_name;
    if (entry.name == "." || entry.name == "..") continue;
    struct stat st {};
    // Entries that vanish or cannot be stat'ed are skipped; links report kOther and are never
    // followed.
    if (fstatat(fd_, found->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entry.kind = KindOf(st.st_mode);
    // A visitor returning false ends the walk early.
    if (!visit(entry)) break;
  }
  closedir(dir);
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

int OpenRegularDescriptor(const std::string& path, int flags, mode_t mode) {
  struct stat st {};
  // The caller's flags are always joined by the no-follow and non-blocking flags; the stat result
  // is only needed inside KeepIfRegular.
  return KeepIfRegular(open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode),
                       &st);
}

std::string FileRefusal::Reason() const {
  switch (kind) {
    case Kind::kNotAFile: return "is not a regular file";
    case Kind::kTooLarge:
      return "holds " + std::to_string(size) + " bytes, more than the " + std::to_string(max_bytes) +
             " it may";
    case Kind::kNone: break;
  }
  return {};
}

std::optional<std::string> ReadRegularFile(const std::string& path, uint64_t max_bytes,
                                           FileRefusal* refusal) {
  FileRefusal why;
  std::optional<std::string> bytes;
  if (const std::optional<ReadableFile> file = OpenRegularFile(path)) {
    // The size is checked on the open descriptor, so the refusal can carry both numbers.
    if (file->size() > max_bytes) {
      why = {FileRefusal::Kind::kTooLarge, file->size(), max_bytes};
    } else {
      bytes = file->ReadAll(max_bytes);
    }
  } else {
    // After a failed open, looking at the path without following links tells a non-file apart; a
    // missing path or a regular file leaves the refusal at its default.
    const std::optional<EntryKind> kind = EntryKindAt(path);
    if (kind && *kind != EntryKind::kFile) why.kind = FileRefusal::Kind::kNotAFile;
  }
  if (refusal != nullptr) *refusal = why;
  return bytes;
}

AppendFile::~AppendFile() { Close(); }

AppendFile::OpenResult AppendFile::Open(const std::string& path, bool truncate) {
  Close();
  fd_ = OpenRegularDescriptor(path, O_WRONLY | O_APPEND | O_CREAT | (truncate ? O_TRUNC : 0), 0644);
  if (fd_ >= 0) return OpenResult::kOpened;
  // ENXIO marks a path that is not a regular file.
  return errno == ENXIO ? OpenResult::kNotAFile : OpenResult::kFailed;
}

bool AppendFile::Append(std::string_view bytes) {
  return fd_ >= 0 && WriteAll(fd_, bytes.data(), bytes.size());
}

// The copy takes the lowest free number of at least 3, clear of standard input, output and error,
// and is close-on-exec.
int AppendFile::Duplicate() const { return fd_ >= 0 ? fcntl(fd_, F_DUPFD_CLOEXEC, 3) : -1; }

void AppendFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::optional<EntryKind> EntryKindAt(const std::string& path) {
  struct stat st {};
  // lstat makes a link report kOther rather than its target's kind.
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return KindOf(st.st_mode);
}

}  // namespace platform
