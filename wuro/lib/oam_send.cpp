/*
 * Builds OAM frames for one destination and puts them on a transmit socket. The constructor
 * prepares the 14 header bytes once; a send then appends subtype and body, pads the result and
 * hands it to the socket, and its return value tells the caller whether the whole frame went out.
 * The flags codec and the byte positions for filter text rest on the same frame layout, so a
 * layout change has to reach all of them.
 */
#include "wuro/lib/oam_send.h"

#include <cctype>
#include <cstdio>

#include "common/text.h"
#include "wuro/lib/frame_dump.h"
#include "wuro/lib/interfaces.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"

namespace wuro {
namespace {

using common::lower;

// A VLAN tag sits before the EtherType and moves what follows by 4 bytes: position 17 becomes
// "21".
std::string loc(int base, bool tagged) { return std::to_string(base + (tagged ? 4 : 0)); }

// An address that does not parse to six bytes is written as zeros, which keeps the header at 14
// bytes and the later offsets valid.
void put_mac(Bytes& out, const std::string& mac) {
  Bytes b = macAddrToHexString(mac);
  if (b.size() != 6) b.assign(6, 0);
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

// Fields run from the high bit down and must add up to 16 bits: 9 reserved, then seven single
// bits. That puts remote_stable at 0x40 and local_stable at 0x10, hence the default 0x0050.
Flags::Flags()
    : OrvikHelperClass("Flags", {
                                    OrvikBitField("reserved", 0, 9),
                                    OrvikBitField("remote_stable", 1, 1),
                                    OrvikBitField("remote_evaluating", 0, 1),
                                    OrvikBitField("local_stable", 1, 1),
                                    OrvikBitField("local_evaluating", 0, 1),
                                    OrvikBitField("critical_event", 0, 1),
                                    OrvikBitField("dying_gasp", 0, 1),
                                    OrvikBitField("link_fault", 0, 1),
                                }) {}

const Flags& Flags::instance() {
  static const Flags f;
  return f;
}

Bytes build_flags(const nlohmann::ordered_json& table) { return Flags::instance().encode(table); }

nlohmann::ordered_json get_flags(ByteView frame) {
  if (frame.empty()) return nlohmann::ordered_json::object();
  // The offset is clamped because subspan beyond the end is undefined; a 10-byte frame gives an
  // empty view to decode.
  return Flags::instance().decode(frame.subspan(std::min<size_t>(15, frame.size())));
}

// Subtype follows the 14-byte header. For OAM PDUs, flags take 15-16, the code 17 and the OUI
// 18-20, leaving the opcode at 21; the omci positions count from 15, directly after the subtype.
std::string subtype_byte_location(bool tagged) { return loc(14, tagged); }
std::string oampducode_byte_location(bool tagged) { return loc(17, tagged); }
std::string oamoui_byte_location(bool tagged) { return loc(18, tagged); }
std::string oamoui_byte_location_plus_2(bool tagged) { return loc(20, tagged); }
std::string oam_opcode_byte_location(bool tagged) { return loc(21, tagged); }
std::string omci_vendor_id_offset(bool tagged) { return loc(15, tagged); }
std::string omci_vssn_offset(bool tagged) { return loc(19, tagged); }
std::string omci_message_type_offset(bool tagged) { return loc(25, tagged); }

OAM_Send::OAM_Send(Params p)
    : verbose_(p.verbose),
      etype_(p.etype),
      interface_(std::move(p.interface)),
      dst_(mac_ascii_str_to_hex_str(lower(p.da))),
      subtype_(UMTSubtype.find(p.subtype).value_or(umt_subtype::OAM)),
      ensure_min_(p.ensure_min),
      name_(p.name.empty() ? "OAM" : std::move(p.name)),
      socket_(std::move(p.socket)) {
  // Uses interface_, as p.interface has been moved from by now.
  src_ = getHwAddr(interface_);
  header_.reserve(14);
  put_mac(header_, dst_);
  put_mac(header_, src_);
  // The EtherType goes out high byte first.
  header_.push_back(static_cast<uint8_t>(etype_ >> 8));
  header_.push_back(static_cast<uint8_t>(etype_));
  if (!socket_ && p.open_socket) {
    try {
      socket_ = std::make_shared<TransmitSocket>(interface_, name_);
    } catch (const std::exception&) {
      // The failure is kept inside the constructor: the sender can still build frames, but
      // send_frame returns empty.
      ERROR("Unable to get transmit socket for interface {}", interface_);
    }
  }
}

Bytes OAM_Send::build_frame_bytes(ByteView body, std::optional<uint8_t> subtype) const {
  Bytes f;
  f.reserve(std::max<size_t>(header_.size() + 1 + body.size(), MIN_ETH_FRAME_SIZE));
  f.insert(f.end(), header_.begin(), header_.end());
  f.push_back(subtype.value_or(subtype_));
  f.insert(f.end(), body.begin(), body.end());
  if (ensure_min_ && f.size() < MIN_ETH_FRAME_SIZE) f.resize(MIN_ETH_FRAME_SIZE, 0);
  pad_to_min_tx(f);
  return f;
}

Bytes OAM_Send::send_frame(ByteView body, const std::string& desc, std::optional<uint8_t> subtype) {
  Bytes f = build_frame_bytes(body, subtype);
  // Printed before the socket is checked, so a TX dump does not prove that the frame left.
  if (verbose_ > 0) {
    std::printf("TX -----> %s %s\n", dst_.c_str(), desc.c_str());
    dump_frame(f);
    std::printf("\n");
  }
  if (!socket_) {
    // Nothing went out: saying otherwise would report a lost request as sent.
    return {};
  }
  TransmitSocket::SendStatus st;
  size_t n = socket_->send(f, &st);
  if (n == f.size()) return f;
  // A partial send counts as not sent. When nothing was sent, an error is logged only for Failed;
  // other statuses just return empty.
  if (n > 0) WARNING("{}  Not all bytes sent in message", dst_);
  else if (st == TransmitSocket::SendStatus::Failed) ERROR("Socket {}  {}  Frame not sent!", socket_->name(), dst_);
  return {};
}

}  // namespace wuro
