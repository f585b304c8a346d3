// The automation socket: <PELORIS_AUTOMATION_DIR>/<pid>.sock.
//
// Served only when the folder is the desktop user's, mode 0700, and not a
// link; the socket is made 0600 as the desktop user (in an administrator
// run the serving thread works with the desktop user's file rights for its
// whole life, and snapshots asked for over the socket are written with
// them too), peers other than that user and the administrator are turned
// away, and the socket is removed at exit (with the desktop user's rights).
// The socket is bound and removed through the folder's descriptor, opened
// once at start.  One connection at a time, one JSON request per line;
// requests run on the UI thread through the in-process calls.
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/settings.h"
#include "platform/window/automation.h"
#include "platform/window/internal.h"
#include "platform/window/kit.h"
#include "platform/write_all.h"

namespace ui {
namespace {

constexpr size_t kMaxRequest = 64 * 1024;

// The folder's descriptor, opened once at start, and the socket's name in
// it: the socket is made and removed through the descriptor, so a folder
// swapped for a link meanwhile leads nowhere.
int g_dir_fd = -1;
std::string g_socket_name;
pid_t g_socket_pid = 0;

void RemoveSocket() {
  if (g_dir_fd < 0 || getpid() != g_socket_pid) return;
  // The folder is the desktop user's: removed with the user's rights.
  platform::AsDesktopUser as_user;
  if (as_user.ok()) unlinkat(g_dir_fd, g_socket_name.c_str(), 0);
}

std::string Answer(const std::string& line) {
  using nlohmann::json;
  json request = json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
      !request["cmd"].is_string())
    return R"({"ok":false,"error":"bad request"})";
  const std::string cmd = request["cmd"];
  auto text = [&](const char* key) {
    return request.contains(key) && request[key].is_string() ? request[key].get<std::string>() : std::string();
  };
  auto fail = [](const std::string& why) { return json{{"ok", false}, {"error", why}}.dump(); };
  if (cmd == "windows") {
    json list = json::array();
    for (const auto& w : automation::Windows())
      list.push_back({{"class", w.class_name}, {"title", w.title}, {"visible", w.visible}});
    return json{{"ok", true}, {"windows", list}}.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (cmd == "clipboard")
    return json{{"ok", true}, {"text", automation::ClipboardText()}}.dump(-1, ' ', false,
                                                                         json::error_handler_t::replace);
  if (cmd == "folder") {
    std::optional<std::string> answer;
    if (request.contains("answer") && request["answer"].is_string()) answer = request["answer"].get<std::string>();
    automation::AnswerNextFolderDialog(answer);
    return R"({"ok":true})";
  }
  WindowHandle window = automation::FindWindow(text("class"));
  if (!window) return fail("no window of class " + text("class"));
  if (cmd == "dump") return automation::DumpJson(window);
  if (cmd == "click") return json{{"ok", true}, {"clicked", automation::Click(window, text("control"))}}.dump();
  if (cmd == "close") {
    int result = request.contains("result") && request["result"].is_number_integer() ? request["result"].get<int>() : 0;
    automation::Close(window, result);
    return R"({"ok":true})";
  }
  if (cmd == "snapshot") {
    // Written with the desktop user's rights: the path is the peer's.
    bool ok = false;
    const std::string path = text("path");
    RunOnUiThread(
        [&] {
          platform::AsDesktopUser as_user;
          ok = as_user.ok() && IsOpenWindow(window) && window->Snapshot(path);
        },
        automation::kCallTimeoutMs);
    return json{{"ok", ok}}.dump();
  }
  if (cmd == "show") {
    bool ok = false;
    RunOnUiThread([&] { ok = IsOpenWindow(window) && (window->ShowWindow(true), true); },
                  automation::kCallTimeoutMs);
    return json{{"ok", ok}}.dump();
  }
  return fail("unknown command " + cmd);
}

// Sends `line` and its line feed; false when the peer is gone.
bool SendLine(int conn, const std::string& line) {
  const std::string text = line + "\n";
  return platform::WriteAllWith(text.data(), text.size(), [conn](const char* bytes, size_t count, size_t) {
    return send(conn, bytes, count, MSG_NOSIGNAL);
  }).ok;
}

void Serve(int fd, uid_t user) {
  for (;;) {
    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != user && cred.uid != 0)) {
      SendLine(conn, R"({"ok":false,"error":"not the desktop user's"})");
      close(conn);
      continue;
    }
    timeval tv{30, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buffer;
    char chunk[4096];
    bool open = true;
    while (open) {
      size_t nl;
      while (open && (nl = buffer.find('\n')) != std::string::npos) {
        const std::string answer = Answer(buffer.substr(0, nl));
        buffer.erase(0, nl + 1);
        open = SendLine(conn, answer);
      }
      if (!open) break;
      // With a receive time-out set, a signal handled by any thread's
      // handler on this thread ends recv with EINTR even under SA_RESTART:
      // read on, or the request would be dropped unanswered.
      ssize_t n = recv(conn, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && buffer.size() + static_cast<size_t>(n) > kMaxRequest) {
        SendLine(conn, R"({"ok":false,"error":"request too long"})");
        break;
      }
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    close(conn);
  }
}

// Checks the folder and binds the socket on the serving thread (whose
// file-system ids an administrator run switches to the desktop user).
void Run(std::string dir) {
  pthread_setname_np(pthread_self(), "automation");
  const platform::DesktopUser& user = platform::GetDesktopUser();
  platform::AsDesktopUser as_user;
  if (!as_user.ok()) {
    KitLog("window kit: automation refused: cannot act as the desktop user");
    return;
  }
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (dfd < 0 || fstat(dfd, &st) != 0 || st.st_uid != user.uid || (st.st_mode & 07777) != 0700) {
    KitLog("window kit: automation refused: " + dir +
           " is not a folder of the desktop user with mode 0700");
    if (dfd >= 0) close(dfd);
    return;
  }
  const std::string name = std::to_string(getpid()) + ".sock";
  const std::string path = dir + "/" + name;  // for the log only
  // Bound under a name of its own and given the socket's name only once it
  // listens: a client that finds <pid>.sock can connect at once.
  const std::string unready = name + ".new";
  // Bound through the descriptor: the kernel resolves the folder from it,
  // whatever its path names by then.
  const std::string bound = "/proc/self/fd/" + std::to_string(dfd) + "/" + unready;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (bound.size() >= sizeof addr.sun_path) {
    KitLog("window kit: automation refused: socket path too long: " + bound);
    close(dfd);
    return;
  }
  std::memcpy(addr.sun_path, bound.c_str(), bound.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlinkat(dfd, unready.c_str(), 0);  // left by an earlier process with this id
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      fchmodat(dfd, unready.c_str(), 0600, 0) != 0 || listen(fd, 4) != 0 ||
      renameat(dfd, unready.c_str(), dfd, name.c_str()) != 0) {
    KitLog("window kit: automation socket " + path + " not made: " + std::strerror(errno));
    if (fd >= 0) unlinkat(dfd, unready.c_str(), 0);
    if (fd >= 0) close(fd);
    close(dfd);
    return;
  }
  g_dir_fd = dfd;
  g_socket_name = name;
  g_socket_pid = getpid();
  std::atexit(RemoveSocket);
  Serve(fd, user.uid);
}

}  // namespace

void StartAutomationServer() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string dir = platform::GetSetting(platform::Setting::kAutomationDir);
    if (dir.empty()) return;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::thread(Run, dir).detach();
  });
}

}  // namespace ui
