/*
 * Exercises the RADIUS request side without a server: requests are built by a RadiusLifecycle,
 * read back from their bytes, and answered with datagrams the tests sign themselves. Rig holds the
 * loop, the manual clock, the lifecycle and its proxies; LifecycleTest wraps one Rig, while the
 * table-driven tests make a new one for each row. Much of the checking concerns the 256
 * identifiers: who holds one, what frees it and when a request has to wait. The rest covers
 * heartbeats, closing, the order of Access-Request attributes and the reading of port ids.
 */
#include "kesta/radius/radius_lifecycle.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "common/clock.h"
#include "kesta/codec/eap.h"
#include "kesta/codec/frame_layers.h"
#include "testing/support/kesta/client_fakes.h"
#include "testing/support/kesta/radius_side_fakes.h"

namespace {

using namespace kesta;
namespace tk = testkit::kesta;

// The code byte of an Access-Accept; the lifecycle reports it as RadiusType::ACCESS_ACCEPT.
constexpr uint8_t kAccept = 2;

// Builds the relay settings of a request. With the defaults only the user name override is set, so
// no NAS attributes are asked for.
std::shared_ptr<const RelayData> relay(std::string uname, bool def_nas_id = false, std::string nas_id = "",
                                       std::string nas_port_id = "") {
  RelayDataFields f;
  f.uname_override = std::move(uname);
  f.def_nas_id = def_nas_id;
  f.nas_id = std::move(nas_id);
  f.nas_port_id = std::move(nas_port_id);
  return std::make_shared<const RelayData>(f);
}

// The identity may be empty; one attribute case depends on that to see the MAC used as the user
// name.
EapPtr eap_response(uint8_t id, std::string identity = "alice") {
  return std::make_shared<const EapIdentity>(EapCode::RESPONSE, id, std::move(identity));
}

// A request side on the test thread's loop and clock, with its proxies.
struct Rig {
  // Every line this rig's objects log, while it lives.
  tk::CapturedAuthLog log_;
  // Proxies are kept in creation order, so proxies_[i] is the i-th one made. The vectors hold the
  // strong references: resetting a slot is how a test makes a proxy vanish.
  std::shared_ptr<RadiusClientSession> add_proxy(const std::string& mac) {
    auto s = tk::idle_session(loop_, mac);
    sessions_.push_back(s);
    auto p = std::make_shared<RadiusClientSession>(std::weak_ptr<RadiusProxySource>{}, nullptr, s, loop_, false);
    proxies_.push_back(p);
    return p;
  }
  // The flag false makes this a new request, never a retransmission, so each call asks for an
  // identifier and gives up the one the proxy held before.
  Outbound send_new(const std::shared_ptr<RadiusClientSession>& p, uint8_t eap_id = 1) {
    return life_.process_outbound(RadiusTransmission{RadiusMessage{eap_response(eap_id), "alice", nullptr,
                                                                   relay("DEFAULT")},
                                                     false},
                                  p);
  }
  // The server's Accept to a request, signed with the request's authenticator.
  tk::WireBytes accept_for(const Outbound& o) {
    // The identifier and authenticator are read from the datagram itself, because an answer is
    // validated against the authenticator of the request it belongs to.
    const tk::ReadBack r = tk::read_back(o.datagram);
    return tk::sign_answer(kAccept, r.identifier, r.authenticator, {}, tk::kFakeSecret);
  }

  // life_ is initialised from loop_ and clock_, so both have to be declared before it. Time moves
  // only when a test advances the clock.
  common::ManualClock clock_;
  asio::io_context loop_;
  RadiusLifecycle life_{loop_, RadiusLifecycleOptions{"Server", std::string(kDefaultServerId), false,
                                                      SharedSecret(std::string(tk::kFakeSecret)), false},
                        clock_};
  std::vector<std::shared_ptr<ClientSession>> sessions_;
  std::vector<std::shared_ptr<RadiusClientSession>> proxies_;
};

class LifecycleTest : public ::testing::Test, public Rig {};

TEST_F(LifecycleTest, SequenceStartsAtZeroWrapsAndSkipsHeldIdentifiers) {
  auto a = add_proxy("0a:00:00:00:00:01");
  EXPECT_EQ(send_new(a).identifier, 0);
  // a's next requests walk the sequence; each frees the one before.
  for (int i = 1; i < 256; ++i) ASSERT_EQ(send_new(a).identifier, i);
  EXPECT_EQ(send_new(a).identifier, 0) << "255 is followed by 0";
  auto b = add_proxy("0a:00:00:00:00:02");
  // 0 is a's, so b skips it.
  EXPECT_EQ(send_new(b).identifier, 1);
  // A restart puts the sequence back to 0 but keeps what is held. next_identifier reports 0
  // although a holds it; the skipping happens when a request is made, so the third proxy passes 0
  // (a) and 1 (b) and gets 2.
  life_.start();
  EXPECT_EQ(life_.next_identifier(), 0);
  EXPECT_EQ(send_new(add_proxy("0a:00:00:00:00:03")).identifier, 2) << "0 and 1 are still held after a restart";
}

TEST(RadiusLifecycle, AllHeldMakesTheNextRequestWaitUntilOneIsFreed) {
  // One row for each way an identifier can come free. Every row must end with 37 usable again; the
  // rows differ in whether the handler is called.
  struct Case {
    const char* name;
    std::function<void(Rig&, std::vector<Outbound>&)> free_one;  // frees identifier 37
    // Whether the freed handler tells the waiters; a closed or vanished
    // proxy's identifier is taken back at the next allocation instead.
    bool tells_waiters;
  };
  const std::vector<Case> cases = {
      {"valid answer",
       [](Rig& t, std::vector<Outbound>& out) {
         // out[37] carries identifier 37, because a new rig counts from 0 and each request comes
         // from a different proxy.
         const auto a = t.accept_for(out[37]);
         ASSERT_TRUE(t.life_.receive_answer(wuro::ByteView(a.data(), a.size()), 0).has_value());
       },
       true},
      {"proxy closed", [](Rig& t, std::vector<Outbound>&) { t.proxies_[37]->close(); }, false},
      {"proxy released", [](Rig& t, std::vector<Outbound>&) { t.life_.release_proxy(t.proxies_[37]); }, true},
      {"proxy gone",
       [](Rig& t, std::vector<Outbound>&) {
         // This drops the rig's reference, then poll runs whatever is ready on the loop without
         // blocking, so that work left by the destruction is done before the checks.
         t.proxies_[37].reset();
         t.loop_.poll();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row starts the sequence at 0 with nothing held, which is what makes index
    // and identifier agree.
    Rig t;
    std::vector<Outbound> out;
    int freed = 0;
    t.life_.set_identifier_freed_handler([&] { ++freed; });
    // 300 proxies ask for 256 identifiers, so requests 0 to 255 are ready and the last 44 have to
    // wait.
    for (size_t i = 0; i < 300; ++i) out.push_back(t.send_new(t.add_proxy(tk::nth_mac(i))));
    std::set<int> ids;
    for (size_t i = 0; i < 256; ++i) {
      ASSERT_EQ(out[i].status, OutboundStatus::ready);
      ids.insert(out[i].identifier);
    }
    // 256 distinct values of one byte mean that the whole space was handed out with no repeats.
    EXPECT_EQ(ids.size(), 256u);
    for (size_t i = 256; i < 300; ++i) EXPECT_EQ(out[i].status, OutboundStatus::wait) << i;
    EXPECT_EQ(t.life_.held_count(), 256u);

    c.free_one(t, out);
    EXPECT_EQ(freed, c.tells_waiters ? 1 : 0);
    // The count drops in every row, also in those where the handler stays silent, so a waiter that
    // hears nothing still succeeds when it asks again.
    EXPECT_EQ(t.life_.held_count(), 255u);
    // Proxy 256 was the first told to wait. With 255 identifiers held, the search can only end at
    // 37.
    const Outbound again = t.send_new(t.proxies_[256]);
    ASSERT_EQ(again.status, OutboundStatus::ready);
    EXPECT_EQ(again.identifier, 37);
    // A reused identifier must come with a new authenticator, or a late answer to the old request
    // would validate for the new one.
    EXPECT_NE(tk::read_back(again.datagram).authenticator, tk::read_back(out[37].datagram).authenticator);
    // Only one identifier was freed and proxy 256 has taken it, so the next waiter is still
    // refused.
    EXPECT_EQ(t.send_new(t.proxies_[257]).status, OutboundStatus::wait);
  }
}

TEST_F(LifecycleTest, NextRequestOfAProxyFreesItsEarlierIdentifier) {
  std::vector<Outbound> out;
  for (size_t i = 0; i < 256; ++i) out.push_back(send_new(add_proxy(tk::nth_mac(i))));
  int freed = 0;
  life_.set_identifier_freed_handler([&] { ++freed; });
  // All are held, yet a proxy's next request goes: it gives up its own.
  const Outbound next = send_new(proxies_[10], 2);
  // The proxy's own identifier is given up before the search. The other 255 are held, so the
  // search comes back to 10.
  ASSERT_EQ(next.status, OutboundStatus::ready);
  EXPECT_EQ(next.identifier, 10);
  EXPECT_EQ(freed, 0) << "no identifier came free for a waiter";
  EXPECT_NE(tk::read_back(next.datagram).authenticator, tk::read_back(out[10].datagram).authenticator);
  // The earlier request's answer no longer validates.
  const auto late = accept_for(out[10]);
  // The late answer names identifier 10, which is held again, but it was signed over the old
  // authenticator and fails against the new one.
  EXPECT_FALSE(life_.receive_answer(wuro::ByteView(late.data(), late.size()), 0).has_value());
}

// Many subscribers in flight at random: no identifier is given out while
// an earlier request on it is still unanswered.
TEST_F(LifecycleTest, NoIdentifierIsReusedWhileHeldUnderRandomTraffic) {
  // A fixed seed makes each run draw the same sequence, so a failing step number can be
  // reproduced.
  std::mt19937 rng(5);
  for (size_t i = 0; i < 300; ++i) add_proxy(tk::nth_mac(i));
  // The two maps are the test's own model of what should be held; the lifecycle is compared with
  // it as the traffic goes on.
  std::map<int, size_t> held;             // identifier -> proxy index
  std::map<size_t, Outbound> outstanding;  // proxy index -> its request
  size_t waits = 0;
  for (int step = 0; step < 20000; ++step) {
    const size_t p = rng() % proxies_.size();
    // Answers come less often than requests, so the space fills up.
    const bool answer = rng() % 10 == 0;
    // A draw for an answer turns into a request when the proxy has nothing outstanding.
    if (!answer || !outstanding.count(p)) {
      // The model drops the old identifier before the call, because a proxy's new request frees
      // its earlier one. The new request may therefore get the same number back without counting
      // as reuse.
      if (outstanding.count(p)) held.erase(outstanding[p].identifier);
      const Outbound o = send_new(proxies_[p], static_cast<uint8_t>(step));
      if (o.status == OutboundStatus::wait) {
        ++waits;
        // A wait is right only when all 256 are held by others. Had this proxy held one, the model
        // would be down to 255 here, so this also checks that a proxy with a request in flight is
        // not made to wait.
        EXPECT_EQ(held.size(), 256u);
        outstanding.erase(p);
        continue;
      }
      ASSERT_EQ(o.status, OutboundStatus::ready);
      // Checked before the model is updated; afterwards the identifier would always be found.
      ASSERT_FALSE(held.count(o.identifier)) << "identifier " << int(o.identifier) << " reused at step " << step;
      held[o.identifier] = p;
      outstanding[p] = o;
    } else {
      const auto a = accept_for(outstanding[p]);
      auto got = life_.receive_answer(wuro::ByteView(a.data(), a.size()), 0);
      ASSERT_TRUE(got.has_value());
      // The answer has to reach the proxy that sent the request, not just any holder.
      EXPECT_EQ(got->proxy, proxies_[p]);
      held.erase(outstanding[p].identifier);
      outstanding.erase(p);
    }
    ASSERT_EQ(life_.held_count(), held.size());
  }
  // Without a single wait the run would say nothing about a full space. 300 proxies with few
  // answers are meant to overfill 256 identifiers.
  EXPECT_GT(waits, 0u) << "the traffic never filled the identifier space";
}

TEST_F(LifecycleTest, AnswerConsumesItsEntriesSoAReplayIsDropped) {
  auto p = add_proxy("0a:00:00:00:00:01");
  const Outbound o = send_new(p);
  const auto accept = accept_for(o);
  ASSERT_TRUE(life_.request_authenticator(o.identifier).has_value());
  auto first = life_.receive_answer(wuro::ByteView(accept.data(), accept.size()), 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->proxy, p);
  EXPECT_FALSE(first->heartbeat);
  EXPECT_EQ(first->message->code(), RadiusType::ACCESS_ACCEPT);
  // One valid answer clears both lookups for the identifier: the stored authenticator and the
  // client it leads to.
  EXPECT_FALSE(life_.request_authenticator(o.identifier).has_value());
  EXPECT_EQ(life_.packet_id_to_client(o.identifier), nullptr);

  // The signature in these bytes is as good as before. What stops the replay is that no
  // authenticator is stored for the identifier any more.
  auto replay = life_.receive_answer(wuro::ByteView(accept.data(), accept.size()), 0);
  EXPECT_TRUE(replay.is_none());
  EXPECT_TRUE(log_.has(common::logging::Level::Warning,
                      "Cannot validate radius packet. Request authenticator not found for packet_id: " +
                          std::to_string(o.identifier)));
}

TEST_F(LifecycleTest, ForgedAnswerLeavesTheIdentifierHeld) {
  auto p = add_proxy("0a:00:00:00:00:01");
  const Outbound o = send_new(p);
  const tk::ReadBack r = tk::read_back(o.datagram);
  // Identifier and authenticator match the request and only the secret differs, so the packet
  // finds its entry and fails at the signature.
  const auto forged = tk::sign_answer(kAccept, r.identifier, r.authenticator, {}, "wrong secret");
  EXPECT_FALSE(life_.receive_answer(wuro::ByteView(forged.data(), forged.size()), 0).has_value());
  // A failed check must not release the identifier; otherwise the real answer, which follows
  // below, could no longer be matched.
  EXPECT_TRUE(life_.is_held(o.identifier));
  const auto good = accept_for(o);
  EXPECT_TRUE(life_.receive_answer(wuro::ByteView(good.data(), good.size()), 0).has_value());
}

TEST_F(LifecycleTest, HeartbeatHoldsItsIdentifierUntilAnswerOrThreeSeconds) {
  // A heartbeat belongs to no proxy but takes its identifier from the same sequence, here 0.
  const auto hb = life_.process_auth_user_testmessage_outbound("hb-user", "02:00:00:00:00:09", "02:00:00:aa:00:01");
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(hb->first, 0);
  const tk::ReadBack r = tk::read_back(hb->second);
  EXPECT_EQ(r.code, 1);
  // The whole list is compared, so order counts. The EAP entry (79) is copied from the packet
  // because its identifier varies; it is checked separately below. The port number comes from the
  // last octets of the port id, aa:00:01, as 170 * 65536 + 1 = 11141121.
  const std::vector<std::pair<int, std::string>> want = {
      {1, "hb-user"}, {31, "02:00:00:00:00:09"}, {5, std::to_string(0xaa * 65536 + 1)}, {30, "44-44-44-44-44-44:"},
      {61, "15"},     {32, "44-44-44-44-44-44:"}, {79, r.attributes.at(6).second},      {80, "MA"}};
  EXPECT_EQ(r.attributes, want);
  // EAP Request (1), its identifier in 0..200.
  EXPECT_EQ(r.attributes.at(6).second.rfind("EAP 1/", 0), 0u);
  // "EAP 1/" is six characters long, so substr(6) is the identifier alone.
  EXPECT_LE(std::stoi(r.attributes.at(6).second.substr(6)), 200);
  EXPECT_TRUE(life_.is_held(0));
  // The limit is exact: still held at 2999 ms, free at 3000 ms.
  clock_.advance(std::chrono::milliseconds(2999));
  EXPECT_TRUE(life_.is_held(0));
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(life_.is_held(0));

  const auto hb2 = life_.process_auth_user_testmessage_outbound("hb-user", "02:00:00:00:00:09", "02:00:00:aa:00:01");
  ASSERT_TRUE(hb2.has_value());
  // The second heartbeat's identifier is read from the packet rather than assumed, since the
  // sequence has moved on.
  const tk::ReadBack r2 = tk::read_back(hb2->second);
  const auto accept = tk::sign_answer(kAccept, r2.identifier, r2.authenticator, {}, tk::kFakeSecret);
  auto got = life_.receive_answer(wuro::ByteView(accept.data(), accept.size()), 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->heartbeat);
  // With no subscriber behind the heartbeat, the answer has no proxy and is told apart by its
  // flag.
  EXPECT_EQ(got->proxy, nullptr);
  EXPECT_FALSE(life_.is_held(r2.identifier));
}

TEST_F(LifecycleTest, HeartbeatRefusesMissingArgumentsAndAClosedSide) {
  EXPECT_FALSE(life_.process_auth_user_testmessage_outbound(std::nullopt, "02:00:00:00:00:09", "02:00:00:aa:00:01"));
  EXPECT_FALSE(life_.process_auth_user_testmessage_outbound("u", std::nullopt, "02:00:00:aa:00:01"));
  EXPECT_FALSE(life_.process_auth_user_testmessage_outbound("u", "02:00:00:00:00:09", std::nullopt));
  // Refused heartbeats must not leave an identifier held.
  EXPECT_EQ(life_.held_count(), 0u);
  auto p = add_proxy("0a:00:00:00:00:01");
  const Outbound o = send_new(p);
  life_.close();
  // Closing forgets the authenticators of requests still in flight.
  EXPECT_FALSE(life_.request_authenticator(o.identifier).has_value());
  EXPECT_FALSE(life_.process_auth_user_testmessage_outbound("u", "02:00:00:00:00:09", "02:00:00:aa:00:01"));
  // After close the status is refused, not wait: no freed identifier would let this request
  // through.
  EXPECT_EQ(send_new(p).status, OutboundStatus::refused);
}

TEST(RadiusLifecycleAttributes, AccessRequestAttributesInOrderForEachSetting) {
  const std::string mac = "0a:00:00:00:00:01";
  const std::string dashed_mac = "0a-00-00-00-00-01";
  const std::string called = "02-00-00-aa-00-01";  // the port id 02:00:00:aa:00:01
  const std::string port_number = std::to_string(0xaa * 65536 + 1);
  const std::string server_id(kDefaultServerId);
  using Attrs = std::vector<std::pair<int, std::string>>;
  // Each row gives the settings of one request and the attributes it must carry, as pairs of type
  // number and readable value. The vectors are compared whole, so a change of order fails as well.
  struct Case {
    const char* name;
    std::string uname;
    std::string identity;
    bool rfc3580;
    bool def_nas_id;
    std::string nas_id;
    std::string nas_port_id;
    std::optional<std::string> source;
    bool with_state;
    Attrs want;
  };
  // The source address becomes attribute 4 for IPv4 and 95 for IPv6. Attributes 87 and 5 appear
  // only in the last row, the one with a port name. RFC 3580 mode changes the separators in 31 but
  // leaves the MAC in the user name with colons.
  const std::vector<Case> cases = {
      {"default override takes the identity", "DEFAULT", "alice", false, false, "", "", std::nullopt, false,
       {{1, "alice"}, {31, mac}, {30, called}, {61, "15"}, {79, "EAP 2/5"}, {80, "MA"}}},
      {"default override, empty identity: the MAC", "DEFAULT", "", false, false, "", "", std::nullopt, false,
       {{1, mac}, {31, mac}, {30, called}, {61, "15"}, {79, "EAP 2/5"}, {80, "MA"}}},
      {"calling-station-id override, dashes in RFC 3580 mode", "CALLING-STATION-ID", "alice", true, false, "", "",
       std::nullopt, false, {{1, mac}, {31, dashed_mac}, {30, called}, {61, "15"}, {79, "EAP 2/5"}, {80, "MA"}}},
      {"any other override is the user name", "BOB", "alice", false, false, "", "", std::nullopt, false,
       {{1, "BOB"}, {31, mac}, {30, called}, {61, "15"}, {79, "EAP 2/5"}, {80, "MA"}}},
      {"NAS identifier only with the flag", "DEFAULT", "alice", false, false, "olt-7", "", std::nullopt, false,
       {{1, "alice"}, {31, mac}, {30, called}, {61, "15"}, {79, "EAP 2/5"}, {80, "MA"}}},
      {"flag with an empty NAS identifier: the server id", "DEFAULT", "alice", false, true, "", "", std::nullopt,
       false, {{1, "alice"}, {31, mac}, {30, called}, {61, "15"}, {32, server_id}, {79, "EAP 2/5"}, {80, "MA"}}},
      {"IPv6 source", "DEFAULT", "alice", false, false, "", "", "fd00::7", false,
       {{1, "alice"}, {31, mac}, {30, called}, {61, "15"}, {95, "fd00::7"}, {79, "EAP 2/5"}, {80, "MA"}}},
      {"unreadable source is left out", "DEFAULT", "alice", false, false, "", "", "not-an-address", false,
       {{1, "alice"}, {31, mac}, {30, called}, {61, "15"}, {79, "EAP 2/5"}, {80, "MA"}}},
      {"everything", "DEFAULT", "alice", true, true, "olt-7", "pon 1/1/1", "127.0.0.1", true,
       {{1, "alice"},
        {31, dashed_mac},
        {30, called},
        {61, "15"},
        {32, "olt-7"},
        {4, "127.0.0.1"},
        {87, "pon 1/1/1"},
        {5, port_number},
        {79, "EAP 2/5"},
        {24, "c0ffee"},
        {80, "MA"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A rig for each row keeps the mode and source address of one row out of the next.
    Rig t;
    t.life_.set_rfc3580(c.rfc3580);
    t.life_.set_source_address(c.source);
    auto p = t.add_proxy(mac);
    // EAP identifier 5 in a response, whose code is 2, is what reads back as "EAP 2/5".
    RadiusMessage m{eap_response(5, c.identity), c.identity,
                    c.with_state ? std::make_shared<const State>(wuro::Bytes{0xc0, 0xff, 0xee}) : nullptr,
                    relay(c.uname, c.def_nas_id, c.nas_id, c.nas_port_id)};
    const Outbound o = t.life_.process_outbound(RadiusTransmission{m, false}, p);
    ASSERT_EQ(o.status, OutboundStatus::ready);
    const tk::ReadBack r = tk::read_back(o.datagram);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.attributes, c.want);
    // Signed with the server's secret: the digest over the packet with the
    // Message-Authenticator zeroed (it is the last 16 bytes).
    tk::WireBytes zeroed = o.datagram;
    // This relies on attribute 80 closing the packet, as in each row above; an attribute added
    // after it would shift these 16 bytes.
    std::fill(zeroed.end() - 16, zeroed.end(), 0);
    const tk::RadiusAuth digest = tk::hmac_md5_of(tk::kFakeSecret, zeroed);
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), o.datagram.end() - 16));
  }
}

TEST(PortIdNumber, LastThreeOctetsAsOneNumber) {
  EXPECT_EQ(port_id_number("00:00:00:aa:00:01"), 170u * 65536 + 1);
  EXPECT_EQ(port_id_number("02:00:00:ff:ff:ff"), 0xffffffu);
  // Three octets are the least accepted, and longer ids ignore the leading ones. In the next line
  // five octets still use the last three, 00:aa:00, giving 0xaa00.
  EXPECT_EQ(port_id_number("01:02:03"), 0x010203u);
  EXPECT_EQ(port_id_number("00:00:00:aa:00"), 0xaa00u);
  // An octet that is not hexadecimal, an empty octet, too few octets and an empty string all give
  // no number instead of a partial one.
  EXPECT_FALSE(port_id_number("00:00:00:aa:zz:01"));
  EXPECT_FALSE(port_id_number("00:00:00:aa::01"));
  EXPECT_FALSE(port_id_number("aa:01"));
  EXPECT_FALSE(port_id_number(""));
}

}  // namespace
