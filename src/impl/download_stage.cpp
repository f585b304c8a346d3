// The download stage of the install engine.
//
// Until the stage is built, a run that needs it fails as a download
// failure, and there is no download kit to pause, resume or abort.
#include "common/log_writer.h"
#include "src/impl/install.h"

InstErrorCode Install::DownloadStage() {
  PLOG("download stage not available");
  g_global_config->SetExitCode(kInstDownloadFail);
  return BadExit("download fail");
}

void Install::AbortDownload() {}
void Install::PauseDownload() {}
void Install::ResumeDownload() {}
