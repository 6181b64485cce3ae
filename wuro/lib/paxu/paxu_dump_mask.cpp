/*
 * Walks a raw frame past its VLAN tags and PAXU header, then from one variable container to the
 * next, and overwrites in place the values whose dictionary entry is marked secret. Lengths stay
 * the same, so the dump keeps its layout.
 */
#include "wuro/lib/paxu/paxu_dump_mask.h"

#include <algorithm>

#include "wuro/lib/paxu/paxu_defs.h"
#include "wuro/lib/paxu/paxu_handlers.h"
#include "wuro/lib/paxu/paxu_obj_ctxt.h"
#include "wuro/lib/paxu/paxu_transport.h"

namespace wuro::paxu {
namespace {

constexpr std::uint8_t kDumpMask = '*';

// No lookup warnings here: a dump of an odd frame must not log.
bool attribute_secret(std::uint8_t branch, std::uint16_t leaf) {
  // An unknown branch or leaf counts as not secret.
  auto name = paxu_branches_enum_val_to_key.find(branch);
  if (!name) return false;
  const PaxuBranchAttrs* attrs = paxu_attribute_dict.find(*name);
  const PaxuAttribute* a = attrs ? attrs->find(leaf) : nullptr;
  return a && a->secret;
}

}  // namespace

void mask_paxu_secrets(Bytes& f) {
  // Skips the two MAC addresses; the loop then steps over any number of 4-byte VLAN tags.
  std::size_t pos = 12;
  while (pos + 4 <= f.size() && ((f[pos] == 0x81 && f[pos + 1] == 0x00) || (f[pos] == 0x88 && f[pos + 1] == 0xA8)))
    pos += 4;
  // EtherType, subtype, flags, code, OUI, opcode.
  if (pos + 10 > f.size() || f[pos] != 0xA8 || f[pos + 1] != 0xC8 || f[pos + 5] != 0xFE || f[pos + 6] != 0x2A ||
      f[pos + 7] != 0xEA || f[pos + 8] != 0x15)
    return;
  // Events are matched on the whole byte, the other opcodes on the low six bits.
  const std::uint8_t op = f[pos + 9];
  const std::uint8_t kind = op & 0x3F;
  const bool carries_values = op == opcode::EVENT || kind == opcode::GET_RESPONSE || kind == opcode::SET ||
                              kind == opcode::SET_RESPONSE;
  if (!carries_values) return;
  pos += 10;
  while (pos + PAXU_VD_LEN + 1 <= f.size()) {
    const std::uint8_t branch = f[pos];
    // Branch 0 ends the list.
    if (branch == 0) return;
    const std::uint16_t raw_leaf = static_cast<std::uint16_t>(f[pos + 1] << 8 | f[pos + 2]);
    const bool cont = (raw_leaf & kLeafFlag) != 0;
    const std::uint8_t lr = f[pos + 3];
    pos += PAXU_VD_LEN + 1;
    if (!cont && lr >= 0x80) continue;  // a response code, no value
    // A length of 0, or the continuation flag, stands for a full-size value. The minimum keeps the
    // fill inside the frame.
    const std::size_t n = std::min<std::size_t>((cont || lr == 0) ? MAX_VC_DATA_SIZE : lr, f.size() - pos);
    if (branch != kObjectContextBranch && attribute_secret(branch, raw_leaf & 0x7FFF))
      std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(pos), n, kDumpMask);
    pos += n;
  }
}

}  // namespace wuro::paxu
