// Where the product lives: its registry keys, its folders and the installed
// product's registry values (read and written with common/registry_values.h).
//
// Paths are wide texts in Windows form.  The folder getters create their
// folder (with its parents) when nothing exists at the path; an existing
// path of any kind is left alone, creation errors are ignored and the path
// is returned in any case.  The registry getters read the registry anew at
// every call (the "O36" text excepted) and fall back to their defaults.
// Nothing here logs; everything may run on any thread once Init has run.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/registry_values.h"

// A component kind: selects its folder and its registry key.  A number
// outside 0..7 is treated as kOther by every function that takes one.
enum class ComponentType : int32_t {
  kOther = 0,               // folder "Data", the product key itself
  kClient = 1,              // "Application", key "Peloris"
  kBox = 2,                 // Program Files\PelorisBox, key SOFTWARE\PelorisBox
  kImage = 3,               // "Image"
  kOmvexRuntime = 4,        // "OmvexRuntime"
  kNxGamer = 5,             // folder "NXGamer", key "NxGamer"
  kKxApplet = 6,            // "KXApplet"
  kHybridCloudRuntime = 7,  // folder "VEDIzurod", key "HybridCloudRuntime"
};

// A sub-folder of the product's temporary folder.
enum class TempDirKind : int32_t {
  kRoot = 0,              // the folder itself (with a trailing backslash)
  kTips = 1,              // resources\tips
  kInstallResources = 2,  // install-resources
  kModeMaps = 3,          // mode-maps
  kCache = 4,             // cache
  kBootAnimation = 5,     // boot-animation
};

class Environment {
 public:
  // The process-wide object; never destroyed.
  static Environment& Instance();

  // Fills the keys and base folders for product `name` ("Peloris").  Main
  // thread, before any other thread uses the object.
  void Init(std::wstring_view name);

  // SOFTWARE\Quendar\<name> for kOther, SOFTWARE\PelorisBox for kBox, else
  // the product key, a backslash and the component's key name.
  std::wstring GetKeyPath(ComponentType type) const;
  std::wstring GetEnvKey() const;       // <product key>\Env
  std::wstring GetSettingsKey() const;  // <product key>\Settings\PelorisStore

  // HKLM "InstallPath", default <Program Files>\Quendar\<name>; created.
  std::wstring GetInstallPath() const;
  // HKLM "PelorisData", default C:\PelorisData; created.
  std::wstring GetDataPath() const;
  // The data folder and "app"; created.
  std::wstring GetDataAppDir() const;
  // kBox: <Program Files>\PelorisBox; others: the install path and the
  // component's folder name; created.
  std::wstring GetInstallDir(ComponentType type) const;
  // The component's folder name in the install path ("Application" for the
  // client).
  static const wchar_t* FolderName(ComponentType type);
  // kClient, kOmvexRuntime, kKxApplet: the install dir and the component's
  // version; kBox, kImage, kNxGamer, kHybridCloudRuntime: the install dir;
  // kOther: empty.  A non-empty result is created.
  std::wstring GetVersionDir(ComponentType type) const;
  // <roaming app data>\Quendar\<name>\db; created.
  std::wstring GetDbDir() const;

  // HKLM "Version" of the product / of the component's key; "1.0.0.0".
  std::wstring GetVersion() const;
  std::wstring GetComponentVersion(ComponentType type) const;
  // HKLM REG_QWORD "ChannelId", its low 32 bits; 2000 when missing or not a QWORD.
  int32_t GetChannelId() const;
  // A client version is registered, its folder holds PelorisStore.exe and
  // Peloris.exe (creates the version folder as a side effect), and no
  // install run was left unfinished (IsInstallRunning).
  bool IsClientInstalled() const;
  // REG_DWORD "InstallRunning" == 1 under the product key (HKLM): an install
  // run began running the components' Setup.exe and has not completed, so
  // whatever "Version" says, the client may be half installed.
  bool IsInstallRunning() const;
  // Writes "InstallRunning" = 1, or removes it; true when that worked (a
  // missing value counts as removed).
  bool SetInstallRunning(bool running);
  // REG_QWORD "api_debug_mode" == 1 under HKCU, else under HKLM.  An
  // administrator run for a desktop user reads HKLM only (the user writes
  // HKCU), with one log line when HKCU would have answered otherwise.
  bool IsApiDebugMode() const;
  // HKLM "ExperimentId" as UTF-8; empty when missing.
  std::string GetExperimentId() const;
  // "O36" under HKLM, then HKCU: writes both (HKCU only after HKLM worked);
  // reads HKLM then HKCU, caching a non-empty answer for the process.
  bool SetO36(std::string_view text);
  std::string GetO36();
  // Tests only: forgets the cached "O36" text, as a new process would.
  void ResetO36CacheForTesting();
  // REG_QWORD "ClientType": HKCU unless missing or -1, then HKLM; -1.  An
  // administrator run for a desktop user reads HKLM only, as above.
  int32_t GetClientType() const;
  // Writes HKLM, then (only when that worked) HKCU; true when both did.
  bool SetClientType(int32_t value);

  const std::wstring& product_key() const { return product_key_; }
  const std::wstring& product_name() const { return product_name_; }

 private:
  Environment() = default;

  std::wstring product_key_;
  std::wstring product_name_;
  std::wstring box_key_;
  std::wstring program_files_dir_;
  std::wstring app_data_dir_;
  std::mutex o36_mutex_;
  std::string o36_;
};

// <user temp>\Quendar; created (owned by the desktop user, whose processes
// share it).
std::wstring GetVendorTempDir();
// <user temp>\Quendar\Peloris\ and the kind's sub-folder; kRoot keeps the
// trailing backslash.  Created: the root is the desktop user's; a kind's
// folder is a per-run work folder, private (0700) in an administrator run and
// never reached through a symbolic link.
std::wstring GetTempDir(TempDirKind kind);

// A per-user once-only marker: REG_QWORD `name` under HKCU <product key>\Mark.
class RegistryMark {
 public:
  explicit RegistryMark(std::wstring name);
  bool IsSet() const;  // present, a REG_QWORD and not 0
  bool Set();          // writes 1

 private:
  std::wstring name_;
  std::wstring key_;
};

// A per-user stored time (ms since 1970): REG_QWORD `name` under HKCU
// <product key>\Duration; with an empty name only kept in the object.
class RegistryDuration {
 public:
  explicit RegistryDuration(std::wstring name);
  uint64_t GetLastTime() const;  // 0 when missing or of another type
  void SetLastTime(uint64_t time);

 private:
  std::wstring name_;
  std::wstring key_;
  uint64_t cached_time_ = 0;
};
