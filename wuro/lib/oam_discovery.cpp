#include "wuro/lib/oam_discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "wuro/lib/sniffers.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"

namespace wuro {

using nlohmann::ordered_json;

namespace {

constexpr const char* kLocal = "Local Information";
constexpr const char* kRemote = "Remote Information";
constexpr const char* kOrg = "Organization Specific Information";

class MakerOrgInfo : public OrvikHelperClass {
 public:
  MakerOrgInfo()
      : OrvikHelperClass("Orvik Organization Specific Information",
                         {
                             OrvikOuiField("oui", std::string(ORVIK_OUI_STR)),
                             OrvikByteField("orvik_oam_major_version", 1),
                             OrvikByteField("orvik_oam_minor_version", 1),
                             OrvikByteField("orvik_oam_patch_version", 0),
                         }) {}
};

class DpoeOrgInfo : public OrvikHelperClass {
 public:
  DpoeOrgInfo()
      : OrvikHelperClass("DPoE Organization Specific Information",
                         {
                             OrvikOuiField("oui", std::string(DPOE_OUI_STR)),
                             OrvikByteField("dpoe_info_tlv_type", 0),
                             OrvikByteField("dpoe_oam_version", 0),
                         }) {}
};

bool is_mac_broadcast(const std::string& mac) { return mac_key(mac) == mac_key(std::string(BROADCAST)); }

unsigned uint_of(const ordered_json& t, const char* key) {
  auto it = t.find(key);
  return it != t.end() && it->is_number_unsigned() ? it->get<unsigned>() : 0;
}

bool flag_set(const ordered_json& flags, const char* key) { return uint_of(flags, key) == 1; }

bool has_maker_org(const ordered_json& tlvs) {
  auto it = tlvs.find(kOrg);
  return it != tlvs.end() && it->is_object() && it->value("oui", "") == ORVIK_OUI_STR;
}

PaxuVersion org_version(const ordered_json& tlvs) {
  const ordered_json& org = tlvs.at(kOrg);
  return {uint_of(org, "orvik_oam_major_version"), uint_of(org, "orvik_oam_minor_version"),
          uint_of(org, "orvik_oam_patch_version")};
}

bool remote_echoes_ours(const ordered_json& tlvs) {
  auto it = tlvs.find(kRemote);
  return it != tlvs.end() && it->is_object() && it->contains("vendor_specific_info") &&
         uint_of(*it, "vendor_specific_info") == OWN_VENDOR_SPECIFIC_INFO;
}

ordered_json own_local_info() {
  return ordered_json{{"oui", std::string(ORVIK_OUI_STR)}, {"vendor_specific_info", OWN_VENDOR_SPECIFIC_INFO}};
}

ordered_json maker_org(const PaxuVersion& v) {
  return ordered_json{{"oui", std::string(ORVIK_OUI_STR)},
                      {"orvik_oam_major_version", v.major},
                      {"orvik_oam_minor_version", v.minor},
                      {"orvik_oam_patch_version", v.patch}};
}

// What to send next about the OLT's side, from the flags it reported.
ordered_json next_remote_flags(const ordered_json& reported) {
  if (flag_set(reported, "local_stable")) return {{"remote_stable", 1}, {"remote_evaluating", 0}};
  if (flag_set(reported, "local_evaluating")) return {{"remote_stable", 0}, {"remote_evaluating", 1}};
  return {{"remote_stable", 0}, {"remote_evaluating", 0}};
}

// No socket given: each discovery sender opens its own.
OAM_Send::Params info_sender_params(bool verbose, const std::string& da, const std::string& ifname, std::string name) {
  OAM_Send::Params p;
  p.verbose = verbose ? 1 : 0;
  p.da = da;
  p.interface = ifname;
  p.subtype = "OAM";
  p.name = std::move(name);
  return p;
}

void send_info(OAM_Send& sender, const ordered_json& flags, const ordered_json& tlvs, const std::string& desc) {
  sender.send_frame(build_info_pdu_body(flags, tlvs), desc, umt_subtype::OAM);
}

}  // namespace

OrvikOuiField::OrvikOuiField(std::string name, ordered_json dflt) : OrvikField(std::move(name), std::move(dflt), 3) {}

ordered_json OrvikOuiField::decode_at(ByteReader& in, unsigned&) const { return hexStringToMacAddr(in.take(3)); }

void OrvikOuiField::encode_at(Bytes& out, const ordered_json* value, unsigned&) const {
  if (!value->is_string()) fail("OUI is not text");
  std::string c = canonical_oui(value->get_ref<const std::string&>());
  if (c.empty()) fail("cannot convert OUI " + value->get<std::string>());
  auto b = HexToByte(c.substr(0, 2) + c.substr(3, 2) + c.substr(6, 2));
  if (!b) fail("cannot convert OUI " + c);
  out.insert(out.end(), b->begin(), b->end());
}

std::string canonical_oui(std::string_view text) {
  std::string digits;
  for (char ch : text)
    if (ch != ':') digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  if (digits.size() != 6 || !is_hex(digits)) return "";
  // Colons, when present, must separate the three pairs.
  if (text.size() != 6 && !(text.size() == 8 && text[2] == ':' && text[5] == ':')) return "";
  return digits.substr(0, 2) + ":" + digits.substr(2, 2) + ":" + digits.substr(4, 2);
}

bool paxu_version_supported(const PaxuVersion& v) {
  return (v.major >= 1 && v.minor >= 1) || (v.major == 0 && v.minor == 1);
}

OamInformation::OamInformation()
    : OrvikHelperClass("Information", {
                                          OrvikByteField("oam_version", 1),
                                          OrvikShortField("revision", 0),
                                          OrvikByteField("oam_dte_states", 0),
                                          OrvikByteField("oam_cfg", 27),
                                          OrvikShortField("oam_pdu_cfg", 1200),
                                          OrvikOuiField("oui", std::string(ORVIK_OUI_STR)),
                                          OrvikIntField("vendor_specific_info", 0),
                                      }) {}

const OamInformation& OamInformation::instance() {
  static const OamInformation i;
  return i;
}

const OrvikHelperClass* org_info_layout(std::string_view oui) {
  static const MakerOrgInfo maker;
  static const DpoeOrgInfo dpoe;
  const std::string c = canonical_oui(oui);
  if (c == ORVIK_OUI_STR) return &maker;
  if (c == DPOE_OUI_STR) return &dpoe;
  return nullptr;
}

Bytes build_info_tlvs(const ordered_json& table) {
  if (!table.is_object() || table.empty()) {
    ERROR("Required argument is missing from build_info_tlvs()");
    return {};
  }
  Bytes out;
  for (const auto& [name, fields] : table.items()) {
    auto type = InfoTlvType.find(name);
    if (!type) continue;
    if (*type == info_tlv::END) {
      out.push_back(0);
      continue;
    }
    const OrvikHelperClass* layout = &OamInformation::instance();
    if (*type == info_tlv::ORG_SPECIFIC) {
      const std::string oui = fields.is_object() ? fields.value("oui", "") : "";
      layout = org_info_layout(oui);
      if (!layout) {
        ERROR("Organization Specific INFO TLV for OUI : {} is not supported", oui);
        out.push_back(*type);
        out.push_back(2);
        continue;
      }
    }
    Bytes value = layout->encode(fields.is_object() ? fields : ordered_json::object());
    out.push_back(*type);
    out.push_back(static_cast<uint8_t>(value.size() + 2));
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

// The length byte counts the two header bytes. A TLV that is not decoded is
// stepped over by its length, unless that length is below 2 or runs past the
// end: then only its header goes, so padding zeros are consumed two at a time.
ordered_json get_info_tlvs(ByteView tlvs) {
  ordered_json out = ordered_json::object();
  ByteReader r(tlvs);
  while (r.remaining() >= 2) {
    const ByteView hdr = r.peek(2);
    const uint8_t type = hdr[0];
    const size_t len = hdr[1];
    const bool fits = len >= 2 && len <= r.remaining();
    bool decoded = false;
    if (type == info_tlv::ORG_SPECIFIC) {
      const ByteView after = r.rest().subspan(2);
      if (after.size() < 3) {
        ERROR("Malformed Organization Specific INFO TLV encountered");
      } else {
        const std::string oui = hexStringToMacAddr(after.first(3));
        if (const OrvikHelperClass* layout = org_info_layout(oui)) {
          const size_t expected = layout->length() + 2;
          if (len != expected) {
            ERROR("INFO TLV {} has unexpected length {} - expected length {}", kOrg, len, expected);
          } else if (fits) {
            out[kOrg] = layout->decode(r.rest().subspan(2, len - 2));
            decoded = true;
          }
        } else {
          ERROR("Organization Specific INFO TLV for OUI : {} is not supported", oui);
        }
      }
    } else if (type == info_tlv::LOCAL || type == info_tlv::REMOTE) {
      const size_t expected = OamInformation::instance().length() + 2;
      if (len != expected) {
        ERROR("INFO TLV {} has unexpected length {} - expected length {}", *InfoTlvType.find_name(type), len,
              expected);
      } else if (fits) {
        out[std::string(*InfoTlvType.find_name(type))] = OamInformation::instance().decode(r.rest().subspan(2, len - 2));
        decoded = true;
      }
    } else if (type != info_tlv::END) {
      WARNING("Unknown INFO TLV {} in OAM INFO PDU", type);
    }
    r.skip(decoded || fits ? len : 2);
  }
  return out;
}

std::pair<ordered_json, ordered_json> get_flags_and_info_tlvs(ByteView frame) {
  if (frame.empty()) return {ordered_json::object(), ordered_json::object()};
  return {get_flags(frame), get_info_tlvs(frame.size() > 18 ? frame.subspan(18) : ByteView{})};
}

Bytes build_info_pdu_body(const ordered_json& flags, const ordered_json& tlvs) {
  Bytes body = build_flags(flags);
  body.push_back(oam_pdu::INFORMATION);
  Bytes t = build_info_tlvs(tlvs);
  body.insert(body.end(), t.begin(), t.end());
  body.push_back(0);
  return body;
}

std::vector<OltDiscoveryCandidate> initiateOltDiscovery(const MgmtInterface& mgmt_interface, const std::string& dmac,
                                                        common::Clock::duration timeout, bool verbose,
                                                        GlobalSniffers* global_sniffers,
                                                        common::Clock* clock) {
  std::vector<OltDiscoveryCandidate> candidates;
  if (!global_sniffers) {
    ERROR("No sniffer specified for OLT INFO Discovery");
    return candidates;
  }
  common::Clock& clk = clock ? *clock : common::default_clock();
  const std::string dst = mac_from_key(mac_key(dmac).value_or(*mac_key(std::string(BROADCAST))));
  const bool unicast = !is_mac_broadcast(dst);
  std::shared_ptr<Global_Info_Sniffer_Thread> info = global_sniffers->get_info_sniffer();
  if (unicast) global_sniffers->listen_for_info_frames(dst);
  INFO("OLT {}  Initiating OAM Discovery on Interface {} for {} seconds", dst, mgmt_interface.getName(),
       common::Clock::in_seconds(timeout));

  OAM_Send sender(info_sender_params(verbose, dst, mgmt_interface.getName(), "OLT INFO Discovery"));
  const ordered_json flags = {
      {"remote_stable", 0}, {"remote_evaluating", 0}, {"local_stable", 0}, {"local_evaluating", 1}};
  send_info(sender, flags, {{kLocal, own_local_info()}, {kOrg, maker_org({1, 1, 0})}}, "OLT INFO Discovery");

  // The thread keeps frames only for registered MACs, so a broadcast
  // discovery collects nothing; OLT objects always discover by unicast.
  std::vector<Bytes> frames;
  const auto deadline = clk.now() + timeout;
  while (clk.now() < deadline) {
    auto f = info->get_frame_from_addr(std::chrono::seconds(1), false, dst);
    if (!f) continue;
    frames.push_back(std::move(*f));
    if (unicast) break;
  }

  const std::string own = mgmt_interface.getMacAddress();
  std::set<std::string> seen;
  for (const Bytes& f : frames) {
    const std::string src = frame_get_src_addr(f);
    if (src.empty() || mac_key(src) == mac_key(own) || !seen.insert(src).second) continue;
    auto [olt_flags, tlvs] = get_flags_and_info_tlvs(f);
    if (!tlvs.contains(kLocal) || !tlvs.contains(kRemote)) {
      WARNING("Missing an expected Info TLV - dropping OLT {}", src);
      continue;
    }
    if (!has_maker_org(tlvs)) continue;
    if (!flag_set(olt_flags, "local_evaluating") || !flag_set(olt_flags, "remote_evaluating")) {
      WARNING("Flags are not set to expected value - dropping OLT {}", src);
      continue;
    }
    if (!remote_echoes_ours(tlvs)) {
      WARNING("Remote Info TLV does not match my TLV - dropping OLT {}", src);
      continue;
    }
    const PaxuVersion v = org_version(tlvs);
    if (!paxu_version_supported(v)) {
      WARNING("PAXU Version {}.{}.{} is not supported - dropping OLT {}", v.major, v.minor, v.patch, src);
      continue;
    }
    OltDiscoveryCandidate c;
    c.olt_mac = src;
    c.flags = next_remote_flags(olt_flags);
    c.remote_info = tlvs[kLocal];
    c.state = oam_disc::SEND_LOCAL_REMOTE;
    c.sender = std::make_unique<OAM_Send>(
        info_sender_params(verbose, src, mgmt_interface.getName(), fmt::format("OLT {} OAM Discovery", src)));
    c.sniffer = info;
    c.version = v;
    candidates.push_back(std::move(c));
  }
  return candidates;
}

void continueOltDiscovery(OltDiscoveryCandidate& c) {
  if (!c.sender || !c.sniffer) return;
  ordered_json flags = c.flags;
  const bool first = c.state == oam_disc::SEND_LOCAL_REMOTE;
  flags["local_evaluating"] = first ? 1 : 0;
  flags["local_stable"] = first ? 0 : 1;
  ordered_json tlvs = {{kLocal, own_local_info()}, {kRemote, c.remote_info}};
  if (first) tlvs[kOrg] = maker_org(c.version);
  send_info(*c.sender, flags, tlvs, "OLT OAM Discovery");

  auto f = c.sniffer->get_frame_from_addr(kOamDiscoveryReplyWait, true, c.olt_mac);
  if (!f) return;
  auto [olt_flags, reply] = get_flags_and_info_tlvs(*f);
  if (!reply.contains(kLocal) || !reply.contains(kRemote) || !remote_echoes_ours(reply)) return;
  if (first) {
    if (!has_maker_org(reply)) {
      WARNING("No Info TLV found in INFO message from {}", c.olt_mac);
      return;
    }
    const PaxuVersion v = org_version(reply);
    if (!paxu_version_supported(v)) {
      WARNING("PAXU Version {}.{}.{} is not supported - dropping OLT {}", v.major, v.minor, v.patch, c.olt_mac);
      return;
    }
  }
  if (c.state == oam_disc::SEND_LOCAL_REMOTE)
    c.state = oam_disc::SEND_LOCAL_REMOTE_OK;
  else if (c.state == oam_disc::SEND_LOCAL_REMOTE_OK)
    c.state = oam_disc::SEND_ANY;
  c.flags = next_remote_flags(olt_flags);
  c.remote_info = reply[kLocal];
}

void finishOltDiscovery(const std::string& olt_mac, std::unique_ptr<OAM_Send> sender,
                        GlobalSniffers* global_sniffers) {
  sender.reset();
  if (global_sniffers && !is_mac_broadcast(olt_mac)) global_sniffers->stop_listening_for_info_frames(olt_mac);
}

std::vector<DiscoveredOlt> discoverOltsViaOam(const MgmtInterface& mgmt_interface, const std::string& dmac,
                                              common::Clock::duration timeout, bool verbose,
                                              GlobalSniffers* global_sniffers,
                                              common::Clock* clock) {
  std::vector<DiscoveredOlt> found;
  auto candidates = initiateOltDiscovery(mgmt_interface, dmac, timeout, verbose, global_sniffers, clock);
  // A unicast discovery registered its destination; an OLT that never became
  // a candidate (silent or refused) must not stay registered.
  const bool unicast_dst = mac_key(dmac) && !is_mac_broadcast(dmac);
  if (candidates.empty()) {
    INFO("No OLTs found on Interface {}", mgmt_interface.getName());
    if (global_sniffers && unicast_dst) global_sniffers->stop_listening_for_info_frames(dmac);
    return found;
  }
  for (int pass = 0; pass < kOamDiscoveryPasses && !candidates.empty(); ++pass) {
    for (auto it = candidates.begin(); it != candidates.end();) {
      continueOltDiscovery(*it);
      if (it->state == oam_disc::SEND_ANY) {
        INFO("OLT {}  Discovered on Interface {}", it->olt_mac, mgmt_interface.getName());
        found.push_back({it->olt_mac, mgmt_interface.getName(), it->version});
        finishOltDiscovery(it->olt_mac, std::move(it->sender), global_sniffers);
        it = candidates.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : candidates) {
    ERROR("OLT {}  Unable to complete OAM Discovery for OLT.  Last State was {}", c.olt_mac,
          OamDiscStateEnum.find(c.state).value_or("?"));
    finishOltDiscovery(c.olt_mac, std::move(c.sender), global_sniffers);
  }
  return found;
}

}  // namespace wuro
