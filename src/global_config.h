// The installer's one process-wide configuration record.
//
// Sources, in rising precedence: the defaults below, the install-config JSON
// (the trailer at the end of the installer's own file, or the text of
// --from-source), then the command line.  main() builds the record first of
// all with GlobalConfig::Create (defaults, options declared, argv parsed);
// Initialize runs GlobalConfig::Init once after Environment::Init.
//
// The install-config trailer (all numbers little-endian), at the end of the
// executable file:
//   -(40 + json_length)  json_length bytes  the JSON text in UTF-8, possibly
//                                           followed by 0 bytes (counted)
//   -40                  2                  magic 0x0EF4 (bytes F4 0E)
//   -38                  4                  json_length, 1 .. 1 MiB, at most
//                                           the file size less 40
//   -34                  32                 MD5 of the json_length bytes as
//                                           hexadecimal digits, any case
//   -2                   1                  0 (ends the digest text)
//   -1                   1                  not read
// The JSON text ends at its first 0 byte.
//
// Concurrency: the main thread fills the record during start-up before any
// reader starts; afterwards the UI thread writes the window's choices before
// the install task starts.  The result block alone is shared while the run
// goes on (the install task and the download's threads write it, front ends
// and reports read it): it is private and every access takes its lock.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/cmdline.h"

// Plain int32 values, named.
struct InstallMode {
  enum : int32_t { kNormal = 0, kAutoStart = 1, kSilent = 2 };
};
struct InstallAction {
  enum : int32_t { kDownloadAndInstall = 0, kDownloadOnly = 1, kInstallOnly = 2 };
};
struct PullupType {
  enum : int32_t { kNone = 0, kLaunchAndShow = 1, kLaunchHidden = 2 };
};

// The result of an install run and the process exit code.
enum [[nodiscard]] InstErrorCode : int32_t {
  kInstSuccess = 0,
  kInstRequestCompInfoFail = 1,  // the client-update request failed
  kInstDownloadFail = 2,         // a component download failed
  kInstSetupFail = 3,            // a component's Setup.exe failed
  kInstRegistryFail = 4,         // a registry write failed
  kInstUnzipFail = 5,            // extraction failed
  kInstCompInfoUnusable = 6,     // the client-update answer is unusable
  kInstMd5Mismatch = 7,          // MD5 mismatch after download
  kInstReleaseUnzipToolFail = 8, // the archive library was not written
  kInstFileMissing = 9,          // an expected file is missing after waiting
  kInstAnotherInstance = 101,    // another installer instance runs
  kInstUserStop = 102,           // stopped by the user
};

// The result block: the code with what the failing step knew.  What each
// detail holds depends on the code (see the engine's table in
// src/impl/install_impl.h).  A step that recovers clears what its failed
// attempt wrote, so a successful run leaves exit_code 0.
struct InstallResult {
  int32_t exit_code = kInstSuccess;  // InstErrorCode
  int32_t detail_code_0 = 0;
  int32_t detail_code_1 = 0;
  int32_t detail_code_2 = 0;
  int32_t detail_code_3 = 0;
  std::string error_message;
  std::string error_message_1;
  std::string error_message_2;
  std::string current_component;  // the component being downloaded or installed
};

// What to install, for which channel and app, how to show it and what to do
// afterwards.  Every field is engaged with its default, so readers take the
// value without testing it.
struct InstallConfig {
  std::optional<uint64_t> channel_id = 2000;
  std::optional<uint64_t> build_id = 0;
  std::optional<std::string> source_trace = std::string();
  std::optional<std::string> version = std::string("1.0.0.0");
  std::optional<int32_t> client_type = -1;
  std::optional<std::string> peloris_main_version = std::string("1.0.0.0");
  std::optional<int32_t> app_type = 0;
  std::optional<std::string> app_id = std::string();
  std::optional<std::string> display_name = std::string();  // UTF-8
  std::optional<int32_t> auto_start_market = 1;
  std::optional<int32_t> create_desktop_link = 1;
  std::optional<int32_t> create_start_menu_link = 1;
  std::optional<int32_t> create_service = 1;
  std::optional<int32_t> show_tray_icon = 1;
  std::optional<std::string> client_pseudo_protocol = std::string();
  std::optional<std::vector<std::string>> carousel_image_url = std::vector<std::string>();
  std::optional<int32_t> install_mode = InstallMode::kNormal;
  std::optional<int32_t> pullup_type = PullupType::kLaunchAndShow;
  std::optional<int32_t> app_pullup_type = 0;
  std::optional<int32_t> install_priority = 0;
};

// Applies the twenty keys present in `json` (an object; any other value
// leaves `config` alone).  Numbers accept JSON integers and floating point
// (truncated toward zero); the five create/show flags also accept booleans;
// texts accept strings; "carousel_image_url" an array of strings.  A value of
// another JSON type, or a number out of range for its field, throws
// nlohmann::json::type_error (no key of the JSON should then apply).  An
// "app_id" that is neither empty nor a valid app id (IsValidAppId of
// common/path_rules.h), or a "client_pseudo_protocol" that is not empty and
// does not start with "peloris://" or holds a control character, is logged
// and not applied.
void from_json(const nlohmann::json& json, InstallConfig& config);

// An empty text, or one that starts with "peloris://" and holds no control
// character (C0, DEL, C1).
bool IsValidPseudoProtocol(const std::string& text);

// One carousel entry; the installer window fills the last two fields.
struct CarouselImage {
  bool downloaded = false;
  std::string url;
  std::wstring local_path;
};

class GlobalConfig {
 public:
  // Builds the record: defaults, the 20 options declared, `argv` parsed
  // (errors ignored: an option with an error counts as absent).
  GlobalConfig(int argc, const char* const* argv);

  // Builds the process's record and publishes it in g_global_config; the
  // first step of main.  Never destroyed (detached threads read it).  A
  // later call returns the first record.
  static GlobalConfig* Create(int argc, const char* const* argv);

  // The reading half of start-up: InitInstallConfig, InitDefaultPaths,
  // ParseCmd.  Writes nothing outside the record.  Main thread, once, after
  // Environment::Init.
  void Init();
  // The writing half, for a run that goes ahead (it holds the
  // single-instance name, or the client is installed): unless the client is
  // installed, the registry marks "ChannelId" (REG_QWORD, the low 32 bits of
  // channel_id), "ClientType" and "InstallSource" under the product key.  A
  // refused second instance never calls it, so it leaves the running
  // install's marks alone.  Main thread, once, after Init.
  void WriteRegistryMarks();
  // Takes --from-source (made valid UTF-8) or the trailer, logs it, parses
  // it as JSON and applies it to a fresh InstallConfig; a JSON error keeps
  // the defaults.  Fills carousel_images and removes the first occurrence of
  // the pseudo-protocol text from install_source (and report_data).
  void InitInstallConfig();
  // Reads the trailer of the running executable (trailer_file, when set,
  // names another host file) into install_source and report_data; true when
  // it checked.  A bad trailer logs its one line and leaves both untouched.
  bool ReadInstallConfig();
  // Chooses the drives and sets install_dir, data_dir and component_dir.
  void InitDefaultPaths();
  // Applies the given options (all but from-source) in their fixed order.
  void ParseCmd();

  // app_id is set, is not an installer id ("com.zevududa.install."...) and
  // app_pullup_type is not 2.
  bool ShouldPullUpApp() const;
  // source_trace is exactly "ZevudUda".
  bool IsSdkSource() const;

  InstallConfig install;
  // Host path of the file whose trailer ReadInstallConfig reads; empty: the
  // running executable.  Tests point it at crafted files.
  std::string trailer_file;

  cmdline::Parser cmd_parser;
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;

  // The result block, under its lock; any thread.  `UpdateResult` runs
  // `edit(InstallResult&)` under the lock, so that a code and its details
  // change together; `edit` must not call back into the result block.
  InstallResult result() const;
  int32_t exit_code() const;
  void SetExitCode(int32_t code);
  void SetCurrentComponent(std::string name);
  template <typename Edit>
  void UpdateResult(Edit&& edit) {
    std::lock_guard<std::mutex> lock(result_mutex_);
    edit(result_);
  }

  char16_t ssd_letter = 0;
  std::vector<char16_t> candidate_letters;
  std::wstring component_dir;
  std::wstring install_dir;
  std::wstring data_dir;
  bool setup_enabled = false;
  std::vector<CarouselImage> carousel_images;
  bool desktop_link_touched = false;
  std::string sdk_product;
  int32_t install_ui = 0;
  int32_t engine_type = 0;
  int32_t install_action = InstallAction::kDownloadAndInstall;
  std::string experiment_id;
  std::string install_source;
  std::string report_data;
  uint64_t elapsed_ticks = 0;
  uint64_t start_ticks = 0;

 private:
  mutable std::mutex result_mutex_;
  InstallResult result_;
};

// The process's record; set by GlobalConfig::Create.
extern GlobalConfig* g_global_config;

// Whether the store client is installed: evaluated at the first call
// (Environment::IsClientInstalled) and the same answer for the rest of the
// process.  Thread-safe.
bool IsClientInstalled();
// Tests only: the next IsClientInstalled call evaluates again.
void ResetClientInstalledForTesting();

// The predicates on g_global_config.
bool ShouldPullUpApp();
bool IsSdkSource();
