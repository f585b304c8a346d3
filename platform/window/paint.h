// Drawing: fonts, images and the painting of a window into its surface.
#pragma once
#include <cairo.h>

#include <string>

#include "platform/window/internal.h"

namespace ui {

// The kit's cairo font options (the same for every back end): grey
// antialiasing, slight hinting, hint metrics off.
const cairo_font_options_t* KitFontOptions();

// An image by skin name (zip entry) or absolute Windows path, decoded; a
// new reference, or null when it cannot be drawn.  UI thread.
cairo_surface_t* LoadImage(const std::wstring& name);
// Decodes an image file from outside under the kit's limits; null with
// `why` set when refused.  Any thread.
cairo_surface_t* LoadOutsideImage(const std::wstring& windows_path, std::string* why);

// Lays out (when needed) and paints the whole window into impl.surface,
// making the surface when its size changed.
void PaintWindow(WindowState& w);

}  // namespace ui
