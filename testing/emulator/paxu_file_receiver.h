#pragma once
// File-transfer receiver of an emulated OLT: takes over the PAXU File
// Transfer opcode of a PaxuPersonality, stores the file the Data blocks
// carry, and can answer with any acknowledgement code, ask for a block
// again, acknowledge the wrong block, lose an acknowledgement, answer with a
// PDU that is no Ack, or stay silent on the closing Ack. A file whose closing
// Ack is answered "OK" is stored in the personality's firmware bank that
// "Firmware Download Bank" names. PDUs are parsed and built here by hand,
// never with the library's code.
//
// PaxuFileReceiver: any thread. Requests arrive on the emulator's receive
// thread; tests set faults and read the file from their own threads. One
// mutex guards the state.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/emulator/paxu_personality.h"

namespace testkit::emu {

namespace file_pdu {
inline constexpr uint8_t kWriteRequest = 1, kData = 2, kAck = 3;
inline constexpr uint8_t kOk = 0, kIllegalOperation = 5, kBadBlock = 7;
}  // namespace file_pdu

// Plain value: owner thread only.
struct PaxuFileFault {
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
  int times = 1;       // Data PDUs of that block it applies to
};

// One Data PDU as received. Plain value: owner thread only.
struct PaxuFileBlock {
  uint16_t block = 0;
  uint16_t width = 0;
  bool stored = false;
  bool answered = false;
};

class PaxuFileReceiver {
 public:
  // Hooks into the personality; set before frames arrive. The hook keeps
  // the state alive, so the receiver may go before the emulator.
  explicit PaxuFileReceiver(PaxuPersonality& p);

  // Codes answered to the Write Request and to the closing Ack.
  void set_write_code(uint8_t code);
  void set_final_code(uint8_t code);
  // The closing Ack gets no reply.
  void set_final_silent(bool on);
  void add_fault(const PaxuFileFault& f);
  void clear_faults();

  std::string file_name() const;  // of the last Write Request
  Bytes file_bytes() const;       // stored since the last Write Request
  bool finished() const;          // the closing Ack arrived
  size_t write_requests() const;
  std::vector<PaxuFileBlock> blocks() const;  // Data PDUs since the last Write Request
  // Waits (real time, bounded) for the closing Ack.
  bool wait_finished(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // The reply to one File Transfer PDU (the bytes after the PAXU opcode,
  // padding included); empty when none is sent. For tests and fuzzing; the
  // personality must still live.
  std::vector<PaxuReplyFrame> answer(const Bytes& pdu);

 private:
  struct State;
  // Shared: the personality's hook and this object.
  std::shared_ptr<State> s_;
};

}  // namespace testkit::emu
