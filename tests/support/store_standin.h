// The store client as tests see it: the PelorisStore.exe stand-in
// (tools/peloris_store) placed where the installer starts it, with its
// record of every start; and a store that already runs, listening on its
// IPC channel (a copy of the IPC peer named PelorisStore.exe, so that it is
// found by that name).
//
//   testing_support::StoreRecord record(scratch() + "/store.jsonl");
//   testing_support::PlaceStoreStandin(version_dir_host);
//   ... code under test starts the store ...
//   auto start = record.WaitForStarts(1);   // {"argv":[...],"cwd":...,"pid":...}
#pragma once
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/ipc_peer.h"

namespace testing_support {

// Copies the built stand-in to <host_dir>/PelorisStore.exe (folders made).
void PlaceStoreStandin(const std::string& host_dir);

// Points PELORIS_STORE_RECORD (of this process and its children) at `path`
// for its lifetime.
class StoreRecord {
 public:
  explicit StoreRecord(std::string path);
  ~StoreRecord();
  StoreRecord(const StoreRecord&) = delete;
  StoreRecord& operator=(const StoreRecord&) = delete;

  const std::string& path() const { return path_; }
  // Every start recorded so far.
  std::vector<nlohmann::json> Starts() const;
  // Waits until at least `count` starts are recorded and the stand-ins of
  // the recorded starts have ended (at most `timeout`), so that the next
  // launch finds no store running.  A stand-in told to linger
  // (PELORIS_STORE_LINGER_MS) holds this up to the time-out.
  std::vector<nlohmann::json> WaitForStarts(size_t count,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The arguments of a start after the program name.
  static std::vector<std::string> Arguments(const nlohmann::json& start);

 private:
  std::string path_;
};

// A running "PelorisStore.exe" that listens as the store client (10001) in
// the Global name space and prints what it receives; ready when returned
// (nullptr when it did not come up).  The copy lives in `folder`.
std::unique_ptr<IpcPeer> StartListeningStore(const std::string& folder);


// Sends the JSON text `data` as message `message` (50002: install control,
// 50001: an app's install state) from the store client (10001, Global name
// space) to the installer (10008), as the store client does; success when
// the peer ended well and reported the packet sent.
::testing::AssertionResult SendFromStore(int message, const std::string& data);

}  // namespace testing_support
