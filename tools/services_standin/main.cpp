// services_standin: the local stand-in of the installer's remote services.
//
//   services_standin --fixtures DIR [--port-file FILE] [--port N]
//                    [--https [--cert-out FILE] [--cert-host NAME]]
//                    [--request-log FILE] [--faults FILE] [--die-with-parent]
//
// Listens on 127.0.0.1 only (an ephemeral port unless --port is given),
// prints "listening on <base url>" once ready and serves until SIGTERM or
// SIGINT.  See standin.h for the fixture folder, the request log and the
// failure rules.
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "standin.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: services_standin --fixtures DIR [--port-file FILE] [--port N]\n"
               "       [--https [--cert-out FILE] [--cert-host NAME]]\n"
               "       [--request-log FILE] [--faults FILE] [--die-with-parent]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  StandinOptions opt;
  bool die_with_parent = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string port_text;
    if (arg == "--fixtures") {
      if (!value(&opt.fixtures)) return Usage();
    } else if (arg == "--port-file") {
      if (!value(&opt.port_file)) return Usage();
    } else if (arg == "--port") {
      if (!value(&port_text)) return Usage();
      opt.port = std::atoi(port_text.c_str());
    } else if (arg == "--https") {
      opt.https = true;
    } else if (arg == "--cert-out") {
      if (!value(&opt.cert_file)) return Usage();
    } else if (arg == "--cert-host") {
      if (!value(&opt.cert_host)) return Usage();
    } else if (arg == "--request-log") {
      if (!value(&opt.request_log)) return Usage();
    } else if (arg == "--faults") {
      if (!value(&opt.faults)) return Usage();
    } else if (arg == "--die-with-parent") {
      die_with_parent = true;
    } else {
      return Usage();
    }
  }
  if (opt.fixtures.empty()) return Usage();
  if (die_with_parent) prctl(PR_SET_PDEATHSIG, SIGTERM);

  // Signals are taken by one thread, which stops the server.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Standin standin(opt);
  if (!standin.Start()) return 1;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    standin.Stop();
  });
  waiter.detach();
  std::printf("listening on %s\n", standin.base_url().c_str());
  std::fflush(stdout);
  standin.Run();
  return 0;
}
