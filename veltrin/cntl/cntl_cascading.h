#pragma once
// Cascading groups: turns the "Cascading" section of "CNTL-CFG" into the
// per-OLT cascading configuration (group, template values, port ids, the
// master's slave list) that the OLT pass applies, stored in ControllerAttrs.
//
// Everything here runs on the main-loop thread.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wuro {
class Olt;
class OrvikApi;
}  // namespace wuro

namespace veltrin {

class Collections;
class ControllerAttrs;

inline constexpr int PORT_ID_MIN = 0;
inline constexpr int PORT_ID_MAX = 63;
inline constexpr int NO_CASC_ID = 65535;

// What the Dynamic numbering reads from one member OLT's cascading object.
// Plain value.
struct CascadingReading {
  int port_id = NO_CASC_ID;            // NO_CASC_ID when the OLT has no id
  std::vector<int> slave_port_ids;     // non-empty on a master
};

// How the numbering reaches the members' cascading objects. Owner thread
// only.
class CascadingMembers {
 public:
  enum class Found { Unknown, NoCascading, Ready };
  struct Member {
    Found found = Found::Unknown;
    CascadingReading reading;
  };
  virtual ~CascadingMembers() = default;
  virtual Member read(const std::string& olt_mac) = 0;
};

// Members through the API: an OLT the API does not know is Unknown; one
// whose Olt has no cascading object (firmware before R3.0.0) NoCascading.
// The reader reads an Olt that has one; without a reader such an OLT counts
// as offering none. Owner thread only.
class ApiCascadingMembers final : public CascadingMembers {
 public:
  using Reader = std::function<std::optional<CascadingReading>(wuro::Olt&)>;
  explicit ApiCascadingMembers(wuro::OrvikApi& api, Reader reader = {}) : api_(api), reader_(std::move(reader)) {}
  Member read(const std::string& olt_mac) override;

 private:
  wuro::OrvikApi& api_;
  Reader reader_;
};

// Rebuilds the cascading configuration of every managed OLT and the state's
// "Cascading" section from cfg ("CNTL-CFG"). db is the Collections the
// ControllerAttrs was built with (ControllerAttrs offers no getter for it):
// the templates and the syslog records.
void cntl_check_cascading_groups(wuro::OrvikApi& api, ControllerAttrs& attrs, Collections& db,
                                 const nlohmann::ordered_json& cfg, nlohmann::ordered_json& state,
                                 const std::vector<std::string>& managed);
// The same, reading the members through `members`.
void cntl_check_cascading_groups(CascadingMembers& members, ControllerAttrs& attrs, Collections& db,
                                 const nlohmann::ordered_json& cfg, nlohmann::ordered_json& state,
                                 const std::vector<std::string>& managed);

// The lowest port id not in used; PORT_ID_MAX + 1 when 0 to PORT_ID_MAX are
// all used (the cascading id setter refuses it).
int _cntl_pick_casc_port_id(std::vector<int> used);

}  // namespace veltrin
