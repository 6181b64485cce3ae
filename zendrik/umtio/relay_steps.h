#pragma once
// Steps the relays share: reading an entry's fields, the
// upstream match-and-translate over a service's tag patterns, the downstream
// NNI match and the rewrite of a frame going back to its CPE. Stateless: any
// thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zendrik/parser/layers.h"
#include "zendrik/parser/vlan_tag.h"

namespace zendrik::relay_steps {

using json = nlohmann::ordered_json;

// The field's text, "" when it is empty or not a text.
std::string text_field(const json& f, const std::string& key);
// The field's list, an empty one otherwise.
json list_field(const json& f, const std::string& key);
// The field's integer, dflt otherwise.
int64_t int_field(const json& f, const std::string& key, int64_t dflt);

// Tag pairs [type, TCI] as the table stores them.
json tag_pairs(const std::vector<VlanTag>& tags);
std::vector<std::pair<uint16_t, uint16_t>> pairs_of(const json& list);

// The identity a CPE's counters are kept under.
struct Who {
  std::string olt, onu, cpe, service;
};
Who who_of(const json& f, const std::string& mac, const std::string& service_field);

// The first PON pattern (of prefix + "pon_tag_config") that matches the
// frame's tags and translates to the NNI pattern at its position, with the
// service's CoS treatment.
struct Translation {
  std::string pon, nni;       // the patterns that decided
  std::vector<VlanTag> tags;  // the present places, outermost first
};
std::optional<Translation> translate_upstream(const json& f, const std::string& prefix,
                                              const std::vector<VlanTag>& frame_tags);
// The first PON pattern that the frame's tags match, with no translation:
// for a relay that hands the frame on without its tags.
std::optional<std::string> match_upstream(const json& f, const std::string& prefix,
                                          const std::vector<VlanTag>& frame_tags);
// The first NNI pattern that the frame's tags match.
std::optional<std::string> match_downstream(const json& f, const std::string& prefix,
                                            const std::vector<VlanTag>& frame_tags);

// The outer and UMT headers and the inner tags of a frame going back to its
// CPE: to the entry's OLT from the controller, on the CPE's channel of that
// protocol (prefix + "ec_chan_id") with the tags it used (prefix + "pon_tag_list").
void rewrite_downstream(const json& f, const std::string& prefix, const std::string& controller_id,
                        Ethernet& outer, Umt& umt, Ethernet& inner);
// The same upstream: to the OLT, on the network channel, with the translated tags.
void rewrite_upstream(const std::string& olt_mac, const std::string& controller_id, std::vector<VlanTag> tags,
                      Ethernet& outer, Umt& umt, Ethernet& inner);

}  // namespace zendrik::relay_steps
