/*
 * Builds shell-link files in memory and writes them into a user folder. Writer appends
 * little-endian fields; EncodeShellLink stats the target, then lays out the header, LinkInfo,
 * StringData and terminal block in that order. SaveShellLink encodes first, then opens the link's
 * folder once and does every later step relative to that descriptor: SlotAt classifies what stands
 * at the name, a new temporary file receives the bytes, and a rename puts it in place.
 * InspectLinkSlot gives the same classification without writing.
 */
#include "platform/shell_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/prefix.h"
#include "platform/scoped_fd.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "platform/profile_access.h"
#include "platform/write_all.h"

namespace platform {
namespace {

constexpr uint32_t kHeaderSize = 0x4C;
constexpr uint8_t kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// LinkFlags
constexpr uint32_t kHasLinkInfo = 0x00000002;
constexpr uint32_t kHasName = 0x00000004;
constexpr uint32_t kHasArguments = 0x00000020;
constexpr uint32_t kHasIconLocation = 0x00000040;
constexpr uint32_t kIsUnicode = 0x00000080;

constexpr uint32_t kFileAttributeDirectory = 0x10;
constexpr uint32_t kFileAttributeArchive = 0x20;
constexpr uint32_t kShowNormal = 1;
constexpr uint32_t kLinkInfoHeaderSize = 0x24;  // with the two Unicode offsets
constexpr uint32_t kVolumeIdAndLocalBasePath = 0x1;
constexpr uint32_t kDriveFixed = 3;
constexpr uint32_t kVolumeIdHeaderSize = 0x10;
constexpr uint64_t kEpochDifferenceSeconds = 11644473600ull;  // 1601-01-01 .. 1970-01-01

class Writer {
 public:
  // Least significant byte first: U32(0x4C) appends 4C 00 00 00.
  void U16(uint16_t v) {
    for (int i = 0; i < 2; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Bytes(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  void Bytes(const std::vector<uint8_t>& data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
  size_t size() const { return bytes_.size(); }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// C:\App qualifies; C:, C:App and \\server\share do not.
bool IsAbsoluteDrivePath(std::wstring_view path) {
  return path.size() >= 3 &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
         path[1] == L':' && path[2] == L'\\';
}

// FILETIME counts 100 ns ticks from 1601: the Unix epoch gives 11644473600 × 10^7 =
// 116444736000000000; nanoseconds below 100 are dropped, and a time before 1970 gives 0.
uint64_t FileTime(const struct timespec& ts) {
  if (ts.tv_sec < 0) return 0;
  return (static_cast<uint64_t>(ts.tv_sec) + kEpochDifferenceSeconds) * 10000000ull +
         static_cast<uint64_t>(ts.tv_nsec) / 100;
}

// Splits a Windows path at its last backslash: the folder and the name.
bool SplitLinkPath(std::wstring_view link_path, std::string* host_dir, std::string* name) {
  // C:\Users\a\Desktop\App.lnk splits into the Desktop folder, mapped to its host path, and
  // "App.lnk"; a trailing backslash, ".", ".." or a '/' in the name fails, so the name stays one
  // component.
  const size_t slash = link_path.rfind(L'\\');
  if (slash == std::wstring_view::npos || slash + 1 >= link_path.size()) return false;
  const auto dir = ToHostPath(link_path.substr(0, slash));
  if (!dir) return false;
  *host_dir = *dir;
  *name = WideToUtf8(link_path.substr(slash + 1));
  return !name->empty() && *name != "." && *name != ".." && name->find('/') == std::string::npos;
}

LinkSlot SlotAt(int dir_fd, const std::string& name) {
  struct stat st {};
  // Looks at the entry itself, not a link's target; any stat failure but ENOENT, such as EACCES,
  // counts as unreachable.
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? LinkSlot::kEmpty : LinkSlot::kUnreachable;
  }
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return LinkSlot::kReplaceable;
  return LinkSlot::kBlocked;
}

}  // namespace

uint32_t EncodeShellLink(const ShellLinkData& link, std::vector<uint8_t>* out) {
  if (!IsAbsoluteDrivePath(link.target)) return kErrorInvalidParameter;
  const std::vector<uint8_t> description = WideToUtf16Le(link.description);
  const std::vector<uint8_t> arguments = WideToUtf16Le(link.arguments);
  const std::vector<uint8_t> icon = WideToUtf16Le(link.icon_location);
  const std::vector<uint8_t> target_utf16 = WideToUtf16Le(link.target);
  // StringData counts are 16-bit, so each text may hold at most 65535 UTF-16 units; size is in
  // bytes, two per unit.
  for (const auto* text : {&description, &arguments, &icon, &target_utf16}) {
    if (text->size() / 2 > 0xFFFF) return kErrorInvalidParameter;
  }

  // LinkInfo and Unicode are always set; each optional string is flagged only when not empty,
  // which decides what StringData writes below.
  uint32_t flags = kHasLinkInfo | kIsUnicode;
  if (!description.empty()) flags |= kHasName;
  if (!arguments.empty()) flags |= kHasArguments;
  if (!icon.empty()) flags |= kHasIconLocation;

  // The target's facts, as the link object reads them when the path is set.
  uint32_t attributes = 0;
  uint64_t created = 0, accessed = 0, written = 0;
  uint32_t size = 0;
  struct stat st {};
  ProfileScope as_user(link.target);
  // stat follows symbolic links, so these are the final target's facts; a missing target keeps
  // every field 0, and a file larger than 4 GiB keeps only its low 32 bits.
  if (auto host = ToHostPath(link.target); host && stat(host->c_str(), &st) == 0) {
    attributes = S_ISDIR(st.st_mode) ? kFileAttributeDirectory : kFileAttributeArchive;
    created = FileTime(st.st_ctim);
    accessed = FileTime(st.st_atim);
    written = FileTime(st.st_mtim);
    size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint32_t>(st.st_size);
  }

  Writer w;
  // These fields total 76 bytes, matching kHeaderSize: 4 + 16 + 4 + 4 + 3×8 + 4 + 4 + 4 + 2 + 2 +
  // 4 + 4.
  w.U32(kHeaderSize);
  w.Bytes(kLinkClsid, sizeof kLinkClsid);
  w.U32(flags);
  w.U32(attributes);
  w.U64(created);
  w.U64(accessed);
  w.U64(written);
  w.U32(size);
  w.U32(static_cast<uint32_t>(link.icon_index));
  w.U32(kShowNormal);
  w.U16(0);  // hot key
  w.U16(0);
  w.U32(0);
  w.U32(0);

  // LinkInfo: header, VolumeID, LocalBasePath, CommonPathSuffix, then the
  // two Unicode forms.
  const std::string ansi_path = WideToUtf8(link.target);
  // For C:\A.exe: VolumeID at 36 taking 17 bytes, base path at 53, suffix at 62, UTF-16 base at 63
  // (16 bytes plus terminator), UTF-16 suffix at 81, total 83.
  const uint32_t volume_size = kVolumeIdHeaderSize + 1;  // an empty label
  const uint32_t volume_offset = kLinkInfoHeaderSize;
  const uint32_t base_offset = volume_offset + volume_size;
  // ansi_path.size() counts UTF-8 bytes, so a non-ASCII target shifts every later offset by its
  // byte length, not its character count.
  const uint32_t suffix_offset = base_offset + static_cast<uint32_t>(ansi_path.size()) + 1;
  const uint32_t base_unicode_offset = suffix_offset + 1;
  const uint32_t suffix_unicode_offset =
      base_unicode_offset + static_cast<uint32_t>(target_utf16.size()) + 2;
  const uint32_t link_info_size = suffix_unicode_offset + 2;
  w.U32(link_info_size);
  w.U32(kLinkInfoHeaderSize);
  w.U32(kVolumeIdAndLocalBasePath);
  w.U32(volume_offset);
  w.U32(base_offset);
  w.U32(0);  // no network location
  w.U32(suffix_offset);
  w.U32(base_unicode_offset);
  w.U32(suffix_unicode_offset);
  w.U32(volume_size);
  w.U32(kDriveFixed);
  w.U32(0);  // serial number
  w.U32(kVolumeIdHeaderSize);
  w.Bytes("", 1);
  w.Bytes(ansi_path.c_str(), ansi_path.size() + 1);
  w.Bytes("", 1);
  w.Bytes(target_utf16);
  w.U16(0);
  w.U16(0);

  // Each count fits 16 bits because of the check at the top.
  for (const auto* text : {&description, &arguments, &icon}) {
    if (text->empty()) continue;
    w.U16(static_cast<uint16_t>(text->size() / 2));
    w.Bytes(*text);
  }
  w.U32(0);  // terminal block
  *out = std::move(w.bytes());
  return kErrorSuccess;
}

LinkSlot InspectLinkSlot(std::wstring_view link_path) {
  ProfileScope as_user(link_path);
  std::string dir, name;
  if (!SplitLinkPath(link_path, &dir, &name)) return LinkSlot::kUnreachable;
  ScopedFd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return LinkSlot::kUnreachable;
  return SlotAt(dir_fd.get(), name);
}

uint32_t SaveShellLink(const ShellLinkData& link, std::wstring_view link_path) {
  ProfileScope as_user(link_path);  // the user's Desktop and Start menu
  std::vector<uint8_t> bytes;
  if (uint32_t rc = EncodeShellLink(link, &bytes); rc != kErrorSuccess) return rc;
  std::string dir, name;
  if (!SplitLinkPath(link_path, &dir, &name)) return kErrorPathNotFound;
  ScopedFd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A missing folder is kErrorPathNotFound; other open errors keep their own Win32 mapping.
  if (dir_fd.get() < 0) return errno == ENOENT ? kErrorPathNotFound : ErrnoToWin32(errno);
  switch (SlotAt(dir_fd.get(), name)) {
    case LinkSlot::kEmpty:
    case LinkSlot::kReplaceable: break;
    case LinkSlot::kBlocked: return kErrorAccessDenied;
    case LinkSlot::kUnreachable: return kErrorPathNotFound;
  }

  // A fresh name that nobody holds: O_EXCL | O_NOFOLLOW refuse anything
  // already there, a planted link included.
  std::random_device random;
  std::string temp;
  int fd = -1;
  // Up to 16 random names such as ".App.lnk.123.tmp"; a taken name tries another, any other error
  // stops at once, and 16 taken names give kErrorFileExists.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = "." + name + "." + std::to_string(random()) + ".tmp";
    fd = openat(dir_fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0644);
    if (fd < 0 && errno != EEXIST) return ErrnoToWin32(errno);
  }
  if (fd < 0) return kErrorFileExists;
  ScopedFd file(fd);
  fchmod(fd, 0644);  // whatever the umask
  // A short write with no errno reported counts as ENOSPC; the temporary file is removed, so a
  // failure leaves the folder as it was.
  if (const WriteOutcome out = WriteAll(fd, bytes.data(), bytes.size()); !out) {
    const uint32_t rc = ErrnoToWin32(out.error != 0 ? out.error : ENOSPC);
    unlinkat(dir_fd.get(), temp.c_str(), 0);
    return rc;
  }
  // The bytes are flushed before the rename makes them the link; if either step fails, the
  // temporary file goes and whatever stood at the name is untouched.
  if (fsync(fd) != 0 || renameat(dir_fd.get(), temp.c_str(), dir_fd.get(), name.c_str()) != 0) {
    const uint32_t rc = ErrnoToWin32(errno);
    unlinkat(dir_fd.get(), temp.c_str(), 0);
    return rc;
  }
  return kErrorSuccess;
}

}  // namespace platform
