// Process entry on Linux.
//
// What a Windows build does in static initialisation runs here first, in
// the same order: the command line is recorded and parsed into the global
// configuration (errors ignored), then libcurl's global initialisation.  Then
// WinMain runs as on Windows.
#include <string>

#include "platform/command_line.h"
#include "platform/curl_global.h"
#include "src/boot/initialize.h"
#include "src/global_config.h"

int main(int argc, char** argv) {
  platform::SetProcessArgs(argc, argv);
  GlobalConfig::Create(argc, argv);
  platform::EnsureCurlGlobal();
  const std::string command_line = platform::GetCommandLineText();
  return WinMain(nullptr, nullptr, command_line.c_str(), 1);
}
