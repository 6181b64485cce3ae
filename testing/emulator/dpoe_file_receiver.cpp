/*
 * Passes file-transfer PDUs, whether they reach the ONU's opcode handler or are handed to
 * answer(), to one shared receiver core and wraps each body it returns in a kFileTransfer reply
 * frame.
 */
#include "testing/emulator/dpoe_file_receiver.h"

namespace testkit::emu {

namespace {

std::vector<DpoeReplyFrame> frames(std::vector<Bytes> bodies) {
  std::vector<DpoeReplyFrame> out;
  for (auto& b : bodies) out.push_back(DpoeReplyFrame{dpoe::op::kFileTransfer, std::move(b)});
  return out;
}

}  // namespace

DpoeFileReceiver::DpoeFileReceiver(DpoeOnu& onu) {
  onu.set_opcode_handler(dpoe::op::kFileTransfer,
                         [core = core_](const DpoeRequest& r) { return frames(core->answer(r.body)); });
}

std::vector<DpoeReplyFrame> DpoeFileReceiver::answer(const Bytes& pdu) { return frames(core_->answer(pdu)); }

}  // namespace testkit::emu
