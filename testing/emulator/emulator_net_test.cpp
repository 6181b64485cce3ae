#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_test_wire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "testing/netns.h"

namespace testkit::emu {
namespace {

using namespace std::chrono_literals;

// Answers every frame addressed to its device with the payload reversed.
class Echo : public Personality {
 public:
  bool on_frame(Device& dev, const Frame& f) override {
    if (f.ethertype() != 0xA8C8 || f.dst() != dev.mac()) return false;
    Bytes payload(f.bytes.begin() + 14, f.bytes.end());
    std::reverse(payload.begin(), payload.end());
    return dev.send(f.src(), 0xA8C8, payload);
  }
};

using Wire = TestWire;

Bytes frame_to(const std::string& dst, const Mac& src, const Bytes& payload) {
  const Mac d = parse_mac(dst);
  Bytes f;
  f.reserve(64);
  for (uint8_t b : d) f.push_back(b);
  for (uint8_t b : src) f.push_back(b);
  f.push_back(0xA8);
  f.push_back(0xC8);
  f.insert(f.end(), payload.begin(), payload.end());
  f.resize(std::max<size_t>(f.size(), 60), 0);
  return f;
}

Mac own_mac(const std::string& ifname) { return interface_mac_of(ifname); }

class EmulatorTest : public EmuNetFixture {};

TEST_F(EmulatorTest, DevicesAnswerOnlyFramesAddressedToThemAndEverythingIsRecorded) {
  emu_->add_device("02:00:00:00:01:01").add(std::make_unique<Echo>());
  emu_->add_device("02:00:00:00:01:02").add(std::make_unique<Echo>());
  emu_->start();
  Wire w(veth_.a);
  const Mac me = own_mac(veth_.a);

  for (const char* dst : {"02:00:00:00:01:01", "02:00:00:00:01:02"}) {
    ASSERT_TRUE(w.send(frame_to(dst, me, {3, 1, 2})));
    auto reply = w.recv();
    ASSERT_TRUE(reply) << dst;
    const Frame r{*reply, {}};
    EXPECT_EQ(r.src(), parse_mac(dst));
    EXPECT_EQ(r.dst(), me);
    EXPECT_EQ((*reply)[14], 0) << "reversed padded payload starts with padding";
  }
  // Nobody plays this MAC: recorded, not answered.
  ASSERT_TRUE(w.send(frame_to("02:00:00:00:09:09", me, {7})));
  EXPECT_GE(emu_->wait_for([](const Frame& f) { return f.dst() == parse_mac("02:00:00:00:09:09"); }), 0);
  EXPECT_FALSE(w.recv(200));
  // The kernel adds its own traffic (IPv6 neighbour discovery) to a fresh link.
  size_t umt = 0;
  for (const auto& f : emu_->received()) umt += f.ethertype() == 0xA8C8;
  EXPECT_EQ(umt, 3u) << "its own answers are not recorded as received";
}

TEST_F(EmulatorTest, SurvivesLinkDownAndInterfaceRecreation) {
  emu_->start();
  const Mac dev = parse_mac("02:00:00:00:02:01");
  auto injected_arrives = [&](Wire& w) {
    Bytes f = frame_to(mac_text(own_mac(veth_.a)), dev, {9, 9});
    if (!emu_->inject(f)) return false;
    auto got = w.recv(2000);
    return got && *got == f;
  };
  {
    Wire w(veth_.a);
    ASSERT_TRUE(injected_arrives(w));
    fx_.set_up(veth_, false, false);
    EXPECT_FALSE(emu_->inject(frame_to("02:00:00:00:00:01", dev, {1})));
    EXPECT_GE(emu_->send_failures(), 1u);
    fx_.set_up(veth_, false, true);
    // Carrier comes back asynchronously.
    bool ok = false;
    for (int i = 0; i < 50 && !ok; ++i) {
      ok = injected_arrives(w);
      if (!ok) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ok) << "sending resumes after the link comes back";
  }
  fx_.delete_veth(veth_);
  fx_.recreate_veth(veth_);
  Wire w(veth_.a);
  const size_t before = emu_->received_count();
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) {
    w.send(frame_to("02:00:00:00:02:01", own_mac(veth_.a), {5}));
    seen = emu_->wait_for([&](const Frame& f) { return f.src() == own_mac(veth_.a); }, 100ms, before) >= 0;
  }
  EXPECT_TRUE(seen) << "the emulator reopens its socket on the re-created interface";
}

TEST(Emulator, StartFailsOnMissingInterface) {
  TESTKIT_NEED_ROOT();
  Emulator e(Options{"", "hvnosuchif"});
  EXPECT_THROW(e.start(), std::runtime_error);
}

TEST(EmulatorText, HexAndMacConversions) {
  EXPECT_EQ(to_hex(from_hex("00 06 00:01 0aFF")), "00 06 00 01 0a ff");
  EXPECT_THROW(from_hex("0"), std::invalid_argument);
  EXPECT_THROW(from_hex("zz"), std::invalid_argument);
  EXPECT_EQ(mac_text(parse_mac("02:AB:00:00:00:01")), "02:ab:00:00:00:01");
  EXPECT_THROW(parse_mac("02:ab:00:00:00"), std::invalid_argument);
  EXPECT_THROW(parse_mac("02:ab:00:00:00:01:"), std::invalid_argument);
}

}  // namespace
}  // namespace testkit::emu
