// Putting a window of ours in front of the others.
#pragma once
#include "platform/window/window.h"

// Shows a window and puts it in front with the keyboard focus (the window
// manager may still decline).  UI thread.
void BringWindowToFront(ui::WindowHandle window);
