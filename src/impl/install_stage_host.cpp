// The stage's engine host: src/install/install_stage.h does the work of
// the install stage; this host lends it the engine's states, update info,
// file wait, result block and failure exit.
#include "src/install/install_stage.h"

#include "src/impl/download_stage.h"
#include "src/impl/install.h"
#include "src/store/config_table.h"

// Adapts this engine to InstallStageHost by forwarding each call to it; it holds a reference, so
// it lives only for this call.
InstErrorCode Install::InstallStage() {
  class EngineHost final : public install::InstallStageHost {
   public:
    explicit EngineHost(Install& engine) : engine_(engine) {}

    void SetBeginInstall() override { engine_.SetBeginInstall(); }
    void SetInstalling(size_t index, ComponentType type) override {
      // Adds the engine's current component count to the index and type the stage passes.
      engine_.SetInstalling(index, type, engine_.components_.size());
    }
    void SetInstalled() override { engine_.SetInstalled(); }
    bool RequestCompInfo() override { return engine_.RequestCompInfo(); }
    // Returns a copy, and the stage asks for it only after RequestCompInfo has succeeded.
    std::vector<data::Component> Components() override { return engine_.components_; }
    std::wstring UnzipToolPath() override { return engine_.unzip_tool_path(); }
    bool WaitForFileLanded(const std::vector<std::wstring>& paths) override {
      // The :: qualifier reaches the global function; unqualified, the name would resolve to this
      // override.
      return ::WaitForFileLanded(paths);
    }
    void RemoveCachedUpdateInfo() override {
      // Only a run whose update info came from the cache removes it; the OEM table is created here
      // if the engine has none yet, and channel_id must hold a value.
      if (!engine_.from_cache_) return;
      if (!engine_.oem_table_) engine_.oem_table_ = std::make_unique<oem::OemTable>();
      engine_.oem_table_->Remove(oem::ClientUpdateInfoKey(*g_global_config->install.channel_id));
    }
    void SetResult(const install::StageResult& result) override {
      // A default StageResult writes zeros and empty messages, which clears the codes a failed try
      // left.
      g_global_config->UpdateResult([&](InstallResult& block) {
        block.exit_code = result.code;
        block.detail_code_0 = result.detail_0;
        block.detail_code_1 = result.detail_1;
        block.error_message = result.message;
        block.error_message_1 = result.message_1;
      });
    }
    void SetCurrentComponent(const std::string& name) override {
      g_global_config->SetCurrentComponent(name);
    }
    int32_t BadExit(std::string_view reason) override { return engine_.BadExit(reason); }

   private:
    Install& engine_;
  };

  EngineHost host(*this);
  return static_cast<InstErrorCode>(install::InstallStage(host, plan_inputs_, *g_global_config));
}
