// Layout: places every control of a window.
//
// A vertical layout stacks its shown, non-floating children top to bottom
// inside its inset, `childpadding` apart; a horizontal layout left to right.
// Along the stacking axis a child with a fixed size gets it; the others share
// what is left equally (within their min and max).  Across it a child gets
// its fixed size or the whole inner width/height, from the start edge.  Each
// child's outer margins (padding) are kept around it.  A floating child is
// placed at `pos`, relative to its parent, and takes no space.  A hidden
// child takes no space at all.
#include "platform/window/control.h"
#include "platform/window/layout.h"

#include <algorithm>

namespace ui {

using detail::ControlState;
using detail::StateOf;
namespace {

int Clamp(int v, int lo, int hi) {
  if (hi > 0 && v > hi) v = hi;
  if (v < lo) v = lo;
  return v;
}

void Place(Control& control, const Rect& rect);

void PlaceFloat(Control& child, const Rect& parent) {
  ControlState& s = StateOf(child);
  Rect r{parent.left + s.float_pos.left, parent.top + s.float_pos.top,
         parent.left + s.float_pos.right, parent.top + s.float_pos.bottom};
  if (s.fixed_width > 0) r.right = r.left + s.fixed_width;
  if (s.fixed_height > 0) r.bottom = r.top + s.fixed_height;
  Place(child, r);
}

void PlaceStack(ControlState& s, const Rect& rect, bool vertical) {
  const Rect inner{rect.left + s.inset.left, rect.top + s.inset.top, rect.right - s.inset.right,
                   rect.bottom - s.inset.bottom};
  std::vector<Control*> flow;
  for (auto& child : s.children) {
    ControlState& c = StateOf(*child);
    if (!c.visible) continue;
    if (c.is_float) PlaceFloat(*child, rect);
    else flow.push_back(child.get());
  }
  if (flow.empty()) return;
  const int along_total = vertical ? inner.height() : inner.width();
  int fixed_sum = 0;
  int autos = 0;
  for (Control* child : flow) {
    const ControlState& c = StateOf(*child);
    const int fixed = vertical ? c.fixed_height : c.fixed_width;
    const int margins = vertical ? c.padding.top + c.padding.bottom : c.padding.left + c.padding.right;
    fixed_sum += margins + (fixed > 0 ? fixed : 0);
    if (fixed <= 0) ++autos;
  }
  fixed_sum += s.child_padding * static_cast<int>(flow.size() - 1);
  const int share = autos ? std::max(0, (along_total - fixed_sum) / autos) : 0;

  int at = vertical ? inner.top : inner.left;
  for (Control* child : flow) {
    const ControlState& c = StateOf(*child);
    int along = vertical ? c.fixed_height : c.fixed_width;
    if (along <= 0)
      along = vertical ? Clamp(share, c.min_height, c.max_height) : Clamp(share, c.min_width, c.max_width);
    int across = vertical ? c.fixed_width : c.fixed_height;
    const int across_room = vertical ? inner.width() - c.padding.left - c.padding.right
                                     : inner.height() - c.padding.top - c.padding.bottom;
    if (across <= 0)
      across = vertical ? Clamp(across_room, c.min_width, c.max_width)
                        : Clamp(across_room, c.min_height, c.max_height);
    Rect r;
    if (vertical) {
      at += c.padding.top;
      r = Rect{inner.left + c.padding.left, at, inner.left + c.padding.left + across, at + along};
      at += along + c.padding.bottom + s.child_padding;
    } else {
      at += c.padding.left;
      r = Rect{at, inner.top + c.padding.top, at + along, inner.top + c.padding.top + across};
      at += along + c.padding.right + s.child_padding;
    }
    Place(*child, r);
  }
}

void Place(Control& control, const Rect& rect) {
  ControlState& s = StateOf(control);
  s.pos = rect;
  if (s.kind == ControlKind::kVerticalLayout) PlaceStack(s, rect, true);
  else if (s.kind == ControlKind::kHorizontalLayout) PlaceStack(s, rect, false);
}

}  // namespace

void LayoutTree(Control& root, int width, int height) { Place(root, Rect{0, 0, width, height}); }

Control* HitTest(Control& control, int x, int y) {
  ControlState& s = StateOf(control);
  if (!s.visible || !s.pos.Contains(x, y)) return nullptr;
  for (auto it = s.children.rbegin(); it != s.children.rend(); ++it)
    if (Control* hit = HitTest(**it, x, y)) return hit;
  return &control;
}

void ForEachControl(Control& root, const std::function<void(Control&, int depth)>& fn, int depth) {
  fn(root, depth);
  for (auto& child : StateOf(root).children) ForEachControl(*child, fn, depth + 1);
}

}  // namespace ui
