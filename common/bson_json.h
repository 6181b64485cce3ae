#pragma once
// Documents between nlohmann::ordered_json and BSON, keeping int, unsigned,
// double and bool apart both ways (3 and 3.0 differ for validation).
//
// To BSON: an integer that fits 32 bits becomes int32, any other int64; an
// unsigned above the signed 64-bit range (a wrapped device counter) becomes
// its value modulo 2^64 read as a signed 64-bit number, at every depth, so the
// insert never fails on it. From BSON: int32 and int64 become integers,
// double a float, an ObjectId its 24-digit hex text, a date its milliseconds
// since the epoch; values of other types are kept as canonical extended JSON
// objects such as {"$binary": ...}.

#include <bson/bson.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace common::bson_json {

// Owns a heap bson_t. Owner thread only.
class Bson {
 public:
  Bson() : b_(bson_new()) {}
  explicit Bson(bson_t* adopt) : b_(adopt) {}
  ~Bson() {
    if (b_) bson_destroy(b_);
  }
  Bson(Bson&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Bson& operator=(Bson&& o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  bson_t* get() const { return b_; }

 private:
  bson_t* b_;
};

// The object's members as a document. A non-object is refused (nullopt).
std::optional<Bson> to_bson(const nlohmann::ordered_json& doc);
// Appends one value under key; false when libbson refuses (a too large document).
bool append_value(bson_t* dst, const std::string& key, const nlohmann::ordered_json& v);

nlohmann::ordered_json to_json(const bson_t* doc);
nlohmann::ordered_json iter_value(const bson_iter_t* it);

// The dotted paths of the keys that contain "." (inside lists too, with the
// list index as a path element), in document order.
std::vector<std::string> dotted_keys(const nlohmann::ordered_json& doc);
// A copy without the keys that contain ".", at every depth.
nlohmann::ordered_json without_dotted_keys(const nlohmann::ordered_json& doc);
// Whether any key at any depth contains "." or starts with "$": such a
// document is refused by the driver's key check on insert and replace.
bool has_refused_keys(const nlohmann::ordered_json& doc);

}  // namespace common::bson_json
