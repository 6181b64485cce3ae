#pragma once
// Multicast registration records of DPoE OAM 1.0: the request that names a
// multicast LLID and the unicast LLID that is to receive it (after opcode
// 6), and the ONU's answer with its status (after opcode 7).

#include <nlohmann/json.hpp>

#include "wuro/lib/bytes.h"
#include "wuro/lib/dpoe/dpoe_defs.h"
#include "wuro/lib/field_codec.h"

namespace wuro::dpoe {

extern const CodeToName DpoeMcastActionFlagsEnum;
extern const NameToCode DpoeMcastActionFlags;
extern const CodeToName DpoeMcastStatusFlagsEnum;
extern const NameToCode DpoeMcastStatusFlags;

namespace mcast {
inline constexpr std::uint8_t DEREGISTER = 2;
inline constexpr std::uint8_t REGISTER = 3;
inline constexpr std::uint8_t FAILURE = 0;
inline constexpr std::uint8_t SUCCESS = 1;
}  // namespace mcast

// action_flags u8, mcast_llid u16, ucast_llid u16.
// Immutable after construction; share the instance across threads.
class MulticastRegister : public OrvikHelperClass {
 public:
  MulticastRegister();
  static const MulticastRegister& instance();
};

// status_flags u8, mcast_llid u16, ucast_llid u16.
// Immutable after construction; share the instance across threads.
class MulticastResponse : public OrvikHelperClass {
 public:
  MulticastResponse();
  static const MulticastResponse& instance();
};

// The encoded record; empty, after an ERROR, for a null class or a value
// that does not fit its field. Missing keys are 0.
Bytes build_mcast_req(const OrvikHelperClass* record_class, const nlohmann::ordered_json& values);
// The decoded table (0 for fields cut off); an empty table, after an
// ERROR, for a null class.
nlohmann::ordered_json build_mcast_rsp(const OrvikHelperClass* record_class, ByteView bytes);

}  // namespace wuro::dpoe
