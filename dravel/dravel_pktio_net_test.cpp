// Packet I/O over a router port that is a veth end: sends reach the far end
// only from attached handles, and frames from the far end reach the receive
// handler on the packet I/O thread, which may send itself.

#include "dravel/dravel_pktio.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "dravel/dravel_host.h"
#include "testing/netns.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/dravel/dravel_rig.h"

namespace dravel {
namespace {

using namespace std::chrono_literals;
using dravel::testing::DravelRun;

constexpr uint32_t kRouterPortIfh = 0x3000;
constexpr uint16_t kPktioNetEthertype = 0x88b5;  // local experimental: no stack noise

// Builds a 14-byte Ethernet header, with the broadcast address as destination and the ethertype in
// bytes 12 and 13, then 60 bytes of the marker. The frame is 74 bytes long and the marker can be
// read at index 14.
std::vector<unsigned char> marked_frame(unsigned char marker) {
  std::vector<unsigned char> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 2,
                                  kPktioNetEthertype >> 8, kPktioNetEthertype & 0xff};
  f.resize(f.size() + 60, marker);
  return f;
}

// Asks for more than 14 bytes, so a caller that gets true may read or change byte 14.
bool marked(const unsigned char* f, std::size_t len) {
  return len > 14 && ((f[12] << 8) | f[13]) == kPktioNetEthertype;
}

// A raw socket on the far end of the router port.
class FarSide {
 public:
  FarSide(const std::string& ns, const std::string& dev) {
    // A socket stays in the network namespace it was created in, so only this set-up has to run
    // inside ns; later sends and reads work from the test's own thread. The interface index is
    // also looked up here, because it has a meaning only within that namespace.
    testkit::run_in_netns(ns, [&] {
      fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kPktioNetEthertype));
      ASSERT_GE(fd_, 0);
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(kPktioNetEthertype);
      sll.sll_ifindex = static_cast<int>(if_nametoindex(dev.c_str()));
      ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll), 0);
    });
  }
  ~FarSide() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(const std::vector<unsigned char>& f) {
    ASSERT_EQ(::send(fd_, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
  }
  // Returns the first marked frame that came in, or an empty vector once the limit has passed.
  // Polling in steps of 10 ms lets the loop see its deadline even when nothing arrives. Frames the
  // kernel flags as outgoing are skipped, so what this end sent is not taken for traffic from the
  // router port.
  std::vector<unsigned char> next(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    unsigned char buf[2048];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      sockaddr_ll from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0 && from.sll_pkttype != PACKET_OUTGOING && marked(buf, n)) return {buf, buf + n};
    }
    return {};
  }

 private:
  int fd_ = -1;
};

class DravelPktioNet : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    router_ns_ = fx_.add_namespace();
    far_ns_ = fx_.add_namespace();
    veth_ = fx_.add_veth(router_ns_, far_ns_);
    sim_.pktio_sim().add_port(kRouterPortIfh, veth_.a, router_ns_);
    far_ = std::make_unique<FarSide>(far_ns_, veth_.b);
    run_ = std::make_unique<DravelRun>(sim_, [this](DravelCtx& c) {
      c.hooks.port_receive = [this](DravelCtx& ctx, uint32_t ifh, const unsigned char* f, std::size_t len) {
        if (!marked(f, len)) return;
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        // Echoed from inside the handler: the packet I/O lock must be free here.
        std::vector<unsigned char> echo(f, f + len);
        // Inverting the marker tells an echo from a frame of the main thread: 0x20 comes back as
        // 0xdf, while the main thread sends 0x10.
        echo[14] ^= 0xff;
        const int rc = ctx.pktio->ops->send(ctx.pktio.get(), kPonProtocol, ifh, echo.data(), echo.size());
        // Taken only after the send, so the test's own mutex is not held while the handler waits
        // for the packet I/O lock. It guards seen_, which the test thread reads.
        std::lock_guard g(m_);
        seen_.push_back({ifh, std::string(name), rc});
      };
    });
    ASSERT_TRUE(run_->wait_loop());
  }
  // The run has to go here and not with the other members: m_ and seen_ are declared after run_,
  // so they would be destroyed before it while the receive hook still refers to them.
  void TearDown() override { run_.reset(); }

  int attach(uint32_t ifh, int on) {
    return run_->on_main([=](DravelCtx& c) { return c.pktio->ops->attach(c.pktio.get(), kPonProtocol, ifh, on); });
  }
  // Capturing the frame by reference works because on_main hands back the result of the call, so
  // the frame outlives its use on the main loop.
  int send(const std::vector<unsigned char>& f) {
    return run_->on_main([&](DravelCtx& c) {
      return c.pktio->ops->send(c.pktio.get(), kPonProtocol, kRouterPortIfh, f.data(), f.size());
    });
  }

  struct Seen {
    uint32_t ifh;
    std::string thread;
    int send_rc;
  };
  // Returns a copy made under the mutex, so the caller can walk it while the handler goes on
  // adding.
  std::vector<Seen> seen() {
    std::lock_guard g(m_);
    return seen_;
  }

  testkit::NetnsFixture fx_;
  std::string router_ns_, far_ns_;
  testkit::VethPair veth_;
  common::ManualClock clock_;
  router_sim::RouterSim sim_{clock_};
  std::unique_ptr<FarSide> far_;
  std::unique_ptr<DravelRun> run_;
  std::mutex m_;
  std::vector<Seen> seen_;
};

TEST_F(DravelPktioNet, SendWritesTheFrameOnlyFromAnAttachedHandle) {
  EXPECT_EQ(send(marked_frame(1)), 1);
  EXPECT_TRUE(far_->next(300ms).empty()) << "nothing reaches the veth from an unattached handle";
  EXPECT_TRUE(sim_.pktio_sim().sent().empty());

  ASSERT_EQ(attach(kRouterPortIfh, 1), 0);
  const auto frame = marked_frame(2);
  ASSERT_EQ(send(frame), 0);
  EXPECT_EQ(far_->next(5s), frame);
  const auto sent = sim_.pktio_sim().sent();
  ASSERT_EQ(sent.size(), 1u);
  // Comparing the whole map also catches an attribute too many. The length expected for this frame
  // is 14 + 60 = 74.
  const std::map<uint32_t, uint32_t> want = {{platform::kPktAttrIfhandle, kRouterPortIfh},
                                             {platform::kPktAttrLength, static_cast<uint32_t>(frame.size())},
                                             {platform::kPktAttrDirection, 1},
                                             {platform::kPktAttrQos, 4}};
  EXPECT_EQ(sent[0].attrs, want);

  ASSERT_EQ(attach(kRouterPortIfh, 0), 0);
  EXPECT_EQ(send(marked_frame(3)), 1);
  EXPECT_TRUE(far_->next(300ms).empty()) << "a detached handle sends nothing";
}

TEST_F(DravelPktioNet, ReceiveHandlerRunsUnlockedOnThePacketIoThread) {
  ASSERT_EQ(attach(kRouterPortIfh, 1), 0);
  // The main thread keeps sending while the handler echoes on the packet
  // I/O thread: both compete for the lock.
  std::atomic<bool> stop{false};
  std::atomic<int> main_sends{0};
  // Each send is passed to the main loop and counts only when it returns 0, so main_sends shows
  // that the main thread got through as well.
  std::thread sender([&] {
    while (!stop) {
      if (send(marked_frame(0x10)) == 0) ++main_sends;
      std::this_thread::sleep_for(1ms);
    }
  });
  for (unsigned char m = 0x20; m < 0x30; ++m) far_->send(marked_frame(m));
  const bool all = common::eventually([&] { return seen().size() == 16; }, 10s);
  // The sender is stopped and joined before the assertion below: a failed ASSERT returns from the
  // test, and destroying a thread that is still joinable ends the process.
  stop = true;
  sender.join();
  ASSERT_TRUE(all) << "received " << seen().size() << " of 16: a handler that sends is stuck";
  for (const auto& s : seen()) {
    EXPECT_EQ(s.ifh, kRouterPortIfh);
    // Linux keeps 15 characters of a thread name, which leaves "pon_pktio_evloo".
    EXPECT_EQ(s.thread, std::string("pon_pktio_evloop_thread").substr(0, 15)) << "the name as the kernel keeps it";
    EXPECT_EQ(s.send_rc, 0);
  }
  EXPECT_GT(main_sends, 0);
  // The echoes reach the far end.
  int echoes = 0;
  stop = true;
  // The far end has also queued the sender's 0x10 frames, so only inverted markers count.
  // Inverting swaps the bounds: 0x2f becomes 0xd0, the lowest, and 0x20 becomes 0xdf, the highest.
  // The loop ends at 16 echoes or when 2 s pass without a marked frame.
  for (auto f = far_->next(2s); !f.empty() && echoes < 16; f = far_->next(2s))
    if (f[14] >= (0x2f ^ 0xff) && f[14] <= (0x20 ^ 0xff)) ++echoes;
  EXPECT_EQ(echoes, 16);
}

}  // namespace
}  // namespace dravel
