#include "platform/command_line.h"

#include "platform/module.h"
#include "platform/process.h"
#include "platform/text.h"

namespace platform {
namespace {

// Allocated and never freed, so the vector still exists during static destruction.
std::vector<std::string>& Args() {
  static auto* args = new std::vector<std::string>();
  return *args;
}

}  // namespace

void SetProcessArgs(int argc, char** argv) {
  Args().assign(argv, argv + argc);
}

const std::vector<std::string>& GetProcessArgs() { return Args(); }

std::string GetCommandLineText() {
  std::vector<std::wstring> words;
  // The first word comes from ExecutablePath, not argv[0], so the text always starts with the
  // program's Windows path.
  words.push_back(ExecutablePath());
  for (size_t i = 1; i < Args().size(); ++i) words.push_back(Utf8ToWide(Args()[i]));
  return WideToUtf8(JoinCommandLine(words));
}

}  // namespace platform
