// Handing over to the store client: the "peloris://" URLs and the store's
// command lines, and the hand-over values carried by the install-source
// text.
//
// The store is "PelorisStore.exe" in the client's version folder, started
// without waiting and with no working folder; when it already runs, a URL
// goes to it over IPC instead (message 10003 to client type 10001, Global
// name space).  Nothing here reports a failed start or send to its caller.
//
// Outside values are made safe before they enter a URL: the package name
// and the apk channel are percent-encoded (an app id of the allowed
// alphabet is unchanged by that); extra_info and report_info arrive
// percent-encoded.  A pseudo-protocol URL is used only when it starts with
// "peloris://" and holds no control character.
//
// All configuration values come from g_global_config; every call runs on
// the caller's thread.
#pragma once
#include <cstdint>
#include <string>

// The three store URLs (the channel id always as unsigned decimal).
std::string WindowActiveUrl(uint32_t channel_id, const std::string& report_info, bool silent);
std::string InstallAndNoticeDownloaderUrl(uint32_t channel_id, const std::string& package_name,
                                          int32_t game_type, const std::string& apk_channel);
std::string CallAppAutoAdaptiveEnvUrl(uint32_t channel_id, const std::string& package_name,
                                      int32_t game_type, const std::string& extra_info,
                                      const std::string& report_info, bool silent,
                                      bool app_pullup);

// Start the store with --from "1002" --pseudo-protocol <URL> --silent "".
void LaunchStoreWindowActive(uint32_t channel_id, const std::string& report_info, bool silent);
void NotifyInstallAndNoticeDownloader(uint32_t channel_id, const std::string& package_name,
                                      int32_t game_type, const std::string& apk_channel);
void CallAppAutoAdaptiveEnv(uint32_t channel_id, const std::string& package_name,
                            int32_t game_type, const std::string& extra_info,
                            const std::string& report_info, bool silent, bool app_pullup);

// The install-source JSON's "extra_info" / "report_info" member written back
// as compact JSON (a string keeps its quotes); empty when there is no
// install source, it is no JSON object or it lacks the member.
std::string GetExtraInfo();
std::string GetReportInfo();
// "apk_channel" of an "extra_info" object when it is a string; else empty.
std::string GetApkChannel();

// Opens the configured app in the store (callAppAutoAdaptiveEnv): silent
// when pullup_type is 2 or install_priority is 1.
void PullUpApp();
// Shows the store (windowActive), silent when pullup_type is 2; pullup_type
// 0 only logs "NotifyMarketLaunch canceled.PullupType::kNone".
void DirectlyLaunchMarket();
// Sends `url` to the running store over IPC; when no store runs, starts it
// with --pseudo-protocol <URL>, and --silent "" unless pullup_type is 1.
// A URL that is not a valid pseudo-protocol URL is logged and dropped.
void SendToStore(const std::string& url);
