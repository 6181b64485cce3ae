// FreeRADIUS against a hand-written RADIUS client across a veth pair: the
// EAP-MD5 exchange kesta runs, its heartbeat, Status-Server, the detail
// file's attribute order, and tshark decoding the exchange with the secret.
// One server serves the suite.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "testing/netns.h"
#include "testing/peers/peer_suite.h"
#include "testing/peers/freeradius.h"
#include "testing/peers/tshark.h"

namespace testkit::peers {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr const char* kSecret = "t3st-rad-secret";
constexpr const char* kServerIp = "10.78.0.1";
constexpr const char* kClientIp = "10.78.0.2";

// Members are destroyed in reverse order, so the server goes before the fixture that owns its
// namespace. Keep radius below fx.
struct World {
  NetnsFixture fx;
  std::string ns_srv, ns_cli;
  VethPair link;
  std::unique_ptr<FreeRadiusServer> radius;
};

// The tests reach the one World through world_. Since they share its server and detail file, a
// test must be able to tell its own requests from those of the others.
class FreeRadiusPeer : public SharedPeerSuite<FreeRadiusPeer, World> {
 public:
  static constexpr const char* kProgram = "freeradius";
  // The addresses are in place before the server starts. radius is set last, so ready() is true
  // only when every earlier step went through.
  static void build(World& w) {
    w.ns_srv = w.fx.add_namespace();
    w.ns_cli = w.fx.add_namespace();
    w.link = w.fx.add_veth(w.ns_srv, w.ns_cli);
    add_address(w.ns_srv, w.link.a, std::string(kServerIp) + "/24");
    add_address(w.ns_cli, w.link.b, std::string(kClientIp) + "/24");
    FreeRadiusOptions o;
    o.netns = w.ns_srv;
    // The entry covers the whole /24 and therefore kClientIp; FreeRADIUS ignores requests from
    // addresses it has no client for.
    o.clients = {{"tests", "10.78.0.0/24", kSecret}};
    o.users = {{"alice", "alice-pw"}};
    w.radius = std::make_unique<FreeRadiusServer>(o);
  }
  static bool ready(const World& w) { return w.radius != nullptr; }
};

// ---- A minimal RADIUS client, written from RFC 2865/2869/3579 ----

enum : uint8_t { kAccessRequest = 1, kAccessAccept = 2, kAccessReject = 3, kAccessChallenge = 11, kStatusServer = 12 };
enum : uint8_t { kUserName = 1, kState = 24, kNasIdentifier = 32, kEapMessage = 79, kMessageAuthenticator = 80 };

Bytes md5(const Bytes& in) {
  Bytes out(16);
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

Bytes hmac_md5(const std::string& key, const Bytes& in) {
  Bytes out(16);
  unsigned n = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), in.data(), in.size(), out.data(), &n);
  return out;
}

struct Attr {
  uint8_t type;
  Bytes value;
};

// One decoded answer. raw keeps exactly the bytes the length field covers, because answer_signed
// has to hash them again.
struct Packet {
  uint8_t code = 0;
  uint8_t id = 0;
  std::array<uint8_t, 16> authenticator{};
  std::vector<Attr> attrs;
  Bytes raw;

  // A RADIUS attribute holds at most 253 bytes, so a longer EAP message is split over several
  // EAP-Message attributes; joining them in order restores it. For example, 253 and 40 bytes give
  // 293. nullopt means absent, an empty result means present without a value.
  std::optional<Bytes> get(uint8_t type) const {
    Bytes joined;
    bool found = false;
    for (const auto& a : attrs)
      if (a.type == type) {
        joined.insert(joined.end(), a.value.begin(), a.value.end());
        found = true;
      }
    if (!found) return std::nullopt;
    return joined;
  }
};

// Encodes a request; Message-Authenticator goes last, signed over the whole packet.
Bytes encode_request(uint8_t code, uint8_t id, const std::array<uint8_t, 16>& auth, const std::vector<Attr>& attrs,
                     const std::string& secret) {
  Bytes p{code, id, 0, 0};
  p.insert(p.end(), auth.begin(), auth.end());
  for (const auto& a : attrs) {
    p.push_back(a.type);
    // The length counts the type and length bytes too: "alice" gives 7. It is a single byte, so a
    // value must not exceed 253 bytes.
    p.push_back(static_cast<uint8_t>(a.value.size() + 2));
    p.insert(p.end(), a.value.begin(), a.value.end());
  }
  p.insert(p.end(), {kMessageAuthenticator, 18});
  const size_t ma = p.size();
  // The signature is computed with its own 16 bytes at zero and with the final length in the
  // header, so both must be in place before hmac_md5 runs. Without other attributes the packet is
  // 20 + 18 = 38 bytes, p[3] is 38 and the signature starts at offset 22.
  p.resize(p.size() + 16, 0);
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  const Bytes mac = hmac_md5(secret, p);
  std::copy(mac.begin(), mac.end(), p.begin() + static_cast<long>(ma));
  return p;
}

// Returns nullopt for a datagram shorter than its header or its stated length, or with a malformed
// attribute. Bytes after the stated length are ignored. Signatures are left to answer_signed.
std::optional<Packet> decode(const Bytes& raw) {
  if (raw.size() < 20) return std::nullopt;
  Packet p;
  p.code = raw[0];
  p.id = raw[1];
  const size_t len = (raw[2] << 8) | raw[3];
  if (len > raw.size() || len < 20) return std::nullopt;
  std::copy(raw.begin() + 4, raw.begin() + 20, p.authenticator.begin());
  for (size_t i = 20; i + 2 <= len;) {
    const uint8_t t = raw[i], l = raw[i + 1];
    // A length below 2 cannot cover its own two bytes, and 0 would keep the loop in place forever.
    if (l < 2 || i + l > len) return std::nullopt;
    p.attrs.push_back({t, Bytes(raw.begin() + static_cast<long>(i) + 2, raw.begin() + static_cast<long>(i) + l)});
    i += l;
  }
  p.raw.assign(raw.begin(), raw.begin() + static_cast<long>(len));
  return p;
}

// The Response Authenticator and, when present, the Message-Authenticator of an answer.
::testing::AssertionResult answer_signed(const Packet& ans, const std::array<uint8_t, 16>& req_auth,
                                         const std::string& secret) {
  // The server computes the Response Authenticator as MD5 over its answer with the request's
  // authenticator in bytes 4 to 19, followed by the secret. The copy is put into that form, and
  // the result must equal what the answer carried there.
  Bytes a = ans.raw;
  std::copy(req_auth.begin(), req_auth.end(), a.begin() + 4);
  Bytes with_secret = a;
  with_secret.insert(with_secret.end(), secret.begin(), secret.end());
  if (md5(with_secret) != Bytes(ans.authenticator.begin(), ans.authenticator.end()))
    return ::testing::AssertionFailure() << "bad Response Authenticator";
  // Relies on decode having checked the attribute lengths, so each step moves on by at least 2 and
  // stays inside the packet.
  for (size_t i = 20; i + 2 <= a.size(); i += a[i + 1]) {
    if (a[i] != kMessageAuthenticator) continue;
    const Bytes got(a.begin() + static_cast<long>(i) + 2, a.begin() + static_cast<long>(i) + 18);
    // As in encode_request, the HMAC covers the packet with this field at zero; for an answer it
    // also covers the request's authenticator, which a still holds. An answer without the
    // attribute passes, so a test that needs it must ask get() for it.
    std::fill(a.begin() + static_cast<long>(i) + 2, a.begin() + static_cast<long>(i) + 18, 0);
    if (hmac_md5(secret, a) != got) return ::testing::AssertionFailure() << "bad Message-Authenticator";
  }
  return ::testing::AssertionSuccess();
}

// Create it inside run_in_netns: the socket stays in the namespace of the thread that opens it,
// and kServerIp is reached from ns_cli. Being connected, it accepts datagrams from the server's
// address and port alone.
class RadiusClient {
 public:
  RadiusClient() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1812);
    ::inet_pton(AF_INET, kServerIp, &to.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect");
  }
  ~RadiusClient() { ::close(fd_); }

  // Sends and waits for the answer to this id; nullopt after limit.
  std::optional<Packet> exchange(uint8_t code, const std::vector<Attr>& attrs, std::array<uint8_t, 16>* auth_out,
                                 Duration limit = 3s, const std::string& secret = kSecret) {
    std::array<uint8_t, 16> auth{};
    RAND_bytes(auth.data(), static_cast<int>(auth.size()));
    // Filled before sending, so it is set even when no answer comes. A caller that does not check
    // signatures passes nullptr.
    if (auth_out) *auth_out = auth;
    // Ids run from 1 and wrap from 255 to 0. The request is sent once, without retransmission.
    const uint8_t id = next_id_++;
    const Bytes req = encode_request(code, id, auth, attrs, secret);
    if (::send(fd_, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + limit;
    Bytes buf(4096);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Short slices let the loop look at the deadline again, so it overruns limit by about 20 ms
      // at most.
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      auto pkt = decode(Bytes(buf.begin(), buf.begin() + n));
      // A late answer to an earlier request has another id and is dropped, as is anything decode
      // refuses.
      if (pkt && pkt->id == id) return pkt;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  uint8_t next_id_ = 1;
};

Attr text(uint8_t type, const std::string& s) { return {type, Bytes(s.begin(), s.end())}; }

// Builds an EAP Request or Response with a type byte. The length covers the 5 header bytes as
// well: the identity "alice" gives 10, stored as 0 and 10.
Bytes eap(uint8_t code, uint8_t id, uint8_t type, const Bytes& data) {
  Bytes e{code, id, 0, 0, type};
  e.insert(e.end(), data.begin(), data.end());
  e[2] = static_cast<uint8_t>(e.size() >> 8);
  e[3] = static_cast<uint8_t>(e.size());
  return e;
}

// Shows how far the exchange got: an empty final_answer means that it stopped at the challenge or
// before. The request authenticators are kept because answer_signed needs the one that belongs to
// each answer.
struct Md5Outcome {
  std::optional<Packet> challenge, final_answer;
  std::array<uint8_t, 16> challenge_auth{}, final_auth{};
};

// Identity, then the MD5 answer to the server's challenge.
Md5Outcome run_eap_md5(RadiusClient& c, const std::string& user, const std::string& password) {
  Md5Outcome o;
  const std::vector<Attr> common{text(kUserName, user), text(kNasIdentifier, "olt-test")};
  auto attrs = common;
  // Code 2 is a Response and type 1 an Identity; the EAP id 7 is this client's own choice.
  attrs.push_back({kEapMessage, eap(2, 7, 1, Bytes(user.begin(), user.end()))});
  o.challenge = c.exchange(kAccessRequest, attrs, &o.challenge_auth);
  if (!o.challenge || o.challenge->code != kAccessChallenge) return o;
  const auto req = o.challenge->get(kEapMessage);
  const auto state = o.challenge->get(kState);
  // At least 6 bytes, so that the type at offset 4 and the value size at offset 5 can be read.
  // Type 4 is MD5-Challenge.
  if (!req || req->size() < 6 || (*req)[4] != 4) return o;
  const uint8_t eap_id = (*req)[1];
  const uint8_t vlen = (*req)[5];
  // The digest covers the EAP id, the password and the challenge value, in that order, as in CHAP.
  // Whatever follows the vlen challenge bytes is a name and stays out of it.
  Bytes hash_in{eap_id};
  hash_in.insert(hash_in.end(), password.begin(), password.end());
  hash_in.insert(hash_in.end(), req->begin() + 6, req->begin() + 6 + vlen);
  // Braces make this one byte with the value 16, the size field in front of the digest;
  // parentheses would make sixteen zero bytes. With the digest it is 17 bytes, so the EAP packet
  // is 22 long.
  Bytes value{16};
  const Bytes h = md5(hash_in);
  value.insert(value.end(), h.begin(), h.end());
  attrs = common;
  attrs.push_back({kEapMessage, eap(2, eap_id, 4, value)});
  // Returned unchanged, since the server finds the EAP session of its challenge by it.
  if (state) attrs.push_back({kState, *state});
  o.final_answer = c.exchange(kAccessRequest, attrs, &o.final_auth);
  return o;
}

TEST_F(FreeRadiusPeer, EapMd5ForAConfiguredUserIsChallengedThenAccepted) {
  Md5Outcome good, bad;
  run_in_netns(world_->ns_cli, [&] {
    RadiusClient c;
    good = run_eap_md5(c, "alice", "alice-pw");
    // The wrong password still gets a challenge, because it first matters in the second request;
    // the rejection is therefore expected in final_answer.
    bad = run_eap_md5(c, "alice", "wrong-pw");
  });
  ASSERT_TRUE(good.challenge) << world_->radius->process().output();
  EXPECT_EQ(good.challenge->code, kAccessChallenge);
  EXPECT_TRUE(answer_signed(*good.challenge, good.challenge_auth, kSecret));
  ASSERT_TRUE(good.final_answer) << world_->radius->process().output();
  EXPECT_EQ(good.final_answer->code, kAccessAccept) << world_->radius->process().output();
  EXPECT_TRUE(answer_signed(*good.final_answer, good.final_auth, kSecret));
  for (const auto* p : {&*good.challenge, &*good.final_answer}) {
    EXPECT_TRUE(p->get(kEapMessage)) << "code " << int(p->code);
    EXPECT_TRUE(p->get(kMessageAuthenticator)) << "code " << int(p->code);
  }
  ASSERT_TRUE(bad.final_answer);
  EXPECT_EQ(bad.final_answer->code, kAccessReject);
}

TEST_F(FreeRadiusPeer, HeartbeatIsRejectedWithoutTheDefaultDelay) {
  // kesta's heartbeat carries an EAP Request/Identity; FreeRADIUS NAKs it.
  // With the installed reject_delay of 1 s this answer would take a second.
  std::optional<Packet> ans;
  std::array<uint8_t, 16> auth{};
  Duration took{};
  run_in_netns(world_->ns_cli, [&] {
    RadiusClient c;
    const auto t0 = std::chrono::steady_clock::now();
    ans = c.exchange(kAccessRequest, {text(kUserName, "heartbeat"), {kEapMessage, eap(1, 1, 1, {})}}, &auth);
    took = std::chrono::steady_clock::now() - t0;
  });
  ASSERT_TRUE(ans) << world_->radius->process().output();
  EXPECT_EQ(ans->code, kAccessReject);
  EXPECT_TRUE(answer_signed(*ans, auth, kSecret));
  EXPECT_LT(took, 500ms);
}

TEST_F(FreeRadiusPeer, StatusServerIsAnsweredAndAWrongSecretIsNot) {
  std::optional<Packet> status, wrong;
  run_in_netns(world_->ns_cli, [&] {
    RadiusClient c;
    status = c.exchange(kStatusServer, {}, nullptr);
    // Silence is the expected result, so the whole limit is always waited out; 300 ms keeps that
    // short.
    wrong = c.exchange(kAccessRequest, {text(kUserName, "alice"), {kEapMessage, eap(2, 1, 1, {'a'})}}, nullptr, 300ms,
                       "not-the-secret");
  });
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, kAccessAccept);
  EXPECT_FALSE(wrong) << "a request signed with another secret must be dropped";
}

TEST_F(FreeRadiusPeer, DetailFileKeepsTheRequestsAttributeOrder) {
  // A name no other test uses, to find this request in the shared detail file. It is not a
  // configured user, which does no harm, as the request is recorded before the users are
  // consulted.
  const std::string user = "order-check";
  run_in_netns(world_->ns_cli, [&] {
    RadiusClient c;
    c.exchange(kAccessRequest,
               {text(kNasIdentifier, "nas-first"), text(kUserName, user), {kEapMessage, eap(2, 3, 1, {'o'})}}, nullptr);
  });
  std::vector<std::string> names;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& r : world_->radius->detail()) {
          bool ours = false;
          for (const auto& [k, v] : r) ours = ours || (k == "User-Name" && v == user);
          if (!ours) continue;
          names.clear();
          for (const auto& [k, v] : r) names.push_back(k);
          return true;
        }
        return false;
      },
      3s))
      << common::logging::slurp(world_->radius->detail_file());
  // A missing name yields names.size(). The last check proves that Message-Authenticator is
  // present, and the chain of smaller positions before it then proves the same for the other
  // three.
  const auto pos = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("NAS-Identifier"), pos("User-Name"));
  EXPECT_LT(pos("User-Name"), pos("EAP-Message"));
  EXPECT_LT(pos("EAP-Message"), pos("Message-Authenticator"));
  EXPECT_LT(pos("Message-Authenticator"), static_cast<long>(names.size()));
}

TEST_F(FreeRadiusPeer, TsharkDecodesTheExchangeWithTheSharedSecret) {
  TESTKIT_NEED_PROGRAM("tshark");
  TsharkOptions o;
  o.netns = world_->ns_cli;
  o.interface = world_->link.b;
  o.capture_filter = "udp port 1812";
  // A row holds its values in this order, so at(0) is the RADIUS code, at(2) the EAP code, at(3)
  // the EAP type and at(4) the authenticator check.
  o.fields = {"radius.code", "radius.id", "eap.code", "eap.type", "radius.authenticator.valid"};
  o.radius_secret = kSecret;
  // Must exist before the exchange, since packets sent earlier are not captured.
  Tshark shark(o);
  Md5Outcome out;
  run_in_netns(world_->ns_cli, [&] {
    RadiusClient c;
    out = run_eap_md5(c, "alice", "alice-pw");
  });
  ASSERT_TRUE(out.final_answer);
  const auto rows = shark.wait_rows(4, 5s);
  ASSERT_EQ(rows.size(), 4u) << shark.process().output();
  // Request, challenge, request, accept; in EAP terms the identity response, the server's request,
  // the MD5 response and success.
  const std::vector<std::string> codes{"1", "11", "1", "2"};
  const std::vector<std::string> eap_codes{"2", "1", "2", "3"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[i].at(0), codes[i]) << i;
    EXPECT_EQ(rows[i].at(2), eap_codes[i]) << i;
  }
  EXPECT_EQ(rows[1].at(3), "4") << "the challenge is EAP-MD5";
  // Only a dissector that knows the secret can check an answer's authenticator.
  EXPECT_EQ(rows[1].at(4), "1") << shark.process().output();
  EXPECT_EQ(rows[3].at(4), "1");
}

}  // namespace
}  // namespace testkit::peers
