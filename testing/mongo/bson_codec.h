#pragma once
// BSON bytes to the value tree and back, through libbson. Decoding reads
// client bytes: every length is checked by libbson's iterator, nesting is
// bounded, and failures come back as an error kind, never an exception.

#include <bson/bson.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "testing/mongo/value.h"

namespace testkit::mongo {

using Bytes = std::vector<uint8_t>;

enum class BsonError {
  None,
  BadLength,  // length field disagrees with the bytes available, or under 5
  Corrupt,    // an element runs past its document or has an unknown type
  TooDeep,    // nested deeper than kMaxBsonDepth
};

// Deeper than MongoDB's 100 levels for stored documents, leaving room for
// the command envelope around them.
inline constexpr int kMaxBsonDepth = 200;

std::string_view bson_error_text(BsonError e);

// The document must fill exactly `len` bytes.
BsonError decode_bson(const uint8_t* data, size_t len, Document& out);
// A document at the front of `avail` bytes; `used` gets its length.
BsonError decode_bson_prefix(const uint8_t* data, size_t avail, Document& out, size_t& used);

void append_value(bson_t* b, std::string_view key, const Value& v);
// Appends the fields of d to b.
void append_fields(bson_t* b, const Document& d);
Bytes encode_bson(const Document& d);

}  // namespace testkit::mongo
