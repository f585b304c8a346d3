// Kernel-driver services and device control: the service control manager
// and DeviceIoControl as the virtualisation driver probe uses them.
//
// A service is registered where Windows keeps it, under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name> (Type 1 kernel
// driver, Start 3 demand, ErrorControl 0, ImagePath, DisplayName), so it
// outlives the process as a Windows service does and only the
// administrator may create or delete one.  This platform cannot load a
// Windows kernel driver: starting a service never succeeds, and no driver
// device exists to be opened.
//
// Every function returns a Win32 error code; nothing here logs or throws;
// any thread.
#pragma once
#include <cstdint>
#include <string_view>

namespace platform::scm {

constexpr uint32_t kErrorIoPending = 997;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorServiceExists = 1073;
constexpr uint32_t kErrorDriverBlocked = 1275;

// OpenSCManager with all access: 0 for the administrator, else
// kErrorAccessDenied.
uint32_t OpenManager();
// CreateService of a demand-start kernel driver that ignores errors:
// kErrorServiceExists when the name is registered already.
uint32_t CreateDriverService(std::wstring_view name, std::wstring_view display_name,
                             std::wstring_view image_path);
// OpenService: 0 when registered, else kErrorServiceDoesNotExist.
uint32_t OpenService(std::wstring_view name);
// StartService: kErrorServiceDoesNotExist, kErrorFileNotFound when the image
// file is missing, else kErrorDriverBlocked (the driver cannot load here).
uint32_t StartService(std::wstring_view name);
// ControlService(SERVICE_CONTROL_STOP): kErrorServiceDoesNotExist, else
// kErrorServiceNotActive (it never runs).
uint32_t StopService(std::wstring_view name);
// DeleteService: removes the registration.
uint32_t DeleteService(std::wstring_view name);

// CreateFile of a device ("\\.\InfoDriver"): kErrorFileNotFound, as for
// any driver device that is not loaded.
uint32_t OpenDevice(std::wstring_view device);

}  // namespace platform::scm
