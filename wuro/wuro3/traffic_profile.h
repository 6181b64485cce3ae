#pragma once
// One Traffic Profile of the OLT (rates, bursts, grants, priorities) as the
// OLT's profile registry holds it. Traffic Controls point at profiles; any
// number of them may share one.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "wuro/wuro3/downstream_sla.h"
#include "wuro/wuro3/olt_object.h"
#include "wuro/wuro3/upstream_sla.h"

namespace wuro {

class Olt;

// The owner's thread: the registry hands out copies, so a copy belongs to
// whoever asked for it. Copying copies the fields.
class TrafficProfile final : public OltObject {
 public:
  // Reads the fields from the OLT; without transport they stay empty. The
  // OLT is held by weak reference (an Olt not owned by a shared_ptr leaves
  // the profile without transport).
  TrafficProfile(std::uint32_t prof_id, Olt& olt);
  // A profile whose fields are already known; nothing is read.
  TrafficProfile(std::uint32_t prof_id, std::weak_ptr<Olt> olt, nlohmann::ordered_json fields);

  std::uint32_t id() const { return id_; }
  bool operator==(const TrafficProfile& o) const { return id_ == o.id_; }

  nlohmann::ordered_json getInfo() const { return fields_; }
  nlohmann::ordered_json get() const { return fields_; }
  std::string dumpText() const;
  void dump() const;

  // A complete candidate field set against the profile ranges and the
  // cross checks (the fixed grant with the OLT's PON mode); logs each failure.
  bool validate(const nlohmann::ordered_json& fields) const;
  // True when some key of `attrs` is absent here or holds another value;
  // fields the OLT's firmware lacks (below R3.2.0) are not compared.
  bool isDifferent(const nlohmann::ordered_json& attrs) const;
  // Writes the keys of `attrs` that differ, in `attrs` order, after the
  // candidate passed validate; stops at the first refusal (what was written
  // before stays written).
  bool set(const nlohmann::ordered_json& attrs);
  UpstreamSla toUsSla() const;
  DownstreamSla toDsSla() const;

  // Profiles stay on the OLT when the OLT object goes: nothing to do.
  void cleanup() {}
  bool removeFromOlt(bool) override { return true; }

 private:
  std::string olt_address() const;
  // Whether the OLT runs R3.2.0 or later; unknown without the OLT.
  bool has_r320_fields(const std::shared_ptr<Olt>& olt) const;

  std::uint32_t id_;
  std::weak_ptr<Olt> olt_;
  nlohmann::ordered_json fields_ = nlohmann::ordered_json::object();
};

}  // namespace wuro
