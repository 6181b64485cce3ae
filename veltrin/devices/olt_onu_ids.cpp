#include "veltrin/devices/olt_onu_ids.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "common/dict_utils.h"
#include "veltrin/devices/olt_state.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/network.h"

namespace veltrin {

using json = nlohmann::ordered_json;

namespace {

constexpr int kFirstOmccId = 1;
constexpr int kLastOmccId = 129;

std::optional<std::int64_t> ids_int(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  return v.get<std::int64_t>();
}

const json& ids_cfg_onus(const json& olt_cfg) { return common::section_or_empty(olt_cfg, "ONUs"); }

// Every "ALLOC ID (OMCC)" of a document's "ONUs" entries but 0.
void ids_add_omcc(const json& doc, std::set<std::int64_t>& used) {
  for (const auto& [id, entry] : common::section_or_empty(doc, "ONUs").items()) {
    (void)id;
    if (auto v = ids_int(common::member(entry, "ALLOC ID (OMCC)")); v && *v != 0) used.insert(*v);
  }
}

}  // namespace

std::optional<int> olt_config_omcc(const std::string& onu_id, const json& olt_cfg) {
  const auto v = ids_int(common::member(ids_cfg_onus(olt_cfg), onu_id, "ALLOC ID (OMCC)"));
  if (!v || *v == NO_UNICAST_ID) return std::nullopt;
  return static_cast<int>(*v);
}

std::optional<int> olt_get_omccId(const json& olt_cfg, const json& olt_state, const std::string& onu_id) {
  if (auto configured = olt_config_omcc(onu_id, olt_cfg)) return configured;
  std::set<std::int64_t> used;
  ids_add_omcc(olt_state, used);
  ids_add_omcc(olt_cfg, used);
  for (int id = kFirstOmccId; id <= kLastOmccId; ++id)
    if (!used.count(id)) return id;
  // Handing out an id in use would make two ONUs share one management channel.
  LOG_ERROR("ONU {}  No free OMCC ID: {} to {} are all in use", onu_id, kFirstOmccId, kLastOmccId);
  return std::nullopt;
}

std::vector<std::int64_t> _olt_get_current_dpoe_llids(const json& olt_cfg, const OltState& state,
                                                      int service_count) {
  std::set<std::int64_t> used;
  for (std::int64_t id : state.get_llids(service_count)) used.insert(id);
  for (const auto& [id, entry] : ids_cfg_onus(olt_cfg).items()) {
    (void)id;
    for (int k = 0; k < service_count; ++k)
      if (auto v = ids_int(common::member(entry, "OLT-Service " + std::to_string(k)))) used.insert(*v);
  }
  return {used.begin(), used.end()};
}

BaseLlidChoice _olt_get_dpoe_base_llid(const json& olt_cfg, const OltState& state, const std::string& onu_id,
                                       int service_count) {
  BaseLlidChoice out;
  // 65535 stands for "none" (state: provisioning failed), never an LLID to use.
  if (auto v = ids_int(common::member(ids_cfg_onus(olt_cfg), onu_id, "OLT-Service 0")); v && *v != NO_UNICAST_ID) {
    out.llid = *v;
    out.configured = true;
  } else if (auto s = state.get_service_llid(onu_id, "OLT-Service 0"); s && *s != NO_UNICAST_ID) {
    out.llid = *s;
  } else {
    const std::vector<std::int64_t> used = _olt_get_current_dpoe_llids(olt_cfg, state, service_count);
    for (std::int64_t id = MIN_EPON_UNICAST_ID; id <= MAX_EPON_UNICAST_ID; ++id) {
      if (blocked_unicast_id(static_cast<int>(id)) || std::binary_search(used.begin(), used.end(), id)) continue;
      out.llid = id;
      break;
    }
    if (!out.llid) {
      LOG_ERROR("ONU {}  No free Base Link LLID: {} to {} are all in use or blocked", onu_id, MIN_EPON_UNICAST_ID,
                MAX_EPON_UNICAST_ID);
      return out;
    }
  }
  LOG_DEBUG("Chose Base Link LLID {} for ONU {}, configured={}", *out.llid, onu_id, out.configured);
  return out;
}

bool _onu_has_been_disabled(const json& olt_cfg, const json& olt_state, const std::string& onu_id) {
  const json& disabled = common::member(olt_state, "ONU States", "Disabled");
  if (disabled.is_array() && std::find(disabled.begin(), disabled.end(), json(onu_id)) != disabled.end())
    return true;
  const json& flag = common::member(ids_cfg_onus(olt_cfg), onu_id, "Disable");
  return flag.is_boolean() && flag.get<bool>();
}

}  // namespace veltrin
