// dbhost.exe: the user-database host.  An administrator run that serves a
// desktop user starts it as that user (platform/user_db/host.h) and has it
// open the user's hive, the db folder's stores and the analytics event
// store for it; it answers the run's requests until the run's end of the
// channel closes (platform/user_db/helper.h).  Nothing else starts it.
#include "platform/registry.h"
#include "platform/user_db/helper.h"
#include "platform/user_db/stores.h"
#include "report/request_storage.h"

int main(int argc, char** argv) {
  platform::userdb::HandleStores();
  platform::reg::HandleCurrentUser();
  Vireon::HandleEventStore();
  return platform::userdb::Serve(argc, argv);
}
