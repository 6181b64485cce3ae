/*
 * Keeps a local copy of one profile's fields and carries changes to the OLT. One field table
 * drives reading, printing, range checks and writing, so a field's name, address and limits are
 * stated once. A change is merged over the copy, validated as a whole, then written field by
 * field, and the copy follows each accepted write. The SLA conversions work from the copy alone,
 * without traffic.
 */
#include "wuro/wuro3/traffic_profile.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/paxu_response_name.h"
#include "wuro/wuro3/sla_checks.h"

namespace wuro {

using json = nlohmann::ordered_json;
namespace sc = sla_checks;

namespace {

// Here `name` is the key in fields_ and in callers' attributes, while `branch` and `leaf` address
// the field on the OLT. The two can differ: "Service Weight" is written to the leaf "Weight". With
// allow_zero, 0 is meant to pass although it lies below the range, as for a Guaranteed Rate of 128
// to 10000000.
struct ProfileField {
  const char* name;
  const char* branch;
  const char* leaf;
  const char* unit;  // "" for none
  const char* check_name;  // the name the range failure shows
  std::optional<sc::Range> range;  // none: not checked
  bool allow_zero;
  bool r320;  // only from firmware R3.2.0
};

// The order here is also the order of the names requested from the OLT and of the lines in
// dumpText.
const ProfileField kProfileFields[] = {
    {"Name", "Generic", "Name", "", "Name", std::nullopt, false, false},
    {"Guaranteed Rate", "Traffic Profile", "Guaranteed Rate", "kbps", "Guaranteed Rate", sc::Range{128, 10000000}, true,
     false},
    {"Best Effort Rate", "Traffic Profile", "Best Effort Rate", "kbps", "Best Effort Rate", sc::Range{128, 63962160},
     true, false},
    {"Fixed Rate", "Traffic Profile", "Fixed Rate", "kbps", "Fixed Rate", sc::Range{0, 8000000}, false, false},
    {"Guaranteed MBS", "Traffic Profile", "Guaranteed MBS", "bytes", "Guar MBS", sc::Range{16000, 1000000}, false,
     false},
    {"Best Effort MBS", "Traffic Profile", "Best Effort MBS", "bytes", "Best Effort MBS", sc::Range{16000, 1073725440},
     false, false},
    {"Maximum Grant Period", "Traffic Profile", "Max Grant Period", "100 usecs", "Max Grant Period", sc::Range{1, 200},
     false, false},
    {"Minimum Grant Period", "Traffic Profile", "Min Grant Period", "100 usecs", "Min Grant Period", sc::Range{0, 100},
     false, false},
    {"Service Limit", "Traffic Profile", "Service Limit", "kB", "Service Limit", sc::Range{2, 150}, false, false},
    {"Service Weight", "Traffic Profile", "Weight", "kB", "Service Weight", std::nullopt, false, false},
    {"Priority", "Traffic Profile", "Guaranteed Priority", "", "Priority", sc::Range{1, 8}, false, false},
    {"Best Effort Priority", "Traffic Profile", "Best Effort Priority", "", "Best Effort Priority", sc::Range{1, 8},
     false, true},
    {"Grant Limit", "Traffic Profile", "Grant Limit", "grants", "Grant Limit", sc::Range{1, 15}, false, true},
};
constexpr std::size_t kNameMax = 32;

const ProfileField* profile_field(const std::string& name) {
  for (const auto& f : kProfileFields)
    if (name == f.name) return &f;
  return nullptr;
}

// Gives nullopt for an absent or non-numeric field, which lets callers skip a check or pick a
// default. A fractional number loses its fraction in the conversion.
std::optional<std::int64_t> number_at(const json& fields, const char* key) {
  auto it = fields.find(key);
  if (it == fields.end() || !it->is_number()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

TrafficProfile::TrafficProfile(std::uint32_t prof_id, Olt& olt) : id_(prof_id), olt_(olt.weak_from_this()) {
  auto m = olt_.expired() ? nullptr : olt.getOamTransport();
  if (!m) return;
  std::vector<std::string> names;
  for (const auto& f : kProfileFields) names.push_back(f.name);
  json v = m->get_traf_profile_vals(prof_id, names);
  // Null values are left out, so an absent key means the field was never read; isDifferent and set
  // rely on that. A reply that is no object adds nothing.
  if (v.is_object())
    for (const auto& f : kProfileFields)
      if (auto it = v.find(f.name); it != v.end() && !it->is_null()) fields_[f.name] = *it;
  // A profile without a reported name compares equal to a wanted empty name, so set does not write
  // it.
  if (!fields_.contains("Name")) fields_["Name"] = "";
}

TrafficProfile::TrafficProfile(std::uint32_t prof_id, std::weak_ptr<Olt> olt, json fields)
    : id_(prof_id), olt_(std::move(olt)), fields_(fields.is_object() ? std::move(fields) : json::object()) {}

std::string TrafficProfile::olt_address() const {
  auto o = olt_.lock();
  return o ? o->address : std::string();
}

// Also false when the OLT is gone, so a caller that must tell that from old firmware has to test
// the pointer as well.
bool TrafficProfile::has_r320_fields(const std::shared_ptr<Olt>& olt) const {
  return olt && olt->chkFwVersion("R3.2.0");
}

std::string TrafficProfile::dumpText() const {
  std::string out;
  for (const auto& f : kProfileFields) {
    auto it = fields_.find(f.name);
    if (it == fields_.end()) continue;
    // Strings are taken as they are, since dump() would put quotes around them.
    const std::string v = it->is_string() ? it->get<std::string>() : it->dump();
    if (it->is_null()) out += fmt::format("{:24}:\n", f.name);
    else if (*f.unit) out += fmt::format("{:24}: {:9} ({})\n", f.name, v, f.unit);
    else out += fmt::format("{:24}: {:9}\n", f.name, v);
  }
  return out + "\n";
}

void TrafficProfile::dump() const { std::fputs(dumpText().c_str(), stdout); }

// Goes through the remaining checks after a failure, so one call logs every problem it finds.
// Absent fields are skipped, and a cross check runs only when the fields it needs are present as
// numbers.
bool TrafficProfile::validate(const json& fields) const {
  const std::string addr = olt_address();
  bool ok = true;
  const auto fail = [&](const std::string& text) {
    // The check helpers return an empty text for a pass, so their results can be handed in
    // directly.
    if (text.empty()) return;
    ERROR("OLT {} Traffic Profile {}  {}", addr, id_, text);
    ok = false;
  };
  for (const auto& f : kProfileFields) {
    auto it = fields.find(f.name);
    if (it == fields.end()) continue;
    if (std::string_view(f.name) == "Name") {
      const std::string name = it->is_string() ? it->get<std::string>() : std::string();
      // size() counts bytes, so a UTF-8 character outside ASCII uses up more than one of the 32.
      if (name.size() > kNameMax) fail(fmt::format("Name ({}) is longer than {} characters", name, kNameMax));
      continue;
    }
    if (!f.range) continue;
    // Fields with a range must be integers: 128.5 or "128" fails here, before the typed read
    // below.
    if (!it->is_number_integer()) {
      fail(fmt::format("{} ({}) out of range {}", f.check_name, it->dump(), sc::range_text(*f.range)));
      continue;
    }
    fail(sc::range_failure(f.check_name, it->get<std::int64_t>(), *f.range, f.allow_zero));
  }
  const auto max_gp = number_at(fields, "Maximum Grant Period");
  const auto min_gp = number_at(fields, "Minimum Grant Period");
  const auto fixed = number_at(fields, "Fixed Rate");
  const auto guar = number_at(fields, "Guaranteed Rate");
  const auto be = number_at(fields, "Best Effort Rate");
  const auto limit = number_at(fields, "Service Limit");
  if (max_gp && min_gp) fail(sc::grant_order_failure(*max_gp, *min_gp));
  if (fixed && max_gp) {
    auto o = olt_.lock();
    // With the OLT gone the mode is passed as not GPON.
    fail(sc::fixed_grant_failure(*fixed, *max_gp, o && o->mode() == PonMode::GPON));
  }
  // Three zero rates are reported as that one failure, and the service limit check is then left
  // out.
  if (fixed && guar && be && *fixed == 0 && *guar == 0 && *be == 0)
    fail(sc::all_rates_zero_failure(0, 0, 0));
  else if (fixed && guar && be && limit && max_gp)
    fail(sc::service_limit_failure(*fixed, *guar, *be, *limit, *max_gp));
  return ok;
}

bool TrafficProfile::isDifferent(const json& attrs) const {
  const auto o = olt_.lock();
  const bool r320 = has_r320_fields(o);
  for (const auto& [key, value] : attrs.items()) {
    const ProfileField* f = profile_field(key);
    // Skipped only when the OLT is there and known to be older; with the OLT gone these fields are
    // compared like the others.
    if (f && f->r320 && o && !r320) continue;
    auto it = fields_.find(key);
    // A field never read cannot be taken for the wanted value.
    if (it == fields_.end() || *it != value) return true;
  }
  return false;
}

bool TrafficProfile::set(const json& attrs) {
  auto o = olt_.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) return false;
  // The new values are laid over the stored ones so that cross checks see both: a change of only
  // the Minimum Grant Period is still checked against the stored maximum. fields_ itself stays
  // untouched if validation fails.
  json candidate = fields_;
  for (const auto& [key, value] : attrs.items()) candidate[key] = value;
  if (!validate(candidate)) return false;
  const bool r320 = has_r320_fields(o);
  for (const auto& [key, value] : attrs.items()) {
    const ProfileField* f = profile_field(key);
    // Unknown keys and fields the firmware lacks are passed over without a log line, and the call
    // can still return true.
    if (!f || (f->r320 && !r320)) continue;
    // A field missing here was never read: written like one that differs.
    if (auto it = fields_.find(key); it != fields_.end() && *it == value) continue;
    const DeviceReply r = m->set_attribute(f->branch, f->leaf, value, "Traffic Profile", id_);
    if (!r.ok()) {
      const std::string why = paxu_response_name(r.codes());
      ERROR("OLT {} Traffic Profile {}  Failed to set {} to {} - {}", o->address, id_, key,
            value.is_string() ? value.get<std::string>() : value.dump(), why.empty() ? "no answer" : why);
      return false;
    }
    // Updated after each accepted write, so after a later refusal the copy matches what was
    // written and a repeated call skips those fields.
    fields_[key] = value;
    if (!(value.is_string() && value.get<std::string>().empty()) && !value.is_null())
      INFO("OLT {} Traffic Profile {}  Updated {} to {}", o->address, id_, key,
           value.is_string() ? value.get<std::string>() : value.dump());
  }
  return true;
}

UpstreamSla TrafficProfile::toUsSla() const {
  const auto v = [this](const char* key, int dflt = 0) {
    auto n = number_at(fields_, key);
    return n ? static_cast<int>(*n) : dflt;
  };
  return UpstreamSla(v("Maximum Grant Period"), v("Minimum Grant Period"), v("Service Limit"), v("Fixed Rate"),
                     v("Guaranteed Rate"), v("Best Effort Rate"), v("Guaranteed MBS"), v("Priority"),
                     v("Best Effort MBS"), v("Service Weight"), v("Best Effort Priority", 1), v("Grant Limit", 8));
}

// Uses only the rates and burst sizes; a field that was never read counts as 0.
DownstreamSla TrafficProfile::toDsSla() const {
  const auto v = [this](const char* key) {
    auto n = number_at(fields_, key);
    return n ? static_cast<int>(*n) : 0;
  };
  return DownstreamSla(v("Guaranteed Rate"), v("Guaranteed MBS"), v("Best Effort Rate"), v("Best Effort MBS"));
}

}  // namespace wuro
