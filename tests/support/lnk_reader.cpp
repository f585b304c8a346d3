/*
 * Runs lnkinfo on a .lnk file and splits each output line that holds a colon into a key and a
 * value; a nonzero exit fails the current test and yields nothing.
 */
#include "support/lnk_reader.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/child_process.h"

namespace testing_support {

std::optional<std::map<std::string, std::string>> ReadLnk(const std::string& host_path) {
  const ChildResult result = RunChild("/usr/bin/lnkinfo", {host_path}, {}, std::chrono::seconds(20));
  if (result.exit_code != 0) {
    ADD_FAILURE() << "lnkinfo (liblnk-utils, see scripts/bootstrap) failed on " << host_path << ":\n"
                  << result.output;
    return std::nullopt;
  }
  std::map<std::string, std::string> fields;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first colon, so a value that contains colons stays whole: "  Local path :
    // C:\x" gives the key "Local path" and the value "C:\x".
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto trim = [](std::string s) {
      const size_t a = s.find_first_not_of(" \t");
      if (a == std::string::npos) return std::string();
      return s.substr(a, s.find_last_not_of(" \t") - a + 1);
    };
    const std::string key = trim(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    // emplace keeps the first of any duplicate keys.
    if (!key.empty()) fields.emplace(key, value);
  }
  return fields;
}

}  // namespace testing_support
