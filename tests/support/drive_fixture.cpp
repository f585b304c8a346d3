/*
 * Describes fake drives to the code under test by writing each drive's facts as registry values
 * under the per-letter overrides key, and gives it a host folder linked from the prefix's
 * dosdevices entry when asked. DescribeDrive and HideDrive reach a letter's key through KeyOf,
 * which upper-cases the letter, so 'd' and 'D' address the same key.
 */
#include "support/drive_fixture.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "platform/drives.h"
#include "platform/registry.h"

namespace testing_support {
namespace {

std::wstring KeyOf(char letter) {
  return std::wstring(platform::kDriveOverridesKey) + L"\\" +
         static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(letter)));
}

}  // namespace

std::string DescribeDrive(const std::string& prefix, const std::string& scratch,
                          const FakeDrive& drive) {
  using platform::reg::Root;
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(drive.letter)));
  std::string folder;
  // C always maps to the prefix's existing drive_c and gets no new folder or link, whatever
  // `folder` says.
  if (lower == 'c') {
    folder = prefix + "/drive_c";
  } else if (drive.folder) {
    folder = scratch + "/drive-" + std::string(1, lower);
    std::filesystem::create_directories(folder);
    const std::string link = prefix + "/dosdevices/" + std::string(1, lower) + ":";
    // Any earlier link for the letter is removed first, so create_directory_symlink does not fail
    // on an existing entry when a letter is described twice.
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(folder, link);
  }
  const std::wstring key = KeyOf(drive.letter);
  platform::reg::SetString(Root::kLocalMachine, key, L"Type", drive.type);
  platform::reg::SetString(Root::kLocalMachine, key, L"FileSystem", drive.file_system);
  platform::reg::SetDword(Root::kLocalMachine, key, L"Ssd", drive.ssd);
  platform::reg::SetDword(Root::kLocalMachine, key, L"Usb", drive.usb ? 1 : 0);
  platform::reg::SetDword(Root::kLocalMachine, key, L"ReadOnly", drive.read_only ? 1 : 0);
  platform::reg::SetQword(Root::kLocalMachine, key, L"FreeBytes", drive.free_bytes);
  // Total size is derived from free space so it always exceeds it: 100 GiB free gives 201 GiB
  // total.
  platform::reg::SetQword(Root::kLocalMachine, key, L"TotalBytes", 2 * drive.free_bytes + kGiB);
  platform::reg::SetDword(Root::kLocalMachine, key, L"DiskNumber", drive.disk);
  return folder;
}

void HideDrive(char letter) {
  platform::reg::SetString(platform::reg::Root::kLocalMachine, KeyOf(letter), L"Type", L"none");
}

}  // namespace testing_support
