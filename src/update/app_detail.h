// Two small requests to the remote services: the app detail that the SDK
// window shows (name and icons of the app whose installer started this
// program), and the body of the feedback-configuration request that the
// feedback code posts to learn which support group to offer.
//
// Bodies are compact JSON, members in ascending byte order of their keys,
// non-ASCII kept as UTF-8.  Nothing here logs.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/http_client.h"

// One app as the app-detail service describes it (UTF-8 texts).
struct AppDetail {
  std::string pkg_name;
  std::string app_name;
  std::string icon;
  std::string downloader_icon;
  std::optional<std::string> developer;
};

// Reads one app object: "pkg_name", "app_name", "icon" and
// "downloader_icon" must be strings; "developer", when present, too.
// Throws nlohmann::json::exception otherwise.
void from_json(const nlohmann::json& json, AppDetail& detail);

// The app object of `package` in an app-detail answer ("data"."apps".
// package); nothing when the answer is no JSON or lacks it.
std::optional<AppDetail> ReadAppDetailAnswer(const std::string& body, const std::string& package);

// {"condition":{"bid":"plrpcclient","listS":{"error_code":{"repStr":[code]},
// "scene":{"repStr":[scene]}}},"reqHead":{"cmd":"RecallBbsFeedbackCfg",
// "requestId":<new GUID>}}; an empty scene is sent as "unkown".
std::string BuildFeedbackCfgRequest(const std::string& scene, int32_t error_code);

// {"env_info": GetEnvInfo(), "pkg_name": package}.  Blocks for GetEnvInfo.
std::string BuildAppDetailRequest(const std::string& package);

// The detail of `package`: from the process's cache, else asked of the
// app-detail service (always the production host) with libcurl alone and
// cached.  Nothing on any failure (transport, a status above 399, an empty
// or malformed answer, the package missing from "data"."apps"); a failure is
// not cached, so the next call asks again.  The request is bounded by
// SmallRequestOptions.  Blocking; main thread (the cache has no lock).
std::optional<AppDetail> GetAppDetail(const std::string& package);

// The bounds of the app-detail and feedback-configuration requests: the
// service request bounds (30 s in all, besides the shared connect and
// low-speed limits; a capped answer), unless a test shortened the time.
HttpOptions SmallRequestOptions();

// Tests only: forgets every cached detail; replaces the total time-out of
// SmallRequestOptions (0: the default).
void ResetAppDetailCacheForTesting();
void SetSmallRequestTimeoutForTesting(std::chrono::milliseconds timeout);
