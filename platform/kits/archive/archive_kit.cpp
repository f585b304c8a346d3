// The archive kit over libarchive: 7z extraction into a staging folder that
// is renamed into place, and 7z creation from a list of files.
//
// Safety model of extraction.  The staging folder is made private (0700) by
// mkdtemp and only this call writes in it.  Every file and folder is reached
// by walking the entry's name one segment at a time from the staging folder
// with O_NOFOLLOW, so the walk never leaves the tree through a symbolic link:
// meeting a link on the way refuses the archive.  Names are checked before
// anything is made (no absolute names, drive letters or ".." segments), link
// targets are checked textually when the link is made, and once all entries
// are written every link in the tree is resolved again, following the other
// links of the tree, because a chain of links can leave the tree although
// each of them alone looks harmless.  Only then is the staging folder
// renamed to the target.
//
// The library keeps no state between calls and never prints; it reports
// through the result code and the message of each call.

#include "archive_kit.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// C linkage with default visibility, so each marked function stays exported under its plain name
// even when the library is built with hidden symbols.
#define AKIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr size_t kReadBlockSize = 1 << 20;  // archive reads and file copies
constexpr int kMaxLinkHops = 40;            // as the kernel's own limit
// Used both for staging folders (".<leaf>.akit-XXXXXX" beside the target) and for temporary
// archives ("<archive>.akit-XXXXXX"). RemoveStaleStaging relies on the folder form.
constexpr char kStagingTag[] = ".akit-";

// code defaults to AKIT_OK, so a plain return {} means success with an empty message.
struct Result {
  int code = AKIT_OK;
  std::string message;
};

Result Fail(int code, std::string message) { return Result{code, std::move(message)}; }

std::string ErrnoText(int err) { return std::strerror(err); }

// Copies `text` into the caller's buffer, cut at a UTF-8 character boundary.
void PutMessage(const std::string& text, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  // Keeps size - 1 bytes, then steps back over UTF-8 continuation bytes. With size 4 and "ab"
  // followed by a two-byte character and "c", n starts at 3, lands on a continuation byte and
  // drops to 2, so "ab" is copied.
  size_t n = text.size() < size ? text.size() : size - 1;
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// Every exported function ends here, so the caller always gets both the code and the message, cut
// to its buffer.
int Finish(const Result& result, char* message, size_t message_size) {
  PutMessage(result.message, message, message_size);
  return result.code;
}

// An fd closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  // Closes any fd already held before taking over the other's; self-assignment is a no-op.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the close's own error (a delayed write error).
  int Close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// libarchive converts names between the archive's UTF-16 and the C
// library's current character set.  The calling thread runs in a UTF-8
// character set for the length of a call, whatever locale the program set,
// so that every name survives the round trip.
class Utf8Names {
 public:
  // When "C.UTF-8" is unavailable, the thread's locale is left as it was and the destructor does
  // nothing. uselocale affects only the calling thread, and the previous locale is restored when
  // the object dies at the end of the exported call.
  Utf8Names() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (locale_ != static_cast<locale_t>(0)) previous_ = uselocale(locale_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;
  ~Utf8Names() {
    if (locale_ == static_cast<locale_t>(0)) return;
    uselocale(previous_);
    freelocale(locale_);
  }

 private:
  locale_t locale_;
  locale_t previous_ = static_cast<locale_t>(0);
};

// --- Names -----------------------------------------------------------------

bool HasDriveLetter(std::string_view s) {
  // Backslashes are already turned into slashes by the caller, so "C:\x" and "c:/x" are both
  // caught here.
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

std::string Slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// Keeps empty segments: "a//b/" gives "a", "", "b", "", and "" gives one empty segment. Loop bound
// <= size is what yields the final segment after a trailing slash.
std::vector<std::string> SplitSegments(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string JoinSegments(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// An entry name as the segments of a path below the target.  Empty
// segments and "." are dropped.  False (unsafe) for an absolute name, a
// drive letter or any ".." segment.
bool EntrySegments(std::string_view raw, std::vector<std::string>* out) {
  // Backslashes are converted first, so "..\evil" and "dir\..\.." are split and refused like their
  // slash forms.
  std::string name = Slashes(raw);
  out->clear();
  if (!name.empty() && name[0] == '/') return false;
  if (HasDriveLetter(name)) return false;
  for (std::string& part : SplitSegments(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    out->push_back(std::move(part));
  }
  return true;
}

// --- Folder walks ----------------------------------------------------------

enum class Kind { kMissing, kFolder, kFile, kLink, kOther };

Kind KindAt(int dir_fd, const char* name) {
  struct stat st {};
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::kMissing;
  if (S_ISDIR(st.st_mode)) return Kind::kFolder;
  if (S_ISREG(st.st_mode)) return Kind::kFile;
  if (S_ISLNK(st.st_mode)) return Kind::kLink;
  return Kind::kOther;
}

// Removes `name` in `dir_fd` with everything below it, never following a
// symbolic link (a link is removed, not what it points to).  Best effort.
void RemoveTree(int dir_fd, const char* name) {
  // A file or link is removed by the plain unlinkat. Only when that fails is the name opened as a
  // folder, with O_NOFOLLOW. Children are listed first and then removed relative to the open
  // folder's fd rather than by path.
  if (unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return;
  int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  std::vector<std::string> children;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    children.emplace_back(e->d_name);
  }
  for (const std::string& child : children) RemoveTree(dirfd(dir), child.c_str());
  closedir(dir);
  unlinkat(dir_fd, name, AT_REMOVEDIR);
}

// Creates `path` (absolute or relative host path) with its missing parents.
bool MakeFolders(const std::string& path) {
  // Starts at 1 so a leading "/" is never made on its own: "/x/y" makes "/x" and then "/x/y".
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // EEXIST is also returned for a file at that name, so this final check confirms the result is a
  // folder.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Splits a host path into its parent folder and last name; trailing slashes
// are dropped.  False when there is no last name.
bool SplitHostPath(const char* path, std::string* parent, std::string* leaf) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  *leaf = slash == std::string::npos ? p : p.substr(slash + 1);
  if (slash == std::string::npos) *parent = ".";
  else *parent = slash == 0 ? "/" : p.substr(0, slash);
  return !leaf->empty() && *leaf != "." && *leaf != ".." && *leaf != "/";
}

// --- Extraction ------------------------------------------------------------

class Extractor {
 public:
  Extractor(const char* archive_path, const char* target_dir)
      : archive_path_(archive_path), target_dir_(target_dir) {}

  // Order matters: the archive is opened and checked before any folder is touched. Stale staging
  // is cleared before a new one is made, links are checked before anything is published, and the
  // staging tree is removed on any failure, so the target name only ever holds a complete
  // extraction.
  Result Run() {
    if (!SplitHostPath(target_dir_.c_str(), &parent_, &leaf_))
      return Fail(AKIT_E_ARGUMENT, "bad target folder: " + target_dir_);

    Fd archive_fd(open(archive_path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!archive_fd.valid())
      return Fail(AKIT_E_OPEN, "cannot open " + archive_path_ + ": " + ErrnoText(errno));
    struct stat st {};
    if (fstat(archive_fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return Fail(AKIT_E_OPEN, "not a file: " + archive_path_);

    if (!MakeFolders(parent_))
      return Fail(AKIT_E_WRITE, "cannot create folder " + parent_ + ": " + ErrnoText(errno));
    // Every later rename and removal is relative to this fd, so they act on the folder opened
    // here, even if its path name changes meanwhile.
    parent_fd_ = Fd(open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd_.valid())
      return Fail(AKIT_E_WRITE, "cannot open folder " + parent_ + ": " + ErrnoText(errno));
    RemoveStaleStaging();

    // The staging folder sits in the target's own parent, so the final renameat stays within one
    // folder and one filesystem.
    std::string tmpl = parent_ + "/." + leaf_ + kStagingTag + "XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
      return Fail(AKIT_E_WRITE, "cannot create staging folder in " + parent_ + ": " + ErrnoText(errno));
    staging_name_ = tmpl.substr(tmpl.rfind('/') + 1);
    root_fd_ = Fd(openat(parent_fd_.get(), staging_name_.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Result result = root_fd_.valid()
                        ? ExtractAll(archive_fd.get())
                        : Fail(AKIT_E_WRITE, "cannot open staging folder: " + ErrnoText(errno));
    // The tree-wide check runs only when MakeSymlink created at least one link.
    if (result.code == AKIT_OK && has_links_) result = CheckLinks();
    if (result.code == AKIT_OK) result = Publish();
    cached_fd_.Reset();
    root_fd_.Reset();
    if (result.code != AKIT_OK) RemoveTree(parent_fd_.get(), staging_name_.c_str());
    return result;
  }

 private:
  // Staging folders of this target that an interrupted run left behind.
  void RemoveStaleStaging() {
    std::string prefix = "." + leaf_ + kStagingTag;
    int fd = openat(parent_fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      return;
    }
    std::vector<std::string> stale;
    while (dirent* e = readdir(dir)) {
      std::string_view name(e->d_name);
      // Matches exactly six characters after the prefix (the mkdtemp suffix), alone or followed by
      // ".old" from Publish. For the leaf "data", ".data.akit-Ab12Cd" and ".data.akit-Ab12Cd.old"
      // match, while ".data.akit-x" does not.
      if (name.size() >= prefix.size() + 6 && name.substr(0, prefix.size()) == prefix &&
          name.substr(prefix.size()).find('/') == std::string_view::npos &&
          (name.size() == prefix.size() + 6 || name.substr(prefix.size() + 6) == ".old"))
        stale.emplace_back(name);
    }
    closedir(dir);
    for (const std::string& name : stale) RemoveTree(parent_fd_.get(), name.c_str());
  }

  Result ArchiveFailure(struct archive* a, const std::string& what) {
    const char* text = archive_error_string(a);
    std::string message = what + ": " + (text ? text : "unknown error");
    int err = archive_errno(a);
    // libarchive's errno picks the code: ENOMEM is memory, EIO is an unreadable archive, and
    // anything else counts as a bad format.
    if (err == ENOMEM) return Fail(AKIT_E_MEMORY, message);
    if (err == EIO) return Fail(AKIT_E_OPEN, message);
    return Fail(AKIT_E_FORMAT, message);
  }

  Result ExtractAll(int archive_fd) {
    struct archive* a = archive_read_new();
    if (a == nullptr) return Fail(AKIT_E_MEMORY, "out of memory");
    archive_read_support_format_7zip(a);
    Result result;
    if (archive_read_open_fd(a, archive_fd, kReadBlockSize) != ARCHIVE_OK) {
      result = ArchiveFailure(a, archive_path_);
    } else {
      for (;;) {
        struct archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) break;
        // ARCHIVE_OK and ARCHIVE_WARN go on to the entry; lower codes stop the whole extraction.
        if (rc < ARCHIVE_WARN) {
          result = ArchiveFailure(a, archive_path_);
          break;
        }
        result = ExtractEntry(a, entry);
        if (result.code != AKIT_OK) break;
      }
    }
    archive_read_free(a);
    return result;
  }

  // The folder of the entry segments [0, count), made when missing; the fd
  // is owned by the cache (valid until the next call).  Refuses a walk
  // through a symbolic link.
  Result OpenFolder(const std::vector<std::string>& parts, size_t count, const std::string& entry,
                    int* out) {
    // An empty prefix is the staging root itself, which is never cached.
    if (count == 0) {
      *out = root_fd_.get();
      return {};
    }
    std::string key = JoinSegments(parts, count);
    // Only one folder is cached. A miss replaces cached_fd_, which closes the fd handed out
    // before, so consecutive entries in one folder skip the walk.
    if (cached_fd_.valid() && key == cached_key_) {
      *out = cached_fd_.get();
      return {};
    }
    Fd current;
    int at = root_fd_.get();
    for (size_t i = 0; i < count; ++i) {
      const char* name = parts[i].c_str();
      int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // A missing segment is made and then opened again with O_NOFOLLOW; EEXIST is accepted, so a
      // folder that already exists at that name is used.
      if (fd < 0 && errno == ENOENT) {
        if (mkdirat(at, name, 0755) != 0 && errno != EEXIST)
          return Fail(AKIT_E_WRITE, "cannot create folder for " + entry + ": " + ErrnoText(errno));
        fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        // errno is saved first because KindAt may overwrite it. A link on the path is refused as
        // unsafe, a file or other object means the archive is inconsistent, and anything else is a
        // write failure.
        int err = errno;
        Kind kind = KindAt(at, name);
        if (kind == Kind::kLink)
          return Fail(AKIT_E_UNSAFE, "entry written through a symbolic link: " + entry);
        if (kind != Kind::kFolder && kind != Kind::kMissing)
          return Fail(AKIT_E_FORMAT, "a file stands where a folder is needed: " + entry);
        return Fail(AKIT_E_WRITE, "cannot open folder for " + entry + ": " + ErrnoText(err));
      }
      // Each step's move assignment closes the previous level's fd, so the walk holds one fd
      // beyond the root at a time.
      current = Fd(fd);
      at = fd;
    }
    cached_fd_ = std::move(current);
    cached_key_ = key;
    *out = cached_fd_.get();
    return {};
  }

  Result ExtractEntry(struct archive* a, struct archive_entry* entry) {
    const char* raw = archive_entry_pathname_utf8(entry);
    // The UTF-8 form of the name is preferred, with the raw form as fallback.
    if (raw == nullptr) raw = archive_entry_pathname(entry);
    if (raw == nullptr) return Fail(AKIT_E_FORMAT, "entry without a readable name");
    std::string shown = raw;
    std::vector<std::string> parts;
    if (!EntrySegments(raw, &parts)) return Fail(AKIT_E_UNSAFE, "entry outside the target: " + shown);

    const char* hardlink = archive_entry_hardlink_utf8(entry);
    if (hardlink == nullptr) hardlink = archive_entry_hardlink(entry);
    mode_t type = archive_entry_filetype(entry);
    // A name such as "./" has no segments left. As a folder entry it stands for the target itself
    // and is skipped; any other kind is refused.
    if (parts.empty()) {
      if (type == AE_IFDIR && hardlink == nullptr) return {};  // the target itself
      return Fail(AKIT_E_FORMAT, "entry without a name: " + shown);
    }
    // The 7z format stores no hard links (writers store the file again); an
    // entry that claims one is not trusted.
    if (hardlink != nullptr) return Fail(AKIT_E_UNSAFE, "hard link entry: " + shown);

    switch (type) {
      case AE_IFDIR: {
        int fd = -1;
        Result r = OpenFolder(parts, parts.size(), shown, &fd);
        if (r.code == AKIT_OK) {
          mode_t perm = archive_entry_perm(entry) & 0777;
          // The archive's bits are used (0755 when none are given), plus owner rwx, so later
          // entries can still be written inside: 0555 becomes 0755.
          fchmod(fd, (perm ? perm : 0755) | 0700);
        }
        return r;
      }
      case AE_IFLNK:
        return MakeSymlink(entry, parts, shown);
      case AE_IFREG:
        return WriteFile(a, entry, parts, shown);
      default:
        return Fail(AKIT_E_UNSAFE, "entry of an unsupported kind: " + shown);
    }
  }

  Result WriteFile(struct archive* a, struct archive_entry* entry,
                   const std::vector<std::string>& parts, const std::string& shown) {
    int folder = -1;
    Result r = OpenFolder(parts, parts.size() - 1, shown, &folder);
    if (r.code != AKIT_OK) return r;
    const char* leaf = parts.back().c_str();
    mode_t perm = archive_entry_perm(entry) & 0777;
    // The same rule for files, using 0644 as the default: 0444 becomes 0644. The mode applies only
    // when the file is created and is reduced by the umask.
    mode_t mode = (perm ? perm : 0644) | 0600;
    Fd out(openat(folder, leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) {
      int err = errno;
      Kind kind = KindAt(folder, leaf);
      if (kind == Kind::kLink)
        return Fail(AKIT_E_UNSAFE, "entry written through a symbolic link: " + shown);
      if (kind == Kind::kFolder || kind == Kind::kOther)
        return Fail(AKIT_E_FORMAT, "a folder stands where a file is needed: " + shown);
      return Fail(AKIT_E_WRITE, "cannot create " + shown + ": " + ErrnoText(err));
    }
    int64_t end = 0;
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      // Each block comes with its own offset, and a gap between blocks is left unwritten as a
      // hole. end records the highest offset written.
      int rc = archive_read_data_block(a, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return ArchiveFailure(a, shown);
      const char* p = static_cast<const char*>(block);
      while (size > 0) {
        ssize_t n = pwrite(out.get(), p, size, offset);
        // EINTR retries the same write; a write of zero bytes is reported as ENOSPC.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Fail(AKIT_E_WRITE, "cannot write " + shown + ": " + ErrnoText(n < 0 ? errno : ENOSPC));
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
      }
      if (offset > end) end = offset;
    }
    // A file ending in a hole is extended to its declared size: size 100 with the last block
    // ending at 60 truncates to 100.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end) {
      if (ftruncate(out.get(), archive_entry_size(entry)) != 0)
        return Fail(AKIT_E_WRITE, "cannot write " + shown + ": " + ErrnoText(errno));
    }
    if (archive_entry_mtime_is_set(entry)) {
      struct timespec times[2];
      times[0].tv_sec = 0;
      // Only the modification time is set; UTIME_OMIT leaves the access time as it is.
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = archive_entry_mtime(entry);
      times[1].tv_nsec = archive_entry_mtime_nsec(entry);
      futimens(out.get(), times);
    }
    if (out.Close() != 0) return Fail(AKIT_E_WRITE, "cannot write " + shown + ": " + ErrnoText(errno));
    return {};
  }

  Result MakeSymlink(struct archive_entry* entry, const std::vector<std::string>& parts,
                     const std::string& shown) {
    const char* raw = archive_entry_symlink_utf8(entry);
    if (raw == nullptr) raw = archive_entry_symlink(entry);
    if (raw == nullptr || *raw == '\0') return Fail(AKIT_E_FORMAT, "link without a target: " + shown);
    std::string target = Slashes(raw);
    // Textual check from the link's own folder; chains are checked at the end.
    if (target[0] == '/' || HasDriveLetter(target))
      return Fail(AKIT_E_UNSAFE, "link pointing outside the target: " + shown);
    // depth counts folders below the staging root. For a link at "a/b/l", depth starts at 2;
    // "../../x" goes to 0 and then 1 and is accepted, while "../../../x" reaches .. at depth 0 and
    // is refused.
    size_t depth = parts.size() - 1;
    for (const std::string& seg : SplitSegments(target)) {
      if (seg.empty() || seg == ".") continue;
      if (seg != "..") {
        ++depth;
      } else if (depth == 0) {
        return Fail(AKIT_E_UNSAFE, "link pointing outside the target: " + shown);
      } else {
        --depth;
      }
    }
    int folder = -1;
    Result r = OpenFolder(parts, parts.size() - 1, shown, &folder);
    if (r.code != AKIT_OK) return r;
    const char* leaf = parts.back().c_str();
    if (symlinkat(target.c_str(), folder, leaf) != 0) {
      // An existing file or link at the name is removed and the link made again. An existing
      // folder is kept, so the second symlinkat fails and its errno is reported.
      Kind kind = errno == EEXIST ? KindAt(folder, leaf) : Kind::kMissing;
      if (kind == Kind::kFile || kind == Kind::kLink) unlinkat(folder, leaf, 0);
      if (kind == Kind::kMissing || symlinkat(target.c_str(), folder, leaf) != 0)
        return Fail(AKIT_E_WRITE, "cannot create link " + shown + ": " + ErrnoText(errno));
    }
    has_links_ = true;
    return {};
  }

  // Every symbolic link of the staging tree, as paths relative to it.
  void CollectLinks(int dir_fd, const std::string& prefix, std::vector<std::string>* links,
                    int depth) {
    // Stops descending below 256 levels.
    if (depth > 256) return;
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      return;
    }
    std::vector<std::string> folders;
    while (dirent* e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      // DT_UNKNOWN falls back to fstatat. Any other type counts as a file, so it is neither
      // collected nor descended into.
      Kind kind = e->d_type == DT_LNK   ? Kind::kLink
                  : e->d_type == DT_DIR ? Kind::kFolder
                  : e->d_type == DT_UNKNOWN ? KindAt(dirfd(dir), e->d_name)
                                            : Kind::kFile;
      if (kind == Kind::kLink) links->push_back(prefix + e->d_name);
      if (kind == Kind::kFolder) folders.emplace_back(e->d_name);
    }
    for (const std::string& name : folders) {
      // Subfolders are opened with O_NOFOLLOW, so the walk stays inside the staging tree.
      Fd sub(openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.valid()) CollectLinks(sub.get(), prefix + name + "/", links, depth + 1);
    }
    closedir(dir);
  }

  // Resolves the link at `path` (relative to the staging root) the way the
  // kernel would, following the tree's other links; false when the
  // resolution leaves the tree or does not end (a loop).
  bool LinkStaysInside(const std::string& path) {
    // Resolution starts in the link's folder, since a relative target is read from there.
    std::vector<std::string> resolved = SplitSegments(path);
    resolved.pop_back();  // the link's folder
    std::vector<std::string> pending;
    int hops = 0;
    std::string first = ReadLink(path);
    if (first.empty()) return false;
    // The target's segments are put in front of what remains, so they are resolved before the rest
    // of the path, as the kernel does.
    auto push_target = [&](const std::string& target) {
      std::vector<std::string> segs = SplitSegments(target);
      pending.insert(pending.begin(), segs.begin(), segs.end());
    };
    push_target(first);
    // Trace for "a/l" pointing to "../b", where b links to "../x": start at [a]; ".." gives [],
    // "b" gives [b]; b is a link, so it is popped and "..", "x" are queued; ".." at [] then
    // returns false.
    while (!pending.empty()) {
      std::string seg = pending.front();
      pending.erase(pending.begin());
      if (seg.empty() || seg == ".") continue;
      if (seg == "..") {
        if (resolved.empty()) return false;
        resolved.pop_back();
        continue;
      }
      resolved.push_back(seg);
      std::string candidate = JoinSegments(resolved, resolved.size());
      if (KindAt(root_fd_.get(), candidate.c_str()) != Kind::kLink) continue;
      // Caps hops so that a loop of links ends as a refusal.
      if (++hops > kMaxLinkHops) return false;
      std::string target = ReadLink(candidate);
      // An absolute target or an unreadable link counts as leaving the tree.
      if (target.empty() || target[0] == '/') return false;
      resolved.pop_back();
      push_target(target);
    }
    return true;
  }

  std::string ReadLink(const std::string& path) {
    // A target that fills the whole 4096 bytes may be cut, so it is treated as unreadable, which
    // refuses the link.
    std::vector<char> buf(4096);
    ssize_t n = readlinkat(root_fd_.get(), path.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
    return std::string(buf.data(), static_cast<size_t>(n));
  }

  Result CheckLinks() {
    std::vector<std::string> links;
    CollectLinks(root_fd_.get(), "", &links, 0);
    for (const std::string& link : links) {
      if (!LinkStaysInside(link))
        return Fail(AKIT_E_UNSAFE, "link pointing outside the target: " + link);
    }
    return {};
  }

  // Renames the finished staging folder to the target, replacing a folder
  // that is there.
  Result Publish() {
    // mkdtemp made the staging folder 0700; it is opened up to 0755 before it takes the target's
    // name.
    fchmod(root_fd_.get(), 0755);
    int parent = parent_fd_.get();
    const char* staging = staging_name_.c_str();
    Kind existing = KindAt(parent, leaf_.c_str());
    if (existing == Kind::kMissing) {
      if (renameat(parent, staging, parent, leaf_.c_str()) == 0) return {};
      return Fail(AKIT_E_WRITE, "cannot rename into " + target_dir_ + ": " + ErrnoText(errno));
    }
    if (existing != Kind::kFolder)
      return Fail(AKIT_E_WRITE, "target exists and is not a folder: " + target_dir_);
    // The old target is moved aside under a name that RemoveStaleStaging matches, so a crash
    // between the two renames leaves it to be removed on the next run.
    std::string aside = staging_name_ + ".old";
    if (renameat(parent, leaf_.c_str(), parent, aside.c_str()) != 0)
      return Fail(AKIT_E_WRITE, "cannot replace " + target_dir_ + ": " + ErrnoText(errno));
    if (renameat(parent, staging, parent, leaf_.c_str()) != 0) {
      int err = errno;
      // The old target is put back on a best-effort basis before the error is reported.
      renameat(parent, aside.c_str(), parent, leaf_.c_str());
      return Fail(AKIT_E_WRITE, "cannot rename into " + target_dir_ + ": " + ErrnoText(err));
    }
    RemoveTree(parent, aside.c_str());
    return {};
  }

  std::string archive_path_;
  std::string target_dir_;
  std::string parent_;
  std::string leaf_;
  // The staging folder's name within parent_, not a full path.
  std::string staging_name_;
  Fd parent_fd_;
  Fd root_fd_;
  Fd cached_fd_;
  // The joined segment path that cached_fd_ belongs to.
  std::string cached_key_;
  bool has_links_ = false;
};

// --- Creation --------------------------------------------------------------

Result AddFile(struct archive* a, const char* path, const char* name_or_null,
               std::vector<char>* buffer) {
  // Without a given name, the entry is named after the file's last path segment.
  std::string name;
  if (name_or_null != nullptr) {
    name = name_or_null;
  } else {
    std::string parent;
    if (!SplitHostPath(path, &parent, &name)) return Fail(AKIT_E_ARGUMENT, std::string("bad file path: ") + path);
  }
  // An entry name must be a single segment, so archives made here have no folders.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string::npos)
    return Fail(AKIT_E_ARGUMENT, "bad entry name: " + name);

  Fd in(open(path, O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Fail(AKIT_E_OPEN, std::string("cannot open ") + path + ": " + ErrnoText(errno));
  struct stat st {};
  if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail(AKIT_E_OPEN, std::string("not a regular file: ") + path);

  struct archive_entry* entry = archive_entry_new();
  if (entry == nullptr) return Fail(AKIT_E_MEMORY, "out of memory");
  archive_entry_set_pathname_utf8(entry, name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  // The file's own permission bits plus owner read and write.
  archive_entry_set_perm(entry, (st.st_mode & 0777) | 0600);
  archive_entry_set_size(entry, st.st_size);
  archive_entry_set_mtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  int rc = archive_write_header(a, entry);
  archive_entry_free(entry);
  if (rc < ARCHIVE_WARN) {
    const char* why = archive_error_string(a);
    return Fail(AKIT_E_WRITE, "cannot add " + name + ": " + (why ? why : "unknown error"));
  }
  // Exactly st_size bytes are copied, the size given in the header; bytes added to the file after
  // fstat are not read.
  int64_t left = st.st_size;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer->size())));
    ssize_t n = read(in.get(), buffer->data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(AKIT_E_OPEN, std::string("cannot read ") + path + ": " + ErrnoText(errno));
    if (n == 0) break;  // the file shrank: the writer pads the entry
    if (archive_write_data(a, buffer->data(), static_cast<size_t>(n)) < 0) {
      const char* why = archive_error_string(a);
      return Fail(AKIT_E_WRITE, "cannot add " + name + ": " + (why ? why : "unknown error"));
    }
    left -= n;
  }
  return {};
}

Result CreateArchive(const char* archive_path, const char* const* files, const char* const* names,
                     size_t count) {
  // The archive is built in a temporary file beside the final path and renamed over it only on
  // success.
  std::string tmpl = std::string(archive_path) + kStagingTag + "XXXXXX";
  Fd out(mkstemp(tmpl.data()));
  if (!out.valid())
    return Fail(AKIT_E_WRITE, std::string("cannot create ") + archive_path + ": " + ErrnoText(errno));
  fchmod(out.get(), 0644);

  struct archive* a = archive_write_new();
  Result result;
  if (a == nullptr) {
    result = Fail(AKIT_E_MEMORY, "out of memory");
  } else if (archive_write_set_format_7zip(a) != ARCHIVE_OK ||
             archive_write_open_fd(a, out.get()) != ARCHIVE_OK) {
    const char* why = archive_error_string(a);
    result = Fail(AKIT_E_WRITE, std::string("cannot write ") + archive_path + ": " + (why ? why : "unknown error"));
  } else {
    std::vector<char> buffer(kReadBlockSize);
    // Stops at the first file that fails; names may be null, and any names[i] may be null, in
    // which case the entry is named after the file.
    for (size_t i = 0; i < count && result.code == AKIT_OK; ++i)
      result = AddFile(a, files[i], names ? names[i] : nullptr, &buffer);
    if (result.code == AKIT_OK && archive_write_close(a) != ARCHIVE_OK) {
      const char* why = archive_error_string(a);
      result = Fail(AKIT_E_WRITE, std::string("cannot write ") + archive_path + ": " + (why ? why : "unknown error"));
    }
  }
  if (a != nullptr) archive_write_free(a);
  // A close error is reported only when nothing failed before it.
  if (out.Close() != 0 && result.code == AKIT_OK)
    result = Fail(AKIT_E_WRITE, std::string("cannot write ") + archive_path + ": " + ErrnoText(errno));
  if (result.code == AKIT_OK && rename(tmpl.c_str(), archive_path) != 0)
    result = Fail(AKIT_E_WRITE, std::string("cannot rename to ") + archive_path + ": " + ErrnoText(errno));
  // On any failure the temporary file is removed and the existing archive path is left untouched.
  if (result.code != AKIT_OK) unlink(tmpl.c_str());
  return result;
}

}  // namespace

AKIT_EXPORT int akit_version(void) { return AKIT_INTERFACE_VERSION; }

AKIT_EXPORT int akit_extract_7z(const char* archive_path, const char* target_dir, char* message,
                                size_t message_size) {
  if (archive_path == nullptr || *archive_path == '\0' || target_dir == nullptr ||
      *target_dir == '\0')
    return Finish(Fail(AKIT_E_ARGUMENT, "empty archive or target path"), message, message_size);
  // Only std::bad_alloc is turned into a result code; other exceptions pass through this call.
  try {
    Utf8Names names;
    Extractor extractor(archive_path, target_dir);
    return Finish(extractor.Run(), message, message_size);
  } catch (const std::bad_alloc&) {
    return Finish(Fail(AKIT_E_MEMORY, "out of memory"), message, message_size);
  }
}

AKIT_EXPORT int akit_create_7z(const char* archive_path, const char* const* files,
                               const char* const* names, size_t count, char* message,
                               size_t message_size) {
  if (archive_path == nullptr || *archive_path == '\0' || files == nullptr || count == 0)
    return Finish(Fail(AKIT_E_ARGUMENT, "empty archive path or file list"), message, message_size);
  // Every path is checked before any work starts, so a bad list creates no temporary file.
  for (size_t i = 0; i < count; ++i) {
    if (files[i] == nullptr || *files[i] == '\0')
      return Finish(Fail(AKIT_E_ARGUMENT, "empty file path"), message, message_size);
  }
  try {
    Utf8Names utf8_names;
    return Finish(CreateArchive(archive_path, files, names, count), message, message_size);
  } catch (const std::bad_alloc&) {
    return Finish(Fail(AKIT_E_MEMORY, "out of memory"), message, message_size);
  }
}
