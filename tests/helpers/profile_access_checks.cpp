// The profile guard's checks inside an administrator run for a desktop user
// (root with SUDO_UID of "nobody", in the prefix named by PELORIS_PREFIX):
// the switch is the calling thread's alone, nests, and is undone; profile
// paths are refused to threads that are not switched; a profile database's
// -shm shrunk under its mapping fails a statement.  Each failed check
// prints a line; the exit code is the number of failures.
//   profile_access_checks
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/prefix.h"
#include "platform/profile_access.h"

namespace {

constexpr uid_t kNobody = 65534;
int g_failures = 0;

void Check(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "check failed (line %d): %s\n", line, what);
  ++g_failures;
}
#define CHECK(cond) Check((cond), #cond, __LINE__)

uid_t OwnerOfNewFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return static_cast<uid_t>(-1);
  struct stat st {};
  fstat(fd, &st);
  close(fd);
  return st.st_uid;
}

std::vector<gid_t> Groups() {
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
  return groups;
}

// The user shrinks the -shm file of a profile database in WAL mode under
// our mapping: the statement fails, the process lives on.
void CheckShrunkShmFailsTheStatement(const std::string& profile) {
  platform::AsDesktopUser as_user;
  const std::string path = profile + "/shrunk-shm.db";
  sqlite3* db = nullptr;
  CHECK(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK);
  CHECK(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr,
                     nullptr) == SQLITE_OK);
  CHECK(truncate((path + "-shm").c_str(), 0) == 0);
  const int rc = sqlite3_exec(db, "INSERT INTO t VALUES(2); SELECT count(*) FROM t;", nullptr, nullptr, nullptr);
  CHECK(rc != SQLITE_OK);
  sqlite3_close_v2(db);
}

}  // namespace

int main() {
  if (!platform::ServesDesktopUser()) {
    std::fprintf(stderr, "not an administrator run for a desktop user\n");
    return 100;
  }
  {
    // The first to ask for the prefix is a switched thread: the machine
    // parts are still made with root's rights, and the thread is switched
    // again afterwards.
    platform::AsDesktopUser first;
    CHECK(first.ok());
    CHECK(!platform::PrefixRefusal().has_value());
    struct stat st {};
    CHECK(stat((platform::PrefixDir() + "/drive_c/ProgramData").c_str(), &st) == 0 && st.st_uid == 0);
    CHECK(stat((platform::PrefixDir() + "/drive_c/users/nobody/Temp").c_str(), &st) == 0 &&
          st.st_uid == kNobody);
    CHECK(platform::ProfileWorkAllowed());
    CHECK(OwnerOfNewFile(platform::ProfileHostDir() + "/made-after-the-build") == kNobody);
  }
  const std::string profile = platform::ProfileHostDir();
  const std::string machine = *platform::ToHostPath(L"C:\\ProgramData");
  const std::vector<gid_t> groups = Groups();
  // A thread started before the switch (a thread started inside a guard
  // inherits the switch, as the kernel copies a thread's credentials).
  std::promise<void> go;
  std::promise<uid_t> other;
  std::thread other_thread([&] {
    go.get_future().wait();
    other.set_value(OwnerOfNewFile(machine + "/made-by-other-thread"));
  });

  // Unswitched, the profile is out of reach; switched, it is the user's.
  CHECK(!platform::ToHostPath(L"C:\\users\\nobody\\Temp").has_value());
  {
    platform::AsDesktopUser outer;
    CHECK(outer.ok());
    CHECK(platform::ToHostPath(L"C:\\users\\nobody\\Temp").has_value());
    {
      platform::AsDesktopUser inner;
      CHECK(inner.ok());
    }
    // The inner guard's end did not undo the outer one's switch.
    CHECK(OwnerOfNewFile(profile + "/made-switched") == kNobody);
    CHECK(platform::FileOwnerId() == kNobody);
    // The user may not write the machine parts.
    CHECK(OwnerOfNewFile(machine + "/made-switched") == static_cast<uid_t>(-1));
    // Another thread meanwhile keeps root's rights.
    go.set_value();
    CHECK(other.get_future().get() == 0u);
  }
  other_thread.join();
  CHECK(OwnerOfNewFile(machine + "/made-after") == 0u);
  CHECK(Groups() == groups);
  CHECK(platform::FileOwnerId() == 0u);
  CheckShrunkShmFailsTheStatement(profile);
  if (g_failures == 0) std::printf("profile access checks passed\n");
  return g_failures;
}
