#include "platform/toast.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <mutex>

#include "platform/text.h"

namespace platform::toast {
namespace {

struct KitState {
  std::mutex mutex;
  std::string app_name;
  std::string app_id;
  GDBusConnection* bus = nullptr;  // the session bus, held while initialised
  bool initialized = false;
};

KitState& Kit() {
  static KitState* kit = new KitState();  // never destroyed: detached threads may show
  return *kit;
}

void DeleteHandler(gpointer data) { delete static_cast<IToastHandler*>(data); }

void OnClosed(NotifyNotification* notification, gpointer data) {
  const int reason = notify_notification_get_closed_reason(notification);
  static_cast<IToastHandler*>(data)->ToastDismissed(reason);
}

}  // namespace

void SetAppName(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(Kit().mutex);
  Kit().app_name = WideToUtf8(name);
}

void SetAppUserModelId(const std::wstring& id) {
  std::lock_guard<std::mutex> lock(Kit().mutex);
  Kit().app_id = WideToUtf8(id);
}

bool Initialize() {
  KitState& kit = Kit();
  std::lock_guard<std::mutex> lock(kit.mutex);
  if (kit.initialized) return true;
  // The session bus connection is shared by the process; a bus that goes
  // away must not end the installer (the default for that connection).
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  if (!notify_init(kit.app_name.c_str())) {
    g_object_unref(bus);
    return false;
  }
  // notify_init only records the name; asking the service for its identity
  // is what needs the bus and the service.
  char* name = nullptr;
  char* vendor = nullptr;
  char* version = nullptr;
  char* spec_version = nullptr;
  if (!notify_get_server_info(&name, &vendor, &version, &spec_version)) {
    notify_uninit();
    g_object_unref(bus);
    return false;
  }
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(spec_version);
  kit.bus = bus;
  kit.initialized = true;
  return true;
}

bool IsInitialized() {
  std::lock_guard<std::mutex> lock(Kit().mutex);
  return Kit().initialized;
}

int64_t ShowToast(const ToastTemplate& toast, std::unique_ptr<IToastHandler> handler) {
  static int64_t next_id = 0;
  KitState& kit = Kit();
  std::lock_guard<std::mutex> lock(kit.mutex);
  if (!kit.initialized) return 0;
  const std::string title = WideToUtf8(toast.line1);
  const std::string body = WideToUtf8(toast.line2);
  NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  if (!notification) return 0;
  IToastHandler* raw = handler.release();
  g_object_set_data_full(G_OBJECT(notification), "peloris-toast-handler", raw, DeleteHandler);
  g_signal_connect(notification, "closed", G_CALLBACK(OnClosed), raw);
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error);
  if (error) g_error_free(error);
  g_object_unref(notification);  // releases the handler
  return shown ? ++next_id : 0;
}

void ResetForTesting() {
  KitState& kit = Kit();
  std::lock_guard<std::mutex> lock(kit.mutex);
  if (kit.initialized) notify_uninit();
  if (kit.bus) g_object_unref(kit.bus);
  kit.bus = nullptr;
  kit.initialized = false;
}

}  // namespace platform::toast
