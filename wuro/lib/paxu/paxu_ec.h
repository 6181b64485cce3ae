#pragma once
// PAXU element containers (ECs): the length-prefixed pieces that carry
// structured attribute values inside a VC. An EcDescriptor names an EC type,
// the key of the decoded value and, for containers, what they hold; one
// generic walker encodes and decodes any descriptor tree.
//
// Decoding reads outside frames: it never throws and never reads past its
// input; short or malformed data gives null values or fewer keys. Encoding
// throws PaxuCodecError for caller errors only, and its messages name the EC,
// never the value (values may be keys).
//
// Value forms: "ui" and "si" integers; "mac" colon-separated hexadecimal
// text; "oc" {"branch", "leaf", "value"} (encoding reads leaf = object type
// and value = instance); "ca" UTF-8 text; "oa" octets as Latin-1 text, one
// character per byte (see octets_to_text), and on encoding also JSON binary;
// "vd" {"branch", "leaf"}. Null is the empty EC.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <list>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "wuro/lib/bytes.h"
#include "wuro/lib/code_map.h"

namespace wuro::paxu {

enum class EcType : std::uint8_t {
  UI = 1,
  SI = 2,
  MAC = 3,
  OC = 4,
  CA = 5,
  OA = 6,
  VD = 7,
  SEQUENCE = 8,
  LIST = 9,
};

// EC type number to name ("ui", ..., "list container") and back.
extern const CodeToName EcTypesEnum;
extern const NameToCode EcTypes;
// 0 "not set", 1 "set" and back.
extern const CodeToName PaxuContinuationEnum;
extern const NameToCode PaxuContinuation;

inline constexpr std::size_t MAX_EC_DATA_SIZE = 128;
inline constexpr std::uint8_t kEmptyEc = 0x80;

// A caller error in an encoder or in a descriptor tree. Immutable after
// construction.
class PaxuCodecError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One EC as found on the wire: continuation flag, 7-bit count and its data
// (a view into the input). Owner thread only, for one decode.
struct GenericEcWithContinuationFlag {
  bool continuation = false;
  std::uint8_t count = 0;
  ByteView data;
  bool empty_ec = false;  // the lone length byte 0x80 of a sequence
};

// One EC with its continuation pieces joined; empty data is the empty EC.
// Owner thread only, for one decode.
struct GenericEcWithoutContinuationFlag {
  ByteView data;
};

// Latin-1 text (UTF-8 encoded, code points up to U+00FF) of the bytes.
std::string octets_to_text(ByteView bytes);
// The bytes of a Latin-1 text; nullopt for invalid UTF-8 or a code point
// above U+00FF.
std::optional<Bytes> text_to_octets(std::string_view text);
// Length of the longest prefix of `s` that is valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view s);

// Immutable after construction; a tree may be built once and used by any
// number of threads.
class EcDescriptor {
 public:
  // Throws PaxuCodecError when a sequence container holds no descriptor or a
  // list container anything but exactly one. An unknown type is accepted
  // here and reported by encode and decode.
  EcDescriptor(EcType ec_type, std::string ec_name, nlohmann::ordered_json value_to_encode = nullptr,
               std::vector<EcDescriptor> container_contents = {}, int verbose = 0);

  EcType ec_type() const { return ec_type_; }
  const std::string& ec_name() const { return ec_name_; }
  const nlohmann::ordered_json& value_to_encode() const { return value_; }
  const std::vector<EcDescriptor>& container_contents() const { return contents_; }
  int verbose() const { return verbose_; }

  // The EC with its length byte, or its chain of continuation pieces.
  // Throws PaxuCodecError for a null "vd", a value of the wrong kind or out
  // of range, or an unknown type.
  Bytes encode() const;
  void encode_into(Bytes& out) const;

  // `raw` is the data length (one byte for "ui", "si", "mac", "oc" and "vd",
  // two bytes big-endian for "ca", "oa" and containers) followed by the
  // data. Returns {ec_name: value}, or {} for an unknown type.
  nlohmann::ordered_json decode(ByteView raw) const;
  // Decodes `data` (no length prefix) and stores the value under ec_name.
  void decode_into(ByteView data, nlohmann::ordered_json& record) const;

  // The building blocks, for codecs that describe their fields once.
  // Appends one scalar EC of `type` for `value` (null is the empty EC).
  static void encode_scalar(EcType type, std::string_view name, const nlohmann::ordered_json& value, Bytes& out);
  // Appends `data` as one EC: a length byte and the data, cut into 128-byte
  // continuation pieces when longer; no data gives the empty EC.
  static void append_ec(ByteView data, Bytes& out);
  // Makes one EC of the data written behind the placeholder byte at `at`
  // (everything from `at + 1` to the end of `out`), as append_ec would.
  static void close_ec(Bytes& out, std::size_t at);
  // The value of one scalar EC's data (no length prefix); null for an empty
  // or malformed one and for a container or unknown type.
  static nlohmann::ordered_json decode_scalar(EcType type, ByteView data);
  // The joined ECs of a container's data. In a list container the byte 0x80
  // is an ordinary 128-byte piece rather than the empty EC. `storage` keeps
  // the joined pieces alive for the returned views; most ECs are views into
  // `data` itself.
  static std::vector<GenericEcWithoutContinuationFlag> split_ecs(ByteView data, bool list,
                                                                  std::list<Bytes>& storage);
  // As split_ecs, into `joined` (cleared first), so a caller can keep one
  // vector's storage between calls.
  static void split_ecs_into(ByteView data, bool list, std::list<Bytes>& storage,
                             std::vector<GenericEcWithoutContinuationFlag>& joined);

 private:
  void decode_sequence(ByteView data, nlohmann::ordered_json& record) const;
  void decode_list(ByteView data, nlohmann::ordered_json& record) const;

  EcType ec_type_;
  std::string ec_name_;
  nlohmann::ordered_json value_;
  std::vector<EcDescriptor> contents_;
  int verbose_;
};

}  // namespace wuro::paxu
