// The two update services: the downloader policy with the self-update that
// follows it, and the client update that lists the components to install.
//
// Both post compact JSON (members in ascending key order) with libcurl first
// and send the same body again through WinHTTP when libcurl fails, answers
// with a status of 400 or more, or answers with an empty body.  Both are
// asked on the production host, or on the test host in api debug mode
// (common/services.h).  Every call blocks its thread.
//
// Self-update at start-up (main thread), unless disable-self-update is set:
//   if (IsNeedSelfUpdate()) {
//     report installer_update (0, 1);
//     if (Update() && RunUpdatedInstaller()) { report (1, 1); exit }
//     else report (1, 0) and go on with this installer
//   }
// The policy answer carries no digest of the new installer, so only a file
// that came over verified https from an https download URL is run; it is
// written to a private folder (0700, never reached through a symbolic link).
#pragma once
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/update/env_info.h"
#include "src/update/update_info.h"

// Body of the client-update query.
struct ClientUpdateRequest {
  std::string guid;
  int32_t scene = 0;
  uint32_t supply_channel = 0;
  int32_t oem_type = 0;
  EnvInfo env_info;
};

// {"env_info": GetEnvInfo(), "report_data": the install-source JSON text as
// a string, "version": the installer's version}, compact.
std::string BuildPolicyRequest();
// {"env_info", "guid", "oem_type", "scene", "supply_channel"}.
nlohmann::json BuildClientUpdateRequest(const ClientUpdateRequest& request);

// Asks the downloader-policy service.  True when its answer has "msg"
// exactly "SUCCESS" and "data" with "need_update" 1.  Every well-formed
// answer's "download_url" becomes the URL that Update fetches, whatever
// "need_update" says.  False on every failure: both stacks failing (logged
// "http request fail, error_code: {}, http_code: {}"), another "msg"
// (not logged), a JSON error (logged "json parse fail, message: {}").
bool IsNeedSelfUpdate();
// The policy in a downloader-policy answer: nothing for another "msg" (not
// logged) or a JSON error (logged "json parse fail, message: {}" under the
// name IsNeedSelfUpdate).
std::optional<DownloaderPolicy> ReadPolicyAnswer(std::string_view body);

// The largest new installer Update accepts: a download past it fails.
constexpr uint64_t kSelfUpdateMaxBytes = 256ull * 1024 * 1024;

// Downloads the new installer from the last policy answer's URL into
// <temp>\peloris_self_update\peloris_installer_<n>.exe, n being the current
// time in 100-ns units modulo 10000; anything at that path is removed first.
// libcurl first, WinHTTP when libcurl fails.  True when a download
// succeeded.  A URL that is not https is refused (logged) and gives false;
// both stacks failing logs "http download fail, error_code: {}, http_code: {}".
// A download longer than `max_bytes` fails too (nothing is left at the
// path).
bool Update(uint64_t max_bytes = kSelfUpdateMaxBytes);

// Starts the downloaded installer without waiting: its parameters are
// `arguments` (the running installer's own arguments, without the program
// name), each quoted by the Windows rules, then "--disable-self-update 1",
// so the new copy runs the same way and does not update itself again.  True
// when it was started.
bool RunUpdatedInstaller(const std::vector<std::string>& arguments);
// The same with this process's own arguments (platform::GetProcessArgs
// without the program name).
bool RunUpdatedInstaller();

// The parameters text RunUpdatedInstaller passes (tests).
std::wstring UpdatedInstallerParameters(const std::vector<std::string>& arguments);
// The installer path of the last Update, and the download URL of the last
// well-formed policy answer (both empty before).
std::wstring UpdatedInstallerPath();
std::string SelfUpdateDownloadUrl();

// Asks the client-update service for the components of the configured
// channel.  Nothing on failure, with the result block of g_global_config
// set: exit code 1 when both stacks failed (detail 0 and 1 libcurl's status
// and error, detail 2 and 3 WinHTTP's), 6 when the answer is unusable (bad
// JSON or a missing key: logged "json parse fail, {}"; "code" not the number
// 0; no components; a component that fails CheckComponent: logged).  A
// usable WinHTTP answer after a libcurl failure clears the code and details
// 0 and 1.  Runs on the install task.  Setting `*stop` (another thread)
// ends the request: nothing, with exit code 102 and the log line "client
// update request stopped".
std::optional<ClientUpdateInfo> RequestClientUpdateInfo(const std::atomic<bool>* stop = nullptr);
// The components in a client-update answer; nothing, with exit code 6 and
// the log lines above (under the name RequestClientUpdateInfo), when the
// answer is unusable.
std::optional<ClientUpdateInfo> ReadClientUpdateAnswer(std::string_view body);
