/*
 * Converts between ordered JSON values and BSON documents, and inspects JSON keys that a BSON
 * store treats specially. On the way out to_bson walks the top-level members and append_value
 * picks the BSON type, coming back to itself through append_container for nested objects and
 * lists. On the way back to_json steps an iterator and iter_value rebuilds the elements, recursing
 * in the same way. The key helpers walk JSON alone and leave their input unchanged.
 */
#include "common/bson_json.h"

#include <cstdint>
#include <limits>

namespace common::bson_json {

using json = nlohmann::ordered_json;

namespace {

// child writes into dst's own buffer until the matching end call, so dst must not be appended to
// in between. A failed begin opens nothing and needs no end. The first element that fails stops
// the loop.
bool append_container(bson_t* dst, const std::string& key, const json& v) {
  bson_t child;
  bool ok = v.is_object() ? bson_append_document_begin(dst, key.data(), static_cast<int>(key.size()), &child)
                          : bson_append_array_begin(dst, key.data(), static_cast<int>(key.size()), &child);
  if (!ok) return false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end() && ok; ++it) ok = append_value(&child, it.key(), it.value());
  } else {
    size_t i = 0;
    // BSON stores a list as a document whose keys are the decimal positions, so [7, 8] is written
    // as "0": 7 and "1": 8.
    for (auto it = v.begin(); it != v.end() && ok; ++it, ++i) ok = append_value(&child, std::to_string(i), *it);
  }
  // The child must be closed whatever happened inside it.
  bool closed = v.is_object() ? bson_append_document_end(dst, &child) : bson_append_array_end(dst, &child);
  return ok && closed;
}

bool append_int(bson_t* dst, const std::string& key, int64_t n) {
  int len = static_cast<int>(key.size());
  // Both bounds fit: 2147483647 goes out as int32 and 2147483648 as int64.
  if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max())
    return bson_append_int32(dst, key.data(), len, static_cast<int32_t>(n));
  return bson_append_int64(dst, key.data(), len, n);
}

// Walks depth first, so a dotted key is listed before dotted keys below it: {"a.b": {"c.d": 1}}
// gives "a.b", then "a.b.c.d", and {"x": [{"p.q": 1}]} gives "x.0.p.q".
void collect_dotted(const json& v, const std::string& prefix, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
      if (it.key().find('.') != std::string::npos) out.push_back(path);
      collect_dotted(it.value(), path, out);
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i)
      collect_dotted(v[i], prefix.empty() ? std::to_string(i) : prefix + "." + std::to_string(i), out);
  }
}

}  // namespace

bool append_value(bson_t* dst, const std::string& key, const json& v) {
  int len = static_cast<int>(key.size());
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return bson_append_null(dst, key.data(), len);
    case json::value_t::boolean:
      return bson_append_bool(dst, key.data(), len, v.get<bool>());
    case json::value_t::number_integer:
      return append_int(dst, key, v.get<int64_t>());
    case json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // Two's complement wrap: 2^63 is stored as INT64_MIN.
      return append_int(dst, key, static_cast<int64_t>(u));
    }
    case json::value_t::number_float:
      return bson_append_double(dst, key.data(), len, v.get<double>());
    case json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      return bson_append_utf8(dst, key.data(), len, s.data(), static_cast<int>(s.size()));
    }
    case json::value_t::binary: {
      const auto& b = v.get_binary();
      return bson_append_binary(dst, key.data(), len, BSON_SUBTYPE_BINARY, b.data(),
                                static_cast<uint32_t>(b.size()));
    }
    case json::value_t::object:
    case json::value_t::array:
      return append_container(dst, key, v);
  }
  return false;
}

std::optional<Bson> to_bson(const json& doc) {
  if (!doc.is_object()) return std::nullopt;
  Bson b;
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (!append_value(b.get(), it.key(), it.value())) return std::nullopt;
  return b;
}

json iter_value(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(it);
    case BSON_TYPE_UTF8: {
      uint32_t n = 0;
      const char* s = bson_iter_utf8(it, &n);
      // The length comes from BSON, so text with a NUL byte inside is kept whole.
      return std::string(s, n);
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      bool is_doc = bson_iter_type(it) == BSON_TYPE_DOCUMENT;
      uint32_t n = 0;
      const uint8_t* data = nullptr;
      if (is_doc)
        bson_iter_document(it, &n, &data);
      else
        bson_iter_array(it, &n, &data);
      bson_t inner;
      // Missing or malformed inner bytes give an empty object or list of the right kind, not an
      // error.
      if (!data || !bson_init_static(&inner, data, n)) return is_doc ? json::object() : json::array();
      json out = is_doc ? json::object() : json::array();
      bson_iter_t child;
      if (bson_iter_init(&child, &inner)) {
        // Assigning by key means that a repeated key keeps its first position and takes the last
        // value; list elements are appended in stored order and their keys are ignored.
        while (bson_iter_next(&child)) {
          if (is_doc)
            out[bson_iter_key(&child)] = iter_value(&child);
          else
            out.push_back(iter_value(&child));
        }
      }
      return out;
    }
    case BSON_TYPE_OID: {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(it), hex);
      return std::string(hex);
    }
    case BSON_TYPE_BOOL:
      return bson_iter_bool(it);
    case BSON_TYPE_DATE_TIME:
      return bson_iter_date_time(it);
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return nullptr;
    case BSON_TYPE_INT32:
      return static_cast<int64_t>(bson_iter_int32(it));
    case BSON_TYPE_INT64:
      return bson_iter_int64(it);
    default: {
      // Anything else as its canonical extended JSON value.
      bson_t one = BSON_INITIALIZER;
      // The JSON writer takes whole documents, so the value is wrapped under "v" and unwrapped
      // below. The cast is needed because bson_iter_value takes a non-const iterator.
      bson_append_value(&one, "v", 1, bson_iter_value(const_cast<bson_iter_t*>(it)));
      size_t len = 0;
      char* s = bson_as_canonical_extended_json(&one, &len);
      bson_destroy(&one);
      json out;
      if (s) {
        // With exceptions off, text that does not parse gives a discarded value, which is not an
        // object, so the result is null.
        out = json::parse(s, s + len, nullptr, false);
        bson_free(s);
      }
      return out.is_object() && out.contains("v") ? out["v"] : json();
    }
  }
}

json to_json(const bson_t* doc) {
  json out = json::object();
  bson_iter_t it;
  if (!doc || !bson_iter_init(&it, doc)) return out;
  while (bson_iter_next(&it)) out[bson_iter_key(&it)] = iter_value(&it);
  return out;
}

std::vector<std::string> dotted_keys(const json& doc) {
  std::vector<std::string> out;
  collect_dotted(doc, "", out);
  return out;
}

// A dropped key takes its whole value with it: {"a": {"b.c": 1, "d": 2}} becomes {"a": {"d": 2}}.
// List lengths stay the same, as elements are filtered inside but not removed.
json without_dotted_keys(const json& doc) {
  if (doc.is_object()) {
    json out = json::object();
    for (auto it = doc.begin(); it != doc.end(); ++it)
      if (it.key().find('.') == std::string::npos) out[it.key()] = without_dotted_keys(it.value());
    return out;
  }
  if (doc.is_array()) {
    json out = json::array();
    for (const auto& e : doc) out.push_back(without_dotted_keys(e));
    return out;
  }
  return doc;
}

bool has_refused_keys(const json& doc) {
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const std::string& k = it.key();
      // "$set" is refused and "a$" is not. Keys starting with "$" survive without_dotted_keys, so
      // its result can still be refused here.
      if (k.find('.') != std::string::npos || (!k.empty() && k[0] == '$')) return true;
      if (has_refused_keys(it.value())) return true;
    }
  } else if (doc.is_array()) {
    for (const auto& e : doc)
      if (has_refused_keys(e)) return true;
  }
  return false;
}

}  // namespace common::bson_json
