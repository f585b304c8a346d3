/*
 * Plants a shell script named xdg-open in `dir`/bin, placed ahead of the rest of PATH, that
 * appends each argument it receives as one line to `dir`/opened.txt; Opened rereads that file
 * until enough lines have arrived.
 */
#include "support/fake_opener.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/prefix_fixture.h"

namespace testing_support {

FakeOpener::FakeOpener(const std::string& dir) : opened_(dir + "/opened.txt") {
  const std::string bin = dir + "/bin";
  std::filesystem::create_directories(bin);
  // The notes file's name sits in single quotes inside the script, so `dir` must contain no single
  // quote.
  WriteFileText(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened_ + "'\n");
  chmod((bin + "/xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  old_path_ = path ? path : "";
  setenv("PATH", (bin + ":" + old_path_).c_str(), 1);
}

FakeOpener::~FakeOpener() { setenv("PATH", old_path_.c_str(), 1); }

std::vector<std::string> FakeOpener::Opened(size_t count) const {
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    lines.clear();
    std::istringstream in(ReadFileText(opened_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Polls every 20 ms; after 10 s it returns whatever lines exist, which may be fewer than
    // `count`.
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return lines;
}

}  // namespace testing_support
