/*
 * Answers processor, OS, virtualisation and board questions from cpuid, the platform layer and
 * wmic output, and samples per-process CPU share and private memory. Processor VT support and
 * hypervisor presence sit in OnceValue slots computed under a mutex on first use, and IsVtEnabled
 * combines both. CPU shares come from one ProcessCpuUsage sampler per pid, kept in a heap map made
 * on first use. ResetCpuProbesForTesting clears both slots and deletes the map.
 */
#include "probes/cpu_probes.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/environment.h"
#include "common/system_utils.h"
#include "common/utils.h"
#include "platform/device_identity.h"
#include "platform/prefix.h"
#include "platform/process_memory.h"
#include "platform/processor.h"
#include "platform/sysinfo.h"
#include "probes/command_capture.h"

namespace probes {
namespace {

// The once-per-process answers.  A mutex rather than std::call_once, so
// tests can forget them; concurrent first callers wait for the one
// computation either way.
struct OnceValue {
  std::mutex mutex;
  std::optional<int32_t> value;

  template <typename Compute>
  int32_t Get(Compute compute) {
    // The lock is held through compute, so a second first caller blocks until the value exists. If
    // compute throws, value stays empty and the next call computes again.
    std::lock_guard<std::mutex> lock(mutex);
    if (!value) value = compute();
    return *value;
  }
};

OnceValue& VtSupport() {
  static OnceValue* v = new OnceValue();
  return *v;
}

OnceValue& Hypervisor() {
  static OnceValue* v = new OnceValue();
  return *v;
}

std::string VendorId(const platform::CpuidResult& r) {
  char text[12];
  // Leaf 0 spells the 12-character vendor string in EBX, EDX, ECX order, not register-number
  // order.
  std::memcpy(text, &r.ebx, 4);
  std::memcpy(text + 4, &r.edx, 4);
  std::memcpy(text + 8, &r.ecx, 4);
  return std::string(text, 12);
}

std::wstring WmicPath() {
  return platform::GetKnownFolder(platform::KnownFolder::kSystem32) + L"\\wmic.exe";
}

std::map<uint32_t, std::unique_ptr<ProcessCpuUsage>>*& Samplers() {
  // This returns a reference to the pointer so the reset can delete the map and null it;
  // GetProcessCpuUsage then recreates it.
  static std::map<uint32_t, std::unique_ptr<ProcessCpuUsage>>* samplers = nullptr;
  return samplers;
}

}  // namespace

void GetCpuInfo(CpuVendor* vendor, std::string* brand) {
  const std::array<uint8_t, 48> bytes = platform::ReadCpuBrand();
  if (bytes[0] != 0) {
    const auto* text = reinterpret_cast<const char*>(bytes.data());
    *brand = std::string(text, std::find(text, text + bytes.size(), '\0'));
  }

  const platform::CpuidResult leaf0 = platform::Cpuid(0);
  const std::string id = VendorId(leaf0);
  // Leaf 0's EAX is the highest standard leaf; below 1 the answer is none whatever the vendor
  // string says.
  if (leaf0.eax < 1) *vendor = kCpuVendorNone;
  else if (id == "GenuineIntel") *vendor = kCpuVendorIntel;
  else if (id == "AuthenticAMD") *vendor = kCpuVendorAmd;
  else *vendor = kCpuVendorOther;
}

std::string GetOsVersion() {
  const platform::WindowsVersion v = platform::GetWindowsVersion();
  // Major 10, minor 0 and build 0xC0004A65 print as 10.0.19045, since the mask drops the flag bits
  // above bit 15.
  return fmt::format("{}.{}.{}", v.major, v.minor, v.build & 0xFFFFu);
}

std::string GetArchitecture() {
  switch (platform::NativeProcessorArchitecture()) {
    case platform::kProcessorArchitectureIntel: return "x86";
    case platform::kProcessorArchitectureArm: return "ARM";
    case platform::kProcessorArchitectureIa64: return "IA64";
    case platform::kProcessorArchitectureAmd64: return "x64";
    case platform::kProcessorArchitectureArm64: return "ARM64";
    default: return "Unknown";
  }
}

int32_t IsCpuVtSupported() {
  return VtSupport().Get([]() -> int32_t {
    const std::string id = VendorId(platform::Cpuid(0));
    // Shift then mask picks one feature bit: ECX 0x20 gives 1 here, and ECX 0x04 from the extended
    // leaf gives 1 on the next line.
    if (id == "GenuineIntel") return (platform::Cpuid(1).ecx >> 5) & 1;
    if (id == "AuthenticAMD") return (platform::Cpuid(0x80000001u).ecx >> 2) & 1;
    return -1;
  });
}

VirtualizationState IsVtEnabled() {
  // The hypervisor test runs first and may start wmic; a present hypervisor answers without asking
  // cpuid.
  if (IsHypervisorPresent() == kVtOn) return kVtOn;
  const int32_t supported = IsCpuVtSupported();
  if (supported == -1) return kVtUndetermined;
  if (supported == 1 && platform::IsProcessorFeaturePresent(platform::kPfVirtFirmwareEnabled))
    return kVtOn;
  return kVtOff;
}

VirtualizationState IsHypervisorPresent() { return Hypervisor().Get(QueryHypervisorPresent); }

VirtualizationState QueryHypervisorPresent() {
  const std::string out = RunCommandAndCapture(
      WmicPath(), {L"path", L"Win32_ComputerSystem", L"get", L"HypervisorPresent"});
  // Output holding both words answers 0, since FALSE is looked for first; empty output from a
  // failed start gives -1.
  if (out.find("FALSE") != std::string::npos) return kVtOff;
  if (out.find("TRUE") != std::string::npos) return kVtOn;
  return kVtUndetermined;
}

std::string GetBaseBoardManufacturer() {
  std::string text =
      RunCommandAndCapture(WmicPath(), {L"BaseBoard", L"get", L"Manufacturer"});
  // Output such as Manufacturer, blanks, CR LF, then Foo Bar becomes FooBar.
  for (const char* part : {"\r", "\n", " ", "Manufacturer"}) text = utils::RemoveAll(text, part);
  return text;
}

// Does nothing with either argument; the one-argument form forwards false.
void SetPrivilege(bool, std::wstring_view) {}

void SetPrivilege(std::wstring_view privilege) { SetPrivilege(false, privilege); }

double GetProcessCpuUsage(uint32_t pid) {
  if (pid == 0) return 0;
  auto*& samplers = Samplers();
  if (!samplers) samplers = new std::map<uint32_t, std::unique_ptr<ProcessCpuUsage>>();
  // A known pid answers at once from its sampler, and that answer can still be -1.
  if (auto it = samplers->find(pid); it != samplers->end()) return it->second->GetUsage();

  ProcessCpuUsage& sampler = *samplers->emplace(pid, std::make_unique<ProcessCpuUsage>(pid)).first->second;
  // A sampler knows a share from its second sample, 250 ms after the first.
  constexpr auto kPoll = std::chrono::milliseconds(100);
  constexpr auto kGiveUp = std::chrono::seconds(1);
  // With 100 ms polls, the first call for a pid takes about ten samples before giving up with -1.
  const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
  for (;;) {
    const int16_t share = sampler.GetUsage();
    if (share != -1) return share;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(kPoll);
  }
}

uint64_t GetProcessPrivateMemoryKb(const platform::ProcessHandle& process) {
  std::vector<platform::MemoryRegion> regions;
  // An invalid handle or a failed region query gives 0 rather than a partial sum.
  if (!process.valid() || !platform::QueryMemoryRegions(static_cast<uint32_t>(process.pid()), &regions))
    return 0;
  uint64_t bytes = 0;
  for (const auto& r : regions) {
    if (r.state != platform::kMemCommit) continue;
    // Image regions count only when read-write or copy-on-write; code and read-only image pages
    // are left out.
    const bool image_data = r.type == platform::kMemImage &&
                            (r.protect == platform::kPageReadWrite || r.protect == platform::kPageWriteCopy);
    if (r.type == platform::kMemPrivate || image_data) bytes += r.size;
  }
  // Rounded down to KiB: 1,536,100 bytes give 1500.
  return bytes >> 10;
}

}  // namespace probes

namespace param {

bool SetVtState(int32_t state) {
  return utils::RegWriteQwordSigned(utils::RegRoot::kLocalMachine,
                                    Environment::Instance().GetKeyPath(ComponentType::kOther),
                                    L"VtState", state);
}

}  // namespace param

namespace probes {

void ResetCpuProbesForTesting() {
  VtSupport().value.reset();
  Hypervisor().value.reset();
  delete Samplers();
  Samplers() = nullptr;
}

}  // namespace probes
