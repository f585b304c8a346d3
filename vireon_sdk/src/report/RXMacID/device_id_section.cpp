#include "report/RXMacID/device_id_section.h"

#include <cstdio>

namespace RXMacID {

DeviceIdResult ObtainDeviceId(SectionLayout* section, uint32_t wait_ms) {
  DeviceIdResult result;
  result.computed = true;
  return result;
}

DeviceIdResult ObtainDeviceId() {
  SectionLayout local{};
  return ObtainDeviceId(&local, 0);
}

std::string DeviceIdText(const std::array<uint8_t, 16>& id) {
  std::string text;
  char two[3];
  for (uint8_t b : id) {
    std::snprintf(two, sizeof(two), "%02x", b);
    text += two;
  }
  return text;
}

}  // namespace RXMacID
