// What the installer windows show and decide, without a window: the texts
// of the progress label, the bar's value, the reaction to each engine and
// store state, the close-request rules, the folder choice with its drive
// advice and the carousel's images.  The windows (install_ui.h,
// install_window.h) apply these answers to their controls; tests check them
// from records alone.
//
// Everything here is a plain function of its arguments (the folder choice
// and the carousel folder also read g_global_config and the drives), safe on
// any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/global_config.h"
#include "src/impl/install_interface.h"
#include "src/product_name.h"

namespace install_view {

// Texts of the windows.
inline constexpr const wchar_t* kDefaultProductName = kShownProductNameW;
inline constexpr wchar_t kEngineComponentName[] = L"虚拟化组件";
inline constexpr wchar_t kStartingEngineText[] = L"正在启动虚拟化组件，请稍后...";

// The card ids, also the cards' control names.
inline constexpr char kStartCard[] = "install_start_card";
inline constexpr char kCustomCard[] = "custom_install_card";
inline constexpr char kInstallingCard[] = "installing_card";
inline constexpr char kCompleteCard[] = "install_complete_card";

// The red of an error text (#AARRGGBB).
inline constexpr uint32_t kErrorTextColour = 0xFFFF0055;

// The window's name: display_name (UTF-8) when set and not empty, else the
// product's default name.
std::wstring WindowName(const InstallConfig& install);
// The product named by the quit question: the default name while no app is
// installed first (install_priority 0), else display_name, else
// `window_name` when display_name is empty.
std::wstring QuitProductName(const InstallConfig& install, const std::wstring& window_name);

// "{:.2f}% 正在下载{}，请稍后..." and "正在安装{}，请稍后...".
std::wstring DownloadingText(double percent, std::wstring_view name);
std::wstring InstallingText(std::wstring_view name);
// The error line: with install UI 1 one text for every code; else the
// network text for codes 1, 2 and 6 and the general text for the rest.
std::wstring ErrorText(int32_t install_ui, int32_t exit_code);

// The progress bar's share of the installer: 0.18 while an app is installed
// after the client (install_priority not 0), else 1.0.
double ProgressShare(const InstallConfig& install);

// The reaction to one engine state.  Absent fields change nothing.
struct EngineView {
  std::optional<std::wstring> label;
  std::optional<int> progress;  // 0 .. 100
  // Closing forbidden (and the close button hidden) or allowed again.
  std::optional<bool> no_close;
  bool error = false;     // the label in red and "dt_error" reported
  bool finished = false;  // state 8: completion or the app-install mode
};
// What the bar shows while a component installs (state 6).
enum class InstallingBar {
  kShare,    // the installer's whole share: progress_share x 100
  kPercent,  // the install percent x progress_share
  kKeep,     // unchanged
};
// States 3, 5, 6, 7, 8, 100 and 101; others give an empty view.  A record
// without a type names type 1; a missing percent counts as 0; the percent
// is clamped to [0, 100] (not a number counts as 0).  `install_ui` and
// `exit_code` choose the error text.
EngineView ViewOfEngineState(const InstallNotifyInfo& info, double progress_share,
                             int32_t install_ui, int32_t exit_code,
                             InstallingBar installing_bar = InstallingBar::kShare);

// The store's progress text of "app_downloading": a finite number in
// [0, 1], the whole text parsed with std::from_chars.  Nothing otherwise.
std::optional<double> ParseStoreProgress(std::string_view text);

enum class StoreAction {
  kNone,
  kComplete,          // switch to the complete card
  kFailThenComplete,  // install_priority := 0, then complete
  kCloseRequest,      // close the window with 1 (a close request)
  // The SDK window's own reactions:
  kShowError,         // the error text in red
  kStoreFinished,     // the store finished the engine's work (no new launch)
};
struct StoreView {
  std::optional<std::wstring> label;
  std::optional<int> progress;
  StoreAction action = StoreAction::kNone;
};
// An "app_downloading" record's label and bar: the store's progress text
// (a fraction) fills the part of the bar after `progress_share`.
StoreView StoreDownloadingView(const std::string& progress_text, double progress_share,
                               const std::wstring& name);
// The reaction to one store record that passed StoreRecordRefusal.
// `app_type` is the configured one (1: the engine starts after download).
StoreView ViewOfStoreState(const InstallerAppInstallState& state, double progress_share,
                           const std::wstring& window_name, int32_t app_type);
// Why the installer window ignores a store record, or nothing when it acts
// on it: every record before the app was handed to the store
// (`handed_over`: the engine finished, or the store was launched for an
// installed client); with an app id configured, a record about another
// app; an "app_downloading" record whose progress ParseStoreProgress
// refuses.
std::optional<std::string> StoreRecordRefusal(const InstallerAppInstallState& state,
                                              const std::string& configured_app_id,
                                              bool handed_over);

// Close requests (the close button, the window manager, code).
enum class CloseAction {
  kSwallow,  // closing is forbidden now
  kClose,    // let the window close
  kAskQuit,  // report the close click and ask the quit question
};
CloseAction DecideCloseRequest(bool no_close, bool stopping);
// After the quit question was answered with 1, given what changed while it
// was open.
enum class QuitAction {
  kNothing,       // the window closed meanwhile
  kSwallow,       // closing became forbidden
  kClose,         // a stop is already under way: let the window close
  kStopAndClose,  // stop the run, then let the window close
};
QuitAction DecideAfterQuitConfirmed(bool window_closed, bool no_close, bool stopping);

// The folder choice.  `host_folder` is the host path the folder dialog
// answered.  In order: the folder in Windows form (platform::ToWindowsPath)
// must lie on a mapped drive, be shorter than 260 characters and pass
// IsAbsoluteLocalWindowsPath and, in an administrator run, be a folder such
// a run may use (platform::AdministratorMayUse); only then is it created
// with its parents unless it exists.  Then the proposal is the folder joined with "Peloris", and
// the drive letter (upper case) is tested: not USB and NTFS or ReFS accepts
// the proposal, with the SSD advice when an SSD letter is recorded, differs
// from the letter and the letter is no candidate; anything else refuses it.
enum class FolderVerdict {
  kEnded,      // the choice ends without a box (logged)
  kAccepted,   // the proposal becomes the install folder
  kSsdAdvice,  // accepted, and the SSD advice is shown
  kRefused,    // the edit keeps its text; the removable-drive box is shown
};
struct FolderChoice {
  FolderVerdict verdict = FolderVerdict::kEnded;
  std::wstring proposal;  // set from kAccepted on
  wchar_t letter = 0;     // set from kAccepted on
  std::string reason;     // kEnded: what ended it, for the log
};
FolderChoice ChooseInstallFolder(const std::string& host_folder, char16_t ssd_letter,
                                 const std::vector<char16_t>& candidate_letters);
// The contents of the two drive boxes.
std::wstring SsdAdviceText(wchar_t letter, char16_t ssd_letter);
std::wstring RemovableDriveText(wchar_t letter);

// The carousel: the folder of the downloaded images,
// <install-resources temp>\<channel>_<app id>, or <channel>_Peloris when the
// app id is empty or fails the app-id rule.
std::wstring CarouselFolder(const InstallConfig& install);
// Image i's file in that folder: "carousel_<i>.png".
std::wstring CarouselImagePath(const std::wstring& folder, size_t index);
// The image of page `page` (0..3): the downloaded image of that page when
// there is one and every configured image was downloaded, else the skin's
// "img/carousel_<page>.png" (UTF-8; a Windows path for downloaded images).
std::string CarouselPageImage(unsigned page, const std::vector<CarouselImage>& images);
// Removes the carousel folder (Windows form) with its contents, only when it
// lies directly inside the install-resources temporary folder; a link there
// is removed itself, never followed.  True when nothing is left there.
bool RemoveCarouselFolder(const std::wstring& folder);

// The terms and privacy pages: "https://" + the host setting + the page's
// path.
std::string TermsPageUrl();
std::string PrivacyPageUrl();

}  // namespace install_view
