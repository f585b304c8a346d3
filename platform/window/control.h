// Controls of the window kit: the elements a skin layout is made of.
//
// A window's controls are built from its skin layout when the window is
// created and live as long as the window object; pointers to them stay valid
// until the window object is destroyed (also after the window closed, so a
// window's texts and option states can be read after its modal loop ended).
// All calls belong to the UI thread (the thread that runs the loop).
//
// Kinds and their skin elements:
//   Control           <Control>            an empty box: spacer, image, colour
//   Container         <VerticalLayout>, <HorizontalLayout>
//   Label             <Label>              text
//   Button            <Button>             text and an image per state; clicks
//   Option            <Option>             a button that is ticked or not
//   Progress          <Progress>           a bar between min and max
//   Edit              <Edit>               read-only text field
// Texts are always plain: nothing in them is markup.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/types.h"

namespace ui {

class Control;

namespace detail {

// Everything a control is, in one record the kit reads and writes.
struct ControlState {
  ControlKind kind = ControlKind::kControl;
  WindowImplBase* window = nullptr;
  Control* parent = nullptr;
  std::string name;
  std::wstring text;
  Color text_color = 0xFF000000;
  Color disabled_text_color = 0;  // 0: the text colour
  Color hot_text_color = 0;       // 0: the text colour
  Color bk_color = 0;
  Color border_color = 0;
  int border_size = 0;
  int border_round = 0;
  Margins text_padding;
  Margins padding;
  bool visible = true;
  bool enabled = true;
  std::wstring bk_image;
  int font = -1;  // skin font id; -1: the skin's default
  int align = 0;  // text alignment flags (layout.h)
  bool word_wrap = false;
  int fixed_width = 0, fixed_height = 0;
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  bool is_float = false;
  Rect float_pos;
  Rect pos;
  // Containers.
  std::vector<std::unique_ptr<Control>> children;
  Margins inset;
  int child_padding = 0;
  // Buttons and options.
  std::wstring normal_image, hot_image, pushed_image, disabled_image;
  bool has_image_dest = false;
  Rect image_dest;  // where the state images go, relative to the control
  bool hot = false;
  bool pushed = false;
  // Options.
  bool selected = false;
  std::wstring selected_image, selected_hot_image;
  // Progress bars.
  int min = 0, max = 100, value = 0;
  std::wstring fore_image;
  Color fore_color = 0;
};

ControlState& StateOf(Control& control);
const ControlState& StateOf(const Control& control);

}  // namespace detail

class Control {
 public:
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  ControlKind kind() const { return s_.kind; }
  const std::string& name() const { return s_.name; }
  Control* parent() const { return s_.parent; }
  WindowImplBase* window() const { return s_.window; }

  // Text shown by labels, buttons, options, progress bars and edits.
  const std::wstring& GetText() const { return s_.text; }
  void SetText(std::wstring_view text);
  void SetTextColor(Color color);
  Color GetTextColor() const { return s_.text_color; }
  // Space between the control's edges and its text.
  void SetTextPadding(Margins padding);

  // Outer margins: space the control keeps from its neighbours in a layout.
  void SetPadding(Margins padding);
  Margins GetPadding() const { return s_.padding; }

  // A hidden control, and everything in it, takes no space and is not drawn.
  void SetVisible(bool visible);
  bool IsVisible() const { return s_.visible; }
  // Visible and every ancestor visible.
  bool IsShown() const;
  void SetEnabled(bool enabled);
  bool IsEnabled() const { return s_.enabled; }

  // Background image (a name inside the skin zip, or an absolute Windows
  // path of a PNG or JPEG file), drawn stretched over the control.  An empty
  // name removes it; an image that cannot be read draws nothing.
  void SetBkImage(std::wstring_view image);
  const std::wstring& GetBkImage() const { return s_.bk_image; }
  void SetBkColor(Color color);

  // Where the layout put the control, in client coordinates of its window.
  const Rect& GetPos() const { return s_.pos; }

 protected:
  Control(ControlKind kind, WindowImplBase* window);
  void Invalidate();
  void InvalidateLayout();
  detail::ControlState s_;

 private:
  friend detail::ControlState& detail::StateOf(Control& control);
  friend const detail::ControlState& detail::StateOf(const Control& control);
  friend std::unique_ptr<Control> MakeControl(ControlKind kind, WindowImplBase* window);
};

// A new control of `kind` (the skin reader's factory).
std::unique_ptr<Control> MakeControl(ControlKind kind, WindowImplBase* window);

class Container : public Control {
 public:
  size_t GetCount() const;
  Control* GetItemAt(size_t index) const;

 protected:
  using Control::Control;
  friend std::unique_ptr<Control> MakeControl(ControlKind kind, WindowImplBase* window);
};

class Label : public Control {
 protected:
  using Control::Control;
  friend std::unique_ptr<Control> MakeControl(ControlKind kind, WindowImplBase* window);
};

class Button : public Label {
 public:
  // Images by state; hot is the pointer over it, pushed the button held.
  // An empty name falls back to the normal image.
  void SetNormalImage(std::wstring_view image);
  void SetHotImage(std::wstring_view image);
  void SetPushedImage(std::wstring_view image);
  void SetDisabledImage(std::wstring_view image);
  const std::wstring& GetNormalImage() const { return s_.normal_image; }

 protected:
  using Label::Label;
  friend std::unique_ptr<Control> MakeControl(ControlKind kind, WindowImplBase* window);
};

class Option : public Button {
 public:
  bool IsSelected() const { return s_.selected; }
  // Ticks or unticks the option.  Sends no click.
  void Selected(bool selected);

 protected:
  using Button::Button;
  friend std::unique_ptr<Control> MakeControl(ControlKind kind, WindowImplBase* window);
};

class Progress : public Label {
 public:
  // Clamped to [min, max].
  void SetValue(int value);
  int GetValue() const { return s_.value; }
  int GetMinValue() const { return s_.min; }
  int GetMaxValue() const { return s_.max; }

 protected:
  using Label::Label;
  friend std::unique_ptr<Control> MakeControl(ControlKind kind, WindowImplBase* window);
};

// A read-only text field.
class Edit : public Label {
 protected:
  using Label::Label;
  friend std::unique_ptr<Control> MakeControl(ControlKind kind, WindowImplBase* window);
};

// The kind a C++ control type binds to (used by FindControl<T>).
template <class T> struct KindOf;
template <> struct KindOf<Control> { static bool Matches(ControlKind) { return true; } };
template <> struct KindOf<Container> {
  static bool Matches(ControlKind k) {
    return k == ControlKind::kVerticalLayout || k == ControlKind::kHorizontalLayout;
  }
};
template <> struct KindOf<Label> {
  static bool Matches(ControlKind k) {
    return k == ControlKind::kLabel || k == ControlKind::kButton || k == ControlKind::kOption ||
           k == ControlKind::kProgress || k == ControlKind::kEdit;
  }
};
template <> struct KindOf<Button> {
  static bool Matches(ControlKind k) { return k == ControlKind::kButton || k == ControlKind::kOption; }
};
template <> struct KindOf<Option> { static bool Matches(ControlKind k) { return k == ControlKind::kOption; } };
template <> struct KindOf<Progress> { static bool Matches(ControlKind k) { return k == ControlKind::kProgress; } };
template <> struct KindOf<Edit> { static bool Matches(ControlKind k) { return k == ControlKind::kEdit; } };

}  // namespace ui
