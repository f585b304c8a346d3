// The machine facts that the machine description (src/update/env_info.h)
// takes from the probes, one function per fact, reached through a table that
// tests replace.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

struct EnvProbes {
  // GetArchitecture: "x86", "ARM", "IA64", "x64", "ARM64" or "Unknown".
  std::string (*architecture)();
  // GetCpuInfo: the CpuVendor (0 none, 1 Intel, 2 AMD, 3 other) and the
  // processor's brand text.
  void (*cpu_info)(int32_t* vendor, std::string* brand);
  // GetOsVersion: major, minor and build (low 16 bits) joined by dots; empty
  // when the version cannot be read.  From the Windows version the prefix shows.
  std::string (*os_version)();
  // GraphicInfoDetector: blocks until the OpenGL facts are known, then gives
  // vendor_class and opengl_renderer.
  void (*graphics)(std::string* vendor_class, std::string* opengl_renderer);
  // IsHypervisorPresent: 1, 0 or -1.
  int32_t (*hypervisor_present)();
  // IsVtEnabled: 1, 0 or -1.
  int32_t (*vt_enabled)();
  // IsCpuVtSupported: 1 or 0 for Intel and AMD, -1 for others.
  int32_t (*cpu_vt_supported)();
  // VtDriverProbe::GetVtState of the one process-wide probe (Windows 7 only).
  int32_t (*vt_driver_state)();
  // The free bytes of FindInstallDrive's choice.
  uint64_t (*install_drive_free_bytes)();
  // Whether a process with this executable name runs (utils::FindProcessId
  // != 0).
  bool (*process_running)(std::wstring_view exe_name);
};

// The table in use: the defaults unless a test replaced it.
const EnvProbes& CurrentEnvProbes();
EnvProbes DefaultEnvProbes();
// Tests only: replaces the table for the whole process (not thread-safe).
void SetEnvProbesForTesting(const EnvProbes& probes);
