/*
 * Converts between JSON dictionaries and the packed attribute bytes of OMCI messages. The
 * attribute mask, or the set-by-create flag for a Create, picks the attributes; their values
 * follow one another in position order with no tags between them, so a wrong width shifts
 * everything behind it. The Get and MIB Upload decoders read the header fields, cut the value
 * bytes to the region their layout allows and pass them to the masked decoder. Encoders refuse bad
 * input with EncodeError, while decoders return a status beside whatever they had read.
 */
#include "wuro/lib/omci/omci_masked_data.h"

#include <fmt/format.h>

#include "wuro/lib/omci/omci_defs.h"
#include "wuro/lib/omci/omci_message.h"
#include "wuro/lib/utils.h"

namespace wuro::omci {

using nlohmann::ordered_json;

std::string_view decode_status_name(DecodeStatus s) {
  switch (s) {
    case DecodeStatus::Ok: return "ok";
    case DecodeStatus::Truncated: return "truncated";
    case DecodeStatus::UnknownClass: return "unknown class";
  }
  return "unknown";
}

// The class is held by pointer, so it must outlive this object. A null one is accepted here and
// reported by encode or decode.
OrvikOmciMaskedDataStandalone::OrvikOmciMaskedDataStandalone(std::string_view, ClassRef entity_class, uint16_t mask,
                                                             bool ignore_tables)
    : cls_(entity_class.get()), mask_(mask), ignore_tables_(ignore_tables) {}

namespace {

void encode_value(Bytes& out, const EntityClassAttribute& a, const ordered_json& value) {
  // The row codec wins over the plain field, because a row can be wider than the field declared
  // for it.
  if (const OmciHelperClass* row = a.helper()) {
    // The row codec would write nothing for a non-dictionary and shift
    // every value after it.
    if (!value.is_object())
      throw EncodeError(a.name(), fmt::format("needs a field dictionary for {}", row->name()));
    row->encode_into(out, value);
    return;
  }
  a.field().addfield(out, value);
}

// Big-endian: 01 0C gives 268. The caller must have checked that at + 1 lies inside b.
uint16_t be16(ByteView b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

}  // namespace

void OrvikOmciMaskedDataStandalone::encode(Bytes& out, const ordered_json& attributes) const {
  if (!cls_) throw EncodeError("", "unknown ME class");
  if (!attributes.is_object()) throw EncodeError(cls_->name(), "attributes must be a dictionary");
  for (int pos = 1; pos <= 16; ++pos) {
    // Position 1 is the top bit, so mask 0xA000 selects positions 1 and 3.
    if (!(mask_ & EntityClass::mask_bit(pos))) continue;
    const EntityClassAttribute* a = cls_->attribute_at(pos);
    if (!a) throw EncodeError(cls_->name(), fmt::format("the mask selects position {}, which the class lacks", pos));
    // Lookup is by name: the caller's key order does not matter, and keys the mask does not select
    // are ignored. When a later attribute throws, out already holds the values before it.
    auto it = attributes.find(a->name());
    if (it == attributes.end()) throw EncodeError(a->name(), "no value given");
    encode_value(out, *a, *it);
  }
}

MaskedDecodeResult OrvikOmciMaskedDataStandalone::decode(ByteView data) const {
  MaskedDecodeResult r;
  ByteReader in(data);
  if (!cls_) {
    r.status = DecodeStatus::UnknownClass;
    r.rest = data;
    return r;
  }
  // Appending to the underlying object skips the key search that operator[] would make.
  auto& values = r.values.get_ref<ordered_json::object_t&>();
  for (int pos = 1; pos <= 16; ++pos) {
    if (!(mask_ & EntityClass::mask_bit(pos))) continue;
    const EntityClassAttribute* a = cls_->attribute_at(pos);
    if (!a) continue;
    size_t width = a->response_size();
    // Checked before anything is taken, so rest begins at the attribute that did not fit: with 10
    // bytes for widths 4 and 14, one value is decoded and 6 bytes remain.
    if (in.remaining() < width) {
      r.status = DecodeStatus::Truncated;
      break;
    }
    if (a->is_table()) {
      ByteView size = in.take(width);
      // The size is taken even when it is dropped, which keeps the next attribute aligned. Latin-1
      // maps each byte to one character, so any four bytes form valid JSON text that table_size_of
      // can turn back.
      if (!ignore_tables_) values.emplace_back(a->name(), latin1_to_utf8(size));
      continue;
    }
    // Positions ascend and names are distinct, so the key is new.
    values.emplace_back(a->name(), a->field().getfield(in));
  }
  r.rest = in.rest();
  return r;
}

std::optional<uint32_t> table_size_of(const ordered_json& value) {
  if (!value.is_string()) return std::nullopt;
  auto bytes = utf8_to_latin1(value.get_ref<const std::string&>());
  // The length counts after conversion: FF FF FF FF is stored as 8 UTF-8 bytes but comes back as
  // 4. Only the form is checked, so the caller must know that the attribute is a table.
  if (!bytes || bytes->size() != OMCI_TABLE_SIZE_LEN) return std::nullopt;
  const Bytes& b = *bytes;
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

namespace {
// Extended layout: a contents length at 8, then result, attribute mask,
// optional-attribute mask, attribute-execution mask and the values, as many
// as the length covers. A length beyond the bytes received is cut to them.
GetResponse decode_extended_get_response(ByteView message, GetResponse r) {
  if (message.size() < OMCI_EXT_CONTENTS) {
    r.status = DecodeStatus::Truncated;
    return r;
  }
  ByteView c = message.subspan(OMCI_EXT_CONTENTS);
  // A length of 0x0B covers the 7 bytes of result and masks plus 4 of values, so a 4-byte first
  // attribute decodes and the next one is Truncated.
  c = c.first(std::min<size_t>(c.size(), be16(message, OMCI_EXT_LENGTH)));
  if (c.size() > 0) r.result = c[0];
  if (c.size() < OMCI_EXT_GET_RSP_VALUES) {
    r.status = DecodeStatus::Truncated;
    return r;
  }
  r.attribute_mask = be16(c, OMCI_EXT_GET_RSP_MASK);
  r.optional_attribute_mask = be16(c, OMCI_EXT_GET_RSP_OPTIONAL_MASK);
  r.attribute_execution_mask = be16(c, OMCI_EXT_GET_RSP_EXEC_MASK);
  auto decoded = OrvikOmciMaskedDataStandalone("Get", r.class_id, r.attribute_mask).decode(c.subspan(OMCI_EXT_GET_RSP_VALUES));
  r.values = std::move(decoded.values);
  r.status = decoded.status;
  return r;
}
}  // namespace

GetResponse decode_get_response(ByteView message) {
  GetResponse r;
  // Both forms keep class and instance at the same offsets. Reading them before the branch lets a
  // truncated answer still name its ME.
  if (message.size() >= OMCI_MSG_ME_INSTANCE + 2) {
    r.class_id = be16(message, OMCI_MSG_ME_CLASS);
    r.instance = be16(message, OMCI_MSG_ME_INSTANCE);
  }
  if (message.size() > OMCI_MSG_DEVICE_ID && message[OMCI_MSG_DEVICE_ID] == DEVICE_IDENTIFIER_OMCI_EXTENDED)
    return decode_extended_get_response(message, std::move(r));
  if (message.size() < OMCI_GET_RSP_VALUES) {
    if (message.size() > OMCI_GET_RSP_RESULT) r.result = message[OMCI_GET_RSP_RESULT];
    r.status = DecodeStatus::Truncated;
    return r;
  }
  r.result = message[OMCI_GET_RSP_RESULT];
  r.attribute_mask = be16(message, OMCI_GET_RSP_MASK);
  // These masks lie behind the value bytes; a message cut before their end leaves both at 0.
  if (message.size() >= OMCI_GET_RSP_EXEC_MASK + 2) {
    r.optional_attribute_mask = be16(message, OMCI_GET_RSP_OPTIONAL_MASK);
    r.attribute_execution_mask = be16(message, OMCI_GET_RSP_EXEC_MASK);
  }
  ByteView values = message.subspan(OMCI_GET_RSP_VALUES);
  // Without this cut, attributes of 4, 14 and 8 bytes would take their 26th byte from the masks.
  values = values.first(std::min(values.size(), OMCI_GET_RSP_VALUES_LEN));
  auto decoded = OrvikOmciMaskedDataStandalone("Get", r.class_id, r.attribute_mask).decode(values);
  r.values = std::move(decoded.values);
  r.status = decoded.status;
  return r;
}

MibUploadRecord decode_mib_upload_next(ByteView message, bool ignore_tables) {
  MibUploadRecord r;
  if (message.size() < OMCI_MIB_RSP_VALUES) {
    r.status = DecodeStatus::Truncated;
    return r;
  }
  r.class_id = be16(message, OMCI_MIB_RSP_ME_CLASS);
  r.instance = be16(message, OMCI_MIB_RSP_ME_INSTANCE);
  r.attribute_mask = be16(message, OMCI_MIB_RSP_MASK);
  ByteView values = message.subspan(OMCI_MIB_RSP_VALUES);
  // Keeps the message trailer from being decoded as values.
  values = values.first(std::min(values.size(), OMCI_MIB_RSP_VALUES_LEN));
  auto decoded =
      OrvikOmciMaskedDataStandalone("MIB Upload", r.class_id, r.attribute_mask, ignore_tables).decode(values);
  r.attributes = std::move(decoded.values);
  r.status = decoded.status;
  return r;
}

Bytes encode_create_contents(ClassRef cls, const ordered_json& attributes) {
  if (!cls) throw EncodeError("", "unknown ME class");
  if (!attributes.is_null() && !attributes.is_object())
    throw EncodeError(cls->name(), "attributes must be a dictionary");
  const auto& attrs = cls->attributes();
  size_t last_sbc = 0;
  // Index 0 is the managed entity id, which travels as the instance in the message header, so the
  // loops start at 1.
  for (size_t i = 1; i < attrs.size(); ++i)
    if (attrs[i].set_by_create()) last_sbc = i;
  Bytes out;
  for (size_t i = 1; i < attrs.size(); ++i) {
    const EntityClassAttribute& a = attrs[i];
    if (!a.set_by_create()) continue;
    const ordered_json* value = nullptr;
    if (attributes.is_object()) {
      auto it = attributes.find(a.name());
      // An explicit null counts as left out and gets the default.
      if (it != attributes.end() && !it->is_null()) value = &*it;
    }
    if (value) {
      encode_value(out, a, *value);
    } else if (a.helper()) {
      // Zeros hold the place of an 8-byte structure so that a pointer after it still starts at
      // byte 8.
      if (i != last_sbc) out.insert(out.end(), a.request_size(), 0);
    } else {
      // A null value makes the field write its own default, such as FF FF for a pointer defaulting
      // to 65535.
      a.field().addfield(out, nullptr);
    }
  }
  if (out.size() > OMCI_BASELINE_CONTENTS_LEN)
    throw EncodeError(cls->name(), fmt::format("Create contents of {} bytes exceed the {} a message carries",
                                               out.size(), OMCI_BASELINE_CONTENTS_LEN));
  return out;
}

CreateContentsDecode decode_create_contents(ClassRef cls, ByteView contents) {
  CreateContentsDecode r;
  if (!cls) {
    r.status = DecodeStatus::UnknownClass;
    return r;
  }
  ByteReader in(contents);
  auto& values = r.values.get_ref<ordered_json::object_t&>();
  const auto& attrs = cls->attributes();
  for (size_t i = 1; i < attrs.size(); ++i) {
    const EntityClassAttribute& a = attrs[i];
    if (!a.set_by_create()) continue;
    const size_t width = a.request_size();
    // Contents encoded without their last structured attribute end before it, so they decode as
    // Truncated unless the message's zero fill is included.
    if (in.remaining() < width) {
      r.status = DecodeStatus::Truncated;
      break;
    }
    if (const OmciHelperClass* row = a.helper()) {
      auto decoded = row->decode_row(in.take(width));
      // A row that does not decode becomes an empty dictionary; its bytes are already taken, so
      // later attributes stay aligned.
      values.emplace_back(a.name(), decoded ? std::move(*decoded) : ordered_json::object());
      continue;
    }
    values.emplace_back(a.name(), a.field().getfield(in));
  }
  return r;
}

}  // namespace wuro::omci
