#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/exec_descriptors.h"
#include "platform/path_walk.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win_error.h"

extern char** environ;

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// Command lines

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Parses arguments by the argument rules, from `i` to the end.
void ParseArguments(std::wstring_view s, size_t i, std::vector<std::wstring>* out) {
  const size_t n = s.size();
  for (;;) {
    while (i < n && IsBlank(s[i])) ++i;
    if (i >= n) return;
    std::wstring arg;
    bool quoted = false;
    while (i < n && (quoted || !IsBlank(s[i]))) {
      if (s[i] == L'\\') {
        size_t count = 0;
        while (i < n && s[i] == L'\\') {
          ++count;
          ++i;
        }
        if (i < n && s[i] == L'"') {
          arg.append(count / 2, L'\\');
          if (count % 2 == 1) {  // an escaped quote
            arg.push_back(L'"');
            ++i;
          }  // else the quote is handled as a quote on the next round
        } else {
          arg.append(count, L'\\');
        }
      } else if (s[i] == L'"') {
        if (quoted && i + 1 < n && s[i + 1] == L'"') {  // "" inside quotes
          arg.push_back(L'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(s[i]);
        ++i;
      }
    }
    out->push_back(std::move(arg));
  }
}

bool NeedsQuotes(std::wstring_view arg) {
  return arg.empty() || arg.find_first_of(L" \t\n\v\"") != std::wstring_view::npos;
}

// ---------------------------------------------------------------------------
// Small POSIX helpers

std::string BaseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

bool IsDirectory(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Windows form ("X:...") through the prefix; anything else is a host path
// with backslashes as separators.
std::optional<std::string> HostPathOf(std::wstring_view path) {
  if (path.size() >= 2 && path[1] == L':') return ToHostPath(path);
  std::string host = WideToUtf8(path);
  std::replace(host.begin(), host.end(), '\\', '/');
  return host;
}

// Checks an existing candidate: 0 for an executable regular file.
uint32_t CheckExecutable(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return ErrnoToWin32(errno);
  if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) return kErrorAccessDenied;
  return kErrorSuccess;
}

std::vector<std::string> SearchDirs() {
  std::vector<std::string> dirs;
  if (auto sys32 = ToHostPath(GetKnownFolder(KnownFolder::kSystem32))) dirs.push_back(*sys32);
  const char* path = std::getenv("PATH");
  std::string list = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) dirs.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return dirs;
}

// Keeps every pointer of a NULL-terminated char* array alive.
class CStringArray {
 public:
  explicit CStringArray(std::vector<std::string> items) : items_(std::move(items)) {
    for (auto& s : items_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  char** get() { return ptrs_.data(); }

 private:
  std::vector<std::string> items_;
  std::vector<char*> ptrs_;
};

// The identity a child drops to.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string name;
  std::string home;
};

std::optional<Identity> LookupIdentity(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) return std::nullopt;
  Identity id;
  id.uid = uid;
  id.gid = pw.pw_gid;
  id.name = pw.pw_name;
  id.home = pw.pw_dir;
  int count = 64;
  id.groups.resize(static_cast<size_t>(count));
  if (getgrouplist(pw.pw_name, pw.pw_gid, id.groups.data(), &count) < 0) {
    id.groups.resize(static_cast<size_t>(count));
    if (getgrouplist(pw.pw_name, pw.pw_gid, id.groups.data(), &count) < 0) count = 0;
  }
  id.groups.resize(static_cast<size_t>(std::max(count, 0)));
  if (id.groups.empty()) id.groups.push_back(id.gid);
  return id;
}

std::vector<std::string> BuildEnvironment(const SpawnOptions& options, const Identity* identity) {
  std::vector<std::pair<std::string, std::string>> overrides;
  if (identity) {
    overrides.emplace_back("HOME", identity->home);
    overrides.emplace_back("USER", identity->name);
    overrides.emplace_back("LOGNAME", identity->name);
  }
  for (const auto& kv : options.extra_env) overrides.push_back(kv);
  auto overridden = [&overrides](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return std::any_of(overrides.begin(), overrides.end(),
                       [name](const auto& kv) { return kv.first == name; });
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (!overridden(*e)) env.emplace_back(*e);
  }
  // The last override of a name wins.
  for (size_t i = 0; i < overrides.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < overrides.size(); ++j) later |= overrides[j].first == overrides[i].first;
    if (!later) env.push_back(overrides[i].first + "=" + overrides[i].second);
  }
  return env;
}

// Signals whose disposition a child gets back to the default (the parent
// may ignore or catch them).
void FillDefaultSignals(sigset_t* set) {
  sigemptyset(set);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(set, sig);
}

// fork + drop privileges + execve; the exec error comes back through a
// close-on-exec pipe.  Only async-signal-safe calls run in the child, which
// starts with descriptors 0 to 2 only: /dev/null on all three unless its
// output goes to `output_fd` (never the caller's own).
uint32_t SpawnAs(const std::string& path, char** argv, char** envp, const std::string& cwd,
                 int cwd_fd, bool new_group, int output_fd, const Identity& id, pid_t* pid_out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ErrnoToWin32(errno);
  sigset_t defaults;
  FillDefaultSignals(&defaults);
  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    close(fds[0]);
    close(fds[1]);
    return ErrnoToWin32(err);
  }
  if (pid == 0) {
    close(fds[0]);
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sigismember(&defaults, sig) == 1) sigaction(sig, &sa, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    // Not close-on-exec: should it land on 0 to 2 it stays; above, it is
    // marked with the rest.
    const int null_fd = open("/dev/null", O_RDWR);
    const int out = output_fd >= 0 ? output_fd : null_fd;
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) err = errno;
    if (!err && new_group && setpgid(0, 0) != 0) err = errno;
    if (!err && cwd_fd >= 0 && fchdir(cwd_fd) != 0) err = errno;
    if (!err && cwd_fd < 0 && !cwd.empty() && chdir(cwd.c_str()) != 0) err = errno;
    if (!err) CloseOnExecFrom(3, fds[1]);
    if (!err && setgroups(id.groups.size(), id.groups.data()) != 0) err = errno;
    if (!err && setresgid(id.gid, id.gid, id.gid) != 0) err = errno;
    if (!err && setresuid(id.uid, id.uid, id.uid) != 0) err = errno;
    if (!err) {
      execve(path.c_str(), argv, envp);
      err = errno;
    }
    ssize_t w = write(fds[1], &err, sizeof(err));
    (void)w;
    _exit(127);
  }
  close(fds[1]);
  int child_err = 0;
  ssize_t got;
  do {
    got = read(fds[0], &child_err, sizeof(child_err));
  } while (got < 0 && errno == EINTR);
  close(fds[0]);
  if (got == static_cast<ssize_t>(sizeof(child_err))) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ErrnoToWin32(child_err);
  }
  *pid_out = pid;
  return kErrorSuccess;
}

uint32_t Spawn(const std::string& path, char** argv, char** envp, const std::string& cwd,
               int cwd_fd, bool new_group, int output_fd, pid_t* pid_out) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, defaults;
  sigemptyset(&none);
  FillDefaultSignals(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  if (cwd_fd >= 0) posix_spawn_file_actions_addfchdir_np(&actions, cwd_fd);
  else if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  if (output_fd >= 0) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
  }
  // The program starts with descriptors 0 to 2 only, as SpawnAs's does.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const int rc = posix_spawn(pid_out, path.c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? kErrorSuccess : ErrnoToWin32(rc);
}

// A program of the prefix started by an administrator run for a desktop
// user: its working folder is opened through the prefix's descriptor and
// handed over as a descriptor, and the program is named relative to it, so
// no "/proc/self/fd" name reaches the child and nothing is looked up again
// through the prefix's path (which the user may have swapped).  Without a
// working folder the program's own folder is used.
struct DescriptorStart {
  int cwd_fd = -1;
  std::string program;  // relative to the working folder
  std::string shown;    // argv[0]: the path through the prefix as given
  ~DescriptorStart() {
    if (cwd_fd >= 0) close(cwd_fd);
  }
};

bool PrepareDescriptorStart(const std::string& path, const std::string& cwd, DescriptorStart* out) {
  const std::string& root = PrefixRoot();
  if (!ServesDesktopUser() || root.empty()) return false;
  auto program = ComponentsBelow(path, root);
  if (!program || program->empty()) return false;
  std::vector<std::string> dir;
  if (!cwd.empty()) {
    auto below = ComponentsBelow(cwd, root);
    if (!below) return false;  // a working folder outside the prefix: by path
    dir = *below;
  } else {
    dir.assign(program->begin(), program->end() - 1);
  }
  std::string dir_path = root;
  for (const auto& d : dir) dir_path += "/" + d;
  out->cwd_fd = open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out->cwd_fd < 0) return false;
  size_t common = 0;
  while (common < dir.size() && common + 1 < program->size() && dir[common] == (*program)[common])
    ++common;
  std::string rel;
  for (size_t i = common; i < dir.size(); ++i) rel += "../";
  for (size_t i = common; i < program->size(); ++i) rel += (*program)[i] + (i + 1 < program->size() ? "/" : "");
  out->program = rel.find('/') == std::string::npos ? "./" + rel : rel;
  out->shown = PrefixPathAsGiven();
  for (const auto& p : *program) out->shown += "/" + p;
  return true;
}

// Starts an already resolved program.
uint32_t SpawnResolved(const std::string& path, const std::vector<std::wstring>& args,
                       const SpawnOptions& options, ProcessHandle* process) {
  std::string cwd;
  if (!options.working_dir.empty()) {
    auto host = HostPathOf(options.working_dir);
    if (!host || !IsDirectory(*host)) return kErrorDirectory;
    cwd = *host;
  }
  std::optional<Identity> identity;
  if (options.run_as_uid && geteuid() == 0 && *options.run_as_uid != geteuid()) {
    identity = LookupIdentity(*options.run_as_uid);
    if (!identity) return kErrorAccessDenied;  // no such user: never run as root instead
  }
  DescriptorStart start;
  const bool by_descriptor = PrepareDescriptorStart(path, cwd, &start);
  const std::string& program = by_descriptor ? start.program : path;
  std::vector<std::string> argv_items{by_descriptor ? start.shown : path};
  for (const auto& a : args) argv_items.push_back(WideToUtf8(a));
  CStringArray argv(std::move(argv_items));
  CStringArray envp(BuildEnvironment(options, identity ? &*identity : nullptr));

  pid_t pid = -1;
  const uint32_t rc = identity ? SpawnAs(program, argv.get(), envp.get(), cwd, start.cwd_fd,
                                         options.new_process_group, options.output_fd, *identity,
                                         &pid)
                               : Spawn(program, argv.get(), envp.get(), cwd, start.cwd_fd,
                                       options.new_process_group, options.output_fd, &pid);
  if (rc != kErrorSuccess) return rc;
  ProcessHandle handle = ProcessHandle::ForChild(pid, options.new_process_group);
  if (process) *process = std::move(handle);
  return kErrorSuccess;
}

// ---------------------------------------------------------------------------
// Process names

// sh, bash, python3.11, perl5.36 ...: the base name without trailing
// digits and dots is one of these.
bool IsScriptInterpreter(std::string_view base) {
  while (!base.empty() && (std::isdigit(static_cast<unsigned char>(base.back())) || base.back() == '.'))
    base.remove_suffix(1);
  static const char* const kInterpreters[] = {"sh",  "bash", "dash",    "ash",    "zsh",  "ksh",
                                              "mksh", "busybox", "python", "perl", "ruby", "node",
                                              "nodejs", "lua", "php", "tclsh", "pwsh"};
  return std::any_of(std::begin(kInterpreters), std::end(kInterpreters),
                     [base](const char* name) { return base == name; });
}

// A process may be seen between the moment its starter resumes and the
// moment the kernel has laid out the new program's arguments and
// environment: /proc then shows both empty.  The layout is done once the
// environment's end address (field 51 of /proc/PID/stat) is set.  Waits for
// that, at most two seconds; a process that ends meanwhile ends the wait.
void AwaitProgramLayout(const std::string& proc_dir) {
  constexpr size_t kEnvEndField = 51;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    std::ifstream in(proc_dir + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return;
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return;
    // Fields from the third (the state) on, after the parenthesised name.
    std::istringstream fields(stat.substr(paren + 1));
    std::string state, field;
    if (!(fields >> state) || state == "Z" || state == "X") return;  // ended: nothing to wait for
    size_t number = 3;
    while (number < kEnvEndField && fields >> field) ++number;
    if (number < kEnvEndField || field != "0") return;  // laid out, or a kernel without the field
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<std::string> ReadCmdline(const std::string& proc_dir) {
  AwaitProgramLayout(proc_dir);
  std::ifstream in(proc_dir + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// Reaps `pid` on a detached thread, for a child whose handle was closed.
void ReapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread: the child stays a zombie until this process ends.
  }
}

uint32_t ExitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return kSignalExitBase + static_cast<uint32_t>(WTERMSIG(status));
  return 0;
}

std::optional<std::wstring> UrlScheme(std::wstring_view text) {
  const size_t colon = text.find(L':');
  if (colon == std::wstring_view::npos || colon < 2) return std::nullopt;
  auto alpha = [](wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); };
  if (!alpha(text[0])) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    const wchar_t c = text[i];
    if (!alpha(c) && !(c >= L'0' && c <= L'9') && c != L'+' && c != L'-' && c != L'.')
      return std::nullopt;
  }
  return std::wstring(text.substr(0, colon));
}

void ReplaceAll(std::wstring* text, std::wstring_view from, std::wstring_view to) {
  size_t pos = 0;
  while ((pos = text->find(from, pos)) != std::wstring::npos) {
    text->replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Command lines

std::vector<std::wstring> SplitCommandLine(std::wstring_view line) {
  std::vector<std::wstring> out;
  if (line.empty()) return out;
  std::wstring program;
  bool quoted = false;
  size_t i = 0;
  for (; i < line.size(); ++i) {
    if (line[i] == L'"') quoted = !quoted;
    else if (!quoted && IsBlank(line[i])) break;
    else program.push_back(line[i]);
  }
  out.push_back(std::move(program));
  ParseArguments(line, i, &out);
  return out;
}

std::vector<std::wstring> SplitArguments(std::wstring_view parameters) {
  std::vector<std::wstring> out;
  ParseArguments(parameters, 0, &out);
  return out;
}

std::wstring QuoteArgument(std::wstring_view arg) {
  if (!NeedsQuotes(arg)) return std::wstring(arg);
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {  // before the closing quote: every one doubled
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

std::wstring JoinCommandLine(const std::vector<std::wstring>& args) {
  std::wstring out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i == 0) {
      const bool quote = args[0].empty() || args[0].find_first_of(L" \t") != std::wstring::npos;
      out += quote ? L"\"" + args[0] + L"\"" : args[0];
    } else {
      out += L' ';
      out += QuoteArgument(args[i]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// ProcessHandle

ProcessHandle::~ProcessHandle() { Close(); }

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept { *this = std::move(other); }

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    Close();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    child_ = std::exchange(other.child_, false);
    own_group_ = std::exchange(other.own_group_, false);
    reaped_ = std::exchange(other.reaped_, false);
    exit_code_ = std::exchange(other.exit_code_, 0);
  }
  return *this;
}

ProcessHandle ProcessHandle::ForChild(pid_t pid, bool own_group) {
  ProcessHandle h;
  h.pid_ = pid;
  h.child_ = true;
  h.own_group_ = own_group;
  h.pidfd_ = pidfd_open(pid, 0);  // -1 is fine: waits then poll waitpid
  return h;
}

ProcessHandle ProcessHandle::Open(pid_t pid) {
  ProcessHandle h;
  if (pid <= 0) return h;
  const int fd = pidfd_open(pid, 0);
  if (fd < 0) return h;
  h.pid_ = pid;
  h.pidfd_ = fd;
  return h;
}

bool ProcessHandle::Reap(int options, uint32_t* exit_code) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;  // still running
  reaped_ = true;
  exit_code_ = r == pid_ ? ExitCodeOf(status) : 0;  // ECHILD: reaped elsewhere, code unknown
  if (exit_code) *exit_code = exit_code_;
  return true;
}

WaitResult ProcessHandle::Wait(std::optional<std::chrono::milliseconds> timeout,
                               uint32_t* exit_code) {
  if (!valid()) return WaitResult::kFailed;
  if (reaped_) {
    if (exit_code) *exit_code = exit_code_;
    return WaitResult::kExited;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  auto remaining_ms = [&]() -> int {
    if (!timeout) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
  };
  if (pidfd_ >= 0) {
    for (;;) {
      pollfd pfd{pidfd_, POLLIN, 0};
      const int r = poll(&pfd, 1, remaining_ms());
      if (r > 0) break;
      if (r == 0) return WaitResult::kTimedOut;
      if (errno != EINTR) return WaitResult::kFailed;
    }
    if (child_) {
      Reap(0, exit_code);
    } else {
      reaped_ = true;  // ended; Linux keeps no exit code for a stranger
      exit_code_ = 0;
      if (exit_code) *exit_code = 0;
    }
    return WaitResult::kExited;
  }
  if (!child_) return WaitResult::kFailed;
  for (;;) {
    if (Reap(WNOHANG, exit_code)) return WaitResult::kExited;
    if (timeout && Clock::now() >= deadline) return WaitResult::kTimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

WaitResult ProcessHandle::WaitOrKill(std::optional<std::chrono::milliseconds> timeout,
                                     uint32_t* exit_code) {
  const WaitResult r = Wait(timeout, exit_code);
  if (r != WaitResult::kTimedOut) return r;
  Terminate();
  // SIGKILL cannot be refused; the bound only guards against a process stuck
  // in the kernel.
  Wait(std::chrono::seconds(10));
  return WaitResult::kTimedOut;
}

uint32_t ProcessHandle::Terminate() {
  if (!valid()) return kErrorInvalidHandle;
  if (reaped_) return kErrorAccessDenied;  // as TerminateProcess on an ended process
  // The leader of its own group: the group lives while the unreaped leader
  // does, so its id cannot have been reused.
  if (own_group_ && killpg(pid_, SIGKILL) == 0) return kErrorSuccess;
  int rc;
  if (pidfd_ >= 0) rc = pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
  else if (child_) rc = kill(pid_, SIGKILL);
  else return kErrorInvalidHandle;
  if (rc == 0 || errno == ESRCH) return kErrorSuccess;  // ESRCH: ended meanwhile
  return ErrnoToWin32(errno);
}

void ProcessHandle::Close() {
  if (pidfd_ >= 0) close(pidfd_);
  if (child_ && !reaped_ && pid_ > 0) ReapInBackground(pid_);
  pid_ = -1;
  pidfd_ = -1;
  child_ = false;
  own_group_ = false;
  reaped_ = false;
  exit_code_ = 0;
}

// ---------------------------------------------------------------------------
// Starting processes

uint32_t ResolveProgram(std::wstring_view program, std::string* host_path) {
  if (program.empty()) return kErrorFileNotFound;
  const bool bare = program.find_first_of(L"/\\:") == std::wstring_view::npos;
  if (!bare) {
    auto host = HostPathOf(program);
    if (!host) return kErrorPathNotFound;
    const uint32_t rc = CheckExecutable(*host);
    if (rc == kErrorSuccess) *host_path = *host;
    return rc;
  }
  std::string name = WideToUtf8(program);
  std::vector<std::string> names{name};
  if (name.find('.') == std::string::npos) names.push_back(name + ".exe");
  uint32_t first_error = kErrorFileNotFound;
  for (const auto& dir : SearchDirs()) {
    for (const auto& n : names) {
      const std::string candidate = JoinHost(dir, n);
      const uint32_t rc = CheckExecutable(candidate);
      if (rc == kErrorSuccess) {
        *host_path = candidate;
        return rc;
      }
      if (rc == kErrorAccessDenied && first_error == kErrorFileNotFound) first_error = rc;
    }
  }
  return first_error;
}

uint32_t StartProcess(std::wstring_view program, const std::vector<std::wstring>& args,
                      const SpawnOptions& options, ProcessHandle* process) {
  std::string path;
  if (const uint32_t rc = ResolveProgram(program, &path); rc != kErrorSuccess) return rc;
  return SpawnResolved(path, args, options, process);
}

uint32_t ShellOpen(std::wstring_view file, std::wstring_view parameters,
                   std::wstring_view directory, bool new_process_group, ProcessHandle* process,
                   bool as_desktop_user) {
  SpawnOptions options;
  options.working_dir = std::wstring(directory);
  options.new_process_group = new_process_group;
  const DesktopUser& user = GetDesktopUser();
  const bool for_user = IsAdministrator() && user.uid != 0;
  if (as_desktop_user && for_user) options.run_as_uid = user.uid;
  if (auto scheme = UrlScheme(file)) {
    const std::wstring url(file);
    // What a URL opens is the desktop user's program.
    if (for_user) options.run_as_uid = user.uid;
    if (EqualsIgnoreCase(*scheme, L"http") || EqualsIgnoreCase(*scheme, L"https")) {
      return StartProcess(L"xdg-open", {url}, options, process);
    }
    auto command = reg::GetString(reg::Root::kClassesRoot,
                                  *scheme + L"\\shell\\open\\command", L"");
    if (!command) return kErrorNoAssociation;
    std::vector<std::wstring> args = SplitCommandLine(*command);
    if (args.empty() || args[0].empty()) return kErrorNoAssociation;
    // Replaced after splitting, so the URL is always one argument.
    for (size_t i = 1; i < args.size(); ++i) ReplaceAll(&args[i], L"%1", url);
    const std::wstring program = std::move(args[0]);
    args.erase(args.begin());
    return StartProcess(program, args, options, process);
  }
  std::string path;
  const uint32_t rc = ResolveProgram(file, &path);
  if (rc == kErrorAccessDenied) {
    // An existing document that is not a program: no handler here.
    auto host = HostPathOf(file);
    struct stat st{};
    if (host && stat(host->c_str(), &st) == 0 && S_ISREG(st.st_mode)) return kErrorNoAssociation;
  }
  if (rc != kErrorSuccess) return rc;
  return SpawnResolved(path, SplitArguments(parameters), options, process);
}

// ---------------------------------------------------------------------------
// Finding processes

std::optional<std::string> ProcessImagePath(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  auto exe = ReadLink(dir + "/exe");
  if (!exe) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe->size() > kDeleted.size() &&
      exe->compare(exe->size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    exe->resize(exe->size() - kDeleted.size());
  if (!IsScriptInterpreter(BaseName(*exe))) return exe;
  // The interpreter's options come first; the first other argument is the
  // script when it names a file (not "-c" text or a module name).
  const std::vector<std::string> args = ReadCmdline(dir);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] == '-') continue;
    const std::string path = arg[0] == '/' ? arg : dir + "/cwd/" + arg;
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;
    if (arg[0] == '/') return arg;
    const auto cwd = ReadLink(dir + "/cwd");
    return cwd ? *cwd + "/" + arg : arg;
  }
  return exe;
}

std::optional<std::string> ProcessImageName(pid_t pid) {
  const std::optional<std::string> path = ProcessImagePath(pid);
  if (!path) return std::nullopt;
  return BaseName(*path);
}

namespace {

// The PELORIS_PREFIX a process was started with; nothing when unset.  An
// environment that cannot be read gives `unreadable`.
std::optional<std::string> StartedPrefix(pid_t pid, bool* unreadable) {
  const std::string dir = "/proc/" + std::to_string(pid);
  AwaitProgramLayout(dir);
  std::ifstream in(dir + "/environ", std::ios::binary);
  if (!in) {
    *unreadable = true;
    return std::nullopt;
  }
  static constexpr char kKey[] = "PELORIS_PREFIX=";
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (entry.compare(0, sizeof(kKey) - 1, kKey) == 0) return entry.substr(sizeof(kKey) - 1);
  }
  return std::nullopt;
}

// Each prefix is a machine of its own: its processes are those started with
// the same PELORIS_PREFIX as this one (both unset counts as the same).
bool InThisPrefix(pid_t pid) {
  bool unreadable = false;
  const std::optional<std::string> theirs = StartedPrefix(pid, &unreadable);
  if (unreadable) return false;
  const char* ours = std::getenv("PELORIS_PREFIX");
  if (!ours || !*ours) return !theirs || theirs->empty();
  return theirs && *theirs == ours;
}

}  // namespace

std::vector<pid_t> FindProcessesByName(std::wstring_view exe_name) {
  std::vector<pid_t> pids;
  if (exe_name.empty()) return pids;
  DIR* d = opendir("/proc");
  if (!d) return pids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto name = ProcessImageName(static_cast<pid_t>(pid));
    if (name && EqualsIgnoreCase(Utf8ToWide(*name), exe_name) && InThisPrefix(static_cast<pid_t>(pid)))
      pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool IsProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;  // exists, but its state is not readable
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return true;
  const char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace platform
