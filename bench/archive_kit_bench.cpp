// Extraction speed of the archive kit against 7zz on the same archive.
//
//   bench_archive_kit [work folder] [size in MiB]
//
// Makes (once, then reuses) a 7z archive of about 1 GiB with 7zz's default
// settings: half the files incompressible (like the packed images a
// component carries), half compressible text-like data.  Then extracts it
// alternately with the kit (loaded from the built 7za.dll) and with
// `7zz x`, three rounds each, and prints the best time of each and the
// ratio kit / 7zz.  The goal is a ratio of at most 1.1.  For scale it also
// times `7zz x -mmt1`: 7zz decodes an LZMA2 stream made in blocks on several
// threads, while the kit decodes (through libarchive) on one.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/kits/archive/archive_kit.h"
#include "platform/module.h"

namespace fs = std::filesystem;

namespace {

int Run(const std::vector<std::string>& args, const std::string& cwd) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void MakeSource(const std::string& dir, size_t total_mib) {
  fs::create_directories(dir);
  std::mt19937_64 rng(42);
  const size_t file_mib = 16;
  std::vector<char> buf(file_mib << 20);
  const char* words[] = {"install ", "component ", "peloris ", "archive ", "setup ", "\n",
                         "0123456789 ", "resources/icon ", "version 1.0.1.0 ", "data "};
  for (size_t i = 0; i * file_mib < total_mib; ++i) {
    if (i % 2 == 0) {
      for (size_t j = 0; j + 8 <= buf.size(); j += 8) {
        uint64_t v = rng();
        std::memcpy(&buf[j], &v, 8);
      }
    } else {
      size_t j = 0;
      while (j < buf.size()) {
        const char* w = words[rng() % 10];
        for (; *w && j < buf.size(); ++w) buf[j++] = *w;
      }
    }
    std::string sub = dir + "/part" + std::to_string(i % 4);
    fs::create_directories(sub);
    std::ofstream(sub + "/file" + std::to_string(i) + ".bin", std::ios::binary)
        .write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/tmp/peloris-bench-archive";
  const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  const std::string sevenzip = "/usr/bin/7zz";
  if (access(sevenzip.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "7zz is not installed\n");
    return 1;
  }
  const std::string archive = work + "/bench-" + std::to_string(mib) + ".7z";
  if (!fs::exists(archive)) {
    std::printf("making %zu MiB of files and %s ...\n", mib, archive.c_str());
    std::fflush(stdout);
    MakeSource(work + "/src", mib);
    if (Run({sevenzip, "a", archive + ".part", "."}, work + "/src") != 0) return 1;
    fs::rename(archive + ".part", archive);
    fs::remove_all(work + "/src");
  }

  uint32_t error = 0;
  platform::ModuleHandle kit = platform::LoadModule(PELORIS_ARCHIVE_KIT_FILE, &error);
  auto extract = reinterpret_cast<int (*)(const char*, const char*, char*, size_t)>(
      platform::GetModuleSymbol(kit, "akit_extract_7z"));
  if (extract == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", PELORIS_ARCHIVE_KIT_FILE);
    return 1;
  }

  double best_kit = 1e30, best_7zz = 1e30, best_7zz_mt1 = 1e30;
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(work + "/out");
    auto start = std::chrono::steady_clock::now();
    char message[512];
    if (extract(archive.c_str(), (work + "/out").c_str(), message, sizeof message) != AKIT_OK) {
      std::fprintf(stderr, "kit: %s\n", message);
      return 1;
    }
    best_kit = std::min(best_kit, Seconds(start));
    fs::remove_all(work + "/out");
    start = std::chrono::steady_clock::now();
    if (Run({sevenzip, "x", "-y", "-o" + work + "/out", archive}, work) != 0) return 1;
    best_7zz = std::min(best_7zz, Seconds(start));
    fs::remove_all(work + "/out");
    start = std::chrono::steady_clock::now();
    if (Run({sevenzip, "x", "-mmt1", "-y", "-o" + work + "/out", archive}, work) != 0) return 1;
    best_7zz_mt1 = std::min(best_7zz_mt1, Seconds(start));
  }
  fs::remove_all(work + "/out");
  std::printf("archive %s (%.0f MiB packed)\n", archive.c_str(),
              static_cast<double>(fs::file_size(archive)) / (1 << 20));
  std::printf("kit             %.3f s\n7zz x           %.3f s\n7zz x -mmt1     %.3f s\n", best_kit,
              best_7zz, best_7zz_mt1);
  std::printf("ratio kit/7zz       %.2f (goal <= 1.10)\n", best_kit / best_7zz);
  std::printf("ratio kit/7zz -mmt1 %.2f\n", best_kit / best_7zz_mt1);
  return 0;
}
