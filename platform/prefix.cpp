#include "platform/prefix.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/digest.h"
#include "platform/text.h"

namespace platform {
namespace {

std::optional<uid_t> UidFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long n = std::strtoul(v, &end, 10);
  if (errno != 0 || *end != '\0' || n > UINT_MAX) return std::nullopt;
  return static_cast<uid_t>(n);
}

DesktopUser LookupDesktopUser() {
  DesktopUser user;
  user.uid = getuid();
  if (geteuid() == 0) {
    if (auto u = UidFromEnv("SUDO_UID")) user.uid = *u;
    else if (auto p = UidFromEnv("PKEXEC_UID")) user.uid = *p;
  }
  user.gid = getgid();
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (getpwuid_r(user.uid, &pw, buf.data(), buf.size(), &res) == 0 && res) {
    user.name = pw.pw_name;
    user.home = pw.pw_dir;
    user.gid = pw.pw_gid;
  }
  if (user.name.empty()) user.name = "user" + std::to_string(user.uid);
  if (user.home.empty()) {
    const char* h = std::getenv("HOME");
    user.home = h ? h : "/tmp";
  }
  return user;
}

struct PrefixState {
  std::once_flag once;
  std::string dir;
  std::string hash;
};

PrefixState* g_prefix = new PrefixState();
std::mutex g_prefix_reset_mutex;

void MakeDirs(const std::string& path, mode_t mode) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (!cur.empty()) mkdir(cur.c_str(), mode);
  }
}

// Folders of drive_c relative to drive_c; user folders are given to the
// desktop user when the administrator builds the prefix.
struct SkeletonDir {
  const char* path;
  bool user_owned;
};

std::string UserRel() { return "users/" + GetDesktopUser().name; }

void BuildSkeleton(const std::string& prefix) {
  struct stat prefix_st{};
  const bool prefix_is_new = stat(prefix.c_str(), &prefix_st) != 0;
  MakeDirs(prefix, 0755);
  // The prefix belongs to the desktop user, as a Wine prefix does, so the
  // user's own processes can keep user.db beside the administrator's
  // system.db.
  if (prefix_is_new && geteuid() == 0 && GetDesktopUser().uid != 0) {
    if (chown(prefix.c_str(), GetDesktopUser().uid, GetDesktopUser().gid) != 0) {}
  }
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
  const std::string user = UserRel();
  const SkeletonDir dirs[] = {
      {"Program Files", false},
      {"ProgramData/Microsoft/Windows/Start Menu/Programs", false},
      {"Windows/System32", false},
      {"users", false},
      {"AppData/Local", true},
      {"AppData/Roaming/Microsoft/Windows/Start Menu/Programs", true},
      {"Desktop", true},
      {"Temp", true},
  };
  const DesktopUser& du = GetDesktopUser();
  const bool chown_user = geteuid() == 0 && du.uid != 0;
  for (const auto& d : dirs) {
    std::string rel = d.user_owned ? user + "/" + d.path : d.path;
    MakeDirs(drive_c + "/" + rel, 0755);
    if (d.user_owned && chown_user) {
      // Own every folder from users/<user> down to this one.
      std::string walk = drive_c + "/" + user;
      if (chown(walk.c_str(), du.uid, du.gid) != 0) {}
      size_t pos = 0;
      std::string rest = d.path;
      while (pos != std::string::npos) {
        pos = rest.find('/', pos + 1);
        std::string part = drive_c + "/" + user + "/" + rest.substr(0, pos);
        if (chown(part.c_str(), du.uid, du.gid) != 0) {}
      }
    }
  }
}

// Reads the dosdevices entry for `letter` (lower case) and returns the
// absolute host folder it points to.
std::optional<std::string> DriveRoot(char letter) {
  const std::string& prefix = PrefixDir();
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

}  // namespace

const DesktopUser& GetDesktopUser() {
  static const DesktopUser* user = new DesktopUser(LookupDesktopUser());
  return *user;
}

bool IsAdministrator() { return geteuid() == 0; }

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
    BuildSkeleton(dir);
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real)) dir = real;
    g_prefix->dir = dir;
    g_prefix->hash = Md5HexLower(dir).substr(0, 8);
  });
  return g_prefix->dir;
}

const std::string& PrefixHash() {
  PrefixDir();
  return g_prefix->hash;
}

void ResetPrefixForTesting() {
  std::lock_guard<std::mutex> lock(g_prefix_reset_mutex);
  g_prefix = new PrefixState();  // the old one may still be referenced; leak it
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
  return out;
}

std::wstring ToWindowsPath(std::string_view host_path) {
  std::string path(host_path);
  const std::string dosdevices = PrefixDir() + "/dosdevices";
  // C: first, then the other letters, the longest root winning.
  std::string best_root;
  char best_letter = 0;
  for (char l = 'a'; l <= 'z'; ++l) {
    auto root = DriveRoot(l);
    if (!root) continue;
    const std::string& r = *root;
    bool inside = path == r || (path.size() > r.size() && path.compare(0, r.size(), r) == 0 &&
                                (r == "/" || path[r.size()] == '/'));
    if (inside && (best_letter == 0 || r.size() > best_root.size())) {
      best_root = r;
      best_letter = l;
    }
  }
  std::string rest;
  wchar_t letter = L'Z';
  if (best_letter != 0 && best_root != "/") {
    letter = static_cast<wchar_t>(best_letter - 'a' + 'A');
    rest = path.substr(best_root.size());
  } else {
    rest = path;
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
  if (auto host = ToHostPath(path)) MakeDirs(*host, 0755);
  return path;
}

}  // namespace platform
