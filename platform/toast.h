// The toast kit: desktop notifications as the program shows them on
// Windows, here over D-Bus (the org.freedesktop.Notifications service of the
// session bus, through libnotify).
//
// The program sets the application name and id, initialises the kit once,
// and shows toasts of two text lines.  Initialisation connects to the
// session bus and asks the notification service for its identity; with no
// session bus, or no service on it, it fails, and so does every show.
//
// Events of a shown toast (activated, dismissed) reach a handler only while
// the process's default GLib main context is iterated; the installer never
// iterates it, so its handlers are never called.  The kit owns each handler
// and releases it with its notification.
//
// Thread-safe: calls may come from any thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace platform::toast {

class IToastHandler {
 public:
  virtual ~IToastHandler() = default;
  virtual void ToastActivated() const = 0;
  virtual void ToastActivated(int action_index) const = 0;
  // reason: 1 expired, 2 dismissed by the user, 3 closed by the program,
  // 4 other.
  virtual void ToastDismissed(int reason) const = 0;
  virtual void ToastFailed() const = 0;
};

// A toast of two text lines: the first is its title, the second its body.
struct ToastTemplate {
  std::wstring line1;
  std::wstring line2;
};

void SetAppName(const std::wstring& name);
// Kept for the program's sake; the notification service has no such id.
void SetAppUserModelId(const std::wstring& id);

// Connects and checks that the notification service answers.  False (and
// the kit stays uninitialised) without a session bus or without the
// service.  Blocks for one D-Bus round trip.
bool Initialize();
bool IsInitialized();

// Shows the toast; the id of the shown toast (> 0), or 0 when the kit is
// not initialised or the service refused it.  `handler` is owned by the kit
// from here on (also on failure).
int64_t ShowToast(const ToastTemplate& toast, std::unique_ptr<IToastHandler> handler);

// Tests only: forget the connection and the initialised state.
void ResetForTesting();

}  // namespace platform::toast
