#pragma once
// One protocol filter of an OLT (PAXU object "Protocol Filter", branch
// "Control Frame Redirect"): which control protocols entering from the PON
// (upstream) or the NNI (downstream) go to the host through the UMT tunnel
// or are dropped. Links and networks refer to a filter by its id.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "wuro/lib/orvik_lock.h"
#include "wuro/wuro3/olt_object.h"

namespace wuro {

class Olt;

// "None" 0, "EAPOL" 1, "DHCPv4" 2, "DHCPv6" 3, "ARP" 4, "IGMP" 5, "PPPoE" 6.
std::optional<int> ControlProtocolTypeEnum(std::string_view name);
std::optional<std::string> ControlProtocolTypes(int code);
// "drop" 0, "UMT" 1.
std::optional<int> ProtocolFilterActionEnum(std::string_view name);
std::optional<std::string> ProtocolFilterActions(int code);
// "downstream" 1, "upstream" 2.
std::optional<int> ProtocolFilterDirectionEnum(std::string_view name);

inline constexpr int MAX_US_FILTER_PROTOCOLS = 4;
inline constexpr int MAX_DS_FILTER_PROTOCOLS = 2;
// "Ingress Port" references: the PON port for upstream, the ETH port for
// downstream (instance 0 each).
inline constexpr std::uint32_t PON_PORT_OBJECT_TYPE = 0x0007;
inline constexpr std::uint32_t ETH_PORT_OBJECT_TYPE = 0x0E07;

// {"leaf": object type, "value": 0} of the direction's port; null for a
// name that is neither "upstream" nor "downstream".
nlohmann::ordered_json ingressPortReference(std::string_view direction);

// Converts a table {protocol: action} (each by name or number; a key of
// decimal digits is a number) into the OLT's "Capture Protocols" records
// [{"Protocol", "Action"}] in table order. Any fault is logged (ERROR, with
// `log_ctxt` in front) and gives an empty list.
nlohmann::ordered_json convertProtocolActions(const std::optional<std::string>& direction,
                                              const nlohmann::ordered_json& table, const std::string& log_ctxt);

// Raised by the constructor that creates a filter when the OLT has none.
class ProtocolFilterError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Any thread: the direction and the actions are guarded by my_lock (1 s
// try-lock; a busy lock leaves the cache untouched and gives the cached
// state as unknown). Nothing is sent under the lock.
class ProtocolFilter : public OltObject {
 public:
  // An existing filter: reads its direction and actions.
  ProtocolFilter(std::uint32_t filter_id, Olt& olt);
  // Creates a filter on the OLT (in the request that writes its fields from
  // R2.2.0, before that by a separate create). Throws ProtocolFilterError
  // "ERROR : Failed to create Protocol Filter" when it cannot.
  ProtocolFilter(Olt& olt, const std::string& direction, const nlohmann::ordered_json& protocol_actions);
  // A deep copy: its own caches.
  ProtocolFilter(const ProtocolFilter& o);
  ProtocolFilter& operator=(const ProtocolFilter&) = delete;

  std::optional<std::uint32_t> getId() const { return id_; }
  std::string log_ctxt() const;
  bool operator==(const ProtocolFilter& o) const { return id_ && id_ == o.id_; }

  // "upstream", "downstream" or nullopt; no answer leaves the cached value.
  std::optional<std::string> getDirection(bool forceUpdate = false);
  // A known direction never changes.
  bool setDirection(const std::string& direction = "upstream");
  // {protocol name: action name}; empty when unknown.
  nlohmann::ordered_json getProtocolActions(bool forceUpdate = false);
  bool setProtocolActions(const nlohmann::ordered_json& protocols);

  nlohmann::ordered_json getInfo();
  std::string dumpText();
  void dump();
  void cleanup() {}

  // Deletes the filter on the OLT ("Not Found" counts as deleted); without
  // update_olt nothing is sent. The OLT's list is not touched here.
  bool removeFromOlt(bool update_olt) override;

 protected:
  // For stand-ins that record what the OLT's reset and clean-up ask of them.
  ProtocolFilter() : clock_(nullptr), my_lock_(false, nullptr) {}

 private:
  bool create(const std::string& direction, const nlohmann::ordered_json& protocol_actions);
  std::optional<std::string> cached_direction() const;
  nlohmann::ordered_json cached_actions() const;
  void cache(std::optional<std::string> direction, std::optional<nlohmann::ordered_json> actions);

  std::optional<std::uint32_t> id_;
  const std::string olt_mac_;
  // Non-owning: the OLT owns its lists; a filter kept past the OLT's end
  // finds no transport.
  std::weak_ptr<Olt> olt_;
  common::Clock* clock_;  // the OLT's; the OLT's services outlive its objects
  mutable OrvikLock my_lock_;
  std::optional<std::string> direction_;                           // under my_lock_
  nlohmann::ordered_json protocol_actions_ = nlohmann::ordered_json::object();  // under my_lock_
};

}  // namespace wuro
