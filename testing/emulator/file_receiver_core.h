#pragma once
// The receive side of the block-by-block file transfer, shared by the
// emulated OLT (PAXU) and the emulated EPON ONU (DPoE): the Write Request,
// Data blocks stored in order, injected faults, the closing Ack and the
// waits. Both carriers use the same PDU body, so it is parsed and answered
// here by hand, never with the library's code; a carrier only unwraps the
// body from its request and frames the replies.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/emulator/emulator.h"

namespace testkit::emu {

namespace file_pdu {
inline constexpr uint8_t kWriteRequest = 1, kData = 2, kAck = 3;
inline constexpr uint8_t kOk = 0, kIllegalOperation = 5, kBadBlock = 7, kBusy = 9;
}  // namespace file_pdu

// Plain value: owner thread only.
struct FileFault {
  enum class Kind {
    Code,        // answer `code` for the block; nothing stored
    SameBlock,   // "OK" acknowledging the block itself: send it again; nothing stored
    WrongBlock,  // "OK" acknowledging `acked`; nothing stored
    Lost,        // block stored, its acknowledgement never sent
    NotAck,      // a Data PDU comes back instead of an Ack; nothing stored
  };
  Kind kind = Kind::Code;
  uint16_t block = 0;  // the Data block it applies to
  uint8_t code = 0;
  uint16_t acked = 0;
  int times = 1;  // Data PDUs of that block it applies to
};

// One Data PDU as received. Plain value: owner thread only.
struct FileBlock {
  uint16_t block = 0;
  uint16_t width = 0;
  bool stored = false;
  bool answered = false;
};

// A reply body: PDU opcode, block (16 bits, big-endian), code, end marker.
// The carrier puts it behind its own opcode.
Bytes file_ack_body(uint16_t block, uint8_t code, uint8_t opcode = file_pdu::kAck);

// Any thread: PDUs arrive on the emulator's receive thread while tests set
// faults and read the file from theirs. One mutex guards the state.
class FileReceiverCore {
 public:
  // Called with the file, under the lock, when the closing Ack is answered
  // "OK" (even when that reply is silenced), so a waiter that sees the
  // transfer finished also sees what the callback did.
  using Accepted = std::function<void(const Bytes& file)>;
  explicit FileReceiverCore(Accepted on_accepted = {});

  void set_write_code(uint8_t code);
  void set_final_code(uint8_t code);
  void set_final_silent(bool on);
  void add_fault(const FileFault& f);
  void clear_faults();

  std::string file_name() const;
  Bytes file_bytes() const;
  bool finished() const;
  size_t write_requests() const;
  std::vector<FileBlock> blocks() const;
  bool wait_finished(std::chrono::milliseconds limit) const;

  // The reply bodies to one PDU body (padding included); empty when none
  // is sent. Never throws, never reads past `pdu`.
  std::vector<Bytes> answer(const Bytes& pdu);

 private:
  std::vector<Bytes> answer_data(const Bytes& b);

  const Accepted on_accepted_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  uint8_t write_code_ = file_pdu::kOk;
  uint8_t final_code_ = file_pdu::kOk;
  bool final_silent_ = false;
  std::vector<FileFault> faults_;
  std::string name_;
  Bytes file_;
  uint32_t expected_ = 0;  // next block to store; 32 bits so a wrapped count shows
  bool finished_ = false;
  size_t writes_ = 0;
  std::vector<FileBlock> blocks_;
};

// Immutable after construction (the core it points to is any thread): the
// controls both carriers' receivers offer, forwarded to a core the
// carrier's opcode hook shares, so the receiver may go before the emulator.
class FileReceiver {
 public:
  // Codes answered to the Write Request and to the closing Ack.
  void set_write_code(uint8_t code) { core_->set_write_code(code); }
  void set_final_code(uint8_t code) { core_->set_final_code(code); }
  // The closing Ack gets no reply.
  void set_final_silent(bool on) { core_->set_final_silent(on); }
  void add_fault(const FileFault& f) { core_->add_fault(f); }
  void clear_faults() { core_->clear_faults(); }

  std::string file_name() const { return core_->file_name(); }  // of the last Write Request
  Bytes file_bytes() const { return core_->file_bytes(); }       // stored since the last Write Request
  bool finished() const { return core_->finished(); }            // the closing Ack arrived
  size_t write_requests() const { return core_->write_requests(); }
  // Data PDUs since the last Write Request.
  std::vector<FileBlock> blocks() const { return core_->blocks(); }
  // Waits (real time, bounded) for the closing Ack.
  bool wait_finished(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return core_->wait_finished(limit);
  }

 protected:
  explicit FileReceiver(FileReceiverCore::Accepted on_accepted = {})
      : core_(std::make_shared<FileReceiverCore>(std::move(on_accepted))) {}
  const std::shared_ptr<FileReceiverCore> core_;
};

}  // namespace testkit::emu
