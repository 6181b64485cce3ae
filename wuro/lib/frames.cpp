/*
 * Slices addresses, subtype and payload out of a received frame at fixed offsets, with a length
 * check before each read.
 */
#include "wuro/lib/frames.h"

#include "wuro/lib/utils.h"

namespace wuro {

std::string frame_get_dst_addr(ByteView frame) {
  if (frame.size() <= DST_ADDR_OFFSET + MAC_ADDR_LEN) return {};
  return hexStringToMacAddr(frame.subspan(DST_ADDR_OFFSET, MAC_ADDR_LEN));
}

std::string frame_get_src_addr(ByteView frame) {
  if (frame.size() <= SRC_ADDR_OFFSET + MAC_ADDR_LEN) return {};
  return hexStringToMacAddr(frame.subspan(SRC_ADDR_OFFSET, MAC_ADDR_LEN));
}

uint8_t frame_get_1904_2_opcode(ByteView frame) {
  // The UMTSubtype table has no entry for 0, so a frame that is too short matches no known
  // subtype.
  return frame.size() > OPCODE_OFFSET ? frame[OPCODE_OFFSET] : 0;
}

Bytes frame_get_1904_2_payload(ByteView frame) {
  if (frame.size() <= OAM_FRAME_OFFSET) return {};
  auto rest = frame.subspan(OAM_FRAME_OFFSET);
  return Bytes(rest.begin(), rest.end());
}

}  // namespace wuro
