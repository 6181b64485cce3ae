#pragma once
// The unicast PON link leaves of an emulated OLT beyond what the object
// model keeps: the registration status (and the PAXU event that announces
// a change of it), the link's layer-2 settings and its counters. Built on
// the object model's public API; its links are made there.
//
// Leaf numbers and value forms are written by hand from the attribute
// table. OltLinkModel: any thread; its hooks run on the emulator's receive
// thread under the personality's lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/paxu_personality.h"

namespace testkit::emu {

namespace link_leaf {
inline constexpr uint8_t kBranchL2 = 0x5D, kBranchOmci = 0xC1, kBranchOam = 0x0A;
inline constexpr uint16_t kRegistrationStatus = 0x0009;  // PON Link branch
inline constexpr uint16_t kLearningLimit = 0x0005, kDropUnknownSource = 0x000B, kRetainOuterCos = 0x000C;
}  // namespace link_leaf

// 'Registration Status' values.
enum class LinkRegistration : uint8_t { DeregisteredLegacy = 0, Registered = 1, Deregistered = 2 };

class OltLinkModel {
 public:
  // The personality and the object model must outlive the link model; the
  // destructor removes its hooks.
  OltLinkModel(PaxuPersonality& p, OltObjectModel& objects);
  ~OltLinkModel();
  OltLinkModel(const OltLinkModel&) = delete;
  OltLinkModel& operator=(const OltLinkModel&) = delete;

  // A unicast link as the OLT makes it when an ONU's link registers (its
  // two SLA controls come from the object model), with the leaves below at
  // their start values.
  uint32_t add_link(LinkRegistration status = LinkRegistration::Registered);
  // The status a Get answers from now on.
  // False (and nothing written) when the link does not exist.
  bool set_registration(uint32_t link, LinkRegistration status);
  // Changes the status and sends the PAXU event that announces it; false
  // when the event could not be sent.
  bool send_registration_event(uint32_t link, LinkRegistration status);

  // The values a Get answers now (nullopt: none stored).
  std::optional<uint64_t> learning_limit(uint32_t link) const;
  std::optional<bool> drop_unknown_source(uint32_t link) const;
  std::optional<bool> retain_outer_cos(uint32_t link) const;

  // The counter leaves of a PON link, by the counter names the OLT's
  // documentation gives them (XGS-PON mode).
  static const std::vector<std::string>& counter_names();
  // Stores a counter's value; throws std::out_of_range for a name without a leaf.
  void set_counter(uint32_t link, const std::string& name, uint64_t value);
  std::optional<uint64_t> counter(uint32_t link, const std::string& name) const;

 private:
  uint8_t learning_limit_set(PaxuHookStores& st, PaxuSetCall& c);
  uint8_t enabled_set(PaxuHookStores& st, PaxuSetCall& c, const char* since);
  std::optional<PaxuGetAnswer> gated_get(PaxuHookStores& st, PaxuGetCall& c, const char* since);
  std::optional<uint64_t> stored_uint(uint32_t link, uint8_t branch, uint16_t leaf) const;
  void install();
  void uninstall();

  PaxuPersonality& p_;
  OltObjectModel& objects_;
};

}  // namespace testkit::emu
