#include "wuro/lib/umt_discovery.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "wuro/lib/field_codec.h"
#include "wuro/lib/oam_discovery.h"
#include "wuro/lib/oam_send.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/wuro_log.h"

namespace wuro {

using nlohmann::ordered_json;

namespace {

constexpr const char* kTunnelList = "Tunnel List";
constexpr const char* kDeviceType = "Device Type";
constexpr const char* kRemoteAddr = "Remote Address";
constexpr const char* kLocalAddr = "Local Address";
constexpr double kHelloPoll = 0.1;

// A TLV type with a fixed-width value.
struct ValueLayout {
  uint8_t type;
  OrvikHelperClass layout;
};

// One table per value layout; single-field layouts carry the value under the
// TLV's own name.
const std::vector<ValueLayout>& value_layouts() {
  static const std::vector<ValueLayout> t = [] {
    std::vector<ValueLayout> v;
    auto one = [&](uint8_t type, const char* name, FieldRef f) {
      v.push_back({type, OrvikHelperClass(name, {std::move(f)})});
    };
    one(umt_tlv::CONTROLLER_PRIORITY, "Controller Priority", OrvikByteField("Controller Priority", 0));
    one(umt_tlv::NETWORK_ID, "Network ID", OrvikStrFixedLenField("Network ID", "", 16));
    one(umt_tlv::DEVICE_TYPE, kDeviceType, OrvikByteField(kDeviceType, umt_device::ORVIK_ME));
    one(umt_tlv::SUPPORTED_CLIENT_PROTOCOLS, "Supported Client Protocols",
        OrvikByteField("Supported Client Protocols", 3));
    one(umt_tlv::PATH_MTU, "Path MTU", OrvikShortField("Path MTU", 0));
    one(umt_tlv::MAX_TUNNEL_COUNT, "Max Tunnel Count", OrvikShortField("Max Tunnel Count", 0));
    v.push_back({umt_tlv::TUNNEL_DESCRIPTOR, OrvikHelperClass("Tunnel Descriptor", {
                                                                    OrvikMACField(kRemoteAddr, "00:00:00:00:00:00"),
                                                                    OrvikMACField(kLocalAddr, "00:00:00:00:00:00"),
                                                                    OrvikByteField("Client Protocol", 3),
                                                                })});
    v.push_back({umt_tlv::ABBREV_TUNNEL_DESCRIPTOR,
                 OrvikHelperClass("Abbrev Tunnel Descriptor", {
                                                                  OrvikMACField(kRemoteAddr, "00:00:00:00:00:00"),
                                                                  OrvikByteField("Client Protocol", 3),
                                                              })});
    one(umt_tlv::LOCAL_MAC_ADDRESS, "Local MAC Address", OrvikMACField("Local MAC Address", "00:00:00:00:00:00"));
    one(umt_tlv::VENDOR_ID, "Vendor ID", OrvikOuiField("Vendor ID"));
    one(umt_tlv::PAD, "Pad", OrvikByteField("Pad", 0));
    return v;
  }();
  return t;
}

const OrvikHelperClass* layout_of(uint8_t type) {
  for (const auto& l : value_layouts())
    if (l.type == type) return &l.layout;
  return nullptr;
}

void put_tlv(Bytes& out, uint8_t type, const Bytes& value) {
  out.push_back(type);
  out.push_back(static_cast<uint8_t>(value.size() >> 8));
  out.push_back(static_cast<uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

uint16_t be16(ByteView b) { return static_cast<uint16_t>((b[0] << 8) | b[1]); }

bool is_me(const ordered_json& device_type) {
  return device_type == umt_device::ORVIK_ME || device_type == "Orvik ME";
}

// Entries are stepped over by their own length: an entry may carry more than
// its layout, and types this code does not know are skipped whole.
void decode_tunnel_list(ByteView list, ordered_json& tunnels) {
  ByteReader r(list);
  while (r.remaining() >= 3) {
    ByteView hdr = r.take(3);
    const uint8_t type = hdr[0];
    const uint16_t len = be16(hdr.subspan(1));
    ByteView value = r.take(len);
    if (type != umt_tlv::TUNNEL_DESCRIPTOR && type != umt_tlv::ABBREV_TUNNEL_DESCRIPTOR) continue;
    const OrvikHelperClass* layout = layout_of(type);
    if (value.size() < layout->length()) continue;  // short or cut off: nothing trustworthy in it
    tunnels.push_back(layout->decode(value.first(layout->length())));
  }
}

}  // namespace

Bytes build_discovery_tlvs(const ordered_json& attributes, bool /*is_hello*/, const std::string& local_mac) {
  if (!attributes.is_object() || attributes.empty() || local_mac.empty()) {
    ERROR("Required argument is missing from build_discovery_tlvs()");
    return {};
  }
  Bytes out;
  for (const auto& [name, value] : attributes.items()) {
    auto type = UmtDiscoveryTlvs.find(name);
    if (!type) continue;
    if (*type == umt_tlv::TUNNEL_LIST) {
      const OrvikHelperClass* desc = layout_of(umt_tlv::TUNNEL_DESCRIPTOR);
      Bytes entries;
      if (value.is_array()) {
        for (const auto& mac : value) {
          // The sender is always the local side: an OLT lists the hosts that
          // manage it, a management entity the OLTs it manages.
          const ordered_json t{{kRemoteAddr, mac}, {kLocalAddr, local_mac}};
          put_tlv(entries, umt_tlv::TUNNEL_DESCRIPTOR, desc->encode(t));
        }
      }
      put_tlv(out, umt_tlv::TUNNEL_LIST, entries);
      continue;
    }
    const OrvikHelperClass* layout = layout_of(*type);
    if (!layout) continue;
    ordered_json v = value;
    if (*type == umt_tlv::DEVICE_TYPE && v.is_string()) {
      if (auto code = UmtDeviceType.find(v.get<std::string>())) v = *code;
    }
    if (*type == umt_tlv::SUPPORTED_CLIENT_PROTOCOLS && v.is_array() && !v.empty()) v = v[0];
    const ordered_json table = v.is_object() ? v : ordered_json{{name, v}};
    put_tlv(out, *type, layout->encode(table));
  }
  return out;
}

ordered_json build_discovery_dict(ByteView tlvs) {
  ordered_json out = ordered_json::object();
  ByteReader r(tlvs);
  while (r.remaining() >= 3) {
    ByteView hdr = r.take(3);
    const uint8_t type = hdr[0];
    const uint16_t len = be16(hdr.subspan(1));
    if (type == umt_tlv::VENDOR_SPECIFIC) continue;  // its TLVs follow inline
    if (type == umt_tlv::TUNNEL_LIST) {
      ordered_json& tunnels = out[kTunnelList];
      if (!tunnels.is_array()) tunnels = ordered_json::array();
      decode_tunnel_list(r.take(len), tunnels);
      continue;
    }
    const OrvikHelperClass* layout = layout_of(type);
    if (!layout) {
      if (type != 0) ERROR("Unknown 1904.2 Discovery Leaf: {}", type);
      if (r.remaining() < len) break;
      r.skip(len);
      continue;
    }
    // Stepped over by its own length, so a value longer than its layout does
    // not shift the TLVs after it.
    ByteView value = r.take(len);
    if (value.size() < layout->length()) continue;
    ordered_json d = layout->decode(value.first(layout->length()));
    const std::string name(*UmtDiscoveryTlvs.find_name(type));
    switch (type) {
      case umt_tlv::PAD:
      case umt_tlv::VENDOR_ID:
        break;
      case umt_tlv::NETWORK_ID: {
        std::string id = d[name].get<std::string>();
        id.erase(std::find_if(id.rbegin(), id.rend(), [](char c) { return c != '\0'; }).base(), id.end());
        out[name] = id;
        break;
      }
      case umt_tlv::DEVICE_TYPE: {
        const auto code = d[name].get<uint8_t>();
        if (auto n = UmtDeviceType.find_name(code))
          out[name] = std::string(*n);
        else
          out[name] = code;
        break;
      }
      case umt_tlv::SUPPORTED_CLIENT_PROTOCOLS:
        out[name] = ordered_json::array({d[name]});
        break;
      case umt_tlv::TUNNEL_DESCRIPTOR:
      case umt_tlv::ABBREV_TUNNEL_DESCRIPTOR:
        out[name] = std::move(d);
        break;
      default:
        out[name] = d[name];
    }
  }
  return out;
}

Bytes build_discovery_message(uint8_t message_type, const ordered_json& attributes, const std::string& host_mac) {
  Bytes tlvs = build_discovery_tlvs(attributes, message_type == umt_msg::HELLO, host_mac);
  if (tlvs.empty()) return {};
  Bytes out{message_type};
  put_tlv(out, umt_tlv::VENDOR_SPECIFIC, tlvs);
  put_tlv(out, umt_tlv::PAD, Bytes{0});
  return out;
}

ordered_json performUmtDiscovery(const MgmtInterface* mgmt, const UmtDiscoveryParams& p) {
  ordered_json result = ordered_json::object();
  if (!mgmt) {
    WARNING("No OLT HELLO responses received");
    return result;
  }
  common::Clock& clk = p.clock ? *p.clock : common::default_clock();
  const std::string dst = mac_key(p.dmac) ? mac_from_key(*mac_key(p.dmac)) : std::string(BROADCAST);
  const bool unicast = mac_key(dst) != mac_key(std::string(BROADCAST));

  const ordered_json attrs = {{"Vendor ID", std::string(ORVIK_OUI_STR)},
                              {"Controller Priority", 128},
                              {"Network ID", p.network_id},
                              {kDeviceType, umt_device::ORVIK_ME},
                              {"Supported Client Protocols", 3}};
  const Bytes solicit = build_discovery_message(umt_msg::SOLICIT, attrs, mgmt->getMacAddress());
  OAM_Send sender({.da = dst,
                   .interface = mgmt->getName(),
                   .subtype = "Discovery",
                   .socket = p.socket,
                   .name = "UMT Discovery"});
  sender.send_frame(solicit, "UMT Solicit", umt_subtype::DISCOVERY);

  std::vector<std::string> olts;
  const auto deadline = clk.now() + p.collect_time;
  while (p.sniffer && clk.now() < deadline) {
    auto hello = p.sniffer->get_hello_frame(unicast ? dst : "");
    if (!hello) {
      clk.sleep_for(common::Clock::seconds(kHelloPoll));
      continue;
    }
    const std::string src = frame_get_src_addr(*hello);
    if (unicast && src != dst) continue;
    const Bytes payload = frame_get_1904_2_payload(*hello);
    if (!payload.empty()) {
      ordered_json d = build_discovery_dict(ByteView(payload).subspan(1));
      if (!d.empty()) {
        if (d.value(kDeviceType, ordered_json()) == "Orvik OLT" &&
            std::find(olts.begin(), olts.end(), src) == olts.end())
          olts.push_back(src);
        result[src] = std::move(d);
      }
    }
    if (unicast) break;
  }
  if (olts.empty())
    WARNING("No OLT HELLO responses received");
  else
    DEBUG("HELLO responses received from OLTs: {}", fmt::join(olts, ", "));
  return result;
}

std::vector<std::string> umt_unmanaged_olts(const ordered_json& hellos) {
  std::vector<std::string> out;
  for (const auto& [mac, d] : hellos.items())
    if (d.value(kDeviceType, ordered_json()) == "Orvik OLT" && !d.contains(kTunnelList)) out.push_back(mac);
  return out;
}

ordered_json umt_managed_olts(const ordered_json& hellos) {
  ordered_json out = ordered_json::object();
  for (const auto& [mac, d] : hellos.items()) {
    auto list = d.find(kTunnelList);
    if (list == d.end()) {
      out[mac] = "";
      continue;
    }
    if (d.value(kDeviceType, ordered_json()) != "Orvik OLT" || !list->is_array() || list->empty()) continue;
    out[mac] = list->back().value(kRemoteAddr, "");
  }
  return out;
}

ordered_json umt_topology(const ordered_json& hellos) {
  ordered_json out = ordered_json::object();
  for (const auto& [mac, d] : hellos.items()) {
    auto list = d.find(kTunnelList);
    if (list == d.end() || !list->is_array()) continue;
    const ordered_json type = d.value(kDeviceType, ordered_json());
    const bool olt = type == "Orvik OLT";
    if (!olt && !is_me(type)) continue;
    // An OLT's tunnel names the managing host as its remote side; a
    // management entity's names itself as the local side.
    for (const auto& t : *list) {
      const std::string me = olt ? t.value(kRemoteAddr, "") : t.value(kLocalAddr, mac);
      const std::string olt_mac = olt ? t.value(kLocalAddr, mac) : t.value(kRemoteAddr, "");
      if (me.empty() || olt_mac.empty()) continue;
      ordered_json& managed = out[me];
      if (!managed.is_array()) managed = ordered_json::array();
      if (std::find(managed.begin(), managed.end(), olt_mac) == managed.end()) managed.push_back(olt_mac);
    }
  }
  return out;
}

std::vector<std::string> getUnmanagedOlts(const MgmtInterface* mgmt, const UmtDiscoveryParams& p) {
  return umt_unmanaged_olts(performUmtDiscovery(mgmt, p));
}

ordered_json getUmtOlts(const MgmtInterface* mgmt, const UmtDiscoveryParams& p) {
  return umt_managed_olts(performUmtDiscovery(mgmt, p));
}

ordered_json getUmtTopology(const MgmtInterface* mgmt, const UmtDiscoveryParams& p) {
  return umt_topology(performUmtDiscovery(mgmt, p));
}

}  // namespace wuro
