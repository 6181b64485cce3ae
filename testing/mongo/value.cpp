/*
 * Builds, orders, compares, prints and addresses BSON values held as a tree of Value and Document.
 * The static factories pair a type tag with the payload members it uses, and later code switches
 * on that tag to know which members to read. Two notions of sameness live side by side:
 * compare_values ranks by canonical type and then by value, while identical demands the same type
 * and stored payload. Both recurse through documents and arrays, as does to_text. The alias and
 * code lookups turn outside names and numbers into type tags, and split_path with array_index take
 * dotted field paths apart.
 */
#include "testing/mongo/value.h"

#include <bson/bson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

namespace testkit::mongo {

namespace {

// first_name returns a reference, so the empty-document case needs a string that outlives the
// call.
const std::string kEmpty;

// Needs only operator<, and reduces a result to -1, 0 or 1. Passing a compare() or memcmp result
// with 0 as the second argument normalises its sign.
template <class T>
int cmp3(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Takes the 16 payload bytes, low half first, through libbson's text form and then strtold. A
// payload of another size counts as 0, which keeps the two copies below inside the string.
long double decimal_to_number(const std::string& bytes) {
  if (bytes.size() != 16) return 0;
  bson_decimal128_t dec;
  std::memcpy(&dec.low, bytes.data(), 8);
  std::memcpy(&dec.high, bytes.data() + 8, 8);
  char text[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&dec, text);
  // libbson spells the special values as words, so they are matched before the text is parsed as
  // digits.
  if (std::strcmp(text, "NaN") == 0) return std::nanl("");
  if (std::strcmp(text, "Infinity") == 0) return HUGE_VALL;
  if (std::strcmp(text, "-Infinity") == 0) return -HUGE_VALL;
  return std::strtold(text, nullptr);
}

bool is_int(BsonType t) { return t == BsonType::Int32 || t == BsonType::Int64; }

int compare_numbers(const Value& a, const Value& b) {
  // Two integers are compared as int64_t, which stays exact whatever the precision of long double
  // on the platform.
  if (is_int(a.type) && is_int(b.type)) return cmp3(a.i, b.i);
  long double x = a.as_number();
  long double y = b.as_number();
  bool xn = std::isnan(x);
  bool yn = std::isnan(y);
  // NaN sorts below every other number and equals itself.
  if (xn || yn) return xn && yn ? 0 : (xn ? -1 : 1);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Elements are compared in order and the first difference decides. If the shared part is equal,
// the shorter array sorts first: [1, 2] comes before [1, 2, 0], but [3] comes after both.
int compare_arrays(const std::vector<Value>& a, const std::vector<Value>& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    int t = canonical_type(a[k].type) - canonical_type(b[k].type);
    if (t != 0) return t < 0 ? -1 : 1;
    int c = compare_values(a[k], b[k]);
    if (c != 0) return c;
  }
  return cmp3(a.size(), b.size());
}

std::string hex(const std::string& bytes) {
  std::string out;
  // Iterating as unsigned char keeps bytes from 0x80 up from turning negative, so 0xFF prints as
  // "ff". The width of 2 keeps the leading zero of small bytes.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Packs three bytes into 24 bits and emits four 6-bit digits, then pads the remainder. "Man" is
// 0x4D616E, giving the indexes 19, 22, 5 and 46, or "TWFu"; "Ma" gives "TWE=" and "M" gives
// "TQ==".
std::string base64(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t k = 0;
  // Written as k + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes. Empty input skips the loop and both tails and yields an empty string.
  for (; k + 2 < in.size(); k += 3) {
    uint32_t v = (uint8_t(in[k]) << 16) | (uint8_t(in[k + 1]) << 8) | uint8_t(in[k + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (k + 1 == in.size()) {
    uint32_t v = uint8_t(in[k]) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (k + 2 == in.size()) {
    uint32_t v = (uint8_t(in[k]) << 16) | (uint8_t(in[k + 1]) << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Keeps a double recognisable next to an integer: 3.0 prints as "3.0" where Int32 3 prints as "3".
std::string double_text(double d) {
  if (std::isnan(d)) return "nan.0";
  if (std::isinf(d)) return d > 0 ? "inf.0" : "-inf.0";
  // Whole values below 1e15 get a forced ".0". Larger ones go to fmt's shortest form, so 1e300
  // does not become hundreds of digits.
  if (d == std::floor(d) && std::fabs(d) < 1e15) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

}  // namespace

// A linear search that returns the first match or null. The pointer refers into the fields vector,
// so adding or removing fields can invalidate it.
const Value* Document::get(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

Value* Document::get(std::string_view name) {
  for (auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

// The returned reference follows the same lifetime as a pointer from get: it holds until the
// fields vector changes. Replacing keeps the field's position, which matters because document
// comparison depends on field order.
Value& Document::set(std::string_view name, Value v) {
  if (Value* existing = get(name)) {
    *existing = std::move(v);
    return *existing;
  }
  fields.push_back(Field{std::string(name), std::move(v)});
  return fields.back().value;
}

// Removes one field at most. With duplicate names, the next one becomes visible to get. Returning
// straight after the erase also means the invalidated iterator is not used again.
bool Document::erase(std::string_view name) {
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it->name == name) {
      fields.erase(it);
      return true;
    }
  }
  return false;
}

// Does not look for an existing field of that name. If there is one, it stays in the document but
// get now finds the new one first.
void Document::push_front(std::string name, Value v) {
  fields.insert(fields.begin(), Field{std::move(name), std::move(v)});
}

const std::string& Document::first_name() const { return fields.empty() ? kEmpty : fields.front().name; }

// The factories start from a default Value and set just the members their type uses. The rest keep
// their defaults, which identical relies on when it compares several members without looking at
// the type.
Value Value::undefined() {
  Value v;
  v.type = BsonType::Undefined;
  return v;
}
Value Value::min_key() {
  Value v;
  v.type = BsonType::MinKey;
  return v;
}
Value Value::max_key() {
  Value v;
  v.type = BsonType::MaxKey;
  return v;
}
// Widened into the same 64-bit member that Int64 uses, so the integer types share one comparison
// path; only the type tag remembers the width.
Value Value::int32(int32_t x) {
  Value v;
  v.type = BsonType::Int32;
  v.i = x;
  return v;
}
Value Value::int64(int64_t x) {
  Value v;
  v.type = BsonType::Int64;
  v.i = x;
  return v;
}
Value Value::dbl(double x) {
  Value v;
  v.type = BsonType::Double;
  v.d = x;
  return v;
}
Value Value::boolean(bool x) {
  Value v;
  v.type = BsonType::Bool;
  // Stored as exactly 0 or 1, so comparing the integer member puts false before true.
  v.i = x ? 1 : 0;
  return v;
}
Value Value::string(std::string x) {
  Value v;
  v.type = BsonType::String;
  v.s = std::move(x);
  return v;
}
Value Value::date(int64_t ms) {
  Value v;
  v.type = BsonType::Date;
  v.i = ms;
  return v;
}
Value Value::document(Document d) {
  Value v;
  v.type = BsonType::Document;
  v.doc = std::move(d);
  return v;
}
Value Value::array(std::vector<Value> a) {
  Value v;
  v.type = BsonType::Array;
  v.arr = std::move(a);
  return v;
}
Value Value::binary(uint8_t subtype, std::string data) {
  Value v;
  v.type = BsonType::Binary;
  v.subtype = subtype;
  v.s = std::move(data);
  return v;
}
// Expects the raw 12 bytes, not 24 hex digits; the length is not checked here.
Value Value::object_id(std::string twelve) {
  Value v;
  v.type = BsonType::ObjectId;
  v.s = std::move(twelve);
  return v;
}
Value Value::regex(std::string pattern, std::string options) {
  Value v;
  v.type = BsonType::Regex;
  v.s = std::move(pattern);
  v.s2 = std::move(options);
  return v;
}
// The length 12 is passed explicitly because the id is raw bytes and may contain zeros, at which a
// plain C string conversion would stop.
Value Value::new_object_id() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);  // libbson's process-wide context is thread-safe
  return object_id(std::string(reinterpret_cast<const char*>(oid.bytes), 12));
}

bool Value::is_number() const {
  return type == BsonType::Double || type == BsonType::Int32 || type == BsonType::Int64 ||
         type == BsonType::Decimal128;
}

// Infinity must be excluded explicitly because it equals its own floor. Decimal128 gives false
// even for a whole value, so is_number can be true where this is false.
bool Value::is_integral_number() const {
  if (is_int(type)) return true;
  if (type == BsonType::Double) return std::isfinite(d) && d == std::floor(d);
  return false;
}

long double Value::as_number() const {
  switch (type) {
    case BsonType::Double:
      return d;
    case BsonType::Int32:
    case BsonType::Int64:
      return static_cast<long double>(i);
    case BsonType::Decimal128:
      return decimal_to_number(s);
    default:
      return 0;
  }
}

bool Value::truthy() const {
  switch (type) {
    case BsonType::Bool:
      return i != 0;
    case BsonType::Null:
    case BsonType::Undefined:
      return false;
    case BsonType::Double:
    case BsonType::Int32:
    case BsonType::Int64:
    case BsonType::Decimal128:
      // NaN is truthy here, since NaN != 0 holds, while -0.0 is falsy.
      return as_number() != 0;
    // Empty strings, arrays and documents land here and therefore count as true.
    default:
      return true;
  }
}

// The numbers are ranks whose order alone matters to the comparisons. Types that share a rank, the
// four numeric ones and String with Symbol, are compared by content; a difference in rank settles
// the order before any payload is read.
int canonical_type(BsonType t) {
  switch (t) {
    case BsonType::MinKey:
      return -1;
    case BsonType::MaxKey:
      return 127;
    case BsonType::Undefined:
      return 0;
    case BsonType::Null:
      return 5;
    case BsonType::Double:
    case BsonType::Int32:
    case BsonType::Int64:
    case BsonType::Decimal128:
      return 10;
    case BsonType::String:
    case BsonType::Symbol:
      return 15;
    case BsonType::Document:
      return 20;
    case BsonType::Array:
      return 25;
    case BsonType::Binary:
      return 30;
    case BsonType::ObjectId:
      return 35;
    case BsonType::Bool:
      return 40;
    case BsonType::Date:
      return 45;
    case BsonType::Timestamp:
      return 47;
    case BsonType::Regex:
      return 50;
    case BsonType::DbPointer:
      return 55;
    case BsonType::Code:
      return 60;
    case BsonType::CodeWScope:
      return 65;
  }
  return 0;
}

int compare_values(const Value& a, const Value& b) {
  int ta = canonical_type(a.type);
  int tb = canonical_type(b.type);
  if (ta != tb) return ta < tb ? -1 : 1;
  // Switching on a.type alone is enough: once the ranks match, b has either the same type or one
  // that keeps its payload in a form the same case can read.
  switch (a.type) {
    case BsonType::MinKey:
    case BsonType::MaxKey:
    case BsonType::Undefined:
    case BsonType::Null:
      return 0;
    case BsonType::Double:
    case BsonType::Int32:
    case BsonType::Int64:
    case BsonType::Decimal128:
      return compare_numbers(a, b);
    case BsonType::String:
    case BsonType::Symbol:
    case BsonType::Code: {
      int c = a.s.compare(b.s);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case BsonType::Document:
      return compare_documents(a.doc, b.doc);
    case BsonType::Array:
      return compare_arrays(a.arr, b.arr);
    case BsonType::Binary:
      // Length is decided first, so two bytes FF FF sort before three bytes 00 00 00. It also
      // guarantees that memcmp below reads the same number of bytes from both sides.
      if (a.s.size() != b.s.size()) return cmp3(a.s.size(), b.s.size());
      if (a.subtype != b.subtype) return cmp3(a.subtype, b.subtype);
      return cmp3(std::memcmp(a.s.data(), b.s.data(), a.s.size()), 0);
    case BsonType::ObjectId:
      // std::string compares its characters as unsigned bytes, so ids order by their raw bytes
      // from the first onward.
      return cmp3(a.s.compare(b.s), 0);
    case BsonType::Bool:
    case BsonType::Date:
      return cmp3(a.i, b.i);
    case BsonType::Timestamp:
      // Compared as unsigned because the high 32 bits hold the first timestamp component: at
      // 0x80000000 or more, a signed comparison would put it before zero. Dates stay signed, so
      // times before 1970 sort first.
      return cmp3(static_cast<uint64_t>(a.i), static_cast<uint64_t>(b.i));
    case BsonType::Regex: {
      int c = a.s.compare(b.s);
      if (c != 0) return cmp3(c, 0);
      return cmp3(a.s2.compare(b.s2), 0);
    }
    case BsonType::DbPointer:
      if (a.s.size() != b.s.size()) return cmp3(a.s.size(), b.s.size());
      if (int c = a.s.compare(b.s); c != 0) return cmp3(c, 0);
      return cmp3(a.s2.compare(b.s2), 0);
    case BsonType::CodeWScope:
      if (int c = a.s.compare(b.s); c != 0) return cmp3(c, 0);
      return compare_documents(a.doc, b.doc);
  }
  return 0;
}

// The type rank is checked before the name, so { b: 1 } sorts before { a: "x" }: number 10 is
// below string 15 and the names are not reached. When one document is a prefix of the other, the
// shorter sorts first.
int compare_documents(const Document& a, const Document& b) {
  size_t n = std::min(a.fields.size(), b.fields.size());
  for (size_t k = 0; k < n; ++k) {
    const Field& x = a.fields[k];
    const Field& y = b.fields[k];
    int t = canonical_type(x.value.type) - canonical_type(y.value.type);
    if (t != 0) return t < 0 ? -1 : 1;
    if (int c = x.name.compare(y.name); c != 0) return c < 0 ? -1 : 1;
    if (int c = compare_values(x.value, y.value); c != 0) return c;
  }
  return cmp3(a.fields.size(), b.fields.size());
}

// Stricter than compare_values: Int32 1 and Int64 1 compare equal but are not identical, and
// neither are decimals 1.0 and 1.00, whose bytes differ.
bool identical(const Value& a, const Value& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case BsonType::Double:
      // Comparing bits makes 0.0 differ from -0.0 and lets a NaN match a NaN with the same bits;
      // == would answer both the other way.
      return std::memcmp(&a.d, &b.d, sizeof a.d) == 0;
    case BsonType::Document:
      return identical(a.doc, b.doc);
    case BsonType::CodeWScope:
      return a.s == b.s && identical(a.doc, b.doc);
    case BsonType::Array:
      if (a.arr.size() != b.arr.size()) return false;
      for (size_t k = 0; k < a.arr.size(); ++k)
        if (!identical(a.arr[k], b.arr[k])) return false;
      return true;
    case BsonType::Binary:
      return a.subtype == b.subtype && a.s == b.s;
    default:
      // Covers the types without nested values or a subtype. Members a type does not use hold
      // equal defaults on both sides, so comparing them is harmless.
      return a.i == b.i && a.s == b.s && a.s2 == b.s2;
  }
}

// Field order counts, so { a: 1, b: 2 } and { b: 2, a: 1 } are not identical.
bool identical(const Document& a, const Document& b) {
  if (a.fields.size() != b.fields.size()) return false;
  for (size_t k = 0; k < a.fields.size(); ++k) {
    if (a.fields[k].name != b.fields[k].name) return false;
    if (!identical(a.fields[k].value, b.fields[k].value)) return false;
  }
  return true;
}

namespace {
struct Alias {
  std::string_view name;
  BsonType type;
};
// Read in both directions by type_alias and type_from_alias, so a name and its type cannot drift
// apart. A new BsonType needs a row here, or its alias comes back empty.
constexpr Alias kAliases[] = {
    {"double", BsonType::Double},       {"string", BsonType::String},
    {"object", BsonType::Document},     {"array", BsonType::Array},
    {"binData", BsonType::Binary},      {"undefined", BsonType::Undefined},
    {"objectId", BsonType::ObjectId},   {"bool", BsonType::Bool},
    {"date", BsonType::Date},           {"null", BsonType::Null},
    {"regex", BsonType::Regex},         {"dbPointer", BsonType::DbPointer},
    {"javascript", BsonType::Code},     {"symbol", BsonType::Symbol},
    {"javascriptWithScope", BsonType::CodeWScope},
    {"int", BsonType::Int32},           {"timestamp", BsonType::Timestamp},
    {"long", BsonType::Int64},          {"decimal", BsonType::Decimal128},
    {"minKey", BsonType::MinKey},       {"maxKey", BsonType::MaxKey},
};
}  // namespace

std::string_view type_alias(BsonType t) {
  for (const auto& a : kAliases)
    if (a.type == t) return a.name;
  return {};
}

// The match is case-sensitive, and out is left untouched when the alias is unknown.
bool type_from_alias(std::string_view alias, BsonType& out) {
  for (const auto& a : kAliases) {
    if (a.name == alias) {
      out = a.type;
      return true;
    }
  }
  return false;
}

bool type_from_code(int64_t code, BsonType& out) {
  // The enum is unsigned and stores MinKey as 0xFF, so -1 needs its own mapping rather than a
  // cast.
  if (code == -1) {
    out = BsonType::MinKey;
    return true;
  }
  if (code == 127) {
    out = BsonType::MaxKey;
    return true;
  }
  // Enumerators 1 to 19 have no gaps, so a cast in this range lands on a real type. Codes such as
  // 0, 20 or 255 are refused and leave out unchanged.
  if (code >= 1 && code <= 19) {
    out = static_cast<BsonType>(code);
    return true;
  }
  return false;
}

// Recurses through arrays and documents, so an array of 1 and "x" gives [ 1, "x" ].
std::string to_text(const Value& v) {
  switch (v.type) {
    case BsonType::Double:
      return double_text(v.d);
    case BsonType::String:
      return fmt::format("\"{}\"", v.s);
    case BsonType::Document:
      return to_text(v.doc);
    case BsonType::Array: {
      if (v.arr.empty()) return "[]";
      std::string out = "[ ";
      for (size_t k = 0; k < v.arr.size(); ++k) {
        if (k) out += ", ";
        out += to_text(v.arr[k]);
      }
      return out + " ]";
    }
    case BsonType::Binary:
      return fmt::format("BinData({}, {})", v.subtype, base64(v.s));
    case BsonType::Undefined:
      return "undefined";
    case BsonType::ObjectId:
      return fmt::format("ObjectId('{}')", hex(v.s));
    case BsonType::Bool:
      return v.i ? "true" : "false";
    case BsonType::Date:
      return fmt::format("new Date({})", v.i);
    case BsonType::Null:
      return "null";
    case BsonType::Regex:
      return fmt::format("/{}/{}", v.s, v.s2);
    case BsonType::DbPointer:
      return fmt::format("DBPointer('{}', ObjectId('{}'))", v.s, hex(v.s2));
    case BsonType::Code:
      // Doubled braces are fmt's escape for literal ones; only the inner pair is a placeholder.
      return fmt::format("function() {{ {} }}", v.s);
    case BsonType::Symbol:
      return fmt::format("Symbol(\"{}\")", v.s);
    case BsonType::CodeWScope:
      return fmt::format("CodeWScope({}, {})", v.s, to_text(v.doc));
    case BsonType::Int32:
    case BsonType::Int64:
      return fmt::format("{}", v.i);
    case BsonType::Timestamp:
      // Splits the 64-bit value into its halves: (5 << 32) | 2 prints as Timestamp(5, 2). The cast
      // to unsigned keeps the shift from dragging the sign bit down.
      return fmt::format("Timestamp({}, {})", static_cast<uint64_t>(v.i) >> 32,
                         static_cast<uint64_t>(v.i) & 0xffffffffu);
    case BsonType::Decimal128: {
      if (v.s.size() != 16) return "NumberDecimal(?)";
      bson_decimal128_t dec;
      std::memcpy(&dec.low, v.s.data(), 8);
      std::memcpy(&dec.high, v.s.data() + 8, 8);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, text);
      return fmt::format("NumberDecimal(\"{}\")", text);
    }
    case BsonType::MinKey:
      return "MinKey";
    case BsonType::MaxKey:
      return "MaxKey";
  }
  return "?";
}

std::string to_text(const Document& d) {
  if (d.fields.empty()) return "{}";
  std::string out = "{ ";
  for (size_t k = 0; k < d.fields.size(); ++k) {
    if (k) out += ", ";
    out += d.fields[k].name;
    out += ": ";
    out += to_text(d.fields[k].value);
  }
  return out + " }";
}

// For "a.b.0" the dots at 1 and 3 give "a" and "b", and the rest from 4 gives "0". An empty path
// yields one empty component and "a." yields "a" and an empty one, so the result has at least one
// element.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      return out;
    }
    out.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

bool array_index(std::string_view comp, size_t& index) {
  // Nine digits cap the index at 999999999, so the accumulation below cannot overflow even a
  // 32-bit size_t.
  if (comp.empty() || comp.size() > 9) return false;
  // "0" is an index but "01" is not, so one array position has a single spelling. The output is
  // written only after the whole component has passed.
  if (comp.size() > 1 && comp[0] == '0') return false;
  size_t v = 0;
  for (char c : comp) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  index = v;
  return true;
}

// Lexicographic order for composite keys: the first unequal value decides, and a key that is a
// prefix of another comes first. Equal keys return false both ways, as ordered containers require.
bool ValuesLess::operator()(const std::vector<Value>& a, const std::vector<Value>& b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    int c = compare_values(a[k], b[k]);
    if (c != 0) return c < 0;
  }
  return a.size() < b.size();
}

}  // namespace testkit::mongo
