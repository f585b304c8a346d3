// The download kit's resume file and its slice plan: plain data, no I/O.
//
// A download that the server serves in ranges keeps, beside its target,
//   <target>.part    the file's bytes, written in place at their offsets
//   <target>.state   what is still missing, in this text format (UTF-8,
//                    lines end with LF, every line is required, in order):
//
//     peloris-download-state 1        magic and version
//     url <url>                       the URL the bytes came from
//     total <bytes>                   length from Content-Range, decimal, > 0
//     validator <value>               the ETag (quotes kept), else Last-Modified
//     ranges <count>                  number of missing ranges that follow
//     <begin> <end>                   one line per range: [begin, end), decimal
//
// Everything outside the listed ranges is on disk.  Ranges are sorted,
// non-empty, do not overlap and lie inside [0, total).  A file that breaks
// any of these rules, is longer than kMaxStateFileBytes, or carries another
// version is not trusted: the download starts over.  Version 1 is the only
// version so far; a later version adds its reader beside this one.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ByteRange {
  uint64_t begin = 0;
  uint64_t end = 0;  // one past the last byte
  uint64_t size() const { return end - begin; }
  bool operator==(const ByteRange& o) const { return begin == o.begin && end == o.end; }
};

struct DownloadState {
  std::string url;
  uint64_t total = 0;
  std::string validator;
  std::vector<ByteRange> missing;
};

constexpr int kDownloadStateVersion = 1;
constexpr size_t kMaxStateFileBytes = 1 << 20;
constexpr size_t kMaxStateRanges = 4096;

// The file text of a state.  The caller keeps the state valid (see above);
// a URL or validator holding a line break is never written (empty result).
std::string EncodeDownloadState(const DownloadState& state);
// Parses a state file; nothing when the text breaks any rule above.
std::optional<DownloadState> DecodeDownloadState(std::string_view text);

// Cuts [0, total) into at most `slices` contiguous ranges of nearly equal
// size, none smaller than `min_slice` (except when the whole file is).  At
// least one range for total > 0; none for total == 0.
std::vector<ByteRange> PlanSlices(uint64_t total, int slices, uint64_t min_slice);

// Where a running range [pos, end) should be cut so that a new connection
// can take its second half: the middle, when both halves are at least
// `min_slice`; else nothing.
std::optional<uint64_t> SplitPoint(uint64_t pos, uint64_t end, uint64_t min_slice);

// Parses "bytes <first>-<last>/<total>" (a Content-Range value); nothing for
// any other form, an unknown total ("*") or first > last >= total.
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t total = 0;
};
std::optional<ContentRange> ParseContentRange(std::string_view value);

}  // namespace platform
