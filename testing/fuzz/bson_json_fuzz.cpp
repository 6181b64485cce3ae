// Documents from the server reach the BSON-to-JSON conversion: whatever the
// bytes, it must not throw or over-read, and a converted document must come
// back unchanged through BSON.

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/bson_json.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using json = nlohmann::ordered_json;

std::string text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A valid document built from the input: one element per input byte pair,
// nested one level when asked, so the round trip sees every value kind.
void build(bson_t* out, const uint8_t* data, size_t size, int depth) {
  for (size_t i = 0; i + 1 < size; i += 2) {
    std::string key = "k" + std::to_string(i);
    uint8_t v = data[i + 1];
    switch (data[i] % 10) {
      case 0: BSON_APPEND_INT32(out, key.c_str(), static_cast<int8_t>(v) * 1000003); break;
      case 1: BSON_APPEND_INT64(out, key.c_str(), (static_cast<int64_t>(v) << 56) | v); break;
      case 2: BSON_APPEND_DOUBLE(out, key.c_str(), v / 3.0); break;
      case 3: BSON_APPEND_BOOL(out, key.c_str(), v & 1); break;
      case 4: BSON_APPEND_UTF8(out, key.c_str(), std::string(v % 7, static_cast<char>('a' + v % 26)).c_str()); break;
      case 5: BSON_APPEND_NULL(out, key.c_str()); break;
      case 6: BSON_APPEND_DATE_TIME(out, key.c_str(), v * 1000); break;
      case 7: {
        bson_oid_t oid;
        std::memset(&oid, v, sizeof oid);
        BSON_APPEND_OID(out, key.c_str(), &oid);
        break;
      }
      case 8: BSON_APPEND_BINARY(out, key.c_str(), BSON_SUBTYPE_BINARY, data + i, 2); break;
      default: {
        if (depth > 2) break;
        bson_t child;
        BSON_APPEND_DOCUMENT_BEGIN(out, key.c_str(), &child);
        size_t n = std::min<size_t>(v % 16, size - i - 2);
        build(&child, data + i + 2, n, depth + 1);
        bson_append_document_end(out, &child);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] % 2 == 0) {
    bson_t built = BSON_INITIALIZER;
    build(&built, data + 1, size - 1, 0);
    json j = common::bson_json::to_json(&built);
    auto back = common::bson_json::to_bson(j);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(text(common::bson_json::to_json(back->get())) == text(j));
    bson_destroy(&built);
    return 0;
  }
  // A length header that matches, so libbson takes the bytes as a document.
  std::vector<uint8_t> buf(data, data + size);
  if (buf.size() < 5) buf.resize(5, 0);
  uint32_t len = static_cast<uint32_t>(buf.size());
  std::memcpy(buf.data(), &len, 4);
  buf.back() = 0;
  bson_t doc;
  if (!bson_init_static(&doc, buf.data(), buf.size())) return 0;
  json j = common::bson_json::to_json(&doc);
  FUZZ_CHECK(j.is_object());
  // Only a document that libbson itself accepts need survive the round trip.
  size_t offset = 0;
  if (!bson_validate(&doc, BSON_VALIDATE_UTF8, &offset)) return 0;
  auto back = common::bson_json::to_bson(j);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(text(common::bson_json::to_json(back->get())) == text(j));
  return 0;
}
