/*
 * Converts between UTF-8, wide strings holding one code point per wchar_t, and UTF-16LE byte
 * buffers, and folds ASCII case. Decoders read one sequence at a time. On a malformed sequence
 * they emit U+FFFD and step forward by one input unit, so no input stops a conversion. Encoders
 * first map surrogates and values past U+10FFFF to U+FFFD, then write UTF-8 through AppendUtf8 or
 * split into UTF-16 surrogate pairs.
 */
#include "platform/text.h"


namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they are written as U+FFFD, which
  // takes three bytes.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For example, U+00E9 gives 0xC0|3 = 0xC3 and then 0x80|0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::wstring Utf8ToWide(std::string_view text) {
  std::wstring out;
  // Each wide character consumes at least one byte, so the input size is an upper bound on the
  // output length.
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<wchar_t>(b0));
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    // A lead byte that matches no pattern (a lone continuation byte, or 0xF8 and above) leaves len
    // at 0, so it fails here. A sequence cut off by the end of the text also fails.
    bool ok = len > 0 && i + len <= n;
    for (int k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms are rejected by the per-length minimum. For example, C0 80 builds 0, which is
    // below 0x80. The following 0x80 byte then fails as a lead byte, so the pair yields two
    // U+FFFD.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(static_cast<wchar_t>(kReplacement));
      ++i;  // resynchronise on the next byte
      continue;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) AppendUtf8(out, static_cast<char32_t>(wc));
  return out;
}

std::vector<uint8_t> WideToUtf16Le(std::wstring_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 2);
  auto put = [&out](uint16_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (wchar_t wc : text) {
    auto cp = static_cast<char32_t>(wc);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    // For example, U+1F600 becomes 0xF600 after the subtraction, then the units 0xD83D and 0xDE00,
    // written as the bytes 3D D8 00 DE.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(static_cast<uint16_t>(0xD800 | (cp >> 10)));
      put(static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      put(static_cast<uint16_t>(cp));
    }
  }
  return out;
}

std::wstring Utf16LeToWide(const uint8_t* data, size_t size) {
  std::wstring out;
  const size_t units = size / 2;
  out.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    const uint16_t u = static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    // A high surrogate combines only with a low surrogate that follows it. Otherwise it becomes
    // U+FFFD below, and the next unit is decoded on its own.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const uint16_t v = static_cast<uint16_t>(data[2 * i + 2] | (data[2 * i + 3] << 8));
      if (v >= 0xDC00 && v <= 0xDFFF) {
        out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00)));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) out.push_back(static_cast<wchar_t>(kReplacement));
    else out.push_back(static_cast<wchar_t>(u));
  }
  return out;
}

std::wstring ToUpperInvariant(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return out;
}

bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && ToUpperInvariant(a) == ToUpperInvariant(b);
}

// Bytes outside a to z, including every byte of a multi-byte UTF-8 sequence, must match exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace platform
