/*
 * Gives each fuzz process its own temporary folder, exported as PELORIS_PREFIX and made on the
 * first call, so nothing a target writes reaches the host. It also writes inputs to host files.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fuzz {
namespace {
// Outlives every static object: the folder is removed after they are gone.
char g_prefix[] = "/tmp/peloris-fuzz-XXXXXX";
}  // namespace

const std::string& UseFreshPrefix() {
  // The lambda runs once per process. The string is never freed, so the returned reference stays
  // valid after static destructors run.
  static const std::string* prefix = [] {
    if (!mkdtemp(g_prefix)) {
      std::perror("mkdtemp");
      std::abort();
    }
    setenv("PELORIS_PREFIX", g_prefix, 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_prefix, ec);
    });
    return new std::string(g_prefix);
  }();
  return *prefix;
}

bool WriteHostFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  // An empty input skips fwrite and counts as written. A failed fclose still makes the whole call
  // fail.
  const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

}  // namespace fuzz
