#include "wuro/lib/paxu/paxu_hw.h"

#include "wuro/lib/paxu/paxu_messages.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::paxu {
namespace {

void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
std::uint32_t be(ByteView b) {
  std::uint32_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}
Bytes head(std::uint16_t leaf, std::uint8_t length) {
  Bytes b{kHwBranch};
  put_be(b, leaf, 2);
  b.push_back(length);
  return b;
}

// Values of the first answer that counts; nullopt when none did. An answer
// with a response code counts (and carries no values), so it is not retried.
std::optional<std::vector<std::uint32_t>> read_values(Paxu_Messages& m, std::uint16_t leaf, const Bytes& body,
                                                      int tries, std::string_view desc) {
  for (int i = 0; i < tries; ++i) {
    RawReply rsp = m.request(PaxuKind::read_hw, body, kHwTimeout, PaxuStore::ram, desc);
    // A request the gate refused gets no answer; the caller learns at once.
    if (rsp.outcome == RawReply::Outcome::not_sent) return std::nullopt;
    if (!rsp) continue;
    HwResponse r = decode_hw_response(*rsp.body, leaf);
    if (r) return std::move(r.values);
  }
  return std::nullopt;
}

std::vector<std::uint32_t> reg_read(Paxu_Messages& m, std::uint16_t leaf, std::uint32_t address, std::uint32_t count,
                                    std::string_view desc) {
  auto v = read_values(m, leaf, hw_register_body(leaf, address, count), kRegReadTries, desc);
  return v ? std::move(*v) : std::vector<std::uint32_t>{};
}

bool write_ok(Paxu_Messages& m, std::uint16_t leaf, const Bytes& body, std::string_view desc) {
  RawReply rsp = m.request(PaxuKind::write_hw, body, kHwTimeout, PaxuStore::ram, desc);
  if (!rsp) return false;
  HwResponse r = decode_hw_response(*rsp.body, leaf);
  return r && r.length_or_code == 0x80;
}

}  // namespace

Bytes hw_register_body(std::uint16_t leaf, std::uint32_t address, std::uint32_t count_or_value) {
  Bytes b = head(leaf, 0x08);
  put32(b, address);
  put32(b, count_or_value);
  return b;
}

Bytes hw_dpram_read_body(std::uint32_t ctrl_reg, std::uint32_t select, std::uint32_t entry, std::uint32_t width,
                         std::uint32_t count) {
  Bytes b = head(hw_leaf::DPRAM, 0x14);
  for (std::uint32_t v : {ctrl_reg, select, entry, width, count}) put32(b, v);
  return b;
}

std::optional<Bytes> hw_dpram_write_body(std::uint32_t ctrl_reg, std::uint32_t select, std::uint32_t entry,
                                         const std::vector<std::uint32_t>& words) {
  if (words.empty() || words.size() > kMaxDpramWriteWords) return std::nullopt;
  Bytes b = head(hw_leaf::DPRAM, static_cast<std::uint8_t>((words.size() + 3) * 4));
  for (std::uint32_t v : {ctrl_reg, select, entry}) put32(b, v);
  for (std::uint32_t v : words) put32(b, v);
  return b;
}

HwResponse decode_hw_response(ByteView body, std::uint16_t leaf) {
  HwResponse r;
  if (body.size() < 4) {
    r.error = HwDecodeError::Truncated;
    return r;
  }
  if (body[0] != kHwBranch || be(body.subspan(1, 2)) != leaf) {
    r.error = HwDecodeError::OtherLeaf;
    return r;
  }
  r.length_or_code = body[3];
  if (r.is_code()) return r;
  const std::size_t len = r.length_or_code == 0 ? 128 : r.length_or_code;
  ByteView data = body.subspan(4);
  if (len == 1 || len == 2 || len == 4) {
    if (data.size() < len) {
      r.error = HwDecodeError::Truncated;
      return r;
    }
    r.values.push_back(be(data.first(len)));
    return r;
  }
  const std::size_t words = len / 4;
  if (data.size() < words * 4) {
    r.error = HwDecodeError::Truncated;
    return r;
  }
  r.values.reserve(words);
  for (std::size_t i = 0; i < words; ++i) r.values.push_back(be(data.subspan(i * 4, 4)));
  return r;
}

std::vector<std::uint32_t> send_reg_read_req(Paxu_Messages& m, std::uint32_t address, std::uint32_t count) {
  return reg_read(m, hw_leaf::BRIDGE, address, count, "Bridge Read");
}

std::vector<std::uint32_t> send_serdes_read_req(Paxu_Messages& m, std::uint32_t address, std::uint32_t count) {
  return reg_read(m, hw_leaf::SERDES, address, count, "SERDES Read");
}

bool send_reg_write_req(Paxu_Messages& m, std::uint32_t address, std::uint32_t value) {
  return write_ok(m, hw_leaf::BRIDGE, hw_register_body(hw_leaf::BRIDGE, address, value), "Bridge Write");
}

bool send_serdes_write_req(Paxu_Messages& m, std::uint32_t address, std::uint32_t value) {
  return write_ok(m, hw_leaf::SERDES, hw_register_body(hw_leaf::SERDES, address, value), "SERDES Write");
}

std::vector<std::vector<std::uint32_t>> send_dpram_read_req(Paxu_Messages& m, std::uint32_t ctrl_reg,
                                                            std::uint32_t select, std::uint32_t entry,
                                                            std::uint32_t width, std::uint32_t count) {
  // Entries of no words cannot be grouped; the OLT is not asked.
  if (width == 0) {
    ERROR("DPRAM Read: entry width 0 at control register 0x{:X} select {}", ctrl_reg, select);
    return {};
  }
  auto v = read_values(m, hw_leaf::DPRAM, hw_dpram_read_body(ctrl_reg, select, entry, width, count), kDpramReadTries,
                       "DPRAM Read");
  std::vector<std::vector<std::uint32_t>> entries;
  if (!v) return entries;
  for (std::size_t i = 0; i + width <= v->size(); i += width)
    entries.emplace_back(v->begin() + static_cast<std::ptrdiff_t>(i),
                         v->begin() + static_cast<std::ptrdiff_t>(i + width));
  return entries;
}

std::vector<std::vector<std::uint32_t>> dpram_read_req(Paxu_Messages& m, std::string_view block,
                                                       std::string_view select, std::uint32_t entry,
                                                       std::uint32_t count) {
  auto ctrl = get_dpram_ctlAddr(block);
  auto idx = get_dpram_selIdx(block, select);
  const DpramSelect* s = get_dpram_slct_entry_by_dpram(block, select);
  if (!ctrl || !idx || !s) {
    ERROR("Unknown DPRAM: {} or Select: {}", block, select);
    return {};
  }
  return send_dpram_read_req(m, *ctrl, *idx, entry, s->width, count);
}

bool send_dpram_write_req(Paxu_Messages& m, std::uint32_t ctrl_reg, std::uint32_t select, std::uint32_t entry,
                          const std::vector<std::uint32_t>& words) {
  auto body = hw_dpram_write_body(ctrl_reg, select, entry, words);
  if (!body) {
    // The length byte (n + 3) * 4 would not fit; a wrapped one would misstate the request.
    if (!words.empty())
      ERROR("DPRAM Write: {} words do not fit one request (at most {})", words.size(), kMaxDpramWriteWords);
    return false;
  }
  return write_ok(m, hw_leaf::DPRAM, *body, "DPRAM Write");
}

}  // namespace wuro::paxu
