// Images of the message box and the feedback box, shared with the other
// windows (close button, buttons, checkbox, feedback icon), and the
// program's icon.
#include "skin_images.h"

namespace {

using namespace skin;

// The inset is 28% of the width and is used on both axes, so the shape assumes a square. For 16
// px, it strokes from 4.48 to 11.52.
void Cross(cairo_t* cr, int w, int h, unsigned color) {
  const double inset = w * 0.28;
  Rgb(cr, color);
  cairo_set_line_width(cr, 1.6);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, inset, inset);
  cairo_line_to(cr, w - inset, h - inset);
  cairo_move_to(cr, w - inset, inset);
  cairo_line_to(cr, inset, h - inset);
  cairo_stroke(cr);
}

// The 1.5 px inset puts the 1 px border on pixel centres, so a 16 px image gets a 13 px box.
void Checkbox(cairo_t* cr, int w, int h, bool ticked, bool hot) {
  RoundedRect(cr, 1.5, 1.5, w - 3, h - 3, 3);
  if (ticked) {
    Rgb(cr, hot ? kPrimaryHover : kPrimary);
    cairo_fill(cr);
    Rgb(cr, 0xFFFFFF);
    cairo_set_line_width(cr, 1.8);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, w * 0.27, h * 0.52);
    cairo_line_to(cr, w * 0.44, h * 0.68);
    cairo_line_to(cr, w * 0.74, h * 0.34);
    cairo_stroke(cr);
  } else {
    Rgb(cr, 0xFFFFFF);
    // The path is preserved so that the same rounded box is stroked with the border colour.
    cairo_fill_preserve(cr);
    Rgb(cr, hot ? kPrimary : 0xC9CDD4);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  }
}

}  // namespace

// White, with a soft tint behind the title and a faint ring at the top right.
SKIN_IMAGE("img/bkg_message.png", 464, 220) {
  Rgb(cr, 0xFFFFFF);
  cairo_paint(cr);
  // The gradient runs from opaque tint at the top to fully transparent white at y 96.
  cairo_pattern_t* band = VerticalGradient(0, 96, kSurfaceTint, 0xFFFFFF, 1, 0);
  cairo_set_source(cr, band);
  cairo_rectangle(cr, 0, 0, w, 96);
  cairo_fill(cr);
  cairo_pattern_destroy(band);
  Rgb(cr, kPrimary, 0.06);
  // These discs reach past the top and right edges, so only part of each ring shows.
  cairo_arc(cr, w - 40, 6, 70, 0, 2 * M_PI);
  cairo_fill(cr);
  Rgb(cr, kPrimary, 0.05);
  cairo_arc(cr, w - 4, 52, 44, 0, 2 * M_PI);
  cairo_fill(cr);
}

SKIN_IMAGE("img/close_btn_normal.png", 16, 16) { Cross(cr, w, h, 0x8F959E); }

SKIN_IMAGE("img/close_btn_hover.png", 16, 16) {
  Rgb(cr, 0xE5E6EB);
  // A radius of w/2 (8 for 16 px) makes the disc fill the whole image behind the cross.
  cairo_arc(cr, w / 2.0, h / 2.0, w / 2.0, 0, 2 * M_PI);
  cairo_fill(cr);
  Cross(cr, w, h, kText);
}

// A speech bubble with three dots.
SKIN_IMAGE("img/feedback_icon.png", 16, 16) {
  Rgb(cr, kPrimary);
  RoundedRect(cr, 1, 2, 14, 10, 3);
  cairo_fill(cr);
  // This triangle forms the bubble's tail, hanging below the left of the body from y 11 to 15.
  cairo_move_to(cr, 4, 11);
  cairo_line_to(cr, 4, 15);
  cairo_line_to(cr, 8, 11);
  cairo_close_path(cr);
  cairo_fill(cr);
  Rgb(cr, 0xFFFFFF);
  for (int i = 0; i < 3; ++i) {
    // The dots are centred at x 5, 8 and 11 on the bubble's middle line.
    cairo_arc(cr, 5 + 3 * i, 7, 1.1, 0, 2 * M_PI);
    cairo_fill(cr);
  }
}

// Each button is a top-to-bottom gradient; the hover versions use the lighter pair.
SKIN_IMAGE("img/confirm_btn_normal.png", 112, 40) { FilledButton(cr, w, h, 0x3A76FF, kPrimary); }
SKIN_IMAGE("img/confirm_btn_hover.png", 112, 40) { FilledButton(cr, w, h, 0x6394FF, kPrimaryHover); }
SKIN_IMAGE("img/cancel_btn_normal.png", 112, 40) { OutlineButton(cr, w, h, 0xFFFFFF, kBorder); }
SKIN_IMAGE("img/cancel_btn_hover.png", 112, 40) { OutlineButton(cr, w, h, 0xF2F6FF, kPrimary); }

// The four checkbox states: plain, hovered, ticked, and ticked and hovered.
SKIN_IMAGE("img/option_normal.png", 16, 16) { Checkbox(cr, w, h, false, false); }
SKIN_IMAGE("img/option_hover.png", 16, 16) { Checkbox(cr, w, h, false, true); }
SKIN_IMAGE("img/option_selected.png", 16, 16) { Checkbox(cr, w, h, true, false); }
SKIN_IMAGE("img/option_selected_hover.png", 16, 16) { Checkbox(cr, w, h, true, true); }

// The program's icon (icon resource 101): a blue tile with an open white box
// and a spark above it.
SKIN_IMAGE("app_icon.png", 256, 256) {
  // The diagonal gradient runs from the top-left corner to the bottom-right.
  cairo_pattern_t* tile = cairo_pattern_create_linear(0, 0, w, h);
  cairo_pattern_add_color_stop_rgb(tile, 0, 0x5B / 255.0, 0x8E / 255.0, 1.0);
  cairo_pattern_add_color_stop_rgb(tile, 1, 0x1A / 255.0, 0x4B / 255.0, 0xD6 / 255.0);
  RoundedRect(cr, 8, 8, w - 16, h - 16, 56);
  cairo_set_source(cr, tile);
  cairo_fill(cr);
  cairo_pattern_destroy(tile);
  // Box body.
  Rgb(cr, 0xFFFFFF);
  RoundedRect(cr, 64, 120, 128, 84, 14);
  cairo_fill(cr);
  // Lid, slightly open.
  cairo_save(cr);
  cairo_translate(cr, 128, 104);
  // Rotating about (128,104) tilts the lid; save/restore keeps the transform from reaching later
  // shapes.
  cairo_rotate(cr, -0.16);
  RoundedRect(cr, -72, -16, 144, 28, 10);
  Rgb(cr, 0xFFFFFF, 0.92);
  cairo_fill(cr);
  cairo_restore(cr);
  // Slot on the body.
  Rgb(cr, kPrimary);
  RoundedRect(cr, 108, 146, 40, 10, 5);
  cairo_fill(cr);
  // Spark.
  Rgb(cr, 0xFFD55A);
  // Four curves meet at the point (176,68), giving tips at y 40 and 96 and at x 148 and 204.
  cairo_move_to(cr, 176, 40);
  cairo_curve_to(cr, 180, 60, 184, 64, 204, 68);
  cairo_curve_to(cr, 184, 72, 180, 76, 176, 96);
  cairo_curve_to(cr, 172, 76, 168, 72, 148, 68);
  cairo_curve_to(cr, 168, 64, 172, 60, 176, 40);
  cairo_fill(cr);
}
