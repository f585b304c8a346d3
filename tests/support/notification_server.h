// A private session bus with a desktop-notification service on it, for the
// toast tests.
//
//   testing_support::NotificationServer server(scratch());
//   ASSERT_TRUE(server.ready());   // DBUS_SESSION_BUS_ADDRESS now points at it
//   ... code under test shows a toast ...
//   auto shown = server.ShownToasts();   // app name, title, body of each Notify
//
// The bus is a dbus-daemon child listening on a socket in `folder`; the
// service answers GetServerInformation, GetCapabilities, Notify and
// CloseNotification on a thread of its own.  Destroying the helper stops
// both and restores the previous bus address.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class NotificationServer {
 public:
  struct Shown {
    uint32_t id;
    std::string app_name;
    std::string summary;
    std::string body;
  };

  explicit NotificationServer(const std::string& folder);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  bool ready() const;
  std::vector<Shown> ShownToasts() const;
  // Emits NotificationClosed(id, 2): the user dismissed the toast.
  void Dismiss(uint32_t id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
