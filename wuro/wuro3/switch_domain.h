#pragma once
// Layer-2 switching domains of an OLT ("L2 Switching Domain"): the
// three-slot VLAN tag model, the domain base shared by networks and
// cross-connects, and one PON-link inlet of a domain.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wuro/lib/code_map.h"
#include "wuro/lib/orvik_lock.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"

namespace wuro {

class Olt;
class Network;
class SwitchDomain;

// One slot of a tag match: a VID 0..4094, NO_TAG or ANY_TAG.
inline constexpr std::int64_t NO_TAG = paxu::NO_TAG;    // no tag at this position
inline constexpr std::int64_t ANY_TAG = paxu::ANY_TAG;  // any tagging from here on
inline constexpr std::uint32_t CTAG_TPID = 0x8100;
inline constexpr std::uint32_t STAG_TPID = 0x88A8;
inline constexpr std::uint32_t TPID_MASK = 0xFFFF0000u;
inline constexpr std::uint32_t VID_MASK = 0xFFFFu;

// Response codes the domains act on.
inline constexpr int kRcL2NotFound = 0xA5;  // "Not Found" (no_match)
inline constexpr int kRcL2BadState = 0xA6;  // bad_state

// The 1 s try-lock held for a scope; false when it stayed busy.
class TryHold {
 public:
  explicit TryHold(OrvikLock& l, LockCaller caller = SourceLocation::current()) : l_(l), ok_(l.tryLock(OrvikLock::DEFAULT_TIMEOUT, OrvikLock::DEFAULT_INTERVAL, caller)) {}
  ~TryHold() {
    if (ok_) l_.unlock();
  }
  TryHold(const TryHold&) = delete;
  TryHold& operator=(const TryHold&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  OrvikLock& l_;
  bool ok_;
};

// [outer S-VID, C-VID, inner C-VID].
using TagMatch = std::vector<std::int64_t>;
// Pop count 0..3, set tag and push tag (each empty or three slots with one
// of the first two non-zero).
using TagOps = paxu::PaxuTagOps;

// A PAXU tag list as read back (entries TPID << 16 | VID, 0 = untagged from
// here; a lone null entry = anything) to a three-slot match. Empty on an
// unsupported form (ERROR).
TagMatch parseMatchTags(const nlohmann::ordered_json& tags);
// A read-back set or push list to its three-slot form; empty for none.
TagMatch parseOpTags(const nlohmann::ordered_json& tags);
// "[100, 0, 0]"-style text of a match for messages.
std::string tagText(const TagMatch& t);
std::string tagOpsText(const std::optional<TagOps>& ops);

// The PAXU tag lists of an inlet (match, set, push) and its pop count, as
// buildInlet converts them; nullopt when the match or the operations are
// invalid.
struct PaxuInletTags {
  std::vector<std::uint32_t> match;
  std::uint32_t pop = 0;
  std::vector<std::uint32_t> set;
  std::vector<std::uint32_t> push;
};
std::optional<PaxuInletTags> inletTags(const TagMatch& match, const std::optional<TagOps>& ops, bool allowPCP);

// "None" 0, "Multipoint" 1, "PointToPoint" 2.
extern const NameToCode SwitchingModeEnum;
extern const CodeToName SwitchingModes;

// What a domain needs of a PON link: its OLT id, its LLID (EPON) or XGEM
// port id (GPON), and being told of the networks it joins and leaves.
// Implemented by the link classes; the domain keeps only ids and weak
// references.
class InletLink {
 public:
  virtual ~InletLink() = default;
  virtual std::uint32_t getLinkId() const = 0;
  // The cached LLID (EPON) or XGEM port id (GPON); nullopt when unknown.
  virtual std::optional<std::uint32_t> getPonId() const = 0;
  virtual void addNetwork(const std::shared_ptr<Network>& network) { (void)network; }
  virtual void removeNetwork(const std::shared_ptr<Network>& network) { (void)network; }
};

// The OLT's PON links as the domains look them up. Any thread.
class LinkDirectory {
 public:
  virtual ~LinkDirectory() = default;
  virtual std::shared_ptr<InletLink> linkByLinkId(std::uint32_t linkId) = 0;
  // By LLID (EPON) or XGEM port id (GPON).
  virtual std::shared_ptr<InletLink> linkByPonId(std::uint32_t llid_or_xgem_id) = 0;
};

// One PON-link inlet of a domain. Immutable after construction.
class NetworkInlet {
 public:
  NetworkInlet(SwitchDomain& network, std::uint32_t inletId, TagMatch tagMatch,
               std::optional<TagOps> tagOps = std::nullopt);

  std::uint32_t inletId() const { return inlet_id_; }
  const TagMatch& tagMatch() const { return tag_match_; }
  const std::optional<TagOps>& tagOps() const { return tag_ops_; }
  const std::string& log_ctxt() const { return log_ctxt_; }
  // Link id and tag match; the tag operations do not count.
  bool operator==(const NetworkInlet& o) const { return inlet_id_ == o.inlet_id_ && tag_match_ == o.tag_match_; }

  // Removes the entry on the OLT ("Not Found" counts as removed); true
  // without traffic when the OLT is gone or update_olt is false.
  bool cleanup(bool update_olt = true);
  std::string dumpText() const;

 private:
  SwitchDomain* network_;  // the owning domain outlives its inlets
  std::uint32_t inlet_id_;
  TagMatch tag_match_;
  std::optional<TagOps> tag_ops_;
  std::string log_ctxt_;
};

// The base of networks and cross-connects. Any thread: my_lock guards the
// inlet list, the mode and the subclasses' caches for the moment of a copy
// or update, never across PAXU traffic. Lock order: this lock, then the
// OLT's my_lock.
class SwitchDomain : public std::enable_shared_from_this<SwitchDomain> {
 public:
  explicit SwitchDomain(Olt& olt);
  virtual ~SwitchDomain();
  SwitchDomain(const SwitchDomain&) = delete;
  SwitchDomain& operator=(const SwitchDomain&) = delete;

  std::uint32_t getNetworkId() const;
  virtual void setNetworkId(std::uint32_t id);
  std::string log_ctxt() const;
  std::shared_ptr<Olt> olt() const { return olt_.lock(); }

  std::shared_ptr<NetworkInlet> getPonInlet(const InletLink& link, const TagMatch& tagMatch);
  std::vector<std::shared_ptr<NetworkInlet>> getPonInlets(const InletLink& link);
  std::vector<std::shared_ptr<NetworkInlet>> getPonInletsByLinkId(std::uint32_t linkId);
  bool doesPonInletExist(const NetworkInlet& inlet);
  std::vector<std::shared_ptr<NetworkInlet>> getAllPonInlets();
  // Adds the inlet on the OLT and lists it; null on refusal, for a
  // duplicate (same link and match) and for an invalid match or operations.
  virtual std::shared_ptr<NetworkInlet> addPonInlet(const std::shared_ptr<InletLink>& link, const TagMatch& tagMatch,
                                                    const std::optional<TagOps>& tagOps = std::nullopt);
  virtual bool removePonInlet(const std::shared_ptr<NetworkInlet>& inlet, bool update_olt = true);
  void removePonInletsByLinkId(std::uint32_t linkId, bool update_olt = true);
  void removePonInlets(const std::shared_ptr<InletLink>& link, bool update_olt = true);
  // Lists an inlet the OLT already holds (a refresh's rebuild), no traffic.
  void listPonInlet(std::shared_ptr<NetworkInlet> inlet);
  virtual bool cleanup(bool update_olt = true);

  std::optional<std::string> getSwitchingMode(bool forceUpdate = false);
  bool isPointToPoint();
  // A mode number or name; 1 or 2 only.
  bool setSwitchingMode(const nlohmann::ordered_json& val);

 protected:
  // For stand-ins that record what the OLT's reset and clean-up ask of them.
  SwitchDomain();
  void setLogCtxt(std::string s);
  std::shared_ptr<paxu::Wuro_Paxu_Messages> transport() const;
  bool fw(const char* release) const;
  // The PON links of the OLT, when it has a directory.
  std::shared_ptr<LinkDirectory> links() const;
  // Set on the domain; ERROR with `what` and the first code's name on refusal.
  DeviceReply setDomain(const char* branch, const char* leaf, const nlohmann::ordered_json& value);

  std::weak_ptr<Olt> olt_;
  std::string olt_mac_;
  mutable OrvikLock my_lock_;
  std::atomic<std::uint32_t> network_id_{0};
  mutable std::mutex ctxt_m_;  // log_ctxt_, never held across anything
  std::string log_ctxt_;
  // Under my_lock_.
  std::vector<std::shared_ptr<NetworkInlet>> pon_inlets_;
  std::optional<std::string> switching_mode_ = std::string("Multipoint");
};

}  // namespace wuro
