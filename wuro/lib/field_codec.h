#pragma once
// Declarative field codec: a PDU layout is an ordered list of typed fields,
// and one generic walker turns bytes into a table keyed by field name and back.
//
// Decoding reads received frames: it never throws and never reads past the
// input. A short input gives 0 for integer and bit fields (consuming the rest)
// and whatever bytes are there for text and MAC fields; an IPv4 or IPv6 field
// cut short decodes as "".
//
// Encoding reports a value that cannot go on the wire by throwing EncodeError:
// an integer out of its width, a non-integer into an integer field, text that
// is not Latin-1, an address that does not convert. Records and containers
// pass the error on.
//
// Wire text (one character per byte) is held in JSON strings as UTF-8 of the
// Latin-1 characters; a JSON binary value is also accepted when encoding.
// Integers decode as JSON unsigned, except OrvikS8Field, which decodes signed.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "wuro/lib/bytes.h"

namespace wuro {

// Any thread (an exception object).
class EncodeError : public std::runtime_error {
 public:
  EncodeError(std::string field, const std::string& why);
  const std::string& field() const noexcept { return field_; }

 private:
  std::string field_;
};

// Bounds-checked cursor over received bytes; every read is clamped to the end.
// Owner thread only; the viewed buffer must outlive it.
class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  size_t position() const noexcept { return pos_; }
  size_t remaining() const noexcept { return data_.size() - pos_; }
  bool at_end() const noexcept { return pos_ >= data_.size(); }
  ByteView rest() const noexcept { return data_.subspan(pos_); }
  // Up to n bytes from the position, not consumed.
  ByteView peek(size_t n) const noexcept { return data_.subspan(pos_, n < remaining() ? n : remaining()); }
  // Up to n bytes from the position, consumed.
  ByteView take(size_t n) noexcept {
    ByteView v = peek(n);
    pos_ += v.size();
    return v;
  }
  void skip(size_t n) noexcept { pos_ += n < remaining() ? n : remaining(); }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

// Base of the field descriptors. Immutable after construction; one descriptor
// may serve any number of concurrent decoders and encoders.
class OrvikField {
 public:
  virtual ~OrvikField() = default;

  const std::string& name() const noexcept { return name_; }
  // Bytes on the wire; 0 for variable-length text and for bit fields.
  size_t sz() const noexcept { return sz_; }
  // Width of a bit field; 0 for byte-aligned fields.
  unsigned num_bits() const noexcept { return bits_; }
  bool is_bit_field() const noexcept { return bits_ != 0; }
  // JSON null when the field has no default.
  const nlohmann::ordered_json& default_value() const noexcept { return default_; }

  // Reads the field at the reader's position and advances past it. Bit fields
  // also take and update the running bit offset (bits already used in the
  // byte at the position); byte-aligned fields expect it to be 0.
  nlohmann::ordered_json getfield(ByteReader& in) const;
  nlohmann::ordered_json getfield(ByteReader& in, unsigned& bit_offset) const;

  // Appends the encoding of value. A null pointer or a JSON null is a missing
  // value and takes the default. Throws EncodeError.
  void addfield(Bytes& out, const nlohmann::ordered_json* value) const;
  void addfield(Bytes& out, const nlohmann::ordered_json* value, unsigned& bit_offset) const;
  void addfield(Bytes& out, const nlohmann::ordered_json& value) const { addfield(out, &value); }
  void addfield(Bytes& out, const nlohmann::ordered_json& value, unsigned& bit_offset) const {
    addfield(out, &value, bit_offset);
  }

 protected:
  OrvikField(std::string name, nlohmann::ordered_json dflt, size_t sz, unsigned bits = 0);
  [[noreturn]] void fail(const std::string& why) const;

 private:
  virtual nlohmann::ordered_json decode_at(ByteReader& in, unsigned& bit_offset) const = 0;
  // value is never a null pointer: a missing value arrives as the default
  // (a JSON null when the field has none).
  virtual void encode_at(Bytes& out, const nlohmann::ordered_json* value, unsigned& bit_offset) const = 0;

  std::string name_;
  nlohmann::ordered_json default_;
  size_t sz_;
  unsigned bits_;
};

// Holds any field descriptor by value in a layout list, so layouts read as
// tables: {OrvikShortField("length", 6), OrvikBitField("flag", 0, 1), ...}.
// Immutable after construction.
class FieldRef {
 public:
  template <class F>
    requires std::derived_from<F, OrvikField>
  FieldRef(F field)  // implicit, for the list syntax above
      : field_(std::make_shared<const F>(std::move(field))) {}
  explicit FieldRef(std::shared_ptr<const OrvikField> field);

  const OrvikField& operator*() const noexcept { return *field_; }
  const OrvikField* operator->() const noexcept { return field_.get(); }

 private:
  // Shared: one immutable descriptor may sit in several layouts.
  std::shared_ptr<const OrvikField> field_;
};

using FieldList = std::vector<FieldRef>;

// Big-endian unsigned integer of 1, 2, 4 or 8 bytes, or signed of 1 byte.
// Immutable after construction.
class OrvikIntegerField : public OrvikField {
 protected:
  OrvikIntegerField(std::string name, nlohmann::ordered_json dflt, size_t width, bool is_signed);

 private:
  nlohmann::ordered_json decode_at(ByteReader& in, unsigned& bit_offset) const override;
  void encode_at(Bytes& out, const nlohmann::ordered_json* value, unsigned& bit_offset) const override;
  bool signed_;
};

// Immutable after construction.
class OrvikByteField : public OrvikIntegerField {
 public:
  explicit OrvikByteField(std::string name, nlohmann::ordered_json dflt = nullptr)
      : OrvikIntegerField(std::move(name), std::move(dflt), 1, false) {}
};

// Two's complement, -128..127. Immutable after construction.
class OrvikS8Field : public OrvikIntegerField {
 public:
  explicit OrvikS8Field(std::string name, nlohmann::ordered_json dflt = nullptr)
      : OrvikIntegerField(std::move(name), std::move(dflt), 1, true) {}
};

// Immutable after construction.
class OrvikShortField : public OrvikIntegerField {
 public:
  explicit OrvikShortField(std::string name, nlohmann::ordered_json dflt = nullptr)
      : OrvikIntegerField(std::move(name), std::move(dflt), 2, false) {}
};

// Immutable after construction.
class OrvikIntField : public OrvikIntegerField {
 public:
  explicit OrvikIntField(std::string name, nlohmann::ordered_json dflt = nullptr)
      : OrvikIntegerField(std::move(name), std::move(dflt), 4, false) {}
};

// Immutable after construction.
class OrvikLongField : public OrvikIntegerField {
 public:
  explicit OrvikLongField(std::string name, nlohmann::ordered_json dflt = nullptr)
      : OrvikIntegerField(std::move(name), std::move(dflt), 8, false) {}
};

// Exactly n bytes: decodes all n characters, NULs included (callers strip
// them); encodes the text cut to n and NUL-padded to n, so a long value never
// shifts the fields after it. Immutable after construction.
class OrvikStrFixedLenField : public OrvikField {
 public:
  OrvikStrFixedLenField(std::string name, nlohmann::ordered_json dflt, size_t n);

 private:
  nlohmann::ordered_json decode_at(ByteReader& in, unsigned& bit_offset) const override;
  void encode_at(Bytes& out, const nlohmann::ordered_json* value, unsigned& bit_offset) const override;
};

// Text up to the first NUL (left in place for the next field) or the end;
// encodes the text as is, with no terminator. Immutable after construction.
class OrvikStringField : public OrvikField {
 public:
  explicit OrvikStringField(std::string name, nlohmann::ordered_json dflt = nullptr);

 private:
  nlohmann::ordered_json decode_at(ByteReader& in, unsigned& bit_offset) const override;
  void encode_at(Bytes& out, const nlohmann::ordered_json* value, unsigned& bit_offset) const override;
};

// All remaining bytes as text; encodes the text as is. Immutable after construction.
class OrvikByteStringField : public OrvikField {
 public:
  explicit OrvikByteStringField(std::string name, nlohmann::ordered_json dflt = nullptr);

 private:
  nlohmann::ordered_json decode_at(ByteReader& in, unsigned& bit_offset) const override;
  void encode_at(Bytes& out, const nlohmann::ordered_json* value, unsigned& bit_offset) const override;
};

// Six bytes as lower-case colon text. Encoding removes the colons and
// left-pads with zero bytes, so "01:02:03" is 00 00 00 01 02 03.
// Immutable after construction.
class OrvikMACField : public OrvikField {
 public:
  explicit OrvikMACField(std::string name, nlohmann::ordered_json dflt = nullptr);

 private:
  nlohmann::ordered_json decode_at(ByteReader& in, unsigned& bit_offset) const override;
  void encode_at(Bytes& out, const nlohmann::ordered_json* value, unsigned& bit_offset) const override;
};

// Dotted IPv4 text in 4 bytes; an empty or absent default encodes 0.0.0.0.
// Immutable after construction.
class OrvikIPField : public OrvikField {
 public:
  explicit OrvikIPField(std::string name, nlohmann::ordered_json dflt = nullptr);

 private:
  nlohmann::ordered_json decode_at(ByteReader& in, unsigned& bit_offset) const override;
  void encode_at(Bytes& out, const nlohmann::ordered_json* value, unsigned& bit_offset) const override;
};

// Compressed IPv6 text in the first 16 of n bytes (n >= 16, NUL-padded);
// white space in a value is ignored; an empty or absent default encodes n
// zero bytes. Immutable after construction.
class OrvikIPv6Field : public OrvikField {
 public:
  OrvikIPv6Field(std::string name, nlohmann::ordered_json dflt = nullptr, size_t n = 16);

 private:
  nlohmann::ordered_json decode_at(ByteReader& in, unsigned& bit_offset) const override;
  void encode_at(Bytes& out, const nlohmann::ordered_json* value, unsigned& bit_offset) const override;
};

// num_bits (1..32) bits packed most significant bit first with its neighbours.
// Encoding accepts an integer or decimal text that fits the width; anything
// else throws EncodeError rather than being masked. Default 0.
// Immutable after construction.
class OrvikBitField : public OrvikField {
 public:
  OrvikBitField(std::string name, nlohmann::ordered_json dflt, unsigned num_bits);

 private:
  nlohmann::ordered_json decode_at(ByteReader& in, unsigned& bit_offset) const override;
  void encode_at(Bytes& out, const nlohmann::ordered_json* value, unsigned& bit_offset) const override;
};

// A group of byte-aligned fields that acts as one field whose value is a table
// keyed by member name. A missing value encodes every member's default; a value
// that is not a table throws EncodeError. Immutable after construction.
class OrvikFixedContainer : public OrvikField {
 public:
  // Throws std::invalid_argument when a member is a bit field.
  OrvikFixedContainer(std::string name, FieldList fields);
  const FieldList& fields() const noexcept { return fields_; }

 private:
  nlohmann::ordered_json decode_at(ByteReader& in, unsigned& bit_offset) const override;
  void encode_at(Bytes& out, const nlohmann::ordered_json* value, unsigned& bit_offset) const override;
  FieldList fields_;
};

// Base of fixed PDU layouts: a display name and the ordered field list, bit
// fields allowed. Subclasses only pass their layout to the constructor.
// Immutable after construction; share one instance across threads.
class OrvikHelperClass {
 public:
  // Throws std::invalid_argument for a layout the walker cannot carry: a bit
  // run that does not end on a byte boundary before a byte-aligned field or at
  // the end, or a bit field that would need a word wider than 32 bits.
  OrvikHelperClass(std::string name, FieldList fields_desc);
  virtual ~OrvikHelperClass() = default;

  const std::string& name() const noexcept { return name_; }
  const FieldList& fields_desc() const noexcept { return fields_desc_; }
  // Byte sizes of the byte-aligned fields plus the bit widths in whole bytes;
  // variable-length text fields count 0.
  size_t length() const noexcept { return length_; }

  // Table of field name to value in layout order. Never throws on bad input.
  nlohmann::ordered_json decode(ByteView data) const;
  // The same from the reader's position; the reader ends after the record.
  nlohmann::ordered_json decode(ByteReader& in) const;

  // Absent keys take the field defaults; a non-table argument gives empty
  // bytes. Throws EncodeError.
  Bytes encode(const nlohmann::ordered_json& table) const;
  void encode_into(Bytes& out, const nlohmann::ordered_json& table) const;

 private:
  std::string name_;
  FieldList fields_desc_;
  size_t length_ = 0;
  bool unique_names_ = true;
};

// The 8-byte header after subtype 236 ("Encap Header"): length 6, version 1,
// chan_id (the LLID, or 32766 for the OLT itself) 1, chan_info 0xFFFF.
// Immutable after construction.
class EncapChannelHdr : public OrvikHelperClass {
 public:
  EncapChannelHdr();
  static const EncapChannelHdr& instance();
};

// Missing keys take their defaults. Throws EncodeError.
Bytes build_encap_header(const nlohmann::ordered_json& table);
nlohmann::ordered_json get_encap_header(ByteView data);

}  // namespace wuro
