/*
 * Resolves each deployment setting from the environment, then the registry, then a built-in
 * default, with one table row per Setting. GetSetting walks that order and returns text;
 * GetSettingNumber parses that text, and SysrootDir and SysPath build host paths from the sysroot
 * setting.
 */
#include "platform/settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/registry.h"
#include "platform/text.h"

namespace platform {
namespace {

struct SettingInfo {
  const wchar_t* value_name;  // nullptr: no registry value
  const char* env_name;
  const char* default_value;
  bool dword;
};

const SettingInfo& Info(Setting s) {
  // Indexed by the enum's value, so the rows must stay in Setting's order, one per enumerator; a
  // row with no value name is read from the environment alone.
  static const SettingInfo kTable[] = {
      {L"ServiceHost", "PELORIS_SERVICE_HOST", "https://services.peloris.invalid", false},
      {L"ServiceTestHost", "PELORIS_SERVICE_TEST_HOST", "https://test-services.peloris.invalid", false},
      {L"CaFile", "PELORIS_CA_FILE", "", false},
      {L"ReportHost", "PELORIS_REPORT_HOST", "report.peloris.invalid", false},
      {L"ReportPort", "PELORIS_REPORT_PORT", "8081", true},
      {L"ReportPublicKey", "PELORIS_REPORT_PUBLIC_KEY", "", false},
      {L"AppKey", "PELORIS_APP_KEY", "8KME2ADG257VSGER", false},
      {L"DebugAppKey", "PELORIS_DEBUG_APP_KEY", "TRZWPAXVNQM74629", false},
      {L"SetupTimeoutSec", "PELORIS_SETUP_TIMEOUT_SEC", "1800", true},
      {L"GroupJoinHost", "PELORIS_GROUP_JOIN_HOST", "group.peloris.invalid", false},
      {L"SupportHost", "PELORIS_SUPPORT_HOST", "support.peloris.invalid", false},
      {L"AvatarHost", "PELORIS_AVATAR_HOST", "static.peloris.invalid", false},
      {nullptr, "PELORIS_SYSROOT", "", false},
      {L"TermsHost", "PELORIS_TERMS_HOST", "terms.peloris.invalid", false},
      {L"PrivacyHost", "PELORIS_PRIVACY_HOST", "privacy.peloris.invalid", false},
      {nullptr, "PELORIS_WINDOW_HEADLESS", "", false},
      {nullptr, "PELORIS_AUTOMATION_DIR", "", false},
      {nullptr, "PELORIS_REPORT_LOAD_INTERVAL_MS", "5000", false},
      {nullptr, "PELORIS_CAROUSEL_PERIOD_MS", "5000", false},
      {nullptr, "PELORIS_LOCK_WAIT_BUDGET_MS", "15000", false},
      {nullptr, "PELORIS_STATEMENT_LIMIT_MS", "10000", false},
  };
  return kTable[static_cast<int>(s)];
}

constexpr wchar_t kSettingsKey[] = L"SOFTWARE\\PelorisPlatform\\Settings";

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string GetSetting(Setting setting) {
  const SettingInfo& info = Info(setting);
  // An empty variable counts as unset; for the report public key the variable names a PEM file
  // whose contents are the setting, and an unreadable file gives empty text.
  if (const char* env = std::getenv(info.env_name); env && *env) {
    if (setting == Setting::kReportPublicKey) return ReadFile(env);
    return env;
  }
  if (info.value_name) {
    // DWORD settings are read as REG_DWORD and printed in decimal; a value of another type falls
    // through to the default.
    if (info.dword) {
      if (auto v = reg::GetDword(reg::Root::kLocalMachine, kSettingsKey, info.value_name))
        return std::to_string(*v);
    } else if (auto v = reg::GetString(reg::Root::kLocalMachine, kSettingsKey, info.value_name)) {
      return WideToUtf8(*v);
    }
  }
  return info.default_value;
}

uint64_t GetSettingNumber(Setting setting) {
  const std::string text = GetSetting(setting);
  char* end = nullptr;
  unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  // Empty text, or text with anything after the number, gives the default parsed the same way:
  // "8081" gives 8081, "80a" gives the default, and an empty default gives 0.
  if (text.empty() || *end != '\0') return std::strtoull(Info(setting).default_value, nullptr, 10);
  return n;
}

std::string SysrootDir() {
  std::string root = GetSetting(Setting::kSysroot);
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string SysPath(const std::string& absolute) { return SysrootDir() + absolute; }

}  // namespace platform
