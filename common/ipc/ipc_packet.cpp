/*
 * Converts packets between the struct and their JSON wire form, maps identities to channel names,
 * keeps this process's identity, and turns received bytes into JSON. The constructor fills the
 * sender fields from process state at the moment it runs. to_json writes each optional key only
 * when engaged. from_json checks every type strictly and throws nlohmann exceptions for its
 * callers to catch. ParseMessage reads only up to the first NUL and caps nesting depth.
 */
#include "common/ipc/ipc_packet.h"

#include <atomic>
#include <cstring>
#include <limits>

#include "common/utils.h"
#include "platform/prefix.h"
#include "platform/thread.h"

namespace ipc {
namespace {

// ParseMessage's callback throws once the parser reports a depth above this.
constexpr int kMaxDepth = 128;

struct NameEntry {
  int32_t type;
  const char* name;
};
// Sorted by value.
constexpr NameEntry kClientNames[] = {
    {0, "UNKNOWN"},
    {10001, "AppStore"},
    {10002, "Emulator"},
    {10003, "Service"},
    {10004, "Update"},
    {10005, "Uninstall"},
    {10006, "Assistant"},
    {10007, "UNKNOWN"},
    {10008, "Installer"},
    {10009, "Launcher"},
    {10010, "VirtualFileSystem"},
    {10011, "InstallerDownloader"},
    {20001, "ZevudUda"},
    {20002, "PcplrAssistant"},
    {30001, "PlrpcgameSdk"},
    {40001, "TrelAppstore"},
    {50001, "IqdSdk"},
    {60001, "VexaSdk"},
    {70001, "Vozoda"},
};

// Accepts only JSON integers that fit int32_t: 1.0 is a type_error, and 3000000000 or -3000000000
// is out_of_range.
int32_t ReadInt32(const nlohmann::json& j, const char* key) {
  const nlohmann::json& v = j.at(key);
  if (!v.is_number_integer()) throw nlohmann::json::type_error::create(302, std::string(key) + " is no integer", &v);
  const int64_t n = v.get<int64_t>();
  // Unsigned values are compared as uint64_t, because the int64_t read above cannot be relied on
  // for values past INT64_MAX.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    throw nlohmann::json::out_of_range::create(406, std::string(key) + " out of range", &v);
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
    throw nlohmann::json::out_of_range::create(406, std::string(key) + " out of range", &v);
  return static_cast<int32_t>(n);
}

template <typename T>
void ReadOptional(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) throw nlohmann::json::type_error::create(302, std::string(key) + " is no boolean", &*it);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw nlohmann::json::type_error::create(302, std::string(key) + " is no string", &*it);
  } else {
    // nlohmann parses non-negative integers as unsigned, so 5 passes here while -1 or 2.5 throws.
    if (!it->is_number_unsigned())
      throw nlohmann::json::type_error::create(302, std::string(key) + " is no unsigned integer", &*it);
  }
  out = it->get<T>();
}

}  // namespace

// A linear scan that returns the first match; absent values and listed ones named "UNKNOWN" give
// the same name.
const char* ClientTypeName(int32_t type) {
  for (const auto& e : kClientNames)
    if (e.type == type) return e.name;
  return "UNKNOWN";
}

namespace {
// Atomic, so any thread may read it while Init sets it.
std::atomic<int32_t> g_own_identity{0};
}  // namespace

int32_t OwnIdentity() { return g_own_identity.load(); }

void SetOwnIdentity(int32_t identity) { g_own_identity.store(identity); }

bool ProcessIsElevated() {
  // A function-local static: only the first call asks the platform, and C++ makes that
  // initialisation thread-safe.
  static const bool elevated = platform::IsAdministrator();
  return elevated;
}

// `from` is read now, so a packet built before SetOwnIdentity carries 0.
IpcPacket::IpcPacket(int32_t to_, int32_t msg_id_, nlohmann::json data_, bool handle_self_ipc_)
    : from(OwnIdentity()),
      to(to_),
      msg_id(msg_id_),
      data(std::move(data_)),
      uac(ProcessIsElevated()),
      handle_self_ipc(handle_self_ipc_),
      unique_id(utils::NewGuidString()),
      from_process_id(platform::CurrentProcessId()),
      to_process_id(0) {}

std::string IpcPacket::Dump() const {
  nlohmann::json j;
  to_json(j, *this);
  return DumpCompact(j);
}

void to_json(nlohmann::json& j, const IpcPacket& p) {
  // Resets `j`, dropping any earlier content; nlohmann's default object is a sorted map, which
  // gives the ascending key order.
  j = nlohmann::json::object();
  j["from"] = p.from;
  j["to"] = p.to;
  j["msg_id"] = p.msg_id;
  j["data"] = p.data;
  if (p.uac) j["uac"] = *p.uac;
  if (p.handle_self_ipc) j["handle_self_ipc"] = *p.handle_self_ipc;
  if (p.unique_id) j["unique_id"] = *p.unique_id;
  if (p.response_channel) j["response_channel"] = *p.response_channel;
  if (p.from_process_id) j["from_process_id"] = *p.from_process_id;
  // An engaged 0 is still written: the constructor's to_process_id appears as 0.
  if (p.to_process_id) j["to_process_id"] = *p.to_process_id;
}

void from_json(const nlohmann::json& j, IpcPacket& p) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "packet is no object", &j);
  p.from = ReadInt32(j, "from");
  p.to = ReadInt32(j, "to");
  p.msg_id = ReadInt32(j, "msg_id");
  // at() throws out_of_range when "data" is missing; any value, null included, is accepted.
  p.data = j.at("data");
  ReadOptional(j, "uac", p.uac);
  ReadOptional(j, "handle_self_ipc", p.handle_self_ipc);
  ReadOptional(j, "unique_id", p.unique_id);
  ReadOptional(j, "response_channel", p.response_channel);
  ReadOptional(j, "from_process_id", p.from_process_id);
  ReadOptional(j, "to_process_id", p.to_process_id);
}

std::string DumpCompact(const nlohmann::json& j) {
  // Indent -1 gives compact text, ensure_ascii false keeps UTF-8, and replace substitutes invalid
  // UTF-8 instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<nlohmann::json> ParseMessage(const void* data, size_t size, std::string* error) {
  const char* text = static_cast<const char*>(data);
  // With size 0 nothing is searched, so an empty message counts as truncated.
  const void* nul = size ? std::memchr(text, '\0', size) : nullptr;
  if (!nul) {
    if (error) *error = "truncated: no terminating NUL in " + std::to_string(size) + " bytes";
    return std::nullopt;
  }
  // The length excludes the NUL, and bytes after it are ignored: "{}\0xx" with size 5 parses the
  // two bytes "{}".
  const size_t length = static_cast<size_t>(static_cast<const char*>(nul) - text);
  try {
    // Returning true keeps every value; throwing length_error aborts the parse, and the catch
    // below turns it into the error text.
    nlohmann::json::parser_callback_t limit = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > kMaxDepth) throw std::length_error("nested too deep");
      return true;
    };
    return nlohmann::json::parse(text, text + length, limit);
  } catch (const std::exception& e) {
    if (error) *error = std::string("malformed JSON: ") + e.what();
    return std::nullopt;
  }
}

}  // namespace ipc
