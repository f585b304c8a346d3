/*
 * Keeps one process-wide table of embedded resources: registration objects add to it before main,
 * FindResource searches it by type and id, and one mutex guards every access.
 */
#include "platform/resources.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/text.h"

namespace platform {
namespace {

struct Entry {
  std::string type;
  int id;
  ResourceData bytes;
};

// Function-local so registration order across objects does not matter.
std::vector<Entry>& Table() {
  // Allocated once and never freed, so it outlives static destruction.
  static auto* table = new std::vector<Entry>();
  return *table;
}

std::mutex& TableMutex() {
  static auto* m = new std::mutex();
  return *m;
}

}  // namespace

bool RegisterResource(const char* type, int id, const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(TableMutex());
  Table().push_back({type, id, {static_cast<const uint8_t*>(data), size}});
  return true;
}

std::optional<ResourceData> FindResource(std::string_view type, int id) {
  std::lock_guard<std::mutex> lock(TableMutex());
  for (const auto& e : Table()) {
    // A type and id registered twice answer with the first registration; the id must match
    // exactly.
    if (e.id == id && EqualsIgnoreCase(std::string_view(e.type), type)) return e.bytes;
  }
  return std::nullopt;
}

}  // namespace platform
