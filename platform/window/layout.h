// Layout, hit testing and walking of a window's control tree.
#pragma once
#include <functional>

#include "platform/window/internal.h"

namespace ui {

// Places `root` over the client area and everything in it (rules in
// layout.cpp).
void LayoutTree(Control& root, int width, int height);
// The topmost visible control under (x, y), client coordinates; hidden
// controls and their contents are skipped.
Control* HitTest(Control& root, int x, int y);
// Parents before children, children in order.
void ForEachControl(Control& root, const std::function<void(Control&, int depth)>& fn,
                    int depth = 0);

}  // namespace ui
