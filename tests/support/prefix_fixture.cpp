/*
 * Implements the per-test prefix fixture, the cleanup of a test's named objects in /dev/shm, and
 * small test helpers. PrefixTest::SetUp makes a fresh temp root, points PELORIS_PREFIX at its
 * prefix folder, and registers that prefix with PrefixObjects, which notes the matching /dev/shm
 * names that already exist. When PrefixObjects is destroyed it lists the matching names that are
 * new, scans /proc for processes holding them until none does or kConditionWait passes, then
 * unlinks the ones no process holds.
 */
#include "support/prefix_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/digest.h"
#include "platform/prefix.h"

namespace testing_support {
namespace {

// The trailing slash matters: `sizeof kShm - 1` is the length of this text, and it is used below
// to test whether a link target lies in /dev/shm.
constexpr char kShm[] = "/dev/shm/";

// The names in /dev/shm that the layer may give the objects of the prefix
// at `path` start with these: "pel-" and the hash of its real path (what
// the layer hashes once the prefix exists), or of the path as given.
std::set<std::string> ObjectStarts(const std::string& path) {
  // Trailing slashes are stripped so that "/tmp/x/" and "/tmp/x" hash alike; the size check keeps
  // a lone "/".
  std::string given = std::filesystem::absolute(path).string();
  while (given.size() > 1 && given.back() == '/') given.pop_back();
  // Both the path as given and its real path are hashed, since a symlink in the temp dir makes
  // them differ; the set keeps one copy when they agree.
  std::set<std::string> paths{given};
  char real[PATH_MAX];
  const std::filesystem::path p(given);
  if (realpath(given.c_str(), real) != nullptr)
    paths.insert(real);
  else if (realpath(p.parent_path().c_str(), real) != nullptr)
    paths.insert(std::string(real) + "/" + p.filename().string());
  std::set<std::string> starts;
  // Only the first 8 hex digits of the MD5 are used, so there are one or two starts per path.
  for (const std::string& each : paths) starts.insert("pel-" + platform::Md5HexLower(each).substr(0, 8));
  return starts;
}

// Whether `name` is an object ("pel-HASH-...") or a temporary
// ("pel-HASH.new....") of the prefix whose names start with `start`.
bool OfPrefix(const std::string& name, const std::string& start) {
  if (name.compare(0, start.size(), start) != 0) return false;
  // The start must be followed by "-" or ".new.": start "pel-0123abcd" matches "pel-0123abcd-x"
  // and "pel-0123abcd.new.7", but not "pel-0123abcdX".
  return name.compare(start.size(), 1, "-") == 0 || name.compare(start.size(), 5, ".new.") == 0;
}

// Which of `names` (in /dev/shm) each process holds through a descriptor or
// a mapping: the other processes' holdings by name, and this process's own
// in `own`.  Files are told apart by device and inode: a creator opened its
// object under a temporary name, which /proc shows (deleted) ever after.
std::map<std::string, std::set<pid_t>> Holders(const std::set<std::string>& names, std::set<std::string>* own) {
  // lstat does not follow symlinks. Keying by device and inode lets a descriptor whose /proc link
  // shows a temporary or deleted name still map back to its /dev/shm name.
  std::map<std::pair<dev_t, ino_t>, std::string> by_file;
  for (const std::string& name : names) {
    struct stat st {};
    if (lstat((kShm + name).c_str(), &st) == 0) by_file[{st.st_dev, st.st_ino}] = name;
  }
  std::map<std::string, std::set<pid_t>> held;
  own->clear();
  const pid_t self = getpid();
  const auto note = [&](dev_t dev, ino_t ino, pid_t pid) {
    const auto it = by_file.find({dev, ino});
    if (it == by_file.end()) return;
    if (pid == self) own->insert(it->second);
    else held[it->second].insert(pid);
  };
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return held;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only all-digit entries of /proc are processes; the end check skips names such as "self".
    if (pid <= 0 || *end != '\0') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    // A process that has exited, or whose fd folder cannot be read, is just skipped.
    if (DIR* fds = opendir((dir + "/fd").c_str())) {
      while (dirent* fd = readdir(fds)) {
        const std::string link = dir + "/fd/" + fd->d_name;
        char target[PATH_MAX];
        // readlink does not add a terminator, so only its n bytes are compared. stat on the link
        // follows it to the open file, which works even when the name is gone.
        const ssize_t n = readlink(link.c_str(), target, sizeof target);
        struct stat st {};
        if (n > 0 && std::string_view(target, static_cast<size_t>(n)).substr(0, sizeof kShm - 1) == kShm &&
            stat(link.c_str(), &st) == 0)
          note(st.st_dev, st.st_ino, pid);
      }
      closedir(fds);
    }
    // "start-end perms offset major:minor inode path", in hex but the inode.
    std::ifstream maps(dir + "/maps");
    for (std::string line; std::getline(maps, line);) {
      if (line.find(kShm) == std::string::npos) continue;
      std::istringstream fields(line);
      std::string range, perms, offset, device;
      unsigned long long inode = 0;
      unsigned major_no = 0, minor_no = 0;
      // The device is "major:minor" in hex, rebuilt with makedev so it can be compared with
      // lstat's st_dev; the inode field is decimal.
      if (fields >> range >> perms >> offset >> device >> inode &&
          std::sscanf(device.c_str(), "%x:%x", &major_no, &minor_no) == 2)
        note(makedev(major_no, minor_no), static_cast<ino_t>(inode), pid);
    }
  }
  closedir(proc);
  return held;
}

}  // namespace

void PrefixObjects::Add(const std::string& path) {
  for (const std::string& start : ObjectStarts(path)) starts_.push_back(start);
  // The snapshot is taken after the new starts are added, so every name already present under any
  // added prefix is kept by the destructor.
  const std::set<std::string> there = Names();
  before_.insert(there.begin(), there.end());
}

std::set<std::string> PrefixObjects::Names() const {
  std::set<std::string> names;
  // With no prefix added, /dev/shm is not scanned at all.
  if (starts_.empty()) return names;
  DIR* dir = opendir(kShm);
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    for (const std::string& start : starts_)
      if (OfPrefix(name, start)) names.insert(name);
  }
  closedir(dir);
  return names;
}

PrefixObjects::~PrefixObjects() {
  std::set<std::string> names = Names();
  // Only names that appeared after their prefix was added are candidates.
  for (const std::string& name : before_) names.erase(name);
  if (names.empty()) return;
  std::map<std::string, std::set<pid_t>> held;
  std::set<std::string> own;
  // WaitUntil polls every 10 ms. `held` and `own` keep the result of the last scan, which decides
  // what is unlinked below.
  const bool let_go = WaitUntil([&] {
    held = Holders(names, &own);
    return held.empty();
  });
  // The names are listed again because objects may have come or gone during the wait. Names held
  // by another process at the last scan, or by this process, are left in place.
  for (const std::string& name : Names())
    if (before_.count(name) == 0 && held.count(name) == 0 && own.count(name) == 0)
      unlink((kShm + name).c_str());
  if (!let_go) {
    std::string holders;
    for (const auto& [name, pids] : held) {
      holders += "\n  " + name + ":";
      for (const pid_t pid : pids) {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        // If the exe link cannot be read, the path is empty and the holder prints as "()".
        holders += " " + std::to_string(pid) + " (" + exe.filename().string() + ")";
      }
    }
    ADD_FAILURE() << "processes of the test still hold its prefixes' objects "
                  << kConditionWait.count() << " s after its end; left as they are:" << holders;
  }
}

void PrefixTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "peloris-test-XXXXXX").string();
  // mkdtemp fills in XXXXXX in place. On failure the ASSERT returns with root_ empty, so TearDown
  // removes nothing.
  char* made = mkdtemp(tmpl.data());
  ASSERT_NE(made, nullptr);
  root_ = made;
  prefix_ = root_ + "/prefix";
  scratch_ = root_ + "/scratch";
  std::filesystem::create_directories(scratch_);
  // The 1 overwrites any earlier value, so this process and its children use this test's prefix.
  setenv("PELORIS_PREFIX", prefix_.c_str(), 1);
  platform::ResetPrefixForTesting();
  platform::PrefixDir();
  // Added after the prefix is set and before the test body runs, so only objects made by the test
  // count as new.
  objects_.Add(prefix_);
}

void PrefixTest::TearDown() {
  std::error_code ec;
  // Setting PELORIS_KEEP_TEST_PREFIX keeps the folder for inspection; removal errors go into `ec`
  // and are ignored.
  if (!root_.empty() && std::getenv("PELORIS_KEEP_TEST_PREFIX") == nullptr)
    std::filesystem::remove_all(root_, ec);
}

std::string PrefixTest::InstallLogPath() const {
  return prefix_ + "/drive_c/users/" + platform::GetDesktopUser().name + "/Temp/Quendar/Peloris/peloris_install.log";
}

std::string BuiltProgram(const std::string& relative) {
  return std::string(PELORIS_BINARY_DIR) + "/" + relative;
}

std::string ParamName(std::string_view text) {
  std::string name;
  // Each non-alphanumeric byte becomes '_': "a-b c" -> "a_b_c".
  for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

size_t CountOf(std::string_view text, std::string_view what) {
  size_t n = 0;
  // The search resumes one byte after each hit, so overlaps count: "aa" occurs twice in "aaa". An
  // empty `what` counts text.size() + 1.
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The condition is tested at least once, even with a zero bound.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A missing file leaves the stream unopened, and the result is empty.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The stream is closed before it is checked, so a failed flush of buffered text also fails the
  // test.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write the fixture file " << path;
}

void BecomeUserDatabaseHost(const std::string& prefix) {
  platform::ResetPrefixForTesting();
  // O_CLOEXEC keeps the descriptor out of child processes. The ASSERT returns before adoption if
  // the folder cannot be opened.
  const int fd = open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << prefix;
  platform::AdoptAdministratorRunPrefix(fd, prefix);
}

}  // namespace testing_support
