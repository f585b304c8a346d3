/*
 * Checks through the platform registry reader that the client is installed and that the product
 * key, the uninstall key, the URL protocol class and the settings key hold the expected values.
 * Two lambdas each compare one string or QWORD value and append a line to a shared stream on a
 * mismatch. As a result, every differing value is reported rather than only the first, and an
 * empty stream means success.
 */
#include "support/registered_client.h"

#include <optional>
#include <sstream>

#include "common/environment.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace testing_support {
namespace {

namespace reg = platform::reg;
using reg::Root;

constexpr wchar_t kProduct[] = L"SOFTWARE\\Quendar\\Peloris";
constexpr wchar_t kUninstall[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Peloris";

// Renders a looked-up value for a failure message: an absent value becomes (none), a string is
// quoted after conversion to UTF-8, and a number is printed in decimal.
template <typename T>
std::string Text(const std::optional<T>& v) {
  if (!v) return "(none)";
  if constexpr (std::is_same_v<T, std::wstring>) {
    return "\"" + platform::WideToUtf8(*v) + "\"";
  } else {
    return std::to_string(*v);
  }
}

}  // namespace

::testing::AssertionResult ClientRegistered(const std::wstring& version, const std::wstring& install_path,
                                            const std::wstring& data_path) {
  std::ostringstream wrong;
  auto string = [&](Root root, const std::wstring& key, const std::wstring& name, const std::wstring& want) {
    const std::optional<std::wstring> got = reg::GetString(root, key, name);
    // Comparing the optional with a plain value treats a missing registry value as a mismatch,
    // which then prints as (none).
    if (got != want)
      wrong << platform::WideToUtf8(key + L"\\" + name) << ": " << Text(got) << ", expected "
            << Text(std::optional<std::wstring>(want)) << "\n";
  };
  auto qword = [&](Root root, const std::wstring& key, const std::wstring& name, uint64_t want) {
    const std::optional<uint64_t> got = reg::GetQword(root, key, name);
    if (got != want)
      wrong << platform::WideToUtf8(key + L"\\" + name) << ": " << Text(got) << ", expected " << want << "\n";
  };
  if (!Environment::Instance().IsClientInstalled()) wrong << "the client is not installed\n";
  // The uninstall entry and the URL open command both point into the Application subfolder of the
  // install path.
  const std::wstring client = install_path + L"\\Application";
  string(Root::kLocalMachine, kProduct, L"InstallPath", install_path);
  string(Root::kLocalMachine, kProduct, L"PelorisData", data_path);
  string(Root::kLocalMachine, kProduct, L"Version", version);
  qword(Root::kLocalMachine, kProduct, L"ClientType", 0);
  qword(Root::kLocalMachine, kProduct, L"OemCounter", 1);
  string(Root::kLocalMachine, kUninstall, L"UninstallString", client + L"\\Uninstall.exe");
  string(Root::kLocalMachine, kUninstall, L"DisplayIcon", client + L"\\Uninstall.exe");
  string(Root::kLocalMachine, kUninstall, L"DisplayName", L"奎达星匣");
  string(Root::kLocalMachine, kUninstall, L"DisplayVersion", version);
  string(Root::kLocalMachine, kUninstall, L"Publisher", L"奎达软件有限公司");
  // An empty value name reads the key's default value, which must be the quoted launcher path
  // followed by a quoted %1.
  string(Root::kClassesRoot, L"Peloris\\shell\\open\\command", L"",
         L"\"" + client + L"\\PelorisLauncher.exe\" \"%1\"");
  // Only presence is checked here, so any value passes, even an empty one.
  if (!reg::GetString(Root::kClassesRoot, L"Peloris", L"URL Protocol")) wrong << "no URL Protocol value\n";
  const std::wstring settings = Environment::Instance().GetSettingsKey();
  qword(Root::kLocalMachine, settings, L"PelorisAutoStartSwitch", 1);
  qword(Root::kLocalMachine, settings, L"AppStoreAutoStartSwitch", 1);
  if (wrong.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wrong.str();
}

}  // namespace testing_support
