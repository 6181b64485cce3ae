#include "testing/emulator/paxu_hw_memory.h"

namespace testkit::emu {
namespace {

using namespace paxu::hw;

uint32_t get32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
void hw_put32(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 24));
  b.push_back(static_cast<uint8_t>(v >> 16));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

}  // namespace

std::shared_ptr<PaxuHwMemory> PaxuHwMemory::attach(PaxuPersonality& olt) {
  std::shared_ptr<PaxuHwMemory> mem(new PaxuHwMemory());
  mem->power_on();
  olt.add_reset_listener([mem] { mem->power_on(); });
  for (bool write : {false, true}) {
    const uint8_t rsp = write ? kWriteHwResponse : kReadHwResponse;
    olt.set_opcode_handler(
        write ? kWriteHw : kReadHw,
        [mem, write, rsp](const PaxuRequest& r) -> std::vector<PaxuReplyFrame> {
          auto body = mem->handle(write, r.body);
          if (!body) return {};
          return {PaxuReplyFrame{rsp, std::move(*body)}};
        },
        true);
  }
  return mem;
}

void PaxuHwMemory::power_on() {
  std::lock_guard g(m_);
  regs_[{kBridge, kResetMarkerRegister}] = kPowerOnMarker;
}

void PaxuHwMemory::set_register(uint16_t leaf, uint32_t address, uint32_t value) {
  std::lock_guard g(m_);
  regs_[{leaf, address}] = value;
}

uint32_t PaxuHwMemory::get_register(uint16_t leaf, uint32_t address) const {
  std::lock_guard g(m_);
  auto it = regs_.find({leaf, address});
  return it == regs_.end() ? 0 : it->second;
}

void PaxuHwMemory::set_dpram(uint32_t ctrl_reg, uint32_t select, uint32_t entry, std::vector<uint32_t> words) {
  std::lock_guard g(m_);
  dpram_[{ctrl_reg, select, entry}] = std::move(words);
}

std::vector<uint32_t> PaxuHwMemory::get_dpram(uint32_t ctrl_reg, uint32_t select, uint32_t entry) const {
  std::lock_guard g(m_);
  auto it = dpram_.find({ctrl_reg, select, entry});
  return it == dpram_.end() ? std::vector<uint32_t>{} : it->second;
}

void PaxuHwMemory::fault_next(HwFault f) {
  std::lock_guard g(m_);
  faults_.push_back(f);
}

std::vector<HwAccess> PaxuHwMemory::accesses() const {
  std::lock_guard g(m_);
  return accesses_;
}

void PaxuHwMemory::clear_accesses() {
  std::lock_guard g(m_);
  accesses_.clear();
}

std::optional<HwFault> PaxuHwMemory::take_fault() {
  if (faults_.empty()) return std::nullopt;
  HwFault f = faults_.front();
  if (--faults_.front().times <= 0) faults_.pop_front();
  return f;
}

std::optional<Bytes> PaxuHwMemory::handle(bool write, const Bytes& body) {
  std::lock_guard g(m_);
  HwAccess a;
  a.write = write;
  // Without branch, leaf and length byte there is nothing to answer to.
  if (body.size() < 4 || body[0] != paxu::kBranchDevice) {
    a.malformed = true;
    accesses_.push_back(a);
    return std::nullopt;
  }
  a.leaf = static_cast<uint16_t>((body[1] << 8) | body[2]);
  a.length = body[3];
  const size_t len = a.length == 0 ? paxu::kMaxVcData : a.length;
  const size_t have = body.size() - 4;  // the frame's padding may follow the fields
  uint8_t length_or_code = paxu::rc::kNoError;
  Bytes data;
  auto bad = [&] {
    a.malformed = true;
    length_or_code = paxu::rc::kBadParameters;
  };

  if (a.leaf == kBridge || a.leaf == kSerdes) {
    if (len != 8 || have < 8) {
      bad();
    } else {
      a.address = get32(body, 4);
      const uint32_t second = get32(body, 8);
      if (write) {
        a.words = {second};
        regs_[{a.leaf, a.address}] = second;
      } else {
        a.count = second;
        if (a.count == 0 || a.count > paxu::kMaxVcData / 4) {
          length_or_code = paxu::rc::kBadParameters;
        } else {
          for (uint32_t i = 0; i < a.count; ++i) {
            auto it = regs_.find({a.leaf, a.address + 4 * i});
            hw_put32(data, it == regs_.end() ? 0 : it->second);
          }
        }
      }
    }
  } else if (a.leaf == kDpram) {
    if (!write) {
      if (len != 20 || have < 20) {
        bad();
      } else {
        a.address = get32(body, 4);
        a.select = get32(body, 8);
        a.entry = get32(body, 12);
        a.width = get32(body, 16);
        a.count = get32(body, 20);
        const uint64_t words = uint64_t{a.width} * a.count;
        if (words == 0 || words > paxu::kMaxVcData / 4) {
          length_or_code = paxu::rc::kBadParameters;
        } else {
          for (uint32_t e = 0; e < a.count; ++e) {
            auto it = dpram_.find({a.address, a.select, a.entry + e});
            for (uint32_t w = 0; w < a.width; ++w)
              hw_put32(data, it != dpram_.end() && w < it->second.size() ? it->second[w] : 0);
          }
        }
      }
    } else if (len < 16 || len % 4 != 0 || have < len) {
      bad();
    } else {
      a.address = get32(body, 4);
      a.select = get32(body, 8);
      a.entry = get32(body, 12);
      for (size_t at = 16; at < 4 + len; at += 4) a.words.push_back(get32(body, at));
      dpram_[{a.address, a.select, a.entry}] = a.words;
    }
  } else {
    length_or_code = paxu::rc::kUnsupported;
  }
  accesses_.push_back(a);

  uint16_t leaf = a.leaf;
  if (auto f = take_fault()) {
    if (f->silent) return std::nullopt;
    if (f->code) {
      length_or_code = *f->code;
      data.clear();
    }
    if (f->leaf) leaf = *f->leaf;
  }
  Bytes out{paxu::kBranchDevice, static_cast<uint8_t>(leaf >> 8), static_cast<uint8_t>(leaf)};
  if (!data.empty()) length_or_code = static_cast<uint8_t>(data.size() == paxu::kMaxVcData ? 0 : data.size());
  out.push_back(length_or_code);
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(0);
  out.push_back(0);
  return out;
}

}  // namespace testkit::emu
