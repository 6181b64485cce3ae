#include "wuro/wuro3/solicit_listener.h"

#include <gtest/gtest.h>

#include "testing/emulator/emulator.h"

namespace wuro {
namespace {

using testkit::emu::from_hex;
using testkit::emu::to_hex;

// A frame to us from `src_hex`: broadcast, EtherType A8C8, then the payload.
Bytes frame_from(const std::string& src_hex, const std::string& payload_hex) {
  return from_hex("ff ff ff ff ff ff " + src_hex + " a8 c8 " + payload_hex);
}

// A Solicit of another controller for `network` (16 bytes, zero-padded).
std::string solicit(const std::string& network_hex) {
  return "fd 01 fe 00 25 fd 00 03 2a ea 15 05 00 01 80 06 00 10 " + network_hex +
         " 07 00 01 01 08 00 01 03 ff 00 01 00";
}
const std::string kWuroPon = "77 75 72 6f 2d 70 6f 6e 00 00 00 00 00 00 00 00";
const std::string kOtherNet = "6f 74 68 65 72 00 00 00 00 00 00 00 00 00 00 00";

// The listener on the loopback interface, whose MAC is all zeros.
class SolicitAnswers : public ::testing::Test {
 protected:
  SolicitAnswers() {
    SolicitListener::Options o;
    o.mgmt_interface = std::make_shared<const MgmtInterface>("lo");
    o.olt_macs = [this] { return olts; };
    o.network_id = [] { return std::string("wuro-pon"); };
    listener = std::make_unique<SolicitListener>(std::move(o));
  }
  std::string hello(const Bytes& frame) {
    auto h = listener->hello_for(frame);
    return h ? to_hex(*h) : "none";
  }
  std::vector<std::string> olts{"02:00:00:00:01:01", "02:00:00:00:01:02"};
  std::unique_ptr<SolicitListener> listener;
};

TEST_F(SolicitAnswers, HelloListsTheManagedOltsInOrder) {
  // Message type Hello, the attribute TLVs inside one vendor-specific TLV:
  // Vendor ID, Controller Priority 128, Network ID, Device Type 1, Supported
  // Client Protocols 3, Max Tunnel Count 255, Tunnel List (remote: the OLT,
  // local: our interface), then Pad. The emulator's tests parse the same
  // layout.
  EXPECT_EQ(hello(frame_from("02 00 00 00 05 05", solicit(kWuroPon))),
            to_hex(from_hex("02 fe 00 4d fd 00 03 2a ea 15 05 00 01 80 06 00 10 " + kWuroPon +
                            " 07 00 01 01 08 00 01 03 0a 00 02 00 ff"
                            " 0c 00 20 0d 00 0d 02 00 00 00 01 01 00 00 00 00 00 00 03"
                            " 0d 00 0d 02 00 00 00 01 02 00 00 00 00 00 00 03"
                            " ff 00 01 00")));
  olts.clear();
  EXPECT_EQ(hello(frame_from("02 00 00 00 05 05", solicit(kWuroPon))),
            to_hex(from_hex("02 fe 00 2d fd 00 03 2a ea 15 05 00 01 80 06 00 10 " + kWuroPon +
                            " 07 00 01 01 08 00 01 03 0a 00 02 00 ff 0c 00 00 ff 00 01 00")))
      << "no OLT managed: an empty Tunnel List";
}

TEST_F(SolicitAnswers, OnlySolicitsOfOtherStationsOnOurNetworkAreAnswered) {
  const struct {
    const char* what;
    Bytes frame;
  } unanswered[] = {
      {"our own source MAC", frame_from("00 00 00 00 00 00", solicit(kWuroPon))},
      {"another network", frame_from("02 00 00 00 05 05", solicit(kOtherNet))},
      {"no Network ID", frame_from("02 00 00 00 05 05", "fd 01 fe 00 08 07 00 01 01 08 00 01 03 ff 00 01 00")},
      {"a Hello", frame_from("02 00 00 00 05 05", "fd 02 fe 00 04 07 00 01 02")},
      {"an empty payload", frame_from("02 00 00 00 05 05", "fd")},
      {"a cut Solicit", frame_from("02 00 00 00 05 05", "fd 01 fe 00 25 fd 00 03 2a")},
      {"a runt", from_hex("ff ff ff ff ff ff 02 00")},
  };
  for (const auto& c : unanswered) EXPECT_EQ(hello(c.frame), "none") << c.what;
  EXPECT_NE(hello(frame_from("02 00 00 00 05 05", solicit(kWuroPon))), "none");
}

TEST(SolicitListenerThread, StopReturnsWithoutWaitingThePeriod) {
  SolicitListener::Options o;
  o.mgmt_interface = std::make_shared<const MgmtInterface>("lo");
  o.network_id = [] { return std::string("wuro-pon"); };
  o.period = std::chrono::hours(1);  // a stop that waited for the period would hang the test
  SolicitListener l(std::move(o));
  l.start();
  EXPECT_TRUE(l.running());
  const auto t0 = std::chrono::steady_clock::now();
  l.stop();
  EXPECT_FALSE(l.running());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
}  // namespace wuro
