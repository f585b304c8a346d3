/*
 * Reads the default X screen's size and pixel density on a detached worker thread while the caller
 * waits with a bound. Both share a Query through a shared pointer, so whichever finishes last
 * frees it; the worker fills it under its mutex and signals.
 */
#include "platform/screen.h"

#include <xcb/xcb.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
namespace {

constexpr double kMmPerInch = 25.4;
constexpr double kDefaultDpi = 96.0;

struct Query {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool ok = false;
  ScreenMetrics metrics;
};

double Dpi(uint16_t pixels, uint16_t millimetres) {
  // An unknown physical size reads as the default; 1920 pixels over 508 mm gives 1920 × 25.4 / 508
  // = 96.
  if (pixels == 0 || millimetres == 0) return kDefaultDpi;
  return pixels * kMmPerInch / millimetres;
}

// Connects, reads the default screen from the set-up answer, disconnects.
bool ReadScreen(ScreenMetrics* out) {
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
  bool ok = false;
  if (connection != nullptr && xcb_connection_has_error(connection) == 0) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // Steps to the screen xcb_connect named; with fewer roots than that, rem reaches 0 and the
    // read fails.
    for (int i = 0; it.rem > 0 && i < screen_number; ++i) xcb_screen_next(&it);
    if (it.rem > 0 && it.data != nullptr) {
      const xcb_screen_t* screen = it.data;
      out->width_px = screen->width_in_pixels;
      out->height_px = screen->height_in_pixels;
      out->dpi_x = Dpi(screen->width_in_pixels, screen->width_in_millimeters);
      out->dpi_y = Dpi(screen->height_in_pixels, screen->height_in_millimeters);
      ok = out->width_px != 0 && out->height_px != 0;
    }
  }
  if (connection != nullptr) xcb_disconnect(connection);
  return ok;
}

}  // namespace

bool GetScreenMetrics(ScreenMetrics* out) {
  auto query = std::make_shared<Query>();
  try {
    std::thread([query] {
      ScreenMetrics metrics;
      const bool ok = ReadScreen(&metrics);
      std::lock_guard<std::mutex> lock(query->mutex);
      query->ok = ok;
      query->metrics = metrics;
      query->done = true;
      query->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock<std::mutex> lock(query->mutex);
  // The predicate covers a worker that finished before the wait and spurious wake-ups; on time-out
  // the worker keeps running and later writes into the Query it still shares.
  if (!query->done_cv.wait_for(lock, kScreenQueryTimeout, [&] { return query->done; })) return false;
  if (!query->ok) return false;
  *out = query->metrics;
  return true;
}

}  // namespace platform
