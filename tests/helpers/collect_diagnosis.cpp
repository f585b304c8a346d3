// An administrator run's diagnosis, in the prefix named by PELORIS_PREFIX,
// started by the tests with SUDO_UID set (the desktop user is fixed for the
// life of a process).
//   collect_diagnosis prepare   makes the run's folders, the profile's too
//   collect_diagnosis collect   also collects and uploads a diagnosis
// Exit code 0 when all went well; 1 when the collection did not end.  The
// collecting run ends by printing "peak memory <KiB>" (its own peak RSS).
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/environment.h"
#include "common/process_utils.h"
#include "src/tool/diagnosis.h"

int main(int argc, char** argv) {
  const std::string phase = argc == 2 ? argv[1] : "";
  if (phase != "prepare" && phase != "collect") return 2;
  Environment::Instance().Init(L"Peloris");
  GetTempDir(TempDirKind::kRoot);
  if (phase != "collect") return 0;
  // Fresh OpenGL values: the collection does not probe the driver.
  RegistryDuration(L"FetchOpenglInfo" + utils::GetExeName())
      .SetLastTime(static_cast<uint64_t>(std::time(nullptr)) * 1000);
  CollectDiagnosis();
  const bool ended = WaitForDiagnosisIdle(std::chrono::seconds(120));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory %ld\n", usage.ru_maxrss);
  return ended ? 0 : 1;
}
