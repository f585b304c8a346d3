// Reading folder trees and files that another account may control (and
// appending to a log there), without
// following symbolic links: every folder is opened through the descriptor of
// its parent (O_NOFOLLOW), so a link planted or swapped in anywhere below
// the starting folder leads nowhere; a file is opened the same way, without
// blocking on a FIFO or a device, and used only when fstat on the opened
// descriptor shows a regular file.  A whole-file read takes at most the
// maximum its caller names: the other account chooses the file's size too
// (a sparse file of 64 GiB costs it nothing), so nothing is allocated from
// that size before it is checked.
//
// Host paths.  Nothing here logs or throws; any thread.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // The file's bytes, as many as it had at opening (fewer when it shrank);
  // nothing, with nothing read or allocated, when it had more than
  // `max_bytes` at opening; nothing when a read fails.
  std::optional<std::string> ReadAll(uint64_t max_bytes) const;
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
  // Calls `visit` for each entry ("." and ".." left out) in the order the
  // file system gives them, reading the folder as a stream: nothing but
  // the entry at hand is held, however large the folder.  Stops early when
  // `visit` returns false, or at a listing error.
  void ForEach(const std::function<bool(const FolderEntry&)>& visit) const;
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
// Why a whole-file read gave nothing although something stands at the path.
struct FileRefusal {
  enum class Kind { kNone, kNotAFile, kTooLarge };
  Kind kind = Kind::kNone;
  uint64_t size = 0;       // kTooLarge: the file's size at opening
  uint64_t max_bytes = 0;  // kTooLarge: the maximum it is above

  explicit operator bool() const { return kind != Kind::kNone; }
  // The refusal as a log line gives it after the file's name: "is not a
  // regular file", or "holds N bytes, more than the M it may"; empty for
  // kNone.
  std::string Reason() const;
};
// The bytes of the regular file at `path`, opened as OpenRegularFile opens
// it, when it holds at most `max_bytes`; nothing when it is missing or
// cannot be read, when something other than a regular file stands there, or
// when it is larger (`refusal`, when given, says which of the last two).
std::optional<std::string> ReadRegularFile(const std::string& path, uint64_t max_bytes,
                                           FileRefusal* refusal = nullptr);
// A file that another account may have replaced with something that is not
// a file (a FIFO whose open or read would block for ever, a device, a
// socket, a link): `path` opened with `flags` (access mode, O_APPEND,
// O_CREAT with `mode`, ...) plus O_NONBLOCK, O_NOFOLLOW, O_CLOEXEC and
// O_NOCTTY, and kept only when fstat on the descriptor shows a regular
// file; it blocks again from then on, as any regular file does.  The
// descriptor, or -1 with errno set: ENXIO when a FIFO, a device or a socket
// stands there (or a folder opened for reading; one opened for writing
// fails with EISDIR); ELOOP, from O_NOFOLLOW, when a link does.
int OpenRegularDescriptor(const std::string& path, int flags, mode_t mode = 0);
// A log file in a folder another account may control (the desktop user's
// Temp), opened as OpenRegularDescriptor opens a file, so that a FIFO, a
// device, a socket or a link standing at its name is refused at once
// instead of holding the writer up.  One thread appends at a time.
class AppendFile {
 public:
  enum class OpenResult { kOpened, kNotAFile, kFailed };

  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path` for appending, creating it (0644) when missing, and
  // emptying it first when `truncate`.  kNotAFile: a FIFO, a device or a
  // socket stands there.  kFailed: any other failure, a link at `path`
  // included (O_NOFOLLOW fails its open).
  OpenResult Open(const std::string& path, bool truncate = false);
  bool is_open() const { return fd_ >= 0; }
  // Appends all of `bytes`; false when the file is not open or a write fails.
  bool Append(std::string_view bytes);
  // A new close-on-exec descriptor of the same open file (appending), for a
  // writer that cannot go through this object; -1 when not open.
  int Duplicate() const;
  void Close();

 private:
  int fd_ = -1;
};

// What stands at `path`, a link at its last element not resolved; nothing
// when nothing does.
std::optional<EntryKind> EntryKindAt(const std::string& path);

}  // namespace platform
