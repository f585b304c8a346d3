// The installer's small SQLite stores in the per-user db folder
// (Environment::GetDbDir):
//
//   "OTable.db"          table "configs": key/value settings; the install
//                        engine keeps the OEM cache of client-update answers
//                        there (src/store/config_table.h).
//   "install_states.db"  table "install_states": the latest install-state
//                        record per package, written at every status change
//                        and read by the store client (src/store/install_states.h).
//
// Every connection runs in write-ahead-log mode with full synchronisation
// and a busy time-out of kBusyTimeoutMs, so a writer that meets another
// process's write lock waits for it instead of dropping its row.  Database
// files are opened without following a symbolic link.
//
// Ownership.  In an administrator run "install_states.db" and the db folder
// are given to the desktop user, whose store client reads the file in WAL
// mode (which needs write access to the "-shm" and "-wal" files; SQLite
// gives those the owner of the database file).  "OTable.db" stays the
// administrator's: only the installer reads it.
#pragma once
#include <SQLiteCpp/Database.h>

#include <memory>
#include <string>
#include <string_view>

class SqliteDatabase {
 public:
  // How long a statement waits for another connection's lock.
  static constexpr int kBusyTimeoutMs = 5000;

  // Who owns a database file that Open creates.
  enum class Owner {
    kProcess,      // this process's user
    kDesktopUser,  // in an administrator run, the desktop user (file and folder)
  };

  // Opens (creating when missing) the database at `path` (Windows form):
  // creates its folder, opens it read-write, runs `create_sql`, then
  // "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;", and keeps the
  // connection.  Throws SQLite::Exception when the file cannot be opened,
  // is not a database, or a statement fails (the object then keeps what it
  // had).  Blocks up to the busy time-out while another process holds a lock.
  void Open(const std::wstring& path, const std::string& create_sql, Owner owner = Owner::kProcess);

  // The open connection, or null before a successful Open.  Copies of the
  // object share the connection; it closes when the last copy goes.  One
  // connection is used by one thread at a time.
  const std::shared_ptr<SQLite::Database>& database() const { return database_; }
  bool is_open() const { return database_ != nullptr; }

 private:
  std::shared_ptr<SQLite::Database> database_;
};

// Environment::GetDbDir() + "\" + name.
std::wstring DbFilePath(std::wstring_view name);
