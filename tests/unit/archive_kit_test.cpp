// The archive kit through its loader: the resource the executable carries,
// loading, safe extraction of good, hostile and broken archives (made by
// libarchive entry by entry and by the independent 7zz program), and
// creation read back by 7zz.
#include "platform/archive_kit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "platform/prefix.h"
#include "platform/resources.h"
#include "support/archive_fixture.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
using platform::ArchiveKit;
using platform::ArchiveKitError;
using testing_support::ArchiveEntry;
using testing_support::ReadFileText;
using testing_support::TreeSnapshot;
using testing_support::WriteFileText;
using Tree = std::map<std::string, std::string>;

class ArchiveKitTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    drive_ = prefix() + "/drive_c";
    fs::create_directories(drive_ + "/work");
    auto res = platform::FindResource("CUSTOM", 103);
    ASSERT_TRUE(res.has_value()) << "the test executable carries no CUSTOM 103";
    fs::create_directories(drive_ + "/kit");
    // The resource's bytes are copied as they are, by data and size, with no terminator assumed.
    WriteFileText(drive_ + "/kit/7za.dll",
                  std::string(reinterpret_cast<const char*>(res->data), res->size));
    ArchiveKitError error;
    kit_ = ArchiveKit::Load(L"C:\\kit\\7za.dll", &error);
    ASSERT_TRUE(kit_.has_value()) << error.code << " " << error.message;
  }

  std::string Host(const std::string& rel) const { return drive_ + "/" + rel; }
  static std::wstring Win(const std::string& rel) {
    std::wstring out = L"C:\\";
    for (char c : rel) out.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
    return out;
  }

  // Extracts work/<archive> into data/Component/comp; the code (0 = success).
  int Extract(const std::string& archive, std::string* message = nullptr) {
    // Extract7z gives an error only on failure; no error maps to AKIT_OK and an empty message.
    auto error = kit_->Extract7z(Win("work/" + archive), Win("data/Component/comp"));
    if (message) *message = error ? error->message : "";
    return error ? error->code : AKIT_OK;
  }

  Tree Target() const { return TreeSnapshot(Host("data/Component/comp")); }

  std::string drive_;
  std::optional<ArchiveKit> kit_;
};

// The carried resource must be byte for byte the built kits/7za.dll.
TEST_F(ArchiveKitTest, ResourceIsTheBuiltLibrary) {
  EXPECT_EQ(ReadFileText(Host("kit/7za.dll")),
            ReadFileText(testing_support::BuiltProgram("kits/7za.dll")));
}

TEST_F(ArchiveKitTest, LoadFailures) {
  // Starts with "MZ" but is no shared object, so it must fail to load rather than be read as a
  // library.
  WriteFileText(Host("kit/text.dll"), "MZ not a shared object");
  // A real shared object that is not the kit: the test's own libarchive.
  std::string other;
  // Takes whichever of the two usual paths is readable; the test stops if neither is.
  for (const char* lib : {"/usr/lib/x86_64-linux-gnu/libarchive.so.13",
                          "/lib/x86_64-linux-gnu/libarchive.so.13"}) {
    if (access(lib, R_OK) == 0) other = lib;
  }
  ASSERT_FALSE(other.empty());
  fs::copy_file(other, Host("kit/other.dll"));
  const struct {
    const wchar_t* path;
    int code;
  } cases[] = {
      {L"C:\\kit\\missing.dll", AKIT_E_LOAD},
      {L"C:\\kit\\text.dll", AKIT_E_LOAD},
      {L"C:\\kit\\other.dll", AKIT_E_INTERFACE},
      {L"relative\\7za.dll", AKIT_E_LOAD},
  };
  for (const auto& c : cases) {
    ArchiveKitError error;
    EXPECT_FALSE(ArchiveKit::Load(c.path, &error).has_value());
    EXPECT_EQ(error.code, c.code) << error.message;
    EXPECT_FALSE(error.message.empty());
  }
}

// Every archive is written by libarchive as listed.  A refused archive
// leaves the whole drive as it was; a good one changes only the target.
TEST_F(ArchiveKitTest, TableOfArchives) {
  using K = ArchiveEntry;
  const std::string evil_host = "/tmp/peloris-akit-evil-" + std::to_string(getpid());
  // TreeSnapshot values read "dir", "file:<content>" or "link:<target>". "./dot/./x" must land as
  // dot/x, and backslashes split names and link targets. Unsafe cases include a write through a
  // link that stays inside and a chain: p/q/a -> ../../t ends at t, inside, and L -> p/q/a/../..
  // looks like p but, with a resolved, is t/../.., outside, so links are judged resolved and not
  // by text.
  const struct {
    const char* name;
    std::vector<ArchiveEntry> entries;
    int code;
    Tree tree;  // the target after a good extraction
  } cases[] = {
      {"good",
       {{K::kFolder, "bin", "", 0755},
        {K::kFile, "bin/Setup.exe", "#!/bin/sh\nexit 0\n", 0755},
        {K::kFile, "readme.txt", "hello", 0644},
        {K::kFile, "组件/文件.txt", "wide", 0644},
        {K::kFile, "./dot/./x", "d", 0644},
        {K::kSymlink, "current", "bin", 0777},
        {K::kSymlink, "bin/up", "../readme.txt", 0777}},
       AKIT_OK,
       {{"bin", "dir"},
        {"bin/Setup.exe", "file:#!/bin/sh\nexit 0\n"},
        {"bin/up", "link:../readme.txt"},
        {"current", "link:bin"},
        {"dot", "dir"},
        {"dot/x", "file:d"},
        {"readme.txt", "file:hello"},
        {"组件", "dir"},
        {"组件/文件.txt", "file:wide"}}},
      {"backslash paths",
       {{K::kFile, "resources\\icon\\apk.ico", "ico", 0644},
        {K::kSymlink, "resources\\link", "icon\\apk.ico", 0777}},
       AKIT_OK,
       {{"resources", "dir"},
        {"resources/icon", "dir"},
        {"resources/icon/apk.ico", "file:ico"},
        {"resources/link", "link:icon/apk.ico"}}},
      {"empty", {}, AKIT_OK, {}},
      {"dot dot", {{K::kFile, "../evil", "x"}}, AKIT_E_UNSAFE, {}},
      {"dot dot inside a name", {{K::kFile, "a/../../evil", "x"}}, AKIT_E_UNSAFE, {}},
      {"backslash dot dot", {{K::kFile, "..\\evil", "x"}}, AKIT_E_UNSAFE, {}},
      {"absolute", {{K::kFile, evil_host, "x"}}, AKIT_E_UNSAFE, {}},
      {"drive letter", {{K::kFile, "C:\\evil.txt", "x"}}, AKIT_E_UNSAFE, {}},
      {"drive relative", {{K::kFile, "c:evil.txt", "x"}}, AKIT_E_UNSAFE, {}},
      {"bad entry after good ones",
       {{K::kFile, "ok.txt", "fine"}, {K::kFolder, "sub", ""}, {K::kFile, "../evil", "x"}},
       AKIT_E_UNSAFE,
       {}},
      {"symlink out", {{K::kSymlink, "lnk", "../../out"}}, AKIT_E_UNSAFE, {}},
      {"absolute symlink", {{K::kSymlink, "lnk", "/etc"}}, AKIT_E_UNSAFE, {}},
      {"drive letter symlink", {{K::kSymlink, "lnk", "C:\\Windows"}}, AKIT_E_UNSAFE, {}},
      {"file through a link out",
       {{K::kSymlink, "lnk", ".."}, {K::kFile, "lnk/evil", "x"}},
       AKIT_E_UNSAFE,
       {}},
      {"file through a link inside",
       {{K::kFolder, "sub", ""}, {K::kSymlink, "lnk", "sub"}, {K::kFile, "lnk/x", "x"}},
       AKIT_E_UNSAFE,
       {}},
      {"file over a link",
       {{K::kSymlink, "lnk", "sub/x"}, {K::kFile, "lnk", "x"}},
       AKIT_E_UNSAFE,
       {}},
      {"chain of links out",
       {{K::kSymlink, "p/q/a", "../../t"}, {K::kSymlink, "L", "p/q/a/../.."}},
       AKIT_E_UNSAFE,
       {}},
      {"loop of links", {{K::kSymlink, "x", "y"}, {K::kSymlink, "y", "x"}}, AKIT_E_UNSAFE, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no data folder, so the snapshot before holds nothing of earlier cases.
    fs::remove_all(Host("data"));
    ASSERT_TRUE(testing_support::Write7z(Host("work/a.7z"), c.entries));
    Tree before = TreeSnapshot(drive_);
    std::string message;
    EXPECT_EQ(Extract("a.7z", &message), c.code) << message;
    // A message must come exactly with a failure code.
    EXPECT_EQ(message.empty(), c.code == AKIT_OK) << message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(evil_host)));
    Tree after = TreeSnapshot(drive_);
    // On success the target is compared by itself, and everything under data is dropped from both
    // snapshots so the rest of the drive must be unchanged.
    if (c.code == AKIT_OK) {
      EXPECT_EQ(Target(), c.tree);
      for (auto it = after.begin(); it != after.end();) {
        it = it->first.rfind("data", 0) == 0 ? after.erase(it) : std::next(it);
      }
      for (auto it = before.begin(); it != before.end();) {
        it = it->first.rfind("data", 0) == 0 ? before.erase(it) : std::next(it);
      }
    } else {
      // Only the created parent folders may stay: nothing of the archive.
      EXPECT_FALSE(fs::exists(Host("data/Component/comp")));
      EXPECT_TRUE(fs::is_empty(Host("data/Component")));
      after.erase("data");
      after.erase("data/Component");
    }
    EXPECT_EQ(after, before);
  }
}

TEST_F(ArchiveKitTest, ModesAndTimes) {
  ASSERT_TRUE(testing_support::Write7z(
      Host("work/a.7z"), {{ArchiveEntry::kFile, "Setup.exe", "#!/bin/sh\n", 04755},
                          {ArchiveEntry::kFile, "ro.txt", "r", 0444}}));
  ASSERT_EQ(Extract("a.7z"), AKIT_OK);
  struct stat st {};
  ASSERT_EQ(stat(Host("data/Component/comp/Setup.exe").c_str(), &st), 0);
  // The 04755 file keeps its owner execute bit but loses the set-id bit, and the 0444 file gains
  // owner read and write.
  EXPECT_EQ(st.st_mode & 07000, 0u) << "set-id bits are never kept";
  EXPECT_EQ(st.st_mode & 0100, 0100u);
  ASSERT_EQ(stat(Host("data/Component/comp/ro.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u) << "the owner can always rewrite";
}

// The old target is replaced whole, not merged, and staging folders named .comp.akit-<six
// characters>, with or without .old, are removed; .other.akit-Ab12Cd belongs to another target
// name and must stay.
TEST_F(ArchiveKitTest, ReplacesAnExistingTargetAndRemovesStaleStaging) {
  fs::create_directories(Host("data/Component/comp/old"));
  WriteFileText(Host("data/Component/comp/old/file"), "old");
  fs::create_directories(Host("data/Component/.comp.akit-Ab12Cd/junk"));
  fs::create_directories(Host("data/Component/.comp.akit-Zz99Yy.old"));
  fs::create_directories(Host("data/Component/.other.akit-Ab12Cd"));
  ASSERT_TRUE(testing_support::Write7z(Host("work/a.7z"), {{ArchiveEntry::kFile, "new", "n"}}));
  ASSERT_EQ(Extract("a.7z"), AKIT_OK);
  EXPECT_EQ(Target(), (Tree{{"new", "file:n"}}));
  EXPECT_EQ(TreeSnapshot(Host("data/Component")),
            (Tree{{".other.akit-Ab12Cd", "dir"}, {"comp", "dir"}, {"comp/new", "file:n"}}));
}

// Archives that are no archives: the code says which, and an existing
// target stays exactly as it was.
TEST_F(ArchiveKitTest, BrokenArchivesLeaveTheTargetAlone) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i * 7919 % 10007) + "\n";
  ASSERT_TRUE(testing_support::Write7z(Host("work/good.7z"),
                                       {{ArchiveEntry::kFile, "a.txt", big},
                                        {ArchiveEntry::kFile, "b.txt", big + "tail"}}));
  std::string good = ReadFileText(Host("work/good.7z"));
  ASSERT_GT(good.size(), 200u);
  std::string corrupt = good;
  // Two kinds of damage: 40 bytes XORed with 0x5A near the start, and a single bit flipped 20
  // bytes before the end.
  for (size_t i = 40; i < 80; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);
  std::string bad_header = good;
  bad_header[good.size() - 20] = static_cast<char>(bad_header[good.size() - 20] ^ 0x01);
  WriteFileText(Host("work/corrupt.7z"), corrupt);
  WriteFileText(Host("work/header.7z"), bad_header);
  WriteFileText(Host("work/truncated.7z"), good.substr(0, good.size() / 2));
  WriteFileText(Host("work/zero.7z"), "");
  WriteFileText(Host("work/text.7z"), "this is not an archive at all");
  // Every failing case must leave exactly comp and comp/keep, so neither the old target nor any
  // leftover staging folder may change.
  fs::create_directories(Host("data/Component/comp"));
  WriteFileText(Host("data/Component/comp/keep"), "kept");

  const struct {
    const char* archive;
    int code;
  } cases[] = {
      {"corrupt.7z", AKIT_E_FORMAT}, {"header.7z", AKIT_E_FORMAT},
      {"truncated.7z", AKIT_E_FORMAT}, {"zero.7z", AKIT_E_FORMAT},
      {"text.7z", AKIT_E_FORMAT},    {"missing.7z", AKIT_E_OPEN},
  };
  for (const auto& c : cases) {
    std::string message;
    // Every damaged file must give AKIT_E_FORMAT, while a file that is not there gives
    // AKIT_E_OPEN.
    EXPECT_EQ(Extract(c.archive, &message), c.code) << c.archive << ": " << message;
    EXPECT_FALSE(message.empty()) << c.archive;
    EXPECT_EQ(TreeSnapshot(Host("data/Component")),
              (Tree{{"comp", "dir"}, {"comp/keep", "file:kept"}}))
        << c.archive;
  }
}

// Archives of the independent writer.
class SevenZipArchiveTest : public ArchiveKitTest {
 protected:
  void SetUp() override {
    // Skipped before the base SetUp, so no kit is loaded when 7zz is absent.
    if (testing_support::SevenZipProgram().empty()) GTEST_SKIP() << "7zz is not installed";
    ArchiveKitTest::SetUp();
  }
};

TEST_F(SevenZipArchiveTest, TreeRoundTrip) {
  std::string src = Host("src");
  fs::create_directories(src + "/bin/deep/er");
  fs::create_directories(src + "/empty");
  std::string binary;
  // 300000 bytes computed from the index, the same on every run.
  for (int i = 0; i < 300000; ++i) binary.push_back(static_cast<char>((i * 2654435761u) >> 13));
  WriteFileText(src + "/bin/Setup.exe", "#!/bin/sh\nexit 0\n");
  chmod((src + "/bin/Setup.exe").c_str(), 0755);
  WriteFileText(src + "/bin/deep/er/blob.bin", binary);
  WriteFileText(src + "/PelorisLauncher.exe", "launcher");
  fs::create_symlink("bin/Setup.exe", src + "/setup-link");
  // Run inside src with "." so names are relative; -snl stores setup-link as a link. The target
  // must then equal src exactly, including the empty folder and the link, with Setup.exe keeping
  // mode 0755.
  ASSERT_EQ(testing_support::Run7zz({"a", "-snl", "-mx=3", Host("work/tree.7z"), "."}, src), 0);

  ASSERT_EQ(Extract("tree.7z"), AKIT_OK);
  EXPECT_EQ(Target(), TreeSnapshot(src));
  struct stat st {};
  ASSERT_EQ(stat(Host("data/Component/comp/bin/Setup.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(SevenZipArchiveTest, HostileAndOddArchives) {
  std::string src = Host("src");
  fs::create_directories(src);
  WriteFileText(src + "/plain.txt", "p");
  // On the host the backslash is part of one file name; extracted, it becomes the folder dir
  // holding file.txt.
  WriteFileText(src + "/dir\\file.txt", "b");
  fs::create_symlink("../../../outside", src + "/out-link");
  // Absolute names (-spf keeps the full path), a link pointing out (-snl),
  // a name with a backslash, and an archive of nothing.
  ASSERT_EQ(testing_support::Run7zz({"a", "-spf", Host("work/absolute.7z"), src + "/plain.txt"}, src), 0);
  ASSERT_EQ(testing_support::Run7zz({"a", "-snl", Host("work/link.7z"), "plain.txt", "out-link"}, src), 0);
  ASSERT_EQ(testing_support::Run7zz({"a", Host("work/backslash.7z"), "dir\\file.txt"}, src), 0);
  fs::create_directories(Host("nothing"));
  // -x!* excludes every file, so the archive holds no entries and must extract to an empty target.
  ASSERT_EQ(testing_support::Run7zz({"a", Host("work/empty.7z"), "-x!*", "."}, Host("nothing")), 0);

  const struct {
    const char* archive;
    int code;
    Tree tree;
  } cases[] = {
      {"absolute.7z", AKIT_E_UNSAFE, {}},
      {"link.7z", AKIT_E_UNSAFE, {}},
      {"backslash.7z", AKIT_OK, {{"dir", "dir"}, {"dir/file.txt", "file:b"}}},
      {"empty.7z", AKIT_OK, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    fs::remove_all(Host("data"));
    Tree before = TreeSnapshot(drive_);
    std::string message;
    EXPECT_EQ(Extract(c.archive, &message), c.code) << message;
    EXPECT_EQ(Target(), c.tree);
    // A refused archive leaves no target, and only the two parent folders may be new on the drive.
    if (c.code != AKIT_OK) {
      EXPECT_FALSE(fs::exists(Host("data/Component/comp")));
      Tree after = TreeSnapshot(drive_);
      after.erase("data");
      after.erase("data/Component");
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(SevenZipArchiveTest, CreatedArchiveReadsBackIn7zz) {
  WriteFileText(Host("work/one.log"), "first log\n");
  // 3 << 20 is 3145728 bytes, with a letter at every 4096th byte.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  WriteFileText(Host("work/big.log"), big);
  WriteFileText(Host("work/诊断.log"), "wide");
  fs::create_directories(Host("out"));
  auto error = kit_->Create7z(L"C:\\out\\diag.7z",
                              {L"C:\\work\\one.log", L"C:\\work\\big.log", L"C:\\work\\诊断.log"});
  ASSERT_FALSE(error.has_value()) << error->code << " " << error->message;
  fs::create_directories(Host("check"));
  ASSERT_EQ(testing_support::Run7zz({"x", Host("out/diag.7z")}, Host("check")), 0);
  // Entries are stored by base name only, with no work folder, and the wide name and 3 MiB content
  // must come back unchanged.
  EXPECT_EQ(TreeSnapshot(Host("check")),
            (Tree{{"big.log", "file:" + big}, {"one.log", "file:first log\n"}, {"诊断.log", "file:wide"}}));
  // The kit reads its own archives too.
  fs::copy_file(Host("out/diag.7z"), Host("work/diag.7z"));
  // The created archive must also extract through the kit into the same tree.
  ASSERT_EQ(Extract("diag.7z"), AKIT_OK);
  EXPECT_EQ(Target(), TreeSnapshot(Host("check")));
}

TEST_F(ArchiveKitTest, CreateFailuresLeaveNothing) {
  fs::create_directories(Host("out"));
  WriteFileText(Host("work/one.log"), "x");
  fs::create_directories(Host("work/folder"));
  const struct {
    std::vector<std::wstring> files;
    int code;
  } cases[] = {
      {{L"C:\\work\\one.log", L"C:\\work\\missing.log"}, AKIT_E_OPEN},
      {{L"C:\\work\\folder"}, AKIT_E_OPEN},
      {{}, AKIT_E_ARGUMENT},
  };
  for (const auto& c : cases) {
    auto error = kit_->Create7z(L"C:\\out\\diag.7z", c.files);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, c.code) << error->message;
    // A failed create must leave the out folder empty, with no partial diag.7z.
    EXPECT_TRUE(fs::is_empty(Host("out")));
  }
}

}  // namespace
