/*
 * Joins Olt objects to an emulator by plain function calls. A frame an Olt's transport sends goes
 * through the transmit hook into Emulator::receive; what the emulator sends comes back through its
 * send tap into src, the queue that transport reads. Olt objects from one rig share that queue,
 * the emulated OLT and mgmt, and the hooks point back at the rig, so the rig must not be moved and
 * must outlive them.
 */
#pragma once
// One emulated OLT answered in the caller's thread, and Olt objects over it
// on an in-process PAXU transport: no sockets, no receive threads.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/support/wuro/lib/paxu/paxu_testing.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/wuro3/olt.h"

namespace bench {

// Discovery answered with the OLT itself.
class OneOlt final : public wuro::OltDiscovery {
 public:
  explicit OneOlt(std::string mac) : mac_(std::move(mac)) {}
  nlohmann::ordered_json umtOlts(const std::string&, common::Clock::duration) override {
    // The address asked for is ignored: the one key is this OLT's own.
    return nlohmann::ordered_json{{mac_, nullptr}};
  }
  std::vector<wuro::DiscoveredOlt> oamOlts(const std::string&, common::Clock::duration) override {
    return {wuro::DiscoveredOlt{mac_, "lo0", wuro::PaxuVersion{1, 1, 0}}};
  }

 private:
  std::string mac_;
};

struct OltRig {
  // Requests are counted, not kept, unless po says otherwise.
  explicit OltRig(std::string olt_mac, testkit::emu::PaxuOptions po = testkit::emu::PaxuOptions{.keep_requests = 0})
      : mac(std::move(olt_mac)), e(testkit::emu::Options{"", "unused0"}) {
    // Set in the constructor body, when src, declared after e, already exists.
    e.set_send_tap([this](const testkit::emu::Bytes& f) {
      src->deliver(wuro::Bytes(f.begin(), f.end()));
      return true;
    });
    p = &testkit::emu::PaxuPersonality::attach(e.add_device(mac), po);
    wuro::olt_testing::preload_inventory(*p);
  }
  // Members are destroyed in reverse order, src before e, so the emulator stops while the queue
  // its tap fills is still there.
  ~OltRig() { e.stop(); }

  // A new Olt object for the emulated OLT, not adopted yet.
  std::shared_ptr<wuro::Olt> make_olt(std::shared_ptr<wuro::OltParts> parts = nullptr) {
    wuro::OltServices s;
    s.discovery = std::make_shared<OneOlt>(mac);
    s.parts = std::move(parts);
    s.make_paxu = [this](const std::string& m) {
      wuro::paxu::WuroPaxuMessagesOptions o;
      o.interface = "lo";
      o.olt_mac = m;
      o.global_sniffer = src;
      o.mgmt_interface = mgmt;
      o.transmit = [this](wuro::ByteView f) {
        testkit::emu::Bytes frame(f.begin(), f.end());
        // Pads to the Ethernet minimum without checksum: 42 bytes gain 18 zeros, 100 bytes stay as
        // they are.
        frame.resize(std::max<std::size_t>(frame.size(), 60), 0);
        e.receive(frame);
        return true;
      };
      return std::make_shared<wuro::paxu::Wuro_Paxu_Messages>(std::move(o));
    };
    return std::make_shared<wuro::Olt>(mac, std::make_shared<const wuro::Options>(), std::vector<unsigned>{1, 1, 0},
                                       true, false, nullptr, nullptr, mgmt, s);
  }

  std::string mac;
  testkit::emu::Emulator e;
  testkit::emu::PaxuPersonality* p = nullptr;
  std::shared_ptr<wuro::paxu::QueueSource> src = std::make_shared<wuro::paxu::QueueSource>(common::default_clock());
  std::shared_ptr<const wuro::MgmtInterface> mgmt =
      std::make_shared<const wuro::MgmtInterface>("lo0", "02:00:00:00:0b:01");
};

}  // namespace bench
