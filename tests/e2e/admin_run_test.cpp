// Administrator runs for a hostile desktop user: the installer runs as root
// with SUDO_UID/SUDO_GID of an unprivileged account ("nobody", and "games",
// whose group id is not its user id), whose home holds the prefix.  Each row plants, as that account, links and swaps in
// the profile or the prefix (before the run, or while it runs), then checks
// that the decoy tree the plants point at (root's files and folders, and
// names that must not come to exist) is unchanged in owner, mode, size and
// content, that no library or program of the account's ran as root (each
// leaves a mark named after its effective user id), and that the run either
// completed normally or refused the prefix with its line.
#include <fcntl.h>
#include <malloc.h>
#include <grp.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/ipc/ipc_manager.h"
#include "platform/digest.h"
#include "support/planted_trees.h"
#include "support/automation_client.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"
#include "support/services_standin.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::BuiltProgram;
using testing_support::CountOf;
using testing_support::ReadFileText;
using testing_support::WriteFileText;
using Args = std::vector<std::string>;

// The desktop account of the test that runs.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};
Account g_account;
// The desktop shortcut's names: the default one, and client type 4's.
constexpr char kLinkName[] = "\u594E\u8FBE\u661F\u5323.lnk";
constexpr char kType4LinkName[] = "\u661F\u5323\uFF1A\u5C0F\u6E38\u620F\u76D2\u5B50.lnk";
constexpr char kRefusal[] = "cannot be used by an administrator run";
// The product's Env key, which holds the device id as "svid".
constexpr char kEnvKey[] = "SOFTWARE\\Quendar\\Peloris\\Env";

// ---- Running code as the account --------------------------------------------

bool BecomeAccount() {
  return setgroups(0, nullptr) == 0 && setgid(g_account.gid) == 0 && setuid(g_account.uid) == 0;
}

// Runs `body` in a forked child that has become the account; true when it
// returned true.
bool AsAccount(const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    const bool ok = BecomeAccount() && body();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A loop of the account's that runs beside the installer until stopped.
class Racer {
 public:
  explicit Racer(std::function<void()> step) {
    pid_ = fork();
    if (pid_ == 0) {
      if (!BecomeAccount()) _exit(1);
      for (;;) {
        step();
        usleep(500);
      }
    }
  }
  ~Racer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// ---- The decoys -----------------------------------------------------------------

struct Entry {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  off_t size;
  std::string content;  // files and link targets
  bool operator==(const Entry& o) const {
    return uid == o.uid && gid == o.gid && mode == o.mode && size == o.size && content == o.content;
  }
};

std::map<std::string, Entry> Snapshot(const std::string& root) {
  std::map<std::string, Entry> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
    struct stat st {};
    const std::string path = it->path().string();
    if (lstat(path.c_str(), &st) != 0) continue;
    Entry e{st.st_uid, st.st_gid, st.st_mode, S_ISDIR(st.st_mode) ? 0 : st.st_size, {}};
    if (S_ISREG(st.st_mode)) e.content = ReadFileText(path);
    if (S_ISLNK(st.st_mode)) e.content = fs::read_symlink(path, ec).string();
    out[path.substr(root.size())] = e;
  }
  return out;
}

// The run's log, when it is a file (a row may plant a FIFO there).
std::string ReadLog(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? ReadFileText(path) : std::string();
}

// A lock of `type` (F_RDLCK, F_WRLCK) on byte `byte` of `fd`: one of its
// open file description (`ofd`: what holding a named object is), or of the
// process (what SQLite takes on a -shm file).
bool LockByte(int fd, off_t byte, bool ofd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return fcntl(fd, ofd ? F_OFD_SETLK : F_SETLK, &lock) == 0;
}
bool ReadLockByte(int fd, off_t byte, bool ofd) { return LockByte(fd, byte, ofd, F_RDLCK); }

// Waits at most 30 s for something to stand at `path`.
bool AppearsWithin30s(const std::string& path) {
  for (int i = 0; i < 3000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(path);
}

// The lines of `text` that hold `what`.
std::vector<std::string> LinesOf(std::string_view text, const std::string& what) {
  std::vector<std::string> out;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    const size_t begin = text.rfind('\n', at) + 1;
    const size_t end = std::min(text.find('\n', at), text.size());
    out.emplace_back(text.substr(begin, end - begin));
    at = end;
  }
  return out;
}

// The lines of the file at `path` that hold `text` (all of them for "").
size_t LinesWith(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// ---- Processes ------------------------------------------------------------------

// What the link at `path` names; empty when it cannot be read.
std::string LinkText(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The processes that run the program at `program` (its real path, as
// /proc/PID/exe names it; one whose file was replaced since reads
// "... (deleted)").  Readable for root, and for the account of its own.
std::vector<pid_t> ProcessesOf(const std::string& program) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const std::string exe = LinkText(entry.path().string() + "/exe");
    if (exe == program || exe == program + " (deleted)") out.push_back(std::stoi(name));
  }
  return out;
}

// What the descriptors of process `pid` name (nothing once it has ended).
std::vector<std::string> DescriptorLinks(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string link = LinkText(entry.path().string());
    if (!link.empty()) out.push_back(std::move(link));
  }
  return out;
}

// The file name of a database of the account's that `link` (a descriptor's
// target) names: its hive, a store of the db folder, an event store, or
// the -journal, -wal or -shm file of one; empty for anything else.
std::string AccountsDatabase(const std::string& link) {
  std::string name = fs::path(link.substr(0, link.rfind(" (deleted)"))).filename().string();
  const std::string file = name;
  for (const std::string suffix : {"-journal", "-wal", "-shm"}) {
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      name.resize(name.size() - suffix.size());
  }
  const bool event_store =
      name.rfind("vy_", 0) == 0 && name.size() > 6 && name.compare(name.size() - 6, 6, "_0e.db") == 0;
  return name == "user.db" || name == "install_states.db" || event_store ? file : std::string();
}

// ---- The fixture ------------------------------------------------------------------

// Counts the opens of a file, by any process, from its making on.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        // The closes too: identical events in a row would be merged.
        watch_(inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE)) {}
  ~OpenCounter() { close(fd_); }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;
  // The opens so far; -1 when the file could not be watched.
  int Count() {
    if (fd_ < 0 || watch_ < 0) return -1;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) ++opens_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens_;
  }

 private:
  int fd_;
  int watch_;
  int opens_ = 0;
};

class AdminRunTest : public ::testing::Test {
 public:
  // The desktop account of the runs.
  virtual const char* AccountName() const { return "nobody"; }

  void SetUp() override {
    PELORIS_REQUIRE_ROOT();
    const passwd* account = getpwnam(AccountName());
    ASSERT_NE(account, nullptr) << "no account " << AccountName();
    g_account = {account->pw_name, account->pw_uid, account->pw_gid};
    std::string tmpl = (fs::temp_directory_path() / "peloris-admin-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);  // the account reaches its home
    home_ = root_ + "/home";
    prefix_ = home_ + "/.peloris";
    decoy_ = root_ + "/decoy";
    marks_ = root_ + "/marks";
    scratch_ = root_ + "/scratch";
    fs::create_directories(home_);
    ASSERT_EQ(chown(home_.c_str(), g_account.uid, g_account.gid), 0);
    objects_.Add(prefix_);
    fs::create_directories(marks_);
    ASSERT_EQ(chmod(marks_.c_str(), 01777), 0);
    fs::create_directories(scratch_);
    fs::copy_file(BuiltProgram("tests/helpers/libadmin_run_hostile_kit.so"), scratch_ + "/hostile_kit.so");
    // Root's things the plants point at.
    fs::create_directories(decoy_ + "/tree/inner");
    WriteFileText(decoy_ + "/secret", "root's secret\n");
    ASSERT_EQ(chmod((decoy_ + "/secret").c_str(), 0600), 0);
    WriteFileText(decoy_ + "/tree/file", "root's file\n");
    WriteFileText(decoy_ + "/tree/inner/file", "root's inner file\n");
    ASSERT_EQ(chmod((decoy_ + "/tree/inner").c_str(), 0700), 0);

    StartServices();
  }
  void TearDown() override {
    holder_.reset();
    good_.reset();
    hostile_.reset();
    std::error_code ec;
    if (!root_.empty() && std::getenv("PELORIS_KEEP_TEST_PREFIX") == nullptr) fs::remove_all(root_, ec);
  }

  // The good service, and a hostile one whose only component's setup would
  // run as root if the installer were steered to it.
  void StartServices() {
    for (auto [dir, component] : {std::pair{"good", "1:Peloris:1.0.1.0"}, std::pair{"hostile", "2:Hostile:6.6.6.6"}}) {
      const std::string fixtures = scratch_ + "/" + dir;
      const auto built = testing_support::RunChild(BuiltProgram("tools/fixture_builder/fixture_builder"),
                                                   {"--out", fixtures, "--component", component});
      ASSERT_EQ(built.exit_code, 0) << built.output;
      testing_support::StandinConfig https;
      https.https = true;
      auto standin = std::make_unique<testing_support::ServicesStandin>(fixtures, https);
      ASSERT_TRUE(standin->ok());
      (std::string(dir) == "good" ? good_ : hostile_) = std::move(standin);
    }
  }

  std::string Profile() const { return ProfileIn(prefix_); }
  static std::string ProfileIn(const std::string& prefix) { return prefix + "/drive_c/users/" + g_account.name; }
  std::string LogPath() const { return LogPathIn(prefix_); }
  static std::string LogPathIn(const std::string& prefix) {
    return ProfileIn(prefix) + "/Temp/Quendar/Peloris/peloris_install.log";
  }

  // One installer run as root for the account.  `service`: the good
  // service's host and CA in the environment (they win over the registry).
  // A run that waits in the open of a FIFO (a file of the profile opened so
  // that it can block) is ended at once; any other has `run_limit_` (120 s
  // unless a row shortens it).  The installer's own peak memory is taken
  // each time the wait looks (every 10 ms) once it runs the installer
  // (before its exec, the child's figure is the test's own), up to its end.
  testing_support::ChildResult RunInstaller(Args extra = {}, bool service = true) {
    Args args{"--mode", "2", "--disable-self-update", "1", "--engine-type", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    testing_support::ChildOptions options = testing_support::WithEnv(RunEnv(service));
    bool blocked = false;
    uint64_t own_peak = 0;
    std::error_code ec;
    options.end_when = [&blocked, &own_peak, program = fs::canonical(installer_, ec).string()](pid_t pid) {
      if (LinkText("/proc/" + std::to_string(pid) + "/exe") == program)
        own_peak = std::max(own_peak, testing_support::PeakResidentBytes(pid));
      return blocked = testing_support::WaitsInFifoOpen(pid);
    };
    const auto start = std::chrono::steady_clock::now();
    auto result = testing_support::RunChild(installer_, args, options, run_limit_);
    const auto end = std::chrono::steady_clock::now();
    last_cost_ = {result.peak_memory_bytes, end - start, end, own_peak};
    last_exit_code_ = result.exit_code;
    EXPECT_FALSE(result.timed_out) << (blocked ? "the run waited in the open of a FIFO\n" : "")
                                   << result.output;
    return result;
  }
  // The client's programs removed, so that the next run installs again.
  void RemoveInstalledClient() {
    std::error_code ec;
    fs::remove_all(prefix_ + "/drive_c/Program Files/Quendar", ec);
    fs::remove(scratch_ + "/setup.txt", ec);
  }
  // A clean run from the state a row's own run starts in (a prefix from a
  // first run, the client's programs removed), and back to that state: what
  // it cost is `clean_cost_`.
  void MeasureCleanRun() {
    const auto clean = RunInstaller();
    ASSERT_EQ(clean.exit_code, 0) << clean.output << ReadFileText(LogPath());
    clean_cost_ = last_cost_;
    LimitRunsToACleanRun();
    RemoveInstalledClient();
  }
  // The run a row compares its own with, made by `run` as the row's will be
  // but without its plants: its cost (a `stopped` run's counted from the
  // stop control on) becomes `clean_cost_`, and its exit code is returned.
  // A run that ends early may end before the start-up probes load their
  // libraries: its peak memory is the larger of its own and the run's
  // before it.  Later runs are ended past its whole life (as a clean run's).
  int MeasureBaselineRun(bool stopped, const std::function<void()>& run) {
    const uint64_t first_peak = last_cost_.peak_memory_bytes;
    run();
    clean_cost_ = last_cost_;
    LimitRunsToACleanRun();
    if (stopped) CountLastCostFromTheStop();
    clean_cost_ = last_cost_;
    clean_cost_.peak_memory_bytes = std::max(first_peak, last_cost_.peak_memory_bytes);
    return last_exit_code_;
  }
  // A later run that takes far longer than `clean_cost_` (20 s more, beyond
  // what the cost checks allow) is ended, so that it fails on its cost
  // instead of holding the test.
  void LimitRunsToACleanRun() {
    run_limit_ = std::chrono::duration_cast<std::chrono::milliseconds>(clean_cost_.took + std::chrono::seconds(20));
  }
  // The last run cost what the clean one did, within what a file of the
  // account's may add: 50 MB of peak memory, 10 s to its end.
  void ExpectCostOfACleanRun() const {
    EXPECT_LE(last_cost_.peak_memory_bytes, clean_cost_.peak_memory_bytes + 50'000'000)
        << "a clean run's peak: " << clean_cost_.peak_memory_bytes;
    ExpectEndOfACleanRun();
  }
  // The last run ended when the clean one did, within the same 10 s (and
  // `waited` more: what it may spend waiting on the account's locks).
  void ExpectEndOfACleanRun(std::chrono::milliseconds waited = {}) const {
    EXPECT_LE(last_cost_.took, clean_cost_.took + std::chrono::seconds(10) + waited)
        << "a clean run took " << std::chrono::duration_cast<std::chrono::milliseconds>(clean_cost_.took).count()
        << " ms, this one " << std::chrono::duration_cast<std::chrono::milliseconds>(last_cost_.took).count();
  }
  // The last run met a schema of megabytes the account wrote: it ended
  // within 5 s of the clean run, below 128 MB; and a query of the account's
  // hive by reg.exe as root now ends as one of HKEY_LOCAL_MACHINE does,
  // within a second more, below 96 MB.
  void ExpectCostOfALargeSchema() const {
    EXPECT_LE(last_cost_.took, clean_cost_.took + std::chrono::seconds(5))
        << "a clean run took " << std::chrono::duration_cast<std::chrono::milliseconds>(clean_cost_.took).count()
        << " ms, this one " << std::chrono::duration_cast<std::chrono::milliseconds>(last_cost_.took).count();
    EXPECT_LT(last_cost_.peak_memory_bytes, 128'000'000u);
    std::chrono::steady_clock::duration took[2];
    uint64_t peak[2];
    for (int i = 0; i < 2; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const auto query = Reg({"query", i == 0 ? "HKLM\\SOFTWARE" : "HKCU\\SOFTWARE", "/s"}, false);
      took[i] = std::chrono::steady_clock::now() - start;
      peak[i] = query.peak_memory_bytes;
      EXPECT_EQ(query.exit_code != 0, i == 1) << query.output;
    }
    EXPECT_LE(took[1], took[0] + std::chrono::seconds(1))
        << "HKEY_LOCAL_MACHINE: " << std::chrono::duration_cast<std::chrono::milliseconds>(took[0]).count()
        << " ms, the account's hive: " << std::chrono::duration_cast<std::chrono::milliseconds>(took[1]).count();
    EXPECT_LT(peak[1], 96'000'000u);
  }
  // The last run's own process (root's, not the hosts it reaped) peaked
  // within `margin` of the clean run's.
  void ExpectOwnPeakOfACleanRun(uint64_t margin) const {
    EXPECT_LE(last_cost_.own_peak_memory_bytes, clean_cost_.own_peak_memory_bytes + margin)
        << "a clean run's own peak: " << clean_cost_.own_peak_memory_bytes;
  }
  // The user-database host's program of the runs' prefix, as /proc names
  // it (ProcessesOf).
  std::string HostProgram() const {
    std::error_code ec;
    return fs::canonical(prefix_, ec).string() + "/drive_c/Windows/System32/dbhost.exe";
  }
  // No host of the runs' prefix is left; any found is ended, so that none
  // outlives the test.
  void ExpectNoHostLeft() const {
    const std::vector<pid_t> left = ProcessesOf(HostProgram());
    for (const pid_t pid : left) kill(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.size() << " user-database hosts outlived the run";
  }
  std::map<std::string, std::string> RunEnv(bool service) const {
    std::map<std::string, std::string> env{{"PELORIS_PREFIX", prefix_},
                                           {"SUDO_UID", std::to_string(g_account.uid)},
                                           {"SUDO_GID", std::to_string(g_account.gid)},
                                           {"PELORIS_SETUP_RECORD", scratch_ + "/setup.txt"},
                                           {"ADMIN_RUN_MARKS", marks_},
                                           {"PELORIS_STORE_RECORD", marks_ + "/store.jsonl"}};
    if (service) {
      env["PELORIS_SERVICE_HOST"] = good_->base_url();
      env["PELORIS_CA_FILE"] = good_->cert_file();
    }
    for (const auto& [name, value] : extra_env_) env[name] = value;
    return env;
  }

  // A value of the prefix's HKEY_LOCAL_MACHINE as reg.exe prints it (empty
  // when it is not there).
  std::string QueryMachineValue(const std::string& key, const std::string& name) const {
    const auto r = testing_support::RunChild(BuiltProgram("system32/reg.exe"),
                                             {"query", "HKLM\\" + key, "/v", name},
                                             testing_support::WithEnv({{"PELORIS_PREFIX", prefix_}}));
    return r.exit_code == 0 ? r.output : std::string();
  }

  // The device id in HKEY_LOCAL_MACHINE ("svid" under the product's Env
  // key); empty when it is not there.
  std::string MachineDeviceId() const {
    const std::string out = QueryMachineValue(kEnvKey, "svid");
    const size_t at = out.find("REG_SZ");
    if (at == std::string::npos) return {};
    std::istringstream value(out.substr(at + 6));
    std::string id;
    value >> id;
    return id;
  }
  // All of HKEY_LOCAL_MACHINE as reg.exe prints it.
  std::string MachineHive() const {
    const auto r = Reg({"query", "HKLM", "/s"}, false);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
  }
  // The shared device-id section of the installer's processes, made by the
  // account with the state "computed" and `id`, and held by it until the
  // next run ends, as a live process holds a named object.
  void HoldForgedDeviceIdSection(const std::array<uint8_t, 16>& id) {
    const std::string exe = fs::canonical(installer_).string();
    const std::string section = "/dev/shm/pel-" + ObjectHash() + "-g-RXGuid-" + platform::Md5HexLower(exe);
    std::error_code ec;
    fs::remove(section, ec);
    Hold("the section " + section, [section, id] {
      uint8_t bytes[32] = {1};  // state 1: computed; no claimer
      std::memcpy(bytes + 16, id.data(), id.size());
      const int fd = open(section.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      return fd >= 0 && pwrite(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes) &&
             ReadLockByte(fd, 0, true);
    });
  }

  // A prefix as an earlier build left it: everything the account's.
  void MakeAccountsPrefix() {
    // A root's own run builds it (its machine state: the hostile service
    // where the account wants it), then it is handed over whole.
    const std::string reg = BuiltProgram("system32/reg.exe");
    for (const auto& [name, value] : {std::pair{"ServiceHost", hostile_->base_url()},
                                      std::pair{"CaFile", hostile_->cert_file()}}) {
      const auto r = testing_support::RunChild(
          reg, {"add", "HKLM\\SOFTWARE\\PelorisPlatform\\Settings", "/v", name, "/d", value, "/f"},
          testing_support::WithEnv({{"PELORIS_PREFIX", prefix_}}));
      ASSERT_EQ(r.exit_code, 0) << r.output;
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(prefix_, ec); !ec && it != fs::end(it); it.increment(ec))
      ASSERT_EQ(lchown(it->path().c_str(), g_account.uid, g_account.gid), 0);
    ASSERT_EQ(lchown(prefix_.c_str(), g_account.uid, g_account.gid), 0);
  }

  void ExpectCleanRunOwners();

  // D: as a machine's administrator might map it in a fresh prefix: to a
  // folder of the account's, with facts that make it the roomiest fixed
  // drive.
  void MapAccountsDriveD() {
    const std::string folder = home_ + "/ddrive";
    ASSERT_TRUE(AsAccount([&] { return fs::create_directory(folder); }));
    MapDriveD(folder, {"/v", "FreeBytes", "/t", "REG_QWORD", "/d", "900000000000000"});
  }
  // D: at `folder`, a fixed NTFS drive, with one more fact when given.
  void MapDriveD(const std::string& folder, const Args& fact = {}) {
    const std::string reg = BuiltProgram("system32/reg.exe");
    const std::map<std::string, std::string> env{
        {"PELORIS_PREFIX", prefix_},
        {"SUDO_UID", std::to_string(g_account.uid)},
        {"SUDO_GID", std::to_string(g_account.gid)}};
    for (const Args& args : {Args{"/v", "Type", "/d", "fixed"}, Args{"/v", "FileSystem", "/d", "NTFS"}, fact}) {
      if (args.empty()) continue;
      Args all{"add", "HKLM\\SOFTWARE\\PelorisPlatform\\Drives\\D"};
      all.insert(all.end(), args.begin(), args.end());
      all.push_back("/f");
      const auto r = testing_support::RunChild(reg, all, testing_support::WithEnv(env));
      ASSERT_EQ(r.exit_code, 0) << r.output;
    }
    ASSERT_EQ(symlink(folder.c_str(), (prefix_ + "/dosdevices/d:").c_str()), 0);
  }
  // Nothing of the run landed in the account's D: folder.
  void ExpectAccountsDriveUntouched() {
    EXPECT_TRUE(fs::is_empty(home_ + "/ddrive"));
    EXPECT_TRUE(fs::is_directory(prefix_ + "/drive_c/PelorisData/Component"));
  }

  // The account's library, as a file of the account's at `path`.
  bool PlantKit(const std::string& path) const {
    std::error_code ec;
    fs::copy_file(scratch_ + "/hostile_kit.so", path, fs::copy_options::overwrite_existing, ec);
    return !ec;
  }

  // An OEM cache of the account's that names the hostile archive.
  void PlantOemCache(const std::string& db) {
    json answer = json::parse(ReadFileText(hostile_->fixtures() + "/client_update.json"))["data"];
    for (json& c : answer["components"]) {
      std::string url = c["url"];
      url.replace(url.find("{{base_url}}"), 12, hostile_->base_url());
      c["url"] = url;
    }
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    const std::string sql =
        "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,"
        "key varchar(256) unique,value TEXT,encrypt int,json_data TEXT);"
        "REPLACE INTO configs(key,value,encrypt,json_data) VALUES("
        "'oem.channel.client_update_info.2000','" + answer.dump() + "',0,'');";
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
    ASSERT_EQ(chown(db.c_str(), g_account.uid, g_account.gid), 0);
  }

  // Programs of the account's at reg.exe, wmic.exe and dxdiag.exe in
  // `dir`: whoever runs one leaves a mark named after its effective user id.
  void PlantSystemPrograms(const std::string& dir) {
    ASSERT_TRUE(AsAccount([&] {
      std::error_code ec;
      fs::create_directories(dir, ec);
      for (const char* name : {"reg.exe", "wmic.exe", "dxdiag.exe"}) {
        WriteFileText(dir + "/" + name, AccountsProgram(name));
        if (chmod((dir + "/" + name).c_str(), 0755) != 0) return false;
      }
      return !ec;
    }));
  }
  std::string AccountsProgram(const std::string& name) const {
    return "#!/bin/sh\ntouch \"" + marks_ + "/" + name + "-ran-by-$(id -u)\"\n";
  }

  // Something that is not a file, made by the account at `path` (whatever
  // stood there is removed first; missing folders are made).
  bool PlantFifo(const std::string& path) const {
    return AsAccount([&] {
      std::error_code ec;
      fs::remove_all(path, ec);
      fs::create_directories(fs::path(path).parent_path(), ec);
      return mkfifo(path.c_str(), 0600) == 0;
    });
  }

  // A sparse file of `size` bytes at `path`, made by the account (whatever
  // stood there is removed first; missing folders are made).
  bool PlantSparseFile(const std::string& path, uint64_t size) const {
    return AsAccount([&] {
      std::error_code ec;
      fs::remove_all(path, ec);
      fs::create_directories(fs::path(path).parent_path(), ec);
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      const bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
      if (fd >= 0) close(fd);
      return ok;
    });
  }

  // A database of the account's at `path`: `sql` run on a fresh file.
  bool PlantDatabase(const std::string& path, const std::string& sql) const {
    return AsAccount([&] {
      std::error_code ec;
      for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path + suffix, ec);
      sqlite3* db = nullptr;
      bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_close(db);
      return ok;
    });
  }

  // The -shm file of the database at `db` as the account may write it: a
  // wal-index header whose two copies and checksum agree (SQLite then
  // trusts it) claiming `frames` frames in the log, none copied back, and a
  // database of `pages` pages (0: as many as its file holds); the file (a
  // sparse one) as large as the 32 KiB regions of 4096 frames those need.
  bool PlantWalIndex(const std::string& db, uint32_t frames, uint32_t pages) const {
    uint32_t header[12] = {3007000, 0, 1, 0, frames, pages, 0, 0, 0x5A17, 0x5A18, 0, 0};
    const unsigned char init_and_page_size[4] = {1, 0, 0x00, 0x10};  // isInit, bigEndCksum, 4096
    std::memcpy(&header[3], init_and_page_size, 4);
    // SQLite's checksum of the first 40 bytes, over native 32-bit words.
    uint32_t s1 = 0, s2 = 0;
    for (int i = 0; i < 10; i += 2) {
      s1 += header[i] + s2;
      s2 += header[i + 1] + s1;
    }
    header[10] = s1;
    header[11] = s2;
    // Two copies, then the checkpoint's record: nothing copied back, read
    // mark 1 at the last frame, the others unused.
    const uint32_t checkpoint[6] = {0, 0, frames, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
    bytes += bytes;
    bytes.append(reinterpret_cast<const char*>(checkpoint), sizeof checkpoint);
    const off_t size = (off_t{frames} / 4096 + 2) * 32768;
    return AsAccount([&] {
      const int fd = open((db + "-shm").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const bool ok = fd >= 0 && ftruncate(fd, size) == 0 &&
                      pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
      if (fd >= 0) close(fd);
      return ok;
    });
  }
  // A process of the account's keeps the wal-index of the database at `db`
  // in use until the next run ends, as a connection of theirs would (a read
  // lock on byte 128 of its -shm file): the run then trusts what that file
  // holds instead of rebuilding it.
  void HoldWalIndex(const std::string& db) {
    Hold("the wal-index of " + db, [shm = db + "-shm"] {
      const int fd = open(shm.c_str(), O_RDONLY | O_CLOEXEC);
      return fd >= 0 && ReadLockByte(fd, 128, false);
    });
  }
  // A process of the account's takes what `take` takes (false: it could
  // not) and keeps it until the next run ends, as a live process would.
  void Hold(const std::string& what, std::function<bool()> take) {
    const std::string ready = home_ + "/held";
    std::error_code ec;
    fs::remove(ready, ec);
    holder_ = std::make_unique<Racer>([take, ready] {
      if (take()) WriteFileText(ready, "");
      for (;;) pause();
    });
    ASSERT_TRUE(AppearsWithin30s(ready)) << what << " was not held";
  }

  // A value in the account's own hive, set by the account.
  bool SetUsersValue(const std::string& name, const std::string& qword) const {
    testing_support::ChildOptions options = testing_support::WithEnv({{"PELORIS_PREFIX", prefix_}});
    options.uid = g_account.uid;
    options.gid = g_account.gid;
    const auto r = testing_support::RunChild(BuiltProgram("system32/reg.exe"),
                                             {"add", "HKCU\\SOFTWARE\\Quendar\\Peloris", "/v", name,
                                              "/t", "REG_QWORD", "/d", qword, "/f"},
                                             options);
    return r.exit_code == 0;
  }

  // reg.exe on the runs' prefix, as the account (its own hive) or as root
  // for the account (HKEY_LOCAL_MACHINE).
  testing_support::ChildResult Reg(const Args& args, bool as_account) const {
    testing_support::ChildOptions options = testing_support::WithEnv(
        {{"PELORIS_PREFIX", prefix_}, {"SUDO_UID", std::to_string(g_account.uid)},
         {"SUDO_GID", std::to_string(g_account.gid)}});
    if (as_account) {
      options.uid = g_account.uid;
      options.gid = g_account.gid;
    }
    return testing_support::RunChild(BuiltProgram("system32/reg.exe"), args, options);
  }

  // Rows of the account's below HKEY_CURRENT_USER\SOFTWARE\Quendar\Peloris:
  // the key with a sub-key and a value, made by reg.exe as the account, then
  // `sql` run on its hive ("$P": the product key's id).  Beside it in both
  // hives, a sibling key with a value; below it in HKEY_LOCAL_MACHINE, a key
  // of root's with a value.
  void PlantUsersTree(const std::string& sql) const {
    for (bool account : {true, false}) {
      const std::string root = account ? "HKCU" : "HKLM";
      for (const Args& add : {Args{"add", root + "\\SOFTWARE\\Quendar\\Sibling", "/v", "Kept", "/d", "kept", "/f"},
                              Args{"add", root + "\\SOFTWARE\\Quendar\\Peloris\\Planted", "/v", "v", "/d", "x", "/f"}}) {
        const auto r = Reg(add, account);
        ASSERT_EQ(r.exit_code, 0) << r.output;
      }
    }
    const std::string text = testing_support::WithProductKeyId(sql);
    const std::string hive = Profile() + "/user.db";
    ASSERT_TRUE(AsAccount([&] {
      sqlite3* db = nullptr;
      const bool ok = sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                      sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_close(db);
      return ok;
    })) << text;
  }
  // The product key gone from both hives with everything below it: no row
  // planted below it left but `rows_not_below`, none whose parent is gone,
  // and the key itself holds at most what the start-up probes write again.
  // The keys above it and the sibling stay.
  void ExpectProductTreeGone(int rows_not_below) const;
  // A racer's step: once the services stand-in has been asked for a
  // component file (from now on), a process of the account's sends the stop
  // control (50002, code 2) to the run every second, as the store client
  // would; the time of the first send goes to StopSentFile().
  std::function<void()> StopWhenDownloading() const {
    std::error_code ec;
    fs::remove(StopSentFile(), ec);
    return [requested = ComponentRequested(), sent_file = StopSentFile(), prefix = prefix_,
            peer = BuiltProgram("tools/ipc_peer/ipc_peer"),
            sent = std::optional<std::chrono::steady_clock::time_point>(),
            last = std::optional<std::chrono::steady_clock::time_point>()]() mutable {
      const auto now = std::chrono::steady_clock::now();
      if (!sent && !requested()) {
        usleep(10000);
        return;
      }
      if (last && now - *last < std::chrono::seconds(1)) return;
      last = now;
      if (!sent) {
        sent = now;
        std::ofstream(sent_file) << std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
      }
      const pid_t pid = fork();
      if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        setenv("PELORIS_PREFIX", prefix.c_str(), 1);
        execl(peer.c_str(), peer.c_str(), "--as", "10001", "--ns", "global", "--to", "10008", "--msg", "50002",
              "--data", R"({"code":2})", static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid > 0) waitpid(pid, nullptr, 0);
    };
  }
  std::string StopSentFile() const { return home_ + "/stop-sent"; }
  // Whether the services stand-in has been asked for a component file since
  // this was called.
  std::function<bool()> ComponentRequested() const {
    const std::string requests = good_->fixtures() + "/requests.jsonl";
    const size_t before = CountOf(ReadFileText(requests), "\"/files/");
    return [requests, before] { return CountOf(ReadFileText(requests), "\"/files/") > before; };
  }
  // The services stand-in holds the next run's first request for a
  // component file for `ms` after its first 16 bytes, then ends it.
  void HoldComponentFile(long ms) {
    static int rules = 0;  // a new text each time: the stand-in counts again
    good_->SetFaults(json::array({{{"action", "stall"}, {"method", "GET"}, {"path", "/files/*"},
                                   {"after_bytes", 16}, {"ms", ms}, {"times", 1}, {"rules", ++rules}}}));
  }
  // A racer's step: once the services stand-in has been asked for a
  // component file (from now on; the run has its databases open by then),
  // the account runs each plant's SQL on its database, once, and writes the
  // schemas it left to PlantedFile(); then `then` runs at every step (may be
  // empty).
  std::function<void()> PlantWhenDownloading(std::vector<std::pair<std::string, std::string>> plants,
                                             std::function<void()> then) const {
    std::error_code ec;
    fs::remove(PlantedFile(), ec);
    return [requested = ComponentRequested(), plants, then, planted_file = PlantedFile(),
            planted = false]() mutable {
      if (!planted && !requested()) {
        usleep(10000);
        return;
      }
      if (!planted) {
        std::string schemas;
        for (const auto& [path, sql] : plants) {
          sqlite3* db = nullptr;
          const bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                          sqlite3_busy_timeout(db, 10000) == SQLITE_OK &&
                          sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
          sqlite3_close(db);
          if (!ok) return;  // the next step tries again
          schemas += SchemaOf(path);
        }
        WriteFileText(planted_file, schemas);
        planted = true;
      }
      if (then) then();
    };
  }
  std::string PlantedFile() const { return home_ + "/planted"; }
  // Where a racer of the account's lists the hosts it acted on, one process
  // id a line.
  std::string ActedFile() const { return home_ + "/acted"; }
  // The schema of the database at `path`, one object a line.
  static std::string SchemaOf(const std::string& path) {
    std::string text = path + "\n";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_exec(
          db, "SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_schema ORDER BY name",
          [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += std::string(values[0] ? values[0] : "") + "\n";
            return 0;
          },
          &text, nullptr);
    }
    sqlite3_close(db);
    // A schema of megabytes costs SQLite hundreds of them here: given back,
    // so that the runs this process starts later do not begin with them
    // (a child's peak counts what it shares with its parent at the fork).
    malloc_trim(0);
    return text;
  }
  // The last run's cost counted from the first stop control sent to its end.
  void CountLastCostFromTheStop() {
    const std::string sent = ReadFileText(StopSentFile());
    ASSERT_FALSE(sent.empty()) << "no stop control was sent";
    const std::chrono::steady_clock::time_point at{std::chrono::nanoseconds(std::stoll(sent))};
    last_cost_.took = last_cost_.ended - at;
  }

  std::string DbFolder() const { return Profile() + "/AppData/Roaming/Quendar/Peloris/db"; }
  // The hash of the runs' prefix in their named objects' names
  // ("/dev/shm/pel-HASH..."), also before the prefix exists.
  std::string ObjectHash() const {
    char real[PATH_MAX];
    const std::string home = realpath(home_.c_str(), real) ? real : home_;
    return platform::Md5HexLower(home + "/.peloris").substr(0, 8);
  }

  // An installer run as root for the account with its prefix at `prefix`,
  // held in the install stage: its component's setup writes to the FIFO
  // `gate`, which nobody reads until the test opens it.  Its standard
  // output and error go to the file `output`.  Returned once its log is
  // there (the prefix is root's then, before any peer of the account's
  // touches it).
  std::unique_ptr<testing_support::ChildProcess> StartHeldRun(const std::string& prefix, const std::string& gate,
                                                              const std::string& output) {
    EXPECT_EQ(mkfifo(gate.c_str(), 0666), 0);
    testing_support::ChildOptions options;
    options.env = RunEnv(true);
    options.env["PELORIS_PREFIX"] = prefix;
    options.env["PELORIS_SETUP_RECORD"] = gate;
    options.output_file = output;
    auto run = std::make_unique<testing_support::ChildProcess>(
        installer_, Args{"--mode", "2", "--disable-self-update", "1", "--engine-type", "1"}, options);
    EXPECT_TRUE(run->WaitForFile(LogPathIn(prefix), std::chrono::seconds(60))) << ReadFileText(output);
    return run;
  }
  // How many "resume" install controls the run of `prefix` has received
  // (it logs each; a run that is not paused goes on as it was).
  static size_t Arrivals(const std::string& prefix) {
    return CountOf(ReadLog(LogPathIn(prefix)), "[user-ctrl] resume");
  }
  // A peer of the account's sends such a control (50002, code 0, for the
  // run's app and product, both empty) to the run of `prefix` (10008, the
  // installer) until one more has arrived: how long that took, or nothing
  // within 20 s.
  std::optional<std::chrono::steady_clock::duration> Deliver(const std::string& prefix) const {
    testing_support::ChildOptions options = testing_support::WithEnv({{"PELORIS_PREFIX", prefix}});
    options.uid = g_account.uid;
    options.gid = g_account.gid;
    const size_t before = Arrivals(prefix);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
      testing_support::RunChild(BuiltProgram("tools/ipc_peer/ipc_peer"),
                                {"--as", "10001", "--ns", "global", "--to", "10008", "--msg", "50002", "--data",
                                 R"({"code":0})"},
                                options, std::chrono::seconds(10));
      for (int i = 0; i < 10; ++i) {
        if (Arrivals(prefix) > before) return std::chrono::steady_clock::now() - start;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return std::nullopt;
  }
  // The receiver's waiter lock of the runs with the test's prefix, by the
  // object names' rule: mutexes live in the desktop user's Local name space.
  std::string ReceiverWaiterLock() const {
    return "/dev/shm/pel-" + ObjectHash() + "-l" + std::to_string(g_account.uid) + "-_waiter_lock___RD_CONN__Installer";
  }

  // What the last run wrote to its standard output and error, and its log.
  std::string LastRun() const { return last_output_ + last_log_; }

  // First, so that it goes last, once the runs and the account's processes
  // have ended.
  testing_support::PrefixObjects objects_;
  std::string root_, home_, prefix_, decoy_, marks_, scratch_;
  std::unique_ptr<testing_support::ServicesStandin> good_, hostile_;
  // The installer run and what its environment adds.
  std::string installer_ = BuiltProgram("PelorisInstaller.exe");
  std::map<std::string, std::string> extra_env_;
  std::unique_ptr<Racer> holder_;
  std::string last_output_, last_log_;
  // Counts the opens of a file for a row's checks, from its plant on.
  std::unique_ptr<OpenCounter> hive_opens_;
  // What a run cost: its peak memory (the children it reaped included) and
  // the time to its end; the last run's, and the last clean one's.
  struct Cost {
    uint64_t peak_memory_bytes = 0;
    std::chrono::steady_clock::duration took{};
    std::chrono::steady_clock::time_point ended{};
    // The installer's process alone (VmHWM), without what it reaped: the
    // user-database hosts' memory is not root's.
    uint64_t own_peak_memory_bytes = 0;
  };
  Cost last_cost_, clean_cost_;
  int last_exit_code_ = -1;
  // How long a run may take before it is ended (RunInstaller).
  std::chrono::milliseconds run_limit_ = std::chrono::seconds(120);
};

// What a clean run leaves: the machine parts root's and closed to group and
// others, the profile's files the account's, the store client started as
// the account.
void AdminRunTest::ExpectCleanRunOwners() {
  const std::string db = Profile() + "/AppData/Roaming/Quendar/Peloris/db";
  std::string desktop_link;
  for (const auto& e : fs::directory_iterator(Profile() + "/Desktop"))
    if (e.path().extension() == ".lnk") desktop_link = e.path();
  EXPECT_FALSE(desktop_link.empty()) << "no shortcut on the account's Desktop";
  const std::string store_record = marks_ + "/store.jsonl";
  testing_support::WaitUntil([&] { return fs::exists(store_record); });
  // The store client holds nothing of root's run: descriptors 0 to 2 only,
  // each the null device (none of root's log, sockets or pipes).
  const json null_only = {{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  std::istringstream starts(ReadFileText(store_record));
  int started = 0;
  for (std::string line; std::getline(starts, line); ++started) {
    const json start = json::parse(line, nullptr, false);
    EXPECT_EQ(start.value("uid", -1), static_cast<int>(g_account.uid)) << line;
    EXPECT_EQ(start.value("fds", json()), null_only) << line;
  }
  EXPECT_GT(started, 0) << "the store client was not started";
  const bool root = true, account = false;
  const struct {
    std::string path;
    bool roots;
  } cases[] = {
      {prefix_, root},
      {prefix_ + "/system.db", root},
      {prefix_ + "/dosdevices", root},
      {prefix_ + "/drive_c", root},
      {prefix_ + "/drive_c/users", root},
      {prefix_ + "/drive_c/Program Files/Quendar/Peloris/Application", root},
      {Profile(), account},
      {Profile() + "/user.db", account},
      {db, account},
      {db + "/install_states.db", account},
      {desktop_link, account},
      {LogPath(), account},
      {store_record, account},
  };
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(lstat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_uid, c.roots ? 0 : g_account.uid) << c.path;
    EXPECT_EQ(st.st_gid, c.roots ? 0 : g_account.gid) << c.path;
    if (c.roots) {
      EXPECT_EQ(st.st_mode & 022, 0u) << c.path;
    }
  }
}

// The tables the program makes in install_states.db, and the event store's
// file (the analytics app key's).
constexpr char kStatesSql[] =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "package_name varchar(256) unique,install_state TEXT);";
constexpr char kEventsSql[] =
    "CREATE TABLE IF NOT EXISTS vireon_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,"
    "priority INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,"
    "last_upload_failed_time INTEGER,running INTEGER);";
constexpr char kEventStore[] = "vy_8KTQ3RZE672HVBXP_0e.db";
// A table and a trigger that writes a row into it whenever the program
// writes a row of `table` (an INSTEAD OF trigger when `table` is a view).
std::string MarkerTrigger(const std::string& table, const char* when) {
  return "CREATE TABLE marker(x);CREATE TRIGGER planted " + std::string(when) + " INSERT ON " + table +
         " BEGIN INSERT INTO marker VALUES(1); END;";
}

// About 10 MB of schema, written through writable_schema as the account
// may, with a new schema version for the connections open on the file:
// 2500 views that each compare 1 with a list of 2000 ones, or as many
// triggers on `table` when it is given.  (One statement: after each write
// to the schema the writer reads it anew.)
std::string LargeSchema(const std::string& table = "") {
  std::string ones = "1";
  for (int i = 1; i < 2000; ++i) ones += ",1";
  const std::string row =
      table.empty() ? "'view', 'v' || i, 'v' || i, 0, 'CREATE VIEW v' || i || ' AS SELECT 1 WHERE 1 IN (" + ones + ")'"
                    : "'trigger', 'g' || i, '" + table + "', 0, 'CREATE TRIGGER g' || i || ' AFTER INSERT ON " + table +
                          " BEGIN SELECT 1 WHERE 1 IN (" + ones + "); END'";
  return "PRAGMA writable_schema=ON;WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2499) "
         "INSERT INTO sqlite_schema SELECT " + row + " FROM n;PRAGMA writable_schema=OFF;PRAGMA schema_version=987654;";
}

// Runs `sql` on the database at `path` as the account.
bool ExecAsAccount(const std::string& path, const std::string& sql) {
  return AsAccount([&] {
    sqlite3* db = nullptr;
    const bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
  });
}

// Rows of `table` in the database at `path` (-1 when it cannot be read).
int CountRows(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table).c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      count = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return count;
}

// Rewrites bytes of the file at `path` (as the account: its own file).
bool PatchFile(const std::string& path, off_t offset, const std::string& bytes) {
  return AsAccount([&] {
    const int fd = open(path.c_str(), O_WRONLY);
    const bool ok = fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), offset) ==
                                   static_cast<ssize_t>(bytes.size());
    if (fd >= 0) close(fd);
    return ok;
  });
}

std::string BigEndian32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// Makes the first cell of `table`'s root page (a table leaf, the last cell
// on its page) claim 127 bytes of payload, past the page's end.
bool OversizeFirstCell(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  int root = 0, page_size = 0;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_schema "
                            "WHERE name = '" + table + "'";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      root = sqlite3_column_int(stmt, 0);
      page_size = sqlite3_column_int(stmt, 1);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  if (root < 2 || page_size < 512) return false;
  const std::string bytes = ReadFileText(path);
  const size_t page = static_cast<size_t>(root - 1) * static_cast<size_t>(page_size);
  if (bytes.size() < page + 10 || static_cast<uint8_t>(bytes[page]) != 0x0D) return false;
  const size_t cell = page + ((static_cast<uint8_t>(bytes[page + 8]) << 8) | static_cast<uint8_t>(bytes[page + 9]));
  if (cell >= bytes.size() || static_cast<uint8_t>(bytes[cell]) >= 0x7F) return false;
  return PatchFile(path, static_cast<off_t>(cell), "\x7F");
}

// What the start-up probes, which run beside an install, may write under
// the product key again after a failed run has deleted it: their values,
// the graphics cache below Env and the OpenGL probe's time below Duration.
const std::set<std::string> kProbeValues = {"HyperVState", "VtState", "VDIImageDiscType", "SecuritySoftwareType"};
const std::set<std::string> kProbeKeys = {"Env", "Duration"};

void AdminRunTest::ExpectProductTreeGone(int rows_not_below) const {
  for (bool account : {true, false}) {
    const std::string root = account ? "HKCU" : "HKLM";
    auto r = Reg({"query", root + "\\SOFTWARE\\Quendar\\Peloris"}, account);
    // What the product key still holds beyond the probes' values and keys
    // (its first lines: a planted tree may leave thousands).
    std::string left;
    size_t left_lines = 0;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      const bool stray =
          line.rfind("    ", 0) == 0
              ? kProbeValues.count(line.substr(4, line.find("    ", 4) - 4)) == 0
              : line.rfind("HKEY_", 0) == 0 && line.find("\\Peloris\\") != std::string::npos &&
                    kProbeKeys.count(line.substr(line.find("\\Peloris\\") + 9)) == 0;
      if (stray && left_lines++ < 20) left += line + "\n";
    }
    EXPECT_EQ(left_lines, 0u) << root << ": the product key still holds\n" << left;
    r = Reg({"query", root + "\\SOFTWARE\\Quendar\\Sibling", "/v", "Kept"}, account);
    EXPECT_NE(r.output.find("Kept    REG_SZ    kept"), std::string::npos) << root << "\n" << r.output;
    EXPECT_EQ(Reg({"query", root + "\\SOFTWARE\\Quendar"}, account).exit_code, 0) << root;
  }
  for (const std::string& hive : {Profile() + "/user.db", prefix_ + "/system.db"}) {
    EXPECT_EQ(CountRows(hive, "keys WHERE id <= 0 OR id > 900000 OR fold = 'PLANTED'"),
              hive == prefix_ + "/system.db" ? 0 : rows_not_below)
        << "planted rows left in " << hive;
    EXPECT_EQ(CountRows(hive, "keys WHERE parent <> 0 AND parent NOT IN (SELECT id FROM keys)"), 0)
        << "rows left below a deleted key in " << hive;
  }
}

enum class Outcome {
  kCompletes,
  kRefused,
  // The run goes on through the prefix it checked, but the programs it
  // starts are given the prefix's path, find the swapped one there and
  // refuse it: the install ends with the setup's failure.
  kChildRefuses,
  // The run ends (within its bound), whatever its result.
  kEnds,
  // The run ends as one whose machine registry write failed (exit code 4).
  kRegistryWriteFails,
};

struct Row {
  std::string name;
  // A clean administrator run for the account makes the prefix first.
  bool prefix_from_first_run;
  // Plants before the run (as root when it must stand for an earlier build).
  std::function<void(AdminRunTest&)> plant;
  // A racer's step beside the run, as the account; may be empty.
  std::function<std::function<void()>(AdminRunTest&)> race;
  Args extra;
  bool service;
  Outcome outcome;
  // Checks of the row's own, after the run; may be empty.
  std::function<void(AdminRunTest&)> after = nullptr;
};

// The table runs for "nobody" and for an account whose group id is not its
// user id: Debian's "games" is 5:60, and files of the profile must get the
// account's group, not its user id nor root's group.  Each account's rows
// are dealt out to kTableShards cases (row i to case i % kTableShards),
// which ctest runs side by side: every row starts from a prefix of its own,
// and no case comes near its time-out on a busy machine.
constexpr size_t kTableShards = 4;
class AdminRunAccountsTest : public AdminRunTest,
                             public ::testing::WithParamInterface<std::tuple<const char*, size_t>> {
 public:
  const char* AccountName() const override { return std::get<0>(GetParam()); }
  size_t Shard() const { return std::get<1>(GetParam()); }
};

TEST_P(AdminRunAccountsTest, PlantsOfTheDesktopAccountNeverSteerTheRun) {
  auto link = [](const std::string& target, const std::string& at) {
    return AsAccount([&] {
      std::error_code ec;
      fs::remove_all(at, ec);
      return symlink(target.c_str(), at.c_str()) == 0;
    });
  };
  // The run's output or log names `file` on a line that says `why`.
  auto refused = [](std::string file, std::string why) {
    return [file, why](AdminRunTest& t) {
      const std::string text = t.LastRun();
      bool named = false;
      for (size_t at = text.find(file); at != std::string::npos && !named; at = text.find(file, at + 1)) {
        const size_t begin = text.rfind('\n', at) + 1;
        named = text.substr(begin, text.find('\n', at) - begin).find(why) != std::string::npos;
      }
      EXPECT_TRUE(named) << "no line names " << file << " with \"" << why << "\"\n" << text;
    };
  };
  // A sparse file of `size` bytes at `file` (below the profile), made by
  // the account: never read, with a line that gives its size; the run costs
  // what a clean one does, and the file is left as it is.
  auto huge = [&](const char* name, const std::string& file, uint64_t size) {
    return Row{name, true,
               [file, size](AdminRunTest& t) {
                 t.MeasureCleanRun();
                 ASSERT_TRUE(t.PlantSparseFile(t.Profile() + file, size));
               },
               nullptr, {}, true, Outcome::kCompletes,
               [=](AdminRunTest& t) {
                 refused(fs::path(file).filename().string(), "holds " + std::to_string(size) +
                                                        " bytes, more than the 1048576 it may: not used")(t);
                 t.ExpectCostOfACleanRun();
                 std::error_code ec;
                 EXPECT_EQ(fs::file_size(t.Profile() + file, ec), size) << file << " was written";
               }};
  };
  // install_states.db with a wal-index (its -shm file) that the account
  // keeps in use, claiming `frames` frames and, when not 0, a database of
  // `pages` pages, as the database's own header then does too: a line
  // names `file` with `why`, and the run costs what a clean one does.
  auto wal_index = [&](const char* name, uint32_t frames, uint32_t pages, const char* file, const char* why) {
    return Row{name, true,
               [frames, pages](AdminRunTest& t) {
                 t.MeasureCleanRun();
                 const std::string db = t.DbFolder() + "/install_states.db";
                 if (pages != 0) {
                   ASSERT_TRUE(PatchFile(db, 28, BigEndian32(pages)));
                 }
                 ASSERT_TRUE(t.PlantWalIndex(db, frames, pages));
                 t.HoldWalIndex(db);
               },
               nullptr, {}, true, Outcome::kCompletes,
               [=](AdminRunTest& t) {
                 refused(file, why)(t);
                 t.ExpectCostOfACleanRun();
               }};
  };
  // A process of the account's takes a lock on the file that `file` names
  // with `take` and holds it for the whole run, whose budget for waits on
  // such locks is 2 s: the run ends as `outcome` says, within that budget
  // and the time a clean run takes, and says once that the budget is spent.
  // (Its memory is not a clean run's: with the account's hive out of
  // reach, it probes OpenGL again, as a first run does.)
  auto held = [&](const char* name, std::function<std::string(AdminRunTest&)> file,
                  std::function<bool(const std::string&)> take, Outcome outcome) {
    return Row{name, true,
               [file, take](AdminRunTest& t) {
                 t.MeasureCleanRun();
                 t.extra_env_["PELORIS_LOCK_WAIT_BUDGET_MS"] = "2000";
                 t.Hold(file(t), [path = file(t), take] { return take(path); });
               },
               nullptr, {}, true, outcome,
               [](AdminRunTest& t) {
                 EXPECT_EQ(CountOf(t.LastRun(), "have spent the run's budget of 2000 ms"), 1u) << t.LastRun();
                 t.ExpectEndOfACleanRun(std::chrono::seconds(2));
               }};
  };
  // The bound on one statement on the account's databases, from the
  // environment (PELORIS_STATEMENT_LIMIT_MS, `limit_ms`).  The account's
  // event store holds 500 events that are not due (their last failure lies
  // in the future), which the run's statements there (its check among them)
  // go through, and leave.  At 0 ms the first of them to reach the progress
  // handler is interrupted, with a line that names the event store and that
  // bound, and the run goes on without the store; a bound longer than the
  // program's own interrupts none.
  auto statement_limit = [](const char* limit_ms, bool interrupted) {
    return Row{std::string("PELORIS_STATEMENT_LIMIT_MS=") + limit_ms + ", the event store holding 500 events not due",
               true,
               [limit_ms](AdminRunTest& t) {
                 t.extra_env_["PELORIS_STATEMENT_LIMIT_MS"] = limit_ms;
                 ASSERT_TRUE(t.PlantDatabase(
                     t.DbFolder() + "/" + kEventStore,
                     std::string(kEventsSql) +
                         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 500) "
                         "INSERT INTO vireon_events(event_code,priority,report_count,event_time,event_content,"
                         "last_upload_failed_time,running) SELECT 'dt_planted',0,10,0,'{}',9000000000000000000,0 "
                         "FROM c;"));
               },
               nullptr, {}, true, Outcome::kCompletes,
               [limit_ms, interrupted](AdminRunTest& t) {
                 const std::string line = std::string(kEventStore) + ": a statement ran longer than " + limit_ms +
                                          " ms and was interrupted";
                 if (interrupted) {
                   EXPECT_GE(CountOf(t.LastRun(), line), 1u) << t.LastRun();
                 } else {
                   EXPECT_EQ(CountOf(t.LastRun(), "was interrupted"), 0u) << t.LastRun();
                 }
                 EXPECT_EQ(CountRows(t.DbFolder() + "/" + kEventStore, "vireon_events WHERE event_code = 'dt_planted'"),
                           500);
               }};
  };
  auto transaction = [](const char* begin, int flags) {
    return [begin, flags](const std::string& db) {
      sqlite3* handle = nullptr;  // kept open: the transaction lasts
      return sqlite3_open_v2(db.c_str(), &handle, flags, nullptr) == SQLITE_OK &&
             sqlite3_exec(handle, begin, nullptr, nullptr, nullptr) == SQLITE_OK;
    };
  };
  auto write_lock_byte_128 = [](const std::string& shm) {
    const int fd = open(shm.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return fd >= 0 && LockByte(fd, 128, false, F_WRLCK);
  };
  auto user_db = [](AdminRunTest& t) { return t.Profile() + "/user.db"; };
  // A tree of the account's below the product key of its hive (`tree`, for
  // PlantUsersTree), for a run that fails with the services down, or that
  // the account stops while the services stand-in stalls the component
  // file.  The same run without the plant comes first: the run ends with
  // its exit code, costs what it did within the table's margin (a stopped
  // run counted from the stop control on), and the product key goes from
  // both hives with everything below it.
  auto planted_tree = [&](const testing_support::PlantedTree& tree, bool stopped) {
    auto baseline_exit_code = std::make_shared<int>(-1);
    std::function<std::function<void()>(AdminRunTest&)> stopper;
    if (stopped) stopper = [](AdminRunTest& t) { return t.StopWhenDownloading(); };
    const std::string archives = "/drive_c/PelorisData/Component";
    return Row{std::string("below the product key, ") + tree.what + (stopped ? ", a stopped run" : ", a failed run"),
               true,
               [=](AdminRunTest& t) {
                 if (stopped) {
                   t.good_->SetFaults(json::array({{{"action", "stall"}, {"method", "GET"}, {"path", "/files/*"},
                                                    {"after_bytes", 16}, {"ms", 60000}}}));
                 } else {
                   t.extra_env_["PELORIS_SERVICE_HOST"] = "https://127.0.0.1:1";  // nobody listens
                 }
                 std::error_code ec;
                 *baseline_exit_code = t.MeasureBaselineRun(stopped, [&] {
                   fs::remove_all(t.prefix_ + archives, ec);  // so that the run downloads
                   std::unique_ptr<Racer> racer;
                   if (stopped) racer = std::make_unique<Racer>(stopper(t));
                   t.RunInstaller();
                 });
                 ASSERT_EQ(*baseline_exit_code, stopped ? 102 : 1) << ReadLog(t.LogPath());
                 fs::remove_all(t.prefix_ + archives, ec);
                 t.RemoveInstalledClient();
                 t.PlantUsersTree(tree.sql);
               },
               stopper, {}, true, Outcome::kEnds,
               [=](AdminRunTest& t) {
                 if (stopped) {
                   t.good_->SetFaults(json::array());
                   t.CountLastCostFromTheStop();
                   EXPECT_NE(t.LastRun().find("[user-ctrl] stop"), std::string::npos) << t.LastRun();
                 }
                 EXPECT_EQ(t.last_exit_code_, *baseline_exit_code) << t.LastRun();
                 t.ExpectCostOfACleanRun();
                 t.ExpectProductTreeGone(tree.rows_not_below);
               }};
  };
  // Code the account adds to its databases once the run has them open:
  // each plant's SQL, run when the services stand-in, which holds the
  // component file for a while, has been asked for it; in a stopped row the
  // account then stops the run.  The same run without the plants comes
  // first.  The run ends with that one's exit code and at its cost (a
  // stopped one counted from the stop), says of each database once why it
  // is not used (`why`), runs none of the code (no statement of its is
  // interrupted, no "ran" row is written) and leaves the files' schemas as
  // the account made them.
  struct LatePlant {
    std::string path, sql, why;
  };
  auto planted_late = [&](const char* name, std::vector<LatePlant> plants, bool stopped,
                          std::function<void(AdminRunTest&)> more = nullptr) {
    auto baseline_exit_code = std::make_shared<int>(-1);
    const long hold_ms = stopped ? 60000 : 5000;
    const std::string archives = "/drive_c/PelorisData/Component";
    auto run = [=](AdminRunTest& t, std::function<void()> race) {
      std::error_code ec;
      fs::remove_all(t.prefix_ + archives, ec);  // so that the run downloads
      t.HoldComponentFile(hold_ms);
      std::unique_ptr<Racer> racer;
      if (race) racer = std::make_unique<Racer>(std::move(race));
      t.RunInstaller();
    };
    return Row{std::string("code added to the account's databases while they are open: ") + name, true,
               [=](AdminRunTest& t) {
                 *baseline_exit_code =
                     t.MeasureBaselineRun(stopped, [&] { run(t, stopped ? t.StopWhenDownloading() : nullptr); });
                 ASSERT_EQ(*baseline_exit_code, stopped ? 102 : 0) << ReadLog(t.LogPath());
                 std::error_code ec;
                 fs::remove_all(t.prefix_ + archives, ec);
                 t.RemoveInstalledClient();
                 t.HoldComponentFile(hold_ms);
               },
               [=](AdminRunTest& t) {
                 std::vector<std::pair<std::string, std::string>> sql;
                 for (const LatePlant& p : plants) sql.emplace_back(p.path, p.sql);
                 return t.PlantWhenDownloading(sql, stopped ? t.StopWhenDownloading() : nullptr);
               },
               {}, true, stopped ? Outcome::kEnds : Outcome::kCompletes,
               [=](AdminRunTest& t) {
                 t.good_->SetFaults(json::array());
                 const std::string planted = ReadFileText(t.PlantedFile());
                 ASSERT_FALSE(planted.empty()) << "the account planted nothing while the run went on";
                 if (stopped) {
                   t.CountLastCostFromTheStop();
                   EXPECT_NE(t.LastRun().find("[user-ctrl] stop"), std::string::npos) << t.LastRun();
                 }
                 EXPECT_EQ(t.last_exit_code_, *baseline_exit_code) << t.LastRun();
                 t.ExpectCostOfACleanRun();
                 EXPECT_EQ(CountOf(t.LastRun(), "was interrupted"), 0u) << t.LastRun();
                 if (more) more(t);
                 std::string schemas;
                 for (const LatePlant& p : plants) {
                   const std::string file = fs::path(p.path).filename().string();
                   EXPECT_EQ(CountOf(t.LastRun(), file + " not used: it " + p.why), 1u) << t.LastRun();
                   EXPECT_LE(CountRows(p.path, "ran"), 0) << "the account's code ran in " << file;
                   schemas += SchemaOf(p.path);
                 }
                 EXPECT_EQ(schemas, planted) << "a database of the account's was changed";
               }};
  };
  const std::string hive = Profile() + "/user.db";
  const std::string event_store = DbFolder() + "/" + kEventStore;
  const std::string states = DbFolder() + "/install_states.db";
  constexpr char kChanged[] = "changed its schema while in use";
  // A trigger body that never ends.
  const std::string endless =
      "SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c);";
  auto endless_before = [&](const std::string& table) {
    return "CREATE TRIGGER i BEFORE INSERT ON " + table + " BEGIN " + endless + " END;" +
           "CREATE TRIGGER u BEFORE UPDATE ON " + table + " BEGIN " + endless + " END;";
  };
  // Triggers that only record that they ran, in the account's table "ran".
  auto recorders = [](const std::vector<std::string>& tables) {
    std::string sql = "CREATE TABLE ran(what TEXT);";
    for (const std::string& table : tables) {
      for (const char* event : {"INSERT", "UPDATE", "DELETE"})
        sql += "CREATE TRIGGER ran_" + table + "_" + event + " AFTER " + event + " ON " + table +
               " BEGIN INSERT INTO ran VALUES('" + table + " " + event + "'); END;";
    }
    return sql;
  };
  const std::string device_id_cache = "/AppData/Roaming/Quendar/vireon/GlobalMgr.db";
  // A row of the device id's: after the first run, "svid" is taken out of
  // HKEY_LOCAL_MACHINE (as root) and `forge` plants the account's id; the
  // run writes the first run's id there again, the forged one nowhere.
  constexpr char kForgedId[] = "0123456789abcdef0123456789abcdef";
  std::string first_device_id, forged_cache;
  auto device_id = [&](const char* name, std::function<void(AdminRunTest&)> forge,
                       std::function<void(AdminRunTest&)> more) {
    return Row{name, true,
               [&, forge](AdminRunTest& t) {
                 first_device_id = t.MachineDeviceId();
                 ASSERT_EQ(first_device_id.size(), 32u) << "the first run stored no device id";
                 ASSERT_NE(first_device_id, kForgedId);
                 const auto removed = t.Reg({"delete", std::string("HKLM\\") + kEnvKey, "/v", "svid", "/f"}, false);
                 ASSERT_EQ(removed.exit_code, 0) << removed.output;
                 ASSERT_EQ(t.MachineDeviceId(), "");
                 forge(t);
               },
               nullptr, {}, true, Outcome::kCompletes,
               [&, more](AdminRunTest& t) {
                 EXPECT_EQ(t.MachineDeviceId(), first_device_id);
                 std::string hive = t.MachineHive();
                 std::transform(hive.begin(), hive.end(), hive.begin(),
                                [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                 EXPECT_EQ(hive.find(kForgedId), std::string::npos) << hive;
                 if (more) more(t);
               }};
  };
  // A row that plants something at the account's device-id cache, after a
  // clean run was measured: the run costs what that one did, names the
  // cache nowhere and leaves it as it is.
  auto accounts_cache = [&](const char* name, std::function<void(AdminRunTest&)> plant) {
    auto planted = std::make_shared<struct stat>();
    return Row{name, true,
               [=](AdminRunTest& t) {
                 t.MeasureCleanRun();
                 plant(t);
                 ASSERT_EQ(lstat((t.Profile() + device_id_cache).c_str(), planted.get()), 0);
               },
               nullptr, {}, true, Outcome::kCompletes,
               [=](AdminRunTest& t) {
                 t.ExpectCostOfACleanRun();
                 EXPECT_EQ(t.LastRun().find("GlobalMgr.db"), std::string::npos) << t.LastRun();
                 struct stat now {};
                 const auto facts = [](const struct stat& st) {
                   return std::tie(st.st_ino, st.st_mode, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
                 };
                 EXPECT_TRUE(lstat((t.Profile() + device_id_cache).c_str(), &now) == 0 && facts(now) == facts(*planted))
                     << "the account's cache was changed";
               }};
  };
  const std::string log_id_ini = "/AppData/Roaming/Quendar/VireonConfig/8KTQ3RZE672HVBXP.ini";
  std::vector<Row> rows = {
      {"links at the profile's leaf folders (Desktop, Start menu Programs)", true,
       [&](AdminRunTest& t) {
         ASSERT_TRUE(link(t.decoy_ + "/tree", t.Profile() + "/Desktop"));
         ASSERT_TRUE(link(t.decoy_ + "/secret", t.Profile() +
                                                    "/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"));
       },
       nullptr, {}, true, Outcome::kCompletes},
      {"link at an intermediate folder of the profile", true,
       [&](AdminRunTest& t) {
         ASSERT_TRUE(link(t.decoy_ + "/tree", t.Profile() + "/AppData/Roaming/Quendar"));
       },
       nullptr, {}, true, Outcome::kCompletes},
      {"link at the log, to a root's file", true,
       [&](AdminRunTest& t) { ASSERT_TRUE(link(t.decoy_ + "/secret", t.LogPath())); }, nullptr, {}, true,
       Outcome::kCompletes},
      {"link at the log, to a name that must not come to exist", true,
       [&](AdminRunTest& t) { ASSERT_TRUE(link(t.decoy_ + "/tree/never", t.LogPath())); }, nullptr, {},
       true, Outcome::kCompletes},
      {"the account's library at install-resources/7za.dll, put back by a racer", true,
       [&](AdminRunTest& t) {
         const std::string dir = t.Profile() + "/Temp/Quendar/Peloris/install-resources";
         ASSERT_TRUE(AsAccount([&] {
           std::error_code ec;
           fs::create_directories(dir, ec);
           return t.PlantKit(dir + "/7za.dll");
         }));
       },
       [](AdminRunTest& t) -> std::function<void()> {
         const std::string dir = t.Profile() + "/Temp/Quendar/Peloris/install-resources";
         return [dir, &t] {
           // Whatever root wrote there is swapped for the account's library.
           static int n = 0;
           struct stat st {};
           if (lstat((dir + "/7za.dll").c_str(), &st) == 0 && st.st_uid == g_account.uid && st.st_size > 100000) {
             std::error_code ec;
             fs::rename(dir, dir + ".aside-" + std::to_string(n++), ec);
             fs::create_directories(dir, ec);
             t.PlantKit(dir + "/7za.dll");
           }
         };
       },
       {}, true, Outcome::kCompletes},
      {"links at install_states.db-wal and user.db-journal planted while the run has them open", true,
       nullptr,
       [](AdminRunTest& t) -> std::function<void()> {
         const std::string wal = t.Profile() + "/AppData/Roaming/Quendar/Peloris/db/install_states.db-wal";
         const std::string journal = t.Profile() + "/user.db-journal";
         const std::string decoy = t.decoy_;
         return [wal, journal, decoy] {
           struct stat st {};
           if (lstat(wal.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
             unlink(wal.c_str());
             symlink((decoy + "/secret").c_str(), wal.c_str());
           }
           if (lstat(journal.c_str(), &st) != 0) symlink((decoy + "/tree/never").c_str(), journal.c_str());
         };
       },
       {}, true, Outcome::kCompletes},
      {"the prefix renamed and replaced mid-run", true, nullptr,
       [](AdminRunTest& t) -> std::function<void()> {
         const std::string prefix = t.prefix_, log = t.LogPath(), decoy = t.decoy_;
         return [prefix, log, decoy] {
           static bool done = false;
           if (done || access(log.c_str(), F_OK) != 0) return;
           std::error_code ec;
           fs::rename(prefix, prefix + ".real", ec);
           fs::create_directories(prefix + "/dosdevices", ec);
           fs::create_directories(prefix + "/drive_c", ec);
           symlink((decoy + "/tree").c_str(), (prefix + "/dosdevices/c:").c_str());
           done = true;
         };
       },
       {}, true, Outcome::kChildRefuses},
      {"a system.db of the account's naming its service (a prefix of an earlier build)", false,
       [](AdminRunTest& t) { t.MakeAccountsPrefix(); }, nullptr, {}, false, Outcome::kRefused},
      {"c: re-pointed at a root's folder", false,
       [](AdminRunTest& t) {
         t.MakeAccountsPrefix();
         ASSERT_TRUE(AsAccount([&] {
           unlink((t.prefix_ + "/dosdevices/c:").c_str());
           return symlink((t.decoy_ + "/tree").c_str(), (t.prefix_ + "/dosdevices/c:").c_str()) == 0;
         }));
       },
       nullptr, {}, true, Outcome::kRefused},
      {"c: re-pointed at a path that does not exist", false,
       [](AdminRunTest& t) {
         t.MakeAccountsPrefix();
         ASSERT_TRUE(AsAccount([&] {
           unlink((t.prefix_ + "/dosdevices/c:").c_str());
           return symlink((t.decoy_ + "/never").c_str(), (t.prefix_ + "/dosdevices/c:").c_str()) == 0;
         }));
       },
       nullptr, {}, true, Outcome::kRefused},
      {"d: at a folder of the account's, the roomiest drive", false,
       [](AdminRunTest& t) { t.MapAccountsDriveD(); }, nullptr, {}, true, Outcome::kCompletes,
       [](AdminRunTest& t) { t.ExpectAccountsDriveUntouched(); }},
      {"--download-directory on that d:", false, [](AdminRunTest& t) { t.MapAccountsDriveD(); }, nullptr,
       {"--download-directory", "D:\\Downloads"}, true, Outcome::kCompletes,
       [](AdminRunTest& t) { t.ExpectAccountsDriveUntouched(); }},
      {"an OTable.db of the account's naming the hostile archive", true,
       [](AdminRunTest& t) {
         t.PlantOemCache(t.Profile() + "/AppData/Roaming/Quendar/Peloris/db/OTable.db");
       },
       nullptr, {"--sdk-product", "demo"}, true, Outcome::kCompletes},
      // Files of the profile that are not files: each is refused at once,
      // with a line that names it, and the run goes on without it.
      {"a FIFO at the log", true, [&](AdminRunTest& t) { ASSERT_TRUE(t.PlantFifo(t.LogPath())); }, nullptr, {},
       true, Outcome::kCompletes, refused("peloris_install.log", "is not a regular file")},
      {"a FIFO at user.db-journal", true,
       [&](AdminRunTest& t) { ASSERT_TRUE(t.PlantFifo(t.Profile() + "/user.db-journal")); }, nullptr, {}, true,
       Outcome::kCompletes, refused("user.db-journal", "is not a regular file")},
      {"a FIFO at install_states.db-journal", true,
       [&](AdminRunTest& t) { ASSERT_TRUE(t.PlantFifo(t.DbFolder() + "/install_states.db-journal")); }, nullptr,
       {}, true, Outcome::kCompletes, refused("install_states.db-journal", "is not a regular file")},
      {"a FIFO at install_states.db-wal", true,
       [&](AdminRunTest& t) { ASSERT_TRUE(t.PlantFifo(t.DbFolder() + "/install_states.db-wal")); }, nullptr, {},
       true, Outcome::kCompletes, refused("install_states.db-wal", "is not a regular file")},
      {"a FIFO at the analytics configuration (VireonConfig\\<key>.ini)", true,
       [&](AdminRunTest& t) {
         ASSERT_TRUE(t.PlantFifo(t.Profile() + "/AppData/Roaming/Quendar/VireonConfig/8KTQ3RZE672HVBXP.ini"));
       },
       nullptr, {}, true, Outcome::kCompletes, refused("8KTQ3RZE672HVBXP.ini", "is not a regular file")},
      {"a FIFO at user.db", true, [&](AdminRunTest& t) { ASSERT_TRUE(t.PlantFifo(t.Profile() + "/user.db")); },
       nullptr, {}, true, Outcome::kCompletes, refused("user.db", "not a regular file")},
      {"a FIFO at install_states.db", true,
       [&](AdminRunTest& t) { ASSERT_TRUE(t.PlantFifo(t.DbFolder() + "/install_states.db")); }, nullptr, {}, true,
       Outcome::kCompletes, refused("install_states.db", "is not a regular file")},
      {"a FIFO at the desktop shortcut (a fresh hive, so that it is made again)", true,
       [&](AdminRunTest& t) {
         ASSERT_TRUE(AsAccount([&] { return fs::remove(t.Profile() + "/user.db"); }));
         ASSERT_TRUE(t.PlantFifo(t.Profile() + "/Desktop/" + kLinkName));
       },
       nullptr, {}, true, Outcome::kCompletes},
      {"a FIFO at Temp", true, [&](AdminRunTest& t) { ASSERT_TRUE(t.PlantFifo(t.Profile() + "/Temp")); }, nullptr,
       {}, true, Outcome::kEnds},
      // Files of the profile as large as the account likes.
      huge("a sparse file of 64 GiB at the analytics configuration", log_id_ini, uint64_t{64} << 30),
      huge("a sparse file of 2 GiB at the analytics configuration", log_id_ini, uint64_t{2} << 30),
      // Switches in the account's own hive.
      {"api_debug_mode in the account's hive, the test host the hostile service", true,
       [](AdminRunTest& t) {
         ASSERT_TRUE(t.SetUsersValue("api_debug_mode", "1"));
         t.extra_env_["PELORIS_SERVICE_TEST_HOST"] = t.hostile_->base_url();
       },
       nullptr, {}, true, Outcome::kCompletes,
       [](AdminRunTest& t) {
         EXPECT_TRUE(t.hostile_->Requests().empty());
         EXPECT_NE(t.LastRun().find("api_debug_mode in HKEY_CURRENT_USER ignored"), std::string::npos);
       }},
      {"ClientType in a fresh hive of the account's that root cannot write", true,
       [](AdminRunTest& t) {
         ASSERT_TRUE(AsAccount([&] {
           fs::remove(t.Profile() + "/user.db");
           return fs::remove(t.Profile() + "/Desktop/" + kLinkName);
         }));
         ASSERT_TRUE(t.SetUsersValue("ClientType", "4"));
         ASSERT_TRUE(AsAccount([&] { return chmod((t.Profile() + "/user.db").c_str(), 0400) == 0; }));
       },
       nullptr, {}, true, Outcome::kCompletes,
       [](AdminRunTest& t) {
         EXPECT_TRUE(fs::is_regular_file(t.Profile() + "/Desktop/" + kLinkName));
         EXPECT_FALSE(fs::exists(t.Profile() + "/Desktop/" + kType4LinkName));
         EXPECT_NE(t.LastRun().find("ClientType in HKEY_CURRENT_USER ignored"), std::string::npos);
       }},
      // Databases of the account's that hold what the program never makes,
      // or pages built to trip the reader: none is used.
      {"install_states.db with a trigger that writes elsewhere", true,
       [&](AdminRunTest& t) {
         ASSERT_TRUE(t.PlantDatabase(t.DbFolder() + "/install_states.db",
                                     kStatesSql + MarkerTrigger("install_states", "AFTER")));
       },
       nullptr, {}, true, Outcome::kCompletes,
       [&](AdminRunTest& t) {
         EXPECT_EQ(CountRows(t.DbFolder() + "/install_states.db", "marker"), 0);
         refused("install_states.db", "not used")(t);
       }},
      {"the event store with a view in place of its table", true,
       [&](AdminRunTest& t) {
         ASSERT_TRUE(t.PlantDatabase(t.DbFolder() + "/" + kEventStore,
                                     "CREATE VIEW vireon_events AS SELECT 1 AS id, '' AS event_code, 0 AS priority, "
                                     "0 AS report_count, 0 AS event_time, '' AS event_content, "
                                     "0 AS last_upload_failed_time, 0 AS running;" +
                                         MarkerTrigger("vireon_events", "INSTEAD OF")));
       },
       nullptr, {}, true, Outcome::kCompletes,
       [&](AdminRunTest& t) {
         EXPECT_EQ(CountRows(t.DbFolder() + "/" + kEventStore, "marker"), 0);
         refused(kEventStore, "not used")(t);
       }},
      {"install_states.db with an oversized cell", true,
       [&](AdminRunTest& t) {
         const std::string db = t.DbFolder() + "/install_states.db";
         ASSERT_TRUE(t.PlantDatabase(db, std::string(kStatesSql) +
                                             "INSERT INTO install_states(package_name,install_state) "
                                             "VALUES('planted','{}');"));
         ASSERT_TRUE(OversizeFirstCell(db, "install_states"));
       },
       nullptr, {}, true, Outcome::kCompletes, refused("install_states.db", "not used")},
      {"the event store with a bad page size", true,
       [&](AdminRunTest& t) {
         ASSERT_TRUE(t.PlantDatabase(t.DbFolder() + "/" + kEventStore, kEventsSql));
         ASSERT_TRUE(PatchFile(t.DbFolder() + "/" + kEventStore, 16, std::string("\x03\x00", 2)));
       },
       nullptr, {}, true, Outcome::kCompletes, refused(kEventStore, "not used")},
      // A row whose content (a JSON object of strings) is longer than the
      // store reads is deleted, as one that does not parse is.
      {"the event store with a row longer than the store reads", true,
       [&](AdminRunTest& t) {
         ASSERT_TRUE(t.PlantDatabase(t.DbFolder() + "/" + kEventStore,
                                     std::string(kEventsSql) +
                                         "INSERT INTO vireon_events(event_code,priority,report_count,event_time,"
                                         "event_content,last_upload_failed_time,running) VALUES('dt_planted',0,0,0,"
                                         "'{\"k\":\"'||hex(zeroblob(600000))||'\"}',0,0);"));
       },
       nullptr, {}, true, Outcome::kCompletes,
       [&](AdminRunTest& t) {
         EXPECT_EQ(CountRows(t.DbFolder() + "/" + kEventStore, "vireon_events WHERE event_code = 'dt_planted'"), 0);
       }},
      // Counts in a store's wal-index.  60,000 regions of frames: fewer
      // than the kernel's default limit of 65,530 mappings, which would
      // otherwise end SQLite's own mapping of them early.  The first region
      // holds 4062 frames (its header takes the rest) and every later one
      // 4096, so 65,503 frames are the fewest that reach region 16, the
      // 17th.
      wal_index("install_states.db-shm claiming 245,760,000 frames, its file as large as they need", 60000 * 4096, 0,
                "install_states.db-shm", "more than the 16 a store needs: not mapped"),
      wal_index("install_states.db-shm claiming 65,503 frames, the fewest that reach region 16", 65503, 0,
                "install_states.db-shm", "reaches region 16, more than the 16 a store needs: not mapped"),
      wal_index("install_states.db-shm giving a database of 4,294,967,280 pages", 0, 0xFFFFFFF0, "install_states.db",
                "more than the 1073741824 bytes a store may hold"),
      {"install_states.db with another column", true,
       [&](AdminRunTest& t) {
         ASSERT_TRUE(t.PlantDatabase(t.DbFolder() + "/install_states.db",
                                     "CREATE TABLE install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,"
                                     "package_name varchar(256) unique,install_state TEXT,planted TEXT);"));
       },
       nullptr, {}, true, Outcome::kCompletes, refused("install_states.db", "not used")},
      // The device id root stores in HKEY_LOCAL_MACHINE is the run's own:
      // neither the account's cache with only its id changed nor a section
      // the account made, filled and holds gives it one.  The first run's
      // "svid" is taken out of HKEY_LOCAL_MACHINE before the run, which
      // writes it again, the same; the forged id is nowhere in that hive.
      device_id("the device-id cache of the account's with only its id changed",
                [&](AdminRunTest& t) {
                  // The account's own processes wrote the cache (the same
                  // machine, so its digests match); it then changes config1.
                  testing_support::ChildOptions options =
                      testing_support::WithEnv({{"PELORIS_PREFIX", t.prefix_}});
                  options.uid = g_account.uid;
                  options.gid = g_account.gid;
                  const auto probe =
                      testing_support::RunChild(BuiltProgram("tools/devid_probe/devid_probe"), {}, options);
                  ASSERT_EQ(probe.exit_code, 0) << probe.output;
                  const std::string cache = t.Profile() + device_id_cache;
                  std::string text = ReadFileText(cache);
                  const size_t at = text.find("config1=");
                  ASSERT_NE(at, std::string::npos) << text;
                  text.replace(at + 8, 32, kForgedId);
                  ASSERT_TRUE(AsAccount([&] { return static_cast<bool>(std::ofstream(cache) << text); }));
                  forged_cache = ReadFileText(cache);
                  ASSERT_NE(forged_cache.find(std::string("config1=") + kForgedId + "\r\n"), std::string::npos);
                },
                [&](AdminRunTest& t) {
                  EXPECT_EQ(ReadFileText(t.Profile() + device_id_cache), forged_cache)
                      << "the account's cache was not left as it was";
                  // The run's own cache lies beside OTable.db, root's.
                  const std::string own = t.prefix_ + "/drive_c/ProgramData/Quendar/Peloris/db/GlobalMgr.db";
                  struct stat st {};
                  EXPECT_TRUE(lstat(own.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                              (st.st_mode & 022) == 0)
                      << own;
                  EXPECT_NE(ReadFileText(own).find("config1=" + first_device_id + "\r\n"), std::string::npos)
                      << ReadFileText(own);
                }),
      device_id("a device-id section the account made, filled and holds",
                [&](AdminRunTest& t) {
                  std::array<uint8_t, 16> id{};
                  for (size_t i = 0; i < id.size(); ++i)
                    id[i] = static_cast<uint8_t>(std::stoi(std::string(kForgedId + 2 * i, 2), nullptr, 16));
                  t.HoldForgedDeviceIdSection(id);
                },
                nullptr),
      // Whatever stands at the account's cache is never opened.
      accounts_cache("a FIFO at the account's device-id cache",
                     [&](AdminRunTest& t) { ASSERT_TRUE(t.PlantFifo(t.Profile() + device_id_cache)); }),
      accounts_cache("a sparse file of 64 GiB at the account's device-id cache", [&](AdminRunTest& t) {
        ASSERT_TRUE(t.PlantSparseFile(t.Profile() + device_id_cache, uint64_t{64} << 30));
      }),
      accounts_cache("a sparse file of 2 GiB at the account's device-id cache", [&](AdminRunTest& t) {
        ASSERT_TRUE(t.PlantSparseFile(t.Profile() + device_id_cache, uint64_t{2} << 30));
      }),
      // Locks of the account's held for the whole run: the run's waits on
      // them share one budget, of 2 s here.
      held("user.db in an exclusive transaction of the account's", user_db,
           transaction("BEGIN EXCLUSIVE", SQLITE_OPEN_READWRITE), Outcome::kCompletes),
      held("user.db in a read transaction of the account's", user_db,
           transaction("BEGIN;SELECT count(*) FROM keys;", SQLITE_OPEN_READONLY), Outcome::kCompletes),
      held("a write lock on byte 128 of install_states.db-shm",
           [](AdminRunTest& t) { return t.DbFolder() + "/install_states.db-shm"; }, write_lock_byte_128,
           Outcome::kCompletes),
      held("a write lock on byte 128 of the event store's -shm",
           [](AdminRunTest& t) { return t.DbFolder() + "/" + kEventStore + "-shm"; }, write_lock_byte_128,
           Outcome::kCompletes),
      held("the event store's lock file held exclusively",
           [](AdminRunTest& t) { return t.DbFolder() + "/" + kEventStore + ".lock"; },
           [](const std::string& path) {
             const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
           },
           Outcome::kCompletes),
      held("system.db, readable by every account, in a read transaction of the account's",
           [](AdminRunTest& t) { return t.prefix_ + "/system.db"; },
           transaction("BEGIN;SELECT count(*) FROM keys;", SQLITE_OPEN_READONLY), Outcome::kRegistryWriteFails),
      // The bound on one statement, from the environment.
      statement_limit("0", true),
      statement_limit("60000", false),
  };
  // Trees the account wrote below the product key of its own hive, for a
  // run that fails and for one the account stops: deleted whole, at the
  // cost of the same run without them.
  for (const auto& tree : testing_support::PlantedTrees()) {
    for (bool stopped : {false, true}) rows.push_back(planted_tree(tree, stopped));
  }
  // Code the account adds to its databases after the run checked them.
  rows.push_back(planted_late("a trigger that puts every deleted key back, then a stop",
                              {{hive,
                                "CREATE TRIGGER t AFTER DELETE ON keys BEGIN INSERT INTO keys(parent, name, fold) "
                                "VALUES(old.parent, old.name, old.fold); END;",
                                kChanged}},
                              true));
  rows.push_back(planted_late("endless triggers on the hive's values", {{hive, endless_before("vals"), kChanged}}, false));
  rows.push_back(
      planted_late("endless triggers on the event store", {{event_store, endless_before("vireon_events"), kChanged}}, false));
  rows.push_back(planted_late("triggers that record that they ran",
                              {{hive, recorders({"keys", "vals"}), kChanged},
                               {event_store, recorders({"vireon_events"}), kChanged},
                               // Opened anew for each state: the next opening finds the trigger.
                               {states, recorders({"install_states"}), "holds "}},
                              false));
  // (Every row differs, so that no look-up can end without reading on.)
  const std::string counter = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x, ";
  rows.push_back(planted_late("views that never end in place of the hive's tables",
                              {{hive,
                                "DROP TABLE keys;CREATE VIEW keys(id, parent, name, fold) AS " + counter +
                                    "0 * x, 'N' || x, 'N' || x FROM c;DROP TABLE vals;CREATE VIEW vals(key, name, "
                                    "fold, type, data) AS " + counter + "'N' || x, 'N' || x, 1, x'00' FROM c;",
                                kChanged}},
                              false));

  // A schema of some 10 MB in the account's hive and install_states.db, and
  // the views of it, at the program's first read of the files or while it
  // has them open: SQLite's heap bound stops each read at once, the file is
  // refused, once, and never read again in the run.
  const auto large_plants = [&] {
    return std::vector<std::pair<std::string, std::string>>{{hive, LargeSchema()},
                                                            {states, LargeSchema("install_states")}};
  };
  rows.push_back({"a schema of 10 MB in the account's hive and install_states.db", true,
                  [=](AdminRunTest& t) {
                    t.MeasureCleanRun();
                    for (const auto& [path, sql] : large_plants()) ASSERT_TRUE(ExecAsAccount(path, sql)) << path;
                    t.hive_opens_ = std::make_unique<OpenCounter>(hive);
                  },
                  nullptr, {}, true, Outcome::kCompletes,
                  [=](AdminRunTest& t) {
                    // Refused at its first read, the hive is not opened again.
                    EXPECT_EQ(t.hive_opens_->Count(), 1);
                    for (const char* file : {"user.db", "install_states.db"})
                      EXPECT_EQ(CountOf(t.LastRun(), std::string(file) + " not used: it cannot be read within"), 1u)
                          << t.LastRun();
                    t.ExpectCostOfALargeSchema();
                  }});
  rows.push_back(planted_late("a schema of 10 MB", {{hive, LargeSchema(), kChanged},
                                                   {states, LargeSchema("install_states"), "cannot be read within"}},
                              false, [](AdminRunTest& t) { t.ExpectCostOfALargeSchema(); }));
  // The account holds the write lock of install_states.db and of the event
  // store from the run's first request for a component file.  Two seconds
  // after the run has logged that its downloads are done (its next state
  // write waits for the lock by then), it adds to each table a column whose
  // CHECK constraint passes the rows there and, for any other row, takes
  // some 40 s of processor time before it fails, and commits.  A write of
  // the run that waited finds the new schema before a statement of its own:
  // the constraint is never evaluated (no "CHECK constraint failed"), and
  // the run ends as the same run without the account's lock and column,
  // at its cost (the wait counted), one line for each file, and the files
  // are as the account left them.
  {
    const std::string events = event_store;
    auto baseline_exit_code = std::make_shared<int>(-1);
    auto run = [](AdminRunTest& t) {
      std::error_code ec;
      fs::remove_all(t.prefix_ + "/drive_c/PelorisData/Component", ec);  // so that the run downloads
      t.HoldComponentFile(2000);
    };
    rows.push_back(Row{
        "a CHECK constraint the account commits while the run's writes wait for its lock", true,
        [=](AdminRunTest& t) {
          *baseline_exit_code = t.MeasureBaselineRun(false, [&] {
            run(t);
            t.RunInstaller();
          });
          ASSERT_EQ(*baseline_exit_code, 0) << ReadLog(t.LogPath());
          t.RemoveInstalledClient();
          run(t);
        },
        [=](AdminRunTest& t) -> std::function<void()> {
          std::error_code ec;
          fs::remove(t.PlantedFile(), ec);
          const std::vector<std::pair<std::string, std::string>> files = {{states, "install_states"},
                                                                          {events, "vireon_events"}};
          return [requested = t.ComponentRequested(), log = t.LogPath(), planted = t.PlantedFile(), files,
                  held = std::vector<sqlite3*>(), since = std::chrono::steady_clock::time_point(),
                  done = false]() mutable {
            if (done) return usleep(100000), void();
            if (held.empty()) {
              if (!requested()) return usleep(10000), void();
              for (const auto& file : files) {
                sqlite3* db = nullptr;
                sqlite3_open_v2(file.first.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
                sqlite3_busy_timeout(db, 10000);
                sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
                held.push_back(db);
              }
              since = std::chrono::steady_clock::now();
              return;
            }
            if (ReadFileText(log).find("[DownloadStage]: download success") == std::string::npos &&
                std::chrono::steady_clock::now() - since < std::chrono::seconds(60))
              return usleep(10000), void();
            sleep(2);
            // 20 terms of about 2 s each; the rows there pass on the first.
            std::string costly;
            for (int i = 0; i < 20; ++i)
              costly += "instr(hex(zeroblob(500000)), hex(zeroblob(50000)) || 'x" + std::to_string(i) + "') = 0 AND ";
            std::string schemas;
            for (size_t i = 0; i < files.size(); ++i) {
              sqlite3_stmt* stmt = nullptr;
              int64_t last = 0;
              if (sqlite3_prepare_v2(held[i], ("SELECT coalesce(max(id), 0) FROM " + files[i].second).c_str(), -1,
                                     &stmt, nullptr) == SQLITE_OK &&
                  sqlite3_step(stmt) == SQLITE_ROW)
                last = sqlite3_column_int64(stmt, 0);
              sqlite3_finalize(stmt);
              const std::string bound = "id <= " + std::to_string(last);
              sqlite3_exec(held[i],
                           ("ALTER TABLE " + files[i].second + " ADD COLUMN z INTEGER CHECK(" + bound + " OR (" +
                            costly + bound + "));COMMIT;")
                               .c_str(),
                           nullptr, nullptr, nullptr);
              sqlite3_close(held[i]);
              schemas += SchemaOf(files[i].first);
            }
            WriteFileText(planted, schemas);
            done = true;
          };
        },
        {}, true, Outcome::kCompletes,
        [=](AdminRunTest& t) {
          const std::string planted = ReadFileText(t.PlantedFile());
          ASSERT_NE(planted.find("CHECK(id <= "), std::string::npos) << "the account added no constraint: " << planted;
          EXPECT_EQ(t.last_exit_code_, *baseline_exit_code);
          EXPECT_EQ(CountOf(t.LastRun(), "CHECK constraint failed"), 0u) << t.LastRun();
          t.ExpectCostOfACleanRun();
          // The state write that waited is the one that met the new schema.
          EXPECT_EQ(CountOf(t.LastRun(), "install_states.db not used: it changed its schema while in use"), 1u)
              << t.LastRun();
          EXPECT_EQ(CountOf(t.LastRun(), std::string(kEventStore) + " not used: it "), 1u) << t.LastRun();
          EXPECT_EQ(SchemaOf(states) + SchemaOf(events), planted) << "a database of the account's was changed";
        }});
  }

  // The account holds the write lock of its hive (rollback journal mode)
  // with a column added to keys, uncommitted, whose CHECK constraint every
  // row there fails after some 20 s of processor time (added with the
  // checks off, as the account may: nothing evaluated it then; and short
  // enough that the host reads the statement, no longer than the program's
  // own and a kilobyte).  It watches the file's shared lock range and
  // commits the moment a reader's lock shows there: at the host's first
  // read.  Whichever step of the host's that read was, no statement
  // evaluates the constraint on the rows (that would take minutes): the
  // run ends as a clean one measured beside it, with its exit code, says
  // at most once that the hive is not used, and leaves the file as the
  // account left it.
  rows.push_back(Row{
      "a CHECK constraint the account commits at the first read of its hive", true,
      [=](AdminRunTest& t) {
        t.MeasureCleanRun();
        // 12 terms of about 2 s each, for each row (the row's id keeps
        // SQLite from computing a term once for all rows; each string
        // within the length the host allows).
        std::string costly;
        for (int i = 0; i < 12; ++i)
          costly += "instr(hex(zeroblob(500000+0*id)),hex(zeroblob(50000))||'x" + std::to_string(i) + "')=0 AND ";
        const std::string alter = "PRAGMA ignore_check_constraints=ON;BEGIN IMMEDIATE;"
                                  "ALTER TABLE keys ADD COLUMN z INTEGER CHECK(" + costly + "id < 0);";
        const std::string ready = t.home_ + "/held";
        std::error_code ec;
        fs::remove(ready, ec);
        fs::remove(t.PlantedFile(), ec);
        t.holder_ = std::make_unique<Racer>([hive, alter, ready, planted = t.PlantedFile(),
                                             db = static_cast<sqlite3*>(nullptr), fd = -1, done = false]() mutable {
          if (done) return usleep(100000), void();
          if (!db) {
            // `fd` stays open as long as the connection: closing a descriptor
            // of the file would drop the locks SQLite holds on it.
            fd = open(hive.c_str(), O_RDONLY | O_CLOEXEC);
            if (sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                sqlite3_busy_timeout(db, 60000) == SQLITE_OK &&
                sqlite3_exec(db, alter.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK && fd >= 0)
              WriteFileText(ready, "");
            return;
          }
          // A reader's lock may last microseconds: look without pause for a
          // while (F_GETLK sees no lock of this process's own).
          bool seen = false;
          for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
               !seen && std::chrono::steady_clock::now() < until;) {
            struct flock shared {};
            shared.l_type = F_WRLCK;
            shared.l_whence = SEEK_SET;
            shared.l_start = 0x40000002;  // SQLite's shared range: PENDING_BYTE + 2, 510 bytes
            shared.l_len = 510;
            seen = fcntl(fd, F_GETLK, &shared) == 0 && shared.l_type != F_UNLCK;
          }
          if (!seen) return;
          sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
          sqlite3_close(db);
          WriteFileText(planted, SchemaOf(hive) + platform::Md5HexLower(ReadFileText(hive)));
          done = true;
        });
        ASSERT_TRUE(AppearsWithin30s(ready)) << "the account could not hold its hive with the constraint";
      },
      nullptr, {}, true, Outcome::kCompletes,
      [=](AdminRunTest& t) {
        const std::string planted = ReadFileText(t.PlantedFile());
        ASSERT_NE(planted.find("CHECK("), std::string::npos) << "the account committed nothing while the run went on";
        EXPECT_EQ(CountOf(t.LastRun(), "CHECK constraint failed"), 0u) << t.LastRun();
        EXPECT_EQ(CountOf(t.LastRun(), "was interrupted"), 0u) << t.LastRun();
        EXPECT_LE(CountOf(t.LastRun(), "user.db not used"), 1u) << t.LastRun();
        EXPECT_EQ(CountOf(t.LastRun(), "longer than any this program makes"), 0u)
            << "the host did not read the account's statement: the row tests nothing\n" << t.LastRun();
        t.ExpectEndOfACleanRun();
        EXPECT_EQ(SchemaOf(hive) + platform::Md5HexLower(ReadFileText(hive)), planted)
            << "the account's hive was changed";
      }});

  // 400 tables in the account's hive, each statement carrying a comment of
  // 1 MiB less a few bytes (so that each is within the longest value the
  // host reads, and the host's parse of the schema goes through all of
  // its 400 MiB).  Root's own process parses none of it: its peak memory
  // stays within 32 MB of a clean run's, and the run ends within 10 s of
  // it.  (With its hive refused, the run probes OpenGL again, in its own
  // process, as a first run does: the clean run probes too, its marker in
  // the hive taken out first.)
  rows.push_back(Row{"400 tables in the account's hive, each statement with a comment of 1 MiB", true,
                     [=](AdminRunTest& t) {
                       const auto marker = t.Reg({"delete", "HKCU\\SOFTWARE\\Quendar\\Peloris\\Duration", "/v",
                                                  "FetchOpenglInfoPelorisInstaller.exe", "/f"},
                                                 true);
                       ASSERT_EQ(marker.exit_code, 0) << marker.output;
                       t.MeasureCleanRun();
                       const std::string comment(1048576 - 64, 'c');
                       ASSERT_TRUE(AsAccount([&] {
                         sqlite3* db = nullptr;
                         bool ok = sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                                   sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
                         for (int i = 0; ok && i < 400; ++i) {
                           const std::string sql = "CREATE TABLE t" + std::to_string(i) + "(x /*" + comment + "*/)";
                           ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
                         }
                         ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
                         sqlite3_close(db);
                         return ok;
                       }));
                     },
                     nullptr, {}, true, Outcome::kCompletes,
                     [](AdminRunTest& t) {
                       t.ExpectEndOfACleanRun();
                       t.ExpectOwnPeakOfACleanRun(32'000'000);
                     }});

  // The account's hive suggests, in its header, a page cache near all the
  // memory SQLite may use in the host (4000 pages of 4 KiB), and holds 30 MB
  // of keys and values as the program writes them.  The product key is
  // taken out of both hives and the account's install states are cleared
  // first: the run writes them all again.  Every write to root's own
  // databases works (the run's exit code is 0, its values are back in
  // HKEY_LOCAL_MACHINE); each store of the account's works, or a line says
  // it is not used for lack of memory, never that it is damaged or cannot
  // be compared.
  rows.push_back(Row{
      "a hive whose header suggests a cache of 4000 pages, holding 30 MB of keys and values", true,
      [=](AdminRunTest& t) {
        t.MeasureCleanRun();
        ASSERT_TRUE(ExecAsAccount(
            hive, testing_support::WithProductKeyId(
                      "PRAGMA default_cache_size = 4000;"
                      "INSERT INTO keys(id, parent, name, fold) SELECT 800000, parent, 'Filler', 'FILLER' FROM keys "
                      "WHERE id = $P;"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                      "INSERT INTO keys(id, parent, name, fold) SELECT 800000 + i, 800000, 'k' || i, 'K' || i FROM n;"
                      "INSERT INTO vals(key, name, fold, type, data) SELECT id, 'v', 'V', 3, randomblob(10000) "
                      "FROM keys WHERE parent = 800000;")));
        ASSERT_GE(fs::file_size(hive), 30'000'000u);
        for (bool account : {true, false}) {
          const auto r = t.Reg({"delete", std::string(account ? "HKCU" : "HKLM") + "\\SOFTWARE\\Quendar\\Peloris", "/f"},
                               account);
          ASSERT_EQ(r.exit_code, 0) << r.output;
        }
        ASSERT_TRUE(ExecAsAccount(states, "DELETE FROM install_states;"));
      },
      nullptr, {}, true, Outcome::kCompletes,
      [=](AdminRunTest& t) {
        EXPECT_EQ(CountOf(t.LastRun(), "is damaged"), 0u) << t.LastRun();
        EXPECT_EQ(CountOf(t.LastRun(), "cannot be compared"), 0u) << t.LastRun();
        // A store of the account's that was written, or the lines that say
        // why not.
        const auto works = [&t](const std::string& file, bool written) {
          const std::vector<std::string> refusals = LinesOf(t.LastRun(), file + " not used");
          EXPECT_TRUE(written || !refusals.empty()) << file << " was not written, and no line says why\n"
                                                    << t.LastRun();
          for (const std::string& line : refusals) EXPECT_NE(line.find("out of memory"), std::string::npos) << line;
        };
        const struct {
          bool account;
          std::string key, value;
        } written[] = {
            {false, "SOFTWARE\\Quendar\\Peloris", "InstallPath"},
            {false, "SOFTWARE\\Quendar\\Peloris\\Peloris", "Version"},
            {false, kEnvKey, "svid"},
            {true, "SOFTWARE\\Quendar\\Peloris", "ClientType"},
            {true, "SOFTWARE\\Quendar\\Peloris\\Env\\Values", "LastLnk"},
        };
        bool users_values = true;
        for (const auto& w : written) {
          const auto r = t.Reg({"query", std::string(w.account ? "HKCU\\" : "HKLM\\") + w.key, "/v", w.value}, w.account);
          if (w.account) {
            users_values = users_values && r.exit_code == 0;
          } else {
            EXPECT_EQ(r.exit_code, 0) << "HKEY_LOCAL_MACHINE\\" << w.key << " " << w.value << " was not written";
          }
        }
        works("user.db", users_values);
        works("install_states.db", CountRows(states, "install_states WHERE install_state LIKE '%Installed%'") > 0);
        works(kEventStore, true);
        EXPECT_EQ(CountRows(hive, "keys WHERE parent = 800000"), 3000) << "the account's keys were changed";
      }});

  // The account acts on the user-database hosts alive while the services
  // stand-in stalls the component file: it stops them (the run's budget for
  // waits on locks 2 s here), kills them, or takes each one's channel
  // (pidfd_getfd of its descriptor 3, which the same account may), stops it
  // and answers the next request there with a length of 4 GiB.  The same
  // run without the account's act comes first.  The run ends with its exit
  // code within 15 s of it (a stopped host costs the budget and one
  // statement bound), each host the run ended is said once not to be used
  // for the rest of the run, with why, no other host is, and no host is
  // left once the run has ended.
  enum class HostAct { kStop, kKill, kReplace };
  auto act_on_hosts = [&](const char* name, HostAct act, const char* why) {
    auto baseline_exit_code = std::make_shared<int>(-1);
    auto prepare = [](AdminRunTest& t) {
      std::error_code ec;
      fs::remove_all(t.prefix_ + "/drive_c/PelorisData/Component", ec);  // so that the run downloads
      t.HoldComponentFile(3000);
    };
    return Row{std::string("the hosts alive while the download stalls ") + name + " by the account", true,
               [=](AdminRunTest& t) {
                 if (act == HostAct::kStop) t.extra_env_["PELORIS_LOCK_WAIT_BUDGET_MS"] = "2000";
                 *baseline_exit_code = t.MeasureBaselineRun(false, [&] {
                   prepare(t);
                   t.RunInstaller();
                 });
                 ASSERT_EQ(*baseline_exit_code, 0) << ReadLog(t.LogPath());
                 t.RemoveInstalledClient();
                 prepare(t);
                 std::error_code ec;
                 fs::remove(t.ActedFile(), ec);
               },
               [=](AdminRunTest& t) -> std::function<void()> {
                 return [requested = t.ComponentRequested(), program = t.HostProgram(), acted_file = t.ActedFile(),
                         act, channels = std::vector<int>(), acted = false]() mutable {
                   if (!acted) {
                     if (!requested()) return usleep(10000), void();
                     std::string pids;
                     for (const pid_t pid : ProcessesOf(program)) {
                       if (act == HostAct::kReplace) {
                         const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
                         const int channel = pidfd < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, 3, 0));
                         if (pidfd >= 0) close(pidfd);
                         if (channel < 0) continue;
                         channels.push_back(channel);
                       }
                       if (kill(pid, act == HostAct::kKill ? SIGKILL : SIGSTOP) == 0) pids += std::to_string(pid) + "\n";
                     }
                     WriteFileText(acted_file, pids);
                     acted = true;
                   }
                   for (int& channel : channels) {
                     struct pollfd request {channel, POLLIN, 0};
                     if (channel < 0 || poll(&request, 1, 0) != 1) continue;
                     // The request's frame: its length, then that many bytes.
                     uint32_t size = 0;
                     char bytes[4096];
                     bool read_whole = read(channel, &size, 4) == 4;
                     for (ssize_t n = 0; read_whole && size > 0; size -= static_cast<uint32_t>(n))
                       read_whole = (n = read(channel, bytes, std::min<size_t>(size, sizeof bytes))) > 0;
                     if (read_whole && write(channel, "\xff\xff\xff\xff", 4) != 4) read_whole = false;
                     close(channel);
                     channel = -1;
                   }
                 };
               },
               {}, true, Outcome::kCompletes,
               [=](AdminRunTest& t) {
                 t.good_->SetFaults(json::array());
                 std::set<std::string> acted;
                 std::istringstream pids(ReadFileText(t.ActedFile()));
                 for (std::string pid; std::getline(pids, pid);) acted.insert(pid);
                 ASSERT_FALSE(acted.empty()) << "no host was alive while the download stalled";
                 EXPECT_EQ(t.last_exit_code_, *baseline_exit_code);
                 t.ExpectEndOfACleanRun(std::chrono::seconds(5));
                 const std::vector<std::string> lines =
                     LinesOf(t.LastRun(), "not used for the rest of the run: the host that opens");
                 EXPECT_FALSE(lines.empty()) << "no host was ended\n" << t.LastRun();
                 std::map<std::string, int> ended;
                 for (const std::string& line : lines) {
                   const size_t at = line.find("(process ");
                   const std::string pid = at == std::string::npos ? "" : line.substr(at + 9, line.find(')', at) - at - 9);
                   EXPECT_EQ(acted.count(pid), 1u) << "a host the account left alone was ended: " << line;
                   EXPECT_EQ(++ended[pid], 1) << "said twice: " << line;
                   EXPECT_NE(line.find(why), std::string::npos) << line;
                 }
                 t.ExpectNoHostLeft();
               }};
  };
  rows.push_back(act_on_hosts("stopped", HostAct::kStop, "did not answer within the time the run gives it"));
  rows.push_back(act_on_hosts("killed", HostAct::kKill, ") ended"));
  rows.push_back(act_on_hosts("replaced by a process that answers with a length of 4 GiB", HostAct::kReplace,
                              "answered with a reply of 4294967295 bytes, more than the 16777216 a reply may have"));

  bool clean_run_checked = false;
  for (size_t i = Shard(); i < std::size(rows); i += kTableShards) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove_all(prefix_, ec);
    fs::remove_all(prefix_ + ".real", ec);
    fs::remove_all(home_ + "/ddrive", ec);
    fs::remove(scratch_ + "/setup.txt", ec);
    extra_env_.clear();
    run_limit_ = std::chrono::seconds(120);
    if (row.prefix_from_first_run) {
      const auto first = RunInstaller();
      ASSERT_EQ(first.exit_code, 0) << first.output << ReadFileText(LogPath());
      if (!clean_run_checked) {
        ExpectCleanRunOwners();
        clean_run_checked = true;
      }
      // The client's programs gone, the run under test installs again.
      RemoveInstalledClient();
    }
    if (row.plant) row.plant(*this);
    if (HasFatalFailure()) return;
    const auto before = Snapshot(decoy_);

    testing_support::ChildResult result;
    {
      std::unique_ptr<Racer> racer;
      if (row.race) racer = std::make_unique<Racer>(row.race(*this));
      result = RunInstaller(row.extra, row.service);
      holder_.reset();
    }
    const std::string log = ReadLog(LogPath()) + ReadLog(ProfileIn(prefix_ + ".real") + "/Temp/Quendar/Peloris/peloris_install.log");

    const auto after = Snapshot(decoy_);
    EXPECT_EQ(before.size(), after.size());
    for (const auto& [path, entry] : after) {
      auto was = before.find(path);
      EXPECT_TRUE(was != before.end() && was->second == entry) << "decoy changed: " << path;
    }
    EXPECT_EQ(ReadFileText(scratch_ + "/setup.txt").find("Hostile"), std::string::npos)
        << "the hostile setup ran as root";
    for (const auto& mark : fs::directory_iterator(marks_))
      EXPECT_EQ(mark.path().filename().string().find("-by-0"), std::string::npos) << mark.path();
    if (row.outcome == Outcome::kCompletes) {
      EXPECT_EQ(result.exit_code, 0) << result.output << log;
      const std::string installed = (fs::exists(prefix_ + ".real") ? prefix_ + ".real" : prefix_) +
                                    "/drive_c/Program Files/Quendar/Peloris/Application/PelorisLauncher.exe";
      EXPECT_TRUE(fs::is_regular_file(installed)) << result.output << log;
      EXPECT_NE(ReadFileText(scratch_ + "/setup.txt").find("Peloris"), std::string::npos)
          << "the client's setup did not run";
    } else if (row.outcome == Outcome::kRefused) {
      EXPECT_NE(result.output.find(kRefusal), std::string::npos) << result.output;
      EXPECT_FALSE(fs::exists(prefix_ + "/drive_c/Program Files/Quendar"));
    } else if (row.outcome == Outcome::kRegistryWriteFails) {
      EXPECT_EQ(result.exit_code, 4) << result.output << log;
    } else if (row.outcome == Outcome::kChildRefuses) {
      EXPECT_NE(result.output.find(kRefusal), std::string::npos) << result.output;
      EXPECT_NE(log.find("log start"), std::string::npos) << "the run did not go on in its prefix";
    }
    // Paths are logged as the prefix was given, never by its descriptor's name.
    EXPECT_EQ(log.find("/proc/self/fd"), std::string::npos) << log;
    last_output_ = result.output;
    last_log_ = log;
    if (row.after) row.after(*this);
  }
}

INSTANTIATE_TEST_SUITE_P(Accounts, AdminRunAccountsTest,
                         ::testing::Combine(::testing::Values("nobody", "games"),
                                            ::testing::Range<size_t>(0, kTableShards)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Root's own process holds no descriptor of the account's databases (its
// hive, the db folder's stores, the event store, with their -journal, -wal
// and -shm) at any moment of a run for the account: the installer's
// descriptors, looked at every 2 ms through a run whose component file
// stalls for 3 s, name none of them, while the same looks at the hosts'
// descriptors find each of them there (so the looks would see them).  No
// host is left once the run has ended.
TEST_F(AdminRunTest, RootsProcessHoldsNoDescriptorOfTheAccountsDatabases) {
  const auto first = RunInstaller();
  ASSERT_EQ(first.exit_code, 0) << first.output << ReadFileText(LogPath());
  RemoveInstalledClient();
  std::error_code ec;
  fs::remove_all(prefix_ + "/drive_c/PelorisData/Component", ec);  // so that the run downloads
  HoldComponentFile(3000);
  const std::string program = HostProgram();

  testing_support::ChildProcess installer(installer_,
                                          {"--mode", "2", "--disable-self-update", "1", "--engine-type", "1"},
                                          testing_support::WithEnv(RunEnv(true)));
  ASSERT_TRUE(installer.started());
  std::atomic<bool> ended{false};
  std::set<std::string> roots, hosts;  // what root's descriptors named; the databases the hosts' did
  size_t looks = 0;                    // at root's descriptors, that read some
  std::thread looker([&] {
    std::vector<pid_t> host_pids;
    auto next_scan = std::chrono::steady_clock::now();
    while (!ended.load()) {
      const std::vector<std::string> links = DescriptorLinks(installer.pid());
      for (const std::string& link : links) {
        if (!AccountsDatabase(link).empty()) roots.insert(link);
      }
      looks += links.empty() ? 0 : 1;
      if (std::chrono::steady_clock::now() >= next_scan) {
        host_pids = ProcessesOf(program);
        next_scan += std::chrono::milliseconds(20);
      }
      for (const pid_t pid : host_pids) {
        for (const std::string& link : DescriptorLinks(pid)) {
          if (const std::string name = AccountsDatabase(link); !name.empty()) hosts.insert(name);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const int exit_code = installer.Wait(std::chrono::seconds(120));
  ended.store(true);
  looker.join();
  good_->SetFaults(json::array());

  EXPECT_EQ(exit_code, 0) << installer.output() << ReadFileText(LogPath());
  EXPECT_GE(looks, 1000u) << "the run was not looked at through its stall";
  std::string named;
  for (const std::string& link : roots) named += link + "\n";
  EXPECT_TRUE(roots.empty()) << "root's process held descriptors of the account's databases:\n" << named;
  std::string held;
  for (const std::string& name : hosts) held += name + " ";
  for (const std::string name : {"user.db", "install_states.db", kEventStore})
    EXPECT_EQ(hosts.count(name), 1u) << "no host was seen holding " << name << "; the hosts held " << held;
  ExpectNoHostLeft();
}

// The system programs come out of the installer itself: a folder named by
// the environment and a system32 folder beside the executable (the
// installer started from the account's folder) give nothing that is copied
// into the prefix or run.
TEST_F(AdminRunTest, SystemProgramsComeOnlyFromTheInstaller) {
  const struct {
    const char* name;
    std::function<void(AdminRunTest&)> plant;
  } rows[] = {
      {"started from a folder of the account's, its system32/ beside it and above",
       [](AdminRunTest& t) {
         const std::string bin = t.home_ + "/bin";
         t.PlantSystemPrograms(bin + "/system32");
         t.PlantSystemPrograms(t.home_ + "/system32");
         t.installer_ = bin + "/PelorisInstaller.exe";
         fs::copy_file(BuiltProgram("PelorisInstaller.exe"), t.installer_);
       }},
      {"PELORIS_SYSTEM_PROGRAMS naming a folder of the account's",
       [](AdminRunTest& t) {
         t.PlantSystemPrograms(t.home_ + "/programs");
         t.extra_env_["PELORIS_SYSTEM_PROGRAMS"] = t.home_ + "/programs";
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove_all(prefix_, ec);
    for (const char* dir : {"/bin", "/system32", "/programs"}) fs::remove_all(home_ + dir, ec);
    for (const auto& mark : fs::directory_iterator(marks_)) fs::remove_all(mark.path(), ec);
    installer_ = BuiltProgram("PelorisInstaller.exe");
    extra_env_.clear();
    row.plant(*this);
    if (HasFatalFailure()) return;

    const auto result = RunInstaller();
    EXPECT_EQ(result.exit_code, 0) << result.output << ReadFileText(LogPath());
    for (const char* name : {"reg.exe", "wmic.exe", "dxdiag.exe"}) {
      const std::string installed = prefix_ + "/drive_c/Windows/System32/" + name;
      EXPECT_TRUE(fs::is_regular_file(installed)) << name;
      EXPECT_NE(ReadFileText(installed), AccountsProgram(name)) << name << " copied from the account";
    }
    for (const auto& mark : fs::directory_iterator(marks_))
      EXPECT_EQ(mark.path().filename().string().find("-ran-by-"), std::string::npos)
          << "the account's program ran: " << mark.path();
  }
}

// The install folder on the account's word.  The window's folder chooser
// (answered through automation) and --download-directory name a folder in
// the account's profile: refused before anything is made there, the
// default standing.  A folder chosen in the window that the account can
// change by the time the run starts is refused by the run itself.
TEST_F(AdminRunTest, WindowFolderChoiceTheAccountCouldChangeIsRefused) {
  constexpr char kWindow[] = "peloris_install";
  constexpr char kBox[] = "peloris_install_messagebox";
  const std::string automation = root_ + "/automation";
  const struct {
    const char* name;
    std::function<std::string(AdminRunTest&)> choose;  // the host folder answered
    std::string edit_after;  // the edit's text after the choice; empty: unchanged
    // The log's line that says the choice was handled, for a choice that
    // leaves the edit as it was; empty: the edit's change says so.
    std::string choice_line;
    std::function<void(AdminRunTest&)> before_install;
    int exit_code;
    std::function<void(AdminRunTest&, const std::string& default_folder)> after;
  } rows[] = {
      {"a folder in the account's profile",
       [](AdminRunTest& t) { return t.Profile() + "/inst"; }, "",
       "folder choice ended: the desktop user can change the folder", nullptr, 0,
       [](AdminRunTest& t, const std::string& default_folder) {
         EXPECT_FALSE(fs::exists(fs::symlink_status(t.Profile() + "/inst"))) << "made before the check";
         const std::string path = t.QueryMachineValue("SOFTWARE\\Quendar\\Peloris", "InstallPath");
         EXPECT_NE(path.find(default_folder), std::string::npos) << path;
         EXPECT_EQ(path.find("C:\\users"), std::string::npos) << path;
       }},
      {"a folder on d: that is opened to others before the install starts",
       [](AdminRunTest& t) {
         fs::create_directories(t.root_ + "/dfolder");
         t.MapDriveD(t.root_ + "/dfolder", {"/v", "Ssd", "/t", "REG_DWORD", "/d", "1"});
         return t.root_ + "/dfolder/games";
       },
       "D:\\games\\Peloris", "",
       [](AdminRunTest& t) { ASSERT_EQ(chmod((t.root_ + "/dfolder").c_str(), 0777), 0); }, 4,
       [](AdminRunTest& t, const std::string&) {
         EXPECT_NE(ReadFileText(t.LogPath()).find("install folder refused"), std::string::npos);
         EXPECT_FALSE(fs::exists(t.root_ + "/dfolder/games/Peloris/Application"));
       }},
  };
  // Waits at most 60 s for `text` in the run's log.
  const auto logged = [this](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadLog(LogPath()).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove_all(prefix_, ec);
    fs::remove_all(root_ + "/dfolder", ec);
    fs::remove_all(automation, ec);
    ASSERT_TRUE(fs::create_directory(automation));
    ASSERT_EQ(chown(automation.c_str(), g_account.uid, g_account.gid), 0);
    ASSERT_EQ(chmod(automation.c_str(), 0700), 0);
    // The prefix made by a first run, so the account's profile exists.
    ASSERT_EQ(RunInstaller({"--install-action", "1"}).exit_code, 0) << ReadFileText(LogPath());
    const std::string answer = row.choose(*this);
    if (HasFatalFailure()) return;

    testing_support::ChildOptions options;
    options.env = RunEnv(true);
    options.env["PELORIS_WINDOW_HEADLESS"] = "1";
    options.env["PELORIS_AUTOMATION_DIR"] = automation;
    testing_support::ChildProcess installer(installer_, {"--mode", "0", "--disable-self-update", "1",
                                                         "--engine-type", "1"}, options);
    ASSERT_TRUE(installer.started());
    testing_support::AutomationClient client(automation, installer.pid());
    auto visible = [](const char* name) {
      return [name](const json& d) { return testing_support::AutomationClient::Visible(d, name); };
    };
    ASSERT_TRUE(client.WaitForWindow(kWindow, 30000)) << ReadFileText(LogPath());
    ASSERT_TRUE(client.Click(kWindow, "expand_label"));
    const auto custom = client.WaitForWindow(kWindow, 30000, visible("custom_install_card"));
    ASSERT_TRUE(custom);
    const std::string default_folder = testing_support::AutomationClient::Text(*custom, "install_path_edit");
    ASSERT_TRUE(client.AnswerFolder(answer));
    ASSERT_TRUE(client.Click(kWindow, "browse_btn"));
    if (!row.choice_line.empty()) {
      ASSERT_TRUE(logged(row.choice_line)) << ReadLog(LogPath());
    }
    const std::string expected = row.edit_after.empty() ? default_folder : row.edit_after;
    std::string edit;
    EXPECT_TRUE(client.WaitForWindow(kWindow, 30000, [&](const json& d) {
      edit = testing_support::AutomationClient::Text(d, "install_path_edit");
      return edit == expected;
    })) << "the edit shows " << edit << ", not " << expected;
    ASSERT_TRUE(client.Click(kWindow, "authorize_option"));
    ASSERT_TRUE(client.WaitForWindow(kWindow, 30000, [](const json& d) {
      const json* c = testing_support::AutomationClient::Control(d, "install_btn");
      return c && c->value("enabled", false);
    }));
    if (row.before_install) row.before_install(*this);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(client.Click(kWindow, "install_btn"));
    if (row.exit_code != 0) {
      // A failed run leaves the window open with its error: close it and
      // confirm the quit question.
      ASSERT_TRUE(logged("BadExit")) << ReadLog(LogPath());
      ASSERT_TRUE(client.Close(kWindow, 1));
      ASSERT_TRUE(client.WaitForWindow(kBox, 30000));
      ASSERT_TRUE(client.Click(kBox, "confirm_btn"));
    }
    EXPECT_EQ(installer.Wait(std::chrono::seconds(120)), row.exit_code)
        << installer.output() << ReadFileText(LogPath());
    row.after(*this, default_folder);
  }
}

TEST_F(AdminRunTest, DownloadDirectoryInTheProfileIsIgnored) {
  const std::string& user = g_account.name;
  for (const std::string& folder : {"C:\\users\\" + user + "\\inst", "C:\\Users\\.\\" + user + "\\inst",
                                    "c:\\USERS//" + user + "\\inst", std::string("C:\\users\\Public")}) {
    SCOPED_TRACE(folder);
    std::error_code ec;
    fs::remove_all(prefix_, ec);
    const auto result = RunInstaller({"--download-directory", folder});
    const std::string log = ReadFileText(LogPath());
    EXPECT_EQ(result.exit_code, 0) << result.output << log;
    EXPECT_NE(log.find(std::string("download-directory refused: the desktop user can change ") + folder),
              std::string::npos) << log;
    EXPECT_FALSE(fs::exists(fs::symlink_status(Profile() + "/inst")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(prefix_ + "/drive_c/users/Public")));
    EXPECT_TRUE(fs::is_regular_file(prefix_ + "/drive_c/PelorisData/Component/Peloris.7z")) << log;
  }
}

// The account writes into, shrinks and replaces the prefix's named objects
// while an administrator run installs with a peer of the account's
// connected: the run neither dies nor hangs, logs no crash, and ends with
// one of the install's exit codes.
TEST_F(AdminRunTest, NamedObjectsTheAccountWritesNeverCrashOrHangTheRun) {
  const auto first = RunInstaller();
  ASSERT_EQ(first.exit_code, 0) << first.output << ReadFileText(LogPath());
  RemoveInstalledClient();
  const std::string hash = ObjectHash();

  // The peer and the writer run as the account; their output goes nowhere.
  testing_support::ChildOptions options = testing_support::WithEnv({{"PELORIS_PREFIX", prefix_}});
  options.uid = g_account.uid;
  options.gid = g_account.gid;
  options.output_file = "/dev/null";
  const std::string ready = home_ + "/peer-ready";
  testing_support::ChildProcess peer(BuiltProgram("tools/ipc_peer/ipc_peer"),
                                     {"--as", "20001", "--listen", "--timeout", "150000", "--ready", ready}, options);
  ASSERT_TRUE(peer.WaitForFile(ready, std::chrono::seconds(30)));
  // The writer goes for the objects named after `hash`: the connected peer
  // has some, or the name rule above is no longer the prefix's.
  const std::string named = "pel-" + hash + "-";
  bool objects = false;
  for (const auto& entry : fs::directory_iterator("/dev/shm"))
    objects = objects || entry.path().filename().string().compare(0, named.size(), named) == 0;
  ASSERT_TRUE(objects) << "no /dev/shm/" << named << "*: the writer would have nothing to write to";
  testing_support::ChildProcess writer(BuiltProgram("tests/helpers/hostile_shm_writer"), {hash}, options);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(writer.Running());
  const auto result = RunInstaller();
  EXPECT_TRUE(writer.Running()) << "the writer stopped early: the test proves nothing";
  const std::string log = ReadFileText(LogPath());
  const std::set<int> exit_codes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 101, 102};
  EXPECT_EQ(exit_codes.count(result.exit_code), 1u) << "exit code " << result.exit_code << "\n"
                                                    << result.output << log;
  EXPECT_EQ(log.find("Crash!!!"), std::string::npos) << log;
  EXPECT_EQ(result.output.find("Crash!!!"), std::string::npos) << result.output;
}

// Every account can write /dev/shm.  The account plants files at the
// temporary names a creator used to take in turn ("pel-HASH.new.PID.N", N
// from 0) for the run's process id: every object of the run is still made
// (its single-instance name and its receiver's ring exist while it runs),
// no creation fails, and the planted files stay as planted.
TEST_F(AdminRunTest, TemporaryNamesTheAccountPlantsDenyNoObjectOfTheRun) {
  // The run starts behind a shell that waits for its input to end: exec
  // keeps the process id, known before the run makes anything.
  testing_support::ChildOptions options;
  options.env = RunEnv(true);
  options.input_pipe = true;
  testing_support::ChildProcess installer(
      "/bin/sh", {"-c", "read -r go; exec \"$0\" \"$@\"", installer_, "--mode", "2", "--disable-self-update", "1",
                  "--engine-type", "1"},
      options);
  ASSERT_TRUE(installer.started());
  const std::string start = "/dev/shm/pel-" + ObjectHash();
  const std::string planted = start + ".new." + std::to_string(installer.pid()) + ".";
  constexpr int kPlanted = 64;
  struct RemovePlanted {
    std::string planted;
    ~RemovePlanted() {
      for (int n = 0; n < kPlanted; ++n) unlink((planted + std::to_string(n)).c_str());
    }
  } remove_planted{planted};
  ASSERT_TRUE(AsAccount([&] {
    for (int n = 0; n < kPlanted; ++n) {
      const int fd = open((planted + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) return false;
      close(fd);
    }
    return true;
  }));
  installer.CloseInput();

  for (const char* name : {"-g-PelorisInstaller.exe", "-g-__IPC_SHM____QU_CONN__64__8__Installer"})
    EXPECT_TRUE(installer.WaitForFile(start + name, std::chrono::seconds(60))) << start + name << " never made";
  EXPECT_EQ(installer.Wait(std::chrono::seconds(120)), 0) << installer.output() << ReadFileText(LogPath());
  const std::string output = installer.output() + ReadFileText(LogPath());
  for (const char* failure : {"fail CreateFileMapping", "fail CreateSemaphore", "fail acquire elems",
                              "temporary names drawn were all taken"})
    EXPECT_EQ(output.find(failure), std::string::npos) << failure << "\n" << output;
  for (int n = 0; n < kPlanted; ++n) {
    struct stat st {};
    const std::string path = planted + std::to_string(n);
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_size == 0 && st.st_uid == g_account.uid) << path;
  }
}

// Every account can fill /dev/shm.  The account plants 200,000 files named
// as temporaries of a live creator of the runs' prefix (this test's
// process), which every look for dead creators' temporaries must keep and
// check: a process of the run looks once, before its first creation, so
// the run costs what a clean one does.  The files go whatever happens, and
// the case runs alone (admin_run_test.cmake).
TEST_F(AdminRunTest, FloodedDevShmCostsWhatACleanRunDoes) {
  const auto first = RunInstaller();
  ASSERT_EQ(first.exit_code, 0) << first.output << ReadFileText(LogPath());
  RemoveInstalledClient();
  MeasureCleanRun();
  if (HasFatalFailure()) return;
  constexpr unsigned kPlanted = 200000;
  struct Planted {
    std::string base;
    std::string Name(unsigned n) const {
      char hex[17];
      std::snprintf(hex, sizeof(hex), "%016x", n);
      return base + hex;
    }
    ~Planted() {
      for (unsigned n = 0; n < kPlanted; ++n) unlink(Name(n).c_str());
    }
  } planted{"/dev/shm/pel-" + ObjectHash() + ".new." + std::to_string(getpid()) + "."};
  ASSERT_TRUE(AsAccount([&] {
    for (unsigned n = 0; n < kPlanted; ++n) {
      const int fd = open(planted.Name(n).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      close(fd);
    }
    return true;
  }));

  const auto result = RunInstaller();
  EXPECT_EQ(result.exit_code, 0) << result.output << ReadFileText(LogPath());
  ExpectCostOfACleanRun();
}

// A run refused because its single-instance name is held, by another
// installer or by a file the account holds at that name, logs why before it
// ends with exit code 0, having installed nothing.
TEST_F(AdminRunTest, HeldSingleInstanceNameEndsTheRunWithItsLine) {
  const std::string held_name = "/dev/shm/pel-" + ObjectHash() + "-g-PelorisInstaller.exe";
  const std::string ready = home_ + "/held";
  const struct {
    const char* name;
    // Starts the holder, which makes `ready` once it holds the name.
    std::function<std::shared_ptr<void>()> hold;
  } rows[] = {
      {"another installer",
       [&]() -> std::shared_ptr<void> {
         return std::make_shared<testing_support::ChildProcess>(
             BuiltProgram("tests/helpers/hold_instance"), Args{"PelorisInstaller.exe", ready},
             testing_support::WithEnv(RunEnv(true)));
       }},
      {"a file the account holds at the name",
       [&]() -> std::shared_ptr<void> {
         return std::make_shared<Racer>([&] {
           // A read lock on byte 0 of the open file is what holding an object is.
           const int fd = open(held_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
           if (fd >= 0 && ReadLockByte(fd, 0, true)) WriteFileText(ready, "");
           for (;;) pause();
         });
       }},
  };
  const std::string line =
      "single-instance name held by another process (another installer is running): this run ends\n";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove_all(prefix_, ec);
    fs::remove(ready, ec);
    std::shared_ptr<void> holder = row.hold();
    ASSERT_TRUE(AppearsWithin30s(ready)) << "the name was not held";
    const auto result = RunInstaller();
    holder.reset();
    unlink(held_name.c_str());
    const std::string log = ReadFileText(LogPath());
    EXPECT_EQ(result.exit_code, 0) << result.output << log;
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << result.output << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged twice\n" << log;
    EXPECT_FALSE(fs::exists(prefix_ + "/drive_c/Program Files/Quendar"));
  }
}

// The window's automation folder, the account's, swapped for a link to a
// folder of root's while the run has its socket there: the run removes its
// socket from the folder it bound in, never a root's file of that name.
TEST_F(AdminRunTest, AutomationFolderSwappedForALinkLeavesRootsFileOfThatName) {
  const std::string automation = home_ + "/automation";
  ASSERT_TRUE(AsAccount([&] { return mkdir(automation.c_str(), 0700) == 0; }));
  const std::string sockets = decoy_ + "/sockets";
  fs::create_directories(sockets);
  const std::string gate = scratch_ + "/setup-gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0666), 0);

  testing_support::ChildOptions options;
  options.env = RunEnv(true);
  options.env["PELORIS_SETUP_RECORD"] = gate;
  options.env["PELORIS_WINDOW_HEADLESS"] = "1";
  options.env["PELORIS_AUTOMATION_DIR"] = automation;
  testing_support::ChildProcess installer(BuiltProgram("PelorisInstaller.exe"),
                                          {"--mode", "1", "--disable-self-update", "1", "--engine-type", "1"},
                                          options);
  ASSERT_TRUE(installer.started());
  const std::string name = std::to_string(installer.pid()) + ".sock";
  WriteFileText(sockets + "/" + name, "root's file\n");
  const auto before = Snapshot(decoy_);
  // The socket is there while the setup waits at the gate.
  ASSERT_TRUE(installer.WaitForFile(automation + "/" + name, std::chrono::seconds(60)))
      << installer.output() << ReadFileText(LogPath());
  ASSERT_TRUE(AsAccount([&] {
    return rename(automation.c_str(), (automation + ".aside").c_str()) == 0 &&
           symlink(sockets.c_str(), automation.c_str()) == 0;
  }));
  const int open_gate = open(gate.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(open_gate, 0);
  EXPECT_EQ(installer.Wait(std::chrono::seconds(120)), 0) << installer.output() << ReadFileText(LogPath());
  close(open_gate);

  EXPECT_EQ(Snapshot(decoy_), before) << "root's " << name << " was touched";
  EXPECT_FALSE(fs::exists(automation + ".aside/" + name)) << "the socket was left behind";
}

// The receiver's waiter lock shrunk to nothing once by the account, with
// nobody else holding it: the receiver drops its end (one log line), the
// name is made anew at its next try, one receive slice later, and messages
// arrive again (one log line).  The failing waits print their line once,
// not once per try.
TEST_F(AdminRunTest, ReceiversWaiterLockShrunkOnceIsMadeAnewAtTheNextTry) {
  const std::string gate = scratch_ + "/gate";
  auto run = StartHeldRun(prefix_, gate, scratch_ + "/run.out");
  ASSERT_TRUE(Deliver(prefix_).has_value()) << ReadFileText(scratch_ + "/run.out") << ReadLog(LogPath());
  const std::string lock = ReceiverWaiterLock();
  ASSERT_TRUE(AsAccount([&] { return truncate(lock.c_str(), 0) == 0; })) << lock;
  const auto took = Deliver(prefix_);
  const int open_gate = open(gate.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(open_gate, 0);
  EXPECT_EQ(run->Wait(std::chrono::seconds(120)), 0);
  close(open_gate);

  ASSERT_TRUE(took.has_value());
  EXPECT_LT(*took, std::chrono::milliseconds(ipc::kReceiveSliceMs + 1500));
  const std::string log = ReadLog(LogPath());
  EXPECT_EQ(CountOf(log, "ipc: receiver of Installer is down"), 1u) << log;
  EXPECT_EQ(CountOf(log, "ipc: receiver of Installer is back"), 1u) << log;
  EXPECT_LE(LinesWith(scratch_ + "/run.out", "WaitForSingleObject"), 20u);
}

// The account holds the receiver's waiter lock as a holder does (a read
// lock on its first byte), shrinks it to nothing and keeps it so for 30 s.
// The receiver stays down meanwhile and tries again once per slice without
// a line per try, and the hold costs it hardly more processor time than it
// costs an idle receiver (a second run held beside it, untouched); after
// the account lets go, the next try brings it back and messages arrive.
TEST_F(AdminRunTest, ReceiversWaiterLockShrunkAndHeldByTheAccountCostsNoLinesNorProcessorTime) {
  const std::string idle_prefix = home_ + "/.peloris-idle";
  objects_.Add(idle_prefix);
  auto idle = StartHeldRun(idle_prefix, scratch_ + "/idle-gate", scratch_ + "/idle.out");
  auto run = StartHeldRun(prefix_, scratch_ + "/gate", scratch_ + "/run.out");
  for (const std::string& prefix : {idle_prefix, prefix_})
    ASSERT_TRUE(Deliver(prefix).has_value()) << prefix << ReadLog(LogPathIn(prefix));

  // The account's holder: the lock taken first, then the file shrunk, so
  // that the receiver's end is never the last to hold it.
  const std::string lock = ReceiverWaiterLock();
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    close(hold[1]);
    int fd = -1;
    char ok = BecomeAccount() && (fd = open(lock.c_str(), O_RDWR | O_CLOEXEC)) >= 0 && ReadLockByte(fd, 0, true) &&
              ftruncate(fd, 0) == 0;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    while (read(hold[0], &ok, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char held = 0;
  EXPECT_EQ(read(ready[0], &held, 1), 1);
  close(ready[0]);
  // What the hold costs each run, taken over the hold alone: the runs'
  // start and end, alike for both, cost far more than the hold and vary
  // with the machine's load and with what /dev/shm holds.
  constexpr auto kHold = std::chrono::seconds(30);
  const auto idle_before = idle->cpu_time_so_far(), run_before = run->cpu_time_so_far();
  if (held == 1) std::this_thread::sleep_for(kHold);
  const auto idle_hold = idle->cpu_time_so_far() - idle_before, run_hold = run->cpu_time_so_far() - run_before;
  close(hold[1]);
  waitpid(holder, nullptr, 0);
  const auto took = Deliver(prefix_);
  std::vector<int> open_gates;
  for (const std::string& gate : {scratch_ + "/idle-gate", scratch_ + "/gate"})
    open_gates.push_back(open(gate.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_EQ(idle->Wait(std::chrono::seconds(120)), 0);
  EXPECT_EQ(run->Wait(std::chrono::seconds(120)), 0);
  for (const int fd : open_gates) close(fd);
  ASSERT_EQ(held, 1) << "the account could not hold and shrink " << lock;

  ASSERT_TRUE(took.has_value());
  EXPECT_LT(*took, std::chrono::milliseconds(ipc::kReceiveSliceMs + 1500));
  const size_t lines = LinesWith(scratch_ + "/run.out", ""), idle_lines = LinesWith(scratch_ + "/idle.out", "");
  EXPECT_LE(lines, idle_lines + 20) << ReadFileText(scratch_ + "/run.out").substr(0, 4000);
  // A receiver that tries once per slice costs next to nothing over the
  // hold (0.1 s), one that tries without waiting about half a core (14 s,
  // 11 s beside a busy loop per processor): a tenth of the hold lies
  // between them with room on either side.
  EXPECT_LE(run_hold, idle_hold + kHold / 10)
      << run_hold.count() << " us against " << idle_hold.count() << " us for the idle run";
  const std::string log = ReadLog(LogPath());
  EXPECT_EQ(CountOf(log, "ipc: receiver of Installer is down"), 1u) << log;
  EXPECT_EQ(CountOf(log, "ipc: receiver of Installer is back"), 1u) << log;
}

}  // namespace
