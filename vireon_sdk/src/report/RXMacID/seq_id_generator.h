// The device-id generator: 16 bytes that identify the machine.
//
// Identity material = the adapter address as 12 lower-case hex digits, then
// the disk text (serial, model, revision) when a disk reader succeeded, then
// the processor's brand text only under the compatibility rule below; the id
// is the MD5 of that material.
//
// A per-user cache file keeps the id stable when one identity part changes:
//   <roaming app data>\Quendar\vireon\GlobalMgr.db, ASCII, CR LF:
//     [Profile]
//     config1=<id, 32 lower-case hex digits>
//     config2=<MD5 text of the 12-digit address text>
//     config3=<MD5 text of the disk text, or empty>
//     config4=<MD5 text of the brand text, or empty>
//     config5=1
// The cached id is kept when config4 matches the brand digest and config2
// matches the address digest or config3 the disk digest (ignoring case), and
// no more parts are present now than were stored.  The user can write its
// cache, so an administrator run for that user never reads nor writes it:
// it keeps a cache of its own in the machine parts, beside OTable.db
// (C:\ProgramData\Quendar\Peloris\db\GlobalMgr.db, root's).  A file without config5
// (an earlier writer) whose address or disk digest is empty makes the id
// include the brand text when the brand is present now, fewer than three
// parts are present, and no fewer than were stored.
//
// Everything runs on the calling thread; nothing here logs.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "report/RXMacID/mac_address.h"

namespace RXMacID {

using DeviceId = std::array<uint8_t, 16>;

// Two lower-case hexadecimal digits per byte ("%02x").
std::string LowerHex(const uint8_t* bytes, size_t size);

// The values of a cache file as read back.
struct CacheRecord {
  std::string config1;  // at most 32 characters (a 33-byte buffer)
  std::string config2;
  std::string config3;
  std::string config4;
  int32_t config5 = 0;
};

struct Digests {
  std::string mac;    // always present
  std::string disk;   // empty when no disk reader succeeded
  std::string brand;  // empty when the brand text is empty
};

struct CacheVerdict {
  bool accept = false;         // the cached id is the id
  bool include_brand = false;  // the compatibility rule holds
  bool id_taken = false;       // config1 matched and was read into `id`
  DeviceId id{};
};

// The decision of ReadCache as a plain function.  `include_brand` is the
// flag's value before the call (left alone when config1 is unusable).
CacheVerdict JudgeCache(const CacheRecord& record, const Digests& digests, bool has_mac,
                        bool has_disk, bool has_brand, bool include_brand);

class CSeqIDGenerator {
 public:
  // The generator writes the id into `id_out` (bytes 16-31 of the shared
  // section, or a buffer of the caller's).
  explicit CSeqIDGenerator(uint8_t* id_out) : id_out_(id_out) {}
  virtual ~CSeqIDGenerator() = default;

  // Computes the id into `id_out` (or takes it from the cache file).
  // Always true.
  bool Generate();

  // Cache statuses of OpenCacheFile.
  static constexpr uint32_t kCacheCreated = 0;
  static constexpr uint32_t kCachePathNotFound = 3;
  static constexpr uint32_t kCacheExists = 80;
  static constexpr uint32_t kCacheCreateFailed = 1631;

  // Creates the folders and opens or creates the cache file; `path` gets
  // its Windows-form path.  Returns the status above; kCacheExists and
  // kCacheCreated mean the file is usable.
  static uint32_t OpenCacheFile(std::wstring* path);
  // Reads the cache at `path` and judges it; writes an accepted (or
  // matching) id into `id_out`.
  bool ReadCache(const std::wstring& path, const Digests& digests, bool has_mac, bool has_disk,
                 bool has_brand, bool* include_brand);
  // Rewrites the cache file with the id in `id_out` and the digests.
  void WriteCache(const std::wstring& path, const Digests& digests);

  // The 32-digit lower-case MD5 text of `text`, and its 16 bytes.
  static std::string Md5Hex(const std::string& text, DeviceId* digest = nullptr);
  // 12 lower-case hexadecimal digits.
  static std::string BytesToHex(const MacAddress& mac);
  // The brand text: the 48 bytes up to their first NUL, leading blanks kept.
  static std::string BrandText(const std::array<uint8_t, 48>& bytes);
  // The cache file's six lines for `id_text` and the digests.
  static std::string CacheFileText(const std::string& id_text, const Digests& digests);
  // The cache file's folder and path (Windows form): the user's roaming app
  // data, or the machine's in an administrator run for a desktop user.
  static std::wstring CacheFolder();
  static std::wstring CacheFilePath();

 private:
  uint8_t* id_out_;
};

}  // namespace RXMacID
