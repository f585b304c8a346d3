// Images of the SDK window: its ground, the engine's mark shown until the
// app's own icon arrives, and the cancel and install buttons.
#include <cairo.h>

#include "skin_images.h"

namespace {

using namespace skin;

constexpr unsigned kWhite = 0xFFFFFF;
constexpr unsigned kFooter = 0xF7F8FA;
constexpr unsigned kDisabled = 0xC5D3F5;
constexpr double kFooterTop = 314;

// The install button: a filled button with a soft shadow under it.
void ConfirmButton(cairo_t* cr, int w, int h, unsigned top, unsigned bottom, bool shadow) {
  if (shadow) ButtonShadow(cr, w, h - 4, 5);
  cairo_save(cr);
  cairo_scale(cr, 1, (h - 2.0) / h);
  FilledButton(cr, w, h, top, bottom);
  cairo_restore(cr);
}

}  // namespace

// White with a light blue wash behind the app and the question, soft rings
// at the top right, and a grey footer for the actions.
SKIN_IMAGE("img/bkg_sdk_main.png", 606, 412) {
  WashedGround(cr, w, kFooterTop);
  Circle(cr, w - 50, 0, 140, kPrimary, 0.05);
  Circle(cr, w - 8, 64, 84, kPrimary, 0.05);
  Circle(cr, 20, 250, 54, kPrimary, 0.03);
  cairo_rectangle(cr, 0, kFooterTop, w, h - kFooterTop);
  Rgb(cr, kFooter);
  cairo_fill(cr);
  cairo_rectangle(cr, 0, kFooterTop, w, 1);
  Rgb(cr, kBorder);
  cairo_fill(cr);
}

// The engine's mark on a white tile, as the app's icon until it is known.
SKIN_IMAGE("img/sdk_plr.png", 104, 104) {
  RoundedRect(cr, 4, 6, w - 8, h - 8, 24);
  Rgb(cr, kPrimary, 0.12);
  cairo_fill(cr);
  ProductMark(cr, 4, 2, w - 8);
}

SKIN_IMAGE("img/sdk_cancel_btn_normal.png", 104, 40) { OutlineButton(cr, w, h, kWhite, kBorder); }
SKIN_IMAGE("img/sdk_cancel_btn_hover.png", 104, 40) { OutlineButton(cr, w, h, kSurfaceTint, kPrimary); }
SKIN_IMAGE("img/sdk_confirm_btn_normal.png", 104, 40) { ConfirmButton(cr, w, h, 0x3A76FF, kPrimary, true); }
SKIN_IMAGE("img/sdk_confirm_btn_hover.png", 104, 40) {
  ConfirmButton(cr, w, h, 0x6394FF, kPrimaryHover, true);
}
SKIN_IMAGE("img/sdk_confirm_btn_disable.png", 104, 40) { ConfirmButton(cr, w, h, kDisabled, kDisabled, false); }
