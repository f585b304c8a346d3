// IPC packets: one JSON message between processes of the family.
//
// Wire form: one JSON object, compact, keys in ascending byte order, text as
// UTF-8 without escapes, followed by one NUL byte (the NUL is part of the
// channel message):
//   from, to, msg_id   integers (required)
//   data               any JSON (required)
//   uac, handle_self_ipc                       booleans, only when engaged
//   unique_id, response_channel                strings, only when engaged
//   from_process_id, to_process_id             unsigned integers, only when engaged
// Each process listens on the channel named after its identity
// (ClientTypeName).
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ipc {

// The identity of each process of the family.
enum ClientType : int32_t {
  kClientUnknown = 0,
  kClientAppStore = 10001,
  kClientEmulator = 10002,
  kClientService = 10003,
  kClientUpdate = 10004,
  kClientUninstall = 10005,
  kClientAssistant = 10006,
  kClientUnknown10007 = 10007,
  kClientInstaller = 10008,
  kClientLauncher = 10009,
  kClientVirtualFileSystem = 10010,
  kClientInstallerDownloader = 10011,
  kClientZevudUda = 20001,
  kClientPcplrAssistant = 20002,
  kClientPlrpcgameSdk = 30001,
  kClientTrelAppstore = 40001,
  kClientIqdSdk = 50001,
  kClientVexaSdk = 60001,
  kClientVozoda = 70001,
};

// Message ids this program uses.
enum MsgId : int32_t {
  kMsgQuery = 9999,            // a query; the packet carries response_channel
  kMsgLaunchStore = 10003,     // out to the store client: {"content": URL}
  kMsgAppInstallState = 50001, // in from the store client
  kMsgInstallCtrl = 50002,     // in from the store client
  kMsgInstallState = 80001,    // out to the SDK peer, both name spaces
};

// Query ids, carried as "query_id" in the query envelope.
enum class QueryId : int32_t {
  kStopDownload = 50001,
};

// The channel name of an identity; "UNKNOWN" for any value outside the table.
const char* ClientTypeName(int32_t type);

// This process's identity, which its packets carry as "from"; 0 until
// IpcManager::Init sets it.  Any thread.
int32_t OwnIdentity();
void SetOwnIdentity(int32_t identity);
// Whether this process runs elevated (the administrator), asked once.
bool ProcessIsElevated();

struct IpcPacket {
  int32_t from = 0;
  int32_t to = 0;
  int32_t msg_id = 0;
  nlohmann::json data;
  std::optional<bool> uac;
  std::optional<bool> handle_self_ipc;
  std::optional<std::string> unique_id;
  std::optional<uint64_t> from_process_id;
  std::optional<uint64_t> to_process_id;
  std::optional<std::string> response_channel;

  IpcPacket() = default;
  // A packet of this process: from = own identity, uac = elevated, a new
  // unique_id, from_process_id = own pid, to_process_id = 0 (any process of
  // the target identity), no response_channel.
  IpcPacket(int32_t to, int32_t msg_id, nlohmann::json data, bool handle_self_ipc);

  // The wire text, without the NUL.
  std::string Dump() const;
};

void to_json(nlohmann::json& j, const IpcPacket& p);
// Throws nlohmann::json::exception when a required key is missing or a key
// has the wrong type.
void from_json(const nlohmann::json& j, IpcPacket& p);

// JSON text as this system writes it: compact, sorted keys, UTF-8 kept
// (invalid UTF-8 replaced).
std::string DumpCompact(const nlohmann::json& j);

// Parses received message bytes: the text up to the first NUL.  Nothing for
// text that is not JSON, nests deeper than 128 levels, or has no NUL
// (`error` then says which).
std::optional<nlohmann::json> ParseMessage(const void* data, size_t size, std::string* error);

}  // namespace ipc
