// One large download through each HTTP stack, against the curl program in the
// same run: wall time, throughput, time relative to curl, and the peak
// resident memory of the process that downloads (goal: under 32 MiB).
//
//   bench_http_download URL [TARGET [SIZE_MIB]]
//
// Each download runs in a child process, so its peak memory is its own
// (wait4's ru_maxrss).  TARGET is a Windows path for the program's stacks
// (default D:\null, which bench/http_download.sh maps to /dev/null, so the
// disk does not weigh in); curl writes to /dev/null.  The prefix is
// PELORIS_PREFIX as everywhere.  SIZE_MIB (default 1024) is the file's size,
// for the throughput column.
//
// Internal use: bench_http_download --child STACK URL TARGET
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "platform/text.h"

extern char** environ;

namespace {

struct Result {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;
};

Result RunChild(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Result r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return r;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

int Child(const std::string& stack, const std::string& url, const std::string& target) {
  const std::wstring path = platform::Utf8ToWide(target);
  HttpResponse r = stack == "libcurl" ? CurlDownloadFile(url, path)
                                      : WinHttpDownloadFile(url, path, nullptr);
  if (r.status_code != 200 || r.error_code != 0) {
    std::fprintf(stderr, "%s: status %d, error %d\n", stack.c_str(), r.status_code, r.error_code);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3], argv[4]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_http_download URL [TARGET]\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string target = argc > 2 ? argv[2] : "D:\\null";
  const double size_mib = argc > 3 ? std::atof(argv[3]) : 1024.0;
  const std::string self = "/proc/self/exe";
  char exe[4096];
  const ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
  const std::string me = n > 0 ? std::string(exe, static_cast<size_t>(n)) : argv[0];

  struct Row {
    const char* name;
    Result result;
  };
  std::vector<Row> rows;
  rows.push_back({"curl (program)", RunChild({"curl", "-s", "-f", "-o", "/dev/null", url})});
  rows.push_back({"libcurl stack", RunChild({me, "--child", "libcurl", url, target})});
  rows.push_back({"WinHTTP stand-in", RunChild({me, "--child", "winhttp", url, target})});

  const double base = rows[0].result.seconds;
  std::printf("%-18s %9s %10s %9s %12s\n", "download", "seconds", "MiB/s", "vs curl", "peak MiB");
  bool all_ok = true;
  for (const Row& row : rows) {
    if (!row.result.ok) {
      std::printf("%-18s failed\n", row.name);
      all_ok = false;
      continue;
    }
    std::printf("%-18s %9.2f %10.0f %8.2fx %12.1f\n", row.name, row.result.seconds,
                size_mib / row.result.seconds, row.result.seconds / base, row.result.peak_mib);
  }
  for (size_t i = 1; i < rows.size(); ++i)
    if (rows[i].result.ok)
      std::printf("%s peak memory %s the 32 MiB goal\n", rows[i].name,
                  rows[i].result.peak_mib < 32.0 ? "meets" : "MISSES");
  return all_ok ? 0 : 1;
}
