#include "support/x_screen.h"

#include <cairo.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace testing_support {
namespace {

uint32_t Be32(const std::string& data, size_t at) {
  return (uint32_t(uint8_t(data[at])) << 24) | (uint32_t(uint8_t(data[at + 1])) << 16) |
         (uint32_t(uint8_t(data[at + 2])) << 8) | uint32_t(uint8_t(data[at + 3]));
}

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

}  // namespace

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
  for (int y = 0; y < image.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    image.pixels.insert(image.pixels.end(), row, row + image.width);
  }
  for (uint32_t& p : image.pixels) p &= 0xFFFFFF;
  cairo_surface_destroy(flat);
  cairo_surface_destroy(s);
  return image;
}

bool Image::WritePng(const std::string& path) const {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
    for (int x = 0; x < width; ++x) row[x] = pixels[size_t(y) * width + x];
  }
  cairo_surface_mark_dirty(s);
  const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

size_t Image::Colours(size_t enough) const {
  std::set<uint32_t> seen;
  for (uint32_t p : pixels) {
    seen.insert(p);
    if (seen.size() >= enough) break;
  }
  return seen.size();
}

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

XServer::XServer(const std::string& fb_dir) : fb_dir_(fb_dir) {
  std::filesystem::create_directories(fb_dir);
  server_ = std::make_unique<ChildProcess>(
      "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-fbdir", fb_dir, "-screen", "0",
                                                "1280x800x24", "-nolisten", "tcp", "-noreset"});
  if (!server_->started()) return;
  // The display number comes as a line of digits; other lines are the
  // server's complaints about displays it tried that were taken.
  while (auto line = server_->ReadLine(std::chrono::seconds(20))) {
    if (!line->empty() && line->find_first_not_of("0123456789") == std::string::npos) {
      display_ = ":" + *line;
      break;
    }
  }
}

std::optional<Image> XServer::Grab(int left, int top, int right, int bottom) const {
  std::ifstream in(fb_dir_ + "/Xvfb_screen0", std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 100) return std::nullopt;
  const uint32_t header_size = Be32(data, 0);
  const uint32_t width = Be32(data, 16), height = Be32(data, 20);
  const uint32_t byte_order = Be32(data, 28), bits_per_pixel = Be32(data, 44);
  const uint32_t bytes_per_line = Be32(data, 48);
  const uint32_t red = Be32(data, 56), green = Be32(data, 60), blue = Be32(data, 64);
  const uint32_t ncolors = Be32(data, 76);
  const size_t base = header_size + size_t(ncolors) * 12;
  if (bits_per_pixel != 32 || left < 0 || top < 0 || right > int(width) || bottom > int(height) ||
      right <= left || bottom <= top || data.size() < base + size_t(bytes_per_line) * height) {
    return std::nullopt;
  }
  Image image;
  image.width = right - left;
  image.height = bottom - top;
  image.pixels.reserve(size_t(image.width) * image.height);
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const size_t at = base + size_t(y) * bytes_per_line + size_t(x) * 4;
      const auto b = [&](int i) { return uint32_t(uint8_t(data[at + i])); };
      const uint32_t v = byte_order == 0 ? (b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24)
                                         : (b(3) | b(2) << 8 | b(1) << 16 | b(0) << 24);
      image.pixels.push_back(uint32_t(Channel(v, red)) << 16 | uint32_t(Channel(v, green)) << 8 |
                             uint32_t(Channel(v, blue)));
    }
  }
  return image;
}

bool XServer::Xdotool(const std::vector<std::string>& args) const {
  ChildOptions options;
  options.env["DISPLAY"] = display_;
  return RunChild("/usr/bin/xdotool", args, options, std::chrono::seconds(20)).exit_code == 0;
}

}  // namespace testing_support
