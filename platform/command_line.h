// The process's command line, kept as Windows hands it to a program.
//
// main() records its argument vector first thing; the rest of the program
// reads the vector (the option parser) or the Windows-form text that
// GetCommandLine would give (the start-up log line).
#pragma once
#include <string>
#include <vector>

namespace platform {

// Records the argument vector.  Call once, from main, before any thread starts.
void SetProcessArgs(int argc, char** argv);
// The recorded arguments, argv[0] included.
const std::vector<std::string>& GetProcessArgs();
// The command line as one text, each argument quoted by the Windows rules
// where it needs quoting, the program's Windows path first (UTF-8).
std::string GetCommandLineText();

}  // namespace platform
