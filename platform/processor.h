// The processor as Windows code sees it: the cpuid instruction, the
// processor features of IsProcessorFeaturePresent that the program asks for,
// and the native processor architecture of GetNativeSystemInfo.
//
// Sources.  With the real root (PELORIS_SYSROOT unset or "/") on an x86
// machine, Cpuid executes the instruction.  Under any other root, and on
// machines without the instruction, it answers from the root's
// /proc/cpuinfo (its first processor block), so tests describe Intel, AMD,
// other-vendor, hypervisor and no-virtualisation machines with fixture
// files:
//   function 0          EAX = "cpuid level" (0 when missing); EBX, EDX, ECX =
//                       the 12 characters of "vendor_id", in that order
//   function 1          ECX bit 5 = flag "vmx", bit 22 = "movbe", bit 25 =
//                       "aes", bit 28 = "avx", bit 31 = "hypervisor"
//   function 7          EBX bit 5 = flag "avx2" (sub-function 0)
//   function 0x80000000 EAX = 0x80000004 when "vendor_id" or "model name" is
//                       present, else 0
//   function 0x80000001 ECX bit 2 = flag "svm"
//   0x80000002..4       the 48 brand bytes: "model name", NUL-filled
// Every other register and function reads 0.  A standard function above the
// highest one (EAX of function 0), or an extended one above EAX of function
// 0x80000000, reads 0 with either source.
//
// Nothing here logs or throws; every function may run on any thread.
#pragma once
#include <array>
#include <cstdint>

namespace platform {

struct CpuidResult {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// cpuid `function` (sub-function 0).
CpuidResult Cpuid(uint32_t function);

// The processor features that the program asks IsProcessorFeaturePresent for.
constexpr uint32_t kPfSecondLevelAddressTranslation = 20;
constexpr uint32_t kPfVirtFirmwareEnabled = 21;

// Answers from the root's /proc/cpuinfo (its first processor block; the
// words of "flags" and of "vmx flags" count alike):
//   kPfVirtFirmwareEnabled            "vmx" or "svm".  The kernel drops "vmx"
//       when the firmware has locked VMX off; for "svm" it keeps the flag, so
//       an AMD machine whose firmware disabled SVM still counts as enabled.
//   kPfSecondLevelAddressTranslation  "ept" (Intel) or "npt" (AMD).
// Any other feature: false.
bool IsProcessorFeaturePresent(uint32_t feature);

// PROCESSOR_ARCHITECTURE_* codes of GetNativeSystemInfo.
constexpr uint16_t kProcessorArchitectureIntel = 0;
constexpr uint16_t kProcessorArchitectureArm = 5;
constexpr uint16_t kProcessorArchitectureIa64 = 6;
constexpr uint16_t kProcessorArchitectureAmd64 = 9;
constexpr uint16_t kProcessorArchitectureArm64 = 12;
constexpr uint16_t kProcessorArchitectureUnknown = 0xFFFF;

// The machine's architecture from the kernel (uname), not the build's:
// x86_64 -> AMD64, i386..i686 -> INTEL, aarch64 -> ARM64, arm* -> ARM,
// ia64 -> IA64, anything else UNKNOWN.
uint16_t NativeProcessorArchitecture();

}  // namespace platform
