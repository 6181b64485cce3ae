// The receive thread on a veth pair: the test's end sends what an OLT would,
// the thread reads the other end inside a namespace.

#include "zendrik/net/umt_rx_thread.h"

#include <gtest/gtest.h>

#include "testing/emulator/paxu_test_wire.h"
#include "testing/netns.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/zendrik/relay_frames.h"

namespace zendrik {
namespace {

namespace rf = testkit::relay;
using common::logging::Level;
using namespace std::chrono_literals;

const rf::Mac6 kRxOlt{0xaa, 0xbb, 0xcc, 0x00, 0x00, 0x01};

// Byte i starts at character 3 * i, as each pair is followed by a colon: byte 2 is read from
// characters 6 and 7.
rf::Mac6 mac_of(const std::string& text) {
  rf::Mac6 m{};
  for (size_t i = 0; i < 6; ++i) m[i] = static_cast<uint8_t>(std::stoi(text.substr(3 * i, 2), nullptr, 16));
  return m;
}

// The receiver gets neither a database nor a listener, so tests change the limits by calling
// on_cntl_cfg() directly and nothing is mirrored. Frames enter at end a of the pair and are read
// at end b inside the namespace.
class RxThread : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ns_ = net_.add_namespace();
    veth_ = net_.add_veth("", ns_);
    host_ = testkit::link_mac(ns_, veth_.b);
    // Sleeps on this clock pass without a real second going by. The readiness wait is a poll and
    // still takes real time.
    clock_.set_auto_advance(true);
  }
  void start(int64_t n = 0, int64_t t_seconds = 0) {
    UmtRxOptions o;
    o.interface = veth_.b;
    o.interface_namespace = ns_;
    o.controller_id = host_;
    o.max_cpes_allowed = n;
    o.max_cpe_time = std::chrono::seconds(t_seconds);
    rx_ = std::make_unique<UmtRxThread>(nullptr, nullptr, o, queue_, clock_);
    rx_->start();
    // Opened after the receiver, so the sockets are already bound when the first frame is sent.
    wire_ = std::make_unique<testkit::emu::TestWire>(veth_.a);
  }
  // ASSERT_TRUE leaves only this helper. A failed send is recorded, but the calling test goes on.
  void send(const rf::Bytes& f) { ASSERT_TRUE(wire_->send(testkit::emu::Bytes(f.begin(), f.end()))); }
  // Addressed to the interface's real MAC, which is also the controller's, so the frame matches
  // the socket filter.
  rf::Bytes dhcp(uint8_t cpe_last, uint8_t type, uint16_t channel = 1025) {
    return rf::umt(mac_of(host_), kRxOlt, channel, rf::dhcpv4_inner(rf::mac6(cpe_last), type));
  }
  // The next queued packet within a bounded real time.
  std::optional<Packet> next(std::chrono::milliseconds limit = 3s) {
    // Whether a frame came is judged in real time by polling the size, because a wait inside pop()
    // would run on the test clock. An empty result is a normal outcome, which the tests of refused
    // frames rely on.
    std::optional<Packet> p;
    common::eventually([&] { return queue_.size() > 0; }, limit);
    if (queue_.size() > 0) p = queue_.pop(std::chrono::seconds(0));
    return p;
  }

  testkit::NetnsFixture net_;
  std::string ns_;
  testkit::VethPair veth_;
  std::string host_;
  common::ManualClock clock_;
  // Holds a reference to clock_, so it is declared after it. rx_ follows both and is destroyed
  // before them, which joins the receive thread while the queue and clock still exist.
  ReceiveQueue queue_{clock_};
  std::unique_ptr<UmtRxThread> rx_;
  std::unique_ptr<testkit::emu::TestWire> wire_;
};

TEST_F(RxThread, QueuesEncapFramesToTheControllerAndDumpsWhatDoesNotParse) {
  common::logging::LogCapture log("Zendrik");
  start();
  ASSERT_TRUE(rx_->umt_sock()->filtered());
  EXPECT_EQ(rx_->umt_sock()->mac(), host_);
  EXPECT_EQ(rx_->auth_sock(), nullptr);
  const auto before = clock_.now();
  send(dhcp(1, 1));
  auto p = next();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->protocol_type(), "DHCPv4");
  ASSERT_NE(p->get_layer<Umt>(), nullptr);
  EXPECT_EQ(p->get_layer<Umt>()->channel_id, 1025);
  EXPECT_GE(p->timestamp(), before);

  // Another destination, or another subtype, never reaches the thread.
  rf::Bytes other = dhcp(2, 1);
  // Flipping one bit of byte 0 changes only the destination address, so the "ether dst" part of
  // the filter no longer matches.
  other[0] ^= 0x01;
  send(other);
  rf::Bytes subtype = dhcp(3, 1);
  // Byte 14 is the subtype, and the filter lets only 236 through.
  subtype[14] = 237;
  send(subtype);
  // An Encap frame with an ARP frame inside passes the filter, not the parser.
  rf::Bytes arp = rf::umt(mac_of(host_), kRxOlt, 1025, rf::ethernet(rf::kBroadcast, rf::mac6(4), {}, 0x0806));
  arp.resize(arp.size() + 28, 0);
  send(arp);
  ASSERT_TRUE(common::eventually([&] { return log.has(Level::Error, "UmtRxThread: Dropping frame: "); }, 3s));
  send(dhcp(5, 1));
  auto q = next();
  ASSERT_TRUE(q);
  // This frame was sent last and the queue keeps the order, so finding it first shows that none of
  // the three frames before it was queued.
  EXPECT_EQ(q->get_layers<Ethernet>()[1]->src_mac, "02:00:00:00:00:05") << "only the good frames were queued";
  EXPECT_EQ(queue_.size(), 0u);
  // The hex text is built here without hex_pairs(), so the exact match below also checks that
  // function.
  std::string hex;
  for (size_t i = 0; i < arp.size(); ++i) hex += fmt::format("{}{:02x}", i ? " " : "", arp[i]);
  EXPECT_EQ(log.count_exact(Level::Error, "UmtRxThread: " + dropped_frame_text(hex)), 1u);
}

TEST_F(RxThread, LimitsFromCntlCfgRefuseAFourthNewCpeUntilOneExpires) {
  common::logging::LogCapture log("Zendrik");
  start();
  // Another controller's document and an empty one change nothing.
  rx_->on_cntl_cfg({{"_id", "02:00:00:00:99:99"}, {"Zendrik", {{"Maximum CPEs Allowed", 1}}}});
  rx_->on_cntl_cfg(nlohmann::ordered_json::object());
  EXPECT_EQ(rx_->max_cpes_allowed(), 0);
  // Called on the test's thread while the receive thread is running; the limits are atomics, so no
  // pause is needed.
  rx_->on_cntl_cfg({{"_id", host_}, {"Zendrik", {{"Maximum CPEs Allowed", 3}, {"Maximum CPE Time", 60}}}});
  EXPECT_EQ(rx_->max_cpes_allowed(), 3);
  EXPECT_EQ(rx_->max_cpe_time(), std::chrono::seconds(60));
  EXPECT_EQ(log.count_exact(Level::Info,
                            "UmtRxThread: Updated throttling params Maximum CPEs Allowed: 3 Maximum CPE Time 60"),
            1u);
  rx_->on_cntl_cfg({{"_id", host_}, {"Zendrik", {{"Maximum CPEs Allowed", 3}, {"Maximum CPE Time", 60}}}});
  EXPECT_EQ(log.count(Level::Info, "Updated throttling params"), 1u) << "unchanged values are not news";

  // All four are DISCOVERs from new CPEs. The first three fill the list, and the loop below ends
  // after 500 ms without another packet.
  for (uint8_t i = 1; i <= 4; ++i) send(dhcp(i, 1));
  std::vector<std::string> got;
  while (auto p = next(500ms)) got.push_back(p->get_layers<Ethernet>()[1]->src_mac);
  ASSERT_TRUE(common::eventually([&] { return log.has(Level::Debug, "Not allowing DHCPv4 for cpe: 02:00:00:00:00:04"); }, 3s));
  EXPECT_EQ(got, (std::vector<std::string>{"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"}));
  // The network direction is never held back.
  send(rf::umt(mac_of(host_), kRxOlt, 0x8000, rf::dhcpv4_inner(rf::mac6(4), 2)));
  // The OFFER is meant for CPE 4, which was just refused as a sender. In the network direction no
  // CPE is taken from the frame, so it passes.
  ASSERT_TRUE(next());

  // One second past the 60 s limit. No timer empties the list: the arrival of the next frame runs
  // housekeeping, which removes the three old CPEs before that frame is judged.
  clock_.advance(61s);
  send(dhcp(4, 1));
  auto p = next();
  ASSERT_TRUE(p) << "the list emptied once the others expired";
  EXPECT_EQ(p->get_layers<Ethernet>()[1]->src_mac, "02:00:00:00:00:04");
}

TEST_F(RxThread, WithEitherLimitZeroNothingIsHeldBack) {
  start(3, 0);
  // Sends DISCOVERs from five CPEs in a row and counts what reaches the queue. Each call starts at
  // a different number, so no CPE is seen twice.
  auto queued_of = [&](uint8_t first) {
    for (uint8_t i = first; i < first + 5; ++i) send(dhcp(i, 1));
    size_t n = 0;
    while (next(500ms)) ++n;
    return n;
  };
  EXPECT_EQ(queued_of(1), 5u) << "T = 0";
  rx_->on_cntl_cfg({{"_id", host_}, {"Zendrik", {{"Maximum CPEs Allowed", 0}, {"Maximum CPE Time", 60}}}});
  EXPECT_EQ(queued_of(10), 5u) << "N = 0";
  rx_->on_cntl_cfg({{"_id", host_}, {"Zendrik", {{"Maximum CPEs Allowed", 3}, {"Maximum CPE Time", 60}}}});
  // Frames that came while a limit was 0 were not put on the list, so the ten earlier CPEs take no
  // places and three of these five are admitted.
  EXPECT_EQ(queued_of(20), 3u) << "both set";
}

TEST_F(RxThread, AVanishedInterfaceIsLoggedOnceAndTheSocketRebindsWhenItReturns) {
  common::logging::LogCapture log("Zendrik");
  start();
  send(dhcp(1, 1));
  ASSERT_TRUE(next());
  net_.delete_veth(veth_);
  // The old sending end went away with the pair; a new one is opened once the pair exists again.
  wire_.reset();
  ASSERT_TRUE(common::eventually([&] { return log.has(Level::Info, "has been removed"); }, 5s));
  // Many passes later (the test clock makes each 1-s sleep short), still one line.
  const uint64_t at = rx_->passes();
  ASSERT_TRUE(common::eventually([&] { return rx_->passes() >= at + 20; }, 5s));
  // The line is written only when the state differs from the pass before, so 20 further passes add
  // nothing.
  EXPECT_EQ(log.count_exact(Level::Info, fmt::format("UmtRxThread: Interface {} has been removed", veth_.b)), 1u);

  net_.recreate_veth(veth_);
  ASSERT_TRUE(common::eventually(
      [&] { return log.has(Level::Info, fmt::format("UmtRxThread: Socket has been re-bound to Interface {}", veth_.b)); },
      5s));
  wire_ = std::make_unique<testkit::emu::TestWire>(veth_.a);
  send(dhcp(2, 1));
  auto p = next();
  ASSERT_TRUE(p) << "frames flow again after the rebind";
  // A link taken down (the re-creation may have shown one Down already).
  const size_t downs = log.count(Level::Info, "is down!!!");
  // Takes the link down without deleting it, so the state is Down and not Removed. The count taken
  // just before is the base for exactly one new line.
  net_.set_up(veth_, false, false);
  ASSERT_TRUE(common::eventually([&] { return log.count(Level::Info, "is down!!!") > downs; }, 5s));
  const uint64_t then = rx_->passes();
  ASSERT_TRUE(common::eventually([&] { return rx_->passes() >= then + 20; }, 5s));
  EXPECT_EQ(log.count(Level::Info, "is down!!!"), downs + 1);
}

TEST_F(RxThread, AFilterThatCannotBeAttachedLeavesTheSocketOpenToEveryEncapFrame) {
  common::logging::LogCapture log("Zendrik");
  UmtRxOptions o;
  o.interface = veth_.b;
  o.interface_namespace = ns_;
  // umt_filter_text() returns an empty text for this value. The socket then logs the error and
  // stays bound without a filter, and start() does not throw.
  o.controller_id = "02:00:00:00:00:zz";  // no MAC: no filter text can be made from it
  rx_ = std::make_unique<UmtRxThread>(nullptr, nullptr, o, queue_, clock_);
  rx_->start();
  wire_ = std::make_unique<testkit::emu::TestWire>(veth_.a);
  EXPECT_FALSE(rx_->umt_sock()->filtered());
  EXPECT_TRUE(log.has(Level::Error, "UmtRxThread: Exception attaching filter to socket Error: "));
  rf::Bytes other = dhcp(2, 1);
  // The same change keeps a frame away from the thread when the filter is attached.
  other[0] ^= 0x01;  // another destination
  send(other);
  auto p = next();
  ASSERT_TRUE(p) << "unfiltered, the parser decides";
  EXPECT_EQ(p->get_layers<Ethernet>()[1]->src_mac, "02:00:00:00:00:02");
}

TEST_F(RxThread, AnInterfaceThatCannotBeBoundEndsTheStart) {
  UmtRxOptions o;
  o.interface = "nosuchif0";
  o.interface_namespace = ns_;
  o.controller_id = host_;
  // Construction opens nothing, so the bad name shows only in start(). No thread exists after the
  // throw, yet the destructor still calls stop().
  UmtRxThread rx(nullptr, nullptr, o, queue_, clock_);
  common::logging::LogCapture log("Zendrik");
  EXPECT_THROW(rx.start(), SockError);
  EXPECT_TRUE(log.has(Level::Error, "UmtRxThread: Could not bind address: nosuchif0 error "));

  // The authenticator's end missing (a veth prefix too long for its names).
  o.interface = veth_.b;
  o.auth = true;
  // The name has 17 characters and Linux allows 15, so no interface can carry it. The UMT socket
  // opens first and succeeds; the authenticator socket is the one that throws.
  o.auth_interface = "orvikvirtlong0umt";
  // The options are copied at construction, so the changed values need a new object.
  UmtRxThread with_auth(nullptr, nullptr, o, queue_, clock_);
  EXPECT_THROW(with_auth.start(), SockError);
  EXPECT_TRUE(log.has(Level::Error, "UmtRxThread: Could not bind address: orvikvirtlong0umt error "));
}

}  // namespace
}  // namespace zendrik
