// Fuzz target: the download kit's resume file (<target>.state), as Resume
// decodes it before trusting any of it.  A state the decoder accepts must
// keep the decoder's promises (sorted, non-empty, disjoint ranges inside
// the file) and come back unchanged through the writer and the reader; the
// kit then cuts its ranges (SplitPoint).  The same bytes also go through the
// reader of the server's Content-Range value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/download_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::ParseContentRange(text);
  const std::optional<platform::DownloadState> state = platform::DecodeDownloadState(text);
  if (!state) return 0;
  uint64_t end = 0;
  for (const platform::ByteRange& range : state->missing) {
    if (range.begin < end || range.begin >= range.end || range.end > state->total) std::abort();
    end = range.end;
    platform::SplitPoint(range.begin, range.end, 1);
  }
  const std::string written = platform::EncodeDownloadState(*state);
  const std::optional<platform::DownloadState> again = platform::DecodeDownloadState(written);
  if (!again || again->url != state->url || again->total != state->total ||
      again->validator != state->validator || again->missing != state->missing)
    std::abort();
  return 0;
}
