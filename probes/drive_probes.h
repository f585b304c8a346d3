// Drive and file-system probes: which fixed volumes lie on which physical
// disk, which disks are solid-state, which volume is on USB, which file
// system a volume carries, whether it can be written, and which fixed drive
// is the default install drive.
//
// Every probe is a synchronous question to the platform's drive facts
// (platform/drives.h).  A volume or disk that cannot be queried is skipped or
// gives the negative answer; nothing here logs, caches or keeps state
// between calls, and no call takes a lock.  A FixedDriveMap belongs to the
// thread that built it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace probes {

// A drive letter as the probes produce it: 'A'..'Z'.
using DriveLetter = char16_t;

// The best solid-state volume: its letter and the bytes free to the caller,
// shifted right by 30 (whole GiB, rounded down).
struct SsdDrive {
  DriveLetter letter = 0;
  uint64_t free_gb = 0;
};

// The default install drive: bytes free to the caller and the letter.
struct DriveChoice {
  uint64_t free_bytes = 0;
  DriveLetter letter = u'C';
};

// The fixed volumes grouped by physical disk.
struct FixedDriveMap {
  // Scans the letters A to Z: every fixed drive with a device number is
  // added to the list of its disk.  Disks keep the order in which their
  // first letter was met; each disk's letters keep letter order.
  FixedDriveMap();

  // Visits the disks in map order.  A disk counts as solid-state unless it
  // reports rotating media (a disk that answers no storage query counts);
  // the verdict is that of the disk's first letter.  The letters of every
  // solid-state disk are appended to `ssd_letters` (never cleared, so a
  // second call lists them again).  Each such disk picks its letter with the
  // most whole GiB free (the earlier letter on a tie, never one under 1 GiB);
  // the pick becomes the best when it has strictly more GiB than the best so
  // far and, with `require_local_ntfs`, is not on USB and is NTFS or ReFS
  // (only the pick is tested).  Nothing when no disk gave a best.
  std::optional<SsdDrive> FindSsdDrive(bool require_local_ntfs);

  // Device number -> letters on that disk, in first-met order.
  std::vector<std::pair<uint32_t, std::vector<DriveLetter>>> device_letters;
  std::vector<DriveLetter> ssd_letters;
};

// True when the volume lies on a USB bus.  False for a letter that does not
// exist or is not a letter.
bool IsUsbDrive(DriveLetter letter);

// True when the volume root exists, is not read-only, and the marker file
// "peloris_temp.txt" could be created there (exclusively, without following
// links) and written.  The marker holds the UTF-16LE brand text with its
// terminating NUL (114 bytes); only a marker made by this call is removed
// again.  When something already stands at that name (a marker left by a
// run that was killed, a link), the test writes "peloris_temp-<pid>-<n>.txt"
// beside it the same way instead, and leaves what was there alone.
bool IsDriveWritable(DriveLetter letter);

// The file-system name of the volume root; nothing when it reports none.
std::optional<std::wstring> GetFileSystemName(DriveLetter letter);

// True when the letter is 'A'..'Z' (upper case only) and its file system is
// "NTFS" or "ReFS" in any case.
bool IsNtfsOrRefsDrive(DriveLetter letter);

// The default install drive: among C to Z, the fixed, NTFS or ReFS, non-USB,
// writable drive with the most free bytes (the later letter on a tie; the
// first qualifying drive replaces the default even with 0 bytes free).
// {0, 'C'} when none qualifies.  Writes and removes the marker file on each
// drive that reaches the write test.
DriveChoice FindInstallDrive();

// The marker file name and its exact bytes.
extern const wchar_t kWritableMarkerName[];
std::vector<uint8_t> WritableMarkerBytes();

}  // namespace probes
