// Autonomous OMCI messages of a GPON ONU (alarms, test results) turned into
// entries of its event table.

#include <fmt/format.h>

#include "wuro/lib/omci/omci_common.h"
#include "wuro/lib/omci/omci_entity.h"
#include "wuro/lib/omci/omci_messages.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/gpon/gpon_onu.h"
#include "wuro/wuro3/olt.h"

namespace wuro {

using json = nlohmann::ordered_json;
namespace om = wuro::omci;

namespace {

// Offsets in a message as the event store hands it: from the vendor id on.
constexpr std::size_t kTransId = 8, kMsgType = 10, kDeviceId = 11, kClass = 12, kInstance = 14;
constexpr std::size_t kBaselineContents = 16, kExtendedContents = 18;
constexpr std::size_t kMinMessage = 18;
constexpr std::size_t kAlarmMaskBytes = 8;
// The alarm sequence number: the last content byte of a baseline message,
// the byte after the 28-byte bitmap of an extended one.
constexpr std::size_t kBaselineAlarmSeq = 47, kExtendedAlarmSeq = 46;
// An ANI-G result: measurement triples (type, 16-bit value) at content
// offsets 0, 3, ... 15.
constexpr std::size_t kAniGTriples = 6, kTripleLen = 3;
constexpr std::uint8_t kAlarmMsg = 16, kTestResultMsg = 27;
constexpr std::uint8_t kExtendedDeviceId = 0x0B;
constexpr int kClassOnuG = 256, kClassCircuitPack = 6, kClassAniG = 263;

std::uint16_t event_be16(ByteView m, std::size_t at) { return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]); }

const char* measurement_name(std::uint8_t type) {
  switch (type) {
    case 1: return "power_feed_voltage";
    case 3: return "received_optical_power";
    case 5: return "mean_optical_launch_power";
    case 9: return "laser_bias_current";
    case 12: return "temperature";
    default: return nullptr;
  }
}

}  // namespace

void GponOnu::processEvents() {
  auto olt = getOlt();
  auto service = olt ? olt->getOnuEventService() : nullptr;
  if (!service) {
    ERROR("{} Failed to get event service for OMCI Events", full_log_ctxt);
    return;
  }
  // The transport's sniffer is the shared one or the OLT's own; either
  // files the ONU's autonomous messages by its serial.
  auto* engine = _getOmciCommon();
  if (!engine) return;
  om::OmciSniffer* sniffer = olt_omci_transport ? olt_omci_transport->sniffer() : nullptr;
  std::vector<Bytes> msgs = sniffer ? sniffer->get_omci_events(engine->osn(), engine->olt_addr())
                                    : service->get_omci_events(engine->osn(), engine->olt_addr());
  for (const auto& m : msgs) processEvent(m);
}

OmciEventDecode decodeOmciEvent(ByteView m) {
  OmciEventDecode out;
  if (m.size() < kMinMessage) {
    out.malformed = true;
    return out;
  }
  const std::uint16_t tid = event_be16(m, kTransId);
  const std::uint8_t type = m[kMsgType];
  const bool extended = m[kDeviceId] == kExtendedDeviceId;
  const int cls = event_be16(m, kClass);
  const int inst = event_be16(m, kInstance);
  const std::size_t contents = extended ? kExtendedContents : kBaselineContents;
  const std::string name = om::getClassNameFromClassType(cls);
  const std::string class_text = fmt::format(" ({} {})", name, inst);

  if (type == kAlarmMsg) {
    // Every field is read only once the message holds it whole.
    const std::size_t seq_at = extended ? kExtendedAlarmSeq : kBaselineAlarmSeq;
    if (m.size() <= seq_at) {
      out.malformed = true;
      return out;
    }
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < kAlarmMaskBytes; ++i) mask = mask << 8 | m[contents + i];
    json detail{{"sequence", m[seq_at]},
                {"object_type_str", name},
                {"object_type", cls},
                {"object_instance", inst},
                {"alarm_bit_map", mask}};
    const auto bits = om::bitpos_from_alarm_mask(mask);
    if (bits.empty()) {
      json d = detail;
      d["raised"] = false;
      out.entries.push_back({type, "Alarms" + class_text + " Cleared", std::move(d)});
      return out;
    }
    const auto& names = om::getAlarmTypesFromClassType(cls);
    for (int bit : bits) {
      auto it = names.find(bit);
      json d = detail;
      d["alarm"] = bit;
      d["alarm_type"] = it != names.end() ? json(it->second) : json(nullptr);
      d["raised"] = true;
      const std::string what = it != names.end() ? it->second : fmt::format("Unknown Alarm Number: {}", bit);
      out.entries.push_back({type, what + class_text + " Raised", std::move(d)});
    }
    return out;
  }
  if (type != kTestResultMsg) return out;  // attribute value changes and the rest leave no event

  json detail{{"transaction_id", tid}, {"object_type_str", name}, {"object_type", cls}, {"object_instance", inst}};
  if (cls == kClassOnuG || cls == kClassCircuitPack) {
    if (m.size() < contents + 2) {
      out.malformed = true;
      return out;
    }
    detail["result"] = m[contents + 1];
    out.entries.push_back({type, name + " self test result:" + class_text, std::move(detail)});
  } else if (cls == kClassAniG) {
    if (m.size() < contents + kAniGTriples * kTripleLen) {
      out.malformed = true;
      return out;
    }
    for (std::size_t i = 0; i < kAniGTriples; ++i) {
      const std::size_t at = contents + i * kTripleLen;
      if (const char* field = measurement_name(m[at])) detail[field] = event_be16(m, at + 1);
    }
    out.entries.push_back({type, "ANI-G optical line supervision test result:" + class_text, std::move(detail)});
  } else {
    out.unsupported_test_class = cls;
  }
  return out;
}

void GponOnu::processEvent(ByteView m) {
  OmciEventDecode d = decodeOmciEvent(m);
  if (d.malformed) ERROR("{} Malformed OMCI message received", full_log_ctxt);
  if (d.unsupported_test_class)
    WARNING("{} Received Test Results for Unsupported ME Class: {}", full_log_ctxt, *d.unsupported_test_class);
  for (auto& e : d.entries) appendEvent(e.type, std::move(e.text), std::move(e.detail));
}

}  // namespace wuro
