/*
 * Turns each line of /proc/<pid>/maps into one MemoryRegion, in file order, with Windows state,
 * type and protection codes. The file is read once and nothing is cached. A line whose addresses
 * do not parse, or whose end is not above its start, is skipped rather than failing the call.
 */
#include "platform/process_memory.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {
namespace {

// Execute wins over write and read. A writable mapping is the copy-on-write variant only when the
// caller passes copy_on_write, which is a private file mapping. A mapping without r, w or x is
// kPageNoAccess.
uint32_t Protection(bool r, bool w, bool x, bool copy_on_write) {
  if (x) {
    if (w) return copy_on_write ? kPageExecuteWriteCopy : kPageExecuteReadWrite;
    return r ? kPageExecuteRead : kPageExecute;
  }
  if (w) return copy_on_write ? kPageWriteCopy : kPageReadWrite;
  return r ? kPageReadOnly : kPageNoAccess;
}

}  // namespace

bool QueryMemoryRegions(uint32_t pid, std::vector<MemoryRegion>* regions) {
  regions->clear();
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  if (!in || pid == 0) return false;
  // "start-end perms offset dev inode [path]"
  for (std::string line; std::getline(in, line);) {
    uint64_t start = 0, end = 0, inode = 0;
    char perms[5] = {};
    int path_at = 0;
    // %n is not counted in sscanf's result, so four fields must parse. The blank before %n skips
    // spaces, so path_at lands on the path's first character. For example, "7f00-7f10 r-xp 0 08:01
    // 12 /lib/x.so" gives base 0x7f00, size 0x10, image, commit, kPageExecuteRead.
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s %*s %*s %" SCNu64 " %n", &start,
                    &end, perms, &inode, &path_at) < 4 ||
        end <= start)
      continue;
    const std::string path = path_at > 0 ? line.substr(static_cast<size_t>(path_at)) : "";
    const bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
    const bool shared = perms[3] == 's';
    // Named kernel areas ([vdso], [vvar]) count as image; [heap], [stack]
    // and [anon:...] as private.
    const bool file = inode != 0 || path == "[vdso]" || path == "[vvar]" || path == "[vsyscall]";
    MemoryRegion region;
    region.base = start;
    region.size = end - start;
    region.type = shared ? kMemMapped : (file ? kMemImage : kMemPrivate);
    region.state = (!shared && !r && !w && !x) ? kMemReserve : kMemCommit;
    region.protect = Protection(r, w, x, !shared && file);
    regions->push_back(region);
  }
  return true;
}

}  // namespace platform
