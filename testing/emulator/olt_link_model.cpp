/*
 * Adds the registration status, layer-2 settings and counters to the PON links of an emulated OLT,
 * whose links are created by the object model. The constructor hooks the layer-2 leaves: Set hooks
 * judge a value and leave the storing to the personality, and Get hooks step in when the firmware
 * is too old for the leaf. The values live in the personality's stores, so the class has no copy
 * to keep in step. add_link seeds the leaves that the other methods read and change.
 */
#include "testing/emulator/olt_link_model.h"

#include <map>
#include <stdexcept>
#include <utility>

#include "testing/emulator/paxu_ec_reader.h"

namespace testkit::emu {

namespace {

namespace lml = link_leaf;
namespace lm_ot = paxu::obj;

constexpr uint8_t kLmBranchPonLink = 0x01, kLmBranchPloam = 0x10;
// On and off are sent as 1 and 2, so 0 is neither and enabled_set refuses it.
constexpr uint64_t kLmEnabled = 1, kLmDisabled = 2;
constexpr uint64_t kLmMaxLearningLimit = 2046;

PaxuAttrKey lm_key(uint32_t link, uint8_t branch, uint16_t leaf) { return PaxuAttrKey{lm_ot::kPonLink, link, branch, leaf}; }

// The place of a counter on a link; lm_key adds the link number to make a full key.
struct LmCounterLeaf {
  uint8_t branch;
  uint16_t leaf;
};

// assumption: the counter names pair with these leaves as the OLT's
// documentation lists them for a PON link in XGS-PON mode; names the
// documentation gives no link leaf for (MPCP octets, security drops, the
// OMCI/OAM exchange times) have none here.
const std::vector<std::pair<std::string, LmCounterLeaf>>& lm_counter_table() {
  // A leaf number means nothing without its branch: 0x5001 is "RX Filtered Frames" under the
  // Generic branch and "TX Bandwidth Reqs" under the PLOAM branch.
  constexpr uint8_t g = paxu::kBranchGeneric, p = kLmBranchPloam;
  // A vector rather than a map keeps the written order, which counter_names passes on. It is built
  // once, on the first call, so references into it stay valid.
  static const std::vector<std::pair<std::string, LmCounterLeaf>> t{
      {"TX Frames 64", {g, 0x501B}},          {"RX Frames 64", {g, 0x501C}},
      {"TX Frames 65-127", {g, 0x501D}},      {"RX Frames 65-127", {g, 0x501E}},
      {"TX Frames 128-255", {g, 0x501F}},     {"RX Frames 128-255", {g, 0x5020}},
      {"TX Frames 256-511", {g, 0x5021}},     {"RX Frames 256-511", {g, 0x5022}},
      {"TX Frames 512-1023", {g, 0x5023}},    {"RX Frames 512-1023", {g, 0x5024}},
      {"TX Frames 1024-1518", {g, 0x5025}},   {"RX Frames 1024-1518", {g, 0x5026}},
      {"TX Frames 1519-Plus", {g, 0x5027}},   {"RX Frames 1519-Plus", {g, 0x5028}},
      {"TX Unicast Octets", {g, 0x500B}},     {"RX Unicast Octets", {g, 0x500C}},
      {"TX Multi/Broadcast Octets", {g, 0x5011}}, {"RX Multi/Broadcast Octets", {g, 0x5012}},
      {"TX Encrypted Octets", {g, 0x5013}},   {"RX Encrypted Octets", {g, 0x5014}},
      {"TX Plain Octets", {g, 0x5015}},       {"RX Plain Octets", {g, 0x5016}},
      {"RX Overflow Octets", {g, 0x5017}},    {"TX Control Octets", {g, 0x502F}},
      {"RX Control Octets", {g, 0x5030}},     {"TX Frames Unicast", {g, 0x5029}},
      {"TX Frames Multicast", {g, 0x502B}},   {"TX Frames Broadcast", {g, 0x502D}},
      {"RX Filtered Frames", {g, 0x5001}},    {"RX CRC32 Drops", {g, 0x5002}},
      {"RX Too Long Drops", {g, 0x5003}},     {"RX Too Short Drops", {g, 0x5004}},
      {"RX Overflow Drops", {g, 0x5005}},     {"TX Encrypted Frames", {g, 0x5007}},
      {"RX Encrypted Frames", {g, 0x5008}},   {"TX Plain Frames", {g, 0x5009}},
      {"RX Plain Frames", {g, 0x500A}},       {"TX Bandwidth Reqs", {p, 0x5001}},
      {"RX Bandwidth Reqs", {p, 0x5002}},     {"TX MPCP/PLOAM", {p, 0x5003}},
      {"RX MPCP/PLOAM", {p, 0x5004}},         {"RX HEC Errors", {p, 0x5005}},
      {"RX Empty Slots", {p, 0x5006}},        {"RX Good BIP Blocks", {p, 0x5007}},
      {"RX Errored BIP Blocks", {p, 0x5008}}, {"RX FEC Good Blocks", {p, 0x5009}},
      {"RX FEC Corrected Blocks", {p, 0x500A}}, {"RX FEC Uncorrectable Blocks", {p, 0x500B}},
      {"RX CRC8 Errors", {p, 0x500C}},        {"RX FEC Corrections", {p, 0x5010}},
      {"RX Errored BIP Bits", {p, 0x5011}},   {"Good Key Exchanges", {p, 0x5012}},
      {"Bad Key Exchanges", {p, 0x5013}},     {"RX PLOAM MIC Errors", {p, 0x5014}},
      {"TX PLOAM DS Ranging Time", {p, 0x5015}}, {"PLOAM Timeouts", {p, 0x5016}},
      {"RX OMCI", {lml::kBranchOmci, 0x5002}}, {"TX OAM", {lml::kBranchOam, 0x5001}},
      {"RX OAM", {lml::kBranchOam, 0x5002}},
  };
  return t;
}

// Returns a reference into the static table, so it may be kept. An unknown name throws, which
// makes a misspelt counter fail at once instead of reading as zero.
const LmCounterLeaf& lm_counter(const std::string& name) {
  for (const auto& [n, l] : lm_counter_table())
    if (n == name) return l;
  throw std::out_of_range("no PON link leaf for counter " + name);
}

// Takes exactly one unsigned value. A missing attribute, a wrong form and trailing data all give
// nullopt, so callers cannot tell them apart.
std::optional<uint64_t> lm_uint(const std::optional<Bytes>& v) {
  if (!v) return std::nullopt;
  paxu::EcReader r(*v);
  auto x = r.next_uint();
  if (!x || !r.finish()) return std::nullopt;
  return x;
}

}  // namespace

OltLinkModel::OltLinkModel(PaxuPersonality& p, OltObjectModel& objects) : p_(p), objects_(objects) { install(); }

OltLinkModel::~OltLinkModel() { uninstall(); }

// The hooks capture this, which is why the class is not copyable and the destructor has to take
// them out. The learning limit has no Get hook because it is not tied to a release.
void OltLinkModel::install() {
  p_.on_set(lm_ot::kPonLink, lml::kBranchL2, lml::kLearningLimit,
            [this](PaxuHookStores& st, PaxuSetCall& c) { return learning_limit_set(st, c); });
  p_.on_set(lm_ot::kPonLink, lml::kBranchL2, lml::kDropUnknownSource,
            [this](PaxuHookStores& st, PaxuSetCall& c) { return enabled_set(st, c, "R2.2.0"); });
  p_.on_set(lm_ot::kPonLink, lml::kBranchL2, lml::kRetainOuterCos,
            [this](PaxuHookStores& st, PaxuSetCall& c) { return enabled_set(st, c, "R2.3.0"); });
  p_.on_get(lm_ot::kPonLink, lml::kBranchL2, lml::kDropUnknownSource,
            [this](PaxuHookStores& st, PaxuGetCall& c) { return gated_get(st, c, "R2.2.0"); });
  p_.on_get(lm_ot::kPonLink, lml::kBranchL2, lml::kRetainOuterCos,
            [this](PaxuHookStores& st, PaxuGetCall& c) { return gated_get(st, c, "R2.3.0"); });
}

// A null handler removes a hook. The lists must match install(), or a later request would call
// into a destroyed model.
void OltLinkModel::uninstall() {
  for (uint16_t l : {lml::kLearningLimit, lml::kDropUnknownSource, lml::kRetainOuterCos})
    p_.on_set(lm_ot::kPonLink, lml::kBranchL2, l, nullptr);
  for (uint16_t l : {lml::kDropUnknownSource, lml::kRetainOuterCos}) p_.on_get(lm_ot::kPonLink, lml::kBranchL2, l, nullptr);
}

// assumption: a limit above 2046 is refused as a bad parameter.
uint8_t OltLinkModel::learning_limit_set(PaxuHookStores&, PaxuSetCall& c) {
  paxu::EcReader r(c.value);
  auto v = r.next_uint();
  // 0 passes, as it stands for no limit: 0 and 2046 are accepted, 2047 is not.
  if (!v || !r.finish() || *v > kLmMaxLearningLimit) return paxu::rc::kBadParameters;
  return paxu::rc::kNoError;
}

// Serves both on/off leaves, which differ in the release that brought them. The release is checked
// before the value, so old firmware answers Unsupported even to a malformed value.
uint8_t OltLinkModel::enabled_set(PaxuHookStores& st, PaxuSetCall& c, const char* since) {
  if (!release_at_least(st.release(), since)) return paxu::rc::kUnsupported;
  paxu::EcReader r(c.value);
  auto v = r.next_uint();
  if (!v || !r.finish() || (*v != kLmEnabled && *v != kLmDisabled)) return paxu::rc::kBadParameters;
  return paxu::rc::kNoError;
}

// assumption: firmware older than the leaf answers it Unsupported.
std::optional<PaxuGetAnswer> OltLinkModel::gated_get(PaxuHookStores& st, PaxuGetCall&, const char* since) {
  // The code without a value hides what add_link stored, since add_link writes the leaf whatever
  // the release. The nullopt below leaves the Get to the personality.
  if (!release_at_least(st.release(), since)) return PaxuGetAnswer{std::nullopt, paxu::rc::kUnsupported};
  return std::nullopt;
}

uint32_t OltLinkModel::add_link(LinkRegistration status) {
  // The object model picks the link number, which the keys below need, and may already have seeded
  // counters.
  const uint32_t link = objects_.add_pon_link(true);
  // assumption: a new link has no learning limit (0), does not drop unknown
  // sources and does not retain the outer CoS.
  p_.set(lm_key(link, kLmBranchPonLink, lml::kRegistrationStatus), paxu::ec::ui(static_cast<uint64_t>(status)));
  p_.set(lm_key(link, lml::kBranchL2, lml::kLearningLimit), paxu::ec::ui(0));
  p_.set(lm_key(link, lml::kBranchL2, lml::kDropUnknownSource), paxu::ec::ui(kLmDisabled));
  p_.set(lm_key(link, lml::kBranchL2, lml::kRetainOuterCos), paxu::ec::ui(kLmDisabled));
  // The object model gives the Generic transmit counters values of their own: "TX Unicast Octets"
  // of link 1 starts at 3101. Counters it does not seed start at 0.
  for (const auto& [name, leaf] : lm_counter_table()) {
    if (p_.get(lm_key(link, leaf.branch, leaf.leaf))) continue;  // the object model's own seed stays
    p_.set(lm_key(link, leaf.branch, leaf.leaf), paxu::ec::ui(0));
  }
  return link;
}

bool OltLinkModel::set_registration(uint32_t link, LinkRegistration status) {
  // Writing through set_existing keeps a late status change from bringing a deleted link back.
  return p_.set_existing(lm_ot::kPonLink, link,
                         {{lm_key(link, kLmBranchPonLink, lml::kRegistrationStatus), paxu::ec::ui(static_cast<uint64_t>(status))}});
}

// The status is stored before the event goes out, so a Get prompted by the event finds the new
// value. For a missing link, a status other than Deregistered is still announced, though nothing
// is stored.
bool OltLinkModel::send_registration_event(uint32_t link, LinkRegistration status) {
  // A link deleted meanwhile stays deleted (its status is not written
  // again) and has no deregistration to announce.
  if (!set_registration(link, status) && status == LinkRegistration::Deregistered) return true;
  const Bytes value = paxu::ec::ui(static_cast<uint64_t>(status));
  return p_.send_event(lm_ot::kPonLink, link, {{lm_key(link, kLmBranchPonLink, lml::kRegistrationStatus), value}});
}

std::optional<uint64_t> OltLinkModel::stored_uint(uint32_t link, uint8_t branch, uint16_t leaf) const {
  return lm_uint(p_.get(lm_key(link, branch, leaf)));
}

std::optional<uint64_t> OltLinkModel::learning_limit(uint32_t link) const {
  return stored_uint(link, lml::kBranchL2, lml::kLearningLimit);
}

std::optional<bool> OltLinkModel::drop_unknown_source(uint32_t link) const {
  auto v = stored_uint(link, lml::kBranchL2, lml::kDropUnknownSource);
  if (!v) return std::nullopt;
  // Just 1 counts as on; any other stored number reads as false.
  return *v == kLmEnabled;
}

std::optional<bool> OltLinkModel::retain_outer_cos(uint32_t link) const {
  auto v = stored_uint(link, lml::kBranchL2, lml::kRetainOuterCos);
  if (!v) return std::nullopt;
  return *v == kLmEnabled;
}

// Follows the table's order, and each name in it is accepted by set_counter and counter.
const std::vector<std::string>& OltLinkModel::counter_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& e : lm_counter_table()) v.push_back(e.first);
    return v;
  }();
  return names;
}

// Has no check that the link exists, unlike set_registration.
void OltLinkModel::set_counter(uint32_t link, const std::string& name, uint64_t value) {
  const auto& l = lm_counter(name);
  p_.set(lm_key(link, l.branch, l.leaf), paxu::ec::ui(value));
}

// An unknown name throws, while a known one without a stored value gives nullopt.
std::optional<uint64_t> OltLinkModel::counter(uint32_t link, const std::string& name) const {
  const auto& l = lm_counter(name);
  return stored_uint(link, l.branch, l.leaf);
}

}  // namespace testkit::emu
