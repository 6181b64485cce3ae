/*
 * Checks the subscriber side of authentication at frame level, from raw Ethernet bytes to session
 * state and log lines. A test sends frames through the relay end, then pumps the driven loop until
 * a reply, a scripted RADIUS message or a release shows up. SetUp must have the manager started
 * and its socket open before anything is sent. Times come from the manual clock, so the
 * retransmission waits can be held to narrow bounds.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kesta/client/client_session_manager.h"
#include "kesta/runtime/kesta_time.h"
#include "testing/netns.h"
#include "testing/support/kesta/client_fakes.h"
#include "testing/support/kesta/client_frames.h"
#include "testing/support/kesta/radius_answers.h"
#include "testing/support/kesta/relay_end.h"

namespace kesta {
namespace {

using namespace std::chrono_literals;
using common::logging::Level;
using D = common::Clock::duration;
namespace tk = testkit::kesta;

const std::string kControllerId = "02:aa:bb:cc:dd:ee";

// The whole client side on a veth pair: the manager with the real EAPOL
// interface on the authenticator's end (in the test's namespace, where
// /sys/class/net shows it), the test playing the relay on the other end,
// the RADIUS side scripted, time on the test clock.
class ClientNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ns_ = fx_.add_namespace();
    veth_ = fx_.add_veth("", ns_);
    ClientManagerOptions o;
    o.log_prefix = "Authenticator " + kControllerId + ": Client Manager";
    o.controller_id = kControllerId;
    o.interface = veth_.a;
    o.manager_loop = &loop_.loop();
    o.radius = &radius_;
    o.exiting = [] { return false; };
    o.on_interface_down = [this] { ++downs_; };
    manager_ = ClientSessionManager::create(o);
    manager_->startup();
    auto* iface = static_cast<EapolInterface*>(manager_->client_interface());
    // A frame sent before the listener's socket is open would be lost, so the relay end is created
    // only after this wait succeeds.
    ASSERT_TRUE(loop_.run_until([&] { return iface->eapol_listener().socket_open(); }, 1s, 1ms));
    relay_ = std::make_unique<tk::RelayEnd>(veth_.b, ns_);
  }
  void TearDown() override {
    // Sessions finish closing in steps posted to the loop, so the loop is settled before the
    // manager goes. The manager is null when SetUp stopped early.
    if (manager_) manager_->shutdown();
    loop_.settle();
    manager_.reset();
  }
  // Runs until the relay end sees a frame; its arrival time on the test clock.
  std::optional<std::pair<tk::Bytes, D>> next_frame(D limit, D step = 10ms) {
    std::optional<std::pair<tk::Bytes, D>> got;
    // The predicate polls at each step and stops at the first frame, leaving later ones for the
    // next call. The time can therefore be late by up to one step, and the result is nullopt when
    // the limit passes first.
    loop_.run_until(
        [&] {
          if (auto f = relay_->poll()) got.emplace(std::move(*f), loop_.elapsed());
          return got.has_value();
        },
        limit, step);
    return got;
  }
  // 14 bytes of Ethernet header and 4 of EAPOL header put the EAP code at 18 and the identifier at
  // 19; at() throws on a shorter frame.
  static uint8_t eap_code(const tk::Bytes& f) { return f.at(18); }
  static uint8_t eap_id(const tk::Bytes& f) { return f.at(19); }

  tk::CapturedAuthLog log_;
  common::ManualClock clock_;
  common::ScopedDefaultClock use_{clock_};
  tk::DrivenLoop loop_{clock_};
  tk::ScriptedRadius radius_{loop_};
  testkit::NetnsFixture fx_;
  std::string ns_;
  testkit::VethPair veth_;
  std::shared_ptr<ClientSessionManager> manager_;
  std::unique_ptr<tk::RelayEnd> relay_;
  std::atomic<int> downs_{0};
};

TEST_F(ClientNetTest, StartGetsAnIdentityRequestResentOnScheduleUntilTheSessionIsReleased) {
  const tk::Mac cpe = tk::cpe_mac(1);
  relay_->send(tk::start_frame(cpe));
  auto first = next_frame(2s, 1ms);
  ASSERT_TRUE(first);
  const tk::Bytes& f = first->first;
  // Unpadded: Ethernet, EAPOL header, the 5-byte Identity request.
  ASSERT_EQ(f.size(), 23u);
  EXPECT_EQ(tk::Bytes(f.begin(), f.begin() + 6), tk::Bytes(cpe.begin(), cpe.end()));
  EXPECT_EQ(tk::mac_text({f[6], f[7], f[8], f[9], f[10], f[11]}), kControllerId);
  EXPECT_EQ(f[12], 0x88);
  EXPECT_EQ(f[13], 0x8e);
  EXPECT_EQ((tk::Bytes{f[14], f[15], f[16], f[17]}), (tk::Bytes{1, 0, 0, 5}));
  EXPECT_EQ(eap_code(f), 1);
  EXPECT_EQ(f[22], 1);  // type Identity
  const D t0 = first->second;

  std::vector<D> resends;
  D released{};
  loop_.run_until(
      [&] {
        if (auto r = relay_->poll()) {
          EXPECT_EQ(*r, f);  // the same request each time
          resends.push_back(loop_.elapsed() - t0);
        }
        if (manager_->session_count() == 0) released = loop_.elapsed() - t0;
        return released != D{};
      },
      60s, 20ms);
  ASSERT_EQ(resends.size(), 3u);
  // Each wait adds up to 0.2 s at random; each reading up to one step.
  const double nominal[] = {4.9, 14.8, 29.7};
  for (size_t i = 0; i < 3; ++i) {
    const double t = common::Clock::in_seconds(resends[i]);
    EXPECT_GE(t, nominal[i] - 0.021) << "resend " << i;
    EXPECT_LE(t, nominal[i] + 0.2 * static_cast<double>(i + 1) + 0.021) << "resend " << i;
  }
  const double r = common::Clock::in_seconds(released);
  // A fourth wait of 19.9 s runs out with no resend: 29.7 + 19.9 = 49.6, and four jitters make up
  // the 0.8.
  EXPECT_GE(r, 49.6 - 0.021);
  EXPECT_LE(r, 49.6 + 0.8 + 0.021);
  EXPECT_TRUE(log_.has(Level::Info, "Session: 02:00:00:00:00:01: Released"));
  EXPECT_EQ(downs_.load(), 0);
}

TEST_F(ClientNetTest, ShortRelayDataIsDroppedAndTheNextFrameHandled) {
  tk::Bytes block = tk::relay_block();
  block[3] = 17;
  // Only 17 bytes of the block follow the 14-byte Ethernet header, which gives the 31 bytes
  // expected in the log below.
  relay_->send(tk::relay_frame(tk::cpe_mac(3), {}, tk::Bytes(block.begin(), block.begin() + 17)));
  relay_->send(tk::start_frame(tk::cpe_mac(2)));
  auto got = next_frame(2s, 1ms);
  ASSERT_TRUE(got);
  // The reply goes to the second subscriber, which shows that the exception raised by the first
  // frame did not stop reception.
  EXPECT_EQ(tk::Bytes(got->first.begin(), got->first.begin() + 6), tk::Bytes({0x02, 0, 0, 0, 0, 2}));
  EXPECT_TRUE(log_.has(Level::Info, "Exception occurred: "));
  EXPECT_TRUE(log_.has(Level::Info, "Rx received from client 02:00:00:00:00:03: 31 bytes"));
  EXPECT_FALSE(manager_->get_client("02:00:00:00:00:03", false));
}

TEST_F(ClientNetTest, Md5ExchangeEndsWithEapSuccessToTheSubscriber) {
  const tk::Mac cpe = tk::cpe_mac(7);
  const std::string key = tk::mac_text(cpe);
  relay_->send(tk::start_frame(cpe));
  auto req = next_frame(2s, 1ms);
  ASSERT_TRUE(req);
  clock_.advance(100ms);
  relay_->send(tk::identity_response(cpe, eap_id(req->first), "carol"));
  ASSERT_TRUE(loop_.run_until([&] { return !radius_.proxy(key).sent.empty(); }, 2s, 1ms));
  EXPECT_EQ(radius_.proxy(key).sent[0].message.identity, "carol");
  ASSERT_TRUE(radius_.proxy(key).sent[0].message.radius_config);
  EXPECT_EQ(radius_.proxy(key).sent[0].message.radius_config->uname_override(), "DEFAULT");

  radius_.proxy(key).answer(tk::md5_challenge(3, 91));
  auto challenge = next_frame(2s, 1ms);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(eap_code(challenge->first), 1);
  // The server's identifier, 91, must reach the subscriber unchanged; the response and the final
  // Success carry it too.
  EXPECT_EQ(eap_id(challenge->first), 91);
  EXPECT_EQ(challenge->first[22], 4);  // MD5-Challenge

  relay_->send(tk::md5_response(cpe, 91));
  ASSERT_TRUE(loop_.run_until([&] { return radius_.proxy(key).sent.size() == 2; }, 2s, 1ms));
  clock_.advance(100ms);
  radius_.proxy(key).answer(tk::accept(4, 91));
  auto success = next_frame(2s, 1ms);
  ASSERT_TRUE(success);
  // 14 + 4 + 4: an EAP Success has no type byte, and the frame is not padded.
  EXPECT_EQ(success->first.size(), 22u);
  EXPECT_EQ(eap_code(success->first), 3);
  EXPECT_EQ(eap_id(success->first), 91);
  auto s = manager_->get_client(key, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state_machine()->state(), AuthState::AUTH_AUTHORIZED);
  // The default of 0.0 makes a missing entry fail too.
  EXPECT_GT(s->get_statistics(false, true).value("Last Auth Wall Clock", 0.0), 0.0);
}

}  // namespace
}  // namespace kesta
