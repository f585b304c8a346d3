/*
 * Implements the control types. A factory turns each skin kind into its C++ class, and the setters
 * write the control's shared ControlState record and then ask the owning window to repaint.
 * Padding and visibility change how space is shared, so they also ask for a new layout; the other
 * setters ask only for a repaint. Several setters return early when the value is unchanged, so no
 * repaint is queued.
 */
#include "platform/window/control.h"

#include "platform/window/internal.h"

namespace ui {

namespace detail {
// Friend accessors that let kit code read and write the protected record directly, without going
// through the setters.
ControlState& StateOf(Control& control) { return control.s_; }
const ControlState& StateOf(const Control& control) { return control.s_; }
}  // namespace detail

const char* KindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::kControl: return "Control";
    case ControlKind::kVerticalLayout: return "VerticalLayout";
    case ControlKind::kHorizontalLayout: return "HorizontalLayout";
    case ControlKind::kLabel: return "Label";
    case ControlKind::kButton: return "Button";
    case ControlKind::kOption: return "Option";
    case ControlKind::kProgress: return "Progress";
    case ControlKind::kEdit: return "Edit";
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to
  // ControlKind; it falls back to the base name.
  return "Control";
}

std::unique_ptr<Control> MakeControl(ControlKind kind, WindowImplBase* window) {
  switch (kind) {
    case ControlKind::kControl: return std::unique_ptr<Control>(new Control(kind, window));
    case ControlKind::kVerticalLayout:
    // Both layout kinds share one class; the kind stored in the state tells them apart, and
    // KindOf<Container> matches on either.
    case ControlKind::kHorizontalLayout: return std::unique_ptr<Control>(new Container(kind, window));
    case ControlKind::kLabel: return std::unique_ptr<Control>(new Label(kind, window));
    case ControlKind::kButton: return std::unique_ptr<Control>(new Button(kind, window));
    case ControlKind::kOption: return std::unique_ptr<Control>(new Option(kind, window));
    case ControlKind::kProgress: return std::unique_ptr<Control>(new Progress(kind, window));
    case ControlKind::kEdit: return std::unique_ptr<Control>(new Edit(kind, window));
  }
  // Null for an unlisted kind, so callers must check the result.
  return nullptr;
}

Control::Control(ControlKind kind, WindowImplBase* window) {
  s_.kind = kind;
  s_.window = window;
}
Control::~Control() = default;

void Control::Invalidate() { RequestPaint(s_.window, false); }
void Control::InvalidateLayout() { RequestPaint(s_.window, true); }

bool Control::IsShown() const {
  // Walks up the parent chain, and any hidden ancestor makes the whole chain hidden: a visible
  // label inside a hidden layout returns false.
  for (const Control* c = this; c; c = c->s_.parent)
    if (!c->s_.visible) return false;
  return true;
}

void Control::SetText(std::wstring_view text) {
  if (s_.text == text) return;
  s_.text = std::wstring(text);
  Invalidate();
}

void Control::SetTextColor(Color color) {
  s_.text_color = color;
  Invalidate();
}

void Control::SetTextPadding(Margins padding) {
  s_.text_padding = padding;
  Invalidate();
}

void Control::SetPadding(Margins padding) {
  if (s_.padding == padding) return;
  s_.padding = padding;
  InvalidateLayout();
}

void Control::SetVisible(bool visible) {
  if (s_.visible == visible) return;
  s_.visible = visible;
  // A hidden control takes no space, so its neighbours must be laid out again, not just repainted.
  InvalidateLayout();
}

void Control::SetEnabled(bool enabled) {
  if (s_.enabled == enabled) return;
  s_.enabled = enabled;
  Invalidate();
}

void Control::SetBkImage(std::wstring_view image) {
  s_.bk_image = std::wstring(image);
  Invalidate();
}

void Control::SetBkColor(Color color) {
  s_.bk_color = color;
  Invalidate();
}

size_t Container::GetCount() const { return s_.children.size(); }

Control* Container::GetItemAt(size_t index) const {
  // An index past the end yields null instead of failing.
  return index < s_.children.size() ? s_.children[index].get() : nullptr;
}

void Button::SetNormalImage(std::wstring_view image) {
  s_.normal_image = std::wstring(image);
  Invalidate();
}
void Button::SetHotImage(std::wstring_view image) {
  s_.hot_image = std::wstring(image);
  Invalidate();
}
void Button::SetPushedImage(std::wstring_view image) {
  s_.pushed_image = std::wstring(image);
  Invalidate();
}
void Button::SetDisabledImage(std::wstring_view image) {
  s_.disabled_image = std::wstring(image);
  Invalidate();
}

void Option::Selected(bool selected) {
  if (s_.selected == selected) return;
  s_.selected = selected;
  Invalidate();
}

void Progress::SetValue(int value) {
  // Clamps before comparing: with min 0 and max 100, SetValue(150) stores 100, and a second
  // SetValue(150) finds 100 already stored and queues no repaint.
  if (value < s_.min) value = s_.min;
  if (value > s_.max) value = s_.max;
  if (s_.value == value) return;
  s_.value = value;
  Invalidate();
}

}  // namespace ui
