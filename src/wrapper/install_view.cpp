/*
 * Turns the engine's and the store's records, the configuration and a chosen folder into what the
 * installer windows show and decide, without touching any control. The engine and store functions
 * share the same arithmetic: a percent is clamped, scaled by the installer's progress share and
 * truncated for the bar, so the label and the bar always come from the same number. The close
 * functions are small decision tables whose first matching flag wins. The folder and carousel
 * functions touch the file system through the platform's path mapping and a profile scope, and
 * refuse anything that does not map back cleanly.
 */
#include "src/wrapper/install_view.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cwctype>
#include <filesystem>
#include <system_error>

#include "common/environment.h"
#include "common/path_rules.h"
#include "platform/drives.h"
#include "platform/folders.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "probes/drive_probes.h"
#include "src/impl/download_stage.h"

namespace install_view {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kNetworkErrorText[] = L"网络下载失败，请检查网络后重新安装";
constexpr wchar_t kInstallErrorText[] = L"安装失败，请重试";
constexpr wchar_t kSdkErrorText[] = L"安装失败，请重新尝试下载";
constexpr char kTermsPath[] = "/rule/preview/a6cee666-4bff-4b62-b79e-6a0fd5814740";
constexpr char kPrivacyPath[] = "/document/preview/5a9d7d83b67d4e8eaced5eb5f7f05f6c";
constexpr size_t kMaxPath = 260;
constexpr unsigned kCarouselPages = 4;

// Cuts toward zero after clamping to [0, 100]: 42.7 gives 42, 150 gives 100, -3 gives 0.
int Truncated(double value) { return static_cast<int>(std::clamp(value, 0.0, 100.0)); }

// An absent percent and NaN both count as 0, so a record without a percent resets the label to
// 0.00% instead of keeping the old value.
double ClampedPercent(const std::optional<double>& percent) {
  if (!percent || std::isnan(*percent)) return 0.0;
  return std::clamp(*percent, 0.0, 100.0);
}

// True for an empty list as well, so callers must also check that the page's index exists.
bool AllDownloaded(const std::vector<CarouselImage>& images) {
  return std::all_of(images.begin(), images.end(), [](const CarouselImage& i) { return i.downloaded; });
}

}  // namespace

std::wstring WindowName(const InstallConfig& install) {
  // Dereferenced without a check, so display_name must already be set in the configuration.
  const std::string& name = *install.display_name;
  return name.empty() ? std::wstring(kDefaultProductName) : platform::Utf8ToWide(name);
}

std::wstring QuitProductName(const InstallConfig& install, const std::wstring& window_name) {
  // With install_priority 0 the default name wins even when display_name is set.
  if (*install.install_priority == 0) return kDefaultProductName;
  const std::string& name = *install.display_name;
  return name.empty() ? window_name : platform::Utf8ToWide(name);
}

std::wstring DownloadingText(double percent, std::wstring_view name) {
  return fmt::format(L"{:.2f}% 正在下载{}，请稍后...", percent, name);
}

std::wstring InstallingText(std::wstring_view name) {
  return fmt::format(L"正在安装{}，请稍后...", name);
}

std::wstring ErrorText(int32_t install_ui, int32_t exit_code) {
  // Install UI 1 overrides the exit code, so the SDK text shows even for a network failure.
  if (install_ui == 1) return kSdkErrorText;
  switch (exit_code) {
    case kInstRequestCompInfoFail:
    case kInstDownloadFail:
    case kInstCompInfoUnusable:
      return kNetworkErrorText;
    default:
      return kInstallErrorText;
  }
}

double ProgressShare(const InstallConfig& install) {
  // For example, an engine download at 50% with share 0.18 shows 9.00%, and the store's own
  // progress then fills the remaining 82 points.
  return *install.install_priority != 0 ? 0.18 : 1.0;
}

EngineView ViewOfEngineState(const InstallNotifyInfo& info, double progress_share,
                             int32_t install_ui, int32_t exit_code, InstallingBar installing_bar) {
  // A record without a type is named as a client component.
  const std::wstring component =
      ComponentTypeDisplayName(info.type.value_or(ComponentType::kClient));
  EngineView view;
  switch (info.state) {
    case kStateDownloading: {
      // With share 1.0 a percent of 50 gives 50.00% and bar 50; with share 0.18 it gives 9.00% and
      // bar 9.
      const double p = ClampedPercent(info.percent) * progress_share;
      view.label = DownloadingText(p, component);
      view.progress = Truncated(p);
      break;
    }
    // Only forbids closing; the label and the bar keep what the download showed.
    case kStateBeginInstall:
      view.no_close = true;
      break;
    case kStateInstalling:
      view.label = InstallingText(component);
      // kShare with 0.18 shows 18, kPercent with percent 50 shows 9, and kKeep leaves progress
      // absent so the bar does not move.
      if (installing_bar == InstallingBar::kShare) {
        view.progress = Truncated(progress_share * 100);
      } else if (installing_bar == InstallingBar::kPercent) {
        view.progress = Truncated(ClampedPercent(info.percent) * progress_share);
      }
      break;
    case kStateInstalled:
      view.no_close = false;
      break;
    case kStateFinished:
      view.no_close = false;
      view.finished = true;
      break;
    // A removed component is treated like an error: closing is allowed again and the red error
    // text is shown.
    case kStateError:
    case kStateRemoved:
      view.no_close = false;
      view.label = ErrorText(install_ui, exit_code);
      view.error = true;
      break;
    default:
      break;
  }
  return view;
}

std::optional<double> ParseStoreProgress(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  // from_chars accepts no leading blanks or plus sign; an empty text fails with an error code, so
  // it is refused as well.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be consumed: "0.5" gives 0.5, while "0.5%" and "1.5" give nothing.
  if (ec != std::errc() || ptr != end || !std::isfinite(value) || value < 0.0 || value > 1.0) {
    return std::nullopt;
  }
  return value;
}

StoreView StoreDownloadingView(const std::string& progress_text, double progress_share,
                               const std::wstring& name) {
  // An unparsable text counts as 0, which puts the bar at the start of the store's part.
  const double progress = ParseStoreProgress(progress_text).value_or(0.0);
  // The store's fraction fills what the installer's share leaves: progress 0.5 with share 0.18
  // gives 0.5 x 82 + 18 = 59; with share 1.0 the result is always 100.
  const double d = progress * (1 - progress_share) * 100 + progress_share * 100;
  StoreView view;
  view.label = DownloadingText(d, name);
  view.progress = Truncated(d);
  return view;
}

StoreView ViewOfStoreState(const InstallerAppInstallState& state, double progress_share,
                           const std::wstring& window_name, int32_t app_type) {
  // While the store installs the engine, the label names the engine component instead of the
  // window's name.
  const std::wstring name = state.is_installing_engine ? std::wstring(kEngineComponentName) : window_name;
  StoreView view;
  const std::string& s = state.state;
  if (s == "app_downloading") {
    view = StoreDownloadingView(state.progress, progress_share, name);
  } else if (s == "app_download_complete") {
    // Only the label changes here; the bar keeps its last value.
    view.label = app_type == 1 ? std::wstring(kStartingEngineText) : DownloadingText(100.0, name);
  } else if (s == "app_install_start" || s == "app_installing") {
    view.label = InstallingText(name);
  } else if (s == "app_install_complete") {
    view.action = StoreAction::kComplete;
  } else if (s == "app_download_error" || s == "app_install_error") {
    view.action = StoreAction::kFailThenComplete;
  } else if (s == "app_download_pause" || s == "app_download_removed" || s == "peloris_store_exit") {
    view.action = StoreAction::kCloseRequest;
  }
  // An unknown state gives an empty view with kNone, which changes nothing.
  return view;
}

std::optional<std::string> StoreRecordRefusal(const InstallerAppInstallState& state,
                                              const std::string& configured_app_id,
                                              bool handed_over) {
  // The checks run in this order, so a record before the hand-over is refused even when it is
  // about another app or carries a bad progress.
  if (!handed_over) return "the app was not handed to the store yet";
  // An empty configured id accepts records about any app.
  if (!configured_app_id.empty() && state.app_id != configured_app_id) return "another app";
  if (state.state == "app_downloading" && !ParseStoreProgress(state.progress)) {
    return "progress is no number in [0, 1]";
  }
  return std::nullopt;
}

CloseAction DecideCloseRequest(bool no_close, bool stopping) {
  // no_close wins over a stop in progress, so a close request while an install is running is
  // always swallowed.
  if (no_close) return CloseAction::kSwallow;
  if (stopping) return CloseAction::kClose;
  return CloseAction::kAskQuit;
}

QuitAction DecideAfterQuitConfirmed(bool window_closed, bool no_close, bool stopping) {
  // The window-closed check comes first because the question box may have returned after the
  // window ended.
  if (window_closed) return QuitAction::kNothing;
  if (no_close) return QuitAction::kSwallow;
  if (stopping) return QuitAction::kClose;
  return QuitAction::kStopAndClose;
}

FolderChoice ChooseInstallFolder(const std::string& host_folder, char16_t ssd_letter,
                                 const std::vector<char16_t>& candidate_letters) {
  FolderChoice choice;
  // A folder in the user's profile is looked at with the user's rights (the
  // path mapping refuses a profile path otherwise); an administrator run
  // refuses such a folder below, before anything is made.
  const platform::ProfileScope scope{std::string_view(host_folder)};
  // Nothing else is tried when the profile scope fails, so the reason is logged and no box is
  // shown.
  if (!scope.ok()) {
    choice.reason = "the profile cannot be reached";
    return choice;
  }
  const std::wstring folder = platform::ToWindowsPath(host_folder);
  // Outside every mapped drive the conversion answers Z: with the whole host
  // path; such a folder does not map back to itself.
  const auto back = platform::ToHostPath(folder);
  std::error_code ec;
  // Both sides are compared in canonical form, so a folder that returns with a different spelling
  // of the same path still passes.
  if (!back || fs::weakly_canonical(*back, ec) != fs::weakly_canonical(host_folder, ec)) {
    choice.reason = "the folder lies on no drive";
    return choice;
  }
  // The length is measured on the folder as chosen, before the product's name is appended.
  if (folder.size() >= kMaxPath || !IsAbsoluteLocalWindowsPath(folder)) {
    choice.reason = "the folder's path is too long or not a local path";
    return choice;
  }
  // Checked before anything is made: an administrator run never installs
  // where the desktop user could change what it writes.
  if (!platform::AdministratorMayUse(folder)) {
    choice.reason = "the desktop user can change the folder";
    return choice;
  }
  // Cleared because the earlier canonical calls may have left an error behind.
  ec.clear();
  if (!fs::is_directory(*back, ec)) {
    // Rechecked after creation, so a tree that reports success but is not a directory still ends
    // the choice.
    if (!platform::CreateFolderTree(*back) || !fs::is_directory(*back, ec)) {
      choice.reason = "the folder cannot be created";
      return choice;
    }
  }
  choice.proposal = folder;
  // Avoids a doubled separator for a drive root: "D:\" gives "D:\" plus the name, and "D:\Games"
  // gives "D:\Games\" plus the name.
  if (choice.proposal.back() != L'\\') choice.proposal += L'\\';
  choice.proposal += L"Peloris";
  // The letter comes from the Windows form, so "d:\x" gives 'D' for both the drive probes and the
  // box texts.
  choice.letter = static_cast<wchar_t>(std::towupper(folder[0]));
  const auto letter = static_cast<char16_t>(choice.letter);
  // Proposal and letter are already set here, so the refusal box can still name the drive.
  if (probes::IsUsbDrive(letter) || !probes::IsNtfsOrRefsDrive(letter)) {
    choice.verdict = FolderVerdict::kRefused;
    return choice;
  }
  // For example, an SSD letter of C, a chosen drive D and candidates {E} give the advice; with D
  // among the candidates, or with no SSD letter recorded (0), the folder is simply accepted.
  const bool advise = ssd_letter != 0 && ssd_letter != letter &&
                      std::find(candidate_letters.begin(), candidate_letters.end(), letter) ==
                          candidate_letters.end();
  choice.verdict = advise ? FolderVerdict::kSsdAdvice : FolderVerdict::kAccepted;
  return choice;
}

std::wstring SsdAdviceText(wchar_t letter, char16_t ssd_letter) {
  return fmt::format(L"该目录位于机械硬盘{}盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘{}盘，以获得更流畅的体验",
                     letter, static_cast<wchar_t>(ssd_letter));
}

std::wstring RemovableDriveText(wchar_t letter) {
  return fmt::format(L"该目录所在的{}盘是移动硬盘或者不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）",
                     letter);
}

std::wstring CarouselFolder(const InstallConfig& install) {
  const std::string& app_id = *install.app_id;
  // An app id that fails the rule falls back to the fixed name, so channel 7 with an invalid id
  // still gets a folder of its own per channel.
  const std::string name =
      fmt::format("{}_{}", *install.channel_id, IsValidAppId(app_id) ? app_id : std::string("Peloris"));
  std::wstring dir = GetTempDir(TempDirKind::kInstallResources);
  // A temporary folder given without a trailing separator gets one before the name is joined.
  if (!dir.empty() && dir.back() != L'\\') dir += L'\\';
  return dir + platform::Utf8ToWide(name);
}

std::wstring CarouselImagePath(const std::wstring& folder, size_t index) {
  return folder + fmt::format(L"\\carousel_{}.png", index);
}

std::string CarouselPageImage(unsigned page, const std::vector<CarouselImage>& images) {
  // Any page number wraps to the four carousel slots: page 5 shows slot 1.
  const unsigned b = page % kCarouselPages;
  // With three images all downloaded, slot 3 has no image and falls back to the skin; one failed
  // download sends every slot to the skin images, so downloaded and built-in pictures are never
  // mixed.
  if (b < images.size() && AllDownloaded(images)) return platform::WideToUtf8(images[b].local_path);
  return fmt::format("img/carousel_{}.png", b);
}

bool RemoveCarouselFolder(const std::wstring& folder) {
  const platform::ProfileScope scope{std::wstring_view(folder)};
  if (!scope.ok()) return false;
  const auto host = platform::ToHostPath(folder);
  // The temporary folder is mapped the same way, so both sides of the comparison below are host
  // paths.
  const auto temp = platform::ToHostPath(GetTempDir(TempDirKind::kInstallResources));
  if (!host || !temp) return false;
  std::error_code ec;
  // The parent resolved (links in it followed), the folder's own name kept:
  // only a name directly inside the temporary folder qualifies.
  const fs::path target = fs::path(*host).lexically_normal();
  const fs::path parent = fs::weakly_canonical(target.parent_path(), ec);
  // A normal form that ends in a separator has no filename and is refused, as are "." and "..", so
  // the check never widens to the parent itself.
  if (ec || parent != fs::weakly_canonical(fs::path(*temp), ec) || ec || !target.has_filename() ||
      target.filename() == "." || target.filename() == "..") {
    return false;
  }
  // The path is rebuilt from the resolved parent, so the removal acts on exactly the entry that
  // was checked.
  const fs::path inside = parent / target.filename();
  const fs::file_status status = fs::symlink_status(inside, ec);
  // An entry that is already gone counts as success.
  if (status.type() == fs::file_type::not_found) return true;
  if (fs::is_symlink(status)) return fs::remove(inside, ec);  // the link only
  fs::remove_all(inside, ec);  // never follows links inside
  return !ec;
}

std::string TermsPageUrl() {
  // The host comes from settings at each call, so a changed setting takes effect on the next
  // click.
  return "https://" + platform::GetSetting(platform::Setting::kTermsHost) + kTermsPath;
}

std::string PrivacyPageUrl() {
  return "https://" + platform::GetSetting(platform::Setting::kPrivacyHost) + kPrivacyPath;
}

}  // namespace install_view
