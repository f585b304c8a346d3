/*
 * Answers drive questions by turning each letter into platform drive facts through Facts, which
 * first rejects anything outside A-Z and a-z. The FixedDriveMap constructor groups fixed letters
 * by disk number. FindSsdDrive then walks those groups to collect solid-state letters and pick the
 * roomiest one. IsDriveWritable proves a drive can be written by creating and removing a marker
 * file, and FindInstallDrive combines the file-system, USB and write tests to choose the default
 * drive.
 */
#include "probes/drive_probes.h"

#include <atomic>
#include <string>

#include "platform/drives.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace probes {
namespace {

// The brand line of the installer window's skin, 56 characters.
constexpr wchar_t kMarkerText[] =
    L"\u594E\u8FBE\u79FB\u52A8\u5E94\u7528\u5F15\u64CE\uFF5C"
    L"Powered by Quendar Bridge Engine and Peloris OS";

// Names of this process's own tried after a marker that is not ours.
constexpr int kOwnMarkerAttempts = 8;

bool IsLetter(DriveLetter letter) {
  return (letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z');
}

platform::DriveFacts Facts(DriveLetter letter) {
  if (!IsLetter(letter)) return {};
  return platform::GetDriveFacts(static_cast<wchar_t>(letter));
}

// Only a missing root directory counts as absent; every other drive type exists.
bool Exists(const platform::DriveFacts& facts) {
  return facts.type != platform::DriveType::kNoRootDir;
}

}  // namespace

const wchar_t kWritableMarkerName[] = L"peloris_temp.txt";

std::vector<uint8_t> WritableMarkerBytes() {
  // The text and its terminating NUL.
  return platform::WideToUtf16Le(std::wstring_view(kMarkerText, std::size(kMarkerText)));
}

FixedDriveMap::FixedDriveMap() {
  const uint32_t mask = platform::GetLogicalDriveMask();
  for (int bit = 0; bit < 26; ++bit) {
    // Bit 0 is A, so mask 0b101 means A and C.
    if (!(mask & (1u << bit))) continue;
    const DriveLetter letter = static_cast<DriveLetter>(u'A' + bit);
    const platform::DriveFacts facts = Facts(letter);
    if (facts.type != platform::DriveType::kFixed || !facts.disk_number) continue;
    auto it = device_letters.begin();
    while (it != device_letters.end() && it->first != *facts.disk_number) ++it;
    if (it == device_letters.end()) {
      device_letters.push_back({*facts.disk_number, {}});
      it = device_letters.end() - 1;
    }
    it->second.push_back(letter);
  }
}

std::optional<SsdDrive> FixedDriveMap::FindSsdDrive(bool require_local_ntfs) {
  std::optional<SsdDrive> best;
  uint64_t best_gb = 0;
  for (const auto& [disk, letters] : device_letters) {
    if (letters.empty()) continue;
    // A disk that answers no storage query counts as solid-state.
    if (!Facts(letters.front()).ssd.value_or(true)) continue;
    ssd_letters.insert(ssd_letters.end(), letters.begin(), letters.end());
    DriveLetter pick = 0;
    uint64_t pick_gb = 0;
    for (DriveLetter letter : letters) {
      const auto free = Facts(letter).free_bytes;
      if (!free) continue;
      // Free space is counted in whole GiB, rounded down: 5.9 GiB counts as 5. A drive under 1 GiB
      // counts as 0 and never wins, because pick_gb starts at 0.
      const uint64_t gb = *free >> 30;
      if (gb > pick_gb) {
        pick = letter;
        pick_gb = gb;
      }
    }
    // The comparison is strict, so a later disk with the same GiB does not replace the best. The
    // local NTFS test comes after it, so a disk failing that test cannot raise best_gb.
    if (pick == 0 || pick_gb <= best_gb) continue;
    if (require_local_ntfs && (IsUsbDrive(pick) || !IsNtfsOrRefsDrive(pick))) continue;
    best = SsdDrive{pick, pick_gb};
    best_gb = pick_gb;
  }
  return best;
}

bool IsUsbDrive(DriveLetter letter) {
  const platform::DriveFacts facts = Facts(letter);
  return Exists(facts) && facts.usb;
}

bool IsDriveWritable(DriveLetter letter) {
  const platform::DriveFacts facts = Facts(letter);
  if (!Exists(facts) || facts.read_only) return false;
  // "D:\" and "\peloris_temp.txt": the doubled separator counts as one.
  const std::wstring root{static_cast<wchar_t>(letter), L':', L'\\'};
  const std::vector<uint8_t> bytes = WritableMarkerBytes();
  bool taken = false;
  // taken reports that something already stood at the name, which is the only case in which the
  // numbered names are tried.
  if (platform::WriteAndRemoveNewFile(root + L"\\" + kWritableMarkerName, bytes.data(),
                                      bytes.size(), &taken))
    return true;
  // A marker that is not ours (a run killed mid-probe, another installer
  // probing): a name of this process's own beside it.
  static std::atomic<uint32_t> next{1};
  for (int attempt = 0; taken && attempt < kOwnMarkerAttempts; ++attempt) {
    const std::wstring name = L"peloris_temp-" + std::to_wstring(platform::CurrentProcessId()) +
                              L"-" + std::to_wstring(next.fetch_add(1)) + L".txt";
    if (platform::WriteAndRemoveNewFile(root + L"\\" + name, bytes.data(), bytes.size(), &taken))
      return true;
  }
  return false;
}

std::optional<std::wstring> GetFileSystemName(DriveLetter letter) {
  const platform::DriveFacts facts = Facts(letter);
  if (!Exists(facts)) return std::nullopt;
  return facts.file_system;
}

bool IsNtfsOrRefsDrive(DriveLetter letter) {
  // Only upper case is accepted here, unlike in Facts, so u'd' is rejected before any query.
  if (letter < u'A' || letter > u'Z') return false;
  const auto name = GetFileSystemName(letter);
  if (!name) return false;
  return platform::EqualsIgnoreCase(*name, L"NTFS") || platform::EqualsIgnoreCase(*name, L"ReFS");
}

DriveChoice FindInstallDrive() {
  DriveChoice choice;
  const uint32_t mask = platform::GetLogicalDriveMask();
  // Starts at bit 2, so A and B are never considered.
  for (int bit = 2; bit < 26; ++bit) {
    if (!(mask & (1u << bit))) continue;
    const DriveLetter letter = static_cast<DriveLetter>(u'A' + bit);
    if (Facts(letter).type != platform::DriveType::kFixed) continue;
    if (!IsNtfsOrRefsDrive(letter) || IsUsbDrive(letter) || !IsDriveWritable(letter)) continue;
    const auto free = Facts(letter).free_bytes;
    if (!free) continue;
    // Using >= lets the later letter win ties: C and E with equal free bytes choose E.
    if (*free >= choice.free_bytes) choice = DriveChoice{*free, letter};
  }
  return choice;
}

}  // namespace probes
