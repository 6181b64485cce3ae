#include "testing/emulator/paxu_file_receiver.h"

namespace testkit::emu {

namespace {

std::vector<PaxuReplyFrame> paxu_frames(std::vector<Bytes> bodies) {
  std::vector<PaxuReplyFrame> out;
  for (auto& b : bodies) out.push_back(PaxuReplyFrame{paxu::op::kFileTransfer, std::move(b)});
  return out;
}

}  // namespace

PaxuFileReceiver::PaxuFileReceiver(PaxuPersonality& p)
    : FileReceiver([olt = &p](const Bytes& file) { olt->store_firmware_upload(file); }) {
  p.set_opcode_handler(paxu::op::kFileTransfer,
                       [core = core_](const PaxuRequest& r) { return paxu_frames(core->answer(r.body)); });
}

std::vector<PaxuReplyFrame> PaxuFileReceiver::answer(const Bytes& pdu) { return paxu_frames(core_->answer(pdu)); }

}  // namespace testkit::emu
