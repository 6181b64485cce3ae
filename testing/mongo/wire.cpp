/*
 * Turns raw MongoDB wire messages into Request objects and encoded documents back into messages.
 * decode_request checks the header, unwraps a compressed message if needed, and hands the bytes to
 * decode_msg or decode_query, which leave the command in the request body. In the other direction,
 * the encoders start a message with an empty length slot, append the payload and fill in the
 * length last. compress_message wraps a finished message in the layout that decode_request
 * unwraps. Malformed input is reported through WireError codes, and integers are assembled byte by
 * byte, so the host's byte order does not matter.
 */
#include "testing/mongo/wire.h"

#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cstring>

namespace testkit::mongo::wire {

namespace {

// Bounds-checked little-endian reader over one message.
class Reader {
 public:
  // Borrows the buffer, which must outlive the reader. The offset never passes the size, so left()
  // cannot wrap, and a read that fails leaves the offset where it was.
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  size_t left() const { return n_ - off_; }
  size_t offset() const { return off_; }
  const uint8_t* here() const { return p_ + off_; }
  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = p_[off_++];
    return true;
  }
  bool i32(int32_t& v) {
    uint32_t u;
    if (!u32(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
  }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    // The bytes are widened to unsigned before shifting; otherwise a top byte of 0x80 or more
    // would be shifted into the sign bit of an int.
    v = static_cast<uint32_t>(p_[off_]) | (static_cast<uint32_t>(p_[off_ + 1]) << 8) |
        (static_cast<uint32_t>(p_[off_ + 2]) << 16) | (static_cast<uint32_t>(p_[off_ + 3]) << 24);
    off_ += 4;
    return true;
  }
  // The search for the terminator is limited to the bytes left, so an unterminated string fails
  // instead of running into whatever follows. The terminator is consumed but not stored.
  bool cstring(std::string& s) {
    const void* nul = std::memchr(p_ + off_, 0, left());
    if (!nul) return false;
    size_t len = static_cast<const uint8_t*>(nul) - (p_ + off_);
    s.assign(reinterpret_cast<const char*>(p_ + off_), len);
    off_ += len + 1;
    return true;
  }
  bool skip(size_t k) {
    if (left() < k) return false;
    off_ += k;
    return true;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t off_ = 0;
};

// Writes the low byte first, so 0x01020304 becomes 04 03 02 01. The four bytes must already exist
// in the buffer; append32 grows it before calling this.
void put32(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
  b[at + 2] = static_cast<uint8_t>(v >> 16);
  b[at + 3] = static_cast<uint8_t>(v >> 24);
}

void append32(Bytes& b, uint32_t v) {
  b.resize(b.size() + 4);
  put32(b, b.size() - 4, v);
}

// Bytes 0 to 3 stay zero until finish_message fills in the total length, which is unknown while
// the payload is still growing.
Bytes start_message(int32_t request_id, int32_t response_to, int32_t op) {
  Bytes b(16);
  put32(b, 4, static_cast<uint32_t>(request_id));
  put32(b, 8, static_cast<uint32_t>(response_to));
  put32(b, 12, static_cast<uint32_t>(op));
  return b;
}

// Must be the last step, since bytes appended afterwards would not be counted in the length.
void finish_message(Bytes& b) { put32(b, 0, static_cast<uint32_t>(b.size())); }

// The reader stands just behind the header, while message and len cover the whole message, which
// the checksum needs. On an error, out may already be partly filled.
WireError decode_msg(Reader& r, const uint8_t* message, size_t len, Request& out) {
  if (!r.u32(out.msg_flags)) return WireError::Truncated;
  // Bits 0-15 must be understood; only the checksum and moreToCome are defined.
  if (out.msg_flags & 0xFFFFu & ~(kChecksumPresent | kMoreToCome)) return WireError::BadFlags;
  size_t end = len;
  if (out.msg_flags & kChecksumPresent) {
    // The smallest checksummed message holds the header, the flags and the checksum. Testing this
    // first keeps len - 4 from cutting into the flags.
    if (len < static_cast<size_t>(kHeaderSize) + 4 + 4) return WireError::Truncated;
    end = len - 4;
    uint32_t want = static_cast<uint32_t>(message[end]) | (static_cast<uint32_t>(message[end + 1]) << 8) |
                    (static_cast<uint32_t>(message[end + 2]) << 16) |
                    (static_cast<uint32_t>(message[end + 3]) << 24);
    // The checksum covers everything before it, header included, so it is verified before any
    // section is parsed.
    if (crc32c(message, end) != want) return WireError::BadChecksum;
  }
  // The reader counts from the end of the header, so its offset is turned back into a position in
  // the whole message.
  size_t at = kHeaderSize + r.offset();
  if (at > end) return WireError::Truncated;
  // A second reader ends at the checksum, so those four bytes are not taken for another section.
  Reader sections(message + at, end - at);
  bool have_body = false;
  // Sequences are collected first because they may arrive before the body section that they are
  // merged into.
  std::vector<std::pair<std::string, std::vector<Value>>> sequences;
  while (sections.left() > 0) {
    uint8_t kind;
    sections.u8(kind);
    if (kind == 0) {
      if (have_body) return WireError::BadSection;
      size_t used = 0;
      if (decode_bson_prefix(sections.here(), sections.left(), out.body, used) != BsonError::None)
        return WireError::BadBson;
      sections.skip(used);
      have_body = true;
    } else if (kind == 1) {
      int32_t size;
      if (!sections.i32(size)) return WireError::Truncated;
      // The size counts its own four bytes: 30 means 26 bytes of identifier and documents follow.
      // The lower bound comes first because a negative size converted to size_t would become huge.
      if (size < 4 || static_cast<size_t>(size - 4) > sections.left()) return WireError::BadSection;
      Reader seq(sections.here(), static_cast<size_t>(size - 4));
      // Advances past the whole section at once, while seq parses the same bytes confined to it,
      // so a document in it cannot run on into the next section.
      sections.skip(static_cast<size_t>(size - 4));
      std::string id;
      if (!seq.cstring(id)) return WireError::BadSection;
      std::vector<Value> docs;
      // An identifier with no documents behind it is accepted and becomes an empty array.
      while (seq.left() > 0) {
        Value v;
        v.type = BsonType::Document;
        size_t used = 0;
        if (decode_bson_prefix(seq.here(), seq.left(), v.doc, used) != BsonError::None)
          return WireError::BadBson;
        seq.skip(used);
        docs.push_back(std::move(v));
      }
      sequences.emplace_back(std::move(id), std::move(docs));
    } else {
      return WireError::BadSection;
    }
  }
  if (!have_body) return WireError::BadSection;
  for (auto& [id, docs] : sequences) {
    // Earlier sequences are already in the body by now, so this catches a clash with a body field
    // as well as two sequences of the same name.
    if (out.body.get(id)) return WireError::BadSection;
    // The sequence becomes an ordinary array field, so a command reads its documents the same way
    // whether they came inline or as a separate section.
    out.body.fields.push_back(Field{id, Value::array(std::move(docs))});
  }
  return WireError::None;
}

// Reads the older query layout: flags, collection name, two counts, the query document and an
// optional field selector. The counts are read only to step over them.
WireError decode_query(Reader& r, Request& out) {
  if (!r.i32(out.query_flags)) return WireError::Truncated;
  if (!r.cstring(out.full_collection_name)) return WireError::Truncated;
  int32_t skip, ret;
  if (!r.i32(skip) || !r.i32(ret)) return WireError::Truncated;
  Document query;
  size_t used = 0;
  if (decode_bson_prefix(r.here(), r.left(), query, used) != BsonError::None) return WireError::BadBson;
  r.skip(used);
  if (r.left() > 0) {  // returnFieldsSelector: checked, not used
    Document fields;
    if (decode_bson_prefix(r.here(), r.left(), fields, used) != BsonError::None) return WireError::BadBson;
    r.skip(used);
    // Nothing may follow the selector; leftover bytes mean that the declared length and the
    // content disagree.
    if (r.left() != 0) return WireError::BadLength;
  }
  // The command may be wrapped in $query with options beside it. Then the inner document becomes
  // the body and only the read preference is kept from the wrapper. A $query that is not a
  // document leaves the query as it stands.
  if (Value* inner = query.get("$query"); inner && inner->is_doc()) {
    if (const Value* rp = query.get("$readPreference")) out.read_preference = *rp;
    out.body = std::move(inner->doc);
  } else {
    out.body = std::move(query);
  }
  return WireError::None;
}

// Succeeds only if the output is exactly want bytes long. The buffer is allocated at that size up
// front, so the caller must have limited want beforehand.
WireError decompress(Compressor c, const uint8_t* in, size_t in_len, size_t want, Bytes& out) {
  out.resize(want);
  switch (c) {
    case Compressor::Noop:
      if (in_len != want) return WireError::DecompressFailed;
      // With nothing to copy, data() may be null, which memcpy does not allow even for a length of
      // zero.
      if (want) std::memcpy(out.data(), in, want);
      return WireError::None;
    case Compressor::Snappy: {
      size_t n = 0;
      // Snappy's raw call has no capacity argument to stop it, so the length stored in the stream
      // is checked against the buffer size first.
      if (snappy_uncompressed_length(reinterpret_cast<const char*>(in), in_len, &n) != SNAPPY_OK || n != want)
        return WireError::DecompressFailed;
      size_t got = want;
      if (snappy_uncompress(reinterpret_cast<const char*>(in), in_len, reinterpret_cast<char*>(out.data()),
                            &got) != SNAPPY_OK ||
          got != want)
        return WireError::DecompressFailed;
      return WireError::None;
    }
    case Compressor::Zlib: {
      // Goes in as the capacity of the buffer and comes back as the number of bytes written, hence
      // the comparison afterwards.
      uLongf got = want;
      if (uncompress(out.data(), &got, in, in_len) != Z_OK || got != want) return WireError::DecompressFailed;
      return WireError::None;
    }
    case Compressor::Zstd: {
      size_t got = ZSTD_decompress(out.data(), want, in, in_len);
      if (ZSTD_isError(got) || got != want) return WireError::DecompressFailed;
      return WireError::None;
    }
  }
  return WireError::BadCompressor;
}

}  // namespace

// compressor_from_name searches by these same strings, so changing one changes what is accepted as
// well as what is reported.
std::string_view compressor_name(Compressor c) {
  switch (c) {
    case Compressor::Noop:
      return "noop";
    case Compressor::Snappy:
      return "snappy";
    case Compressor::Zlib:
      return "zlib";
    case Compressor::Zstd:
      return "zstd";
  }
  return "?";
}

std::optional<Compressor> compressor_from_name(std::string_view name) {
  for (Compressor c : {Compressor::Noop, Compressor::Snappy, Compressor::Zlib, Compressor::Zstd})
    if (compressor_name(c) == name) return c;
  return std::nullopt;
}

std::string_view wire_error_text(WireError e) {
  switch (e) {
    case WireError::None:
      return "ok";
    case WireError::Truncated:
      return "message truncated";
    case WireError::BadLength:
      return "bad message length";
    case WireError::UnknownOpcode:
      return "unsupported opcode";
    case WireError::BadFlags:
      return "unsupported OP_MSG flag bits";
    case WireError::BadSection:
      return "malformed OP_MSG section";
    case WireError::BadBson:
      return "invalid BSON";
    case WireError::BadCompressor:
      return "compressor unknown or not enabled";
    case WireError::DecompressFailed:
      return "decompression failed";
    case WireError::BadChecksum:
      return "OP_MSG checksum mismatch";
  }
  return "?";
}

// Needs 16 readable bytes at p. The read results are ignored on that basis, so callers check the
// size first.
Header parse_header(const uint8_t* p) {
  Reader r(p, 16);
  Header h;
  r.i32(h.length);
  r.i32(h.request_id);
  r.i32(h.response_to);
  r.i32(h.op_code);
  return h;
}

// Expects exactly one complete message. The enabled argument is a bit mask over compressor ids: 5,
// binary 101, admits ids 0 and 2.
WireError decode_request(const uint8_t* message, size_t len, uint32_t enabled, Request& out) {
  if (len < static_cast<size_t>(kHeaderSize)) return WireError::Truncated;
  // Clears what an earlier decode left behind. The header is filled in next, so it is available to
  // the caller even when a later step fails.
  out = Request{};
  out.header = parse_header(message);
  if (out.header.length < kHeaderSize || out.header.length > kMaxMessageSize ||
      static_cast<size_t>(out.header.length) != len)
    return WireError::BadLength;
  out.op_code = out.header.op_code;
  Reader r(message + kHeaderSize, len - kHeaderSize);
  // Declared at this level because msg and r point into it after decompression; in the block below
  // it would be destroyed before the decoders run.
  Bytes inner;
  const uint8_t* msg = message;
  size_t msg_len = len;
  if (out.op_code == OP_COMPRESSED) {
    int32_t original = 0, size = 0;
    uint8_t id = 0;
    if (!r.i32(original) || !r.i32(size) || !r.u8(id)) return WireError::Truncated;
    // One level of compression only: a compressed message inside another is refused before any
    // work is spent on it.
    if (original == OP_COMPRESSED) return WireError::UnknownOpcode;
    // The size excludes the header, so the header's share is taken off the limit and the rebuilt
    // message still fits within the maximum.
    if (size < 0 || size > kMaxMessageSize - kHeaderSize) return WireError::BadLength;
    // The range test comes first because the id may be up to 255, and shifting a 32-bit value that
    // far is undefined.
    if (id > 3 || !(enabled & (1u << id))) return WireError::BadCompressor;
    Bytes body;
    WireError e = decompress(static_cast<Compressor>(id), r.here(), r.left(), static_cast<size_t>(size), body);
    if (e != WireError::None) return e;
    // Rebuild the original message so a checksum covers what it was made over.
    inner = start_message(out.header.request_id, out.header.response_to, original);
    inner.insert(inner.end(), body.begin(), body.end());
    finish_message(inner);
    out.compressor = static_cast<Compressor>(id);
    // The inner opcode goes here while out.header keeps the one that arrived, so both remain
    // visible to the caller.
    out.op_code = original;
    msg = inner.data();
    msg_len = inner.size();
    r = Reader(msg + kHeaderSize, msg_len - kHeaderSize);
  }
  switch (out.op_code) {
    case OP_MSG:
      return decode_msg(r, msg, msg_len, out);
    case OP_QUERY:
      return decode_query(r, out);
    default:
      return WireError::UnknownOpcode;
  }
}

// The document must already be encoded as BSON, since its bytes are copied as they are.
Bytes encode_reply(int32_t request_id, int32_t response_to, const Bytes& doc) {
  Bytes b = start_message(request_id, response_to, OP_REPLY);
  append32(b, 8);  // AwaitCapable
  append32(b, 0);  // cursorID, 8 bytes
  append32(b, 0);
  append32(b, 0);  // startingFrom
  append32(b, 1);  // numberReturned
  b.insert(b.end(), doc.begin(), doc.end());
  finish_message(b);
  return b;
}

Bytes encode_msg(int32_t request_id, int32_t response_to, const Bytes& doc) {
  Bytes b = start_message(request_id, response_to, OP_MSG);
  // Room for the header, four flag bytes, one section kind byte and the document, which avoids
  // regrowing while appending.
  b.reserve(16 + 5 + doc.size());
  // Zero flags announce no checksum, so the message ends with the document. The zero byte after
  // them marks a body section, the kind 0 that decode_msg reads.
  append32(b, 0);
  b.push_back(0);
  b.insert(b.end(), doc.begin(), doc.end());
  finish_message(b);
  return b;
}

// Only what follows the header is compressed; the original opcode and size go in front so the
// receiver can rebuild the message. out must not be the same buffer as message, because it is
// overwritten while body still points into the input. After a false return its contents are
// incomplete.
bool compress_message(const Bytes& message, Compressor c, Bytes& out) {
  if (message.size() < static_cast<size_t>(kHeaderSize)) return false;
  Header h = parse_header(message.data());
  const uint8_t* body = message.data() + kHeaderSize;
  size_t body_len = message.size() - kHeaderSize;
  out = start_message(h.request_id, h.response_to, OP_COMPRESSED);
  append32(out, static_cast<uint32_t>(h.op_code));
  append32(out, static_cast<uint32_t>(body_len));
  out.push_back(static_cast<uint8_t>(c));
  // Marks where the payload begins. The library cases grow the buffer to the worst-case size from
  // here, compress in place and then trim to the real size.
  size_t at = out.size();
  switch (c) {
    case Compressor::Noop:
      out.insert(out.end(), body, body + body_len);
      break;
    case Compressor::Snappy: {
      size_t n = snappy_max_compressed_length(body_len);
      out.resize(at + n);
      if (snappy_compress(reinterpret_cast<const char*>(body), body_len, reinterpret_cast<char*>(out.data() + at),
                          &n) != SNAPPY_OK)
        return false;
      out.resize(at + n);
      break;
    }
    case Compressor::Zlib: {
      uLongf n = compressBound(body_len);
      out.resize(at + n);
      if (compress2(out.data() + at, &n, body, body_len, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
      out.resize(at + n);
      break;
    }
    case Compressor::Zstd: {
      size_t n = ZSTD_compressBound(body_len);
      out.resize(at + n);
      n = ZSTD_compress(out.data() + at, n, body, body_len, 3);
      if (ZSTD_isError(n)) return false;
      out.resize(at + n);
      break;
    }
  }
  finish_message(out);
  return true;
}

// CRC-32C with the reflected polynomial, one table lookup per byte. The table is built on the
// first call, and C++ makes that initialisation thread-safe. Empty input gives 0, because the
// initial value and the final inversion cancel out.
uint32_t crc32c(const uint8_t* data, size_t len) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      // Works out the effect of eight single-bit steps for one byte value, so the main loop can
      // apply them in one lookup.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t k = 0; k < len; ++k) crc = table[(crc ^ data[k]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace testkit::mongo::wire
