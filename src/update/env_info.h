// The machine and client description that every service request carries as
// "env_info".
//
// Part of it is collected once per process (processor, memory, OS version,
// install drive, graphics, device id, locale: costly or fixed facts) and the
// rest is read anew at every GetEnvInfo (registry values, the process list,
// the locale's country).  The once-collected part is filled at the first
// GetEnvInfo of the process, which blocks until the graphics facts are known;
// afterwards it is read-only, so GetEnvInfo may run on any thread.
//
// JSON (to_json): an object with the 28 keys below, each the field of the
// same name; int32 fields as signed, the three uint64 fields as unsigned
// integers, texts as UTF-8 strings.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

struct EnvInfo {
  int32_t client_type = -1;          // Environment::GetClientType
  int32_t oem_type = 0;              // always 0
  int32_t cpu_core_number = 0;       // once: logical processors
  int32_t physical_memory = 0;       // once: GiB installed
  int32_t is_auto_pre_download = 0;  // the store's PreDownloadSwitch
  int32_t is_open_market = 0;        // 1 while PelorisStore.exe runs
  int32_t vt_state = -2;             // VirtualizationState, see GetEnvInfo
  int32_t hyperv_state = -2;         // IsHypervisorPresent
  std::string pbox_version;          // version of the virtualisation box
  std::string peloris_version;       // version of the client
  std::string architecture;          // once: GetArchitecture
  std::string cpu_vendor;            // once: "Unknown", "Intel", "AMD" or "Other"
  std::string cpu_model;             // once: the processor's brand text
  std::string graphics_model;        // once: the OpenGL renderer
  std::string graphics_vendor;       // once: the graphics vendor class
  std::string guid;                  // once: the analytics device id
  std::string image_version;         // version of the Android image
  std::string locale;                // once: e.g. "zh-CN"
  std::string login_openid;          // always empty
  std::string login_type;            // always empty
  std::string main_version;          // the product's "Version"
  std::string media_channel;         // the channel id, unsigned decimal
  std::string orvid;                 // param::GetO36
  std::string region;                // the locale's country, upper case
  std::string system_version;        // once: GetOsVersion
  uint64_t max_disk_size = 0;        // once: free bytes of the install drive
  uint64_t plr_install_time = 0;     // creation of the install folder, see GetEnvInfo
  uint64_t plr_open_time = 0;        // HKCU "AppStoreLaunchTime" of the client key
};

void to_json(nlohmann::json& json, const EnvInfo& info);

// A fresh description: a copy of the once-collected part with the per-call
// fields filled, in this order: pbox_version, peloris_version, client_type,
// oem_type, hyperv_state, image_version, main_version, media_channel,
// vt_state, login_openid and login_type, orvid, region,
// is_auto_pre_download, is_open_market, plr_install_time, plr_open_time.
//   vt_state: IsVtEnabled, except on Windows 7: 0 unless IsCpuVtSupported
//     is 1, in which case the VT driver probe's state.
//   plr_install_time: the install folder's creation time (UTC) split into
//     calendar fields, read back as local time, minus the time-zone bias;
//     0 when the folder or its time cannot be read.
// Never fails: a value that cannot be read keeps its default.  Blocking: the
// first call waits for the graphics probe; every call reads the registry and
// the process list.
EnvInfo GetEnvInfo();

// The display name of a CpuVendor value: "Unknown" (0 and anything
// unknown), "Intel" (1), "AMD" (2), "Other" (3).
const char* CpuVendorName(int32_t vendor);

// Tests only: the next GetEnvInfo collects the once-collected part again.
void ResetEnvInfoForTesting();
