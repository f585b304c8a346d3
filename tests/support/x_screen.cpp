/*
 * Runs a private Xvfb display for window tests and reads what it shows back as 0xRRGGBB images.
 * XServer starts Xvfb and learns its display number, then opens this process's Xlib connection.
 * When asked, it also starts openbox or xcompmgr and waits until that program owns its selection.
 * Grab, the top-level search and xdotool all work on that display. Grab reads pixels through an
 * xwd dump or, under a compositor, straight from the root window, and turns them into channels
 * with the masks the server reports. Image loads and saves PNGs through cairo, and DifferingShare
 * compares two images channel by channel.
 */
#include "support/x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <cairo.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>
#include <iterator>
#include <set>

namespace testing_support {
namespace {

// Reads four bytes at `at` as a big-endian number, as the xwd header stores its fields: bytes 00
// 00 01 04 give 260. The caller must already have checked that at + 3 lies inside data.
uint32_t Be32(const std::string& data, size_t at) {
  return (uint32_t(uint8_t(data[at])) << 24) | (uint32_t(uint8_t(data[at + 1])) << 16) |
         (uint32_t(uint8_t(data[at + 2])) << 8) | uint32_t(uint8_t(data[at + 3]));
}

// Extracts the channel a mask selects and moves it down to bit 0. With mask 0xFF00 and value
// 0x123456 the loop shifts 8 times, leaving 0x1234, and masking then gives 0x34. A zero mask
// returns 0 at once, since the loop would never find a set bit.
int Channel(uint32_t value, uint32_t mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (!(mask & 1)) {
    mask >>= 1;
    value >>= 1;
    ++shift;
  }
  return static_cast<int>(value & mask);
}

// While other programs' windows are walked, any of them can go before it
// is asked about; Xlib's default handler would end the test's process on
// the BadWindow error that follows.  Meanwhile errors are ignored (the
// calls made report failure through their results).  The handler is the
// process's: one walk at a time, on the thread that owns the connection.
class IgnoreXErrors {
 public:
  // XSetErrorHandler returns the handler it replaces, which is kept here so the destructor can put
  // it back.
  explicit IgnoreXErrors(Display* d) : d_(d), previous_(XSetErrorHandler(&Ignore)) {}
  ~IgnoreXErrors() {
    XSync(d_, False);  // errors still on their way come to this handler
    XSetErrorHandler(previous_);
  }
  IgnoreXErrors(const IgnoreXErrors&) = delete;
  IgnoreXErrors& operator=(const IgnoreXErrors&) = delete;

 private:
  // Does nothing, so each error is dropped instead of reaching Xlib's default handler.
  static int Ignore(Display*, XErrorEvent*) { return 0; }
  Display* d_;
  XErrorHandler previous_;
};

}  // namespace

// Loads a PNG through cairo. A missing or unreadable file leaves the surface in an error status,
// which gives nullopt.
std::optional<Image> Image::ReadPng(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return std::nullopt;
  }
  // Flattened onto white, as a screen shows it.
  Image image;
  image.width = cairo_image_surface_get_width(s);
  image.height = cairo_image_surface_get_height(s);
  // Painting white first and the PNG over it blends any transparency against white, so a PNG with
  // alpha compares like the opaque screen.
  cairo_surface_t* flat = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width, image.height);
  cairo_t* cr = cairo_create(flat);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(flat);
  const unsigned char* data = cairo_image_surface_get_data(flat);
  const int stride = cairo_image_surface_get_stride(flat);
  // Rows are copied one at a time because cairo's stride can exceed width times 4.
  for (int y = 0; y < image.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    image.pixels.insert(image.pixels.end(), row, row + image.width);
  }
  // In an RGB24 surface the top byte of each 32-bit pixel is unused, so it is cleared here to make
  // pixels comparable as 0xRRGGBB.
  for (uint32_t& p : image.pixels) p &= 0xFFFFFF;
  cairo_surface_destroy(flat);
  cairo_surface_destroy(s);
  return image;
}

// Expects pixels to hold at least width × height entries. Values are written as cairo RGB24 words,
// so any top byte is ignored.
bool Image::WritePng(const std::string& path) const {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
    for (int x = 0; x < width; ++x) row[x] = pixels[size_t(y) * width + x];
  }
  // Needed after writing the buffer directly, so cairo knows its data changed before it encodes
  // the PNG.
  cairo_surface_mark_dirty(s);
  const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

// No bounds are checked: the rectangle must lie inside this image, or the iterators run outside
// pixels. Each output row copies width pixels, starting at column left of source row y.
Image Image::Crop(int left, int top, int width, int height) const {
  Image out;
  out.width = width;
  out.height = height;
  out.pixels.reserve(size_t(width) * height);
  for (int y = top; y < top + height; ++y) {
    const auto row = pixels.begin() + ptrdiff_t(y) * this->width;
    out.pixels.insert(out.pixels.end(), row + left, row + left + width);
  }
  return out;
}

// Counts distinct values and stops as soon as `enough` are seen. An image with 40 colours and
// enough 16 gives 16, a one-colour image gives 1, and an empty image gives 0.
size_t Image::Colours(size_t enough) const {
  std::set<uint32_t> seen;
  for (uint32_t p : pixels) {
    seen.insert(p);
    if (seen.size() >= enough) break;
  }
  return seen.size();
}

// A pixel counts once when any of its three 8-bit channels differs by more than tolerance. At
// tolerance 8, 0x102030 against 0x10202A differs by 6 in blue and passes, while 0x102030 against
// 0x10203A differs by 10 and counts. Different sizes or an empty image give 1.0, the worst share.
double DifferingShare(const Image& a, const Image& b, int tolerance) {
  if (a.width != b.width || a.height != b.height || a.pixels.empty()) return 1.0;
  size_t differing = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    for (int shift : {0, 8, 16}) {
      const int da = int((a.pixels[i] >> shift) & 0xFF) - int((b.pixels[i] >> shift) & 0xFF);
      if (std::abs(da) > tolerance) {
        ++differing;
        break;
      }
    }
  }
  return double(differing) / double(a.pixels.size());
}

// Each failing step sets failure_ and returns early, leaving the later members unset; ok() looks
// at both display_ and failure_.
XServer::XServer(const std::string& work_dir, XDesktop desktop) : work_dir_(work_dir), desktop_kind_(desktop) {
  std::filesystem::create_directories(work_dir);
  // With -displayfd 1, Xvfb picks a free display and writes its number to file descriptor 1, which
  // ReadLine reads below. -nolisten tcp keeps the server to local connections, and -noreset stops
  // it resetting when its last client disconnects.
  server_ = std::make_unique<ChildProcess>(
      "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten",
                                                "tcp", "-noreset"});
  if (!server_->started()) {
    failure_ = "Xvfb did not start (scripts/bootstrap installs it)";
    return;
  }
  // The display number comes as a line of digits; other lines are the
  // server's complaints about displays it tried that were taken.
  while (auto line = server_->ReadLine(std::chrono::seconds(20))) {
    if (!line->empty() && line->find_first_not_of("0123456789") == std::string::npos) {
      display_ = ":" + *line;
      break;
    }
  }
  if (display_.empty()) {
    failure_ = "Xvfb gave no display number";
    return;
  }
  xdisplay_ = XOpenDisplay(display_.c_str());
  if (!xdisplay_) {
    failure_ = "cannot open " + display_;
    return;
  }
  // Without a desktop program, the server is ready once the connection is open.
  if (desktop == XDesktop::kNone) return;
  const bool manager = desktop == XDesktop::kWindowManager;
  const std::string program = manager ? "/usr/bin/openbox" : "/usr/bin/xcompmgr";
  // The program is checked before it is started, so a missing binary yields a failure that names
  // it.
  if (access(program.c_str(), X_OK) != 0) {
    failure_ = program + " is missing (scripts/bootstrap installs it)";
    return;
  }
  ChildOptions options;
  options.env["DISPLAY"] = display_;
  options.output_file = work_dir + "/" + (manager ? "openbox" : "xcompmgr") + ".log";
  std::vector<std::string> args;
  if (manager) args = {"--sm-disable"};
  desktop_ = std::make_unique<ChildProcess>(program, args, options);
  // These are the standard selections that a window manager and a compositing manager take on
  // screen 0. Owning one means the program has taken charge of the screen.
  const char* selection = manager ? "WM_S0" : "_NET_WM_CM_S0";
  if (!desktop_->started() || !WaitForSelectionOwner(selection, *desktop_))
    failure_ = program + " did not take " + selection;
}

// The desktop program is released first and the connection closed next. server_ is destroyed only
// after this body runs, when the members go.
XServer::~XServer() {
  desktop_.reset();
  if (xdisplay_) XCloseDisplay(static_cast<Display*>(xdisplay_));
}

// The XFixes extension is needed to hear about owner changes; without it the wait fails at once.
bool XServer::WaitForSelectionOwner(const char* selection, ChildProcess& program) {
  auto* d = static_cast<Display*>(xdisplay_);
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(d, &event_base, &error_base)) return false;
  const Atom atom = XInternAtom(d, selection, False);
  const Window root = DefaultRootWindow(d);
  XFixesSelectSelectionInput(d, root, atom, XFixesSetSelectionOwnerNotifyMask);
  // XSync makes sure the selection request has reached the server before the first owner check, so
  // no change can fall between the two.
  XSync(d, False);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Asked after the events were selected: an owner that came meanwhile
  // is seen either way.
  while (XGetSelectionOwner(d, atom) == None) {
    // The events are read only to empty the queue. Their content is not needed, because the owner
    // is asked again right after.
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
    }
    if (XGetSelectionOwner(d, atom) != None) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !program.Running()) return false;
    // Woken by the owner's notification (or, at most each second, to see
    // whether the program is still there).
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // Sleeps until the connection has data, for at most a second or the time left, whichever is
    // less: with 2500 ms left it waits 1000 ms.
    poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
  }
  // Turns the notifications off, so later events on this connection are not about this selection.
  XFixesSelectSelectionInput(d, root, atom, 0);
  return true;
}

std::optional<Image> XServer::Grab(int left, int top, int right, int bottom) const {
  if (desktop_kind_ == XDesktop::kCompositor) return GrabRoot(left, top, right, bottom);
  // Without a compositor, read as a screen capture reads it: xwd composes
  // the root window's picture from the windows of each visual.  (Under a
  // compositor xwd cannot place windows with an alpha channel; there the
  // root window holds what the compositor painted.)
  const std::string file = work_dir_ + "/grab.xwd";
  ChildOptions options;
  options.env["DISPLAY"] = display_;
  if (RunChild("/usr/bin/xwd", {"-root", "-silent", "-out", file}, options, std::chrono::seconds(20)).exit_code != 0)
    return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Files under 100 bytes are refused before any header field is read; every field read below lies
  // within the first 80 bytes.
  if (data.size() < 100) return std::nullopt;
  const uint32_t header_size = Be32(data, 0);
  const uint32_t width = Be32(data, 16), height = Be32(data, 20);
  const uint32_t byte_order = Be32(data, 28), bits_per_pixel = Be32(data, 44);
  const uint32_t bytes_per_line = Be32(data, 48);
  const uint32_t red = Be32(data, 56), green = Be32(data, 60), blue = Be32(data, 64);
  const uint32_t ncolors = Be32(data, 76);
  // Pixel data follows the header and a colour map of 12-byte entries. A header_size of 108 with
  // 256 colours puts it at 108 + 3072 = 3180.
  const size_t base = header_size + size_t(ncolors) * 12;
  const uint32_t bytes = bits_per_pixel / 8;
  // Only 24- and 32-bit pixels are read. The rectangle must lie on the screen and the file must
  // hold every row, which keeps the reads below inside data.
  if ((bytes != 3 && bytes != 4) || left < 0 || top < 0 || right > int(width) || bottom > int(height) ||
      right <= left || bottom <= top || data.size() < base + size_t(bytes_per_line) * height) {
    return std::nullopt;
  }
  Image image;
  image.width = right - left;
  image.height = bottom - top;
  image.pixels.reserve(size_t(image.width) * image.height);
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      // For base 100, bytes_per_line 5120 and 4 bytes per pixel, pixel (2, 1) starts at 100 + 5120
      // + 8 = 5228.
      const size_t at = base + size_t(y) * bytes_per_line + size_t(x) * bytes;
      uint32_t v = 0;
      for (uint32_t i = 0; i < bytes; ++i) {
        const uint32_t b = uint8_t(data[at + i]);
        // Bytes 11 22 33 00 give 0x00332211 in LSBFirst order and 0x11223300 in MSBFirst order.
        v |= byte_order == 0 ? b << (8 * i) : b << (8 * (bytes - 1 - i));  // LSBFirst : MSBFirst
      }
      // Each channel is cut out with the file's own masks, so any visual layout ends up as
      // 0xRRGGBB.
      image.pixels.push_back(uint32_t(Channel(v, red)) << 16 | uint32_t(Channel(v, green)) << 8 |
                             uint32_t(Channel(v, blue)));
    }
  }
  return image;
}

// Applies the same rectangle rules as Grab, checked against the display's size, then reads the
// root window in one XGetImage.
std::optional<Image> XServer::GrabRoot(int left, int top, int right, int bottom) const {
  auto* d = static_cast<Display*>(xdisplay_);
  if (!d || left < 0 || top < 0 || right > DisplayWidth(d, DefaultScreen(d)) ||
      bottom > DisplayHeight(d, DefaultScreen(d)) || right <= left || bottom <= top)
    return std::nullopt;
  XImage* shot = XGetImage(d, DefaultRootWindow(d), left, top, static_cast<unsigned>(right - left),
                           static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
  if (!shot) return std::nullopt;
  Image image;
  image.width = right - left;
  image.height = bottom - top;
  image.pixels.reserve(size_t(image.width) * image.height);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // XGetPixel deals with the image's byte order and depth; the image's own masks then split
      // the value into channels.
      const auto v = static_cast<uint32_t>(XGetPixel(shot, x, y));
      image.pixels.push_back(uint32_t(Channel(v, uint32_t(shot->red_mask))) << 16 |
                             uint32_t(Channel(v, uint32_t(shot->green_mask))) << 8 |
                             uint32_t(Channel(v, uint32_t(shot->blue_mask))));
    }
  }
  XDestroyImage(shot);
  return image;
}

std::optional<std::array<int, 4>> XServer::WaitForTopLevel(const std::string& title,
                                                           std::chrono::milliseconds timeout) const {
  auto* d = static_cast<Display*>(xdisplay_);
  if (!d) return std::nullopt;
  const Window root = DefaultRootWindow(d);
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  // The window's name, or its first descendant's with one (a frame holds
  // the client).
  std::function<bool(Window, int)> named = [&](Window w, int depth) {
    unsigned char* value = nullptr;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    bool match = false;
    if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after, &value) ==
            Success &&
        value) {
      // The whole name must equal title; a prefix does not match.
      match = title == std::string(reinterpret_cast<char*>(value), count);
      XFree(value);
    }
    if (match || depth >= 2) return match;
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, w, &r, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n && !match; ++i) match = named(children[i], depth + 1);
      if (children) XFree(children);
    }
    return match;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // As a do-while loop, at least one search runs even with a zero timeout.
  do {
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    std::optional<std::array<int, 4>> found;
    {
      // Errors are ignored only while windows are queried. The guard's destructor syncs and
      // restores the previous handler before the sleep.
      IgnoreXErrors ignore(d);
      if (XQueryTree(d, root, &r, &parent, &children, &n)) {
        // XQueryTree lists children from the bottom to the top of the stacking order, so walking
        // backwards finds the topmost matching window first.
        for (unsigned int i = n; i-- > 0 && !found;) {
          XWindowAttributes a{};
          // Skips windows that are not viewable, and any window that vanished before its
          // attributes could be read.
          if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
          if (named(children[i], 0))
            found = std::array<int, 4>{a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
        }
        if (children) XFree(children);
      }
    }
    if (found) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// Succeeds only when xdotool exits with code 0 within the 20 s that RunChild is given.
bool XServer::Xdotool(const std::vector<std::string>& args) const {
  ChildOptions options;
  options.env["DISPLAY"] = display_;
  return RunChild("/usr/bin/xdotool", args, options, std::chrono::seconds(20)).exit_code == 0;
}

}  // namespace testing_support
