/*
 * Checks how the process-wide Environment singleton turns registry values under the product key
 * into key paths, install, data, database, version and temp folders, product settings and install
 * state, and that the getters create the folders they return. Each test writes values through
 * utils or platform::reg into the prefix the base fixture provides, then reads them back through
 * Environment. The Administrator tests need root and check that work folders are remade as
 * private, root-owned real directories, or owned by the desktop user named by SUDO_UID. The last
 * tests cover the raw registry helpers, marks, durations and URL protocol registration.
 */
#include "common/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/utils.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"

namespace {

namespace reg = platform::reg;
using reg::Root;

// Product key under HKLM and HKCU that most tests write to; the expected paths below spell the
// same key out literally.
constexpr wchar_t kProduct[] = L"SOFTWARE\\Quendar\\Peloris";

class EnvironmentTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    // Environment is one instance per process, so every test initialises it again once the base
    // fixture is set up, before any getter runs.
    Environment::Instance().Init(L"Peloris");
  }
  Environment& env() { return Environment::Instance(); }
  // Dereferences the optional without checking, so every path passed here must map into the
  // prefix.
  static std::string Host(const std::wstring& windows) { return *platform::ToHostPath(windows); }
  static bool IsFolder(const std::wstring& windows) {
    return std::filesystem::is_directory(Host(windows));
  }
  // Profile folder of the prefix's user, used to build the expected roaming database path.
  static std::wstring User() {
    return platform::GetKnownFolder(platform::KnownFolder::kUserProfile);
  }
};

TEST_F(EnvironmentTest, Keys) {
  const struct {
    ComponentType type;
    const wchar_t* key;
  } cases[] = {
      {ComponentType::kOther, L"SOFTWARE\\Quendar\\Peloris"},
      {ComponentType::kClient, L"SOFTWARE\\Quendar\\Peloris\\Peloris"},
      {ComponentType::kBox, L"SOFTWARE\\PelorisBox"},
      {ComponentType::kImage, L"SOFTWARE\\Quendar\\Peloris\\Image"},
      {ComponentType::kOmvexRuntime, L"SOFTWARE\\Quendar\\Peloris\\OmvexRuntime"},
      {ComponentType::kNxGamer, L"SOFTWARE\\Quendar\\Peloris\\NxGamer"},
      {ComponentType::kKxApplet, L"SOFTWARE\\Quendar\\Peloris\\KXApplet"},
      {ComponentType::kHybridCloudRuntime, L"SOFTWARE\\Quendar\\Peloris\\HybridCloudRuntime"},
  };
  // Each component type maps to its own key; the box key sits outside the vendor key.
  for (const auto& c : cases) EXPECT_EQ(env().GetKeyPath(c.type), c.key);
  // A number from a service answer outside the table never reads past it.
  EXPECT_EQ(env().GetKeyPath(static_cast<ComponentType>(9)), L"SOFTWARE\\Quendar\\Peloris");
  // A negative number, like 9 above, falls back to the plain product key.
  EXPECT_EQ(env().GetKeyPath(static_cast<ComponentType>(-1)), L"SOFTWARE\\Quendar\\Peloris");
  EXPECT_EQ(env().GetEnvKey(), L"SOFTWARE\\Quendar\\Peloris\\Env");
  EXPECT_EQ(env().GetSettingsKey(), L"SOFTWARE\\Quendar\\Peloris\\Settings\\PelorisStore");
}

// Every getter here creates its folder as a side effect, so each expected path must exist as a
// directory after the call.
TEST_F(EnvironmentTest, FoldersAreCreated) {
  const std::wstring install = L"C:\\Program Files\\Quendar\\Peloris";
  ASSERT_TRUE(utils::RegWriteString(Root::kLocalMachine, kProduct + std::wstring(L"\\Peloris"),
                                    L"Version", L"2.5.0.7"));
  // The applet's folder uses the version under its own key, 0.9, while the runtime with no version
  // written gets 1.0.0.0.
  ASSERT_TRUE(utils::RegWriteString(Root::kLocalMachine, L"SOFTWARE\\Quendar\\Peloris\\KXApplet",
                                    L"Version", L"0.9"));
  const struct {
    std::wstring got;
    std::wstring want;
  } cases[] = {
      {env().GetInstallPath(), install},
      {env().GetDataPath(), L"C:\\PelorisData"},
      {env().GetDataAppDir(), L"C:\\PelorisData\\app"},
      {env().GetDbDir(), User() + L"\\AppData\\Roaming\\Quendar\\Peloris\\db"},
      {env().GetInstallDir(ComponentType::kOther), install + L"\\Data"},
      {env().GetInstallDir(ComponentType::kNxGamer), install + L"\\NXGamer"},
      {env().GetInstallDir(ComponentType::kHybridCloudRuntime), install + L"\\VEDIzurod"},
      {env().GetVersionDir(ComponentType::kClient), install + L"\\Application\\2.5.0.7"},
      {env().GetVersionDir(ComponentType::kBox), L"C:\\Program Files\\PelorisBox"},
      {env().GetVersionDir(ComponentType::kImage), install + L"\\Image"},
      {env().GetVersionDir(ComponentType::kOmvexRuntime), install + L"\\OmvexRuntime\\1.0.0.0"},
      {env().GetVersionDir(ComponentType::kKxApplet), install + L"\\KXApplet\\0.9"},
  };
  // The message prints the wide path as UTF-8 so a failing folder can be read.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
    EXPECT_TRUE(IsFolder(c.want)) << platform::WideToUtf8(c.want);
  }
  // The other type has no version folder and yields an empty string.
  EXPECT_EQ(env().GetVersionDir(ComponentType::kOther), L"");

  // The registered folders win; an existing file at a folder's path is left alone.
  ASSERT_TRUE(utils::RegWriteString(Root::kLocalMachine, kProduct, L"InstallPath", L"C:\\Games\\P"));
  // After InstallPath is written, the component folder is built on C:\Games\P and is created
  // there.
  EXPECT_EQ(env().GetInstallDir(ComponentType::kImage), L"C:\\Games\\P\\Image");
  EXPECT_TRUE(IsFolder(L"C:\\Games\\P\\Image"));
  ASSERT_TRUE(utils::RegWriteString(Root::kLocalMachine, kProduct, L"PelorisData", L"C:\\D"));
  // A plain file is put at the data path first; the getter still returns the registered path and
  // does not replace the file.
  testing_support::WriteFileText(Host(L"C:\\") + "/D", "a file");
  EXPECT_EQ(env().GetDataPath(), L"C:\\D");
  EXPECT_TRUE(std::filesystem::is_regular_file(Host(L"C:\\D")));
}

// Temp folders sit under the vendor folder inside the known temp folder; the root path alone ends
// with a backslash.
TEST_F(EnvironmentTest, TempFolders) {
  const std::wstring vendor = platform::GetKnownFolder(platform::KnownFolder::kTemp) + L"\\Quendar";
  EXPECT_EQ(GetVendorTempDir(), vendor);
  const struct {
    TempDirKind kind;
    std::wstring path;
  } cases[] = {
      {TempDirKind::kRoot, vendor + L"\\Peloris\\"},
      {TempDirKind::kTips, vendor + L"\\Peloris\\resources\\tips"},
      {TempDirKind::kInstallResources, vendor + L"\\Peloris\\install-resources"},
      {TempDirKind::kModeMaps, vendor + L"\\Peloris\\mode-maps"},
      {TempDirKind::kCache, vendor + L"\\Peloris\\cache"},
      {TempDirKind::kBootAnimation, vendor + L"\\Peloris\\boot-animation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetTempDir(c.kind), c.path);
    EXPECT_TRUE(IsFolder(c.path)) << platform::WideToUtf8(c.path);
    // The root's mode is not checked; only the per-kind work folders are.
    if (c.kind == TempDirKind::kRoot) continue;
    struct stat st {};
    ASSERT_EQ(lstat(Host(c.path).c_str(), &st), 0);
    // Only the permission bits are compared, so 0700 means owner-only access.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "a per-run work folder is private";
  }
}

// Runs only as root, since it hands a folder to uid 65534 and expects root ownership afterwards.
TEST_F(EnvironmentTest, AdministratorWorkFoldersNeverFollowLinks) {
  PELORIS_REQUIRE_ROOT();
  // Creating the root first lets the test plant links and folders under it before the work folders
  // are asked for again.
  const std::string root = Host(GetTempDir(TempDirKind::kRoot));
  const std::string outside = scratch() + "/elsewhere";
  std::filesystem::create_directories(outside);
  testing_support::WriteFileText(outside + "/keep.txt", "keep");

  // A link where the work folder belongs is replaced; its target is untouched.
  std::filesystem::remove_all(root + "/install-resources");
  std::filesystem::create_directory_symlink(outside, root + "/install-resources");
  // A folder someone else made open is taken over and closed.
  std::filesystem::create_directories(root + "/cache");
  // The cache folder gets mode 0777 and uid 65534 so the getter has to change both mode and owner.
  ASSERT_EQ(chmod((root + "/cache").c_str(), 0777), 0);
  ASSERT_EQ(chown((root + "/cache").c_str(), 65534, 65534), 0);
  // A link in place of an intermediate folder.
  std::filesystem::remove_all(root + "/resources");
  // The link replaces resources, the parent of the tips folder, so a path walk that followed it
  // would make tips inside the outside folder.
  std::filesystem::create_directory_symlink(outside, root + "/resources");

  // lstat does not follow links, so each check sees the entry itself: a directory, mode 0700,
  // owned by uid 0.
  for (TempDirKind kind : {TempDirKind::kInstallResources, TempDirKind::kCache, TempDirKind::kTips}) {
    const std::string path = Host(GetTempDir(kind));
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
  }
  struct stat st {};
  // The linked parent has been replaced by a real directory.
  ASSERT_EQ(lstat((root + "/resources").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The link's target keeps its file and gains no tips folder.
  EXPECT_EQ(testing_support::ReadFileText(outside + "/keep.txt"), "keep");
  EXPECT_FALSE(std::filesystem::exists(outside + "/tips"));
}

TEST_F(EnvironmentTest, AdministratorSharesTheRootWithTheDesktopUser) {
  PELORIS_REQUIRE_ROOT();
  // The run, in a process of its own: the desktop user is fixed for its life.
  const auto run = testing_support::RunChild(testing_support::BuiltProgram("tests/helpers/make_user_folders"), {},
                                             testing_support::WithEnv({{"SUDO_UID", "65534"}}));
  // The helper runs in a child because the desktop user is read from SUDO_UID and stays fixed for
  // that process's life.
  ASSERT_EQ(run.exit_code, 0) << run.output;

  std::string user_dir;
  // The desktop user's profile is found as the users entry owned by uid 65534; if several match,
  // the last one listed wins.
  for (const auto& e : std::filesystem::directory_iterator(prefix() + "/drive_c/users")) {
    struct stat st {};
    if (stat(e.path().c_str(), &st) == 0 && st.st_uid == 65534) user_dir = e.path();
  }
  ASSERT_FALSE(user_dir.empty());
  const struct {
    std::string path;
    uid_t owner;
    // A zero mode skips the permission check, so only the install-resources work folder must be
    // 0700.
    mode_t mode;  // 0: not checked
  } cases[] = {
      {user_dir + "/Temp/Quendar", 65534, 0},
      {user_dir + "/Temp/Quendar/Peloris", 65534, 0},
      {user_dir + "/Temp/Quendar/Peloris/install-resources", 65534, 0700},
      {user_dir + "/AppData/Roaming/Quendar", 65534, 0},
      {user_dir + "/AppData/Roaming/Quendar/Peloris/db", 65534, 0},
  };
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(lstat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_uid, c.owner) << c.path;
    // Ownership is checked on every level so no folder between the user's profile and the work
    // folder is left to root.
    if (c.mode) {
      EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path;
    }
  }
}

TEST_F(EnvironmentTest, ProductValues) {
  EXPECT_EQ(env().GetVersion(), L"1.0.0.0");
  EXPECT_EQ(env().GetComponentVersion(ComponentType::kImage), L"1.0.0.0");
  EXPECT_EQ(env().GetChannelId(), 2000);
  EXPECT_EQ(env().GetExperimentId(), "");

  // Values written under HKLM replace those defaults on the next read, so nothing is cached here.
  ASSERT_TRUE(utils::RegWriteString(Root::kLocalMachine, kProduct, L"Version", L"3.1.0.2"));
  ASSERT_TRUE(utils::RegWriteString(Root::kLocalMachine, kProduct, L"ExperimentId", L"exp-\u661F"));
  EXPECT_EQ(env().GetVersion(), L"3.1.0.2");
  // The wide value comes back as a narrow string with its non-ASCII character as UTF-8 bytes.
  EXPECT_EQ(env().GetExperimentId(), "exp-\xE6\x98\x9F");

  // Only a REG_QWORD counts, and only its low 32 bits.
  ASSERT_EQ(reg::SetDword(Root::kLocalMachine, kProduct, L"ChannelId", 2101), 0u);
  // A REG_DWORD ChannelId is ignored and the default 2000 remains.
  EXPECT_EQ(env().GetChannelId(), 2000);
  ASSERT_TRUE(utils::RegWriteQword(Root::kLocalMachine, kProduct, L"ChannelId", 0x100000834ull));
  // 0x100000834 keeps only its low 32 bits, 0x834, which is 2100.
  EXPECT_EQ(env().GetChannelId(), 0x834);
}

// In each row the same QWORD goes into ClientType and api_debug_mode under the chosen roots;
// nullopt leaves that root empty.
TEST_F(EnvironmentTest, ClientTypeAndDebugMode) {
  // All 64 bits set, the QWORD form of -1.
  const uint64_t kMinusOne = ~0ull;
  const struct {
    std::optional<uint64_t> hkcu;
    std::optional<uint64_t> hklm;
    int32_t client_type;
    bool debug;
  } cases[] = {
      {std::nullopt, std::nullopt, -1, false},
      {kMinusOne, 5, 5, false},  // -1 under HKCU does not hide HKLM
      {3, 5, 3, false},
      {0, 1, 0, true},  // debug: HKCU 0 and HKLM 1 select the test host
      {1, std::nullopt, 1, true},
      {std::nullopt, 2, 2, false},
      {0xFFFFFFFFull, 7, 7, false},  // low 32 bits are -1
  };
  for (const auto& c : cases) {
    for (Root root : {Root::kCurrentUser, Root::kLocalMachine}) {
      // Both roots are cleared on each pass so no value from an earlier row remains.
      ASSERT_TRUE(utils::DeleteRegKeyTree(root, kProduct));
      const auto& v = root == Root::kCurrentUser ? c.hkcu : c.hklm;
      // nullopt leaves this root without the product key.
      if (!v) continue;
      ASSERT_TRUE(utils::RegWriteQword(root, kProduct, L"ClientType", *v));
      ASSERT_TRUE(utils::RegWriteQword(root, kProduct, L"api_debug_mode", *v));
    }
    EXPECT_EQ(env().GetClientType(), c.client_type);
    EXPECT_EQ(env().IsApiDebugMode(), c.debug);
  }
  // A REG_DWORD 1 is not a debug switch.
  ASSERT_TRUE(utils::DeleteRegKeyTree(Root::kCurrentUser, kProduct));
  ASSERT_TRUE(utils::DeleteRegKeyTree(Root::kLocalMachine, kProduct));
  // Written as a DWORD, the same 1 does not turn debug mode on.
  ASSERT_EQ(reg::SetDword(Root::kCurrentUser, kProduct, L"api_debug_mode", 1), 0u);
  EXPECT_FALSE(env().IsApiDebugMode());

  // SetClientType writes the value as a QWORD under both roots; -1 is stored as all ones.
  EXPECT_TRUE(env().SetClientType(-1));
  EXPECT_EQ(utils::RegReadQword(Root::kLocalMachine, kProduct, L"ClientType"), kMinusOne);
  EXPECT_EQ(utils::RegReadQword(Root::kCurrentUser, kProduct, L"ClientType"), kMinusOne);
  EXPECT_TRUE(env().SetClientType(12));
  EXPECT_EQ(env().GetClientType(), 12);
}

// Empty results are not kept: the next call reads the registry again until a value is found.
TEST_F(EnvironmentTest, O36IsCachedOnceFound) {
  EXPECT_EQ(env().GetO36(), "");
  // HKCU answers while HKLM has nothing; an empty answer is read again.
  ASSERT_TRUE(utils::RegWriteString(Root::kCurrentUser, kProduct, L"O36", L"user-id"));
  // The HKCU value is returned while HKLM has none.
  EXPECT_EQ(env().GetO36(), "user-id");
  // SetO36 writes under both roots and succeeds.
  EXPECT_TRUE(env().SetO36("machine-id"));
  EXPECT_EQ(utils::RegReadString(Root::kLocalMachine, kProduct, L"O36", L"-"), L"machine-id");
  EXPECT_EQ(utils::RegReadString(Root::kCurrentUser, kProduct, L"O36", L"-"), L"machine-id");
  // Once found, the first value stays for the process and newer registry contents are not read.
  EXPECT_EQ(env().GetO36(), "user-id");  // cached for the process
}

// A client counts as installed only with a version registered, the main executable in that
// version's folder, and no InstallRunning flag of 1.
TEST_F(EnvironmentTest, IsClientInstalled) {
  EXPECT_FALSE(env().IsClientInstalled());  // no client version registered
  ASSERT_TRUE(utils::RegWriteString(Root::kLocalMachine, L"SOFTWARE\\Quendar\\Peloris\\Peloris",
                                    L"Version", L"4.0.1.9"));
  const std::wstring dir = L"C:\\Program Files\\Quendar\\Peloris\\Application\\4.0.1.9";
  // A version alone is not enough, and asking creates the version folder.
  EXPECT_FALSE(env().IsClientInstalled());
  EXPECT_TRUE(IsFolder(dir));  // created as a side effect
  testing_support::WriteFileText(Host(dir) + "/PelorisStore.exe", "");
  // The store executable alone does not count; the main one must be present.
  EXPECT_FALSE(env().IsClientInstalled());
  testing_support::WriteFileText(Host(dir) + "/Peloris.exe", "");
  EXPECT_TRUE(env().IsClientInstalled());
  // An install run that began the components' setups and never completed:
  // the client's files and version may stand, the install is not whole.
  EXPECT_TRUE(env().SetInstallRunning(true));
  // The flag is stored as DWORD 1 directly under the product key.
  EXPECT_EQ(reg::GetDword(Root::kLocalMachine, L"SOFTWARE\\Quendar\\Peloris", L"InstallRunning"),
            std::optional<uint32_t>(1));
  EXPECT_FALSE(env().IsClientInstalled());
  EXPECT_TRUE(env().SetInstallRunning(false));
  EXPECT_TRUE(env().IsClientInstalled());
  // Clearing a flag that is already absent still reports success.
  EXPECT_TRUE(env().SetInstallRunning(false));  // already gone
}

// Every row writes raw bytes with SetValue so the reader's handling of odd data can be checked.
TEST_F(EnvironmentTest, RegReadStringFollowsTheRawBytes) {
  const std::wstring key = L"SOFTWARE\\Test\\Strings";
  ASSERT_EQ(reg::CreateKey(Root::kCurrentUser, key), 0u);
  const struct {
    const wchar_t* name;
    uint32_t type;
    std::vector<uint8_t> data;
    std::wstring expected;
  } cases[] = {
      {L"plain", reg::kRegSz, {'a', 0, 'b', 0, 0, 0}, L"ab"},
      {L"no_nul", reg::kRegSz, {'a', 0, 'b', 0}, L"default"},
      {L"odd", reg::kRegSz, {'a', 0, 0, 0, 0}, L"default"},
      {L"one_byte", reg::kRegSz, {0}, L"default"},
      {L"empty", reg::kRegSz, {}, L""},
      {L"embedded", reg::kRegSz, {'a', 0, 0, 0, 'b', 0, 0, 0}, L"a"},
      {L"expand", reg::kRegExpandSz, {'%', 0, 'T', 0, '%', 0, 0, 0}, L"%T%"},
      {L"dword", reg::kRegDword, {1, 0, 0, 0}, L"default"},
      {L"binary", reg::kRegBinary, {'a', 0, 0, 0}, L"default"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(reg::SetValue(Root::kCurrentUser, key, c.name, c.type, c.data.data(), c.data.size()),
              0u);
    EXPECT_EQ(utils::RegReadString(Root::kCurrentUser, key, c.name, L"default"), c.expected)
        << platform::WideToUtf8(c.name);
  }
  // A missing value and a missing key both give the caller's default.
  EXPECT_EQ(utils::RegReadString(Root::kCurrentUser, key, L"missing", L"d"), L"d");
  EXPECT_EQ(utils::RegReadString(Root::kCurrentUser, L"SOFTWARE\\None", L"x", L"d"), L"d");

  // RegReadQword accepts only QWORD values, so a DWORD is nullopt like a missing value.
  EXPECT_EQ(utils::RegReadQword(Root::kCurrentUser, key, L"dword"), std::nullopt);
  EXPECT_EQ(utils::RegReadQword(Root::kCurrentUser, key, L"missing"), std::nullopt);
}

TEST_F(EnvironmentTest, RegWritesAndDeleteTree) {
  const std::wstring key = L"SOFTWARE\\Test\\Writes";
  // An empty name and text only make the key.
  EXPECT_TRUE(utils::RegWriteString(Root::kCurrentUser, key, L"", L""));
  std::vector<std::pair<std::wstring, reg::Value>> values;
  ASSERT_EQ(reg::EnumValues(Root::kCurrentUser, key, &values), 0u);
  EXPECT_TRUE(values.empty());

  EXPECT_TRUE(utils::RegWriteString(Root::kCurrentUser, key, L"s", L"\u661Fx"));
  reg::Value value;
  ASSERT_EQ(reg::QueryValue(Root::kCurrentUser, key, L"s", &value), 0u);
  EXPECT_EQ(value.type, reg::kRegSz);
  // Text is stored as little-endian UTF-16 followed by a two-byte terminator.
  EXPECT_EQ(value.data, (std::vector<uint8_t>{0x1F, 0x66, 'x', 0, 0, 0}));
  EXPECT_TRUE(utils::RegWriteString(Root::kCurrentUser, key, L"", L"default text"));
  // With an empty name and non-empty text, the key's default value is written and read back.
  EXPECT_EQ(utils::RegReadString(Root::kCurrentUser, key, L"", L"-"), L"default text");
  EXPECT_TRUE(utils::RegWriteQword(Root::kCurrentUser, key, L"q", 0x0102030405060708ull));
  ASSERT_EQ(reg::QueryValue(Root::kCurrentUser, key, L"q", &value), 0u);
  EXPECT_EQ(value.type, reg::kRegQword);
  // A QWORD is stored as eight little-endian bytes.
  EXPECT_EQ(value.data, (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));

  // A tree of keys with values goes away whole; its sibling stays.
  const std::wstring tree = L"SOFTWARE\\Test\\Tree";
  for (const wchar_t* sub : {L"\\a\\b\\c", L"\\a\\d", L"\\e"})
    ASSERT_TRUE(utils::RegWriteQword(Root::kCurrentUser, tree + sub, L"v", 1));
  // A trailing backslash is accepted; the key, its subkeys and their values are all removed.
  EXPECT_TRUE(utils::DeleteRegKeyTree(Root::kCurrentUser, tree + L"\\"));
  EXPECT_NE(reg::OpenKey(Root::kCurrentUser, tree, false), 0u);
  // The sibling Writes key still opens.
  EXPECT_EQ(reg::OpenKey(Root::kCurrentUser, key, false), 0u);

  // Deleting a key that does not exist is a success.
  EXPECT_TRUE(utils::DeleteRegKeyTree(Root::kCurrentUser, L"SOFTWARE\\Test\\Missing"));
  // An empty path and a lone backslash are refused, and the Writes key survives both.
  EXPECT_FALSE(utils::DeleteRegKeyTree(Root::kCurrentUser, L""));
  EXPECT_FALSE(utils::DeleteRegKeyTree(Root::kCurrentUser, L"\\"));
  EXPECT_EQ(reg::OpenKey(Root::kCurrentUser, key, false), 0u);
}

// A mark is a QWORD under the product's Mark key with the mark's name as value name; only 1 reads
// as set.
TEST_F(EnvironmentTest, MarksAndDurations) {
  RegistryMark mark(L"pcplr.sdk.mark");
  EXPECT_FALSE(mark.IsSet());
  ASSERT_TRUE(utils::RegWriteQword(Root::kCurrentUser, L"SOFTWARE\\Quendar\\Peloris\\Mark",
                                   L"pcplr.sdk.mark", 0));
  // A stored 0 still reads as not set.
  EXPECT_FALSE(mark.IsSet());
  EXPECT_TRUE(mark.Set());
  EXPECT_TRUE(mark.IsSet());
  EXPECT_EQ(utils::RegReadQword(Root::kCurrentUser, L"SOFTWARE\\Quendar\\Peloris\\Mark",
                                L"pcplr.sdk.mark"),
            1u);

  RegistryDuration stored(L"FetchOpenglInfoPelorisInstaller.exe");
  // A duration that was never stored reads 0.
  EXPECT_EQ(stored.GetLastTime(), 0u);
  stored.SetLastTime(1700000000123ull);
  // A fresh object with the same name reads the stored time, so SetLastTime writes it under the
  // Duration key.
  EXPECT_EQ(RegistryDuration(L"FetchOpenglInfoPelorisInstaller.exe").GetLastTime(),
            1700000000123ull);
  EXPECT_EQ(utils::RegReadQword(Root::kCurrentUser, L"SOFTWARE\\Quendar\\Peloris\\Duration",
                                L"FetchOpenglInfoPelorisInstaller.exe"),
            1700000000123ull);

  // With an empty name the time lives only in the object: it reads 42, while a new empty-named
  // object reads 0.
  RegistryDuration unnamed(L"");
  unnamed.SetLastTime(42);
  EXPECT_EQ(unnamed.GetLastTime(), 42u);
  EXPECT_EQ(RegistryDuration(L"").GetLastTime(), 0u);
}

TEST_F(EnvironmentTest, RegisterUrlProtocol) {
  const std::wstring exe = L"C:\\Program Files\\Quendar\\Peloris\\PelorisLauncher.exe";
  // Registration writes four values under the scheme's key in the classes root.
  EXPECT_TRUE(utils::RegisterUrlProtocol(L"peloris", L"URL:Peloris Protocol", exe));
  const struct {
    const wchar_t* key;
    const wchar_t* name;
    std::wstring data;
  } cases[] = {
      {L"peloris", L"", L"URL:Peloris Protocol"},
      {L"peloris", L"URL Protocol", exe},
      {L"peloris\\DefaultIcon", L"", exe + L",1"},
      {L"peloris\\shell\\open\\command", L"", L"\"" + exe + L"\" \"%1\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::RegReadString(Root::kClassesRoot, c.key, c.name, L"-"), c.data)
        << platform::WideToUtf8(c.key);
  }
  // The shell and shell\open keys exist only as parents of command and hold no values.
  std::vector<std::pair<std::wstring, reg::Value>> values;
  ASSERT_EQ(reg::EnumValues(Root::kClassesRoot, L"peloris\\shell", &values), 0u);
  EXPECT_TRUE(values.empty());
  ASSERT_EQ(reg::EnumValues(Root::kClassesRoot, L"peloris\\shell\\open", &values), 0u);
  EXPECT_TRUE(values.empty());
}

}  // namespace
