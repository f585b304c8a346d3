// The client API's process-wide state and the assembly of one event.
#include "report/vireon_client.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "common/utils.h"
#include "platform/settings.h"
#include "report/RXMacID/device_id_section.h"
#include "report/transport_seam.h"
#include "report/utils/log/log.h"
#include "report/utils/vireonutils.h"

namespace {

constexpr char kLogVersion[] = "1.1.2.3";

// Built on first use and never destroyed: detached reporting threads may
// use it until the process ends.
struct SdkState {
  VireonConfig config;
  VireonClient::Params common_params;
  VireonClient::ParamGetters getters;
  std::atomic<int64_t> sequence{0};
  std::mutex device_id_mutex;
  std::atomic<bool> device_id_ready{false};
  std::string device_id;
};

SdkState& State() {
  // The function-local static is initialised once, even under concurrent first calls, and the
  // object is never deleted.
  static SdkState* state = new SdkState();
  return *state;
}

// "log_id": a new GUID, upper case, 36 characters; empty when no GUID could
// be made.
std::string NewLogId() {
  std::string guid = utils::NewGuidString();
  return guid == "00000000-0000-0000-0000-000000000000" ? std::string() : guid;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void VireonClient::InitSDK(const VireonConfig& config) {
  SdkState& state = State();
  // The guard lets a caller pass config() back in without assigning the object to itself.
  if (&config != &state.config) state.config = config;
  if (state.config.debug) {
    // The debug key replaces app_key before SetConfigAppKey, so the log-id ini file is named after
    // the debug key.
    state.config.app_key = platform::GetSetting(platform::Setting::kDebugAppKey);
  } else {
    Vireon::SetLoggingOff(true);
  }
  // The key must be set before the first NextLogId that should persist, because GetConfigIniPath
  // keeps the first path it computes.
  utils::SetConfigAppKey(state.config.app_key);
  Vireon::Transport().Start();
  VIREON_LOG(Vireon::kLogInfo, "VireonClient::InitSDK")
      << "sdk init debug:" << state.config.debug << ", db path:" << state.config.db_path;
}

void VireonClient::UninitSDK() { Vireon::Transport().Stop(); }

void VireonClient::set_common_params(const Params& params) {
  Params& common = State().common_params;
  utils::MergeParams(common, params, true);
  // A3 is added only when still absent after the merge, so an A3 the caller supplied is kept.
  if (common.find("A3") == common.end()) common["A3"] = VireonDeviceId();
  VIREON_LOG(Vireon::kLogInfo, "VireonClient::set_common_params")
      << "Live Debug Device Id: " << common["A3"];
}

const VireonClient::Params& VireonClient::common_params() { return State().common_params; }

void VireonClient::set_common_param_getters(const ParamGetters& getters) {
  State().getters = getters;
}

const VireonClient::ParamGetters& VireonClient::common_param_getters() { return State().getters; }

const VireonConfig& VireonClient::config() { return State().config; }

void VireonClient::Report(const std::string& event_code, const Params& params,
                          Vireon::RequestPriority priority) {
  // This single timestamp feeds event_time, A34 and event_time_ms, so all three always match.
  const int64_t time_ms = NowMs();
  Vireon::PreparedEvent event;
  event.event_code = event_code;
  event.params = PrepareParams(event_code, params, time_ms);
  event.event_time_ms = time_ms;
  event.priority = priority;
  if (!Vireon::Transport().HandOver(std::move(event))) {
    VIREON_LOG(Vireon::kLogError, "VireonClient::Report")
        << "MakeVireonRequest FAILED. event_code: " << event_code;
  }
}

const std::string& VireonClient::VireonDeviceId() {
  SdkState& state = State();
  // Double-checked again: device_id is written once before the release store and only read after
  // it.
  if (state.device_id_ready.load(std::memory_order_acquire)) return state.device_id;
  std::lock_guard<std::mutex> lock(state.device_id_mutex);
  if (!state.device_id_ready.load(std::memory_order_relaxed)) {
    state.device_id = RXMacID::DeviceIdText(RXMacID::ObtainDeviceId().id);
    state.device_id_ready.store(true, std::memory_order_release);
  }
  return state.device_id;
}

VireonClient::Params VireonClient::PrepareParams(const std::string& event_code,
                                                 const Params& params, int64_t time_ms) {
  SdkState& state = State();
  Params out;
  utils::MergeParams(out, params, true);
  // Common params skip the UTF-8 check because set_common_params already checked them; they
  // overwrite equal keys from the caller.
  utils::MergeParams(out, state.common_params, false);
  const std::string time_text = std::to_string(time_ms);
  out["event_time"] = time_text;
  out["event_code"] = event_code;
  // fetch_add gives each event of the process a distinct seq, starting at 0, even across threads.
  out["seq"] = std::to_string(state.sequence.fetch_add(1));
  out["log_version"] = kLogVersion;
  out["log_id"] = NewLogId();
  out["report_count"] = "0";
  out["platform"] = "win";
  out["A3"] = VireonDeviceId();
  out["A34"] = time_text;
  out["A99"] = "Y";
  // Each event raises the persisted counter and flushes the ini cache to disk.
  out["A100"] = utils::UnicodeToUtf8(utils::NextLogId().c_str());
  // This copies A3 only after A3 has been set to the device id above.
  out["A50"] = out["A3"];
  for (const auto& [key, getter] : state.getters)
    out[key] = utils::EnsureUtf8(getter ? getter() : std::string());
  return out;
}
