// The request side against FreeRADIUS: an EAP-MD5 exchange built by the
// request side is accepted, a retransmission after a lost answer is
// answered from the server's duplicate cache, and a replayed Accept is
// dropped. One server serves the suite.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "kesta/codec/eap.h"
#include "kesta/codec/frame_layers.h"
#include "kesta/codec/wire.h"
#include "kesta/radius/radius_client_session.h"
#include "kesta/radius/radius_lifecycle.h"
#include "testing/netns.h"
#include "testing/peers/freeradius.h"
#include "testing/peers/peer_suite.h"
#include "testing/support/kesta/radius_peer_world.h"
#include "testing/support/kesta/client_fakes.h"
#include "testing/support/kesta/radius_side_fakes.h"

namespace kesta {
namespace {

using namespace std::chrono_literals;
namespace tk = testkit::kesta;

constexpr const char* kPeerSecret = "lifecycle-peer-secret";
constexpr const char* kPeerServerIp = "10.81.0.1";
constexpr const char* kPeerClientIp = "10.81.0.2";

// The fixture's world_ is shared by the suite's tests, so a test must leave the server usable for
// the next one and use only the accounts set up in build.
class KestaLifecycleRadiusPeer : public testkit::peers::SharedPeerSuite<KestaLifecycleRadiusPeer, tk::RadiusPeerWorld> {
 public:
  static constexpr const char* kProgram = "freeradius";
  // The secret given to the server here is the one the test puts in its RadiusLifecycleOptions,
  // and alice's password is the one it hashes into the EAP answer. Change either on one side only
  // and the exchange fails.
  static void build(tk::RadiusPeerWorld& w) {
    tk::build_radius_peer_world(w, "10.81.0", "lifecycle", kPeerSecret, {{"alice", "alice-pw"}});
  }
  // A world without a server counts as not ready. The assertions read world_->radius for the
  // server's output, so they rely on it being non-null.
  static bool ready(const tk::RadiusPeerWorld& w) { return w.radius != nullptr; }
};

// A UDP socket towards the server; made inside the client namespace.
class Wire {
 public:
  // Connecting a UDP socket sends nothing. It fixes the peer, so send and recv need no address and
  // the kernel passes up only datagrams from the server's address and port.
  Wire() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1812);
    ::inet_pton(AF_INET, kPeerServerIp, &to.sin_addr);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      throw std::runtime_error("connect");
  }
  ~Wire() { ::close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
  bool send(const Bytes& d) { return ::send(fd_, d.data(), d.size(), 0) == static_cast<ssize_t>(d.size()); }
  // The next datagram within 10 s: a loaded machine can keep the server
  // from answering for seconds; an answer ends the wait at once.
  std::optional<Bytes> receive() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    Bytes buf(4096);
    while (std::chrono::steady_clock::now() < end) {
      // Waiting in slices of 20 ms brings control back to the deadline check; a timeout or an
      // interrupted poll simply starts the next slice.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      // An error or an empty datagram does not end the wait; the loop goes on until real bytes
      // arrive or the deadline passes.
      if (n > 0) return Bytes(buf.begin(), buf.begin() + n);
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
};

// Answers an MD5 challenge: the digest covers the identifier, the password and the challenge
// bytes, in that order. The identifier must be the challenge's own, both in the hash and in the
// response, or the server computes another digest.
EapPtr md5_response(const EapMd5Challenge& challenge, const std::string& password) {
  const uint8_t id = challenge.identifier();
  const auto h = wire::md5(
      {ByteView(&id, 1), ByteView(reinterpret_cast<const uint8_t*>(password.data()), password.size()),
       challenge.challenge()});
  return std::make_shared<const EapMd5Challenge>(EapCode::RESPONSE, id, Bytes(h.begin(), h.end()), Bytes{});
}

TEST_F(KestaLifecycleRadiusPeer, LostChallengeIsRecoveredByTheRetransmissionAndAReplayedAcceptIsDropped) {
  tk::CapturedAuthLog log;
  asio::io_context loop;
  RadiusLifecycleOptions o;
  o.session_prefix = "Peer";
  o.secret = SharedSecret(kPeerSecret);
  RadiusLifecycle life(loop, o);
  life.set_source_address(std::string(kPeerClientIp));
  auto session = tk::idle_session(loop, "0a:00:00:00:00:01");
  auto proxy = std::make_shared<RadiusClientSession>(std::weak_ptr<RadiusProxySource>{}, nullptr, session, loop, false);
  RelayDataFields f;
  f.uname_override = "DEFAULT";
  f.def_nas_id = true;
  f.nas_port_id = "pon 1/1/1";
  const auto cfg = std::make_shared<const RelayData>(f);

  // These live outside the lambda because the checks run after it. Each step that fails returns
  // early and leaves the later results empty, so the first failing assertion below points at the
  // step that broke.
  std::optional<Bytes> lost, challenge_again, accept;
  Outbound first, retransmitted, response;
  Parsed<RadiusAnswer> challenge = Parsed<RadiusAnswer>::none();
  Parsed<RadiusAnswer> accepted = Parsed<RadiusAnswer>::none();
  Parsed<RadiusAnswer> replayed = Parsed<RadiusAnswer>::none();
  testkit::run_in_netns(world_->ns_cli, [&] {
    Wire w;
    const RadiusMessage identity{std::make_shared<const EapIdentity>(EapCode::RESPONSE, 1, "alice"), "alice", nullptr,
                                 cfg};
    first = life.process_outbound(RadiusTransmission{identity, false}, proxy);
    if (first.status != OutboundStatus::ready || !w.send(first.datagram)) return;
    // The challenge is lost on its way: the request side never sees it.
    lost = w.receive();
    // The flag true marks a retransmission, which must repeat the first datagram byte for byte. It
    // also leaves from the same socket, so the server sees the same source port and can recognise
    // the duplicate.
    retransmitted = life.process_outbound(RadiusTransmission{identity, true}, proxy);
    if (!w.send(retransmitted.datagram)) return;
    challenge_again = w.receive();
    if (!challenge_again) return;
    challenge = life.receive_answer(ByteView(challenge_again->data(), challenge_again->size()), 1);
    if (!challenge || !challenge->message->eap_message()) return;
    auto md5 = std::dynamic_pointer_cast<const EapMd5Challenge>(challenge->message->eap_message()->eap_message());
    // The cast gives null if the server offers another EAP method, and the exchange stops here.
    if (!md5) return;
    // The challenge's State goes back with the answer, so the server can tie this new request to
    // the conversation it began.
    const RadiusMessage answer{md5_response(*md5, "alice-pw"), "alice", challenge->message->state(), cfg};
    response = life.process_outbound(RadiusTransmission{answer, false}, proxy);
    if (!w.send(response.datagram)) return;
    accept = w.receive();
    if (!accept) return;
    accepted = life.receive_answer(ByteView(accept->data(), accept->size()), 2);
    // The same bytes are handed in again. The first receipt has used up the stored authenticator,
    // so this one has nothing to validate against.
    replayed = life.receive_answer(ByteView(accept->data(), accept->size()), 3);
  });
  ASSERT_EQ(first.status, OutboundStatus::ready) << world_->radius->process().output();
  ASSERT_TRUE(lost) << world_->radius->process().output();
  EXPECT_EQ(retransmitted.datagram, first.datagram);
  ASSERT_TRUE(challenge_again) << world_->radius->process().output();
  // The duplicate cache answers the same request with the same challenge.
  EXPECT_EQ(*challenge_again, *lost);
  ASSERT_TRUE(challenge.has_value()) << world_->radius->process().output();
  EXPECT_TRUE(challenge->message->has_layer<RadiusAccessChallenge>());
  EXPECT_EQ(challenge->proxy, proxy);
  // The answer to the challenge is a new request, not a retransmission, so it gets an identifier
  // of its own.
  EXPECT_NE(response.identifier, first.identifier);
  ASSERT_TRUE(accepted.has_value()) << world_->radius->process().output();
  EXPECT_TRUE(accepted->message->has_layer<RadiusAccessAccept>());
  ASSERT_NE(accepted->message->eap_message(), nullptr);
  EXPECT_EQ(accepted->message->eap_message()->eap_message()->kind(), EapSuccess::kKind);
  EXPECT_TRUE(replayed.is_none());
  // The warning names the identifier of the second request, since that is the one the Accept
  // answers.
  EXPECT_TRUE(log.has(common::logging::Level::Warning,
                      "Cannot validate radius packet. Request authenticator not found for packet_id: " +
                          std::to_string(response.identifier)));
}

}  // namespace
}  // namespace kesta
