// The event log export (EvtExportLog).  This platform keeps no Windows
// event log: every export fails with kErrorNotSupported and writes no file.
#pragma once
#include <cstdint>
#include <string_view>

namespace platform {

// Exports the events of `channel` (a channel path) that match `query` to
// the file `target` (Windows form).  0, or the Win32 error code.
uint32_t ExportEventLog(std::wstring_view channel, std::wstring_view query,
                        std::wstring_view target);

}  // namespace platform
