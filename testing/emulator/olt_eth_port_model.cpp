#include "testing/emulator/olt_eth_port_model.h"

#include <algorithm>
#include <stdexcept>

#include "testing/emulator/paxu_ec_reader.h"

namespace testkit::emu {
namespace {

namespace el = eth_leaf;

PaxuAttrKey eth_port_key(uint8_t branch, uint16_t leaf) { return PaxuAttrKey{paxu::obj::kEthPort, 0, branch, leaf}; }
PaxuAttrKey eth_chan_key(uint32_t id, uint8_t branch, uint16_t leaf) {
  return PaxuAttrKey{paxu::obj::kEthChannel, id, branch, leaf};
}

Bytes eth_en(bool on) { return paxu::ec::ui(on ? 1 : 2); }  // Enabled 1, Disabled 2

std::optional<uint64_t> eth_uint(const std::optional<Bytes>& v) {
  if (!v) return std::nullopt;
  paxu::EcReader r(*v);
  auto n = r.next_uint();
  if (!n || !r.finish()) return std::nullopt;
  return n;
}

// The key records are the fields' ECs in their order: Transmit Key has Key
// Select first, the receive keys Key Value first.
Bytes eth_key_value(uint16_t leaf, const EthKeyRecord& k) {
  if (leaf == el::kTransmitKey)
    return paxu::ec::record({paxu::ec::ui(k.key_select), paxu::ec::octets(k.key), paxu::ec::ui(k.first_packet_num)});
  return paxu::ec::record({paxu::ec::octets(k.key), paxu::ec::ui(k.key_select), paxu::ec::ui(k.first_packet_num)});
}

std::optional<EthKeyRecord> eth_parse_key(uint16_t leaf, const Bytes& v) {
  paxu::EcReader r(v);
  EthKeyRecord k;
  std::optional<uint64_t> sel, fpn;
  std::optional<paxu::EcItem> key;
  if (leaf == el::kTransmitKey) {
    sel = r.next_uint();
    key = r.next();
  } else {
    key = r.next();
    sel = r.next_uint();
  }
  fpn = r.next_uint();
  if (!sel || !key || key->empty || !fpn || !r.finish()) return std::nullopt;
  k.key_select = *sel;
  k.key = key->data;
  k.first_packet_num = *fpn;
  return k;
}

// Channel counters: the nine encryption statistics on Generic, then MKA's.
const std::vector<std::pair<uint8_t, uint16_t>> kEthChanCounters = {
    {paxu::kBranchGeneric, 0x5007}, {paxu::kBranchGeneric, 0x5008}, {paxu::kBranchGeneric, 0x5009},
    {paxu::kBranchGeneric, 0x500A}, {paxu::kBranchGeneric, 0x5014}, {paxu::kBranchGeneric, 0x5016},
    {paxu::kBranchGeneric, 0x5031}, {paxu::kBranchGeneric, 0x5032}, {paxu::kBranchGeneric, 0x5033},
    {el::kBranchMka, 0x5001},           {el::kBranchMka, 0x5002},           {el::kBranchMka, 0x5003},
    {el::kBranchMka, 0x5004},           {el::kBranchMka, 0x5005},           {el::kBranchMka, 0x5008},
    {el::kBranchMka, 0x5009},           {el::kBranchMka, 0x500A},           {el::kBranchMka, 0x500B},
    {el::kBranchMka, 0x500C},           {el::kBranchMka, 0x500D},           {el::kBranchMka, 0x500E},
};

// assumption: the OLT refuses a capture VLAN with another TPID than the two
// tag types or a VID outside 1..4094 with "Bad Parameters", and takes an
// empty value as the removal of the capture VLAN.
uint8_t eth_link_capture_set(PaxuHookStores& st, PaxuSetCall& c) {
  if (c.value.empty() || c.value == Bytes{0x80}) {
    st.set(c.store, c.key, Bytes{});
    c.store_value = false;
    return paxu::rc::kNoError;
  }
  paxu::EcReader r(c.value);
  const auto tpid = r.next_uint();
  const auto vid = r.next_uint();
  if (!tpid || !vid || !r.finish()) return paxu::rc::kBadParameters;
  if ((*tpid != 0x8100 && *tpid != 0x88A8) || *vid < 1 || *vid > 4094) return paxu::rc::kBadParameters;
  return paxu::rc::kNoError;
}

// assumption: the OLT refuses a toggle other than 0 or 10..1000 ms, the
// range its documentation gives, with "Bad Parameters".
uint8_t eth_toggle_set(PaxuHookStores&, PaxuSetCall& c) {
  const auto v = eth_uint(c.value);
  if (!v || (*v != 0 && (*v < 10 || *v > 1000))) return paxu::rc::kBadParameters;
  return paxu::rc::kNoError;
}

// assumption: a key record with an association number above 3, a key of
// another length than 16 bytes or a first packet number above 32 bits is
// refused with "Bad Parameters".
uint8_t eth_key_set(PaxuHookStores&, PaxuSetCall& c) {
  const auto k = eth_parse_key(c.key.leaf, c.value);
  if (!k || k->key_select > 3 || k->key.size() != 16 || k->first_packet_num > 0xFFFFFFFFull)
    return paxu::rc::kBadParameters;
  return paxu::rc::kNoError;
}

// assumption: an encryption mode outside the enumeration (0..4) is refused.
uint8_t eth_mode_set(PaxuHookStores&, PaxuSetCall& c) {
  const auto v = eth_uint(c.value);
  return v && *v <= 4 ? paxu::rc::kNoError : paxu::rc::kBadParameters;
}

}  // namespace

OltEthPortModel::OltEthPortModel(PaxuPersonality& p, EthPortOptions o)
    : p_(p), o_(std::move(o)), release_(p.running_firmware().release) {
  const auto known = PaxuPersonality::releases();
  if (std::find(known.begin(), known.end(), release_) == known.end())
    throw std::invalid_argument("ETH port model: the personality runs no known release (\"" + release_ + "\")");
  p.add_object(paxu::obj::kEthPort, 0);
  // assumption: each leaf exists from the release the library gates it at;
  // the Host Switch TLV Table, which the library does not gate, exists in
  // every release and starts empty.
  p.set(PaxuStore::Ram, eth_port_key(el::kBranchEthPort, el::kEthMtu), paxu::ec::ui(o_.mtu));
  p.set(PaxuStore::Ram, eth_port_key(el::kBranchLldp, el::kHostSwitchTlvTable), Bytes{});
  if (release_at_least(release_, "R1.2.1"))
    p.set(PaxuStore::Ram, eth_port_key(el::kBranchLldp, el::kCaptureState), eth_en(o_.lldp_capture));
  if (release_at_least(release_, "R2.2.0")) {
    p.set(PaxuStore::Ram, eth_port_key(el::kBranchLldp, el::kNotificationState), eth_en(o_.lldp_notify));
    p.set(PaxuStore::Ram, eth_port_key(el::kBranchLldp, el::kDestinationAddress), paxu::ec::mac(o_.lldp_destination));
  }
  if (release_at_least(release_, "R4.0.0")) {
    std::vector<Bytes> speeds;
    for (uint64_t s : o_.speed_capability) speeds.push_back(paxu::ec::ui(s));
    p.set(PaxuStore::Ram, eth_port_key(el::kBranchEthPort, el::kSpeedCapability), paxu::ec::record(speeds));
    p.set(PaxuStore::Ram, eth_port_key(el::kBranchEthPort, el::kSpeed), paxu::ec::ui(o_.speed));
    // No capture VLAN at power-on.
    p.set(PaxuStore::Ram, eth_port_key(el::kBranchCfr, el::kLinkCaptureVlan), Bytes{});
  }
  if (release_at_least(release_, "R5.0.0"))
    p.set(PaxuStore::Ram, eth_port_key(el::kBranchProtection, el::kSfpRxLosToggle), paxu::ec::ui(o_.sfp_rx_los_toggle));

  p.on_set(paxu::obj::kEthPort, el::kBranchCfr, el::kLinkCaptureVlan, eth_link_capture_set);
  p.on_set(paxu::obj::kEthPort, el::kBranchProtection, el::kSfpRxLosToggle, eth_toggle_set);
  for (uint16_t leaf : {el::kTransmitKey, el::kReceiveKeyA, el::kReceiveKeyB})
    p.on_set(paxu::obj::kEthChannel, el::kBranchSecurity, leaf, eth_key_set);
  p.on_set(paxu::obj::kEthChannel, el::kBranchSecurity, el::kEncryptionMode, eth_mode_set);
}

OltEthPortModel::~OltEthPortModel() {
  // Each removal waits for a running hook: the personality's lock is held while it runs.
  p_.on_set(paxu::obj::kEthPort, el::kBranchCfr, el::kLinkCaptureVlan, nullptr);
  p_.on_set(paxu::obj::kEthPort, el::kBranchProtection, el::kSfpRxLosToggle, nullptr);
  for (uint16_t leaf : {el::kTransmitKey, el::kReceiveKeyA, el::kReceiveKeyB})
    p_.on_set(paxu::obj::kEthChannel, el::kBranchSecurity, leaf, nullptr);
  p_.on_set(paxu::obj::kEthChannel, el::kBranchSecurity, el::kEncryptionMode, nullptr);
}

void OltEthPortModel::set_host_switch_table(const std::vector<LldpTableRow>& rows) {
  Bytes table;
  for (const auto& r : rows) {
    const Bytes row = paxu::ec::sequence(
        {paxu::ec::ui(r.type), paxu::ec::ui(r.length.value_or(r.value.size())), paxu::ec::octets(r.value)});
    table.insert(table.end(), row.begin(), row.end());
  }
  p_.set(PaxuStore::Ram, eth_port_key(el::kBranchLldp, el::kHostSwitchTlvTable), table);
}

std::optional<std::pair<uint64_t, uint64_t>> OltEthPortModel::link_capture_vlan(PaxuStore s) const {
  const auto v = p_.get(s, eth_port_key(el::kBranchCfr, el::kLinkCaptureVlan));
  if (!v || v->empty()) return std::nullopt;
  paxu::EcReader r(*v);
  const auto tpid = r.next_uint();
  const auto vid = r.next_uint();
  if (!tpid || !vid || !r.finish()) return std::nullopt;
  return std::make_pair(*tpid, *vid);
}

void OltEthPortModel::set_link_capture_vlan(std::optional<std::pair<uint64_t, uint64_t>> v) {
  p_.set(PaxuStore::Ram, eth_port_key(el::kBranchCfr, el::kLinkCaptureVlan),
         v ? paxu::ec::record({paxu::ec::ui(v->first), paxu::ec::ui(v->second)}) : Bytes{});
}

void OltEthPortModel::add_channel(uint32_t id, const EthChanOptions& o) {
  p_.add_object(paxu::obj::kEthChannel, id);
  auto put = [&](uint8_t branch, uint16_t leaf, Bytes v) { p_.set(PaxuStore::Ram, eth_chan_key(id, branch, leaf), std::move(v)); };
  put(el::kBranchSecurity, el::kEncryptionMode, paxu::ec::ui(o.encryption_mode));
  put(el::kBranchSecurity, el::kTransmitKey, eth_key_value(el::kTransmitKey, o.tx_key));
  put(el::kBranchSecurity, el::kReceiveKeyA, eth_key_value(el::kReceiveKeyA, o.rx_key_a));
  put(el::kBranchSecurity, el::kReceiveKeyB, eth_key_value(el::kReceiveKeyB, o.rx_key_b));
  put(el::kBranchSecurity, el::kTxSci, paxu::ec::ui(o.tx_sci));
  put(el::kBranchSecurity, el::kRxSci, paxu::ec::ui(o.rx_sci));
  put(el::kBranchSecurity, el::kTxPktNum, paxu::ec::ui(o.tx_pkt_num));
  put(el::kBranchSecurity, el::kRxPktNumA, paxu::ec::ui(o.rx_pkt_num_a));
  put(el::kBranchSecurity, el::kRxPktNumB, paxu::ec::ui(o.rx_pkt_num_b));
  // assumption: MKA and the channel counters exist from R3.2.0, the release
  // from which the library reads them.
  if (!release_at_least(release_, "R3.2.0")) return;
  put(el::kBranchMka, el::kMkaAdminState, eth_en(o.mka_admin));
  put(el::kBranchMka, el::kCaState, paxu::ec::ui(o.ca_state));
  // Distinct per channel and counter, so a value names what was read.
  uint64_t seed = 3000 + 100 * static_cast<uint64_t>(id);
  for (const auto& [branch, leaf] : kEthChanCounters) put(branch, leaf, paxu::ec::ui(++seed));
}

std::optional<EthKeyRecord> OltEthPortModel::key(uint32_t id, uint16_t leaf) const {
  const auto v = p_.get(PaxuStore::Ram, eth_chan_key(id, el::kBranchSecurity, leaf));
  if (!v) return std::nullopt;
  return eth_parse_key(leaf, *v);
}

std::optional<uint64_t> OltEthPortModel::channel_uint(uint32_t id, uint8_t branch, uint16_t leaf) const {
  return eth_uint(p_.get(PaxuStore::Ram, eth_chan_key(id, branch, leaf)));
}

std::optional<uint64_t> OltEthPortModel::port_uint(uint8_t branch, uint16_t leaf, PaxuStore s) const {
  return eth_uint(p_.get(s, eth_port_key(branch, leaf)));
}

void OltEthPortModel::set_port_uint(uint8_t branch, uint16_t leaf, uint64_t v) {
  p_.set(PaxuStore::Ram, eth_port_key(branch, leaf), paxu::ec::ui(v));
}

void OltEthPortModel::set_channel_uint(uint32_t id, uint8_t branch, uint16_t leaf, uint64_t v) {
  p_.set(PaxuStore::Ram, eth_chan_key(id, branch, leaf), paxu::ec::ui(v));
}

void OltEthPortModel::leave_unanswered(uint32_t id, uint8_t branch, uint16_t leaf) {
  p_.set_attr_fault(eth_chan_key(id, branch, leaf), PaxuAttrFault{paxu::rc::kNoError, true, false, -1, ""});
}

const std::vector<std::pair<uint8_t, uint16_t>>& OltEthPortModel::channel_counter_leaves() { return kEthChanCounters; }

std::vector<OltEthPortModel::Write> OltEthPortModel::writes() const {
  std::vector<Write> out;
  for (const auto& r : p_.requests()) {
    if (r.kind != PaxuRequestKind::Set) continue;
    for (const auto& v : r.values)
      if ((v.key.object_type == paxu::obj::kEthPort && v.key.instance == 0) ||
          v.key.object_type == paxu::obj::kEthChannel)
        out.push_back(Write{r.store, v.key.object_type, v.key.instance, v.key.branch, v.key.leaf, v.value});
  }
  return out;
}

}  // namespace testkit::emu
