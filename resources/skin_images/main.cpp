// skin_images <output folder>: writes every registered skin image as PNG
// below the folder (creating img/ as needed).  Exit status 1 on any failure.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "skin_images.h"

namespace skin {
namespace {

// One registered image: its path below the output folder, its pixel size, and its drawing
// function.
struct Entry {
  const char* name;
  int width, height;
  DrawFn draw;
};

// A function-local static exists before the first Register call from any file's static
// initialiser.
std::vector<Entry>& Entries() {
  static std::vector<Entry> entries;
  return entries;
}

}  // namespace

// It returns true so that SKIN_IMAGE can bind the call to a static bool.
bool Register(const char* name, int width, int height, DrawFn draw) {
  Entries().push_back({name, width, height, draw});
  return true;
}

}  // namespace skin

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: skin_images <output folder>\n");
    // A wrong argument count exits with 2, kept apart from the 1 used for write failures.
    return 2;
  }
  const std::string out = argv[1];
  int failures = 0;
  for (const auto& e : skin::Entries()) {
    const std::string path = out + "/" + e.name;
    // This creates each parent folder below the output folder. For example, out "o" and
    // "img/a.png" create "o/img". mkdir errors, such as an existing folder, are ignored.
    for (size_t slash = path.find('/', out.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      mkdir(path.substr(0, slash).c_str(), 0755);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, e.width, e.height);
    cairo_t* cr = cairo_create(s);
    e.draw(cr, e.width, e.height);
    cairo_destroy(cr);
    if (cairo_surface_write_to_png(s, path.c_str()) != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "skin_images: cannot write %s\n", path.c_str());
      ++failures;
    }
    cairo_surface_destroy(s);
  }
  return failures ? 1 : 0;
}
