/*
 * Reads the fields of a JSON entry and uses them to match a frame's VLAN tags against a service's
 * patterns and to rewrite headers in either direction. The field readers turn a missing or wrongly
 * typed value into an empty or default one, so the steps built on them need no type checks of
 * their own. Matching walks the pattern lists in order and leaves the tag logic to check_tag_match
 * and translate_tags. The rewrites change the caller's layers in place and report no failure.
 */
#include "zendrik/umtio/relay_steps.h"

#include "zendrik/umtio/vlan_translation.h"

namespace zendrik::relay_steps {

namespace {
constexpr uint16_t kStepsNetworkChannel = 0x8000;
constexpr uint16_t kStepsTxChannelInfo = 0xFFFF;
}  // namespace

std::string text_field(const json& f, const std::string& key) {
  auto it = f.find(key);
  return it != f.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json list_field(const json& f, const std::string& key) {
  auto it = f.find(key);
  return it != f.end() && it->is_array() ? *it : json::array();
}

int64_t int_field(const json& f, const std::string& key, int64_t dflt) {
  auto it = f.find(key);
  return it != f.end() && it->is_number_integer() ? it->get<int64_t>() : dflt;
}

json tag_pairs(const std::vector<VlanTag>& tags) {
  json out = json::array();
  for (const VlanTag& t : tags) out.push_back(json::array({t.tpid, t.tci()}));
  return out;
}

// An item that is not a list of exactly two integers is skipped, so the result can be shorter than
// the input: [[33024, 100], ["x", 1]] gives one pair.
std::vector<std::pair<uint16_t, uint16_t>> pairs_of(const json& list) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  for (const auto& p : list)
    if (p.is_array() && p.size() == 2 && p[0].is_number_integer() && p[1].is_number_integer())
      out.emplace_back(p[0].get<uint16_t>(), p[1].get<uint16_t>());
  return out;
}

Who who_of(const json& f, const std::string& mac, const std::string& service_field) {
  return {text_field(f, "olt_mac_address"), text_field(f, "onu_id"), mac, text_field(f, service_field)};
}

std::optional<Translation> translate_upstream(const json& f, const std::string& prefix,
                                              const std::vector<VlanTag>& frame_tags) {
  const json pon_cfg = list_field(f, prefix + "pon_tag_config");
  const json nni_cfg = list_field(f, prefix + "nni_tag_config");
  const CosTreatment treatment = cos_treatment_from_text(text_field(f, prefix + "cos_treatment"));
  // Only the low three bits count, the width of a tag's priority: a configured 9 becomes 1.
  const uint8_t cos = static_cast<uint8_t>(int_field(f, prefix + "cos_value", 0) & 7);
  for (size_t i = 0; i < pon_cfg.size(); ++i) {
    // The two lists are paired by position. A PON pattern whose NNI partner is absent or not a
    // text is passed over, while later positions keep their index.
    if (!pon_cfg[i].is_string() || i >= nni_cfg.size() || !nni_cfg[i].is_string()) continue;
    const std::string pon = pon_cfg[i].get<std::string>();
    const std::string nni = nni_cfg[i].get<std::string>();
    auto matched = check_tag_match(frame_tags, pon);
    if (!matched) continue;
    auto out = translate_tags(*matched, pon, nni, treatment, cos);
    // A refused translation does not end the search; a later pair may still match and translate.
    if (!out) continue;
    return Translation{pon, nni, present_tags(*out)};
  }
  return std::nullopt;
}

namespace {
// List order decides when several patterns fit: with "s0.c0.cx" ahead of "s0.c0.c100", a single
// C-tag of VID 100 yields the former.
std::optional<std::string> first_matching(const json& patterns, const std::vector<VlanTag>& frame_tags) {
  for (const auto& p : patterns)
    if (p.is_string() && check_tag_match(frame_tags, p.get<std::string>())) return p.get<std::string>();
  return std::nullopt;
}
}  // namespace

std::optional<std::string> match_upstream(const json& f, const std::string& prefix,
                                          const std::vector<VlanTag>& frame_tags) {
  return first_matching(list_field(f, prefix + "pon_tag_config"), frame_tags);
}

std::optional<std::string> match_downstream(const json& f, const std::string& prefix,
                                            const std::vector<VlanTag>& frame_tags) {
  return first_matching(list_field(f, prefix + "nni_tag_config"), frame_tags);
}

void rewrite_downstream(const json& f, const std::string& prefix, const std::string& controller_id,
                        Ethernet& outer, Umt& umt, Ethernet& inner) {
  inner.update_tags(pairs_of(list_field(f, prefix + "pon_tag_list")));
  outer.dst_mac = text_field(f, "olt_mac_address");
  outer.src_mac = controller_id;
  outer.ether_type = kEtherTypeUmt;
  outer.tags.clear();
  umt.subtype = Umt::kSubtypeEncapChannel;
  umt.length = static_cast<uint16_t>(int_field(f, "ec_tlv_length", 6));
  umt.version = static_cast<uint16_t>(int_field(f, "ec_version", 1));
  // The cast keeps the low 16 bits, and an entry without this protocol's channel field gives
  // channel 0.
  umt.channel_id = static_cast<uint16_t>(int_field(f, prefix + "ec_chan_id", 0));
  umt.channel_info = static_cast<uint16_t>(int_field(f, "ec_tx_chan_info", kStepsTxChannelInfo));
}

void rewrite_upstream(const std::string& olt_mac, const std::string& controller_id, std::vector<VlanTag> tags,
                      Ethernet& outer, Umt& umt, Ethernet& inner) {
  outer.dst_mac = olt_mac;
  outer.src_mac = controller_id;
  // Unlike the downstream rewrite, this one leaves the outer type and tags and the UMT subtype,
  // length and version as the caller passed them in.
  umt.channel_id = kStepsNetworkChannel;
  umt.channel_info = kStepsTxChannelInfo;
  inner.tags = std::move(tags);
}

}  // namespace zendrik::relay_steps
