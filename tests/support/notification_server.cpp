/*
 * Runs a private dbus-daemon as a child process, then a thread with its own GLib main context that
 * connects to it, exports the notification interface at /org/freedesktop/Notifications and takes
 * the well-known name. The constructor blocks until that thread reports success or failure. Notify
 * calls are recorded under a mutex for ShownToasts, and Dismiss queues a signal onto the service
 * thread. The destructor stops the loop, joins the thread, stops the daemon and restores
 * DBUS_SESSION_BUS_ADDRESS.
 */
#include "support/notification_server.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace testing_support {
namespace {

// Introspection data for the exported object; the calls themselves are answered by OnMethod, which
// gives CloseNotification and any other unlisted method an empty reply.
constexpr char kIntrospection[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "</interface></node>";

}  // namespace

// The mutex guards started, ok, next_id and shown, which the service thread writes and the test
// thread reads. The connection is made and closed on the service thread, while the loop and
// context are released only after that thread is joined.
struct NotificationServer::Impl {
  std::unique_ptr<ChildProcess> daemon;
  std::string address;
  std::optional<std::string> previous_address;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool ok = false;
  uint32_t next_id = 0;
  std::vector<NotificationServer::Shown> shown;

  // Runs on the service thread, dispatched by its main loop; `data` is the Impl passed at
  // registration.
  static void OnMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    Impl* self = static_cast<Impl*>(data);
    const std::string name = method;
    if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "test-notifications", "tests", "1", "1.2"));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "Notify") {
      const gchar* app = nullptr;
      guint32 replaces = 0;
      const gchar* icon = nullptr;
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      // The &s formats borrow strings from `parameters`, and the null pointers skip the hints,
      // actions and timeout. `replaces` is read, but each call still gets a new id.
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                    nullptr, nullptr);
      uint32_t id;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        // Ids start at 1 and go up by one with each Notify.
        id = ++self->next_id;
        self->shown.push_back({id, app, summary, body});
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void Serve() {
    // Making the context thread-default ties the connection's dispatch to this thread's loop; it
    // is popped again at the end.
    g_main_context_push_thread_default(context);
    bool good = false;
    GError* error = nullptr;
    // The message-bus flag makes the connection register with the daemon before this call returns.
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = connection ? g_dbus_node_info_new_for_xml(kIntrospection, &error) : nullptr;
    if (node) {
      static const GDBusInterfaceVTable vtable = {&Impl::OnMethod, nullptr, nullptr, {}};
      const guint registered = g_dbus_connection_register_object(
          connection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this, nullptr, &error);
      // Flag 4 asks not to be queued, so the reply is 1 only when this connection became the
      // name's owner.
      GVariant* reply =
          registered ? g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "RequestName",
                                                   g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                   G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                   &error)
                     : nullptr;
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        good = result == 1;  // primary owner
        g_variant_unref(reply);
      }
      g_dbus_node_info_unref(node);
    }
    // Each step runs only when the previous one succeeded, so at most one error is set.
    if (error) g_error_free(error);
    {
      std::lock_guard<std::mutex> lock(mutex);
      // started is set even on failure so that the constructor's wait ends; ok is set only on
      // success.
      started = true;
      ok = good;
    }
    changed.notify_all();
    // Without success the loop is never run and the thread goes straight to cleanup.
    if (good) g_main_loop_run(loop);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
      connection = nullptr;
    }
    g_main_context_pop_thread_default(context);
  }
};

NotificationServer::NotificationServer(const std::string& folder) : impl_(new Impl) {
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) impl_->previous_address = old;
  impl_->address = "unix:path=" + folder + "/session-bus";
  const std::string listen = "--address=" + impl_->address;
  ChildOptions options;
  options.error_to_test = true;
  impl_->daemon = std::make_unique<ChildProcess>(
      "/usr/bin/dbus-daemon",
      std::vector<std::string>{"--session", "--nofork", "--nopidfile", listen, "--print-address=1"}, options);
  // The daemon prints its address once it listens.
  if (!impl_->daemon->ReadLine(std::chrono::seconds(10))) return;
  // Reached only once the daemon has printed its address; otherwise the constructor has already
  // returned with no thread, ready() false and the environment untouched.
  setenv("DBUS_SESSION_BUS_ADDRESS", impl_->address.c_str(), 1);
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  impl_->thread = std::thread([this] { impl_->Serve(); });
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // Blocks until Serve reports; ready() then gives the outcome.
  impl_->changed.wait(lock, [this] { return impl_->started; });
}

NotificationServer::~NotificationServer() {
  if (impl_->thread.joinable()) {
    // The loop runs on the service thread, so the quit is queued onto its context instead of being
    // called here.
    g_main_context_invoke(
        impl_->context,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        impl_->loop);
    impl_->thread.join();
  }
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  if (impl_->context) g_main_context_unref(impl_->context);
  // The daemon child is stopped only after the connection to it has been closed.
  impl_->daemon.reset();
  if (impl_->previous_address) {
    setenv("DBUS_SESSION_BUS_ADDRESS", impl_->previous_address->c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

bool NotificationServer::ready() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->ok;
}

std::vector<NotificationServer::Shown> NotificationServer::ShownToasts() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->shown;
}

void NotificationServer::Dismiss(uint32_t id) {
  struct Closed {
    GDBusConnection* connection;
    uint32_t id;
  };
  // Heap-allocated because the callback may run later on the service thread; the callback deletes
  // it.
  auto* closed = new Closed{impl_->connection, id};
  g_main_context_invoke(
      impl_->context,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Closed*>(data);
        // A null destination broadcasts the signal; reason 2 is the user dismissal described in
        // the header.
        g_dbus_connection_emit_signal(c->connection, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "NotificationClosed",
                                      g_variant_new("(uu)", c->id, 2u), nullptr);
        delete c;
        return G_SOURCE_REMOVE;
      },
      closed);
}

}  // namespace testing_support
