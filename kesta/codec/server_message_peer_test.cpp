// The RADIUS codec against FreeRADIUS: the server takes the requests the
// codec signs (Message-Authenticator, EAP-Message pieces) and the codec
// takes the server's answers only after both authenticators check. One
// server serves the suite.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "kesta/codec/server_message.h"
#include "kesta/codec/wire.h"
#include "testing/netns.h"
#include "testing/peers/freeradius.h"
#include "testing/peers/peer_suite.h"
#include "testing/support/kesta/radius_peer_world.h"
#include "testing/support/common/logging_testing.h"

namespace kesta {
namespace {

using namespace std::chrono_literals;
namespace tk = testkit::kesta;
using common::logging::Level;
using common::logging::LogCapture;

// Given to both the server and the client; the exchanges only succeed while the two agree.
constexpr const char* kPeerSecret = "codec-peer-secret";
// Has to lie in the 10.79.0 network that build() passes to the peer world.
constexpr const char* kPeerServerIp = "10.79.0.1";
// The fixture logs to this name and the tests capture it, so both must use the same one.
constexpr const char* kPeerLog = "ServerMessagePeerTest";

// Ties the suite to one FreeRADIUS world: build() sets it up with a single user, carol, and
// ready() reports whether a server came out of it. Tests reach it through world_ and pass log_ to
// the parser so that its messages can be captured.
class KestaCodecRadiusPeer : public testkit::peers::SharedPeerSuite<KestaCodecRadiusPeer, tk::RadiusPeerWorld> {
 public:
  static constexpr const char* kProgram = "freeradius";
  static void build(tk::RadiusPeerWorld& w) {
    tk::build_radius_peer_world(w, "10.79.0", "codec", kPeerSecret, {{"carol", "carol-pw"}});
  }
  static bool ready(const tk::RadiusPeerWorld& w) { return w.radius != nullptr; }

 protected:
  // The base class goes first. The parser's log is then pointed at the suite's own logger, with
  // propagation off so that the expected refusals stay out of the parent loggers.
  void SetUp() override {
    SharedPeerSuite::SetUp();
    common::logging::get_logger(kPeerLog).set_propagate(false);
    log_.logger = &common::logging::get_logger(kPeerLog);
  }
  CodecLog log_;
};

// The request side of one exchange: numbers the requests, keeps their
// authenticators, and parses the answer to each. Owner thread only; built
// inside the client namespace.
class CodecClient {
 public:
  // Must run inside the client namespace, as a socket belongs to the network namespace it is
  // created in. Connecting a UDP socket sends nothing; it fixes the destination for send() and
  // makes the kernel drop datagrams from other addresses.
  explicit CodecClient(SharedSecret secret) : secret_(std::move(secret)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1812);
    ::inet_pton(AF_INET, kPeerServerIp, &to.sin_addr);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      throw std::runtime_error("connect");
  }
  ~CodecClient() { ::close(fd_); }

  // The parsed answer, or nullopt when none came within the limit.
  std::optional<Parsed<ServerMessage>> exchange(std::vector<AttributePtr> attrs, const CodecLog& log,
                                                const SharedSecret* answer_secret = nullptr) {
    // A fresh random authenticator for each request keeps an answer to one request from matching
    // another.
    RadiusAuthenticator auth{};
    RAND_bytes(auth.data(), static_cast<int>(auth.size()));
    // Wraps from 255 to 0; a reused identifier then replaces its old authenticator in the map.
    const uint8_t id = next_id_++;
    // The same bytes go into the map and into the request header. If they differed, the digest
    // check would refuse every answer.
    authenticators_.set(id, auth);
    auto req = ServerMessage::create_radius_access_request(id, auth, std::move(attrs), secret_);
    if (!req) throw std::runtime_error("request: " + req.error().message);
    const Bytes wire = req->pack();
    if (::send(fd_, wire.data(), wire.size(), 0) != static_cast<ssize_t>(wire.size())) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + 3s;
    // Sized to the largest RADIUS packet, so an answer of legal length is not cut short by recv().
    Bytes buf(4096);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Waits in slices of 20 ms so that the 3 s deadline is checked again even when nothing
      // arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      // A failed recv() gives -1 and is skipped here as well. The size is tested before the
      // identifier is read, because a short datagram would leave old bytes in the buffer. An
      // answer to an earlier request is passed over and the wait goes on.
      if (n < 20 || buf[1] != id) continue;
      // The other secret, if given, is used only to check the answer; the request was already
      // signed with the client's own, so the server still accepts it.
      return ServerMessage::parse(ByteView(buf.data(), static_cast<size_t>(n)), answer_secret ? *answer_secret : secret_,
                                  authenticators_, 1, log);
    }
    return std::nullopt;
  }

 private:
  SharedSecret secret_;
  RequestAuthenticatorMap authenticators_;
  int fd_ = -1;
  uint8_t next_id_ = 0;
};

// The attributes common to both rounds of a login. The state is absent in the first round and in
// the second is the one from the challenge, which lets the server find the conversation again.
std::vector<AttributePtr> request_attrs(const std::string& user, EapPtr eap, std::shared_ptr<const State> state = {}) {
  std::vector<AttributePtr> a = {std::make_shared<const UserName>(user),
                                 std::make_shared<const CallingStationId>("02-00-00-00-00-01"),
                                 std::make_shared<const NasPortType>(15),
                                 std::make_shared<const NasIdentifier>("codec-nas"),
                                 std::make_shared<const EapMessage>(std::move(eap))};
  if (state) a.push_back(std::move(state));
  return a;
}

// The MD5 response to a challenge: MD5(identifier, password, challenge),
// with `name` as the extra data.
EapPtr md5_response(const EapMd5Challenge& challenge, const std::string& password, Bytes name = {}) {
  // Kept in a variable because the digest input is a view and needs an address that stays valid
  // during the call. The response must carry this same identifier, since it is also part of the
  // hash.
  const uint8_t id = challenge.identifier();
  const auto h = wire::md5(
      {ByteView(&id, 1), ByteView(reinterpret_cast<const uint8_t*>(password.data()), password.size()),
       challenge.challenge()});
  return std::make_shared<const EapMd5Challenge>(EapCode::RESPONSE, id, Bytes(h.begin(), h.end()), std::move(name));
}

// The outer optional is empty when no packet came or the step was not reached; the Parsed inside
// tells a refusal, an error and a message apart. eap_id stays 0 unless an MD5 challenge was
// received.
struct Md5Run {
  std::optional<Parsed<ServerMessage>> challenge, answer;
  uint8_t eap_id = 0;
};

// Identity, then the response to the server's challenge.
Md5Run run_md5(CodecClient& c, const CodecLog& log, const std::string& password, Bytes name = {}) {
  // Returns early with answer empty as soon as the first round gives nothing usable, so a test
  // that finds no answer should look at challenge for the reason.
  Md5Run r;
  r.challenge = c.exchange(request_attrs("carol", std::make_shared<const EapIdentity>(EapCode::RESPONSE, 7, "carol")), log);
  // Each test guards the next one: a packet came, it passed the checks, and it carries an
  // EAP-Message.
  if (!r.challenge || !r.challenge->has_value() || !r.challenge->value().eap_message()) return r;
  // The outer call gives the RADIUS attribute, the inner one the EAP packet in it. The cast gives
  // null if the server proposes a method other than MD5.
  auto md5 = std::dynamic_pointer_cast<const EapMd5Challenge>(r.challenge->value().eap_message()->eap_message());
  if (!md5) return r;
  r.eap_id = md5->identifier();
  r.answer = c.exchange(request_attrs("carol", md5_response(*md5, password, std::move(name)), r.challenge->value().state()),
                        log);
  return r;
}

// Only used as failure text. It keeps the four endings apart, so a timeout is not mistaken for an
// answer the parser refused.
std::string outcome(const std::optional<Parsed<ServerMessage>>& m) {
  if (!m) return "no answer";
  if (m->is_error()) return m->error().message;
  return m->is_none() ? "refused" : m->value().to_text();
}

TEST_F(KestaCodecRadiusPeer, EapMd5IsChallengedThenAcceptedOrRejected) {
  // Filled inside the namespace and checked after it. Both runs share one client, so the good run
  // uses identifiers 0 and 1 and the bad run 2 and 3, with no clash in the authenticator map.
  Md5Run good, bad;
  testkit::run_in_netns(world_->ns_cli, [&] {
    CodecClient c{SharedSecret(kPeerSecret)};
    good = run_md5(c, log_, "carol-pw");
    bad = run_md5(c, log_, "wrong-pw");
  });
  // The server's own output is added because a missing or refused challenge often has its cause on
  // that side.
  ASSERT_TRUE(good.challenge && good.challenge->has_value()) << outcome(good.challenge)
                                                             << world_->radius->process().output();
  EXPECT_TRUE(good.challenge->value().has_layer<RadiusAccessChallenge>());
  EXPECT_NE(good.challenge->value().state(), nullptr);
  ASSERT_TRUE(good.answer && good.answer->has_value()) << outcome(good.answer);
  EXPECT_TRUE(good.answer->value().has_layer<RadiusAccessAccept>()) << outcome(good.answer);
  ASSERT_NE(good.answer->value().eap_message(), nullptr);
  EXPECT_EQ(good.answer->value().eap_message()->eap_message()->kind(), EapSuccess::kKind);
  // An EAP Success repeats the identifier of the response it answers, and that response took its
  // identifier from the challenge.
  EXPECT_EQ(good.answer->value().eap_message()->eap_message()->identifier(), good.eap_id);

  // The challenge of this run needs no check of its own, since answer is filled only after a
  // usable one.
  ASSERT_TRUE(bad.answer && bad.answer->has_value()) << outcome(bad.answer);
  EXPECT_TRUE(bad.answer->value().has_layer<RadiusAccessReject>());
  ASSERT_NE(bad.answer->value().eap_message(), nullptr);
  EXPECT_EQ(bad.answer->value().eap_message()->eap_message()->kind(), EapFailure::kKind);
}

TEST_F(KestaCodecRadiusPeer, PiecesAreJoinedByTheServerAndAnotherSecretIsRefused) {
  // A response of 622 bytes crosses in three EAP-Message attributes.
  Md5Run long_name;
  std::optional<Parsed<ServerMessage>> other;
  LogCapture cap(kPeerLog);
  testkit::run_in_netns(world_->ns_cli, [&] {
    CodecClient c{SharedSecret(kPeerSecret)};
    // The 600-byte name gives 4 bytes of EAP header, 1 of type, 1 of value size, 16 of digest and
    // 600 of name, 622 in all. Split at 253 that is 253 + 253 + 116. An Accept shows that the
    // server joined the pieces in order, as the digest lies in the first and the packet ends in
    // the last.
    long_name = run_md5(c, log_, "carol-pw", Bytes(600, 'n'));
    const SharedSecret wrong("not-" + std::string(kPeerSecret));
    other = c.exchange(request_attrs("carol", std::make_shared<const EapIdentity>(EapCode::RESPONSE, 2, "carol")),
                       log_, &wrong);
  });
  ASSERT_TRUE(long_name.answer && long_name.answer->has_value()) << outcome(long_name.answer)
                                                                 << world_->radius->process().output();
  EXPECT_TRUE(long_name.answer->value().has_layer<RadiusAccessAccept>()) << outcome(long_name.answer);
  ASSERT_TRUE(other);
  // A wrong secret is a refusal, not an error: the datagram itself is well formed.
  EXPECT_TRUE(other->is_none());
  // The Response Authenticator is checked before the Message-Authenticator, so with a wrong secret
  // this is the message that appears, although the HMAC would not match either.
  EXPECT_TRUE(cap.has(Level::Info, "Invalid Response-Authenticator found in radius packet: "));
}

// The server's policy answers a User-Name that is not the EAP identity with
// an Access-Reject of no attributes at all, without Message-Authenticator:
// such a bare Reject is taken, so the subscriber hears its failure at once.
TEST_F(KestaCodecRadiusPeer, ABareRejectWithoutMessageAuthenticatorIsTaken) {
  std::optional<Parsed<ServerMessage>> bare;
  LogCapture cap(kPeerLog);
  testkit::run_in_netns(world_->ns_cli, [&] {
    CodecClient c{SharedSecret(kPeerSecret)};
    bare = c.exchange(request_attrs("carol", std::make_shared<const EapIdentity>(EapCode::RESPONSE, 3, "dave")), log_);
  });
  ASSERT_TRUE(bare && bare->has_value()) << outcome(bare) << world_->radius->process().output();
  EXPECT_TRUE(bare->value().has_layer<RadiusAccessReject>()) << outcome(bare);
  EXPECT_FALSE(bare->value().eap_message());
  EXPECT_EQ(cap.count_exact(Level::Warning,
                            "Cannot validate radius packet. Message-Authenticator not in list of attributes"),
            0u);
}

}  // namespace
}  // namespace kesta
