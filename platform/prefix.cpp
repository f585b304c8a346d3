#include "platform/prefix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/digest.h"
#include "platform/log_sink.h"
#include "platform/path_walk.h"
#include "platform/profile_access.h"
#include "platform/scoped_fd.h"
#include "platform/sqlite_vfs.h"
#include "platform/text.h"

namespace platform {
namespace {

struct PrefixState {
  std::once_flag once;
  std::string given;  // absolute, as PELORIS_PREFIX or the default names it
  std::string dir;    // the real path
  std::string root;   // the path every file access goes through
  std::string hash;
  std::string refusal;
  int fd = -1;        // the prefix folder, when an administrator run serves a desktop user
  bool adopted = false;  // the user-database host's, taken from its run
};

PrefixState* g_prefix = new PrefixState();

bool InProfileHostPath(const char* host_path) { return InProfile(std::string_view(host_path)); }
std::mutex g_prefix_reset_mutex;

std::string RefusalLine(const PrefixState& state) {
  return "prefix " + state.given +
         " cannot be used by an administrator run: its machine parts must belong to root and "
         "not be writable by group or others (" +
         state.refusal + "); move it aside (a prefix made by an earlier build too) and run again";
}

void MakeDirs(const std::string& path, mode_t mode) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (!cur.empty()) mkdir(cur.c_str(), mode);
  }
}

// Machine folders of drive_c, and the profile folders below users/<user>.
constexpr const char* kMachineDirs[] = {
    "Program Files",
    "ProgramData",
    "ProgramData/Microsoft",
    "ProgramData/Microsoft/Windows",
    "ProgramData/Microsoft/Windows/Start Menu",
    "ProgramData/Microsoft/Windows/Start Menu/Programs",
    "Windows",
    "Windows/System32",
    "Windows/Temp",
    "users",
};
constexpr const char* kProfileDirs[] = {
    "AppData/Local",
    "AppData/Roaming/Microsoft/Windows/Start Menu/Programs",
    "Desktop",
    "Temp",
};

std::string UserRel() { return "users/" + GetDesktopUser().name; }

// The skeleton of a prefix that only its own user's processes use.
void BuildSkeleton(const std::string& prefix) {
  MakeDirs(prefix, 0755);
  const std::string drive_c = prefix + "/drive_c";
  const std::string dosdevices = prefix + "/dosdevices";
  mkdir(drive_c.c_str(), 0755);
  mkdir(dosdevices.c_str(), 0755);
  const std::string c_link = dosdevices + "/c:";
  struct stat st{};
  if (lstat(c_link.c_str(), &st) != 0) {
    if (symlink("../drive_c", c_link.c_str()) != 0 && errno != EEXIST) {
      // Left as is: ToHostPath then finds no C: and says so.
    }
  }
  for (const char* d : kMachineDirs) MakeDirs(drive_c + "/" + d, 0755);
  for (const char* d : kProfileDirs) MakeDirs(drive_c + "/" + UserRel() + "/" + d, 0755);
}

// ---- The prefix of an administrator run for a desktop user ---------------
//
// The machine parts are made by root, checked on descriptors and reached
// through the prefix folder's descriptor for the rest of the run, so that
// a user who can rename or replace the prefix's path (it may lie in the
// user's home) cannot steer the run.

// True when the object open as `fd` (or, with `name`, the entry `name` in
// it, not followed) belongs to root and may not be written by group or
// others.  `what` names the failing part otherwise.
bool RootsOnly(int fd, const char* name, std::string* what) {
  struct stat st{};
  const int rc = name ? fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) : fstat(fd, &st);
  if (rc != 0) {
    *what = std::string(name ? name : "folder") + ": " + std::strerror(errno);
    return false;
  }
  if (st.st_uid != 0 || (!S_ISLNK(st.st_mode) && (st.st_mode & 022) != 0)) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *what = std::string(name ? name : "folder") + " belongs to uid " + std::to_string(st.st_uid) +
            " with mode " + mode;
    return false;
  }
  return true;
}

// Opens (making it when missing) the folder `name` in `parent` without
// following a link; -1 with `what` set on failure.
int OpenMachineDir(int parent, const std::string& name, std::string* what) {
  if (mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
    *what = name + ": " + std::strerror(errno);
    return -1;
  }
  const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *what = name + ": " + (errno == ELOOP || errno == ENOTDIR ? "not a folder" : std::strerror(errno));
    return -1;
  }
  std::string why;
  if (!RootsOnly(fd, nullptr, &why)) {
    *what = name + ": " + why;
    close(fd);
    return -1;
  }
  return fd;
}

// Builds and checks the machine parts; the open prefix folder, or -1 with
// `refusal` set.
int OpenMachinePrefix(const std::string& prefix, std::string* refusal) {
  const size_t slash = prefix.rfind('/');
  if (slash != 0) MakeDirs(prefix.substr(0, slash), 0755);
  if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
    *refusal = std::strerror(errno);
    return -1;
  }
  std::string what;
  ScopedFd top(open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) {
    *refusal = errno == ELOOP || errno == ENOTDIR ? "not a folder" : std::strerror(errno);
    return -1;
  }
  if (!RootsOnly(top.get(), nullptr, &what)) {
    *refusal = what;
    return -1;
  }
  ScopedFd dosdevices(OpenMachineDir(top.get(), "dosdevices", &what));
  ScopedFd drive_c(dosdevices.get() < 0 ? -1 : OpenMachineDir(top.get(), "drive_c", &what));
  if (drive_c.get() < 0) {
    *refusal = what;
    return -1;
  }
  if (symlinkat("../drive_c", dosdevices.get(), "c:") != 0 && errno != EEXIST) {
    *refusal = std::string("dosdevices/c:: ") + std::strerror(errno);
    return -1;
  }
  // Every drive link is root's, and C: is this prefix's drive_c.
  char target[PATH_MAX];
  const ssize_t n = readlinkat(dosdevices.get(), "c:", target, sizeof(target) - 1);
  if (n < 0 || std::string(target, static_cast<size_t>(n)) != "../drive_c") {
    *refusal = "dosdevices/c: does not lead to ../drive_c";
    return -1;
  }
  if (DIR* d = fdopendir(dup(dosdevices.get()))) {
    bool ok = true;
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (!RootsOnly(dosdevices.get(), e->d_name, &what)) ok = false;
    }
    closedir(d);
    if (!ok) {
      *refusal = "dosdevices/" + what;
      return -1;
    }
  }
  struct stat st{};
  if (fstatat(top.get(), "system.db", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (!S_ISREG(st.st_mode) || !RootsOnly(top.get(), "system.db", &what))) {
    *refusal = S_ISREG(st.st_mode) ? what : "system.db is not a regular file";
    return -1;
  }
  for (const char* rel : kMachineDirs) {
    // Each folder from drive_c down, one component at a time.
    std::string path = rel;
    const size_t cut = path.rfind('/');
    ScopedFd parent(cut == std::string::npos
                        ? dup(drive_c.get())
                        : openat(drive_c.get(), path.substr(0, cut).c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (parent.get() < 0) {
      *refusal = "drive_c/" + path.substr(0, cut) + ": not a folder";
      return -1;
    }
    ScopedFd folder(OpenMachineDir(parent.get(), cut == std::string::npos ? path : path.substr(cut + 1),
                                   &what));
    if (folder.get() < 0) {
      *refusal = "drive_c/" + path + ": " + what;
      return -1;
    }
  }
  // The one folder root gives away: users/<user>, made in root's users.
  ScopedFd users(openat(drive_c.get(), "users", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const DesktopUser& user = GetDesktopUser();
  if (users.get() < 0 || (mkdirat(users.get(), user.name.c_str(), 0755) != 0 && errno != EEXIST)) {
    *refusal = "drive_c/users: cannot make the profile folder";
    return -1;
  }
  ScopedFd profile(openat(users.get(), user.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (profile.get() < 0 || fstat(profile.get(), &st) != 0 ||
      ((st.st_uid != user.uid || st.st_gid != user.gid) &&
       fchown(profile.get(), user.uid, user.gid) != 0)) {
    *refusal = "drive_c/" + UserRel() + ": not a folder that can be given to the desktop user";
    return -1;
  }
  {
    AsDesktopUser as_user;
    if (as_user.ok()) {
      for (const char* rel : kProfileDirs) WalkFolders(profile.get(), rel, MissingFolder::kMake);
    }
  }
  return fcntl(top.get(), F_DUPFD_CLOEXEC, 3);
}

// Reads the dosdevices entry for `letter` (lower case) and returns the
// absolute host folder it points to.
std::optional<std::string> DriveRoot(char letter) {
  const std::string& prefix = PrefixRoot();
  if (prefix.empty()) return std::nullopt;
  std::string link = prefix + "/dosdevices/" + std::string(1, letter) + ":";
  char buf[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return std::nullopt;
  std::string target(buf, static_cast<size_t>(n));
  if (target.empty()) return std::nullopt;
  if (target[0] != '/') target = prefix + "/dosdevices/" + target;
  // Normalise "dosdevices/../drive_c" textually.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    std::string part = target.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? std::string("/") : out;
}

// Finds `name` in `dir`, exactly first, then without regard to case.
std::string MatchComponent(const std::string& dir, const std::string& name) {
  struct stat st{};
  if (lstat(JoinHost(dir, name).c_str(), &st) == 0) return name;
  DIR* d = opendir(dir.c_str());
  if (!d) return name;
  const std::wstring wanted = Utf8ToWide(name);
  std::string found = name;
  while (dirent* e = readdir(d)) {
    if (EqualsIgnoreCase(Utf8ToWide(e->d_name), wanted)) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

// The text of `path` below `folder` ("/a/b", or "" for the folder itself),
// with a trailing slash kept; nothing when `path` is not at or below it (an
// empty `folder` holds nothing).
std::optional<std::string> RestBelow(std::string_view path, std::string_view folder) {
  auto parts = ComponentsBelow(path, folder);
  if (!parts) return std::nullopt;
  std::string rest;
  for (const auto& p : *parts) rest += "/" + p;
  if (!parts->empty() && path.back() == '/') rest += "/";
  return rest;
}

}  // namespace

const std::string& PrefixDir() {
  std::call_once(g_prefix->once, [] {
    std::string dir;
    const char* env = std::getenv("PELORIS_PREFIX");
    if (env && *env) dir = env;
    else dir = GetDesktopUser().home + "/.peloris";
    if (dir[0] != '/') {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof(cwd))) dir = std::string(cwd) + "/" + dir;
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    g_prefix->given = dir;
    // The machine parts are root's whichever thread asks first.
    WithOwnRights own_rights;
    if (ServesDesktopUser()) {
      InstallProcFdSqliteVfs(&InProfileHostPath);
      g_prefix->fd = OpenMachinePrefix(dir, &g_prefix->refusal);
      if (g_prefix->fd >= 0) g_prefix->root = "/proc/self/fd/" + std::to_string(g_prefix->fd);
    } else {
      BuildSkeleton(dir);
    }
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real)) dir = real;
    g_prefix->dir = dir;
    if (!ServesDesktopUser()) g_prefix->root = dir;
    g_prefix->hash = Md5HexLower(dir).substr(0, 8);
    // Every program on this layer says once why it cannot go on; the
    // installer's log lies in the refused prefix, so the line goes to the
    // standard error.
    if (!g_prefix->refusal.empty()) std::fprintf(stderr, "%s\n", RefusalLine(*g_prefix).c_str());
  });
  return g_prefix->dir;
}

const std::string& PrefixPathAsGiven() {
  PrefixDir();
  return g_prefix->given;
}

const std::string& PrefixRoot() {
  PrefixDir();
  return g_prefix->root;
}

std::string ShownPath(std::string_view host_path) {
  const std::string& root = PrefixRoot();
  if (root != PrefixDir()) {
    if (auto rest = RestBelow(host_path, root)) return PrefixPathAsGiven() + *rest;
  }
  return std::string(host_path);
}

std::optional<std::string> PrefixRefusal() {
  PrefixDir();
  if (g_prefix->refusal.empty()) return std::nullopt;
  return RefusalLine(*g_prefix);
}

std::string ProfileHostDir() {
  const std::string& root = PrefixRoot();
  if (root.empty()) return {};
  return root + "/drive_c/" + UserRel();
}

const std::string& PrefixHash() {
  PrefixDir();
  return g_prefix->hash;
}

void AdoptAdministratorRunPrefix(int fd, const std::string& given) {
  std::call_once(g_prefix->once, [fd, &given] {
    g_prefix->given = given;
    g_prefix->dir = given;
    g_prefix->root = "/proc/self/fd/" + std::to_string(fd);
    g_prefix->fd = fd;
    g_prefix->hash = Md5HexLower(given).substr(0, 8);
    g_prefix->adopted = true;
    InstallProcFdSqliteVfs(&InProfileHostPath);
  });
}

void ResetPrefixForTesting() {
  std::lock_guard<std::mutex> lock(g_prefix_reset_mutex);
  g_prefix = new PrefixState();  // the old one may still be referenced; leak it
}

bool InProfile(std::string_view host_path) {
  if (!ServesDesktopUser() && !g_prefix->adopted) return false;
  const std::string user = "/drive_c/users/" + GetDesktopUser().name;
  return AtOrBelow(host_path, PrefixRoot() + user) || AtOrBelow(host_path, PrefixDir() + user) ||
         AtOrBelow(host_path, PrefixPathAsGiven() + user);
}

bool InProfile(std::wstring_view windows_path) {
  if (!ServesDesktopUser() && !g_prefix->adopted) return false;
  std::wstring path(windows_path);
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  const std::wstring profile = L"C:\\users\\" + Utf8ToWide(GetDesktopUser().name);
  if (path.size() < profile.size() ||
      !EqualsIgnoreCase(std::wstring_view(path).substr(0, profile.size()), profile))
    return false;
  return path.size() == profile.size() || path[profile.size()] == L'\\';
}

std::string JoinHost(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::optional<std::string> ToHostPath(std::wstring_view windows_path) {
  if (windows_path.size() < 2 || windows_path[1] != L':') return std::nullopt;
  wchar_t letter = windows_path[0];
  if (letter >= L'A' && letter <= L'Z') letter = static_cast<wchar_t>(letter - L'A' + L'a');
  if (letter < L'a' || letter > L'z') return std::nullopt;
  auto root = DriveRoot(static_cast<char>(letter));
  if (!root) return std::nullopt;
  std::vector<std::string> parts;
  const std::string rest = WideToUtf8(windows_path.substr(2));
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("\\/", start);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = *root;
  for (const auto& p : parts) out = JoinHost(out, MatchComponent(out, p));
  if (!ProfileWorkAllowed() && InProfile(out)) {
    // Root's own rights in the user's profile would let a planted link steer it.
    PLATFORM_LOG("profile path refused on a thread without the desktop user's rights: {}",
         WideToUtf8(windows_path));
    return std::nullopt;
  }
  return out;
}

std::wstring ToWindowsPath(std::string_view host_path) {
  std::string path(host_path);
  if (ServesDesktopUser() && !PrefixRoot().empty()) {
    // The prefix's real path and its path as given name the same folder.
    for (const std::string* form : {&PrefixDir(), &PrefixPathAsGiven()}) {
      if (auto rest = RestBelow(path, *form)) {
        path = PrefixRoot() + *rest;
        break;
      }
    }
  }
  // C: first, then the other letters, the longest root winning.
  std::string best_root;
  std::string rest = path;
  wchar_t letter = L'Z';
  bool found = false;
  for (char l = 'a'; l <= 'z'; ++l) {
    auto root = DriveRoot(l);
    if (!root || *root == "/") continue;
    auto below = RestBelow(path, *root);
    if (below && (!found || root->size() > best_root.size())) {
      found = true;
      best_root = *root;
      rest = *below;
      letter = static_cast<wchar_t>(l - 'a' + 'A');
    }
  }
  std::wstring out;
  out.push_back(letter);
  out.push_back(L':');
  std::wstring wrest = Utf8ToWide(rest);
  for (auto& c : wrest) if (c == L'/') c = L'\\';
  if (wrest.empty()) wrest = L"\\";
  out += wrest;
  return out;
}

std::wstring GetKnownFolder(KnownFolder folder) {
  const std::wstring user = L"C:\\users\\" + Utf8ToWide(GetDesktopUser().name);
  std::wstring path;
  switch (folder) {
    case KnownFolder::kProgramFiles: path = L"C:\\Program Files"; break;
    case KnownFolder::kProgramData: path = L"C:\\ProgramData"; break;
    case KnownFolder::kCommonStartMenuPrograms:
      path = L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"; break;
    case KnownFolder::kSystem32: path = L"C:\\Windows\\System32"; break;
    case KnownFolder::kWindows: path = L"C:\\Windows"; break;
    case KnownFolder::kUserProfile: path = user; break;
    case KnownFolder::kLocalAppData: path = user + L"\\AppData\\Local"; break;
    case KnownFolder::kRoamingAppData: path = user + L"\\AppData\\Roaming"; break;
    case KnownFolder::kDesktop: path = user + L"\\Desktop"; break;
    case KnownFolder::kStartMenuPrograms:
      path = user + L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"; break;
    case KnownFolder::kTemp: path = user + L"\\Temp"; break;
  }
  const bool profile_folder = folder != KnownFolder::kProgramFiles &&
                              folder != KnownFolder::kProgramData &&
                              folder != KnownFolder::kCommonStartMenuPrograms &&
                              folder != KnownFolder::kSystem32 && folder != KnownFolder::kWindows;
  AsDesktopUser as_user(profile_folder);
  if (as_user.ok()) {
    if (auto host = ToHostPath(path)) MakeFolderTree(*host, ServesDesktopUser(), PrefixRoot());
  }
  return path;
}

}  // namespace platform
