/*
 * Chooses the transport for the client API: an atomic pointer set by SetTransportForTesting
 * overrides DefaultTransport(), published with release and read with acquire.
 */
#include "report/transport_seam.h"

#include <atomic>

namespace Vireon {
namespace {
std::atomic<TransportSeam*> g_test_transport{nullptr};
}  // namespace

TransportSeam& Transport() {
  TransportSeam* t = g_test_transport.load(std::memory_order_acquire);
  return t ? *t : DefaultTransport();
}

void SetTransportForTesting(TransportSeam* transport) {
  g_test_transport.store(transport, std::memory_order_release);
}

}  // namespace Vireon
