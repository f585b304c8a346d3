// The installer's small SQLite stores:
//
//   "OTable.db"          table "configs": key/value settings; the install
//                        engine keeps the OEM cache of client-update answers
//                        there (src/store/config_table.h).  An administrator
//                        run trusts what it reads there, so it keeps the file
//                        in the machine's program data
//                        (C:\ProgramData\Quendar\Peloris\db), where the
//                        desktop user cannot change it; any other run keeps
//                        it in its own db folder.  An administrator run never
//                        reads the one in the user's db folder.
//   "install_states.db"  table "install_states": the latest install-state
//                        record per package, written at every status change
//                        and read by the store client (src/store/install_states.h);
//                        it lies in the per-user db folder (Environment::GetDbDir).
//
// In an administrator run a store in the profile is the user-database
// host's (platform/user_db/stores.h): this process never opens it; the host,
// running as the desktop user, opens and writes it as below and checks it
// when it opens and guards it while open (platform/user_db/sqlite_defensive.h):
// it is used only while its schema holds just what the program makes (each
// write checks that inside its transaction), no trigger or view of the
// user's runs in it, no statement runs longer than the guard's bound, and a
// file refused once is not opened again in the run.  While the host is
// unavailable such a store counts as refused.
//
// Every connection runs in write-ahead-log mode with full synchronisation
// and a busy time-out of kBusyTimeoutMs, so a writer that meets another
// process's write lock waits for it instead of dropping its row, and an
// open whose change to write-ahead-log mode SQLite fails at once (another
// process makes or turns the same new file) tries it again within that
// time-out (in an administrator run, only while the run's budget for such
// waits lasts: platform/lock_wait_budget.h).  Database files are opened without
// following a symbolic link.
//
// Ownership.  In an administrator run the db folder and "install_states.db"
// are made and written with the desktop user's rights (the platform's SQLite
// layer switches every file operation on a database in the profile), so
// they, and the "-wal" and "-shm" files the store client needs, are the
// user's and no link the user plants there can steer root.
#pragma once
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_db/stores.h"

class SqliteDatabase {
 public:
  // How long a statement waits for another connection's lock.
  static constexpr int kBusyTimeoutMs = 5000;

  // Opens (creating when missing) the database at `path` (Windows form):
  // creates its folder, opens it read-write, runs `create_sql`, then
  // "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;", and keeps the
  // connection.  Throws SQLite::Exception when the file cannot be opened,
  // is not a database, or a statement fails (the object then keeps what it
  // had); RefusedDatabase, without touching the file, for a store the
  // desktop user can write that was refused earlier in this run, or whose
  // host is unavailable (why was logged then).  Blocks up to the busy
  // time-out while another process holds a lock.
  void Open(const std::wstring& path, const std::string& create_sql);

  // Runs `statements` (each with its parameters' values) in one write
  // transaction on the open store and commits it.  The transaction is taken
  // first (BEGIN IMMEDIATE: it waits for another's write lock within the
  // busy time-out); on a store the desktop user can write it then checks
  // that the file's schema is the one Open checked
  // (platform::UserTransaction), and runs nothing when it is not (the file
  // then counts as refused for the rest of the run, logged once).  Throws
  // SQLite::Exception when the transaction cannot start, a statement fails
  // or the commit fails; nothing is then written.
  void Write(const std::vector<platform::userdb::SqlStatement>& statements) const;

  // The open connection of a store this process opened itself, or null
  // (before a successful Open, or for the host's store).  Copies of the
  // object share the store; it closes when the last copy goes.  One store
  // is used by one thread at a time.
  const std::shared_ptr<SQLite::Database>& database() const { return database_; }
  bool is_open() const { return database_ != nullptr || hosted_ != nullptr; }

 private:
  std::shared_ptr<SQLite::Database> database_;
  std::shared_ptr<platform::userdb::HostedStore> hosted_;
};

// A store the desktop user can write that was refused earlier in the run.
class RefusedDatabase : public SQLite::Exception {
 public:
  using SQLite::Exception::Exception;
};

// Environment::GetDbDir() + "\" + name.
std::wstring DbFilePath(std::wstring_view name);
// A store that an administrator run trusts: in an administrator run
// C:\ProgramData\Quendar\Peloris\db\<name> (the folder is created),
// else DbFilePath(name).
std::wstring MachineDbFilePath(std::wstring_view name);
