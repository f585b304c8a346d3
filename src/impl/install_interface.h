// The interface between the install engine and its front end, and the
// records that travel through it.
//
// The engine reports its states through IInstallNotify::OnInstallNotify; the
// store client's app-install states (IPC message 50001) and install-control
// messages (50002) arrive through OnAppInstallState and OnUserInstallCtrl,
// and so does a stop asked by another installer (query 50001, download-only
// runs).  IInstallNotify::InitIpc registers the three IPC handlers that feed
// the interface.
//
// Threads: each IPC packet is handled on a thread of its own, the engine
// notifies from its task and from the download's progress thread, and a
// window has its UI thread; every implementation must be safe for calls on
// all of them at once.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/environment.h"

// The engine's state.
enum InstallState : int32_t {
  kStateNone = 0,          // built, not run
  kStateBegin = 1,         // the run begins
  kStateUpdateInfo = 2,    // asking for the update info
  kStateDownloading = 3,   // downloading (repeats as progress arrives)
  kStateDownloaded = 4,    // download complete
  kStateBeginInstall = 5,  // the install stage begins
  kStateInstalling = 6,    // installing one component
  kStateInstalled = 7,     // installed
  kStateFinished = 8,      // the run is over, successfully
  kStateError = 100,       // failed
  kStateRemoved = 101,     // stopped by the user
};

// The engine's report of one state: 1, 5, 7, 8, 100 and 101 carry the state
// alone; 3 the component's type and the overall download percent; 6 the
// component's type, (index + 1) / count * 100 and the count.  States 2 and 4
// are never sent.
struct InstallNotifyInfo {
  int32_t state = kStateNone;
  std::optional<ComponentType> type;
  std::optional<double> percent;  // 0 .. 100
  std::optional<uint64_t> count;  // number of components
};

// The store client's report on an app it installs (message 50001).
struct InstallerAppInstallState {
  std::string app_id;
  // "app_downloading", "app_download_complete", "app_download_error",
  // "app_download_pause", "app_download_removed", "app_install_start",
  // "app_installing", "app_install_complete", "app_install_error",
  // "peloris_store_exit", or anything else (ignored by the front ends).
  std::string state;
  std::string progress;  // a decimal number as text
  bool is_installing_engine = true;
  std::optional<int32_t> app_type = 0;
  std::optional<std::string> engine_name = std::string();
};

// JSON: "app_id", "state", "progress" (strings) and "is_installing_engine"
// (boolean) are required; "app_type" (integer) and "engine_name" (string)
// are read only when present.  Throws nlohmann::json::exception when a
// required key is missing or a key has the wrong type.
void from_json(const nlohmann::json& j, InstallerAppInstallState& state);

// A user's install control (message 50002, and built for stops).
enum InstallCtrlCode : int32_t {
  kCtrlResume = 0,
  kCtrlPause = 1,
  kCtrlStop = 2,
};

struct InstallCtrl {
  int32_t code = kCtrlResume;  // InstallCtrlCode; other values are ignored
  std::optional<std::string> app_id;
  std::optional<std::string> source;  // an SDK product name
};

// JSON: "code" a required number (a value that is no int32 reads as -1, an
// unknown code); "app_id" and "source" strings, read only when present.
// Throws nlohmann::json::exception as above.
void from_json(const nlohmann::json& j, InstallCtrl& ctrl);

// The data of the stop-download query (query 50001): "channel_id", an
// unsigned integer, written only when the asker has a channel id and read
// only when present (any other JSON type throws).
struct QueryStopDownload {
  std::optional<uint64_t> channel_id;
};
void to_json(nlohmann::json& j, const QueryStopDownload& query);
void from_json(const nlohmann::json& j, QueryStopDownload& query);

class IInstallNotify {
 public:
  virtual ~IInstallNotify() = default;

  // A state of the engine, on the engine's threads (the install task; state
  // 3 also the download's progress thread).  React at once, or copy the
  // record to another thread and return.
  virtual void OnInstallNotify(const InstallNotifyInfo& info) = 0;
  // An app-install state from the store client, on an IPC thread.
  virtual void OnAppInstallState(const InstallerAppInstallState& state) = 0;
  // The reactions themselves: a window calls them on its UI thread, the
  // silent front end on the notifying thread.
  virtual void HandleInstallNotify(const InstallNotifyInfo& info) = 0;
  virtual void HandleAppInstallState(const InstallerAppInstallState& state) = 0;
  // A resume, pause or stop, on an IPC thread (the front end matches the app
  // id and the source, then acts on the engine).
  virtual void OnUserInstallCtrl(const InstallCtrl& ctrl) = 0;

  // Registers on the process's IPC manager: the app-state handler (message
  // 50001), the control handler (50002) and, in a download-only run only,
  // the stop-query responder (query 50001).  Called once, right after the
  // front end is built; the handlers keep `this`, so the front end must
  // live until IPC has stopped.
  void InitIpc();
};

// The bodies of the three IPC handlers, given the packet's or the query's
// data.  The message handlers log "Json parse error, please check ..." and
// give false for data that does not fit the record; no exception leaves
// them.  The query handler stops this run (code 2 with the configured app id
// and SDK product) when the query's channel id matches the configured one
// (both absent, or both present and equal); its answer is always JSON null;
// a query whose "channel_id" is no unsigned integer is logged and changes
// nothing.
bool HandleAppInstallStateMessage(IInstallNotify& notify, const nlohmann::json& data);
bool HandleInstallCtrlMessage(IInstallNotify& notify, const nlohmann::json& data);
nlohmann::json AnswerStopDownloadQuery(IInstallNotify& notify, const nlohmann::json& data);
