// One analytics event on its way to the report host, and the ways to send it.
//
// A VireonRequest carries its ready-made payload (the framed, encrypted
// package of payload_envelope.h) and is always held by shared pointers: in
// the transport's incoming list, then pending, then in flight (also by the
// pool task and the posted outcome).  Its numbers and payload are touched by
// one thread at a time, as the transport hands it along.
//
// The upload: one TCP connection per attempt to the report host; the frame
// is sent whole, the sending side shut down, and the answer read until the
// host closes the connection.  Time-outs: 3 s to connect and 3 s per receive
// while the transport runs, 0.5 s each once a stop is under way; the whole
// answer within two receive time-outs and at most kMaxAnswerBytes.  A host
// name that does not resolve fails the upload.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/tcp_socket.h"
#include "report/payload_envelope.h"

namespace Vireon {

class VireonRequest;

// What a request's attempt needs of the transport that runs it (the
// TransportMgr): where the report host listens, whether a stop is under way,
// and where to post the outcome.  Called from pool threads.
class VireonRequestHost {
 public:
  virtual ~VireonRequestHost() = default;
  virtual bool started() const = 0;
  virtual const std::string& report_host() const = 0;
  virtual uint16_t report_port() const = 0;
  virtual void PostSuccess(std::shared_ptr<VireonRequest> request) = 0;
  virtual void PostFailure(std::shared_ptr<VireonRequest> request) = 0;
};

class VireonUploader {
 public:
  virtual ~VireonUploader() = default;
  // Sends `payload` to host:port and collects the whole answer; `stopping`
  // selects the short time-outs.  False on any failure.  Blocks within its
  // time-outs; any thread.
  virtual bool Upload(const std::string& host, uint16_t port, const std::string& payload,
                      std::string* answer, bool stopping) = 0;
};

// One connection of one upload.
class TcpConnection {
 public:
  TcpConnection(int64_t connect_wait_us, uint32_t receive_timeout_ms)
      : connect_wait_us_(connect_wait_us), receive_timeout_ms_(receive_timeout_ms) {}
  // Connected only when the socket became writable within the wait.
  bool Connect(uint32_t address, uint16_t port);
  void Close();

  platform::TcpSocket& socket() { return socket_; }
  bool connected() const { return connected_; }

 private:
  platform::TcpSocket socket_;
  bool connected_ = false;
  int64_t connect_wait_us_;
  uint32_t receive_timeout_ms_;
};

class TcpUploader final : public VireonUploader {
 public:
  static constexpr int64_t kConnectWaitUs = 3000000;
  static constexpr uint32_t kReceiveTimeoutMs = 3000;
  static constexpr int64_t kStopConnectWaitUs = 500000;
  static constexpr uint32_t kStopReceiveTimeoutMs = 500;
  // The whole answer must arrive within this many receive time-outs.
  static constexpr uint32_t kAnswerTimeouts = 2;

  bool Upload(const std::string& host, uint16_t port, const std::string& payload,
              std::string* answer, bool stopping) override;
};

// Selected by a transport type other than 1: every upload fails at once.
class HttpUploader final : public VireonUploader {
 public:
  bool Upload(const std::string&, uint16_t, const std::string&, std::string*, bool) override {
    return false;
  }
};

class VireonRequest : public std::enable_shared_from_this<VireonRequest> {
 public:
  VireonRequest(std::string event_code, EventParams params);

  // PackEventPayload up to three times; an empty payload when all fail.
  void BuildPayload();
  // One attempt, on a pool thread: counts it, uploads, judges the answer and
  // posts the outcome to `manager`.
  void Run(VireonRequestHost& manager);
  // An empty answer, or one that cannot be opened, counts as accepted; only
  // a decoded verdict of -1 is a refusal.
  bool CheckResponse(const std::string& answer);

  int64_t store_id = 0;
  int64_t event_time = 0;
  int32_t report_count = 0;
  int32_t priority = 0;
  std::string event_code;
  std::string payload;
  EventParams params;
  std::shared_ptr<VireonUploader> uploader;
};

// A new request with its payload built; the uploader follows
// VireonClient::config().transport_type (1: TCP).
std::shared_ptr<VireonRequest> MakeVireonRequest(const std::string& event_code,
                                                 const EventParams& params);

// Tests only: the uploader every new request gets (nullptr: the configured one).
void SetUploaderForTesting(std::shared_ptr<VireonUploader> uploader);

}  // namespace Vireon
