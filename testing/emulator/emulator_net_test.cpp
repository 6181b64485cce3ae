#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_test_wire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

// Records, per device, the order its frames came in and whether two receive
// threads ever ran it at once; answers nothing.
class Tally : public Personality {
 public:
  bool on_frame(Device&, const Frame& f) override {
    if (f.ethertype() != 0xA8C8 || f.bytes.size() < 16) return false;
    if (inside_.exchange(true)) overlapped_ = true;
    // Long enough for a broadcast on another thread to land inside.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    {
      std::lock_guard g(m_);
      if (f.bytes[0] & 1) {
        ++broadcasts_;
      } else {
        seqs_.push_back(f.bytes[14] << 8 | f.bytes[15]);
        threads_.insert(std::this_thread::get_id());
      }
    }
    inside_ = false;
    return true;
  }
  std::vector<int> seqs() const {
    std::lock_guard g(m_);
    return seqs_;
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard g(m_);
    return threads_;
  }
  int broadcasts() const {
    std::lock_guard g(m_);
    return broadcasts_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  mutable std::mutex m_;
  std::vector<int> seqs_;
  std::set<std::thread::id> threads_;
  int broadcasts_ = 0;
  std::atomic<bool> inside_{false}, overlapped_{false};
};

std::string tally_mac(int d) { return fmt::format("02:00:00:00:05:{:02x}", d); }

TEST_F(EmulatorTest, SeveralReceiveThreadsKeepEachDevicesFramesInOrderAndOneAtATime) {
  emu_ = std::make_unique<Emulator>(Options{ns_, veth_.b, kDefaultKeep, 3});
  constexpr int kDevices = 6, kFrames = 40, kProbe = 0x7FFF;
  std::vector<Tally*> tallies;
  for (int d = 0; d < kDevices; ++d) {
    auto t = std::make_unique<Tally>();
    tallies.push_back(t.get());
    emu_->add_device(tally_mac(d)).add(std::move(t));
  }
  emu_->start();
  auto all_have = [&](size_t frames, int broadcasts) {
    for (int i = 0; i < 250; ++i) {
      bool done = true;
      for (auto* t : tallies) done = done && t->seqs().size() >= frames && t->broadcasts() >= broadcasts;
      if (done) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  {
    // Interleaved over the devices, with broadcasts among them that every
    // device takes on whichever thread they land.
    Wire w(veth_.a);
    const Mac me = own_mac(veth_.a);
    for (int i = 0; i < kFrames; ++i) {
      for (int d = 0; d < kDevices; ++d)
        ASSERT_TRUE(w.send(frame_to(tally_mac(d), me, {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)})));
      if (i % 8 == 0) {
        ASSERT_TRUE(w.send(frame_to("ff:ff:ff:ff:ff:ff", me, {0xFF, 0xFF})));
      }
    }
  }
  ASSERT_TRUE(all_have(kFrames, kFrames / 8));
  std::vector<int> in_order(kFrames);
  std::iota(in_order.begin(), in_order.end(), 0);
  std::set<std::thread::id> used;
  for (int d = 0; d < kDevices; ++d) {
    SCOPED_TRACE(tally_mac(d));
    EXPECT_EQ(tallies[d]->seqs(), in_order);
    ASSERT_EQ(tallies[d]->threads().size(), 1u) << "a device's frames stay on one thread";
    used.insert(*tallies[d]->threads().begin());
    EXPECT_FALSE(tallies[d]->overlapped()) << "a broadcast ran beside the device's own frame";
  }
  EXPECT_EQ(used.size(), 3u) << "the devices are spread over the threads";

  // The interface goes and comes back: every thread opens its socket again
  // and rejoins the group, so every device is reached again.
  fx_.delete_veth(veth_);
  fx_.recreate_veth(veth_);
  bool back = false;
  for (int i = 0; i < 60 && !back; ++i) {
    std::this_thread::sleep_for(50ms);
    Wire w(veth_.a);
    for (int d = 0; d < kDevices; ++d) w.send(frame_to(tally_mac(d), own_mac(veth_.a), {0x7F, 0xFF}));
    back = true;
    for (auto* t : tallies) back = back && t->seqs().back() == kProbe;
  }
  EXPECT_TRUE(back) << "each receive thread reopens its socket on the re-created interface";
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
