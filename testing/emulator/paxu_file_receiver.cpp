#include "testing/emulator/paxu_file_receiver.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace testkit::emu {

struct PaxuFileReceiver::State {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  uint8_t write_code = file_pdu::kOk;
  uint8_t final_code = file_pdu::kOk;
  bool final_silent = false;
  std::vector<PaxuFileFault> faults;
  std::string name;
  Bytes file;
  uint32_t expected = 0;  // next block to store; 32 bits so a wrapped count shows
  bool finished = false;
  size_t writes = 0;
  std::vector<PaxuFileBlock> blocks;
  PaxuPersonality* olt = nullptr;  // the personality whose hook holds this state

  std::vector<PaxuReplyFrame> answer(const Bytes& pdu);
};

namespace {

// Ack reply: opcode 3, block (16 bits, big-endian), code, then the end marker.
PaxuReplyFrame ack(uint16_t block, uint8_t code, uint8_t opcode = file_pdu::kAck) {
  return PaxuReplyFrame{paxu::op::kFileTransfer,
                        Bytes{opcode, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block), code, 0, 0}};
}

}  // namespace

std::vector<PaxuReplyFrame> PaxuFileReceiver::State::answer(const Bytes& b) {
  std::lock_guard g(m);
  if (b.empty()) return {ack(0, file_pdu::kIllegalOperation)};
  switch (b[0]) {
    case file_pdu::kWriteRequest: {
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
    case file_pdu::kData: {
      if (b.size() < 5) return {ack(0, file_pdu::kBadBlock)};
      const uint16_t block = static_cast<uint16_t>(b[1] << 8 | b[2]);
      const uint16_t width = static_cast<uint16_t>(b[3] << 8 | b[4]);
      PaxuFileBlock rec{block, width, false, true};
      if (b.size() < 5u + width) {
        blocks.push_back(rec);
        return {ack(block, file_pdu::kBadBlock)};
      }
      auto fault = std::find_if(faults.begin(), faults.end(),
                                [&](const PaxuFileFault& f) { return f.block == block && f.times != 0; });
      const bool in_sequence = block == static_cast<uint16_t>(expected);
      auto store = [&] {
        if (!in_sequence) return;
        file.insert(file.end(), b.begin() + 5, b.begin() + 5 + width);
        ++expected;
        rec.stored = true;
      };
      std::vector<PaxuReplyFrame> out;
      if (fault != faults.end()) {
        if (fault->times > 0) --fault->times;
        switch (fault->kind) {
          case PaxuFileFault::Kind::Code: out.push_back(ack(block, fault->code)); break;
          case PaxuFileFault::Kind::SameBlock: out.push_back(ack(block, file_pdu::kOk)); break;
          case PaxuFileFault::Kind::WrongBlock: out.push_back(ack(fault->acked, file_pdu::kOk)); break;
          case PaxuFileFault::Kind::NotAck: out.push_back(ack(block, file_pdu::kOk, file_pdu::kData)); break;
          case PaxuFileFault::Kind::Lost: store(); break;
        }
      } else if (in_sequence) {
        store();
        out.push_back(ack(static_cast<uint16_t>(block + 1), file_pdu::kOk));
      } else if (static_cast<uint16_t>(block + 1) == static_cast<uint16_t>(expected)) {
        // The sender missed our last Ack and sent the block again.
        out.push_back(ack(static_cast<uint16_t>(block + 1), file_pdu::kOk));
      } else {
        out.push_back(ack(static_cast<uint16_t>(expected), file_pdu::kBadBlock));
      }
      rec.answered = !out.empty();
      blocks.push_back(rec);
      return out;
    }
    case file_pdu::kAck:
      finished = true;
      // An accepted file goes to the download bank, even when the reply is lost.
      if (final_code == file_pdu::kOk && olt) olt->store_firmware_upload(file);
      cv.notify_all();
      if (final_silent) return {};
      return {ack(0, final_code)};
    default:
      return {ack(0, file_pdu::kIllegalOperation)};
  }
}

PaxuFileReceiver::PaxuFileReceiver(PaxuPersonality& p) : s_(std::make_shared<State>()) {
  s_->olt = &p;
  p.set_opcode_handler(paxu::op::kFileTransfer,
                       [s = s_](const PaxuRequest& r) { return s->answer(r.body); });
}

void PaxuFileReceiver::set_write_code(uint8_t code) {
  std::lock_guard g(s_->m);
  s_->write_code = code;
}

void PaxuFileReceiver::set_final_code(uint8_t code) {
  std::lock_guard g(s_->m);
  s_->final_code = code;
}

void PaxuFileReceiver::set_final_silent(bool on) {
  std::lock_guard g(s_->m);
  s_->final_silent = on;
}

void PaxuFileReceiver::add_fault(const PaxuFileFault& f) {
  std::lock_guard g(s_->m);
  s_->faults.push_back(f);
}

void PaxuFileReceiver::clear_faults() {
  std::lock_guard g(s_->m);
  s_->faults.clear();
}

std::string PaxuFileReceiver::file_name() const {
  std::lock_guard g(s_->m);
  return s_->name;
}

Bytes PaxuFileReceiver::file_bytes() const {
  std::lock_guard g(s_->m);
  return s_->file;
}

bool PaxuFileReceiver::finished() const {
  std::lock_guard g(s_->m);
  return s_->finished;
}

size_t PaxuFileReceiver::write_requests() const {
  std::lock_guard g(s_->m);
  return s_->writes;
}

std::vector<PaxuFileBlock> PaxuFileReceiver::blocks() const {
  std::lock_guard g(s_->m);
  return s_->blocks;
}

bool PaxuFileReceiver::wait_finished(std::chrono::milliseconds limit) const {
  std::unique_lock g(s_->m);
  return s_->cv.wait_for(g, limit, [&] { return s_->finished; });
}

std::vector<PaxuReplyFrame> PaxuFileReceiver::answer(const Bytes& pdu) { return s_->answer(pdu); }

}  // namespace testkit::emu
