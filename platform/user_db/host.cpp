#include "platform/user_db/host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/lock_wait_budget.h"
#include "platform/exec_descriptors.h"
#include "platform/log_sink.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/scoped_fd.h"
#include "platform/system_programs.h"
#include "platform/user_db/sqlite_defensive.h"

namespace platform::userdb {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;

// SetHostProgramForTesting's program; empty: the prefix's.
std::string* g_program_for_testing = new std::string;

// Exit statuses of a child that could not become the host, by the step
// that failed.
enum ChildStep : int {
  kStepDescriptors = 120,
  kStepGroups,
  kStepGroupId,
  kStepUserId,
  kStepReadBack,
  kStepNoNewPrivileges,
  kStepLimits,
  kStepExec,
};

const char* StepName(int status) {
  switch (status) {
    case kStepDescriptors: return "its descriptors could not be set";
    case kStepGroups: return "the user's groups could not be taken";
    case kStepGroupId: return "the user's group id could not be taken";
    case kStepUserId: return "the user's user id could not be taken";
    case kStepReadBack: return "its ids read back were not the user's";
    case kStepNoNewPrivileges: return "new privileges could not be refused";
    case kStepLimits: return "its limits could not be set";
    case kStepExec: return "its program could not be started";
    default: return nullptr;
  }
}

// Everything the child needs, made before the fork: after it, the child of
// a process with threads may only make system calls.
struct Launch {
  int exe = -1;
  int channel = -1;
  int prefix = -1;
  int null = -1;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::vector<std::string> arg_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

bool SameIds(long call, unsigned id) {
  unsigned real = ~0u, effective = ~0u, saved = ~0u;
  return syscall(call, &real, &effective, &saved) == 0 && real == id && effective == id && saved == id;
}

// The child: only system calls from here to exec.
[[noreturn]] void BecomeHost(const Launch& launch) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &fallback, nullptr);
  }
  // Every descriptor of the launch is above kPrefixFd (made so): none is
  // overwritten before it is copied.
  if (dup2(launch.null, 0) != 0 || dup2(launch.null, 1) != 1 || dup2(launch.null, 2) != 2 ||
      dup2(launch.channel, kChannelFd) != kChannelFd || dup2(launch.prefix, kPrefixFd) != kPrefixFd)
    _exit(kStepDescriptors);
  // Everything else goes at the exec, the program's own descriptor with it.
  CloseOnExecFrom(kPrefixFd + 1, launch.exe);
  if (chdir("/") != 0) _exit(kStepDescriptors);
  // The raw calls: glibc's wrappers would wait on the parent's other
  // threads, which the child does not have.
  if (syscall(SYS_setgroups, launch.groups.size(), launch.groups.data()) != 0) _exit(kStepGroups);
  if (syscall(SYS_setresgid, launch.gid, launch.gid, launch.gid) != 0) _exit(kStepGroupId);
  if (syscall(SYS_setresuid, launch.uid, launch.uid, launch.uid) != 0) _exit(kStepUserId);
  gid_t groups[256];
  const long count = syscall(SYS_getgroups, 256, groups);
  if (!SameIds(SYS_getresuid, launch.uid) || !SameIds(SYS_getresgid, launch.gid) || count < 0 ||
      static_cast<size_t>(count) != launch.groups.size() ||
      !std::equal(groups, groups + count, launch.groups.begin()))
    _exit(kStepReadBack);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(kStepNoNewPrivileges);
  const struct rlimit space {kHostAddressSpace, kHostAddressSpace};
  const struct rlimit processor {kHostProcessorSeconds, kHostProcessorSeconds + 1};
  const struct rlimit core {0, 0};
  if (setrlimit(RLIMIT_AS, &space) != 0 || setrlimit(RLIMIT_CPU, &processor) != 0 ||
      setrlimit(RLIMIT_CORE, &core) != 0)
    _exit(kStepLimits);
  syscall(SYS_execveat, launch.exe, "", launch.argv.data(), launch.envp.data(), AT_EMPTY_PATH);
  _exit(kStepExec);
}

// A descriptor's copy at kPrefixFd + 1 or above (so that the child's dup2
// calls overwrite none of the launch's), close-on-exec.
int Above(int fd) {
  if (fd < 0) return -1;
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, kPrefixFd + 1);
  close(fd);
  return copy;
}

// The ids /proc shows for `pid` (Uid: and Gid: lines: real, effective,
// saved, file system) and whether it may gain privileges.  Empty when they
// are the user's and it may not; else what is wrong.
std::string ForeignIds(pid_t pid, uid_t uid, gid_t gid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool uids = false, gids = false, no_new = false;
  const auto all = [](const std::string& rest, unsigned id) {
    std::istringstream in(rest);
    unsigned value = 0;
    int n = 0;
    while (in >> value) {
      if (value != id) return false;
      ++n;
    }
    return n == 4;
  };
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) uids = all(line.substr(4), uid);
    else if (line.rfind("Gid:", 0) == 0) gids = all(line.substr(4), gid);
    else if (line.rfind("NoNewPrivs:", 0) == 0) no_new = line.find('1') != std::string::npos;
  }
  if (!uids) return "does not run as the desktop user";
  if (!gids) return "does not run with the desktop user's group";
  if (!no_new) return "may gain privileges";
  return {};
}

// A host line as the log may show it: no control characters, within its
// bounds.
std::string Printable(std::string_view text, size_t bound) {
  std::string out(text.substr(0, bound));
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) c = '?';
  }
  return out;
}

// What is left of the one statement bound the run waits on its hosts
// beyond its budget, in microseconds; per process (a forked child starts
// afresh).
struct Allowance {
  std::mutex mutex;
  pid_t owner = -1;
  microseconds left{0};

  microseconds Left() {
    std::lock_guard<std::mutex> lock(mutex);
    Own();
    return left;
  }
  void Spend(microseconds spent) {
    std::lock_guard<std::mutex> lock(mutex);
    Own();
    left = std::max(microseconds(0), left - spent);
  }

 private:
  void Own() {
    if (owner == getpid()) return;
    owner = getpid();
    left = duration_cast<microseconds>(UserStatementTime());
  }
};
Allowance& TheAllowance() {
  static auto* allowance = new Allowance;
  return *allowance;
}

class Host {
 public:
  // `what` names what the host serves, for its line ("the desktop user's
  // hive is"), and `it` says it again ("it").
  Host(const char* what, const char* it) : what_(what), it_(it) {}

  Outcome Call(Op op, const FieldWriter& fields) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ != getpid()) Forget();
    if (state_ == State::kNotStarted) Start();
    if (state_ != State::kRunning) return {};
    Request request;
    request.sequence = ++sequence_;
    request.op = op;
    request.budget_us = static_cast<uint64_t>(LockWaitBudgetLeft().count());
    request.fields = FieldBytes{fields.bytes(), fields.count()};
    const std::string payload = EncodeRequest(request);
    if (payload.size() > kMaxRequestBytes) {
      // Ours, not the host's: this request fails, the host stays.
      Outcome outcome;
      outcome.answered = true;
      outcome.code = -1;
      outcome.error = "request of " + std::to_string(payload.size()) + " bytes, more than a request may have";
      return outcome;
    }
    const Clock::time_point sent = Clock::now();
    const Clock::time_point deadline = Deadline(sent);
    std::optional<Reply> reply;
    if (Send(payload, deadline)) reply = Receive(deadline, request.sequence);
    Charge(Clock::now() - sent);
    if (!reply) return {};
    Outcome outcome;
    outcome.answered = true;
    outcome.code = reply->code;
    outcome.error = std::move(reply->error);
    outcome.fields = std::move(reply->fields);
    for (Line& line : reply->lines) {
      if (line.channel == Line::Channel::kSdk) outcome.sdk_lines.push_back(std::move(line));
      else LogHostLine(line);
    }
    return outcome;
  }

  void OutOfForm(Op op, std::string_view what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kRunning && owner_ == getpid())
      End("answered request " + std::to_string(static_cast<int>(op)) + " out of form: " + std::string(what));
  }

  void Stop() {
    stopping_.store(true);
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      // A request is under way on another thread (the process ends): the
      // host ends now, and that thread, which reaps it, says nothing.
      if (const int pidfd = running_pidfd_.load(); pidfd >= 0 && owner_ == getpid())
        syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      return;
    }
    if (state_ == State::kRunning && owner_ == getpid()) Kill();
    if (owner_ == getpid()) state_ = State::kGone;
  }

 private:
  enum class State { kNotStarted, kRunning, kGone };

  // A child of the process this one was forked from is not ours: its
  // channel is dropped (the other process keeps its own end).
  void Forget() {
    running_pidfd_.store(-1);
    if (channel_ >= 0) close(channel_);
    if (pidfd_ >= 0) close(pidfd_);
    channel_ = pidfd_ = -1;
    pid_ = -1;
    state_ = State::kNotStarted;
    owner_ = getpid();
  }

  // When a request sent at `now` must have its answer.
  static Clock::time_point Deadline(Clock::time_point now) {
    return now + LockWaitBudgetLeft() + TheAllowance().Left();
  }

  // Waiting `spent` on the host draws on the run's budget, then on the
  // host's one statement bound.
  static void Charge(Clock::duration spent) {
    const microseconds wanted = duration_cast<microseconds>(spent);
    TheAllowance().Spend(wanted - ChargeLockWait(wanted));
  }

  void Start() {
    state_ = State::kGone;  // unless it starts
    // The machine parts' program, from this executable when it carries it.
    WithOwnRights own_rights;
    if (g_program_for_testing->empty()) InstallSystemProgram(kHostProgram);
    std::string why;
    Launch launch;
    const bool prepared = Prepare(&launch, &why);
    ScopedFd exe(launch.exe), prefix(launch.prefix), null(launch.null);
    if (!prepared) return Unavailable("could not be started: " + why);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return Unavailable(std::string("could not be started: no channel: ") + std::strerror(errno));
    ScopedFd ours(pair[0]);
    ScopedFd theirs(Above(pair[1]));
    launch.channel = theirs.get();
    if (theirs.get() < 0) return Unavailable(std::string("could not be started: no channel: ") + std::strerror(errno));
    const pid_t pid = fork();
    if (pid == 0) BecomeHost(launch);
    if (pid < 0) return Unavailable(std::string("could not be started: ") + std::strerror(errno));
    theirs = ScopedFd();
    pid_ = pid;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    running_pidfd_.store(pidfd_);
    channel_ = ours.release();
    fcntl(channel_, F_SETFL, fcntl(channel_, F_GETFL) | O_NONBLOCK);
    state_ = State::kRunning;
    const Clock::time_point started = Clock::now();
    std::optional<Reply> hello = Receive(Deadline(started), 0);
    Charge(Clock::now() - started);
    if (!hello) return;
    if (FieldReader version(hello->fields); version.Integer() != kProtocolVersion || !version.Done())
      return End("answered out of form: not the host this run speaks to");
    if (const std::string wrong = ForeignIds(pid_, launch.uid, launch.gid); !wrong.empty()) return End(wrong);
    for (const Line& line : hello->lines) LogHostLine(line);
  }

  bool Prepare(Launch* launch, std::string* why) {
    const std::string& root = PrefixRoot();
    if (root.empty()) return *why = "the prefix was refused", false;
    launch->prefix = Above(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    launch->null = Above(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (launch->prefix < 0 || launch->null < 0) return *why = std::strerror(errno), false;
    // Root's own file: the machine parts' System32 was checked with the
    // prefix, and the program must be root's and written by nobody else.
    const std::string program = std::string("drive_c/Windows/System32/") + kHostProgram;
    const std::string shown = g_program_for_testing->empty() ? "C:\\Windows\\System32\\" + std::string(kHostProgram)
                                                             : *g_program_for_testing;
    launch->exe = Above(g_program_for_testing->empty()
                            ? openat(launch->prefix, program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                            : open(g_program_for_testing->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (launch->exe < 0 || fstat(launch->exe, &st) != 0) return *why = shown + ": " + std::strerror(errno), false;
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0 || (st.st_mode & 0111) == 0)
      return *why = shown + " is not a program of root's", false;
    const DesktopUser& user = GetDesktopUser();
    launch->uid = user.uid;
    launch->gid = user.gid;
    launch->groups = DesktopUserGroups();
    if (launch->groups.size() > 256) launch->groups.resize(256);
    launch->arg_text = {kHostProgram, PrefixPathAsGiven(), std::to_string(UserStatementTime().count())};
    launch->env_text = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    for (std::string& arg : launch->arg_text) launch->argv.push_back(arg.data());
    launch->argv.push_back(nullptr);
    for (std::string& var : launch->env_text) launch->envp.push_back(var.data());
    launch->envp.push_back(nullptr);
    return true;
  }

  // Writes the whole frame by `deadline`; false (the host ended) when it
  // cannot.
  bool Send(const std::string& payload, Clock::time_point deadline) {
    const std::string frame = Framed(payload);
    size_t done = 0;
    while (done < frame.size()) {
      const ssize_t n = send(channel_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (!Wait(POLLOUT, deadline)) return false;
        continue;
      }
      End("ended");
      return false;
    }
    return true;
  }

  // Reads exactly `size` bytes by `deadline`; false (the host ended) when it
  // cannot.
  bool ReadExactly(char* out, size_t size, Clock::time_point deadline) {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = recv(channel_, out + done, size - done, 0);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (!Wait(POLLIN, deadline)) return false;
        continue;
      }
      End(Ended());
      return false;
    }
    return true;
  }

  std::optional<Reply> Receive(Clock::time_point deadline, uint64_t sequence) {
    char head[4];
    if (!ReadExactly(head, sizeof(head), deadline)) return std::nullopt;
    const uint32_t size = FrameLength(head);
    if (size > kMaxReplyBytes) {
      End("answered with a reply of " + std::to_string(size) + " bytes, more than the " +
          std::to_string(kMaxReplyBytes) + " a reply may have");
      return std::nullopt;
    }
    std::string payload(size, '\0');
    if (!ReadExactly(payload.data(), size, deadline)) return std::nullopt;
    std::optional<Reply> reply = DecodeReply(payload);
    if (!reply) {
      End("answered out of form");
      return std::nullopt;
    }
    if (reply->sequence != sequence) {
      End("answered out of order");
      return std::nullopt;
    }
    // Its lines go to the logs as text: no control characters.
    for (Line& line : reply->lines) {
      line.function = Printable(line.function, kMaxFunctionBytes);
      line.message = Printable(line.message, kMaxLineBytes);
    }
    return reply;
  }

  // Waits for `events` on the channel until `deadline`; false (the host
  // ended) when the time is up.
  bool Wait(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      struct pollfd pfd {channel_, events, 0};
      const int n = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) break;
    }
    End("did not answer within the time the run gives it");
    return false;
  }

  // Why the channel closed, from the child's end: a host whose channel
  // closed is ending, and it is given a moment to be reapable.
  std::string Ended() {
    if (pidfd_ >= 0) {
      struct pollfd ending {pidfd_, POLLIN, 0};
      poll(&ending, 1, 200);
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) {
        if (const char* step = StepName(WEXITSTATUS(status)))
          return std::string("could not be started: ") + step;
        return "ended with exit status " + std::to_string(WEXITSTATUS(status));
      }
      if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    }
    return "ended";
  }

  void Kill() {
    if (pidfd_ >= 0) syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    else if (pid_ > 0) kill(pid_, SIGKILL);
    if (pid_ > 0) {
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    running_pidfd_.store(-1);
    if (channel_ >= 0) close(channel_);
    if (pidfd_ >= 0) close(pidfd_);
    channel_ = pidfd_ = -1;
    pid_ = -1;
  }

  // Ends the host, and says once why: nothing it served is used again.
  void End(const std::string& why) {
    const pid_t pid = pid_;
    Kill();
    Unavailable(why, pid);
  }

  void Unavailable(const std::string& why, pid_t pid = -1) {
    state_ = State::kGone;
    if (stopping_.load()) return;
    PLATFORM_LOG("{} not used for the rest of the run: the host that opens {} as the desktop user{} {}", what_,
                 it_, pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string(), why);
  }

  // A platform line of the host's (made printable when it came).
  static void LogHostLine(const Line& line) {
    if (const LogSink sink = CurrentLogSink()) sink(line.function.c_str(), line.message);
  }

  std::mutex mutex_;
  // Set once the process ends (StopHost): nothing more is said.
  std::atomic<bool> stopping_{false};
  // pidfd_, for StopHost while a request holds the mutex.
  std::atomic<int> running_pidfd_{-1};
  State state_ = State::kNotStarted;
  std::atomic<pid_t> owner_{-1};
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int channel_ = -1;
  uint64_t sequence_ = 0;
  const char* what_;
  const char* it_;
};

// One host for each kind of database, so that a wait on one kind's file
// holds up no request on another's, and a host that goes takes only its
// own kind with it.
enum class Kind { kHive, kStores, kEvents };

Kind KindOf(Op op) {
  const auto number = static_cast<uint16_t>(op);
  if (number >= static_cast<uint16_t>(Op::kEventsInit)) return Kind::kEvents;
  if (number >= static_cast<uint16_t>(Op::kRegOpenKey)) return Kind::kHive;
  return Kind::kStores;
}

Host* Hosts() {
  // Never destroyed: detached threads may make requests until the process
  // ends.
  static Host* hosts = [] {
    std::atexit(&StopHost);
    return new Host[3]{Host("the desktop user's hive is", "it"), Host("the db folder's stores are", "them"),
                       Host("the analytics event stores are", "them")};
  }();
  return hosts;
}

Host& TheHost(Op op) { return Hosts()[static_cast<int>(KindOf(op))]; }

}  // namespace

bool OpenedByHost(std::string_view host_path) { return ServesDesktopUser() && InProfile(host_path); }

bool HostServesUsersHive() { return ServesDesktopUser(); }

Outcome Call(Op op, const FieldWriter& fields) { return TheHost(op).Call(op, fields); }

void AnsweredOutOfForm(Op op, std::string_view what) { TheHost(op).OutOfForm(op, what); }

void StopHost() {
  for (int kind = 0; kind < 3; ++kind) Hosts()[kind].Stop();
}

void SetHostProgramForTesting(std::string host_path) { *g_program_for_testing = std::move(host_path); }

}  // namespace platform::userdb
