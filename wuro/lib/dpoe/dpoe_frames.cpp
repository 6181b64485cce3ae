#include "wuro/lib/dpoe/dpoe_frames.h"

#include "wuro/lib/wuro_log.h"

namespace wuro::dpoe {
namespace {

std::size_t obj_id_width(std::uint16_t object_type) {
  if (object_type == object_type::QUEUE) return 4;
  if (object_type == object_type::MULTICAST_LOGICAL_LINK) return 2;
  return 1;
}

}  // namespace

Bytes build_dpoe_frame_bytes(std::uint8_t opcode, ByteView tlvs) {
  Bytes out;
  out.reserve(9 + tlvs.size());
  put_be(out, DPOE_OAM_FLAGS, 2);
  out.push_back(OAM_CODE_ORG_SPECIFIC);
  out.insert(out.end(), std::begin(DPOE_OUI), std::end(DPOE_OUI));
  out.push_back(opcode);
  out.insert(out.end(), tlvs.begin(), tlvs.end());
  out.push_back(0);
  out.push_back(0);
  return out;
}

Bytes build_dpoe_vd(std::uint8_t branch, std::uint16_t leaf) {
  Bytes out{branch};
  put_be(out, leaf, 2);
  return out;
}

Bytes build_dpoe_tlv_hdr(std::uint8_t branch, std::uint16_t leaf, std::uint8_t length) {
  Bytes out = build_dpoe_vd(branch, leaf);
  out.push_back(length);
  return out;
}

Bytes build_dpoe_obj_ctxt_vc(std::uint16_t object_type, std::uint32_t object_id) {
  const std::size_t width = obj_id_width(object_type);
  if (width < 4 && object_id >> (8 * width)) {
    ERROR("Object id {:#x} does not fit the {} byte id of object type {}", object_id, width, object_type);
    return {};
  }
  Bytes out = build_dpoe_tlv_hdr(Dpoe_Branch_Obj_Ctxt, object_type, static_cast<std::uint8_t>(width));
  put_be(out, object_id, width);
  return out;
}

Bytes encode_no_val(std::uint8_t branch, std::uint16_t leaf) { return build_dpoe_tlv_hdr(branch, leaf, 0x80); }

Bytes encode_vc(std::uint8_t branch, std::uint16_t leaf, ByteView value) {
  if (value.empty()) return encode_no_val(branch, leaf);
  Bytes out;
  out.reserve(value.size() + 4 * (value.size() / MAX_VC_DATA_SIZE + 1));
  for (std::size_t off = 0; off < value.size(); off += MAX_VC_DATA_SIZE) {
    const std::size_t n = std::min(MAX_VC_DATA_SIZE, value.size() - off);
    const auto hdr = build_dpoe_tlv_hdr(branch, leaf, n == MAX_VC_DATA_SIZE ? 0 : static_cast<std::uint8_t>(n));
    out.insert(out.end(), hdr.begin(), hdr.end());
    out.insert(out.end(), value.begin() + off, value.begin() + off + n);
  }
  return out;
}

std::optional<std::uint32_t> build_dpoe_queue_obj_id(std::string_view owner_type, std::uint32_t instance) {
  if (owner_type != "Unicast Logical Link" && owner_type != "User Port") return std::nullopt;
  if (instance > 0xFFFF) return std::nullopt;
  return ObjectContexts.at(owner_type) << 16 | instance;
}

DpoeObjCtxtParse get_dpoe_obj_ctxt_vc(ByteView bytes) {
  if (bytes.size() < 4) {
    ERROR("Byte string is not long enough to contain an Object Context - Length: {}", bytes.size());
    return {std::nullopt, bytes};
  }
  if (bytes[0] != Dpoe_Branch_Obj_Ctxt) {
    ERROR("Byte string does not contain an Object Context - Branch: {}", bytes[0]);
    return {std::nullopt, bytes};
  }
  const std::size_t width = bytes[3];
  if ((width != 1 && width != 2 && width != 4) || bytes.size() < 4 + width) return {std::nullopt, bytes};
  DpoeObjCtxt c;
  c.branch = bytes[0];
  c.leaf = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
  for (std::size_t i = 0; i < width; ++i) c.value = c.value << 8 | bytes[4 + i];
  return {c, bytes.subspan(4 + width)};
}

std::optional<DpoeVd> get_dpoe_vd(ByteView bytes) {
  if (bytes.size() != 3) {
    ERROR("Byte string is not long enough to contain a DPoE VD - Length: {}", bytes.size());
    return std::nullopt;
  }
  return DpoeVd{bytes[0], static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2])};
}

const DpoeTlvRecord* find_entry_by_b_l(std::span<const DpoeTlvRecord> records, std::uint8_t branch,
                                       std::uint16_t leaf) {
  for (const auto& r : records)
    if (r.branch == branch && r.leaf == leaf) return &r;
  return nullptr;
}

}  // namespace wuro::dpoe
