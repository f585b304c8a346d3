/*
 * Picks the six adapter-address bytes of the device id. ChooseAdapter ranks the adapters that
 * Sources() reports. GetMacAddress falls back to the first bytes of the MD5 of the machine id, or
 * to the fixed address, so it always yields an address. Sources() is the one shared state, and
 * tests replace its entries.
 */
#include "report/RXMacID/mac_address.h"

#include <algorithm>

#include "common/utils.h"

namespace RXMacID {
namespace {

bool AllZero(const MacAddress& mac) {
  return std::all_of(mac.begin(), mac.end(), [](uint8_t b) { return b == 0; });
}

MacAddress FirstSix(const std::vector<uint8_t>& address) {
  MacAddress mac{};
  std::copy_n(address.begin(), std::min(address.size(), mac.size()), mac.begin());
  return mac;
}

}  // namespace

IdentitySources& Sources() {
  // Allocated once and never freed, so it stays usable even while other statics are being
  // destroyed.
  static IdentitySources* sources = new IdentitySources();
  return *sources;
}

int RankAdapter(const std::optional<uint32_t>& media_subtype,
                const std::optional<std::string>& pnp_instance_id) {
  if (!media_subtype || !pnp_instance_id) return 3;
  if (*media_subtype == 1) return pnp_instance_id->compare(0, 3, "PCI") == 0 ? 0 : 2;
  if (*media_subtype == 2) return 1;
  return 3;
}

MacAddress ChooseAdapter(const std::vector<platform::NetAdapter>& adapters) {
  MacAddress chosen{};
  int chosen_rank = 3;
  // At 640 bytes each in 11264, 17 adapters fit (10880 bytes) and 18 do not (11520), so 18 or more
  // adapters give an all-zero result.
  if (adapters.size() * kAdapterInfoBytes > kAdapterListBytes) return chosen;
  for (const auto& adapter : adapters) {
    const MacAddress mac = FirstSix(adapter.address);
    const int rank = RankAdapter(adapter.media_subtype, adapter.pnp_instance_id);
    // While the chosen address is still all zero, every adapter replaces it whatever its type or
    // rank. Only after that do the type and a strictly lower rank decide.
    if (AllZero(chosen)) {
      chosen = mac;
      chosen_rank = rank;
    } else if ((adapter.type == platform::kAdapterTypeEthernet ||
                adapter.type == platform::kAdapterTypeWireless) &&
               rank < chosen_rank) {
      chosen = mac;
      chosen_rank = rank;
    }
  }
  return chosen;
}

bool GetAdaptersMacs(MacAddress& mac) {
  mac = ChooseAdapter(Sources().adapters());
  return !AllZero(mac);
}

MacAddress FallbackMac(const std::string& machine_id) {
  if (machine_id.empty()) return kFixedMac;
  Md5 md5;
  md5.Update(machine_id.data(), static_cast<uint32_t>(machine_id.size()));
  uint8_t digest[16];
  md5.Final(digest);
  MacAddress mac{};
  std::copy_n(digest, mac.size(), mac.begin());
  return mac;
}

bool GetMacAddress(MacAddress& mac) {
  if (GetAdaptersMacs(mac)) return true;
  mac = FallbackMac(Sources().machine_id());
  return true;
}

}  // namespace RXMacID
