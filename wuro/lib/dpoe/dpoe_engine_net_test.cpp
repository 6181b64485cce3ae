/*
 * Drives Wuro_Dpoe_Messages against emulated EPON ONUs over a veth pair, and checks both what the
 * library returns and which requests reached the ONU. The fixture brings up the network, the
 * emulator and the sniffers, then builds a messages object for ONU A on the shared sniffer and
 * socket. Tests first shape the ONU's behaviour (an answer plan, a stored attribute, a fault),
 * then make the call through run(), which pumps the one ManualClock that the sniffers and
 * transports also use. Afterwards they compare the result, its return code and often the
 * emulator's own request log.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <set>

#include "testing/support/common/logging_testing.h"
#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/emulator.h"
#include "testing/netns.h"
#include "wuro/lib/dpoe/dpoe_mcast.h"
#include "wuro/lib/dpoe/dpoe_messages.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "testing/support/wuro/lib/net_testing.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/sniffers.h"

namespace wuro::dpoe {
namespace {

using json = nlohmann::ordered_json;
using common::logging::Level;
using common::logging::LogCapture;
using namespace std::chrono_literals;
namespace emu = testkit::emu;

// The library reports MACs as lower-case text with colons, so these strings serve both as
// destination addresses and as the Device ID values expected back.
constexpr const char* kEngineOlt = "02:00:00:00:0a:01";
constexpr const char* kOnuA = "02:00:00:00:0e:01";
constexpr const char* kOnuB = "02:00:00:00:0e:02";

// An exchange gets 60 s of real time before the test fails.
template <class F>
auto pumped(common::ManualClock& clock, F fn) {
  return net_testing::pumped(clock, std::move(fn), 60s, "the exchange");
}

// The availability flag sets how often an unanswered Get is sent: three times while true, once
// while false. Tests clear it when one planned reply has to cover one whole Get.
struct Onu final : DpoeOnuState {
  std::atomic<bool> available{true};
  bool isAvailable() const override { return available; }
};

// The library on one end of a veth pair; on the other, an emulated OLT with
// two EPON ONUs behind it. ONU A has 4 user ports, 2 links of 2 and 1
// queues and one port of 4 queues.
class DpoeNet : public net_testing::EmulatorNetTest<> {
 protected:
  // Order matters: the devices are configured before the emulator starts, and the sniffers are
  // open before make() takes the shared sniffer and socket from gs_.
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    // A fatal assertion inside a helper leaves only that helper; this wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(open_net());
    emu::Device& olt = emu_->add_device(kEngineOlt);
    emu::DpoeOnuConfig c;
    c.user_ports = 4;
    // The outer list is the links, the inner one the queues of each: link 0 has queues 0 and 1,
    // link 1 has queue 0. The bulk test expects exactly these pairs, so a change here must be made
    // there too.
    c.link_queues = {{80, 80}, {80}};
    c.port_queues = {{80, 80, 80, 80}};
    a_ = &emu::DpoeOnu::attach_behind(olt, kOnuA, c);
    b_ = &emu::DpoeOnu::attach_behind(olt, kOnuB);
    start_emulator();
    open_sniffers(nullptr, &clock_);
    // make() copies the sniffer pointer into the options, so wait until there is one.
    pumped(clock_, [&] { return gs_->get_dpoe_oam_sniffer() != nullptr; });
    msgs_ = make(kOnuA, true);
    // The emulator's socket may open a moment after start: one answered
    // exchange first, so the tests see no start-up loss.
    for (int i = 0; i < 20; ++i)
      if (pumped(clock_, [&] { return msgs_->get_attribute(); }).value.has_value()) break;
    // The warm-up Gets above leave requests and perhaps timeouts behind; tests that expect exact
    // counts rely on starting from zero.
    a_->clear_requests();
    msgs_->clear_oam_msg_stats();
  }
  void TearDown() override {
    // The messages object uses the sniffer and socket obtained from gs_, so it goes before the
    // base class tears the network down.
    msgs_.reset();
    EmulatorNetTest::TearDown();
  }

  // With shared set, the object uses the global DPoE OAM sniffer and its socket; otherwise both
  // options stay unset and it receives by itself. The clock and the ONU state are passed by
  // address and must outlive the result.
  std::unique_ptr<Wuro_Dpoe_Messages> make(const char* mac, bool shared) {
    DPoE_Messages::Options o;
    o.interface = veth_.a;
    o.da = mac;
    o.clock = &clock_;
    o.onu = &onu_;
    o.mgmt_interface = mgmt_;
    if (shared) {
      o.global_sniffer = gs_->get_dpoe_oam_sniffer();
      o.socket = gs_->get_socket();
    }
    // The options are moved out inside the callable, so it must run only once.
    return pumped(clock_, [&] { return std::make_unique<Wuro_Dpoe_Messages>(std::move(o)); });
  }

  template <class F>
  auto run(F fn) {
    return pumped(clock_, fn);
  }

  // Outlives the transports and the threads that wait on it.
  common::ManualClock clock_;
  // Transports keep a pointer to it. Members are destroyed in reverse order, so it has to stay
  // declared above msgs_.
  Onu onu_;
  // Set from the references attach_behind() returns; the fixture does not delete them.
  emu::DpoeOnu* a_ = nullptr;
  emu::DpoeOnu* b_ = nullptr;
  std::unique_ptr<Wuro_Dpoe_Messages> msgs_;
};

TEST_F(DpoeNet, DeviceIdIsTheOnuMacOverTheSharedAndAnOwnReceiveThread) {
  auto r = run([&] { return msgs_->get_attribute(); });
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(r.value.value(), kOnuA);
  EXPECT_EQ(r.rc, 0);
  ASSERT_EQ(a_->requests().size(), 1u);
  EXPECT_TRUE(a_->requests()[0].error.empty()) << a_->requests()[0].error;

  auto own = make(kOnuB, false);
  std::optional<DpoeValueRc> rb;
  // The warm-up in SetUp covered only the shared transport to ONU A, so this new one gets up to 20
  // tries of its own and stops at the first value.
  for (int i = 0; i < 20 && !(rb && rb->value.has_value()); ++i) rb = run([&] { return own->get_attribute(); });
  ASSERT_TRUE(rb && rb->value.has_value());
  EXPECT_EQ(rb->value.value(), kOnuB);
}

// A Get without an answer ends with rc 0xFF and no value. Each of its three attempts adds one to
// the timeout statistic and logs one warning.
TEST_F(DpoeNet, SilentOnuGetsThreeGetsAndTimedOut) {
  LogCapture cap("WURO");
  a_->set_default_plan(emu::DpoeReplyPlan{.silent = true});
  auto r = run([&] { return msgs_->get_attribute(); });
  EXPECT_FALSE(r.value.has_value());
  EXPECT_EQ(r.rc, 0xFF);
  ASSERT_TRUE(a_->wait_requests(3));
  // The wait above only needs three requests to have arrived; the exact count also shows that no
  // fourth was sent.
  EXPECT_EQ(a_->request_count(), 3u);
  EXPECT_EQ(msgs_->get_oam_msg_stats()["OMCI/OAM Timeouts"], 3);
  EXPECT_EQ(cap.count(Level::Warning, "Timed Out on response for DPoE Attributes/Device ID/D-ONU/0"), 3u);

  // Unavailable: one Get only.
  a_->clear_requests();
  onu_.available = false;
  EXPECT_EQ(run([&] { return msgs_->get_attribute(); }).rc, 0xFF);
  EXPECT_EQ(a_->request_count(), 1u);
}

TEST_F(DpoeNet, MultiPartAnswersJoinWhateverTheirOrder) {
  const json tree = json::array({{{"branch", "DPoE Attributes"}, {"leaf", "Device ID"}},
                                 {{"branch", "DPoE Attributes"}, {"leaf", "Number of S Interfaces"}},
                                 {{"branch", "DPoE Attributes"}, {"leaf", "LLID and Queue Config"}}});
  // The answer without a plan is the baseline for the split answers below; the 4 is the user_ports
  // value set in the fixture.
  auto whole = run([&] { return msgs_->get_attributes(tree, "D-ONU"); });
  ASSERT_EQ(whole.results.size(), 3u);
  EXPECT_EQ(whole.results[0].value.value(), kOnuA);
  EXPECT_EQ(whole.results[1].value.value(), 4);

  // Parts are numbered from 0 and listed in sending order, so {2, 0, 1} sends the last part first.
  // An empty list leaves the order to the emulator.
  for (const std::vector<int>& order : {std::vector<int>{}, {1, 0, 2}, {2, 0, 1}}) {
    SCOPED_TRACE(::testing::PrintToString(order));
    // A plan covers one request only, so it is set again on each pass.
    a_->plan_next(emu::DpoeReplyPlan{.parts = 3, .order = order});
    auto r = run([&] { return msgs_->get_attributes(tree, "D-ONU"); });
    ASSERT_EQ(r.results.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.results[i].value.value(), whole.results[i].value.value());
  }
  EXPECT_EQ(a_->overlaps(), 0u);
}

// A lost segment differs from silence: the ONU did answer, so rc is not 0xFF, and the Get is not
// repeated even though the ONU is available and a silent one would be asked three times.
TEST_F(DpoeNet, MultiPartAnswerWithAMissingPartGivesNoPayloadAndNoRetry) {
  LogCapture cap("WURO");
  a_->plan_next(emu::DpoeReplyPlan{.parts = 3, .drop_part = 1});
  const json tree = json::array({{{"branch", "DPoE Attributes"}, {"leaf", "Device ID"}},
                                 {{"branch", "DPoE Attributes"}, {"leaf", "Number of S Interfaces"}},
                                 {{"branch", "DPoE Attributes"}, {"leaf", "LLID and Queue Config"}}});
  auto r = run([&] { return msgs_->get_attributes(tree, "D-ONU"); });
  EXPECT_TRUE(r.results.empty());
  EXPECT_NE(r.rc, 0xFF);
  EXPECT_TRUE(cap.has(Level::Warning, "Dropping multi-part DPoE response with missing segment 1."));
  EXPECT_EQ(a_->request_count(), 1u);
}

// 30 MACs are 180 bytes: a 128-byte piece and a 52-byte rest, which the
// emulated ONU sends in two parts.
TEST_F(DpoeNet, MacTableSplitAcrossPartsComesBackWhole) {
  LogCapture cap("WURO");
  emu::Bytes macs;
  json want = json::array();
  // The table is stored in descending order, from ...:1d down to ...:00, while the expected list
  // ascends. The match therefore also shows that the library sorts the MACs.
  for (int i = 29; i >= 0; --i) {
    const emu::Bytes m = {0x02, 0x00, 0x00, 0x00, 0x10, static_cast<uint8_t>(i)};
    macs.insert(macs.end(), m.begin(), m.end());
  }
  for (int i = 0; i < 30; ++i) want.push_back(fmt::format("02:00:00:00:10:{:02x}", i));
  const emu::DpoeAttrKey table{{emu::dpoe::obj::kUserPort, 2}, emu::dpoe::branch::kAttributes,
                               emu::dpoe::leaf::kDynamicMacTable};
  a_->set(table, macs);
  for (const std::vector<int>& order : {std::vector<int>{}, {1, 0}}) {
    SCOPED_TRACE(::testing::PrintToString(order));
    // split_values lets the cut fall inside the table's value, between its 128-byte piece and the
    // 52-byte rest, so the library has to join the two before it reads MACs.
    a_->plan_next(emu::DpoeReplyPlan{.parts = 2, .order = order, .split_values = true});
    auto r = run([&] { return msgs_->get_uni_port_mac_table(2); });
    EXPECT_EQ(r.list, want);
  }
  ASSERT_TRUE(a_->wait_answers(2));

  // A part lost: the table is unreadable, never a shorter one.
  onu_.available = false;  // one attempt per Get
  struct Lost {
    std::vector<int> sent;
    int rc;
  };
  // A part not listed in the order is not sent. With only part 1 the Get ends with 0xA0; with only
  // part 0 it ends with 0xFF, the same code as a timeout. Neither gives a value.
  for (const Lost& l : {Lost{{1}, 0xA0}, Lost{{0}, 0xFF}}) {
    SCOPED_TRACE(::testing::PrintToString(l.sent));
    a_->plan_next(emu::DpoeReplyPlan{.parts = 2, .order = l.sent, .split_values = true});
    auto r = run([&] { return msgs_->get_attribute("DPoE Attributes", "Dynamic MAC Table", "User Port", 2, nullptr, true); });
    EXPECT_TRUE(r.value.is_no_answer());
    EXPECT_EQ(r.rc, l.rc);
  }
  EXPECT_EQ(a_->overlaps(), 0u);
}

// A flag read through an enum as boolean false is a value; an ONU that stays
// silent, or answers a code, gives no value: the three never look alike, in
// a Get of one leaf or of several.
TEST_F(DpoeNet, BooleanFalseIsAValueAndNoAnswerIsNot) {
  onu_.available = false;  // one attempt per Get
  const emu::DpoeAttrKey state{{emu::dpoe::obj::kLink, 1}, emu::dpoe::branch::kAttributes, 0x000C};
  // Maps the raw number, as text, to the value reported: a stored 0 is looked up as "0" and comes
  // back as boolean false.
  const json flag = {{"0", false}, {"1", true}};
  const json tree = json::array({{{"branch", "DPoE Attributes"}, {"leaf", "Logical Link Forwarding State"}, {"enum", flag}},
                                 {{"branch", "DPoE Attributes"}, {"leaf", "Device ID"}}});
  struct Case {
    const char* what;
    std::optional<std::uint64_t> stored;  // none: the ONU answers nothing
    std::optional<std::uint8_t> fault;
    // Empty when the Get must give no value; false here is an expected value, not a missing one.
    std::optional<bool> value;
    int rc;
  };
  const Case cases[] = {
      {"stored 0", 0, std::nullopt, false, 0},
      {"stored 1", 1, std::nullopt, true, 0},
      {"silent", 0, std::nullopt, std::nullopt, 0xFF},
      {"answers a code", 0, emu::dpoe::rc::kUnsupported, std::nullopt, 0xA1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    a_->set_uint(state, *c.stored, 1);
    // Faults are not cleared between cases. The one case that sets a fault is the last, so it
    // cannot reach another.
    if (c.fault) a_->set_attr_fault(state, emu::DpoeAttrFault{*c.fault, true, true, 2});
    const bool silent = c.rc == 0xFF;
    if (silent) a_->plan_next(emu::DpoeReplyPlan{.silent = true});
    auto one = run([&] {
      return msgs_->get_attribute("DPoE Attributes", "Logical Link Forwarding State", "Unicast Logical Link", 1, flag);
    });
    // The first plan was used up by the single Get, so the second Get needs its own. One plan is
    // enough for each because an unavailable ONU is asked once.
    if (silent) a_->plan_next(emu::DpoeReplyPlan{.silent = true});
    auto many = run([&] { return msgs_->get_attributes(tree, "Unicast Logical Link", 1, 1); });
    EXPECT_EQ(one.rc, c.rc);
    if (c.value) {
      ASSERT_TRUE(one.value.has_value());
      // Compared as JSON, where a number 0 does not equal boolean false, so a raw value that
      // skipped the enum would fail here.
      EXPECT_EQ(one.value.value(), json(*c.value));
      ASSERT_FALSE(many.results.empty());
      ASSERT_TRUE(many.results[0].value.has_value());
      EXPECT_EQ(many.results[0].value.value(), json(*c.value));
    } else {
      EXPECT_TRUE(one.value.is_no_answer());
      // The two failures look different in a Get of several leaves: silence gives an empty result
      // list and 0xFF for the whole call, while a code keeps the leaf's entry, without a value but
      // with its own rc 0xA1.
      if (silent) {
        EXPECT_TRUE(many.results.empty());
        EXPECT_EQ(many.rc, 0xFF);
      } else {
        ASSERT_FALSE(many.results.empty());
        EXPECT_FALSE(many.results[0].value.has_value());
        EXPECT_EQ(many.results[0].rc, c.rc);
      }
    }
  }
}

TEST_F(DpoeNet, PassthroughWithoutObjectContextIsAnsweredForTheOnu) {
  auto r = run([&] { return msgs_->sendDpoeRequestPassthru(1, std::string_view("D7 00 02")); });
  ASSERT_TRUE(r) << "no answer";
  // The answer repeats the branch and leaf, then gives length 06 and the six MAC octets in upper
  // case. Ten octets of two digits with nine spaces between them make 29 characters; whatever
  // follows is not compared.
  EXPECT_EQ(r->substr(0, 29), "D7 00 02 06 02 00 00 00 0E 01");
  ASSERT_EQ(a_->requests().size(), 1u);
  EXPECT_TRUE(a_->requests()[0].no_context);
}

TEST_F(DpoeNet, LateAnswerIsNotTakenByTheNextRequest) {
  onu_.available = false;  // one attempt per Get
  a_->plan_next(emu::DpoeReplyPlan{.late = true});
  // Asks for another leaf and object than the next Get does, so its late answer can be told apart
  // from the one that Get waits for.
  auto first = run([&] { return msgs_->get_attribute("DPoE Attributes", "Dynamic MAC Table", "User Port", 1); });
  EXPECT_EQ(first.rc, 0xFF);
  // Its answer comes just ahead of the next request's own.
  auto r = run([&] { return msgs_->get_attribute(); });
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(r.value.value(), kOnuA);
  ASSERT_TRUE(a_->wait_answers(2));

  // A Set answered with the wrong opcode, or naming another object, is not answered.
  a_->plan_next(emu::DpoeReplyPlan{.opcode = 2});
  auto s = run([&] { return msgs_->set_attribute("DPoE Attributes", "Encryption Key Expiry Time", 100, "Unicast Logical Link", 0); });
  EXPECT_FALSE(s.answered());
  EXPECT_TRUE(s.codes().empty());
  // The Set names link 0 and the answer names link 1, so the library must not accept it.
  a_->plan_next(emu::DpoeReplyPlan{.context = emu::DpoeObject{emu::dpoe::obj::kLink, 1}});
  s = run([&] { return msgs_->set_attribute("DPoE Attributes", "Encryption Key Expiry Time", 100, "Unicast Logical Link", 0); });
  EXPECT_FALSE(s.answered());
  // No plan is left, so the same Set is answered normally. Its single code 0x80 shows that the two
  // failures above came from the answers and not from the request.
  s = run([&] { return msgs_->set_attribute("DPoE Attributes", "Encryption Key Expiry Time", 100, "Unicast Logical Link", 0); });
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.codes(), std::vector<int>{0x80});
  EXPECT_EQ(a_->overlaps(), 0u);
}

TEST_F(DpoeNet, BulkInfoReadsExactlyTheObjectsTheOnuReports) {
  LogCapture cap("WURO");
  auto r = run([&] { return msgs_->bulkInfoGet(); });
  // Lists the object keys under one type. The contains() check makes an absent type an empty list
  // and keeps the indexing from adding the key to the result.
  auto keys = [&](const char* type) {
    std::vector<std::string> out;
    if (r.contains(type))
      for (auto& [k, v] : r[type].items()) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys("D-ONU"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(keys("Network Port"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(keys("User Port"), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(keys("Unicast Logical Link"), (std::vector<std::string>{"0", "1"}));
  // Keys are (link, queue) pairs that follow link_queues in the fixture: two queues on link 0, one
  // on link 1.
  EXPECT_EQ(keys("Link Queue"), (std::vector<std::string>{"(0, 0)", "(0, 1)", "(1, 0)"}));
  EXPECT_EQ(keys("Port Queue"), (std::vector<std::string>{"(0, 0)", "(0, 1)", "(0, 2)", "(0, 3)"}));
  EXPECT_EQ(keys("Multicast Logical Link"), std::vector<std::string>{});
  EXPECT_EQ(r["D-ONU"]["0"]["DeviceId"], kOnuA);
  EXPECT_EQ(r["D-ONU"]["0"]["NumberOfS1Interfaces"], 4);

  // Every request named one of those objects, each object once.
  std::set<emu::DpoeObject> asked;
  for (const auto& q : a_->requests()) {
    EXPECT_EQ(q.kind, emu::DpoeRequestKind::Get);
    EXPECT_TRUE(q.error.empty()) << q.error;
    // insert() reports false for an object already in the set, so a second request for the same
    // object fails here.
    EXPECT_TRUE(asked.insert(q.obj).second) << int(q.obj.type) << "/" << q.obj.id;
  }
  using emu::dpoe::queue_id;
  namespace ob = emu::dpoe::obj;
  // One ONU, one PON port, four user ports, two links and seven queues: 15 objects. Link and port
  // queues share one object type, and queue_id() tells them apart by owner type, owner index and
  // queue number.
  const std::set<emu::DpoeObject> want = {
      {ob::kOnu, 0},
      {ob::kPonPort, 0},
      {ob::kUserPort, 0},
      {ob::kUserPort, 1},
      {ob::kUserPort, 2},
      {ob::kUserPort, 3},
      {ob::kLink, 0},
      {ob::kLink, 1},
      {ob::kQueue, queue_id(ob::kLink, 0, 0)},
      {ob::kQueue, queue_id(ob::kLink, 0, 1)},
      {ob::kQueue, queue_id(ob::kLink, 1, 0)},
      {ob::kQueue, queue_id(ob::kUserPort, 0, 0)},
      {ob::kQueue, queue_id(ob::kUserPort, 0, 1)},
      {ob::kQueue, queue_id(ob::kUserPort, 0, 2)},
      {ob::kQueue, queue_id(ob::kUserPort, 0, 3)},
  };
  EXPECT_EQ(asked, want);
  EXPECT_EQ(a_->overlaps(), 0u);
}

TEST_F(DpoeNet, PortIngressRuleAddedIsReadBackByName) {
  // The extra pair of braces makes clauses and results arrays of one object each; without it the
  // key and value pairs would form a bare object.
  const json rule = {{"port", "uni"},
                     {"precedence", 5},
                     {"clauses", {{{"field_code", "C-VLAN Tag"}, {"operator", "=="}, {"match_value_length", 2},
                                   {"match_value", 100}}}},
                     {"results", {{{"result_type", "Forward"}}}}};
  auto s = run([&] { return msgs_->add_port_ingress_rule(rule, 1); });
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.codes().size(), 5u);  // header, clause, result, terminator, and the action
  ASSERT_EQ(a_->rules(emu::DpoeObject{emu::dpoe::obj::kUserPort, 1}).size(), 1u);

  auto g = run([&] { return msgs_->get_uni_port_ingress_rules(1); });
  ASSERT_TRUE(g.list.is_array()) << g.list.dump();
  ASSERT_EQ(g.list.size(), 1u);
  const json& got = g.list[0];
  EXPECT_EQ(got["precedence"], 5);
  ASSERT_EQ(got["clauses"].size(), 1u);
  EXPECT_EQ(got["clauses"][0]["field_code"], "C-VLAN Tag");
  EXPECT_EQ(got["clauses"][0]["operator"], "==");
  EXPECT_EQ(got["clauses"][0]["match_value"], 100);
  EXPECT_EQ(got["results"][0]["result_type"], "Forward");
  // A port without rules gives a null list, not an empty array.
  EXPECT_TRUE(run([&] { return msgs_->get_uni_port_ingress_rules(2); }).list.is_null());

  // Deletion takes the same rule description as the add did, and the emulator's own list confirms
  // that the rule is gone.
  s = run([&] { return msgs_->delete_port_ingress_rule(rule, 1); });
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(a_->rules(emu::DpoeObject{emu::dpoe::obj::kUserPort, 1}).empty());
}

TEST_F(DpoeNet, MulticastRegisterReturnsTheOnuAnswer) {
  auto r = run([&] { return msgs_->multicast_register(mcast::REGISTER, 0x177E, 0x0002); });
  EXPECT_EQ(r.rc, 0x80);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.mcast_llid, 0x177E);
  EXPECT_EQ(r.ucast_llid, 2);
  ASSERT_EQ(a_->registrations().size(), 1u);
  EXPECT_EQ(a_->registrations()[0].action_flags, 3);

  // rc and status are separate: with status 0 the registration is still answered with rc 0x80, so
  // a caller has to look at both.
  a_->set_mcast_status(0);
  r = run([&] { return msgs_->multicast_register(mcast::REGISTER, 0x177F, 0x0002); });
  EXPECT_EQ(r.rc, 0x80);
  EXPECT_EQ(r.status, 0);
}

TEST_F(DpoeNet, CountersAndRawTlvs) {
  // By default counters that are zero are left out, so a fresh ONU gives an empty set with rc
  // 0x80; passing false keeps them and gives all 62.
  auto zero = run([&] { return msgs_->get_onu_pon_counters(); });
  EXPECT_TRUE(zero.counters.empty()) << zero.counters.dump();
  EXPECT_EQ(zero.rc, 0x80);
  auto all = run([&] { return msgs_->get_onu_pon_counters(false); });
  EXPECT_EQ(all.counters.size(), 62u);

  a_->add_to_counters(3);
  auto uni = run([&] { return msgs_->get_uni_pkt_counters(2); });
  EXPECT_EQ(uni.counters["RX Frames 64"], 3);

  a_->set_attr_fault(emu::DpoeAttrKey{{emu::dpoe::obj::kUserPort, 0}, emu::dpoe::branch::kClause30, 0x5A},
                     emu::DpoeAttrFault{emu::dpoe::rc::kUnsupported});
  // Raw names are branch/leaf in hex, so "07/005A" is the leaf given the fault above. Its error
  // appears in its own entry as the hex text "A1".
  auto t = run([&] { return msgs_->bulkTlvsGet("User Port", 0, json::array({"07/005A", "D7/0002"})); });
  EXPECT_EQ(t["07/005A"], json({{"error", "A1"}}));

  auto oam = run([&] { return msgs_->sendDpoeRequestPassthru(1, std::string_view("D6 00 00 01 00 D7 00 02")); });
  ASSERT_TRUE(oam);
  // This request begins with an object context of five octets, which the answer repeats ahead of
  // the ten octets of the Device ID: 15 octets, so 44 characters with the spaces.
  EXPECT_EQ(oam->substr(0, 44), "D6 00 00 01 00 D7 00 02 06 02 00 00 00 0E 01");
}

}  // namespace
}  // namespace wuro::dpoe
