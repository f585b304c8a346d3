// A private X server for tests that need real windows: Xvfb on a display
// number of its own (-displayfd), optionally with a window manager
// (openbox) or a compositor (xcompmgr) running on it; and the image checks
// those tests make (crop, PNG in and out, pixel comparison).  What the
// screen shows is read as a screen capture reads it.
//
//   testing_support::XServer x(scratch() + "/x", testing_support::XDesktop::kCompositor);
//   ASSERT_TRUE(x.ok()) << x.failure();
//   ... start a program with DISPLAY=x.display() ...
//   auto shot = x.Grab(rect);            // what the screen shows there
//   shot->WritePng(out_dir + "/card.png");
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace testing_support {

// Pixels as 0xRRGGBB, row by row.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;

  static std::optional<Image> ReadPng(const std::string& path);
  bool WritePng(const std::string& path) const;
  // The part at (left, top) of that size (it must lie inside).
  Image Crop(int left, int top, int width, int height) const;
  // Number of distinct colours, up to `enough` (a blank image has 1).
  size_t Colours(size_t enough = 16) const;
};

// The share of pixels (0..1) whose red, green or blue differ by more than
// `tolerance`; 1 when the sizes differ.
double DifferingShare(const Image& a, const Image& b, int tolerance = 8);

// What runs on the server besides the test's programs.
enum class XDesktop {
  kNone,
  kWindowManager,  // openbox, once it owns WM_S0
  kCompositor,     // xcompmgr, once it owns _NET_WM_CM_S0
};

class XServer {
 public:
  // Starts Xvfb with one 1280 x 800 x 24 screen, and then `desktop`'s
  // program, waiting until it owns its selection.  `work_dir` (made when
  // missing) holds the screen grab's file and the desktop program's log.
  // A program that is missing or does not take its selection makes the
  // server not ok() (scripts/bootstrap installs both).
  explicit XServer(const std::string& work_dir, XDesktop desktop = XDesktop::kNone);
  ~XServer();
  bool ok() const { return !display_.empty() && failure_.empty(); }
  // Why the server or its desktop program did not come up.
  const std::string& failure() const { return failure_; }
  // ":N".
  const std::string& display() const { return display_; }
  // The screen's pixels inside [left, right) x [top, bottom) as a screen
  // capture reads them (xwd; under a compositor, the root window it
  // paints); nothing when the rectangle is off the screen.
  std::optional<Image> Grab(int left, int top, int right, int bottom) const;
  // The screen rectangle (left, top, width, height) of the mapped top-level
  // window named `title` (a window manager's frame included), waiting up
  // to `timeout` for it; nothing when none came.
  std::optional<std::array<int, 4>> WaitForTopLevel(const std::string& title, std::chrono::milliseconds timeout) const;
  // Runs xdotool on this display (e.g. {"mousemove", "10", "20", "click", "1"}).
  bool Xdotool(const std::vector<std::string>& args) const;

 private:
  std::optional<Image> GrabRoot(int left, int top, int right, int bottom) const;
  // Waits until `selection` has an owner; false after 30 s or when
  // `program` ended first.
  bool WaitForSelectionOwner(const char* selection, ChildProcess& program);

  std::string work_dir_;
  XDesktop desktop_kind_;
  std::string display_;
  std::string failure_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> desktop_;
  void* xdisplay_ = nullptr;  // Display*, this process's connection
};

}  // namespace testing_support
