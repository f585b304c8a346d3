/*
 * A self-contained reader and writer for a tagged binary field format, plus the base64, gzip and
 * AES-CBC helpers used around it. Parser walks the input once with a single cursor and builds a
 * Field tree, recursing into maps, lists and structs down to kMaxDepth. The first failure stops
 * the walk, and its message is kept in the caller's error string. The Put* functions append one
 * encoded field each to a caller-owned string, so nested values are built inside out: PutStruct
 * takes an already encoded run of fields. The crypto helpers are meant to be chained, with
 * Pkcs7Pad before AesCbc encryption and Pkcs7Unpad after decryption, because AesCbc turns padding
 * off.
 */
#include "wire.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <memory>

namespace report_host {
namespace {

// Nesting limit checked on entry to One. A struct or map at depth 17 fails with "too deep" instead
// of recursing further on hostile input.
constexpr int kMaxDepth = 16;

class Parser {
 public:
  Parser(const std::string& data, std::string* error) : data_(data), error_(error) {}

  bool Run(std::vector<Field>* out) { return Sequence(out, 0, false); }

 private:
  // Keeps only the first reason, because the outer frames that unwind call Fail again and must not
  // overwrite it. error_ must be non-null.
  bool Fail(const std::string& why) {
    if (error_->empty()) *error_ = why + " at offset " + std::to_string(pos_);
    return false;
  }
  // pos_ never passes data_.size(), so the subtraction cannot wrap. A short read fails with
  // "truncated" before any byte is consumed.
  bool Need(size_t n) { return data_.size() - pos_ >= n || Fail("truncated"); }

  // Reads width bytes big-endian and advances the cursor. The caller must have checked Need(width)
  // first.
  uint64_t Number(int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | static_cast<uint8_t>(data_[pos_++]);
    return v;
  }

  // A high nibble of 15 means the real tag is in the next byte. For example, 0xF6 0x14 gives type
  // 6 and tag 20.
  bool Head(int* tag, int* type) {
    if (!Need(1)) return false;
    const uint8_t b = static_cast<uint8_t>(data_[pos_++]);
    *type = b & 0x0F;
    *tag = b >> 4;
    if (*tag == 15) {
      if (!Need(1)) return false;
      *tag = static_cast<uint8_t>(data_[pos_++]);
    }
    return true;
  }

  // A count field: an integer with tag 0, not negative.
  bool Count(int depth, int64_t* n) {
    Field f;
    if (!One(&f, depth)) return false;
    // Accepts fixed-width integer types 0 to 3 and type 12, which stands for zero. An empty map's
    // count is therefore the single byte 0x0C. The upper bound rejects counts larger than the
    // whole input before any loop runs.
    if (f.tag != 0 || (f.type > 3 && f.type != 12)) return Fail("bad count field");
    if (f.number < 0 || static_cast<uint64_t>(f.number) > data_.size()) return Fail("bad count");
    *n = f.number;
    return true;
  }

  bool One(Field* f, int depth) {
    if (depth > kMaxDepth) return Fail("too deep");
    if (!Head(&f->tag, &f->type)) return false;
    // Payload widths for types 0 to 3. They are indexed only after the switch has restricted type
    // to that range.
    static const int kWidth[] = {1, 2, 4, 8};
    switch (f->type) {
      case 0: case 1: case 2: case 3: {
        const int w = kWidth[f->type];
        if (!Need(w)) return false;
        const uint64_t raw = Number(w);
        // Sign-extends the big-endian value. For type 0, byte 0xFF gives raw<<56, and the
        // arithmetic shift back by 56 yields -1. For type 1, bytes 0x00 0xC8 give 200.
        const int shift = 64 - 8 * w;
        f->number = static_cast<int64_t>(raw << shift) >> shift;
        return true;
      }
      case 4: case 5:
        if (!Need(f->type == 4 ? 4 : 8)) return false;
        // Float and double fields are skipped. Only the cursor moves, and number and bytes stay
        // empty.
        pos_ += f->type == 4 ? 4 : 8;
        return true;
      case 6: case 7: {
        const int w = f->type == 6 ? 1 : 4;
        if (!Need(w)) return false;
        const uint64_t n = Number(w);
        if (!Need(n)) return false;
        f->bytes = data_.substr(pos_, n);
        pos_ += n;
        return true;
      }
      case 8: case 9: {
        int64_t n = 0;
        if (!Count(depth, &n)) return false;
        // A map holds a key and a value per entry, so a count of 3 reads 6 child fields. Children
        // are stored flat as key, value, key, value.
        const int64_t fields = f->type == 8 ? n * 2 : n;
        for (int64_t i = 0; i < fields; ++i) {
          Field child;
          if (!One(&child, depth + 1)) return false;
          f->children.push_back(std::move(child));
        }
        return true;
      }
      case 10:
        return Sequence(&f->children, depth + 1, true);
      case 12:
        f->number = 0;
        return true;
      case 13: {
        int tag = 0, type = 0;
        // Reads the 0x00 byte that the writer puts after the head, as a head with tag 0 and type
        // 0. The length then follows as an ordinary count field.
        if (!Head(&tag, &type)) return false;
        if (type != 0) return Fail("byte string element type");
        int64_t n = 0;
        if (!Count(depth, &n) || !Need(n)) return false;
        f->bytes = data_.substr(pos_, n);
        pos_ += n;
        return true;
      }
      default:
        return Fail("type " + std::to_string(f->type));
    }
  }

  bool Sequence(std::vector<Field>* out, int depth, bool in_struct) {
    while (pos_ < data_.size()) {
      // Inside a struct, a raw 0x0B byte (tag 0, type 11) closes it and is consumed. This check
      // peeks before One, which would otherwise reject type 11.
      if (in_struct && static_cast<uint8_t>(data_[pos_]) == 0x0B) {
        ++pos_;
        return true;
      }
      Field f;
      if (!One(&f, depth)) return false;
      if (f.type == 11) return Fail("stray struct end");
      out->push_back(std::move(f));
    }
    // Reaching the end of the input is success only at the top level. An open struct at end of
    // input is an error.
    return !in_struct || Fail("struct without end");
  }

  const std::string& data_;
  std::string* error_;
  size_t pos_ = 0;
};

// Tags 0 to 14 fit in the nibble. A tag of 15 or more takes the two-byte form, which is why 15
// itself goes there too.
void PutHead(std::string& out, int tag, int type) {
  if (tag < 15) {
    out += static_cast<char>(tag << 4 | type);
  } else {
    out += static_cast<char>(0xF0 | type);
    out += static_cast<char>(tag);
  }
}

// Writes the low width bytes of v, most significant first. Truncation to char keeps only each
// byte's low 8 bits.
void PutBigEndian(std::string& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
}

// Deleter that lets unique_ptr free the cipher context on every return path of AesCbc.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// Returns nullopt on any parse failure. A partially filled vector is never returned.
std::optional<std::vector<Field>> ParseFields(const std::string& data, std::string* error) {
  std::vector<Field> fields;
  Parser parser(data, error);
  if (!parser.Run(&fields)) return std::nullopt;
  return fields;
}

// Returns the first field with the tag at this level only. Children are not searched.
const Field* FindTag(const std::vector<Field>& fields, int tag) {
  for (const Field& f : fields)
    if (f.tag == tag) return &f;
  return nullptr;
}

// Picks the narrowest integer type that holds the value. Zero becomes the bare type-12 head, -100
// takes one byte, 200 takes two, and 70000 takes four.
void PutInt(std::string& out, int tag, int64_t value) {
  if (value == 0) return PutHead(out, tag, 12);
  if (value >= -128 && value <= 127) {
    PutHead(out, tag, 0);
    return PutBigEndian(out, static_cast<uint64_t>(value), 1);
  }
  if (value >= -32768 && value <= 32767) {
    PutHead(out, tag, 1);
    return PutBigEndian(out, static_cast<uint64_t>(value), 2);
  }
  if (value >= INT32_MIN && value <= INT32_MAX) {
    PutHead(out, tag, 2);
    return PutBigEndian(out, static_cast<uint64_t>(value), 4);
  }
  PutHead(out, tag, 3);
  PutBigEndian(out, static_cast<uint64_t>(value), 8);
}

// Lengths under 256 use type 6 with a 1-byte length. Anything longer uses type 7 with a 4-byte
// length.
void PutString(std::string& out, int tag, const std::string& text) {
  if (text.size() < 256) {
    PutHead(out, tag, 6);
    PutBigEndian(out, text.size(), 1);
  } else {
    PutHead(out, tag, 7);
    PutBigEndian(out, text.size(), 4);
  }
  out += text;
}

void PutBytes(std::string& out, int tag, const std::string& bytes) {
  PutHead(out, tag, 13);
  out += '\0';
  PutInt(out, 0, static_cast<int64_t>(bytes.size()));
  out += bytes;
}

// Keys are written with tag 0 and values with tag 1, and the count comes before them as tag 0.
// This matches what the parser's map case reads.
void PutStringMap(std::string& out, int tag,
                  const std::vector<std::pair<std::string, std::string>>& entries) {
  PutHead(out, tag, 8);
  PutInt(out, 0, static_cast<int64_t>(entries.size()));
  for (const auto& [k, v] : entries) {
    PutString(out, 0, k);
    PutString(out, 1, v);
  }
}

void PutBytesMap(std::string& out, int tag,
                 const std::vector<std::pair<std::string, std::string>>& entries) {
  PutHead(out, tag, 8);
  PutInt(out, 0, static_cast<int64_t>(entries.size()));
  for (const auto& [k, v] : entries) {
    PutString(out, 0, k);
    PutBytes(out, 1, v);
  }
}

// The caller's fields are copied as is between the begin head and the 0x0B end byte. They must not
// themselves contain a bare 0x0B at field level.
void PutStruct(std::string& out, int tag, const std::string& fields) {
  PutHead(out, tag, 10);
  out += fields;
  out += '\x0B';
}

std::optional<std::string> Base64Decode(const std::string& text) {
  // Input must come in whole 4-character groups. EVP_DecodeBlock counts '=' padding as decoded
  // zero bytes, so those are trimmed afterwards. A 4-character group ending in "==" gives n=3 and
  // pad=2, leaving 1 byte. Empty text yields an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::optional<std::string> Gunzip(const std::string& data, size_t max_output) {
  z_stream z{};
  // A window bits value of 31 (15 plus 16) accepts only a gzip wrapper, not raw or zlib-wrapped
  // deflate.
  if (inflateInit2(&z, 31) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char piece[4096];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(piece);
    z.avail_out = sizeof(piece);
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(piece, sizeof(piece) - z.avail_out);
    // Stops as soon as the cap is exceeded, so a highly compressed input cannot grow the buffer
    // far past max_output.
    if (out.size() > max_output) break;
  }
  const bool complete = rc == Z_STREAM_END && z.avail_in == 0 && out.size() <= max_output;
  inflateEnd(&z);
  if (!complete) return std::nullopt;  // the host wants exactly one whole member
  return out;
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  // Window bits of 31 again select a gzip wrapper. The output is sized by deflateBound, so a
  // single Z_FINISH call finishes the stream and total_out gives its length.
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::optional<std::string> AesCbc(bool encrypt, const std::string& data, const std::string& key16) {
  // Padding is turned off below, so data must already be a multiple of 16 bytes. The 16-byte key
  // is also passed as the IV.
  if (key16.size() != 16 || data.size() % 16 != 0) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  const auto* key = reinterpret_cast<const unsigned char*>(key16.data());
  if (!ctx || !EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, key, encrypt) ||
      !EVP_CIPHER_CTX_set_padding(ctx.get(), 0))
    return std::nullopt;
  // One block of slack beyond the input covers whatever EVP_CipherFinal_ex may write.
  std::string out(data.size() + 16, '\0');
  int n = 0, tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (!EVP_CipherUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) ||
      !EVP_CipherFinal_ex(ctx.get(), dst + n, &tail))
    return std::nullopt;
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

std::optional<std::string> Pkcs7Unpad(const std::string& data) {
  if (data.empty() || data.size() % 16 != 0) return std::nullopt;
  // The last byte gives the pad length, which must be 1 to 16, and every pad byte must equal it. A
  // 32-byte block ending in four 0x04 bytes returns 28 bytes.
  const size_t pad = static_cast<uint8_t>(data.back());
  if (pad < 1 || pad > 16) return std::nullopt;
  for (size_t i = data.size() - pad; i < data.size(); ++i)
    if (static_cast<uint8_t>(data[i]) != pad) return std::nullopt;
  return data.substr(0, data.size() - pad);
}

std::string Pkcs7Pad(const std::string& data) {
  // Always adds 1 to 16 bytes. A 16-byte input gains a whole block of sixteen 0x10 bytes, so
  // Pkcs7Unpad can always remove it.
  const size_t pad = 16 - data.size() % 16;
  return data + std::string(pad, static_cast<char>(pad));
}

}  // namespace report_host
