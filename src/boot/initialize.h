// Start-up and shut-down of the installer process.
//
// WinMain runs Initialize, the front end and Uninitialize in that order and
// returns the process exit code.  Every step of the two sequences runs on
// the main thread.
#pragma once
#include <string>
#include <string_view>

#include "src/boot/device_id.h"

// The process entry.  `instance` is unused on Linux (there is one module).
int WinMain(void* instance, void* prev_instance, const char* command_line, int show);

// The start-up sequence.  true: run the front end.  false: shut down at once
// (a self-update was started, or another installer holds the
// single-instance name).
bool Initialize(void* instance);

// The shut-down sequence; runs exactly once on every path out of WinMain.
// Its waits are bounded: 4000 ms for the IPC receiver and the analytics
// shut-down wait for the transport; the log writer is joined last.
void Uninitialize();

// Removes the install-resources temporary folder with all it holds.
void CleanInstallResources();

// Builds and reports the "env_status" event; runs on the caller's thread.
void ReportEnvStatus(const std::string& source);
