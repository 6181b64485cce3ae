// The whole subscriber path against FreeRADIUS: scripted EAP-MD5
// supplicants send RelayData on the authenticator's veth; the client
// session manager, the proxies, the server session (its socket made in the
// server's namespace) and FreeRADIUS there do the rest. Time is the test
// clock; FreeRADIUS answers in real milliseconds. One server serves the suite.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/net/mac_address.h"
#include "kesta/client/client_session_manager.h"
#include "kesta/radius/radius_session_manager.h"
#include "testing/netns.h"
#include "testing/peers/freeradius.h"
#include "testing/peers/peer_suite.h"
#include "testing/support/kesta/client_fakes.h"
#include "testing/support/kesta/client_frames.h"
#include "testing/support/kesta/relay_end.h"
#include "testing/support/kesta/server_session_fakes.h"
#include "testing/support/kesta/udp_drop_relay.h"

namespace kesta {
namespace {

using namespace std::chrono_literals;
using common::logging::Level;
using json = nlohmann::ordered_json;
namespace tk = testkit::kesta;

// Sends scripted EAP-MD5 logins through the authenticator to a real FreeRADIUS and checks both
// ends of the exchange. A frame from RelayEnd crosses the veth to the client manager, leaves as a
// RADIUS request through the session that serve() installs, and the answer returns by the same
// route to answer_frames(), which plays the supplicant. The namespaces and the FreeRADIUS process
// are shared by the suite, while managers, configuration and clock are new for each test. serve()
// must run before the first login unless a test wants no server. The secret below is given to both
// FreeRADIUS and the configuration, and they must agree.
constexpr const char* kSecret = "session-peer-secret";
const std::string kControllerId = "02:aa:bb:cc:dd:ee";

// The server process is declared last so that it is destroyed first, before the fixture that made
// the namespaces it runs in.
struct SessionWorld {
  testkit::NetnsFixture fx;
  std::string ns_srv, ns_cli;
  testkit::VethPair eapol;
  std::unique_ptr<testkit::peers::FreeRadiusServer> radius;
};

class KestaSessionRadiusPeer : public testkit::peers::SharedPeerSuite<KestaSessionRadiusPeer, SessionWorld> {
 public:
  static constexpr const char* kProgram = "freeradius";
  static void build(SessionWorld& w) {
    w.ns_srv = w.fx.add_namespace();
    w.ns_cli = w.fx.add_namespace();
    // End b goes into the client namespace for the supplicants. End a is the interface the client
    // manager listens on.
    w.eapol = w.fx.add_veth("", w.ns_cli);
    testkit::peers::FreeRadiusOptions o;
    o.netns = w.ns_srv;
    // The session's socket is opened inside the server's namespace, so its requests arrive from
    // loopback, and that is the client address FreeRADIUS has to accept.
    o.clients = {{"kesta", "127.0.0.1", kSecret}};
    o.users = {{"alice", "alice-pw"}};
    w.radius = std::make_unique<testkit::peers::FreeRadiusServer>(o);
  }
  static bool ready(const SessionWorld& w) { return w.radius != nullptr; }

 protected:
  void SetUp() override {
    SharedPeerSuite::SetUp();
    // The base set-up can skip or fail without throwing. Going on would use a shared world that
    // may not have been built.
    if (HasFatalFailure() || IsSkipped()) return;
    RadiusSessionManagerOptions ro;
    ro.device_id = kControllerId;
    ro.loop = &loop_.loop();
    // Server sessions and client sessions are given the same loop as the managers, so the whole
    // path runs on the test thread and advances only when a test drives it.
    ro.server_loop = [this] { return &loop_.loop(); };
    ro.config = config_;
    radius_ = RadiusServerSessionManager::create(ro);

    ClientManagerOptions co;
    co.log_prefix = "Authenticator " + kControllerId + ": Client Manager";
    co.controller_id = kControllerId;
    co.interface = world_->eapol.a;
    co.manager_loop = &loop_.loop();
    co.client_loop = [this] { return &loop_.loop(); };
    // A plain pointer: the RADIUS manager has to outlive the client manager. TearDown shuts the
    // clients down first, and the member order destroys them first as well.
    co.radius = radius_.get();
    co.exiting = [] { return false; };
    clients_ = ClientSessionManager::create(co);
    clients_->startup();
    auto* iface = static_cast<EapolInterface*>(clients_->client_interface());
    // A start frame sent before the listener's socket is open would be lost, so set-up waits for
    // it.
    ASSERT_TRUE(loop_.run_until([&] { return iface->eapol_listener().socket_open(); }, 1s, 1ms));
    relay_ = std::make_unique<tk::RelayEnd>(world_->eapol.b, world_->ns_cli);
    port_id_ = common::net::interface_mac(world_->eapol.a)->text();
  }
  void TearDown() override {
    if (clients_) clients_->shutdown();
    if (radius_) radius_->close();
    loop_.settle();
  }

  // The server the configuration monitor would have chosen.
  std::shared_ptr<RadiusServerSession> serve(uint16_t port, const std::string& status = "UP") {
    // The order below follows a configuration change: list the server, make it active, create its
    // session, then point the proxies at it. The session is looked up last, once it should exist.
    const json entry = tk::server_entry("127.0.0.1", port, world_->ns_srv, status);
    {
      std::lock_guard lk(config_->lock());
      config_->server_ref_list().push_back(entry);
    }
    const ServerKey key{"127.0.0.1", port};
    config_->set_active_server_address(key);
    radius_->create_new_session(entry);
    radius_->update_radius_client_proxies(key);
    auto s = radius_->get_session(key);
    // ASSERT macros cannot be used in a function that returns a value, so a failure is only
    // recorded here and callers check the returned pointer themselves.
    EXPECT_TRUE(s && loop_.run_until([&] { return s->connected(); }, 2s, 1ms));
    return s;
  }

  // One scripted supplicant per MAC, answering what the authenticator sends it.
  struct Supplicant {
    tk::Mac mac;
    std::string password = "alice-pw";
    bool success = false;
    bool failure = false;
    int identity_requests = 0;
  };
  static tk::Mac mac_of(size_t n, uint8_t group) {
    // The group octet keeps the tests' addresses apart, which matters because they share one
    // FreeRADIUS detail file. The number fills two octets: 299 in group 2 gives 02:00:00:02:01:2b.
    return {0x02, 0x00, 0x00, group, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  }
  static tk::Bytes md5_answer(const tk::Mac& cpe, uint8_t id, const tk::Bytes& challenge, const std::string& pw) {
    // EAP-MD5 hashes the identifier, the password and the challenge in exactly this order. Any
    // other order gives a digest the server rejects.
    tk::Bytes in{id};
    in.insert(in.end(), pw.begin(), pw.end());
    in.insert(in.end(), challenge.begin(), challenge.end());
    unsigned char h[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), h, &n, EVP_md5(), nullptr);
    // The response value starts with its length, 16, followed by the digest. The EAP header
    // carries code 2 (Response) and type 4 (MD5-Challenge).
    tk::Bytes data{16};
    data.insert(data.end(), h, h + 16);
    return tk::relay_frame(cpe, tk::eapol(0, tk::eap(2, id, 4, data)));
  }
  // Reads every frame waiting at the relay end and answers it; identity
  // answers are kept in `held` instead, when given (sent later in one burst).
  void answer_frames(std::map<tk::Mac, Supplicant>& subs, std::map<tk::Mac, tk::Bytes>* held = nullptr) {
    while (auto f = relay_->poll()) {
      // 14 bytes of Ethernet header, 4 of EAPOL and 4 of EAP make 22. The EAP code is thus at
      // offset 18, the identifier at 19 and the type, when present, at 22.
      if (f->size() < 22) continue;
      tk::Mac dst;
      std::copy(f->begin(), f->begin() + 6, dst.begin());
      auto it = subs.find(dst);
      // Frames to a destination that is not a scripted supplicant, such as a group address, are
      // dropped.
      if (it == subs.end()) continue;
      Supplicant& s = it->second;
      const uint8_t code = (*f)[18], id = (*f)[19];
      if (code == 3) s.success = true;
      if (code == 4) s.failure = true;
      // Success (3) and Failure (4) carry no type byte and need no reply. Only a Request (1) long
      // enough to have a type goes further.
      if (code != 1 || f->size() < 23) continue;
      if ((*f)[22] == 1) {
        ++s.identity_requests;
        auto frame = tk::identity_response(s.mac, id, "alice");
        if (held) {
          (*held)[s.mac] = std::move(frame);  // the latest request's
        } else {
          relay_->send(frame);
        }
      } else if ((*f)[22] == 4 && f->size() >= 40) {
        // The byte at 23 is the challenge length and the 16 challenge bytes are at 24 to 39, which
        // is why the frame must hold at least 40.
        relay_->send(md5_answer(s.mac, id, tk::Bytes(f->begin() + 24, f->begin() + 40), s.password));
      }
    }
  }
  bool pump(std::map<tk::Mac, Supplicant>& subs, const std::function<bool()>& until, common::Clock::duration limit,
            common::Clock::duration step = 1ms) {
    return loop_.run_until(
        [&] {
          // Frames are answered before the condition is tested, so the condition sees the flags
          // set in this same step.
          answer_frames(subs);
          return until();
        },
        limit, step);
  }
  static size_t count(const std::map<tk::Mac, Supplicant>& subs, bool Supplicant::*flag) {
    size_t n = 0;
    for (const auto& [m, s] : subs) n += s.*flag ? 1 : 0;
    return n;
  }
  std::vector<testkit::peers::DetailRecord> detail_of(const std::string& calling) const {
    std::vector<testkit::peers::DetailRecord> out;
    // The detail file gathers requests from the whole suite, so records are picked by the
    // supplicant's address. The break adds a record once even if the attribute repeats.
    for (auto& r : world_->radius->detail())
      for (const auto& [k, v] : r)
        if (k == "Calling-Station-Id" && v == calling) {
          out.push_back(r);
          break;
        }
    return out;
  }

  tk::CapturedAuthLog log_;
  common::ManualClock clock_;
  common::ScopedDefaultClock use_{clock_};
  tk::DrivenLoop loop_{clock_};
  std::shared_ptr<RadiusServerConfig> config_ =
      std::make_shared<RadiusServerConfig>(json::array(), SharedSecret(kSecret));
  std::shared_ptr<RadiusServerSessionManager> radius_;
  std::shared_ptr<ClientSessionManager> clients_;
  std::unique_ptr<tk::RelayEnd> relay_;
  std::string port_id_;
};

TEST_F(KestaSessionRadiusPeer, Md5ExchangeThroughTheServerSessionSucceedsWithTheAttributesInOrder) {
  auto session = serve(1812);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->source_address(), "127.0.0.1");
  std::map<tk::Mac, Supplicant> subs;
  const tk::Mac cpe = mac_of(1, 1);
  subs[cpe] = Supplicant{cpe};
  relay_->send(tk::start_frame(cpe));
  // Stopping on failure as well as success lets a rejected login fail at once instead of using up
  // the limit.
  ASSERT_TRUE(pump(subs, [&] { return subs[cpe].success || subs[cpe].failure; }, 5s))
      << world_->radius->process().output();
  EXPECT_TRUE(subs[cpe].success);

  const std::vector<std::string> order = {"User-Name",  "Calling-Station-Id", "Called-Station-Id", "NAS-Port-Type",
                                          "NAS-Identifier", "NAS-IP-Address", "NAS-Port-Id", "NAS-Port",
                                          "EAP-Message", "State", "Message-Authenticator"};
  std::vector<testkit::peers::DetailRecord> records;
  // FreeRADIUS writes its detail file in its own process and in real time, so this polls without
  // relying on the test clock.
  ASSERT_TRUE(testkit::peers::wait_until([&] { return (records = detail_of(tk::mac_text(cpe))).size() >= 2; }, 3s))
      << common::logging::slurp(world_->radius->detail_file());
  ASSERT_EQ(records.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> names;
    std::map<std::string, std::string> values;
    // Attributes outside the expected list are ignored, while a repeated listed one still enters
    // names and breaks the comparison.
    for (const auto& [k, v] : records[i])
      if (std::find(order.begin(), order.end(), k) != order.end()) {
        names.push_back(k);
        values.emplace(k, v);
      }
    std::vector<std::string> expected = order;
    // State is given out with the server's challenge and echoed back, so the first request, sent
    // before any challenge, cannot carry it.
    if (i == 0) expected.erase(std::find(expected.begin(), expected.end(), "State"));
    EXPECT_EQ(names, expected);
    EXPECT_EQ(values["User-Name"], "alice");
    std::string dashed = port_id_;
    std::replace(dashed.begin(), dashed.end(), ':', '-');
    EXPECT_EQ(values["Called-Station-Id"], dashed);
    EXPECT_EQ(values["NAS-Port-Type"], "Ethernet");
    EXPECT_EQ(values["NAS-Identifier"], "nas-1");
    EXPECT_EQ(values["NAS-IP-Address"], "127.0.0.1");
    EXPECT_EQ(values["NAS-Port-Id"], "port-7");
    unsigned o[6] = {};
    // Worked example: a port address ending in 01:02:03 gives 65536 + 512 + 3 = 66051 as the
    // NAS-Port.
    ASSERT_EQ(std::sscanf(port_id_.c_str(), "%x:%x:%x:%x:%x:%x", &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]), 6);
    EXPECT_EQ(values["NAS-Port"], std::to_string((o[3] << 16) | (o[4] << 8) | o[5]));  // the last three octets
  }
}

TEST_F(KestaSessionRadiusPeer, LostChallengeIsResentWithTheSameIdentifierAndAuthenticator) {
  tk::UdpDropRelay relay(world_->ns_srv, 1812, [](const std::vector<uint8_t>& a, size_t index) {
    return index == 0 && a.size() > 0 && a[0] == 11;  // the first Access-Challenge
  });
  // The session is pointed at the relay's port instead of 1812, so all its traffic passes through
  // the relay.
  ASSERT_TRUE(serve(relay.port()));
  std::map<tk::Mac, Supplicant> subs;
  const tk::Mac cpe = mac_of(2, 1);
  subs[cpe] = Supplicant{cpe};
  relay_->send(tk::start_frame(cpe));
  ASSERT_TRUE(pump(subs, [&] { return subs[cpe].success || subs[cpe].failure; }, 12s, 5ms))
      << world_->radius->process().output();
  EXPECT_TRUE(subs[cpe].success);
  const auto requests = relay.requests();
  // At least three requests are needed: the identity answer, its resend after the dropped
  // challenge, and the MD5 answer.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[1].bytes, requests[0].bytes);  // identifier, authenticator and all
  // Byte 1 is the identifier. The MD5 answer is a new request, so it must not take the one used
  // before.
  EXPECT_NE(requests[2].bytes[1], requests[0].bytes[1]);
  ASSERT_FALSE(relay.answers().empty());
  EXPECT_TRUE(relay.answers()[0].dropped);
}

TEST_F(KestaSessionRadiusPeer, ThreeHundredSubscribersInFlightNeverReuseAnUnansweredIdentifier) {
  tk::UdpDropRelay relay(world_->ns_srv, 1812);
  auto session = serve(relay.port());
  ASSERT_TRUE(session);
  std::map<tk::Mac, Supplicant> subs;
  constexpr size_t kSubscribers = 300;
  // Identity answers are collected here first, so that all 300 can be released in one burst once
  // the relay is holding.
  std::map<tk::Mac, tk::Bytes> identities;
  for (size_t i = 0; i < kSubscribers; ++i) {
    const tk::Mac m = mac_of(i, 2);
    subs[m] = Supplicant{m};
    relay_->send(tk::start_frame(m));
    if (i % 10 == 9) {  // no more than the sockets' buffers hold
      loop_.settle();
      answer_frames(subs, &identities);
    }
  }
  ASSERT_TRUE(loop_.run_until(
      [&] {
        answer_frames(subs, &identities);
        return identities.size() == kSubscribers;
      },
      3s, 1ms))
      << identities.size();
  // The server's answers wait in the relay: once 256 requests are out, the
  // rest wait in the session for an identifier.
  relay.hold(true);
  size_t sent = 0;
  for (const auto& [m, f] : identities) {
    relay_->send(f);
    if (++sent % 10 == 0) {
      loop_.settle();
      // Keeps the relay end drained while the burst goes out, so waiting frames do not fill its
      // buffer.
      answer_frames(subs);
    }
  }
  ASSERT_TRUE(loop_.run_until([&] { return relay.requests().size() >= 256; }, 1s, 1ms)) << relay.requests().size();
  // Reaching 256 does not prove that the session stops there. The extra 100 ms give a 257th
  // request time to appear if one were sent.
  loop_.run_for(100ms, 1ms);
  EXPECT_EQ(relay.requests().size(), 256u);
  // The identifier is one byte, so 256 requests can be outstanding and the other 44 of the 300
  // must wait.
  EXPECT_EQ(session->radius_lifecycle()->held_count(), 256u);
  relay.hold(false);
  // The result is not checked here: the success count on the next statement decides, and it also
  // catches subscribers that failed.
  pump(subs, [&] { return count(subs, &Supplicant::success) + count(subs, &Supplicant::failure) == kSubscribers; },
       30s, 2ms);
  EXPECT_EQ(count(subs, &Supplicant::success), kSubscribers) << world_->radius->process().output();

  // Held: sent and not yet answered. A request may only take an identifier
  // that is not held, unless it is the same datagram again.
  std::map<uint8_t, std::vector<uint8_t>> held_ids;
  size_t reused = 0, requests = 0;
  for (const auto& [request, bytes] : relay.sequence()) {
    // Anything shorter than the 20-byte RADIUS header is not counted as a packet.
    if (bytes.size() < 20) continue;
    const uint8_t id = bytes[1];
    if (request) {
      ++requests;
      auto it = held_ids.find(id);
      // Equal bytes under a held identifier are a resend, which is allowed. Different bytes mean
      // the identifier was given to another request too early.
      if (it != held_ids.end() && it->second != bytes) ++reused;
      held_ids[id] = bytes;
    } else {
      held_ids.erase(id);
    }
  }
  EXPECT_EQ(reused, 0u);
  // Each login takes two requests, so 300 subscribers give at least 600, and resends can only add
  // to that.
  EXPECT_GE(requests, 2 * kSubscribers);
}

TEST_F(KestaSessionRadiusPeer, WithoutAServerNothingIsSentAndTheMachineShutsDownAfterItsLastWait) {
  std::map<tk::Mac, Supplicant> subs;
  const tk::Mac cpe = mac_of(3, 1);
  subs[cpe] = Supplicant{cpe};
  relay_->send(tk::start_frame(cpe));
  ASSERT_TRUE(pump(subs, [&] { return subs[cpe].identity_requests > 0 && clients_->session_count() == 1; }, 2s));
  // The session has to disappear by itself once its waits run out. The long limit is test time,
  // taken in coarse 50 ms steps.
  ASSERT_TRUE(pump(subs, [&] { return clients_->session_count() == 0; }, 120s, 50ms));
  EXPECT_GE(log_.count(Level::Debug, "No active RADIUS server, discarding packet"), 1u);
  EXPECT_FALSE(subs[cpe].success);
  EXPECT_TRUE(detail_of(tk::mac_text(cpe)).empty());

  // A server remembered as down starts DOWN, its endpoint made all the same.
  log_.capture.clear();
  auto s = serve(1812, "DOWN");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state(), ServerState::DOWN);
  const auto all = log_.capture.lines();
  // Positions are stored plus one, so 0 means the line was not found, and the final check covers
  // both presence and order.
  size_t starting = 0, down = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].message.find("Server 127.0.0.1:1812: STARTING: State Machine: Starting") != std::string::npos)
      starting = i + 1;
    if (all[i].level == static_cast<int>(Level::Notice) &&
        all[i].message.find("Server 127.0.0.1:1812: DOWN: State Machine: entering DOWN - Initial startup") !=
            std::string::npos)
      down = i + 1;
  }
  EXPECT_TRUE(starting && down && starting < down);
}

}  // namespace
}  // namespace kesta
