// Frames other stations send to the controller's watchers: a Solicit the
// listener may answer, an Event Notification the dying-gasp watcher reads,
// and the emulator's parse of the Hellos it gets. Whatever they hold, they
// are read within their bounds, nothing throws, and the dead list stays
// within its bound and known links.

#include <cstddef>
#include <cstdint>
#include <string>

#include "testing/emulator/discovery_personality.h"
#include "testing/fuzz/fuzz_check.h"
#include "wuro/wuro3/coroner.h"
#include "wuro/wuro3/solicit_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the shape: raw bytes, or the rest behind a valid
  // Solicit or Event Notification header, so the decoders past the headers
  // are reached too.
  wuro::Bytes frame;
  switch (data[0] % 3) {
    case 1: frame = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 5, 5, 0xa8, 0xc8, 0xfd, 0x01}; break;
    case 2: frame = {0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0x0e, static_cast<uint8_t>(data[0] & 0x0f), 0xa8, 0xc8, 0x03}; break;
    default: break;
  }
  frame.insert(frame.end(), data + 1, data + size);
  static auto mgmt = std::make_shared<const wuro::MgmtInterface>("lo");
  static wuro::SolicitListener listener([] {
    wuro::SolicitListener::Options o;
    o.mgmt_interface = mgmt;
    o.olt_macs = [] { return std::vector<std::string>{"02:00:00:00:01:01"}; };
    o.network_id = [] { return std::string("wuro-pon"); };
    return o;
  }());
  if (auto hello = listener.hello_for(frame)) FUZZ_CHECK(!hello->empty() && (*hello)[0] == 2);

  static wuro::Coroner coroner([] {
    wuro::Coroner::Options o;
    o.mgmt_interface = mgmt;
    // Links whose MAC ends in an even byte are ours.
    o.known_link = [](const std::string& mac) { return !mac.empty() && (mac.back() - '0') % 2 == 0; };
    o.max_dead = 8;
    return o;
  }());
  coroner.handle_frame(frame);
  const auto dead = coroner.dead_onus();
  FUZZ_CHECK(dead.size() <= 8);
  for (const auto& m : dead) FUZZ_CHECK((m.back() - '0') % 2 == 0);

  if (auto h = testkit::emu::parse_received_hello(frame)) FUZZ_CHECK(h->tunnel_remotes.size() == h->tunnel_locals.size());
  return 0;
}
