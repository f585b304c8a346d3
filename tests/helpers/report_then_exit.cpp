// Reports events through the installer's report gate and leaves main at
// once: the process must still end cleanly.
//
//   report_then_exit [COUNT]           without the shut-down sequence
//   report_then_exit COUNT detached    once the gate is open, detached
//                                      threads report without pause while
//                                      main shuts the gate down and leaves
//                                      (as the installer's detached start-up
//                                      report can)
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "src/report/event_reporter.h"

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::stoi(argv[1]) : 20;
  EventReporter& reporter = EventReporter::Instance();
  for (int i = 0; i < count; ++i) reporter.Report("dt_exit_test", {{"n", std::to_string(i)}});
  if (argc > 2 && std::strcmp(argv[2], "detached") == 0) {
    while (!reporter.gate_open()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int t = 0; t < 4; ++t) {
      std::thread([&reporter] {
        for (int i = 0;; ++i) reporter.Report("dt_exit_late", {{"n", std::to_string(i)}});
      }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reporter.Shutdown();
  }
  return 0;
}
