/*
 * Fills the probe's table of system calls with the platform's service-manager functions, and runs
 * the one-time driver exchange under the probe's mutex. The cached state_ lets every later call
 * return at once. Each early exit leaves -1, and the debug privilege is enabled only around the
 * service work.
 */
#include "probes/vt_driver_probe.h"

#include "common/environment.h"
#include "platform/driver_service.h"
#include "platform/win_error.h"

namespace probes {
namespace {

constexpr wchar_t kDebugPrivilege[] = L"SeDebugPrivilege";

uint32_t DeviceControlUnavailable(uint32_t, uint32_t, uint32_t*) {
  // With this default, every exchange fails; GetVtState then resets the answer to 0 and the state
  // stays -1.
  return platform::kErrorInvalidHandle;  // no device is ever open here
}

std::wstring ClientVersionDir() {
  return Environment::Instance().GetVersionDir(ComponentType::kClient);
}

// The driver path as the ANSI code page (UTF-8 here) sees it.
std::wstring DriverPath(const std::wstring& version_dir) {
  // An empty folder gives an empty path, so GetVtState returns -1 without touching the service
  // manager.
  if (version_dir.empty()) return {};
  std::wstring path = version_dir;
  // For example, "C:\v" becomes "C:\v\cpuinfo_signed.sys"; a folder that already ends in a
  // backslash is used as it is.
  if (path.back() != L'\\') path += L'\\';
  return path + kVtDriverFile;
}

}  // namespace

VtDriverOps DefaultVtDriverOps() {
  VtDriverOps ops{};
  ops.open_manager = platform::scm::OpenManager;
  ops.create_service = platform::scm::CreateDriverService;
  ops.open_service = platform::scm::OpenService;
  ops.start_service = platform::scm::StartService;
  ops.stop_service = platform::scm::StopService;
  ops.delete_service = platform::scm::DeleteService;
  ops.open_device = platform::scm::OpenDevice;
  ops.device_control = DeviceControlUnavailable;
  ops.version_dir = ClientVersionDir;
  ops.set_vt_state = param::SetVtState;
  return ops;
}

VtDriverProbe& VtDriverProbe::Instance() {
  // The object is on the heap and never deleted, so no destructor runs at process exit.
  static VtDriverProbe* probe = new VtDriverProbe();
  return *probe;
}

bool RemoveVtDriverService(const VtDriverOps& ops) {
  // Both calls must return 0; false means either no service manager or no leftover service.
  if (ops.open_manager() != 0 || ops.open_service(kVtServiceName) != 0) return false;
  ops.stop_service(kVtServiceName);
  ops.delete_service(kVtServiceName);
  return true;
}

VirtualizationState VtDriverProbe::GetVtState() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Any value other than kVtNotMeasured is a finished result; it is returned without a retry.
  if (state_ != kVtNotMeasured) return state_;
  // This is set before any step that can fail, so every early return below leaves -1 as the final
  // answer.
  state_ = kVtUndetermined;

  const std::wstring driver_path = DriverPath(ops_.version_dir());
  if (driver_path.empty()) return state_;

  SetPrivilege(true, kDebugPrivilege);
  // This clears any "GET_VT" service from an earlier run so that create_service starts from
  // nothing.
  RemoveVtDriverService(ops_);
  [&] {
    if (ops_.open_manager() != 0) return;
    const uint32_t created = ops_.create_service(kVtServiceName, kVtServiceName, driver_path);
    // An existing or pending service is reused by opening it rather than treated as a failure.
    if (created == platform::scm::kErrorServiceExists || created == platform::scm::kErrorIoPending) {
      if (ops_.open_service(kVtServiceName) != 0) return;
    } else if (created != 0) {
      return;
    }
    const uint32_t started = ops_.start_service(kVtServiceName);
    // A service that is already running counts as started.
    if (started != 0 && started != platform::scm::kErrorServiceAlreadyRunning) return;
    // A device that does not open leaves the started service in place.
    if (ops_.open_device(kVtDeviceName) != 0) return;
    uint32_t answer = 0;
    // A failed control call sets the answer to 0, which matches neither constant and so keeps -1.
    if (ops_.device_control(kVtControlCode, kVtCommandWord, &answer) != 0) answer = 0;
    if (answer == kVtAnswerEnabled) state_ = kVtOn;
    else if (answer == kVtAnswerDisabled) state_ = kVtOff;
    ops_.set_vt_state(state_);
    RemoveVtDriverService(ops_);
  }();
  // This is reached on every path that enabled the privilege, because the lambda returns here.
  SetPrivilege(false, kDebugPrivilege);
  return state_;
}

}  // namespace probes
