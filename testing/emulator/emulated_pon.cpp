#include "testing/emulator/emulated_pon.h"

#include <algorithm>
#include <condition_variable>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/omci_personality.h"
#include "testing/emulator/paxu_ec_reader.h"
#include "testing/emulator/paxu_personality.h"

namespace testkit::emu {

namespace {

namespace po = pon_oam;

// Branches and leaves the PON writes, from the attribute table.
constexpr uint8_t kEpBranchPonPort = 0x07, kEpBranchPonLink = 0x01, kEpBranchMpcp = 0xCC, kEpBranchPloam = 0x10;
constexpr uint8_t kEpBranchOam = 0x0A;
constexpr uint16_t kEpBaseLinkTable = 0x0008, kEpLinkAutoProvisioning = 0x000B;  // PON Port
constexpr uint16_t kEpGrantedLinkTable = 0x0001, kEpBaseLink = 0x0003, kEpRegistrationStatus = 0x0009;
constexpr uint16_t kEpRegistrationAllowed = 0x000C, kEpDeregistrationReason = 0x000D;  // PON Link
constexpr uint16_t kEpLaserOn = 0x0002, kEpLaserOff = 0x0003, kEpLlid = 0x0007, kEpMacAddress = 0x0008;
constexpr uint16_t kEpUnprovisionedMacs = 0x000B, kEpRoundTripTime = 0x000D;  // MPCP
constexpr uint16_t kEpOsn = 0x0007, kEpAllocId = 0x0008, kEpXgemPortId = 0x0009, kEpRegistrationId = 0x000C;
constexpr uint16_t kEpDyingGasp = 0x000E, kEpUnprovisionedOsns = 0x000F, kEpExpectedRegistrationId = 0x0012;
constexpr uint16_t kEpEqualizationDelay = 0x00B5;  // PLOAM
constexpr uint16_t kEpHbtxState = 0x0001, kEpHbtxRemoteTlv = 0x0004, kEpStableHbrxDrop = 0x0005;  // OAM
constexpr uint8_t kEpBranchSecurity = 0x5E;
constexpr uint16_t kEpEncryptionMode = 0x0001, kEpTransmitKey = 0x0002;  // Security
constexpr uint16_t kEpGrantingLink = 0x0004;                                          // PON Link
constexpr uint16_t kEpStatDeregistrations = 0x5001, kEpStatRegistrations = 0x5002;  // PON Link
constexpr uint64_t kEpEnabled = 1, kEpDisabled = 2;
// PON Port PLOAM actions.
constexpr uint16_t kEpDisableSerial = 0x7001, kEpEnableSerial = 0x7002, kEpDeactivateOnuId = 0x7003;
// The channel the OLT's own requests travel on in a tunnelled frame.
constexpr uint16_t kEpOltChannel = 0x7FFE;
// The Alloc IDs the OLT hands out itself; reading: the range above the
// ONU-IDs, as G.9807.1 leaves 1024 and up to the OLT.
constexpr uint64_t kEpAllocAutoFirst = 1024, kEpAllocAutoLast = 16383;
constexpr size_t kEpRegIdLen = 36;

PaxuAttrKey ep_link_key(uint32_t link, uint8_t branch, uint16_t leaf) {
  return PaxuAttrKey{paxu::obj::kPonLink, link, branch, leaf};
}
PaxuAttrKey ep_port_key(uint8_t branch, uint16_t leaf) { return PaxuAttrKey{paxu::obj::kPonPort, 0, branch, leaf}; }

std::optional<Bytes> ep_octets(const Bytes& v);
std::optional<uint64_t> ep_stored_uint(const PaxuHookStores& st, const PaxuAttrKey& k);

uint16_t ep_be16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

struct EpTlv {
  uint8_t type;
  Bytes value;
};

// Information TLVs from `at` on: stops at the end TLV or a length that does
// not fit.
std::vector<EpTlv> ep_tlvs(const Bytes& b, size_t at) {
  std::vector<EpTlv> out;
  while (at + 2 <= b.size()) {
    const uint8_t type = b[at], len = b[at + 1];
    if (type == 0 || len < 2 || at + len > b.size()) break;
    out.push_back({type, Bytes(b.begin() + static_cast<long>(at) + 2, b.begin() + static_cast<long>(at) + len)});
    at += len;
  }
  return out;
}

const EpTlv* ep_find(const std::vector<EpTlv>& tlvs, uint8_t type) {
  for (const auto& t : tlvs)
    if (t.type == type) return &t;
  return nullptr;
}

}  // namespace

Bytes pon_info_value(bool orvik, uint32_t vendor_specific) {
  // oam_version 1, revision 0, DTE states 0, OAM config 0x1B, PDU config 1200.
  Bytes v{0x01, 0x00, 0x00, 0x00, 0x1B, 0x04, 0xB0};
  // assumption: a link that is not the maker's names the DPoE OUI in its
  // Local Information; a link's own vendor-specific information is 0 (its
  // DPoE version travels in the organisation TLV).
  const uint8_t* oui = orvik ? po::kMakerOui : po::kDpoeOui;
  v.insert(v.end(), oui, oui + 3);
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(vendor_specific >> s));
  return v;
}

struct EmulatedPon::State : std::enable_shared_from_this<EmulatedPon::State> {
  struct Link {
    EponLinkInfo info;
    Mac onu{};
    bool orvik = false;
    uint8_t dpoe_version = po::kDefaultDpoeVersion;
    bool heartbeated = false;
    bool unclaimed = false;  // a secondary link without its 'Base Link' yet
    LinkOamFault fault = LinkOamFault::None;
    bool local_stable = false;  // our Local Information came back echoed
    Bytes peer_local{};         // the host's last Local Information, echoed as our Remote
    Device* dev = nullptr;
  };
  struct EponOnu {
    Mac mac{};
    std::vector<Mac> links;  // base first
    bool registered = true;
    DpoeOnu* dpoe = nullptr;
  };
  struct GponOnu {
    std::string vendor;
    uint32_t vssn = 0;
    uint32_t link = 0;
    bool registered = true;
    OmciOnu* omci = nullptr;
  };

  State(Device& o, PaxuPersonality& pp, OltObjectModel& ob, OltPonPortModel& po_, OltLinkModel& lm, OmciOlt* om)
      : olt(o), p(pp), objects(ob), port(po_), links(lm), omci(om) {}

  Device& olt;
  PaxuPersonality& p;
  OltObjectModel& objects;
  OltPonPortModel& port;
  OltLinkModel& links;
  OmciOlt* omci;

  // Timer jobs run under job_m and only while alive: once the PON is gone
  // none touches the models it was given.
  std::mutex job_m;
  bool alive = true;

  // Orders each registration change with its announcement, so that of two
  // racing changes the leaves end as the last one left the flag. Taken
  // before m and the personality's lock, never under them.
  std::mutex reg_m;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::map<Mac, Link> by_mac;
  std::map<uint16_t, Mac> by_llid;
  std::vector<EponOnu> epon;
  std::vector<GponOnu> gpon;
  std::vector<Mac> unprovisioned_macs;
  std::vector<Bytes> unprovisioned_osns;
  std::vector<LinkOamFrame> record;
  std::optional<Mac> host;
  // The key and heartbeat write logs: their own lock, as the hooks that
  // fill them run under the personality's.
  mutable std::mutex log_m;
  std::vector<LinkLeafWrite> key_log, hbtx_log;
  uint16_t next_llid = 1;
  bool heartbeats = false;
  std::chrono::milliseconds hb_period{1000};
  uint64_t hb_generation = 0;
  std::optional<uint8_t> alloc_refusal;  // the code an Alloc ID write is answered with
  std::chrono::milliseconds reg_delay{0};
  std::optional<int> reg_only;
  bool follow_queues = false;  // set by set_link_registration
  std::map<Mac, LinkOamFault> faults_on_registration;
  std::map<Mac, std::pair<uint32_t, uint16_t>> retired;  // deregistered secondary links: PON Link, LLID
  std::map<Mac, Mac> pending;  // secondary link -> its ONU: asked for, waiting for a host-made PON Link
  // Unprovisioned ONUs waiting for the host to make their base link.
  std::map<Bytes, Bytes> unprovisioned_reg_ids;       // OSN -> registration id
  std::map<Mac, EponOnuOptions> unprovisioned_epon;  // ONU MAC -> its options
  std::vector<PonPloamAction> ploam_log;
  std::vector<PonLaserEnable> laser_log;
  // Serial numbers (OSN octets) Disable Serial Number holds off, with the
  // registration id each had, for its return as unprovisioned.
  std::map<Bytes, Bytes> sn_disabled;
  std::set<Mac> laser_dark;  // D-ONUs whose laser is off

  static Bytes sn_osn(const std::string& vendor, uint32_t vssn) {
    Bytes osn(vendor.begin(), vendor.end());
    for (int s = 24; s >= 0; s -= 8) osn.push_back(static_cast<uint8_t>(vssn >> s));
    return osn;
  }
  void on_serial_action(bool disable, const Bytes& osn);
  void watch_laser(const Mac& onu, DpoeOnu* d);
  void on_laser_action(const Mac& onu, const DpoeAction& a);
  void laser_on(const Mac& onu);

  // Built under m.
  Bytes info_pdu(const Link& l, bool heartbeat) const {
    uint16_t flags = l.local_stable ? po::kLocalStable : po::kLocalEvaluating;
    if (heartbeat) flags = po::kLocalStable | po::kRemoteStable;
    Bytes p{po::kSubtypeOam, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags), po::kCodeInformation};
    const Bytes local = pon_info_value(l.orvik, 0);
    p.push_back(po::kTlvLocal);
    p.push_back(16);
    p.insert(p.end(), local.begin(), local.end());
    Bytes remote = l.peer_local;
    // assumption: a heartbeated link echoes what the host's discovery sends
    // (maker OUI, vendor-specific information 35) before it has heard it.
    if (remote.size() != 14 && heartbeat) remote = pon_info_value(true, po::kDefaultDpoeVersion);
    if (remote.size() == 14 && l.fault != LinkOamFault::MissingTlv) {
      if (l.fault == LinkOamFault::VersionMismatch) remote[13] = static_cast<uint8_t>(remote[13] + 1);
      p.push_back(po::kTlvRemote);
      p.push_back(16);
      p.insert(p.end(), remote.begin(), remote.end());
    }
    // DPoE organisation TLV: OUI, info TLV type 0, the link's DPoE OAM version.
    p.insert(p.end(), {po::kTlvOrg, 7, po::kDpoeOui[0], po::kDpoeOui[1], po::kDpoeOui[2], 0x00, l.dpoe_version});
    p.push_back(0x00);
    return p;
  }

  bool registered_link(const Link& l) const {
    for (const auto& o : epon)
      if (o.mac == l.onu) return o.registered;
    return false;
  }

  // One OAM PDU (from its flags on) that reached a link; the answer to send, if any.
  std::optional<Bytes> on_oam(const Mac& link, const Mac& from, bool tunnelled, uint16_t chan_id, const Bytes& oam,
                              size_t oam_at) {
    std::lock_guard g(m);
    auto it = by_mac.find(link);
    if (it == by_mac.end()) return std::nullopt;
    Link& l = it->second;
    LinkOamFrame r;
    r.link = link;
    r.llid = l.info.llid;
    r.tunnelled = tunnelled;
    r.subtype = tunnelled ? po::kSubtypeEncap : po::kSubtypeOam;
    r.chan_id = chan_id;
    r.flags = ep_be16(oam, oam_at);
    r.code = oam[oam_at + 2];
    r.oam.assign(oam.begin() + static_cast<long>(oam_at), oam.end());
    r.at = std::chrono::steady_clock::now();
    record.push_back(r);
    cv.notify_all();
    if (!host) host = from;
    // assumption: a deregistered link and a silent one answer nothing.
    if (l.fault == LinkOamFault::Silent || !registered_link(l)) return std::nullopt;
    if (r.code == po::kCodeInformation) {
      const auto tlvs = ep_tlvs(oam, oam_at + 3);
      if (const auto* loc = ep_find(tlvs, po::kTlvLocal); loc && loc->value.size() == 14) l.peer_local = loc->value;
      // assumption: the link turns local stable once the host echoes its
      // Local Information unchanged, and evaluating again when it does not.
      if (const auto* rem = ep_find(tlvs, po::kTlvRemote); rem && rem->value.size() == 14)
        l.local_stable = rem->value == pon_info_value(l.orvik, 0);
      return info_pdu(l, false);
    }
    // DPoE Get of the D-ONU's Device Id on a secondary link: the base link's
    // own DpoeOnu answers for the base link.
    // assumption: a secondary link answers the Device Id with the ONU MAC and
    // nothing else of the DPoE Get.
    static const uint8_t kGetDeviceId[] = {0xFE, 0x00, 0x10, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x01, 0x00, 0xD7, 0x00, 0x02};
    if (!l.info.base && oam.size() >= oam_at + 2 + sizeof kGetDeviceId &&
        std::equal(std::begin(kGetDeviceId), std::end(kGetDeviceId), oam.begin() + static_cast<long>(oam_at) + 2)) {
      Bytes a{po::kSubtypeOam, 0x00, 0x50, 0xFE, 0x00, 0x10, 0x00, 0x02, 0xD6, 0x00, 0x00, 0x01, 0x00, 0xD7, 0x00, 0x02, 0x06};
      Mac who = l.onu;
      if (l.fault == LinkOamFault::ForeignDeviceId) who[5] = static_cast<uint8_t>(who[5] ^ 0x80);
      a.insert(a.end(), who.begin(), who.end());
      a.insert(a.end(), {0x00, 0x00});
      return a;
    }
    return std::nullopt;
  }

  void refresh_tables() {
    std::vector<uint32_t> bases;
    std::vector<Mac> macs;
    std::vector<Bytes> osns;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> granted;
    std::vector<uint32_t> unclaimed;
    {
      std::lock_guard g(m);
      for (const auto& o : epon) {
        const uint32_t base = by_mac.at(o.links.front()).info.link;
        bases.push_back(base);
        std::vector<uint32_t> sec;
        for (size_t i = 1; i < o.links.size(); ++i) {
          const Link& l = by_mac.at(o.links[i]);
          if (l.unclaimed) unclaimed.push_back(l.info.link);
          sec.push_back(l.info.link);
        }
        granted.emplace_back(base, sec);
      }
      for (const auto& o : gpon) {
        bases.push_back(o.link);
        granted.emplace_back(o.link, std::vector<uint32_t>{});
      }
      macs = unprovisioned_macs;
      osns = unprovisioned_osns;
    }
    auto ocs = [](const std::vector<uint32_t>& ids) {
      std::vector<Bytes> v;
      for (uint32_t i : ids) v.push_back(paxu::ec::oc(paxu::obj::kPonLink, i));
      return paxu::ec::record(v);
    };
    // A secondary link whose base the host has not named yet is granted by nobody.
    for (uint32_t id : unclaimed)
      if (!p.get(ep_link_key(id, kEpBranchPonLink, kEpBaseLink)))
        for (auto& [base, sec] : granted) std::erase(sec, id);
    p.set(ep_port_key(kEpBranchPonPort, kEpBaseLinkTable), ocs(bases));
    // assumption: a base link's Granted Link Table lists the ONU's other
    // links, not the base link itself.
    for (const auto& [base, sec] : granted) p.set(ep_link_key(base, kEpBranchPonLink, kEpGrantedLinkTable), ocs(sec));
    if (port.mode() == PonMode::Epon) {
      std::vector<Bytes> v;
      for (const auto& mac : macs) v.push_back(paxu::ec::mac(mac));
      p.set(ep_port_key(kEpBranchMpcp, kEpUnprovisionedMacs), paxu::ec::record(v));
    } else {
      std::vector<Bytes> v;
      for (const auto& osn : osns) v.push_back(paxu::ec::octets(osn));
      p.set(ep_port_key(kEpBranchPloam, kEpUnprovisionedOsns), paxu::ec::record(v));
    }
  }

  bool auto_provisioning() const {
    auto v = port.stored_uint(PaxuStore::Ram, kEpBranchPonPort, kEpLinkAutoProvisioning);
    return v && *v == kEpEnabled;
  }

  // The PON Link instances of an ONU, by its MAC or its serial.
  std::vector<uint32_t> epon_link_ids(const Mac& onu) const {
    std::lock_guard g(m);
    std::vector<uint32_t> ids;
    for (const auto& o : epon)
      if (o.mac == onu)
        for (const auto& l : o.links) ids.push_back(by_mac.at(l).info.link);
    return ids;
  }

  bool set_epon_registered(const Mac& onu, bool on, PonDeregReason why) {
    std::lock_guard rg(reg_m);
    std::vector<uint32_t> ids;
    {
      std::lock_guard g(m);
      auto it = std::find_if(epon.begin(), epon.end(), [&](const EponOnu& o) { return o.mac == onu; });
      if (it == epon.end()) return false;
      // A dark laser registers nothing.
      if (on && laser_dark.count(onu)) return false;
      it->registered = on;
      cv.notify_all();
      for (const auto& l : it->links) {
        ids.push_back(by_mac.at(l).info.link);
        by_mac.at(l).local_stable = false;
      }
    }
    return announce(ids, on, why);
  }

  bool set_gpon_state(const std::string& vendor, uint32_t vssn, bool on, PonDeregReason why) {
    std::lock_guard rg(reg_m);
    uint32_t link = 0;
    OmciOnu* onu = nullptr;
    {
      std::lock_guard g(m);
      auto it = std::find_if(gpon.begin(), gpon.end(), [&](const GponOnu& o) { return o.vendor == vendor && o.vssn == vssn; });
      if (it == gpon.end()) return false;
      // A disabled serial number registers nothing.
      if (on && sn_disabled.count(sn_osn(vendor, vssn))) return false;
      it->registered = on;
      cv.notify_all();
      link = it->link;
      onu = it->omci;
    }
    if (onu) onu->set_registered(on);
    if (on) p.set(ep_link_key(link, kEpBranchPloam, kEpDyingGasp), paxu::ec::ui(kEpDisabled));
    return announce({link}, on, why);
  }

  // Writes the status and reason of each link and sends one event per link.
  bool announce(const std::vector<uint32_t>& ids, bool on, PonDeregReason why) {
    bool sent = true;
    for (uint32_t id : ids) {
      if (!on) {
        // A PON Link the host deleted meanwhile has nothing left to
        // deregister; writing its leaves would make it again.
        if (p.set_existing(paxu::obj::kPonLink, id,
                           {{ep_link_key(id, kEpBranchPonLink, kEpDeregistrationReason),
                             paxu::ec::ui(static_cast<uint64_t>(why))}}))
          sent = links.send_registration_event(id, LinkRegistration::Deregistered) && sent;
        continue;
      }
      p.set(ep_link_key(id, kEpBranchPonLink, kEpDeregistrationReason), paxu::ec::ui(static_cast<uint64_t>(PonDeregReason::None)));
      sent = links.send_registration_event(id, LinkRegistration::Registered) && sent;
    }
    return sent;
  }

  // "Registration Allowed" written on a base link: Disabled deregisters its
  // ONU, Enabled lets it register again. Runs on the timer thread, outside
  // the personality's lock.
  void on_allowed(uint32_t link, bool allowed) {
    std::optional<Mac> onu;
    std::optional<std::pair<std::string, uint32_t>> serial;
    {
      std::lock_guard g(m);
      for (const auto& o : epon)
        if (by_mac.at(o.links.front()).info.link == link) onu = o.mac;
      for (const auto& o : gpon)
        if (o.link == link) serial = std::make_pair(o.vendor, o.vssn);
    }
    // assumption: a disallowed ONU is deregistered as Host Triggered.
    if (onu) set_epon_registered(*onu, allowed, PonDeregReason::Host);
    if (serial) set_gpon_state(serial->first, serial->second, allowed, PonDeregReason::Host);
  }

  size_t heartbeat_once() {
    std::vector<std::pair<Device*, Bytes>> out;
    Mac to{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const auto holder = p.lock_holder();
    {
      std::lock_guard g(m);
      // assumption: heartbeats go to the host that last sent a link OAM, or
      // else to the OLT's management lock holder, or else are broadcast.
      if (host) {
        to = *host;
      } else if (holder) {
        to = *holder;
      }
      for (const auto& [mac, l] : by_mac)
        if (l.heartbeated && l.dev && l.fault != LinkOamFault::Silent && registered_link(l))
          out.emplace_back(l.dev, info_pdu(l, true));
    }
    size_t n = 0;
    for (const auto& [dev, pdu] : out) n += dev->send(to, po::kEthertype, pdu) ? 1 : 0;
    return n;
  }

  void arm_heartbeat(uint64_t gen) {
    std::weak_ptr<State> w = shared_from_this();
    olt.emulator().after(std::chrono::duration_cast<std::chrono::microseconds>(hb_period), [w, gen] {
      auto s = w.lock();
      if (!s) return;
      std::lock_guard jg(s->job_m);
      if (!s->alive) return;
      {
        std::lock_guard g(s->m);
        if (!s->heartbeats || s->hb_generation != gen) return;
      }
      s->heartbeat_once();
      s->arm_heartbeat(gen);
    });
  }

  std::vector<uint32_t> base_links() const {
    std::lock_guard g(m);
    std::vector<uint32_t> v;
    for (const auto& o : epon) v.push_back(by_mac.at(o.links.front()).info.link);
    for (const auto& o : gpon) v.push_back(o.link);
    return v;
  }

  // Secondary links that may still stand in the Base Link Table.
  std::vector<uint32_t> unclaimed_links() const {
    std::lock_guard g(m);
    std::vector<uint32_t> v;
    for (const auto& [mac, l] : by_mac)
      if (l.unclaimed) v.push_back(l.info.link);
    return v;
  }

  bool answers(const Mac& link) const {
    std::lock_guard g(m);
    auto it = by_mac.find(link);
    return it != by_mac.end() && it->second.fault != LinkOamFault::Silent && registered_link(it->second);
  }

  // The leaves of a link that has just registered (its MPCP MAC and LLID
  // included), and its own device answering OAM.
  // `new_responder`: a responder joins a device that already exists too.
  Device* setup_link(uint32_t link, const Mac& lm, uint16_t llid, bool orvik, bool heartbeated,
                     std::optional<uint32_t> base, bool new_responder = false);

  // reading: link MACs keep the ONU's first 36 bits; the last 12 are the
  // ONU's own plus the link offset.
  static Mac link_mac(const Mac& onu, size_t offset) {
    const unsigned low = ((static_cast<unsigned>(onu[4]) << 8 | onu[5]) & 0xFFF) + static_cast<unsigned>(offset);
    Mac m = onu;
    m[4] = static_cast<uint8_t>((onu[4] & 0xF0) | ((low >> 8) & 0x0F));
    m[5] = static_cast<uint8_t>(low);
    return m;
  }

  // A host-made PON Link whose MPCP MAC is this one: (link, LLID).
  std::optional<std::pair<uint32_t, uint16_t>> host_made_link(const Mac& lm) {
    std::optional<std::pair<uint32_t, uint16_t>> out;
    const Bytes want = paxu::ec::mac(lm);
    p.with_stores([&](PaxuHookStores& st) {
      for (uint32_t id : st.instances(paxu::obj::kPonLink)) {
        auto mac = st.get(PaxuStore::Ram, ep_link_key(id, kEpBranchMpcp, kEpMacAddress));
        auto llid = st.get(PaxuStore::Ram, ep_link_key(id, kEpBranchMpcp, kEpLlid));
        if (!mac || *mac != want || !llid) continue;
        paxu::EcReader r(*llid);
        if (auto v = r.next_uint()) out = std::make_pair(id, static_cast<uint16_t>(*v));
      }
    });
    return out;
  }

  // One secondary link of `onu` registers (or waits for its PON Link).
  void register_secondary(const Mac& onu, const Mac& lm) {
    bool orvik = false;
    uint8_t version = po::kDefaultDpoeVersion;
    uint32_t base = 0;
    {
      std::lock_guard g(m);
      auto it = std::find_if(epon.begin(), epon.end(), [&](const EponOnu& o) { return o.mac == onu; });
      if (it == epon.end() || by_mac.count(lm)) return;
      const Link& b = by_mac.at(it->links.front());
      orvik = b.orvik;
      version = b.dpoe_version;
      base = b.info.link;
    }
    uint32_t link = 0;
    uint16_t llid = 0;
    std::optional<std::pair<uint32_t, uint16_t>> was;
    {
      std::lock_guard g(m);
      if (auto r = retired.find(lm); r != retired.end()) was = r->second;
    }
    bool host_made = false;
    if (auto_provisioning()) {
      // reading: a link that registers again finds the PON Link the OLT
      // made for it before, with its LLID.
      if (was && links.set_registration(was->first, LinkRegistration::Registered)) {
        std::tie(link, llid) = *was;
      } else {
        link = links.add_link(LinkRegistration::Registered);
        std::lock_guard g(m);
        llid = next_llid++;
      }
    } else if (auto made = host_made_link(lm);
               made && links.set_registration(made->first, LinkRegistration::Registered)) {
      // Checked by the write: the host may have deleted the link meanwhile.
      host_made = true;
      std::tie(link, llid) = *made;
    } else {
      std::lock_guard g(m);
      pending[lm] = onu;
      return;
    }
    // reading: a link the host made is no link of any ONU to the OLT until
    // the host names its base link.
    Device* dev = setup_link(link, lm, llid, orvik, false, host_made ? std::nullopt : std::optional<uint32_t>(base));
    {
      std::lock_guard g(m);
      pending.erase(lm);
      auto it = std::find_if(epon.begin(), epon.end(), [&](const EponOnu& o) { return o.mac == onu; });
      if (it == epon.end()) return;
      Link l;
      l.info = EponLinkInfo{lm, llid, link, false};
      l.onu = onu;
      l.orvik = orvik;
      l.dpoe_version = version;
      l.dev = dev;
      if (auto f = faults_on_registration.find(lm); f != faults_on_registration.end()) l.fault = f->second;
      by_mac[lm] = l;
      by_llid[llid] = lm;
      it->links.push_back(lm);
      std::sort(it->links.begin() + 1, it->links.end());
    }
    refresh_tables();
    announce({link}, true, PonDeregReason::None);
  }

  // An LLID/queue configuration of n LLIDs reached the D-ONU of `onu`.
  void on_llid_count(const Mac& onu, size_t n) {
    const size_t keep = std::max<size_t>(n, 1);
    std::vector<uint32_t> gone;
    std::vector<Mac> want;
    {
      std::lock_guard g(m);
      auto it = std::find_if(epon.begin(), epon.end(), [&](const EponOnu& o) { return o.mac == onu; });
      if (it == epon.end()) return;
      for (size_t i = keep; i < 256; ++i) pending.erase(link_mac(onu, i));
      std::vector<Mac> kept;
      for (size_t i = 0; i < it->links.size(); ++i) {
        const Mac lm = it->links[i];
        bool within = i == 0;
        for (size_t k = 1; k < keep && !within; ++k) within = lm == link_mac(onu, k);
        if (within) {
          kept.push_back(lm);
          continue;
        }
        const Link& l = by_mac.at(lm);
        retired[lm] = {l.info.link, l.info.llid};
        gone.push_back(l.info.link);
        by_llid.erase(l.info.llid);
        by_mac.erase(lm);
      }
      it->links = kept;
      for (size_t k = 1; k < keep; ++k)
        if (!by_mac.count(link_mac(onu, k))) want.push_back(link_mac(onu, k));
      if (reg_only && want.size() > static_cast<size_t>(std::max(*reg_only, 0))) want.resize(static_cast<size_t>(*reg_only));
    }
    if (!gone.empty()) {
      refresh_tables();
      announce(gone, false, PonDeregReason::Host);
    }
    for (const auto& lm : want) register_secondary(onu, lm);
  }

  // A host wrote a PON Link's MPCP leaves: a link waiting for it registers.
  void on_host_made_link() {
    std::vector<std::pair<Mac, Mac>> waiting;
    {
      std::lock_guard g(m);
      waiting.assign(pending.begin(), pending.end());
    }
    for (const auto& [lm, onu] : waiting)
      if (host_made_link(lm)) register_secondary(onu, lm);
    std::vector<std::pair<Mac, EponOnuOptions>> unprov;
    {
      std::lock_guard g(m);
      unprov.assign(unprovisioned_epon.begin(), unprovisioned_epon.end());
    }
    for (const auto& [mac, o] : unprov)
      if (auto made = host_made_link(mac)) register_host_made_epon(mac, made->first, made->second, o);
  }

  // An unprovisioned EPON ONU registers on the PON Link the host made for
  // it, with the LLID the host chose; its D-ONU answers from now on.
  // reading: only the base link comes this way; secondary links follow the
  // D-ONU's LLID configuration as for any ONU.
  void register_host_made_epon(const Mac& mac, uint32_t link, uint16_t llid, const EponOnuOptions& o) {
    {
      std::lock_guard g(m);
      if (!unprovisioned_epon.erase(mac) || by_llid.count(llid)) return;
      unprovisioned_macs.erase(std::remove(unprovisioned_macs.begin(), unprovisioned_macs.end(), mac),
                               unprovisioned_macs.end());
    }
    links.set_registration(link, LinkRegistration::Registered);
    Device* dev = setup_link(link, mac, llid, o.orvik, o.heartbeated, std::nullopt, true);
    EponOnu onu;
    onu.mac = mac;
    DpoeOnuConfig c;
    c.olt = olt.mac();
    c.maker = o.orvik;
    onu.dpoe = &DpoeOnu::attach(*dev, c);
    watch_laser(mac, onu.dpoe);
    std::weak_ptr<State> w = shared_from_this();
    onu.dpoe->set_queue_hook([w, mac](size_t n) {
      auto s = w.lock();
      if (!s) return;
      std::chrono::milliseconds d;
      {
        std::lock_guard g(s->m);
        if (!s->follow_queues) return;
        d = s->reg_delay;
      }
      s->later(d, [mac, n](State& st) { st.on_llid_count(mac, n); });
    });
    {
      std::lock_guard g(m);
      Link l;
      l.info = EponLinkInfo{mac, llid, link, true};
      l.onu = mac;
      l.orvik = o.orvik;
      l.dpoe_version = o.dpoe_version;
      l.heartbeated = o.heartbeated;
      l.dev = dev;
      by_mac[mac] = l;
      by_llid[llid] = mac;
      onu.links.push_back(mac);
      epon.push_back(onu);
    }
    refresh_tables();
    announce({link}, true, PonDeregReason::None);
  }

  // A host wrote a PON Link's PLOAM leaves: an unprovisioned GPON ONU whose
  // OSN the link names registers on it when its registration id is the one
  // the link expects.
  void on_host_made_gpon_link() {
    std::vector<std::pair<Bytes, Bytes>> waiting;
    {
      std::lock_guard g(m);
      waiting.assign(unprovisioned_reg_ids.begin(), unprovisioned_reg_ids.end());
    }
    // Not a structured binding: clang 14 cannot capture one in a lambda.
    for (const auto& entry : waiting) {
      const Bytes& osn = entry.first;
      const Bytes& reg = entry.second;
      std::optional<std::pair<uint32_t, uint64_t>> found;  // link, Alloc ID
      p.with_stores([&](PaxuHookStores& st) {
        for (uint32_t id : st.instances(paxu::obj::kPonLink)) {
          auto o = st.get(PaxuStore::Ram, ep_link_key(id, kEpBranchPloam, kEpOsn));
          if (!o || ep_octets(*o) != osn) continue;
          auto alloc = ep_stored_uint(st, ep_link_key(id, kEpBranchPloam, kEpAllocId));
          if (!alloc) continue;
          // reading: an empty or absent expected id admits any ONU; any
          // other must equal the ONU's id NUL-filled to 36 bytes.
          if (auto e = st.get(PaxuStore::Ram, ep_link_key(id, kEpBranchPloam, kEpExpectedRegistrationId))) {
            auto want = ep_octets(*e);
            Bytes have = reg;
            have.resize(kEpRegIdLen, 0);
            if (!want || (!want->empty() && *want != have)) continue;
          }
          // reading: a link the host disallowed admits nobody.
          if (ep_stored_uint(st, ep_link_key(id, kEpBranchPonLink, kEpRegistrationAllowed)) == kEpDisabled) continue;
          found = std::make_pair(id, *alloc);
        }
      });
      if (found) register_host_made_gpon(osn, reg, found->first, found->second);
    }
  }

  void register_host_made_gpon(const Bytes& osn, Bytes reg, uint32_t link, uint64_t alloc) {
    {
      std::lock_guard g(m);
      if (!unprovisioned_reg_ids.erase(osn)) return;
      unprovisioned_osns.erase(std::remove(unprovisioned_osns.begin(), unprovisioned_osns.end(), osn),
                               unprovisioned_osns.end());
    }
    const std::string vendor(osn.begin(), osn.begin() + 4);
    const uint32_t vssn = static_cast<uint32_t>(osn[4]) << 24 | static_cast<uint32_t>(osn[5]) << 16 |
                          static_cast<uint32_t>(osn[6]) << 8 | osn[7];
    reg.resize(kEpRegIdLen, 0);
    // assumption: the OMCC XGEM port of a host-made link equals its Alloc
    // ID, as for the links the OLT makes.
    p.set(ep_link_key(link, kEpBranchPloam, kEpXgemPortId), paxu::ec::ui(alloc));
    p.set(ep_link_key(link, kEpBranchPloam, kEpRegistrationId), paxu::ec::octets(reg));
    p.set(ep_link_key(link, kEpBranchPloam, kEpDyingGasp), paxu::ec::ui(kEpDisabled));
    p.set(ep_link_key(link, kEpBranchPloam, kEpEqualizationDelay), paxu::ec::ui(0));
    if (!p.get(ep_link_key(link, kEpBranchPonLink, kEpRegistrationAllowed)))
      p.set(ep_link_key(link, kEpBranchPonLink, kEpRegistrationAllowed), paxu::ec::ui(kEpEnabled));
    OmciOnu* onu = omci ? &omci->add_onu(vendor, vssn) : nullptr;
    if (onu) onu->set_registered(true);
    {
      std::lock_guard g(m);
      gpon.push_back({vendor, vssn, link, true, onu});
      cv.notify_all();
    }
    refresh_tables();
    announce({link}, true, PonDeregReason::None);
  }

  // Deactivate ONU ID: the GPON ONU whose link has that Alloc ID leaves.
  // assumption: the OLT records the deregistration as Host Triggered.
  void on_deactivate(uint64_t onu_id) {
    std::vector<std::pair<std::string, uint32_t>> hit;
    std::vector<std::tuple<std::string, uint32_t, uint32_t>> all;
    {
      std::lock_guard g(m);
      for (const auto& o : gpon)
        if (o.registered) all.emplace_back(o.vendor, o.vssn, o.link);
    }
    for (const auto& [vendor, vssn, link] : all) {
      auto v = p.get(ep_link_key(link, kEpBranchPloam, kEpAllocId));
      if (!v) continue;
      paxu::EcReader r(*v);
      if (r.next_uint() == onu_id) hit.emplace_back(vendor, vssn);
    }
    for (const auto& [vendor, vssn] : hit) set_gpon_state(vendor, vssn, false, PonDeregReason::Host);
    reregister_later(hit);
  }

  // ---- Registration faults and returns ----
  std::optional<std::chrono::milliseconds> rereg_quiet;  // under m

  // reading: a deactivated ONU starts ranging again by itself, so it comes
  // back on its link once it has been quiet long enough.
  void reregister_later(const std::vector<std::pair<std::string, uint32_t>>& onus) {
    std::optional<std::chrono::milliseconds> quiet;
    {
      std::lock_guard g(m);
      quiet = rereg_quiet;
    }
    if (!quiet) return;
    for (const auto& [vendor, vssn] : onus)
      later(*quiet, [vendor = vendor, vssn = vssn](State& st) { st.set_gpon_state(vendor, vssn, true, PonDeregReason::None); });
  }

  // Runs fn on the timer thread after `d`, while the PON lives.
  void later(std::chrono::milliseconds d, std::function<void(State&)> fn) {
    std::weak_ptr<State> w = shared_from_this();
    olt.emulator().after(std::chrono::duration_cast<std::chrono::microseconds>(d), [w, fn = std::move(fn)] {
      auto s = w.lock();
      if (!s) return;
      std::lock_guard jg(s->job_m);
      if (s->alive) fn(*s);
    });
  }

  class LinkResponder;
  class TunnelUnwrap;
  std::optional<EponLinkInfo> epon_link_info(const Mac& mac) const {
    std::lock_guard g(m);
    auto it = by_mac.find(mac);
    if (it == by_mac.end()) return std::nullopt;
    return it->second.info;
  }
};

// A link's own device: Information PDUs and DPoE Gets sent straight to it.
class EmulatedPon::State::LinkResponder : public Personality {
 public:
  explicit LinkResponder(std::weak_ptr<State> s) : s_(std::move(s)) {}
  bool on_frame(Device& dev, const Frame& f) override {
    const Bytes& b = f.bytes;
    if (b.size() < 18 || f.ethertype() != po::kEthertype || b[14] != po::kSubtypeOam || f.dst() != dev.mac())
      return false;
    const bool info = b[17] == po::kCodeInformation;
    const bool dpoe_get = b.size() >= 22 && b[17] == po::kCodeOrgSpecific && b[18] == 0x00 && b[19] == 0x10 &&
                          b[20] == 0x00 && b[21] == 0x01;
    if (!info && !dpoe_get) return false;
    auto s = s_.lock();
    if (!s) return false;
    auto link = s->epon_link_info(dev.mac());
    if (!link) return false;
    auto answer = s->on_oam(dev.mac(), f.src(), false, 0, b, 15);
    // The base link's DPoE Gets are the D-ONU's (recorded here all the same),
    // unless the link is silent or deregistered.
    if (dpoe_get && link->base) return !s->answers(dev.mac());
    if (answer) dev.send(f.src(), po::kEthertype, *answer);
    return true;
  }

 private:
  std::weak_ptr<State> s_;
};

// The OLT's side: OAM the host tunnels to a link by its LLID.
class EmulatedPon::State::TunnelUnwrap : public Personality {
 public:
  explicit TunnelUnwrap(std::weak_ptr<State> s) : s_(std::move(s)) {}
  bool on_frame(Device& dev, const Frame& f) override {
    const Bytes& b = f.bytes;
    // Outer header (23 bytes), inner MACs, EtherType 0x8809, subtype 3, flags, code.
    if (b.size() < 41 || f.ethertype() != po::kEthertype || b[14] != po::kSubtypeEncap || f.dst() != dev.mac())
      return false;
    if (ep_be16(b, 35) != po::kSlowProtocols || b[37] != po::kSubtypeOam) return false;
    auto s = s_.lock();
    if (!s) return false;
    const uint16_t chan = ep_be16(b, 19);
    // The laser-enable request: a DPoE Set the OLT sends on its own channel
    // to the ONU named as the inner destination.
    if (chan == kEpOltChannel && b.size() >= 45 && b[40] == po::kCodeOrgSpecific && b[41] == po::kDpoeOui[0] &&
        b[42] == po::kDpoeOui[1] && b[43] == po::kDpoeOui[2] && b[44] == 0x03) {
      PonLaserEnable e;
      std::copy(b.begin() + 23, b.begin() + 29, e.onu.begin());
      std::copy(b.begin() + 29, b.begin() + 35, e.pon.begin());
      e.frame = b;
      const Mac onu = e.onu;
      {
        std::lock_guard g(s->m);
        s->laser_log.push_back(std::move(e));
      }
      s->later(std::chrono::milliseconds(0), [onu](State& st) { st.laser_on(onu); });
      return true;
    }
    std::optional<Mac> link;
    Device* link_dev = nullptr;
    {
      std::lock_guard g(s->m);
      auto it = s->by_llid.find(chan);
      if (it == s->by_llid.end()) return false;  // not a link of ours: the UMT tunnel's
      link = it->second;
      link_dev = s->by_mac.at(*link).dev;
    }
    auto answer = s->on_oam(*link, f.src(), true, chan, b, 38);
    // assumption: the link answers a tunnelled PDU with a direct frame from
    // its own MAC, as the OLT hands a link's upstream OAM to the host.
    if (answer && link_dev) link_dev->send(f.src(), po::kEthertype, *answer);
    return true;
  }

 private:
  std::weak_ptr<State> s_;
};


Device* EmulatedPon::State::setup_link(uint32_t link, const Mac& lm, uint16_t llid, bool orvik, bool heartbeated,
                                       std::optional<uint32_t> base, bool new_responder) {
  // assumption: laser times and round-trip times of an emulated link.
  p.set(ep_link_key(link, kEpBranchMpcp, kEpMacAddress), paxu::ec::mac(lm));
  p.set(ep_link_key(link, kEpBranchMpcp, kEpLlid), paxu::ec::ui(llid));
  p.set(ep_link_key(link, kEpBranchMpcp, kEpLaserOn), paxu::ec::ui(32));
  p.set(ep_link_key(link, kEpBranchMpcp, kEpLaserOff), paxu::ec::ui(32));
  p.set(ep_link_key(link, kEpBranchMpcp, kEpRoundTripTime), paxu::ec::ui(100 + static_cast<uint64_t>(link)));
  p.set(ep_link_key(link, kEpBranchOam, kEpHbtxState), paxu::ec::ui(heartbeated ? kEpEnabled : kEpDisabled));
  Bytes remote_tlv;
  if (heartbeated) {
    remote_tlv = {po::kTlvRemote, 16};
    const Bytes local = pon_info_value(orvik, 0);
    remote_tlv.insert(remote_tlv.end(), local.begin(), local.end());
  }
  p.set(ep_link_key(link, kEpBranchOam, kEpHbtxRemoteTlv), paxu::ec::octets(remote_tlv));
  p.set(ep_link_key(link, kEpBranchPonLink, kEpRegistrationAllowed), paxu::ec::ui(kEpEnabled));
  p.set(ep_link_key(link, kEpBranchPonLink, kEpDeregistrationReason), paxu::ec::ui(0));
  // reading: a new link is not encrypted; its transmit key is key 0 of 16 zero octets.
  p.set(ep_link_key(link, kEpBranchSecurity, kEpEncryptionMode), paxu::ec::ui(0));
  p.set(ep_link_key(link, kEpBranchSecurity, kEpTransmitKey),
        paxu::ec::record({paxu::ec::ui(0), paxu::ec::octets(Bytes(16, 0)), paxu::ec::ui(0)}));
  if (base) p.set(ep_link_key(link, kEpBranchPonLink, kEpBaseLink), paxu::ec::oc(paxu::obj::kPonLink, *base));
  Emulator& emu = olt.emulator();
  Device* dev = emu.find_device(lm);
  if (!dev) {
    dev = &emu.add_device(mac_text(lm));
    new_responder = true;
  }
  if (new_responder) dev->add(std::make_unique<LinkResponder>(shared_from_this()));
  return dev;
}

EmulatedPon::EmulatedPon(Device& olt, PaxuPersonality& p, OltObjectModel& objects, OltPonPortModel& port,
                         OltLinkModel& links, OmciOlt* omci)
    : s_(std::make_shared<State>(olt, p, objects, port, links, omci)) {
  olt.add(std::make_unique<State::TunnelUnwrap>(s_));
  std::weak_ptr<State> w = s_;
  p.on_set(paxu::obj::kPonLink, kEpBranchPonLink, kEpRegistrationAllowed, [w](PaxuHookStores&, PaxuSetCall& c) {
    paxu::EcReader r(c.value);
    auto v = r.next_uint();
    // assumption: a value other than Enabled or Disabled is refused as a bad parameter.
    if (!v || !r.finish() || (*v != kEpEnabled && *v != kEpDisabled)) return paxu::rc::kBadParameters;
    const uint32_t link = c.key.instance;
    const bool allowed = *v == kEpEnabled;
    if (auto s = w.lock()) {
      // The personality's lock is held here; the events go out after it.
      s->olt.emulator().after(std::chrono::microseconds(0), [w, link, allowed] {
        auto s2 = w.lock();
        if (!s2) return;
        std::lock_guard jg(s2->job_m);
        if (s2->alive) s2->on_allowed(link, allowed);
      });
    }
    return paxu::rc::kNoError;
  });
  // The Base Link Table names the base links the OLT still has.
  p.on_get(paxu::obj::kPonPort, kEpBranchPonPort, kEpBaseLinkTable,
           [w](PaxuHookStores& st, PaxuGetCall& c) -> std::optional<PaxuGetAnswer> {
             auto s = w.lock();
             if (!s || c.store != PaxuStore::Ram) return std::nullopt;
             std::vector<Bytes> ocs;
             for (uint32_t id : s->base_links())
               if (st.has_object(paxu::obj::kPonLink, id)) ocs.push_back(paxu::ec::oc(paxu::obj::kPonLink, id));
             // reading: until the host names a link's base link the OLT
             // lists the link as a base link of its own.
             std::vector<uint32_t> extra = s->unclaimed_links();
             std::sort(extra.begin(), extra.end());
             for (uint32_t id : extra)
               if (st.has_object(paxu::obj::kPonLink, id) &&
                   !st.get(PaxuStore::Ram, ep_link_key(id, kEpBranchPonLink, kEpBaseLink)))
                 ocs.push_back(paxu::ec::oc(paxu::obj::kPonLink, id));
             return PaxuGetAnswer{paxu::ec::record(ocs), paxu::rc::kNoError};
           });
  // A host-made link (MPCP MAC and LLID) lets a waiting secondary link register.
  p.on_set(paxu::obj::kPonLink, kEpBranchMpcp, kEpLlid, [w](PaxuHookStores&, PaxuSetCall&) {
    // The personality's lock is held here; the registration follows after it.
    if (auto s = w.lock()) s->later(std::chrono::milliseconds(0), [](State& st) { st.on_host_made_link(); });
    return paxu::rc::kNoError;
  });
  install_ploam_hooks();
  install_write_logs();
  install_registration_hooks();
  // A host-made link's OSN: an unprovisioned ONU may register on it once
  // the whole Set is in (the personality's lock is held here).
  p.on_set(paxu::obj::kPonLink, kEpBranchPloam, kEpOsn, [w](PaxuHookStores&, PaxuSetCall& c) {
    if (!ep_octets(c.value)) return paxu::rc::kBadParameters;
    if (auto s = w.lock()) s->later(std::chrono::milliseconds(0), [](State& st) { st.on_host_made_gpon_link(); });
    return paxu::rc::kNoError;
  });
  for (uint16_t leaf : {kEpDisableSerial, kEpEnableSerial, kEpDeactivateOnuId})
    p.on_set(paxu::obj::kPonPort, kEpBranchPloam, leaf, [w, leaf](PaxuHookStores&, PaxuSetCall& c) {
      PonPloamAction a;
      a.leaf = leaf;
      if (leaf == kEpDeactivateOnuId) {
        paxu::EcReader r(c.value);
        a.number = r.next_uint();
        if (!a.number || !r.finish()) return paxu::rc::kBadParameters;
      } else {
        // reading: a serial number action carries 8 octets, or nothing for all ONUs.
        auto o = ep_octets(c.value);
        if (!o || (!o->empty() && o->size() != 8)) return paxu::rc::kBadParameters;
        a.octets = *o;
      }
      auto s = w.lock();
      if (!s) return paxu::rc::kNoError;
      {
        std::lock_guard g(s->m);
        s->ploam_log.push_back(a);
      }
      if (a.number) s->later(std::chrono::milliseconds(0), [n = *a.number](State& st) { st.on_deactivate(n); });
      if (!a.number)
        s->later(std::chrono::milliseconds(0), [disable = leaf == kEpDisableSerial, osn = a.octets](State& st) {
          st.on_serial_action(disable, osn);
        });
      return paxu::rc::kNoError;
    });
  s_->refresh_tables();
}

std::vector<PonPloamAction> EmulatedPon::ploam_actions() const {
  std::lock_guard g(s_->m);
  return s_->ploam_log;
}

std::vector<PonLaserEnable> EmulatedPon::laser_enables() const {
  std::lock_guard g(s_->m);
  return s_->laser_log;
}

// ---- Registration faults and returns ----

void EmulatedPon::set_reregistration_quiet(std::optional<std::chrono::milliseconds> quiet) {
  std::lock_guard g(s_->m);
  s_->rereg_quiet = quiet;
}

// reading: an ONU that keeps answering the OLT's discovery is listed again
// after the host clears the unprovisioned table.
void EmulatedPon::install_registration_hooks() {
  std::weak_ptr<State> w = s_;
  auto relist = [w](PaxuHookStores&, PaxuSetCall&) {
    // The personality's lock is held here; the tables are written after it.
    if (auto s = w.lock()) s->later(std::chrono::milliseconds(0), [](State& st) { st.refresh_tables(); });
    return paxu::rc::kNoError;
  };
  s_->p.on_set(paxu::obj::kPonPort, kEpBranchPloam, kEpUnprovisionedOsns, relist);
  s_->p.on_set(paxu::obj::kPonPort, kEpBranchMpcp, kEpUnprovisionedMacs, relist);
}

void EmulatedPon::uninstall_registration_hooks() {
  s_->p.on_set(paxu::obj::kPonPort, kEpBranchPloam, kEpUnprovisionedOsns, nullptr);
  s_->p.on_set(paxu::obj::kPonPort, kEpBranchMpcp, kEpUnprovisionedMacs, nullptr);
}

// assumption: the OLT records an ONU it refuses for errors as Host
// Triggered, as any other disallowed one.
bool EmulatedPon::gpon_excessive_errors(const std::string& vendor, uint32_t vssn) {
  std::optional<uint32_t> link;
  {
    std::lock_guard g(s_->m);
    for (const auto& o : s_->gpon)
      if (o.vendor == vendor && o.vssn == vssn) link = o.link;
  }
  if (!link) return false;
  s_->p.set(ep_link_key(*link, kEpBranchPonLink, kEpRegistrationAllowed), paxu::ec::ui(kEpDisabled));
  return s_->set_gpon_state(vendor, vssn, false, PonDeregReason::Host);
}

void EmulatedPon::set_link_registration(std::chrono::milliseconds delay, std::optional<int> only) {
  std::lock_guard g(s_->m);
  s_->follow_queues = true;
  s_->reg_delay = delay;
  s_->reg_only = only;
}

namespace {

// One octet-array value as a Set carries it; nullopt when it is no such value.
std::optional<Bytes> ep_octets(const Bytes& v) {
  if (v.empty()) return Bytes{};
  paxu::EcReader r(v);
  auto item = r.next();
  if (!item || !r.finish()) return std::nullopt;
  return item->empty ? Bytes{} : item->data;
}

// A 'Base Link' / 'Granting Link' value naming an existing PON Link.
std::optional<uint32_t> ep_link_ref(const PaxuHookStores& st, const Bytes& v) {
  paxu::EcReader r(v);
  auto oc = r.next_oc();
  if (!oc || !r.finish() || oc->first != paxu::obj::kPonLink || !st.has_object(paxu::obj::kPonLink, oc->second))
    return std::nullopt;
  return oc->second;
}

bool ep_auto_base(const PaxuHookStores& st) {
  auto v = st.get(PaxuStore::Ram, ep_port_key(kEpBranchPonPort, kEpLinkAutoProvisioning));
  if (!v) return false;
  paxu::EcReader r(*v);
  return r.next_uint() == kEpEnabled;
}

std::optional<uint64_t> ep_stored_uint(const PaxuHookStores& st, const PaxuAttrKey& k) {
  auto v = st.get(PaxuStore::Ram, k);
  if (!v) return std::nullopt;
  paxu::EcReader r(*v);
  return r.next_uint();
}

// The lowest id from `first` that no PON Link holds in that leaf.
std::optional<uint64_t> ep_free_id(const PaxuHookStores& st, uint16_t leaf, uint64_t first, uint64_t last) {
  std::set<uint64_t> used;
  for (uint32_t l : st.instances(paxu::obj::kPonLink))
    if (auto v = ep_stored_uint(st, ep_link_key(l, kEpBranchPloam, leaf))) used.insert(*v);
  for (uint64_t id = first; id <= last; ++id)
    if (!used.count(id)) return id;
  return std::nullopt;
}

}  // namespace

void EmulatedPon::install_ploam_hooks() {
  auto& p = s_->p;
  std::weak_ptr<State> w = s_;
  // reading: the OLT takes a registration id of exactly 36 bytes, or an
  // empty value to clear it; the write exists from R5.0.0.
  p.on_set(paxu::obj::kPonLink, kEpBranchPloam, kEpRegistrationId, [](PaxuHookStores& st, PaxuSetCall& c) {
    if (!release_at_least(st.release(), "R5.0.0")) return paxu::rc::kUnsupported;
    auto b = ep_octets(c.value);
    if (!b || (b->size() != kEpRegIdLen && !b->empty())) return paxu::rc::kBadParameters;
    return paxu::rc::kNoError;
  });
  // reading: empty ("any ONU") or 36 bytes, from R2.3.0.
  p.on_set(paxu::obj::kPonLink, kEpBranchPloam, kEpExpectedRegistrationId, [](PaxuHookStores& st, PaxuSetCall& c) {
    if (!release_at_least(st.release(), "R2.3.0")) return paxu::rc::kUnsupported;
    auto b = ep_octets(c.value);
    if (!b || (b->size() != kEpRegIdLen && !b->empty())) return paxu::rc::kBadParameters;
    return paxu::rc::kNoError;
  });
  // reading: the delay is a plain number of time slots, or empty to clear, from R5.0.0.
  p.on_set(paxu::obj::kPonLink, kEpBranchPloam, kEpEqualizationDelay, [](PaxuHookStores& st, PaxuSetCall& c) {
    if (!release_at_least(st.release(), "R5.0.0")) return paxu::rc::kUnsupported;
    paxu::EcReader r(c.value);
    auto item = r.next();
    if (!item || !r.finish()) return paxu::rc::kBadParameters;
    if (!item->empty) {
      paxu::EcReader n(c.value);
      if (!n.next_uint()) return paxu::rc::kBadParameters;
    }
    return paxu::rc::kNoError;
  });
  p.on_set(paxu::obj::kPonLink, kEpBranchPloam, kEpAllocId, [w](PaxuHookStores&, PaxuSetCall& c) {
    auto s = w.lock();
    if (s) {
      std::lock_guard g(s->m);
      if (s->alloc_refusal) return *s->alloc_refusal;
    }
    paxu::EcReader r(c.value);
    return r.next_uint() && r.finish() ? paxu::rc::kNoError : paxu::rc::kBadParameters;
  });
  // A Data link names the ONU's OMCC link as its base; with automatic
  // assignment it gets an Alloc ID and an XGEM port of its own.
  p.on_set(paxu::obj::kPonLink, kEpBranchPonLink, kEpBaseLink, [w](PaxuHookStores& st, PaxuSetCall& c) {
    if (!ep_link_ref(st, c.value)) return paxu::rc::kBadParameters;
    // A claimed link moves into its base link's Granted Link Table.
    if (auto s = w.lock()) s->later(std::chrono::milliseconds(0), [](State& ps) { ps.refresh_tables(); });
    if (ep_auto_base(st)) {
      auto alloc = ep_free_id(st, kEpAllocId, kEpAllocAutoFirst, kEpAllocAutoLast);
      // reading: XGEM port ids for data links come from the same range as
      // the Alloc IDs.
      auto xgem = ep_free_id(st, kEpXgemPortId, kEpAllocAutoFirst, kEpAllocAutoLast);
      if (!alloc || !xgem) return paxu::rc::kNoResources;
      st.set(PaxuStore::Ram, ep_link_key(c.key.instance, kEpBranchPloam, kEpAllocId), paxu::ec::ui(*alloc));
      st.set(PaxuStore::Ram, ep_link_key(c.key.instance, kEpBranchPloam, kEpXgemPortId), paxu::ec::ui(*xgem));
    }
    return paxu::rc::kNoError;
  });
  // An Xgem link shares the T-CONT of the link it names: it takes that
  // link's Alloc ID; with automatic assignment it gets an XGEM port too.
  p.on_set(paxu::obj::kPonLink, kEpBranchPonLink, kEpGrantingLink, [](PaxuHookStores& st, PaxuSetCall& c) {
    auto granting = ep_link_ref(st, c.value);
    if (!granting) return paxu::rc::kBadParameters;
    if (auto alloc = ep_stored_uint(st, ep_link_key(*granting, kEpBranchPloam, kEpAllocId)))
      st.set(PaxuStore::Ram, ep_link_key(c.key.instance, kEpBranchPloam, kEpAllocId), paxu::ec::ui(*alloc));
    if (ep_auto_base(st)) {
      auto xgem = ep_free_id(st, kEpXgemPortId, kEpAllocAutoFirst, kEpAllocAutoLast);
      if (!xgem) return paxu::rc::kNoResources;
      st.set(PaxuStore::Ram, ep_link_key(c.key.instance, kEpBranchPloam, kEpXgemPortId), paxu::ec::ui(*xgem));
    }
    return paxu::rc::kNoError;
  });
  // The Stat counts are cleared by a read unless it asks to keep them.
  for (uint16_t leaf : {kEpStatDeregistrations, kEpStatRegistrations})
    p.on_get(paxu::obj::kPonLink, kEpBranchPonLink, leaf,
             [](PaxuHookStores& st, PaxuGetCall& c) -> std::optional<PaxuGetAnswer> {
               auto v = st.get(c.store, c.key);
               if (!v) return std::nullopt;
               if (!c.keep) st.set(c.store, c.key, paxu::ec::ui(0));
               return PaxuGetAnswer{*v, paxu::rc::kNoError};
             });
}

void EmulatedPon::uninstall_ploam_hooks() {
  auto& p = s_->p;
  for (uint16_t leaf : {kEpRegistrationId, kEpExpectedRegistrationId, kEpEqualizationDelay, kEpAllocId})
    p.on_set(paxu::obj::kPonLink, kEpBranchPloam, leaf, nullptr);
  p.on_set(paxu::obj::kPonLink, kEpBranchPonLink, kEpBaseLink, nullptr);
  p.on_set(paxu::obj::kPonLink, kEpBranchPonLink, kEpGrantingLink, nullptr);
  for (uint16_t leaf : {kEpStatDeregistrations, kEpStatRegistrations})
    p.on_get(paxu::obj::kPonLink, kEpBranchPonLink, leaf, nullptr);
}

void EmulatedPon::refuse_alloc_id_writes(std::optional<uint8_t> code) {
  std::lock_guard g(s_->m);
  s_->alloc_refusal = code;
}

bool EmulatedPon::set_gpon_counts(const std::string& vendor, uint32_t vssn, uint64_t deregistrations,
                                  uint64_t registrations) {
  std::optional<uint32_t> link;
  {
    std::lock_guard g(s_->m);
    for (const auto& o : s_->gpon)
      if (o.vendor == vendor && o.vssn == vssn) link = o.link;
  }
  if (!link) return false;
  s_->p.set(ep_link_key(*link, kEpBranchPonLink, kEpStatDeregistrations), paxu::ec::ui(deregistrations));
  s_->p.set(ep_link_key(*link, kEpBranchPonLink, kEpStatRegistrations), paxu::ec::ui(registrations));
  return true;
}

std::optional<uint64_t> EmulatedPon::link_uint(uint32_t link, uint8_t branch, uint16_t leaf) const {
  auto v = s_->p.get(ep_link_key(link, branch, leaf));
  if (!v) return std::nullopt;
  paxu::EcReader r(*v);
  return r.next_uint();
}

std::optional<Bytes> EmulatedPon::link_octets(uint32_t link, uint8_t branch, uint16_t leaf) const {
  auto v = s_->p.get(ep_link_key(link, branch, leaf));
  if (!v) return std::nullopt;
  return ep_octets(*v);
}

std::optional<uint32_t> EmulatedPon::link_ref(uint32_t link, uint16_t leaf) const {
  auto v = s_->p.get(ep_link_key(link, kEpBranchPonLink, leaf));
  if (!v) return std::nullopt;
  paxu::EcReader r(*v);
  auto oc = r.next_oc();
  if (!oc) return std::nullopt;
  return oc->second;
}

EmulatedPon::~EmulatedPon() {
  stop_heartbeats();
  {
    std::lock_guard jg(s_->job_m);
    s_->alive = false;
  }
  s_->p.on_set(paxu::obj::kPonLink, kEpBranchPonLink, kEpRegistrationAllowed, nullptr);
  s_->p.on_get(paxu::obj::kPonPort, kEpBranchPonPort, kEpBaseLinkTable, nullptr);
  s_->p.on_set(paxu::obj::kPonLink, kEpBranchMpcp, kEpLlid, nullptr);
  s_->p.on_set(paxu::obj::kPonLink, kEpBranchPloam, kEpOsn, nullptr);
  for (uint16_t leaf : {kEpDisableSerial, kEpEnableSerial, kEpDeactivateOnuId})
    s_->p.on_set(paxu::obj::kPonPort, kEpBranchPloam, leaf, nullptr);
  uninstall_ploam_hooks();
  uninstall_write_logs();
  uninstall_registration_hooks();
}

std::optional<uint32_t> EmulatedPon::add_gpon_onu(const std::string& vendor, uint32_t vssn, GponOnuOptions o) {
  if (vendor.size() != 4) throw std::invalid_argument("GPON vendor id must have 4 characters: " + vendor);
  Bytes osn(vendor.begin(), vendor.end());
  for (int s = 24; s >= 0; s -= 8) osn.push_back(static_cast<uint8_t>(vssn >> s));
  // assumption: with Link Auto Provisioning enabled the OLT makes the link
  // of an ONU the host has not provisioned.
  if (!o.provisioned && !s_->auto_provisioning()) {
    {
      std::lock_guard g(s_->m);
      s_->unprovisioned_osns.push_back(osn);
      s_->unprovisioned_reg_ids[osn] = o.registration_id;
    }
    s_->refresh_tables();
    return std::nullopt;
  }
  const auto status = o.registered ? LinkRegistration::Registered : LinkRegistration::Deregistered;
  const uint32_t link = s_->links.add_link(status);
  // assumption: the ONU-ID is the PON Link instance, and the OMCC XGEM Port
  // ID equals it, as the default Alloc ID does.
  const uint32_t onu_id = link;
  Bytes reg = o.registration_id;
  reg.resize(kEpRegIdLen, 0);
  auto& p = s_->p;
  p.set(ep_link_key(link, kEpBranchPloam, kEpOsn), paxu::ec::octets(osn));
  p.set(ep_link_key(link, kEpBranchPloam, kEpAllocId), paxu::ec::ui(onu_id));
  p.set(ep_link_key(link, kEpBranchPloam, kEpXgemPortId), paxu::ec::ui(onu_id));
  p.set(ep_link_key(link, kEpBranchPloam, kEpRegistrationId), paxu::ec::octets(reg));
  p.set(ep_link_key(link, kEpBranchPloam, kEpDyingGasp), paxu::ec::ui(kEpDisabled));
  // assumption: a new link has no equalization delay yet (0) and, from
  // R2.3.0, an empty Expected Registration ID (any ONU may register).
  p.set(ep_link_key(link, kEpBranchPloam, kEpEqualizationDelay), paxu::ec::ui(0));
  if (release_at_least(s_->port.release(), "R2.3.0"))
    p.set(ep_link_key(link, kEpBranchPloam, kEpExpectedRegistrationId), paxu::ec::octets({}));
  p.set(ep_link_key(link, kEpBranchPonLink, kEpRegistrationAllowed), paxu::ec::ui(kEpEnabled));
  p.set(ep_link_key(link, kEpBranchPonLink, kEpDeregistrationReason), paxu::ec::ui(0));
  OmciOnu* onu = s_->omci ? &s_->omci->add_onu(vendor, vssn) : nullptr;
  if (onu) onu->set_registered(o.registered);
  {
    std::lock_guard g(s_->m);
    s_->gpon.push_back({vendor, vssn, link, o.registered, onu});
  }
  s_->refresh_tables();
  if (o.registered) s_->announce({link}, true, PonDeregReason::None);
  return onu_id;
}

std::vector<EponLinkInfo> EmulatedPon::add_epon_onu(const Mac& mac, EponOnuOptions o) {
  if (o.links < 1 || o.links > 255) throw std::invalid_argument("an EPON ONU has 1 to 255 links");
  if (!o.provisioned && !s_->auto_provisioning()) {
    {
      std::lock_guard g(s_->m);
      s_->unprovisioned_macs.push_back(mac);
      s_->unprovisioned_epon[mac] = o;
    }
    s_->refresh_tables();
    return {};
  }
  std::vector<EponLinkInfo> out;
  State::EponOnu onu;
  onu.mac = mac;
  uint32_t base = 0;
  for (int i = 0; i < o.links; ++i) {
    // assumption: secondary link MACs count up from the ONU MAC in the last byte.
    Mac lm = mac;
    lm[5] = static_cast<uint8_t>(lm[5] + i);
    const uint32_t link = s_->links.add_link(LinkRegistration::Registered);
    uint16_t llid;
    {
      std::lock_guard g(s_->m);
      llid = s_->next_llid++;  // assumption: the OLT hands out LLIDs from 1 in registration order
    }
    if (i == 0) base = link;
    EponLinkInfo info{lm, llid, link, i == 0};
    const bool unclaimed = i > 0 && o.unclaimed_secondaries;
    Device* dev = s_->setup_link(link, lm, llid, o.orvik, o.heartbeated && !unclaimed,
                                 i > 0 && !unclaimed ? std::optional<uint32_t>(base) : std::nullopt, true);
    if (i == 0) {
      DpoeOnuConfig c;
      c.olt = s_->olt.mac();
      c.maker = o.orvik;
      onu.dpoe = &DpoeOnu::attach(*dev, c);
      s_->watch_laser(mac, onu.dpoe);
      std::weak_ptr<State> w = s_;
      onu.dpoe->set_queue_hook([w, mac](size_t n) {
        auto s = w.lock();
        if (!s) return;
        std::chrono::milliseconds d;
        {
          std::lock_guard g(s->m);
          if (!s->follow_queues) return;
          d = s->reg_delay;
        }
        s->later(d, [mac, n](State& st) { st.on_llid_count(mac, n); });
      });
    }
    {
      std::lock_guard g(s_->m);
      State::Link l;
      l.info = info;
      l.onu = mac;
      l.orvik = o.orvik;
      l.dpoe_version = o.dpoe_version;
      l.heartbeated = o.heartbeated && !unclaimed;
      l.unclaimed = unclaimed;
      l.dev = dev;
      s_->by_mac[lm] = l;
      s_->by_llid[llid] = lm;
    }
    onu.links.push_back(lm);
    out.push_back(info);
  }
  {
    std::lock_guard g(s_->m);
    s_->epon.push_back(onu);
  }
  s_->refresh_tables();
  // assumption: a link that registers is a change too, announced at once;
  // no event goes out before a host is known.
  std::vector<uint32_t> ids;
  for (const auto& l : out) ids.push_back(l.link);
  s_->announce(ids, true, PonDeregReason::None);
  return out;
}

std::vector<EponLinkInfo> EmulatedPon::epon_links() const {
  std::lock_guard g(s_->m);
  std::vector<EponLinkInfo> v;
  for (const auto& o : s_->epon)
    for (const auto& l : o.links) v.push_back(s_->by_mac.at(l).info);
  return v;
}

std::optional<EponLinkInfo> EmulatedPon::epon_link(const Mac& link) const { return s_->epon_link_info(link); }

DpoeOnu* EmulatedPon::dpoe_onu(const Mac& onu) const {
  std::lock_guard g(s_->m);
  for (const auto& o : s_->epon)
    if (o.mac == onu) return o.dpoe;
  return nullptr;
}

OmciOnu* EmulatedPon::gpon_onu(const std::string& vendor, uint32_t vssn) const {
  std::lock_guard g(s_->m);
  for (const auto& o : s_->gpon)
    if (o.vendor == vendor && o.vssn == vssn) return o.omci;
  return nullptr;
}

Bytes EmulatedPon::local_info(const Mac& link) const {
  std::lock_guard g(s_->m);
  auto it = s_->by_mac.find(link);
  if (it == s_->by_mac.end()) return {};
  return pon_info_value(it->second.orvik, 0);
}

void EmulatedPon::set_fault(const Mac& link, LinkOamFault f) {
  std::lock_guard g(s_->m);
  auto it = s_->by_mac.find(link);
  if (it == s_->by_mac.end()) throw std::out_of_range("no such link: " + mac_text(link));
  it->second.fault = f;
}

void EmulatedPon::set_fault_on_registration(const Mac& link, LinkOamFault f) {
  std::lock_guard g(s_->m);
  s_->faults_on_registration[link] = f;
}

std::vector<LinkOamFrame> EmulatedPon::frames(const Mac& link) const {
  std::lock_guard g(s_->m);
  std::vector<LinkOamFrame> v;
  for (const auto& r : s_->record)
    if (r.link == link) v.push_back(r);
  return v;
}

std::vector<LinkOamFrame> EmulatedPon::all_frames() const {
  std::lock_guard g(s_->m);
  return s_->record;
}

bool EmulatedPon::wait_frames(const Mac& link, size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock g(s_->m);
  return s_->cv.wait_for(g, limit, [&] {
    return static_cast<size_t>(std::count_if(s_->record.begin(), s_->record.end(),
                                             [&](const LinkOamFrame& r) { return r.link == link; })) >= n;
  });
}

bool EmulatedPon::set_registered(const Mac& onu, bool on, PonDeregReason why) {
  return s_->set_epon_registered(onu, on, why);
}

bool EmulatedPon::set_gpon_registered(const std::string& vendor, uint32_t vssn, bool on, PonDeregReason why) {
  return s_->set_gpon_state(vendor, vssn, on, why);
}

bool EmulatedPon::reboot_on_reset(const Mac& onu, std::chrono::milliseconds reboot) {
  DpoeOnu* d = dpoe_onu(onu);
  if (!d) return false;
  std::weak_ptr<State> weak = s_;
  Emulator* emu = &s_->olt.emulator();
  d->set_reset_hook([weak, d, onu, reboot, emu] {
    auto s = weak.lock();
    if (!s) return;
    d->set_quiet(true);
    // reading: a rebooting ONU stops answering the OLT, which drops its links for inactivity.
    s->set_epon_registered(onu, false, PonDeregReason::LinkInactivity);
    emu->after(std::chrono::duration_cast<std::chrono::microseconds>(reboot), [weak, d, onu] {
      auto s2 = weak.lock();
      if (!s2) return;
      d->set_quiet(false);
      s2->set_epon_registered(onu, true, PonDeregReason::None);
    });
  });
  return true;
}

// assumption: an ONU that dies is deregistered for Link Inactivity.
bool EmulatedPon::dying_gasp(const Mac& onu) {
  DpoeOnu* d = dpoe_onu(onu);
  if (!d) return false;
  std::optional<Mac> host;
  {
    std::lock_guard g(s_->m);
    host = s_->host;
  }
  const bool sent = d->send_event_notification(true, host);
  return s_->set_epon_registered(onu, false, PonDeregReason::LinkInactivity) && sent;
}

bool EmulatedPon::gpon_dying_gasp(const std::string& vendor, uint32_t vssn) {
  std::optional<uint32_t> link;
  {
    std::lock_guard g(s_->m);
    for (const auto& o : s_->gpon)
      if (o.vendor == vendor && o.vssn == vssn) link = o.link;
  }
  if (!link) return false;
  s_->p.set(ep_link_key(*link, kEpBranchPloam, kEpDyingGasp), paxu::ec::ui(kEpEnabled));
  const bool sent = s_->set_gpon_state(vendor, vssn, false, PonDeregReason::LinkInactivity);
  // The indication stays until the ONU registers again.
  s_->p.set(ep_link_key(*link, kEpBranchPloam, kEpDyingGasp), paxu::ec::ui(kEpEnabled));
  return sent;
}

void EmulatedPon::set_host(const Mac& host) {
  std::lock_guard g(s_->m);
  s_->host = host;
}

void EmulatedPon::start_heartbeats(std::chrono::milliseconds period) {
  uint64_t gen;
  {
    std::lock_guard g(s_->m);
    s_->heartbeats = true;
    s_->hb_period = period;
    gen = ++s_->hb_generation;
  }
  s_->arm_heartbeat(gen);
}

void EmulatedPon::stop_heartbeats() {
  std::lock_guard g(s_->m);
  s_->heartbeats = false;
  ++s_->hb_generation;
}

size_t EmulatedPon::heartbeat_once() { return s_->heartbeat_once(); }

EponOnuSpec parse_epon_onu_spec(const std::string& text) {
  EponOnuSpec s;
  std::istringstream in(text);
  std::string part;
  bool first = true;
  while (std::getline(in, part, ',')) {
    if (first) {
      s.mac = parse_mac(part);
      first = false;
    } else if (part == "orvik") {
      s.options.orvik = true;
    } else if (part == "hb") {
      s.options.heartbeated = true;
    } else if (part == "unprovisioned") {
      s.options.provisioned = false;
    } else if (part.rfind("links=", 0) == 0) {
      try {
        s.options.links = std::stoi(part.substr(6));
      } catch (const std::exception&) {
        throw std::invalid_argument("bad link count: " + part);
      }
      if (s.options.links < 1 || s.options.links > 255) throw std::invalid_argument("bad link count: " + part);
    } else {
      throw std::invalid_argument("unknown EPON ONU option: " + part);
    }
  }
  if (first) throw std::invalid_argument("an EPON ONU needs a MAC");
  return s;
}

GponOnuSpec parse_gpon_onu_spec(const std::string& text) {
  GponOnuSpec s;
  std::istringstream in(text);
  std::string part;
  bool first = true;
  while (std::getline(in, part, ',')) {
    if (first) {
      const auto colon = part.find(':');
      if (colon != 4) throw std::invalid_argument("a GPON ONU is VEND:serial: " + part);
      s.vendor = part.substr(0, 4);
      const std::string serial = part.substr(5);
      if (serial.empty() || serial.size() > 8 || serial.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw std::invalid_argument("a GPON serial is up to 8 hex digits: " + part);
      s.vssn = static_cast<uint32_t>(std::stoul(serial, nullptr, 16));
      first = false;
    } else if (part == "unprovisioned") {
      s.options.provisioned = false;
    } else if (part.rfind("regid=", 0) == 0) {
      s.options.registration_id = from_hex(part.substr(6));
      if (s.options.registration_id.size() > kEpRegIdLen) throw std::invalid_argument("a registration id has at most 36 bytes");
    } else {
      throw std::invalid_argument("unknown GPON ONU option: " + part);
    }
  }
  if (first) throw std::invalid_argument("a GPON ONU needs VEND:serial");
  return s;
}

}  // namespace testkit::emu

namespace testkit::emu {

namespace {
constexpr std::pair<uint8_t, uint16_t> kEpKeyLeaves[] = {{kEpBranchSecurity, kEpEncryptionMode},
                                                          {kEpBranchSecurity, kEpTransmitKey}};
constexpr std::pair<uint8_t, uint16_t> kEpHbtxLeaves[] = {
    {kEpBranchOam, kEpHbtxState}, {kEpBranchOam, kEpHbtxRemoteTlv}, {kEpBranchOam, kEpStableHbrxDrop}};
}  // namespace

void EmulatedPon::install_write_logs() {
  std::weak_ptr<State> w = s_;
  const auto logger = [w](bool key) {
    return [w, key](PaxuHookStores&, PaxuSetCall& c) {
      if (auto s = w.lock()) {
        std::lock_guard g(s->log_m);
        (key ? s->key_log : s->hbtx_log)
            .push_back({c.key.instance, c.key.branch, c.key.leaf, c.value, std::chrono::steady_clock::now()});
      }
      return paxu::rc::kNoError;
    };
  };
  for (const auto& [branch, leaf] : kEpKeyLeaves) s_->p.on_set(paxu::obj::kPonLink, branch, leaf, logger(true));
  for (const auto& [branch, leaf] : kEpHbtxLeaves) s_->p.on_set(paxu::obj::kPonLink, branch, leaf, logger(false));
}

void EmulatedPon::uninstall_write_logs() {
  for (const auto& [branch, leaf] : kEpKeyLeaves) s_->p.on_set(paxu::obj::kPonLink, branch, leaf, nullptr);
  for (const auto& [branch, leaf] : kEpHbtxLeaves) s_->p.on_set(paxu::obj::kPonLink, branch, leaf, nullptr);
}

std::vector<LinkLeafWrite> EmulatedPon::key_writes() const {
  std::lock_guard g(s_->log_m);
  return s_->key_log;
}

std::vector<LinkLeafWrite> EmulatedPon::hbtx_writes() const {
  std::lock_guard g(s_->log_m);
  return s_->hbtx_log;
}

void EmulatedPon::clear_leaf_writes() {
  std::lock_guard g(s_->log_m);
  s_->key_log.clear();
  s_->hbtx_log.clear();
}

bool EmulatedPon::send_key_exchange(const Mac& link, uint8_t index, const Bytes& key, std::optional<uint8_t> length) {
  Device* dev = nullptr;
  Mac to{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const auto holder = s_->p.lock_holder();
  {
    std::lock_guard g(s_->m);
    auto it = s_->by_mac.find(link);
    if (it == s_->by_mac.end() || !it->second.dev) return false;
    dev = it->second.dev;
    // assumption: as the heartbeats, to the host that last spoke OAM, else
    // the OLT's lock holder.
    if (s_->host)
      to = *s_->host;
    else if (holder)
      to = *holder;
  }
  // Subtype OAM, flags, organisation specific, the DPoE OUI, opcode 8, key
  // index, key length, key. reading: the flags say local and remote stable,
  // as a link's OAM does once discovery is done; the listener reads none.
  Bytes pdu{po::kSubtypeOam, 0x00, 0x50, po::kCodeOrgSpecific, po::kDpoeOui[0], po::kDpoeOui[1], po::kDpoeOui[2],
            0x08, index, length.value_or(static_cast<uint8_t>(key.size()))};
  pdu.insert(pdu.end(), key.begin(), key.end());
  return dev->send(to, po::kEthertype, pdu);
}

}  // namespace testkit::emu

// ---- Disable Serial Number and the EPON laser ----

namespace testkit::emu {

namespace {
constexpr uint16_t kEpLaserTxPowerOff = 0x0605;  // "DPoE Actions" leaf
constexpr uint16_t kEpLaserOffForGood = 0xFFFF;
}  // namespace

// reading: a serial number action for all ONUs reaches those on the PON
// now, registered or not; Enable for all ends every disable in force.
void EmulatedPon::State::on_serial_action(bool disable, const Bytes& osn) {
  struct Hit {
    std::string vendor;
    uint32_t vssn;
    uint32_t link;
    bool registered;
  };
  std::vector<Hit> hits;
  {
    std::lock_guard g(m);
    for (const auto& o : gpon) {
      const Bytes own = sn_osn(o.vendor, o.vssn);
      const bool named = osn.empty() || own == osn;
      if (named && (disable ? !sn_disabled.count(own) : sn_disabled.count(own) > 0))
        hits.push_back({o.vendor, o.vssn, o.link, o.registered});
    }
  }
  for (const auto& h : hits) {
    const Bytes own = sn_osn(h.vendor, h.vssn);
    if (disable) {
      Bytes reg;
      if (auto v = p.get(ep_link_key(h.link, kEpBranchPloam, kEpRegistrationId)))
        if (auto o = ep_octets(*v)) reg = *o;
      {
        std::lock_guard g(m);
        sn_disabled[own] = reg;
      }
      // reading: the OLT records the ONU it stopped as Host Triggered.
      if (h.registered) set_gpon_state(h.vendor, h.vssn, false, PonDeregReason::Host);
      continue;
    }
    Bytes reg;
    {
      std::lock_guard g(m);
      reg = sn_disabled[own];
      sn_disabled.erase(own);
    }
    bool link_kept = false;
    p.with_stores([&](PaxuHookStores& st) { link_kept = st.has_object(paxu::obj::kPonLink, h.link); });
    if (link_kept) {
      set_gpon_state(h.vendor, h.vssn, true, PonDeregReason::None);
      continue;
    }
    // Its link is gone: the ONU ranges anew and waits to be provisioned.
    {
      std::lock_guard g(m);
      std::erase_if(gpon, [&](const GponOnu& o) { return o.vendor == h.vendor && o.vssn == h.vssn; });
      unprovisioned_osns.push_back(own);
      unprovisioned_reg_ids[own] = reg;
      cv.notify_all();
    }
    refresh_tables();
  }
}

void EmulatedPon::State::watch_laser(const Mac& onu, DpoeOnu* d) {
  std::weak_ptr<State> w = shared_from_this();
  d->set_action_hook([w, onu](const DpoeAction& a) {
    auto s = w.lock();
    if (!s) return;
    std::lock_guard jg(s->job_m);
    if (s->alive) s->on_laser_action(onu, a);
  });
}

// reading: the value is the time off in milliseconds, 65535 for good, and 0
// lights the laser again (as the OLT's laser-enable request carries it).
void EmulatedPon::State::on_laser_action(const Mac& onu, const DpoeAction& a) {
  if (a.obj.type != dpoe::obj::kPonPort || a.branch != dpoe::branch::kActions || a.leaf != kEpLaserTxPowerOff ||
      a.value.size() != 2)
    return;
  const uint16_t ms = ep_be16(a.value, 0);
  if (ms == 0) {
    laser_on(onu);
    return;
  }
  {
    std::lock_guard g(m);
    laser_dark.insert(onu);
  }
  // reading: the OLT drops a dark ONU's links for inactivity. Its receiver
  // stays on, so it still takes what the OLT sends (the laser-enable request
  // above all); that its answers cannot go out is not modelled.
  set_epon_registered(onu, false, PonDeregReason::LinkInactivity);
  if (ms != kEpLaserOffForGood) later(std::chrono::milliseconds(ms), [onu](State& st) { st.laser_on(onu); });
}

// reading: an ONU whose base link the host deleted while it was dark stays
// off the PON; the host would have to provision it anew, which this model
// leaves out for EPON.
void EmulatedPon::State::laser_on(const Mac& onu) {
  std::optional<uint32_t> base;
  {
    std::lock_guard g(m);
    if (!laser_dark.erase(onu)) return;
    for (const auto& o : epon)
      if (o.mac == onu) base = by_mac.at(o.links.front()).info.link;
  }
  bool kept = false;
  if (base) p.with_stores([&](PaxuHookStores& st) { kept = st.has_object(paxu::obj::kPonLink, *base); });
  if (kept) set_epon_registered(onu, true, PonDeregReason::None);
}

bool EmulatedPon::serial_disabled(const std::string& vendor, uint32_t vssn) const {
  std::lock_guard g(s_->m);
  return s_->sn_disabled.count(State::sn_osn(vendor, vssn)) > 0;
}

bool EmulatedPon::laser_off(const Mac& onu) const {
  std::lock_guard g(s_->m);
  return s_->laser_dark.count(onu) > 0;
}

bool EmulatedPon::wait_gpon_registered(const std::string& vendor, uint32_t vssn, bool on,
                                       std::chrono::milliseconds limit) const {
  std::unique_lock g(s_->m);
  return s_->cv.wait_for(g, limit, [&] {
    return std::any_of(s_->gpon.begin(), s_->gpon.end(), [&](const State::GponOnu& o) {
      return o.vendor == vendor && o.vssn == vssn && o.registered == on;
    });
  });
}

bool EmulatedPon::wait_epon_registered(const Mac& onu, bool on, std::chrono::milliseconds limit) const {
  std::unique_lock g(s_->m);
  return s_->cv.wait_for(g, limit, [&] {
    return std::any_of(s_->epon.begin(), s_->epon.end(),
                       [&](const State::EponOnu& o) { return o.mac == onu && o.registered == on; });
  });
}

}  // namespace testkit::emu
