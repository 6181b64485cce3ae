/*
 * Drives one proxy between fake server links and an idle subscriber session, and checks the
 * datagrams, reports and log lines that result. The rig's objects share one io_context that the
 * tests poll by hand, so posted work waits for a poll. Table cases each build a fresh rig, which
 * keeps the fakes' counts separate. The last test adds a second thread that moves the proxy while
 * it sends.
 */
#include "kesta/radius/radius_client_session.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>

#include <atomic>
#include <functional>
#include <thread>

#include "kesta/codec/eap.h"
#include "kesta/codec/frame_layers.h"
#include "testing/support/kesta/client_fakes.h"
#include "testing/support/kesta/radius_answers.h"
#include "testing/support/kesta/radius_side_fakes.h"

namespace {

using namespace kesta;
namespace tk = testkit::kesta;
using common::logging::Level;

const ServerKey kServerA{"10.0.0.1", 1812};
const ServerKey kServerB{"10.0.0.2", 1812};
constexpr std::string_view kSubscriber = "0a:00:00:00:00:01";

// Each call builds a new packet object, so two calls with the same id are still different requests
// to the proxy. A test gets a retransmission by sending the returned message twice.
RadiusMessage request(uint8_t eap_id) {
  RelayDataFields f;
  f.uname_override = "DEFAULT";
  return RadiusMessage{std::make_shared<const EapIdentity>(EapCode::RESPONSE, eap_id, "alice"), "alice", nullptr,
                       std::make_shared<const RelayData>(f)};
}

// One proxy on the test thread's loop, pointing at server A, with B beside it.
struct ProxyRig {
  // Every line this rig's objects log, while it lives.
  tk::CapturedAuthLog log;
  ProxyRig() {
    proxy = std::make_shared<RadiusClientSession>(manager, a, session, loop, false);
  }
  const Outbound& last(const tk::FakeServerLink& link) const { return link.sent.back(); }

  asio::io_context loop;
  // Keeps poll() working after the loop has run out of work once.
  asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
  std::shared_ptr<tk::ScriptedRadius> manager = std::make_shared<tk::ScriptedRadius>();
  std::shared_ptr<tk::FakeServerLink> a = std::make_shared<tk::FakeServerLink>(loop, kServerA);
  std::shared_ptr<tk::FakeServerLink> b = std::make_shared<tk::FakeServerLink>(loop, kServerB);
  std::shared_ptr<ClientSession> session = tk::idle_session(loop, std::string(kSubscriber));
  std::shared_ptr<RadiusClientSession> proxy;
};

// Every case sends once, lets something happen, then sends again and compares the two datagrams.
// Handing back the same message keeps its pointers equal, which is what the proxy looks at;
// request(8) or a move to B breaks the match.
TEST(RadiusClientSession, RetransmissionResendsTheKeptDatagramOnlyToTheSameServer) {
  struct Case {
    const char* name;
    // What happens between the first transmission and the second send.
    std::function<RadiusMessage(ProxyRig&, const RadiusMessage& first)> between;
    bool to_b;
    bool same_datagram;
  };
  const std::vector<Case> cases = {
      {"retransmission", [](ProxyRig&, const RadiusMessage& m) { return m; }, false, true},
      {"new request", [](ProxyRig&, const RadiusMessage&) { return request(8); }, false, false},
      {"moved to another server",
       [](ProxyRig& r, const RadiusMessage& m) {
         r.proxy->set_server_session(r.b);
         return m;
       },
       true, false},
      {"first transmission answered meanwhile",
       [](ProxyRig& r, const RadiusMessage& m) {
         // Completes the first exchange with a signed accept that echoes its identifier. The proxy
         // still flags the second send as a retransmission, because message and server are
         // unchanged, but the answered request is finished, so a new datagram is expected.
         const tk::ReadBack first = tk::read_back(r.last(*r.a).datagram);
         const auto accept = tk::sign_answer(2, first.identifier, first.authenticator, {}, tk::kFakeSecret);
         EXPECT_TRUE(r.a->lifecycle.receive_answer(wuro::ByteView(accept.data(), accept.size()), 0).has_value());
         return m;
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyRig r;
    const RadiusMessage first = request(7);
    ASSERT_EQ(r.proxy->send(first), kServerA);
    r.loop.poll();
    ASSERT_EQ(r.a->sent.size(), 1u);
    // Copied, because last returns a reference into a container that the second send appends to.
    const Outbound sent1 = r.last(*r.a);
    ASSERT_EQ(sent1.status, OutboundStatus::ready);

    const RadiusMessage second = c.between(r, first);
    EXPECT_EQ(r.proxy->send(second), c.to_b ? kServerB : kServerA);
    r.loop.poll();
    const tk::FakeServerLink& target = c.to_b ? *r.b : *r.a;
    ASSERT_FALSE(target.sent.empty());
    const Outbound sent2 = r.last(target);
    ASSERT_EQ(sent2.status, OutboundStatus::ready);
    const tk::ReadBack one = tk::read_back(sent1.datagram);
    const tk::ReadBack two = tk::read_back(sent2.datagram);
    if (c.same_datagram) {
      EXPECT_EQ(sent2.datagram, sent1.datagram);
      EXPECT_TRUE(r.a->lifecycle.is_held(one.identifier));
    } else {
      EXPECT_NE(two.authenticator, one.authenticator);
      // Each link has its own lifecycle, so B may hand out the number A used; only two requests on
      // A must have different identifiers.
      if (!c.to_b) {
        EXPECT_NE(two.identifier, one.identifier);
      }
    }
    // Server A saw one transmission per send that went to it.
    EXPECT_EQ(r.a->sent.size(), c.to_b ? 1u : 2u);
  }
}

TEST(RadiusClientSession, SendGivesTheServerKeyOnlyWhenProxyAndServerAreOpen) {
  struct Case {
    const char* name;
    std::function<void(ProxyRig&)> setup;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"open", [](ProxyRig&) {}, true},
      {"no server session", [](ProxyRig& r) { r.proxy->set_server_session(nullptr); }, false},
      {"server closed", [](ProxyRig& r) { r.a->is_closed = true; }, false},
      {"proxy closed", [](ProxyRig& r) { r.proxy->close(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyRig r;
    c.setup(r);
    // After close the loop has not been polled yet, so the proxy still points at A and it is the
    // closed flag that stops the send.
    const auto key = r.proxy->send(request(3));
    r.loop.poll();
    EXPECT_EQ(key.has_value(), c.sent);
    if (c.sent) {
      EXPECT_EQ(*key, kServerA);
    }
    EXPECT_EQ(r.a->sent.size(), c.sent ? 1u : 0u);
    // Logged only past the guard in send, so the line must appear exactly when a key comes back.
    EXPECT_EQ(r.log.has(Level::Info, "RadiusClientSession: dev-1/10.0.0.1:1812/0a:00:00:00:00:01: Sending packet to "
                                   "radius server: 10.0.0.1:1812"),
              c.sent);
  }
}

TEST(RadiusClientSession, ReportsReachTheServerOnlyWithAKeyAndAnOpenProxy) {
  struct Case {
    const char* name;
    bool success;
    std::optional<ServerKey> key;
    bool close_first;
    bool passed;
  };
  const std::vector<Case> cases = {
      {"success", true, kServerA, false, true},
      {"timeout", false, kServerA, false, true},
      {"success without a key", true, std::nullopt, false, false},
      {"timeout after close", false, kServerA, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyRig r;
    if (c.close_first) r.proxy->close();
    if (c.success) {
      r.proxy->process_radius_response_success(c.key);
    } else {
      r.proxy->process_radius_response_timeout(c.key);
    }
    // No poll comes first: the reports are direct calls, unlike a send, so their effect shows as
    // soon as they return.
    const auto& got = c.success ? r.a->successes : r.a->timeouts;
    EXPECT_EQ(got.size(), c.passed ? 1u : 0u);
    if (c.passed) {
      EXPECT_EQ(got.front(), kServerA);
    }
    EXPECT_EQ(r.log.has(Level::Info, fmt::format("{}: key: 10.0.0.1:1812", c.success ? "Rx Success" : "Rx Timeout")),
              c.passed);
  }
}

TEST(RadiusClientSession, AnswerIsHandedToAnOpenSubscriberSessionOnly) {
  for (const bool close_proxy : {false, true}) {
    SCOPED_TRACE(close_proxy ? "proxy closed" : "proxy open");
    ProxyRig r;
    r.session->run();
    r.loop.poll();
    if (close_proxy) r.proxy->close();
    r.proxy->rx_packet(tk::answer_message({2, 4, tk::eap_packet(3, 1), std::nullopt}));
    r.loop.poll();
    // The line is the session's, so it shows the answer arrived there and not merely that the
    // proxy let it pass.
    EXPECT_EQ(r.log.has(Level::Info, "Session: 0a:00:00:00:00:01: ServerMessage Received"), !close_proxy);
    r.session->close();
    r.loop.poll();
  }
}

TEST(RadiusClientSession, CloseReleasesOnceAndDropsItsReferencesOnItsLoop) {
  ProxyRig r;
  EXPECT_EQ(r.proxy->describe(), "RadiusClientSession: Server: 10.0.0.1:1812, Client: 0a:00:00:00:00:01, Closed: false");
  // The identifier it holds is freed on the server's side.
  r.proxy->send(request(1));
  r.loop.poll();
  const uint8_t id = r.a->sent.at(0).identifier;
  ASSERT_TRUE(r.a->lifecycle.is_held(id));

  r.proxy->close();
  r.proxy->close();
  // Checked before polling: the manager is told within close itself, while the server's release
  // and the dropping of references wait for the loop.
  EXPECT_EQ(r.manager->released, 1);
  EXPECT_EQ(r.log.count(Level::Info, "RadiusClientSession: dev-1/10.0.0.1:1812/0a:00:00:00:00:01: Closing"), 1u);
  EXPECT_TRUE(r.proxy->closed());
  r.loop.poll();
  EXPECT_EQ(r.a->releases, 1);
  // No authenticator for the id means the server side has given the identifier up.
  EXPECT_FALSE(r.a->lifecycle.request_authenticator(id).has_value());
  EXPECT_EQ(r.proxy->client_session(), nullptr);
  EXPECT_EQ(r.proxy->server_session(), nullptr);
  EXPECT_EQ(r.proxy->describe(), "RadiusClientSession: Server: None, Client: 0a:00:00:00:00:01, Closed: true");
  EXPECT_EQ(r.proxy->log_line("x"), "RadiusClientSession: 0a:00:00:00:00:01: x");
}

// The manager moves the proxy on its own loop while the subscriber sends:
// each send reads the server once and goes where its key says.
TEST(RadiusClientSession, ServerMovedByAnotherThreadWhileSending) {
  ProxyRig r;
  std::atomic<bool> stop{false};
  std::thread mover([&] {
    // Points at B for i = 0, at A for i = 1, and so on. Neither is null or closed, so every send
    // below has to return a key.
    for (int i = 0; !stop.load(); ++i) r.proxy->set_server_session(i % 2 ? r.a : r.b);
  });
  size_t to_a = 0;
  size_t to_b = 0;
  for (int i = 0; i < 2000; ++i) {
    const auto key = r.proxy->send(request(static_cast<uint8_t>(i)));
    ASSERT_TRUE(key.has_value());
    (*key == kServerA ? to_a : to_b) += 1;
    // Runs the posted transmission here, so the links' sent lists are touched by this thread
    // alone.
    r.loop.poll();
  }
  stop = true;
  mover.join();
  // If send read the server twice, a move in between could return A's key for a message posted to
  // B, and these counts would differ.
  EXPECT_EQ(r.a->sent.size(), to_a);
  EXPECT_EQ(r.b->sent.size(), to_b);
}

}  // namespace
