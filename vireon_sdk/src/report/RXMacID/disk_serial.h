// The disk identity part of the device id: serial number, model and firmware
// revision of the first disk that answers, asked in four ways in turn
// (RXMacID::CSeqIDGenerator::Generate stops at the first that succeeds).
//
// Texts from IDENTIFY data (256 little-endian 16-bit words): serial = words
// 10-19, model = 27-46, revision = 23-26; each word gives its high byte, then
// its low byte, every byte kept (NUL too); trailing blanks are removed.
//
// Texts from a storage device descriptor: see DescriptorText and
// TextsFromDescriptor.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace RXMacID {

struct DiskTexts {
  std::string serial;
  std::string model;
  std::string revision;
  // serial, model and revision concatenated, without separators.
  std::string Concatenated() const { return serial + model + revision; }
};

// Words `first` to `last` (inclusive) of 512 bytes of IDENTIFY data.
std::string IdentifyText(const uint8_t* identify, int first, int last);
DiskTexts TextsFromIdentify(const uint8_t* identify);

// The text at `offset` of a descriptor.  Offset 0 (or one outside the
// descriptor) gives "".  The characters up to the NUL are read as hex pairs
// when every one is a hexadecimal digit or white space (read as 0) and every
// pair forms a byte that is 0 or printable (an odd last character is
// dropped; a 0 byte ends the text); otherwise the text is the characters
// when all are printable, and "" when a non-printable one comes first.
std::string DescriptorText(const std::vector<uint8_t>& descriptor, uint32_t offset);
// Model (product id), revision (product revision) and serial of a
// descriptor.  The serial has each pair of adjacent characters exchanged
// (an odd length loses its last character); then every text loses leading
// and trailing white space unless it is white space alone.
DiskTexts TextsFromDescriptor(const std::vector<uint8_t>& descriptor);

// The four readers; each true when a disk answered, and then `texts` holds
// its answer.
//  GetDiskSerial          SMART identify of PhysicalDrive 0-15
//  GetScsiDiskSerial      SCSI miniport identify of ports 0-15, targets 0 and
//                         1 (a later accepted target replaces an earlier one;
//                         the first port with an accepted answer ends it);
//                         accepted when byte 54 of the data is not 0
//  GetStorageDiskSerial   storage descriptor of PhysicalDrive 0-15; accepted
//                         when the serial's first or twentieth character is
//                         a letter or digit
//  GetIdentifyDiskSerial  identify of PhysicalDrive 0-15 through the SMART
//                         receive call alone
bool GetDiskSerial(DiskTexts& texts);
bool GetScsiDiskSerial(DiskTexts& texts);
bool GetStorageDiskSerial(DiskTexts& texts);
bool GetIdentifyDiskSerial(DiskTexts& texts);

}  // namespace RXMacID
