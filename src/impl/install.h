// Install: the install engine of the program (see install_impl.h for its
// states, results and broadcast).
//
// The two stages are seams of their own, each reaching the engine through a
// host interface: DownloadStage (DownloadStageRunner, download_stage.h)
// obtains the component archives and holds the download kit under user
// control (AbortDownload, PauseDownload, ResumeDownload); InstallStage
// (src/install/install_stage.h) unpacks, sets up and registers.  Each
// returns 0 or the result of BadExit.  The update-info step, which both use,
// is the engine's own.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/impl/download_stage.h"
#include "src/impl/install_impl.h"
#include "src/install/install_plan.h"
#include "src/store/config_table.h"
#include "src/update/update_info.h"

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
  // User control 2, waiters woken, the stop flag set (it ends the
  // client-update request and a running MD5 check); then AbortDownload
  // (blocks until a running transfer has ended).  A running Setup.exe is
  // left to finish.
  void Stop() override;
  // User control 1 and the running download paused (the fallback's transfer
  // ends, to start again on resume), then the status "paused" (also when
  // nothing is being fetched).  Nothing after a stop, before Begin or after
  // the run's final state.
  void Pause() override;
  // User control 0, waiters woken, a paused download resumed.  Nothing after
  // a stop, before Begin or after the final state.
  void Resume() override;

  // The update-info step, shared by both stages: true when the component
  // list is filled (or already was).  In state 2 the OEM cache (SDK runs)
  // or the client-update service answers; in state 5 with an SDK product
  // only the OEM cache (a hit sets the from-cache flag); any other state
  // gives false.  Keeps the answer's version as the main version and, unless
  // the full-install switch is set, only the components FilterComponents
  // keeps.  The install task.
  [[nodiscard]] bool RequestCompInfo();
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

  // The OEM cache (SDK runs), else the client-update service; a fresh answer
  // is cached for the channel.  Never sets the from-cache flag.
  std::optional<ClientUpdateInfo> FetchClientUpdateInfo();
  // The client-update service (fills the result block on failure; a stop
  // ends it with code 102).
  virtual std::optional<ClientUpdateInfo> RequestServiceUpdateInfo();
  // Asks a download-only installer of this channel to stop: IPC query 50001
  // to client type 10011 in the Global name space, waiting at most 5 s; its
  // outcome is dropped.
  virtual void SendStopDownloadQuery(const ::QueryStopDownload& query);
  // Progress of the current component: state 3 on every call, a status and
  // a notification at most every 0.5 s.  Install task or the kit's thread.
  void OnDownloadProgress(double percent, uint64_t size, ComponentType type);

  std::vector<data::Component> components_;
  uint64_t total_bytes_ = 0;  // sizes of the components the filter kept
  bool from_cache_ = false;   // the install stage took the update info from the OEM cache
  std::unique_ptr<oem::OemTable> oem_table_;  // made at first use; install task
  std::atomic<bool> stop_requested_{false};   // set by Stop, never cleared
  // The install stage's folders and options, read from GlobalConfig once
  // when the run starts (the window writes its choices before).
  install::PlanInputs plan_inputs_;

 private:
  class DownloadHost;  // the engine as the download stage sees it (install.cpp)
  std::unique_ptr<DownloadHost> download_host_;
  std::unique_ptr<DownloadStageRunner> download_;
};
