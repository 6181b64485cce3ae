/*
 * Turns BSON bytes into a tree of Document and Value and back, with libbson doing the byte level.
 * On the way in, the length header is checked first, then decode_iter walks the elements and hands
 * each to decode_value, which comes back to decode_iter for nested levels and carries the depth
 * along. The first error stops the walk and is returned up the chain. On the way out, encode_bson,
 * append_fields and append_value recurse over the tree. The two switches must agree on which
 * member of Value holds what for each type.
 */
#include "testing/mongo/bson_codec.h"

#include <cstring>

namespace testkit::mongo {

namespace {

BsonError decode_iter(bson_iter_t* it, Document& out, int depth);

// libbson writes these as C strings; one with a NUL inside could not be
// written back as it came, so it is refused.
bool has_nul(const char* p, uint32_t len) { return std::memchr(p, 0, len) != nullptr; }

// Opens the document or array under the iterator with an iterator of its own, so the caller's one
// still stands on the parent element and can step to the next sibling. The top level has depth 0,
// so a child at depth 200 is still read and one at 201 gives TooDeep. The check comes before the
// recursion, which bounds the stack that input can use.
BsonError decode_child(bson_iter_t* it, Document& out, int depth) {
  if (depth + 1 > kMaxBsonDepth) return BsonError::TooDeep;
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return BsonError::Corrupt;
  return decode_iter(&child, out, depth + 1);
}

// Fills v from the element the iterator stands on. On an error v may be half filled; decode_iter
// then drops the whole field.
BsonError decode_value(bson_iter_t* it, Value& v, int depth) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      v.type = BsonType::Double;
      v.d = bson_iter_double(it);
      return BsonError::None;
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* p = bson_iter_utf8(it, &len);
      v.type = BsonType::String;
      // Copied by length, so a NUL inside a string survives; append_value writes it back by length
      // too.
      v.s.assign(p, len);
      return BsonError::None;
    }
    case BSON_TYPE_DOCUMENT:
      v.type = BsonType::Document;
      return decode_child(it, v.doc, depth);
    case BSON_TYPE_ARRAY: {
      v.type = BsonType::Array;
      // BSON stores an array as a document with the positions as keys. The names read here are
      // thrown away and the values kept in stored order, so keys "3" and "7" are written back as
      // "0" and "1".
      Document tmp;
      BsonError e = decode_child(it, tmp, depth);
      if (e != BsonError::None) return e;
      v.arr.reserve(tmp.fields.size());
      for (auto& f : tmp.fields) v.arr.push_back(std::move(f.value));
      return BsonError::None;
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t sub;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &sub, &len, &data);
      if (!data && len) return BsonError::Corrupt;
      v.type = BsonType::Binary;
      v.subtype = static_cast<uint8_t>(sub);
      v.s.assign(reinterpret_cast<const char*>(data), len);
      return BsonError::None;
    }
    case BSON_TYPE_UNDEFINED:
      v.type = BsonType::Undefined;
      return BsonError::None;
    case BSON_TYPE_OID:
      v.type = BsonType::ObjectId;
      v.s.assign(reinterpret_cast<const char*>(bson_iter_oid(it)->bytes), 12);
      return BsonError::None;
    case BSON_TYPE_BOOL:
      v.type = BsonType::Bool;
      v.i = bson_iter_bool(it) ? 1 : 0;
      return BsonError::None;
    case BSON_TYPE_DATE_TIME:
      v.type = BsonType::Date;
      v.i = bson_iter_date_time(it);
      return BsonError::None;
    case BSON_TYPE_NULL:
      v.type = BsonType::Null;
      return BsonError::None;
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      if (!pattern) return BsonError::Corrupt;
      v.type = BsonType::Regex;
      v.s = pattern;
      v.s2 = options ? options : "";
      return BsonError::None;
    }
    case BSON_TYPE_DBPOINTER: {
      uint32_t len = 0;
      const char* coll = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(it, &len, &coll, &oid);
      if (!coll || !oid || has_nul(coll, len)) return BsonError::Corrupt;
      v.type = BsonType::DbPointer;
      v.s.assign(coll, len);
      v.s2.assign(reinterpret_cast<const char*>(oid->bytes), 12);
      return BsonError::None;
    }
    case BSON_TYPE_CODE: {
      uint32_t len = 0;
      const char* p = bson_iter_code(it, &len);
      if (!p || has_nul(p, len)) return BsonError::Corrupt;
      v.type = BsonType::Code;
      v.s.assign(p, len);
      return BsonError::None;
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* p = bson_iter_symbol(it, &len);
      if (!p) return BsonError::Corrupt;
      v.type = BsonType::Symbol;
      v.s.assign(p, len);
      return BsonError::None;
    }
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t len = 0, scope_len = 0;
      const uint8_t* scope = nullptr;
      const char* p = bson_iter_codewscope(it, &len, &scope_len, &scope);
      if (!p || !scope || has_nul(p, len)) return BsonError::Corrupt;
      // The scope comes as raw bytes and does not go through decode_child, so the depth limit is
      // checked here as well.
      if (depth + 1 > kMaxBsonDepth) return BsonError::TooDeep;
      v.type = BsonType::CodeWScope;
      v.s.assign(p, len);
      bson_t sb;
      if (!bson_init_static(&sb, scope, scope_len)) return BsonError::Corrupt;
      bson_iter_t child;
      if (!bson_iter_init(&child, &sb)) return BsonError::Corrupt;
      return decode_iter(&child, v.doc, depth + 1);
    }
    case BSON_TYPE_INT32:
      v.type = BsonType::Int32;
      v.i = bson_iter_int32(it);
      return BsonError::None;
    case BSON_TYPE_TIMESTAMP: {
      uint32_t ts = 0, inc = 0;
      bson_iter_timestamp(it, &ts, &inc);
      v.type = BsonType::Timestamp;
      // Seconds go in the upper half and the increment in the lower: ts 1 and inc 2 give
      // 4294967298. The widening comes first because shifting a 32-bit value by 32 is undefined.
      v.i = static_cast<int64_t>((static_cast<uint64_t>(ts) << 32) | inc);
      return BsonError::None;
    }
    case BSON_TYPE_INT64:
      v.type = BsonType::Int64;
      v.i = bson_iter_int64(it);
      return BsonError::None;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      if (!bson_iter_decimal128(it, &dec)) return BsonError::Corrupt;
      v.type = BsonType::Decimal128;
      v.s.resize(16);
      std::memcpy(v.s.data(), &dec.low, 8);
      std::memcpy(v.s.data() + 8, &dec.high, 8);
      return BsonError::None;
    }
    case BSON_TYPE_MAXKEY:
      v.type = BsonType::MaxKey;
      return BsonError::None;
    case BSON_TYPE_MINKEY:
      v.type = BsonType::MinKey;
      return BsonError::None;
    default:
      return BsonError::Corrupt;
  }
}

// Adds to out without clearing it, in stored order and with repeated names kept. After an error,
// out still holds the fields read before the bad one.
BsonError decode_iter(bson_iter_t* it, Document& out, int depth) {
  while (bson_iter_next(it)) {
    Field f;
    f.name.assign(bson_iter_key(it), bson_iter_key_len(it));
    BsonError e = decode_value(it, f.value, depth);
    if (e != BsonError::None) return e;
    out.fields.push_back(std::move(f));
  }
  // bson_iter_next also stops on a malformed element; err_off tells the two apart.
  return it->err_off ? BsonError::Corrupt : BsonError::None;
}

}  // namespace

// The texts are literals, so the view stays valid for the whole run. The last return covers a
// value outside the enum.
std::string_view bson_error_text(BsonError e) {
  switch (e) {
    case BsonError::None:
      return "ok";
    case BsonError::BadLength:
      return "BSON length does not match the data";
    case BsonError::Corrupt:
      return "corrupt BSON element";
    case BsonError::TooDeep:
      return "BSON nested too deeply";
  }
  return "?";
}

// The used length is set only on success. A bad length leaves out as it was; a Corrupt or TooDeep
// element leaves it with the fields read so far, so out means something only after None.
BsonError decode_bson_prefix(const uint8_t* data, size_t avail, Document& out, size_t& used) {
  if (avail < 5) return BsonError::BadLength;
  int32_t len;
  std::memcpy(&len, data, 4);
  len = static_cast<int32_t>(BSON_UINT32_FROM_LE(static_cast<uint32_t>(len)));
  // The first test also catches negative lengths: four 0xff bytes read as -1 and stop here, before
  // the cast to size_t would make them huge.
  if (len < 5 || static_cast<size_t>(len) > avail) return BsonError::BadLength;
  bson_t b;
  if (!bson_init_static(&b, data, static_cast<size_t>(len))) return BsonError::BadLength;
  bson_iter_t it;
  if (!bson_iter_init(&it, &b)) return BsonError::Corrupt;
  out.fields.clear();
  BsonError e = decode_iter(&it, out, 0);
  if (e == BsonError::None) used = static_cast<size_t>(len);
  return e;
}

// Bytes after the document count as an error: a 5-byte document in a 7-byte buffer gives
// BadLength, even though out has been filled by then.
BsonError decode_bson(const uint8_t* data, size_t len, Document& out) {
  size_t used = 0;
  BsonError e = decode_bson_prefix(data, len, out, used);
  if (e == BsonError::None && used != len) return BsonError::BadLength;
  return e;
}

void append_value(bson_t* b, std::string_view key, const Value& v) {
  const char* k = key.data();
  int kl = static_cast<int>(key.size());
  switch (v.type) {
    case BsonType::Double:
      bson_append_double(b, k, kl, v.d);
      break;
    case BsonType::String:
      bson_append_utf8(b, k, kl, v.s.data(), static_cast<int>(v.s.size()));
      break;
    case BsonType::Document: {
      bson_t child;
      bson_append_document_begin(b, k, kl, &child);
      append_fields(&child, v.doc);
      bson_append_document_end(b, &child);
      break;
    }
    case BsonType::Array: {
      bson_t child;
      bson_append_array_begin(b, k, kl, &child);
      char buf[16];
      for (size_t n = 0; n < v.arr.size(); ++n) {
        const char* ik = nullptr;
        // The text is either a constant of libbson or buf, so ik holds only for this round; 16
        // bytes fit the ten digits of the largest uint32 and the NUL.
        size_t il = bson_uint32_to_string(static_cast<uint32_t>(n), &ik, buf, sizeof buf);
        append_value(&child, std::string_view(ik, il), v.arr[n]);
      }
      bson_append_array_end(b, &child);
      break;
    }
    case BsonType::Binary:
      bson_append_binary(b, k, kl, static_cast<bson_subtype_t>(v.subtype),
                         reinterpret_cast<const uint8_t*>(v.s.data()), static_cast<uint32_t>(v.s.size()));
      break;
    case BsonType::Undefined:
      bson_append_undefined(b, k, kl);
      break;
    case BsonType::ObjectId: {
      bson_oid_t oid;
      // An id shorter than 12 bytes is filled up with zeros and a longer one is cut, so nothing is
      // read past v.s.
      std::memset(oid.bytes, 0, 12);
      std::memcpy(oid.bytes, v.s.data(), std::min<size_t>(12, v.s.size()));
      bson_append_oid(b, k, kl, &oid);
      break;
    }
    case BsonType::Bool:
      bson_append_bool(b, k, kl, v.i != 0);
      break;
    case BsonType::Date:
      bson_append_date_time(b, k, kl, v.i);
      break;
    case BsonType::Null:
      bson_append_null(b, k, kl);
      break;
    case BsonType::Regex:
      bson_append_regex_w_len(b, k, kl, v.s.data(), static_cast<int>(v.s.size()), v.s2.c_str());
      break;
    case BsonType::DbPointer: {
      bson_oid_t oid;
      std::memset(oid.bytes, 0, 12);
      std::memcpy(oid.bytes, v.s2.data(), std::min<size_t>(12, v.s2.size()));
      bson_append_dbpointer(b, k, kl, v.s.c_str(), &oid);
      break;
    }
    case BsonType::Code:
      bson_append_code(b, k, kl, v.s.c_str());
      break;
    case BsonType::Symbol:
      bson_append_symbol(b, k, kl, v.s.data(), static_cast<int>(v.s.size()));
      break;
    case BsonType::CodeWScope: {
      bson_t* scope = bson_new();
      append_fields(scope, v.doc);
      bson_append_code_with_scope(b, k, kl, v.s.c_str(), scope);
      bson_destroy(scope);
      break;
    }
    case BsonType::Int32:
      bson_append_int32(b, k, kl, static_cast<int32_t>(v.i));
      break;
    case BsonType::Timestamp:
      // Splits what decode_value packed: 4294967298 gives seconds 1 and increment 2.
      bson_append_timestamp(b, k, kl, static_cast<uint32_t>(static_cast<uint64_t>(v.i) >> 32),
                            static_cast<uint32_t>(v.i & 0xffffffff));
      break;
    case BsonType::Int64:
      bson_append_int64(b, k, kl, v.i);
      break;
    case BsonType::Decimal128: {
      bson_decimal128_t dec{};
      if (v.s.size() == 16) {
        std::memcpy(&dec.low, v.s.data(), 8);
        std::memcpy(&dec.high, v.s.data() + 8, 8);
      }
      bson_append_decimal128(b, k, kl, &dec);
      break;
    }
    case BsonType::MinKey:
      bson_append_minkey(b, k, kl);
      break;
    case BsonType::MaxKey:
      bson_append_maxkey(b, k, kl);
      break;
  }
}

// Neither opens nor closes b, so it serves the top level, an embedded document and a scope alike.
void append_fields(bson_t* b, const Document& d) {
  for (const auto& f : d.fields) append_value(b, f.name, f.value);
}

Bytes encode_bson(const Document& d) {
  bson_t b = BSON_INITIALIZER;
  append_fields(&b, d);
  const uint8_t* p = bson_get_data(&b);
  // Copied before bson_destroy, which frees the buffer p points to when b has outgrown its inline
  // storage.
  Bytes out(p, p + b.len);
  bson_destroy(&b);
  return out;
}

}  // namespace testkit::mongo
