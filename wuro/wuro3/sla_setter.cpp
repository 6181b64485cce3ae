#include "wuro/wuro3/sla_setter.h"

#include <fmt/format.h>

#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/paxu_response_name.h"
#include "wuro/wuro3/traffic_profile.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {
constexpr std::uint32_t kTrafficProfileObject = 0x070F;
}

DeviceReply writeTrafficControlProfile(Olt& olt, std::uint32_t control_id, std::uint32_t profile_id) {
  auto m = olt.getOamTransport();
  if (!m) return DeviceReply::no_answer();
  return m->set_attribute("Traffic Control", "Traffic Profile", json{{"leaf", kTrafficProfileObject}, {"value", profile_id}},
                          "Traffic Control", control_id);
}

std::pair<bool, std::string> SlaSetter::setSlaWErr(SlaCarrier& c, const Sla& sla) {
  const bool us = std::holds_alternative<UpstreamSla>(sla);
  const char* dir = us ? "US" : "DS";
  const std::string ctx = c.slaLogCtxt();
  if (auto cached = c.cachedSla(us); cached && *cached == sla) {
    INFO("{} Skipping change of {} SLA - values are the same", ctx, dir);
    return {true, ""};
  }
  const auto valid = us ? std::get<UpstreamSla>(sla).validate_w_err(pon_mode_text(olt_.mode()))
                        : std::get<DownstreamSla>(sla).validate_w_err();
  if (!valid.first) return valid;
  if (!olt_.getOamTransport()) {
    ERROR("{} Unable to acquire OLT OAM Transport", ctx);
    return {false, "Unable to acquire OLT OAM Transport"};
  }
  const auto fail = [&](std::string text) -> std::pair<bool, std::string> {
    ERROR("{} Unable to modify {} SLA", ctx, dir);
    return {false, std::move(text)};
  };
  const json fields = us ? std::get<UpstreamSla>(sla).mapToProfileFields() : std::get<DownstreamSla>(sla).mapToProfileFields();
  const auto current = c.currentProfile(us);
  if (!current) {
    ERROR("{} Unable to get Traffic Profile", ctx);
    return fail("Unable to get Traffic Profile");
  }
  if (!current->isDifferent(fields)) {
    c.cacheSla(sla);
    return {true, ""};
  }
  auto chosen = olt_.getTrafficProfileByFields(fields);
  bool created = false;
  if (!chosen) {
    chosen = olt_.createTrafficProfile();
    if (!chosen) {
      ERROR("{} Unable to create Traffic Profile", ctx);
      return fail("Unable to create Traffic Profile");
    }
    created = true;
    if (!olt_.modifyTrafficProfile(chosen, fields)) {
      const std::string text = fmt::format("Traffic Profile {} could not be updated", chosen->id());
      ERROR("{} {}", ctx, text);
      olt_.deleteTrafficProfile(chosen);
      return fail(text);
    }
  }
  const auto control = c.controlId(us);
  if (!control) {
    // Nothing to point at the profile: a profile made for it would be orphaned.
    ERROR("{} Unable to get {} Traffic Control", ctx, dir);
    if (created) olt_.deleteTrafficProfile(chosen);
    return fail(fmt::format("Unable to get {} Traffic Control", dir));
  }
  const DeviceReply w = c.writeControl(*control, chosen->id());
  if (!w.ok()) {
    const std::string why = paxu_response_name(w.codes());
    ERROR("{} Failed to update Profile on Traffic Control: {} - {}", ctx, *control, why);
    if (created) olt_.deleteTrafficProfile(chosen);
    return fail(why.empty() ? std::string() : fmt::format("Failed to update Profile on Traffic Control: {} - {}", *control, why));
  }
  c.cacheProfile(us, chosen);
  INFO("{} Using {} Traffic Profile {}", ctx, dir, chosen->id());
  if (current->id() != chosen->id() && !olt_.isTrafficProfileInUse(current->id()))
    olt_.deleteTrafficProfile(current);
  c.cacheSla(sla);
  return {true, ""};
}

}  // namespace wuro
