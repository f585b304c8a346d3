/*
 * Refuses every event log export with kErrorNotSupported, whatever the three arguments are.
 */
#include "platform/event_log.h"

#include "platform/win_error.h"

namespace platform {

uint32_t ExportEventLog(std::wstring_view, std::wstring_view, std::wstring_view) {
  return kErrorNotSupported;
}

}  // namespace platform
