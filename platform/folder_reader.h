// Reading folder trees and files that another account may control, without
// following symbolic links: every folder is opened through the descriptor of
// its parent (O_NOFOLLOW), so a link planted or swapped in anywhere below
// the starting folder leads nowhere; a file is opened the same way, without
// blocking on a FIFO or a device, and used only when fstat on the opened
// descriptor shows a regular file.
//
// Host paths.  Nothing here logs or throws; any thread.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A regular file open for reading; closed with the object.
class ReadableFile {
 public:
  ReadableFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~ReadableFile();
  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&&) = delete;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;

  uint64_t size() const { return size_; }  // at opening
  // Writes the last `max_bytes` bytes the file had at opening (all of a
  // smaller file) into a new file `target` (created 0600, never over an
  // existing entry or through a link).  False when the target exists or a
  // read or write fails; a partly written target is removed.
  bool CopyTailTo(uint64_t max_bytes, const std::string& target) const;

 private:
  int fd_;
  uint64_t size_;
};

enum class EntryKind { kFile, kFolder, kOther };  // kOther: links, FIFOs, devices, sockets

struct FolderEntry {
  std::string name;
  EntryKind kind;  // as the entry itself is, a link never resolved
};

// An open folder.
class FolderReader {
 public:
  // The folder at `path`; nothing when it is missing, not a folder, or a
  // symbolic link (at its last element).
  static std::optional<FolderReader> Open(const std::string& path);
  ~FolderReader();
  FolderReader(FolderReader&& other) noexcept;
  FolderReader& operator=(FolderReader&&) = delete;
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;

  // The entries ("." and ".." left out) in ascending byte order of their
  // names; what was read before a listing error.
  std::vector<FolderEntry> List() const;
  // The child folder `name`; nothing unless it is a real folder.
  std::optional<FolderReader> OpenFolder(const std::string& name) const;
  // The child `name` when it is a regular file (see the file comment).
  std::optional<ReadableFile> OpenFile(const std::string& name) const;

 private:
  explicit FolderReader(int fd) : fd_(fd) {}
  int fd_;
};

// The regular file at `path` opened as FolderReader::OpenFile opens one
// (a link at its last element is refused).
std::optional<ReadableFile> OpenRegularFile(const std::string& path);
// What stands at `path`, a link at its last element not resolved; nothing
// when nothing does.
std::optional<EntryKind> EntryKindAt(const std::string& path);

}  // namespace platform
