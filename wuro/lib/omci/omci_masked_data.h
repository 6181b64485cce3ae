#pragma once
// Attribute values on the wire: the values selected by a 16-bit attribute
// mask, in position order, and the response and request layouts built on
// them. Decoders read ONU answers: they never throw and never read past
// their input, and report what stopped them as a DecodeStatus.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wuro/lib/bytes.h"
#include "wuro/lib/omci/omci_entity.h"

namespace wuro::omci {

enum class DecodeStatus : uint8_t {
  Ok,
  Truncated,     // the input ended before every selected attribute was read
  UnknownClass,  // the class is not in the catalogue; nothing was decoded
};
std::string_view decode_status_name(DecodeStatus s);

struct MaskedDecodeResult {
  ByteView rest;  // views the decoded input: keep that buffer alive
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  DecodeStatus status = DecodeStatus::Ok;
};

// The values of one class selected by one mask. Immutable after construction.
class OrvikOmciMaskedDataStandalone {
 public:
  // name is not used; it labels the codec where callers keep several.
  OrvikOmciMaskedDataStandalone(std::string_view name, ClassRef entity_class, uint16_t mask,
                                bool ignore_tables = false);

  const EntityClass* entity_class() const noexcept { return cls_; }
  uint16_t mask() const noexcept { return mask_; }

  // Appends the selected values of attributes, in position order. An
  // attribute with a row codec takes a field dictionary and is encoded at
  // the codec's length; a table attribute contributes one row. Throws
  // EncodeError for an unknown class, a selected position the class lacks,
  // a missing name, or a value its field cannot carry.
  void encode(Bytes& out, const nlohmann::ordered_json& attributes) const;

  // Decodes a response: positions beyond the class's attributes are skipped
  // (they take no bytes); a table attribute takes 4 bytes, its table size,
  // kept as 4-character text, and is left out of the values with
  // ignore_tables; every other attribute takes its field width, structured
  // ones staying raw text. Decoding stops with Truncated at the first
  // attribute that the remaining bytes cannot hold.
  MaskedDecodeResult decode(ByteView data) const;

 private:
  const EntityClass* cls_;
  uint16_t mask_;
  bool ignore_tables_;
};

// The table size carried by a decoded table attribute; nullopt for any
// other value.
std::optional<uint32_t> table_size_of(const nlohmann::ordered_json& value);

// A Get or Get Current Data response from the transaction id on, in the
// form its own device identifier names (an ONU may answer a baseline Get in
// extended form).
struct GetResponse {
  DecodeStatus status = DecodeStatus::Ok;
  uint16_t class_id = 0;
  uint16_t instance = 0;
  uint8_t result = 0;
  uint16_t attribute_mask = 0;
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  // With result 9 (Attr Failed/Unknown): the optional attributes the ONU
  // does not support, and the attributes whose read failed.
  uint16_t optional_attribute_mask = 0;
  uint16_t attribute_execution_mask = 0;
};
// Baseline values are read from the 25 value bytes only, never from the
// masks behind them; extended ones from the bytes after the masks that the
// contents length covers. Whatever the result code: callers judge it.
GetResponse decode_get_response(ByteView message);

// One MIB Upload Next response, baseline form, from the transaction id on.
struct MibUploadRecord {
  DecodeStatus status = DecodeStatus::Ok;
  uint16_t class_id = 0;
  uint16_t instance = 0;
  uint16_t attribute_mask = 0;
  nlohmann::ordered_json attributes = nlohmann::ordered_json::object();
};
MibUploadRecord decode_mib_upload_next(ByteView message, bool ignore_tables = true);

// The contents of a Create: every set-by-create attribute in position order,
// with the caller's value or the field default. A structured attribute left
// out still occupies its width in zeros, except the last one, whose bytes
// the zero fill of the message supplies. Throws EncodeError for an unknown
// class, a value that does not fit, or contents larger than the 32 bytes a
// baseline message carries.
Bytes encode_create_contents(ClassRef cls, const nlohmann::ordered_json& attributes);

// The set-by-create values of Create contents, in position order; a
// structured attribute comes back as its row codec's field dictionary.
// Truncated when the contents end early (the values read so far are kept).
// Plain value: owner thread only.
struct CreateContentsDecode {
  DecodeStatus status = DecodeStatus::Ok;
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
};
CreateContentsDecode decode_create_contents(ClassRef cls, ByteView contents);

}  // namespace wuro::omci
