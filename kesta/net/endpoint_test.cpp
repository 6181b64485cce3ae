/*
 * Exercises the UDP endpoints over real loopback sockets, and pausing, resuming and aborting over
 * a hand-made transport that only counts calls. The fixture spawns each coroutine body on its own
 * io_context and pumps that loop on the test thread, so endpoint calls, socket completions and
 * helper coroutines interleave without threads. Between an action and its check the bodies wait on
 * a short timer, since datagrams and woken waiters need the loop to run. Log records are checked
 * as well, so logging and its capture are set up before a test makes an endpoint.
 */
#include "kesta/net/endpoint.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <exception>

#include "common/daemon_logging.h"
#include "testing/support/common/logging_testing.h"

namespace kesta {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using common::logging::Level;
using common::logging::LogCapture;

constexpr const char* kEndpointModule = "EndpointTest";

// The string_view leaves out a literal's terminating zero: "access-request" becomes 14 bytes, the
// count expected in the Rx Packet log record.
Datagram bytes(std::string_view s) { return Datagram(s.begin(), s.end()); }

// Lets the loop run its ready handlers (the socket's completions) once more.
asio::awaitable<void> settle(std::chrono::milliseconds d = 20ms) {
  // The timer uses the awaiting coroutine's own executor, so only that coroutine is suspended and
  // other handlers on the loop go on.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::LoggingOptions lo;
    console_ = std::tmpfile();
    lo.console = console_;
    lo.print = console_;
    // A path in the test's directory that nothing here creates, so no syslog socket is found
    // there.
    lo.syslog_socket = dir_.file("no-syslog");
    logging_ = std::make_unique<common::Logging>(kEndpointModule, dir_.file("endpoint.log"), lo);
    ASSERT_TRUE(logging_->module_init(json{{"Directory", dir_.path()}}));
    log_ = std::make_unique<LogCapture>(kEndpointModule);
  }
  void TearDown() override {
    // The reverse of SetUp: the capture goes before the logging it reads, and the console file is
    // closed only after the logging that was handed it is gone.
    log_.reset();
    logging_.reset();
    // tmpfile returns null when it fails, and fclose must not be given null.
    if (console_) std::fclose(console_);
  }

  // Runs the coroutine on the test's loop; fails the test when it throws or
  // does not end within the bound.
  template <class F>
  void run(F body) {
    bool done = false;
    std::exception_ptr error;
    // body is a parameter of run, so the closure whose captures the coroutine uses stays alive
    // while the loop is pumped below.
    asio::co_spawn(io_, body(), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    // done and the clock are read between slices of 50 ms, so a body that hangs ends the wait
    // shortly after 10 s.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < end) io_.run_for(50ms);
    // ASSERT_TRUE and FAIL return from the function they stand in, which is why run returns void;
    // the calling test itself goes on after such a failure.
    ASSERT_TRUE(done) << "the coroutine did not end";
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        FAIL() << "threw: " << e.what();
      }
    }
  }

  // Turns a captured exception into text, with fixed words for another type and for a null
  // pointer. Comparing the result with "Endpoint is closed" thus checks type and message at once.
  static std::string closed_text(std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const EndpointIoError& x) {
      return x.what();
    } catch (...) {
      return "other exception";
    }
    return "no exception";
  }

  // Declared first and so destroyed last, after the logging objects that were given paths in it.
  common::logging::TempDir dir_;
  std::FILE* console_ = nullptr;
  std::unique_ptr<common::Logging> logging_;
  std::unique_ptr<LogCapture> log_;
  asio::io_context io_;
};

TEST_F(EndpointTest, LocalAndRemoteExchangeDatagrams) {
  run([&]() -> asio::awaitable<void> {
    auto local = open_local_endpoint(io_.get_executor(), "127.0.0.1");
    // No port was given, so the system picks one; the remote endpoint needs the number actually
    // bound.
    const HostPort at = local->address();
    EXPECT_EQ(at.host, "127.0.0.1");
    EXPECT_NE(at.port, 0);
    auto remote = open_remote_endpoint(io_.get_executor(), "127.0.0.1", at.port);
    EXPECT_EQ(remote->family(), AddressFamily::IPv4);
    EXPECT_EQ(remote->peer_socketname(), at.text());
    EXPECT_EQ(remote->text(), fmt::format("RemoteEndpoint: Socket: {}, Peer: {}, Address: {}",
                                          remote->address().text(), at.text(), at.text()));
    // A local endpoint has neither peer nor remote address; the labels stay and their values are
    // empty.
    EXPECT_EQ(local->text(), fmt::format("LocalEndpoint: Socket: {}, Peer: , Address: ", at.text()));

    remote->send(bytes("access-request"));
    ReceivedDatagram got = co_await local->receive();
    EXPECT_EQ(got.data, bytes("access-request"));
    EXPECT_EQ(got.sender, remote->address());
    EXPECT_TRUE(log_->has(Level::Debug, fmt::format("DatagramEndpointProtocol: Rx Packet: {}, 14 bytes",
                                                    remote->address().text())));

    // A local endpoint has no connected peer, so the reply has to name its destination. The remote
    // one accepts it because it comes from the address that endpoint is connected to.
    local->send(bytes("access-accept"), got.sender);
    EXPECT_EQ(co_await remote->receive(), bytes("access-accept"));

    // An empty datagram from the peer is data, not the end of the endpoint.
    remote->send(Datagram{});
    remote->send(bytes("after"));
    EXPECT_EQ((co_await local->receive()).data, Datagram{});
    EXPECT_EQ((co_await local->receive()).data, bytes("after"));
    EXPECT_FALSE(local->closed());
    local->close();
    remote->close();
    // The record comes from the connection_lost callback, so the loop gets time to make it first.
    co_await settle();
    EXPECT_TRUE(log_->has(Level::Info, "DatagramEndpointProtocol: connection lost"));
  });
}

TEST_F(EndpointTest, CloseEndsWaitingReceiversAndRefusesFurtherUse) {
  run([&]() -> asio::awaitable<void> {
    auto local = open_local_endpoint(io_.get_executor(), "127.0.0.1");
    auto remote = open_remote_endpoint(io_.get_executor(), "127.0.0.1", local->address().port);
    // Two receivers wait; closing the endpoint from a third coroutine ends both.
    std::exception_ptr first, second;
    int ended = 0;
    // The waiters are detached but use this closure, first, second and ended by reference. All of
    // these live in the test coroutine's frame, so the waiters must finish before the body
    // returns.
    auto waiter = [&](std::exception_ptr& out) -> asio::awaitable<void> {
      try {
        co_await local->receive();
      } catch (...) {
        out = std::current_exception();
      }
      ++ended;
    };
    asio::co_spawn(io_, waiter(first), asio::detached);
    asio::co_spawn(io_, waiter(second), asio::detached);
    co_await settle();
    // Still 0 shows that both receivers are suspended, so the later 2 is the effect of close.
    EXPECT_EQ(ended, 0);
    local->close();
    local->close();  // later calls do nothing
    co_await settle();
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(closed_text(first), "Endpoint is closed");
    EXPECT_EQ(closed_text(second), "Endpoint is closed");

    EXPECT_TRUE(local->closed());
    EXPECT_EQ(local->transport(), nullptr);
    EXPECT_THROW(local->send(bytes("x"), HostPort{"127.0.0.1", 9}), EndpointIoError);
    EXPECT_THROW(local->receive_no_wait(), EndpointIoError);
    // Unlike a repeated close, abort on a closed endpoint throws.
    EXPECT_THROW(local->abort(), EndpointIoError);
    EXPECT_THROW(local->address(), EndpointIoError);

    // A closed local endpoint no longer takes datagrams from the socket.
    remote->send(bytes("one"));
    co_await settle();
    EXPECT_EQ(local->queued(), 0u);
    remote->close();
  });
}

TEST_F(EndpointTest, QueuedDatagramsOutliveCloseAndBoundedQueueDrops) {
  run([&]() -> asio::awaitable<void> {
    // With room for two, "a" and "b" are queued and "c" is dropped with one warning. Taking "a"
    // makes room for "d", so "b" and "d" are left at close and are still handed out before receive
    // throws.
    auto local = open_local_endpoint(io_.get_executor(), "127.0.0.1", 0, AddressFamily::IPv4, 2);
    EXPECT_EQ(local->queue_size(), 2u);
    auto remote = open_remote_endpoint(io_.get_executor(), "127.0.0.1", local->address().port);
    // Open and empty gives nullopt; closed and empty throws instead.
    EXPECT_EQ(local->receive_no_wait(), std::nullopt);
    for (const char* s : {"a", "b", "c"}) remote->send(bytes(s));
    co_await settle();
    EXPECT_EQ(local->queued(), 2u);
    EXPECT_EQ(log_->count(Level::Warning, fmt::format("Authenticator: Endpoint {} queue is full", local->text())), 1u);
    EXPECT_EQ(local->receive_no_wait()->data, bytes("a"));
    // Room again once the receiver caught up.
    remote->send(bytes("d"));
    co_await settle();
    local->close();
    EXPECT_EQ((co_await local->receive()).data, bytes("b"));
    EXPECT_EQ((co_await local->receive()).data, bytes("d"));
    std::exception_ptr end;
    try {
      co_await local->receive();
    } catch (...) {
      end = std::current_exception();
    }
    EXPECT_EQ(closed_text(end), "Endpoint is closed");
    remote->close();
  });
}

TEST_F(EndpointTest, WithoutATransportNothingIsSent) {
  Endpoint e(io_.get_executor());
  EXPECT_EQ(e.family(), AddressFamily::IPv4);
  EXPECT_EQ(e.text(), "Socket: , Peer: , Address: ");
  try {
    e.send(bytes("x"), HostPort{"127.0.0.1", 9});
    FAIL() << "sent without a transport";
  } catch (const EndpointIoError& x) {
    EXPECT_STREQ(x.what(), "Transport is not available");
  }
  EXPECT_THROW(e.address(), EndpointIoError);
  // Abort without a transport still closes.
  e.abort();
  EXPECT_TRUE(e.closed());
}

TEST_F(EndpointTest, AnExistingSocketGivesItsFamilyAndAddress) {
  run([&]() -> asio::awaitable<void> {
    asio::ip::udp::socket s(io_, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0));
    // Read before the move below, as a moved-from socket is no longer open and has no local
    // endpoint to ask for.
    const uint16_t port = s.local_endpoint().port();
    TransportOptions o;
    o.socket.emplace(std::move(s));
    // IPv4 is passed although the socket is IPv6: the family expected next must come from the
    // socket, not from the argument.
    auto local = open_local_endpoint(io_.get_executor(), "", 0, AddressFamily::IPv4, 0, std::move(o));
    EXPECT_EQ(local->family(), AddressFamily::IPv6);
    EXPECT_EQ(local->address(), (HostPort{"::1", port}));
    auto remote = open_remote_endpoint(io_.get_executor(), "::1", port, AddressFamily::IPv6);
    EXPECT_EQ(remote->family(), AddressFamily::IPv6);
    remote->send(bytes("v6"));
    EXPECT_EQ((co_await local->receive()).data, bytes("v6"));
    local->close();
    remote->close();
  });
}

TEST_F(EndpointTest, ErrorsFromTheSocketAreLogged) {
  run([&]() -> asio::awaitable<void> {
    // A port nobody listens on: the ICMP refusal comes back on the connected socket.
    auto gone = open_local_endpoint(io_.get_executor(), "127.0.0.1");
    const uint16_t port = gone->address().port;
    gone->close();
    co_await settle();
    auto remote = open_remote_endpoint(io_.get_executor(), "127.0.0.1", port);
    remote->send(bytes("anyone?"));
    // The refusal arrives some time after the send, hence a longer wait than the default 20 ms.
    co_await settle(100ms);
    EXPECT_TRUE(log_->has(Level::Warning, fmt::format("Datagram Endpoint Protocol: Endpoint {} received an error: ",
                                                      remote->text())))
        << "no error record";
    // The endpoint goes on receiving after an error.
    EXPECT_FALSE(remote->closed());
    remote->close();
  });
}

// A transport that pauses writing like a full socket buffer.
class PausingTransport final : public DatagramTransport {
 public:
  // Nothing here calls the protocol back; the tests make the pause, resume and lost callbacks
  // themselves.
  void sendto(const Datagram&, const std::optional<HostPort>&) override { ++sent; }
  void close() override { ++closes; }
  void abort() override { ++aborts; }
  std::optional<HostPort> sockname() const override { return HostPort{"10.0.0.1", 1812}; }
  std::optional<HostPort> peername() const override { return std::nullopt; }
  int sent = 0, closes = 0, aborts = 0;
};

TEST_F(EndpointTest, DrainWaitsForWritesToResume) {
  run([&]() -> asio::awaitable<void> {
    auto e = std::make_shared<Endpoint>(io_.get_executor());
    // The protocol holds the endpoint weakly, so e must stay alive here for the callbacks to have
    // any effect.
    DatagramEndpointProtocol proto(e);
    auto t = std::make_shared<PausingTransport>();
    proto.connection_made(t);
    EXPECT_EQ(e->local_socketname(), "10.0.0.1:1812");
    co_await e->drain();  // not paused: at once

    proto.pause_writing();
    bool drained = false;
    // co_spawn is given the lambda itself and keeps it while its coroutine runs, so a temporary
    // closure is fine here.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await e->drain();
          drained = true;
        },
        asio::detached);
    co_await settle();
    EXPECT_FALSE(drained);
    proto.resume_writing();
    co_await settle();
    EXPECT_TRUE(drained);

    // A lost connection also ends a pending drain, and closes the endpoint.
    proto.pause_writing();
    drained = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await e->drain();
          drained = true;
        },
        asio::detached);
    co_await settle();
    proto.connection_lost(std::nullopt);
    co_await settle();
    EXPECT_TRUE(drained);
    EXPECT_TRUE(e->closed());
    // Losing the connection makes the endpoint close its transport, exactly once.
    EXPECT_EQ(t->closes, 1);
  });
}

TEST_F(EndpointTest, AbortDropsTheTransportAtOnce) {
  // No coroutine is needed: send and abort reach the counting transport directly, so the counters
  // can be read without running the loop.
  auto e = std::make_shared<Endpoint>(io_.get_executor());
  DatagramEndpointProtocol proto(e);
  auto t = std::make_shared<PausingTransport>();
  proto.connection_made(t);
  e->send(bytes("x"), HostPort{"10.0.0.2", 1812});
  EXPECT_EQ(t->sent, 1);
  e->abort();
  EXPECT_EQ(t->aborts, 1);
  EXPECT_TRUE(e->closed());
  EXPECT_EQ(e->transport(), nullptr);
}

}  // namespace
}  // namespace kesta
