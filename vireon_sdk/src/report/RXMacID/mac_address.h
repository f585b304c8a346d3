// The adapter address part of the device id.
//
// The address is that of the best-ranked network adapter: adapters are
// taken in the system's order; the first with a non-zero address is chosen,
// and a later Ethernet (type 6) or wireless (type 23) adapter replaces the
// chosen one only when its rank is strictly lower.  Ranks come from what
// Windows keeps under the adapter's Connection key:
//   0  MediaSubType 1 and a PnpInstanceID beginning with "PCI" (case-sensitive)
//   1  MediaSubType 2
//   2  MediaSubType 1 otherwise
//   3  anything else, or a value that cannot be read
// The adapter list is read into a fixed buffer of 11264 bytes, 640 bytes per
// adapter: a machine with more adapters than fit yields none.  When no
// adapter gives an address, six bytes derived from the machine id stand in
// (the first six bytes of the MD5 of /etc/machine-id), and when even that is
// missing the fixed address 1A-2B-3C-4D-5E-6F.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_identity.h"

namespace RXMacID {

using MacAddress = std::array<uint8_t, 6>;

constexpr MacAddress kFixedMac = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};
constexpr size_t kAdapterListBytes = 11264;
constexpr size_t kAdapterInfoBytes = 640;

int RankAdapter(const std::optional<uint32_t>& media_subtype,
                const std::optional<std::string>& pnp_instance_id);

// The adapter-list choice above; all zero when no adapter has an address.
MacAddress ChooseAdapter(const std::vector<platform::NetAdapter>& adapters);

// Where the identity facts come from.  Tests replace entries to describe
// other machines; the defaults read this machine.
struct IdentitySources {
  std::vector<platform::NetAdapter> (*adapters)() = platform::EnumNetAdapters;
  std::string (*machine_id)() = platform::ReadMachineId;
  std::array<uint8_t, 48> (*cpu_brand)() = platform::ReadCpuBrand;
};
IdentitySources& Sources();

// The adapter-list source: true when the chosen address is not all zero.
bool GetAdaptersMacs(MacAddress& mac);
// The address from the adapter list, else the machine-id stand-in, else the
// fixed address.  Always true.
bool GetMacAddress(MacAddress& mac);
// The stand-in for a machine without a readable adapter address.
MacAddress FallbackMac(const std::string& machine_id);

}  // namespace RXMacID
