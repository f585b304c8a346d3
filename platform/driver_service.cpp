/*
 * Emulates service control manager calls for kernel drivers on a POSIX host, keeping each service
 * as a registry key under the Services path of HKEY_LOCAL_MACHINE. CreateDriverService writes the
 * key's values one after another. StartService, StopService and DeleteService each first go
 * through OpenService, which checks the name and the key, and they return its error unchanged.
 * Start and Stop never report a running service, and OpenDevice always reports the device missing.
 * Manager access follows the effective user id.
 */
#include "platform/driver_service.h"

#include <unistd.h>

#include <string>

#include "platform/prefix.h"
#include "platform/registry.h"
#include "platform/win_error.h"

namespace platform::scm {
namespace {

using reg::Root;

constexpr wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services\\";
constexpr uint32_t kKernelDriver = 1;
constexpr uint32_t kDemandStart = 3;
constexpr uint32_t kErrorIgnore = 0;

// The name is appended to the Services path, so "Foo" becomes
// SYSTEM\CurrentControlSet\Services\Foo.
std::wstring KeyOf(std::wstring_view name) { return kServicesKey + std::wstring(name); }

// Refusing separators keeps a name from addressing a nested key, as "a\b" would.
bool ValidName(std::wstring_view name) {
  return !name.empty() && name.find(L'\\') == std::wstring_view::npos &&
         name.find(L'/') == std::wstring_view::npos;
}

}  // namespace

// Only effective uid 0 counts as the administrator.
uint32_t OpenManager() { return geteuid() == 0 ? kErrorSuccess : kErrorAccessDenied; }

uint32_t CreateDriverService(std::wstring_view name, std::wstring_view display_name,
                             std::wstring_view image_path) {
  if (!ValidName(name)) return kErrorInvalidParameter;
  const std::wstring key = KeyOf(name);
  // Existence is checked first, so an existing registration is reported rather than overwritten.
  if (reg::OpenKey(Root::kLocalMachine, key, false) == kErrorSuccess) return kErrorServiceExists;
  // Each step runs only after the one before it succeeded; the first failing code is returned, and
  // values written before it stay.
  uint32_t rc = reg::CreateKey(Root::kLocalMachine, key);
  if (rc == kErrorSuccess) rc = reg::SetDword(Root::kLocalMachine, key, L"Type", kKernelDriver);
  if (rc == kErrorSuccess) rc = reg::SetDword(Root::kLocalMachine, key, L"Start", kDemandStart);
  if (rc == kErrorSuccess)
    rc = reg::SetDword(Root::kLocalMachine, key, L"ErrorControl", kErrorIgnore);
  if (rc == kErrorSuccess)
    rc = reg::SetString(Root::kLocalMachine, key, L"ImagePath", image_path, reg::kRegExpandSz);
  if (rc == kErrorSuccess)
    rc = reg::SetString(Root::kLocalMachine, key, L"DisplayName", display_name);
  return rc;
}

uint32_t OpenService(std::wstring_view name) {
  if (!ValidName(name)) return kErrorInvalidParameter;
  return reg::OpenKey(Root::kLocalMachine, KeyOf(name), false) == kErrorSuccess
             ? kErrorSuccess
             : kErrorServiceDoesNotExist;
}

uint32_t StartService(std::wstring_view name) {
  // Any nonzero code from OpenService, such as an invalid name or a missing key, is returned as
  // is.
  if (uint32_t rc = OpenService(name)) return rc;
  const auto image = reg::GetString(Root::kLocalMachine, KeyOf(name), L"ImagePath");
  // A missing ImagePath and a path with no host mapping both end as kErrorFileNotFound.
  const auto host = image ? ToHostPath(*image) : std::nullopt;
  if (!host || access(host->c_str(), F_OK) != 0) return kErrorFileNotFound;
  return kErrorDriverBlocked;
}

uint32_t StopService(std::wstring_view name) {
  if (uint32_t rc = OpenService(name)) return rc;
  return kErrorServiceNotActive;
}

uint32_t DeleteService(std::wstring_view name) {
  if (uint32_t rc = OpenService(name)) return rc;
  return reg::DeleteKey(Root::kLocalMachine, KeyOf(name));
}

uint32_t OpenDevice(std::wstring_view) { return kErrorFileNotFound; }

}  // namespace platform::scm
