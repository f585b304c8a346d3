// Fuzz target: the analytics SDK's ini files in the user's profile, as its
// two readers take them.  The input is the file's bytes: read as the
// log-id ini (<AppData>\Quendar\VireonConfig\<key>.ini: the next event
// number read, counted up and written back into the same file) and as the
// device-id cache (GlobalMgr.db: its [Profile] values judged against this
// machine's digests).  The log-id section is named after the running
// program, here sdk_ini_fuzz.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "platform/prefix.h"
#include "report/RXMacID/seq_id_generator.h"
#include "report/utils/vireonutils.h"

namespace {

std::string HostPath(const std::wstring& path) {
  const std::optional<std::string> host = platform::ToHostPath(path);
  if (!host) std::abort();
  return *host;
}

// The digests of the seeds' cache files.
const RXMacID::Digests kDigests{"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "00112233445566778899aabbccddeeff",
                                "ffeeddccbbaa99887766554433221100"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseFreshPrefix();
  utils::SetConfigAppKey("FUZZKEY");
  std::wstring cache_path;
  if (RXMacID::CSeqIDGenerator::OpenCacheFile(&cache_path) == RXMacID::CSeqIDGenerator::kCachePathNotFound)
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  utils::ResetLogIdStateForTesting();
  const std::wstring log_id_path = utils::GetConfigIniPath();
  if (log_id_path.empty() || !fuzz::WriteHostFile(HostPath(log_id_path), data, size)) std::abort();
  utils::NextLogId();

  const std::wstring cache_path = RXMacID::CSeqIDGenerator::CacheFilePath();
  if (!fuzz::WriteHostFile(HostPath(cache_path), data, size)) std::abort();
  uint8_t id[16] = {};
  RXMacID::CSeqIDGenerator generator(id);
  for (const bool has_disk : {false, true}) {
    bool include_brand = has_disk;
    generator.ReadCache(cache_path, kDigests, true, has_disk, true, &include_brand);
  }
  return 0;
}
