// Reports events through the installer's report gate and leaves main at
// once, without the shut-down sequence: the process must still end cleanly.
#include <string>

#include "src/report/event_reporter.h"

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::stoi(argv[1]) : 20;
  for (int i = 0; i < count; ++i) EventReporter::Instance().Report("dt_exit_test", {{"n", std::to_string(i)}});
  return 0;
}
