// A DPoE ONU over the wire: the API adopts an emulated EPON OLT over a veth
// pair, an emulated D-ONU registers on its PON, and the ONU object adopts it
// through the OLT's shared DPoE listener and socket; the emulators show
// what arrived and when.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/wuro/wuro3/dpoe_onu_net.h"
#include "wuro/wuro3/dpoe/dpoe_link.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_events.h"

namespace wuro {
namespace dpoe_onu_net_test {

using namespace olt_testing;
using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;

constexpr const char* kDpoeNetOlt = "02:00:00:00:0e:71";
constexpr const char* kOnuMac = "02:00:00:00:5a:00";

using namespace dpoe_leaf;
constexpr auto onu_key = dpoe_onu_key;
constexpr auto link_key = dpoe_link_key;

// The thresholds of a Report Thresholds value: sets, values per set, u16s.
std::vector<int> thresholds_of(const Bytes& v) {
  std::vector<int> out;
  for (std::size_t p = 2; p + 2 <= v.size(); p += 2) out.push_back(v[p] << 8 | v[p + 1]);
  return out;
}

class DpoeOnuNet : public DpoeOnuNetTest {
 protected:
  DpoeOnuNet() : DpoeOnuNetTest(kDpoeNetOlt, kOnuMac) {}
};

TEST_F(DpoeOnuNet, AdoptionSplitsTheSerialAndWritesTheDefaultConfiguration) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  LogCapture cap("WURO");
  ASSERT_TRUE(onu_->adopt_device()) << [&] {
    std::string s;
    for (auto& l : cap.lines()) s += l.message + "\n";
    return s;
  }();
  const json info = onu_->getInfo();
  EXPECT_EQ(info["Serial Number"], "ABC");
  EXPECT_EQ(info["Vendor Specific Info"], "XYZ");
  EXPECT_EQ(info["Vendor"], "Vendy");
  EXPECT_EQ(info["Model"], "M-100");
  EXPECT_EQ(info["Max Bidir Links"], 8);
  EXPECT_EQ(info["DPoE Version"], "0x22");
  ASSERT_NE(onu_->getPonPort(), nullptr);
  EXPECT_EQ(onu_->getPonPort()->getPortNumber(), 0);

  // One LLID of 160 (512 - 50, capped) and one port queue of 50.
  const auto cfg = onu_sets(onu_key(kLfLlidQueueConfig));
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(cfg[0].value, (Bytes{0x01, 0x01, 160, 0x01, 0x01, 50}));
  // Service limit 128: 6400 TQ and its multiples.
  const auto th = onu_sets(link_key(0, kLfReportThresholds));
  ASSERT_EQ(th.size(), 1u);
  EXPECT_EQ(thresholds_of(th[0].value), (std::vector<int>{6400, 12800, 19200, 25600}));
  // The OAM frame rate was {10, 0} already: not written.
  EXPECT_TRUE(onu_sets(link_key(0, kLfOamRate)).empty());
}

// The one-LLID queue by packet buffer: B - 50 with B = 512 or a quarter of
// the total, at most 160 and, for a small buffer, at least 1.
TEST_F(DpoeOnuNet, OneLlidQueueFollowsThePacketBuffer) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  struct Case {
    int total;  // < 0: no record
    std::uint8_t queue;
    bool warned;
  };
  const Case cases[] = {{400, 50, false}, {2000, 160, false}, {200, 1, true}, {100, 1, true}, {804, 151, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    set_total_buffer(static_cast<std::uint16_t>(c.total));
    d_->set_queues({{80}, {80}}, {{80}});
    d_->clear_requests();
    if (!onu_) {
      ASSERT_NO_FATAL_FAILURE(make_onu());
    }
    LogCapture cap("WURO");
    ASSERT_TRUE(onu_->adopt_device());
    const auto cfg = onu_sets(onu_key(kLfLlidQueueConfig));
    ASSERT_EQ(cfg.size(), 1u);
    EXPECT_EQ(cfg[0].value, (Bytes{0x01, 0x01, c.queue, 0x01, 0x01, 50}));
    EXPECT_EQ(cap.has(Level::Warning, "Packet buffer too small"), c.warned);
  }
}

// The report thresholds move with the SLA so that the ONU never asks for
// more than the OLT grants: a smaller limit goes to the ONU before the OLT
// changes its profile, a larger one after.
TEST_F(DpoeOnuNet, SlaChangeIsOrderedAgainstTheReportThresholds) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  ASSERT_TRUE(onu_->adopt_device());
  auto sla = link_->getUpstreamSla();
  ASSERT_TRUE(sla);
  ASSERT_EQ(sla->serviceLimit, 128);
  struct Step {
    int limit;
    std::vector<int> thresholds;
    bool thresholds_first;
  };
  const Step steps[] = {{64, {3200, 6400, 9600, 12800}, true}, {128, {6400, 12800, 19200, 25600}, false}};
  for (const auto& st : steps) {
    SCOPED_TRACE(st.limit);
    d_->clear_requests();
    p_->clear_requests();
    UpstreamSla next = *link_->getUpstreamSla();
    next.serviceLimit = st.limit;
    const auto r = link_->setUpstreamSlaWErr(next);
    ASSERT_TRUE(r.first) << r.second;
    const auto th = onu_sets(link_key(0, kLfReportThresholds));
    ASSERT_EQ(th.size(), 1u);
    EXPECT_EQ(thresholds_of(th[0].value), st.thresholds);
    std::optional<std::chrono::steady_clock::time_point> th_at, olt_at;
    for (const auto& q : d_->requests())
      for (const auto& v : q.values)
        if (v.key == link_key(0, kLfReportThresholds)) th_at = q.at;
    for (const auto& q : p_->requests())
      if (q.kind == emu::PaxuRequestKind::Set &&
          (q.object_type == emu::paxu::obj::kTrafficProfile || q.object_type == emu::paxu::obj::kTrafficControl) &&
          !olt_at)
        olt_at = q.at;
    ASSERT_TRUE(th_at && olt_at) << "the OLT's profile change or the thresholds never arrived";
    EXPECT_EQ(*th_at < *olt_at, st.thresholds_first);
    EXPECT_EQ(link_->getUpstreamSla()->serviceLimit, st.limit);
  }
}

// A failed threshold write before a shrinking SLA keeps the OLT untouched.
TEST_F(DpoeOnuNet, RefusedThresholdsStopAShrinkingSla) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  ASSERT_TRUE(onu_->adopt_device());
  d_->set_attr_fault(link_key(0, kLfReportThresholds), emu::DpoeAttrFault{emu::dpoe::rc::kBadParameters, false, true, -1});
  p_->clear_requests();
  UpstreamSla next = *link_->getUpstreamSla();
  next.serviceLimit = 32;
  const auto r = link_->setUpstreamSlaWErr(next);
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second, "Unable to update ONU Report Thresholds");
  for (const auto& q : p_->requests())
    EXPECT_FALSE(q.kind == emu::PaxuRequestKind::Set && (q.object_type == emu::paxu::obj::kTrafficProfile ||
                                                        q.object_type == emu::paxu::obj::kTrafficControl));
  EXPECT_EQ(link_->getUpstreamSla()->serviceLimit, 128);
}

// Event Notifications reach the ONU through the OLT's event service; each
// organisation-specific TLV is one entry of the event table.
TEST_F(DpoeOnuNet, EventNotificationWithTwoTlvsGivesTwoEvents) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  ASSERT_TRUE(onu_->adopt_device());
  ASSERT_TRUE(d_->send_dpoe_events({{0x11, true, emu::dpoe::obj::kUserPort, 0},
                                    {0x21, false, emu::dpoe::obj::kUserPort, 1}}));
  ASSERT_TRUE(common::eventually([&] {
    onu_->processEvents();
    return onu_->getEventTableSize() >= 2;
  })) << "the events never reached the ONU";
  const json t = onu_->getEventTable();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0]["text"], "Loss of Signal Raised (User Port 0)");
  EXPECT_EQ(t[0]["type"], 0x11);
  EXPECT_EQ(t[1]["text"], "Port Disabled Cleared (User Port 1)");
  EXPECT_EQ(t[1]["detail"]["raised"], false);
  EXPECT_EQ(t[1]["detail"]["object_instance"], 1);
}

// Reset: the ONU reboots on the emulated PON; reset() waits 7 s on its
// clock, then polls once a second until the registration event (handled by
// the OLT's event processing on another thread) clears the deregistration.
TEST_F(DpoeOnuNet, ResetWaitsOnItsClockForTheReregistration) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  auto opts = std::make_shared<Options>(*olt_->getOptions());
  opts->reacquireOnu = false;
  ASSERT_NO_FATAL_FAILURE(make_onu(&clk, opts));
  ASSERT_TRUE(olt_->addOnu(onu_));
  ASSERT_TRUE(onu_->adopt_device());
  // The reboot lasts until the test registers the ONU again.
  ASSERT_TRUE(pon_->reboot_on_reset(emu::parse_mac(kOnuMac), std::chrono::hours(1)));
  auto events = OltEvents::of(*olt_);
  ASSERT_NE(events, nullptr);
  // The registration events of the bring-up are handled first: one handled
  // after the reset began would end its wait early.
  events->processEvents();
  ASSERT_FALSE(onu_->isDereg.load());
  // The controller's event loop.
  std::jthread pump([&](std::stop_token st) {
    while (!st.stop_requested()) {
      events->processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = clk.now();
  std::atomic<bool> done{false}, result{false};
  std::thread r([&] {
    result = onu_->reset(OnuResetArgs{});
    done = true;
  });
  // One step of the test clock once reset sleeps, then time for it to
  // wake and either return or sleep again.
  auto step = [&](std::chrono::seconds d) {
    if (!clk.await_waiters(1, std::chrono::seconds(2))) return;
    clk.advance(d);
    common::eventually([&] { return done.load() || clk.waiters() == 0; }, std::chrono::milliseconds(200));
    common::eventually([&] { return done.load(); }, std::chrono::milliseconds(50));
  };
  step(std::chrono::seconds(7));
  ASSERT_TRUE(common::eventually([&] { return d_->resets() == 1 && d_->quiet(); }));
  step(std::chrono::seconds(1));
  step(std::chrono::seconds(1));
  EXPECT_FALSE(done.load()) << "reset returned while the ONU was still deregistered";
  ASSERT_TRUE(pon_->set_registered(emu::parse_mac(kOnuMac), true));
  d_->set_quiet(false);
  EXPECT_TRUE(common::eventually([&] { return !onu_->isDereg.load(); }))
      << "the registration event never reached the ONU";
  for (int i = 0; i < 6 && !done; ++i) step(std::chrono::seconds(1));
  r.join();
  EXPECT_TRUE(result);
  const auto waited = clk.now() - start;
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_LE(waited, std::chrono::seconds(12));
}

TEST_F(DpoeOnuNet, ResetWithoutDelayReturnsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu(&clk));
  ASSERT_TRUE(onu_->adopt_device());
  d_->set_quiet(true);  // nothing answers a reset
  const auto start = clk.now();
  EXPECT_TRUE(onu_->reset(OnuResetArgs{true}));
  EXPECT_EQ(clk.now(), start);
  EXPECT_TRUE(onu_->isDereg.load());
}

// ONU-side link settings: refused values send nothing; accepted ones are
// written to the link's object.
TEST_F(DpoeOnuNet, LinkEncryptionAndKeyExpiryOnTheOnu) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  ASSERT_TRUE(onu_->adopt_device());
  constexpr std::uint16_t kLfKeyExpiry = 0x0401, kLfEncMode = 0x0402;
  struct Case {
    const char* name;
    std::function<bool()> call;
    bool ok;
    std::optional<Bytes> written;  // nullopt: nothing sent
    std::uint16_t leaf;
  };
  const Case cases[] = {
      {"expiry 5 s", [&] { return link_->setKeyExpiryTimeOnu(5); }, false, std::nullopt, kLfKeyExpiry},
      {"expiry 65536 s", [&] { return link_->setKeyExpiryTimeOnu(65536); }, false, std::nullopt, kLfKeyExpiry},
      {"expiry 3600 s", [&] { return link_->setKeyExpiryTimeOnu(3600); }, true, Bytes{0x0E, 0x10}, kLfKeyExpiry},
      {"expiry 10 s", [&] { return link_->setKeyExpiryTimeOnu(10); }, true, Bytes{0x00, 0x0A}, kLfKeyExpiry},
      {"mode Broadcast", [&] { return link_->setEncryptionModeOnu(std::string("Broadcast")); }, false, std::nullopt,
       kLfEncMode},
      {"mode 4", [&] { return link_->setEncryptionModeOnu(4); }, false, std::nullopt, kLfEncMode},
      {"mode by an unknown name", [&] { return link_->setEncryptionModeOnu(std::string("Scrambled")); }, false,
       std::nullopt, kLfEncMode},
      {"mode Downstream", [&] { return link_->setEncryptionModeOnu(std::string("Downstream")); }, true, Bytes{0x02},
       kLfEncMode},
      {"mode Bidirectional", [&] { return link_->setEncryptionModeOnu(1); }, true, Bytes{0x03}, kLfEncMode},
      {"mode Disabled", [&] { return link_->setEncryptionModeOnu(0); }, true, Bytes{0x00}, kLfEncMode},
  };
  for (const auto& c : cases) {
    d_->clear_requests();
    EXPECT_EQ(c.call(), c.ok) << c.name;
    const auto sets = onu_sets(link_key(0, c.leaf));
    if (!c.written) {
      EXPECT_TRUE(d_->requests().empty()) << c.name;
      continue;
    }
    ASSERT_EQ(sets.size(), 1u) << c.name;
    EXPECT_EQ(sets[0].value, *c.written) << c.name;
  }
  // Read back as the OLT mode: TenGDown is Downstream.
  d_->set(link_key(0, kLfEncMode), {0x02});
  EXPECT_EQ(link_->getEncryptionModeOnu(false), (std::optional<std::variant<int, std::string>>(std::string("Downstream"))));
  d_->set(link_key(0, kLfEncMode), {0x01});
  EXPECT_FALSE(link_->getEncryptionModeOnu(true).has_value());
  EXPECT_EQ(link_->getKeyExpiryTimeOnu(), 10);
}

// Queues through the link: the LLID configuration's entry of the link, and
// the Queue objects owned by the link (type 2, instance lidx).
TEST_F(DpoeOnuNet, LinkQueuesAndTheirRateLimits) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  ASSERT_TRUE(onu_->adopt_device());
  d_->clear_requests();
  ASSERT_TRUE(link_->setQueues({40, 30}));
  const auto cfg = onu_sets(onu_key(kLfLlidQueueConfig));
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(cfg[0].value, (Bytes{0x01, 0x02, 40, 30, 0x01, 0x01, 50}));
  EXPECT_EQ(link_->getQueues(false), (std::optional<DpoeLlidQueueConfig::Queues>{{40, 30}}));

  const emu::DpoeAttrKey eir{{emu::dpoe::obj::kQueue, emu::dpoe::queue_id(2, 0, 1)}, emu::dpoe::branch::kAttributes,
                             0x0606};
  d_->set(eir, {0x00, 0x10, 0x00, 0x00, 0x03, 0xE8});
  const auto got = link_->getQueueEIR(1);
  EXPECT_EQ(got.first, 16);
  EXPECT_EQ(got.second, 1000);
  d_->clear_requests();
  EXPECT_TRUE(link_->setQueueEIR(1, 32, 2000));
  ASSERT_FALSE(d_->requests().empty());
  EXPECT_EQ(d_->requests().back().obj.type, emu::dpoe::obj::kQueue);
  EXPECT_EQ(d_->requests().back().obj.id, 0x00020001u);
  EXPECT_EQ(d_->get(eir), (Bytes{0x00, 0x20, 0x00, 0x00, 0x07, 0xD0}));
  // Queue 2 does not exist on the link: nothing is sent.
  LogCapture cap("WURO");
  d_->clear_requests();
  EXPECT_FALSE(link_->setQueueCIR(2, 1, 1));
  EXPECT_EQ(link_->getQueueCIR(2).first, std::nullopt);
  EXPECT_TRUE(cap.has(Level::Error, "Invalid queue (2)"));
  EXPECT_TRUE(d_->requests().empty());
}

// OLT side: the LLID written only when it changes (an unchanged one is a
// success), the OLT encryption mode limited to Disabled and Downstream and
// compared by number with what was cached.
TEST_F(DpoeOnuNet, LinkLlidAndOltEncryption) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  constexpr std::uint8_t kBrSecurity = 0x5E;
  auto sets_on_link = [&](std::uint8_t branch) {
    int n = 0;
    for (const auto& q : p_->requests())
      if (q.kind == emu::PaxuRequestKind::Set && q.object_type == emu::paxu::obj::kPonLink && q.instance == base_.link)
        for (const auto& v : q.values)
          if (v.key.branch == branch) ++n;
    return n;
  };
  p_->clear_requests();
  EXPECT_TRUE(link_->setLlid(base_.llid));
  EXPECT_TRUE(p_->requests().empty());
  EXPECT_EQ(link_->getLlid(), base_.llid);
  EXPECT_FALSE(link_->setLlid(0));

  LogCapture cap("WURO");
  EXPECT_FALSE(link_->setEncryptionModeOlt(olt_enc::Bidirectional));
  EXPECT_TRUE(cap.has(Level::Error, "must be either 0 or 3"));
  EXPECT_EQ(sets_on_link(kBrSecurity), 0);
  EXPECT_TRUE(link_->setEncryptionModeOlt(olt_enc::Downstream));
  EXPECT_EQ(sets_on_link(kBrSecurity), 1);
  EXPECT_TRUE(link_->setEncryptionModeOlt(olt_enc::Downstream));
  EXPECT_EQ(sets_on_link(kBrSecurity), 1) << "an unchanged mode is written again";
  EXPECT_EQ(link_->getEncryptionModeOlt(true), "Downstream");
  EXPECT_TRUE(link_->setEncryptionModeOlt(olt_enc::Downstream));
  EXPECT_EQ(sets_on_link(kBrSecurity), 1) << "the mode read back is not recognised as the one set";
}

// The OLT's key switching sets the transmit key and mode from its own
// thread while the ONU worker reads and clears the link's caches.
TEST_F(DpoeOnuNet, TransmitKeyFromKeySwitchingWhileTheOnuWorkerRuns) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  const std::string keys[] = {"00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100"};
  std::atomic<bool> switching{true};
  std::atomic<int> failures{0};
  std::thread key_switch([&] {
    for (int i = 0; i < 20; ++i) {
      if (!link_->setEncryptionTransmitKeyOlt(i % 2, keys[i % 2])) ++failures;
      if (!link_->setEncryptionModeOlt(i % 2 ? olt_enc::Downstream : olt_enc::Disabled)) ++failures;
    }
    switching = false;
  });
  int rounds = 0;
  while (switching && rounds < 2000) {
    link_->getEncryptionTransmitKeyOlt(false);
    link_->getEncryptionModeOlt(false);
    link_->clear_cache();
    ++rounds;
  }
  key_switch.join();
  EXPECT_EQ(failures.load(), 0);
  const auto key = link_->getEncryptionTransmitKeyOlt(true);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, (std::pair<int, std::string>{1, keys[1]}));
  EXPECT_EQ(link_->getEncryptionModeOlt(true), "Downstream");
}

// A transmit key, written, read back, refused or already set, shows in no
// log line of any level, in any spelling of its bytes.
TEST_F(DpoeOnuNet, TransmitKeyIsInNoLogLine) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  const std::string key = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
  LogCapture cap("WURO");
  LogCapture olt_cap("OLT");
  ASSERT_TRUE(link_->setEncryptionTransmitKeyOlt(1, key));
  ASSERT_TRUE(link_->setEncryptionTransmitKeyOlt(1, key));  // already set
  const auto back = link_->getEncryptionTransmitKeyOlt(true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->second, key);
  // kTransmitKey of the Security branch of the PON Link.
  p_->set_attr_fault({emu::paxu::obj::kPonLink, base_.link, 0x5E, 0x0002}, {});
  EXPECT_FALSE(link_->setEncryptionTransmitKeyOlt(0, "0f0e0d0c0b0a09080706050403020100"));
  EXPECT_TRUE(cap.has(Level::Error, "Failed to set Transmit Key")) << "the refused write was not seen";

  const auto spellings = [](const std::string& hex) {
    std::vector<std::string> out{hex};
    for (const char* sep : {" ", ":", "-", ", 0x", " 0x"}) {
      std::string s;
      for (std::size_t i = 0; i < hex.size(); i += 2) s += (i ? sep : "") + hex.substr(i, 2);
      out.push_back(s);
    }
    std::vector<std::string> all;
    for (auto& s : out) {
      all.push_back(s);
      std::string up = s;
      std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
      all.push_back(up);
    }
    return all;
  };
  std::vector<std::string> forbidden;
  for (const std::string& k : {key, std::string("0f0e0d0c0b0a09080706050403020100")})
    for (auto& s : spellings(k.substr(0, 12))) forbidden.push_back(s);  // six bytes already give it away
  auto all = cap.lines();
  for (auto& l : olt_cap.lines()) all.push_back(l);
  for (const auto& l : all)
    for (const auto& f : forbidden) EXPECT_EQ(l.message.find(f), std::string::npos) << l.message;
}

// Adoption holds the ONU lock; the transport's availability check before a
// retry reads the link list from that same thread and must not wait for
// the lock. A second adoption meanwhile fails at once.
TEST_F(DpoeOnuNet, RetryInsideAdoptionAsksAvailabilityWithoutTheLock) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  emu::DpoeReplyPlan silent;
  silent.silent = true;
  d_->plan_next(silent);
  p_->clear_requests();
  LogCapture cap("WURO");
  std::atomic<bool> first{false};
  std::thread a([&] { first = onu_->adopt_device(); });
  // The first request goes unanswered; meanwhile the lock is held.
  ASSERT_TRUE(common::eventually([&] { return !d_->requests().empty(); }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(onu_->adopt_device());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  a.join();
  EXPECT_TRUE(first.load());
  int max_links_gets = 0;
  for (const auto& r : d_->requests())
    if (r.kind == emu::DpoeRequestKind::Get)
      for (const auto& it : r.items)
        if (it.branch == emu::dpoe::branch::kAttributes && it.leaf == kLfMaxLinks) ++max_links_gets;
  EXPECT_EQ(max_links_gets, 2);
  constexpr std::uint8_t kBrOam = 0x0A;
  int hb_reads = 0;
  for (const auto& r : p_->requests())
    if (r.kind == emu::PaxuRequestKind::Get && r.object_type == emu::paxu::obj::kPonLink && r.instance == base_.link)
      for (const auto& it : r.items)
        if (it.branch == kBrOam && it.leaf == 0x0001) ++hb_reads;
  EXPECT_GE(hb_reads, 1) << "the retry never asked whether the ONU is available";
}

// Re-acquisition: with heartbeating off the ONU is found again by OAM link
// discovery, heartbeating is switched on and the ONU adopted; without a
// heartbeat state nothing is done.
TEST_F(DpoeOnuNet, RefreshRediscoversAnUnheartbeatedOnu) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  const emu::PaxuAttrKey hb{emu::paxu::obj::kPonLink, base_.link, 0x0A, 0x0001};
  p_->set(hb, ec::ui(2));
  LogCapture cap("WURO");
  EXPECT_TRUE(onu_->refresh());
  EXPECT_TRUE(cap.has(Level::Info, "Re-acquiring ONU"));
  EXPECT_TRUE(cap.has(Level::Info, "Added to WURO"));
  EXPECT_EQ(p_->get(hb), ec::ui(1));
  EXPECT_TRUE(olt_->hasEponLink(kOnuMac)) << "the ONU was not discovered again";

  p_->erase(emu::PaxuStore::Ram, hb);
  cap.clear();
  EXPECT_FALSE(onu_->refresh());
  EXPECT_TRUE(cap.has(Level::Warning, "Unable to re-acquire ONU 02:00:00:00:5a:00"));
  EXPECT_FALSE(cap.has(Level::Info, "Attempting to add ONU"));
}

// One time-out on the configuration read stops further reads, but only
// until the next adoption asks again.
TEST_F(DpoeOnuNet, QueueConfigSupportIsAskedAgainAtEachAdoption) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  ASSERT_TRUE(onu_->adopt_device());
  auto config_gets = [&] {
    int n = 0;
    for (const auto& r : d_->requests())
      if (r.kind == emu::DpoeRequestKind::Get)
        for (const auto& it : r.items)
          if (it.branch == emu::dpoe::branch::kAttributes && it.leaf == kLfLlidQueueConfig) ++n;
    return n;
  };
  emu::DpoeReplyPlan silent;
  silent.silent = true;
  d_->plan_next(silent, 3);
  EXPECT_TRUE(onu_->getLlidQueueConfig(true).has_value());  // the cached copy stays
  EXPECT_FALSE(onu_->getQSupported);
  d_->clear_requests();
  onu_->getLlidQueueConfig(true);
  EXPECT_EQ(config_gets(), 0);
  ASSERT_TRUE(onu_->adopt_device());
  EXPECT_TRUE(onu_->getQSupported);
  EXPECT_EQ(config_gets(), 1);
}

// User traffic on and off are actions on the link; the ONU's forwarding
// state follows them. Loopback is an action with the value 2.
TEST_F(DpoeOnuNet, UserTrafficActionsDriveTheForwardingState) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  ASSERT_TRUE(onu_->adopt_device());
  auto last_action = [&] { return d_->actions().empty() ? emu::DpoeAction{} : d_->actions().back(); };
  EXPECT_TRUE(link_->enableUserTraffic());
  EXPECT_EQ(last_action().leaf, 0x0601);
  EXPECT_EQ(last_action().obj, (emu::DpoeObject{emu::dpoe::obj::kLink, 0}));
  EXPECT_EQ(link_->getForwardingState(true), true);
  EXPECT_TRUE(link_->disableUserTraffic());
  EXPECT_EQ(last_action().leaf, 0x0602);
  EXPECT_EQ(link_->getForwardingState(true), false);
  EXPECT_TRUE(link_->enableLoopback());
  EXPECT_EQ(last_action().leaf, 0x0603);
  EXPECT_EQ(last_action().value, (Bytes{0x02}));
  // A refused action leaves the cached state as it was.
  d_->set_attr_fault({{emu::dpoe::obj::kLink, 0}, emu::dpoe::branch::kActions, 0x0601},
                     emu::DpoeAttrFault{emu::dpoe::rc::kBadParameters, false, true, -1});
  LogCapture cap("WURO");
  EXPECT_FALSE(link_->enableUserTraffic());
  EXPECT_TRUE(cap.has(Level::Error, "Unable to Enable User Traffic"));
  EXPECT_EQ(link_->getForwardingState(false), false);
}

// What the OLT knows about the ONU, read on the management link.
TEST_F(DpoeOnuNet, OltSideReadsOfTheManagementLink) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  EXPECT_TRUE(onu_->isRegistered());
  EXPECT_TRUE(onu_->isAvailable());
  EXPECT_EQ(onu_->getEponLaserOnTime(), 32);
  EXPECT_EQ(onu_->getEponLaserOffTime(), 32);
  EXPECT_EQ(onu_->getRoundTripTime(), 100 + static_cast<long long>(base_.link));
  EXPECT_EQ(onu_->getAdmissionControlValue(), false);
  EXPECT_TRUE(onu_->setAdmissionControl(true));
  const emu::PaxuAttrKey allowed{emu::paxu::obj::kPonLink, base_.link, 0x01, 0x000C};
  EXPECT_EQ(p_->get(allowed), ec::ui(2));
  EXPECT_EQ(onu_->getAdmissionControlValue(), true);
  // Disallowed: the OLT drops the link, for a reason it names.
  EXPECT_TRUE(common::eventually([&] { return !onu_->isRegistered(); }));
  EXPECT_TRUE(onu_->getLastDeregReason().has_value());

  // Without a management link nothing is asked.
  onu_->removeLink(link_);
  p_->clear_requests();
  EXPECT_EQ(onu_->getEponLaserOnTime(), 0);
  EXPECT_FALSE(onu_->isRegistered());
  EXPECT_FALSE(onu_->isAvailable());
  EXPECT_EQ(onu_->getDeregistrationCount(), 0);
  EXPECT_TRUE(p_->requests().empty());
}

}  // namespace dpoe_onu_net_test
}  // namespace wuro
