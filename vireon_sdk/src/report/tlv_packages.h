// The package structures that travel in the tag/length codec.
//
// Each package record begins with a PackageHead (its label and its writer and
// reader), then its fields by tag.  Strings and byte lists are ByteBuffers,
// maps are VectorMaps, lists are StringVectors of encoded elements.  Writers
// emit every field in ascending tag order; readers take the fields marked
// required below or fail with -3, and leave the default of an absent optional
// field.  A constructor gives nullptr when any part cannot be allocated
// (after freeing what it made); free operations accept nullptr.
//
// event.EventRecord (one event; travels as a struct, head tag 0):
//   0,1,2 string ""   3 string event code (required)   4 int32 0
//   5 map<string,string> parameters   6 simple list, empty (not read)
//   7 int64 event time in ms (required)   8 int8 1   9 int16 1   10 string ""
// common.RequestPackage (the request that carries events):
//   0 int32 (2)  1 app key  2 ""  3 "1.1.2.3"  (all required)
//   4 list of event.EventRecord structs (required)   5 ""  6 map  7,8,9 ""  10 "win"
// common.ResponsePackage (the verdict): 0 result (-1: refused), 1 text, 2 int64,
//   3 text, all required; the result is written as an 8-bit value.
// common.SocketRequestPackage: 0 header map, 1 encrypted body (both required).
// common.SocketResponsePackage: 0 int32, 1 header map, 2 encrypted body (required),
//   3 text (optional, written only when not empty).
// ResponseBodyPacket (a decrypted answer body; read only): 4-byte big-endian
//   length, then 1 int16 (req, default 2), 2 int8, 3 int32, 4 int32 (req),
//   5 string (req), 6 string (req), 7 simple list (req), 8 int32, 9 map, 10 map.
//   The tag-7 bytes hold a map of string to byte string at tag 0 whose
//   "detail" entry is a common.ResponsePackage struct.
#pragma once
#include <cstdint>

#include "report/tlv_codec.h"

namespace Vireon {

struct EventRecord {
  PackageHead head;
  ByteBuffer* text_0;
  ByteBuffer* text_1;
  ByteBuffer* text_2;
  ByteBuffer* event_code;
  int32_t value_4;
  VectorMap* params;
  ByteBuffer* bytes_6;
  int64_t event_time;
  int8_t flag_8;
  int16_t value_9;
  ByteBuffer* text_10;
};
EventRecord* EventRecord_new();
int EventRecord_write(const void* record, Stream* out);
int EventRecord_read(void* record, Stream* in);
void EventRecord_free(EventRecord* record);

struct RequestPackage {
  PackageHead head;
  int32_t version;
  ByteBuffer* app_key;
  ByteBuffer* text_2;
  ByteBuffer* sdk_version;
  StringVector* events;  // encoded event.EventRecord structs
  ByteBuffer* text_5;
  VectorMap* extra;
  ByteBuffer* text_7;
  ByteBuffer* text_8;
  ByteBuffer* text_9;
  ByteBuffer* platform;
};
RequestPackage* RequestPackage_new();
int RequestPackage_write(const void* package, Stream* out);
int RequestPackage_read(void* package, Stream* in);
void RequestPackage_free(RequestPackage* package);

struct ResponsePackage {
  PackageHead head;
  int32_t result;
  ByteBuffer* text_1;
  int64_t value_2;
  ByteBuffer* text_3;
};
ResponsePackage* ResponsePackage_new();
int ResponsePackage_write(const void* package, Stream* out);
int ResponsePackage_read(void* package, Stream* in);
void ResponsePackage_free(ResponsePackage* package);

struct SocketRequestPackage {
  PackageHead head;
  VectorMap* headers;
  ByteBuffer* body;
};
SocketRequestPackage* SocketRequestPackage_new();
int SocketRequestPackage_write(const void* package, Stream* out);
int SocketRequestPackage_read(void* package, Stream* in);
void SocketRequestPackage_free(SocketRequestPackage* package);

struct SocketResponsePackage {
  PackageHead head;
  int32_t value_0;
  VectorMap* headers;
  ByteBuffer* body;
  ByteBuffer* text_3;
};
SocketResponsePackage* SocketResponsePackage_new();
int SocketResponsePackage_write(const void* package, Stream* out);
int SocketResponsePackage_read(void* package, Stream* in);
void SocketResponsePackage_free(SocketResponsePackage* package);

struct ResponseBodyPacket {
  uint32_t length;  // held, never compared
  int16_t value_1;
  int8_t value_2;
  int32_t value_3;
  int32_t value_4;
  ByteBuffer* text_5;
  ByteBuffer* text_6;
  ByteBuffer* body;       // tag 7 as read
  int32_t value_8;
  VectorMap* map_9;
  VectorMap* map_10;
  VectorMap* body_map;    // tag 7 decoded: map<string,list<char>>
};
ResponseBodyPacket* ResponseBodyPacket_new();
void ResponseBodyPacket_free(ResponseBodyPacket* packet);
// Needs at least 4 bytes (else -3); reads the fields, then the body map.
int ResponseBodyPacket_decode(ResponseBodyPacket* packet, const void* bytes, int32_t length);

}  // namespace Vireon
