#pragma once
// MongoDB wire protocol as the test server speaks it: requests arrive as
// OP_QUERY (the legacy handshake), OP_MSG or OP_COMPRESSED around either;
// replies go out as OP_REPLY or OP_MSG, compressed like their request.
// Decoding takes client bytes: it reads through bounds checks and returns an
// error kind, never throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "testing/mongo/bson_codec.h"
#include "testing/mongo/value.h"

namespace testkit::mongo::wire {

inline constexpr int32_t OP_REPLY = 1;
inline constexpr int32_t OP_QUERY = 2004;
inline constexpr int32_t OP_COMPRESSED = 2012;
inline constexpr int32_t OP_MSG = 2013;

inline constexpr int32_t kHeaderSize = 16;
inline constexpr int32_t kMaxMessageSize = 48'000'000;
inline constexpr int32_t kMaxBsonObjectSize = 16 * 1024 * 1024;
inline constexpr int32_t kMaxWriteBatchSize = 100'000;

// OP_MSG flag bits.
inline constexpr uint32_t kChecksumPresent = 1u << 0;
inline constexpr uint32_t kMoreToCome = 1u << 1;
inline constexpr uint32_t kExhaustAllowed = 1u << 16;

// OP_QUERY flag bit that lets a secondary answer.
inline constexpr int32_t kQuerySecondaryOk = 1 << 2;

enum class Compressor : uint8_t { Noop = 0, Snappy = 1, Zlib = 2, Zstd = 3 };
std::string_view compressor_name(Compressor c);
std::optional<Compressor> compressor_from_name(std::string_view name);
inline uint32_t compressor_bit(Compressor c) { return 1u << static_cast<uint8_t>(c); }

enum class WireError {
  None,
  Truncated,         // fewer bytes than a field needs
  BadLength,         // message length out of range or not matching the bytes
  UnknownOpcode,
  BadFlags,          // an OP_MSG flag bit this server must understand and does not
  BadSection,        // missing, repeated or malformed OP_MSG section
  BadBson,
  BadCompressor,     // unknown or not enabled on this server
  DecompressFailed,
  BadChecksum,
};
std::string_view wire_error_text(WireError e);

struct Header {
  int32_t length = 0;
  int32_t request_id = 0;
  int32_t response_to = 0;
  int32_t op_code = 0;
};
// Reads the first 16 bytes.
Header parse_header(const uint8_t* p);

struct Request {
  Header header;
  int32_t op_code = 0;                   // of the inner message when compressed
  std::optional<Compressor> compressor;  // set when it came as OP_COMPRESSED
  uint32_t msg_flags = 0;                // OP_MSG
  int32_t query_flags = 0;               // OP_QUERY
  std::string full_collection_name;      // OP_QUERY
  // The command. OP_MSG document sequences are merged in as array fields;
  // an OP_QUERY {$query: ...} wrapper is taken off, its $readPreference kept.
  Document body;
  std::optional<Value> read_preference;
};

// `message` holds one whole message, header included. Compressors outside
// the `enabled` bit set (compressor_bit) are refused.
WireError decode_request(const uint8_t* message, size_t len, uint32_t enabled, Request& out);

Bytes encode_reply(int32_t request_id, int32_t response_to, const Bytes& doc);
Bytes encode_msg(int32_t request_id, int32_t response_to, const Bytes& doc);
// Wraps an encoded message (header included) in OP_COMPRESSED.
bool compress_message(const Bytes& message, Compressor c, Bytes& out);

uint32_t crc32c(const uint8_t* data, size_t len);

}  // namespace testkit::mongo::wire
