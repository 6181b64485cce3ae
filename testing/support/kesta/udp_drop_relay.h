#pragma once
// A UDP relay between the authenticator and a RADIUS server, inside one
// namespace: it forwards every request, records each one (identifier,
// request authenticator, bytes) and each answer, drops the answers a test
// asks it to, and holds answers back while told to. Its thread is its own;
// hold and the records: any thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/net/netns.h"

namespace testkit::kesta {

class UdpDropRelay {
 public:
  struct Seen {
    std::vector<uint8_t> bytes;
    bool dropped = false;
  };
  // Drops the answer when it returns true.
  using DropAnswer = std::function<bool(const std::vector<uint8_t>& answer, size_t answer_index)>;

  UdpDropRelay(const std::string& ns, uint16_t server_port, DropAnswer drop = nullptr) : drop_(std::move(drop)) {
    {
      common::net::ScopedNetns in(ns);
      front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (front_ < 0 || back_ < 0 || ::bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("relay: cannot bind");
    port_ = ntohs(a.sin_port);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.sin_port = htons(server_port);
    if (::connect(back_, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) throw std::runtime_error("relay: connect");
    thread_ = std::thread([this] { body(); });
  }
  ~UdpDropRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  UdpDropRelay(const UdpDropRelay&) = delete;
  UdpDropRelay& operator=(const UdpDropRelay&) = delete;

  uint16_t port() const { return port_; }
  // While on, answers wait in the relay; turned off, they go in arrival order.
  void hold(bool on) { hold_ = on; }
  std::vector<Seen> requests() const {
    std::lock_guard lk(m_);
    return requests_;
  }
  std::vector<Seen> answers() const {
    std::lock_guard lk(m_);
    return answers_;
  }
  // Every request as it arrived and every answer as it was passed on
  // (true: a request).
  std::vector<std::pair<bool, std::vector<uint8_t>>> sequence() const {
    std::lock_guard lk(m_);
    return sequence_;
  }

 private:
  void body() {
    std::vector<uint8_t> buf(4096);
    sockaddr_in peer{};
    bool have_peer = false;
    auto pass_on = [&](const std::vector<uint8_t>& d) {
      {
        std::lock_guard lk(m_);
        sequence_.emplace_back(false, d);
      }
      ::sendto(front_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    };
    while (!stop_) {
      if (!hold_ && have_peer) {
        for (const auto& d : held_) pass_on(d);
        held_.clear();
      }
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(p, 2, 5) <= 0) continue;
      if (p[0].revents & POLLIN) {
        socklen_t len = sizeof peer;
        const ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n > 0) {
          have_peer = true;
          std::vector<uint8_t> d(buf.begin(), buf.begin() + n);
          {
            std::lock_guard lk(m_);
            requests_.push_back({d, false});
            sequence_.emplace_back(true, d);
          }
          ::send(back_, d.data(), d.size(), 0);
        }
      }
      if (p[1].revents & POLLIN) {
        const ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n > 0) {
          std::vector<uint8_t> d(buf.begin(), buf.begin() + n);
          bool drop = false;
          {
            std::lock_guard lk(m_);
            drop = drop_ && drop_(d, answers_.size());
            answers_.push_back({d, drop});
          }
          if (drop || !have_peer) continue;
          if (hold_) {
            held_.push_back(std::move(d));
          } else {
            pass_on(d);
          }
        }
      }
    }
  }

  DropAnswer drop_;
  int front_ = -1;
  int back_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hold_{false};
  std::vector<std::vector<uint8_t>> held_;  // the relay's thread only
  mutable std::mutex m_;
  std::vector<Seen> requests_;
  std::vector<Seen> answers_;
  std::vector<std::pair<bool, std::vector<uint8_t>>> sequence_;
  std::thread thread_;
};

}  // namespace testkit::kesta
