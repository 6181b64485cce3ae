/*
 * Plays the receiving end of a file transfer, one PDU body in and zero or one reply body out. The
 * first byte steers answer(): a Write Request resets the per-file state, Data goes on to
 * answer_data(), and an Ack closes the transfer. Reply codes, silence and faults are set apart
 * from that state and outlive a Write Request, so they can be arranged before a transfer begins.
 * Getters return copies made under m_, which stay valid while further PDUs arrive.
 */
#include "testing/emulator/file_receiver_core.h"

#include <algorithm>

namespace testkit::emu {

Bytes file_ack_body(uint16_t block, uint8_t code, uint8_t opcode) {
  // Block 0x1234 with code 0 gives 03 12 34 00 00 00; the casts keep the high byte, then the low
  // one.
  return Bytes{opcode, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block), code, 0, 0};
}

FileReceiverCore::FileReceiverCore(Accepted on_accepted) : on_accepted_(std::move(on_accepted)) {}

std::vector<Bytes> FileReceiverCore::answer(const Bytes& b) {
  std::lock_guard g(m_);
  if (b.empty()) return {file_ack_body(0, file_pdu::kIllegalOperation)};
  switch (b[0]) {
    case file_pdu::kWriteRequest: {
      // The name runs to the end marker; a name holds no NUL.
      auto end = std::find(b.begin() + 1, b.end(), uint8_t{0});
      // Without a NUL the name runs to the end of the PDU: "01 61" names the file "a".
      name_.assign(b.begin() + 1, end);
      file_.clear();
      blocks_.clear();
      expected_ = 0;
      finished_ = false;
      ++writes_;
      cv_.notify_all();
      // A refusing code changes the reply only; the state is already reset and later Data is still
      // stored.
      return {file_ack_body(0, write_code_)};
    }
    case file_pdu::kData:
      return answer_data(b);
    case file_pdu::kAck:
      finished_ = true;
      // An accepted file is handed on even when the reply is lost.
      if (final_code_ == file_pdu::kOk && on_accepted_) on_accepted_(file_);
      cv_.notify_all();
      if (final_silent_) return {};
      return {file_ack_body(0, final_code_)};
    default:
      return {file_ack_body(0, file_pdu::kIllegalOperation)};
  }
}

// Caller holds m_.
std::vector<Bytes> FileReceiverCore::answer_data(const Bytes& b) {
  // Opcode, block and width take five bytes. A shorter PDU leaves no entry in blocks_.
  if (b.size() < 5) return {file_ack_body(0, file_pdu::kBadBlock)};
  const uint16_t block = static_cast<uint16_t>(b[1] << 8 | b[2]);
  const uint16_t width = static_cast<uint16_t>(b[3] << 8 | b[4]);
  FileBlock rec{block, width, false, true};
  if (b.size() < 5u + width) {
    blocks_.push_back(rec);
    return {file_ack_body(block, file_pdu::kBadBlock)};
  }
  auto fault = std::find_if(faults_.begin(), faults_.end(),
                            [&](const FileFault& f) { return f.block == block && f.times != 0; });
  // Only the low 16 bits are compared, so after 65536 stored blocks expected_ is 0x10000 and block
  // 0 is in sequence again.
  const bool in_sequence = block == static_cast<uint16_t>(expected_);
  auto store = [&] {
    if (!in_sequence) return;
    file_.insert(file_.end(), b.begin() + 5, b.begin() + 5 + width);
    ++expected_;
    rec.stored = true;
  };
  std::vector<Bytes> out;
  if (fault != faults_.end()) {
    // A negative count is never lowered, so such a fault applies until clear_faults().
    if (fault->times > 0) --fault->times;
    switch (fault->kind) {
      case FileFault::Kind::Code: out.push_back(file_ack_body(block, fault->code)); break;
      case FileFault::Kind::SameBlock: out.push_back(file_ack_body(block, file_pdu::kOk)); break;
      case FileFault::Kind::WrongBlock: out.push_back(file_ack_body(fault->acked, file_pdu::kOk)); break;
      case FileFault::Kind::NotAck: out.push_back(file_ack_body(block, file_pdu::kOk, file_pdu::kData)); break;
      case FileFault::Kind::Lost: store(); break;
    }
  } else if (in_sequence) {
    store();
    out.push_back(file_ack_body(static_cast<uint16_t>(block + 1), file_pdu::kOk));
  } else if (static_cast<uint16_t>(block + 1) == static_cast<uint16_t>(expected_)) {
    // The sender missed our last Ack and sent the block again.
    out.push_back(file_ack_body(static_cast<uint16_t>(block + 1), file_pdu::kOk));
  } else {
    // Names the block still wanted: block 5 while 2 is expected gives 03 00 02 07 00 00.
    out.push_back(file_ack_body(static_cast<uint16_t>(expected_), file_pdu::kBadBlock));
  }
  rec.answered = !out.empty();
  // Recorded last, because store() sets rec.stored through its reference.
  blocks_.push_back(rec);
  return out;
}

void FileReceiverCore::set_write_code(uint8_t code) {
  std::lock_guard g(m_);
  write_code_ = code;
}

void FileReceiverCore::set_final_code(uint8_t code) {
  std::lock_guard g(m_);
  final_code_ = code;
}

void FileReceiverCore::set_final_silent(bool on) {
  std::lock_guard g(m_);
  final_silent_ = on;
}

void FileReceiverCore::add_fault(const FileFault& f) {
  std::lock_guard g(m_);
  faults_.push_back(f);
}

void FileReceiverCore::clear_faults() {
  std::lock_guard g(m_);
  faults_.clear();
}

std::string FileReceiverCore::file_name() const {
  std::lock_guard g(m_);
  return name_;
}

Bytes FileReceiverCore::file_bytes() const {
  std::lock_guard g(m_);
  return file_;
}

bool FileReceiverCore::finished() const {
  std::lock_guard g(m_);
  return finished_;
}

size_t FileReceiverCore::write_requests() const {
  std::lock_guard g(m_);
  return writes_;
}

std::vector<FileBlock> FileReceiverCore::blocks() const {
  std::lock_guard g(m_);
  return blocks_;
}

bool FileReceiverCore::wait_finished(std::chrono::milliseconds limit) const {
  std::unique_lock g(m_);
  // The wait releases m_, so answer() can run meanwhile; a transfer already finished returns true
  // at once, a time-out false.
  return cv_.wait_for(g, limit, [&] { return finished_; });
}

}  // namespace testkit::emu
