// The install stage of the install engine.
//
// Until the stage is built, a run that needs it fails as an extraction
// failure.
#include "common/log_writer.h"
#include "src/impl/install.h"

InstErrorCode Install::InstallStage() {
  SetBeginInstall();
  PLOG("install stage not available");
  g_global_config->SetExitCode(kInstUnzipFail);
  return BadExit("install comps fail");
}
