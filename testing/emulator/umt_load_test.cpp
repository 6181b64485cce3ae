/*
 * Checks the load generators against a tunnel whose far end is the test itself. Frame builders and
 * the MD5 response are first held against known bytes. The swarm tests then start clients, which
 * send upstream through the tunnel; the send tap queues what leaves for the host, and pump() takes
 * it off, decodes it and sends an answer back with to_olt(). One test bypasses the host and lets
 * the tunnel bridge between swarm and server. In each swarm test the port owners must be built
 * before start(), because the first clients send from within that call.
 */
#include "testing/emulator/umt_load.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace testkit::emu {
namespace {

using namespace std::chrono_literals;
using umt::c_tag;

const Mac kOlt = parse_mac("aa:bb:cc:00:00:01");
const Mac kHost = parse_mac("02:00:00:00:00:aa");

TEST(EapMd5, ResponseIsMd5OfIdentifierSecretAndChallenge) {
  Bytes challenge;
  for (uint8_t i = 0; i < 16; ++i) challenge.push_back(i);
  // Python: hashlib.md5(bytes([1]) + b"secret" + bytes(range(16))).hexdigest()
  EXPECT_EQ(to_hex(eap_md5_response(1, "secret", challenge)), "74 0e 86 46 3b da 3a 4d 70 17 d6 e0 fb a0 69 9d");
}

TEST(Dhcp4Frames, BuildAndReadBack) {
  const Mac cpe = parse_mac("02:10:00:00:00:07");
  // Fields in order are op 2 (reply), type 5 (ACK), xid, client MAC, given address and one whole
  // option: code 54, length 4, 10.77.0.1. The offsets checked below assume an untagged frame with
  // a 20-byte IPv4 header: it starts at 14, its checksum is at 14 + 10 = 24, and UDP starts at 14
  // + 20 = 34.
  const Bytes f = dhcp4_frame(cpe, kHost, 0x0A4D0001, 0x0A4D0107, {2, 5, 0x11223344, cpe, 0x0A4D0107, {54, 4, 10, 77, 0, 1}});
  EXPECT_EQ(to_hex(Bytes(f.begin() + 12, f.begin() + 14)), "08 00");
  EXPECT_EQ(to_hex(Bytes(f.begin() + 24, f.begin() + 26)), "64 36") << "IPv4 header checksum";
  EXPECT_EQ(to_hex(Bytes(f.begin() + 34, f.begin() + 38)), "00 43 00 44") << "67 to 68";
  EXPECT_EQ(umt::classify_network(f), umt::Protocol::Dhcp4);
  auto m = parse_dhcp4(umt::push_tags(f, {c_tag(300)}));
  ASSERT_TRUE(m) << "read through a tag";
  EXPECT_EQ(m->type, 5);
  EXPECT_EQ(m->xid, 0x11223344u);
  EXPECT_EQ(m->chaddr, cpe);
  EXPECT_EQ(m->yiaddr, 0x0A4D0107u);
  EXPECT_EQ(to_hex(dhcp4_option(*m, 54)), "0a 4d 00 01");
  EXPECT_TRUE(dhcp4_option(*m, 82).empty());
  // Ethernet, IPv4 and UDP take 14 + 20 + 8 = 42 bytes and the fixed BOOTP part 236 more, so 200
  // bytes end inside BOOTP, before the cookie at 278.
  Bytes cut(f.begin(), f.begin() + 200);
  EXPECT_FALSE(parse_dhcp4(cut));
}

// An OLT's tunnel whose host side is this test: what the tunnel sends to the
// host is queued by the send tap, and pump() answers it as a relay (or an
// authenticator) would, on the test's thread, through the emulator's receive.
class LoadTest : public ::testing::Test {
 protected:
  LoadTest() : emu_(Options{"", "unused0"}) {
    emu_.set_send_tap([this](const Bytes& f) {
      {
        // The tap may run on a thread other than the test's, so the queue is touched only under
        // m_; the lock is dropped before the notify so that the woken pump() can take it at once.
        std::lock_guard g(m_);
        q_.push_back(f);
      }
      cv_.notify_all();
      return true;
    });
    tunnel_ = &UmtTunnel::attach(emu_.add_device(mac_text(kOlt)), {kHost, true, 0});
  }
  // Stopped here, while the queue, its mutex and the condition variable still exist: they are
  // declared after emu_, so they are destroyed before it, and the send tap uses them.
  ~LoadTest() override { emu_.stop(); }

  // Handles host-bound frames until done() or nothing comes for a second.
  template <class Answer, class Done>
  void pump(Answer answer, Done done) {
    // done() is asked before each wait, so frames may be left in the queue once it holds. A silent
    // second ends the loop without a failure of its own; the callers' later assertions catch a
    // swarm that stalled.
    while (!done()) {
      Bytes f;
      {
        std::unique_lock lk(m_);
        if (!cv_.wait_for(lk, 1s, [&] { return !q_.empty(); })) return;
        f = std::move(q_.front());
        q_.pop_front();
      }
      // m_ is free again by now. The answer goes into the tunnel and may make a client send its
      // next frame, whose tap needs m_; holding it here could deadlock.
      auto d = umt::decode(f);
      ASSERT_TRUE(d);
      answer(d->header.channel, d->inner);
    }
  }
  void to_olt(uint16_t channel, const Bytes& inner) {
    emu_.receive(umt::encap(kOlt, kHost, {236, 6, 1, channel, 0xFFFF}, inner));
  }

  Emulator emu_;
  UmtTunnel* tunnel_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Bytes> q_;
};

// Each client's frame goes up on its port's channel, is moved by the test to the NNI channel, and
// the server's reply comes back on the NNI channel to be sent down the remembered one.
TEST_F(LoadTest, DhcpSwarmRunsEveryDoraAgainstTheInstantServer) {
  DhcpSwarm swarm(*tunnel_, {.ports = 4, .clients = 1000, .window = 64});
  InstantDhcpServer server(*tunnel_, {.nni_tags = {c_tag(300)}});
  // What a relay keeps: each subscriber's channel and PON tags.
  std::map<Mac, std::pair<uint16_t, std::vector<umt::VlanTag>>> fdb;
  size_t wrong_channel = 0;
  swarm.start();
  pump(
      [&](uint16_t channel, const Bytes& inner) {
        const Frame in{inner, {}};
        if (!(channel & 0x8000)) {
          auto m = parse_dhcp4(inner);
          ASSERT_TRUE(m);
          for (size_t k = 0; k < 1000; ++k)
            if (swarm.client_mac(k) == m->chaddr && swarm.client_channel(k) != channel) ++wrong_channel;
          fdb[in.src()] = {channel, umt::tags_of(inner)};
          // The relay swaps tags: the port's C-tag comes off and the NNI's c300 goes on. Without
          // c300 the tunnel would reject the frame as a tag mismatch.
          to_olt(0x8000, umt::push_tags(umt::pop_tags(inner, 1), {c_tag(300)}));
        } else {
          EXPECT_EQ(umt::tags_of(inner), std::vector{c_tag(300)});
          // The reply's destination MAC is the client's, so it finds the channel and tags stored
          // on the way up; at() throws if a reply goes to a client never seen.
          const auto& [down, tags] = fdb.at(in.dst());
          to_olt(down, umt::push_tags(umt::pop_tags(inner, 1), tags));
        }
      },
      [&] { return swarm.figures().done + swarm.figures().failed == 1000; });
  ASSERT_TRUE(swarm.wait_done(5s));
  const SwarmFigures fig = swarm.figures();
  EXPECT_EQ(fig.done, 1000u);
  EXPECT_EQ(fig.failed, 0u);
  EXPECT_GT(fig.per_second(), 0);
  EXPECT_EQ(wrong_channel, 0u);
  EXPECT_EQ(server.discovers(), 1000u);
  EXPECT_EQ(server.requests(), 1000u);
  const auto addrs = swarm.addresses();
  EXPECT_EQ(std::set<std::string>(addrs.begin(), addrs.end()).size(), 1000u) << "one address each";
  EXPECT_EQ(addrs[0].rfind("10.77.", 0), 0u) << addrs[0];
  EXPECT_EQ(fdb.size(), 1000u);
}

TEST_F(LoadTest, SessionTimesRunFromEachClientsFirstFrameToItsAckAndLeaveOutFailures) {
  // One at a time: client 1's ACK is held back, client 2 gets a NAK.
  DhcpSwarm swarm(*tunnel_, {.ports = 2, .clients = 4, .window = 1});
  constexpr auto kHold = 200ms;
  const Mac server = parse_mac("02:20:00:00:00:01");
  swarm.start();
  pump(
      [&](uint16_t channel, const Bytes& inner) {
        auto m = parse_dhcp4(inner);
        ASSERT_TRUE(m);
        size_t k = 0;
        while (swarm.client_mac(k) != m->chaddr) ++k;
        uint8_t type = 2;  // OFFER
        // A DISCOVER (1) gets the OFFER; a REQUEST (3) gets an ACK (5), except for client 2, which
        // gets a NAK (6) and so counts as failed.
        if (m->type == 3) {
          type = k == 2 ? 6 : 5;
          // With a window of 1 no other client is running, so the sleep lengthens client 1's
          // session alone.
          if (k == 1) std::this_thread::sleep_for(kHold);
        }
        const Bytes reply = dhcp4_frame(m->chaddr, server, 0x0A4D0001, 0x0A4D0100 + static_cast<uint32_t>(k),
                                        {2, type, m->xid, m->chaddr, 0x0A4D0100 + static_cast<uint32_t>(k), {}});
        // Clients go round the two ports in turn, so client 3 is on port 3 % 2 = 1 and needs that
        // port's tags to get through.
        to_olt(channel, umt::push_tags(reply, swarm.port_tags(k % 2)));
      },
      [&] { return swarm.figures().done + swarm.figures().failed == 4; });
  ASSERT_TRUE(swarm.wait_done(5s));
  const SwarmFigures fig = swarm.figures();
  EXPECT_EQ(fig.done, 3u);
  EXPECT_EQ(fig.failed, 1u);
  const auto times = swarm.session_times();
  // Client 2 is left out, so the indexes close up: times[1] is client 1 and times[2] is client 3.
  ASSERT_EQ(times.size(), 3u) << "clients 0, 1 and 3";
  EXPECT_GE(times[1], kHold);
  EXPECT_LT(times[0], kHold);
  EXPECT_LT(times[2], kHold) << "client 3 began when client 2 ended, not at the start";
  for (const auto t : times) EXPECT_LE(t, fig.elapsed);
}

// Without a relay: DHCPv4 passes onto the NNI and the server's answers come
// back over the data path, so the host sees nothing.
TEST_F(LoadTest, DhcpSwarmReachesAServerStraightWhenNeitherSideRedirects) {
  auto& direct = UmtTunnel::attach(emu_.add_device("aa:bb:cc:00:00:02"), {kHost, true, 0, false});
  DhcpSwarm swarm(direct, {.ports = 4, .clients = 300, .window = 16, .dhcp4 = Redirect::Pass});
  InstantDhcpServer server(direct, {});
  swarm.start();
  ASSERT_TRUE(swarm.wait_done(5s)) << swarm.figures().done;
  EXPECT_EQ(swarm.figures().done, 300u);
  EXPECT_EQ(server.requests(), 300u);
  EXPECT_EQ(swarm.session_times().size(), 300u);
  EXPECT_EQ(direct.counters().up + direct.counters().from_nni, 0u);
  // Two frames per client are bridged, DISCOVER and REQUEST: 300 * 2 = 600.
  EXPECT_EQ(direct.counters().bridged_up, 600u);
  std::lock_guard g(m_);
  EXPECT_TRUE(q_.empty()) << "nothing went to the host";
}

TEST_F(LoadTest, EapSwarmAuthenticatesWithMd5AndSeesAFailure) {
  EapSwarm swarm(*tunnel_, {.ports = 2, .first_channel = 2000, .clients = 500, .window = 50});
  // The authenticator's side: user7's password differs, so its answer is wrong.
  std::map<Mac, std::pair<std::string, Bytes>> pending;  // identity, challenge
  auto eap_down = [&](uint16_t channel, const std::vector<umt::VlanTag>& tags, const Mac& to, const Bytes& eap) {
    Bytes f(to.begin(), to.end());
    f.insert(f.end(), kOlt.begin(), kOlt.end());
    // EAPOL version 2, packet type 0 (an EAP packet) and the EAP length in two bytes, high byte
    // first.
    f.insert(f.end(), {0x88, 0x8E, 2, 0, static_cast<uint8_t>(eap.size() >> 8), static_cast<uint8_t>(eap.size())});
    f.insert(f.end(), eap.begin(), eap.end());
    to_olt(channel, umt::push_tags(f, tags));
  };
  swarm.start();
  pump(
      [&](uint16_t channel, const Bytes& inner) {
        const auto tags = umt::tags_of(inner);
        const Bytes f = umt::pop_tags(inner, 1);
        const Mac cpe = Frame{f, {}}.src();
        ASSERT_EQ((Frame{f, {}}.ethertype()), 0x888E);
        // Once the tag is off, EAPOL starts at 14 with its type at 15; EAP starts at 18 with code,
        // identifier, a two-byte length at 20 and its type at 22.
        if (f[15] == 1) {  // EAPOL-Start
          eap_down(channel, tags, cpe, {1, 1, 0, 5, 1});
          return;
        }
        const uint8_t type = f[22];
        if (type == 1) {
          // The end comes from the EAP length, not the frame's size, so padding stays out of the
          // name. For "user7" the length is 5 + 5 = 10 and the name spans bytes 23 to 27.
          const std::string who(f.begin() + 23, f.begin() + 14 + 4 + (f[20] << 8 | f[21]));
          Bytes challenge(16);
          for (size_t i = 0; i < 16; ++i) challenge[i] = static_cast<uint8_t>(cpe[5] + i);
          pending[cpe] = {who, challenge};
          // Length 22 is 4 bytes of EAP header, the type, the value size and 16 challenge bytes.
          // Identifier 2 goes into the MD5, so the check below must use the same one.
          Bytes req{1, 2, 0, 22, 4, 16};
          req.insert(req.end(), challenge.begin(), challenge.end());
          eap_down(channel, tags, cpe, req);
        } else if (type == 4) {
          const auto& [who, challenge] = pending.at(cpe);
          const Bytes want = eap_md5_response(2, who == "user7" ? "other" : "secret", challenge);
          const bool ok = f[23] == 16 && Bytes(f.begin() + 24, f.begin() + 40) == want;
          eap_down(channel, tags, cpe, {static_cast<uint8_t>(ok ? 3 : 4), 2, 0, 4});
        }
      },
      [&] { return swarm.figures().done + swarm.figures().failed == 500; });
  ASSERT_TRUE(swarm.wait_done(5s));
  EXPECT_EQ(swarm.figures().done, 499u);
  EXPECT_EQ(swarm.figures().failed, 1u);
  EXPECT_EQ(pending.size(), 500u) << "every supplicant gave its identity";
  EXPECT_EQ(pending.at(swarm.client_mac(7)).first, "user7");
}

}  // namespace
}  // namespace testkit::emu
