/*
 * Checks kit windows on a private X display. It clicks a control at the screen position its
 * automation dump reports, and it compares a window's own snapshot with what the screen shows at
 * that window's place.
 */
#include "support/x_window_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support/window_driver.h"

namespace testing_support {

using nlohmann::json;

// Clicks the centre of the control's screen rectangle: [100, 50, 80, 30] gives (140, 65). A
// missing or invisible control returns false. With --sync, xdotool waits until the pointer has
// moved, and the click runs only if the move succeeded.
bool PointerClick(const XServer& x, const json& dump, const std::string& control) {
  const json* c = AutomationClient::Control(dump, control);
  if (!c || !c->value("visible", false)) return false;
  const json& r = c->at("screen");  // [left, top, width, height]
  const int cx = r[0].get<int>() + r[2].get<int>() / 2, cy = r[1].get<int>() + r[3].get<int>() / 2;
  return x.Xdotool({"mousemove", "--sync", std::to_string(cx), std::to_string(cy)}) && x.Xdotool({"click", "1"});
}

void ExpectScreenMatchesWindow(const XServer& x, AutomationClient& client, const std::string& window_class,
                               const std::string& work_dir, const std::string& name) {
  const std::string snapshot = work_dir + "/" + name + "_snapshot.png";
  double share = 1.0;
  std::optional<Image> shown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each round reads the position, snapshot and grab afresh, until at most 1 % of the pixels
  // differ or 10 s pass.
  do {
    // Where the window is now (a window manager may still place it).
    const auto dump = client.WaitForWindow(window_class, 10000);
    // Every ASSERT here returns from the function at once, so the checks after the loop run only
    // when each round succeeded, and shown is then set.
    ASSERT_TRUE(dump);
    const json& r = dump->at("window").at("screen");
    const int left = r[0], top = r[1], width = r[2], height = r[3];
    ASSERT_TRUE(client.Snapshot(window_class, snapshot));
    auto drawn = Image::ReadPng(snapshot);
    ASSERT_TRUE(drawn);
    // Where a compositor runs the snapshot carries the shadow around the
    // client area: only the client area is compared.
    const int margin = (drawn->width - width) / 2;
    ASSERT_GE(margin, 0);
    ASSERT_EQ(drawn->height, height + 2 * margin) << name;
    drawn = drawn->Crop(margin, margin, width, height);
    shown = x.Grab(left, top, left + width, top + height);
    ASSERT_TRUE(shown) << "the window lies off the screen";
    share = DifferingShare(*drawn, *shown);
    if (share <= 0.01) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_LE(share, 0.01) << name;
  // With the default limit of 16, more than 8 distinct colours shows the grab has real content.
  // The grab is then saved under SnapshotPath for inspection.
  EXPECT_GT(shown->Colours(), 8u) << name << " looks blank";
  EXPECT_TRUE(shown->WritePng(SnapshotPath(name)));
}

}  // namespace testing_support
