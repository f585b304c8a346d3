/*
 * Assembles the EnvInfo that service requests carry. The once-built part (processor, memory, OS,
 * drive, graphics, device id, locale) is collected under a mutex on first use and shared as a
 * shared_ptr to const. GetEnvInfo copies that part and overwrites the per-call fields from
 * Environment, the registry, the process list and the probe table. All machine facts come through
 * CurrentEnvProbes, so tests can replace them, and ResetEnvInfoForTesting drops the cached part so
 * the next call collects it again.
 */
#include "src/update/env_info.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <thread>

#include "common/environment.h"
#include "common/system_utils.h"
#include "common/utils.h"
#include "platform/file_times.h"
#include "platform/sysinfo.h"
#include "report/vireon_client.h"
#include "src/report/orvid_client.h"
#include "src/store/settings_defaults.h"
#include "src/update/env_probes.h"

namespace {

constexpr wchar_t kStoreExe[] = L"PelorisStore.exe";
constexpr wchar_t kStoreLaunchTimeValue[] = L"AppStoreLaunchTime";

// The once-collected part: built on first use, filled once, then read-only.
struct StaticPart {
  std::mutex mutex;
  // Null until the first StaticEnvInfo call. Once set, the object is never modified; only a test
  // reset replaces it.
  std::shared_ptr<const EnvInfo> info;
};

StaticPart& Static() {
  static StaticPart part;
  return part;
}

void CollectStaticEnvInfo(EnvInfo& info) {
  const EnvProbes& probes = CurrentEnvProbes();
  info.architecture = probes.architecture();
  // hardware_concurrency may return 0 when the count is unknown, and that 0 is stored as is.
  info.cpu_core_number = static_cast<int32_t>(std::thread::hardware_concurrency());
  info.locale = utils::WideToUtf8(utils::GetLocaleName());
  info.physical_memory = utils::GetPhysicalMemoryGiB();
  info.system_version = probes.os_version();
  info.max_disk_size = probes.install_drive_free_bytes();
  // If the probe does not write vendor, it stays 0, which CpuVendorName maps to "Unknown".
  int32_t vendor = 0;
  probes.cpu_info(&vendor, &info.cpu_model);
  info.cpu_vendor = CpuVendorName(vendor);
  probes.graphics(&info.graphics_vendor, &info.graphics_model);
  info.guid = VireonClient::VireonDeviceId();
}

std::shared_ptr<const EnvInfo> StaticEnvInfo() {
  StaticPart& part = Static();
  // The lock is held through the whole collection, including the blocking graphics probe.
  // Concurrent first callers therefore wait, and collection runs only once.
  std::lock_guard<std::mutex> lock(part.mutex);
  if (!part.info) {
    auto info = std::make_shared<EnvInfo>();
    CollectStaticEnvInfo(*info);
    part.info = std::move(info);
  }
  // Returning a shared_ptr means a test reset cannot free the part while a caller is still copying
  // from it.
  return part.info;
}

int32_t VtState(const EnvProbes& probes) {
  // Outside Windows 7 the probe's value is returned directly. On Windows 7 the driver probe runs
  // only when CPU support reads 1, so -1 and 0 both give 0.
  if (!utils::IsWindows7()) return probes.vt_enabled();
  if (probes.cpu_vt_supported() != 1) return 0;
  return probes.vt_driver_state();
}

uint64_t InstallFolderTime() {
  const std::wstring path = Environment::Instance().GetInstallPath();
  // An unknown install path gives 0 instead of a folder time.
  if (path.empty()) return 0;
  int64_t created = 0;
  int64_t local = 0;
  if (!platform::GetFileCreationTime(path, &created) ||
      !platform::UtcFieldsAsLocalTime(created, &local)) {
    return 0;
  }
  // local is the UTC calendar fields read as local seconds, and the bias is applied in seconds.
  // For example, a bias of -480 adds 28800. A result of 0 or below gives 0.
  const int64_t seconds = local - int64_t{platform::GetTimeZoneBiasMinutes()} * 60;
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

// Only ASCII a to z are changed. Other bytes, including UTF-8 sequences, pass through untouched,
// so the text stays valid UTF-8.
std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

const char* CpuVendorName(int32_t vendor) {
  switch (vendor) {
    case 1: return "Intel";
    case 2: return "AMD";
    case 3: return "Other";
    default: return "Unknown";
  }
}

EnvInfo GetEnvInfo() {
  // Copies the shared part, so callers own and may change their EnvInfo without affecting other
  // callers.
  EnvInfo info = *StaticEnvInfo();
  const EnvProbes& probes = CurrentEnvProbes();
  Environment& env = Environment::Instance();
  info.pbox_version = utils::WideToUtf8(env.GetComponentVersion(ComponentType::kBox));
  info.peloris_version = utils::WideToUtf8(env.GetComponentVersion(ComponentType::kClient));
  info.client_type = env.GetClientType();
  info.oem_type = 0;
  info.hyperv_state = probes.hypervisor_present();
  info.image_version = utils::WideToUtf8(env.GetComponentVersion(ComponentType::kImage));
  info.main_version = utils::WideToUtf8(env.GetVersion());
  // The id is cast to uint32_t before printing, so the text is always unsigned decimal.
  info.media_channel = std::to_string(static_cast<uint32_t>(env.GetChannelId()));
  info.vt_state = VtState(probes);
  info.login_openid.clear();
  info.login_type.clear();
  info.orvid = param::GetO36();
  info.region = UpperAscii(utils::WideToUtf8(utils::GetLocaleCountry()));
  info.is_auto_pre_download = GetPreDownloadSwitch();
  info.is_open_market = probes.process_running(kStoreExe) ? 1 : 0;
  info.plr_install_time = InstallFolderTime();
  // A missing or unreadable value becomes 0 through value_or.
  info.plr_open_time = utils::RegReadQword(platform::reg::Root::kCurrentUser,
                                           env.GetKeyPath(ComponentType::kClient),
                                           kStoreLaunchTimeValue)
                           .value_or(0);
  return info;
}

void to_json(nlohmann::json& j, const EnvInfo& info) {
  // nlohmann::json objects keep their keys sorted, so the order listed here does not appear in the
  // output.
  j = nlohmann::json{
      {"client_type", info.client_type},
      {"oem_type", info.oem_type},
      {"cpu_core_number", info.cpu_core_number},
      {"physical_memory", info.physical_memory},
      {"is_auto_pre_download", info.is_auto_pre_download},
      {"is_open_market", info.is_open_market},
      {"vt_state", info.vt_state},
      {"hyperv_state", info.hyperv_state},
      {"pbox_version", info.pbox_version},
      {"peloris_version", info.peloris_version},
      {"architecture", info.architecture},
      {"cpu_vendor", info.cpu_vendor},
      {"cpu_model", info.cpu_model},
      {"graphics_model", info.graphics_model},
      {"graphics_vendor", info.graphics_vendor},
      {"guid", info.guid},
      {"image_version", info.image_version},
      {"locale", info.locale},
      {"login_openid", info.login_openid},
      {"login_type", info.login_type},
      {"main_version", info.main_version},
      {"media_channel", info.media_channel},
      {"orvid", info.orvid},
      {"region", info.region},
      {"system_version", info.system_version},
      {"max_disk_size", info.max_disk_size},
      {"plr_install_time", info.plr_install_time},
      {"plr_open_time", info.plr_open_time},
  };
}

void ResetEnvInfoForTesting() {
  StaticPart& part = Static();
  std::lock_guard<std::mutex> lock(part.mutex);
  // Only the cached pointer is dropped; copies that callers already hold stay valid.
  part.info.reset();
}
