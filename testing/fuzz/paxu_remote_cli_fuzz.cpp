// Remote command-line output from an OLT: data-stream frames through the
// library's collection of one command's output and its line cleaning, and
// typed text through the emulated OLT's command line. Nothing may throw or
// over-read, and what comes out is bounded by what went in.
//
// Input: byte 0 picks list or text mode; the rest is a run of frames, each
// preceded by its length (one byte), delivered as data-stream frames; a
// length of 0 ends one collection instead.

#include <cstddef>
#include <cstdint>
#include <deque>

#include "testing/emulator/paxu_cli.h"
#include "testing/fuzz/fuzz_check.h"
#include "wuro/lib/paxu/paxu_remote_cli.h"
#include "wuro/lib/wuro_log.h"

namespace {

using namespace wuro;
using namespace wuro::paxu;

// Hands out the frames it was given; an empty entry ends one collection.
// Waiting for nothing moves the test clock on, as a real wait would.
class Frames final : public FrameSource {
 public:
  explicit Frames(common::ManualClock& c) : clock(c) {}
  std::optional<Bytes> get_frame_from_addr(common::Clock::duration timeout, bool, const std::string&) override {
    Item it{true, {}};
    if (!q.empty()) {
      it = std::move(q.front());
      q.pop_front();
    }
    if (!it.end) return std::move(it.frame);
    clock.advance(timeout);
    return std::nullopt;
  }
  void addCallback(const std::string&, FrameRxCb) override {}
  void removeCallback(const std::string&) override {}
  void change_timeout_warnings(bool) override {}
  void clear_timeout_warnings() override {}
  struct Item {
    bool end = false;
    Bytes frame;
  };
  std::deque<Item> q;
  common::ManualClock& clock;
};

struct Rig {
  common::ManualClock clock;
  std::shared_ptr<Frames> silent = std::make_shared<Frames>(clock);
  std::shared_ptr<Frames> stream = std::make_shared<Frames>(clock);
  std::unique_ptr<Paxu_Messages> msgs;
  DbgCmdsOptions opt;
  Rig() {
    clock.set_auto_advance(true);
    PaxuMessagesOptions o;
    o.interface = "lo";
    o.olt_mac = "02:00:00:00:01:01";
    o.global_sniffer = silent;
    o.clock = &clock;
    // Nothing reaches a socket.
    auto nowhere = [](ByteView) { return true; };
    o.transmit = nowhere;
    msgs = std::make_unique<Paxu_Messages>(std::move(o));
    opt.clock = &clock;
    opt.stream_source = stream;
    opt.transmit = nowhere;
    opt.command_timeout = std::chrono::milliseconds(20);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical)), true);
  (void)quiet;
  static Rig rig;
  if (size < 1) return 0;
  const bool as_list = data[0] & 1;
  ByteView rest(data + 1, size - 1);

  const std::string raw(rest.begin(), rest.end());
  FUZZ_CHECK(clean_cli_line(raw, as_list).size() <= raw.size());

  // The first frames answer the prompt's newline, the others the command.
  const Bytes head{0x02, 0, 0, 0, 0, 0x99, 0x02, 0, 0, 0, 0x01, 0x01, 0xA8, 0xC8, 0x03, 0x00, 0x50, 0xFE, 0x2A, 0xEA,
                   0x15, 0xD5};
  std::size_t i = 0;
  while (i < rest.size()) {
    const std::size_t n = std::min<std::size_t>(rest[i], rest.size() - i - 1);
    if (rest[i] == 0) {
      rig.stream->q.push_back({true, {}});
      ++i;
      continue;
    }
    Bytes f = head;
    f.insert(f.end(), rest.begin() + static_cast<std::ptrdiff_t>(i + 1),
             rest.begin() + static_cast<std::ptrdiff_t>(i + 1 + n));
    rig.stream->q.push_back({false, std::move(f)});
    i += 1 + n;
  }
  auto r = exec_dbg_cmds(std::make_shared<const MgmtInterface>("lo", "02:00:00:00:00:99"), "02:00:00:00:01:01", 0,
                         rig.msgs.get(), {"show"}, as_list, rig.opt);
  rig.stream->q.clear();
  FUZZ_CHECK(r.outputs.size() <= 1);
  if (r.outputs.contains("show")) {
    const auto& o = r.outputs["show"];
    // Latin-1 text comes out as UTF-8: at most two bytes per input byte.
    if (o.is_string()) FUZZ_CHECK(o.get<std::string>().size() <= 2 * rest.size());
    if (o.is_array()) FUZZ_CHECK(o.size() <= rest.size());
  }

  // Typed text into the emulated command line.
  static testkit::emu::Emulator emu(testkit::emu::Options{"", "unused0"});
  static testkit::emu::PaxuPersonality& olt = testkit::emu::PaxuPersonality::attach(emu.add_device("02:00:00:00:0a:01"));
  static auto cli = testkit::emu::PaxuCli::attach(olt);
  for (const auto& b : cli->handle(testkit::emu::Bytes(rest.begin(), rest.end()))) FUZZ_CHECK(b.size() >= 10);
  return 0;
}
