// Reads a shell-link (.lnk) file back with lnkinfo (Debian's liblnk-utils),
// a reader that shares no code with ours.
#pragma once
#include <map>
#include <optional>
#include <string>

namespace testing_support {

// lnkinfo's "Key : value" lines of the file ("Local path", "Command line
// arguments", "Description", "Icon location", "File size", ...); nothing
// when lnkinfo cannot read it (the test has failed then).
std::optional<std::map<std::string, std::string>> ReadLnk(const std::string& host_path);

}  // namespace testing_support
