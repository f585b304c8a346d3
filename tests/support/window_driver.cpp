/*
 * Helps tests drive kit windows. It sets up headless windows with the program's skin, runs a modal
 * loop while a second thread drives it and closes leftovers, finds windows and dumped controls,
 * and names snapshot files under the build folder.
 */
#include "support/window_driver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/resources.h"
#include "platform/window/kit.h"

namespace testing_support {

void UseHeadlessWindows() {
  setenv("PELORIS_WINDOW_HEADLESS", "1", 1);
  auto skin = platform::FindResource("ZIPRES", 102);
  // ASSERT_TRUE returns from this function on failure, so the kit is never handed a skin when the
  // resource is missing.
  ASSERT_TRUE(skin.has_value()) << "the program carries no skin zip";
  ui::SetSkinZip(skin->data, skin->size);
}

int ShowWhileDriving(const std::function<int()>& show, const std::function<void()>& drive) {
  std::atomic<bool> shown_done{false};
  // The driver captures locals by reference, which requires the join below before they go out of
  // scope.
  std::thread driver([&] {
    drive();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // If show returns while drive still runs, the flag is already set when drive ends, and this
    // wait ends at once.
    while (!shown_done && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (shown_done) return;
    ADD_FAILURE() << "the modal loop did not end after the driver finished; closing every window";
    // Closing repeats every 50 ms until show returns, so windows that appear meanwhile are closed
    // too.
    while (!shown_done) {
      for (const auto& info : ui::automation::Windows())
        if (auto w = ui::automation::FindWindow(info.class_name)) ui::automation::Close(w, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const int result = show();
  // The flag is set only after show returns; both of the driver's loops stop on it.
  shown_done = true;
  driver.join();
  return result;
}

ui::WindowHandle WaitForWindow(const std::string& class_name) {
  ui::WindowHandle w = ui::automation::FindWindow(class_name, 10000);
  EXPECT_NE(w, nullptr) << "no window of class " << class_name;
  return w;
}

ui::automation::ControlInfo FindInDump(const std::vector<ui::automation::ControlInfo>& dump,
                                       const std::string& name) {
  // The first control with that name wins.
  for (const auto& c : dump)
    if (c.name == name) return c;
  ADD_FAILURE() << "no control " << name << " in the dump";
  return {};
}

std::string SnapshotPath(const std::string& name) {
  const std::string dir = std::string(PELORIS_BINARY_DIR) + "/tests/snapshots";
  std::filesystem::create_directories(dir);
  return dir + "/" + name + ".png";
}

}  // namespace testing_support
