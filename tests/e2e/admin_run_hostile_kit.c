/* A library of the desktop account's that it plants where the installer
 * writes its archive kit.  Whoever loads it leaves a mark named after its
 * effective user id in $ADMIN_RUN_MARKS, so a test can tell that the
 * administrator never loaded it. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void LeaveMark(void) {
  const char* dir = getenv("ADMIN_RUN_MARKS");
  if (!dir) return;
  char path[4096];
  snprintf(path, sizeof(path), "%s/kit-loaded-by-%u", dir, (unsigned)geteuid());
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) close(fd);
}

int akit_version(void) { return -1; }
