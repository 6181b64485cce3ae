// Port ingress rules of a DPoE ONU over the wire: the PON port's and the
// UNI port's rules as the emulated D-ONU receives and stores them, the
// retry that must not install a rule twice, the link's default rules with
// user traffic, and the rules a queue configuration write takes away and
// the ONU puts back.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/emulator/dpoe_personality.h"
#include "testing/peers/tshark.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/wuro/wuro3/dpoe_onu_net.h"
#include "wuro/lib/dpoe/dpoe_messages.h"
#include "wuro/lib/sniffers.h"
#include "wuro/wuro3/dpoe/dpoe_link.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/dpoe/dpoe_onu_pon_port.h"
#include "wuro/wuro3/dpoe/dpoe_uni_port.h"

namespace wuro {
namespace dpoe_port_rules_net_test {

using namespace olt_testing;
using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;
namespace edp = emu::dpoe;

constexpr const char* kRulesOlt = "02:00:00:00:0e:72";
constexpr const char* kRulesOnu = "02:00:00:00:5b:00";

const emu::DpoeObject kPon{edp::obj::kPonPort, 0};
const emu::DpoeObject kUni0{edp::obj::kUserPort, 0};
constexpr std::uint16_t kLfRule = 0x0501;
constexpr std::uint16_t kAcClearRules = 0x0501, kAcAddRule = 0x0502, kAcDeleteRule = 0x0503, kAcLaserOff = 0x0605;

Bytes hex(const std::string& h) {
  Bytes out;
  std::string digits;
  for (char c : h)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The PON port's default rule for link index 2 to user port 0 as the
// ONU stores it: header, clause, Forward, Queue, terminator.
const std::vector<Bytes> kPonDefaultLidx2 = {hex("01 0a"), hex("02 00 00 00 00 01 01 02"), hex("03 02"),
                                              hex("03 03 00 03 00 00"), hex("00")};
// The UNI port's upstream default rule for link index 0: precedence 11, a
// clause that always matches, Forward, Queue on Unicast Logical Link 0.
const std::vector<Bytes> kUniDefaultLidx0 = {hex("01 0b"), hex("02 00 00 00 00 07 00"), hex("03 02"),
                                              hex("03 03 00 02 00 00"), hex("00")};

// Waits for answers in short real slices and ends a wait once the test
// clock passes its deadline, so a lost answer costs the test one advance
// of the clock instead of the protocol's time-out.
class SlicedSource final : public dpoe::DpoeFrameSource {
 public:
  SlicedSource(std::shared_ptr<Global_Dpoe_Sniffer_Thread> g, std::uint64_t mac, common::ManualClock& clk)
      : g_(std::move(g)), mac_(mac), clk_(clk) {
    g_->clear_frames(mac_);
  }
  std::optional<Bytes> next_frame(common::Clock::duration timeout) override {
    const auto until = clk_.now() + timeout;
    waiting = true;
    std::optional<Bytes> f;
    while (!(f = g_->next_frame(mac_, std::chrono::milliseconds(5))) && clk_.now() < until) {
    }
    waiting = false;
    return f;
  }
  void clear() override { g_->clear_frames(mac_); }
  std::atomic<bool> waiting{false};

 private:
  std::shared_ptr<Global_Dpoe_Sniffer_Thread> g_;
  std::uint64_t mac_;
  common::ManualClock& clk_;
};

class DpoePortRulesNet : public DpoeOnuNetTest {
 protected:
  DpoePortRulesNet() : DpoeOnuNetTest(kRulesOlt, kRulesOnu) {}

  void adopted() {
    ASSERT_NO_FATAL_FAILURE(bring_up());
    ASSERT_NO_FATAL_FAILURE(make_onu());
    ASSERT_TRUE(onu_->adopt_device());
    pon = onu_->getDpoePonPort();
    ASSERT_NE(pon, nullptr);
    auto ports = onu_->getCfgUniPortsFromList();
    ASSERT_FALSE(ports.empty());
    uni = ports.front();
  }
  // As adopted(), with a transport that waits on the test clock.
  void adopted_on_test_clock() {
    ASSERT_NO_FATAL_FAILURE(bring_up());
    auto factory = [this](dpoe::DPoE_Messages::Options mo) {
      mo.clock = &clk;
      source = std::make_shared<SlicedSource>(mo.global_sniffer, *mac_key(onu_mac_), clk);
      mo.source = source;
      return std::make_shared<dpoe::Wuro_Dpoe_Messages>(std::move(mo));
    };
    onu_ = DpoeOnu::create(onu_mac_, olt_->getOptions(), olt_, 0x22, factory, nullptr);
    link_ = std::make_shared<DpoeLink>(base_.link, olt_, onu_, nullptr, onu_mac_, base_.llid, link_type::Both);
    ASSERT_TRUE(onu_->addLink(link_));
    ASSERT_TRUE(olt_->addLink(link_));
    ASSERT_TRUE(onu_->adopt_device());
    pon = onu_->getDpoePonPort();
    ASSERT_NE(pon, nullptr);
  }

  // Sets carrying this rule action, since the requests were last cleared.
  int rule_sets(std::uint16_t action) const {
    return static_cast<int>(onu_sets({kPon, edp::branch::kActions, action}).size() +
                            onu_sets({kUni0, edp::branch::kActions, action}).size());
  }
  int rule_reads(const emu::DpoeObject& port) const {
    int n = 0;
    for (const auto& r : d_->requests())
      if (r.kind == emu::DpoeRequestKind::Get)
        for (const auto& it : r.items)
          if (it.obj == port && it.branch == edp::branch::kAttributes && it.leaf == kLfRule) ++n;
    return n;
  }
  static std::vector<std::vector<Bytes>> sorted(std::vector<std::vector<Bytes>> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  std::shared_ptr<DpoeOnuPonPort> pon;
  std::shared_ptr<DpoeUniPort> uni;
  std::shared_ptr<SlicedSource> source;
};

// One Set carries the rule's containers and the action; tshark reads the
// frame, re-framed as a slow protocol frame, as a DPoE Set Request. The
// rule read back has the names and the cache holds the rule.
TEST_F(DpoePortRulesNet, DefaultRuleGoesOutAsOneSetTsharkReads) {
  ASSERT_NO_FATAL_FAILURE(adopted());
  d_->clear_requests();
  ASSERT_TRUE(pon->setDefaultDataPassingRule(2, 0));
  const auto reqs = d_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].kind, emu::DpoeRequestKind::Set);
  const Bytes golden = hex(
      "d6 00 01 01 00"
      " d7 05 01 02 01 0a"
      " d7 05 01 08 02 00 00 00 00 01 01 02"
      " d7 05 01 02 03 02"
      " d7 05 01 06 03 03 00 03 00 00"
      " d7 05 01 01 00"
      " d9 05 02 80");
  ASSERT_GE(reqs[0].body.size(), golden.size());
  EXPECT_EQ(Bytes(reqs[0].body.begin(), reqs[0].body.begin() + static_cast<long>(golden.size())), golden);
  EXPECT_EQ(d_->rules(kPon), (std::vector<std::vector<Bytes>>{kPonDefaultLidx2}));

  const auto onu_mac = emu::parse_mac(kRulesOnu);
  std::vector<std::uint8_t> frame(onu_mac.begin(), onu_mac.end());
  frame.insert(frame.end(), reqs[0].src.begin(), reqs[0].src.end());
  for (std::uint8_t b : hex("88 09 03 00 50 fe 00 10 00 03")) frame.push_back(b);
  frame.insert(frame.end(), reqs[0].body.begin(), reqs[0].body.end());
  const auto rows = testkit::peers::tshark_dissect(
      {frame}, {"eth.type", "oampdu.info.oui", "oampdu.vendor.specific.opcode", "_ws.col.Info", "_ws.malformed"});
  if (rows) {
    ASSERT_EQ(rows->size(), 1u);
    const auto& row = (*rows)[0];
    ASSERT_EQ(row.size(), 5u);
    EXPECT_EQ(row[0], "0x8809");
    EXPECT_EQ(row[1], "4096");  // 00-10-00
    EXPECT_EQ(row[2], "0x03") << row[3];
    EXPECT_EQ(row[4], "") << row[3];
  } else {
    ADD_FAILURE() << "tshark is not installed";
  }

  const json cached = pon->getPortRules(false);
  ASSERT_TRUE(cached.is_array());
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0], dpoe_pon_default_rule(2, 0));
  d_->clear_requests();
  const json read = pon->getPortRules(true);
  EXPECT_EQ(rule_reads(kPon), 1);
  ASSERT_TRUE(read.is_array());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]["precedence"], 10);
  EXPECT_EQ(read[0]["clauses"][0]["field_code"], "LLID Index");
  EXPECT_EQ(read[0]["clauses"][0]["operator"], "==");
  EXPECT_EQ(read[0]["clauses"][0]["match_value"], 2);
  EXPECT_EQ(read[0]["results"][1]["object_type"], "User Port");
  EXPECT_TRUE(same_dpoe_rule(read[0], dpoe_pon_default_rule(2, 0)));
}

// Unsupported ends the retry at once and is a warning; any other refusal
// is tried three times (reading the port before each retry) and is an error.
TEST_F(DpoePortRulesNet, RefusedRuleActionsAndTheRetry) {
  ASSERT_NO_FATAL_FAILURE(adopted());
  struct Case {
    std::uint8_t code;
    int tries;
    Level level;
  };
  const Case cases[] = {{edp::rc::kUnsupported, 1, Level::Warning}, {edp::rc::kBadParameters, 3, Level::Error}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    d_->set_attr_fault({kPon, edp::branch::kActions, kAcAddRule}, emu::DpoeAttrFault{c.code, false, true, -1});
    d_->clear_requests();
    LogCapture cap("WURO");
    EXPECT_FALSE(pon->setDefaultDataPassingRule(0, 0));
    EXPECT_EQ(rule_sets(kAcAddRule), c.tries);
    EXPECT_EQ(rule_reads(kPon), c.tries - 1);
    EXPECT_EQ(pon->getLastReturnCode(), c.code);
    EXPECT_TRUE(cap.has(c.level, fmt::format("{} Unable to add rule", pon->log_ctxt)));
    EXPECT_TRUE(cap.has(c.level, "Unable to add default Downstream Data Passing rule"));
    EXPECT_TRUE(d_->rules(kPon).empty());
  }
  d_->clear_attr_faults();

  // An ONU without rule support: each port asked once, the code kept.
  d_->set_rules_unsupported(true);
  d_->clear_requests();
  LogCapture cap("WURO");
  EXPECT_FALSE(uni->setDefaultDataPassingRule(0));
  EXPECT_EQ(rule_sets(kAcAddRule), 1);
  EXPECT_EQ(uni->dev_rc, edp::rc::kUnsupported);
  EXPECT_TRUE(cap.has(Level::Warning, fmt::format("{} Unable to add rule", uni->log_ctxt)));
  EXPECT_TRUE(cap.has(Level::Warning, "Unable to add default Upstream Data Passing rule"));
  EXPECT_FALSE(pon->setMulticastRule(6014, 0));
  EXPECT_TRUE(cap.has(Level::Error, "Unable to add Downstream Multicast Receive rule"));
  EXPECT_EQ(pon->getLastReturnCode(false), "Unsupported");
}

// The ONU acts on a rule Set whose answer is lost: the retry reads the
// port, finds the rule there (or gone), and sends nothing more.
TEST_F(DpoePortRulesNet, LostAnswerRetryLeavesOneRule) {
  ASSERT_NO_FATAL_FAILURE(adopted_on_test_clock());
  const json rule = dpoe_pon_multicast_rule(6014, 0);
  struct Step {
    const char* what;
    bool add;
    std::size_t rules_after;
    std::uint16_t action;
  };
  const Step steps[] = {{"add", true, 1, kAcAddRule}, {"remove", false, 0, kAcDeleteRule}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    d_->lose_next_rule_answer();
    d_->clear_requests();
    std::atomic<bool> done{false}, ok{false};
    std::thread t([&] {
      ok = s.add ? pon->addRule(rule) : pon->removeRule(rule);
      done = true;
    });
    // The unanswered Set is in, and the transport waits for its answer.
    const bool lost = common::eventually([&] {
      const auto rs = d_->requests();
      return !rs.empty() && !rs.back().answered && source->waiting;
    });
    if (lost) clk.advance(std::chrono::seconds(4));
    EXPECT_TRUE(common::eventually([&] { return done.load(); }));
    t.join();
    ASSERT_TRUE(lost);
    EXPECT_TRUE(ok);
    EXPECT_EQ(rule_sets(s.action), 1);
    EXPECT_EQ(rule_reads(kPon), 1);
    EXPECT_EQ(d_->rules(kPon).size(), s.rules_after);
    EXPECT_EQ(pon->getPortRules(false).size(), s.rules_after);
  }
}

// A removal the cache cannot account for reads the port's rules; one the
// cache holds does not.
TEST_F(DpoePortRulesNet, RemovingARuleNotInTheCacheReadsTheRules) {
  ASSERT_NO_FATAL_FAILURE(adopted());
  ASSERT_TRUE(pon->setDefaultDataPassingRule(0, 0));
  ASSERT_TRUE(pon->setDefaultDataPassingRule(1, 0));
  d_->clear_requests();
  ASSERT_TRUE(pon->clearDefaultDataPassingRule(0, 0));
  EXPECT_EQ(rule_reads(kPon), 0);
  EXPECT_EQ(pon->getPortRules(false), json::array({dpoe_pon_default_rule(1, 0)}));

  pon->clear_cache();
  d_->clear_requests();
  ASSERT_TRUE(pon->clearDefaultDataPassingRule(1, 0));
  EXPECT_EQ(rule_sets(kAcDeleteRule), 1);
  EXPECT_EQ(rule_reads(kPon), 1);
  EXPECT_EQ(pon->getPortRules(false), json::array());
  EXPECT_TRUE(d_->rules(kPon).empty());
}

// Empty and unencodable rules never reach the ONU.
TEST_F(DpoePortRulesNet, EmptyAndInvalidRulesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(adopted());
  const json bad = {{"precedence", nullptr}};
  d_->clear_requests();
  LogCapture cap("WURO");
  EXPECT_FALSE(pon->addRule(json::object()));
  EXPECT_FALSE(pon->removeRule(bad));
  EXPECT_FALSE(uni->addRule(bad));
  EXPECT_FALSE(uni->removeRule(nullptr));
  EXPECT_TRUE(cap.has(Level::Error, fmt::format("{} Unable to add empty rule", pon->log_ctxt)));
  EXPECT_TRUE(cap.has(Level::Error, fmt::format("{} Unable to remove invalid rule", pon->log_ctxt)));
  EXPECT_TRUE(cap.has(Level::Error, fmt::format("{} Unable to add invalid rule", uni->log_ctxt)));
  EXPECT_TRUE(cap.has(Level::Error, fmt::format("{} Unable to remove empty rule", uni->log_ctxt)));
  EXPECT_TRUE(d_->requests().empty());
}

// The laser time lies in 1..65534 ms; permanent sends 65535. The action
// goes out without waiting for an answer.
TEST_F(DpoePortRulesNet, DisableLaserTimes) {
  ASSERT_NO_FATAL_FAILURE(adopted());
  struct Case {
    long long ms;
    bool permanent;
    std::optional<Bytes> sent;  // none: refused
  };
  const Case cases[] = {{0, false, std::nullopt},        {70000, false, std::nullopt}, {65535, false, std::nullopt},
                        {1, false, hex("00 01")},        {65534, false, hex("ff fe")}, {0, true, hex("ff ff")},
                        {30, false, hex("00 1e")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.ms, c.permanent));
    d_->clear_requests();
    const auto before = d_->actions().size();
    LogCapture cap("WURO");
    EXPECT_EQ(pon->disableLaser(c.ms, c.permanent), c.sent.has_value());
    if (!c.sent) {
      EXPECT_TRUE(cap.has(Level::Error, fmt::format("Time to disable laser ({}) must be between 1-65534", c.ms)));
      EXPECT_TRUE(d_->requests().empty());
      continue;
    }
    ASSERT_TRUE(common::eventually([&] { return d_->actions().size() > before; }));
    const auto a = d_->actions().back();
    EXPECT_EQ(a.obj, kPon);
    EXPECT_EQ(a.leaf, kAcLaserOff);
    EXPECT_EQ(a.value, *c.sent);
  }
  // Only the accepted times ever went out.
  const auto acts = d_->actions();
  EXPECT_EQ(std::count_if(acts.begin(), acts.end(), [](const emu::DpoeAction& a) { return a.leaf == kAcLaserOff; }), 4);
}

// The PON port's frame-size and cast counters, zeros kept; a counter the
// ONU answers with a code is left out.
TEST_F(DpoePortRulesNet, PonPortCounters) {
  ASSERT_NO_FATAL_FAILURE(adopted());
  d_->set_counter({kPon, edp::branch::kAttributes, 0x0204}, 5);  // Rx Frame 64
  d_->set_counter({kPon, edp::branch::kAttributes, 0x0211}, 7);  // Tx Frame 1519 Plus
  d_->set_counter({kPon, edp::branch::kAttributes, 0x022C}, 9);  // Rx Frames Multicast
  d_->clear_requests();
  const json pkt = pon->getPktCounters();
  EXPECT_EQ(pkt.size(), 16u);
  EXPECT_EQ(pkt.value("RX Frames 64", -1), 5);
  EXPECT_EQ(pkt.value("TX Frames 1519-Plus", -1), 7);
  EXPECT_EQ(pkt.value("RX Frames 65-127", -1), 0);
  const json cast = pon->getXcastCounters();
  EXPECT_EQ(cast.size(), 6u);
  EXPECT_EQ(cast.value("RX Frames Multicast", -1), 9);
  EXPECT_EQ(cast.value("TX Frames Broadcast", -1), 0);
  for (const auto& r : d_->requests()) EXPECT_EQ(r.obj, kPon);

  d_->set_attr_fault({kPon, edp::branch::kAttributes, 0x022B},
                     emu::DpoeAttrFault{edp::rc::kHardwareFailure, true, false, 1});
  const json partial = pon->getXcastCounters();
  EXPECT_FALSE(partial.contains("RX Frames Unicast"));
  EXPECT_EQ(partial.size(), 5u);
}

// User traffic installs the link's default rules on the PON port (to the
// first user port) and on the user port, and takes them away again.
TEST_F(DpoePortRulesNet, UserTrafficInstallsAndRemovesTheDefaultRules) {
  ASSERT_NO_FATAL_FAILURE(adopted());
  ASSERT_TRUE(link_->enableUserTraffic());
  EXPECT_TRUE(link_->usingDefaultRules());
  const std::vector<Bytes> pon_lidx0 = {hex("01 0a"), hex("02 00 00 00 00 01 01 00"), hex("03 02"),
                                        hex("03 03 00 03 00 00"), hex("00")};
  EXPECT_EQ(d_->rules(kPon), (std::vector<std::vector<Bytes>>{pon_lidx0}));
  EXPECT_EQ(d_->rules(kUni0), (std::vector<std::vector<Bytes>>{kUniDefaultLidx0}));
  EXPECT_EQ(uni->getPortRules(false).size(), 1u);

  ASSERT_TRUE(link_->disableUserTraffic());
  EXPECT_FALSE(link_->usingDefaultRules());
  EXPECT_TRUE(d_->rules(kPon).empty());
  EXPECT_TRUE(d_->rules(kUni0).empty());

  // Refused default rules do not stop the traffic, but are not marked in use.
  d_->set_rules_unsupported(true);
  LogCapture cap("WURO");
  EXPECT_TRUE(link_->enableUserTraffic());
  EXPECT_FALSE(link_->usingDefaultRules());
  EXPECT_TRUE(cap.has(Level::Warning, "Unable to install default data passing rules"));
}

// The queue configuration write clears every port's rules on the ONU; what
// the ports had (default and multicast rules alike) goes back, once.
TEST_F(DpoePortRulesNet, QueueWritePutsBackDefaultAndMulticastRules) {
  ASSERT_NO_FATAL_FAILURE(adopted());
  ASSERT_TRUE(link_->enableUserTraffic());
  ASSERT_TRUE(pon->setMulticastRule(6014, 0));
  const auto pon_before = sorted(d_->rules(kPon));
  const auto uni_before = d_->rules(kUni0);
  ASSERT_EQ(pon_before.size(), 2u);
  ASSERT_EQ(uni_before.size(), 1u);

  d_->clear_requests();
  ASSERT_TRUE(link_->setQueues({60}));
  EXPECT_EQ(onu_sets(dpoe_onu_key(dpoe_leaf::kLfLlidQueueConfig)).size(), 1u);
  EXPECT_EQ(rule_sets(kAcClearRules), 2);
  EXPECT_EQ(rule_sets(kAcAddRule), 3);
  EXPECT_EQ(sorted(d_->rules(kPon)), pon_before);
  EXPECT_EQ(d_->rules(kUni0), uni_before);
  EXPECT_TRUE(link_->usingDefaultRules());
  EXPECT_EQ(pon->getPortRules(false).size(), 2u);
  EXPECT_EQ(uni->getPortRules(false).size(), 1u);
  // The cache and the ONU agree again: the removal needs no read.
  {
    LogCapture cap("WURO");
    d_->clear_requests();
    ASSERT_TRUE(pon->clearMulticastRule(6014, 0));
    EXPECT_TRUE(cap.has(Level::Info, "Cleared Multicast Rule for LLID 6014"));
    EXPECT_EQ(rule_reads(kPon), 0);
    EXPECT_EQ(d_->rules(kPon).size(), 1u);
    ASSERT_TRUE(pon->setMulticastRule(6014, 0));
  }

  // A refused write still leaves the rules in place.
  d_->set_attr_fault(dpoe_onu_key(dpoe_leaf::kLfLlidQueueConfig),
                     emu::DpoeAttrFault{edp::rc::kBadParameters, false, true, 1});
  LogCapture cap("WURO");
  EXPECT_FALSE(link_->setQueues({70}));
  EXPECT_TRUE(cap.has(Level::Error, "Unable to set LLID/Queue Config"));
  EXPECT_EQ(sorted(d_->rules(kPon)), pon_before);
  EXPECT_EQ(d_->rules(kUni0), uni_before);
}

// A link that uses its default rules gets them back from the write even
// when the ONU's caches were cleared meanwhile; each rule goes back once.
TEST_F(DpoePortRulesNet, QueueWriteReinstallsTheDefaultRulesOfALink) {
  ASSERT_NO_FATAL_FAILURE(adopted());
  ASSERT_TRUE(link_->enableUserTraffic());
  const auto pon_before = d_->rules(kPon);
  const auto uni_before = d_->rules(kUni0);
  onu_->clear_cache();
  ASSERT_TRUE(pon->rules.is_null());
  ASSERT_TRUE(uni->rules.is_null());
  d_->clear_requests();
  ASSERT_TRUE(link_->setQueues({60}));
  EXPECT_EQ(rule_sets(kAcAddRule), 2);
  EXPECT_EQ(d_->rules(kPon), pon_before);
  EXPECT_EQ(d_->rules(kUni0), uni_before);
  EXPECT_TRUE(link_->usingDefaultRules());
}

// Clearing the ONU's rules: ports that have rules are cleared, others are
// not asked; an Unsupported PON port ends it with false and its code.
TEST_F(DpoePortRulesNet, ClearOnuPortRules) {
  ASSERT_NO_FATAL_FAILURE(adopted());
  ASSERT_TRUE(pon->setDefaultDataPassingRule(0, 0));
  d_->clear_requests();
  EXPECT_TRUE(onu_->clearOnuPortRules());
  EXPECT_TRUE(d_->rules(kPon).empty());
  EXPECT_EQ(onu_sets({kPon, edp::branch::kActions, kAcClearRules}).size(), 1u);
  EXPECT_TRUE(onu_sets({kUni0, edp::branch::kActions, kAcClearRules}).empty());

  d_->add_rule(kPon, kPonDefaultLidx2);
  d_->add_rule(kUni0, kUniDefaultLidx0);
  pon->clear_cache();
  uni->rules = nullptr;
  d_->set_rules_unsupported(true);
  d_->clear_requests();
  LogCapture cap("WURO");
  EXPECT_FALSE(onu_->clearOnuPortRules());
  EXPECT_EQ(onu_->getLastReturnCode(), edp::rc::kUnsupported);
  EXPECT_TRUE(cap.has(Level::Warning, "Unable to clear Port Rules on Network Port"));
  // No rule support on the PON port: the user ports are left alone.
  EXPECT_TRUE(onu_sets({kUni0, edp::branch::kActions, kAcClearRules}).empty());

  d_->set_rules_unsupported(false);
  d_->clear_requests();
  EXPECT_TRUE(onu_->clearOnuPortRules());
  EXPECT_TRUE(d_->rules(kPon).empty());
  EXPECT_TRUE(d_->rules(kUni0).empty());
}

}  // namespace dpoe_port_rules_net_test
}  // namespace wuro
