// Kit windows in tests: headless windows with the program's own skin zip,
// and a driver thread that clicks while the test's thread runs a modal loop.
#pragma once
#include <functional>
#include <string>

#include "platform/window/automation.h"

namespace testing_support {

// Asks for headless windows and hands the program's skin zip (resource
// ZIPRES 102) to the kit.  Call before the first window of the process.
void UseHeadlessWindows();

// Runs `drive` on a thread of its own while the calling thread, the UI
// thread, runs `show` (a modal loop); returns what `show` returned.  When
// `drive` has ended and `show` still runs 10 s later, every window left is
// closed with 0, so a failed test ends instead of hanging.
int ShowWhileDriving(const std::function<int()>& show, const std::function<void()>& drive);

// The window of that class, waited for up to 10 s (null, with a test
// failure, when it does not come).
ui::WindowHandle WaitForWindow(const std::string& class_name);

// The control of that name in a dump (a test failure and an empty record
// when missing).
ui::automation::ControlInfo FindInDump(const std::vector<ui::automation::ControlInfo>& dump,
                                       const std::string& name);

// Where a test writes its snapshot: <build>/tests/snapshots/<name>.png.
std::string SnapshotPath(const std::string& name);

}  // namespace testing_support
