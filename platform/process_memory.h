// A process's address space as VirtualQueryEx reports it, region by region.
//
// Source: /proc/<pid>/maps.  Each mapping is one region, translated to the
// Windows terms:
//   - state: a private mapping without any access ("---p": guard pages and
//     address space that allocators reserve) is MEM_RESERVE; every other
//     mapping is MEM_COMMIT;
//   - type: shared mappings are MEM_MAPPED; private mappings of a file
//     (executables, libraries, the vDSO) are MEM_IMAGE; anonymous private
//     mappings (heap, stacks, allocations) are MEM_PRIVATE;
//   - protection: from the r/w/x bits; a writable private mapping of a file
//     is PAGE_WRITECOPY (PAGE_EXECUTE_WRITECOPY with x), as image data is.
// Nothing here logs or throws; any thread.
#pragma once
#include <cstdint>
#include <vector>

namespace platform {

constexpr uint32_t kMemCommit = 0x1000;
constexpr uint32_t kMemReserve = 0x2000;
constexpr uint32_t kMemPrivate = 0x20000;
constexpr uint32_t kMemMapped = 0x40000;
constexpr uint32_t kMemImage = 0x1000000;

constexpr uint32_t kPageNoAccess = 0x01;
constexpr uint32_t kPageReadOnly = 0x02;
constexpr uint32_t kPageReadWrite = 0x04;
constexpr uint32_t kPageWriteCopy = 0x08;
constexpr uint32_t kPageExecute = 0x10;
constexpr uint32_t kPageExecuteRead = 0x20;
constexpr uint32_t kPageExecuteReadWrite = 0x40;
constexpr uint32_t kPageExecuteWriteCopy = 0x80;

struct MemoryRegion {
  uint64_t base = 0;
  uint64_t size = 0;
  uint32_t state = 0;    // kMemCommit or kMemReserve
  uint32_t type = 0;     // kMemPrivate, kMemMapped or kMemImage
  uint32_t protect = 0;  // one kPage* value
};

// The regions of process `pid` in address order; false (and no regions)
// when the process does not exist or its map cannot be read.
bool QueryMemoryRegions(uint32_t pid, std::vector<MemoryRegion>* regions);

}  // namespace platform
