#include "src/wrapper/window_front.h"

void BringWindowToFront(ui::WindowHandle window) {
  if (!window) return;
  window->ShowWindow(true);
  window->Raise();
  window->Activate();
}
