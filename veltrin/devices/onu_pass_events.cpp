// The ONU pass's events: re-raising the ONU's outstanding alarms after a
// new registration, then the events the ONU sent since the last pass.
#include <cstdint>
#include <string>
#include <vector>

#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/onu_alarms.h"
#include "veltrin/devices/onu_pass.h"
#include "veltrin/utils/alarms.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/gpon/gpon_onu.h"

namespace veltrin {

using json = nlohmann::ordered_json;

namespace {

// Turns what an ONU reports into alarm handler calls. Both GPON paths, the alarm list read from
// the ONU and the OMCI alarm events, end in hdl_gpon_alarms with an entity name, an instance and a
// list of alarm names; DPoE events go to hdl_dpoe_alarm as they are. The clear_alarms flag picks
// which GPON path feeds the handler, so one pass never uses both.
constexpr int kOmciAlarmEvent = 16;

std::vector<std::string> onu_text_list(const json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const json& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The outstanding alarms of every entity, instance 0 included.
void reraise_gpon_alarms(OnuPass& p, wuro::GponOnu& g, const json& alarm_cfg) {
  for (const json& a : g.getAlarms()) {
    if (!a.is_object()) continue;
    // A missing key becomes a null json, which fails the type checks below, so a malformed entry
    // is skipped without ending the loop. The const reference keeps the temporary alive for the
    // iteration.
    const json& name = a.contains("object_name") ? a["object_name"] : json();
    const json& inst = a.contains("object_instance") ? a["object_instance"] : json();
    const json& alarms = a.contains("alarms") ? a["alarms"] : json();
    if (!name.is_string() || name.get<std::string>().empty() || !inst.is_number_integer() || !alarms.is_array())
      continue;
    hdl_gpon_alarms(p.onu_id, alarm_cfg, name.get<std::string>(), inst.get<int>(), onu_text_list(alarms), p.attrs);
  }
}

void gpon_alarm_event(OnuPass& p, const json& ev, const json& alarm_cfg) {
  if (!ev.is_object() || ev.value("type", 0) != kOmciAlarmEvent || !ev.contains("detail")) return;
  const json& d = ev["detail"];
  if (!d.is_object()) return;
  // The contains test must come first, because operator[] on a const json requires the key to
  // exist.
  auto has = [&](const char* k) { return d.contains(k) && !d[k].is_null(); };
  if (!has("alarm_bit_map") || !has("object_type") || !has("object_type_str") || !has("object_instance")) return;
  if (!d["alarm_bit_map"].is_number_integer() || !d["object_type"].is_number_integer() ||
      !d["object_type_str"].is_string() || !d["object_instance"].is_number_integer())
    return;
  const std::vector<std::string> names =
      wuro::convertAlarmBitmapToAlarms(d["object_type"].get<int>(), d["alarm_bit_map"].get<std::uint64_t>());
  hdl_gpon_alarms(p.onu_id, alarm_cfg, d["object_type_str"].get<std::string>(), d["object_instance"].get<int>(),
                  names, p.attrs);
}

}  // namespace

void onu_events(OnuPass& p, const json& alarm_cfg, bool clear_alarms) {
  auto* g = dynamic_cast<wuro::GponOnu*>(p.onu.get());
  auto* d = dynamic_cast<wuro::DpoeOnu*>(p.onu.get());
  if (clear_alarms) {
    // The clear is queued before any alarm is raised again; in the other order it would follow the
    // new entries and could wipe them.
    p.attrs.get_alarm_queue().put(alarm_entry_clear_on_reset(p.attrs.clock(), "ONU", p.onu_id));
    if (d) d->resendAlarms();
    if (g) reraise_gpon_alarms(p, *g, alarm_cfg);
  }
  auto* onu = dynamic_cast<wuro::Onu*>(p.onu.get());
  if (!onu) return;
  // Runs before the table is read, so the loop sees the events this call has processed.
  onu->processEvents();
  for (const json& ev : onu->getEventTable()) {
    if (g) {
      p.steps.gpon_onu_handle_event(p, ev);
      // After a new registration the re-read alarm list above stands for
      // the bit maps of older events.
      if (!clear_alarms) gpon_alarm_event(p, ev, alarm_cfg);
    } else if (d) {
      hdl_dpoe_alarm(ev, p.onu_id, p.onu_state, alarm_cfg, p.attrs);
    }
  }
}

}  // namespace veltrin
