// Install: the install engine of the program (see install_impl.h for its
// states, results and broadcast).
//
// The two stages are seams of their own: DownloadStage (download_stage.cpp)
// obtains the update info and the component archives and holds the
// download kit under user control (AbortDownload, PauseDownload,
// ResumeDownload); InstallStage (install_stage.cpp) unpacks, sets up and
// registers.  Each returns 0 or the result of BadExit.
#pragma once
#include <cstdint>
#include <memory>

#include "src/impl/install_impl.h"

class Install : public InstallImpl {
 public:
  // Keeps `notify` weakly; makes sure libcurl's global initialisation has
  // run (balanced by the clean-up of the destructor).
  explicit Install(std::shared_ptr<IInstallNotify> notify);
  ~Install() override;

  // Begin; the download stage for install actions 0 and 1; Finish after it
  // for a download-only run; the install stage for actions 0 and 2; Finish.
  // Any other action: Begin and Finish.  A failing stage ends the run with
  // its (BadExit) result.
  InstErrorCode Run() override;
  // User control 2, waiters woken; then AbortDownload (blocks until a
  // running transfer has ended).
  void Stop() override;
  // User control 1 and the running download paused, then the status
  // "paused" (also when nothing runs).  Nothing after a stop.
  void Pause() override;
  // User control 0, waiters woken, a paused download resumed.  Nothing after
  // a stop.
  void Resume() override;

 protected:
  virtual InstErrorCode DownloadStage();
  virtual InstErrorCode InstallStage();
  // The download kit: end the running transfer and wait for it; pause it
  // when it runs; resume it when paused.  The last two run under the
  // engine's mutex and must not block.
  void AbortDownload();
  void PauseDownload();
  void ResumeDownload();

  uint64_t total_bytes_ = 0;  // sizes of the components the filter kept
  uint64_t bytes_done_ = 0;   // sizes of the components downloaded or found
  bool from_cache_ = false;   // the install stage took the update info from the OEM cache
};
