// Drawing with cairo and pango.
//
// Fonts come from the kit's own fontconfig configuration: the system's,
// plus an alias compiled in here that maps the skins' font families to
// WenQuanYi Micro Hei, then sans-serif.  Nothing is installed on the host.
// Texts are set as plain text, never as markup, and wrap by word or, where
// there are no blanks (CJK), by character.
//
// Images from outside the skin (downloaded pictures) are read without
// following a link at the last path component, only when they carry a PNG
// or JPEG signature, are at most 8 MiB and at most 4096 x 4096 pixels (the
// size is checked from the header, before any pixel is decoded), with the
// GdkPixbuf loader of their type.
#include "platform/window/control.h"
#include "platform/window/paint.h"

#include <fontconfig/fontconfig.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>

#include "platform/folder_reader.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/text.h"
#include "platform/window/layout.h"
#include "platform/window/skin.h"

namespace ui {

using detail::ControlState;
using detail::StateOf;
namespace {

// 8 << 20 is 8,388,608 bytes. It is the cap passed to ReadRegularFile.
constexpr size_t kMaxImageBytes = 8u << 20;
// Checked against the header's size in the loader's size-prepared handler.
constexpr int kMaxImageSide = 4096;

// A fontconfig document loaded from memory. Both aliases send a request for the family the skins
// name to the same preferred list, which ends in the generic sans-serif.
const char kFontAlias[] = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <alias binding="same">
    <family>微软雅黑</family>
    <prefer><family>WenQuanYi Micro Hei</family><family>sans-serif</family></prefer>
  </alias>
  <alias binding="same">
    <family>Microsoft YaHei</family>
    <prefer><family>WenQuanYi Micro Hei</family><family>sans-serif</family></prefer>
  </alias>
</fontconfig>
)";

// Built once, on first use, and never freed. It loads the system configuration and fonts, then
// adds the alias. If the alias fails, the system configuration is still used when it exists. The
// font map takes its own reference to the config, so the local one is dropped.
PangoFontMap* FontMap() {
  static PangoFontMap* map = [] {
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config || !FcConfigParseAndLoadFromMemory(
                       config, reinterpret_cast<const FcChar8*>(kFontAlias), FcTrue))
      KitLog("window kit: the font alias could not be loaded; fonts fall back to the defaults");
    PangoFontMap* m = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (config) {
      pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(m), config);
      FcConfigDestroy(config);
    }
    return m;
  }();
  return map;
}

void SetColor(cairo_t* cr, Color c) {
  // A Color is packed as 0xAARRGGBB. For example, 0x80FF0000 is red at alpha 128/255, about 0.502.
  cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                        (c & 0xFF) / 255.0, ((c >> 24) & 0xFF) / 255.0);
}

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // The radius is clamped to half the smaller side, so the arcs never overlap; a radius of 0 or
  // less gives a plain rectangle.
  r = std::min({r, w / 2, h / 2});
  if (r <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  // A new sub-path keeps this shape from joining the current point. The shadow rings rely on this
  // when they add two shapes for one even-odd fill.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// GdkPixbuf (RGB or RGBA, not premultiplied) -> cairo ARGB32 (premultiplied).
cairo_surface_t* SurfaceFromPixbuf(GdkPixbuf* pixbuf) {
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride_in = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* in = gdk_pixbuf_read_pixels(pixbuf);
  // Only 8-bit RGB or RGBA is converted; any other layout returns null.
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4)) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  // The surface is flushed before its bytes are written directly, and marked dirty afterwards, so
  // cairo sees the new pixels.
  cairo_surface_flush(s);
  unsigned char* out = cairo_image_surface_get_data(s);
  const int stride_out = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y) {
    const guchar* p = in + static_cast<size_t>(y) * stride_in;
    uint32_t* q = reinterpret_cast<uint32_t*>(out + static_cast<size_t>(y) * stride_out);
    for (int x = 0; x < w; ++x, p += channels) {
      uint32_t a = channels == 4 ? p[3] : 255;
      // Premultiplied with rounding. For example, a channel of 200 at alpha 128 gives (25600 +
      // 127) / 255 = 100.
      uint32_t r = (p[0] * a + 127) / 255, g = (p[1] * a + 127) / 255, b = (p[2] * a + 127) / 255;
      // Written as a native-endian 32-bit word, which matches cairo's ARGB32 layout on either byte
      // order.
      q[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(s);
  return s;
}

// Lives on Decode's stack. The size-prepared handler, which runs inside the loader's write and
// close calls, sets it through the signal's data pointer.
struct LoaderState {
  bool too_big = false;
};

// Decodes `bytes` with the loader of `type` ("png", "jpeg", or null: any),
// refusing images over the side limit from their header.
cairo_surface_t* Decode(const std::string& bytes, const char* type, std::string* why) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = type ? gdk_pixbuf_loader_new_with_type(type, &error) : gdk_pixbuf_loader_new();
  if (!loader) {
    if (why) *why = error ? error->message : "no image loader";
    g_clear_error(&error);
    return nullptr;
  }
  LoaderState state;
  // Sizes out of range, zero or negative set too_big and ask the loader to scale to 1 x 1, so no
  // full-size pixel buffer is allocated.
  g_signal_connect(loader, "size-prepared",
                   G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer data) {
                     if (w > kMaxImageSide || h > kMaxImageSide || w <= 0 || h <= 0) {
                       static_cast<LoaderState*>(data)->too_big = true;
                       gdk_pixbuf_loader_set_size(l, 1, 1);
                     }
                   }),
                   &state);
  bool ok = true;
  // Feeds 4096-byte chunks and stops at the first error or once too_big is set. For example, 10000
  // bytes go in as 4096, 4096 and 1808.
  for (size_t at = 0; ok && at < bytes.size() && !state.too_big;) {
    const size_t n = std::min<size_t>(4096, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n, &error);
    at += n;
  }
  // The loader is always closed. No GError is asked for when one may already be set, because a
  // GError pointer passed to GLib must be empty.
  if (!gdk_pixbuf_loader_close(loader, ok && !state.too_big ? &error : nullptr)) ok = false;
  cairo_surface_t* surface = nullptr;
  // The side-limit reason takes precedence over any decode error.
  if (state.too_big) {
    if (why) *why = "larger than 4096 x 4096 pixels";
  } else if (!ok) {
    if (why) *why = error ? error->message : "cannot be decoded";
  } else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
    surface = SurfaceFromPixbuf(pixbuf);
    if (!surface && why) *why = "unsupported pixel format";
  } else if (why) {
    *why = "no image";
  }
  g_clear_error(&error);
  g_object_unref(loader);
  return surface;
}

bool IsAbsoluteWindowsPath(const std::wstring& name) {
  // A drive letter, a colon, then either slash: "C:\a" and "c:/a" match, while "C:a" does not.
  return name.size() >= 3 && iswalpha(name[0]) && name[1] == L':' &&
         (name[2] == L'\\' || name[2] == L'/');
}

// The outside file's bytes, read as the one reader of files another account
// may control reads them (no link followed at the last component, nothing
// but a regular file, at most kMaxImageBytes); nothing when refused.
std::optional<std::string> ReadOutsideFile(const std::wstring& windows_path, std::string* why) {
  // `why` must be given, because every refusal writes it. The read happens while as_user is alive.
  platform::ProfileScope as_user(windows_path);
  if (!as_user.ok()) {
    *why = "the desktop user's files cannot be read with the user's rights";
    return std::nullopt;
  }
  auto host = platform::ToHostPath(windows_path);
  if (!host) {
    *why = "not a path of a known drive";
    return std::nullopt;
  }
  platform::FileRefusal refusal;
  std::optional<std::string> bytes = platform::ReadRegularFile(*host, kMaxImageBytes, &refusal);
  // The refusal kind chooses the reason; any other failure reports errno. On success `why` is
  // untouched.
  if (refusal.kind == platform::FileRefusal::Kind::kNotAFile) {
    *why = "not a regular file";
  } else if (refusal.kind == platform::FileRefusal::Kind::kTooLarge) {
    *why = "larger than 8 MiB";
  } else if (!bytes) {
    *why = std::string("cannot be read: ") + std::strerror(errno);
  }
  return bytes;
}

// Anything shorter than a signature, or different from both, yields null. The type found is then
// forced on the loader, so a PNG-signed file is decoded only by the PNG loader.
const char* SignatureType(const std::string& bytes) {
  static const unsigned char kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPng, 8) == 0) return "png";
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF)
    return "jpeg";
  return nullptr;
}

// Skin images keep size -1 and mtime 0 and are never checked again. Failed loads are cached too,
// with a null surface, so a missing image is logged once.
struct CacheEntry {
  cairo_surface_t* surface = nullptr;
  int64_t mtime_ns = 0;
  int64_t size = -1;
};

// Keyed by the exact name, so "C:\a.png" and "c:/a.png" are separate entries.
std::map<std::wstring, CacheEntry>& Cache() {
  static std::map<std::wstring, CacheEntry> cache;
  return cache;
}

// Stretches the whole image over `r`. The nearest filter is used at 1:1 and a smoothing filter
// otherwise; PAD repeats the edge pixels so scaled borders do not fade. The reference returned by
// LoadImage is released at the end.
void DrawImage(cairo_t* cr, const std::wstring& name, const Rect& r) {
  if (name.empty() || r.width() <= 0 || r.height() <= 0) return;
  cairo_surface_t* image = LoadImage(name);
  if (!image) return;
  const int iw = cairo_image_surface_get_width(image), ih = cairo_image_surface_get_height(image);
  cairo_save(cr);
  cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
  cairo_clip(cr);
  cairo_translate(cr, r.left, r.top);
  cairo_scale(cr, static_cast<double>(r.width()) / iw, static_cast<double>(r.height()) / ih);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr),
                           iw == r.width() && ih == r.height() ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(image);
}

void DrawText(cairo_t* cr, PangoContext* pango, const WindowSpec& spec, const ControlState& s) {
  if (s.text.empty()) return;
  const Rect r{s.pos.left + s.text_padding.left, s.pos.top + s.text_padding.top,
               s.pos.right - s.text_padding.right, s.pos.bottom - s.text_padding.bottom};
  if (r.width() <= 0 || r.height() <= 0) return;
  FontSpec font;
  // Uses the control's font index when it is 0 or more, otherwise the window default. An index not
  // in the map leaves a default FontSpec, and an empty family falls back to the skins' family.
  auto f = spec.fonts.find(s.font >= 0 ? s.font : spec.default_font);
  if (f != spec.fonts.end()) font = f->second;
  if (font.family.empty()) font.family = "微软雅黑";

  PangoLayout* layout = pango_layout_new(pango);
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, font.family.c_str());
  // An absolute size, so font.size is in device pixels rather than points.
  pango_font_description_set_absolute_size(desc, font.size * PANGO_SCALE);
  pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  if (font.underline) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  const std::string text = platform::WideToUtf8(s.text);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  // The width of the text rectangle sets where text wraps or is cut.
  pango_layout_set_width(layout, r.width() * PANGO_SCALE);
  if (s.word_wrap) {
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  } else {
    // A text that does not fit is cut: an edit's at its start, so that
    // the end of a long path stays in view; any other's at its end.
    pango_layout_set_ellipsize(layout, s.kind == ControlKind::kEdit ? PANGO_ELLIPSIZE_START : PANGO_ELLIPSIZE_END);
    pango_layout_set_single_paragraph_mode(layout, TRUE);
  }
  switch (s.align & kAlignHMask) {
    case kAlignCenter: pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER); break;
    case kAlignRight: pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT); break;
    default: pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT); break;
  }
  int tw = 0, th = 0;
  pango_layout_get_pixel_size(layout, &tw, &th);
  int y = r.top;
  // Example: in a rectangle 30 high with text 17 high, a centred text starts 6 pixels below the
  // top. Text taller than the rectangle is cut by the clip below.
  if ((s.align & kAlignVMask) == kAlignVCenter) y = r.top + (r.height() - th) / 2;
  else if ((s.align & kAlignVMask) == kAlignBottom) y = r.bottom - th;
  Color color = s.text_color;
  // A zero colour means unset. The disabled colour takes precedence over the hot colour, and both
  // fall back to text_color.
  if (!s.enabled && s.disabled_text_color) color = s.disabled_text_color;
  else if (s.hot && s.hot_text_color) color = s.hot_text_color;
  cairo_save(cr);
  cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
  cairo_clip(cr);
  SetColor(cr, color);
  cairo_move_to(cr, r.left, y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

// Each state falls back along a chain. A pushed button without pushed_image uses hot_image, then
// normal_image. A selected option ignores enabled and pushed.
const std::wstring& StateImage(const ControlState& s) {
  auto pick = [](const std::wstring& first, const std::wstring& fallback) -> const std::wstring& {
    return first.empty() ? fallback : first;
  };
  if (s.kind == ControlKind::kOption && s.selected) {
    const std::wstring& sel = pick(s.selected_image, s.normal_image);
    return s.hot ? pick(s.selected_hot_image, sel) : sel;
  }
  if (!s.enabled) return pick(s.disabled_image, s.normal_image);
  if (s.pushed) return pick(s.pushed_image, pick(s.hot_image, s.normal_image));
  if (s.hot) return pick(s.hot_image, s.normal_image);
  return s.normal_image;
}

// Paints in order: background colour, background image, the button's state image, the progress
// fill, border, text, then children. Each layer is clipped to the control's rectangle, and the
// nested saves keep children inside their parent.
void PaintControl(cairo_t* cr, PangoContext* pango, const WindowSpec& spec, Control& control) {
  ControlState& s = StateOf(control);
  if (!s.visible || s.pos.width() <= 0 || s.pos.height() <= 0) return;
  const Rect& r = s.pos;
  cairo_save(cr);
  cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
  cairo_clip(cr);
  // An alpha byte of zero means no fill is drawn.
  if (s.bk_color >> 24) {
    SetColor(cr, s.bk_color);
    RoundedRect(cr, r.left, r.top, r.width(), r.height(), s.border_round);
    cairo_fill(cr);
  }
  DrawImage(cr, s.bk_image, r);
  if (KindOf<Button>::Matches(s.kind)) {
    Rect dest = r;
    if (s.has_image_dest)
      dest = Rect{r.left + s.image_dest.left, r.top + s.image_dest.top, r.left + s.image_dest.right,
                  r.top + s.image_dest.bottom};
    DrawImage(cr, StateImage(s), dest);
  }
  if (s.kind == ControlKind::kProgress && s.max > s.min) {
    // Example: min 0, max 200 and value 50 on a 120-wide bar give a fraction of 0.25 and a width
    // of 30.
    const double frac = static_cast<double>(s.value - s.min) / (s.max - s.min);
    const int w = static_cast<int>(std::lround(r.width() * frac));
    if (w > 0) {
      cairo_save(cr);
      cairo_rectangle(cr, r.left, r.top, w, r.height());
      cairo_clip(cr);
      if (s.fore_color >> 24) {
        SetColor(cr, s.fore_color);
        // When the filled part is narrower than two radii, the full-width rounded shape is drawn
        // and clipped to `w`, so the left end keeps its full rounding. For example, radius 5 and a
        // fill of 6 pixels out of 120 draw the 120-wide shape clipped to 6.
        RoundedRect(cr, r.left, r.top, r.width() * frac >= 2 * s.border_round ? w : r.width(), r.height(),
                    s.border_round);
        cairo_fill(cr);
      }
      DrawImage(cr, s.fore_image, r);
      cairo_restore(cr);
    }
  }
  if (s.border_size > 0 && (s.border_color >> 24)) {
    SetColor(cr, s.border_color);
    cairo_set_line_width(cr, s.border_size);
    // A stroke is centred on its path, so insetting by half the line width keeps the whole border
    // inside the rectangle.
    const double half = s.border_size / 2.0;
    RoundedRect(cr, r.left + half, r.top + half, r.width() - s.border_size,
                r.height() - s.border_size, s.border_round);
    cairo_stroke(cr);
  }
  DrawText(cr, pango, spec, s);
  for (auto& child : s.children) PaintControl(cr, pango, spec, *child);
  cairo_restore(cr);
}

}  // namespace

// Built once and never freed. Grey antialiasing with slight hinting, and unhinted metrics, so text
// widths are not rounded to whole pixels.
const cairo_font_options_t* KitFontOptions() {
  static cairo_font_options_t* options = [] {
    cairo_font_options_t* o = cairo_font_options_create();
    cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_subpixel_order(o, CAIRO_SUBPIXEL_ORDER_DEFAULT);
    return o;
  }();
  return options;
}

// Reads the file, checks its signature, then decodes with that type forced. The caller owns the
// returned surface, and `why` must be given.
cairo_surface_t* LoadOutsideImage(const std::wstring& windows_path, std::string* why) {
  auto bytes = ReadOutsideFile(windows_path, why);
  if (!bytes) return nullptr;
  const char* type = SignatureType(*bytes);
  if (!type) {
    *why = "neither a PNG nor a JPEG file";
    return nullptr;
  }
  return Decode(*bytes, type, why);
}

// Returns a new reference the caller must destroy, while the cache keeps its own. An outside path
// is checked with lstat on every call and served from the cache only while its size and nanosecond
// mtime match. Skin names are served from the cache with no check.
cairo_surface_t* LoadImage(const std::wstring& name) {
  auto& cache = Cache();
  const bool outside = IsAbsoluteWindowsPath(name);
  struct stat st {};
  if (outside) {
    platform::ProfileScope as_user(name);
    auto host = as_user.ok() ? platform::ToHostPath(name) : std::nullopt;
    // If the stat fails, null is returned and the cache is left as it is.
    if (!host || lstat(host->c_str(), &st) != 0) return nullptr;
  }
  auto it = cache.find(name);
  if (it != cache.end()) {
    const CacheEntry& e = it->second;
    if (!outside || (e.size == st.st_size &&
                     e.mtime_ns == st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec))
      return e.surface ? cairo_surface_reference(e.surface) : nullptr;
    // A stale entry's surface is released before the image is loaded again.
    if (e.surface) cairo_surface_destroy(e.surface);
    cache.erase(it);
  }
  CacheEntry entry;
  std::string why;
  if (outside) {
    entry.surface = LoadOutsideImage(name, &why);
    entry.size = st.st_size;
    entry.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  } else {
    std::string key = platform::WideToUtf8(name);
    // Skin keys use forward slashes, so "img\x.png" is looked up as "img/x.png".
    std::replace(key.begin(), key.end(), '\\', '/');
    auto entries = SkinEntries();
    auto e = entries->find(key);
    if (e == entries->end()) why = "not in the skin zip";
    else if (!(entry.surface = Decode(e->second, nullptr, &why))) why = "cannot be decoded: " + why;
  }
  if (!entry.surface) KitLog("window kit: image " + platform::WideToUtf8(name) + " not drawn: " + why);
  cache[name] = entry;
  return entry.surface ? cairo_surface_reference(entry.surface) : nullptr;
}

void PaintWindow(WindowState& w) {
  if (!w.root) return;
  const bool composited = w.native && w.native->Composited();
  const int margin = ShadowMargin(w);
  // The surface adds the shadow margin on each side. For example, a 400 x 300 client area with a
  // margin of 10 gives a 420 x 320 surface.
  const int sw = w.client_width + 2 * margin, sh = w.client_height + 2 * margin;
  if (w.layout_dirty) {
    LayoutTree(*w.root, w.client_width, w.client_height);
    w.layout_dirty = false;
  }
  // The surface is recreated, and the native window resized, only when the size or the margin
  // changes.
  if (!w.surface || cairo_image_surface_get_width(w.surface) != sw ||
      cairo_image_surface_get_height(w.surface) != sh || w.margin != margin) {
    if (w.surface) cairo_surface_destroy(w.surface);
    w.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, sw, sh);
    w.margin = margin;
    if (w.native) w.native->Resize(sw, sh);
  }
  cairo_t* cr = cairo_create(w.surface);
  // CLEAR makes the whole surface transparent, including the margin, before normal OVER drawing
  // resumes.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  // Rounded corners are used only when composited; otherwise the client area is square.
  const double radius = composited ? w.spec.round_x : 0;
  if (margin > 0) {
    // A soft edge: rings fading outwards.
    const Color c = w.spec.shadow_color;
    const double alpha = ((c >> 24) & 0xFF) / 255.0 * w.spec.shadow_darkness / 255.0;
    // Ring k fills the band between the client shape grown by k and by k - 1, using the even-odd
    // rule. Alpha rises inwards: with a margin of 4, the outer ring gets a quarter and the
    // innermost ring the full value.
    for (int k = margin; k >= 1; --k) {
      cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                            (c & 0xFF) / 255.0, alpha * (margin - k + 1) / margin);
      RoundedRect(cr, margin - k, margin - k, w.client_width + 2 * k, w.client_height + 2 * k,
                  radius + k);
      RoundedRect(cr, margin - k + 1, margin - k + 1, w.client_width + 2 * k - 2,
                  w.client_height + 2 * k - 2, radius + k - 1);
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
      cairo_fill(cr);
    }
    // The winding rule is restored so that later fills are not even-odd.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  }
  cairo_translate(cr, margin, margin);
  RoundedRect(cr, 0, 0, w.client_width, w.client_height, radius);
  cairo_clip(cr);
  // The alpha is forced to opaque, so the window background is always solid.
  SetColor(cr, w.spec.bk_color | 0xFF000000);
  cairo_paint(cr);

  // A fresh Pango context is made each paint from the shared font map and tied to this cairo
  // context's transform.
  PangoContext* pango = pango_font_map_create_context(FontMap());
  pango_cairo_context_set_font_options(pango, KitFontOptions());
  pango_cairo_update_context(cr, pango);
  PaintControl(cr, pango, w.spec, *w.root);
  g_object_unref(pango);
  cairo_destroy(cr);
  cairo_surface_flush(w.surface);
  // The dirty flag is cleared before Present, once the surface holds the finished frame.
  w.paint_dirty = false;
  if (w.native) w.native->Present();
}

}  // namespace ui
