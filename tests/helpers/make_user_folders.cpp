// Makes the desktop user's work and db folders the way a run does, in the
// prefix named by PELORIS_PREFIX; started by the administrator-run tests
// with SUDO_UID set (the desktop user is fixed for the life of a process).
//   make_user_folders
#include "common/environment.h"

int main() {
  Environment::Instance().Init(L"Peloris");
  GetTempDir(TempDirKind::kInstallResources);
  Environment::Instance().GetDbDir();
  return 0;
}
