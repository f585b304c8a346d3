// graphics_probe [--adapters]
//
// Runs the graphics detector of this process (GraphicInfoDetector::
// GetInstance, keyed by this executable's file name: copy the program as
// PelorisStore.exe to see the store client's card work) and prints one
// "name=value" line per field after WaitForOpenglInfo.  --adapters also
// prints the display adapter text, one adapter per "adapter=" line.  The
// prefix is PELORIS_PREFIX; the machine facts come from PELORIS_SYSROOT.
// At exit the detector waits for the card work it started.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/environment.h"
#include "platform/text.h"
#include "probes/display_adapters.h"
#include "probes/graphic_info.h"

int main(int argc, char** argv) {
  bool adapters = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--adapters") == 0) {
      adapters = true;
    } else {
      std::fprintf(stderr, "usage: graphics_probe [--adapters]\n");
      return 2;
    }
  }
  Environment::Instance().Init(L"Peloris");
  auto& detector = probes::GraphicInfoDetector::GetInstance();
  const bool ready = detector.WaitForOpenglInfo();
  const probes::GraphicInfo info = detector.Info();
  std::printf("ready=%d\n", ready ? 1 : 0);
  std::printf("opengl_vendor=%s\n", info.opengl_vendor.c_str());
  std::printf("opengl_renderer=%s\n", info.opengl_renderer.c_str());
  std::printf("opengl_version=%s\n", info.opengl_version.c_str());
  std::printf("opengl_core=%d.%d\n", info.opengl_major, info.opengl_minor);
  std::printf("vendor_class=%s\n", info.vendor_class.c_str());
  std::printf("opengl_driver_version=%s\n", info.opengl_driver_version.c_str());
  std::printf("graphic_card_count=%d\n", info.graphic_card_count);
  std::printf("second_gc_renderer=%s\n", info.second_gc_renderer.c_str());
  if (adapters) {
    const std::wstring text = probes::GetDisplayAdapterText();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(L'\n', start);
      if (end == std::wstring::npos) end = text.size();
      std::printf("adapter=%s\n", platform::WideToUtf8(text.substr(start, end - start)).c_str());
      start = end + 1;
    }
  }
  return 0;
}
