// Fuzz target: the installer's command line.  The input is the argument
// vector after the program name, arguments separated by NUL bytes (at most
// 64).  It goes where main and start-up take it: recorded, parsed into the
// configuration (GlobalConfig's constructor, InitInstallConfig for
// --from-source, ParseCmd), written as the Windows command-line text of the
// start-up log and passed on to a self-updated installer.  Both texts must
// split back into the same arguments.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/command_line.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/text.h"
#include "src/global_config.h"
#include "src/update/update_queries.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseFreshPrefix();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (64u << 10)) return 0;
  std::vector<std::string> args{"PelorisInstaller.exe"};
  size_t start = 0;
  for (size_t i = 0; i <= size && args.size() <= 64; ++i) {
    if (i == size || data[i] == 0) {
      args.emplace_back(reinterpret_cast<const char*>(data) + start, i - start);
      start = i + 1;
    }
  }
  if (size == 0) args.pop_back();
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  platform::SetProcessArgs(argc, argv.data());
  GlobalConfig config(argc, argv.data());
  config.InitInstallConfig();
  config.ParseCmd();

  // What a Windows program would see of each argument.
  std::vector<std::wstring> given;
  for (size_t i = 1; i < args.size(); ++i) given.push_back(platform::Utf8ToWide(args[i]));

  std::vector<std::wstring> split = platform::SplitCommandLine(platform::Utf8ToWide(platform::GetCommandLineText()));
  if (split.empty() || split.front() != platform::ExecutablePath()) std::abort();
  split.erase(split.begin());
  if (split != given) std::abort();

  const std::vector<std::string> passed_on(args.begin() + 1, args.end());
  std::vector<std::wstring> relaunch = platform::SplitArguments(UpdatedInstallerParameters(passed_on));
  given.push_back(L"--disable-self-update");
  given.push_back(L"1");
  if (relaunch != given) std::abort();
  return 0;
}
