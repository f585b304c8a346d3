// The installer window's decisions without a window: store progress
// parsing, the record filter, the close rules, the folder choice against
// described drives, and the carousel's folder and pages.
#include "src/wrapper/install_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "common/environment.h"
#include "platform/prefix.h"
#include "support/drive_fixture.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace install_view;
using testing_support::Drive;

// Each case pins one edge of the parser. "1e-1" shows that exponents are read. "+0.5", " 0.5" and
// "0,5" show that a sign, a leading space or a comma rejects the whole text. "1e400" overflows to
// infinity and is refused like "inf", and "1.0001" lies just above the range.
TEST(InstallView, StoreProgressMustBeAWholeFiniteNumberFromZeroToOne) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"0", 0.0},     {"1", 1.0},       {"0.5", 0.5},     {"1e-1", 0.1},
      {"", {}},       {"1.0001", {}},   {"-0.1", {}},     {"nan", {}},
      {"inf", {}},    {"0.5x", {}},     {" 0.5", {}},     {"0,5", {}},
      {"+0.5", {}},   {"1e400", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStoreProgress(c.text), c.value) << c.text;
}

// The third argument tells whether the engine has finished. A record is refused while it has not,
// when it names an app other than a non-empty configured one, or when its downloading progress
// does not parse.
TEST(InstallView, StoreRecordsCountOnlyAfterTheEngineFinishedAndForTheConfiguredApp) {
  InstallerAppInstallState record;
  record.app_id = "com.example.game";
  record.state = "app_downloading";
  record.progress = "0.5";
  EXPECT_TRUE(StoreRecordRefusal(record, "com.example.game", false));  // before state 8
  EXPECT_FALSE(StoreRecordRefusal(record, "com.example.game", true));
  EXPECT_FALSE(StoreRecordRefusal(record, "", true));  // no app configured: any app
  EXPECT_TRUE(StoreRecordRefusal(record, "com.example.other", true));
  // "NaN" fails ParseStoreProgress, so a downloading record carrying it is refused even for the
  // configured app after the engine finished.
  record.progress = "NaN";
  EXPECT_TRUE(StoreRecordRefusal(record, "com.example.game", true));
  record.state = "app_install_start";  // the progress of other states is not read
  EXPECT_FALSE(StoreRecordRefusal(record, "com.example.game", true));
}

// The second argument is the bar share. At 1.0, a percent of 250 is clamped to 100 and printed
// with two decimals. At 0.18, a percent of -3 is clamped to 0, and 0 times any share still prints
// as 0.00%. The record leaves the type unset, and the label still names the client component.
TEST(InstallView, EnginePercentIsClampedAndTypeDefaultsToTheClient) {
  InstallNotifyInfo info;
  info.state = kStateDownloading;
  info.percent = 250.0;
  EXPECT_EQ(*ViewOfEngineState(info, 1.0, 0, 0).label, L"100.00% 正在下载星匣组件，请稍后...");
  info.percent = std::numeric_limits<double>::quiet_NaN();
  // A NaN percent must still give a bar of 0, the same as a negative one.
  EXPECT_EQ(*ViewOfEngineState(info, 1.0, 0, 0).progress, 0);
  info.percent = -3;
  EXPECT_EQ(*ViewOfEngineState(info, 0.18, 0, 0).label, L"0.00% 正在下载星匣组件，请稍后...");
}

// When the first argument is true, the request is swallowed whatever the second says. Otherwise a
// true second argument closes at once and a false one asks the quit question.
TEST(InstallView, CloseRules) {
  EXPECT_EQ(DecideCloseRequest(true, false), CloseAction::kSwallow);
  EXPECT_EQ(DecideCloseRequest(true, true), CloseAction::kSwallow);
  EXPECT_EQ(DecideCloseRequest(false, true), CloseAction::kClose);
  EXPECT_EQ(DecideCloseRequest(false, false), CloseAction::kAskQuit);
  // After "quit" was confirmed, what happened while the box was open wins.
  EXPECT_EQ(DecideAfterQuitConfirmed(true, true, true), QuitAction::kNothing);
  // The arguments are checked in order. A true first means nothing is done, else a true second
  // swallows, else a true third closes. The install is stopped before closing only when all three
  // are false.
  EXPECT_EQ(DecideAfterQuitConfirmed(false, true, false), QuitAction::kSwallow);
  EXPECT_EQ(DecideAfterQuitConfirmed(false, false, true), QuitAction::kClose);
  EXPECT_EQ(DecideAfterQuitConfirmed(false, false, false), QuitAction::kStopAndClose);
}

// With no display name the window takes the default product name. QuitProductName uses the display
// name only at install_priority 1, falling back to the caller's name when it is empty. At priority
// 0 it returns the default name even when a display name is set.
TEST(InstallView, NamesFallBack) {
  InstallConfig install;
  EXPECT_EQ(WindowName(install), L"奎达星匣");
  install.install_priority = 1;
  EXPECT_EQ(QuitProductName(install, L"Window"), L"Window");
  install.display_name = "星球大战";
  EXPECT_EQ(WindowName(install), L"星球大战");
  EXPECT_EQ(QuitProductName(install, L"Window"), L"星球大战");
  install.install_priority = 0;
  EXPECT_EQ(QuitProductName(install, L"Window"), L"奎达星匣");
}

// Environment is initialised after the prefix fixture is up, with the name that the folder
// proposals and the carousel folder below end with.
class InstallViewPrefixTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    Environment::Instance().Init(L"Peloris");
  }
};

TEST_F(InstallViewPrefixTest, FolderChoiceFollowsTheDriveAdvice) {
  // Each described drive is a folder in the scratch area that is reported as the given letter: D a
  // hard disk, E attached by USB, F formatted FAT32, G of removable type.
  const std::string d = testing_support::DescribeDrive(prefix(), scratch(), Drive('D').Ssd(0));
  const std::string e = testing_support::DescribeDrive(prefix(), scratch(), Drive('E').Usb(true));
  const std::string f = testing_support::DescribeDrive(prefix(), scratch(), Drive('F').FileSystem(L"FAT32"));
  const std::string g = testing_support::DescribeDrive(prefix(), scratch(), Drive('G').Type(L"removable"));
  const std::string croot = prefix() + "/drive_c";
  // C is the only solid-state candidate letter handed to the choice.
  const std::vector<char16_t> candidates{u'C'};
  // The second field is the SSD letter to advise. A hard-disk root with 'C' gets kSsdAdvice yet
  // still a proposal, while with 0 the same drive is accepted. Refusals keep their proposal too,
  // and only kEnded leaves it empty. The last case appends a 270-character name, which ends the
  // choice just as a folder on no drive does.
  const struct {
    std::string folder;
    char16_t ssd;
    FolderVerdict verdict;
    const wchar_t* proposal;
  } cases[] = {
      {d, u'C', FolderVerdict::kSsdAdvice, L"D:\\Peloris"},             // a hard disk root
      {d + "/Games", 0, FolderVerdict::kAccepted, L"D:\\Games\\Peloris"},  // made on the way
      {croot + "/Apps", u'C', FolderVerdict::kAccepted, L"C:\\Apps\\Peloris"},
      {e + "/x", u'C', FolderVerdict::kRefused, L"E:\\x\\Peloris"},  // USB, NTFS
      {f, u'C', FolderVerdict::kRefused, L"F:\\Peloris"},            // FAT32
      {g, 0, FolderVerdict::kAccepted, L"G:\\Peloris"},  // removable media, NTFS, no USB
      {scratch(), u'C', FolderVerdict::kEnded, L""},     // on no drive
      {d + "/" + std::string(270, 'a'), 0, FolderVerdict::kEnded, L""},
  };
  for (const auto& k : cases) {
    const FolderChoice choice = ChooseInstallFolder(k.folder, k.ssd, candidates);
    EXPECT_EQ(choice.verdict, k.verdict) << k.folder;
    EXPECT_EQ(choice.proposal, k.proposal) << k.folder;
  }
  // ChooseInstallFolder created the missing "Games" folder while choosing.
  EXPECT_TRUE(fs::is_directory(d + "/Games"));
  // A folder that cannot be made ends the choice, as one on no drive does.
  testing_support::WriteFileText(d + "/file", "x");
  // A plain file stands where a parent folder is needed, so "sub" cannot be made beneath it.
  EXPECT_EQ(ChooseInstallFolder(d + "/file/sub", 0, candidates).verdict, FolderVerdict::kEnded);
}

TEST_F(InstallViewPrefixTest, CarouselFolderAndItsRemovalStayInsideTheTempFolder) {
  InstallConfig install;
  install.channel_id = 2042;
  const std::wstring temp = GetTempDir(TempDirKind::kInstallResources);
  // GetTempDir may or may not end in a backslash; base gets exactly one so the expected paths join
  // correctly.
  const std::wstring base = temp.back() == L'\\' ? temp : temp + L"\\";
  EXPECT_EQ(CarouselFolder(install), base + L"2042_Peloris");
  // ".." falls back to the product name like an empty app id, so the folder name stays a single
  // component under the temp folder.
  install.app_id = "..";
  EXPECT_EQ(CarouselFolder(install), base + L"2042_Peloris");
  install.app_id = "com.example.game";
  const std::wstring folder = CarouselFolder(install);
  EXPECT_EQ(folder, base + L"2042_com.example.game");

  // A link in the folder's place goes, what it points at stays.
  const std::string host = *platform::ToHostPath(folder);
  const std::string outside = scratch() + "/precious";
  fs::create_directories(outside);
  testing_support::WriteFileText(outside + "/keep.txt", "x");
  fs::create_directories(fs::path(host).parent_path());
  // The link sits where the carousel folder would be and points at a folder outside the temp area
  // holding a file that must survive.
  fs::create_directory_symlink(outside, host);
  EXPECT_TRUE(RemoveCarouselFolder(folder));
  // symlink_status looks at the link itself, whereas exists would follow it to the target that is
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(host)));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
  // A real folder goes with its contents; nothing outside the temp folder.
  fs::create_directories(host + "/sub");
  EXPECT_TRUE(RemoveCarouselFolder(folder));
  EXPECT_FALSE(fs::exists(host));
  // Climbing two levels out of the carousel folder leaves the temp folder, so the removal is
  // refused with false.
  EXPECT_FALSE(RemoveCarouselFolder(folder + L"\\..\\..\\x"));
  EXPECT_FALSE(RemoveCarouselFolder(platform::ToWindowsPath(outside)));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
}

// Downloaded files are used only while every image is downloaded. The expected values fit a page
// index taken modulo four: 5 lands on the second downloaded file, while 2, and 7 as 3, fall past
// the two images onto the skin's own pictures. One image not downloaded, or an empty list, sends
// page 0 to the skin.
TEST(InstallView, CarouselPagesUseDownloadsOnlyWhenAllArrived) {
  std::vector<CarouselImage> images(2);
  images[0] = {true, "u0", L"C:\\t\\carousel_0.png"};
  images[1] = {true, "u1", L"C:\\t\\carousel_1.png"};
  EXPECT_EQ(CarouselPageImage(0, images), "C:\\t\\carousel_0.png");
  EXPECT_EQ(CarouselPageImage(5, images), "C:\\t\\carousel_1.png");
  EXPECT_EQ(CarouselPageImage(2, images), "img/carousel_2.png");
  EXPECT_EQ(CarouselPageImage(7, images), "img/carousel_3.png");
  images[1].downloaded = false;
  EXPECT_EQ(CarouselPageImage(0, images), "img/carousel_0.png");
  EXPECT_EQ(CarouselPageImage(0, {}), "img/carousel_0.png");
}

}  // namespace
