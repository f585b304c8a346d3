#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fuzz {

const std::string& UseFreshPrefix() {
  static const std::string prefix = [] {
    char folder[] = "/tmp/peloris-fuzz-XXXXXX";
    if (!mkdtemp(folder)) {
      std::perror("mkdtemp");
      std::abort();
    }
    setenv("PELORIS_PREFIX", folder, 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(UseFreshPrefix(), ec);
    });
    return std::string(folder);
  }();
  return prefix;
}

bool WriteHostFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

}  // namespace fuzz
