// The seam between the client API (VireonClient) and the transport that
// packs, stores and sends events.
//
// VireonClient::Report builds the full parameter map of an event on the
// caller's thread and hands it over here; InitSDK starts the transport and
// UninitSDK stops it.  Nothing else of the transport is reached from the
// client API.
//
// The transport module defines DefaultTransport().  Tests may install their
// own transport with SetTransportForTesting to see exactly what the client
// hands over.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "report/vireon_config.h"

namespace Vireon {

// One event as the client API hands it to the transport.
struct PreparedEvent {
  std::string event_code;
  std::map<std::string, std::string> params;  // VireonClient::PrepareParams' map
  int64_t event_time_ms = 0;                  // the same time as "event_time"
  RequestPriority priority = kPriorityNormal;
};

class TransportSeam {
 public:
  virtual ~TransportSeam() = default;

  // Builds the request with its payload (packing, gzip and encryption run
  // on the calling thread) and appends it to the transport's incoming list.
  // Returns false when no payload could be built: the event is dropped and
  // the caller logs it.  Any thread, several at once; never waits for the
  // network or the event store.  Events handed over before Start wait in
  // the incoming list.
  virtual bool HandOver(PreparedEvent event) = 0;

  // Starts the transport with VireonClient::config(); returns once the
  // event store is opened or given up.  A second start does nothing.
  virtual void Start() = 0;

  // Stops the transport: waits at most VireonClient::config().
  // uninit_timeout_ms for its queues to drain, then joins its threads.
  // A second stop does nothing.
  virtual void Stop() = 0;
};

// The transport in use: the one installed for testing, else
// DefaultTransport().
TransportSeam& Transport();

// The process's real transport.  Defined by the transport module.
TransportSeam& DefaultTransport();

// Installs `transport` in place of the default (nullptr restores it).  Call
// only while no report is running.
void SetTransportForTesting(TransportSeam* transport);

}  // namespace Vireon
