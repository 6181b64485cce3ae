// Acknowledgements come from the peer: whatever they say, the exchange must
// end, never report success for a file the peer did not acknowledge block
// by block, and never send the closing Ack after an abort. The emulated
// OLT's receiver parses the PDUs the library sends and must take any bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_file_receiver.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/fuzz/fuzz_check.h"
#include "wuro/lib/file_transfer.h"
#include "wuro/lib/paxu/paxu_messages.h"

namespace {

using wuro::Bytes;
using wuro::ByteView;
namespace file_ack = wuro::file_ack;
namespace file_xfer = wuro::paxu::file_xfer;

// Replies cut from the fuzz input: a length byte, then that many PDU bytes.
class FuzzLink : public wuro::FileTransferLink {
 public:
  FuzzLink(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  int write_request(std::string_view) override { return decode().code; }
  wuro::FileTransferReply data(std::uint16_t block, ByteView bytes) override {
    FUZZ_CHECK(!final_sent);
    FUZZ_CHECK(bytes.size() <= wuro::FILE_TRANSFER_BLOCK_SIZE);
    FUZZ_CHECK(block < 8);
    ++data_sent;
    return decode();
  }
  int final_ack() override {
    final_sent = true;
    return decode().code;
  }

  int data_sent = 0;
  bool final_sent = false;

 private:
  // As the PAXU carrier reads a reply: none is a time-out, an opcode other
  // than Ack is undefined.
  wuro::FileTransferReply decode() {
    if (at_ >= n_) return {file_ack::TIMEOUT, 0};
    const size_t len = d_[at_++] % 8;
    const size_t take = std::min(len, n_ - at_);
    ByteView pdu(d_ + at_, take);
    at_ += take;
    if (pdu.empty()) return {file_ack::TIMEOUT, 0};
    if (pdu[0] != file_xfer::ACK) return {file_ack::UNDEFINED, 0};
    auto a = file_xfer::ack_rsp(pdu.subspan(1));
    return {a.code, a.block};
  }
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The emulated OLT's receiver over the raw input.
  {
    static testkit::emu::Emulator emu(testkit::emu::Options{"", "unused0"});
    static testkit::emu::PaxuPersonality& olt = testkit::emu::PaxuPersonality::attach(emu.add_device("02:00:00:00:01:01"));
    static testkit::emu::PaxuFileReceiver rx(olt);
    auto out = rx.answer(testkit::emu::Bytes(data, data + size));
    for (const auto& f : out) FUZZ_CHECK(f.body.size() == 6);
  }
  const size_t file_size = (data[0] % 5) * 600;
  const uint64_t blocks = (file_size + wuro::FILE_TRANSFER_BLOCK_SIZE - 1) / wuro::FILE_TRANSFER_BLOCK_SIZE;
  FuzzLink link(data + 1, size - 1);
  Bytes file(file_size, 0x5A);
  auto r = wuro::run_file_transfer(link, "fw.bin", file);
  FUZZ_CHECK(static_cast<uint64_t>(link.data_sent) <= blocks * wuro::FILE_TRANSFER_ATTEMPTS);
  FUZZ_CHECK(link.final_sent == (r.stage == wuro::FileTransferStage::FinalAck));
  if (r.stage != wuro::FileTransferStage::FinalAck) FUZZ_CHECK(r.code != file_ack::OK);
  if (r.stage == wuro::FileTransferStage::FinalAck) FUZZ_CHECK(r.blocks_done == blocks);
  return 0;
}
