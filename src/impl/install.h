// Install: the install engine of the program (see install_impl.h for its
// states, results and broadcast).
//
// The two stages are seams of their own: DownloadStage (download_stage.cpp)
// obtains the update info and the component archives and holds the
// download kit under user control (AbortDownload, PauseDownload,
// ResumeDownload); InstallStage (install_stage.cpp) unpacks, sets up and
// registers.  Each returns 0 or the result of BadExit.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/impl/download_stage.h"
#include "src/impl/install_impl.h"
#include "src/store/config_table.h"
#include "src/update/update_info.h"

namespace platform {
class DownloadKit;
}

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

  // The update-info step, shared by both stages: true when the component
  // list is filled (or already was).  In state 2 the OEM cache (SDK runs)
  // or the client-update service answers; in state 5 with an SDK product
  // only the OEM cache (a hit sets the from-cache flag); any other state
  // gives false.  Keeps the answer's version as the main version and, unless
  // the full-install switch is set, only the components FilterComponents
  // keeps.  The install task.
  bool RequestCompInfo();
  // Removes, in place, the components this machine does not need (keeps
  // type 1; types 2 and 3 with engine type 1; type 4 with engine type 2 or
  // client type 4); returns the number removed.
  static size_t FilterComponents(std::vector<data::Component>& components, int32_t engine_type,
                                 int32_t client_type);
  const std::vector<data::Component>& components() const { return components_; }

 protected:
  virtual InstErrorCode DownloadStage();
  virtual InstErrorCode InstallStage();
  // The download kit: end the running transfer and wait for it; pause it
  // when it runs; resume it when paused.  The last two run under the
  // engine's mutex and must not block.
  void AbortDownload();
  void PauseDownload();
  void ResumeDownload();

  // --- the download stage (download_stage.cpp) ---
  // The OEM cache (SDK runs), else the client-update service; a fresh answer
  // is cached for the channel.  Never sets the from-cache flag.
  std::optional<ClientUpdateInfo> FetchClientUpdateInfo();
  // The client-update service (fills the result block on failure).
  virtual std::optional<ClientUpdateInfo> RequestServiceUpdateInfo();
  // Asks a download-only installer of this channel to stop: IPC query 50001
  // to client type 10011 in the Global name space, waiting at most 5 s; its
  // outcome is dropped.
  virtual void SendStopDownloadQuery(const ::QueryStopDownload& query);
  // The stop query (full runs with an SDK product), then a bounded wait
  // until that installer has let go of its single-instance name.
  void QueryStopDownload();
  // True when every archive is on disk with its MD5; deletes archives whose
  // MD5 differs.  Visits all components.
  bool CheckComponentCache();
  // Fetches what is missing, in order, and checks each archive's MD5.
  bool Download();
  // One archive: the download kit, then the fallback stack; waits for the
  // file.  Holds before it starts while paused; a stop gives code 102.
  bool DoDownload(const std::wstring& target, const data::Component& component);
  // Progress of the current component: state 3 on every call, a status and
  // a notification at most every 0.5 s.  Install task or the kit's thread.
  void OnDownloadProgress(double percent, uint64_t size, ComponentType type);
  void SetInit();              // state 2, "INIT"
  void SetDownloadComplete();  // state 4, "complete"
  std::wstring ArchivePath(const data::Component& component) const;

  std::vector<data::Component> components_;
  uint64_t total_bytes_ = 0;               // sizes of the components the filter kept
  std::atomic<uint64_t> bytes_done_{0};    // sizes of the components downloaded or found
  bool from_cache_ = false;   // the install stage took the update info from the OEM cache
  std::unique_ptr<oem::OemTable> oem_table_;          // made at first use; install task
  std::shared_ptr<platform::DownloadKit> downloader_;  // made at the first download; under mutex_
  std::atomic<bool> fallback_cancel_{false};          // set by a stop; ends the fallback download
  ProgressThrottle progress_throttle_;
};
