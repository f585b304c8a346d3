// The skin zip and its layouts.
//
// Layout format (one XML file per window, at the zip's top):
//   <Window size="W,H" mininfo="W,H" maxinfo="W,H" caption="H"
//           roundcorner="X,Y" shadowsize="N" shadowcolor="#AARRGGBB" shadowdarkness="0-255"
//           bkcolor="#AARRGGBB">
//     <Font id="0" name="..." size="14" bold="true" underline="false" default="true"/>
//     <VerticalLayout ...> ... </VerticalLayout>      (exactly one root control)
//   </Window>
// Elements below the root: Control, VerticalLayout, HorizontalLayout, Label,
// Button, Option, Progress, Edit.  Attributes (all optional):
//   every control: name width height minwidth minheight maxwidth maxheight
//     padding="l,t,r,b" (outer margins) float="true" pos="l,t,r,b" (relative
//     to the parent, float only) visible enabled bkcolor bkimage bordercolor
//     bordersize borderround text font textcolor disabledtextcolor
//     align="left|center|right" valign="top|vcenter|bottom" wordwrap
//     textpadding="l,t,r,b"
//   layouts: inset="l,t,r,b" childpadding
//   buttons and options: normalimage hotimage pushedimage disabledimage
//     hottextcolor imagedest="l,t,r,b" (where state images go; default the
//     whole control)
//   options: selected selectedimage selectedhotimage
//   progress bars: min max value foreimage forecolor
// Colours are "#AARRGGBB"; images name a zip entry ("img/x.png") or an
// absolute Windows path.  Anything else is an error.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window/internal.h"

namespace ui {

enum TextAlign {
  kAlignLeft = 0,
  kAlignCenter = 1,
  kAlignRight = 2,
  kAlignHMask = 3,
  kAlignTop = 0,
  kAlignVCenter = 4,
  kAlignBottom = 8,
  kAlignVMask = 12,
};

// The entries of the current skin zip (name -> bytes); empty without one.
// Thread-safe.
void SetSkinEntries(std::map<std::string, std::string> entries);
std::shared_ptr<const std::map<std::string, std::string>> SkinEntries();
// Reads a zip archive's regular entries; false with `error` when it is
// not one.
bool ReadZip(const void* data, size_t size, std::map<std::string, std::string>* entries,
             std::string* error);

struct ParsedSkin {
  WindowSpec spec;
  std::unique_ptr<Control> root;
};
// Parses the layout text.  On failure: nothing, and `error` says what and
// where ("line 12: unknown element <Lable>").
std::optional<ParsedSkin> ParseLayout(std::string_view xml, WindowImplBase* window,
                                      std::string* error);
// Loads `layout` from the skin zip and parses it.
std::optional<ParsedSkin> LoadLayout(const std::string& layout, WindowImplBase* window,
                                     std::string* error);

// Parses "#AARRGGBB".
std::optional<Color> ParseColor(std::string_view text);

}  // namespace ui
