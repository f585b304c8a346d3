// Processor, OS, virtualisation and board probes, the privilege switch, and
// the per-process CPU and memory samplers of the diagnosis log.
//
// The processor facts come from cpuid (platform/processor.h), the OS version
// from the prefix registry (platform/sysinfo.h), the hypervisor and board
// facts from the system program wmic.exe in the prefix's System32, started by
// its full path with a time-out.  Results that cannot change during a run
// (processor virtualisation support, hypervisor presence) are computed once
// per process; concurrent first callers wait for the one computation.
// Nothing here logs; every probe turns a failure into its "cannot tell"
// answer.  All functions may run on any thread unless noted.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace probes {

// The processor vendor from cpuid.
using CpuVendor = int32_t;
constexpr CpuVendor kCpuVendorNone = 0;   // highest standard cpuid function below 1
constexpr CpuVendor kCpuVendorIntel = 1;  // "GenuineIntel"
constexpr CpuVendor kCpuVendorAmd = 2;    // "AuthenticAMD"
constexpr CpuVendor kCpuVendorOther = 3;

// Every virtualisation fact of the system ("vt_state", "hyperv_state",
// the registry values "VtState" and "HyperVState", the probes here).
using VirtualizationState = int32_t;
constexpr VirtualizationState kVtNotMeasured = -2;
constexpr VirtualizationState kVtUndetermined = -1;  // no answer, or the measurement failed
constexpr VirtualizationState kVtOff = 0;            // off or absent
constexpr VirtualizationState kVtOn = 1;             // on or present

// Fills `vendor` from cpuid function 0, and `brand` with the 48 brand bytes
// of functions 0x80000002-4 up to their first NUL (leading blanks kept)
// when the first byte is not NUL; otherwise `brand` is left as it was.
void GetCpuInfo(CpuVendor* vendor, std::string* brand);

// "major.minor.build" in decimal, the build cut to its low 16 bits (the
// high bits carry flags); empty when the version cannot be read.
std::string GetOsVersion();

// "x86", "ARM", "IA64", "x64", "ARM64" or "Unknown": the machine's native
// architecture.
std::string GetArchitecture();

// VMX (Intel, cpuid 1 ECX bit 5) or SVM (AMD, cpuid 0x80000001 ECX bit 2):
// 1 or 0; -1 for any other vendor.  Computed once per process.
int32_t IsCpuVtSupported();

// 1 when a hypervisor is present; else -1 when IsCpuVtSupported is -1; else
// 1 when the processor supports VT and the firmware enabled it; else 0.
VirtualizationState IsVtEnabled();

// The answer of QueryHypervisorPresent, run once per process (it starts
// wmic.exe: up to its time-out on the first call).
VirtualizationState IsHypervisorPresent();
// Runs "wmic path Win32_ComputerSystem get HypervisorPresent": 0 when the
// output contains "FALSE", else 1 when it contains "TRUE", else -1 (both
// case-sensitive; "FALSE" is tested first).  Blocks while wmic runs.
VirtualizationState QueryHypervisorPresent();

// Runs "wmic BaseBoard get Manufacturer" and removes every "\r", every
// "\n", every blank and every "Manufacturer" from the output, in that
// order, so a maker of several words comes back as one word.  The caller
// keeps the text for the process (it runs this once).  Blocks while wmic
// runs.
std::string GetBaseBoardManufacturer();

// Enables or disables a token privilege (UTF-16 name such as
// "SeDebugPrivilege").  An administrator process on this platform holds
// every privilege already, so there is nothing to adjust; failures would be
// silent in any case.  The one-argument form disables.
void SetPrivilege(bool enable, std::wstring_view privilege);
void SetPrivilege(std::wstring_view privilege);

// The process's CPU share in percent.  0 for pid 0 (no sampler is made).
// A process asked for the first time gets a sampler that is asked again
// every 100 ms until it has a share (about 300 ms); a process that never
// yields one (ended, or not readable) gives -1 after 1 s.  Later calls answer
// at once from the process's sampler.  Samplers are kept until exit.  One
// thread only (the diagnosis log): the sampler map has no lock.
double GetProcessCpuUsage(uint32_t pid);

// The process's private memory in KiB, rounded down: committed private
// regions and writable image regions (platform/process_memory.h).  0 when
// the process cannot be read.
uint64_t GetProcessPrivateMemoryKb(const platform::ProcessHandle& process);

}  // namespace probes

namespace param {
// Writes REG_QWORD "VtState" (sign-extended) under the product key in
// HKEY_LOCAL_MACHINE; true when written.
bool SetVtState(int32_t state);
}  // namespace param

namespace probes {
// Tests only: forgets the once-per-process processor-support and hypervisor
// answers and the CPU samplers, as a new process would.  Not thread-safe.
void ResetCpuProbesForTesting();
}  // namespace probes
