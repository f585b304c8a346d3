// The skin's images, drawn with cairo at build time.
//
// Each image is a named drawing: SKIN_IMAGE("img/name.png", width, height)
// { ... draw into cr ... }.  The generator writes every registered image
// below its output folder; the skin zip takes them with the layouts.
// Shared colours and shapes live here so that every window looks alike.
#pragma once
#include <cairo.h>

#include <cmath>

namespace skin {

using DrawFn = void (*)(cairo_t* cr, int width, int height);
bool Register(const char* name, int width, int height, DrawFn draw);

// The palette (0xRRGGBB).
inline constexpr unsigned kPrimary = 0x2D6BFF;       // buttons, links, accents
inline constexpr unsigned kPrimaryHover = 0x4F86FF;
inline constexpr unsigned kPrimaryDeep = 0x1F55E0;
inline constexpr unsigned kText = 0x1F2329;
inline constexpr unsigned kTextSecondary = 0x646A73;
inline constexpr unsigned kBorder = 0xDEE0E3;
inline constexpr unsigned kSurfaceTint = 0xEEF3FF;

inline void Rgb(cairo_t* cr, unsigned c, double alpha = 1.0) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                        alpha);
}

inline void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A vertical gradient between two colours.
inline cairo_pattern_t* VerticalGradient(double y0, double y1, unsigned top, unsigned bottom,
                                         double top_alpha = 1, double bottom_alpha = 1) {
  cairo_pattern_t* p = cairo_pattern_create_linear(0, y0, 0, y1);
  cairo_pattern_add_color_stop_rgba(p, 0, ((top >> 16) & 0xFF) / 255.0, ((top >> 8) & 0xFF) / 255.0,
                                    (top & 0xFF) / 255.0, top_alpha);
  cairo_pattern_add_color_stop_rgba(p, 1, ((bottom >> 16) & 0xFF) / 255.0, ((bottom >> 8) & 0xFF) / 255.0,
                                    (bottom & 0xFF) / 255.0, bottom_alpha);
  return p;
}

}  // namespace skin

#define SKIN_IMAGE_CAT2(a, b) a##b
#define SKIN_IMAGE_CAT(a, b) SKIN_IMAGE_CAT2(a, b)
#define SKIN_IMAGE(name, width, height)                                                   \
  static void SKIN_IMAGE_CAT(skin_draw_, __LINE__)(cairo_t * cr, int w, int h);            \
  static const bool SKIN_IMAGE_CAT(skin_reg_, __LINE__) =                                  \
      skin::Register(name, width, height, SKIN_IMAGE_CAT(skin_draw_, __LINE__));          \
  static void SKIN_IMAGE_CAT(skin_draw_, __LINE__)(cairo_t * cr, int w, int h)
