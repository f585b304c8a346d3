/*
 * Reads a disk's model, revision and serial texts in three ways. The first is ATA IDENTIFY data
 * from drives 0 to 15. The second is SCSI identify data from ports 0 to 15, targets 0 and 1. The
 * third is storage descriptors from drives 0 to 15. IDENTIFY data is turned into texts by
 * unswapping its 16-bit words. Descriptor texts are read at little-endian offsets, decoded from
 * hex when they are hex, pair-swapped when they are the serial, and trimmed.
 */
#include "report/RXMacID/disk_serial.h"

#include <cctype>

#include "platform/device_identity.h"

namespace RXMacID {
namespace {

constexpr int kDrives = 16;
constexpr int kScsiPorts = 16;

bool IsPrint(uint8_t c) { return c >= 0x20 && c <= 0x7E; }
bool IsSpace(uint8_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
bool IsAlnum(uint8_t c) { return std::isalnum(c) != 0 && c < 0x80; }

// Whitespace counts as digit 0, so padded hex text still decodes; -1 marks any other character.
int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return IsSpace(c) ? 0 : -1;
}

// Little-endian; an offset whose four bytes pass the end reads as 0, which DescriptorText treats
// as no text.
uint32_t ReadU32(const std::vector<uint8_t>& d, size_t at) {
  if (at + 4 > d.size()) return 0;
  return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}

// A text of only whitespace comes back unchanged rather than empty.
std::string TrimWhiteUnlessAllWhite(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && IsSpace(static_cast<uint8_t>(text[b]))) ++b;
  if (b == e) return text;
  while (e > b && IsSpace(static_cast<uint8_t>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

}  // namespace

// Each 16-bit word stores its first character in the high byte, so byte 2w+1 goes first. Only
// trailing spaces are cut.
std::string IdentifyText(const uint8_t* identify, int first, int last) {
  std::string text;
  for (int w = first; w <= last; ++w) {
    text.push_back(static_cast<char>(identify[2 * w + 1]));
    text.push_back(static_cast<char>(identify[2 * w]));
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

DiskTexts TextsFromIdentify(const uint8_t* identify) {
  return {IdentifyText(identify, 10, 19), IdentifyText(identify, 27, 46),
          IdentifyText(identify, 23, 26)};
}

std::string DescriptorText(const std::vector<uint8_t>& d, uint32_t offset) {
  if (offset == 0 || offset >= d.size()) return {};
  std::string chars;
  for (size_t i = offset; i < d.size() && d[i] != 0; ++i) chars.push_back(static_cast<char>(d[i]));

  // The text counts as hex only when every character is a hex digit or whitespace and every
  // decoded byte is 0 or printable. For example, "3431" gives "41". With an odd length the last
  // character is dropped, and the result ends at the first zero byte.
  bool hex = true;
  std::string bytes;
  for (size_t i = 0; hex && i < chars.size(); ++i)
    if (HexValue(static_cast<uint8_t>(chars[i])) < 0) hex = false;
  for (size_t i = 0; hex && i + 1 < chars.size(); i += 2) {
    const auto byte = static_cast<uint8_t>(HexValue(static_cast<uint8_t>(chars[i])) * 16 +
                                           HexValue(static_cast<uint8_t>(chars[i + 1])));
    if (byte != 0 && !IsPrint(byte)) hex = false;
    bytes.push_back(static_cast<char>(byte));
  }
  if (hex) return bytes.substr(0, bytes.find('\0'));

  // Text that is not hex must be wholly printable, otherwise it yields nothing.
  for (char c : chars)
    if (!IsPrint(static_cast<uint8_t>(c))) return {};
  return chars;
}

DiskTexts TextsFromDescriptor(const std::vector<uint8_t>& d) {
  DiskTexts t;
  t.model = DescriptorText(d, ReadU32(d, 16));
  t.revision = DescriptorText(d, ReadU32(d, 20));
  std::string serial = DescriptorText(d, ReadU32(d, 24));
  // Exchange each pair; with an odd length the last exchange pulls the
  // terminator forward.
  for (size_t i = 0; i < serial.size(); i += 2) {
    // For example, "BADC" becomes "ABCD", and "BADCE" becomes "ABCD".
    if (i + 1 < serial.size()) {
      std::swap(serial[i], serial[i + 1]);
    } else {
      serial.pop_back();
    }
  }
  t.serial = TrimWhiteUnlessAllWhite(serial);
  t.model = TrimWhiteUnlessAllWhite(t.model);
  t.revision = TrimWhiteUnlessAllWhite(t.revision);
  return t;
}

bool GetDiskSerial(DiskTexts& texts) {
  for (int d = 0; d < kDrives; ++d) {
    if (auto data = platform::ReadAtaIdentify(d)) {
      texts = TextsFromIdentify(data->data());
      return true;
    }
  }
  return false;
}

bool GetScsiDiskSerial(DiskTexts& texts) {
  bool accepted = false;
  for (int port = 0; port < kScsiPorts && !accepted; ++port) {
    // The loop does not stop at target 0. When both targets of a port answer, target 1's texts
    // overwrite target 0's.
    for (int target = 0; target < 2; ++target) {
      auto data = platform::ReadScsiIdentify(port, target);
      // Byte 54 lies in word 27, the first word of the 27-46 text; a zero there skips the answer.
      if (!data || (*data)[54] == 0) continue;
      texts = TextsFromIdentify(data->data());
      accepted = true;
    }
  }
  return accepted;
}

bool GetStorageDiskSerial(DiskTexts& texts) {
  for (int d = 0; d < kDrives; ++d) {
    auto descriptor = platform::ReadStorageDescriptor(d);
    if (!descriptor) continue;
    DiskTexts t = TextsFromDescriptor(*descriptor);
    const auto at = [&](size_t i) { return i < t.serial.size() ? static_cast<uint8_t>(t.serial[i]) : 0; };
    // A serial qualifies when its first or twentieth character is an ASCII letter or digit;
    // characters past the end read as 0.
    if (IsAlnum(at(0)) || IsAlnum(at(19))) {
      texts = std::move(t);
      return true;
    }
  }
  return false;
}

bool GetIdentifyDiskSerial(DiskTexts& texts) {
  // The same IDENTIFY DEVICE data, through the SMART receive call alone.
  return GetDiskSerial(texts);
}

}  // namespace RXMacID
