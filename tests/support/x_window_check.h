// Checks of a program's window on a private X server: a pointer click on a
// control where the window's automation dump puts it, and the screen's
// picture of the window compared with the window's own snapshot.
#pragma once
#include <nlohmann/json.hpp>

#include <string>

#include "support/automation_client.h"
#include "support/x_screen.h"

namespace testing_support {

// Moves the pointer to the middle of `control` (its screen rectangle in
// `dump`) and clicks; false when the control is missing or hidden.
bool PointerClick(const XServer& x, const nlohmann::json& dump, const std::string& control);

// Waits (up to 10 s, the server may still be drawing) until what the
// screen shows of the window of `window_class` matches the window's own
// snapshot (at most 1 % of the pixels differ) and is not blank; a test
// failure otherwise.  The screen's picture is saved as SnapshotPath(name),
// the snapshot below `work_dir`.
void ExpectScreenMatchesWindow(const XServer& x, AutomationClient& client, const std::string& window_class,
                               const std::string& work_dir, const std::string& name);

}  // namespace testing_support
