// dlkit URL TARGET [--slices N] [--min-slice BYTES] [--piece-bytes BYTES]
//                  [--low-speed-time S] [--retries N] [--progress] [--no-digest]
//
// Downloads URL to TARGET (a host path) with the download kit and exits with
// the kit's result (0 success, 12 stopped, else the failure's code).  SIGINT
// and SIGTERM stop the download (result 12).  With --progress every report
// is printed as "progress <downloaded> <total>".  The last line is always
// "result <code> peak_rss_kib <kib>"; a download that succeeded prints
// "md5 <digest>" (the kit's, taken as the file landed) before it, unless
// --no-digest asked the kit to fetch the file only.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/download_kit.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

int Usage() {
  std::fprintf(stderr,
               "usage: dlkit URL TARGET [--slices N] [--min-slice BYTES] [--piece-bytes BYTES] [--low-speed-time S]"
               " [--retries N] [--progress] [--no-digest]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  platform::DownloadOptions options;
  bool progress = false;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* value = nullptr;
    if (arg == "--progress") {
      progress = true;
    } else if (arg == "--no-digest") {
      options.digest = false;
    } else if (arg == "--slices" && (value = next())) {
      options.slices = std::atoi(value);
    } else if (arg == "--min-slice" && (value = next())) {
      options.min_slice_bytes = std::strtoull(value, nullptr, 10);
    } else if (arg == "--piece-bytes" && (value = next())) {
      options.piece_bytes = std::strtoull(value, nullptr, 10);
    } else if (arg == "--low-speed-time" && (value = next())) {
      options.low_speed_seconds = std::atol(value);
    } else if (arg == "--retries" && (value = next())) {
      options.max_slice_retries = std::atoi(value);
    } else {
      return Usage();
    }
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  platform::DownloadKit kit;
  kit.SetOptions(options);
  auto future = kit.Start(
      argv[1], argv[2], nullptr,
      [progress](uint64_t total, uint64_t done) {
        if (progress) std::printf("progress %llu %llu\n", (unsigned long long)done,
                                  (unsigned long long)total);
        std::fflush(stdout);
      },
      nullptr);
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (g_stop.load()) kit.Stop();
  }
  int result = future.get();
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  if (result == platform::kDownloadOk && options.digest) std::printf("md5 %s\n", kit.digest().c_str());
  std::printf("result %d peak_rss_kib %ld\n", result, usage.ru_maxrss);
  return result;
}
