#pragma once
// Maps an SLA onto the OLT's shared traffic profiles for whatever carries a
// Traffic Control (links, flooding links, cascading): it never changes a
// profile in use, it moves the control to a profile that already holds the
// values, or to a new one, and deletes the old one once nothing uses it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "wuro/lib/device_reply.h"
#include "wuro/wuro3/downstream_sla.h"
#include "wuro/wuro3/upstream_sla.h"

namespace wuro {

class Olt;
class TrafficProfile;

using Sla = std::variant<UpstreamSla, DownstreamSla>;

// What carries one SLA per direction: its Traffic Control, the profile
// that control names and the SLA last set. Called on the carrier's owner
// thread.
class SlaCarrier {
 public:
  virtual ~SlaCarrier() = default;
  // The prefix of every log line about the carrier.
  virtual std::string slaLogCtxt() const = 0;
  // The profile the carrier's control of that direction names; null when unknown.
  virtual std::shared_ptr<TrafficProfile> currentProfile(bool upstream) = 0;
  virtual std::optional<std::uint32_t> controlId(bool upstream) = 0;
  // Points the control at the profile (see writeTrafficControlProfile).
  virtual DeviceReply writeControl(std::uint32_t control_id, std::uint32_t profile_id) = 0;
  virtual std::optional<Sla> cachedSla(bool upstream) const = 0;
  virtual void cacheSla(const Sla& sla) = 0;
  virtual void cacheProfile(bool upstream, std::shared_ptr<TrafficProfile> profile) = 0;
};

// The write most carriers' writeControl makes: the control's
// 'Traffic Profile' reference. no_answer() without transport.
DeviceReply writeTrafficControlProfile(Olt& olt, std::uint32_t control_id, std::uint32_t profile_id);

// Any thread that may use the OLT's registry; holds no state of its own.
class SlaSetter {
 public:
  explicit SlaSetter(Olt& olt) : olt_(olt) {}
  // (true, "") when the carrier ends on a profile holding `sla`; else false
  // and the reason.
  std::pair<bool, std::string> setSlaWErr(SlaCarrier& carrier, const Sla& sla);

 private:
  Olt& olt_;
};

}  // namespace wuro
