// wmic.exe: answers the management queries that the machine probes run, in
// the text form the Windows command prints, from the platform's machine
// facts (platform/processor.h, platform/hardware.h):
//
//   wmic path Win32_ComputerSystem get HypervisorPresent   (alias ComputerSystem)
//   wmic BaseBoard get Manufacturer                        (path Win32_BaseBoard)
//
// Words ignore case.  The answer is a table: a header line and a value line,
// each column as wide as its longer text plus two blanks, every line ended
// by "\r\r\n" as the Windows command writes it to a pipe, and one empty line
// after the table.  HypervisorPresent is TRUE or FALSE from cpuid's
// hypervisor bit; Manufacturer is the base board's maker (empty when the
// firmware table cannot be read).  Any other query prints "ERROR:" and
// "Description = Invalid query" on stderr and exits with 1.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/hardware.h"
#include "platform/processor.h"
#include "platform/text.h"

namespace {

constexpr const char kLineEnd[] = "\r\r\n";

std::optional<std::string> HypervisorPresent() {
  return (platform::Cpuid(1).ecx & (1u << 31)) ? "TRUE" : "FALSE";
}

std::optional<std::string> BoardManufacturer() {
  return platform::BaseBoardManufacturer().value_or("");
}

struct Query {
  const char* alias;  // "ComputerSystem"
  const char* klass;  // "Win32_ComputerSystem"
  const char* property;
  std::optional<std::string> (*answer)();
};

constexpr Query kQueries[] = {
    {"ComputerSystem", "Win32_ComputerSystem", "HypervisorPresent", HypervisorPresent},
    {"BaseBoard", "Win32_BaseBoard", "Manufacturer", BoardManufacturer},
};

bool Same(const std::string& a, const char* b) { return platform::EqualsIgnoreCase(a, b); }

const Query* Find(const std::vector<std::string>& args) {
  // [path <class> | <alias>] get <property>
  if (args.size() == 4 && Same(args[0], "path") && Same(args[2], "get")) {
    for (const auto& q : kQueries)
      if (Same(args[1], q.klass) && Same(args[3], q.property)) return &q;
  } else if (args.size() == 3 && Same(args[1], "get")) {
    for (const auto& q : kQueries)
      if (Same(args[0], q.alias) && Same(args[2], q.property)) return &q;
  }
  return nullptr;
}

std::string Padded(const std::string& text, size_t width) {
  return text + std::string(width - text.size(), ' ');
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const Query* query = Find(args);
  const std::optional<std::string> value = query ? query->answer() : std::nullopt;
  if (!value) {
    std::fputs("ERROR:\r\nDescription = Invalid query\r\n", stderr);
    return 1;
  }
  const std::string header = query->property;
  const size_t width = std::max(header.size(), value->size()) + 2;
  const std::string out =
      Padded(header, width) + kLineEnd + Padded(*value, width) + kLineEnd + kLineEnd;
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
