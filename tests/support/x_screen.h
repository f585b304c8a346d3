// A private X server for tests that need real windows: Xvfb on a display
// number of its own (-displayfd), its screen kept as a file (-fbdir) so a
// test can read what the server shows; and the image checks those tests
// make (crop, PNG in and out, pixel comparison).
//
//   testing_support::XServer x(scratch() + "/fb");
//   ASSERT_TRUE(x.ok());
//   ... start a program with DISPLAY=x.display() ...
//   auto shot = x.Grab(rect);            // what the screen shows there
//   shot->WritePng(out_dir + "/card.png");
#pragma once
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
  // Number of distinct colours, up to `enough` (a blank image has 1).
  size_t Colours(size_t enough = 16) const;
};

// The share of pixels (0..1) whose red, green or blue differ by more than
// `tolerance`; 1 when the sizes differ.
double DifferingShare(const Image& a, const Image& b, int tolerance = 8);

class XServer {
 public:
  // Starts Xvfb with one 1280 x 800 x 24 screen, its frame buffer in
  // `fb_dir` (made when missing).
  explicit XServer(const std::string& fb_dir);
  bool ok() const { return !display_.empty(); }
  // ":N".
  const std::string& display() const { return display_; }
  // The screen's pixels inside [left, right) x [top, bottom), read from the
  // frame buffer file; nothing when the rectangle is off the screen.
  std::optional<Image> Grab(int left, int top, int right, int bottom) const;
  // Runs xdotool on this display (e.g. {"mousemove", "10", "20", "click", "1"}).
  bool Xdotool(const std::vector<std::string>& args) const;

 private:
  std::string fb_dir_;
  std::string display_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace testing_support
