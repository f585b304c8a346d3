// PelorisStore.exe, the store client stand-in.
//
// Each start appends one JSON line to the record file:
//   {"argv":["PelorisStore.exe","--from","..."],"cwd":"/...","pid":1234,"uid":1000,
//    "fds":{"0":"/dev/null","1":"/dev/null","2":"/dev/null"}}
// "fds" names every descriptor open at the start and what it leads to.
// The record file is $PELORIS_STORE_RECORD when set, else
// "PelorisStore.record.jsonl" beside the executable.  The process then stays
// alive for $PELORIS_STORE_LINGER_MS milliseconds (default 0, at most ten
// minutes) so that tests can find it running, and exits with 0; SIGTERM ends
// it early.  Exit code 1 when the record cannot be written.
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string RecordPath() {
  if (const char* path = std::getenv("PELORIS_STORE_RECORD"); path && *path) return path;
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = ".";
  if (n > 0) {
    dir.assign(exe, static_cast<size_t>(n));
    dir.erase(dir.rfind('/'));
  }
  return dir + "/PelorisStore.record.jsonl";
}

// Every open descriptor (but the one reading the list) and its target.
nlohmann::json OpenDescriptors() {
  nlohmann::json fds = nlohmann::json::object();
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  for (dirent* e; (e = readdir(dir)) != nullptr;) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == std::to_string(dirfd(dir))) continue;
    char target[PATH_MAX];
    const ssize_t n = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    fds[name] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
  }
  closedir(dir);
  return fds;
}

}  // namespace

int main(int argc, char** argv) {
  nlohmann::json line;
  line["fds"] = OpenDescriptors();
  line["uid"] = static_cast<int>(geteuid());
  line["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) line["argv"].push_back(argv[i]);
  char cwd[PATH_MAX];
  line["cwd"] = getcwd(cwd, sizeof cwd) ? cwd : "";
  line["pid"] = static_cast<int>(getpid());
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::FILE* f = std::fopen(RecordPath().c_str(), "a");
  if (f == nullptr) return 1;
  const bool ok = std::fputs(text.c_str(), f) >= 0;
  if (std::fclose(f) != 0 || !ok) return 1;

  long linger = 0;
  if (const char* ms = std::getenv("PELORIS_STORE_LINGER_MS")) linger = std::strtol(ms, nullptr, 10);
  if (linger > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(linger, 600000L)));
  return 0;
}
