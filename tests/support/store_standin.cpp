#include "support/store_standin.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/prefix_fixture.h"

namespace testing_support {

namespace fs = std::filesystem;

void PlaceStoreStandin(const std::string& host_dir) {
  fs::create_directories(host_dir);
  fs::copy_file(BuiltProgram("tools/peloris_store/PelorisStore.exe"), host_dir + "/PelorisStore.exe",
                fs::copy_options::overwrite_existing);
}

StoreRecord::StoreRecord(std::string path) : path_(std::move(path)) {
  // The variable is set in this process, so children started afterwards inherit it; the destructor
  // unsets it.
  setenv("PELORIS_STORE_RECORD", path_.c_str(), 1);
}

StoreRecord::~StoreRecord() { unsetenv("PELORIS_STORE_RECORD"); }

std::vector<nlohmann::json> StoreRecord::Starts() const {
  std::vector<nlohmann::json> starts;
  std::istringstream lines(ReadFileText(path_));
  std::string line;
  while (std::getline(lines, line)) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) starts.push_back(std::move(parsed));
  }
  return starts;
}

namespace {

// Whether the stand-in of a recorded start still runs (it records, then
// ends).
bool StillRuns(const nlohmann::json& start) {
  const int pid = start.value("pid", 0);
  if (pid <= 0 || !platform::IsProcessAlive(pid)) return false;
  return platform::ProcessImageName(pid) == std::optional<std::string>("PelorisStore.exe");
}

}  // namespace

std::vector<nlohmann::json> StoreRecord::WaitForStarts(size_t count,
                                                       std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  auto starts = Starts();
  // Settled means that enough starts are recorded and none of their processes still runs. The
  // record is reread every 20 ms until then or until the deadline, and whatever was read last is
  // returned.
  auto settled = [&] {
    return starts.size() >= count && std::none_of(starts.begin(), starts.end(), StillRuns);
  };
  while (!settled() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    starts = Starts();
  }
  return starts;
}

std::vector<std::string> StoreRecord::Arguments(const nlohmann::json& start) {
  std::vector<std::string> args;
  const auto& argv = start.at("argv");
  // Index 0 is the program itself, so only the entries after it are returned.
  for (size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i].get<std::string>());
  return args;
}

std::unique_ptr<IpcPeer> StartListeningStore(const std::string& folder) {
  fs::create_directories(folder);
  const std::string program = folder + "/PelorisStore.exe";
  fs::copy_file(BuiltProgram("tools/ipc_peer/ipc_peer"), program, fs::copy_options::overwrite_existing);
  auto peer = std::make_unique<IpcPeer>(
      std::vector<std::string>{"--as", "10001", "--ns", "global", "--listen", "--timeout", "120000"},
      program);
  if (!peer->WaitReady()) return nullptr;
  return peer;
}

::testing::AssertionResult SendFromStore(int message, const std::string& data) {
  int code = -1;
  const auto lines = RunIpcPeer(
      {"--as", "10001", "--ns", "global", "--to", "10008", "--msg", std::to_string(message), "--data", data},
      &code);
  const nlohmann::json sent = {{"global", true}, {"sent", true}};
  // Success needs exit code 0 and exactly one output line equal to the sent acknowledgement
  // object.
  if (code == 0 && lines.size() == 1 && lines[0] == sent) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the store peer ended with " << code << " and said "
                                       << nlohmann::json(lines).dump();
}

}  // namespace testing_support
