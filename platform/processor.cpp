/*
 * Answers CPUID queries and reports processor features and the machine architecture in Windows
 * terms. On x86 with no sysroot set, Cpuid runs the real instruction. Otherwise it rebuilds a few
 * registers from the first processor block of /proc/cpuinfo read through SysPath: the vendor, the
 * highest level, some feature bits and the brand string. Every call rereads cpuinfo; nothing is
 * cached, so a changed file is seen at once.
 */
#include "platform/processor.h"

#include <sys/utsname.h>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define PELORIS_HAVE_CPUID 1
#else
#define PELORIS_HAVE_CPUID 0
#endif

#include "platform/settings.h"

namespace platform {
namespace {

// The extended range is reported only up to kExtendedBase + 4, the last brand-string function.
constexpr uint32_t kExtendedBase = 0x80000000u;

// The first processor block of a /proc/cpuinfo file: "key<tabs>: value".
struct CpuInfo {
  std::map<std::string, std::string> fields;
  std::set<std::string> flags;

  std::string Get(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  }
};

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t b = text.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(blanks) - b + 1);
}

// Only the first block is read. Blank lines before any field are skipped, and the first blank line
// after one ends the read. Lines without a colon are ignored, and emplace keeps the first value of
// a repeated key. A missing file gives empty fields and flags.
CpuInfo ReadCpuInfo() {
  CpuInfo info;
  std::ifstream in(SysPath("/proc/cpuinfo"));
  std::string line;
  bool seen_field = false;
  while (std::getline(in, line)) {
    if (Trim(line).empty()) {
      if (seen_field) break;  // end of the first processor's block
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    seen_field = true;
    const std::string key = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    info.fields.emplace(key, value);
    if (key == "flags" || key == "vmx flags") {
      // "vmx flags" (newer kernels) lists the VMX features, ept among them.
      std::istringstream words(value);
      for (std::string w; words >> w;) info.flags.insert(w);
    }
  }
  return info;
}

// Only one to nine digits are accepted, so stoul cannot throw and the value fits in 32 bits.
// Anything else gives 0, which leaves only function 0 answered.
uint32_t ParseLevel(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return static_cast<uint32_t>(std::stoul(text));
}

// Four characters of `text` from `offset` as a little-endian register.
uint32_t Word(const std::string& text, size_t offset) {
  // Bytes past the end of `text` stay zero. For example, "ab" at offset 0 gives the bytes 'a',
  // 'b', 0, 0.
  uint8_t bytes[4] = {};
  for (size_t i = 0; i < 4 && offset + i < text.size(); ++i)
    bytes[i] = static_cast<uint8_t>(text[offset + i]);
  uint32_t w;
  std::memcpy(&w, bytes, 4);
  return w;
}

uint32_t Bit(bool on, int bit) { return on ? (1u << bit) : 0u; }

CpuidResult CpuidFromCpuInfo(uint32_t function) {
  const CpuInfo info = ReadCpuInfo();
  const std::string vendor = info.Get("vendor_id");
  const std::string brand = info.Get("model name");
  const uint32_t max_standard = ParseLevel(info.Get("cpuid level"));
  // With neither a vendor nor a brand, every extended function returns zeros.
  const uint32_t max_extended = (!vendor.empty() || !brand.empty()) ? kExtendedBase + 4 : 0;
  auto has = [&info](const char* flag) { return info.flags.count(flag) != 0; };

  CpuidResult r;
  if (function < kExtendedBase) {
    // A function above the parsed level gets all-zero registers. With no "cpuid level", function 0
    // still answers with eax 0.
    if (function > max_standard) return r;
    if (function == 0) {
      r.eax = max_standard;
      // The vendor text is split across ebx, edx and ecx in that order, not ebx, ecx, edx.
      r.ebx = Word(vendor, 0);
      r.edx = Word(vendor, 4);
      r.ecx = Word(vendor, 8);
    } else if (function == 1) {
      r.ecx = Bit(has("vmx"), 5) | Bit(has("movbe"), 22) | Bit(has("aes"), 25) |
              Bit(has("avx"), 28) | Bit(has("hypervisor"), 31);
    } else if (function == 7) {
      r.ebx = Bit(has("avx2"), 5);
    }
    return r;
  }
  if (function > max_extended) return r;
  if (function == kExtendedBase) {
    r.eax = max_extended;
  } else if (function == kExtendedBase + 1) {
    r.ecx = Bit(has("svm"), 2);
  } else if (function >= kExtendedBase + 2) {
    // 47 brand bytes at most: the 48th stays NUL, as the instruction's text ends.
    const size_t offset = 16 * (function - kExtendedBase - 2);
    const std::string text = brand.substr(0, std::min<size_t>(brand.size(), 47));
    r.eax = Word(text, offset);
    r.ebx = Word(text, offset + 4);
    r.ecx = Word(text, offset + 8);
    r.edx = Word(text, offset + 12);
  }
  return r;
}

}  // namespace

CpuidResult Cpuid(uint32_t function) {
#if PELORIS_HAVE_CPUID
  // A set sysroot makes the answers come from its cpuinfo, even on x86.
  if (SysrootDir().empty()) {
    CpuidResult r;
    // __get_cpuid_count checks the highest function of the range first and
    // reads nothing above it.
    if (__get_cpuid_count(function, 0, &r.eax, &r.ebx, &r.ecx, &r.edx) == 0) return {};
    return r;
  }
#endif
  return CpuidFromCpuInfo(function);
}

bool IsProcessorFeaturePresent(uint32_t feature) {
  // Each call reads cpuinfo afresh. Features other than the two cases below are always reported
  // absent.
  auto any_flag = [](std::initializer_list<const char*> names) {
    const CpuInfo info = ReadCpuInfo();
    for (const char* name : names)
      if (info.flags.count(name) != 0) return true;
    return false;
  };
  switch (feature) {
    case kPfVirtFirmwareEnabled:
      return any_flag({"vmx", "svm"});
    case kPfSecondLevelAddressTranslation:
      return any_flag({"ept", "npt"});
    default:
      return false;
  }
}

uint16_t NativeProcessorArchitecture() {
  struct utsname u{};
  if (uname(&u) != 0) return kProcessorArchitectureUnknown;
  const std::string m = u.machine;
  if (m == "x86_64" || m == "amd64") return kProcessorArchitectureAmd64;
  // Accepts i386 through i686 by checking the digit in the second place.
  if (m.size() == 4 && m[0] == 'i' && m[1] >= '3' && m[1] <= '6' && m.substr(2) == "86")
    return kProcessorArchitectureIntel;
  if (m == "aarch64" || m == "arm64") return kProcessorArchitectureArm64;
  // Must come after the arm64 test, since "arm64" also starts with "arm".
  if (m.compare(0, 3, "arm") == 0) return kProcessorArchitectureArm;
  if (m == "ia64") return kProcessorArchitectureIa64;
  return kProcessorArchitectureUnknown;
}

}  // namespace platform
