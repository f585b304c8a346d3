/*
 * Keeps two registry-backed machine facts for the analytics parameters: the summed weight of the
 * security products the antivirus query names, and whether the image version folder sits on a
 * solid-state drive letter. Each getter goes through a ProbedValue. A ProbedValue returns its
 * cached value when it has one; otherwise it starts its detached probe thread at most once and
 * reads whatever an earlier probe wrote. Probes write through WriteResult and never touch the
 * cache.
 */
#include "probes/analytics_probes.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "common/environment.h"
#include "common/process_utils.h"
#include "probes/drive_probes.h"
#include "probes/graphic_info.h"

namespace probes {
namespace {

constexpr wchar_t kSecuritySoftwareValue[] = L"SecuritySoftwareType";
constexpr wchar_t kVdiImageDiscValue[] = L"VDIImageDiscType";
constexpr wchar_t kStoreExeName[] = L"PelorisStore";

// Lookup order of the security products; the first entry a display name
// contains decides for that name.
const std::vector<std::pair<std::wstring, int32_t>>& SecuritySoftwareWeightsTable() {
  // Allocated once and never deleted, so the table stays usable during process exit. The weights
  // are powers of ten, so each product owns one decimal digit of the sum.
  static const auto* table = new std::vector<std::pair<std::wstring, int32_t>>{
      {L"机盾卫士", 1}, {L"360", 10}, {L"金山", 100}, {L"瑞星", 1000}, {L"火绒", 10000},
  };
  return *table;
}

std::vector<std::wstring> (*g_antivirus_query)() = nullptr;

// One registry-backed fact: a cached value (-1 until read) and the
// once-per-process start of its probe thread.
struct ProbedValue {
  const wchar_t* value_name;
  void (*probe)();
  std::atomic<int32_t> cached{-1};
  // Held by pointer because a std::once_flag cannot be reassigned; Reset starts over by replacing
  // it.
  std::unique_ptr<std::once_flag> started = std::make_unique<std::once_flag>();

  void StartProbeOnce() {
    // The exception is caught inside the callable, so call_once counts the attempt as done and a
    // failed thread start is not retried in this process.
    std::call_once(*started, [this] {
      try {
        std::thread(probe).detach();
      } catch (const std::system_error&) {
        // No thread: the value stays what an earlier probe left.
      }
    });
  }

  int32_t Get(bool start_probe) {
    const int32_t cached_value = cached.load();
    if (cached_value != -1) return cached_value;
    // The probe is started before the read, so this call answers with the registry's earlier
    // result. Once a value is cached, later probe results are not read again by this process.
    if (start_probe) StartProbeOnce();
    const std::wstring key = Environment::Instance().GetKeyPath(ComponentType::kOther);
    const std::optional<uint64_t> stored =
        utils::RegReadQword(utils::RegRoot::kLocalMachine, key, value_name);
    // A missing value is not cached, so the next call reads the registry again.
    if (!stored) return 0;
    const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(*stored));
    cached.store(value);
    return value;
  }

  void Reset() {
    cached.store(-1);
    started = std::make_unique<std::once_flag>();
  }
};

ProbedValue& SecurityValue() {
  static auto* value = new ProbedValue{kSecuritySoftwareValue, &ProbeSecuritySoftwareType};
  return *value;
}

ProbedValue& VdiValue() {
  static auto* value = new ProbedValue{kVdiImageDiscValue, &ProbeVdiImageDiscType};
  return *value;
}

void WriteResult(const wchar_t* value_name, int64_t result) {
  const std::wstring key = Environment::Instance().GetKeyPath(ComponentType::kOther);
  utils::RegWriteQword(utils::RegRoot::kLocalMachine, key, value_name,
                       static_cast<uint64_t>(result));
}

wchar_t LowerAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; }

// The drive letter of a Windows-form path's root ("d:\..."), or 0 when the
// path does not start with one (a \\?\ or UNC path, a relative path).
wchar_t RootDriveLetter(const std::wstring& path) {
  if (path.size() < 2 || path[1] != L':') return 0;
  const wchar_t c = LowerAscii(path[0]);
  return (c >= L'a' && c <= L'z') ? c : 0;
}

}  // namespace

int64_t SecuritySoftwareWeights(const std::vector<std::wstring>& display_names) {
  int64_t sum = 0;
  std::set<int32_t> counted;
  for (const std::wstring& name : display_names) {
    for (const auto& [product, weight] : SecuritySoftwareWeightsTable()) {
      if (name.find(product) == std::wstring::npos) continue;
      // A name containing two table entries counts only the earlier one. Two names matching the
      // same entry add its weight once: the set remembers weights already summed.
      if (weight != 0 && counted.insert(weight).second) sum += weight;
      break;
    }
  }
  return sum;
}

std::vector<std::wstring> QueryAntiVirusProducts() {
  if (g_antivirus_query != nullptr) return g_antivirus_query();
  return {};
}

void ProbeSecuritySoftwareType() {
  WriteResult(kSecuritySoftwareValue, SecuritySoftwareWeights(QueryAntiVirusProducts()));
}

void ProbeVdiImageDiscType() {
  FixedDriveMap drives;
  drives.FindSsdDrive(/*require_local_ntfs=*/false);
  int64_t result = 0;
  if (!drives.ssd_letters.empty()) {
    const wchar_t root =
        RootDriveLetter(Environment::Instance().GetVersionDir(ComponentType::kImage));
    for (DriveLetter letter : drives.ssd_letters) {
      // The comparison is in lower case. A version folder D:\img with D among the solid-state
      // letters gives 1, while a UNC folder gives root 0 and so 0.
      if (root != 0 && LowerAscii(static_cast<wchar_t>(letter)) == root) {
        result = 1;
        break;
      }
    }
  }
  WriteResult(kVdiImageDiscValue, result);
}

int32_t GetSecuritySoftwareType() {
  // Only a process whose executable name contains the store name starts the security probe; any
  // other process only reads what that process left.
  const bool in_store_client =
      ContainsNoCaseW(utils::GetExeName(), kStoreExeName);
  return SecurityValue().Get(in_store_client);
}

int32_t GetVdiImageDiscType() { return VdiValue().Get(/*start_probe=*/true); }

void SetAntiVirusQueryForTesting(std::vector<std::wstring> (*query)()) {
  g_antivirus_query = query;
}

void ResetAnalyticsProbesForTesting() {
  SecurityValue().Reset();
  VdiValue().Reset();
}

}  // namespace probes
