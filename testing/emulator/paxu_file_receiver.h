#pragma once
// File-transfer receiver of an emulated OLT: takes over the PAXU File
// Transfer opcode of a PaxuPersonality, stores the file the Data blocks
// carry, and can answer with any acknowledgement code, ask for a block
// again, acknowledge the wrong block, lose an acknowledgement, answer with a
// PDU that is no Ack, or stay silent on the closing Ack. A file whose closing
// Ack is answered "OK" is stored in the personality's firmware bank that
// "Firmware Download Bank" names.
//
// PaxuFileReceiver: any thread. Requests arrive on the emulator's receive
// thread; tests set faults and read the file from their own threads.

#include <vector>

#include "testing/emulator/file_receiver_core.h"
#include "testing/emulator/paxu_personality.h"

namespace testkit::emu {

using PaxuFileFault = FileFault;
using PaxuFileBlock = FileBlock;

class PaxuFileReceiver : public FileReceiver {
 public:
  // Hooks into the personality; set before frames arrive. The hook keeps
  // the state alive, so the receiver may go before the emulator.
  explicit PaxuFileReceiver(PaxuPersonality& p);

  // The reply to one File Transfer PDU (the bytes after the PAXU opcode,
  // padding included); empty when none is sent. For tests and fuzzing; the
  // personality must still live.
  std::vector<PaxuReplyFrame> answer(const Bytes& pdu);
};

}  // namespace testkit::emu
