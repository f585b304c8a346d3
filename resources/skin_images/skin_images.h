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

// A filled disc.
inline void Circle(cairo_t* cr, double x, double y, double r, unsigned color, double alpha) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x, y, r, 0, 2 * M_PI);
  Rgb(cr, color, alpha);
  cairo_fill(cr);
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

// The product mark: a rounded square in the brand gradient holding a
// white four-pointed star over a small box.
inline void ProductMark(cairo_t* cr, double x, double y, double size) {
  cairo_pattern_t* p = cairo_pattern_create_linear(x, y, x + size, y + size);
  cairo_pattern_add_color_stop_rgb(p, 0, 0x4F / 255.0, 0x86 / 255.0, 1.0);
  cairo_pattern_add_color_stop_rgb(p, 1, 0x1F / 255.0, 0x4C / 255.0, 0xD6 / 255.0);
  RoundedRect(cr, x, y, size, size, size * 0.24);
  cairo_set_source(cr, p);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
  const double cx = x + size / 2, cy = y + size * 0.42, r = size * 0.26, k = size * 0.06;
  Rgb(cr, 0xFFFFFF);
  cairo_move_to(cr, cx, cy - r);
  cairo_curve_to(cr, cx + k, cy - k, cx + k, cy - k, cx + r, cy);
  cairo_curve_to(cr, cx + k, cy + k, cx + k, cy + k, cx, cy + r);
  cairo_curve_to(cr, cx - k, cy + k, cx - k, cy + k, cx - r, cy);
  cairo_curve_to(cr, cx - k, cy - k, cx - k, cy - k, cx, cy - r);
  cairo_close_path(cr);
  cairo_fill(cr);
  RoundedRect(cr, x + size * 0.26, y + size * 0.72, size * 0.48, size * 0.08, size * 0.04);
  Rgb(cr, 0xFFFFFF, 0.75);
  cairo_fill(cr);
}

// A window's ground: white, with a light blue wash from the top that fades
// out at `wash_height`.
inline void WashedGround(cairo_t* cr, int w, double wash_height) {
  Rgb(cr, 0xFFFFFF);
  cairo_paint(cr);
  cairo_pattern_t* wash = VerticalGradient(0, wash_height, 0xE3ECFF, 0xFFFFFF);
  cairo_rectangle(cr, 0, 0, w, wash_height);
  cairo_set_source(cr, wash);
  cairo_fill(cr);
  cairo_pattern_destroy(wash);
}

// Buttons: a filled one in a vertical gradient (its shape `lift` pixels
// short of the image's bottom), the soft shadow a main button casts, and an
// outlined one.
inline void FilledButton(cairo_t* cr, int w, int h, unsigned top, unsigned bottom, double radius = 4,
                         double lift = 1) {
  cairo_pattern_t* p = VerticalGradient(0, h, top, bottom);
  RoundedRect(cr, 0.5, 0.5, w - 1, h - lift, radius);
  cairo_set_source(cr, p);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
}

inline void ButtonShadow(cairo_t* cr, int w, double height, double radius) {
  RoundedRect(cr, 2, 4, w - 4, height, radius);
  Rgb(cr, kPrimary, 0.18);
  cairo_fill(cr);
}

inline void OutlineButton(cairo_t* cr, int w, int h, unsigned fill, unsigned border) {
  RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, 4);
  Rgb(cr, fill);
  cairo_fill_preserve(cr);
  Rgb(cr, border);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

}  // namespace skin

#define SKIN_IMAGE_CAT2(a, b) a##b
#define SKIN_IMAGE_CAT(a, b) SKIN_IMAGE_CAT2(a, b)
#define SKIN_IMAGE(name, width, height)                                                   \
  static void SKIN_IMAGE_CAT(skin_draw_, __LINE__)(cairo_t * cr, int w, int h);            \
  static const bool SKIN_IMAGE_CAT(skin_reg_, __LINE__) =                                  \
      skin::Register(name, width, height, SKIN_IMAGE_CAT(skin_draw_, __LINE__));          \
  static void SKIN_IMAGE_CAT(skin_draw_, __LINE__)(cairo_t * cr, int w, int h)
