/*
 * Converts update-policy and client-update answers between JSON and their structs, and checks
 * component lists before their names and URLs are used. Numeric fields go through NumberAs, which
 * receives the field name, and text fields through get<std::string>. A missing key or wrong type
 * throws an nlohmann::json exception to the caller. CheckClientUpdateInfo applies the count limit
 * first, then CheckComponent and a case-blind duplicate check to each component in order,
 * returning the first problem as a message; nullopt means the list passed.
 */
#include "src/update/update_info.h"

#include <fmt/format.h>

#include <set>

#include "common/json_number.h"
#include "platform/text.h"

using json_number::NumberAs;
using nlohmann::json;

void from_json(const json& j, DownloaderPolicy& policy) {
  policy.need_update = NumberAs<int32_t>(j.at("need_update"), "need_update");
  policy.policy_id = NumberAs<int32_t>(j.at("policy_id"), "policy_id");
  policy.supply_id = NumberAs<int32_t>(j.at("supply_id"), "supply_id");
  policy.download_url = j.at("download_url").get<std::string>();
}

namespace data {

void from_json(const json& j, Component& component) {
  component.size = NumberAs<uint64_t>(j.at("size"), "size");
  // Any int32 is accepted and cast; the value is not checked against ComponentType's enumerators
  // here.
  component.type = static_cast<ComponentType>(NumberAs<int32_t>(j.at("type"), "type"));
  component.name = j.at("name").get<std::string>();
  component.url = j.at("url").get<std::string>();
  component.md5 = j.at("md5").get<std::string>();
  component.version = j.at("version").get<std::string>();
}

void to_json(json& j, const Component& component) {
  j = json{{"size", component.size},
           {"type", static_cast<int32_t>(component.type)},
           {"name", component.name},
           {"url", component.url},
           {"md5", component.md5},
           {"version", component.version}};
}

}  // namespace data

void from_json(const json& j, ClientUpdateInfo& info) {
  info.version = j.at("version").get<std::string>();
  if (j.contains("exp_id")) info.exp_id = j.at("exp_id").get<std::string>();
  else info.exp_id.reset();
  const json& components = j.at("components");
  // Checked explicitly because iterating a non-array json would walk an object's values or a lone
  // scalar. This check turns that case into type_error 302 instead.
  if (!components.is_array()) {
    throw json::type_error::create(302, "\"components\" is not an array", &components);
  }
  // Cleared only after version, exp_id and the array check have passed. An exception from a later
  // component leaves info.components partly filled.
  info.components.clear();
  for (const json& item : components) {
    data::Component component;
    data::from_json(item, component);
    info.components.push_back(std::move(component));
  }
}

void to_json(json& j, const ClientUpdateInfo& info) {
  json components = json::array();
  for (const data::Component& component : info.components) {
    json item;
    data::to_json(item, component);
    components.push_back(std::move(item));
  }
  j = json{{"version", info.version}, {"components", std::move(components)}};
  // exp_id is written only when set, which matches from_json treating a missing key as unset.
  if (info.exp_id) j["exp_id"] = *info.exp_id;
}

std::string DumpCompact(const json& value) {
  // An indent of -1 gives compact output. The replace handler turns invalid UTF-8 into U+FFFD
  // instead of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool IsPlainFileName(std::string_view name) {
  // Rejects empty names, the "." and ".." path components, control bytes, DEL, slashes,
  // backslashes and ':'. For example, "x/y" and "a:b" fail, while "pkg.zip" passes.
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

bool IsHttpsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  for (unsigned char c : url) {
    // A space or control byte anywhere in the URL rejects it.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool IsMd5Hex(std::string_view text) {
  // Requires exactly 32 hex digits, in either case.
  if (text.size() != 32) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::string> CheckComponent(const data::Component& component) {
  if (!IsPlainFileName(component.name)) {
    return fmt::format("bad component name: \"{}\"", component.name);
  }
  if (!IsHttpsUrl(component.url)) {
    return fmt::format("component {}: url is not https: \"{}\"", component.name, component.url);
  }
  if (!IsMd5Hex(component.md5)) {
    return fmt::format("component {}: bad md5: \"{}\"", component.name, component.md5);
  }
  return std::nullopt;
}

std::optional<std::string> CheckClientUpdateInfo(const ClientUpdateInfo& info) {
  // The count is checked before any component, so an oversized list reports only its size.
  if (info.components.size() > kMaxComponents) {
    return fmt::format("{} components, at most {} allowed", info.components.size(),
                       kMaxComponents);
  }
  // Archives and folders are named after the components on a file system
  // that does not tell case apart: two names that differ only in case would
  // share them.
  std::set<std::wstring> names;
  for (const data::Component& component : info.components) {
    if (auto problem = CheckComponent(component)) return problem;
    // Names are compared in upper case after conversion to wide text, so "Core" and "CORE"
    // collide; the message names the later occurrence.
    if (!names.insert(platform::ToUpperInvariant(platform::Utf8ToWide(component.name))).second) {
      return fmt::format("component name \"{}\" given twice (case ignored)", component.name);
    }
  }
  return std::nullopt;
}
