// vireon_report: reports analytics events through the SDK, for tests and
// demos that need a whole process doing it.
//
//   vireon_report --app-key=K [--db-path=C:\...] [--events=N] [--code=C]
//                 [--tag=T] [--param=k=v ...] [--linger-ms=M]
//                 [--stop-file=F] [--uninit-timeout-ms=U] [--no-storage]
//                 [--debug] [--print-uninit-ms]
//
// Initialises the SDK (VireonClient::InitSDK), reports N events with the
// code C and the parameters {"n": 0..N-1, "tag": T, k: v ...}, waits M ms
// (or until the file F exists, when that comes first), then stops the SDK (VireonClient::UninitSDK) and exits 0.  With
// --print-uninit-ms it prints "uninit_ms=<how long the stop took>".  The report
// host, its port and its public key come from the deployment settings.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "report/vireon_client.h"

int main(int argc, char** argv) {
  VireonConfig config;
  int events = 1, linger_ms = 0;
  std::string code = "dt_test", tag, stop_file;
  std::map<std::string, std::string> extra;
  bool print_uninit = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (name == "--app-key") config.app_key = value;
    else if (name == "--db-path") config.db_path = value;
    else if (name == "--events") events = std::atoi(value.c_str());
    else if (name == "--code") code = value;
    else if (name == "--tag") tag = value;
    else if (name == "--linger-ms") linger_ms = std::atoi(value.c_str());
    else if (name == "--stop-file") stop_file = value;
    else if (name == "--uninit-timeout-ms") config.uninit_timeout_ms = std::atoi(value.c_str());
    else if (name == "--no-storage") config.use_storage = false;
    else if (name == "--debug") config.debug = true;
    else if (name == "--print-uninit-ms") print_uninit = true;
    else if (name == "--param" && value.find('=') != std::string::npos)
      extra[value.substr(0, value.find('='))] = value.substr(value.find('=') + 1);
    else {
      std::cerr << "vireon_report: unknown argument " << arg << "\n";
      return 2;
    }
  }
  VireonClient::InitSDK(config);
  for (int n = 0; n < events; ++n) {
    std::map<std::string, std::string> params = extra;
    params["n"] = std::to_string(n);
    params["tag"] = tag;
    VireonClient::Report(code, params);
  }
  const auto linger_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(linger_ms);
  if (stop_file.empty()) {
    std::this_thread::sleep_until(linger_end);
  } else {
    while (!std::filesystem::exists(stop_file) && std::chrono::steady_clock::now() < linger_end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto stop_begins = std::chrono::steady_clock::now();
  VireonClient::UninitSDK();
  if (print_uninit) {
    std::cout << "uninit_ms=" << std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - stop_begins)
                                     .count()
              << std::endl;
  }
  return 0;
}
