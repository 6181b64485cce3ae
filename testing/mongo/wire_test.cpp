// Wire decoding and encoding against byte vectors written out from the
// MongoDB wire protocol's message layouts, and the refusals of malformed
// client bytes.

#include "testing/mongo/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace testkit::mongo::wire {
namespace {

// Writes the lowest byte first by shifting, so the vectors come out the same on a host of either
// byte order. Signed fields go through a cast, so -1 is passed as 0xFFFFFFFF.
Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Adds neither a terminator nor a length. Callers append Bytes{0} for a C string, and put a le32
// count in front for a BSON string value.
Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// {ping: 1, $db: "admin"}: int32 element, then a string element.
const Bytes kPingDoc = {0x1e, 0, 0, 0,                                  // length 30
                        0x10, 'p', 'i', 'n', 'g', 0, 1, 0, 0, 0,        // ping: int32 1
                        0x02, '$', 'd', 'b', 0, 6, 0, 0, 0, 'a', 'd', 'm', 'i', 'n', 0,  // $db: "admin"
                        0};
// {_id: 7}
const Bytes kIdDoc = {0x0e, 0, 0, 0, 0x10, '_', 'i', 'd', 0, 7, 0, 0, 0, 0};

// The length field counts the 16 header bytes as well: a body of just le32(0) gives 20. Length and
// bytes agree here, so tests of bad lengths edit the result afterwards.
Bytes message(int32_t op, const Bytes& body, int32_t request_id = 42) {
  return cat({le32(static_cast<uint32_t>(16 + body.size())), le32(static_cast<uint32_t>(request_id)), le32(0),
              le32(static_cast<uint32_t>(op)), body});
}

// The default mask 0xF sets bits 0 to 3, which enables Noop, Snappy, Zlib and Zstd.
WireError decode(const Bytes& m, Request& r, uint32_t enabled = 0xF) { return decode_request(m.data(), m.size(), enabled, r); }

TEST(MongoWireDecode, OpMsgBodyAndDocumentSequenceBecomeOneCommand) {
  // A document sequence is its field name as a C string, then the documents back to back with no
  // array around them.
  Bytes seq_payload = cat({str("documents"), Bytes{0}, kIdDoc, kIdDoc});
  // The sequence size counts its own four bytes but not the kind byte before it: 4 + 10 for the
  // name + 2 * 14 for the documents = 42.
  Bytes body = cat({le32(0), Bytes{0}, kPingDoc, Bytes{1}, le32(static_cast<uint32_t>(4 + seq_payload.size())),
                    seq_payload});
  Request r;
  ASSERT_EQ(decode(message(OP_MSG, body), r), WireError::None);
  EXPECT_EQ(r.op_code, OP_MSG);
  EXPECT_EQ(r.header.request_id, 42);
  EXPECT_FALSE(r.compressor.has_value());
  // ping and $db come from the body section, and the two sequence documents become a single third
  // field.
  ASSERT_EQ(r.body.size(), 3u);
  EXPECT_EQ(r.body.first_name(), "ping");
  EXPECT_EQ(r.body.get("$db")->s, "admin");
  const Value* docs = r.body.get("documents");
  ASSERT_TRUE(docs && docs->is_array());
  ASSERT_EQ(docs->arr.size(), 2u);
  EXPECT_EQ(docs->arr[1].doc.get("_id")->i, 7);
}

TEST(MongoWireDecode, OpQueryUnwrapsQueryAndKeepsReadPreference) {
  // {$query: {isMaster: 1}, $readPreference: {mode: "secondaryPreferred"}}
  Bytes inner = {0x13, 0, 0, 0, 0x10, 'i', 's', 'M', 'a', 's', 't', 'e', 'r', 0, 1, 0, 0, 0, 0};
  // A BSON string length includes the terminator: 18 letters + 1 = 19.
  Bytes mode = cat({Bytes{0x02}, str("mode"), Bytes{0}, le32(19), str("secondaryPreferred"), Bytes{0}});
  // A document length covers its own four bytes and the closing zero. The mode element takes 29
  // bytes, so this one is 4 + 29 + 1 = 34.
  Bytes rp = cat({le32(static_cast<uint32_t>(4 + mode.size() + 1)), mode, Bytes{0}});
  Bytes fields = cat({Bytes{0x03}, str("$query"), Bytes{0}, inner, Bytes{0x03}, str("$readPreference"), Bytes{0}, rp});
  Bytes query = cat({le32(static_cast<uint32_t>(4 + fields.size() + 1)), fields, Bytes{0}});
  // After the collection name come numberToSkip 0 and numberToReturn -1, then the query document.
  // The optional field selector is left out.
  Bytes body = cat({le32(kQuerySecondaryOk), str("admin.$cmd"), Bytes{0}, le32(0), le32(0xFFFFFFFF), query});
  Request r;
  ASSERT_EQ(decode(message(OP_QUERY, body), r), WireError::None);
  EXPECT_EQ(r.full_collection_name, "admin.$cmd");
  EXPECT_EQ(r.query_flags, kQuerySecondaryOk);
  EXPECT_EQ(r.body.first_name(), "isMaster");
  ASSERT_TRUE(r.read_preference.has_value());
  EXPECT_EQ(r.read_preference->doc.get("mode")->s, "secondaryPreferred");
}

TEST(MongoWireDecode, ChecksumIsVerifiedWhenFlagged) {
  Bytes body = cat({le32(kChecksumPresent), Bytes{0}, kPingDoc});
  // The four placeholder bytes must be present before the checksum is taken, because the header
  // length that it covers has to count them already.
  Bytes m = message(OP_MSG, cat({body, le32(0)}));
  uint32_t crc = crc32c(m.data(), m.size() - 4);
  Bytes good = m;
  Bytes c = le32(crc);
  std::copy(c.begin(), c.end(), good.end() - 4);
  Request r;
  EXPECT_EQ(decode(good, r), WireError::None);
  Bytes bad = good;
  // Flips a bit in the stored checksum and not in the content, so the document still parses and
  // the checksum is the one thing that can fail.
  bad.back() ^= 1;
  EXPECT_EQ(decode(bad, r), WireError::BadChecksum);
}

// Pins crc32c to a known constant. The test above computes its checksum with the same function the
// decoder offers, so it would not notice a wrong polynomial.
TEST(MongoWireDecode, Crc32cMatchesTheCastagnoliCheckValue) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32c(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xE3069283u);
}

TEST(MongoWireDecode, MalformedMessagesAreRefusedWithTheirKind) {
  // A valid body of 4 + 1 + 30 = 35 bytes, 51 with the header. Cases built on it are wrong in the
  // header alone, which ties the expected error to that one change.
  Bytes msg_ok = cat({le32(0), Bytes{0}, kPingDoc});
  Bytes doc_overrun = kPingDoc;
  doc_overrun[0] = 0x40;  // says 64 bytes, has 29
  Bytes string_overrun = kPingDoc;
  // Offset 19 is 4 length bytes + 10 for the ping element + 5 for the type byte and "$db" with its
  // terminator. The document length stays 30, so the string's own bounds check has to catch this.
  string_overrun[19] = 0x30;  // $db string length runs past its document
  // The section claims 200 bytes but holds 14: its size field and the terminated name.
  Bytes seq_overrun = cat({le32(0), Bytes{0}, kPingDoc, Bytes{1}, le32(200), str("documents"), Bytes{0}});
  struct Case {
    const char* what;
    Bytes message;
    WireError want;
  } cases[] = {
      {"shorter than a header", Bytes(10, 0), WireError::Truncated},
      {"length field disagrees", [&] { Bytes m = message(OP_MSG, msg_ok); m[0] += 1; return m; }(), WireError::BadLength},
      {"length beyond the maximum",
       [&] { Bytes m = message(OP_MSG, msg_ok); m[3] = 0x7f; return m; }(), WireError::BadLength},
      {"unknown opcode", message(2002, msg_ok), WireError::UnknownOpcode},
      {"OP_REPLY from a client", message(OP_REPLY, msg_ok), WireError::UnknownOpcode},
      {"no flag bits", message(OP_MSG, Bytes{1, 0}), WireError::Truncated},
      {"unknown required flag bit", message(OP_MSG, cat({le32(1u << 3), Bytes{0}, kPingDoc})), WireError::BadFlags},
      {"optional flag bit is fine", message(OP_MSG, cat({le32(1u << 20), Bytes{0}, kPingDoc})), WireError::None},
      {"no body section", message(OP_MSG, le32(0)), WireError::BadSection},
      {"two body sections", message(OP_MSG, cat({le32(0), Bytes{0}, kPingDoc, Bytes{0}, kPingDoc})),
       WireError::BadSection},
      {"unknown section kind", message(OP_MSG, cat({le32(0), Bytes{2}, kPingDoc})), WireError::BadSection},
      {"sequence longer than the message", message(OP_MSG, seq_overrun), WireError::BadSection},
      {"sequence field repeats a body field",
       message(OP_MSG, cat({le32(0), Bytes{0}, kPingDoc, Bytes{1}, le32(4 + 5 + kIdDoc.size()), str("ping"), Bytes{0},
                            kIdDoc})),
       WireError::BadSection},
      {"document longer than the message", message(OP_MSG, cat({le32(0), Bytes{0}, doc_overrun})), WireError::BadBson},
      {"string inside a document overruns it", message(OP_MSG, cat({le32(0), Bytes{0}, string_overrun})),
       WireError::BadBson},
      {"OP_QUERY collection name without terminator", message(OP_QUERY, cat({le32(0), str("admin.$cmd")})),
       WireError::Truncated},
      {"OP_QUERY bytes after the field selector",
       message(OP_QUERY, cat({le32(0), str("a.$cmd"), Bytes{0}, le32(0), le32(1), kIdDoc, kIdDoc, Bytes{0}})),
       WireError::BadLength},
  };
  // A fresh Request for each case keeps fields filled by one decode from reaching the next.
  for (const auto& c : cases) {
    Request r;
    EXPECT_EQ(decode(c.message, r), c.want) << c.what;
  }
}

TEST(MongoWireDecode, NestingBeyondTheLimitIsRefused) {
  // {a: {a: {... {}}}} built inside out.
  auto nested = [](int depth) {
    Bytes d = {5, 0, 0, 0, 0};
    // Each round wraps the document in another and adds 8 bytes: length 4, type, name and
    // terminator 3, closing zero 1. The empty document of 5 bytes becomes 13, then 21.
    for (int k = 0; k < depth; ++k) d = cat({le32(static_cast<uint32_t>(4 + 3 + d.size() + 1)), Bytes{3, 'a', 0}, d, Bytes{0}});
    return d;
  };
  Request r;
  // Both sides of the limit are tested, so an off-by-one in the depth count fails one of these two
  // lines.
  EXPECT_EQ(decode(message(OP_MSG, cat({le32(0), Bytes{0}, nested(kMaxBsonDepth)})), r), WireError::None);
  EXPECT_EQ(decode(message(OP_MSG, cat({le32(0), Bytes{0}, nested(kMaxBsonDepth + 1)})), r), WireError::BadBson);
}

TEST(MongoWireCompression, EachCompressorRoundTripsAndIsCountedAsSuch) {
  Bytes plain = message(OP_MSG, cat({le32(0), Bytes{0}, kPingDoc}), 9);
  for (Compressor c : {Compressor::Noop, Compressor::Snappy, Compressor::Zlib, Compressor::Zstd}) {
    Bytes z;
    ASSERT_TRUE(compress_message(plain, c, z)) << compressor_name(c);
    Header h = parse_header(z.data());
    EXPECT_EQ(h.op_code, OP_COMPRESSED);
    EXPECT_EQ(h.request_id, 9);
    EXPECT_EQ(static_cast<size_t>(h.length), z.size());
    // Offset 24 is the 16-byte header + 4 for the original opcode + 4 for the uncompressed size.
    EXPECT_EQ(z[24], static_cast<uint8_t>(c));  // compressor id after original opcode and size
    Request r;
    ASSERT_EQ(decode(z, r), WireError::None) << compressor_name(c);
    EXPECT_EQ(r.compressor, c);
    EXPECT_EQ(r.op_code, OP_MSG);
    EXPECT_EQ(r.body.first_name(), "ping");
    // A server without that compressor enabled refuses it.
    EXPECT_EQ(decode(z, r, 0xF & ~compressor_bit(c)), WireError::BadCompressor) << compressor_name(c);
  }
}

TEST(MongoWireCompression, CorruptOrMisdeclaredPayloadsAreRefused) {
  Bytes plain = message(OP_MSG, cat({le32(0), Bytes{0}, kPingDoc}));
  for (Compressor c : {Compressor::Noop, Compressor::Snappy, Compressor::Zlib, Compressor::Zstd}) {
    Bytes z;
    ASSERT_TRUE(compress_message(plain, c, z));
    Bytes wrong_size = z;
    // The low byte of the size goes from 35 to 36, so there is no carry into the next byte.
    wrong_size[20] += 1;  // uncompressedSize one more than the payload gives
    Request r;
    EXPECT_EQ(decode(wrong_size, r), WireError::DecompressFailed) << compressor_name(c);
    Bytes cut = Bytes(z.begin(), z.end() - 3);
    // The header length must be rewritten to match the shortened bytes. Otherwise the message
    // would be refused as BadLength and never reach the decompressor.
    Bytes cut_len = le32(static_cast<uint32_t>(cut.size()));
    std::copy(cut_len.begin(), cut_len.end(), cut.begin());
    EXPECT_EQ(decode(cut, r), WireError::DecompressFailed) << compressor_name(c);
  }
  // The remaining cases alter fields in front of the payload, so one compressor is enough.
  Bytes z;
  ASSERT_TRUE(compress_message(plain, Compressor::Noop, z));
  Bytes unknown = z;
  unknown[24] = 9;
  Request r;
  EXPECT_EQ(decode(unknown, r), WireError::BadCompressor);
  Bytes nested = z;
  Bytes op = le32(OP_COMPRESSED);
  // Offset 16 holds the original opcode. Naming OP_COMPRESSED there claims a compressed message
  // inside a compressed one, which is refused as an unknown opcode.
  std::copy(op.begin(), op.end(), nested.begin() + 16);
  EXPECT_EQ(decode(nested, r), WireError::UnknownOpcode);
  Bytes negative = z;
  // Read as int32 this is -16. A negative size is a BadLength, unlike the merely wrong size above,
  // which is a DecompressFailed.
  Bytes neg = le32(0xFFFFFFF0u);
  std::copy(neg.begin(), neg.end(), negative.begin() + 20);
  EXPECT_EQ(decode(negative, r), WireError::BadLength);
}

TEST(MongoWireEncode, RepliesHaveTheDocumentedLayout) {
  // Comparing whole byte arrays checks field order and the length together: 16 + 4 flag bytes + 1
  // kind byte + 14 = 35.
  Bytes msg = encode_msg(5, 42, kIdDoc);
  EXPECT_EQ(msg, cat({le32(16 + 4 + 1 + 14), le32(5), le32(42), le32(OP_MSG), le32(0), Bytes{0}, kIdDoc}));
  // The 20 bytes between header and document are flags 4, cursorID 8, startingFrom 4 and
  // numberReturned 4. The 64-bit cursorID is written as two le32 zeros below.
  Bytes reply = encode_reply(6, 43, kIdDoc);
  // responseFlags AwaitCapable, cursorID 0, startingFrom 0, numberReturned 1
  EXPECT_EQ(reply, cat({le32(16 + 20 + 14), le32(6), le32(43), le32(OP_REPLY), le32(8), le32(0), le32(0), le32(0),
                        le32(1), kIdDoc}));
}

}  // namespace
}  // namespace testkit::mongo::wire
