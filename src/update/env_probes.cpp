/*
 * Fills the EnvProbes table with the default probe functions and keeps one process-wide copy,
 * which CurrentEnvProbes returns and tests overwrite. Small adapters turn probe singletons and
 * classes into plain functions that match the table's function-pointer fields.
 */
#include "src/update/env_probes.h"

#include "common/process_utils.h"
#include "probes/cpu_probes.h"
#include "probes/drive_probes.h"
#include "probes/graphic_info.h"
#include "probes/vt_driver_probe.h"

namespace {

void CpuInfo(int32_t* vendor, std::string* brand) { probes::GetCpuInfo(vendor, brand); }

void Graphics(std::string* vendor_class, std::string* opengl_renderer) {
  probes::GraphicInfoDetector& detector = probes::GraphicInfoDetector::GetInstance();
  // Blocks until the detector has the OpenGL facts, so Info is never read before they are filled
  // in.
  detector.WaitForOpenglInfo();
  const probes::GraphicInfo info = detector.Info();
  *vendor_class = info.vendor_class;
  *opengl_renderer = info.opengl_renderer;
}

int32_t VtDriverState() { return probes::VtDriverProbe::Instance().GetVtState(); }

// A process id of 0 counts as not running.
bool ProcessRunning(std::wstring_view exe_name) { return utils::FindProcessId(exe_name) != 0; }

uint64_t InstallDriveFreeBytes() { return probes::FindInstallDrive().free_bytes; }

EnvProbes& Table() {
  // Built on first use. SetEnvProbesForTesting assigns into this same object, so references
  // obtained from CurrentEnvProbes see the replacement.
  static EnvProbes table = DefaultEnvProbes();
  return table;
}

}  // namespace

EnvProbes DefaultEnvProbes() {
  // Value-initialised, so a field left unset below is a null pointer.
  EnvProbes table{};
  table.architecture = probes::GetArchitecture;
  table.cpu_info = CpuInfo;
  table.os_version = probes::GetOsVersion;
  table.graphics = Graphics;
  table.hypervisor_present = probes::IsHypervisorPresent;
  table.vt_enabled = probes::IsVtEnabled;
  table.cpu_vt_supported = probes::IsCpuVtSupported;
  table.vt_driver_state = VtDriverState;
  table.install_drive_free_bytes = InstallDriveFreeBytes;
  table.process_running = ProcessRunning;
  return table;
}

const EnvProbes& CurrentEnvProbes() { return Table(); }

void SetEnvProbesForTesting(const EnvProbes& probes) { Table() = probes; }
