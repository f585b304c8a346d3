// Drives: the facts of each drive letter of the prefix, as the Windows
// volume and storage queries report them.
//
// A letter exists when its dosdevices entry leads to a folder, or when an
// override (below) gives it a type.  The host facts of a letter are those of
// the file system that holds its folder and of the block device under it:
//   - /proc/self/mountinfo: the mount whose mount point is the longest
//     prefix of the folder's real path gives the file-system type, the
//     device (major:minor) and the mount options;
//   - /sys/dev/block/M:m (a partition's facts come from its whole disk):
//     queue/rotational (0: solid-state), removable (1: removable media),
//     dev (the disk's number) and a "usb" element (usb, usb1, ...) in the
//     resolved device path (on a USB bus);
//   - statvfs of the folder: free bytes (those the caller may use), total
//     bytes and the read-only flag.
// The /proc and /sys files are read below PELORIS_SYSROOT (platform::SysPath),
// so tests can feed fixture trees.
//
// File-system names follow Wine: native Linux disk file systems (ext2, ext3,
// ext4, xfs, btrfs, f2fs, overlay) and ntfs/ntfs3 report "NTFS", vfat
// "FAT32", exfat "exFAT"; any other type reports its name in upper case.
//
// Type: a block device with removable media is a removable drive, another
// block device a fixed drive; a network file system (nfs, cifs, ...) is a
// remote drive; anything else (tmpfs, a bind mount of a host folder without
// a device) is a fixed drive, as Wine reports it.
//
// Per-letter overrides, so that tests can describe other machines: the key
// HKEY_LOCAL_MACHINE\SOFTWARE\PelorisPlatform\Drives\<letter> (the letter in
// upper case, e.g. ...\Drives\D) may hold any of these values; each present
// value replaces that one host fact, a missing value (or one of another
// type) leaves the host fact:
//   Type        REG_SZ    "fixed", "removable", "remote", "cdrom" or "none"
//                         ("none": the letter does not exist)
//   FileSystem  REG_SZ    the name reported as is ("NTFS", "FAT32", "ReFS");
//                         empty: the volume reports no file system
//   Ssd         REG_DWORD 1 solid-state, 0 rotating, 0xFFFFFFFF the disk
//                         answers no query
//   Usb         REG_DWORD 1 on a USB bus, 0 not
//   ReadOnly    REG_DWORD 1 the volume root is read-only, 0 not
//   FreeBytes   REG_QWORD bytes free to the caller; all ones: the query fails
//   TotalBytes  REG_QWORD total bytes; all ones: the query fails
//   DiskNumber  REG_DWORD the physical disk number (letters on one disk share
//                         it); 0xFFFFFFFF: no device number
//
// All functions are thread-safe, never throw and never log.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// GetDriveTypeW answers.
enum class DriveType : uint32_t {
  kUnknown = 0,
  kNoRootDir = 1,
  kRemovable = 2,
  kFixed = 3,
  kRemote = 4,
  kCdRom = 5,
};

struct DriveFacts {
  DriveType type = DriveType::kNoRootDir;
  // The volume's file-system name; nothing when it reports none.
  std::optional<std::wstring> file_system;
  // Solid-state (true) or rotating (false); nothing when the disk answers no
  // storage query (no block device, or no queue/rotational).
  std::optional<bool> ssd;
  bool usb = false;
  bool read_only = false;
  // Bytes free to the calling user and total bytes; nothing when the query fails.
  std::optional<uint64_t> free_bytes;
  std::optional<uint64_t> total_bytes;
  // The physical disk the volume lies on; nothing when the volume has no
  // device number (no block device).  Host disks are numbered
  // (major << 20) | minor of the whole disk.
  std::optional<uint32_t> disk_number;
};

constexpr wchar_t kDriveOverridesKey[] = L"SOFTWARE\\PelorisPlatform\\Drives";

// GetLogicalDrives: bit n set when the letter 'A' + n exists (bits 0..25).
// In an administrator run for a desktop user, a letter that such a run may
// not use (AdministratorMayUse) does not exist.
uint32_t GetLogicalDriveMask();

// Whether an administrator run may keep archives or programs in the folder
// `windows_path` (a folder it writes into on the user's word is checked
// with it before anything is made): always outside an administrator run for
// a desktop user; in one, on C: anywhere outside C:\users (the profiles,
// in any case and with any empty or "." components), on another letter only
// when its host folder and every existing folder below it on the way are
// root's and not writable by group or others (checked on descriptors,
// without following links).  ".." or a path without a letter: false.
bool AdministratorMayUse(std::wstring_view windows_path);

// The facts of `letter` ('A'..'Z' or 'a'..'z'); a letter that does not exist
// (or any other character) has type kNoRootDir and nothing else.
DriveFacts GetDriveFacts(wchar_t letter);

// The name a Linux file-system type reports ("ext4" -> "NTFS").
std::wstring FileSystemDisplayName(std::string_view linux_type);

// Creates the file at `windows_path` exclusively (an existing file or a
// symbolic link there makes the create fail; no link is followed), writes
// `size` bytes in one write, closes it and removes it again.  Only the file
// this call created is removed.  Returns false when the create or the write
// failed; `*taken` (when given) tells whether the create failed because
// something already stands at the path.
bool WriteAndRemoveNewFile(std::wstring_view windows_path, const void* data, size_t size,
                           bool* taken = nullptr);

}  // namespace platform
