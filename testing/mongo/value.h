#pragma once
// BSON values as a mutable tree. libbson reads and writes the bytes; queries,
// updates, projections and indexes of the test server work on this tree.
// Every type keeps its exact payload so a document reads back byte for byte.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testkit::mongo {

enum class BsonType : uint8_t {
  Double = 0x01,
  String = 0x02,
  Document = 0x03,
  Array = 0x04,
  Binary = 0x05,
  Undefined = 0x06,
  ObjectId = 0x07,
  Bool = 0x08,
  Date = 0x09,
  Null = 0x0A,
  Regex = 0x0B,
  DbPointer = 0x0C,
  Code = 0x0D,
  Symbol = 0x0E,
  CodeWScope = 0x0F,
  Int32 = 0x10,
  Timestamp = 0x11,
  Int64 = 0x12,
  Decimal128 = 0x13,
  MinKey = 0xFF,
  MaxKey = 0x7F,
};

struct Field;
struct Value;

// Ordered fields; duplicate names are kept as they came (lookups see the first).
// Plain value type: owner thread only.
class Document {
 public:
  std::vector<Field> fields;

  const Value* get(std::string_view name) const;
  Value* get(std::string_view name);
  // Replaces the first field of that name in place, or appends.
  Value& set(std::string_view name, Value v);
  bool erase(std::string_view name);
  void push_front(std::string name, Value v);
  bool empty() const;
  size_t size() const;
  const std::string& first_name() const;
};

// Plain value type: owner thread only.
struct Value {
  BsonType type = BsonType::Null;
  double d = 0;
  int64_t i = 0;        // Int32, Int64, Bool, Date, Timestamp
  std::string s;        // String, Code, Symbol, Binary data, ObjectId (12 bytes), Decimal128
                        // (16 bytes, little endian low then high), Regex pattern,
                        // DbPointer collection, CodeWScope code
  std::string s2;       // Regex options, DbPointer ObjectId (12 bytes)
  uint8_t subtype = 0;  // Binary
  Document doc;         // Document, CodeWScope scope
  std::vector<Value> arr;

  static Value null();
  static Value undefined();
  static Value min_key();
  static Value max_key();
  static Value int32(int32_t v);
  static Value int64(int64_t v);
  static Value dbl(double v);
  static Value boolean(bool v);
  static Value string(std::string v);
  static Value date(int64_t ms);
  static Value document(Document d);
  static Value array(std::vector<Value> a);
  static Value binary(uint8_t subtype, std::string data);
  static Value object_id(std::string twelve_bytes);
  static Value regex(std::string pattern, std::string options);
  static Value new_object_id();

  bool is_doc() const { return type == BsonType::Document; }
  bool is_array() const { return type == BsonType::Array; }
  bool is_string() const { return type == BsonType::String; }
  bool is_number() const;
  bool is_integral_number() const;  // int32, int64, or a double with no fraction
  // Numbers as long double (decimal128 through its text form); 0 for others.
  long double as_number() const;
  // MongoDB's truthiness: false, 0, null, undefined are false.
  bool truthy() const;
};

struct Field {
  std::string name;
  Value value;
};

// Defined here, where Field is complete (clang instantiates the vector's
// members where they are used).
inline bool Document::empty() const { return fields.empty(); }
inline size_t Document::size() const { return fields.size(); }
inline Value Value::null() { return Value{}; }

// MongoDB's canonical order of types: MinKey < undefined < null < numbers <
// strings < documents < arrays < binary < ObjectId < bool < date < timestamp <
// regex < DBPointer < code < code with scope < MaxKey.
int canonical_type(BsonType t);
// Negative, zero or positive, in MongoDB's comparison order (numbers by value
// across types, binary by length then subtype then bytes, documents element by
// element with type, name, then value).
int compare_values(const Value& a, const Value& b);
int compare_documents(const Document& a, const Document& b);
inline bool values_equal(const Value& a, const Value& b) { return compare_values(a, b) == 0; }
// Same type and same payload: what decides whether an update changed anything.
bool identical(const Value& a, const Value& b);
bool identical(const Document& a, const Document& b);

// MongoDB's $type aliases ("double", "int", "array", ...); empty when unknown.
std::string_view type_alias(BsonType t);
bool type_from_alias(std::string_view alias, BsonType& out);
bool type_from_code(int64_t code, BsonType& out);

// Shell-like text for error messages: { _id: 1, name: "x" }.
std::string to_text(const Value& v);
std::string to_text(const Document& d);

// Splits "a.b.0" into components; empty components stay (callers reject them).
std::vector<std::string> split_path(std::string_view path);
// A path component that addresses an array element: digits, no leading zero.
bool array_index(std::string_view comp, size_t& index);

struct ValueLess {
  bool operator()(const Value& a, const Value& b) const { return compare_values(a, b) < 0; }
};
struct ValuesLess {
  bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const;
};

}  // namespace testkit::mongo
