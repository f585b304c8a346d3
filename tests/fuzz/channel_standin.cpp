// A stand-in for the shared-memory channel, for targets that feed the IPC
// layer above it: connecting always works, a send goes nowhere (a query's
// answer is dropped) and nothing is ever received.  It keeps the fuzzer
// from creating a named object for every reply channel a packet names.
#include "common/ipc/channel.h"

namespace ipc {

struct channel_conn {};

bool connect(channel_handle& h, const std::string&, bool, unsigned) {
  if (!h) h = new channel_conn();
  return true;
}
void disconnect(channel_handle) {}
void destroy(channel_handle& h) {
  delete h;
  h = nullptr;
}
bool send(channel_handle h, const void* data, size_t size, uint32_t) { return h && data && size; }
recv_buffer recv(channel_handle, uint32_t, recv_outcome*) { return {}; }
void stop_waiting(channel_handle) {}
bool healthy(channel_handle h) { return h != nullptr; }
bool objects_refused(const std::string&, bool) { return false; }
size_t chunk_size_for(size_t size) { return (size + 8 + 1023) / 1024 * 1024; }

}  // namespace ipc
