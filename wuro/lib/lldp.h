#pragma once
// Decoding of the LLDP TLVs (IEEE 802.1AB) an OLT reports from the switch on
// its network port. Decoding only; nothing is sent.
//
// The rows come from outside: decoders never throw and never read past the
// value bytes, whatever the length claims. Raw bytes decode to JSON binary
// values; texts to JSON strings.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wuro/lib/bytes.h"
#include "wuro/lib/frames.h"

namespace wuro {

namespace lldp_type {
inline constexpr uint8_t END = 0;
inline constexpr uint8_t CHASSIS_ID = 1;
inline constexpr uint8_t PORT_ID = 2;
inline constexpr uint8_t TTL = 3;
inline constexpr uint8_t PORT_DESCRIPTION = 4;
inline constexpr uint8_t SYSTEM_NAME = 5;
inline constexpr uint8_t SYSTEM_DESCRIPTION = 6;
inline constexpr uint8_t SYSTEM_CAPABILITIES = 7;
inline constexpr uint8_t MANAGEMENT_ADDRESS = 8;
inline constexpr uint8_t ORG_SPECIFIC = 127;
}  // namespace lldp_type

using LldpTypeTable = NamedCodes<uint8_t, 10>;
inline constexpr LldpTypeTable LldpType{{{
    {"End of LLDPDU", lldp_type::END},
    {"Chassis ID", lldp_type::CHASSIS_ID},
    {"Port ID", lldp_type::PORT_ID},
    {"Time To Live", lldp_type::TTL},
    {"Port Description", lldp_type::PORT_DESCRIPTION},
    {"System Name", lldp_type::SYSTEM_NAME},
    {"System Description", lldp_type::SYSTEM_DESCRIPTION},
    {"System Capabilities", lldp_type::SYSTEM_CAPABILITIES},
    {"Management Address", lldp_type::MANAGEMENT_ADDRESS},
    {"Organization Specific TLV", lldp_type::ORG_SPECIFIC},
}}};
inline constexpr ReverseCodes<LldpTypeTable> LldpTypeEnum{LldpType};

using LldpSubtypeTable8 = NamedCodes<uint8_t, 8>;
inline constexpr LldpSubtypeTable8 LldpChassisIdSubtype{{{
    {"Reserved", 0},
    {"Chassis Component", 1},
    {"Interface Alias", 2},
    {"Port Component", 3},
    {"MAC Address", 4},
    {"Network Address", 5},
    {"Interface Name", 6},
    {"Locally Assigned", 7},
}}};
inline constexpr ReverseCodes<LldpSubtypeTable8> LldpChassisIdSubtypeEnum{LldpChassisIdSubtype};

inline constexpr LldpSubtypeTable8 LldpPortIdSubtype{{{
    {"Reserved", 0},
    {"Interface Alias", 1},
    {"Port Component", 2},
    {"MAC Address", 3},
    {"Network Address", 4},
    {"Interface Name", 5},
    {"Agent Circuit ID", 6},
    {"Locally Assigned", 7},
}}};
inline constexpr ReverseCodes<LldpSubtypeTable8> LldpPortIdSubtypeEnum{LldpPortIdSubtype};

using LldpAddressFamilyTable = NamedCodes<uint8_t, 31>;
extern const LldpAddressFamilyTable LldpIanaAddressFamilyNumber;
extern const ReverseCodes<LldpAddressFamilyTable> LldpIanaAddressFamilyNumberEnum;

using LldpInterfaceSubtypeTable = NamedCodes<uint8_t, 3>;
inline constexpr LldpInterfaceSubtypeTable LldpInterfaceNumberSubtype{{{
    {"Unknown", 1},
    {"IfIndex", 2},
    {"System Port Number", 3},
}}};
inline constexpr ReverseCodes<LldpInterfaceSubtypeTable> LldpInterfaceNumberSubtypeEnum{LldpInterfaceNumberSubtype};

using Lldp8021SubtypeTable = NamedCodes<uint8_t, 21>;
extern const Lldp8021SubtypeTable Lldp8021OrgSpecificSubtype;
extern const ReverseCodes<Lldp8021SubtypeTable> Lldp8021OrgSpecificSubtypeEnum;
using Lldp8023SubtypeTable = NamedCodes<uint8_t, 9>;
extern const Lldp8023SubtypeTable Lldp8023OrgSpecificSubtype;
extern const ReverseCodes<Lldp8023SubtypeTable> Lldp8023OrgSpecificSubtypeEnum;

inline constexpr std::string_view IEEE_8021_OUI = "0x0080c2";
inline constexpr std::string_view IEEE_8023_OUI = "0x00120f";

// How often a type may occur in one LLDPDU: unset for unlisted types.
inline constexpr size_t kLldpUnlimited = std::numeric_limits<size_t>::max();

// One TLV: type, value length and value bytes; the per-type classes below
// decode value(). The length is as reported; decoders read only the bytes
// that are there. Immutable after construction.
class LldpTlvBase {
 public:
  LldpTlvBase(unsigned type, size_t len, Bytes raw);
  virtual ~LldpTlvBase() = default;

  unsigned type() const { return type_; }
  size_t len() const { return len_; }
  const Bytes& raw() const { return raw_; }
  // The type's name, "" for types not in LldpType.
  std::string name() const;
  std::optional<size_t> max_instances() const;
  // The raw bytes as a JSON binary value.
  virtual nlohmann::ordered_json value() const;

 protected:
  // The value bytes the length covers that are really present.
  ByteView data() const;

 private:
  unsigned type_;
  size_t len_;
  Bytes raw_;
};

// Per-type decoders. Immutable after construction.
class LldpTlvChassisID : public LldpTlvBase {
 public:
  using LldpTlvBase::LldpTlvBase;
  nlohmann::ordered_json value() const override;
};
class LldpTlvPortID : public LldpTlvBase {
 public:
  using LldpTlvBase::LldpTlvBase;
  nlohmann::ordered_json value() const override;
};
class LldpTlvTtl : public LldpTlvBase {
 public:
  using LldpTlvBase::LldpTlvBase;
  nlohmann::ordered_json value() const override;
};
// Port Description, System Name and System Description: UTF-8 text cut
// before the first invalid byte.
class LldpTlvText : public LldpTlvBase {
 public:
  using LldpTlvBase::LldpTlvBase;
  nlohmann::ordered_json value() const override;
};
class LldpTlvPortDescription : public LldpTlvText {
 public:
  using LldpTlvText::LldpTlvText;
};
class LldpTlvSystemName : public LldpTlvText {
 public:
  using LldpTlvText::LldpTlvText;
};
class LldpTlvSystemDescription : public LldpTlvText {
 public:
  using LldpTlvText::LldpTlvText;
};
class LldpTlvSystemCapabilities : public LldpTlvBase {
 public:
  using LldpTlvBase::LldpTlvBase;
  nlohmann::ordered_json value() const override;
};
class LldpTlvManagementAddress : public LldpTlvBase {
 public:
  using LldpTlvBase::LldpTlvBase;
  nlohmann::ordered_json value() const override;
};
class LldpTlvOrgSpecific : public LldpTlvBase {
 public:
  using LldpTlvBase::LldpTlvBase;
  nlohmann::ordered_json value() const override;
};

// A TLV of any type, decoded by the class of its type. Immutable after
// construction.
class LldpTlv {
 public:
  LldpTlv(unsigned t, size_t l, Bytes v);

  unsigned type() const { return impl_->type(); }
  size_t len() const { return impl_->len(); }
  const Bytes& raw() const { return impl_->raw(); }
  std::string name() const { return impl_->name(); }
  std::optional<size_t> max_instances() const { return impl_->max_instances(); }
  // Decoded on each read.
  nlohmann::ordered_json value() const { return impl_->value(); }
  // "type = <name> (<type>), len = <len>, val = <lower-case hex>".
  std::string to_string() const;

 private:
  std::unique_ptr<const LldpTlvBase> impl_;
};

// The longest prefix of bytes that is well-formed UTF-8.
std::string_view utf8_valid_prefix(ByteView bytes);

}  // namespace wuro
