#pragma once
// Per-attribute value codecs for record- and table-valued PAXU attributes,
// and the codec tables that gather them by "<branch> <attribute>" key.
//
// Decoders read outside frames: they never throw and never read past their
// input. Encoders throw PaxuCodecError for caller errors only; their
// messages name the attribute and field, never a value.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "wuro/lib/bytes.h"
#include "wuro/lib/paxu/paxu_ec.h"

namespace wuro::paxu {

enum class CodecShape { Record, Table };

// PresentFields leaves out a field that is absent or null; AllFields sends
// every field, null as the empty EC, and refuses a record that lacks one.
enum class EncoderForm { PresentFields, AllFields };

// One field of a codec, in wire order. Immutable after construction.
struct CodecField {
  std::string name;
  EcType type;
  bool operator==(const CodecField&) const = default;
};

// The codec shape a format string implies: a record of simple fields, or a
// table of such records; nullopt for simple, list and nested forms.
// Immutable after construction.
struct CodecLayout {
  CodecShape shape;
  std::vector<CodecField> fields;
  bool operator==(const CodecLayout&) const = default;
};
std::optional<CodecLayout> codec_layout_of_format(std::string_view format);

// A decode function. Its descriptor tree is built once, at construction.
// Immutable after construction; any thread.
class PaxuDecoder {
 public:
  // `secret` masks the values in verbose printing.
  PaxuDecoder(std::string function_name, std::string attr_name, CodecShape shape, std::vector<CodecField> fields,
              bool secret = false);

  // `value` is the joined VC value preceded by its length (u16 big-endian).
  // No answer for an empty input; empty when the container held no element
  // or the table no row; otherwise the record, or the list of row records
  // (a row that held no element is null).
  common::ReadResult operator()(ByteView value, bool verbose = false) const;

  const std::string& name() const { return name_; }
  const std::string& attr_name() const { return attr_name_; }
  CodecShape shape() const { return shape_; }
  const std::vector<CodecField>& fields() const { return fields_; }
  bool secret() const { return secret_; }

 private:
  nlohmann::ordered_json decode_value(ByteView data) const;
  nlohmann::ordered_json decode_row(ByteView data) const;

  std::string name_;
  std::string attr_name_;
  CodecShape shape_;
  std::vector<CodecField> fields_;
  bool secret_;
  EcDescriptor descriptor_;
  bool fast_;  // scalar fields with distinct names: walked directly
};

// An encode function: one record (one row of a table attribute) to one
// sequence-container EC. Immutable after construction; any thread.
class PaxuEncoder {
 public:
  PaxuEncoder(std::string function_name, std::string attr_name, std::vector<CodecField> fields, EncoderForm form,
              bool secret = false);

  // The EC: its length byte and the field ECs, or its chain of continuation
  // pieces when the fields take more than 128 bytes. Throws PaxuCodecError
  // for a record that is not an object, that has no present field, or (all
  // fields) that lacks one, and for field values of the wrong kind.
  Bytes operator()(const nlohmann::ordered_json& record, bool verbose = false) const;
  // The field ECs without the container's length byte: the value of a VC
  // that stands for the container.
  Bytes encode_contents(const nlohmann::ordered_json& record) const;

  const std::string& name() const { return name_; }
  const std::string& attr_name() const { return attr_name_; }
  const std::vector<CodecField>& fields() const { return fields_; }
  EncoderForm form() const { return form_; }

 private:
  // Appends the field ECs to `out`.
  void encode_fields_into(const nlohmann::ordered_json& record, Bytes& out) const;

  std::string name_;
  std::string attr_name_;
  std::vector<CodecField> fields_;
  EncoderForm form_;
  bool secret_;
};

// One entry of a codec table. Immutable after construction.
struct PaxuCodecEntry {
  // Shared: one function serves several entries and several release tables.
  std::shared_ptr<const PaxuDecoder> decode;
  // Null when the attribute is only read. Shared as `decode` is.
  std::shared_ptr<const PaxuEncoder> encode;
};

// A codec table. Immutable after construction; any thread.
class PaxuCodecTable {
 public:
  PaxuCodecTable(std::string name, std::vector<std::pair<std::string, PaxuCodecEntry>> entries);

  const std::string& name() const { return name_; }
  // Null when the table has no entry for the key.
  const PaxuCodecEntry* find(std::string_view key) const;
  // The key "<branch> <attribute>".
  const PaxuCodecEntry* find(std::string_view branch, std::string_view attr) const;
  std::size_t size() const { return entries_.size(); }
  // In the order the table was filled.
  const std::vector<std::pair<std::string, PaxuCodecEntry>>& entries() const { return entries_; }

 private:
  std::string name_;
  std::vector<std::pair<std::string, PaxuCodecEntry>> entries_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// The VCs that carry one attribute value: the VD (branch, leaf) and the
// value when it fits one VC (a length byte, 0 standing for 128), else
// 128-byte continuation VCs (leaf bit 15 set, a countdown for length byte)
// and a final VC. An empty value is the empty-list VC. A structured value
// travels as its container's contents (PaxuEncoder::encode_contents), so a
// record longer than 128 bytes never puts an EC continuation byte where the
// VC length belongs.
Bytes build_paxu_value_vcs(std::uint8_t branch, std::uint16_t leaf, ByteView value);

// The current codec set: OLTs on R4.1.0 or later, and OLTs whose release is
// not known yet. Built once, on first use.
const PaxuCodecTable& paxu_decode_encode_dict();

}  // namespace wuro::paxu
