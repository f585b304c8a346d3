// The Windows 7 virtualisation probe: loads the client's own kernel driver
// "cpuinfo_signed.sys" as the service "GET_VT" and asks its device
// "\\.\InfoDriver" whether VT is enabled.
//
// Exchange: control code 0x222000, a 4-byte command word in, a 4-byte
// answer out: 0x2000 VT enabled (1), 0x1000 VT disabled (0), anything else
// leaves the state undetermined (-1).  The probe runs at most once per
// process; every later GetVtState returns the first result without touching
// the service manager.  The caller (the machine description) runs it only
// on Windows 7 with a processor that supports VT.  On this platform the
// driver never loads (platform/driver_service.h), so the probe answers -1.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "probes/cpu_probes.h"

namespace probes {

// The system calls the probe makes, in a table that tests replace.
struct VtDriverOps {
  uint32_t (*open_manager)();
  uint32_t (*create_service)(std::wstring_view name, std::wstring_view display_name,
                             std::wstring_view image_path);
  uint32_t (*open_service)(std::wstring_view name);
  uint32_t (*start_service)(std::wstring_view name);
  uint32_t (*stop_service)(std::wstring_view name);
  uint32_t (*delete_service)(std::wstring_view name);
  uint32_t (*open_device)(std::wstring_view device);
  // DeviceIoControl on the open device: 0 and *answer set, or an error.
  uint32_t (*device_control)(uint32_t code, uint32_t command, uint32_t* answer);
  // The client's version folder (Environment::GetVersionDir of the client).
  std::wstring (*version_dir)();
  bool (*set_vt_state)(int32_t state);
};
VtDriverOps DefaultVtDriverOps();

constexpr wchar_t kVtDriverFile[] = L"cpuinfo_signed.sys";
constexpr wchar_t kVtServiceName[] = L"GET_VT";
constexpr wchar_t kVtDeviceName[] = L"\\\\.\\InfoDriver";
constexpr uint32_t kVtControlCode = 0x222000;
// The command word the driver answers to.
constexpr uint32_t kVtCommandWord = 0x56540001;
constexpr uint32_t kVtAnswerEnabled = 0x2000;
constexpr uint32_t kVtAnswerDisabled = 0x1000;

class VtDriverProbe {
 public:
  // The process-wide probe, created on first use.
  static VtDriverProbe& Instance();
  explicit VtDriverProbe(VtDriverOps ops = DefaultVtDriverOps()) : ops_(ops) {}

  // The whole probe under the probe's mutex (other callers wait): the
  // first call registers and starts the driver service, asks the device,
  // writes the state through param::SetVtState (only after a completed
  // exchange, also when it stayed -1) and removes the service again.  Every
  // failure gives -1 and is final for the process.  Blocks.
  VirtualizationState GetVtState();

 private:
  std::mutex mutex_;
  VirtualizationState state_ = kVtNotMeasured;
  VtDriverOps ops_;
};

// Stops and deletes a "GET_VT" service left from an earlier run; true when
// one existed (stop and delete errors are ignored).
bool RemoveVtDriverService(const VtDriverOps& ops = DefaultVtDriverOps());

}  // namespace probes
