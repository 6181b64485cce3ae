/*
 * Checks the namespace fixture against the live kernel, which is why each test opens with the root
 * check. A test adds namespaces and veth pairs through a NetnsFixture, acts inside them with
 * run_in_netns, and looks at the result with link_exists, netns_exists or plain system calls.
 * Where cleanup is the point, the names are copied out of the fixture's scope and looked up again
 * once the fixture is gone.
 */
#include "testing/netns.h"

#include "common/command.h"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <fmt/format.h>

#include <array>
#include <future>
#include <stdexcept>

namespace testkit {
namespace {

// The raw sockets bind to this type and the test frame carries it, so other traffic on the link,
// such as IPv6 neighbour discovery, does not reach the receiver.
constexpr uint16_t kUmtType = 0xA8C8;

// The socket and the name lookup both belong to the calling thread's namespace, so call this
// inside run_in_netns for an interface that lives elsewhere. The caller owns the returned
// descriptor.
int open_raw(const std::string& ifname) {
  // Protocol 0 until bound, so no frame of another interface slips in first.
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(kUmtType);
  sll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
  // Index 0 means the name was not found; a bind with it would match every interface, so it counts
  // as an error.
  if (sll.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    ::close(fd);
    throw std::runtime_error("bind to " + ifname + " failed");
  }
  return fd;
}

TEST(NetnsFixture, RawUmtFrameCrossesVethBetweenNamespaces) {
  TESTKIT_NEED_ROOT();
  NetnsFixture fx;
  const auto ns_a = fx.add_namespace();
  const auto ns_b = fx.add_namespace();
  const auto veth = fx.add_veth(ns_a, ns_b);
  EXPECT_LE(veth.a.size(), 15u);
  EXPECT_TRUE(link_exists(veth.a, ns_a));
  EXPECT_FALSE(link_exists(veth.a)) << "the end must have moved out of the test's namespace";

  std::vector<uint8_t> frame(64, 0);
  const std::array<uint8_t, 6> dst{0x02, 0, 0, 0, 0, 0xbb}, src{0x02, 0, 0, 0, 0, 0xaa};
  std::copy(dst.begin(), dst.end(), frame.begin());
  std::copy(src.begin(), src.end(), frame.begin() + 6);
  // Network byte order: 0xA8C8 puts 0xA8 in byte 12 and 0xC8 in byte 13.
  frame[12] = kUmtType >> 8;
  frame[13] = kUmtType & 0xff;
  frame[14] = 3;  // OAM subtype
  for (size_t i = 15; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);

  std::promise<void> bound;
  std::vector<uint8_t> received;
  // The receiver has its own thread because it must be bound in ns_b before this thread sends from
  // ns_a: a packet socket does not get frames sent before its bind. The promise enforces that
  // order, and received is read after the join, so it needs no lock.
  std::thread rx([&] {
    run_in_netns(ns_b, [&] {
      int fd = open_raw(veth.b);
      bound.set_value();
      pollfd p{fd, POLLIN, 0};
      // After 5 s without a frame, received stays empty and the final comparison fails.
      if (::poll(&p, 1, 5000) == 1) {
        received.resize(2048);
        ssize_t n = ::recv(fd, received.data(), received.size(), 0);
        received.resize(n > 0 ? static_cast<size_t>(n) : 0);
      }
      ::close(fd);
    });
  });
  bound.get_future().wait();
  run_in_netns(ns_a, [&] {
    int fd = open_raw(veth.a);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(::if_nametoindex(veth.a.c_str()));
    to.sll_halen = 6;
    std::copy(dst.begin(), dst.end(), to.sll_addr);
    ssize_t n = ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    // A fatal assertion returns from the lambda alone, so rx is still joined below. In the test
    // body it would destroy a joinable thread, which terminates the process.
    ASSERT_EQ(n, static_cast<ssize_t>(frame.size()));
  });
  rx.join();
  EXPECT_EQ(received, frame);
}

TEST(NetnsFixture, RunInNetnsSeesOnlyThatNamespaceAndRethrows) {
  TESTKIT_NEED_ROOT();
  NetnsFixture fx;
  const auto ns = fx.add_namespace();
  const auto veth = fx.add_veth(ns, "");
  // Both start at the opposite of what is expected, so a lambda that never ran fails the checks.
  unsigned inside = 0, outside_in_ns = 1;
  run_in_netns(ns, [&] {
    inside = ::if_nametoindex(veth.a.c_str());
    outside_in_ns = ::if_nametoindex(veth.b.c_str());
  });
  EXPECT_NE(inside, 0u);
  EXPECT_EQ(outside_in_ns, 0u);
  EXPECT_NE(::if_nametoindex(veth.b.c_str()), 0u) << "the caller's namespace is unchanged";
  EXPECT_THROW(run_in_netns(ns, [] { throw std::logic_error("inside"); }), std::logic_error);
  EXPECT_THROW(run_in_netns("hvt-does-not-exist", [] {}), std::runtime_error);
}

// Names that outlive the fixture that made them, so that they can be looked up after its
// destruction.
struct Made {
  std::vector<std::string> namespaces;
  std::vector<std::string> root_links;
};

// ASSERT_TRUE returns from this function, which destroys fx on the way out; the names are already
// in made by then.
void fill_and_fail_an_assertion(Made& made) {
  NetnsFixture fx;
  made.namespaces.push_back(fx.add_namespace());
  auto v = fx.add_veth(made.namespaces.back(), "");
  made.root_links.push_back(v.b);
  ASSERT_TRUE(false) << "deliberate failure";
}

void assert_all_gone(const Made& made) {
  // Without this, an empty list would pass the loops below without checking a thing.
  ASSERT_FALSE(made.namespaces.empty());
  for (const auto& ns : made.namespaces) EXPECT_FALSE(netns_exists(ns)) << ns;
  for (const auto& l : made.root_links) EXPECT_FALSE(link_exists(l)) << l;
}

TEST(NetnsFixture, LeavesNothingBehindAfterPassFailureOrThrow) {
  TESTKIT_NEED_ROOT();
  Made passed;
  {
    NetnsFixture fx;
    passed.namespaces.push_back(fx.add_namespace());
    passed.root_links.push_back(fx.add_veth(passed.namespaces.back(), "").b);
    passed.root_links.push_back(fx.add_veth("", "").a);
    EXPECT_TRUE(netns_exists(passed.namespaces.back()));
    EXPECT_TRUE(link_exists(passed.root_links.back()));
  }
  assert_all_gone(passed);

  // The statement of EXPECT_FATAL_FAILURE cannot see locals.
  static Made failed;
  // The static survives when the test is repeated in one process, so names of an earlier round are
  // dropped first.
  failed = {};
  EXPECT_FATAL_FAILURE(fill_and_fail_an_assertion(failed), "deliberate failure");
  assert_all_gone(failed);

  Made thrown;
  EXPECT_THROW(
      {
        NetnsFixture fx;
        thrown.namespaces.push_back(fx.add_namespace());
        thrown.root_links.push_back(fx.add_veth("", thrown.namespaces.back()).a);
        throw std::runtime_error("test threw");
      },
      std::runtime_error);
  assert_all_gone(thrown);
}

TEST(NetnsFixture, PrefixedNamespaceIsUniqueUsableAndRemoved) {
  TESTKIT_NEED_ROOT();
  std::vector<std::string> made;
  {
    NetnsFixture fx;
    made.push_back(fx.add_namespace("vrf-"));
    made.push_back(fx.add_namespace("vrf-"));
    EXPECT_NE(made[0], made[1]);
    for (const auto& ns : made) {
      EXPECT_EQ(ns.rfind("vrf-", 0), 0u) << ns;
      EXPECT_TRUE(netns_exists(ns));
    }
    // A veth end can live there and gets an address, as a program's VRF needs.
    const auto v = fx.add_veth(made[0], "");
    add_address(made[0], v.a, "10.231.0.1/24");
    auto r = common::run_command({"ip", "-n", made[0], "-o", "addr", "show", "dev", v.a});
    EXPECT_NE(r.out.find("10.231.0.1/24"), std::string::npos) << r.out;
    EXPECT_NE(link_mac(made[0], v.a), link_mac("", v.b));
  }
  for (const auto& ns : made) EXPECT_FALSE(netns_exists(ns)) << ns;
}

TEST(NetnsFixture, PrefixOutsideTheNameCharacterSetIsRefused) {
  TESTKIT_NEED_ROOT();
  NetnsFixture fx;
  // 33 characters are one too many; the last line of the test shows that 32 are still accepted.
  for (const std::string& bad : std::vector<std::string>{"../x", "a/b", "a b", "vrf-;", std::string(33, 'a'), "v\nx"}) {
    EXPECT_THROW(fx.add_namespace(bad), std::invalid_argument) << bad;
  }
  EXPECT_TRUE(fx.namespaces().empty());
  EXPECT_NO_THROW(fx.add_namespace(std::string(32, 'a')));
}

TEST(NetnsFixture, SweepsPrefixedNamespacesOfDeadTestProcesses) {
  TESTKIT_NEED_ROOT();
  // Yields a process id that is no longer in use. The wait matters: until it is reaped, an exited
  // child keeps its id and could pass for a running process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string stale = fmt::format("vrf-hvt-{}-0", child);
  const std::string alive = fmt::format("vrf-hvt-{}-999999", ::getpid());
  ASSERT_TRUE(common::run_command({"ip", "netns", "add", stale}).ok());
  ASSERT_TRUE(common::run_command({"ip", "netns", "add", alive}).ok());
  { NetnsFixture fx; }
  EXPECT_FALSE(netns_exists(stale)) << "left by a process that is gone";
  EXPECT_TRUE(netns_exists(alive)) << "its owner still runs";
  // No fixture owns these two, so they are deleted by hand; for stale the command merely fails if
  // the sweep already removed it.
  common::run_command({"ip", "netns", "del", alive});
  common::run_command({"ip", "netns", "del", stale});
}

}  // namespace
}  // namespace testkit
