#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/emulator/emulator.h"
#include "testing/netns.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/wuro/lib/net_testing.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/oam_send.h"
#include "wuro/lib/sniffers.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using namespace std::chrono_literals;
namespace emu = testkit::emu;

// Library on one end of a veth pair, the emulator on the other, each in its
// own namespace. The parameter forces the software filters.
class SnifferNet : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    veth_ = net_testing::join_namespaces(fx_, lib_ns_, emu_ns_);
    SnifferSocket::refuseFiltersForTesting(GetParam());
    mgmt_ = std::make_shared<MgmtInterface>(veth_.a);
    ASSERT_FALSE(mgmt_->getMacAddress().empty());
    emu_ = std::make_unique<emu::Emulator>(emu::Options{emu_ns_, veth_.b});
    for (const char* m : {kOlt1, kOlt2, kOlt3, kOnuA, kOnuB}) emu_->add_device(m);
    emu_->start();
    lib_mac_ = emu::parse_mac(mgmt_->getMacAddress());
  }
  void TearDown() override {
    emu_.reset();
    SnifferSocket::refuseFiltersForTesting(false);
    setNetworkNamespace("");
  }

  // Frames are laid out by hand so the library's encoders prove nothing here.
  // False while the emulator's link is down or being re-created.
  bool try_send(const char* dev, std::initializer_list<uint8_t> from14, const emu::Mac* dst = nullptr) {
    emu::Bytes payload(from14.begin() + 0, from14.end());
    payload.resize(std::max<size_t>(payload.size(), 46), 0);
    return emu_->find_device(emu::parse_mac(dev))->send(dst ? *dst : lib_mac_, 0xA8C8, payload);
  }
  void send_from(const char* dev, std::initializer_list<uint8_t> from14, const emu::Mac* dst = nullptr) {
    ASSERT_TRUE(try_send(dev, from14, dst));
  }

  static constexpr const char* kOlt1 = "02:00:00:00:01:01";
  static constexpr const char* kOlt2 = "02:00:00:00:01:02";
  static constexpr const char* kOlt3 = "02:00:00:00:01:03";
  static constexpr const char* kOnuA = "02:00:00:00:0a:01";
  static constexpr const char* kOnuB = "02:00:00:00:0a:02";

  testkit::NetnsFixture fx_;
  std::string lib_ns_, emu_ns_;
  testkit::VethPair veth_;
  std::shared_ptr<MgmtInterface> mgmt_;
  std::unique_ptr<emu::Emulator> emu_;
  emu::Mac lib_mac_{};
};

TEST_P(SnifferNet, MixedFramesLandOnlyInTheirOwnStores) {
  GlobalSniffers gs(mgmt_);
  auto paxu = gs.get_paxu_sniffer();
  paxu->addCallback(kOlt1, [](const Bytes&) { return false; });
  paxu->addCallback(kOlt2, [](const Bytes&) { return false; });
  auto dpoe = gs.get_dpoe_oam_sniffer();
  ASSERT_TRUE(gs.subscribe_dpoe_events(kOnuA));
  auto omci = gs.get_omci_sniffer();
  gs.listen_for_info_frames(kOlt1);
  auto umt = gs.get_discovery_sniffer();
  EXPECT_EQ(paxu->software_filtering(), GetParam());

  const emu::Mac other = emu::parse_mac("02:00:00:00:0f:0f");
  const emu::Mac bcast = emu::parse_mac("ff:ff:ff:ff:ff:ff");
  send_from(kOlt1, {3, 0, 0x50, 254, 0x2A, 0xEA, 0x15, 0x03, 0x11});  // PAXU
  send_from(kOlt1, {3, 0, 0x50, 254, 0x2A, 0xEA, 0x15, 213});         // data stream: excluded
  send_from(kOlt2, {3, 0, 0x50, 254, 0x2A, 0xEA, 0x15, 0x03, 0x22});
  send_from(kOlt3, {3, 0, 0x50, 254, 0x2A, 0xEA, 0x15, 0x03, 0x33});  // never registered
  send_from(kOlt1, {3, 0, 0x50, 254, 0x2A, 0xEA, 0x15, 0x03, 0x44}, &other);  // not for us
  send_from(kOnuA, {3, 0, 0x50, 254, 0x00, 0x10, 0x00, 0x01, 0xA1});  // DPoE
  send_from(kOnuB, {3, 0, 0x50, 254, 0x00, 0x10, 0x00, 0x01, 0xB1});
  send_from(kOnuA, {3, 0, 0x50, 254, 0x00, 0x10, 0x00, 8});           // key exchange: excluded
  send_from(kOnuA, {3, 0, 0x50, 1, 0x00, 0x01});                      // DPoE event
  send_from(kOlt1, {12, 'A', 'B', 'C', 'D', 1, 2, 3, 4, 0, 5, 0x49});  // OMCI response, tid 5
  send_from(kOlt1, {12, 'A', 'B', 'C', 'D', 1, 2, 3, 4, 0, 6, 52});    // download response: excluded
  send_from(kOlt1, {3, 0, 0x50, 0, 0x01, 0xAA});                       // Information, first
  send_from(kOlt1, {3, 0, 0x50, 0, 0x01, 0xBB});                       // Information, second
  send_from(kOlt2, {3, 0, 0x50, 0, 0x01, 0xCC});                       // not listened for
  send_from(kOlt1, {253, 1, 0x55}, &bcast);                            // Solicit
  send_from(kOlt2, {253, 2, 0x66});                                    // Hello

  auto p1 = paxu->get_frame_from_addr(3s, true, kOlt1);
  ASSERT_TRUE(p1);
  EXPECT_EQ((*p1)[22], 0x11);
  auto p2 = paxu->get_frame_from_addr(3s, true, kOlt2);
  ASSERT_TRUE(p2);
  EXPECT_EQ((*p2)[22], 0x22);
  auto a = dpoe->get_frame_from_addr(3s, true, kOnuA);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[22], 0xA1);
  auto b = dpoe->get_frame_from_addr(3s, true, kOnuB);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[22], 0xB1);
  auto o = omci->get_frame_from_addr(3s, true, "ABCD01020304", kOlt1, 5);
  ASSERT_TRUE(o);
  auto hello = [&] {
    for (int i = 0; i < 300; ++i) {
      if (auto h = umt->get_hello_frame(kOlt2)) return h;
      std::this_thread::sleep_for(10ms);
    }
    return std::optional<Bytes>{};
  }();
  ASSERT_TRUE(hello) << "the last frame sent has been filed";
  EXPECT_EQ((*hello)[16], 0x66);

  // Everything sent has been filed by now; what remains must be nothing.
  EXPECT_FALSE(paxu->get_frame_from_addr(200ms, false, kOlt1)) << "data-stream frames pass only when allowed";
  EXPECT_FALSE(paxu->queue(kOlt3)) << "unregistered OLTs get no queue";
  EXPECT_FALSE(dpoe->get_frame_from_addr(200ms, false, kOnuA)) << "key exchange frames are not DPoE answers";
  EXPECT_EQ(gs.get_dpoe_events(kOnuA).size(), 1u);
  EXPECT_FALSE(omci->get_frame_from_addr(200ms, false, "ABCD01020304", kOlt1)) << "download responses are excluded";
  auto info = gs.get_info_sniffer()->get_frame_from_addr(1s, true, kOlt1);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)[19], 0xBB) << "only the latest Information PDU is kept";
  EXPECT_FALSE(gs.get_info_sniffer()->chk_for_frames(kOlt2));
  auto sol = umt->get_solicit_frame();
  ASSERT_TRUE(sol);
  EXPECT_EQ((*sol)[16], 0x55);
  EXPECT_FALSE(umt->get_hello_frame(kOlt1)) << "no Hello from that source";
  EXPECT_FALSE(umt->get_hello_frame());
}

TEST_P(SnifferNet, SenderPadsAndALinkDownIsQuietUntilItReturns) {
  if (GetParam()) GTEST_SKIP() << "sending does not depend on the receive filters";
  auto sock = std::make_shared<TransmitSocket>(veth_.a, "Global");
  OAM_Send upper({.da = "020000000A01", .interface = veth_.a, .socket = sock, .ensure_min = true, .name = ""});
  OAM_Send colon({.da = kOnuA, .interface = veth_.a, .socket = sock, .ensure_min = false, .name = ""});
  const Bytes body(20, 0x7e);
  const Bytes padded = upper.build_frame_bytes(body);
  ASSERT_EQ(padded.size(), 64u);
  // Without ensure_min a frame is padded to the Ethernet minimum of 60.
  EXPECT_EQ(Bytes(padded.begin(), padded.begin() + 60), colon.build_frame_bytes(body))
      << "twelve upper-case digits name the same destination";
  ASSERT_EQ(upper.send_frame(body).size(), 64u);
  int at = emu_->wait_for([](const emu::Frame& f) { return f.ethertype() == 0xA8C8; });
  ASSERT_GE(at, 0);
  auto got = emu_->received()[at];
  EXPECT_EQ(got.bytes.size(), 64u);
  EXPECT_EQ(got.dst(), emu::parse_mac(kOnuA));
  EXPECT_EQ(got.bytes[14], 3);
  EXPECT_TRUE(std::all_of(got.bytes.begin() + 35, got.bytes.end(), [](uint8_t b) { return b == 0; }));
  emu_->clear_received();
  ASSERT_EQ(colon.send_frame(Bytes(3, 0x7e)).size(), 60u);
  at = emu_->wait_for([](const emu::Frame& f) { return f.ethertype() == 0xA8C8; });
  ASSERT_GE(at, 0);
  EXPECT_EQ(emu_->received()[at].bytes.size(), 60u) << "as the far end of the veth pair sees it";

  LogCapture cap("WURO");
  fx_.set_up(veth_, true, false);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(upper.send_frame(body).empty());
  EXPECT_EQ(cap.count(Level::Error, ""), 0u) << "no error line per frame while the link is down";
  fx_.set_up(veth_, true, true);
  bool resumed = false;
  for (int i = 0; i < 100 && !resumed; ++i) {
    resumed = !upper.send_frame(body).empty();
    if (!resumed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(resumed);
}

// With several receive threads (a fanout group) every member must come back
// into the group: a member left outside it would file each frame twice.
TEST_P(SnifferNet, ReceiveLoopReportsDownAndRemovalOnceAndRecovers) {
  if (GetParam()) GTEST_SKIP() << "link handling does not depend on the receive filters";
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " receive threads");
    LogCapture cap("WURO");
    GlobalSniffers gs(mgmt_);
    gs.set_paxu_receive_threads(threads);
    auto paxu = gs.get_paxu_sniffer();
    ASSERT_EQ(paxu->receive_threads(), threads);
    for (const char* olt : {kOlt1, kOlt2, kOlt3}) paxu->addCallback(olt, [](const Bytes&) { return false; });
    auto arrives = [&](uint8_t tag) {
      for (int i = 0; i < 100; ++i) {
        if (!try_send(kOlt1, {3, 0, 0x50, 254, 0x2A, 0xEA, 0x15, 0x03, tag})) {
          std::this_thread::sleep_for(20ms);
          continue;
        }
        if (auto f = paxu->get_frame_from_addr(50ms, false, kOlt1); f && (*f)[22] == tag) return true;
      }
      return false;
    };
    // Three OLTs whose frames go to three different members of four.
    auto each_once = [&](uint8_t tag) {
      std::this_thread::sleep_for(1200ms);  // every member past its 1-second down-interface pass
      for (const char* olt : {kOlt1, kOlt2, kOlt3}) paxu->queue(olt)->clear();
      for (const char* olt : {kOlt1, kOlt2, kOlt3}) send_from(olt, {3, 0, 0x50, 254, 0x2A, 0xEA, 0x15, 0x03, tag});
      for (const char* olt : {kOlt1, kOlt2, kOlt3}) {
        auto f = paxu->get_frame_from_addr(2s, false, olt);
        ASSERT_TRUE(f) << olt;
        EXPECT_EQ((*f)[22], tag) << olt;
        EXPECT_FALSE(paxu->get_frame_from_addr(100ms, false, olt)) << olt << ": filed twice";
      }
    };
    auto wait_log = [&](Level l, const char* text) {
      for (int i = 0; i < 500 && !cap.has(l, text); ++i) std::this_thread::sleep_for(10ms);
      return cap.has(l, text);
    };
    ASSERT_TRUE(arrives(1));

    fx_.set_up(veth_, true, false);
    ASSERT_TRUE(wait_log(Level::Info, "PAXU Global Sniffer - Interface is down!!!"));
    std::this_thread::sleep_for(1500ms);  // a couple of 1-second passes while down
    EXPECT_EQ(cap.count(Level::Info, "Interface is down!!!"), 1u);
    fx_.set_up(veth_, true, true);
    ASSERT_TRUE(wait_log(Level::Debug, "PAXU Global Sniffer socket has been re-bound"));
    EXPECT_TRUE(arrives(2));
    each_once(3);

    fx_.delete_veth(veth_);
    ASSERT_TRUE(wait_log(Level::Info, "has been removed"));
    fx_.recreate_veth(veth_);
    EXPECT_TRUE(arrives(4)) << "a re-created interface of the same name is received from again";
    EXPECT_EQ(cap.count(Level::Info, "has been removed"), 1u);
    each_once(5);
    EXPECT_EQ(cap.count(Level::Error, ""), 0u);
  }
}

// The receive thread takes frames in batches from reused buffers: a burst
// longer than one batch must arrive whole, in order and each frame once.
TEST_P(SnifferNet, BurstArrivesWholeInOrderAndOnce) {
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " receive threads");
    GlobalSniffers gs(mgmt_);
    gs.set_paxu_receive_threads(threads);
    auto paxu = gs.get_paxu_sniffer();
    const char* olts[] = {kOlt1, kOlt2, kOlt3};
    for (const char* olt : olts) paxu->addCallback(olt, [](const Bytes&) { return false; });
    ASSERT_TRUE(paxu->wait_ready(2s));
    ASSERT_EQ(paxu->receive_threads(), threads);
    constexpr int kBurst = 45;  // within one OLT's queue, beyond one batch
    for (int i = 0; i < kBurst; ++i)
      for (const char* olt : olts) {
        const auto last = emu::parse_mac(olt)[5];
        send_from(olt, {3, 0, 0x50, 254, 0x2A, 0xEA, 0x15, 0x03, static_cast<uint8_t>(i), last});
      }
    for (const char* olt : olts) {
      const auto last = emu::parse_mac(olt)[5];
      for (int i = 0; i < kBurst; ++i) {
        auto f = paxu->get_frame_from_addr(3s, true, olt);
        ASSERT_TRUE(f) << olt << " frame " << i;
        ASSERT_EQ(f->size(), 60u);
        EXPECT_EQ((*f)[22], i) << olt;
        EXPECT_EQ((*f)[23], last) << "each frame carries its own bytes";
        EXPECT_EQ((*f)[11], last);
      }
      EXPECT_FALSE(paxu->get_frame_from_addr(100ms, false, olt)) << "no frame is filed twice";
    }
  }
}

// Every OLT of an interface sends on one socket; sends run side by side
// while close and reopen wait for them. A descriptor closed under a sender
// would fail its send (or send on whatever reused the number), so the
// closing thread grabs the freed number at once.
TEST_P(SnifferNet, SendersShareTheSocketWhileItIsClosedAndReopened) {
  if (GetParam()) GTEST_SKIP() << "sending does not depend on the receive filters";
  LogCapture cap("WURO");
  auto sock = std::make_shared<TransmitSocket>(veth_.a, "Global");
  Bytes frame(60, 0);
  std::copy(lib_mac_.begin(), lib_mac_.end(), frame.begin());  // to ourselves: nothing answers
  std::copy(lib_mac_.begin(), lib_mac_.end(), frame.begin() + 6);
  frame[12] = 0x88;
  frame[13] = 0xB5;  // local experimental EtherType
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, closed_out{0}, failed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&] {
      while (!stop) {
        TransmitSocket::SendStatus st;
        const size_t n = sock->send(frame, &st);
        if (st == TransmitSocket::SendStatus::Sent && n == frame.size())
          ++sent;
        else if (st == TransmitSocket::SendStatus::NoSocket && n == 0)
          ++closed_out;
        else
          ++failed;
      }
    });
  // Each reopen enters the namespace, which is slow: a few rounds, with
  // every sender busy at each close.
  constexpr int kRounds = 25;
  for (int i = 0; i < kRounds; ++i) {
    sock->close();
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::this_thread::yield();
    ::close(p[0]);
    ::close(p[1]);
    // Reopened by the next send; let some go out before closing again.
    for (int spin = 0; spin < 100000 && !sock->isOpen(); ++spin) std::this_thread::yield();
    const int before = sent.load();
    for (int spin = 0; spin < 100000 && sent.load() < before + 8; ++spin) std::this_thread::yield();
  }
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed.load(), 0) << "a send used a descriptor that was closed or reused";
  EXPECT_EQ(cap.count(Level::Error, "Frame not sent"), 0u);
  EXPECT_GT(sent.load(), kRounds * 8) << "sends go on between closes";
  EXPECT_EQ(sock->send(frame), frame.size()) << "the socket reopens after the last close";
}

INSTANTIATE_TEST_SUITE_P(KernelAndSoftwareFilters, SnifferNet, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "Software" : "Kernel"; });

}  // namespace
}  // namespace wuro
