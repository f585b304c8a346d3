// The records of the two update services' answers, their JSON readers and
// writer, and the checks a component must pass before anything uses it.
//
// Downloader-policy answer:
//   {"msg": "SUCCESS", "data": {"need_update": int, "policy_id": int,
//                               "supply_id": int, "download_url": string}}
// Client-update answer:
//   {"code": 0, "data": {"version": string, "exp_id": string (optional),
//                        "components": [{"size": uint64, "type": int,
//                                        "name", "url", "md5", "version": string}, ...]}}
// Every key shown is required unless marked optional; keys the readers do
// not know are ignored.
//
// The readers throw the JSON library's exceptions (nlohmann::json::exception)
// for a missing key, a value of the wrong type or a number that does not fit
// its field; callers catch them.  The
// checks (CheckComponent, CheckClientUpdateInfo) are separate, because a
// record that reads well may still name something the program must not use:
// a component name reaches file paths and its URL is downloaded.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/environment.h"

// The "data" object of the downloader-policy answer.
struct DownloaderPolicy {
  int32_t need_update = 0;  // 1: a newer installer exists
  int32_t policy_id = 0;
  int32_t supply_id = 0;
  std::string download_url;  // UTF-8
};

namespace data {

// One downloadable component.
struct Component {
  uint64_t size = 0;  // bytes of the archive
  ComponentType type = ComponentType::kOther;
  std::string name;     // the archive's base name (a plain file-name part)
  std::string url;      // https URL of the archive
  std::string md5;      // 32 hexadecimal digits, any case
  std::string version;  // UTF-8
};

void from_json(const nlohmann::json& json, Component& component);
// {"size","type","name","url","md5","version"}; "type" as the integer.
void to_json(nlohmann::json& json, const Component& component);

}  // namespace data

// The "data" object of the client-update answer; also what the OEM cache
// keeps per channel.
struct ClientUpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;
  std::vector<data::Component> components;
};

void from_json(const nlohmann::json& json, DownloaderPolicy& policy);
void from_json(const nlohmann::json& json, ClientUpdateInfo& info);
// {"version", "exp_id" (only when present), "components" in list order}.
void to_json(nlohmann::json& json, const ClientUpdateInfo& info);

// A JSON value as the program writes it: compact, non-ASCII kept as UTF-8,
// object members in ascending byte order of their keys (the library's
// default object keeps them so).  Bytes that are not UTF-8 become U+FFFD;
// never throws.
std::string DumpCompact(const nlohmann::json& json);

// A plain file-name part: not empty, not "." or "..", and without '/', '\',
// ':' or control characters.
bool IsPlainFileName(std::string_view name);
// "https://" (scheme in any case) followed by at least one character, with
// no blank or control character anywhere.
bool IsHttpsUrl(std::string_view url);
// Exactly 32 hexadecimal digits (either case).
bool IsMd5Hex(std::string_view text);

// Why the component must not be used ("bad component name: ..."), or nothing
// when its name, URL and MD5 pass the checks above.
std::optional<std::string> CheckComponent(const data::Component& component);
// Most components one answer may list.
constexpr size_t kMaxComponents = 64;

// Why the list must not be used: more than kMaxComponents components, the
// first component that fails CheckComponent, or the first name that repeats
// an earlier one without regard to case; nothing when all pass.  An empty
// list passes here (callers treat it themselves).
std::optional<std::string> CheckClientUpdateInfo(const ClientUpdateInfo& info);
