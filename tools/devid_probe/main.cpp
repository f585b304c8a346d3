// devid_probe [--start-at=<ms since 1970>] [--hold]
//
// Prints "<32 hex digits> computed" or "<32 hex digits> copied" on one line.
// --start-at waits until that wall-clock time first, so several probes can
// ask at the same moment; --hold keeps the process (and with it the shared
// device-id section) alive until standard input ends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "report/RXMacID/device_id_section.h"

int main(int argc, char** argv) {
  bool hold = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--start-at=", 11) == 0) {
      const auto at = std::chrono::system_clock::time_point(
          std::chrono::milliseconds(std::strtoll(argv[i] + 11, nullptr, 10)));
      std::this_thread::sleep_until(at);
    } else if (std::strcmp(argv[i], "--hold") == 0) {
      hold = true;
    } else {
      std::fprintf(stderr, "usage: devid_probe [--start-at=<ms>] [--hold]\n");
      return 2;
    }
  }
  const RXMacID::DeviceIdResult result = RXMacID::ObtainDeviceId();
  std::printf("%s %s\n", RXMacID::DeviceIdText(result.id).c_str(),
              result.computed ? "computed" : "copied");
  std::fflush(stdout);
  if (hold) {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  }
  return 0;
}
