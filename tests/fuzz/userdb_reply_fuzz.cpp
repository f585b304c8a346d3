// Fuzz target: a reply of the user-database host as root reads it (the
// payload of one frame, its length already within the bound): decoded
// whole, then every field read by its kind, and read again as the shapes
// the owners expect (a value, a page of names), each reader ending failed
// or done, never past the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/user_db/protocol.h"

namespace userdb = platform::userdb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > userdb::kMaxReplyBytes) return 0;
  const std::optional<userdb::Reply> reply =
      userdb::DecodeReply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  if (reply->lines.size() > userdb::kMaxLines) __builtin_trap();
  for (const userdb::Line& line : reply->lines) {
    if (line.function.size() > userdb::kMaxFunctionBytes || line.message.size() > userdb::kMaxLineBytes)
      __builtin_trap();
  }
  // Every field by its own kind: the reader ends done.
  userdb::FieldReader any(reply->fields);
  while (const auto kind = any.PeekKind()) {
    switch (*kind) {
      case 0: any.Null(); break;
      case 1: any.Integer(); break;
      case 2: any.Real(); break;
      case 3: any.Text(); break;
      case 4: any.Blob(); break;
      default: __builtin_trap();  // the decoder let an unknown kind through
    }
  }
  if (!any.Done()) __builtin_trap();
  // A value (type and data), then a page of names.
  userdb::FieldReader value(reply->fields);
  value.IntegerIn(0, UINT32_MAX);
  value.Blob();
  (void)value.Done();
  userdb::FieldReader page(reply->fields);
  const int64_t total = page.IntegerIn(0, INT32_MAX);
  const int64_t count = page.IntegerIn(0, total);
  for (int64_t i = 0; i < count && !page.failed(); ++i) page.Text();
  (void)page.Done();
  return 0;
}
