/*
 * MakeVireonRequest builds a request, gives it an uploader chosen by the test override or by
 * transport_type, and packs its payload once. Run is called by a VireonRequestHost. Each call
 * counts an attempt, uploads the payload to the host's report address and checks the answer. The
 * outcome goes back to the host through PostSuccess or PostFailure. TcpUploader resolves the host,
 * connects, sends the whole payload, closes its sending side and collects the answer until the
 * peer closes. Collection is bounded by a deadline and a size limit.
 */
#include "report/vireon_request.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/write_all.h"
#include "report/utils/log/log.h"
#include "report/utils/vireonutils.h"
#include "report/vireon_client.h"

namespace Vireon {
namespace {

constexpr int kPackAttempts = 3;
constexpr int kSocketBufferBytes = 65536;
constexpr size_t kReceivePiece = 512;

std::mutex g_uploader_mutex;
// While this is non-null, every new request uses it instead of a fresh TCP or HTTP uploader.
std::shared_ptr<VireonUploader> g_test_uploader;

std::shared_ptr<VireonUploader> ChooseUploader() {
  {
    std::lock_guard<std::mutex> lock(g_uploader_mutex);
    if (g_test_uploader) return g_test_uploader;
  }
  // Only transport_type 1 selects TCP; any other value selects HTTP.
  if (VireonClient::config().transport_type == 1) return std::make_shared<TcpUploader>();
  return std::make_shared<HttpUploader>();
}

void LogRequest(const char* label, const VireonRequest& request) {
  utils::LogRequest(label, request.event_code, request.params,
                    static_cast<uint32_t>(request.report_count));
}

}  // namespace

void SetUploaderForTesting(std::shared_ptr<VireonUploader> uploader) {
  std::lock_guard<std::mutex> lock(g_uploader_mutex);
  g_test_uploader = std::move(uploader);
}

// ---- TCP ----

bool TcpConnection::Connect(uint32_t address, uint16_t port) {
  // connected_ keeps the result so that Close can reset it.
  connected_ =
      socket_.Connect(address, port, connect_wait_us_, receive_timeout_ms_, kSocketBufferBytes);
  return connected_;
}

void TcpConnection::Close() {
  socket_.Close();
  connected_ = false;
}

bool TcpUploader::Upload(const std::string& host, uint16_t port, const std::string& payload,
                         std::string* answer, bool stopping) {
  if (payload.empty()) return false;
  uint32_t address = 0;
  if (!platform::ResolveIpv4(host, &address)) {
    VIREON_LOG(kLogWarn, "TcpUploader::Upload") << "report host does not resolve: " << host;
    return false;
  }
  // While the transport is stopping, the shorter stop waits are used for both connecting and
  // receiving.
  TcpConnection connection(stopping ? kStopConnectWaitUs : kConnectWaitUs,
                           stopping ? kStopReceiveTimeoutMs : kReceiveTimeoutMs);
  if (!connection.Connect(address, port)) return false;
  platform::TcpSocket& socket = connection.socket();
  const auto send_some = [&socket](const char* bytes, size_t count, size_t) {
    return socket.Send(bytes, count);
  };
  // On a failure the connection closes with the object.
  if (!platform::WriteAllWith(payload.data(), payload.size(), send_some)) return false;
  // Shutting down the sending side tells the server that the request is complete; its closing then
  // makes Receive return 0.
  socket.ShutdownSend();
  // The receive time-out holds per receive call; a host that keeps sending
  // would hold the upload (and a stop that joins it) forever, so the whole
  // answer gets kAnswerTimeouts receive time-outs and kMaxAnswerBytes.
  const uint32_t receive_timeout_ms = stopping ? kStopReceiveTimeoutMs : kReceiveTimeoutMs;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(uint64_t{receive_timeout_ms} * kAnswerTimeouts);
  char piece[kReceivePiece];
  while (true) {
    const ssize_t n = socket.Receive(piece, sizeof(piece));
    // An orderly close by the peer ends the answer and counts as success, even when no bytes
    // arrived.
    if (n == 0) return true;
    // The deadline is checked only after a receive returns, so data arriving past it fails the
    // upload.
    if (n < 0 || std::chrono::steady_clock::now() > deadline) {
      std::printf("recv failed with error: %d\n",
                  static_cast<int>(n < 0 ? socket.last_error() : platform::kWsaTimedOut));
      return false;
    }
    // The limit is checked before appending, so answer never grows beyond kMaxAnswerBytes.
    if (answer->size() + static_cast<size_t>(n) > kMaxAnswerBytes) {
      VIREON_LOG(kLogWarn, "TcpUploader::Upload")
          << "answer longer than " << static_cast<int64_t>(kMaxAnswerBytes) << " bytes";
      return false;
    }
    answer->append(piece, static_cast<size_t>(n));
  }
}

// ---- the request ----

VireonRequest::VireonRequest(std::string code, EventParams event_params)
    : event_code(std::move(code)), params(std::move(event_params)) {}

std::shared_ptr<VireonRequest> MakeVireonRequest(const std::string& event_code,
                                                 const EventParams& params) {
  auto request = std::make_shared<VireonRequest>(event_code, params);
  request->uploader = ChooseUploader();
  // The payload is built once here; each later Run of the same request sends it unchanged.
  request->BuildPayload();
  return request;
}

void VireonRequest::BuildPayload() {
  const std::string app_key = VireonClient::config().app_key;
  for (int attempt = 0; attempt < kPackAttempts; ++attempt) {
    // There are up to kPackAttempts (3) tries; if every try fails, the payload is left empty.
    if (PackEventPayload(event_code, params, app_key, &payload)) return;
  }
  payload.clear();
  VIREON_LOG(kLogWarn, "VireonRequest::BuildPayload")
      << "no payload (no session key or packing failed), event_code: " << event_code;
}

void VireonRequest::Run(VireonRequestHost& manager) {
  // report_count grows on every Run, including runs that fail without sending.
  report_count += 1;
  // shared_from_this needs the request to be owned by a shared_ptr, as MakeVireonRequest ensures.
  auto self = shared_from_this();
  if (payload.empty()) {
    LogRequest("Run_Request: [valid]", *this);
    manager.PostFailure(self);
    return;
  }
  LogRequest("Run_Request", *this);
  std::string answer;
  // A null uploader counts as a failed upload. "stopping" is passed as true whenever the manager
  // is not started.
  const bool uploaded = uploader && uploader->Upload(manager.report_host(), manager.report_port(),
                                                     payload, &answer, !manager.started());
  if (!uploaded) {
    LogRequest("DoRequest_Failed", *this);
    manager.PostFailure(self);
  } else if (CheckResponse(answer)) {
    manager.PostSuccess(self);
  } else {
    manager.PostFailure(self);
  }
}

bool VireonRequest::CheckResponse(const std::string& answer) {
  if (answer.empty()) {
    LogRequest("Reponse_Empty_As_Success", *this);
    return true;
  }
  SocketResponsePackage* outer = DecodeSocketResponsePackage(answer.data(), answer.size());
  ResponsePackage* verdict = outer ? DecodeResponsePackage(outer->body) : nullptr;
  // Only a decoded result of -1 rejects the answer; an outer or inner package that fails to decode
  // is accepted.
  const bool accepted = !verdict || verdict->result != -1;
  if (!verdict) LogRequest("Reponse_Parse_Failed_As_Success", *this);
  ResponsePackage_free(verdict);
  SocketResponsePackage_free(outer);
  return accepted;
}

}  // namespace Vireon
