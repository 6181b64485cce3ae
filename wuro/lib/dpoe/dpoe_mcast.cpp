#include "wuro/lib/dpoe/dpoe_mcast.h"

#include "wuro/lib/wuro_log.h"

namespace wuro::dpoe {
namespace {

constexpr CodeName kActionFlags[] = {{mcast::DEREGISTER, "Deregister"}, {mcast::REGISTER, "Register"}};
constexpr CodeName kStatusFlags[] = {{mcast::FAILURE, "Failure"}, {mcast::SUCCESS, "Success"}};

}  // namespace

const CodeToName DpoeMcastActionFlagsEnum{kActionFlags};
const NameToCode DpoeMcastActionFlags{kActionFlags};
const CodeToName DpoeMcastStatusFlagsEnum{kStatusFlags};
const NameToCode DpoeMcastStatusFlags{kStatusFlags};

MulticastRegister::MulticastRegister()
    : OrvikHelperClass("MulticastRegister", {OrvikByteField("action_flags", 0), OrvikShortField("mcast_llid", 0),
                                             OrvikShortField("ucast_llid", 0)}) {}

const MulticastRegister& MulticastRegister::instance() {
  static const MulticastRegister r;
  return r;
}

MulticastResponse::MulticastResponse()
    : OrvikHelperClass("MulticastResponse", {OrvikByteField("status_flags", 0), OrvikShortField("mcast_llid", 0),
                                             OrvikShortField("ucast_llid", 0)}) {}

const MulticastResponse& MulticastResponse::instance() {
  static const MulticastResponse r;
  return r;
}

Bytes build_mcast_req(const OrvikHelperClass* record_class, const nlohmann::ordered_json& values) {
  if (!record_class) {
    ERROR("Multicast object class is not a helper class");
    return {};
  }
  try {
    return record_class->encode(values.is_null() ? nlohmann::ordered_json::object() : values);
  } catch (const EncodeError& e) {
    ERROR("Unable to encode {} field {}: {}", record_class->name(), e.field(), e.what());
    return {};
  }
}

nlohmann::ordered_json build_mcast_rsp(const OrvikHelperClass* record_class, ByteView bytes) {
  if (!record_class) {
    ERROR("Multicast object class is not a helper class");
    return nlohmann::ordered_json::object();
  }
  return record_class->decode(bytes);
}

}  // namespace wuro::dpoe
