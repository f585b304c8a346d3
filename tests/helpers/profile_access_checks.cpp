// The profile guard's checks inside an administrator run for a desktop user
// (root with SUDO_UID of an unprivileged account, in the prefix named by
// PELORIS_PREFIX): the switch is the calling thread's alone, nests, and is
// undone; a switched thread has the account's user, group and supplementary
// groups for files, none of root's (the process is first given root's group
// 0 as a supplementary group, and a root:root 0640 file is closed to the
// switched thread); profile paths are refused to threads
// that are not switched; a profile database's -shm shrunk under its mapping
// (a read-only one too) fails a statement, and so does every statement while
// the guarded-mapping table is full.  Each failed check prints a line; the
// exit code is the number of failures.
//   profile_access_checks
#include <fcntl.h>
#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/guarded_mappings.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/text.h"

namespace {

int g_failures = 0;

void Check(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "check failed (line %d): %s\n", line, what);
  ++g_failures;
}
#define CHECK(cond) Check((cond), #cond, __LINE__)

struct Owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner& o) const { return uid == o.uid && gid == o.gid; }
};
constexpr Owner kNotMade{static_cast<uid_t>(-1), static_cast<gid_t>(-1)};

// Who owns a file the calling thread creates at `path`.
Owner OwnerOfNewFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return kNotMade;
  struct stat st {};
  fstat(fd, &st);
  close(fd);
  return {st.st_uid, st.st_gid};
}

// True when the calling thread can open `path` for reading.
bool CanRead(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::vector<gid_t> Groups() {
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
  return groups;
}

// The account's groups as the group database lists them, in the kernel's
// order (it keeps a thread's supplementary groups sorted).
std::vector<gid_t> AccountsGroups(const platform::DesktopUser& user) {
  int count = 0;
  getgrouplist(user.name.c_str(), user.gid, nullptr, &count);
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) return {};
  groups.resize(static_cast<size_t>(count));
  std::sort(groups.begin(), groups.end());
  return groups;
}

// A new database in WAL mode at `path` holding one row, and the connection
// that made it.
sqlite3* MakeWalDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  CHECK(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK);
  CHECK(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr,
                     nullptr) == SQLITE_OK);
  return db;
}

// The user shrinks the -shm file of a profile database in WAL mode under
// our mapping: the statement fails, the process lives on.
void CheckShrunkShmFailsTheStatement(const std::string& profile) {
  platform::AsDesktopUser as_user;
  const std::string path = profile + "/shrunk-shm.db";
  sqlite3* db = MakeWalDatabase(path);
  CHECK(truncate((path + "-shm").c_str(), 0) == 0);
  const int rc = sqlite3_exec(db, "INSERT INTO t VALUES(2); SELECT count(*) FROM t;", nullptr, nullptr, nullptr);
  CHECK(rc != SQLITE_OK);
  sqlite3_close_v2(db);
}

// The user makes the -shm file of a profile database read-only while a
// connection of theirs keeps its wal-index in use (SQLite here then reads it
// through a read-only mapping), and shrinks it: the statement fails, the
// process lives on.
void CheckReadOnlyShmShrunkFailsTheStatement(const std::string& profile) {
  const std::string path = profile + "/read-only-shm.db";
  {
    platform::AsDesktopUser as_user;
    sqlite3_close_v2(MakeWalDatabase(path));
  }
  // The user's connection, in a process of its own until told to end.
  int ready[2], end[2];
  CHECK(pipe(ready) == 0 && pipe(end) == 0);
  const pid_t users = fork();
  if (users == 0) {
    sqlite3* own = nullptr;
    char ok = sqlite3_open_v2(path.c_str(), &own, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_exec(own, "SELECT count(*) FROM t", nullptr, nullptr, nullptr) == SQLITE_OK;
    (void)!write(ready[1], &ok, 1);
    (void)!read(end[0], &ok, 1);
    _exit(0);
  }
  char in_use = 0;
  CHECK(read(ready[0], &in_use, 1) == 1 && in_use);
  CHECK(chmod((path + "-shm").c_str(), 0400) == 0);
  sqlite3* db = nullptr;
  CHECK(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK);
  {
    platform::AsDesktopUser as_user;
    CHECK(sqlite3_exec(db, "SELECT count(*) FROM t", nullptr, nullptr, nullptr) == SQLITE_OK);
  }
  CHECK(truncate((path + "-shm").c_str(), 0) == 0);
  {
    platform::AsDesktopUser as_user;
    CHECK(sqlite3_exec(db, "SELECT count(*) FROM t", nullptr, nullptr, nullptr) != SQLITE_OK);
    sqlite3_close_v2(db);
  }
  (void)!write(end[1], &in_use, 1);
  waitpid(users, nullptr, 0);
  for (const int fd : {ready[0], ready[1], end[0], end[1]}) close(fd);
}

// Every guarded-mapping entry taken (by named objects, say): a statement on
// a profile database fails, and so does the next, as SQLite is never left
// holding a region of its -shm file that is not recorded.
void CheckFullGuardTableFailsEveryStatement(const std::string& profile) {
  platform::AsDesktopUser as_user;
  const std::string path = profile + "/full-guard-table.db";
  sqlite3_close_v2(MakeWalDatabase(path));
  static char page[4096];
  std::vector<int> taken;
  for (int entry; (entry = platform::GuardMapping(page, sizeof page)) >= 0;) taken.push_back(entry);
  sqlite3* db = nullptr;
  CHECK(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK);
  for (int i = 0; i < 2; ++i)
    CHECK(sqlite3_exec(db, "SELECT count(*) FROM t", nullptr, nullptr, nullptr) != SQLITE_OK);
  sqlite3_close_v2(db);
  for (const int entry : taken) platform::UnguardMapping(entry);
}

}  // namespace

int main() {
  // Root's group as a supplementary group of the whole process (glibc's
  // setgroups() gives it to every thread), before any thread or guard: a
  // switch that kept root's groups would let the user read what only root's
  // group may.
  const gid_t roots_group = 0;
  CHECK(setgroups(1, &roots_group) == 0);
  if (!platform::ServesDesktopUser()) {
    std::fprintf(stderr, "not an administrator run for a desktop user\n");
    return 100;
  }
  const platform::DesktopUser& user = platform::GetDesktopUser();
  const Owner account{user.uid, user.gid};
  const Owner root{0, 0};
  const std::wstring temp = L"C:\\users\\" + platform::Utf8ToWide(user.name) + L"\\Temp";
  {
    // The first to ask for the prefix is a switched thread: the machine
    // parts are still made with root's rights, and the thread is switched
    // again afterwards.
    platform::AsDesktopUser first;
    CHECK(first.ok());
    CHECK(!platform::PrefixRefusal().has_value());
    struct stat st {};
    CHECK(stat((platform::PrefixDir() + "/drive_c/ProgramData").c_str(), &st) == 0 && st.st_uid == 0);
    CHECK(stat((platform::ProfileHostDir() + "/Temp").c_str(), &st) == 0 && st.st_uid == user.uid &&
          st.st_gid == user.gid);
    CHECK(platform::ProfileWorkAllowed());
    CHECK(OwnerOfNewFile(platform::ProfileHostDir() + "/made-after-the-build") == account);
  }
  const std::string profile = platform::ProfileHostDir();
  const std::string machine = *platform::ToHostPath(L"C:\\ProgramData");
  const std::vector<gid_t> groups = Groups();
  // A file of root's that its group may read and others may not.
  const std::string roots_file = machine + "/roots-group-only";
  CHECK(OwnerOfNewFile(roots_file) == root);
  CHECK(chmod(roots_file.c_str(), 0640) == 0);
  // A thread started before the switch (a thread started inside a guard
  // inherits the switch, as the kernel copies a thread's credentials).
  std::promise<void> go;
  std::promise<Owner> other;
  std::thread other_thread([&] {
    go.get_future().wait();
    other.set_value(OwnerOfNewFile(machine + "/made-by-other-thread"));
  });

  // Unswitched, the profile is out of reach; switched, it is the user's.
  CHECK(!platform::ToHostPath(temp).has_value());
  {
    platform::AsDesktopUser outer;
    CHECK(outer.ok());
    CHECK(platform::ToHostPath(temp).has_value());
    {
      platform::AsDesktopUser inner;
      CHECK(inner.ok());
    }
    // The inner guard's end did not undo the outer one's switch.
    CHECK(OwnerOfNewFile(profile + "/made-switched") == account);
    CHECK(Groups() == AccountsGroups(user));
    CHECK(platform::FileOwnerId() == user.uid);
    // The user may not write the machine parts, nor read what only root's
    // group may.
    CHECK(OwnerOfNewFile(machine + "/made-switched") == kNotMade);
    CHECK(!CanRead(roots_file));
    // Another thread meanwhile keeps root's rights.
    go.set_value();
    CHECK(other.get_future().get() == root);
  }
  other_thread.join();
  CHECK(OwnerOfNewFile(machine + "/made-after") == root);
  CHECK(CanRead(roots_file));
  CHECK(Groups() == groups);
  CHECK(platform::FileOwnerId() == 0u);
  CheckShrunkShmFailsTheStatement(profile);
  CheckReadOnlyShmShrunkFailsTheStatement(profile);
  CheckFullGuardTableFailsEveryStatement(profile);
  if (g_failures == 0) std::printf("profile access checks passed\n");
  return g_failures;
}
