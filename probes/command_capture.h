// Runs a console command hidden and returns what it printed; the machine
// probes run their system programs (wmic) through it.
#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace probes {

// The longest a command may run before it is killed.
constexpr std::chrono::milliseconds kCommandTimeout{30000};

// Starts `program`, an absolute local path in Windows form
// ("C:\Windows\System32\wmic.exe"; never searched for), with the argument
// vector `args`, no standard input, and its standard output and standard
// error in one pipe.  Every 50 ms it drains the pipe in reads of at most
// 1023 bytes, keeping of each read only the bytes before its first NUL; the
// pass in which the command ended drains once more.  A command still running
// after `timeout` is killed with everything it started, and the output so
// far is returned.  A command that cannot be started gives the empty text.
// Blocks the calling thread; any thread.
std::string RunCommandAndCapture(std::wstring_view program, const std::vector<std::wstring>& args,
                                 std::chrono::milliseconds timeout = kCommandTimeout);

}  // namespace probes
