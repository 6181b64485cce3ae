// VLAN match lists, tag operations and the inlet records built from them.
#include <fmt/format.h>

#include "wuro/lib/paxu/paxu_ec.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::paxu {
namespace {

using json = nlohmann::ordered_json;

std::string list_text(const std::vector<std::int64_t>& v) { return json(v).dump(); }

// Puts the TPID above the 16-bit tag value: 0x88A8 and 100 give 0x88A80064. The mask keeps PCP
// bits in the value and stops it from spilling into the TPID.
std::uint32_t tag(std::uint32_t tpid, std::int64_t vid) {
  return (tpid << 16) | static_cast<std::uint32_t>(vid & 0xFFFF);
}

// One set or push list; `what` is "SET" or "PUSH".
bool tag_list_op_valid(const std::vector<std::int64_t>& list, const char* what, bool allowPCP) {
  // An empty list means no such operation, which is valid. The size check below has to come before
  // the indexing at the end.
  if (list.empty()) return true;
  const std::string text = list_text(list);
  if (list.size() != 3) {
    ERROR("Illegal tag operations : {} - Invalid {} tag specification", text, what);
    return false;
  }
  for (std::int64_t e : list) {
    if (allowPCP) {
      // Tests the 16-bit range and the low 12 bits separately: 0xEFFF fits in 16 bits, but its VID
      // is 4095.
      if (e < 0 || e > 0xFFFF || (e & 0x0FFF) > MAX_VLAN_ID) {
        ERROR("Illegal tag operations : {} - valid VLAN ID range is ({} - {})", text, MIN_VLAN_ID, MAX_VLAN_ID);
        return false;
      }
      // The upper three bits of the nibble are the PCP and the lowest one is DEI. 0xE064 gives 14
      // and passes; 0xF064 gives 15, which is odd, and fails.
      const std::int64_t nibble = e >> 12;
      if (nibble > MAX_PCP || (nibble & 1) != 0) {
        ERROR("Illegal tag operations : {} - PCP bits may be specified with the VID, but DEI must be 0", text);
        return false;
      }
    } else if (e < MIN_VLAN_ID || e > MAX_VLAN_ID) {
      ERROR("Illegal tag operations : {} - valid VLAN ID range is ({} - {}) when PCP bits are not allowed", text,
            MIN_VLAN_ID, MAX_VLAN_ID);
      return false;
    }
  }
  // True when the first two slots are both zero or both set. Exactly one of them must name a tag,
  // and the third has to stay 0: [100, 200, 0] and [0, 0, 0] are refused.
  if ((list[0] != 0) == (list[1] != 0) || list[2] != 0) {
    ERROR("Illegal tag operations : {} - Invalid {} tag specification", text, what);
    return false;
  }
  return true;
}

// Relies on tag_list_op_valid having passed: a list that is not empty then has one tag, in slot 0
// for an S-tag or slot 1 for a C-tag.
json op_tags(const std::vector<std::int64_t>& list) {
  json out = json::array();
  if (list.empty()) return out;
  if (list[0] != 0) out.push_back(tag(STAG_TPID, list[0]));
  else out.push_back(tag(CTAG_TPID, list[1]));
  return out;
}

}  // namespace

bool isTagListValid(std::string_view name, const json& list) {
  const std::string text = list.dump();
  // Also catches null. The later checks index three elements and depend on this.
  if (!list.is_array() || list.size() < 3) {
    ERROR("Illegal {} value : {} - Invalid VLAN tag specification", name, text);
    return false;
  }
  if (list.size() > 3) {
    ERROR("Illegal {} value : {} - A maximum of three VLAN tags are supported", name, text);
    return false;
  }
  std::int64_t v[3];
  for (int i = 0; i < 3; ++i) {
    const json& e = list[static_cast<std::size_t>(i)];
    // Has to come before the conversion below, which throws for a string.
    if (!e.is_number_integer()) {
      ERROR("Illegal {} value : {} - VLAN IDs must be numeric", name, text);
      return false;
    }
    v[i] = e.get<std::int64_t>();
    // ANY_TAG lies outside the VLAN range and is let through by itself.
    if (!(v[i] >= MIN_VLAN_ID && v[i] <= MAX_VLAN_ID) && v[i] != ANY_TAG) {
      ERROR("Illegal {} value : {} - valid VLAN ID range is ({} - {})", name, text, MIN_VLAN_ID, MAX_VLAN_ID);
      return false;
    }
  }
  bool ok = true;
  // What follows an open or missing tag must be of the same kind: [100, 0, 7] asks for a third tag
  // behind a missing second one and is refused. After a definite inner VID, the third may be 0, a
  // VID or ANY_TAG.
  if (v[0] == ANY_TAG) ok = v[1] == ANY_TAG && v[2] == ANY_TAG;
  else if (v[1] == NO_TAG) ok = v[2] == NO_TAG;
  else if (v[1] == ANY_TAG) ok = v[2] == ANY_TAG;
  if (!ok) ERROR("Illegal {} value : {} - Invalid VLAN tag specification", name, text);
  return ok;
}

bool isTagOpsValid(const PaxuTagOps& ops, bool allowPCP) {
  if (ops.pop > 3 || ops.pop < 0) {
    ERROR("Illegal tag operations : Can't pop more than three VLAN tags");
    return false;
  }
  // The set list is checked first, and a refusal there skips the push list, so one refusal is
  // logged at a time.
  return tag_list_op_valid(ops.set, "SET", allowPCP) && tag_list_op_valid(ops.push, "PUSH", allowPCP);
}

std::optional<json> buildInlet(const json& source, const json& match, const std::optional<PaxuTagOps>& ops,
                               bool allowPCP) {
  const PaxuTagOps o = ops.value_or(PaxuTagOps{});
  // Must precede the reads below, which assume three integers in an allowed combination.
  if (!isTagListValid("tagMatch", match) || !isTagOpsValid(o, allowPCP)) return std::nullopt;
  const std::int64_t outer = match[0].get<std::int64_t>();
  const std::int64_t inner = match[1].get<std::int64_t>();
  const std::int64_t third = match[2].get<std::int64_t>();
  json tm = json::array();
  // The list ends in 0 where the frame must carry no further tag; a list
  // that stops early leaves the remaining tags open.
  if (outer == ANY_TAG) {
  } else if (outer == NO_TAG && inner == ANY_TAG) {
    // One 0 alone: the frame carries no tag.
    tm.push_back(0u);
  } else {
    if (outer == NO_TAG) {
      // Together with the two zeros pushed below, [0, 0, 0] gives three entries. With an inner VID
      // and no outer tag, nothing is pushed here and the list starts with the C-tag.
      if (inner == NO_TAG) tm.push_back(0u);
    } else {
      tm.push_back(tag(STAG_TPID, outer));
    }
    if (inner == NO_TAG) {
      // No inner tag means no third one either, so both places are closed: [100, 0, 0] gives the
      // S-tag and two zeros.
      tm.push_back(0u);
      tm.push_back(0u);
    } else if (inner != ANY_TAG) {
      tm.push_back(tag(CTAG_TPID, inner));
      // For a third value of ANY_TAG nothing is added, which leaves the list open: [100, 10,
      // 0xFFFF] ends after the C-tag.
      if (third == NO_TAG) tm.push_back(0u);
      else if (third != ANY_TAG) tm.push_back(tag(CTAG_TPID, third));
    }
  }
  return json{{"source", source},
              {"tag_match", tm},
              {"tag_op_pop", o.pop},
              {"tag_op_set", op_tags(o.set)},
              {"tag_op_push", op_tags(o.push)}};
}

std::optional<std::uint64_t> onu_serial_to_u64(std::string_view s) {
  // Octet strings arrive as one character per byte, so bytes above 0x7F
  // take two UTF-8 bytes in the text.
  auto b = text_to_octets(s);
  // No value for text that does not convert to octets or has a length other than eight; eight
  // bytes exactly fill the 64-bit result.
  if (!b || b->size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  // The first byte ends up highest: "ABCD" followed by 12 34 56 78 gives 0x4142434412345678.
  for (std::uint8_t c : *b) v = (v << 8) | c;
  return v;
}

}  // namespace wuro::paxu
