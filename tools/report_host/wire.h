// The report host stand-in's own view of the analytics wire format, written
// apart from the SDK's codec so that a fault shared by writer and reader
// cannot hide: a field tree parser, a small writer, and the envelope's
// crypto on zlib and OpenSSL.
//
// Field head: tag 0..14 in the high nibble of one byte, else 0xF0|type and a
// tag byte.  Types: 0..3 int8..int64 big-endian, 4/5 float/double, 6 string
// (1-byte length), 7 string (4-byte length), 8 map (count, then key tag 0 /
// value tag 1), 9 list (count, elements tag 0), 10 struct begin ... 11 end,
// 12 zero, 13 byte string (0x00, length field, bytes).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace report_host {

struct Field {
  int tag = 0;
  int type = 0;
  int64_t number = 0;            // integer types and zero
  std::string bytes;             // strings and byte strings
  std::vector<Field> children;   // map: key, value, key, value...; list; struct
};

// Parses a run of fields up to the end of `data` (or up to a struct end when
// inside a struct).  Nothing on any malformed input; `error` says why.
std::optional<std::vector<Field>> ParseFields(const std::string& data, std::string* error);

// The field with `tag` in a parsed run, or nullptr.
const Field* FindTag(const std::vector<Field>& fields, int tag);

// Writer: each appends one field.
void PutInt(std::string& out, int tag, int64_t value);
void PutString(std::string& out, int tag, const std::string& text);
void PutBytes(std::string& out, int tag, const std::string& bytes);
void PutStringMap(std::string& out, int tag, const std::vector<std::pair<std::string, std::string>>& entries);
// A map of string to byte string.
void PutBytesMap(std::string& out, int tag, const std::vector<std::pair<std::string, std::string>>& entries);
void PutStruct(std::string& out, int tag, const std::string& fields);

// Crypto and compression.
std::optional<std::string> Base64Decode(const std::string& text);
std::optional<std::string> Gunzip(const std::string& data, size_t max_output);
std::string Gzip(const std::string& data);
std::optional<std::string> AesCbc(bool encrypt, const std::string& data, const std::string& key16);
std::optional<std::string> Pkcs7Unpad(const std::string& data);
std::string Pkcs7Pad(const std::string& data);

}  // namespace report_host
