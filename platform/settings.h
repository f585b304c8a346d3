// Deployment settings.  The one module that reads them: an environment
// variable, when set and not empty, wins; else the value under
// HKEY_LOCAL_MACHINE\SOFTWARE\PelorisPlatform\Settings; else the default.
// The key lies outside the product's key tree, which a failed install deletes.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

enum class Setting {
  kServiceHost,      // ServiceHost, PELORIS_SERVICE_HOST
  kServiceTestHost,  // ServiceTestHost, PELORIS_SERVICE_TEST_HOST
  kCaFile,           // CaFile, PELORIS_CA_FILE (extra PEM CA bundle; empty: none)
  kReportHost,       // ReportHost, PELORIS_REPORT_HOST
  kReportPort,       // ReportPort (REG_DWORD), PELORIS_REPORT_PORT
  kReportPublicKey,  // ReportPublicKey (PEM text), PELORIS_REPORT_PUBLIC_KEY (a PEM file)
  kAppKey,           // AppKey, PELORIS_APP_KEY
  kDebugAppKey,      // DebugAppKey, PELORIS_DEBUG_APP_KEY
  kSetupTimeoutSec,  // SetupTimeoutSec (REG_DWORD), PELORIS_SETUP_TIMEOUT_SEC
  kGroupJoinHost,    // GroupJoinHost, PELORIS_GROUP_JOIN_HOST (host of the feedback group's join link)
  kSupportHost,      // SupportHost, PELORIS_SUPPORT_HOST (host of the support page)
  kAvatarHost,       // AvatarHost, PELORIS_AVATAR_HOST (host of the support page's avatar image)
  kSysroot,          // PELORIS_SYSROOT only: root of /proc, /sys, /dev facts
  kTermsHost,        // TermsHost, PELORIS_TERMS_HOST (host of the terms page)
  kPrivacyHost,      // PrivacyHost, PELORIS_PRIVACY_HOST (host of the privacy page)
  kWindowHeadless,   // PELORIS_WINDOW_HEADLESS only: "1" draws windows as images
  kAutomationDir,    // PELORIS_AUTOMATION_DIR only: folder of the automation sockets
  kReportLoadIntervalMs,  // PELORIS_REPORT_LOAD_INTERVAL_MS only: the analytics transport looks at
                          // its stored events at most this often (5000); tests shorten it
  kCarouselPeriodMs,  // PELORIS_CAROUSEL_PERIOD_MS only: the installer window's carousel turns
                      // its page this often (5000); tests shorten it
  kLockWaitBudgetMs,  // PELORIS_LOCK_WAIT_BUDGET_MS only: an administrator run's budget for
                      // waits on locks other processes hold (15000, lock_wait_budget.h);
                      // tests shorten it, and a longer one changes nothing
  kStatementLimitMs,  // PELORIS_STATEMENT_LIMIT_MS only: the longest one statement may run on a
                      // database the desktop user can write, in an administrator run (10000,
                      // sqlite_defensive.h); tests shorten it, and a longer one changes nothing
};

// The setting as text (numbers in decimal).  Never throws; an unreadable
// PEM file named by PELORIS_REPORT_PUBLIC_KEY gives an empty text.
std::string GetSetting(Setting setting);
// The setting as a number; the default when the text is not a number.
uint64_t GetSettingNumber(Setting setting);

// Root folder of /proc, /sys and /dev facts, without a trailing slash
// ("" for the real root), and a path under it: SysPath("/proc/cpuinfo").
std::string SysrootDir();
std::string SysPath(const std::string& absolute);

}  // namespace platform
