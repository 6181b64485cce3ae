#include "wuro/lib/sniffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "testing/support/common/logging_testing.h"
#include "wuro/lib/oam_send.h"
#include "wuro/lib/sockets.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using namespace std::chrono_literals;

const std::string kOwn = "02:00:00:00:00:aa";
const std::array<uint8_t, 6> kOwnBytes{0x02, 0, 0, 0, 0, 0xaa};

// Frames are laid out by hand here: the checks under test must not be fed by
// the encoders they guard.
Bytes frame(std::array<uint8_t, 6> dst, uint8_t src_last, std::initializer_list<uint8_t> from14, size_t pad = 60) {
  Bytes f(dst.begin(), dst.end());
  for (uint8_t b : {0x02, 0x00, 0x00, 0x00, 0x01}) f.push_back(b);
  f.push_back(src_last);
  f.push_back(0xA8);
  f.push_back(0xC8);
  f.insert(f.end(), from14);
  if (f.size() < pad) f.resize(pad, 0);
  return f;
}

Bytes paxu(uint8_t opcode, uint8_t src = 1) { return frame(kOwnBytes, src, {3, 0x00, 0x50, 254, 0x2A, 0xEA, 0x15, opcode}); }
Bytes dpoe(uint8_t opcode, uint8_t src = 1) { return frame(kOwnBytes, src, {3, 0x00, 0x50, 254, 0x00, 0x10, 0x00, opcode}); }
Bytes omci(uint8_t type, uint16_t tid = 1, uint8_t src = 1) {
  return frame(kOwnBytes, src,
               {12, 'A', 'B', 'C', 'D', 0x0a, 0x1b, 0x2c, 0x3d, static_cast<uint8_t>(tid >> 8),
                static_cast<uint8_t>(tid), type});
}

std::shared_ptr<const MgmtInterface> iface() { return std::make_shared<MgmtInterface>("hvtest0", kOwn); }

TEST(SharedSnifferFilters, SoftwareChecksAgreeWithTheCompiledKernelFilter) {
  SharedSnifferParams p{iface()};
  Global_Paxu_Sniffer_Thread paxu_t(p, false), paxu_ds(p, true);
  Global_Dpoe_Sniffer_Thread dpoe_t(p);
  Global_Dpoe_Event_Sniffer_Thread ev_t(p);
  Global_Omci_Sniffer_Thread omci_t(p);
  Global_Info_Sniffer_Thread info_t(p);
  Umt_Discovery_Sniffer_Thread umt_t(p);
  std::vector<OAM_Sniffer_Thread*> threads{&paxu_t, &paxu_ds, &dpoe_t, &ev_t, &omci_t, &info_t, &umt_t};

  const std::array<uint8_t, 6> bcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, other{0x02, 0, 0, 0, 0, 0xbb};
  std::vector<Bytes> corpus = {
      paxu(0x03), paxu(213), dpoe(0x01), dpoe(8), omci(0x49), omci(51), omci(52), omci(53), omci(17),
      frame(kOwnBytes, 1, {3, 0, 0x50, 1, 0}),   // DPoE event
      frame(kOwnBytes, 1, {3, 0, 0x50, 0, 1}),   // Information
      frame(bcast, 1, {253, 1}),                 // Solicit, broadcast
      frame(kOwnBytes, 1, {253, 2}),             // Hello
      frame(other, 1, {253, 2}),                 // Hello to someone else
      frame(other, 1, {3, 0x00, 0x50, 254, 0x2A, 0xEA, 0x15, 3}),
      frame(kOwnBytes, 1, {12}, 20),             // short OMCI
      frame(kOwnBytes, 1, {3, 0x00, 0x50, 254, 0x2A, 0xEA, 0x15}, 21),  // PAXU cut before the opcode
      frame(kOwnBytes, 1, {3}, 16),
  };
  Bytes not_umt = paxu(3);
  not_umt[12] = 0x88;
  corpus.push_back(not_umt);
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    Bytes f = corpus[rng() % corpus.size()];
    const uint8_t subtype_like = f.size() > 14 ? f[14] : 0;
    f[12 + rng() % (f.size() - 12)] = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : subtype_like);
    if (rng() % 5 == 0) f.resize(14 + rng() % 20);
    corpus.push_back(f);
  }

  for (auto* t : threads) {
    SCOPED_TRACE(t->filter_text());
    BpfProgramFilter bpf(t->filter_text());
    t->use_software_filter(true);
    int kept = 0;
    for (const auto& f : corpus) {
      const bool sw_keeps = !t->_filter_frame(f);
      // The kernel program runs first; the length checks apply on top of it.
      t->use_software_filter(false);
      const bool kernel_keeps = bpf.matches(f) && !t->_filter_frame(f);
      t->use_software_filter(true);
      ASSERT_EQ(sw_keeps, kernel_keeps) << "frame of " << f.size() << " bytes";
      kept += sw_keeps;
    }
    EXPECT_GT(kept, 0) << "the corpus must exercise the accepting side too";
  }
}

TEST(SharedSnifferFilters, FilterTextNamesTheInterfaceAndTheExclusions) {
  SharedSnifferParams p{iface()};
  EXPECT_EQ(Global_Paxu_Sniffer_Thread(p, false).filter_text(),
            "ether dst 02:00:00:00:00:aa && ether proto 43208 && ether[14] == 3 && ether[17] == 254 && "
            "ether[18:2] == 10986 && ether[20] == 21 && ether[21] != 213");
  EXPECT_EQ(Global_Paxu_Sniffer_Thread(p, true).filter_text().find("213"), std::string::npos);
  EXPECT_EQ(Umt_Discovery_Sniffer_Thread(p).filter_text(),
            "(ether dst ff:ff:ff:ff:ff:ff or ether dst 02:00:00:00:00:aa) && ether proto 43208 && ether[14] == 253");
}

TEST(MacKey, AcceptsColonDashAndBareFormsInEitherCase) {
  const uint64_t want = 0x0A1B2C3D4E5Full;
  for (const char* t : {"0a:1b:2c:3d:4e:5f", "0A:1B:2C:3D:4E:5F", "0a-1b-2c-3d-4e-5f", "0a1b2c3d4e5f", "0A1B2C3D4E5F"})
    EXPECT_EQ(mac_key(t), want) << t;
  for (const char* t : {"", "0a:1b:2c:3d:4e", "0a:1b-2c:3d:4e:5f", "0a1b2c3d4e5g", "0a:1b:2c:3d:4e:5f:"})
    EXPECT_FALSE(mac_key(t)) << t;
  EXPECT_EQ(mac_from_key(want), "0a:1b:2c:3d:4e:5f");
}

TEST(OltOmciQueue, FetchByTransactionIdKeepsTheOthersInOrder) {
  common::ManualClock clock;
  OltOmciQueue q("02:00:00:00:01:01", &clock);
  const std::string onu = "ABCD0a1b2c3d";
  for (uint16_t tid : {5, 7, 7, 9}) q.hdl_frame(onu, omci(0x29, tid));
  auto got = q.get_frame(onu, 3s, 7);
  ASSERT_TRUE(got);
  EXPECT_EQ(Global_Omci_Sniffer_Thread::frame_trans_id(*got), 7);
  EXPECT_EQ(q.pending_trans_ids(onu), (std::vector<uint16_t>{5, 9}));
  // Already queued answers are found without waiting for a new arrival.
  auto nine = q.get_frame(onu, 1ms, 9);
  ASSERT_TRUE(nine);
  EXPECT_EQ(q.pending_trans_ids(onu), (std::vector<uint16_t>{5}));
  auto any = q.get_frame(onu, 1ms);
  ASSERT_TRUE(any);
  EXPECT_EQ(Global_Omci_Sniffer_Thread::frame_trans_id(*any), 5);
}

TEST(OltOmciQueue, AsynchronousMessagesGoToEventsCutToThePayload) {
  common::ManualClock clock;
  OltOmciQueue q("02:00:00:00:01:01", &clock);
  const std::string onu = "ABCD0a1b2c3d";
  for (uint8_t type : {17, 16, 27, 0x29}) q.hdl_frame(onu, omci(type, 100 + type));
  auto ev = q.get_events(onu);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0][0], 'A') << "the payload starts at the vendor id";
  EXPECT_EQ(ev[0][10], 17);
  EXPECT_TRUE(q.get_events(onu).empty()) << "events are cleared when read";
  EXPECT_EQ(q.pending_trans_ids(onu), (std::vector<uint16_t>{100 + 0x29}));
}

TEST(OltOmciQueue, WaiterWakesOnTheMatchingArrivalAndDropsStaleOnesPastTheRoom) {
  common::ManualClock clock;
  OltOmciQueue q("02:00:00:00:01:01", &clock);
  const std::string onu = "ABCD0a1b2c3d";
  std::optional<Bytes> got;
  std::thread waiter([&] { got = q.get_frame(onu, 3s, 42); });
  ASSERT_TRUE(clock.await_waiters(1));
  // Eleven unrelated answers, then the one asked for: the list keeps the newest 10.
  for (uint16_t tid = 1; tid <= 11; ++tid) q.hdl_frame(onu, omci(0x29, tid));
  q.hdl_frame(onu, omci(0x29, 42));
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(Global_Omci_Sniffer_Thread::frame_trans_id(*got), 42);
  auto left = q.pending_trans_ids(onu);
  EXPECT_EQ(left.size(), 9u);
  EXPECT_EQ(left.back(), 11);
  EXPECT_EQ(clock.now().time_since_epoch(), common::Clock::duration::zero()) << "no time-out was needed";

  std::optional<Bytes> none = Bytes{};
  std::thread late([&] { none = q.get_frame(onu, 3s, 77); });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(std::chrono::seconds(3));
  late.join();
  EXPECT_FALSE(none);
}

TEST(OltPaxuQueue, HandlerConsumesAndFullQueueDropsWithoutBlocking) {
  common::ManualClock clock;
  OltPaxuQueue q("02:00:00:00:01:01", &clock);
  LogCapture cap("WURO");
  int handled = 0;
  q.add_rx_cb([&](const Bytes& f) { return f[21] == 0x99 && ++handled; });
  q.hdl_frame(paxu(0x99));
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(q.size(), 0u);
  for (int i = 0; i < 60; ++i) q.hdl_frame(paxu(0x03));
  EXPECT_EQ(q.size(), OltPaxuQueue::kMaxFrames);
  EXPECT_EQ(q.dropped(), 10u);
  EXPECT_EQ(cap.count(Level::Warning, "PAXU queue full"), 1u) << "one warning per run of drops";
  q.remove_rx_cb();
  q.hdl_frame(paxu(0x99));
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(q.get_frame(common::Clock::duration::zero()));
  EXPECT_EQ(q.clear(), OltPaxuQueue::kMaxFrames - 1);
  EXPECT_FALSE(q.get_frame(common::Clock::duration::zero()));
}

// Each frame filed wakes one waiter, and with two waiting on one queue each
// takes a frame of its own: none is taken twice, none left while a waiter
// sleeps (which would end in its time-out).
TEST(OltPaxuQueue, TwoWaitersEachTakeTheirOwnFrame) {
  OltPaxuQueue q("02:00:00:00:01:01", nullptr);  // real time: a lost wake-up shows as a time-out
  constexpr int kPairs = 500;
  std::mutex m;
  std::condition_variable cv;
  int taken = 0;
  std::vector<int> seen(2 * kPairs, 0);
  std::atomic<int> timeouts{0};
  auto waiter = [&](int& mine) {
    for (;;) {
      auto f = q.get_frame(2s);
      if (!f) {
        ++timeouts;
        return;
      }
      const int id = (*f)[22] | (*f)[23] << 8;
      if (id == 0xFFFF) return;  // the end
      std::lock_guard g(m);
      ++seen[id];
      ++mine;
      ++taken;
      cv.notify_all();
    }
  };
  int a = 0, b = 0;
  std::thread wa(waiter, std::ref(a)), wb(waiter, std::ref(b));
  auto with_id = [](int id) {
    Bytes f = paxu(0x03);
    f[22] = static_cast<uint8_t>(id);
    f[23] = static_cast<uint8_t>(id >> 8);
    return f;
  };
  for (int i = 0; i < kPairs; ++i) {
    q.hdl_frame(with_id(2 * i));
    q.hdl_frame(with_id(2 * i + 1));
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return taken == 2 * (i + 1); })) << "pair " << i;
  }
  q.hdl_frame(with_id(0xFFFF));
  q.hdl_frame(with_id(0xFFFF));
  wa.join();
  wb.join();
  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; })) << "each frame taken once";
  EXPECT_EQ(a + b, 2 * kPairs);
  EXPECT_EQ(q.size(), 0u);
}

// A store's owner frees what its handler uses as soon as the removal
// returns, while the receive thread may be inside the handler: removal waits
// for that call, and a handler that removes itself does not wait on itself.
TEST(FrameHandlers, RemovalWaitsForACallInProgressButNotForItself) {
  common::ManualClock clock;
  OltPaxuQueue paxu_q("02:00:00:00:01:01", &clock);
  OltOmciQueue omci_q("02:00:00:00:01:01", &clock);
  HandlerTable<uint64_t> table;
  const std::string onu = "ABCD0a1b2c3d";
  struct Store {
    const char* name;
    std::function<void(FrameRxCb)> add;
    std::function<void()> remove;
    std::function<void()> deliver;
  };
  const Store stores[] = {
      {"PAXU", [&](FrameRxCb h) { paxu_q.add_rx_cb(std::move(h)); }, [&] { paxu_q.remove_rx_cb(); },
       [&] { paxu_q.hdl_frame(paxu(0x99)); }},
      {"OMCI", [&](FrameRxCb h) { omci_q.add_rx_cb(onu, std::move(h)); }, [&] { omci_q.remove_rx_cb(onu); },
       [&] { omci_q.hdl_frame(onu, omci(0x29)); }},
      {"DPoE and events", [&](FrameRxCb h) { table.set(7, std::move(h)); }, [&] { table.remove(7); },
       [&] { table.offer(7, dpoe(0x01)); }},
  };
  for (const auto& s : stores) {
    SCOPED_TRACE(s.name);
    std::atomic<bool> entered{false}, release{false};
    std::atomic<int> order{0}, returned_at{-1}, removed_at{-1};
    s.add([&](const Bytes&) {
      entered = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      returned_at = order++;
      return true;
    });
    std::thread rx(s.deliver);
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread owner([&] {
      s.remove();
      removed_at = order++;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(removed_at.load(), -1) << "removal returned while the handler ran";
    release = true;
    rx.join();
    owner.join();
    EXPECT_LT(returned_at.load(), removed_at.load());

    // A handler that removes itself.
    int calls = 0;
    s.add([&](const Bytes&) {
      ++calls;
      s.remove();
      return true;
    });
    s.deliver();
    s.deliver();
    EXPECT_EQ(calls, 1);
  }
}

TEST(OamSend, FlagsWordAndFilterPositions) {
  EXPECT_EQ(build_flags(), (Bytes{0x00, 0x50}));
  EXPECT_EQ(build_flags({{"local_evaluating", 1}, {"local_stable", 0}, {"remote_stable", 0}}), (Bytes{0x00, 0x08}));
  auto f = get_flags(paxu(3));
  EXPECT_EQ(f["remote_stable"], 1);
  EXPECT_EQ(f["local_stable"], 1);
  EXPECT_EQ(f["dying_gasp"], 0);
  EXPECT_TRUE(get_flags({}).empty());
  EXPECT_EQ(oamoui_byte_location(), "18");
  EXPECT_EQ(omci_message_type_offset(true), "29");
}

}  // namespace
}  // namespace wuro
