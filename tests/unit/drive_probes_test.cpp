/*
 * Unit tests for the drive probes, run against fake machines that a fixture describes drive by
 * drive. Most tests first call Machine to set up the letters, then either build a FixedDriveMap or
 * call a free probe. They check how fixed letters are grouped by disk, how the SSD and install
 * drives are chosen and how ties break, the file system and USB questions, and how the write test
 * handles its marker file. The table tests hide every listed drive after each case, so the next
 * case sees only its own drives.
 */
#include "probes/drive_probes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/text.h"
#include "support/drive_fixture.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
using probes::DriveLetter;
using testing_support::Drive;
using testing_support::FakeDrive;
using testing_support::kGiB;
using testing_support::kNoDisk;
using testing_support::kSsdUnknown;
using testing_support::kUnknownBytes;

class DriveProbesTest : public testing_support::PrefixTest {
 protected:
  // Describes exactly these drives: every other letter, C: included, is
  // hidden unless listed.
  void Machine(const std::vector<FakeDrive>& drives) {
    // has_c records whether any listed drive is C; C is left visible only in that case.
    bool has_c = false;
    for (const FakeDrive& d : drives) {
      testing_support::DescribeDrive(prefix(), scratch(), d);
      has_c = has_c || d.letter == 'C';
    }
    if (!has_c) testing_support::HideDrive('C');
  }
  std::string Root(char letter) const {
    // C maps under the prefix, and other letters map to lower-case scratch folders: 'D' (68) + 32
    // gives 'd' (100), so D: lives in "/drive-d".
    return letter == 'C' ? prefix() + "/drive_c" : scratch() + "/drive-" + char(letter + 32);
  }
};

std::vector<DriveLetter> Letters(const char* text) {
  std::vector<DriveLetter> out;
  // Each character becomes one DriveLetter, so "CE" yields {C, E} and an empty string yields an
  // empty vector.
  for (; *text; ++text) out.push_back(static_cast<DriveLetter>(*text));
  return out;
}

// Disks are listed in the order their first letter appears: disk 5 (C) comes before disk 2 (D). F
// is removable and G has no disk number, so both are dropped, while the folderless H still joins
// disk 2.
TEST_F(DriveProbesTest, MapGroupsFixedLettersByDiskInFirstMetOrder) {
  Machine({
      Drive('C').Disk(5),
      Drive('D').Disk(2),
      Drive('E').Disk(5),
      Drive('F').Type(L"removable").Disk(2),  // not fixed
      Drive('G').Disk(kNoDisk),  // no device number
      Drive('H').Disk(2).Folder(false),  // no folder, still fixed
  });
  probes::FixedDriveMap map;
  ASSERT_EQ(map.device_letters.size(), 2u);
  EXPECT_EQ(map.device_letters[0].first, 5u);
  EXPECT_EQ(map.device_letters[0].second, Letters("CE"));
  EXPECT_EQ(map.device_letters[1].first, 2u);
  EXPECT_EQ(map.device_letters[1].second, Letters("DH"));
  // Building the map fills only device_letters; ssd_letters stays empty until FindSsdDrive runs.
  EXPECT_TRUE(map.ssd_letters.empty());
}

// FindSsdDrive over fixture machines.  `best` 0: no SSD found.
struct SsdCase {
  const char* name;
  std::vector<FakeDrive> drives;
  // Passed straight to FindSsdDrive as its only argument.
  bool require_local_ntfs;
  char best;
  // Whole GiB, rounded down: 30 GiB + (1 GiB - 1) counts as 30.
  uint64_t best_gb;
  // The letters expected in ssd_letters after one search, in order.
  const char* ssd_letters;
};

// The cases pin the tie rules. With the same whole-GiB count on one disk, the earlier letter wins.
// Across disks, the disk met first wins, even when its number is larger (3 before 1). A disk's
// roomiest letter is its only candidate: if that letter fails the file system or USB check, the
// disk is skipped and its smaller letters are not tried.
TEST_F(DriveProbesTest, FindSsdDriveTable) {
  const SsdCase cases[] = {
      {"rotating disks only",
       {Drive('C').Ssd(0).Disk(0), Drive('D').Ssd(0).Disk(1)},
       true, 0, 0, ""},
      {"a disk that answers no query counts",
       {Drive('C').Ssd(0).Disk(0), Drive('D').Ssd(kSsdUnknown).Disk(1)},
       true, 'D', 100, "D"},
      {"roomiest letter of the disk, whole GiB",
       {Drive('C').Free(30 * kGiB + kGiB - 1).Disk(0),
        Drive('D').Free(31 * kGiB).Disk(0)},
       true, 'D', 31, "CD"},
      {"equal GiB on one disk: earlier letter",
       {Drive('C').Free(40 * kGiB + 5).Disk(0),
        Drive('D').Free(40 * kGiB + 900).Disk(0)},
       true, 'C', 40, "CD"},
      {"equal GiB on two disks: first disk",
       {Drive('C').Free(40 * kGiB).Disk(3),
        Drive('D').Free(40 * kGiB).Disk(1)},
       true, 'C', 40, "CD"},
      {"under 1 GiB is never picked, letters still listed",
       {Drive('C').Ssd(0).Disk(0), Drive('D').Free(kGiB - 1).Disk(1)},
       true, 0, 0, "D"},
      {"FAT32 pick passes the disk over, smaller NTFS not tried",
       {Drive('C').Ssd(0).Disk(0),
        Drive('D').FileSystem(L"FAT32").Free(90 * kGiB).Disk(1),
        Drive('E').Free(50 * kGiB).Disk(1)},
       true, 0, 0, "DE"},
      {"FAT32 pick counts without the requirement",
       {Drive('C').Ssd(0).Disk(0),
        Drive('D').FileSystem(L"FAT32").Free(90 * kGiB).Disk(1),
        Drive('E').Free(50 * kGiB).Disk(1)},
       false, 'D', 90, "DE"},
      {"USB pick passes over; the next disk wins",
       {Drive('C').Free(10 * kGiB).Disk(0),
        Drive('D').Usb(true).Free(90 * kGiB).Disk(1)},
       true, 'C', 10, "CD"},
      {"ReFS in other case qualifies",
       {Drive('C').Ssd(0).Disk(0),
        Drive('D').FileSystem(L"refs").Free(60 * kGiB).Disk(1)},
       true, 'D', 60, "D"},
      {"unreadable free space is skipped",
       {Drive('C').Free(kUnknownBytes).Disk(0),
        Drive('D').Free(3 * kGiB).Disk(0)},
       true, 'D', 3, "CD"},
  };
  // Each case rebuilds its machine and a fresh map, so ssd_letters starts empty every time.
  for (const SsdCase& c : cases) {
    SCOPED_TRACE(c.name);
    Machine(c.drives);
    probes::FixedDriveMap map;
    const auto best = map.FindSsdDrive(c.require_local_ntfs);
    if (c.best == 0) {
      EXPECT_FALSE(best.has_value());
    } else {
      ASSERT_TRUE(best.has_value());
      EXPECT_EQ(best->letter, static_cast<DriveLetter>(c.best));
      EXPECT_EQ(best->free_gb, c.best_gb);
    }
    EXPECT_EQ(map.ssd_letters, Letters(c.ssd_letters));
    // Without this, letters from an earlier case other than C would stay visible in later cases.
    for (const FakeDrive& d : c.drives) testing_support::HideDrive(d.letter);
  }
}

// D is rotating, so only disks 0 and 2 count as SSDs. The second search appends to ssd_letters
// instead of replacing it, giving "CE" twice.
TEST_F(DriveProbesTest, SecondSearchListsSsdLettersAgain) {
  Machine({Drive('C').Disk(0), Drive('D').Ssd(0).Disk(1),
           Drive('E').Disk(2)});
  probes::FixedDriveMap map;
  map.FindSsdDrive(true);
  map.FindSsdDrive(false);
  EXPECT_EQ(map.ssd_letters, Letters("CECE"));
}

struct InstallDriveCase {
  const char* name;
  std::vector<FakeDrive> drives;
  char letter;
  // Expected free space in bytes. When nothing qualifies, the result is C with 0.
  uint64_t free_bytes;
};

// Unlike the SSD search, equal free space goes to the later letter here. A qualifying drive
// replaces the C default even when it has 0 bytes free.
TEST_F(DriveProbesTest, FindInstallDriveTable) {
  const InstallDriveCase cases[] = {
      {"nothing qualifies", {Drive('C').FileSystem(L"FAT32")}, 'C', 0},
      {"equal space: later letter",
       {Drive('C').Free(50 * kGiB), Drive('D').Free(50 * kGiB)},
       'D', 50 * kGiB},
      {"most free wins",
       {Drive('C').Free(80 * kGiB), Drive('D').Free(50 * kGiB)},
       'C', 80 * kGiB},
      {"first qualifying replaces the default with 0 bytes", {Drive('E').Free(0)},
       'E', 0},
      {"removable, USB, FAT32, read-only and folderless drives never qualify",
       {Drive('C').Free(1 * kGiB),
        Drive('D').Type(L"removable").Free(900 * kGiB),
        Drive('E').Usb(true).Free(900 * kGiB),
        Drive('F').FileSystem(L"FAT32").Free(900 * kGiB),
        Drive('G').ReadOnly(true).Free(900 * kGiB),
        Drive('H').Free(900 * kGiB).Folder(false),
        Drive('I').FileSystem(L"").Free(900 * kGiB)},
       'C', 1 * kGiB},
      {"free space unknown", {Drive('C').Free(kUnknownBytes)}, 'C', 0},
      {"A and B are never considered",
       {Drive('A').Free(900 * kGiB), Drive('B').Free(900 * kGiB)},
       'C', 0},
  };
  for (const InstallDriveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Machine(c.drives);
    const probes::DriveChoice choice = probes::FindInstallDrive();
    EXPECT_EQ(choice.letter, static_cast<DriveLetter>(c.letter));
    EXPECT_EQ(choice.free_bytes, c.free_bytes);
    for (const FakeDrive& d : c.drives) testing_support::HideDrive(d.letter);
  }
}

// File system names match case-insensitively but as whole names, so "NTFS5" fails.
// IsNtfsOrRefsDrive refuses a lower-case letter and does not care about USB, while
// GetFileSystemName and IsUsbDrive accept lower case. An empty file system name reports none.
TEST_F(DriveProbesTest, FileSystemAndUsbQuestions) {
  Machine({Drive('C').FileSystem(L"ntfs"),
           Drive('D').FileSystem(L"REFS").Usb(true),
           Drive('E').FileSystem(L"FAT32"),
           Drive('F').FileSystem(L""),
           Drive('G').FileSystem(L"NTFS5")});
  EXPECT_TRUE(probes::IsNtfsOrRefsDrive(u'C'));
  EXPECT_TRUE(probes::IsNtfsOrRefsDrive(u'D'));
  EXPECT_FALSE(probes::IsNtfsOrRefsDrive(u'c'));  // lower case is refused
  EXPECT_FALSE(probes::IsNtfsOrRefsDrive(u'E'));
  EXPECT_FALSE(probes::IsNtfsOrRefsDrive(u'F'));
  EXPECT_FALSE(probes::IsNtfsOrRefsDrive(u'G'));
  EXPECT_FALSE(probes::IsNtfsOrRefsDrive(u'Z'));
  EXPECT_FALSE(probes::IsNtfsOrRefsDrive(u'1'));
  EXPECT_EQ(probes::GetFileSystemName(u'e'), std::optional<std::wstring>(L"FAT32"));
  EXPECT_FALSE(probes::GetFileSystemName(u'F').has_value());
  EXPECT_FALSE(probes::GetFileSystemName(u'Z').has_value());
  EXPECT_TRUE(probes::IsUsbDrive(u'D'));
  EXPECT_TRUE(probes::IsUsbDrive(u'd'));
  EXPECT_FALSE(probes::IsUsbDrive(u'C'));
  EXPECT_FALSE(probes::IsUsbDrive(u'Z'));
}

// IsDriveWritable answers by writing a marker file in the drive root and removing it again. The
// root folder must exist for this to work, so F and the unmapped Z both report false.
TEST_F(DriveProbesTest, WriteTestLeavesNoMarkerAndNeverRemovesOthers) {
  Machine({Drive('C'), Drive('D').ReadOnly(true), Drive('E'),
           Drive('F').Folder(false)});
  const std::string marker = "/peloris_temp.txt";
  EXPECT_TRUE(probes::IsDriveWritable(u'C'));
  EXPECT_FALSE(fs::exists(Root('C') + marker));
  // Read-only root: false without creating a file.
  EXPECT_FALSE(probes::IsDriveWritable(u'D'));
  EXPECT_FALSE(fs::exists(Root('D') + marker));
  // A marker someone else left (a run killed mid-probe), or a link in its
  // place: the test still answers, beside it, and what was there stays.
  testing_support::WriteFileText(Root('E') + marker, "left");
  EXPECT_TRUE(probes::IsDriveWritable(u'E'));
  EXPECT_EQ(testing_support::ReadFileText(Root('E') + marker), "left");
  // Exactly one entry means the leftover marker is still the only file: the probe's own file did
  // not stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(Root('E')), fs::directory_iterator()), 1);
  fs::remove(Root('E') + marker);
  // The dangling link takes the marker's place and points at a file that does not exist yet.
  fs::create_symlink(Root('C') + "/elsewhere", Root('E') + marker);
  EXPECT_TRUE(probes::IsDriveWritable(u'E'));
  EXPECT_FALSE(fs::exists(Root('C') + "/elsewhere")) << "the link was not followed";
  EXPECT_FALSE(probes::IsDriveWritable(u'F'));
  EXPECT_FALSE(probes::IsDriveWritable(u'Z'));
}

// The machine of a run killed mid-probe: its marker stays on the only drive,
// which must still be the install drive with its free space.
TEST_F(DriveProbesTest, LeftoverMarkerOnTheOnlyDriveKeepsItsFreeSpace) {
  // The leftover marker must not stop C from passing the write check or change its reported 40
  // GiB.
  Machine({Drive('C').Free(40 * kGiB)});
  testing_support::WriteFileText(Root('C') + "/peloris_temp.txt", "left");
  const probes::DriveChoice choice = probes::FindInstallDrive();
  EXPECT_EQ(choice.letter, static_cast<DriveLetter>('C'));
  EXPECT_EQ(choice.free_bytes, 40 * kGiB);
}

TEST(DriveProbes, MarkerBytes) {
  const std::vector<uint8_t> bytes = probes::WritableMarkerBytes();
  // 112 bytes of UTF-16LE text, which is 56 code units, followed by a two-byte zero terminator at
  // indices 112 and 113.
  ASSERT_EQ(bytes.size(), 114u);
  EXPECT_EQ(bytes[0], 0x4E);  // U+594E, little-endian
  EXPECT_EQ(bytes[1], 0x59);
  EXPECT_EQ(bytes[112], 0);
  EXPECT_EQ(bytes[113], 0);
  // Only the 112 text bytes are decoded, so the terminator is left out of the compared string.
  const std::wstring text = platform::Utf16LeToWide(bytes.data(), 112);
  EXPECT_EQ(platform::WideToUtf8(text),
            "\xE5\xA5\x8E\xE8\xBE\xBE\xE7\xA7\xBB\xE5\x8A\xA8\xE5\xBA\x94\xE7\x94\xA8\xE5\xBC\x95"
            "\xE6\x93\x8E\xEF\xBD\x9CPowered by Quendar Bridge Engine and Peloris OS");
  EXPECT_EQ(std::wstring(probes::kWritableMarkerName), L"peloris_temp.txt");
}

}  // namespace
