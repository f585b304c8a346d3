// Fuzz target: the install configuration as start-up reads it.  The first
// byte picks the source: even, the rest is the installer file whose
// trailer ReadInstallConfig reads (then parsed as InitInstallConfig
// parses it); odd, the rest up to its first NUL is the --from-source text.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "src/global_config.h"

namespace {
std::string g_installer_file;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_installer_file = fuzz::UseFreshPrefix() + "/installer.exe";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (2u << 20)) return 0;
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  if ((data[0] & 1) == 0) {
    if (!fuzz::WriteHostFile(g_installer_file, body, length)) return 0;
    static const char* const argv[] = {"PelorisInstaller.exe", nullptr};
    GlobalConfig config(1, argv);
    config.trailer_file = g_installer_file;
    config.InitInstallConfig();
  } else {
    const void* nul = std::memchr(body, 0, length);
    const std::string text(reinterpret_cast<const char*>(body),
                           nul ? static_cast<const uint8_t*>(nul) - body : length);
    const char* const argv[] = {"PelorisInstaller.exe", "--from-source", text.c_str(), nullptr};
    GlobalConfig config(3, argv);
    config.InitInstallConfig();
  }
  return 0;
}
