#pragma once
// Stand-ins around the RADIUS side's proxies and request side in tests: a
// server session that builds its datagrams through a real request side and
// records them, subscriber sessions to point proxies at, and the datagram
// read back into its header and attributes. Everything here runs on the
// test thread, which also runs the loop.

#include <asio/io_context.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kesta/client/client_session.h"
#include "kesta/codec/radius_attributes.h"
#include "kesta/radius/radius_client_session.h"
#include "kesta/radius/radius_lifecycle.h"
#include "testing/support/kesta/radius_wire_testing.h"

namespace testkit::kesta {

inline constexpr std::string_view kFakeSecret = "s3cret-for-tests";

// A server session whose transmissions go through a real request side.
class FakeServerLink final : public ::kesta::RadiusServerLink {
 public:
  FakeServerLink(asio::io_context& loop, ::kesta::ServerKey key, ::kesta::RadiusLifecycleOptions opts = {})
      : loop_(loop), key_(std::move(key)), lifecycle(loop, with_secret(std::move(opts))) {}

  const ::kesta::ServerKey& server_key() const override { return key_; }
  const std::string& device_id() const override { return device_; }
  bool closed() const override { return is_closed; }
  asio::io_context& event_loop() override { return loop_; }
  void send_radius_message(const ::kesta::RadiusTransmission& tx,
                           const std::shared_ptr<::kesta::RadiusClientSession>& proxy) override {
    auto out = lifecycle.process_outbound(tx, proxy);
    sent.push_back(out);
  }
  void release_radius_client(const std::shared_ptr<::kesta::RadiusClientSession>& proxy) override {
    ++releases;
    lifecycle.release_proxy(proxy);
  }
  void process_radius_response_success(const ::kesta::ServerKey& k) override { successes.push_back(k); }
  void process_radius_response_timeout(const ::kesta::ServerKey& k) override { timeouts.push_back(k); }

  bool is_closed = false;
  int releases = 0;
  std::vector<::kesta::Outbound> sent;
  std::vector<::kesta::ServerKey> successes;
  std::vector<::kesta::ServerKey> timeouts;

 private:
  static ::kesta::RadiusLifecycleOptions with_secret(::kesta::RadiusLifecycleOptions o) {
    if (o.secret.empty()) o.secret = ::kesta::SharedSecret(std::string(kFakeSecret));
    return o;
  }
  asio::io_context& loop_;
  ::kesta::ServerKey key_;
  std::string device_ = "dev-1";

 public:
  ::kesta::RadiusLifecycle lifecycle;
};

// A subscriber session that is never run: the request side reads its key
// (the MAC) and port id.
inline std::shared_ptr<::kesta::ClientSession> idle_session(asio::io_context& loop, const std::string& mac,
                                                           const std::string& port_id = "02:00:00:aa:00:01") {
  ::kesta::ClientSessionOptions o;
  o.port_id = port_id;
  return std::make_shared<::kesta::ClientSession>(std::weak_ptr<::kesta::ClientSessionManager>{}, mac, loop, o);
}

inline std::string nth_mac(size_t n) { return fmt::format("0a:00:00:00:{:02x}:{:02x}", (n >> 8) & 0xff, n & 0xff); }

// The datagram's header and its attributes as (type, value) texts: text
// attributes by their text, numbers in decimal, addresses as text, State
// in hex, EAP-Message as "EAP {code}/{id}", Message-Authenticator as "MA".
struct ReadBack {
  uint8_t code = 0;
  uint8_t identifier = 0;
  RadiusAuth authenticator{};
  std::vector<std::pair<int, std::string>> attributes;
};

inline ReadBack read_back(const WireBytes& datagram) {
  ReadBack r;
  if (datagram.size() < 20) return r;
  r.code = datagram[0];
  r.identifier = datagram[1];
  std::copy(datagram.begin() + 4, datagram.begin() + 20, r.authenticator.begin());
  auto attrs = ::kesta::Attribute::extract_attributes(::kesta::ByteView(datagram.data() + 20, datagram.size() - 20));
  if (!attrs) return r;
  for (const auto& a : attrs.value()) {
    std::string v;
    if (auto t = std::dynamic_pointer_cast<const ::kesta::TextAttribute>(a)) {
      v = t->text();
    } else if (auto n = std::dynamic_pointer_cast<const ::kesta::NumberAttribute>(a)) {
      v = std::to_string(n->number());
    } else if (auto i4 = std::dynamic_pointer_cast<const ::kesta::NasIpAddress>(a)) {
      v = i4->address();
    } else if (auto i6 = std::dynamic_pointer_cast<const ::kesta::NasIpv6Address>(a)) {
      v = i6->address();
    } else if (auto s = std::dynamic_pointer_cast<const ::kesta::State>(a)) {
      v = to_hex(s->bytes());
    } else if (auto e = std::dynamic_pointer_cast<const ::kesta::EapMessage>(a)) {
      v = fmt::format("EAP {}/{}", static_cast<int>(e->eap_message()->code()), e->eap_message()->identifier());
    } else if (std::dynamic_pointer_cast<const ::kesta::MessageAuthenticator>(a)) {
      v = "MA";
    } else {
      v = "?";
    }
    r.attributes.emplace_back(a->type(), v);
  }
  return r;
}

}  // namespace testkit::kesta
