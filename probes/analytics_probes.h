// Two machine facts of the analytics parameters, each measured by a probe on
// a thread of its own and kept in the registry (REG_QWORD under the product
// key in HKEY_LOCAL_MACHINE):
//   "SecuritySoftwareType"  which of five known security products are
//       installed: the sum of their weights (units, tens, ... one decimal
//       digit each), 0 when none is found or the query fails.  Probed only in
//       the store client's process.
//   "VDIImageDiscType"      1 when the Android image's version folder lies on
//       a solid-state disk's drive letter, else 0.  Probed in every process.
// The getters never wait for a probe: they answer what the registry holds
// (often an earlier run's result), 0 while nothing is there, and cache a
// value once they have read one.  Each probe thread starts at most once per
// process and is never waited for.  Nothing here logs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace probes {

int32_t GetSecuritySoftwareType();
int32_t GetVdiImageDiscType();

// The display names of the antivirus products the security centre lists.
// This machine has no security centre: the query fails and answers no names.
std::vector<std::wstring> QueryAntiVirusProducts();

// The probes themselves (their result is the registry value).
void ProbeSecuritySoftwareType();
void ProbeVdiImageDiscType();

// The sum of the weights of the products named in `display_names`: each
// name counts for the first table entry it contains (case-sensitive), each
// weight at most once.
int64_t SecuritySoftwareWeights(const std::vector<std::wstring>& display_names);

// Tests only: the query ProbeSecuritySoftwareType asks (null: the real one),
// and a reset of the cached values and once-only starts.  Not thread-safe.
void SetAntiVirusQueryForTesting(std::vector<std::wstring> (*query)());
void ResetAnalyticsProbesForTesting();

}  // namespace probes
