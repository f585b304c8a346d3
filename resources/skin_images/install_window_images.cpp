// Images of the installer window: backgrounds of the cards, the product
// logo, the app logo, the main button in its two brandings, the expand
// arrows, the minimise button, and the carousel's four pages and dots.
#include <cairo.h>

#include "skin_images.h"

namespace {

using namespace skin;

constexpr char kFont[] = "WenQuanYi Micro Hei";
constexpr unsigned kWhite = 0xFFFFFF;
constexpr unsigned kDisabled = 0xC5D3F5;

void Text(cairo_t* cr, double x, double y, double size, bool bold, unsigned color, const char* text,
          double alpha = 1.0) {
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  Rgb(cr, color, alpha);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, text);
}

// The window's ground: a light blue wash under the title and the logo,
// fading to white, with two soft rings in the upper right corner.
void WindowGround(cairo_t* cr, int w, int h) {
  WashedGround(cr, w, 300);
  Circle(cr, w - 40, 10, 150, kPrimary, 0.05);
  Circle(cr, w - 10, 70, 90, kPrimary, 0.05);
  Circle(cr, 30, 250, 60, kPrimary, 0.03);
}

void MainButton(cairo_t* cr, int w, int h, unsigned top, unsigned bottom, bool shadow) {
  if (shadow) ButtonShadow(cr, w, h - 5, 6);
  FilledButton(cr, w, h, top, bottom, 6, 3);
}

// The app branding's button: the main button with a small app tile at the
// left of its text.
void AppButton(cairo_t* cr, int w, int h, unsigned top, unsigned bottom, bool shadow) {
  MainButton(cr, w, h, top, bottom, shadow);
  RoundedRect(cr, 24, h / 2.0 - 10, 18, 18, 4);
  Rgb(cr, kWhite, 0.9);
  cairo_fill(cr);
  Circle(cr, 33, h / 2.0 - 1, 4, bottom, 1.0);
}

void Chevron(cairo_t* cr, int w, int h, bool up, unsigned color) {
  Rgb(cr, color);
  cairo_set_line_width(cr, 1.5);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  const double top = up ? h * 0.65 : h * 0.35, bottom = up ? h * 0.35 : h * 0.65;
  cairo_move_to(cr, w * 0.2, top);
  cairo_line_to(cr, w * 0.5, bottom);
  cairo_line_to(cr, w * 0.8, top);
  cairo_stroke(cr);
}

void Dot(cairo_t* cr, int w, int h, unsigned color, double alpha) {
  Circle(cr, w / 2.0, h / 2.0, w / 2.0 - 2, color, alpha);
}

// One carousel page: a rounded card in its own gradient with a drawing of
// a screen showing app tiles, a headline and a line of text.
void CarouselPage(cairo_t* cr, int w, int h, unsigned from, unsigned to, const char* headline,
                  const char* line, int variant) {
  cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, w, h);
  cairo_pattern_add_color_stop_rgb(p, 0, ((from >> 16) & 0xFF) / 255.0, ((from >> 8) & 0xFF) / 255.0,
                                   (from & 0xFF) / 255.0);
  cairo_pattern_add_color_stop_rgb(p, 1, ((to >> 16) & 0xFF) / 255.0, ((to >> 8) & 0xFF) / 255.0,
                                   (to & 0xFF) / 255.0);
  RoundedRect(cr, 0, 0, w, h, 10);
  cairo_set_source(cr, p);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
  Circle(cr, w - 60, -20, 110, kWhite, 0.08);
  Circle(cr, w - 10, h - 10, 70, kWhite, 0.06);

  Text(cr, 32, 96, 26, true, kWhite, headline);
  Text(cr, 32, 130, 14, false, kWhite, line, 0.85);

  // A monitor with a grid of app tiles.
  const double mx = 296, my = 44, mw = 150, mh = 100;
  RoundedRect(cr, mx, my, mw, mh, 8);
  Rgb(cr, kWhite, 0.95);
  cairo_fill(cr);
  RoundedRect(cr, mx + 62, my + mh, 26, 14, 2);
  Rgb(cr, kWhite, 0.7);
  cairo_fill(cr);
  RoundedRect(cr, mx + 40, my + mh + 14, 70, 6, 3);
  cairo_fill(cr);
  for (int row = 0; row < 2; ++row) {
    for (int col = 0; col < 4; ++col) {
      const double tx = mx + 14 + col * 32, ty = my + 16 + row * 38;
      RoundedRect(cr, tx, ty, 24, 24, 6);
      const double shade = ((row * 4 + col + variant) % 3) * 0.25 + 0.35;
      Rgb(cr, to, shade);
      cairo_fill(cr);
    }
  }
  // A phone leaning on the monitor.
  RoundedRect(cr, mx + mw - 18, my + 44, 40, 72, 7);
  Rgb(cr, 0x1F2329, 0.85);
  cairo_fill(cr);
  RoundedRect(cr, mx + mw - 14, my + 50, 32, 58, 4);
  Rgb(cr, from, 1.0);
  cairo_fill(cr);
  Circle(cr, mx + mw + 2, my + 79, 7, kWhite, 0.9);
}

}  // namespace

SKIN_IMAGE("img/bkg_main.png", 664, 480) { WindowGround(cr, w, h); }

SKIN_IMAGE("img/bkg_custom_install.png", 664, 580) {
  WindowGround(cr, w, h);
  // The custom card's own ground below the start card.
  cairo_rectangle(cr, 0, 480, w, h - 480);
  Rgb(cr, 0xF7F8FA);
  cairo_fill(cr);
  cairo_rectangle(cr, 24, 480, w - 48, 1);
  Rgb(cr, kBorder);
  cairo_fill(cr);
}

SKIN_IMAGE("img/main_logo.png", 320, 96) {
  ProductMark(cr, 40, 12, 72);
  Text(cr, 130, 52, 30, true, kText, "奎达星匣");
  Text(cr, 131, 80, 14, false, kTextSecondary, "在电脑上畅玩安卓应用");
}

SKIN_IMAGE("img/app_logo.png", 80, 80) {
  cairo_pattern_t* p = VerticalGradient(0, h, 0xFFB547, 0xFF7A2F);
  RoundedRect(cr, 2, 2, w - 4, h - 4, 18);
  cairo_set_source(cr, p);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
  // A game pad.
  RoundedRect(cr, 16, 28, 48, 26, 13);
  Rgb(cr, kWhite);
  cairo_fill(cr);
  Rgb(cr, 0xFF7A2F);
  cairo_rectangle(cr, 25, 39, 12, 4);
  cairo_rectangle(cr, 29, 35, 4, 12);
  cairo_fill(cr);
  Circle(cr, 50, 37, 3, 0xFF7A2F, 1);
  Circle(cr, 55, 44, 3, 0xFF7A2F, 1);
}

SKIN_IMAGE("img/main_btn_normal.png", 148, 42) { MainButton(cr, w, h, 0x3A76FF, kPrimary, true); }
SKIN_IMAGE("img/main_btn_hover.png", 148, 42) { MainButton(cr, w, h, 0x6394FF, kPrimaryHover, true); }
SKIN_IMAGE("img/main_btn_disable.png", 148, 42) { MainButton(cr, w, h, kDisabled, kDisabled, false); }
SKIN_IMAGE("img/main_app_btn_normal.png", 148, 42) { AppButton(cr, w, h, 0x3A76FF, kPrimary, true); }
SKIN_IMAGE("img/main_app_btn_hover.png", 148, 42) { AppButton(cr, w, h, 0x6394FF, kPrimaryHover, true); }
SKIN_IMAGE("img/main_app_btn_disable.png", 148, 42) { AppButton(cr, w, h, kDisabled, kDisabled, false); }

SKIN_IMAGE("img/expand_down_btn_normal.png", 12, 12) { Chevron(cr, w, h, false, kTextSecondary); }
SKIN_IMAGE("img/expand_down_btn_hover.png", 12, 12) { Chevron(cr, w, h, false, kPrimary); }
SKIN_IMAGE("img/expand_up_btn_normal.png", 12, 12) { Chevron(cr, w, h, true, kTextSecondary); }
SKIN_IMAGE("img/expand_up_btn_hover.png", 12, 12) { Chevron(cr, w, h, true, kPrimary); }

SKIN_IMAGE("img/minimum_btn_normal.png", 16, 16) {
  RoundedRect(cr, w * 0.25, h / 2.0 - 0.8, w * 0.5, 1.6, 0.8);
  Rgb(cr, 0x8F959E);
  cairo_fill(cr);
}
SKIN_IMAGE("img/minimum_btn_hover.png", 16, 16) {
  RoundedRect(cr, 0, 0, w, h, 3);
  Rgb(cr, kPrimary, 0.1);
  cairo_fill(cr);
  RoundedRect(cr, w * 0.25, h / 2.0 - 0.8, w * 0.5, 1.6, 0.8);
  Rgb(cr, kPrimary);
  cairo_fill(cr);
}

SKIN_IMAGE("img/carousel_enable_btn.png", 12, 12) { Dot(cr, w, h, kPrimary, 1.0); }
SKIN_IMAGE("img/carousel_disable_btn.png", 12, 12) { Dot(cr, w, h, 0xC9CDD4, 1.0); }

SKIN_IMAGE("img/carousel_0.png", 485, 210) {
  CarouselPage(cr, w, h, 0x4F86FF, 0x1F4CD6, "海量安卓应用", "手机游戏与应用，电脑一键安装", 0);
}
SKIN_IMAGE("img/carousel_1.png", 485, 210) {
  CarouselPage(cr, w, h, 0x8B6CFF, 0x5A3FD8, "大屏键鼠 操作更准", "专属按键映射，告别小屏误触", 1);
}
SKIN_IMAGE("img/carousel_2.png", 485, 210) {
  CarouselPage(cr, w, h, 0x25C2A0, 0x0E8F7A, "多开同步 互不打扰", "多个应用同时运行，工作娱乐两不误", 2);
}
SKIN_IMAGE("img/carousel_3.png", 485, 210) {
  CarouselPage(cr, w, h, 0xFF9A3C, 0xE8612C, "极速引擎 流畅稳定", "虚拟化加速，启动更快、运行更稳", 3);
}
