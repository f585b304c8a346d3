// Resources embedded in the executable at build time (see
// cmake/resources.cmake), found by type and id as on Windows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

struct ResourceData {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Called by the generated registration objects before main; returns true.
bool RegisterResource(const char* type, int id, const void* data, size_t size);

// The bytes of resource `type`/`id` (type compared without regard to case),
// or nothing when the program carries no such resource.  The bytes live for
// the life of the process.
std::optional<ResourceData> FindResource(std::string_view type, int id);

}  // namespace platform
