// The descriptors the children of an administrator run for a desktop user
// (root with SUDO_UID of "nobody") start with.  It holds descriptors a run
// holds (a file open for writing, a socket pair, a pipe, one of them
// without close-on-exec, as libraries open them), then starts the program
// `recorder` (the store client stand-in, which records its descriptors in
// $PELORIS_STORE_RECORD) each way a run starts children:
//   https    through the shell, as xdg-open (found first in PATH)
//   protocol through the shell, as a registered URL protocol's command
//   root     directly, as root (a component's setup)
// Exit code 0 when every start worked and the child exited.
//   child_descriptors <recorder> <scratch folder>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/process.h"
#include "platform/profile_access.h"
#include "platform/registry.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  if (argc != 3 || !platform::ServesDesktopUser()) {
    std::fprintf(stderr, "usage: child_descriptors <recorder> <scratch> (as root, with SUDO_UID)\n");
    return 100;
  }
  const std::wstring recorder = platform::Utf8ToWide(argv[1]);
  const std::string scratch = argv[2];
  const int log = open((scratch + "/root-log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int pair[2], pipe_fds[2];
  if (log < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || pipe2(pipe_fds, O_CLOEXEC) != 0) {
    std::perror("descriptors");
    return 101;
  }
  const std::wstring scheme = L"pelorisfds";
  if (platform::reg::SetString(platform::reg::Root::kClassesRoot, scheme + L"\\shell\\open\\command", L"",
                               L"\"" + recorder + L"\" \"%1\"") != 0) {
    std::fprintf(stderr, "cannot register the protocol\n");
    return 102;
  }
  int failures = 0;
  auto check = [&failures](const char* what, uint32_t rc, platform::ProcessHandle& child) {
    uint32_t code = 1;
    if (rc != 0 || child.Wait(std::chrono::seconds(20), &code) != platform::WaitResult::kExited || code != 0) {
      std::fprintf(stderr, "%s: start %u, exit %u\n", what, rc, code);
      ++failures;
    }
  };
  platform::ProcessHandle https, protocol, root;
  check("https", platform::ShellOpen(L"https://example.invalid/page", L"", L"", false, &https), https);
  check("protocol", platform::ShellOpen(scheme + L":open", L"", L"", false, &protocol), protocol);
  check("root", platform::StartProcess(recorder, {L"root"}, {}, &root), root);
  return failures;
}
