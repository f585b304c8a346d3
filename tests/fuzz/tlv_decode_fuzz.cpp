// Fuzz target: every reader of the analytics tag/length codec on arbitrary
// bytes.  The first byte picks the entry point; the rest is the input.  Any
// crash, leak, out-of-bounds access or undefined behaviour is a finding.
#include <cstddef>
#include <cstdint>

#include "report/tlv_codec.h"
#include "report/tlv_packages.h"

using namespace Vireon;

namespace {

// Reads one package head from the bytes, either through the generic struct reader or through the
// package's own read. The stream and the package are released whether or not the read ran.
template <typename Package, typename New, typename Free>
void ReadPackage(const uint8_t* data, int32_t size, New make, Free release, bool as_struct) {
  Package* package = make();
  Stream* in = InputStream_new();
  if (package && in && InputStream_setBuffer(in, data, size) == kCodecOk) {
    if (as_struct)
      InputStream_readStruct(in, &package->head, 0);
    else
      package->head.read(package, in);
  }
  InputStream_free(in);
  release(package);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte. Inputs over 1 MiB are skipped, which also keeps size - 1
  // within int32_t for the cast below.
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t selector = data[0];
  const uint8_t* body = data + 1;
  const auto length = static_cast<int32_t>(size - 1);
  // Bit 7 picks the struct reader and the low three bits pick the entry point; bits 3 to 6 are
  // ignored. Example: 0x84 reads a SocketResponsePackage through InputStream_readStruct.
  const bool as_struct = selector & 0x80;
  switch (selector & 0x07) {
    case 0:
      ReadPackage<EventRecord>(body, length, EventRecord_new, EventRecord_free, as_struct);
      break;
    case 1:
      ReadPackage<RequestPackage>(body, length, RequestPackage_new, RequestPackage_free, as_struct);
      break;
    case 2:
      ReadPackage<ResponsePackage>(body, length, ResponsePackage_new, ResponsePackage_free, as_struct);
      break;
    case 3:
      ReadPackage<SocketRequestPackage>(body, length, SocketRequestPackage_new,
                                        SocketRequestPackage_free, as_struct);
      break;
    case 4:
      ReadPackage<SocketResponsePackage>(body, length, SocketResponsePackage_new,
                                         SocketResponsePackage_free, as_struct);
      break;
    case 5: {
      ResponseBodyPacket* packet = ResponseBodyPacket_new();
      // Only a decoded packet whose body map yields a detail buffer has that buffer read again,
      // always as a ResponsePackage through the struct reader.
      if (packet && ResponseBodyPacket_decode(packet, body, length) == kCodecOk) {
        const uint8_t* detail = nullptr;
        int32_t detail_length = 0;
        if (VectorMap_findDetail(packet->body_map, &detail, &detail_length) == 0)
          ReadPackage<ResponsePackage>(detail, detail_length, ResponsePackage_new,
                                       ResponsePackage_free, true);
      }
      ResponseBodyPacket_free(packet);
      break;
    }
    // Selector values 6 and 7 both land here.
    default: {
      // Walk field by field with the skipping helpers.
      Stream* in = InputStream_new();
      if (in && InputStream_setBuffer(in, body, length) == kCodecOk) {
        uint8_t type = 0;
        uint32_t tag = 0, head = 0;
        while (InputStream_peekBuf(in, &type, &tag, &head) == kCodecOk) {
          // The cursor moves past the head length that peek reported, then skipField skips by the
          // peeked type. The loop stops at the first peek or skip that does not return kCodecOk.
          in->cursor += head;
          if (InputStream_skipField(in, type) != kCodecOk) break;
        }
      }
      InputStream_free(in);
      break;
    }
  }
  return 0;
}
