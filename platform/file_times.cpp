/*
 * Answers time queries from the kernel and the C library's time zone state. statx gives birth
 * times, gmtime_r and mktime read UTC fields as local time, and the global timezone after tzset
 * gives the bias.
 */
#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <optional>
#include <string>

#include "platform/prefix.h"
#include "platform/profile_access.h"

namespace platform {

bool GetFileCreationTime(std::wstring_view windows_path, int64_t* unix_seconds) {
  ProfileScope as_user(windows_path);
  const std::optional<std::string> host = ToHostPath(windows_path);
  if (!host) return false;
  struct statx st {};
  if (statx(AT_FDCWD, host->c_str(), 0, STATX_BTIME, &st) != 0) return false;
  // statx can succeed without a birth time; only the returned mask tells.
  if ((st.stx_mask & STATX_BTIME) == 0) return false;
  *unix_seconds = st.stx_btime.tv_sec;
  return true;
}

bool UtcFieldsAsLocalTime(int64_t utc_seconds, int64_t* local_seconds) {
  const time_t t = static_cast<time_t>(utc_seconds);
  struct tm fields {};
  if (gmtime_r(&t, &fields) == nullptr) return false;
  // -1 lets mktime decide daylight saving for that date.
  fields.tm_isdst = -1;
  tzset();
  const time_t local = mktime(&fields);
  if (local == static_cast<time_t>(-1)) return false;  // also 1969-12-31 23:59:59, never a file's time
  *local_seconds = static_cast<int64_t>(local);
  return true;
}

int32_t GetTimeZoneBiasMinutes() {
  tzset();
  // timezone holds seconds west of UTC, so UTC+1 gives -3600 and a bias of -60.
  return static_cast<int32_t>(timezone / 60);
}

}  // namespace platform
