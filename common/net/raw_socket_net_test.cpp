/*
 * Exercises RawSocket, ScopedNetns and interface_mac against real kernel interfaces, so it depends
 * on root rights. Before each test the fixture makes a namespace that holds both ends of a veth
 * pair, and a frame sent on end a is read on end b. Sockets are given the namespace by name while
 * the test thread stays in its own. The frame builders supply the bytes sent as well as the bytes
 * expected, so the comparisons cover content and not just length.
 */
#include "common/net/raw_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "common/command.h"
#include "common/net/bpf_filter.h"
#include "common/net/mac_address.h"
#include "common/net/netns.h"
#include "testing/netns.h"

namespace common::net {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kUmt = 0xA8C8;

// A failed command throws, which ends the running test, so later checks never run against a
// half-built interface.
void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_command(argv);
  if (!r.ok()) throw std::runtime_error("ip failed: " + r.err + r.error);
}

// 61 bytes: addresses, the tag 81 00 0F FA (VID 4090), EtherType A8 C8, payload.
Bytes tagged_frame(uint8_t src_last = 0x01) {
  Bytes f{0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, src_last,
          0x81, 0x00, 0x0f, 0xfa, 0xa8, 0xc8};
  // 18 header bytes are followed by 43 counting bytes, 0 to 42, which makes 61.
  for (uint8_t i = 0; f.size() < 61; ++i) f.push_back(i);
  return f;
}

Bytes untagged_frame(uint8_t src_last = 0x01) {
  Bytes f = tagged_frame(src_last);
  // Erases offsets 12 to 15, the four tag bytes. The EtherType moves from offset 16 to 12 and the
  // length drops from 61 to 57.
  f.erase(f.begin() + 12, f.begin() + 16);
  return f;
}

// A time-out gives an empty result, since the copy stops at r.size. Pass `out` to see the tag,
// time and error fields as well.
Bytes received_bytes(RawSocket& s, RawSocket::Received* out = nullptr) {
  std::array<uint8_t, 1600> buf{};
  auto r = s.receive(buf);
  if (out) *out = r;
  return Bytes(buf.begin(), buf.begin() + static_cast<long>(r.size));
}

// A network namespace belongs to a thread, so the path goes through thread-self; /proc/self would
// show the main thread's. The inode number identifies the namespace.
ino_t current_netns() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) throw std::runtime_error("stat own namespace");
  return st.st_ino;
}

// The entry under /run/netns is a mount of the namespace itself, so its inode can be compared with
// the one from current_netns().
ino_t named_netns(const std::string& ns) {
  struct stat st {};
  if (::stat(("/run/netns/" + ns).c_str(), &st) != 0) throw std::runtime_error("stat " + ns);
  return st.st_ino;
}

class RawSocketNet : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ns_ = fx_.add_namespace();
    veth_ = fx_.add_veth(ns_, ns_);
  }

  // Opened in the test namespace from this thread, which stays in its own.
  RawSocket open_rx(uint16_t ethertype = kUmt) {
    RawSocket s(veth_.b, ethertype, ns_);
    EXPECT_EQ(s.open(), 0);
    // The limit turns a missing frame into an empty read instead of a test that hangs.
    EXPECT_EQ(s.set_receive_timeout(std::chrono::milliseconds(500)), 0);
    return s;
  }

  testkit::NetnsFixture fx_;
  std::string ns_;
  testkit::VethPair veth_;
};

TEST_F(RawSocketNet, TaggedFrameKeepsItsTagAndCarriesTheWallClockReceiveTime) {
  RawSocket rx(veth_.b, kUmt, ns_);
  ASSERT_EQ(rx.open(), 0);
  ASSERT_EQ(rx.set_receive_timeout(std::chrono::milliseconds(500)), 0);
  RawSocket tx(veth_.a, 0, ns_);
  ASSERT_EQ(tx.open(), 0);

  const auto before = std::chrono::system_clock::now();
  const Bytes sent = tagged_frame();
  ASSERT_EQ(tx.send(sent), 0);
  RawSocket::Received r;
  EXPECT_EQ(received_bytes(rx, &r), sent);
  EXPECT_TRUE(r.tag_restored);
  EXPECT_FALSE(r.truncated());
  // The receive time must lie between the two clock reads, with a second of slack at each end. A
  // time counted from boot would fall far outside this window.
  EXPECT_GE(r.when, before - std::chrono::seconds(1));
  EXPECT_LE(r.when, std::chrono::system_clock::now() + std::chrono::seconds(1));

  // An untagged frame is left as it was.
  ASSERT_EQ(tx.send(untagged_frame()), 0);
  EXPECT_EQ(received_bytes(rx, &r), untagged_frame());
  EXPECT_FALSE(r.tag_restored);

  // Nothing more: a time-out, not an error.
  EXPECT_EQ(received_bytes(rx, &r).size(), 0u);
  EXPECT_EQ(r.error, 0);
}

// Why receive() reads auxdata: the kernel takes the tag out of the data.
TEST_F(RawSocketNet, PlainRecvfromLosesTheOuterTag) {
  int fd;
  {
    ScopedNetns in(ns_);
    // A socket stays in the namespace where it was created, even after the thread has gone back.
    // Protocol 0 keeps it from receiving until bind() sets the protocol and the interface.
    fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  }
  ASSERT_GE(fd, 0);
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  // The raw API wants network byte order here, while RawSocket takes kUmt in host order.
  sll.sll_protocol = htons(kUmt);
  {
    ScopedNetns in(ns_);
    // Interface indexes are counted per namespace, so the name has to be looked up inside ns_.
    sll.sll_ifindex = static_cast<int>(::if_nametoindex(veth_.b.c_str()));
  }
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll), 0);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  RawSocket tx(veth_.a, 0, ns_);
  ASSERT_EQ(tx.open(), 0);
  ASSERT_EQ(tx.send(tagged_frame()), 0);
  std::array<uint8_t, 1600> buf{};
  const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, nullptr, nullptr);
  ::close(fd);
  // 61 bytes were sent and 57 arrive: the four tag bytes are missing and the EtherType sits in
  // their place.
  ASSERT_EQ(n, 57);
  EXPECT_EQ(buf[12], 0xa8);
  EXPECT_EQ(buf[13], 0xc8);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), untagged_frame());
}

TEST_F(RawSocketNet, ShortBufferCutsTheFrameAndSaysSo) {
  RawSocket rx = open_rx();
  RawSocket tx(veth_.a, 0, ns_);
  ASSERT_EQ(tx.open(), 0);
  ASSERT_EQ(tx.send(tagged_frame()), 0);
  std::array<uint8_t, 40> buf{};
  auto r = rx.receive(buf);
  EXPECT_EQ(r.size, 40u);
  // size counts the bytes stored, wire_size the whole frame with its tag put back: 57 from the
  // kernel plus 4 is 61.
  EXPECT_EQ(r.wire_size, 61u);
  EXPECT_TRUE(r.truncated());
  const Bytes want = tagged_frame();
  EXPECT_EQ(Bytes(buf.begin(), buf.end()), Bytes(want.begin(), want.begin() + 40));
}

TEST_F(RawSocketNet, OwnSendsAreNotReadBack) {
  // This socket listens for the same EtherType that it sends, so the empty read at the end cannot
  // be put down to a mismatch.
  RawSocket s(veth_.a, kUmt, ns_);
  ASSERT_EQ(s.open(), 0);
  ASSERT_EQ(s.set_receive_timeout(std::chrono::milliseconds(300)), 0);
  RawSocket rx = open_rx();
  ASSERT_EQ(s.send(untagged_frame()), 0);
  EXPECT_EQ(received_bytes(rx), untagged_frame());  // it did go out
  EXPECT_EQ(received_bytes(s).size(), 0u);
}

// The caller's filter comes after the socket's own EtherType check.
TEST_F(RawSocketNet, FilterPassesOnlyWhatItMatches) {
  RawSocket rx = open_rx();
  ASSERT_EQ(rx.attach_filter(BpfProgramFilter("ether src 02:00:00:00:00:07")), 0);
  RawSocket tx(veth_.a, 0, ns_);
  ASSERT_EQ(tx.open(), 0);
  Bytes eapol = tagged_frame(0x07);
  eapol[16] = 0x88;  // the right source, another EtherType behind the tag
  eapol[17] = 0x8e;
  // The first frame fails on EtherType and the second on source; the third passes both. Reading
  // the third one first shows that the other two were dropped, not just delayed.
  ASSERT_EQ(tx.send(eapol), 0);
  ASSERT_EQ(tx.send(tagged_frame(0x01)), 0);
  ASSERT_EQ(tx.send(tagged_frame(0x07)), 0);
  EXPECT_EQ(received_bytes(rx), tagged_frame(0x07));
  EXPECT_EQ(received_bytes(rx).size(), 0u);
}

TEST_F(RawSocketNet, LinkStateAndRebindAfterTheLinkIsMadeAgain) {
  RawSocket rx = open_rx();
  EXPECT_EQ(rx.is_up(), RawSocket::LinkState::Up);
  fx_.set_up(veth_, false, false);
  EXPECT_EQ(rx.is_up(), RawSocket::LinkState::Down);
  fx_.set_up(veth_, false, true);

  fx_.delete_veth(veth_);
  EXPECT_EQ(rx.is_up(), RawSocket::LinkState::Removed);
  // The socket is bound to an interface index, not to a name. While the name is gone rebind()
  // reports ENODEV; once the link exists again it finds the new index.
  EXPECT_EQ(rx.rebind(), ENODEV);
  fx_.recreate_veth(veth_);
  EXPECT_EQ(rx.rebind(), 0);
  RawSocket tx(veth_.a, 0, ns_);
  ASSERT_EQ(tx.open(), 0);
  ASSERT_EQ(tx.send(tagged_frame()), 0);
  EXPECT_EQ(received_bytes(rx), tagged_frame());
}

TEST_F(RawSocketNet, OpenFailures) {
  RawSocket missing("nosuchif0", kUmt, ns_);
  EXPECT_EQ(missing.open(), ENODEV);
  EXPECT_FALSE(missing.is_open());
  RawSocket no_ns(veth_.b, kUmt, "hvt-no-such-ns");
  EXPECT_EQ(no_ns.open(), ENOENT);
  RawSocket bad_name(veth_.b, kUmt, "../etc");
  // A name that contains a path is answered like a namespace that does not exist.
  EXPECT_EQ(bad_name.open(), ENOENT);
  EXPECT_EQ(missing.send(untagged_frame()), EBADF);
}

TEST_F(RawSocketNet, ScopedNetnsEntersRestoresAndNests) {
  const ino_t own = current_netns();
  {
    ScopedNetns none("");
    EXPECT_FALSE(none.switched());
    EXPECT_EQ(current_netns(), own);
  }
  const std::string other = fx_.add_namespace();
  {
    ScopedNetns a(ns_);
    EXPECT_TRUE(a.switched());
    EXPECT_EQ(current_netns(), named_netns(ns_));
    {
      ScopedNetns b(other);
      EXPECT_EQ(current_netns(), named_netns(other));
      ScopedNetns same(""); // no name: stays where the thread is
      EXPECT_EQ(current_netns(), named_netns(other));
    }
    // Leaving the inner scope returns to the namespace that was current when it was entered, not
    // to the thread's first one.
    EXPECT_EQ(current_netns(), named_netns(ns_));
  }
  EXPECT_EQ(current_netns(), own);
  EXPECT_THROW(ScopedNetns("hvt-no-such-ns"), std::runtime_error);
  // Joined to /run/netns this path would lead to an existing namespace file, so the refusal must
  // come from the name and not from a failed open.
  EXPECT_THROW(ScopedNetns("../../proc/1/ns/net"), std::runtime_error);
  EXPECT_EQ(current_netns(), own);
}

TEST_F(RawSocketNet, InterfaceMacInANamespaceWithTheNameCutTo15Bytes) {
  ip({"-n", ns_, "link", "set", "dev", veth_.a, "address", "02:aa:bb:cc:dd:0e"});
  auto mac = interface_mac(veth_.a, ns_);
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->text(), "02:aa:bb:cc:dd:0e");
  EXPECT_FALSE(interface_mac(veth_.a));  // not in the caller's namespace
  EXPECT_FALSE(interface_mac(veth_.a, "hvt-no-such-ns"));

  const std::string fifteen = "hvmac0123456789";  // IFNAMSIZ - 1 bytes
  ip({"-n", ns_, "link", "add", fifteen, "address", "02:00:00:00:15:15", "type", "veth", "peer", "name", "hvmacpeer"});
  // The 22-byte name is cut to its first 15 bytes and so finds the interface created above.
  mac = interface_mac(fifteen + "-longer", ns_);
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->text(), "02:00:00:00:15:15");
}

}  // namespace
}  // namespace common::net
