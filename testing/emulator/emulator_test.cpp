#include "testing/emulator/emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace testkit::emu {
namespace {

using namespace std::chrono_literals;

TEST(EmulatorTimer, JobsRunInDueOrderAndWaitingOnesAreDroppedOnStop) {
  Emulator e(Options{"", "unused0"});
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> ran;
  auto job = [&](int n) {
    return [&, n] {
      std::lock_guard g(m);
      ran.push_back(n);
      cv.notify_all();
    };
  };
  // The first job starts the thread; due times are taken when a job is added.
  e.after(0ms, job(0));
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return ran.size() == 1; }));
  }
  e.after(200ms, job(3));
  e.after(0ms, job(1));
  e.after(100ms, job(2));
  e.after(std::chrono::hours(1), job(9));
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return ran.size() == 4; }));
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
  }
  e.stop();  // returns at once although a job is an hour away
  std::lock_guard g(m);
  EXPECT_EQ(ran.size(), 4u);
}

TEST(EmulatorTap, ReceivedBytesAreRecordedDispatchedAndAnsweredThroughTheTap) {
  struct Reverse : Personality {
    bool on_frame(Device& dev, const Frame& f) override {
      if (f.dst() != dev.mac()) return false;
      Bytes p(f.bytes.begin() + 14, f.bytes.end());
      std::reverse(p.begin(), p.end());
      return dev.send(f.src(), 0x88B5, p);
    }
  };
  Emulator e(Options{"", "unused0"});
  std::vector<Bytes> sent;
  e.set_send_tap([&](const Bytes& f) {
    sent.push_back(f);
    return f.size() < 100;
  });
  e.add_device("02:00:00:00:00:01").add(std::make_unique<Reverse>());
  e.receive(from_hex("02 00 00 00 00 01 02 00 00 00 00 09 88 b5 01 02 03"));
  ASSERT_EQ(sent.size(), 1u);
  // Padded to the Ethernet minimum, as a device's MAC would.
  ASSERT_EQ(sent[0].size(), 60u);
  EXPECT_EQ(to_hex(Bytes(sent[0].begin(), sent[0].begin() + 17)), "02 00 00 00 00 09 02 00 00 00 00 01 88 b5 03 02 01");
  EXPECT_EQ(Bytes(sent[0].begin() + 17, sent[0].end()), Bytes(43, 0));
  EXPECT_EQ(e.received_count(), 1u);
  EXPECT_FALSE(e.inject(Bytes(120, 1))) << "the tap's refusal is a send failure";
  EXPECT_EQ(e.send_failures(), 1u);
}

// Behind a router port with an outer VLAN: the device's answer leaves with
// the tag, it sees its frames without it, and what comes untagged or on
// another VLAN reaches no device and is counted.
TEST(EmulatorTap, TheOuterVlanIsPushedOnSendAndRequiredOnReceive) {
  struct Echo : Personality {
    bool on_frame(Device& dev, const Frame& f) override {
      if (f.dst() != dev.mac()) return false;
      seen.push_back(f.bytes);
      return dev.send(f.src(), f.ethertype(), Bytes(f.bytes.begin() + 14, f.bytes.end()));
    }
    std::vector<Bytes> seen;
  };
  Options o{"", "unused0"};
  o.outer_vid = 4090;
  Emulator e(o);
  std::vector<Bytes> sent;
  e.set_send_tap([&](const Bytes& f) {
    sent.push_back(f);
    return true;
  });
  auto echo = std::make_unique<Echo>();
  Echo* seen = echo.get();
  e.add_device("02:00:00:00:00:01").add(std::move(echo));
  e.receive(from_hex("02 00 00 00 00 01 02 00 00 00 00 09 81 00 0f fa a8 c8 01 02 03"));
  ASSERT_EQ(seen->seen.size(), 1u);
  EXPECT_EQ(to_hex(seen->seen[0]), "02 00 00 00 00 01 02 00 00 00 00 09 a8 c8 01 02 03");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(to_hex(Bytes(sent[0].begin(), sent[0].begin() + 21)),
            "02 00 00 00 00 09 02 00 00 00 00 01 81 00 0f fa a8 c8 01 02 03");
  // Priority bits do not matter; the VID does.
  e.receive(from_hex("02 00 00 00 00 01 02 00 00 00 00 09 81 00 af fa a8 c8 04"));
  EXPECT_EQ(seen->seen.size(), 2u);
  for (const char* other : {"02 00 00 00 00 01 02 00 00 00 00 09 a8 c8 01 02 03 04 05 06",
                            "02 00 00 00 00 01 02 00 00 00 00 09 81 00 00 64 a8 c8 01 02",
                            "02 00 00 00 00 01 02 00 00 00 00 09 88 a8 0f fa a8 c8 01 02"})
    e.receive(from_hex(other));
  EXPECT_EQ(seen->seen.size(), 2u);
  EXPECT_EQ(e.outer_tag_missing(), 3u);
  EXPECT_EQ(e.received_count(), 5u);
}

// Frames to each device by destination: unicast to the devices of that MAC
// only (two devices may share one), group addresses to every device; the
// record keeps the newest frames but numbers them all.
TEST(EmulatorTap, FramesReachTheirDevicesAndTheRecordIsBounded) {
  struct Count : Personality {
    int& n;
    explicit Count(int& c) : n(c) {}
    bool on_frame(Device&, const Frame&) override {
      ++n;
      return true;
    }
  };
  Emulator e(Options{"", "unused0", 3});
  int a = 0, a2 = 0, b = 0;
  e.add_device("02:00:00:00:00:0a").add(std::make_unique<Count>(a));
  e.add_device("02:00:00:00:00:0b").add(std::make_unique<Count>(b));
  e.add_device("02:00:00:00:00:0a").add(std::make_unique<Count>(a2));
  const std::string tail = " 02 00 00 00 00 09 88 b5 ";
  e.receive(from_hex("02 00 00 00 00 0a" + tail + "00"));
  e.receive(from_hex("02 00 00 00 00 0b" + tail + "01"));
  e.receive(from_hex("01 80 c2 00 00 02" + tail + "02"));
  e.receive(from_hex("02 00 00 00 00 0c" + tail + "03"));
  e.receive(from_hex("02 00 00 00 00 0a" + tail + "04"));
  EXPECT_EQ((std::vector<int>{a, a2, b}), (std::vector<int>{3, 3, 2}));
  EXPECT_EQ(e.find_device(parse_mac("02:00:00:00:00:0b"))->mac_text(), "02:00:00:00:00:0b");
  EXPECT_EQ(e.find_device(parse_mac("02:00:00:00:00:0c")), nullptr);

  EXPECT_EQ(e.received_count(), 5u);
  const auto kept = e.received();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.front().bytes.back(), 2);
  EXPECT_FALSE(e.received_frame(1).has_value());
  ASSERT_TRUE(e.received_frame(3).has_value());
  EXPECT_EQ(e.received_frame(3)->bytes.back(), 3);
  // Frame numbers stay those of arrival, whatever was dropped before them.
  auto last_byte_is = [](int v) { return [v](const Frame& f) { return f.bytes.back() == v; }; };
  EXPECT_EQ(e.wait_for(last_byte_is(4), 0ms), 4);
  EXPECT_EQ(e.wait_for(last_byte_is(0), 0ms), -1) << "a dropped frame is not found";
  EXPECT_EQ(e.wait_for(last_byte_is(4), 0ms, 5), -1);

  Emulator counting(Options{"", "unused1", 0});
  counting.receive(from_hex("02 00 00 00 00 0a" + tail + "00"));
  EXPECT_EQ(counting.received_count(), 1u);
  EXPECT_TRUE(counting.received().empty());
  counting.clear_received();
  EXPECT_EQ(counting.received_count(), 0u);
}

}  // namespace
}  // namespace testkit::emu
