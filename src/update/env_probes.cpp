#include "src/update/env_probes.h"

#include <fmt/format.h>

#include "common/process_utils.h"
#include "platform/sysinfo.h"
#include "probes/drive_probes.h"

namespace {

// ---- Probes the program does not carry yet: their "cannot tell" answers ----

std::string ArchitectureNotYetProbed() { return "Unknown"; }

void CpuInfoNotYetProbed(int32_t* vendor, std::string* brand) {
  *vendor = 0;
  brand->clear();
}

void GraphicsNotYetProbed(std::string* vendor_class, std::string* opengl_renderer) {
  vendor_class->clear();
  opengl_renderer->clear();
}

int32_t HypervisorPresentNotYetProbed() { return -1; }
int32_t VtEnabledNotYetProbed() { return -1; }
int32_t CpuVtSupportedNotYetProbed() { return -1; }
int32_t VtDriverStateNotYetProbed() { return -1; }

// ---- Facts the program has ----

std::string OsVersion() {
  const platform::WindowsVersion version = platform::GetWindowsVersion();
  return fmt::format("{}.{}.{}", version.major, version.minor, version.build & 0xFFFFu);
}

bool ProcessRunning(std::wstring_view exe_name) { return utils::FindProcessId(exe_name) != 0; }

uint64_t InstallDriveFreeBytes() { return probes::FindInstallDrive().free_bytes; }

EnvProbes& Table() {
  static EnvProbes table = DefaultEnvProbes();
  return table;
}

}  // namespace

EnvProbes DefaultEnvProbes() {
  EnvProbes probes{};
  probes.architecture = ArchitectureNotYetProbed;
  probes.cpu_info = CpuInfoNotYetProbed;
  probes.os_version = OsVersion;
  probes.graphics = GraphicsNotYetProbed;
  probes.hypervisor_present = HypervisorPresentNotYetProbed;
  probes.vt_enabled = VtEnabledNotYetProbed;
  probes.cpu_vt_supported = CpuVtSupportedNotYetProbed;
  probes.vt_driver_state = VtDriverStateNotYetProbed;
  probes.install_drive_free_bytes = InstallDriveFreeBytes;
  probes.process_running = ProcessRunning;
  return probes;
}

const EnvProbes& CurrentEnvProbes() { return Table(); }

void SetEnvProbesForTesting(const EnvProbes& probes) { Table() = probes; }
