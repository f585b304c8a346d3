// Skin zip reading (libarchive) and layout parsing (pugixml).
#include "platform/window/control.h"
#include "platform/window/skin.h"

#include <archive.h>
#include <archive_entry.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <pugixml.hpp>
#include <vector>

#include "platform/text.h"

namespace ui {

using detail::ControlState;
using detail::StateOf;
namespace {

// Guards only the swap and copy of the g_entries pointer. The map itself is const once published,
// so a reader holding its own shared_ptr can keep using it without the lock while SetSkinEntries
// installs a new zip.
std::mutex g_entries_mu;
// Starts as an empty map rather than null, so LoadLayout can report "no skin zip" before any zip
// has been set.
std::shared_ptr<const std::map<std::string, std::string>> g_entries =
    std::make_shared<std::map<std::string, std::string>>();

// Trims spaces at both ends, then requires from_chars to consume all of what is left. " 12 " gives
// 12, while "12px", "" and a value outside int's range all fail. from_chars takes a leading '-'
// but not a '+'.
bool ParseInt(std::string_view text, int* out) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && p == end;
}

// "a,b,c,d" with exactly `count` integers.
bool ParseInts(std::string_view text, int* out, size_t count) {
  // On failure some of out[0..count) may already be written; every caller throws in that case, so
  // the partial values are never used.
  for (size_t i = 0; i < count; ++i) {
    size_t comma = text.find(',');
    // Requires a comma after every value but the last and none after the last. With count 2, "3,4"
    // passes, "3" fails at i=0 and "3,4,5" fails at i=1. Each piece goes through ParseInt, so "3,
    // 4" is also accepted.
    if ((comma == std::string_view::npos) != (i + 1 == count)) return false;
    if (!ParseInt(text.substr(0, comma), &out[i])) return false;
    if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
  }
  return true;
}

// Accepts only the exact lowercase words, so "True" and "1" are rejected. *out is left untouched
// on failure.
bool ParseBool(std::string_view text, bool* out) {
  if (text == "true") *out = true;
  else if (text == "false") *out = false;
  else return false;
  return true;
}

// Thrown by Fail from anywhere in the recursive parse and caught in Parse. The offset is the
// node's byte offset in the XML, which Where turns into a line number.
struct ParseError {
  std::string message;
  ptrdiff_t offset;
};

// Keeps a view of the XML text, which must stay alive while the parser runs because Where reads it
// for line numbers. It also keeps the window that every control is made for.
class Parser {
 public:
  Parser(std::string_view xml, WindowImplBase* window) : xml_(xml), window_(window) {}

  // There are two error paths: a pugixml load failure reports pugixml's own offset, and a rule
  // violation throws ParseError. The throw unwinds to the catch below, and the partly built
  // control tree is freed along with the local skin.
  std::optional<ParsedSkin> Parse(std::string* error) {
    pugi::xml_document doc;
    pugi::xml_parse_result r = doc.load_buffer(xml_.data(), xml_.size(),
                                               pugi::parse_default, pugi::encoding_utf8);
    if (!r) {
      *error = Where(r.offset) + "bad XML: " + r.description();
      return std::nullopt;
    }
    try {
      ParsedSkin skin;
      pugi::xml_node win = doc.document_element();
      if (std::strcmp(win.name(), "Window") != 0) Fail(win, "the top element is not <Window>");
      ParseWindow(win, &skin.spec);
      // Text and comment nodes are skipped. Each <Font> adds to the spec, and any other element
      // becomes the root, so fonts may come before or after the root control.
      for (pugi::xml_node n : win.children()) {
        if (n.type() != pugi::node_element) continue;
        if (std::strcmp(n.name(), "Font") == 0) {
          ParseFont(n, &skin.spec);
        } else {
          if (skin.root) Fail(n, "more than one root control");
          skin.root = ParseControl(n, nullptr);
        }
      }
      if (!skin.root) Fail(win, "no root control");
      if (!KindOf<Container>::Matches(StateOf(*skin.root).kind))
        Fail(win, "the root control is not a layout");
      // Checked only after all attributes are read, because the size attribute may appear anywhere
      // on <Window>.
      if (skin.spec.width <= 0 || skin.spec.height <= 0) Fail(win, "no size");
      return skin;
    } catch (const ParseError& e) {
      *error = Where(e.offset) + e.message;
      return std::nullopt;
    }
  }

 private:
  std::string Where(ptrdiff_t offset) const {
    int line = 1;
    for (ptrdiff_t i = 0; i < offset && i < static_cast<ptrdiff_t>(xml_.size()); ++i)
      if (xml_[i] == '\n') ++line;
    return "line " + std::to_string(line) + ": ";
  }

  // Never returns, so helpers such as Colour can use their result right after a failed check
  // without a second test.
  [[noreturn]] void Fail(const pugi::xml_node& n, const std::string& what) {
    throw ParseError{what, n.offset_debug()};
  }

  [[noreturn]] void BadValue(const pugi::xml_node& n, const pugi::xml_attribute& a) {
    Fail(n, std::string("bad value \"") + a.value() + "\" of " + a.name() + " in <" + n.name() + ">");
  }

  int Int(const pugi::xml_node& n, const pugi::xml_attribute& a) {
    int v = 0;
    if (!ParseInt(a.value(), &v)) BadValue(n, a);
    return v;
  }
  void Ints(const pugi::xml_node& n, const pugi::xml_attribute& a, int* out, size_t count) {
    if (!ParseInts(a.value(), out, count)) BadValue(n, a);
  }
  bool Bool(const pugi::xml_node& n, const pugi::xml_attribute& a) {
    bool v = false;
    if (!ParseBool(a.value(), &v)) BadValue(n, a);
    return v;
  }
  // The dereference is reached only when parsing succeeded, because BadValue throws.
  Color Colour(const pugi::xml_node& n, const pugi::xml_attribute& a) {
    auto c = ParseColor(a.value());
    if (!c) BadValue(n, a);
    return *c;
  }
  Margins Four(const pugi::xml_node& n, const pugi::xml_attribute& a) {
    int v[4];
    Ints(n, a, v, 4);
    return Margins{v[0], v[1], v[2], v[3]};
  }

  // Every attribute must be one of the known names; an unknown one is an error, so a misspelt
  // attribute fails loudly instead of being ignored.
  void ParseWindow(const pugi::xml_node& n, WindowSpec* spec) {
    for (pugi::xml_attribute a : n.attributes()) {
      std::string_view k = a.name();
      int v[2];
      if (k == "size") {
        Ints(n, a, v, 2);
        spec->width = v[0];
        spec->height = v[1];
      } else if (k == "mininfo") {
        Ints(n, a, v, 2);
        spec->min_width = v[0];
        spec->min_height = v[1];
      } else if (k == "maxinfo") {
        Ints(n, a, v, 2);
        spec->max_width = v[0];
        spec->max_height = v[1];
      } else if (k == "caption") {
        spec->caption_height = Int(n, a);
      } else if (k == "roundcorner") {
        Ints(n, a, v, 2);
        spec->round_x = v[0];
        spec->round_y = v[1];
      } else if (k == "shadowsize") {
        spec->shadow_size = Int(n, a);
      } else if (k == "shadowcolor") {
        spec->shadow_color = Colour(n, a);
      } else if (k == "shadowdarkness") {
        // This is the only range check on <Window>. shadowsize, caption and the sizes are not
        // bounded here.
        spec->shadow_darkness = Int(n, a);
        if (spec->shadow_darkness < 0 || spec->shadow_darkness > 255) BadValue(n, a);
      } else if (k == "bkcolor") {
        spec->bk_color = Colour(n, a);
      } else {
        Fail(n, std::string("unknown attribute ") + a.name() + " of <Window>");
      }
    }
  }

  // An id is required and must be non-negative, the size must be positive, and ids must be unique.
  // A font with default="true" always takes default_font, so the last such font wins. While
  // default_font is still negative, a font takes it anyway.
  void ParseFont(const pugi::xml_node& n, WindowSpec* spec) {
    FontSpec font;
    int id = -1;
    bool is_default = false;
    for (pugi::xml_attribute a : n.attributes()) {
      std::string_view k = a.name();
      if (k == "id") id = Int(n, a);
      else if (k == "name") font.family = a.value();
      else if (k == "size") font.size = Int(n, a);
      else if (k == "bold") font.bold = Bool(n, a);
      else if (k == "underline") font.underline = Bool(n, a);
      else if (k == "default") is_default = Bool(n, a);
      else Fail(n, std::string("unknown attribute ") + a.name() + " of <Font>");
    }
    if (id < 0) Fail(n, "<Font> without an id");
    if (font.size <= 0) Fail(n, "<Font> without a size");
    if (spec->fonts.count(id)) Fail(n, "font id " + std::to_string(id) + " given twice");
    spec->fonts[id] = font;
    if (is_default || spec->default_font < 0) spec->default_font = id;
  }

  // Looks up the element name, makes the control, sets its parent, applies its attributes and then
  // recurses into child elements. The depth of the recursion follows the XML nesting.
  std::unique_ptr<Control> ParseControl(const pugi::xml_node& n, Control* parent) {
    static const std::map<std::string_view, ControlKind> kKinds = {
        {"Control", ControlKind::kControl},   {"VerticalLayout", ControlKind::kVerticalLayout},
        {"HorizontalLayout", ControlKind::kHorizontalLayout},
        {"Label", ControlKind::kLabel},       {"Button", ControlKind::kButton},
        {"Option", ControlKind::kOption},     {"Progress", ControlKind::kProgress},
        {"Edit", ControlKind::kEdit},
    };
    auto kind = kKinds.find(n.name());
    if (kind == kKinds.end()) Fail(n, std::string("unknown element <") + n.name() + ">");
    std::unique_ptr<Control> control = MakeControl(kind->second, window_);
    ControlState& s = StateOf(*control);
    s.parent = parent;
    // These two flags decide which attributes Attribute accepts for this control.
    const bool layout = KindOf<Container>::Matches(s.kind);
    const bool button = KindOf<Button>::Matches(s.kind);
    for (pugi::xml_attribute a : n.attributes()) {
      if (!Attribute(n, a, s, layout, button))
        Fail(n, std::string("unknown attribute ") + a.name() + " of <" + n.name() + ">");
    }
    // Checked after all attributes are read, so the order of min and max within the element does
    // not matter.
    if (s.kind == ControlKind::kProgress && s.max <= s.min) Fail(n, "<Progress> with max <= min");
    for (pugi::xml_node child : n.children()) {
      if (child.type() != pugi::node_element) continue;
      // A child under a non-layout control fails at the child's position, so the reported line is
      // the child's line.
      if (!layout) Fail(child, std::string("<") + n.name() + "> cannot hold controls");
      s.children.push_back(ParseControl(child, control.get()));
    }
    return control;
  }

  std::wstring Text(const pugi::xml_attribute& a) { return platform::Utf8ToWide(a.value()); }

  // Returns false for an unknown name and for a name the kind does not allow. For example, inset
  // on a <Label> is reported by the caller as "unknown attribute inset of <Label>".
  bool Attribute(const pugi::xml_node& n, const pugi::xml_attribute& a, ControlState& s,
                 bool layout, bool button) {
    std::string_view k = a.name();
    if (k == "name") s.name = a.value();
    else if (k == "width") s.fixed_width = Int(n, a);
    else if (k == "height") s.fixed_height = Int(n, a);
    else if (k == "minwidth") s.min_width = Int(n, a);
    else if (k == "minheight") s.min_height = Int(n, a);
    else if (k == "maxwidth") s.max_width = Int(n, a);
    else if (k == "maxheight") s.max_height = Int(n, a);
    else if (k == "padding") s.padding = Four(n, a);
    else if (k == "float") s.is_float = Bool(n, a);
    else if (k == "pos") {
      // The four numbers are stored as Rect edges (left, top, right, bottom), not as widths.
      Margins m = Four(n, a);
      s.float_pos = Rect{m.left, m.top, m.right, m.bottom};
    } else if (k == "visible") s.visible = Bool(n, a);
    else if (k == "enabled") s.enabled = Bool(n, a);
    else if (k == "bkcolor") s.bk_color = Colour(n, a);
    else if (k == "bkimage") s.bk_image = Text(a);
    else if (k == "bordercolor") s.border_color = Colour(n, a);
    else if (k == "bordersize") s.border_size = Int(n, a);
    else if (k == "borderround") s.border_round = Int(n, a);
    else if (k == "text") s.text = Text(a);
    else if (k == "font") s.font = Int(n, a);
    else if (k == "textcolor") s.text_color = Colour(n, a);
    else if (k == "disabledtextcolor") s.disabled_text_color = Colour(n, a);
    else if (k == "align") {
      std::string_view v = a.value();
      // Clears only the horizontal bits before setting them, so valign is kept. "left" is 0 and
      // needs nothing more; align="right" plus valign="bottom" gives 2|8 = 10.
      s.align &= ~kAlignHMask;
      if (v == "center") s.align |= kAlignCenter;
      else if (v == "right") s.align |= kAlignRight;
      else if (v != "left") BadValue(n, a);
    } else if (k == "valign") {
      std::string_view v = a.value();
      s.align &= ~kAlignVMask;
      if (v == "vcenter") s.align |= kAlignVCenter;
      else if (v == "bottom") s.align |= kAlignBottom;
      else if (v != "top") BadValue(n, a);
    } else if (k == "wordwrap") s.word_wrap = Bool(n, a);
    else if (k == "textpadding") s.text_padding = Four(n, a);
    else if (layout && k == "inset") s.inset = Four(n, a);
    else if (layout && k == "childpadding") s.child_padding = Int(n, a);
    else if (button && k == "normalimage") s.normal_image = Text(a);
    else if (button && k == "hotimage") s.hot_image = Text(a);
    else if (button && k == "pushedimage") s.pushed_image = Text(a);
    else if (button && k == "disabledimage") s.disabled_image = Text(a);
    else if (button && k == "hottextcolor") s.hot_text_color = Colour(n, a);
    else if (button && k == "imagedest") {
      // has_image_dest tells an explicit rectangle apart from the default, because "0,0,0,0" is
      // itself a valid value.
      Margins m = Four(n, a);
      s.image_dest = Rect{m.left, m.top, m.right, m.bottom};
      s.has_image_dest = true;
    } else if (s.kind == ControlKind::kOption && k == "selected") s.selected = Bool(n, a);
    else if (s.kind == ControlKind::kOption && k == "selectedimage") s.selected_image = Text(a);
    else if (s.kind == ControlKind::kOption && k == "selectedhotimage") s.selected_hot_image = Text(a);
    else if (s.kind == ControlKind::kProgress && k == "min") s.min = Int(n, a);
    else if (s.kind == ControlKind::kProgress && k == "max") s.max = Int(n, a);
    else if (s.kind == ControlKind::kProgress && k == "value") s.value = Int(n, a);
    else if (s.kind == ControlKind::kProgress && k == "foreimage") s.fore_image = Text(a);
    else if (s.kind == ControlKind::kProgress && k == "forecolor") s.fore_color = Colour(n, a);
    else return false;
    return true;
  }

  std::string_view xml_;
  WindowImplBase* window_;
};

}  // namespace

// Needs '#' followed by exactly eight hex digits in either case: "#FF336699" gives 0xFF336699.
// "#336699" is rejected rather than treated as opaque.
std::optional<Color> ParseColor(std::string_view text) {
  if (text.size() != 9 || text[0] != '#') return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data() + 1, text.data() + 9, v, 16);
  if (ec != std::errc() || p != text.data() + 9) return std::nullopt;
  return v;
}

// The new map is built before the lock is taken, so the lock covers only the pointer swap. The old
// map is freed when its last holder drops it.
void SetSkinEntries(std::map<std::string, std::string> entries) {
  auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(entries));
  std::lock_guard<std::mutex> lock(g_entries_mu);
  g_entries = std::move(shared);
}

std::shared_ptr<const std::map<std::string, std::string>> SkinEntries() {
  std::lock_guard<std::mutex> lock(g_entries_mu);
  return g_entries;
}

// Reads zip format only. Entries are added to *entries, which is never cleared, so entries read
// before an error stay there. Non-regular entries such as directories are skipped.
bool ReadZip(const void* data, size_t size, std::map<std::string, std::string>* entries,
             std::string* error) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  // When opening fails, ok is false, the loop is skipped and the archive is still freed below.
  bool ok = archive_read_open_memory(a, data, size) == ARCHIVE_OK;
  if (!ok) *error = archive_error_string(a) ? archive_error_string(a) : "not a zip archive";
  archive_entry* entry = nullptr;
  while (ok) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      *error = archive_error_string(a) ? archive_error_string(a) : "unreadable entry";
      ok = false;
      break;
    }
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    // Backslashes become slashes, so "img\x.png" is stored as "img/x.png". Two entries that map to
    // the same name leave the later one.
    for (char& c : name)
      if (c == '\\') c = '/';
    std::string bytes;
    char buf[16384];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    if (n < 0) {
      *error = "entry " + name + ": " + (archive_error_string(a) ? archive_error_string(a) : "unreadable");
      ok = false;
      break;
    }
    (*entries)[name] = std::move(bytes);
  }
  archive_read_free(a);
  return ok;
}

std::optional<ParsedSkin> ParseLayout(std::string_view xml, WindowImplBase* window,
                                      std::string* error) {
  return Parser(xml, window).Parse(error);
}

// Holds the entries snapshot for the whole parse, so a concurrent SetSkinEntries cannot free the
// text being parsed. The lookup is by exact key.
std::optional<ParsedSkin> LoadLayout(const std::string& layout, WindowImplBase* window,
                                     std::string* error) {
  auto entries = SkinEntries();
  auto it = entries->find(layout);
  if (it == entries->end()) {
    *error = entries->empty() ? "no skin zip" : "the skin zip holds no " + layout;
    return std::nullopt;
  }
  auto skin = ParseLayout(it->second, window, error);
  if (!skin) *error = layout + ": " + *error;
  return skin;
}

}  // namespace ui
