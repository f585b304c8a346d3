/*
 * Gathers what the Windows drive queries report for each drive letter of the prefix by mapping the
 * letter to its host folder and reading host facts. The mount that holds the folder comes from
 * mountinfo, block-device facts from /sys/dev/block, and sizes and the read-only state from
 * statvfs. GetDriveFacts takes the host facts first and then lets registry overrides replace
 * single fields; a type of kNoRootDir yields bare default facts. GetLogicalDriveMask tests each
 * letter A to Z through the override type or the folder, skipping letters that AdministratorMayUse
 * refuses. WriteAndRemoveNewFile probes a location by creating, writing and deleting a file of its
 * own.
 */
#include "platform/drives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/path_walk.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/write_all.h"

namespace platform {
namespace {

// These all-ones override values mean the query fails and reset the matching optional fact.
constexpr uint32_t kAllOnes32 = 0xFFFFFFFFu;
constexpr uint64_t kAllOnes64 = ~uint64_t{0};

// One line of /proc/self/mountinfo, the fields the drive facts need.
struct MountEntry {
  std::string mount_point;
  unsigned major = 0;
  unsigned minor = 0;
  std::string options;  // per-mount options ("rw,relatime")
  std::string fs_type;
  std::string source;
};

// Mount points escape blanks, tabs, new lines and backslashes as \ooo.
std::string UnescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // i + 3 must still be inside the field; a first digit of 0 to 3 keeps the value within one
    // byte, so "a\040b" becomes "a b".
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    // A backslash not followed by three octal digits is copied unchanged.
    out.push_back(field[i]);
  }
  return out;
}

// "36 35 98:0 /root /mnt rw,noatime master:1 - ext3 /dev/sda1 rw"
std::optional<MountEntry> ParseMountLine(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  // Optional fields begin at index 6 and end at the "-" separator; the file-system type and the
  // source must follow it. In the sample, "-" is field 7, "ext3" is 8 and "/dev/sda1" is 9.
  size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  if (fields.size() < 7 || dash + 2 >= fields.size()) return std::nullopt;
  MountEntry e;
  const std::string& dev = fields[2];
  const size_t colon = dev.find(':');
  // For "98:0", strtoul must stop exactly at the colon (major 98), and the minor must end the
  // field.
  if (colon == std::string::npos) return std::nullopt;
  char* end = nullptr;
  e.major = static_cast<unsigned>(std::strtoul(dev.c_str(), &end, 10));
  if (end != dev.c_str() + colon) return std::nullopt;
  e.minor = static_cast<unsigned>(std::strtoul(dev.c_str() + colon + 1, &end, 10));
  if (*end != '\0') return std::nullopt;
  e.mount_point = UnescapeMountField(fields[4]);
  e.options = fields[5];
  e.fs_type = fields[dash + 1];
  e.source = UnescapeMountField(fields[dash + 2]);
  return e;
}

// The mount holding `real_path`: the longest mount point above it; among
// equal ones the last line (mounted on top).
std::optional<MountEntry> FindMount(const std::string& real_path) {
  std::ifstream in(SysPath("/proc/self/mountinfo"));
  std::optional<MountEntry> best;
  for (std::string line; std::getline(in, line);) {
    auto e = ParseMountLine(line);
    if (!e || !AtOrBelow(real_path, e->mount_point)) continue;
    // Using >= lets a later line with an equal mount point win; for /home/u with mounts / and
    // /home, /home is chosen.
    if (!best || e->mount_point.size() >= best->mount_point.size()) best = std::move(e);
  }
  return best;
}

// Elements are compared whole, so "ro" matches "ro,relatime" but not "errors=remount-ro"; start
// moves past the size after the last element, which ends the loop.
bool HasOption(const std::string& options, std::string_view name) {
  size_t start = 0;
  while (start <= options.size()) {
    size_t end = options.find(',', start);
    if (end == std::string::npos) end = options.size();
    if (std::string_view(options).substr(start, end - start) == name) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  // Only the first line, without its LF, is returned; an empty file gives an empty string.
  std::getline(in, text);
  return text;
}

std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool IsNetworkFileSystem(const std::string& type) {
  static const char* const kNetwork[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p",
                                         "ceph", "glusterfs", "fuse.sshfs", "afs"};
  for (const char* n : kNetwork) {
    if (type == n) return true;
  }
  return false;
}

// Facts of the block device major:minor from /sys/dev/block.
void ReadBlockDeviceFacts(unsigned major, unsigned minor, DriveFacts* facts) {
  const auto dev_dir =
      RealPath(SysPath("/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor)));
  if (!dev_dir) return;
  std::string disk_dir = *dev_dir;
  struct stat st{};
  // A "partition" file marks a partition; its parent folder is the whole disk, which holds
  // queue/rotational, removable and dev.
  if (stat((disk_dir + "/partition").c_str(), &st) == 0) {
    disk_dir = disk_dir.substr(0, disk_dir.rfind('/'));
  }
  if (auto rot = ReadSmallFile(disk_dir + "/queue/rotational")) {
    // Any other content leaves ssd unset.
    if (*rot == "0") facts->ssd = true;
    else if (*rot == "1") facts->ssd = false;
  }
  if (auto removable = ReadSmallFile(disk_dir + "/removable")) {
    if (*removable == "1") facts->type = DriveType::kRemovable;
  }
  if (auto dev = ReadSmallFile(disk_dir + "/dev")) {
    unsigned dmaj = 0, dmin = 0;
    char extra = 0;
    // A count of 2 means nothing followed the minor, since a trailing character would make it 3.
    // The limits keep (major << 20) | minor within 32 bits, so "8:0" gives 8388608.
    if (std::sscanf(dev->c_str(), "%u:%u%c", &dmaj, &dmin, &extra) == 2 && dmaj < 4096 &&
        dmin < (1u << 20)) {
      facts->disk_number = (dmaj << 20) | dmin;
    }
  }
  // A "usb" element in the device path below /sys means a USB bus.
  std::string rel = disk_dir;
  // The path is made relative to /sys so that folders above it, such as a sysroot, are not scanned
  // for "usb".
  if (auto sys_root = RealPath(SysPath("/sys")); sys_root && AtOrBelow(rel, *sys_root)) {
    rel = rel.substr(sys_root->size());
  }
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string_view part = std::string_view(rel).substr(start, end - start);
    // "usb" and "usb1" match; "usb-storage" does not.
    if (part.size() >= 3 && part.substr(0, 3) == "usb" &&
        part.find_first_not_of("0123456789", 3) == std::string_view::npos) {
      facts->usb = true;
    }
    start = end + 1;
  }
}

// The host's facts of a letter whose folder is `root` (a host path).
DriveFacts HostFacts(const std::string& root) {
  DriveFacts facts;
  struct stat st{};
  // A missing folder, or a path that is not a folder, returns the defaults, whose type is
  // kNoRootDir.
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return facts;
  facts.type = DriveType::kFixed;
  // The real path lets the mount lookup see through symbolic links; the given path is used when it
  // cannot be resolved.
  const std::string real = RealPath(root).value_or(root);
  if (auto mount = FindMount(real)) {
    facts.file_system = FileSystemDisplayName(mount->fs_type);
    if (HasOption(mount->options, "ro")) facts.read_only = true;
    unsigned major = mount->major, minor = mount->minor;
    // File systems on anonymous devices (btrfs) name their device as source.
    if (major == 0 && mount->source.compare(0, 5, "/dev/") == 0) {
      struct stat dev{};
      if (stat(SysPath(mount->source).c_str(), &dev) == 0 && S_ISBLK(dev.st_mode)) {
        major = ::major(dev.st_rdev);
        minor = ::minor(dev.st_rdev);
      }
    }
    // Without a device, only a network file system becomes remote; everything else stays kFixed.
    if (major != 0) {
      ReadBlockDeviceFacts(major, minor, &facts);
    } else if (IsNetworkFileSystem(mount->fs_type)) {
      facts.type = DriveType::kRemote;
    }
  }
  struct statvfs vfs{};
  if (statvfs(real.c_str(), &vfs) == 0) {
    // f_bavail counts the blocks available to an unprivileged caller; 1000 blocks of 4096 bytes
    // give 4096000.
    facts.free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    facts.total_bytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    if (vfs.f_flag & ST_RDONLY) facts.read_only = true;
  }
  return facts;
}

// 'D' gives SOFTWARE\PelorisPlatform\Drives\D.
std::wstring OverrideKey(wchar_t upper_letter) {
  return std::wstring(kDriveOverridesKey) + L"\\" + std::wstring(1, upper_letter);
}

std::optional<DriveType> ParseTypeName(const std::wstring& name) {
  struct Entry {
    const wchar_t* name;
    DriveType type;
  };
  static const Entry kTypes[] = {{L"fixed", DriveType::kFixed},
                                 {L"removable", DriveType::kRemovable},
                                 {L"remote", DriveType::kRemote},
                                 {L"cdrom", DriveType::kCdRom},
                                 {L"none", DriveType::kNoRootDir}};
  for (const auto& e : kTypes) {
    // The match ignores case, so "Fixed" works; an unknown name leaves the host type as it is.
    if (EqualsIgnoreCase(name, e.name)) return e.type;
  }
  return std::nullopt;
}

void ApplyOverrides(wchar_t upper_letter, DriveFacts* facts) {
  using reg::Root;
  const std::wstring key = OverrideKey(upper_letter);
  // Without the key, every host fact stays.
  if (reg::OpenKey(Root::kLocalMachine, key, false) != 0) return;
  if (auto type = reg::GetString(Root::kLocalMachine, key, L"Type")) {
    if (auto t = ParseTypeName(*type)) facts->type = *t;
  }
  if (auto fs = reg::GetString(Root::kLocalMachine, key, L"FileSystem")) {
    if (fs->empty()) facts->file_system.reset();
    else facts->file_system = *fs;
  }
  if (auto ssd = reg::GetDword(Root::kLocalMachine, key, L"Ssd")) {
    if (*ssd == kAllOnes32) facts->ssd.reset();
    else facts->ssd = *ssd != 0;
  }
  if (auto usb = reg::GetDword(Root::kLocalMachine, key, L"Usb")) facts->usb = *usb != 0;
  if (auto ro = reg::GetDword(Root::kLocalMachine, key, L"ReadOnly")) facts->read_only = *ro != 0;
  if (auto free = reg::GetQword(Root::kLocalMachine, key, L"FreeBytes")) {
    if (*free == kAllOnes64) facts->free_bytes.reset();
    else facts->free_bytes = *free;
  }
  if (auto total = reg::GetQword(Root::kLocalMachine, key, L"TotalBytes")) {
    if (*total == kAllOnes64) facts->total_bytes.reset();
    else facts->total_bytes = *total;
  }
  if (auto disk = reg::GetDword(Root::kLocalMachine, key, L"DiskNumber")) {
    if (*disk == kAllOnes32) facts->disk_number.reset();
    else facts->disk_number = *disk;
  }
}

}  // namespace

std::wstring FileSystemDisplayName(std::string_view linux_type) {
  static const char* const kNtfsLike[] = {"ext2", "ext3",    "ext4",  "xfs", "btrfs",
                                          "f2fs", "overlay", "ntfs", "ntfs3"};
  for (const char* t : kNtfsLike) {
    if (linux_type == t) return L"NTFS";
  }
  if (linux_type == "vfat") return L"FAT32";
  if (linux_type == "exfat") return L"exFAT";
  std::wstring out;
  for (char c : linux_type) {
    out.push_back(static_cast<wchar_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  }
  return out;
}

DriveFacts GetDriveFacts(wchar_t letter) {
  // Lower case is folded; any other character returns default facts.
  if (letter >= L'a' && letter <= L'z') letter = static_cast<wchar_t>(letter - L'a' + L'A');
  if (letter < L'A' || letter > L'Z') return {};
  DriveFacts facts;
  const std::wstring root{letter, L':', L'\\'};
  // A letter with no host mapping keeps default facts unless an override gives it a type.
  if (auto host = ToHostPath(root)) facts = HostFacts(*host);
  ApplyOverrides(letter, &facts);
  // Bare defaults ensure that a "none" letter reports no sizes or other facts left over from the
  // host.
  if (facts.type == DriveType::kNoRootDir) return DriveFacts{};
  return facts;
}

bool AdministratorMayUse(std::wstring_view windows_path) {
  if (!ServesDesktopUser()) return true;
  // At least "X:" plus one character is needed, so "C:" alone is refused.
  if (windows_path.size() < 3 || windows_path[1] != L':') return false;
  wchar_t letter = windows_path[0];
  if (letter >= L'a' && letter <= L'z') letter = static_cast<wchar_t>(letter - L'a' + L'A');
  std::string rest = WideToUtf8(windows_path.substr(2));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  // C: is the prefix's drive_c, checked at start; its users folder holds
  // the profiles, whatever the spelling ("C:\\USERS\\.\\x" is C:\users\x).
  if (letter == L'C') {
    const auto parts = ComponentsBelow("/" + rest, "/");
    return parts && std::find(parts->begin(), parts->end(), "..") == parts->end() &&
           (parts->empty() || !EqualsIgnoreCase(std::string_view(parts->front()), "users"));
  }
  // On other letters, the drive root's host folder is where RootOwnedChain begins its check.
  const auto root = ToHostPath(std::wstring{letter, L':', L'\\'});
  if (!root) return false;
  // Each existing folder from the drive's root down, one component at a
  // time.
  return RootOwnedChain(*root, rest);
}

uint32_t GetLogicalDriveMask() {
  uint32_t mask = 0;
  for (wchar_t l = L'A'; l <= L'Z'; ++l) {
    // An administrator run for a desktop user sees no drive whose folder
    // the user could change: it never chooses one for its files.
    if (!AdministratorMayUse(std::wstring{l, L':', L'\\'})) continue;
    // The override's type decides when there is one; else the folder.
    bool exists = false;
    // A parsed override type decides existence even when the host folder is missing.
    const auto type =
        reg::GetString(reg::Root::kLocalMachine, OverrideKey(l), L"Type");
    if (auto t = type ? ParseTypeName(*type) : std::nullopt) {
      exists = *t != DriveType::kNoRootDir;
    } else if (auto host = ToHostPath(std::wstring{l, L':', L'\\'})) {
      struct stat st{};
      exists = stat(host->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // The bit index is the letter minus 'A', so C sets bit 2 (0x4).
    if (exists) mask |= 1u << (l - L'A');
  }
  return mask;
}

bool WriteAndRemoveNewFile(std::wstring_view windows_path, const void* data, size_t size,
                           bool* taken) {
  if (taken) *taken = false;
  const auto host = ToHostPath(windows_path);
  if (!host) return false;
  // O_EXCL with O_NOFOLLOW fails on anything already at the path, a symbolic link included, and
  // that EEXIST is what sets *taken.
  const int fd = open(host->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (taken) *taken = errno == EEXIST;
    return false;
  }
  const bool written = WriteAll(fd, data, size).ok;
  // Remove the file only while the path still names the file made here.
  struct stat mine{}, now{};
  // The device and inode of the open descriptor are compared with what the path names now (lstat,
  // not following links); when they differ, nothing is unlinked.
  if (fstat(fd, &mine) == 0 && lstat(host->c_str(), &now) == 0 && mine.st_dev == now.st_dev &&
      mine.st_ino == now.st_ino) {
    unlink(host->c_str());
  }
  close(fd);
  // The result reflects only the write; whether the unlink happened is not reported.
  return written;
}

}  // namespace platform
