/*
 * Drives the listener and the interface built on it over a real veth pair. The first two tests
 * replace the default clock with a manual one, so the listener's one-second retries are stepped by
 * hand, while the other two run in real time. Results come from other threads, so the tests poll
 * with eventually() before they check logs, counters or recorded frames. Each listener gets a
 * callback that counts reports of a lost interface.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/clock.h"
#include "kesta/codec/eap.h"
#include "kesta/net/eapol_interface.h"
#include "kesta/net/eapol_listener.h"
#include "kesta/net/eapol_socket.h"
#include "testing/netns.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/kesta/client_fakes.h"
#include "testing/support/kesta/client_frames.h"
#include "testing/support/kesta/relay_end.h"

namespace kesta {
namespace {

using namespace std::chrono_literals;
using common::logging::Level;
namespace tk = testkit::kesta;

// The authenticator's end of the pair lies in the test's own namespace,
// where /sys/class/net shows it; the relay's end in a namespace of its own.
class EapolNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because creating namespaces and veth pairs takes privileges.
    TESTKIT_NEED_ROOT();
    ns_ = fx_.add_namespace();
    veth_ = fx_.add_veth("", ns_);
  }
  tk::CapturedAuthLog log_;
  testkit::NetnsFixture fx_;
  std::string ns_;
  testkit::VethPair veth_;
};

// The interface's view of the sessions: what it handed on, and whether it
// asked for a new session.
class RecordingClients final : public EapolClients {
 public:
  struct Handed {
    std::string key;
    bool create;
    size_t size;
  };
  // Called while the test thread may be reading, hence the mutex; the frame itself is dropped and
  // its size kept.
  bool deliver_to_client(const std::string& key, bool create, std::vector<uint8_t> frame, int64_t) override {
    std::lock_guard lk(m);
    handed.push_back({key, create, frame.size()});
    return true;
  }
  std::vector<Handed> copy() {
    std::lock_guard lk(m);
    return handed;
  }
  std::mutex m;
  std::vector<Handed> handed;
};

// Tries at 0, 1 and 2 s fail and the one at 3 s opens the socket, so exactly three waits are
// logged and the down callback stays silent.
TEST_F(EapolNetTest, ListenerOpensOnTheFourthTryWhenTheEndComesUpAfterThreeSeconds) {
  fx_.set_up(veth_, true, false);
  common::ManualClock clock;
  common::ScopedDefaultClock use(clock);
  std::atomic<int> downs{0};
  common::logging::Stream prints;
  EapolListenerOptions o;
  o.out = prints.f;
  EapolListener listener(veth_.a, [](std::vector<uint8_t>, int64_t) {}, [&] { ++downs; }, o);
  listener.start();
  for (int i = 0; i < 3; ++i) {
    // The listener must already be waiting when the clock moves, or its wait would start after the
    // step and not be ended by it.
    ASSERT_TRUE(clock.await_waiters(1));
    // Brought up before the third step, since the fourth try follows as soon as that step ends the
    // wait.
    if (i == 2) fx_.set_up(veth_, true, true);
    clock.advance(1s);
    const std::string waiting = "Waiting for EAPOL Interface " + veth_.a;
    ASSERT_TRUE(common::eventually([&] { return log_.count(Level::Debug, waiting) == static_cast<size_t>(i + 1); }));
  }
  ASSERT_TRUE(common::eventually([&] { return listener.socket_open(); }));
  EXPECT_EQ(log_.count(Level::Debug, "Waiting for EAPOL Interface " + veth_.a), 3u);
  EXPECT_EQ(downs.load(), 0);
  EXPECT_NE(prints.text().find("Interface " + veth_.a + " down"), std::string::npos);
  listener.stop();
  // "Sniffer Stopped" is the last line run() logs, so joining first makes the check below free of
  // a race.
  listener.join();
  EXPECT_TRUE(log_.has(Level::Info, "Sniffer Stopped"));
}

// The interface stays down throughout. The fifth failed try is followed by a wait as well, so the
// clock has to move five times before the listener gives up.
TEST_F(EapolNetTest, ListenerGivesUpAfterFiveTriesAndAsksForShutdown) {
  fx_.set_up(veth_, true, false);
  common::ManualClock clock;
  common::ScopedDefaultClock use(clock);
  std::atomic<int> downs{0};
  common::logging::Stream prints;
  EapolListenerOptions o;
  o.out = prints.f;
  EapolListener listener(veth_.a, [](std::vector<uint8_t>, int64_t) {}, [&] { ++downs; }, o);
  listener.start();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(1s);
    const std::string waiting = "Waiting for EAPOL Interface " + veth_.a;
    ASSERT_TRUE(common::eventually([&] { return log_.count(Level::Debug, waiting) == static_cast<size_t>(i + 1); }));
  }
  // The warning is logged before the callback runs, so once the count is 1 the log can be checked
  // without waiting.
  ASSERT_TRUE(common::eventually([&] { return downs.load() == 1; }));
  EXPECT_TRUE(log_.has(Level::Warning, "EAPOL Interface " + veth_.a + " down"));
  EXPECT_FALSE(listener.socket_open());
  listener.join();
}

// The error surfaces through receive() as ENETDOWN. run() sets shutdown before it calls back, so
// the loop ends, the count stays at 1 and join() returns without stop().
TEST_F(EapolNetTest, NetworkDownUnderAnOpenSocketAsksForShutdown) {
  std::atomic<int> downs{0};
  EapolListener listener(veth_.a, [](std::vector<uint8_t>, int64_t) {}, [&] { ++downs; });
  listener.start();
  ASSERT_TRUE(common::eventually([&] { return listener.socket_open(); }));
  fx_.set_up(veth_, true, false);
  ASSERT_TRUE(common::eventually([&] { return downs.load() == 1; }));
  EXPECT_TRUE(log_.has(Level::Error, "Interface " + veth_.a + ". Interface is down."));
  listener.join();
}

TEST_F(EapolNetTest, InterfaceReadsOnlyTheOffsetsItNeedsAndSendsUnpaddedEapolFrames) {
  asio::io_context loop(1);
  // Keeps loop.run() from returning while nothing is queued.
  auto work = asio::make_work_guard(loop);
  std::thread runner([&] { loop.run(); });
  RecordingClients clients;
  std::atomic<int> downs{0};
  {
    EapolInterfaceOptions o;
    o.log_prefix = "Authenticator 02:aa:bb:cc:dd:ee: Client Manager";
    EapolInterface iface(clients, loop, veth_.a, "02:aa:bb:cc:dd:ee", [&] { ++downs; }, o);
    asio::post(loop, [&] { iface.run(); });
    ASSERT_TRUE(common::eventually([&] { return iface.eapol_listener().socket_open(); }));
    tk::RelayEnd relay(veth_.b, ns_);

    tk::Bytes cut = tk::start_frame(tk::cpe_mac(3));
    cut.resize(17);  // too short for the RelayData length
    tk::Bytes block = tk::relay_block();
    block[3] = 17;  // a block length of 17, and the frame ends there
    tk::Bytes short_block = tk::relay_frame(tk::cpe_mac(4), {}, tk::Bytes(block.begin(), block.begin() + 17));
    relay.send(cut);
    relay.send(short_block);
    relay.send(tk::identity_response(tk::cpe_mac(5), 1, "bob"));  // not a Start
    relay.send(tk::start_frame(tk::cpe_mac(6)));
    // Four frames are sent and two are handed on. The expected second one is the last sent, so the
    // malformed pair has been dealt with by then.
    ASSERT_TRUE(common::eventually([&] { return clients.copy().size() == 2; }));
    const auto handed = clients.copy();
    EXPECT_EQ(handed[0].key, "02:00:00:00:00:05");
    // Only the Start asks for a new session; the identity response is handed on with create false.
    EXPECT_FALSE(handed[0].create);
    EXPECT_EQ(handed[1].key, "02:00:00:00:00:06");
    EXPECT_TRUE(handed[1].create);
    EXPECT_EQ(log_.count(Level::Info, "Exception occurred: "), 2u);
    EXPECT_TRUE(log_.has(Level::Info, "Rx received from client 02:00:00:00:00:03: 17 bytes"));

    std::atomic<bool> queued{false};
    asio::post(loop, [&] {
      queued = iface.tx_packet({std::make_shared<const EapSuccess>(42), "02:00:00:00:00:06"});
    });
    std::optional<tk::Bytes> frame;
    ASSERT_TRUE(common::eventually([&] { return (frame = relay.poll()).has_value(); }));
    EXPECT_TRUE(queued.load());
    // 22 bytes in all: a 14-byte Ethernet header, 4 bytes of EAPOL header and 4 bytes of EAP
    // Success with identifier 42, without padding to Ethernet's 60-byte minimum.
    const tk::Bytes expected = {0x02, 0x00, 0x00, 0x00, 0x00, 0x06, 0x02, 0xaa, 0xbb, 0xcc, 0xdd,
                                0xee, 0x88, 0x8e, 0x01, 0x00, 0x00, 0x04, 0x03, 42,   0x00, 0x04};
    EXPECT_EQ(*frame, expected);

    iface.close();
    // The second close must do nothing, which the single "Listener Thread Stopped" line below
    // confirms.
    iface.close();
    ASSERT_TRUE(common::eventually([&] { return iface.task_done(); }));
    // -1 means the posted call has not run yet; afterwards it holds 0 or 1, and 0 shows that the
    // packet was refused.
    std::atomic<int> after_close{-1};
    asio::post(loop, [&] { after_close = iface.tx_packet({std::make_shared<const EapSuccess>(1), "02:00:00:00:00:06"}); });
    ASSERT_TRUE(common::eventually([&] { return after_close.load() != -1; }));
    EXPECT_EQ(after_close.load(), 0);
    EXPECT_EQ(log_.count(Level::Info, "Listener Thread Stopped"), 1u);
  }
  // A requested close is not a lost interface, so the callback must not have run.
  EXPECT_EQ(downs.load(), 0);
  work.reset();
  loop.stop();
  runner.join();
}

}  // namespace
}  // namespace kesta
