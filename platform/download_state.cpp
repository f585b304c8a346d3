/*
 * Encodes and decodes the text resume file of a ranged download, plans how a file is cut into
 * slices for parallel connections, and parses Content-Range values. Decoding walks the text with
 * LineCursor: first the magic line, then the four header fields in fixed order, then exactly the
 * announced number of range lines. Any text left after those lines is refused. ParseDecimal is the
 * single number parser for both the state file and Content-Range, so both refuse signs, blanks and
 * values above UINT64_MAX. PlanSlices and SplitPoint are plain offset arithmetic and share no
 * state with the codec.
 */
#include "platform/download_state.h"

#include <algorithm>

namespace platform {
namespace {

constexpr std::string_view kMagic = "peloris-download-state";

// Reads a state file line by line; every read checks what is left, so a
// truncated or oversized file ends the parse instead of running past it.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : rest_(text) {}

  // The next line without its LF; nothing at the end or when the last line
  // lacks its LF (a torn write).
  std::optional<std::string_view> Line() {
    size_t lf = rest_.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line = rest_.substr(0, lf);
    rest_.remove_prefix(lf + 1);
    return line;
  }
  // The value of a "<key> <value>" line.
  std::optional<std::string_view> Field(std::string_view key) {
    auto line = Line();
    // A bare key fails the size test, but "url " passes with an empty value, which the decoder
    // then refuses on its own; "totalx 42" fails the space check for key "total".
    if (!line || line->size() <= key.size() || line->substr(0, key.size()) != key ||
        (*line)[key.size()] != ' ')
      return std::nullopt;
    return line->substr(key.size() + 1);
  }
  // True only when every byte, including the final LF, has been consumed, which lets the decoder
  // refuse trailing text.
  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Decimal digits only, no sign, no leading '+', at most 20 digits, no overflow.
std::optional<uint64_t> ParseDecimal(std::string_view text) {
  // UINT64_MAX has 20 digits, so the length test bounds the loop, but 20-digit text can still
  // overflow and is checked below.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // value * 10 + digit fits exactly when value <= (MAX - digit) / 10; from 1844674407370955161,
    // digit 5 passes and gives UINT64_MAX, while digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Line splits only on LF, so a CR or LF inside a value would not survive the one-field-per-line
// layout; encoder and decoder both refuse them.
bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

std::string EncodeDownloadState(const DownloadState& state) {
  // The empty string is the failure result, and no partial text is produced.
  if (HasLineBreak(state.url) || HasLineBreak(state.validator)) return {};
  std::string text;
  text.append(kMagic).append(" ").append(std::to_string(kDownloadStateVersion)).append("\n");
  text.append("url ").append(state.url).append("\n");
  text.append("total ").append(std::to_string(state.total)).append("\n");
  text.append("validator ").append(state.validator).append("\n");
  // The count comes before the ranges so the decoder knows how many lines to read; ranges are
  // written in the order held, and the decoder refuses unsorted ones.
  text.append("ranges ").append(std::to_string(state.missing.size())).append("\n");
  for (const ByteRange& r : state.missing)
    text.append(std::to_string(r.begin)).append(" ").append(std::to_string(r.end)).append("\n");
  return text;
}

std::optional<DownloadState> DecodeDownloadState(std::string_view text) {
  // The size cap is checked before any parsing, which bounds all later work.
  if (text.size() > kMaxStateFileBytes) return std::nullopt;
  LineCursor cursor(text);
  auto version = cursor.Field(kMagic);
  // A nullopt from ParseDecimal compares unequal to the version, so a non-numeric version is
  // refused as well.
  if (!version || ParseDecimal(*version) != static_cast<uint64_t>(kDownloadStateVersion))
    return std::nullopt;

  DownloadState state;
  auto url = cursor.Field("url");
  // Each field is read only when the one before it succeeded, so a non-empty count implies url,
  // total and validator are all present and may be dereferenced below.
  auto total = url ? cursor.Field("total") : std::nullopt;
  auto validator = total ? cursor.Field("validator") : std::nullopt;
  auto count = validator ? cursor.Field("ranges") : std::nullopt;
  if (!count) return std::nullopt;
  auto total_value = ParseDecimal(*total);
  auto count_value = ParseDecimal(*count);
  // The count is capped before the loop runs, and a total of zero is refused.
  if (!total_value || *total_value == 0 || !count_value || *count_value > kMaxStateRanges ||
      url->empty() || validator->empty() || HasLineBreak(*url) || HasLineBreak(*validator))
    return std::nullopt;
  state.url = std::string(*url);
  state.total = *total_value;
  state.validator = std::string(*validator);

  // Starting at 0 and requiring begin >= previous end keeps ranges sorted and non-overlapping
  // while allowing adjacency: [0,10) then [10,20) passes, [0,10) then [5,20) fails.
  uint64_t previous_end = 0;
  for (uint64_t i = 0; i < *count_value; ++i) {
    auto line = cursor.Line();
    if (!line) return std::nullopt;
    // The line is split at its first space; a second space stays in the end text and makes
    // ParseDecimal fail.
    size_t space = line->find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto begin = ParseDecimal(line->substr(0, space));
    auto end = ParseDecimal(line->substr(space + 1));
    if (!begin || !end || *begin >= *end || *end > state.total || *begin < previous_end)
      return std::nullopt;
    state.missing.push_back({*begin, *end});
    previous_end = *end;
  }
  if (!cursor.AtEnd()) return std::nullopt;
  return state;
}

// For example, total 10, slices 3, min_slice 0 gives [0,4), [4,7), [7,10); with min_slice 4,
// total/4 caps the count at 2, giving [0,5), [5,10).
std::vector<ByteRange> PlanSlices(uint64_t total, int slices, uint64_t min_slice) {
  std::vector<ByteRange> plan;
  if (total == 0) return plan;
  uint64_t count = static_cast<uint64_t>(std::max(slices, 1));
  if (min_slice > 0) count = std::min(count, std::max<uint64_t>(total / min_slice, 1));
  uint64_t base = total / count, extra = total % count, begin = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // The first `extra` slices take one extra byte, so sizes differ by at most 1 and add up to
    // total.
    uint64_t size = base + (i < extra ? 1 : 0);
    plan.push_back({begin, begin + size});
    begin += size;
  }
  return plan;
}

std::optional<uint64_t> SplitPoint(uint64_t pos, uint64_t end, uint64_t min_slice) {
  if (end <= pos) return std::nullopt;
  uint64_t left = end - pos;
  uint64_t floor = std::max<uint64_t>(min_slice, 1);
  // left/2 is the first half, and the second half is never smaller, so checking it covers both.
  // Example: pos 100, end 200, min 30 gives 150; min 60 gives nothing. The floor of 1 keeps a
  // 1-byte range from splitting.
  if (left / 2 < floor) return std::nullopt;
  return pos + left / 2;
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  value.remove_prefix(kUnit.size());
  size_t dash = value.find('-');
  size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  auto first = ParseDecimal(value.substr(0, dash));
  auto last = ParseDecimal(value.substr(dash + 1, slash - dash - 1));
  auto total = ParseDecimal(value.substr(slash + 1));
  // Example: "bytes 0-99/1000" gives first 0, last 99, total 1000. A "*" total or an empty part
  // fails ParseDecimal, and last >= total is refused.
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

}  // namespace platform
