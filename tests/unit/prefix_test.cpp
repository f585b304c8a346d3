/*
 * Checks the Windows-style prefix a test gets: its skeleton with dosdevices/c: as a link, drive
 * paths mapped to host paths and back, known folders, and the text helpers for UTF-8, UTF-16 and
 * invariant case folding. Drive paths are normalized component by component, matched to existing
 * folders regardless of case, and kept from rising above the drive root. Letters other than C:
 * come from links placed in dosdevices. PrefixTest supplies prefix() and scratch().
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "platform/prefix.h"
#include "platform/text.h"
#include "support/prefix_fixture.h"

namespace {

using platform::KnownFolder;
using platform::ToHostPath;
using platform::ToWindowsPath;

class PrefixPathTest : public testing_support::PrefixTest {};

TEST_F(PrefixPathTest, SkeletonAndDriveC) {
  struct stat st{};
  ASSERT_EQ(lstat((prefix() + "/dosdevices/c:").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(std::filesystem::is_directory(prefix() + "/drive_c/Program Files"));
  EXPECT_TRUE(std::filesystem::is_directory(
      prefix() + "/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"));
  EXPECT_EQ(platform::PrefixHash().size(), 8u);
}

// Backslashes and slashes both separate, empty and "." parts vanish, and extra ".." stop at
// drive_c. A relative path, a UNC share, a non-letter drive or a letter with no link has no host
// path.
TEST_F(PrefixPathTest, WindowsToHostTable) {
  const std::string c = prefix() + "/drive_c";
  struct Case {
    const wchar_t* win;
    std::string host;
  } cases[] = {
      {L"C:\\", c},
      {L"C:", c},
      {L"c:\\Program Files\\Quendar", c + "/Program Files/Quendar"},
      {L"C:/Windows/System32", c + "/Windows/System32"},
      {L"C:\\a\\\\b\\.\\c\\", c + "/a/b/c"},
      {L"C:\\a\\..\\..\\..\\b", c + "/b"},  // never above the drive root
      {L"C:\\program files", c + "/Program Files"},  // case-insensitive match
  };
  for (const auto& tc : cases) {
    auto host = ToHostPath(tc.win);
    ASSERT_TRUE(host.has_value()) << platform::WideToUtf8(tc.win);
    EXPECT_EQ(*host, tc.host) << platform::WideToUtf8(tc.win);
  }
  for (const wchar_t* bad : {L"", L"relative\\path", L"\\\\server\\share", L"1:\\x", L"Q:\\unmapped"}) {
    EXPECT_FALSE(ToHostPath(bad).has_value()) << platform::WideToUtf8(bad);
  }
}

// Linking dosdevices/d: to a scratch folder makes D: resolve there, and ToWindowsPath finds the
// letter again from the host path.
TEST_F(PrefixPathTest, OtherLettersAndBackToWindows) {
  const std::string mnt = scratch() + "/mnt-d";
  std::filesystem::create_directories(mnt + "/Games");
  ASSERT_EQ(symlink(mnt.c_str(), (prefix() + "/dosdevices/d:").c_str()), 0);
  EXPECT_EQ(*ToHostPath(L"D:\\Games\\x.bin"), mnt + "/Games/x.bin");
  EXPECT_EQ(ToWindowsPath(mnt + "/Games/x.bin"), L"D:\\Games\\x.bin");
  EXPECT_EQ(ToWindowsPath(prefix() + "/drive_c/Program Files"), L"C:\\Program Files");
  // drive_c itself maps back with its trailing backslash. /etc/hosts, outside drive_c and the D:
  // folder, comes back under Z:.
  EXPECT_EQ(ToWindowsPath(prefix() + "/drive_c"), L"C:\\");
  EXPECT_EQ(ToWindowsPath("/etc/hosts"), L"Z:\\etc\\hosts");
}

TEST_F(PrefixPathTest, KnownFoldersExistInWindowsForm) {
  const std::wstring user = L"C:\\users\\" + platform::Utf8ToWide(platform::GetDesktopUser().name);
  struct Case {
    KnownFolder folder;
    std::wstring path;
  } cases[] = {
      {KnownFolder::kProgramFiles, L"C:\\Program Files"},
      {KnownFolder::kCommonStartMenuPrograms, L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
      {KnownFolder::kSystem32, L"C:\\Windows\\System32"},
      {KnownFolder::kTemp, user + L"\\Temp"},
      {KnownFolder::kRoamingAppData, user + L"\\AppData\\Roaming"},
      {KnownFolder::kLocalAppData, user + L"\\AppData\\Local"},
      {KnownFolder::kDesktop, user + L"\\Desktop"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(platform::GetKnownFolder(tc.folder), tc.path);
    EXPECT_TRUE(std::filesystem::is_directory(*ToHostPath(tc.path)));
  }
}

TEST(TextTest, Utf8Utf16RoundTripAndInvalidBytes) {
  const std::wstring w = L"a\u00e9\u4e2d\U0001F600";
  EXPECT_EQ(platform::Utf8ToWide(platform::WideToUtf8(w)), w);
  auto le = platform::WideToUtf16Le(w);
  // a, é and 中 take 2 bytes each in UTF-16LE and the emoji 4, 10 in all.
  EXPECT_EQ(le.size(), 10u);  // the emoji is a surrogate pair
  EXPECT_EQ(platform::Utf16LeToWide(le.data(), le.size()), w);
  // Bad bytes become U+FFFD; the two-byte overlong form gives one per byte.
  EXPECT_EQ(platform::Utf8ToWide("a\xff" "b"), L"a\uFFFDb");
  EXPECT_EQ(platform::Utf8ToWide("\xc3"), L"\uFFFD");  // cut sequence
  EXPECT_EQ(platform::Utf8ToWide("\xc0\x80"), L"\uFFFD\uFFFD");  // overlong
}

TEST(TextTest, CaseFoldingDoesNotDependOnTheProcessLocale) {
  // Registry folds are stored in the hives and compared by other processes,
  // so one process that sets a locale must fold exactly as the others do.
  const std::wstring names[] = {L"Software\\Quendar", L"\u00e4\u00c4\u03b1 key", L"i\u0131I\u0130"};
  std::vector<std::wstring> in_c;
  for (const auto& n : names) in_c.push_back(platform::ToUpperInvariant(n));
  EXPECT_EQ(in_c[0], L"SOFTWARE\\QUENDAR");
  // setlocale's result may be overwritten by the next call, so the name is copied before changing
  // the locale and restored at the end.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  for (size_t i = 0; i < std::size(names); ++i)
    EXPECT_EQ(platform::ToUpperInvariant(names[i]), in_c[i]) << i;
  // Even under a UTF-8 locale, EqualsIgnoreCase keeps ä and Ä apart.
  EXPECT_FALSE(platform::EqualsIgnoreCase(std::wstring_view(L"\u00e4"), std::wstring_view(L"\u00c4")));
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
