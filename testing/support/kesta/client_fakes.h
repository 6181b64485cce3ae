#pragma once
// Scriptable stand-ins for what surrounds the client sessions in tests: the
// RADIUS side (a proxy source whose proxies record every request and take
// scripted answers), a transmitter that records what the sessions send, and
// a loop the test thread drives on the test clock. Everything here runs on
// the test thread, which is also the loop's.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/daemon_logging.h"
#include "testing/support/common/logging_testing.h"
#include "kesta/client/client_session.h"
#include "kesta/client/radius_proxy.h"
#include "kesta/net/eapol_interface.h"

namespace testkit::kesta {

using ::kesta::ClientSession;
using ::kesta::RadiusMessage;
using ::kesta::ServerKey;
using common::Clock;

// The authenticator's module logger, live and captured, its console and
// file output in a temporary directory.
struct CapturedAuthLog {
  CapturedAuthLog() {
    common::LoggingOptions lo;
    lo.console = out;
    lo.print = out;
    logging = std::make_unique<common::AuthenticatorLogging>(lo);
    logging->module_init({{"Directory", dir.path()}, {"FileSize", 1000000}, {"FileCount", 2}});
  }
  ~CapturedAuthLog() {
    logging.reset();
    std::fclose(out);
  }
  CapturedAuthLog(const CapturedAuthLog&) = delete;
  CapturedAuthLog& operator=(const CapturedAuthLog&) = delete;
  bool has(common::logging::Level l, std::string_view text) const { return capture.has(l, text); }
  size_t count(common::logging::Level l, std::string_view text) const { return capture.count(l, text); }

  common::logging::TempDir dir;
  std::FILE* out = std::fopen(dir.file("out.txt").c_str(), "w+");
  std::unique_ptr<common::AuthenticatorLogging> logging;
  common::logging::LogCapture capture{"Auth"};
};

// A loop driven by the test thread on a manual clock: each step moves the
// clock and runs what became due (the reactor looks at its timers at most
// 1 ms apart while a manual clock is installed).
class DrivenLoop {
 public:
  explicit DrivenLoop(common::ManualClock& clock) : clock_(clock) {}
  asio::io_context& loop() { return loop_; }
  Clock::duration elapsed() const { return clock_.now() - t0_; }
  void settle() {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      while (loop_.poll() > 0) {
      }
    }
  }
  // Runs for `total` in steps; stops early once `until` holds.
  template <class Pred>
  bool run_until(Pred until, Clock::duration total, Clock::duration step = std::chrono::milliseconds(10)) {
    settle();
    for (Clock::duration d{0}; d < total; d += step) {
      if (until()) return true;
      clock_.advance(step);
      settle();
    }
    return until();
  }
  void run_for(Clock::duration total, Clock::duration step = std::chrono::milliseconds(10)) {
    run_until([] { return false; }, total, step);
  }

 private:
  common::ManualClock& clock_;
  Clock::time_point t0_ = clock_.now();
  asio::io_context loop_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
};

class ScriptedProxy final : public ::kesta::RadiusProxy {
 public:
  struct Sent {
    RadiusMessage message;
    Clock::duration at;
  };
  using Elapsed = std::function<Clock::duration()>;
  ScriptedProxy(std::weak_ptr<ClientSession> session, Elapsed elapsed)
      : session_(std::move(session)), elapsed_(std::move(elapsed)) {}

  std::optional<ServerKey> send(const RadiusMessage& request) override {
    if (closed || !give_key) return std::nullopt;
    sent.push_back({request, elapsed_()});
    return key;
  }
  void process_radius_response_success(const std::optional<ServerKey>& k) override {
    if (k) successes.push_back(*k);
  }
  void process_radius_response_timeout(const std::optional<ServerKey>& k) override {
    if (k) timeouts.push_back(*k);
  }
  void close() override { closed = true; }
  std::string describe() const override { return "ScriptedProxy: " + key.text(); }

  // An answer from the server, handed to the session on its loop.
  void answer(std::shared_ptr<const ::kesta::ServerMessage> m) {
    if (auto s = session_.lock())
      asio::post(s->event_loop(), [s, m] { s->rx_packet(::kesta::SessionItem{m, 0}); });
  }

  ServerKey key{"10.0.0.1", 1812};
  bool give_key = true;
  bool closed = false;
  std::vector<Sent> sent;
  std::vector<ServerKey> successes;
  std::vector<ServerKey> timeouts;

 private:
  std::weak_ptr<ClientSession> session_;
  Elapsed elapsed_;
};

class ScriptedRadius final : public ::kesta::RadiusProxySource {
 public:
  // Request times from the driven loop's test clock.
  explicit ScriptedRadius(const DrivenLoop& loop) : elapsed_([&loop] { return loop.elapsed(); }) {}
  // No request times (the loops run on their own threads).
  ScriptedRadius() : elapsed_([] { return Clock::duration{}; }) {}
  std::shared_ptr<::kesta::RadiusProxy> get_new_session(const std::shared_ptr<ClientSession>& s) override {
    if (!open) return nullptr;
    auto p = std::make_shared<ScriptedProxy>(s, elapsed_);
    proxies[s->key()] = p;
    return p;
  }
  void release_client_proxy(::kesta::RadiusProxy&) override { ++released; }
  ScriptedProxy& proxy(const std::string& key) { return *proxies.at(key); }

  bool open = true;
  int released = 0;
  std::map<std::string, std::shared_ptr<ScriptedProxy>> proxies;

 private:
  ScriptedProxy::Elapsed elapsed_;
};

// What the sessions hand the interface, with the test time it arrived.
class RecordingTransmitter final : public ::kesta::EapolTransmitter {
 public:
  struct Sent {
    ::kesta::EapolTxRequest request;
    Clock::duration at;
  };
  explicit RecordingTransmitter(DrivenLoop& loop) : loop_(loop) {}
  void run() override {}
  bool tx_packet(::kesta::EapolTxRequest r) override {
    if (closed_ || refuse) return false;
    sent.push_back({std::move(r), loop_.elapsed()});
    return true;
  }
  bool closed() const override { return closed_; }
  void close() override { closed_ = true; }
  asio::io_context& event_loop() const override { return loop_.loop(); }

  bool refuse = false;
  std::vector<Sent> sent;

 private:
  DrivenLoop& loop_;
  bool closed_ = false;
};

}  // namespace testkit::kesta
