/*
 * Takes a batch of EPON links through an OAM Information exchange and returns a result for each
 * one that finishes. discoverLinksViaOam keeps the state of all links in local vectors and polls a
 * LinkOamIo: it takes over links that already report stable flags, opens the others with a
 * tunnelled frame, then moves each link on from the flags it reports until a Device Id response or
 * a known ONU address completes it. The frame builders derive the bytes from linkOamInfo, so its
 * state, flags and remoteInfoTlv must be updated before a send.
 */
#include "wuro/lib/epon_link_discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "wuro/lib/field_codec.h"
#include "wuro/lib/oam_discovery.h"
#include "wuro/lib/oam_send.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/sockets.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"

namespace wuro {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLocal = "Local Information";
constexpr const char* kRemote = "Remote Information";
constexpr const char* kOrg = "Organization Specific Information";

constexpr uint8_t kDpoeGetRequest = 1;
constexpr uint8_t kDpoeGetResponse = 2;
constexpr uint8_t kCtxtBranch = 0xD6;
constexpr uint8_t kVdBranch = 0xD7;
constexpr uint16_t kDeviceIdLeaf = 0x0002;
constexpr uint8_t kDpoeOui[3] = {0x00, 0x10, 0x00};

constexpr auto kPass = 100ms;
// Serves both as the gap between retry sweeps and as the minimum age of a link's last frame before
// it is sent again.
constexpr auto kRetry = 1s;

// A missing, non-integer or negative value reads as 0, so an absent flag counts as clear. Callers
// that must tell absent from 0 have to check for the key themselves.
unsigned uint_of(const ordered_json& t, const char* key) {
  auto it = t.find(key);
  if (it == t.end() || !it->is_number_integer()) return 0;
  const int64_t v = it->get<int64_t>();
  return v < 0 ? 0 : static_cast<unsigned>(v);
}

bool flag_set(const ordered_json& flags, const char* key) { return uint_of(flags, key) == 1; }

// What to send next about the link's side, from the flags it reported.
ordered_json next_remote_flags(const ordered_json& reported) {
  // Stable is tested first and so wins if the link reports both flags.
  if (flag_set(reported, "local_stable")) return {{"remote_stable", 1}, {"remote_evaluating", 0}};
  if (flag_set(reported, "local_evaluating")) return {{"remote_stable", 0}, {"remote_evaluating", 1}};
  return {{"remote_stable", 0}};
}

ordered_json own_local_info(uint8_t version) {
  return ordered_json{{"oui", std::string(ORVIK_OUI_STR)}, {"vendor_specific_info", version}};
}

ordered_json dpoe_org() {
  return ordered_json{{"oui", std::string(DPOE_OUI_STR)},
                      {"dpoe_info_tlv_type", 0},
                      {"dpoe_oam_version", WURO_DPOE_OAM_VERSION}};
}

// No value means there is no DPoE organization TLV, and callers then keep the version they had. A
// matching TLV without the version field gives 0 instead.
std::optional<uint8_t> dpoe_version_of(const ordered_json& tlvs) {
  auto it = tlvs.find(kOrg);
  if (it == tlvs.end() || !it->is_object() || it->value("oui", "") != DPOE_OUI_STR) return std::nullopt;
  return static_cast<uint8_t>(uint_of(*it, "dpoe_oam_version"));
}

// Appends exactly six bytes, highest first: i = 5 shifts by 40 and yields the first octet. An
// unparsable address becomes six zero bytes, which keeps the later fields at their offsets.
void put_mac(Bytes& out, const std::string& mac) {
  auto k = mac_key(mac);
  const uint64_t v = k.value_or(0);
  for (int i = 5; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void pad(Bytes& f) {
  if (f.size() < MIN_TX_FRAME_SIZE) f.resize(MIN_TX_FRAME_SIZE, 0);
}

// Checks a received Information PDU; the decoded TLVs when it carries both
// Information TLVs and our version echoed back.
std::optional<std::pair<ordered_json, ordered_json>> usable_info(ByteView f, uint8_t version, bool pre,
                                                                  const std::string& mac) {
  auto [flags, tlvs] = get_flags_and_info_tlvs(f);
  // The link's Remote TLV is its echo of what we sent, so without it there is no sign that it has
  // heard us.
  if (!tlvs.contains(kLocal) || !tlvs.contains(kRemote)) {
    if (pre)
      INFO("Local or Remote INFO TLV missing from INFO frame from Link {}", mac);
    else
      INFO("Link {}  Local or Remote INFO TLV missing from INFO frame", mac);
    return std::nullopt;
  }
  // The key is checked separately because uint_of reads a missing field as 0, which would pass as
  // a match for version 0.
  if (!tlvs[kRemote].contains("vendor_specific_info") || uint_of(tlvs[kRemote], "vendor_specific_info") != version) {
    if (pre)
      INFO("Version mismatch in INFO frame from Link {}", mac);
    else
      INFO("Link {}  Version mismatch in INFO frame ", mac);
    return std::nullopt;
  }
  return std::make_pair(std::move(flags), std::move(tlvs));
}

// Keeps a reference to the sniffers, which must outlive it, holds shares in both sniffer threads
// and owns the socket.
class SnifferLinkIo final : public LinkOamIo {
 public:
  SnifferLinkIo(GlobalSniffers& gs, std::unique_ptr<TransmitSocket> sock)
      : gs_(gs), info_(gs.get_info_sniffer()), dpoe_(gs.get_dpoe_oam_sniffer()), sock_(std::move(sock)) {}
  ~SnifferLinkIo() override {
    // Runs while dpoe_ still holds its share, since members are destroyed after the destructor
    // body.
    gs_.drop_dpoe_oam_sniffer();
    sock_->close();
  }
  void listen(const std::string& mac) override { gs_.listen_for_info_frames(mac); }
  void unlisten(const std::string& mac) override { gs_.stop_listening_for_info_frames(mac); }
  std::optional<Bytes> latest_info(const std::string& mac) override { return info_->chk_for_frames(mac); }
  std::optional<Bytes> next_dpoe(const std::string& mac) override { return dpoe_->chk_for_frames(mac); }
  bool send(ByteView frame) override { return sock_->send(frame) > 0; }

 private:
  GlobalSniffers& gs_;
  std::shared_ptr<Global_Info_Sniffer_Thread> info_;
  std::shared_ptr<Global_Dpoe_Sniffer_Thread> dpoe_;
  std::unique_ptr<TransmitSocket> sock_;
};

}  // namespace

const char* link_disc_state_name(uint8_t state) {
  if (state == link_disc::SEND_DEVICE) return "SEND_DEVICE";
  if (state == link_disc::DONE) return "DONE";
  if (auto n = OamDiscStateEnum.find(state)) return n->data();  // the table's names are literals
  return "UNKNOWN";
}

std::unique_ptr<LinkOamIo> make_sniffer_link_io(GlobalSniffers& sniffers) {
  std::unique_ptr<TransmitSocket> sock;
  try {
    sock = std::make_unique<TransmitSocket>(sniffers.mgmt_interface().getName(), "OAM Discovery");
  } catch (const std::system_error&) {
    return nullptr;  // the socket logged why
  }
  return std::make_unique<SnifferLinkIo>(sniffers, std::move(sock));
}

// The two MACs and the type fill bytes 0 to 13, the subtype is byte 14 and the body starts at 15.
// device_id_from_response reads the same layout by fixed offsets.
Bytes build_frame_bytes(const linkOamInfo& l, ByteView body) {
  Bytes f;
  put_mac(f, l.linkAddr);
  put_mac(f, l.intfcMacAddr);
  f.push_back(static_cast<uint8_t>(l.etype >> 8));
  f.push_back(static_cast<uint8_t>(l.etype));
  f.push_back(umt_subtype::OAM);
  f.insert(f.end(), body.begin(), body.end());
  pad(f);
  return f;
}

// Wraps a complete inner Ethernet frame: the outer header goes to the OLT, the encapsulation
// header selects the link by its LLID, and the inner frame carries the same subtype and body as
// the direct form. Padding counts the whole outer frame.
Bytes build_tunneled_frame_bytes(const linkOamInfo& l, ByteView body) {
  Bytes f;
  put_mac(f, l.oltAddr);
  put_mac(f, l.intfcMacAddr);
  f.push_back(static_cast<uint8_t>(l.etype >> 8));
  f.push_back(static_cast<uint8_t>(l.etype));
  f.push_back(umt_subtype::ENCAP_CHANNEL);
  Bytes hdr = build_encap_header({{"chan_id", l.llid}});
  f.insert(f.end(), hdr.begin(), hdr.end());
  put_mac(f, std::string(OAM_MULTICAST_ADDRESS));
  put_mac(f, l.oltPonAddr);
  // 0x8809 is the Slow Protocols EtherType, under which standard OAM travels.
  f.push_back(0x88);
  f.push_back(0x09);
  f.push_back(umt_subtype::OAM);
  f.insert(f.end(), body.begin(), body.end());
  pad(f);
  return f;
}

Bytes link_oam_pdu(const linkOamInfo& l, uint8_t version) {
  if (l.state == link_disc::SEND_DEVICE) {
    Bytes b = build_flags();
    b.push_back(oam_pdu::ORGANIZATION_SPECIFIC);
    b.insert(b.end(), std::begin(kDpoeOui), std::end(kDpoeOui));
    b.push_back(kDpoeGetRequest);
    for (uint8_t x : {kCtxtBranch, uint8_t{0}, uint8_t{0}, uint8_t{1}, uint8_t{0}}) b.push_back(x);  // D-ONU 0
    // The braces reject narrowing, so a leaf constant above 0xFF would stop the build here instead
    // of losing its high byte, which is sent as a literal 0.
    for (uint8_t x : {kVdBranch, uint8_t{0}, uint8_t{kDeviceIdLeaf}}) b.push_back(x);
    b.push_back(0);
    b.push_back(0);
    b.push_back(0);
    return b;
  }
  // Works on a copy, so the local flags set below go into this PDU without changing the link's
  // stored ones.
  ordered_json flags = l.flags;
  ordered_json tlvs = {{kLocal, own_local_info(version)}};
  // Nothing has been heard from the link yet, so there is no Remote TLV to echo and the flags go
  // out just as the caller set them.
  if (l.remoteInfoTlv.is_null()) {
    tlvs[kOrg] = dpoe_org();
    return build_info_pdu_body(flags, tlvs);
  }
  const bool first = l.state == oam_disc::SEND_LOCAL_REMOTE;
  flags["local_evaluating"] = first ? 1 : 0;
  flags["local_stable"] = first ? 0 : 1;
  tlvs[kRemote] = l.remoteInfoTlv;
  // From SEND_ANY on, DONE included, the PDU carries only the Local and Remote TLVs.
  if (l.state == oam_disc::SEND_LOCAL_REMOTE || l.state == oam_disc::SEND_LOCAL_REMOTE_OK) tlvs[kOrg] = dpoe_org();
  return build_info_pdu_body(flags, tlvs);
}

bool sendOamDiscoveryFrame(LinkOamIo& io, linkOamInfo& l, uint8_t version, common::Clock& clock) {
  const bool ok = io.send(build_frame_bytes(l, link_oam_pdu(l, version)));
  // Recorded even when the send fails, so a failing socket is tried again at the retry pace and
  // not on every pass.
  l.lastSent = clock.now();
  return ok;
}

// Nullopt has two meanings: with error false the frame is something else and can be ignored, with
// error true it is the awaited response but carries no MAC. The first size check of 31 bytes
// covers everything up to the length byte at index 30.
std::optional<std::string> device_id_from_response(ByteView f, bool* error) {
  if (error) *error = false;
  // Header, code 254, DPoE OUI, Get Response, the D-ONU 0 context, D7/0002.
  if (f.size() < 31 || f[14] != umt_subtype::OAM || f[17] != oam_pdu::ORGANIZATION_SPECIFIC ||
      !std::equal(std::begin(kDpoeOui), std::end(kDpoeOui), f.begin() + 18) || f[21] != kDpoeGetResponse)
    return std::nullopt;
  const uint8_t ctxt[] = {kCtxtBranch, 0, 0, 1, 0};
  if (!std::equal(std::begin(ctxt), std::end(ctxt), f.begin() + 22)) return std::nullopt;
  if (f[27] != kVdBranch || f[28] != 0 || f[29] != kDeviceIdLeaf) return std::nullopt;
  const uint8_t len = f[30];
  // The value occupies bytes 31 to 36, hence at least 37 bytes.
  if (len != 6 || f.size() < 37) {  // a response code, or not a MAC
    ERROR("Response does not contain a DeviceId value.");
    if (error) *error = true;
    return std::nullopt;
  }
  return hexStringToMacAddr(f.subspan(31, 6));
}

// Blocks the caller until all links are done or time runs out. Results come in order of
// completion, not in the order of p.links, and links that did not finish are left out.
// Inconsistent parameters or a socket that can't be opened give an empty list.
std::vector<EponLinkResult> discoverLinksViaOam(const EponLinkDiscoveryParams& p) {
  std::vector<EponLinkResult> results;
  if (p.links.empty() || p.llids.size() != p.links.size() || (!p.io && !p.sniffers)) return results;
  common::Clock& clock = p.clock ? *p.clock : common::default_clock();
  INFO("OLT {}  Attempting to discover {} EPON Links", p.olt_mac, p.links.size());

  std::unique_ptr<LinkOamIo> own_io;
  LinkOamIo* io = p.io;
  if (!io) {
    own_io = make_sniffer_link_io(*p.sniffers);
    if (!own_io) return results;
    io = own_io.get();
  }

  std::vector<linkOamInfo> links(p.links.size());
  for (size_t i = 0; i < links.size(); ++i) {
    auto& l = links[i];
    // Rewrites the address in one spelling, which is also the one returned in the results and used
    // for listen and unlisten.
    l.linkAddr = mac_from_key(mac_key(p.links[i]).value_or(0));
    l.llid = p.llids[i];
    l.oltAddr = p.olt_mac;
    l.oltPonAddr = p.olt_pon_mac;
    l.intfcMacAddr = p.intfc_mac;
    l.state = oam_disc::FAULT;
    // Listening starts before the first send so that a quick answer isn't missed. No return lies
    // between here and the unlisten loop at the end.
    io->listen(l.linkAddr);
  }
  std::vector<ordered_json> local_of(links.size());
  std::vector<bool> done(links.size(), false);

  // Needs local_of[i] to be filled already. The link's own Local Information is stored as Remote,
  // since that is what it is from our side. Setting DONE keeps the main loop from finishing the
  // link twice.
  auto finish_link = [&](size_t i, std::string device_id) {
    auto& l = links[i];
    DEBUG("ONU {}  Completed OAM Discovery", l.linkAddr);
    l.state = link_disc::DONE;
    done[i] = true;
    results.push_back({l.linkAddr, build_info_tlvs({{kRemote, local_of[i]}}), std::move(device_id), l.version});
  };

  // Links the OLT already keeps alive are taken over as they stand.
  std::vector<bool> taken(links.size(), false);
  if (p.pre_disc && !p.fw_skips_pre_disc) {
    // The limit for the whole batch: 99 links get 2 s, 100 get 3 s.
    const auto end = clock.now() + (links.size() >= 100 ? 3s : 2s);
    size_t left = links.size();
    while (left > 0 && clock.now() < end) {
      for (size_t i = 0; i < links.size(); ++i) {
        if (taken[i]) continue;
        auto f = io->latest_info(links[i].linkAddr);
        if (!f) continue;
        auto ok = usable_info(*f, p.version, true, links[i].linkAddr);
        if (!ok) continue;
        auto& [flags, tlvs] = *ok;
        // Both sides must be settled: the link itself, and the link's view of its current peer.
        if (!flag_set(flags, "local_stable") || !flag_set(flags, "remote_stable")) continue;
        auto& l = links[i];
        // Nothing is sent yet. The next stable PDU seen in the main loop moves the link straight
        // to the Device Id Get, or completes it if the ONU address is known.
        l.state = oam_disc::SEND_ANY;
        l.flags = next_remote_flags(flags);
        l.remoteInfoTlv = tlvs[kLocal];
        local_of[i] = tlvs[kLocal];
        if (auto v = dpoe_version_of(tlvs)) l.version = *v;
        taken[i] = true;
        --left;
        DEBUG("ONU {}  Completed OAM Pre-Discovery", l.linkAddr);
      }
      if (left > 0) clock.sleep_for(kPass);
    }
  }

  for (size_t i = 0; i < links.size(); ++i) {
    if (taken[i]) continue;
    auto& l = links[i];
    l.flags = {{"remote_stable", 0}, {"remote_evaluating", 0}, {"local_stable", 0}, {"local_evaluating", 1}};
    // Only this opening frame goes through the tunnel; retries and later steps are sent directly
    // to the link's MAC.
    io->send(build_tunneled_frame_bytes(l, link_oam_pdu(l, p.version)));
    l.lastSent = clock.now();
    l.state = oam_disc::SEND_LOCAL_REMOTE_OK;
  }

  // Counted from here, so the time spent on taking over links comes on top of p.timeout.
  const auto deadline = clock.now() + p.timeout;
  auto last_retry = clock.now();
  while (clock.now() < deadline) {
    for (size_t i = 0; i < links.size(); ++i) {
      auto& l = links[i];
      if (l.state == link_disc::DONE) continue;
      if (l.state == link_disc::SEND_DEVICE) {
        // Takes one DPoE frame per pass. If it isn't a usable Device Id response, the link's
        // Information PDU is still handled below, and the Get is repeated by the retry sweep.
        if (auto f = io->next_dpoe(l.linkAddr)) {
          if (auto id = device_id_from_response(*f)) {
            finish_link(i, *id);
            continue;
          }
        }
      }
      auto f = io->latest_info(l.linkAddr);
      if (!f) continue;
      auto ok = usable_info(*f, p.version, false, l.linkAddr);
      if (!ok) continue;
      auto& [reported, tlvs] = *ok;
      const ordered_json flags = next_remote_flags(reported);
      const bool stable = flag_set(flags, "remote_stable");
      const uint8_t was = l.state;
      uint8_t next = was;
      bool completes = false;
      if (was == oam_disc::SEND_LOCAL_REMOTE) {
        next = oam_disc::SEND_LOCAL_REMOTE_OK;
      } else if (was == oam_disc::SEND_LOCAL_REMOTE_OK) {
        // With empty onu_addr, a link that stays stable goes from here to SEND_ANY on one PDU and
        // to SEND_DEVICE on the next, so two stable reports precede the Device Id Get.
        if (stable) next = oam_disc::SEND_ANY;
      } else if (was == oam_disc::SEND_ANY) {
        if (!stable)
          next = oam_disc::SEND_LOCAL_REMOTE_OK;
        else if (p.onu_addr.empty())
          next = link_disc::SEND_DEVICE;
        else
          completes = true;
      } else if (!stable) {
        // A link that turns unstable while its Device Id is awaited goes back to the handshake.
        next = oam_disc::SEND_LOCAL_REMOTE_OK;
      }
      if (next != link_disc::SEND_DEVICE) DEBUG("Link {}  State {}", l.linkAddr, link_disc_state_name(next));
      // Skips the send below; otherwise each Information PDU that arrives during the wait would
      // trigger another Get. Repeating it is left to the retry sweep.
      if (was == link_disc::SEND_DEVICE && next == link_disc::SEND_DEVICE) {
        DEBUG("Rxed HB while waiting for a Device Resp!!!!!!!");
        continue;
      }
      // Stored before any send, because link_oam_pdu builds the answer from these fields.
      l.flags = flags;
      l.remoteInfoTlv = tlvs[kLocal];
      local_of[i] = tlvs[kLocal];
      if (auto v = dpoe_version_of(tlvs)) l.version = *v;
      if (completes) {
        // Comes before the send so that the closing PDU is already built for DONE, without the
        // organization TLV.
        finish_link(i, p.onu_addr);
        l.lastSent = clock.now();
        io->send(build_frame_bytes(l, link_oam_pdu(l, p.version)));
        continue;
      }
      // Must precede the send: on entering SEND_DEVICE this is what makes the frame a Device Id
      // Get.
      l.state = next;
      sendOamDiscoveryFrame(*io, l, p.version, clock);
    }
    if (results.size() == links.size()) {
      INFO("OLT {}  All {} EPON Links discovered", p.olt_mac, links.size());
      break;
    }
    const auto now = clock.now();
    if (now - last_retry >= kRetry) {
      last_retry = now;
      // Finished links are included, which keeps them supplied with PDUs while slower ones are
      // still in progress.
      for (auto& l : links) {
        // A link taken over has no lastSent until its first frame, so it isn't retried before
        // that. The age check can stretch a gap to nearly 2 s: a frame sent at 0.3 s is too young
        // for the sweep at 1.0 s and is repeated at 2.0 s.
        if (!l.lastSent || now - *l.lastSent < kRetry) continue;
        if (l.state == link_disc::DONE)
          DEBUG("Link {}  Heartbeating", l.linkAddr);
        else
          DEBUG("Link {}  Retrying for State {}", l.linkAddr, link_disc_state_name(l.state));
        sendOamDiscoveryFrame(*io, l, p.version, clock);
      }
    }
    clock.sleep_for(kPass);
  }

  for (const auto& l : links) io->unlisten(l.linkAddr);
  // Only after the unlisten calls, as io may point to this object. With a caller's io it is null
  // and nothing happens.
  own_io.reset();
  if (results.size() < links.size())
    INFO("OLT {}  Discovered {} EPON Links, Unable to discover {} EPON links", p.olt_mac, results.size(),
         links.size() - results.size());
  return results;
}

// Members are initialized in declaration order, so device_id copies the finished linkAddr member
// and not the moved-from parameter. The link's own MAC thus serves as device id until setDeviceId
// replaces it.
DiscoveredEponLink::DiscoveredEponLink(uint32_t id, std::string l, std::string addr, uint16_t llid)
    : linkId(id), link(std::move(l)), linkAddr(std::move(addr)), ponLlid(llid), onuLinks{id}, device_id(linkAddr) {}

// Expects the encoding made by finish_link, with the link's information under the Remote key. If
// the OUI doesn't match, onuType keeps its earlier value.
void DiscoveredEponLink::setOamInfoTlv(Bytes bytes) {
  remoteInfo = std::move(bytes);
  const ordered_json tlvs = get_info_tlvs(remoteInfo);
  auto it = tlvs.find(kRemote);
  if (it != tlvs.end() && it->is_object() && it->value("oui", "") == ORVIK_OUI_STR) onuType = "Orvik ONU";
}

// Drops the link's own id from onuLinks but leaves device_id and remoteInfo alone. A later
// setOamInfoTlv can overwrite the type set here.
void DiscoveredEponLink::setSecondary() {
  onuLinks.clear();
  onuType = "Unknown";
}

}  // namespace wuro
