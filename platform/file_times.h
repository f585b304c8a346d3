// File times and the local-time conversions that go with them.
//
// Windows keeps a creation time for every file; Linux file systems that
// record one report it as the birth time (statx).  Nothing here throws or
// logs; all functions may run on any thread.
#pragma once
#include <cstdint>
#include <string_view>

namespace platform {

// The creation time of the file or folder at `windows_path` in seconds since
// 1970 (UTC).  False when the path is not on a drive, cannot be read, or its
// file system records no creation time.
bool GetFileCreationTime(std::wstring_view windows_path, int64_t* unix_seconds);

// The calendar fields of `utc_seconds` in UTC, read back as a local calendar
// time (daylight saving decided by that conversion, as mktime does), in
// seconds since 1970.  False when the time is out of range.
bool UtcFieldsAsLocalTime(int64_t utc_seconds, int64_t* local_seconds);

// GetTimeZoneInformation's Bias: the minutes that turn local standard time
// into UTC (UTC = local + bias), from the process's time zone (TZ, else
// /etc/localtime).
int32_t GetTimeZoneBiasMinutes();

}  // namespace platform
