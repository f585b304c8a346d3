#include "platform/drives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/registry.h"
#include "platform/text.h"
#include "support/drive_fixture.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
using platform::DriveType;
using platform::GetDriveFacts;
using testing_support::WriteFileText;

class DrivesTest : public testing_support::PrefixTest {
 protected:
  void TearDown() override {
    unsetenv("PELORIS_SYSROOT");
    PrefixTest::TearDown();
  }

  // A host folder behind `letter`; returns its real path.
  std::string MapLetter(char letter, const std::string& name) {
    const std::string dir = scratch() + "/" + name;
    fs::create_directories(dir);
    fs::create_directory_symlink(dir, prefix() + "/dosdevices/" + std::string(1, letter) + ":");
    char real[PATH_MAX];
    EXPECT_NE(realpath(dir.c_str(), real), nullptr);
    return real;
  }

  // A /sys/block entry: the device directory (relative to sys/devices) with
  // the disk's facts, and /sys/dev/block/M:m pointing at the partition.
  void AddBlockDevice(const std::string& sysroot, const std::string& disk_path,
                      const std::string& partition, const std::string& part_dev,
                      const std::string& disk_dev, const char* rotational, const char* removable) {
    const std::string disk = sysroot + "/sys/devices/" + disk_path;
    fs::create_directories(disk + "/queue");
    fs::create_directories(disk + "/" + partition);
    WriteFileText(disk + "/queue/rotational", std::string(rotational) + "\n");
    WriteFileText(disk + "/removable", std::string(removable) + "\n");
    WriteFileText(disk + "/dev", disk_dev + "\n");
    WriteFileText(disk + "/" + partition + "/partition", "1\n");
    WriteFileText(disk + "/" + partition + "/dev", part_dev + "\n");
    fs::create_directories(sysroot + "/sys/dev/block");
    fs::create_directory_symlink("../../devices/" + disk_path + "/" + partition,
                                 sysroot + "/sys/dev/block/" + part_dev);
  }
};

TEST(DriveFileSystemNames, MapsLinuxTypes) {
  const struct {
    const char* linux_type;
    const wchar_t* name;
  } cases[] = {
      {"ext2", L"NTFS"},  {"ext3", L"NTFS"},   {"ext4", L"NTFS"},    {"xfs", L"NTFS"},
      {"btrfs", L"NTFS"}, {"f2fs", L"NTFS"},   {"overlay", L"NTFS"}, {"ntfs", L"NTFS"},
      {"ntfs3", L"NTFS"}, {"vfat", L"FAT32"},  {"exfat", L"exFAT"},  {"tmpfs", L"TMPFS"},
      {"nfs4", L"NFS4"},  {"fuse.sshfs", L"FUSE.SSHFS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::FileSystemDisplayName(c.linux_type), c.name) << c.linux_type;
  }
}

// Host facts from a fixture /proc and /sys: a partition of a solid-state
// SATA disk, a removable FAT32 stick on USB mounted read-only, a tmpfs and
// an NFS share without a device, an exFAT mount whose path holds a blank.
TEST_F(DrivesTest, HostFactsFromMountinfoAndSysfs) {
  const std::string sysroot = scratch() + "/sysroot";
  const std::string d = MapLetter('d', "ssd part");
  const std::string e = MapLetter('e', "stick");
  const std::string f = MapLetter('f', "ram");
  const std::string g = MapLetter('g', "share");
  const std::string h = MapLetter('h', "card");
  auto escape = [](std::string path) {
    for (size_t at; (at = path.find(' ')) != std::string::npos;) path.replace(at, 1, "\\040");
    return path;
  };
  fs::create_directories(sysroot + "/proc/self");
  WriteFileText(sysroot + "/proc/self/mountinfo",
                "1 0 0:30 / / rw,relatime - overlay overlay rw\n"
                "2 1 8:1 / " + escape(d) + " rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                "3 1 8:17 / " + e + " ro,nosuid master:2 - vfat /dev/sdb1 rw\n"
                "4 1 0:50 / " + f + " rw - tmpfs tmpfs rw\n"
                "5 1 0:60 / " + g + " rw - nfs4 server:/x rw\n"
                "6 1 179:1 / " + h + " rw - exfat /dev/mmcblk0p1 rw\n"
                "garbage line\n");
  AddBlockDevice(sysroot, "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda",
                 "sda1", "8:1", "8:0", "0", "0");
  AddBlockDevice(sysroot,
                 "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb",
                 "sdb1", "8:17", "8:16", "1", "1");
  setenv("PELORIS_SYSROOT", sysroot.c_str(), 1);

  const auto dd = GetDriveFacts(L'D');
  EXPECT_EQ(dd.type, DriveType::kFixed);
  EXPECT_EQ(dd.file_system, std::optional<std::wstring>(L"NTFS"));
  EXPECT_EQ(dd.ssd, std::optional<bool>(true));
  EXPECT_FALSE(dd.usb);
  EXPECT_FALSE(dd.read_only);
  EXPECT_EQ(dd.disk_number, std::optional<uint32_t>((8u << 20) | 0));
  EXPECT_TRUE(dd.free_bytes.has_value());
  EXPECT_TRUE(dd.total_bytes.has_value());

  const auto ee = GetDriveFacts(L'e');  // lower case asks the same drive
  EXPECT_EQ(ee.type, DriveType::kRemovable);
  EXPECT_EQ(ee.file_system, std::optional<std::wstring>(L"FAT32"));
  EXPECT_EQ(ee.ssd, std::optional<bool>(false));
  EXPECT_TRUE(ee.usb);
  EXPECT_TRUE(ee.read_only);
  EXPECT_EQ(ee.disk_number, std::optional<uint32_t>((8u << 20) | 16));

  const auto ff = GetDriveFacts(L'F');
  EXPECT_EQ(ff.type, DriveType::kFixed);
  EXPECT_EQ(ff.file_system, std::optional<std::wstring>(L"TMPFS"));
  EXPECT_FALSE(ff.ssd.has_value());
  EXPECT_FALSE(ff.disk_number.has_value());

  EXPECT_EQ(GetDriveFacts(L'G').type, DriveType::kRemote);

  const auto hh = GetDriveFacts(L'H');  // 179:1 has no /sys entry
  EXPECT_EQ(hh.file_system, std::optional<std::wstring>(L"exFAT"));
  EXPECT_FALSE(hh.disk_number.has_value());

  // C: lies under the "/" line only.
  EXPECT_EQ(GetDriveFacts(L'C').file_system, std::optional<std::wstring>(L"NTFS"));
  EXPECT_EQ(platform::GetLogicalDriveMask(), 0b11111100u);  // C..H
}

TEST_F(DrivesTest, MissingLettersAndNonLetters) {
  for (wchar_t l : {L'Q', L'1', L'\\', L'\0'}) {
    const auto facts = GetDriveFacts(l);
    EXPECT_EQ(facts.type, DriveType::kNoRootDir);
    EXPECT_FALSE(facts.free_bytes.has_value());
    EXPECT_FALSE(facts.file_system.has_value());
  }
  // A letter whose folder is gone does not exist.
  fs::create_directory_symlink(scratch() + "/gone", prefix() + "/dosdevices/k:");
  EXPECT_EQ(GetDriveFacts(L'K').type, DriveType::kNoRootDir);
  EXPECT_EQ(platform::GetLogicalDriveMask(), 1u << 2);  // C: only
}

TEST_F(DrivesTest, OverridesReplaceEachFact) {
  using platform::reg::Root;
  const std::wstring key = std::wstring(platform::kDriveOverridesKey) + L"\\D";
  MapLetter('d', "d");
  ASSERT_EQ(platform::reg::SetString(Root::kLocalMachine, key, L"Type", L"Removable"), 0u);
  platform::reg::SetString(Root::kLocalMachine, key, L"FileSystem", L"ReFS");
  platform::reg::SetDword(Root::kLocalMachine, key, L"Ssd", testing_support::kSsdUnknown);
  platform::reg::SetDword(Root::kLocalMachine, key, L"Usb", 1);
  platform::reg::SetDword(Root::kLocalMachine, key, L"ReadOnly", 1);
  platform::reg::SetQword(Root::kLocalMachine, key, L"FreeBytes", ~uint64_t{0});
  platform::reg::SetQword(Root::kLocalMachine, key, L"TotalBytes", 12345);
  platform::reg::SetDword(Root::kLocalMachine, key, L"DiskNumber", 7);
  auto d = GetDriveFacts(L'D');
  EXPECT_EQ(d.type, DriveType::kRemovable);
  EXPECT_EQ(d.file_system, std::optional<std::wstring>(L"ReFS"));
  EXPECT_FALSE(d.ssd.has_value());
  EXPECT_TRUE(d.usb);
  EXPECT_TRUE(d.read_only);
  EXPECT_FALSE(d.free_bytes.has_value());
  EXPECT_EQ(d.total_bytes, std::optional<uint64_t>(12345));
  EXPECT_EQ(d.disk_number, std::optional<uint32_t>(7));

  // Empty file system: none reported; no device number; a value of the
  // wrong type leaves the host fact.
  platform::reg::SetString(Root::kLocalMachine, key, L"FileSystem", L"");
  platform::reg::SetDword(Root::kLocalMachine, key, L"DiskNumber", 0xFFFFFFFFu);
  platform::reg::SetString(Root::kLocalMachine, key, L"Usb", L"1");
  platform::reg::SetDword(Root::kLocalMachine, key, L"Ssd", 0);
  d = GetDriveFacts(L'D');
  EXPECT_FALSE(d.file_system.has_value());
  EXPECT_FALSE(d.disk_number.has_value());
  EXPECT_FALSE(d.usb);
  EXPECT_EQ(d.ssd, std::optional<bool>(false));

  // A type makes a letter without a folder exist; "none" hides one.
  const std::wstring q = std::wstring(platform::kDriveOverridesKey) + L"\\q";
  platform::reg::SetString(Root::kLocalMachine, q, L"Type", L"fixed");
  EXPECT_EQ(GetDriveFacts(L'Q').type, DriveType::kFixed);
  testing_support::HideDrive('C');
  EXPECT_EQ(GetDriveFacts(L'C').type, DriveType::kNoRootDir);
  EXPECT_EQ(platform::GetLogicalDriveMask(), (1u << 3) | (1u << 16));  // D, Q
}

TEST_F(DrivesTest, WriteAndRemoveNewFileNeverTouchesOthersFiles) {
  const std::string root = MapLetter('d', "d");
  const char bytes[] = "marker";
  // A fresh file is made, written and removed again.
  EXPECT_TRUE(platform::WriteAndRemoveNewFile(L"D:\\\\m.txt", bytes, sizeof(bytes)));
  EXPECT_FALSE(fs::exists(root + "/m.txt"));

  // An existing file fails the exclusive create and stays as it was.
  WriteFileText(root + "/m.txt", "theirs");
  EXPECT_FALSE(platform::WriteAndRemoveNewFile(L"D:\\m.txt", bytes, sizeof(bytes)));
  EXPECT_EQ(testing_support::ReadFileText(root + "/m.txt"), "theirs");

  // A link (even a dangling one) is not followed: its target is not made.
  const std::string target = scratch() + "/target.txt";
  fs::create_symlink(target, root + "/link.txt");
  EXPECT_FALSE(platform::WriteAndRemoveNewFile(L"D:\\link.txt", bytes, sizeof(bytes)));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(root + "/link.txt"));

  // No folder to write into, an unmapped letter.
  EXPECT_FALSE(platform::WriteAndRemoveNewFile(L"D:\\no\\m.txt", bytes, sizeof(bytes)));
  EXPECT_FALSE(platform::WriteAndRemoveNewFile(L"R:\\m.txt", bytes, sizeof(bytes)));
}

}  // namespace
