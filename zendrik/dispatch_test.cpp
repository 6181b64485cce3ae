/*
 * Runs the dispatcher on parsed frames with every outside end replaced. Recorder supplies the
 * handlers, senders, drop counter and limits, and notes each call as a short text in one of three
 * lists, which the tests then compare with what they expect. Frame age comes from a manual clock,
 * so no test waits for real time. Log lines are checked through a capture that is set up before
 * the frames are dispatched.
 */
#include "zendrik/dispatch.h"

#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "testing/support/zendrik/relay_frames.h"

namespace zendrik {
namespace {

namespace rf = testkit::relay;
using common::logging::Level;
using std::chrono::seconds;

const rf::Mac6 kDispHost = rf::mac6(0x01, 0xc0);
const rf::Mac6 kDispOlt{0xaa, 0xbb, 0xcc, 0x00, 0x00, 0x01};
const rf::Mac6 kDispCpe = rf::mac6(0x42);
// The channel passed to rf::umt decides the side: the tests expect a frame with kNni to be treated
// as coming from the network and one with kPon as coming from a subscriber.
constexpr uint16_t kPon = 1025, kNni = 0x8000;

// A frame that does not parse marks the test as failed but still yields an empty Packet, so the
// remaining rows are run.
Packet packet_of(const rf::Bytes& frame) {
  auto p = Packet::parse(ByteView(frame.data(), frame.size()));
  EXPECT_TRUE(p.ok());
  return p.ok() ? p.value() : Packet();
}

// Records which relay took each frame, which drops were counted and what was sent where.
struct Recorder {
  std::vector<std::string> calls;
  std::vector<std::string> drops;
  std::vector<std::string> sent;
  // With n and t left at zero the age check is off, so only a test that sets both can lose a frame
  // to its age.
  int64_t n = 0;
  common::Clock::duration t{};
  // Set to false, the handlers still note the call but return nothing, as a relay does when it
  // drops a frame.
  bool answer = true;

  RelayHandlers::Process handler(const std::string& name) {
    // The lambda holds a pointer to this Recorder, so the Recorder has to outlive the Dispatcher
    // that uses it; the tests declare it first for that reason. The name is copied.
    return [this, name](Packet& p) -> std::optional<Packet> {
      calls.push_back(name);
      if (!answer) return std::nullopt;
      // Handing back the received packet gives run() something it can build; the bytes that go out
      // are not compared.
      return p;
    };
  }
  RelayHandlers all() {
    RelayHandlers r;
    r.eapol_client = handler("eapol client");
    r.eapol_server = handler("eapol server");
    r.pppoe_client = handler("pppoe client");
    r.pppoe_server = handler("pppoe server");
    r.dhcpv4_client = handler("dhcpv4 client");
    r.dhcpv4_server = handler("dhcpv4 server");
    r.dhcpv6_client = handler("dhcpv6 client");
    r.dhcpv6_server = handler("dhcpv6 server");
    return r;
  }
  DispatchIo io() {
    DispatchIo o;
    o.send_umt = [this](std::span<const uint8_t>) {
      sent.push_back("umt");
      return 0;
    };
    o.send_auth = [this](std::span<const uint8_t>) {
      sent.push_back("auth");
      return 0;
    };
    o.count_drop = [this](DropProtocol p, DropSide s) {
      // Indexed by the enum's value, which starts at 1, hence the empty slot 0: DHCPV6 is 2 and
      // gives "DHCPV6". A new protocol needs its name added at the matching place.
      static const char* names[] = {"", "DHCP", "DHCPV6", "EAPOL", "PPPoE"};
      drops.push_back(fmt::format("{} {}", names[static_cast<int>(p)], s == DropSide::Pon ? "PON" : "NNI"));
    };
    // Reads the member at call time, so a test can change the limits after the Dispatcher has been
    // built.
    o.max_cpes_allowed = [this] { return n; };
    o.max_cpe_time = [this] { return t; };
    return o;
  }
};

// One frame and the single call, drop and send it should cause. A row with all three empty is a
// frame that must be ignored without being counted.
struct Row {
  const char* what;
  rf::Bytes frame;
  std::string call;  // "" none
  std::string drop;  // "" none
  std::string sent;  // "" none
};

TEST(Dispatch, EveryRowOfTheTableGoesWhereItBelongs) {
  auto pon = [](const rf::Bytes& inner) { return rf::umt(kDispHost, kDispOlt, kPon, inner); };
  auto nni = [](const rf::Bytes& inner) { return rf::umt(kDispHost, kDispOlt, kNni, inner); };
  // Left without the UMT wrapping, which is how dispatch() tells the authenticator's reply from a
  // client's EAPOL frame.
  const rf::Bytes auth_reply = rf::eapol_inner(kDispCpe, false, 0);
  const std::vector<Row> rows = {
      {"EAPOL from the PON", pon(rf::eapol_inner(kDispCpe)), "eapol client", "", "auth"},
      {"EAPOL from the NNI", nni(rf::eapol_inner(kDispCpe)), "", "EAPOL NNI", ""},
      {"EAPOL from the authenticator", auth_reply, "eapol server", "", "umt"},
      {"PADI PON", pon(rf::pppoe_inner(kDispCpe, 0x09)), "pppoe client", "", "umt"},
      {"PADR NNI", nni(rf::pppoe_inner(kDispCpe, 0x19)), "", "PPPoE NNI", ""},
      {"PADO NNI", nni(rf::pppoe_inner(kDispCpe, 0x07)), "pppoe server", "", "umt"},
      {"PADS PON", pon(rf::pppoe_inner(kDispCpe, 0x65)), "", "PPPoE PON", ""},
      {"PADT PON", pon(rf::pppoe_inner(kDispCpe, 0xA7)), "pppoe client", "", "umt"},
      {"PADT NNI", nni(rf::pppoe_inner(kDispCpe, 0xA7)), "pppoe server", "", "umt"},
      {"PPPoE session code", pon(rf::pppoe_inner(kDispCpe, 0x00)), "", "", ""},
      {"DISCOVER PON", pon(rf::dhcpv4_inner(kDispCpe, 1)), "dhcpv4 client", "", "umt"},
      {"REQUEST NNI", nni(rf::dhcpv4_inner(kDispCpe, 3)), "", "DHCP NNI", ""},
      {"RELEASE PON", pon(rf::dhcpv4_inner(kDispCpe, 7)), "dhcpv4 client", "", "umt"},
      {"INFORM PON", pon(rf::dhcpv4_inner(kDispCpe, 8)), "dhcpv4 client", "", "umt"},
      {"OFFER NNI", nni(rf::dhcpv4_inner(kDispCpe, 2)), "dhcpv4 server", "", "umt"},
      {"ACK PON", pon(rf::dhcpv4_inner(kDispCpe, 5)), "", "DHCP PON", ""},
      {"FORCERENEW NNI", nni(rf::dhcpv4_inner(kDispCpe, 9)), "dhcpv4 server", "", "umt"},
      {"DHCPv4 type 10", pon(rf::dhcpv4_inner(kDispCpe, 10)), "", "", ""},
      {"DHCPv4 no type", pon(rf::dhcpv4_inner(kDispCpe, 0)), "", "", ""},
      {"DHCPv4 no cookie", pon(rf::dhcpv4_inner(kDispCpe, 1, 100, false)), "", "", ""},
      {"SOLICIT PON", pon(rf::dhcpv6_inner(kDispCpe, 1)), "dhcpv6 client", "", "umt"},
      {"INFORMATION-REQUEST PON", pon(rf::dhcpv6_inner(kDispCpe, 11)), "dhcpv6 client", "", "umt"},
      {"RENEW NNI", nni(rf::dhcpv6_inner(kDispCpe, 5)), "", "DHCPV6 NNI", ""},
      {"RELAY-REPL NNI", nni(rf::dhcpv6_inner(kDispCpe, 13)), "dhcpv6 server", "", "umt"},
      {"RELAY-FORW PON", pon(rf::dhcpv6_inner(kDispCpe, 12)), "", "DHCPV6 PON", ""},
      {"ADVERTISE NNI", nni(rf::dhcpv6_inner(kDispCpe, 2)), "", "", ""},
      {"DHCPv6 type 20", pon(rf::dhcpv6_inner(kDispCpe, 20)), "", "", ""},
  };
  common::ManualClock clock;
  for (const Row& row : rows) {
    // A new Recorder and Dispatcher for each row keep the records of one frame out of the next
    // one's comparison.
    Recorder r;
    Dispatcher d(r.all(), r.io(), clock);
    Packet p = packet_of(row.frame);
    d.dispatch(p);
    // Whole lists are compared, so a frame that is handled twice, or also reaches a second relay,
    // fails as well.
    EXPECT_EQ(r.calls, row.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.call}) << row.what;
    EXPECT_EQ(r.drops, row.drop.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.drop}) << row.what;
    EXPECT_EQ(r.sent, row.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.sent}) << row.what;
  }
}

TEST(Dispatch, LogsTheFramesItIgnoresAndSendsNothingForADroppedFrame) {
  common::logging::LogCapture log("Zendrik");
  common::ManualClock clock;
  Recorder r;
  Dispatcher d(r.all(), r.io(), clock);
  // The type is 1, which the client relay would take, so the missing cookie is the only thing that
  // stops this frame.
  Packet no_cookie = packet_of(rf::umt(kDispHost, kDispOlt, kPon, rf::dhcpv4_inner(kDispCpe, 1, 100, false)));
  d.dispatch(no_cookie);
  // The address in the line is kDispOlt, the source of the outermost Ethernet header, and not the
  // CPE's address inside the tunnel.
  EXPECT_EQ(log.count_exact(Level::Info, "UmtBridge: Frame received from UMT Peer: aa:bb:cc:00:00:01 that does not "
                                         "contain required DHCP Magic Cookie"),
            1u);
  // Type 7 is a server message. It is sent from the PON here, while the table test covers type 2
  // from the NNI; both are ignored uncounted.
  Packet advertise = packet_of(rf::umt(kDispHost, kDispOlt, kPon, rf::dhcpv6_inner(kDispCpe, 7)));
  d.dispatch(advertise);
  EXPECT_TRUE(log.has(Level::Debug, "UmtBridge: DHCPv6 Relay Agent received DHCPv6 Server messages - Only expecting "
                                    "Relay Reply messages: 7, Frame: "));
  Packet unknown = packet_of(rf::umt(kDispHost, kDispOlt, kPon, rf::dhcpv6_inner(kDispCpe, 20)));
  d.dispatch(unknown);
  EXPECT_EQ(log.count_exact(Level::Debug, "UmtBridge: DHCPv6 Relay Agent received unknown message type: 20"), 1u);

  r.answer = false;  // the relay drops the frame
  Packet discover = packet_of(rf::umt(kDispHost, kDispOlt, kPon, rf::dhcpv4_inner(kDispCpe, 1)));
  d.dispatch(discover);
  // The single entry also proves that the three frames before it reached no relay.
  EXPECT_EQ(r.calls, std::vector<std::string>{"dhcpv4 client"});
  EXPECT_TRUE(r.sent.empty());
}

// The first three frames are on the wrong side for their type and would be counted if their relays
// existed, so this pins that the test for a missing relay comes before the drop. The fourth is an
// authenticator reply with no EAPOL relay to take it.
TEST(Dispatch, AFrameOfARelayThatDoesNotExistIsIgnoredUncounted) {
  common::ManualClock clock;
  Recorder r;
  RelayHandlers only_v4;
  only_v4.dhcpv4_client = r.handler("dhcpv4 client");
  only_v4.dhcpv4_server = r.handler("dhcpv4 server");
  Dispatcher d(only_v4, r.io(), clock);
  for (const rf::Bytes& f : {rf::umt(kDispHost, kDispOlt, kNni, rf::eapol_inner(kDispCpe)),
                             rf::umt(kDispHost, kDispOlt, kPon, rf::pppoe_inner(kDispCpe, 0x65)),
                             rf::umt(kDispHost, kDispOlt, kNni, rf::dhcpv6_inner(kDispCpe, 1)),
                             rf::eapol_inner(kDispCpe, false, 0)}) {
    Packet p = packet_of(f);
    d.dispatch(p);
  }
  EXPECT_TRUE(r.calls.empty());
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(r.drops.empty()) << r.drops.front();
}

TEST(Dispatch, PonFramesOlderThanTheCpeTimeAreDroppedOnlyUnderBothLimits) {
  common::logging::LogCapture log("Zendrik");
  common::ManualClock clock;
  Recorder r;
  Dispatcher d(r.all(), r.io(), clock);
  // Stamps the frame with the present time; the caller ages it by moving the clock afterwards. The
  // message type follows the side, 1 from the PON and 2 from the NNI, so that a frame which is not
  // too old does reach a handler.
  auto aged = [&](uint16_t channel) {
    Packet p = packet_of(rf::umt(kDispHost, kDispOlt, channel, rf::dhcpv4_inner(kDispCpe, channel == kPon ? 1 : 2)));
    p.set_timestamp(clock.now());
    return p;
  };
  struct Case {
    int64_t n;
    int t;
    common::Clock::duration age;
    uint16_t channel;
    bool dropped;
  };
  const Case cases[] = {
      {3, 60, seconds(61), kPon, true},    // past its time
      {3, 60, seconds(60), kPon, false},   // exactly at it
      {0, 60, seconds(61), kPon, false},   // no CPE limit
      {3, 0, seconds(61), kPon, false},    // no time limit
      {3, 60, seconds(61), kNni, false},   // the network side is never aged
  };
  for (const Case& c : cases) {
    r.calls.clear();
    // The same Dispatcher serves all cases, which works because it asks for the limits on every
    // frame.
    r.n = c.n;
    r.t = seconds(c.t);
    Packet p = aged(c.channel);
    clock.advance(c.age);
    d.dispatch(p);
    EXPECT_EQ(r.calls.empty(), c.dropped) << c.n << " " << c.t << " " << c.channel;
  }
  // Just the first case may write the line; a second one would mean that a case with a limit off,
  // or at the exact boundary, was dropped.
  EXPECT_EQ(log.count(Level::Debug, "UmtBridge: DHCPv4 frame dropped due to timestamp: "), 1u);
}

}  // namespace
}  // namespace zendrik
