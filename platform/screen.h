// The primary screen as the GDI device capabilities and system metrics show
// it: its size in pixels and its logical pixels per inch.
//
// The screen is the one of the X display named by the environment (DISPLAY,
// with XAUTHORITY for its cookie), read over a short connection of our own
// that only reads the server's set-up answer: nothing here starts the window
// kit or a toolkit.  The connection is made on a worker thread and waited
// for at most kScreenQueryTimeout, so a display that accepts and never
// answers cannot hold the caller; such a worker ends with its connection.
//
// Thread-safe; nothing here logs.
#pragma once
#include <chrono>
#include <cstdint>

namespace platform {

struct ScreenMetrics {
  uint32_t width_px = 0;   // SM_CXSCREEN
  uint32_t height_px = 0;  // SM_CYSCREEN
  double dpi_x = 0;        // LOGPIXELSX
  double dpi_y = 0;        // LOGPIXELSY
};

constexpr std::chrono::milliseconds kScreenQueryTimeout{2000};

// The default screen of the display; false when no display is reachable
// (no DISPLAY, refused, no answer within the bound).  A screen whose
// physical size the server does not know reads 96 pixels per inch both ways,
// as Windows reports for an ordinary screen.
bool GetScreenMetrics(ScreenMetrics* out);

}  // namespace platform
