// Describes drive letters of the test's prefix through the per-letter
// overrides of platform/drives.h: a folder in the scratch area behind the
// letter's dosdevices entry, and every fact given in the registry, so the
// host's own disks never show through.
#pragma once
#include <cstdint>
#include <string>

namespace testing_support {

constexpr uint32_t kSsdUnknown = 0xFFFFFFFFu;   // the disk answers no query
constexpr uint32_t kNoDisk = 0xFFFFFFFFu;       // no device number
constexpr uint64_t kUnknownBytes = ~uint64_t{0};  // the free-space query fails
constexpr uint64_t kGiB = uint64_t{1} << 30;

// A drive: fixed, NTFS, solid-state, not USB, writable, 100 GiB free, on
// disk 0, with a folder, unless a setter says otherwise:
//   Drive('D').FileSystem(L"FAT32").Free(5 * kGiB).Disk(1)
struct FakeDrive {
  char letter = 'C';
  const wchar_t* type = L"fixed";
  const wchar_t* file_system = L"NTFS";
  uint32_t ssd = 1;  // 1 solid-state, 0 rotating, kSsdUnknown
  bool usb = false;
  bool read_only = false;
  uint64_t free_bytes = 100 * kGiB;
  uint32_t disk = 0;
  bool folder = true;  // a folder behind the letter (C: always has drive_c)

  FakeDrive& Type(const wchar_t* v) { type = v; return *this; }
  FakeDrive& FileSystem(const wchar_t* v) { file_system = v; return *this; }
  FakeDrive& Ssd(uint32_t v) { ssd = v; return *this; }
  FakeDrive& Usb(bool v) { usb = v; return *this; }
  FakeDrive& ReadOnly(bool v) { read_only = v; return *this; }
  FakeDrive& Free(uint64_t v) { free_bytes = v; return *this; }
  FakeDrive& Disk(uint32_t v) { disk = v; return *this; }
  FakeDrive& Folder(bool v) { folder = v; return *this; }
};
inline FakeDrive Drive(char letter) {
  FakeDrive d;
  d.letter = letter;
  return d;
}

// Writes the overrides of `drive` and, when it asks for one, links the
// letter to a fresh folder below `scratch`.  Returns the folder's host path
// ("" without one).
std::string DescribeDrive(const std::string& prefix, const std::string& scratch,
                          const FakeDrive& drive);
// Makes the letter disappear (override type "none").
void HideDrive(char letter);

}  // namespace testing_support
