// Takes a single-instance name the way the installer does, marks that it
// holds it by creating the file named by its second argument, and waits to
// be killed.
//   hold_instance <name> <ready-file>
#include <unistd.h>

#include <cstdio>

#include "common/process_utils.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (utils::IsAlreadyRunning(argv[1])) return 3;
  if (FILE* f = std::fopen(argv[2], "w")) std::fclose(f);
  for (;;) pause();
}
