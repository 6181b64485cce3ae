// Autonomous OLT events as an OLT may send them: one of the event attributes
// with any value bytes, or a whole event body. The event handlers never throw,
// and every record they keep has a known type, a text and growing indexes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "testing/fuzz/fuzz_check.h"
#include "wuro/lib/paxu/paxu_messages.h"
#include "testing/support/wuro/lib/paxu/paxu_testing.h"
#include "wuro/wuro3/olt_events.h"

namespace {

using wuro::Bytes;

// Each input gets its own message layer and event handlers, joined by one callback per row of
// kTargets. A single frame is put into the queue source, process_events passes it through the
// callbacks, and the event table is then checked record by record. Only the clock is shared
// between inputs, so its time carries over from one to the next.
struct Target {
  std::uint16_t object;
  std::uint8_t branch;
  std::uint16_t leaf;
  wuro::OltEvent event;
};
// Object type, branch and leaf of the ten events, as the wire carries them.
constexpr Target kTargets[] = {
    {0x0011, 0x01, 0x0009, wuro::OltEvent::LinkRegistration},
    {0x0007, 0x07, 0x0009, wuro::OltEvent::PonPortState},
    {0x0DCE, 0xE5, 0x0021, wuro::OltEvent::EnvironmentAlerts},
    {0x0DCE, 0xDE, 0x002F, wuro::OltEvent::HardwareFailure},
    {0x0007, 0x05, 0x1001, wuro::OltEvent::PonInactivity},
    {0x0007, 0x05, 0x0002, wuro::OltEvent::ProtectionMode},
    {0x0DCE, 0xDE, 0x003B, wuro::OltEvent::StatNearFull},
    {0x0DCE, 0xDE, 0x0039, wuro::OltEvent::WarrantySeal},
    {0x0DCE, 0x79, 0x0002, wuro::OltEvent::TimingState},
    {0x0DCE, 0xCA, 0x0002, wuro::OltEvent::CascadingState},
};

// Bytes 6 to 11 hold the same address as olt_mac and p.address in the fuzz target; keep the three
// equal.
constexpr std::uint8_t kHeader[] = {0x02, 0, 0, 0, 0, 0x99, 0x02, 0, 0,    0,    1,
                                    1,    0xA8, 0xC8, 0x03, 0x00, 0x50, 0xFE, 0x2A, 0xEA, 0x15, 0xAE};

Bytes frame_of(const Bytes& body) {
  Bytes f(sizeof kHeader + body.size());
  std::copy(std::begin(kHeader), std::end(kHeader), f.begin());
  std::copy(body.begin(), body.end(), f.begin() + sizeof kHeader);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static common::ManualClock clock;
  clock.set_auto_advance(true);
  auto src = std::make_shared<wuro::paxu::QueueSource>(clock);
  wuro::paxu::PaxuMessagesOptions o;
  o.interface = "lo";
  o.olt_mac = "02:00:00:00:01:01";
  o.global_sniffer = src;
  o.clock = &clock;
  // Reports every frame as sent and drops it, so nothing goes out on the interface.
  o.transmit = [](wuro::ByteView) { return true; };
  auto msgs = std::make_shared<wuro::paxu::Paxu_Messages>(std::move(o));

  wuro::OltEventsParams p;
  p.address = "02:00:00:00:01:01";
  p.clock = &clock;
  p.is_epon = [] { return false; };
  auto events = std::make_shared<wuro::OltEvents>(std::move(p));
  for (const auto& t : kTargets)
    msgs->response().register_event_cb(t.branch, t.leaf, [&events, ev = t.event](const auto& e, const auto& all) {
      events->handleEvent(ev, e, all);
    });

  Bytes body;
  if (data[0] & 0x80) {
    body.assign(data + 1, data + size);
  } else {
    // The top bit is clear here, so data[0] is 0 to 127 and wraps over the ten rows: 13 picks row
    // 3, HardwareFailure.
    const Target& t = kTargets[data[0] % std::size(kTargets)];
    const std::uint32_t inst = data[1];
    body = {0x0C, static_cast<uint8_t>(t.object >> 8), static_cast<uint8_t>(t.object), 0x04, 0, 0, 0,
            static_cast<uint8_t>(inst)};
    // The cap keeps the top bit of the one-byte length clear. An input of 200 bytes gives n = 127
    // and the rest is ignored; one of 2 bytes gives an empty value.
    const size_t n = std::min<size_t>(size - 2, 127);
    body.insert(body.end(), {t.branch, static_cast<uint8_t>(t.leaf >> 8), static_cast<uint8_t>(t.leaf),
                             static_cast<uint8_t>(n)});
    body.insert(body.end(), data + 2, data + 2 + n);
    body.insert(body.end(), {0x00, 0x00});
  }
  src->deliver(frame_of(body));
  msgs->response().process_events();

  // An empty table passes, as an event need not leave a record.
  const auto table = events->getEventTable();
  std::int64_t last = 0;
  for (const auto& rec : table) {
    FUZZ_CHECK(rec["type"].is_number_integer());
    const auto type = rec["type"].get<int>();
    FUZZ_CHECK(wuro::EventTypeEnum.contains(static_cast<std::uint32_t>(type)));
    FUZZ_CHECK(rec["text"].is_string());
    const auto index = rec["index"].get<std::int64_t>();
    // Starting from 0, the first index must be at least 1; gaps are allowed, repeats are not.
    FUZZ_CHECK(index > last);
    last = index;
    // The text is thrown away; the call is here because dump throws on invalid UTF-8.
    rec.dump();
  }
  return 0;
}
