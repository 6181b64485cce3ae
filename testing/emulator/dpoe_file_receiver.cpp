#include "testing/emulator/dpoe_file_receiver.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace testkit::emu {

struct DpoeFileReceiver::State {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  uint8_t write_code = dpoe_file::kOk;
  uint8_t final_code = dpoe_file::kOk;
  bool final_silent = false;
  std::vector<DpoeFileFault> faults;
  std::string name;
  Bytes file;
  uint32_t expected = 0;  // next block to store; 32 bits so a wrapped count shows
  bool finished = false;
  size_t writes = 0;
  std::vector<DpoeFileBlock> blocks;

  std::vector<DpoeReplyFrame> answer(const Bytes& pdu);
};

namespace {

// Ack reply: opcode 3, block (16 bits, big-endian), code, then the end marker.
DpoeReplyFrame ack(uint16_t block, uint8_t code, uint8_t opcode = dpoe_file::kAck) {
  return DpoeReplyFrame{dpoe::op::kFileTransfer,
                        Bytes{opcode, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block), code, 0, 0}};
}

}  // namespace

std::vector<DpoeReplyFrame> DpoeFileReceiver::State::answer(const Bytes& b) {
  std::lock_guard g(m);
  if (b.empty()) return {ack(0, dpoe_file::kIllegalOperation)};
  switch (b[0]) {
    case dpoe_file::kWriteRequest: {
      // The name runs to the end marker; a name holds no NUL.
      auto end = std::find(b.begin() + 1, b.end(), uint8_t{0});
      name.assign(b.begin() + 1, end);
      file.clear();
      blocks.clear();
      expected = 0;
      finished = false;
      ++writes;
      cv.notify_all();
      return {ack(0, write_code)};
    }
    case dpoe_file::kData: {
      if (b.size() < 5) return {ack(0, dpoe_file::kBadBlock)};
      const uint16_t block = static_cast<uint16_t>(b[1] << 8 | b[2]);
      const uint16_t width = static_cast<uint16_t>(b[3] << 8 | b[4]);
      DpoeFileBlock rec{block, width, false, true};
      if (b.size() < 5u + width) {
        blocks.push_back(rec);
        return {ack(block, dpoe_file::kBadBlock)};
      }
      auto fault = std::find_if(faults.begin(), faults.end(),
                                [&](const DpoeFileFault& f) { return f.block == block && f.times != 0; });
      const bool in_sequence = block == static_cast<uint16_t>(expected);
      auto store = [&] {
        if (!in_sequence) return;
        file.insert(file.end(), b.begin() + 5, b.begin() + 5 + width);
        ++expected;
        rec.stored = true;
      };
      std::vector<DpoeReplyFrame> out;
      if (fault != faults.end()) {
        if (fault->times > 0) --fault->times;
        switch (fault->kind) {
          case DpoeFileFault::Kind::Code: out.push_back(ack(block, fault->code)); break;
          case DpoeFileFault::Kind::SameBlock: out.push_back(ack(block, dpoe_file::kOk)); break;
          case DpoeFileFault::Kind::WrongBlock: out.push_back(ack(fault->acked, dpoe_file::kOk)); break;
          case DpoeFileFault::Kind::NotAck: out.push_back(ack(block, dpoe_file::kOk, dpoe_file::kData)); break;
          case DpoeFileFault::Kind::Lost: store(); break;
        }
      } else if (in_sequence) {
        store();
        out.push_back(ack(static_cast<uint16_t>(block + 1), dpoe_file::kOk));
      } else if (static_cast<uint16_t>(block + 1) == static_cast<uint16_t>(expected)) {
        // The sender missed our last Ack and sent the block again.
        out.push_back(ack(static_cast<uint16_t>(block + 1), dpoe_file::kOk));
      } else {
        out.push_back(ack(static_cast<uint16_t>(expected), dpoe_file::kBadBlock));
      }
      rec.answered = !out.empty();
      blocks.push_back(rec);
      return out;
    }
    case dpoe_file::kAck:
      finished = true;
      cv.notify_all();
      if (final_silent) return {};
      return {ack(0, final_code)};
    default:
      return {ack(0, dpoe_file::kIllegalOperation)};
  }
}

DpoeFileReceiver::DpoeFileReceiver(DpoeOnu& onu) : s_(std::make_shared<State>()) {
  onu.set_opcode_handler(dpoe::op::kFileTransfer,
                         [s = s_](const DpoeRequest& r) { return s->answer(r.body); });
}

void DpoeFileReceiver::set_write_code(uint8_t code) {
  std::lock_guard g(s_->m);
  s_->write_code = code;
}

void DpoeFileReceiver::set_final_code(uint8_t code) {
  std::lock_guard g(s_->m);
  s_->final_code = code;
}

void DpoeFileReceiver::set_final_silent(bool on) {
  std::lock_guard g(s_->m);
  s_->final_silent = on;
}

void DpoeFileReceiver::add_fault(const DpoeFileFault& f) {
  std::lock_guard g(s_->m);
  s_->faults.push_back(f);
}

void DpoeFileReceiver::clear_faults() {
  std::lock_guard g(s_->m);
  s_->faults.clear();
}

std::string DpoeFileReceiver::file_name() const {
  std::lock_guard g(s_->m);
  return s_->name;
}

Bytes DpoeFileReceiver::file_bytes() const {
  std::lock_guard g(s_->m);
  return s_->file;
}

bool DpoeFileReceiver::finished() const {
  std::lock_guard g(s_->m);
  return s_->finished;
}

size_t DpoeFileReceiver::write_requests() const {
  std::lock_guard g(s_->m);
  return s_->writes;
}

std::vector<DpoeFileBlock> DpoeFileReceiver::blocks() const {
  std::lock_guard g(s_->m);
  return s_->blocks;
}

bool DpoeFileReceiver::wait_finished(std::chrono::milliseconds limit) const {
  std::unique_lock g(s_->m);
  return s_->cv.wait_for(g, limit, [&] { return s_->finished; });
}

std::vector<DpoeReplyFrame> DpoeFileReceiver::answer(const Bytes& pdu) { return s_->answer(pdu); }

}  // namespace testkit::emu
