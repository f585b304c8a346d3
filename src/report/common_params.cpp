/*
 * Builds three things for the analytics client: its configuration, the parameters measured once
 * and merged into every event, and the getters it calls for each event. The getters read registry
 * values, the Environment singleton, the graphics detector and two process-long KeptText caches.
 * MeasureHyperVState runs on its own thread and fills some of those sources later: HyperVState,
 * VtState, the stored O36 text and the OpenGL info. Early events may therefore carry empty values.
 * ProbeJobSignal carries a stop request into that job through a mutex and a condition variable.
 */
#include "src/report/common_params.h"

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "common/environment.h"
#include "common/system_utils.h"
#include "common/utils.h"
#include "platform/processor.h"
#include "platform/screen.h"
#include "platform/settings.h"
#include "probes/analytics_probes.h"
#include "probes/cpu_probes.h"
#include "probes/graphic_info.h"
#include "src/boot/device_id.h"
#include "src/report/orvid_client.h"

namespace param {
namespace {

using utils::RegRoot;

constexpr wchar_t kDebugSwitch[] = L"DEV_enable_vireon_debug";
constexpr wchar_t kHyperVState[] = L"HyperVState";
constexpr wchar_t kVtState[] = L"VtState";
constexpr wchar_t kInstallSource[] = L"InstallSource";
// The probe job waits this long before its first step; a stop during the wait skips every step.
constexpr auto kProbeJobDelay = std::chrono::milliseconds(500);

std::wstring ProductKey() { return Environment::Instance().GetKeyPath(ComponentType::kOther); }

std::string Utf8(const std::wstring& text) { return utils::WideToUtf8(text); }

// kCpuVendorNone, the starting value in InitStaticParams, falls to "Unknown", as does any unlisted
// value.
const char* VendorName(probes::CpuVendor vendor) {
  switch (vendor) {
    case probes::kCpuVendorIntel:
      return "Intel";
    case probes::kCpuVendorAmd:
      return "AMD";
    case probes::kCpuVendorOther:
      return "Other";
    default:
      return "Unknown";
  }
}

// A REG_QWORD of the product key as the low 32 bits in signed decimal;
// empty when missing or of another type.
std::string QwordLow32(const wchar_t* name) {
  // The product key is read on every call, so values the probe job writes later are seen by later
  // events.
  const std::optional<int32_t> value = utils::RegReadQwordLow32(RegRoot::kLocalMachine, ProductKey(), name);
  return value ? std::to_string(*value) : std::string();
}

// A text read from its source until it is not empty, then kept for the
// process.
class KeptText {
 public:
  // A plain function pointer, so only captureless lambdas convert to it.
  explicit KeptText(std::string (*read)()) : read_(read) {}
  std::string Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty answer is not kept, so the next Get reads again. Reading under the lock keeps
    // concurrent callers from reading twice.
    if (text_.empty()) text_ = read_();
    return text_;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }

 private:
  std::mutex mutex_;
  std::string text_;
  std::string (*read_)();
};

KeptText& MediaChannel() {
  // Allocated and never freed, so getters still running during exit find it.
  static auto* kept = new KeptText([] {
    // The channel id is printed as unsigned decimal.
    return std::to_string(static_cast<uint32_t>(Environment::Instance().GetChannelId()));
  });
  return *kept;
}

KeptText& O36() {
  // Reads only the Environment's stored text, which stays empty until param::GetO36 has stored
  // one.
  static auto* kept = new KeptText([] { return Environment::Instance().GetO36(); });
  return *kept;
}

std::string CpuSpecialInstruction() {
  // Measured on the first call and kept for the process. The static is initialised once, even when
  // several threads make the first call together.
  static const std::string* text = new std::string(std::to_string(CpuSpecialInstructionMask()));
  return *text;
}

// Asked afresh each time, so the getters see the OpenGL values once the probe job's
// FetchOpenglInfo has filled them.
probes::GraphicInfo Graphics() { return probes::GraphicInfoDetector::GetInstance().Info(); }

}  // namespace

void InitSdkConfig(VireonConfig& config) {
  config.app_key = platform::GetSetting(platform::Setting::kAppKey);
  const std::optional<uint64_t> debug =
      utils::RegReadQword(RegRoot::kLocalMachine, ProductKey(), kDebugSwitch);
  // A missing value, or any value other than 1, leaves debug off.
  config.debug = debug && *debug == 1;
  config.db_path = Utf8(Environment::Instance().GetDbDir());
}

void InitStaticParams(VireonClient::Params& params) {
  params["architecture"] = probes::GetArchitecture();
  params["biz_id"] = "Peloris";
  // hardware_concurrency may give 0 when the count is unknown; it is then sent as "0".
  params["cpu_core_number"] = std::to_string(std::thread::hardware_concurrency());
  params["logic_cpu_core_number"] = std::to_string(utils::GetActiveProcessorCount());
  platform::ScreenMetrics screen;
  const bool have_screen = platform::GetScreenMetrics(&screen);
  // Horizontal over vertical DPI: 96 by 96 gives "1.00" and 144 by 96 gives "1.50". No screen, or
  // a zero dpi_y, gives "0.00".
  const float dpi = (have_screen && screen.dpi_y != 0)
                        ? static_cast<float>(screen.dpi_x) / static_cast<float>(screen.dpi_y)
                        : 0.0f;
  params["dpi"] = fmt::format("{:.2f}", dpi);
  const std::string guid = VireonClient::VireonDeviceId();
  params["guid"] = guid;
  SaveDeviceId(guid);
  params["locale"] = Utf8(utils::GetLocaleName());
  params["system_type"] = "windows";
  params["system_version"] = probes::GetOsVersion();
  params["physical_memory"] = std::to_string(utils::GetPhysicalMemoryGiB());
  params["resolution"] = fmt::format("{}x{}", screen.width_px, screen.height_px);
  // A new GUID on each call, so each run of InitStaticParams starts a new session id.
  params["session_id"] = utils::NewGuidString();
  params["install_source"] =
      Utf8(utils::RegReadString(RegRoot::kLocalMachine, ProductKey(), kInstallSource, L""));
  params["exp_id"] = Environment::Instance().GetExperimentId();
  // Starts at kCpuVendorNone, so "Unknown" is sent when GetCpuInfo sets nothing.
  probes::CpuVendor vendor = probes::kCpuVendorNone;
  std::string brand;
  probes::GetCpuInfo(&vendor, &brand);
  params["cpu_vendor"] = VendorName(vendor);
  params["cpu_model"] = brand;
  PowerStatus power;
  GetPowerStatus(power);
  params["laptop"] = power.has_battery ? "1" : "0";
  params["ac_status"] = std::to_string(power.ac_line_status);
  params["power_strategy"] = std::to_string(power.power_strategy);
}

void InitVolatileParams(VireonClient::ParamGetters& getters) {
  Environment& env = Environment::Instance();
  auto version_of = [&env](ComponentType type) {
    // type is copied into each getter, so every one reports its own component.
    return [&env, type] { return Utf8(env.GetComponentVersion(type)); };
  };
  getters["main_version"] = [&env] { return Utf8(env.GetVersion()); };
  getters["pbox_version"] = version_of(ComponentType::kBox);
  getters["applet_version"] = version_of(ComponentType::kOmvexRuntime);
  getters["peloris_version"] = version_of(ComponentType::kClient);
  getters["image_version"] = version_of(ComponentType::kImage);
  getters["client_type"] = [&env] {
    const int32_t type = env.GetClientType();
    // -1 is sent as an empty text; any other type is sent in decimal.
    return type == -1 ? std::string() : std::to_string(type);
  };
  getters["hyperv_enable"] = [] { return QwordLow32(kHyperVState); };
  getters["vt_enable"] = [] { return QwordLow32(kVtState); };
  getters["media_channel"] = [] { return MediaChannel().Get(); };
  // These three are always empty, and region is always "CN".
  getters["imei"] = [] { return std::string(); };
  getters["login_openid"] = [] { return std::string(); };
  getters["login_type"] = [] { return std::string(); };
  getters["region"] = [] { return std::string("CN"); };
  getters["graphics_type"] = [] { return Graphics().opengl_renderer; };
  getters["graphics_vendor"] = [] { return Graphics().vendor_class; };
  getters["opengl_version"] = [] { return Graphics().opengl_version; };
  getters["graphics_driver_version"] = [] { return Graphics().opengl_driver_version; };
  getters["graphics_driver_publish_date"] = [] { return Graphics().opengl_driver_publish_date; };
  getters["graphics_card_count"] = [] { return std::to_string(Graphics().graphic_card_count); };
  getters["second_graphics_type"] = [] { return Graphics().second_gc_renderer; };
  getters["second_graphics_vendor"] = [] { return Graphics().second_gc_vendor; };
  getters["second_graphics_driver_version"] = [] { return Graphics().second_gc_driver_version; };
  getters["second_graphics_driver_publish_date"] = [] {
    return Graphics().second_gc_driver_publish_date;
  };
  getters["vdi_disc_type"] = [] { return std::to_string(probes::GetVdiImageDiscType()); };
  getters["cpu_special_instruction"] = [] { return CpuSpecialInstruction(); };
  getters["security_software_type"] = [] {
    return std::to_string(probes::GetSecuritySoftwareType());
  };
  getters["o36"] = [] { return O36().Get(); };
}

uint32_t CpuSpecialInstructionMask() {
  // The bits tested below come from ECX of leaf 1 and EBX of leaf 7.
  const platform::CpuidResult leaf1 = platform::Cpuid(1);
  const platform::CpuidResult leaf7 = platform::Cpuid(7);
  uint32_t mask = 0;
  // Each feature adds its own decimal digit, so the number reads as flags: AVX and AES give 101,
  // and all four give 1111.
  if (leaf1.ecx & (1u << 28)) mask += 1;     // AVX
  if (leaf7.ebx & (1u << 5)) mask += 10;     // AVX2
  if (leaf1.ecx & (1u << 25)) mask += 100;   // AES
  if (leaf1.ecx & (1u << 22)) mask += 1000;  // MOVBE
  return mask;
}

bool ProbeJobSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_until with a predicate returns the predicate's value. So false at the deadline means no
  // stop came, and the result is then true.
  return !cv_.wait_until(lock, deadline, [this] { return stop_; });
}

bool ProbeJobSignal::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

void ProbeJobSignal::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once; notify_all
  // wakes every waiter.
  cv_.notify_all();
}

void MeasureHyperVState(ProbeJobSignal& signal) {
  if (!signal.WaitUntil(std::chrono::steady_clock::now() + kProbeJobDelay)) return;
  // Fetches and stores the id through the DLL; the returned text is not used here.
  param::GetO36();
  if (signal.stopped()) return;
  // On Windows 7 neither value is written, but the OpenGL probe below still runs.
  if (!utils::IsWindows7()) {
    const probes::VirtualizationState hypervisor = probes::IsHypervisorPresent();
    // An undetermined state writes nothing, so any earlier HyperVState stays.
    if (hypervisor != probes::kVtUndetermined) {
      utils::RegWriteQwordSigned(RegRoot::kLocalMachine, ProductKey(), kHyperVState, hypervisor);
    }
    if (signal.stopped()) return;
    std::optional<int32_t> vt_state;
    // A running hypervisor counts as VT on without asking the CPU.
    if (hypervisor == probes::kVtOn) {
      vt_state = 1;
    } else {
      const int32_t supported = probes::IsCpuVtSupported();
      // -1 means undetermined, and VtState is then left unwritten. Otherwise 1 needs both CPU
      // support and firmware-enabled virtualisation; support with the firmware feature off gives
      // 0.
      if (supported != -1) {
        vt_state = (supported == 1 &&
                    platform::IsProcessorFeaturePresent(platform::kPfVirtFirmwareEnabled))
                       ? 1
                       : 0;
      }
    }
    if (vt_state) param::SetVtState(*vt_state);
  }
  if (signal.stopped()) return;
  probes::GraphicInfoDetector::GetInstance().FetchOpenglInfo();
}

void ResetKeptParamsForTesting() {
  // Clears both texts, so each getter reads its source again on its next call.
  MediaChannel().Reset();
  O36().Reset();
}

}  // namespace param
