// Shortcuts: the shell-link file read back by an independent reader, the
// launcher links and their names, "LastLnk", and what may stand at a link
// path before it is replaced.
#include "src/tool/shortcut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/environment.h"
#include "common/utils.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "platform/shell_link.h"
#include "platform/win_error.h"
#include "support/engine_fixture.h"
#include "support/lnk_reader.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFileText;
using testing_support::ReadLnk;

class ShortcutTest : public testing_support::EngineTest {
 protected:
  // Maps a Windows path into the host file system. A failed mapping fails the test and yields an
  // empty string.
  std::string Host(const std::wstring& windows_path) {
    auto host = platform::ToHostPath(windows_path);
    EXPECT_TRUE(host);
    return host.value_or("");
  }
  std::string DesktopHost() { return Host(platform::GetKnownFolder(platform::KnownFolder::kDesktop)); }
  std::string StartMenuHost() {
    return Host(platform::GetKnownFolder(platform::KnownFolder::kCommonStartMenuPrograms));
  }
  // Reads LastLnk from the Values subkey of the environment key in the user hive; "<unset>" marks
  // a missing value.
  std::wstring LastLnk() {
    return platform::reg::GetString(platform::reg::Root::kCurrentUser,
                                    Environment::Instance().GetEnvKey() + L"\\Values", L"LastLnk")
        .value_or(L"<unset>");
  }
  // The target that launcher links are expected to point at: the client install dir joined with
  // the launcher executable.
  std::string LauncherPath() {
    return utils::WideToUtf8(Environment::Instance().GetInstallDir(ComponentType::kClient)) +
           "\\PelorisLauncher.exe";
  }
};

TEST_F(ShortcutTest, SavedLinkReadsBackWithAnotherReader) {
  // The target exists with 1234 bytes so the reader can report its size and drive type.
  const std::string target_host = Host(L"C:\\Apps\\Tool.exe");
  fs::create_directories(fs::path(target_host).parent_path());
  testing_support::WriteFileText(target_host, std::string(1234, 'x'));

  struct Case {
    platform::ShellLinkData link;
    std::map<std::string, std::string> want;
    std::vector<std::string> absent;
  } cases[] = {
      {{L"C:\\Apps\\Tool.exe", L"--a \"b c\" ", L"说明 text", L"C:\\Apps\\tool.ico", 0},
       {{"Local path", "C:\\Apps\\Tool.exe"},
        {"Command line arguments", "--a \"b c\" "},
        {"Description", "说明 text"},
        {"Icon location", "C:\\Apps\\tool.ico"},
        {"File size", "1234 bytes"},
        {"Drive type", "Fixed (3)"}},
       {}},
      // A bare link: nothing but the target, which need not exist.
      {{L"C:\\Program Files\\Quendar\\奎达\\Missing.exe", L"", L"", L"", 0},
       {{"Local path", "C:\\Program Files\\Quendar\\奎达\\Missing.exe"}, {"File size", "0 bytes"}},
       {"Command line arguments", "Description", "Icon location"}},
  };
  for (const auto& c : cases) {
    // Both cases save to the same path, so the second save replaces the first file.
    const std::wstring path = platform::GetKnownFolder(platform::KnownFolder::kDesktop) + L"\\t.lnk";
    ASSERT_EQ(platform::SaveShellLink(c.link, path), platform::kErrorSuccess);
    const auto fields = ReadLnk(Host(path));
    ASSERT_TRUE(fields);
    for (const auto& [key, value] : c.want) EXPECT_EQ(fields->count(key) ? fields->at(key) : "<none>", value) << key;
    for (const auto& key : c.absent) EXPECT_EQ(fields->count(key), 0u) << key;
    const std::string bytes = ReadFileText(Host(path));
    // At least 76 bytes are required so both slices checked below lie inside the file.
    ASSERT_GE(bytes.size(), 76u);
    // The first 20 bytes must match this fixed sequence exactly.
    EXPECT_EQ(bytes.substr(0, 20), std::string("\x4c\0\0\0\x01\x14\x02\0\0\0\0\0\xc0\0\0\0\0\0\0\x46", 20));
    EXPECT_EQ(bytes.substr(60, 4), std::string("\x01\0\0\0", 4));  // SW_SHOWNORMAL
  }
}

// EncodeShellLink refuses a relative target and 70000-character arguments, and saving into a
// folder that does not exist gives path-not-found.
TEST_F(ShortcutTest, RefusesWhatIsNoLinkTarget) {
  std::vector<uint8_t> bytes;
  platform::ShellLinkData link;
  link.target = L"relative\\x.exe";
  EXPECT_EQ(platform::EncodeShellLink(link, &bytes), platform::kErrorInvalidParameter);
  link.target = L"C:\\x.exe";
  link.arguments = std::wstring(70000, L'a');
  EXPECT_EQ(platform::EncodeShellLink(link, &bytes), platform::kErrorInvalidParameter);
  link.arguments.clear();
  EXPECT_EQ(platform::SaveShellLink(link, L"C:\\no\\such\\folder\\x.lnk"), platform::kErrorPathNotFound);
}

TEST_F(ShortcutTest, LauncherLinksAndTheirNames) {
  struct Case {
    int32_t client_type;
    std::string desktop_name;
  } cases[] = {{-1, "奎达星匣"}, {4, "星匣：小游戏盒子"}, {3, "奎达星匣"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(Environment::Instance().SetClientType(c.client_type));
    // The second argument ends up as the link's --from value: 2 for the desktop link and 4 for the
    // start menu link.
    ASSERT_TRUE(CreateLauncherShortcut(CreateDesktopShortcut, 2));
    ASSERT_TRUE(CreateLauncherShortcut(CreateStartMenuShortcut, 4));
    // Creating the desktop link records its name in LastLnk.
    EXPECT_EQ(utils::WideToUtf8(LastLnk()), c.desktop_name);

    const auto desktop = ReadLnk(DesktopHost() + "/" + c.desktop_name + ".lnk");
    ASSERT_TRUE(desktop) << c.client_type;
    EXPECT_EQ(desktop->at("Local path"), LauncherPath());
    EXPECT_EQ(desktop->at("Command line arguments"), "--from \"2\" --launch-proc-name \"PelorisStore.exe\" ");
    EXPECT_EQ(desktop->count("Description"), 0u);
    EXPECT_EQ(desktop->count("Icon location"), 0u);

    // In these cases the start menu link keeps the default name for every client type.
    const auto start_menu = ReadLnk(StartMenuHost() + "/奎达星匣.lnk");
    ASSERT_TRUE(start_menu);
    EXPECT_EQ(start_menu->at("Local path"), LauncherPath());
    EXPECT_EQ(start_menu->at("Command line arguments"), "--from \"4\" --launch-proc-name \"PelorisStore.exe\" ");
    // Both folders are cleared so each client type's links are checked on their own.
    fs::remove_all(DesktopHost());
    fs::remove_all(StartMenuHost());
  }
}

TEST_F(ShortcutTest, StartMenuLinkLeavesLastLnkAlone) {
  // Only desktop creation writes LastLnk, so it stays unset here and no desktop link appears.
  ASSERT_TRUE(CreateLauncherShortcut(CreateStartMenuShortcut, 4));
  EXPECT_EQ(LastLnk(), L"<unset>");
  EXPECT_FALSE(fs::exists(DesktopHost() + "/奎达星匣.lnk"));
}

TEST_F(ShortcutTest, WhatStandsAtTheLinkPath) {
  const std::string link = DesktopHost() + "/奎达星匣.lnk";
  const std::string outside = scratch() + "/outside.txt";
  enum Kind { kNothing, kFile, kLinkToFile, kDanglingLink, kFolder, kFifo };
  struct Case {
    Kind kind;
    bool update_only;
    bool result;
    bool link_made;
  } cases[] = {
      {kNothing, true, true, false},     {kNothing, false, true, true},
      {kFile, true, true, true},         {kFile, false, true, true},
      {kLinkToFile, false, true, true},  {kDanglingLink, true, true, true},
      {kFolder, false, false, false},    {kFifo, false, false, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(link);
    // outside.txt is the target of the kLinkToFile symlink. It must still read "keep", which shows
    // the symlink is replaced and not written through.
    testing_support::WriteFileText(outside, "keep");
    switch (c.kind) {
      case kNothing: break;
      case kFile: testing_support::WriteFileText(link, "old"); break;
      case kLinkToFile: fs::create_symlink(outside, link); break;
      case kDanglingLink: fs::create_symlink(scratch() + "/nowhere", link); break;
      case kFolder: fs::create_directories(link + "/inside"); break;
      case kFifo: ASSERT_EQ(mkfifo(link.c_str(), 0644), 0); break;
    }
    ShortcutInfo info;
    info.target_path = L"C:\\x.exe";
    // A bare name; the call is expected to turn it into the full desktop path, which is checked
    // below.
    info.link_path = L"奎达星匣.lnk";
    EXPECT_EQ(CreateDesktopShortcut(info, c.update_only), c.result) << c.kind;
    // A failing case logs "shortcut path not usable" and a succeeding one does not.
    EXPECT_EQ(log_capture().Take().find("shortcut path not usable: ") != std::string::npos, !c.result)
        << c.kind;
    EXPECT_EQ(Host(info.link_path), link);
    // A link once made is a regular file of ours; a link's target is never written.
    EXPECT_EQ(fs::is_regular_file(fs::symlink_status(link)), c.link_made) << c.kind;
    if (c.link_made) {
      EXPECT_EQ(ReadFileText(link).substr(0, 4), std::string("\x4c\0\0\0", 4));
    }
    EXPECT_EQ(ReadFileText(outside), "keep");
    // The dangling link's target must not be created by writing through it.
    EXPECT_FALSE(fs::exists(scratch() + "/nowhere"));
    if (c.kind == kFolder) {
      EXPECT_TRUE(fs::exists(link + "/inside"));
    }
    if (c.kind == kFifo) {
      EXPECT_TRUE(fs::is_fifo(fs::symlink_status(link))) << "nothing is renamed over it";
    }
  }
  // No temporary files stay behind.
  size_t entries = 0;
  // Counts dot-prefixed names in the desktop folder; the link's own name does not start with a
  // dot.
  for (const auto& e : fs::directory_iterator(DesktopHost())) entries += e.path().filename().string()[0] == '.';
  EXPECT_EQ(entries, 0u);
}

}  // namespace
