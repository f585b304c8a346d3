// Writes both local stores (the OEM table and an install state) the way a
// run does, in the prefix named by PELORIS_PREFIX, and while its connection
// to install_states.db is open checks that SQLite's side files belong to
// the desktop user (SUDO_UID).  Started by the administrator-run tests.
//   write_stores
// Exit code 0 when all went well; otherwise the fault is on stderr.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/environment.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "src/store/config_table.h"
#include "src/store/install_states.h"
#include "src/store/sqlite_database.h"

namespace {

struct StateRecord {
  std::string pkgname;
  std::string status;
};
void to_json(nlohmann::json& j, const StateRecord& r) {
  j = nlohmann::json{{"pkgname", r.pkgname}, {"status", r.status}, {"percent", ""}, {"notify_source", 2}};
}

}  // namespace

int main() {
  const char* sudo_uid = std::getenv("SUDO_UID");
  if (sudo_uid == nullptr) {
    std::fprintf(stderr, "write_stores: SUDO_UID is not set\n");
    return 2;
  }
  Environment::Instance().Init(L"Peloris");
  ClientUpdateInfo info;
  info.version = "5.1.0.7";
  info.components.push_back({123456, ComponentType::kClient, "Peloris", "https://h.example/p.7z",
                             "0123456789abcdef0123456789ABCDEF", "5.1.0.7"});
  oem::OemTable().SetClientUpdateInfo(2000, info);
  const SqliteDatabase states = OpenInstallStatesDb();
  if (!SaveInstallState(states, StateRecord{"com.a", "INIT"})) {
    std::fprintf(stderr, "write_stores: the install state was not saved\n");
    return 1;
  }
  const uid_t user = static_cast<uid_t>(std::strtoul(sudo_uid, nullptr, 10));
  const std::wstring db = DbFilePath(L"install_states.db");
  platform::ProfileScope as_user(db);
  const std::string host = platform::ToHostPath(db).value_or("");
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string path = host + suffix;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      std::fprintf(stderr, "write_stores: no %s\n", path.c_str());
      return 1;
    }
    if (st.st_uid != user) {
      std::fprintf(stderr, "write_stores: %s belongs to %u\n", path.c_str(), static_cast<unsigned>(st.st_uid));
      return 1;
    }
  }
  return 0;
}
