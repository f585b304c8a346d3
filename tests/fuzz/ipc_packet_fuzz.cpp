// Fuzz target: an IPC message as the installer's receive task takes it off
// its channel: the bytes (text and NUL) read as a packet, filtered and
// dispatched to the handlers the front ends register (the store's app
// states 50001, install controls 50002 and, in a download-only run, the
// stop-download query 9999/50001), whose records then go through what the
// installer and SDK windows decide on them.  The channel itself is a
// stand-in (channel_standin.cpp).
#include <chrono>
#include <cstdint>

#include "common/ipc/ipc_manager.h"
#include "fuzz_support.h"
#include "platform/prefix.h"
#include "src/global_config.h"
#include "src/impl/install_interface.h"
#include "src/wrapper/install_view.h"
#include "src/wrapper/sdk_view.h"

namespace {

// A front end that runs the windows' decisions on every record and acts on
// nothing.
class FrontEnd : public IInstallNotify {
 public:
  void OnInstallNotify(const InstallNotifyInfo&) override {}
  void OnAppInstallState(const InstallerAppInstallState& state) override { HandleAppInstallState(state); }
  void HandleInstallNotify(const InstallNotifyInfo&) override {}
  void HandleAppInstallState(const InstallerAppInstallState& state) override {
    const InstallConfig& install = g_global_config->install;
    for (const bool handed_over : {false, true}) {
      if (!install_view::StoreRecordRefusal(state, *install.app_id, handed_over))
        install_view::ViewOfStoreState(state, 0.18, L"Peloris", *install.app_type);
      if (!sdk_view::StoreRecordRefusal(state, *install.app_id, handed_over))
        sdk_view::ViewOfStoreState(state, 1.0, L"Peloris", *install.app_type);
    }
  }
  void OnUserInstallCtrl(const InstallCtrl&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseFreshPrefix();
  static const char* const argv[] = {"PelorisInstaller.exe", "--install-action", "1", "--app-id", "com.example.app",
                                     nullptr};
  GlobalConfig::Create(5, argv);
  g_global_config->ParseCmd();
  ipc::SetOwnIdentity(ipc::kClientInstaller);
  static FrontEnd front_end;
  front_end.InitIpc();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ipc::IpcManager& manager = ipc::IpcManager::Instance();
  if (std::shared_ptr<ipc::IpcPacket> packet = ipc::ReadPacket(data, size))
    ipc::DispatchPacket(manager.handler(), std::move(packet));
  // Handlers run on threads of their own; a handler that does not end is a
  // finding too.  The wait has no bound of its own, so that such an input
  // is reported by libFuzzer's -timeout (scripts/fuzz sets it) as a timeout
  // with that input, and a slow machine makes no false finding.
  while (!manager.WaitHandlers(std::chrono::seconds(1))) {
  }
  return 0;
}
