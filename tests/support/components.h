// Components of an update info for tests that hand them to the engine or
// the install stage directly.
#pragma once
#include <string>
#include <utility>

#include "src/update/update_info.h"

namespace testing_support {

inline data::Component MakeComponent(std::string name, int32_t type, std::string md5 = "",
                                     std::string url = "") {
  data::Component c;
  c.name = std::move(name);
  c.type = static_cast<ComponentType>(type);
  c.md5 = std::move(md5);
  c.url = std::move(url);
  return c;
}

}  // namespace testing_support
