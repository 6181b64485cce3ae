// Frames from an ONU answering a DPoE firmware download: whatever they hold,
// the download must end, never report success before the closing Ack, and
// read the replies within their bounds. The emulated ONU's file receiver
// parses the PDUs a host sends and must take any bytes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "testing/emulator/dpoe_file_receiver.h"
#include "testing/emulator/emulator.h"
#include "testing/fuzz/fuzz_check.h"
#include "wuro/lib/dpoe/dpoe_fw_download.h"

namespace {

using wuro::Bytes;
using wuro::ByteView;

// Replies cut from the fuzz input, one per request sent: a length byte, then
// that many bytes from the DPoE opcode on behind a fixed header.
class FuzzSource final : public wuro::dpoe::DpoeFrameSource {
 public:
  void push(Bytes f) { q_.push_back(std::move(f)); }
  std::optional<Bytes> next_frame(common::Clock::duration) override {
    if (q_.empty()) return std::nullopt;
    Bytes f = std::move(q_.front());
    q_.pop_front();
    return f;
  }
  void clear() override {}
  void clear_all() { q_.clear(); }

 private:
  std::deque<Bytes> q_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  {
    static testkit::emu::Emulator emu(testkit::emu::Options{"", "unused0"});
    static testkit::emu::DpoeOnu& onu = testkit::emu::DpoeOnu::attach(emu, "02:00:00:00:0e:01");
    static testkit::emu::DpoeFileReceiver rx(onu);
    for (const auto& f : rx.answer(testkit::emu::Bytes(data, data + size))) FUZZ_CHECK(f.body.size() == 6);
  }

  // One transport serves every input; the input of the run is the one in `cur`.
  struct Run {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 1;
    int requests = 0;
    bool final_sent = false;
  };
  static Run cur;
  static common::ManualClock clock;
  static auto src = std::make_shared<FuzzSource>();
  static wuro::dpoe::DPoE_Messages t([] {
    clock.set_auto_advance(true);
    wuro::dpoe::DPoE_Messages::Options o;
    o.interface = "lo";
    o.da = "00:1b:2c:3d:4e:5f";
    o.clock = &clock;
    o.source = src;
    o.transmit = [](ByteView f) {
      ++cur.requests;
      if (f.size() > 22 && f[21] == 9 && f[22] == 3) cur.final_sent = true;
      if (cur.at >= cur.size) return true;
      const size_t len = cur.data[cur.at++] % 12;
      const size_t take = std::min(len, cur.size - cur.at);
      Bytes frame = {0, 0, 0, 0, 0, 1, 0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0xA8, 0xC8, 0x03, 0x00, 0x50, 0xFE, 0x00,
                     0x10, 0x00};
      frame.insert(frame.end(), cur.data + cur.at, cur.data + cur.at + take);
      cur.at += take;
      src->push(std::move(frame));
      return true;
    };
    return o;
  }());
  cur = Run{data, size};
  src->clear_all();
  wuro::dpoe::DpoeFileTransferLink link(t, std::chrono::seconds(5));
  const size_t file_size = (data[0] % 4) * 600;
  Bytes file(file_size, 0x5A);
  const auto r = wuro::run_file_transfer(link, "fw.bin", file);
  const uint64_t blocks = (file_size + wuro::FILE_TRANSFER_BLOCK_SIZE - 1) / wuro::FILE_TRANSFER_BLOCK_SIZE;
  FUZZ_CHECK(static_cast<uint64_t>(cur.requests) <= 2 + blocks * wuro::FILE_TRANSFER_ATTEMPTS);
  FUZZ_CHECK(cur.final_sent == (r.stage == wuro::FileTransferStage::FinalAck));
  if (r.stage != wuro::FileTransferStage::FinalAck) FUZZ_CHECK(r.code != wuro::file_ack::OK);
  return 0;
}
