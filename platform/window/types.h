// Basic types of the window kit: colours, rectangles, margins, control
// kinds, window handles and notifications.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <typeindex>

namespace ui {

class Control;
class WindowImplBase;

// 0xAARRGGBB, as skins write it ("#AARRGGBB").
using Color = uint32_t;

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const Rect& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
};

// Four widths: left, top, right, bottom.
struct Margins {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Margins& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
};

enum class ControlKind {
  kControl,
  kVerticalLayout,
  kHorizontalLayout,
  kLabel,
  kButton,
  kOption,
  kProgress,
  kEdit,
};
// The skin element name of a kind ("Button").
const char* KindName(ControlKind kind);

// A window as other code refers to it (a parent, an owner); null: none.
using WindowHandle = WindowImplBase*;

// The notification types the kit itself sends.
inline constexpr char kNotifyClick[] = "click";
inline constexpr char kNotifyTimer[] = "timer";  // wparam: the timer id

struct Notification {
  std::string type;
  Control* sender = nullptr;
  uint64_t wparam = 0;
  uint64_t lparam = 0;

  // The posted payload when it is of type T, else null.  The kit owns it and
  // frees it after the handler returned.
  template <class T>
  T* Payload() const {
    return payload && payload_type == std::type_index(typeid(T)) ? static_cast<T*>(payload.get())
                                                                   : nullptr;
  }

  std::shared_ptr<void> payload;
  std::type_index payload_type = std::type_index(typeid(void));
};

}  // namespace ui
