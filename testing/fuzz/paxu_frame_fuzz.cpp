// OLT frames through the PAXU receive side: answer bodies through the
// response walk and the code walk, whole frames through the fetch (multi-part
// joining, correlation tags, data streams) and the event handler. Nothing may
// throw or over-read, and what comes out is bounded by what went in.
//
// Input: byte 0 picks the path; the rest is one body, or a run of frames each
// preceded by its length (one byte).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>

#include "wuro/lib/paxu/paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using namespace wuro;
using namespace wuro::paxu;

// Hands out the frames it was given, never waiting.
class Frames final : public FrameSource {
 public:
  std::optional<Bytes> get_frame_from_addr(common::Clock::duration, bool, const std::string&) override {
    if (q.empty()) return std::nullopt;
    Bytes f = std::move(q.front());
    q.pop_front();
    if (cb && cb(f)) return get_frame_from_addr(common::Clock::duration::zero(), false, "");
    return f;
  }
  void addCallback(const std::string&, FrameRxCb h) override { cb = std::move(h); }
  void removeCallback(const std::string&) override { cb = nullptr; }
  void change_timeout_warnings(bool) override {}
  void clear_timeout_warnings() override {}
  std::deque<Bytes> q;
  FrameRxCb cb;
};

struct Rig {
  common::ManualClock clock;
  std::shared_ptr<Frames> frames = std::make_shared<Frames>();
  std::unique_ptr<Paxu_Messages> msgs;
  Rig() {
    clock.set_auto_advance(true);
    PaxuMessagesOptions o;
    o.interface = "lo";
    o.olt_mac = "02:00:00:00:01:01";
    o.cortagEn = true;
    o.first_cortag = 0x11223344;
    o.global_sniffer = frames;
    o.clock = &clock;
    o.transmit = [](ByteView) { return true; };
    msgs = std::make_unique<Paxu_Messages>(std::move(o));
    msgs->response().register_event_cb("Device", "Number of PON Ports", [](const PaxuEntry&, const std::vector<PaxuEntry>&) {});
    msgs->response().register_event_cb("Logging", "Last Log", [](const PaxuEntry&, const std::vector<PaxuEntry>&) {});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Malformed input logs on every call; the messages are not under test.
  static const bool quiet = (wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical)), true);
  (void)quiet;
  static Rig rig;
  if (size < 1) return 0;
  const std::uint8_t mode = data[0] % 3;
  ByteView rest(data + 1, size - 1);
  const PaxuLookup lookup;
  if (mode == 0) {
    auto entries = get_tlvs_from_frame(rest, lookup, paxu_decode_encode_dict(), true);
    FUZZ_CHECK(entries.size() <= rest.size());
    for (const auto& e : entries) FUZZ_CHECK(e.leaf < 0x8000);
    auto codes = paxu_response_codes(rest);
    FUZZ_CHECK(codes.codes().size() == codes.attrs().size());
    FUZZ_CHECK(codes.codes().size() * 4 <= rest.size());
    auto vc = rig.msgs->response().get_paxu_vc(0x6E, 0x7001, rest);
    if (vc.first) FUZZ_CHECK(vc.first->size() <= rest.size());
    (void)file_xfer::ack_rsp(rest);
    return 0;
  }
  // A run of frames: the OLT header is fixed, the rest comes from the input.
  const Bytes header = {0x02, 0, 0, 0, 0, 0x99, 0x02, 0, 0, 0, 0x01, 0x01, 0xA8, 0xC8, 0x03, 0x00, 0x50, 0xFE, 0x2A, 0xEA, 0x15};
  std::size_t total = 0;
  std::size_t i = 0;
  while (i < rest.size()) {
    const std::size_t n = std::min<std::size_t>(rest[i], rest.size() - i - 1);
    Bytes f;
    f.reserve(header.size() + n);
    f.insert(f.end(), header.begin(), header.end());
    f.insert(f.end(), rest.begin() + static_cast<std::ptrdiff_t>(i + 1), rest.begin() + static_cast<std::ptrdiff_t>(i + 1 + n));
    total += f.size();
    if (mode == 1) rig.frames->q.push_back(std::move(f));
    else rig.msgs->response()._frame_rx_cb(f);
    i += 1 + n;
  }
  if (mode == 1) {
    auto ex = rig.msgs->open_exchange();
    auto body = ex ? rig.msgs->response().fetch_response_bytes(*ex, std::chrono::seconds(1)) : std::nullopt;
    if (body) FUZZ_CHECK(body->size() <= total);
    rig.frames->q.clear();
    for (const auto& t : rig.msgs->get_data_stream()) FUZZ_CHECK(t.size() <= 2 * total);
  } else {
    rig.msgs->response().process_events();
    rig.msgs->response().process_log_events();
  }
  return 0;
}
