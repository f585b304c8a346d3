// Runs the built IPC peer (tools/ipc_peer) for a test and reads its JSON
// lines.
//
//   testing_support::IpcPeer peer({"--as", "20001", "--listen"});
//   ASSERT_TRUE(peer.WaitReady());
//   ... code under test sends 80001 ...
//   auto line = peer.NextLine(5000);   // {"global":true,"packet":{...}}
//
// The peer inherits the test's PELORIS_PREFIX.  --ready is added when
// --listen is given.  Destroying the helper kills the peer.
#pragma once
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace testing_support {

class IpcPeer {
 public:
  // `program`: another copy of the peer (e.g. one named like a program of
  // the family, so that it is found by that name); empty: the built one.
  explicit IpcPeer(std::vector<std::string> args, std::string program = {});
  ~IpcPeer();
  IpcPeer(const IpcPeer&) = delete;
  IpcPeer& operator=(const IpcPeer&) = delete;

  // True once the peer listens (only with --listen), within `timeout_ms`.
  bool WaitReady(int timeout_ms = 10000);
  // The next JSON line, or nothing when none came within `timeout_ms` or the
  // peer ended.
  std::optional<nlohmann::json> NextLine(int timeout_ms);
  // Waits for the peer to end (at most `timeout_ms`, then kills it); its
  // exit code, or -1 when killed.
  int Wait(int timeout_ms = 10000);
  pid_t pid() const;

 private:
  std::unique_ptr<ChildProcess> child_;
  std::string ready_file_;
};

// Runs the peer to its end and gives its JSON lines (for sends and asks).
std::vector<nlohmann::json> RunIpcPeer(const std::vector<std::string>& args, int* exit_code = nullptr,
                                       int timeout_ms = 20000);

}  // namespace testing_support
