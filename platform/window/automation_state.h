// State that automation scripts and the back ends share: the scripted
// folder answer and the clipboard text this process set.  Thread-safe.
#pragma once
#include <optional>
#include <string>

namespace ui {

// When an answer for the next folder dialog was scripted: takes it (a host
// folder, or nothing for cancel) and returns true.
bool TakeScriptedFolder(std::optional<std::string>* answer);
// Headless: the scripted answer, or cancel when none was scripted.
std::optional<std::string> TakeFolderAnswer();
void SetHeadlessClipboard(const std::string& text);

}  // namespace ui
