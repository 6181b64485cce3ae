// The personality's per-attribute hooks and answer delays, driven by
// hand-written request frames as the library would send them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/clock.h"
#include "testing/emulator/paxu_ec_reader.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/emulator/paxu_test_wire.h"

namespace testkit::emu::paxu {
namespace {

using namespace std::chrono_literals;

const char* kHookOlt = "02:00:00:00:0c:01";
const char* kHookHost = "02:00:00:00:0d:01";

// PON Port 0 as the object context of a request; the PON Port branch's MTU.
const Bytes kHookPon0 = from_hex("0c 00 07 04 00 00 00 00");
const PaxuAttrKey kMtu{obj::kPonPort, 0, 0x07, 0x0003};

Bytes hook_cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A Set VC of one short value.
Bytes set_vc(uint8_t branch, uint16_t leaf, const Bytes& v) {
  Bytes b{branch, static_cast<uint8_t>(leaf >> 8), static_cast<uint8_t>(leaf), static_cast<uint8_t>(v.size())};
  return hook_cat(b, v);
}

// A VC without a value (length byte 0x80), as actions are sent.
Bytes no_value_vc(uint8_t branch, uint16_t leaf) {
  return Bytes{branch, static_cast<uint8_t>(leaf >> 8), static_cast<uint8_t>(leaf), 0x80};
}

Bytes get_vd(uint8_t branch, uint16_t leaf) { return Bytes{branch, static_cast<uint8_t>(leaf >> 8), static_cast<uint8_t>(leaf)}; }

class PaxuHooks : public TappedEmuFixture {
 protected:
  explicit PaxuHooks(PaxuOptions o = {}) {
    dev_ = &emu_.add_device(kHookOlt);
    p_ = &PaxuPersonality::attach(*dev_, std::move(o));
    p_->set(kMtu, ec::ui(1518));
  }

  void request(uint8_t opcode, const Bytes& body) {
    emu_.receive(request_frame(parse_mac(kHookOlt), parse_mac(kHookHost), from_hex("a8 c8 03 00 50 fe 2a ea 15"),
                               opcode, hook_cat(body, Bytes{0, 0})));
  }
  // The VCs of the newest answer, from after the opcode to the end marker.
  std::string last_answer_body() {
    auto a = answers();
    if (a.empty()) return "none";
    const Bytes& f = a.back();
    size_t end = 22;
    while (end < f.size() && f[end] != 0) {
      const bool ctx = f[end] == kBranchObjectContext;
      const uint8_t lb = f[end + 3];
      end += 4 + (ctx ? lb : lb < 0x80 ? (lb == 0 ? 128 : lb) : 0);
    }
    return to_hex(Bytes(f.begin() + 22, f.begin() + static_cast<long>(std::min(end, f.size()))));
  }

  Device* dev_ = nullptr;
  PaxuPersonality* p_ = nullptr;
};

TEST_F(PaxuHooks, SetHookDecidesTheCodeAndWhatIsStored) {
  std::vector<std::pair<PaxuStore, Bytes>> seen;
  p_->on_set(obj::kPonPort, 0x07, 0x0003, [&](PaxuHookStores& st, PaxuSetCall& c) -> uint8_t {
    seen.push_back({c.store, c.value});
    EcReader r(c.value);
    const std::optional<uint64_t> mtu = r.next_uint();
    if (!mtu || *mtu >= 9000) return rc::kBadParameters;
    // The hook may write elsewhere too: here a shadow copy in SAVE.
    st.set(PaxuStore::Save, c.key, c.value);
    return rc::kNoError;
  });
  request(op::kSet, hook_cat(kHookPon0, set_vc(0x07, 0x0003, ec::ui(9000))));
  EXPECT_EQ(last_answer_body(), "0c 00 07 04 00 00 00 00 07 00 03 86");
  EXPECT_EQ(to_hex(*p_->get(kMtu)), "02 05 ee") << "a refused value is not stored";
  EXPECT_FALSE(p_->get(PaxuStore::Save, kMtu));

  request(op::kSetPers, hook_cat(kHookPon0, set_vc(0x07, 0x0003, ec::ui(2000))));  // to PERS
  EXPECT_EQ(last_answer_body(), "0c 00 07 04 00 00 00 00 07 00 03 80");
  EXPECT_EQ(to_hex(*p_->get(PaxuStore::Pers, kMtu)), "02 07 d0") << "accepted: stored in the request's store";
  EXPECT_EQ(to_hex(*p_->get(PaxuStore::Save, kMtu)), "02 07 d0") << "and where the hook put it";
  EXPECT_EQ(to_hex(*p_->get(kMtu)), "02 05 ee");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].first, PaxuStore::Pers);

  // store_value false: answered "No Error" and nothing kept.
  p_->on_set(obj::kPonPort, 0x07, 0x0003, [](PaxuHookStores&, PaxuSetCall& c) -> uint8_t {
    c.store_value = false;
    return rc::kNoError;
  });
  request(op::kSet, hook_cat(kHookPon0, set_vc(0x07, 0x0003, ec::ui(256))));
  EXPECT_EQ(last_answer_body(), "0c 00 07 04 00 00 00 00 07 00 03 80");
  EXPECT_EQ(to_hex(*p_->get(kMtu)), "02 05 ee");

  // Removed: the store takes the value again.
  p_->on_set(obj::kPonPort, 0x07, 0x0003, nullptr);
  request(op::kSet, hook_cat(kHookPon0, set_vc(0x07, 0x0003, ec::ui(256))));
  EXPECT_EQ(to_hex(*p_->get(kMtu)), "02 01 00");
}

TEST_F(PaxuHooks, ActionsReachTheirHookAndAreAcceptedWithoutOne) {
  // MPCP 0x7001 "Action Auto Assign LLID" of a PON link is an action: it carries no value.
  p_->add_object(obj::kPonLink, 5);
  const Bytes link5 = from_hex("0c 00 11 04 00 00 00 05");
  request(op::kSet, hook_cat(link5, no_value_vc(0xCC, 0x7001)));
  EXPECT_EQ(last_answer_body(), "0c 00 11 04 00 00 00 05 cc 70 01 80") << "no hook: accepted";
  EXPECT_FALSE(p_->get(PaxuAttrKey{obj::kPonLink, 5, 0xCC, 0x7001})) << "an action is stored nowhere";

  int calls = 0;
  p_->on_set(obj::kPonLink, 0xCC, 0x7001, [&](PaxuHookStores& st, PaxuSetCall& c) -> uint8_t {
    ++calls;
    // What the OLT does on the action: an LLID appears on the link.
    st.set(PaxuStore::Ram, PaxuAttrKey{c.key.object_type, c.key.instance, 0xCC, 0x0007}, ec::ui(0x1234));
    return calls == 1 ? rc::kNoError : rc::kNoResources;
  });
  request(op::kSet, hook_cat(link5, no_value_vc(0xCC, 0x7001)));
  EXPECT_EQ(last_answer_body(), "0c 00 11 04 00 00 00 05 cc 70 01 80");
  EXPECT_EQ(to_hex(*p_->get(PaxuAttrKey{obj::kPonLink, 5, 0xCC, 0x0007})), "02 12 34");
  EXPECT_FALSE(p_->get(PaxuAttrKey{obj::kPonLink, 5, 0xCC, 0x7001}));
  request(op::kSet, hook_cat(link5, no_value_vc(0xCC, 0x7001)));
  EXPECT_EQ(last_answer_body(), "0c 00 11 04 00 00 00 05 cc 70 01 87");
  EXPECT_EQ(calls, 2);
}

TEST_F(PaxuHooks, GetHookComputesAValueACodeOrFallsThrough) {
  int n = 0;
  p_->on_get(obj::kPonPort, 0x07, 0x0003, [&](PaxuHookStores& st, PaxuGetCall& c) -> std::optional<PaxuGetAnswer> {
    ++n;
    if (n == 1) return PaxuGetAnswer{ec::ui(4000), rc::kNoError};
    if (n == 2) return PaxuGetAnswer{std::nullopt, rc::kHardwareFailure};
    EXPECT_TRUE(st.get(c.store, c.key)) << "the hook sees the store";
    return std::nullopt;
  });
  for (const char* want : {"07 00 03 03 02 0f a0", "07 00 03 a3", "07 00 03 03 02 05 ee"}) {
    request(op::kGet, hook_cat(kHookPon0, get_vd(0x07, 0x0003)));
    EXPECT_EQ(last_answer_body(), std::string("0c 00 07 04 00 00 00 00 ") + want);
  }
  // A fault armed on the attribute comes first; the hook is not asked.
  p_->set_attr_fault(kMtu, PaxuAttrFault{rc::kSystemBusy, true, false, 1, ""});
  request(op::kGet, hook_cat(kHookPon0, get_vd(0x07, 0x0003)));
  EXPECT_EQ(last_answer_body(), "0c 00 07 04 00 00 00 00 07 00 03 88");
  EXPECT_EQ(n, 3);
}

TEST_F(PaxuHooks, CreateAndDeleteHooksCanRefuseOrSeedTheObject) {
  // Action Create of a PON Link on PON Port 0: the value is the VD of the type.
  const Bytes create = set_vc(kBranchGeneric, kLeafActionCreate, from_hex("03 0c 00 11"));
  uint8_t create_code = rc::kNoResources;
  PaxuObjectCall made{};
  p_->on_create(obj::kPonLink, [&](PaxuHookStores& st, const PaxuObjectCall& c) -> uint8_t {
    made = c;
    if (create_code == rc::kNoError)
      st.set(PaxuStore::Ram, PaxuAttrKey{c.type, c.instance, 0x01, 0x0009}, ec::ui(2));  // Registration Status
    return create_code;
  });
  request(op::kSet, hook_cat(kHookPon0, create));
  EXPECT_EQ(last_answer_body(), "0c 00 07 04 00 00 00 00 6e 70 01 87");
  EXPECT_FALSE(p_->has_object(obj::kPonLink, 1));
  EXPECT_EQ(made.parent_type, obj::kPonPort);

  create_code = rc::kNoError;
  request(op::kSet, hook_cat(kHookPon0, create));
  EXPECT_EQ(last_answer_body(), "0c 00 07 04 00 00 00 00 6e 70 01 09 08 0c 00 11 04 00 00 00 01");
  EXPECT_TRUE(p_->has_object(obj::kPonLink, 1));
  EXPECT_EQ(to_hex(*p_->get(PaxuAttrKey{obj::kPonLink, 1, 0x01, 0x0009})), "01 02");

  bool allow = false;
  p_->on_delete(obj::kPonLink, [&](PaxuHookStores&, const PaxuObjectCall& c) -> uint8_t {
    EXPECT_EQ(c.instance, 1u);
    return allow ? rc::kNoError : rc::kInvalidState;
  });
  const Bytes del = hook_cat(from_hex("0c 00 11 04 00 00 00 01"), no_value_vc(kBranchGeneric, kLeafActionDelete));
  request(op::kSet, del);
  EXPECT_EQ(last_answer_body(), "0c 00 11 04 00 00 00 01 6e 70 02 a6");
  EXPECT_TRUE(p_->has_object(obj::kPonLink, 1));
  allow = true;
  request(op::kSet, del);
  EXPECT_EQ(last_answer_body(), "0c 00 11 04 00 00 00 01 6e 70 02 80");
  EXPECT_FALSE(p_->has_object(obj::kPonLink, 1));
}

// With the process clock the answer waits on the timer thread in real time.
TEST_F(PaxuHooks, AnswerDelayHoldsTheAnswerInRealTime) {
  p_->set_answer_delay(obj::kPonPort, 0x07, 0x0003, 150ms);
  const auto t0 = std::chrono::steady_clock::now();
  request(op::kGet, hook_cat(kHookPon0, get_vd(0x07, 0x0001)));  // another leaf: at once
  ASSERT_TRUE(wait_sent(1));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms);
  request(op::kSet, hook_cat(kHookPon0, set_vc(0x07, 0x0003, ec::ui(2000))));
  EXPECT_TRUE(p_->in_flight()) << "answered later, on the timer thread";
  ASSERT_TRUE(wait_sent(2));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  EXPECT_FALSE(p_->in_flight());

  p_->set_answer_delay(obj::kPonPort, 0x07, 0x0003, {});
  const auto t1 = std::chrono::steady_clock::now();
  request(op::kGet, hook_cat(kHookPon0, get_vd(0x07, 0x0003)));
  ASSERT_TRUE(wait_sent(3));
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 150ms) << "removed";
}

// The clock is built before the personality that uses it and outlives it.
struct HookTestClock {
  HookTestClock() { clock_.set_auto_advance(true); }
  common::ManualClock clock_;
};

class PaxuHooksOnTestClock : protected HookTestClock, public PaxuHooks {
 protected:
  PaxuHooksOnTestClock() : PaxuHooks(with_clock(clock_)) {}
  static PaxuOptions with_clock(common::Clock& c) {
    PaxuOptions o;
    o.clock = &c;
    return o;
  }
};

// With a clock of the test's own the delay passes on that clock before the
// answer goes out; a hook may lengthen it for one value only.
TEST_F(PaxuHooksOnTestClock, DelaysPassOnThePersonalityClock) {
  p_->on_set(obj::kPonPort, 0x07, 0x0001, [](PaxuHookStores&, PaxuSetCall& c) -> uint8_t {
    if (c.value == ec::ui(1)) c.delay = 2s;  // "Enabled" is slow
    return rc::kNoError;
  });
  p_->set_answer_delay(obj::kPonPort, 0x07, 0x0003, 300ms);
  struct Case {
    const char* what;
    Bytes body;
    common::Clock::duration took;
  } cases[] = {
      {"disable", set_vc(0x07, 0x0001, ec::ui(2)), 0s},
      {"enable", set_vc(0x07, 0x0001, ec::ui(1)), 2s},
      {"enable with the MTU: the longer wins",
       hook_cat(set_vc(0x07, 0x0001, ec::ui(1)), set_vc(0x07, 0x0003, ec::ui(1600))), 2s},
      {"MTU get", get_vd(0x07, 0x0003), 300ms},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    const auto t0 = clock_.now();
    request(c.body.size() == 3 ? op::kGet : op::kSet, hook_cat(kHookPon0, c.body));
    EXPECT_EQ(answers().size(), ++n) << c.what << ": sent before receive returned";
    EXPECT_EQ(clock_.now() - t0, c.took) << c.what;
  }
}

// Hooks set and removed from a test thread while two threads feed requests:
// every answer is the hook's value or the store's, nothing torn (TSan).
TEST_F(PaxuHooks, HooksChangeWhileRequestsArrive) {
  std::atomic<bool> stop{false};
  std::atomic<int> hooked_calls{0};
  auto sender = [&](uint8_t opcode, const Bytes& body) {
    for (int i = 0; i < 300; ++i) request(opcode, body);
  };
  std::thread flipper([&] {
    while (!stop) {
      p_->on_get(obj::kPonPort, 0x07, 0x0003, [&](PaxuHookStores&, PaxuGetCall&) -> std::optional<PaxuGetAnswer> {
        ++hooked_calls;
        return PaxuGetAnswer{ec::ui(4000), rc::kNoError};
      });
      p_->on_set(obj::kPonPort, 0x07, 0x0003, [](PaxuHookStores&, PaxuSetCall&) -> uint8_t { return rc::kBadParameters; });
      p_->set_answer_delay(obj::kPonPort, 0x07, 0x0002, 1ms);
      std::this_thread::yield();
      p_->on_get(obj::kPonPort, 0x07, 0x0003, nullptr);
      p_->on_set(obj::kPonPort, 0x07, 0x0003, nullptr);
      p_->set_answer_delay(obj::kPonPort, 0x07, 0x0002, {});
    }
  });
  std::thread getter(sender, op::kGet, hook_cat(kHookPon0, get_vd(0x07, 0x0003)));
  std::thread setter(sender, op::kSet, hook_cat(kHookPon0, set_vc(0x07, 0x0003, ec::ui(1518))));
  getter.join();
  setter.join();
  stop = true;
  flipper.join();
  ASSERT_TRUE(wait_sent(600));
  int hooked = 0;
  for (const Bytes& f : answers()) {
    const std::string body = to_hex(Bytes(f.begin() + 22 + 8, f.begin() + 22 + 8 + 4));
    if (f[21] == op::kGetResponse) {
      const std::string v = to_hex(Bytes(f.begin() + 22 + 8, f.begin() + 22 + 8 + 7));
      EXPECT_TRUE(v == "07 00 03 03 02 0f a0" || v == "07 00 03 03 02 05 ee") << v;
      hooked += v == "07 00 03 03 02 0f a0";
    } else {
      EXPECT_TRUE(body == "07 00 03 80" || body == "07 00 03 86") << body;
    }
  }
  EXPECT_EQ(hooked, hooked_calls.load());
  EXPECT_EQ(p_->request_count(), 600u);
  EXPECT_EQ(to_hex(*p_->get(kMtu)), "02 05 ee");
}

}  // namespace
}  // namespace testkit::emu::paxu
