#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/netns.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "testing/support/wuro/lib/net_testing.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/paxu/paxu_messages.h"
#include "wuro/lib/sniffers.h"

namespace wuro::paxu {
namespace {

using json = nlohmann::ordered_json;
using common::logging::Level;
using common::logging::LogCapture;
using namespace std::chrono_literals;
namespace emu = testkit::emu;

constexpr const char* kNetOlt = "02:00:00:00:01:01";

using common::eventually;

emu::PaxuAttrKey dev_key(std::uint8_t branch, std::uint16_t leaf) {
  return emu::PaxuAttrKey{emu::paxu::obj::kDevice, 0, branch, leaf};
}

// The library on one end of a veth pair, the emulated OLT on the other.
class PaxuNet : public net_testing::EmulatorNetTest<> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ASSERT_NO_FATAL_FAILURE(open_net());
    olt_ = &emu::PaxuPersonality::attach(emu_->add_device(kNetOlt));
    start_emulator();
  }
  void TearDown() override {
    msgs_.reset();
    EmulatorNetTest::TearDown();
  }
  void connect(common::Clock* clock = nullptr) {
    open_sniffers(std::make_shared<PaxuDecodeEncodeLookup>(), clock);
    PaxuMessagesOptions o;
    o.interface = veth_.a;
    o.olt_mac = kNetOlt;
    o.cortagEn = true;
    o.global_sniffer = gs_->get_paxu_sniffer();
    o.socket = gs_->get_socket();
    o.clock = clock;
    o.codec_source = std::dynamic_pointer_cast<const PaxuDecodeEncodeLookup>(gs_->get_paxu_decode_encode_lookup());
    msgs_ = std::make_unique<Paxu_Messages>(std::move(o));
    if (clock) return;
    net_testing::await_paxu_answer(*msgs_);
    olt_->clear_requests();
    msgs_->clear_paxu_msg_stats();
  }

  // Outlives the transport and the threads that wait on it.
  common::ManualClock clock_;
  emu::PaxuPersonality* olt_ = nullptr;
  std::unique_ptr<Paxu_Messages> msgs_;
};

TEST_F(PaxuNet, GetReturnsTheStoredValue) {
  connect();
  olt_->set(dev_key(0xDE, 0x07), emu::paxu::ec::ui(4));
  olt_->set(emu::PaxuStore::Save, dev_key(0xDE, 0x07), emu::paxu::ec::ui(2));
  auto r = msgs_->get_attribute("Device", "Number of PON Ports", "Device");
  ASSERT_TRUE(r.value().has_value());
  EXPECT_EQ(r.value().value(), 4);
  EXPECT_EQ(msgs_->get_attribute("Device", "Number of PON Ports", "Device", 0, PaxuStore::save).value().value(), 2);
  auto reqs = olt_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].error.empty()) << reqs[0].error;
  EXPECT_EQ(reqs[0].cortag, msgs_->expected_cortag() - 1);
  EXPECT_EQ(reqs[1].store, emu::PaxuStore::Save);
}

TEST_F(PaxuNet, FailedSetReturnsBothCodesAndLogsTheDetails) {
  connect();
  LogCapture cap("WURO");
  olt_->set(dev_key(0xDE, 0x07), emu::paxu::ec::ui(4));
  olt_->set_attr_fault(dev_key(0xDE, 0x31), emu::PaxuAttrFault{emu::paxu::rc::kBadParameters, false, true, -1, "cookie rejected"});
  // Another thread keeps asking for a value: its Gets must never come
  // between a failed Set and the details query that follows it.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread other([&] {
    while (!stop)
      if (msgs_->get_attribute("Device", "Number of PON Ports", "Device").value().has_value()) ++answered;
  });
  const json cookies = json::array({{{"key", "a"}, {"value", "b"}}});
  const json entries = json::array({json{{"branch", "Generic"}, {"leaf", "Name"}, {"value", "olt-1"}},
                                    json{{"branch", "Device"}, {"leaf", "Cookies"}, {"value", cookies}}});
  for (int i = 0; i < 10; ++i) {
    auto r = msgs_->set_attributes(entries, "Device");
    EXPECT_FALSE(r.ok());
    const auto codes = codes_by_key(r, entries);
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[0], (std::pair<json, int>("Name", 0x80)));
    EXPECT_EQ(codes[1], (std::pair<json, int>("Cookies", 0x86)));
  }
  stop = true;
  other.join();
  EXPECT_GT(answered.load(), 0);
  auto reqs = olt_->requests();
  int sets = 0;
  for (std::size_t k = 0; k < reqs.size(); ++k) {
    if (reqs[k].kind != emu::PaxuRequestKind::Set) continue;
    ++sets;
    ASSERT_LT(k + 1, reqs.size());
    const auto& items = reqs[k + 1].items;
    EXPECT_TRUE(std::any_of(items.begin(), items.end(), [](const emu::PaxuVcItem& it) { return it.branch == 0x71 && it.leaf == 2; }))
        << "request " << k + 1 << " came between a Set and its details";
    EXPECT_EQ(reqs[k + 1].cortag, reqs[k].cortag);
  }
  EXPECT_EQ(sets, 10);
  EXPECT_TRUE(cap.has(Level::Error, "OLT Details - 'cookie rejected' "));
  EXPECT_EQ(olt_->overlaps(), 0u);
}

// A caller that sends and never reads the answer leaves the gate free: the
// next request goes out at once and gets its own answer, not the unread one.
TEST_F(PaxuNet, ARequestWhoseAnswerIsNeverReadLeavesTheGateFree) {
  connect(&clock_);
  olt_->set(dev_key(0xDE, 0x07), emu::paxu::ec::ui(4));
  olt_->set(dev_key(0xDE, 0x01), emu::paxu::ec::ui(1));
  Bytes admin = build_paxu_obj_ctxt_vc(0x0DCE, 0);
  const Bytes vd = build_paxu_vd(0xDE, 0x01);
  admin.insert(admin.end(), vd.begin(), vd.end());
  // The emulator may drop what arrives before its socket is up.
  auto ask = [&] {
    return net_testing::pumped(clock_, [&] { return msgs_->get_attribute("Device", "Number of PON Ports", "Device"); },
                               20s, "a Get after an unread one");
  };
  for (int i = 0; i < 10 && !ask().value().has_value(); ++i) {
  }
  olt_->clear_requests();
  const auto t0 = clock_.now();
  for (int i = 0; i < 3; ++i) {
    {
      auto ex = msgs_->open_exchange();
      ASSERT_TRUE(ex);
      ASSERT_TRUE(msgs_->send_request(*ex, PaxuKind::get, admin));
    }
    auto r = ask();
    ASSERT_TRUE(r.value().has_value());
    EXPECT_EQ(r.value().value(), 4);
  }
  // A gate left held would have cost 75 s before each Get.
  EXPECT_LT(clock_.now() - t0, 75s);
  auto reqs = olt_->requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[1].cortag, *reqs[0].cortag + 1);
}

TEST_F(PaxuNet, LongValueTravelsInContinuationVcsAndMultiPartAnswers) {
  connect();
  LogCapture cap("WURO");
  json rows = json::array();
  for (int i = 0; i < 4; ++i) rows.push_back({{"key", "k" + std::to_string(i)}, {"value", std::string(70, 'a' + i)}});
  auto s = msgs_->set_attribute("Device", "Cookies", rows, "Device");
  ASSERT_TRUE(s.ok());
  auto reqs = olt_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].values.size(), 1u);
  EXPECT_EQ(reqs[0].values[0].value.size(), 300u);
  EXPECT_EQ(reqs[0].values[0].length_bytes, (std::vector<std::uint8_t>{2, 1, 44}));

  emu::PaxuReplyPlan p;
  p.parts = 3;
  olt_->plan_next(p);
  auto got = msgs_->get_attribute("Device", "Cookies", "Device");
  ASSERT_TRUE(got.value().has_value());
  EXPECT_EQ(got.value().value(), rows);
  emu::PaxuReplyPlan missing;
  missing.parts = 3;
  missing.drop_segment = 1;
  olt_->plan_next(missing);
  auto r =
      msgs_->get_attribute("Device", "Cookies", "Device", 0, PaxuStore::ram, nullptr, std::chrono::milliseconds(300));
  EXPECT_TRUE(r.value().is_no_answer());
  EXPECT_TRUE(cap.has(Level::Warning, "Dropping multi-part PAXU response with missing segment 1."));
}

TEST_F(PaxuNet, StaleReplyWithWrongTagIsDropped) {
  connect();
  LogCapture cap("WURO");
  olt_->set(dev_key(0xDE, 0x07), emu::paxu::ec::ui(4));
  emu::PaxuReplyPlan p;
  p.stale_first = true;
  olt_->plan_next(p);
  auto r = msgs_->get_attribute("Device", "Number of PON Ports", "Device");
  ASSERT_TRUE(r.value().has_value());
  EXPECT_EQ(r.value().value(), 4);
  EXPECT_TRUE(cap.has(Level::Warning, "Dropping PAXU response with wrong correlation tag"));
}

TEST_F(PaxuNet, SilentOltIsTriedThreeTimesOnTheTestClock) {
  clock_.set_auto_advance(true);
  connect(&clock_);
  emu::PaxuReplyPlan p;
  p.silent = true;
  olt_->set_default_plan(p);
  const auto t0 = clock_.now();
  auto v = PaxuWrapper().paxu_get("get_attribute", [&] {
    return msgs_->get_attribute("Device", "Number of PON Ports", "Device");
  });
  EXPECT_TRUE(v.is_no_answer());
  ASSERT_TRUE(olt_->wait_requests(3));
  EXPECT_EQ(olt_->request_count(), 3u);
  // Three 3-second waits: the gate was free again after each (a held gate costs 75 s).
  EXPECT_LT(clock_.now() - t0, std::chrono::seconds(75));
  EXPECT_EQ(msgs_->get_paxu_msg_stats()["PAXU Timeouts"], 3);
}

TEST_F(PaxuNet, EightThreadsNeverHaveTwoRequestsInFlight) {
  connect();
  olt_->set(dev_key(0xDE, 0x07), emu::paxu::ec::ui(4));
  olt_->set_reply_delay(200us);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = msgs_->get_attribute("Device", "Number of PON Ports", "Device");
        if (r.value().has_value() && r.value().value() == 4) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);
  EXPECT_EQ(olt_->request_count(), 160u);
  EXPECT_EQ(olt_->overlaps(), 0u);
}

TEST_F(PaxuNet, CreateAndSetThenDeleteAMissingObject) {
  connect();
  olt_->set_next_instance(emu::paxu::obj::kTrafficProfile, 7);
  auto c = msgs_->create_set_attributes("Device", 0, json::array({json{{"branch", "Generic"}, {"leaf", "Name"}, {"value", "tp"}}}),
                                        "Traffic Profile");
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(c.instance(), 7u);
  EXPECT_TRUE(olt_->has_object(emu::paxu::obj::kTrafficProfile, 7));
  auto plain = msgs_->create_traffic_profile();
  ASSERT_TRUE(plain.instance());
  EXPECT_EQ(plain.code(), 0x80);
  EXPECT_TRUE(olt_->has_object(emu::paxu::obj::kTrafficProfile, *plain.instance()));
  EXPECT_TRUE(msgs_->delete_traffic_profile(*plain.instance()).ok());
  EXPECT_FALSE(olt_->has_object(emu::paxu::obj::kTrafficProfile, *plain.instance()));

  auto d = msgs_->delete_traffic_profile(999, true);
  EXPECT_TRUE(d.ok());
  EXPECT_EQ(d.codes(), std::vector<int>{0x80});
}

TEST_F(PaxuNet, EventsAreBoundedAndHandlersRunInRegistrationOrder) {
  connect();
  olt_->set_host(emu::parse_mac(mgmt_->getMacAddress()));
  std::vector<std::string> calls;
  msgs_->response().register_event_cb("Device", "Number of PON Ports",
                                      [&](const PaxuEntry&, const std::vector<PaxuEntry>&) { calls.push_back("ports"); });
  msgs_->response().register_event_cb("Device", "Admin State",
                                      [&](const PaxuEntry&, const std::vector<PaxuEntry>&) { calls.push_back("admin"); });
  std::vector<std::string> logs;
  msgs_->response().register_event_cb("Logging", "Last Log", [&](const PaxuEntry& e, const std::vector<PaxuEntry>&) {
    logs.push_back(e.value.value().value("Text", ""));
  });
  // One at a time, so a burst lost in the socket buffer cannot pass for the bound.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(olt_->send_event(emu::paxu::obj::kDevice, 0,
                                 {{dev_key(0xDE, 0x01), emu::paxu::ec::ui(1)}, {dev_key(0xDE, 0x07), emu::paxu::ec::ui(i % 100)}}));
    ASSERT_TRUE(eventually([&] { return msgs_->response().pending_events() == static_cast<std::size_t>(std::min(i + 1, 256)); }));
  }
  for (int i = 0; i < 130; ++i) {
    ASSERT_TRUE(olt_->send_log_event({0, 3, "sys", "log " + std::to_string(i), ""}));
    ASSERT_TRUE(eventually([&] { return msgs_->response().pending_log_events() == static_cast<std::size_t>(std::min(i + 1, 128)); }));
  }
  // Frames keep their order on the link: once an answer is back, every
  // event sent before it has passed the receive thread.
  olt_->set(dev_key(0xDE, 0x07), emu::paxu::ec::ui(4));
  ASSERT_TRUE(msgs_->get_attribute("Device", "Number of PON Ports", "Device").value().has_value());
  msgs_->response().process_events();
  ASSERT_EQ(calls.size(), 512u);
  EXPECT_EQ(calls[0], "ports");
  EXPECT_EQ(calls[1], "admin");
  msgs_->response().process_log_events();
  ASSERT_EQ(logs.size(), 128u);
  EXPECT_EQ(logs.front(), "log 2");
  EXPECT_EQ(logs.back(), "log 129");
}

// Without a shared PAXU thread each transport runs its own receive thread,
// which must pass only its own OLT's frames.
TEST_F(PaxuNet, OwnReceiveThreadPerOltWhenNoSharedOneIsGiven) {
  constexpr const char* kOlt2 = "02:00:00:00:01:02";
  auto* olt2 = &emu::PaxuPersonality::attach(emu_->add_device(kOlt2));
  auto own = [&](const char* mac) {
    PaxuMessagesOptions o;
    o.interface = veth_.a;
    o.olt_mac = mac;
    o.cortagEn = true;
    o.mgmt_interface = mgmt_;
    auto m = std::make_unique<Paxu_Messages>(std::move(o));
    net_testing::await_paxu_answer(*m);
    return m;
  };
  msgs_ = own(kNetOlt);
  auto msgs2 = own(kOlt2);
  olt_->set(dev_key(0xDE, 0x07), emu::paxu::ec::ui(4));
  olt2->set(dev_key(0xDE, 0x07), emu::paxu::ec::ui(8));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(msgs_->get_attribute("Device", "Number of PON Ports", "Device").value().value(), 4);
    EXPECT_EQ(msgs2->get_attribute("Device", "Number of PON Ports", "Device").value().value(), 8);
  }

  // Events reach the handler of their own OLT only.
  std::atomic<int> ports1{-1}, ports2{-1};
  msgs_->response().register_event_cb("Device", "Number of PON Ports", [&](const PaxuEntry& e, const std::vector<PaxuEntry>&) {
    ports1 = e.value.value().get<int>();
  });
  msgs2->response().register_event_cb("Device", "Number of PON Ports", [&](const PaxuEntry& e, const std::vector<PaxuEntry>&) {
    ports2 = e.value.value().get<int>();
  });
  olt_->set_host(emu::parse_mac(mgmt_->getMacAddress()));
  ASSERT_TRUE(olt_->send_event(emu::paxu::obj::kDevice, 0, {{dev_key(0xDE, 0x07), emu::paxu::ec::ui(5)}}));
  ASSERT_TRUE(eventually([&] { return msgs_->response().pending_events() == 1; }));
  // An answer after the event: the event has passed both receive threads.
  ASSERT_TRUE(msgs2->get_attribute("Device", "Number of PON Ports", "Device").value().has_value());
  EXPECT_EQ(msgs2->response().pending_events(), 0u);
  msgs_->response().process_events();
  msgs2->response().process_events();
  EXPECT_EQ(ports1, 5);
  EXPECT_EQ(ports2, -1);

  // Finishing stops the thread within its bound; the other OLT goes on.
  const auto t0 = std::chrono::steady_clock::now();
  msgs_->finish();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(msgs2->get_attribute("Device", "Number of PON Ports", "Device").value().value(), 8);
  msgs2.reset();
}


// The shared receive thread goes on filing events for an OLT while that
// OLT's transport is torn down (in production it serves the other OLTs
// meanwhile): removing the handler must wait for a call in progress.
TEST_F(PaxuNet, TransportTornDownWhileTheReceiveThreadFilesItsEvents) {
  gs_ = std::make_unique<GlobalSniffers>(mgmt_, 0xA8C8, 0, std::make_shared<PaxuDecodeEncodeLookup>());
  auto shared = gs_->get_paxu_sniffer();
  olt_->set_host(emu::parse_mac(mgmt_->getMacAddress()));
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread events([&] {
    while (!stop) {
      if (olt_->send_event(emu::paxu::obj::kDevice, 0,
                           {{dev_key(0xDE, 0x01), emu::paxu::ec::ui(1)}, {dev_key(0xDE, 0x07), emu::paxu::ec::ui(2)}}))
        ++sent;
    }
  });
  int filed = 0;
  for (int i = 0; i < 150; ++i) {
    PaxuMessagesOptions o;
    o.interface = veth_.a;
    o.olt_mac = kNetOlt;
    o.global_sniffer = shared;
    o.socket = gs_->get_socket();
    auto m = std::make_unique<Paxu_Messages>(std::move(o));
    m->response().register_event_cb("Device", "Number of PON Ports", [](const PaxuEntry&, const std::vector<PaxuEntry>&) {});
    if (i % 10 == 0 && eventually([&] { return m->response().pending_events() > 0; }, 2s)) ++filed;
    m.reset();
  }
  stop = true;
  events.join();
  EXPECT_GT(sent.load(), 0);
  EXPECT_GT(filed, 0) << "no event reached a transport: the teardown raced nothing";
}

}  // namespace
}  // namespace wuro::paxu
