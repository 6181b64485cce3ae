/*
 * Exchanges OMCI frames with an emulated OLT over a veth pair, so addressing, timing and shutdown
 * are tested through real sockets. The fixture builds the relay with two ONUs, starts the emulator
 * and only then opens a raw socket on the controller's end. Each test builds a request, sends it
 * on that socket and parses what comes back, then compares the answer with the ONU's store, log or
 * download state. The relay has to be destroyed before the emulator.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "testing/emulator/omci_personality.h"
#include "testing/emulator/paxu_test_wire.h"
#include "testing/netns.h"

namespace testkit::emu {
namespace {

using namespace std::chrono_literals;

const char* kOmciOlt = "02:00:00:00:0a:11";

// The controller's end of the veth pair: a raw socket in the test's namespace.
class OmciWire {
 public:
  explicit OmciWire(const std::string& ifname) {
    // Protocol 0 until bound, so no frame of another interface slips in first.
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    idx_ = static_cast<int>(::if_nametoindex(ifname.c_str()));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    // Binding with this protocol, in network byte order, is what opens the socket to traffic: from
    // here on it receives frames of this EtherType on this one interface.
    sll.sll_protocol = htons(kOmciEtherType);
    sll.sll_ifindex = idx_;
    if (fd_ < 0 || idx_ == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0)
      throw std::runtime_error("cannot open the test's raw socket on " + ifname);
    std::string text;
    if (FILE* fp = std::fopen(("/sys/class/net/" + ifname + "/address").c_str(), "r")) {
      char buf[32] = {};
      if (std::fgets(buf, sizeof buf, fp)) text = buf;
      std::fclose(fp);
    }
    // The sysfs line ends in a newline. Six pairs of digits and five colons make 17 characters, so
    // the cut keeps just the address.
    mac_ = parse_mac(text.substr(0, 17));
  }
  ~OmciWire() { ::close(fd_); }
  const Mac& mac() const { return mac_; }

  // The frame already holds its Ethernet header, and its first six bytes are copied out as the
  // link destination, so f must have at least six bytes. A short write counts as failure.
  bool send(const Bytes& f) {
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = idx_;
    to.sll_halen = 6;
    std::copy(f.begin(), f.begin() + 6, to.sll_addr);
    return ::sendto(fd_, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(f.size());
  }
  // The next OMCI message that arrived from the far end, within the limit.
  std::optional<OmciMessage> recv(std::chrono::milliseconds limit = 3000ms) {
    // One deadline is fixed for the whole call, so frames that are skipped below use up the limit
    // instead of starting it again.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      Bytes b(2048);
      sockaddr_ll from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // Frames sent by this host are marked outgoing. Skipping them keeps a request from being
      // taken for its own answer.
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      b.resize(static_cast<size_t>(n));
      OmciParsed parsed = parse_omci_frame(b);
      // A frame that does not parse is dropped and the wait goes on, so a malformed answer shows
      // up in a test as a timeout.
      if (parsed.msg) return parsed.msg;
    }
  }

 private:
  int fd_ = -1;
  int idx_ = 0;
  Mac mac_{};
};

class OmciNet : public EmuNetFixture {
 protected:
  void SetUp() override {
    EmuNetFixture::SetUp();
    // A skip in the base class only leaves the base's SetUp, so it has to be checked again here
    // before emu_ is used.
    if (IsSkipped()) return;
    relay_ = std::make_unique<OmciOlt>(emu_->add_device(kOmciOlt));
    // The relay owns the ONUs. These pointers are borrowed and must not be used once relay_ is
    // reset.
    onu_a_ = &relay_->add_onu("ABCD", 0x0000abcd);
    onu_b_ = &relay_->add_onu("WXYZ", 0x00000001);
    emu_->start();
    wire_ = std::make_unique<OmciWire>(veth_.a);
  }
  void TearDown() override {
    relay_.reset();  // before the emulator: it may own a sender thread
    emu_.reset();
  }

  // The source is the wire's own address, which is where the answer goes. The device identifier
  // keeps the message's default.
  OmciMessage request(const std::string& vendor, uint32_t vssn, uint8_t type, uint16_t cls, uint16_t inst,
                      Bytes contents, uint16_t tid) {
    OmciMessage m;
    m.dst = parse_mac(kOmciOlt);
    m.src = wire_->mac();
    m.vendor_id = vendor;
    m.vssn = vssn;
    m.tid = tid;
    m.msg_type = type;
    m.class_id = cls;
    m.instance = inst;
    m.contents = std::move(contents);
    return m;
  }

  std::unique_ptr<OmciOlt> relay_;
  OmciOnu* onu_a_ = nullptr;
  OmciOnu* onu_b_ = nullptr;
  std::unique_ptr<OmciWire> wire_;
};

TEST_F(OmciNet, EachOnuAnswersFromItsOwnStoreUnderItsSerial) {
  onu_a_->set_uint("Tcont", 0x8000, "alloc_id", 1024);
  onu_b_->set_uint("Tcont", 0x8000, "alloc_id", 2048);
  // Both ONUs sit behind one OLT address and hold the same T-CONT instance, so only vendor id and
  // VSSN tell the requests apart. Mask 0x8000 asks for the first attribute, alloc_id.
  for (auto [vendor, vssn, want] : {std::tuple{"ABCD", 0xabcdu, 1024}, std::tuple{"WXYZ", 1u, 2048}}) {
    SCOPED_TRACE(vendor);
    ASSERT_TRUE(wire_->send(build_omci_frame(request(vendor, vssn, omci_mt::Get, 262, 0x8000, {0x80, 0x00}, 0x0042))));
    auto a = wire_->recv();
    ASSERT_TRUE(a) << "no answer over the link";
    EXPECT_EQ(a->src, parse_mac(kOmciOlt));
    EXPECT_EQ(a->dst, wire_->mac());
    EXPECT_EQ(a->vendor_id, vendor);
    EXPECT_EQ(a->vssn, vssn);
    EXPECT_EQ(a->tid, 0x0042);
    EXPECT_EQ(a->msg_type, 0x29);
    EXPECT_EQ(a->contents[0], omci_result::Success);
    // A Get answer holds the result in byte 0, the mask in bytes 1 and 2 and the values from byte
    // 3. For the first ONU, 0x04 0x00 reads as 1024.
    EXPECT_EQ(a->contents[3] << 8 | a->contents[4], want);
  }
  // The frame as it crossed the link is in the ONU's log.
  ASSERT_EQ(onu_a_->requests().size(), 1u);
  EXPECT_EQ(onu_a_->requests()[0].frame.size(), kOmciBaselineFrame);
  EXPECT_EQ(onu_a_->requests()[0].msg.src, wire_->mac());

  // An ONU the OLT does not have: no answer, recorded as unrouted.
  ASSERT_TRUE(wire_->send(build_omci_frame(request("ABCD", 0x42, omci_mt::Get, 262, 0x8000, {0x80, 0}, 7))));
  // The silence is awaited before the unrouted log is read, which also gives the frame time to
  // cross the link and be recorded.
  EXPECT_FALSE(wire_->recv(300ms));
  EXPECT_EQ(relay_->unrouted().size(), 1u);
}

TEST_F(OmciNet, DelayedDuplicatedAndWrongIdAnswersCrossTheLink) {
  onu_a_->add_fault({.msg_type = omci_mt::Get, .delay = 150ms, .duplicates = 1});
  onu_a_->add_fault({.msg_type = omci_mt::Set, .wrong_tid = true});
  // Taken before the send, so the measured time covers the whole delay and the lower bound of 150
  // ms holds however slow the machine is.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wire_->send(build_omci_frame(request("ABCD", 0xabcd, omci_mt::Get, 256, 0, {0x80, 0x00}, 0x0101))));
  auto first = wire_->recv();
  ASSERT_TRUE(first);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  auto second = wire_->recv();
  ASSERT_TRUE(second) << "the duplicate";
  EXPECT_EQ(first->tid, 0x0101);
  EXPECT_EQ(second->tid, 0x0101);

  ASSERT_TRUE(wire_->send(build_omci_frame(request("ABCD", 0xabcd, omci_mt::Set, 256, 0, {0x04, 0x00, 1}, 0x0102))));
  auto set = wire_->recv();
  ASSERT_TRUE(set);
  // The wrong id differs from the request's in bit 0x4000: 0x0102 comes back as 0x4102.
  EXPECT_EQ(set->tid, 0x4102);
  EXPECT_EQ(onu_a_->get_uint("OnuG", 0, "battery_backup"), 1u) << "a wrong id does not stop the Set";
}

TEST_F(OmciNet, AutonomousMessagesAndDownloadAnswersReachTheController) {
  ASSERT_TRUE(wire_->send(build_omci_frame(request("ABCD", 0xabcd, omci_mt::Get, 256, 0, {0x80, 0x00}, 1))));
  // Waiting for this answer proves that the relay has seen the controller's address, which the
  // alarm needs, and keeps the answer from being read as the alarm below.
  ASSERT_TRUE(wire_->recv());
  onu_a_->set_alarm("PptpEthernetUni", 0x0101, 0, true);
  ASSERT_TRUE(onu_a_->send_alarm("PptpEthernetUni", 0x0101));
  auto alarm = wire_->recv();
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->msg_type, omci_mt::Alarm);
  EXPECT_EQ(alarm->tid, 0);
  EXPECT_EQ(alarm->contents[0], 0x80);
  EXPECT_EQ(alarm->contents[31], 1);

  // The three download answers, the types the OMCI receive filters leave to the download.
  const Bytes start{0x0F, 0, 0, 0, 10, 1, 0, 1};
  ASSERT_TRUE(
      wire_->send(build_omci_frame(request("ABCD", 0xabcd, omci_mt::StartSoftwareDownload, 7, 1, start, 0x8001))));
  // Section number 0 and ten image bytes. The baseline frame fills the section with zeros up to 31
  // bytes, and the announced image size of 10 cuts them off again.
  ASSERT_TRUE(wire_->send(build_omci_frame(
      request("ABCD", 0xabcd, omci_mt::DownloadSectionLast, 7, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0x8002))));
  // CRC and image size are both zero, which ends the download as an abort. The ten bytes committed
  // before it stay readable, as the last check shows.
  ASSERT_TRUE(wire_->send(build_omci_frame(
      request("ABCD", 0xabcd, omci_mt::EndSoftwareDownload, 7, 1, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}, 0x8003))));
  std::vector<uint8_t> types;
  for (int i = 0; i < 3; ++i) {
    auto a = wire_->recv();
    ASSERT_TRUE(a) << i;
    types.push_back(a->msg_type);
  }
  EXPECT_EQ(types, (std::vector<uint8_t>{0x33, 0x34, 0x35}));
  EXPECT_EQ(onu_a_->download().committed.size(), 10u);
}

TEST_F(OmciNet, RelayGoesFirstWhileADelayedAnswerIsPending) {
  onu_a_->add_fault({.msg_type = omci_mt::Get, .delay = 10s});
  ASSERT_TRUE(wire_->send(build_omci_frame(request("ABCD", 0xabcd, omci_mt::Get, 256, 0, {0x80, 0x00}, 9))));
  // The request has to be logged before the relay goes, or there would be no pending delayed
  // answer to stop.
  ASSERT_TRUE(onu_a_->wait_requests(1, 3s));
  const auto t0 = std::chrono::steady_clock::now();
  relay_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "stopping does not wait for the delay";
  // The device keeps its personality; detached, it leaves frames alone.
  ASSERT_TRUE(wire_->send(build_omci_frame(request("ABCD", 0xabcd, omci_mt::Get, 256, 0, {0x80, 0x00}, 10))));
  EXPECT_FALSE(wire_->recv(300ms));
}

}  // namespace
}  // namespace testkit::emu
