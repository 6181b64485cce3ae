#pragma once
// File-transfer receiver of an emulated EPON ONU: takes over the DPoE File
// Transfer opcode of a DpoeOnu, stores the file the Data blocks carry, and
// can refuse the Write Request with any acknowledgement code (Busy, ...),
// answer a block with any code, ask for a block again, acknowledge the wrong
// block, lose an acknowledgement, answer with a PDU that is no Ack, or stay
// silent on the closing Ack.
//
// DpoeFileReceiver: any thread. Requests arrive on the emulator's receive
// thread; tests set faults and read the file from their own threads.

#include <vector>

#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/file_receiver_core.h"

namespace testkit::emu {

namespace dpoe_file = file_pdu;
using DpoeFileFault = FileFault;
using DpoeFileBlock = FileBlock;

class DpoeFileReceiver : public FileReceiver {
 public:
  // Hooks into the ONU; set before frames arrive. The hook keeps the state
  // alive, so the receiver may go before the emulator.
  explicit DpoeFileReceiver(DpoeOnu& onu);

  // The reply to one File Transfer PDU (the bytes after the DPoE opcode,
  // end marker and padding included); empty when none is sent. For tests
  // and fuzzing.
  std::vector<DpoeReplyFrame> answer(const Bytes& pdu);
};

}  // namespace testkit::emu
