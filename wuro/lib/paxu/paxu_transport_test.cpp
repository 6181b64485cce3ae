#include "wuro/lib/paxu/paxu_transport.h"

#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>
#include "wuro/lib/paxu/paxu_messages.h"
#include "testing/support/wuro/lib/paxu/paxu_testing.h"

namespace wuro::paxu {
namespace {

using json = nlohmann::ordered_json;
using common::logging::Level;
using common::logging::LogCapture;

constexpr const char* kTransportOlt = "02:00:00:00:01:01";

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An OLT answer laid out by hand: addresses, EtherType, subtype, flags,
// OAM code, OUI, opcode, then the body as given.
Bytes answer(std::uint8_t op, const Bytes& body) {
  Bytes f = bytes({0x02, 0x00, 0x00, 0x00, 0x00, 0x99, 0x02, 0x00, 0x00, 0x00, 0x01, 0x01, 0xA8, 0xC8, 0x03, 0x00, 0x50,
                   0xFE, 0x2A, 0xEA, 0x15, op});
  f.insert(f.end(), body.begin(), body.end());
  return f;
}
Bytes tag_oc(std::uint32_t t) {
  return bytes({0x0C, 0x0C, 0x7A, 0x04, int(t >> 24), int((t >> 16) & 0xFF), int((t >> 8) & 0xFF), int(t & 0xFF)});
}
Bytes dev_oc() { return bytes({0x0C, 0x0D, 0xCE, 0x04, 0, 0, 0, 0}); }
Bytes seq_vc(int last, int number) { return bytes({0x6E, 0x00, 0x01, 0x04, 0x01, last, 0x01, number}); }
const Bytes kEnd = bytes({0x00, 0x00});
// The bytes of a sent frame from `offset` on: `content`, then the zero bytes
// that pad the frame to the Ethernet minimum of 60.
Bytes on_wire(std::size_t offset, Bytes content) {
  content.resize(std::max<std::size_t>(content.size(), 60 - offset), 0);
  return content;
}

// The request's correlation tag (bytes 22 to 29 of a tagged request).
std::uint32_t req_tag(const Bytes& f) {
  return (std::uint32_t{f[26]} << 24) | (std::uint32_t{f[27]} << 16) | (std::uint32_t{f[28]} << 8) | f[29];
}

class PaxuTransport : public ::testing::Test {
 protected:
  void SetUp() override { make(true); }
  void make(bool cortag, std::uint32_t first = 0x100) {
    msgs_.reset();
    PaxuMessagesOptions o;
    o.interface = "lo";
    o.olt_mac = kTransportOlt;
    o.cortagEn = cortag;
    o.global_sniffer = src_;
    o.clock = &clock_;
    o.first_cortag = first;
    o.transmit = [this](ByteView f) {
      sent_.emplace_back(f.begin(), f.end());
      if (respond_)
        for (auto& a : respond_(sent_.back())) src_->deliver(std::move(a));
      return true;
    };
    msgs_ = std::make_unique<Paxu_Messages>(std::move(o));
  }
  // A Get answer carrying the request's tag and the given VCs.
  static std::vector<Bytes> get_answer(const Bytes& req, const Bytes& vcs) {
    return {answer(0x02, cat({tag_oc(req_tag(req)), dev_oc(), vcs, kEnd}))};
  }

  common::ManualClock clock_;
  std::shared_ptr<QueueSource> src_ = std::make_shared<QueueSource>(clock_);
  std::vector<Bytes> sent_;
  std::function<std::vector<Bytes>(const Bytes&)> respond_;
  std::unique_ptr<Paxu_Messages> msgs_;
};

TEST_F(PaxuTransport, GetCarriesTagFirstAndReturnsTheValue) {
  respond_ = [](const Bytes& r) { return get_answer(r, bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x04})); };
  auto r = msgs_->get_attribute("Device", "Number of PON Ports", "Device");
  ASSERT_TRUE(r.value().has_value());
  EXPECT_EQ(r.value().value(), 4);
  EXPECT_FALSE(error_rc(r));
  ASSERT_EQ(sent_.size(), 1u);
  // Flags, OAM code, OUI, Get opcode, the tag 0x101, the Device context, one VD, the end marker.
  EXPECT_EQ(Bytes(sent_[0].begin() + 14, sent_[0].end()),
            on_wire(14, cat({bytes({0x03, 0x00, 0x50, 0xFE, 0x2A, 0xEA, 0x15, 0x01}), tag_oc(0x101), dev_oc(),
                             bytes({0xDE, 0x00, 0x07}), kEnd})));

  // The store selects the opcode; a statistic read without clearing sets leaf bit 15.
  msgs_->get_attributes({{"Generic", "Stat Rx Filtered", nullptr, false}}, "PON Port", 1, PaxuStore::save);
  EXPECT_EQ(sent_.back()[21], 0x41);
  EXPECT_EQ(Bytes(sent_.back().begin() + 38, sent_.back().begin() + 41), bytes({0x6E, 0xD0, 0x01}));
  msgs_->set_attribute("Device", "PON Mode", 1, "Device", 0, PaxuStore::pers);
  EXPECT_EQ(sent_.back()[21], 0x83);
}

// Request frames are built in one reused buffer: a short request after a long
// one carries none of the long one's bytes, with and without tags and at
// either minimum size.
TEST_F(PaxuTransport, ShortRequestAfterALongOneCarriesOnlyItsOwnBytes) {
  struct Case {
    bool cortag;
    bool ensure_min;
    std::size_t min_len;
  };
  for (const Case c : {Case{true, false, 60}, Case{false, false, 60}, Case{true, true, 64}}) {
    SCOPED_TRACE(::testing::Message() << "tags " << c.cortag << " ensure_min " << c.ensure_min);
    msgs_.reset();
    sent_.clear();
    PaxuMessagesOptions o;
    o.interface = "lo";
    o.olt_mac = kTransportOlt;
    o.cortagEn = c.cortag;
    o.global_sniffer = src_;
    o.clock = &clock_;
    o.first_cortag = 0x200;
    o.ensure_min = c.ensure_min;
    o.transmit = [this, c](ByteView f) {
      sent_.emplace_back(f.begin(), f.end());
      const Bytes vc = bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x04});
      src_->deliver(c.cortag ? get_answer(sent_.back(), vc)[0] : answer(0x02, cat({dev_oc(), vc, kEnd})));
      return true;
    };
    msgs_ = std::make_unique<Paxu_Messages>(std::move(o));
    const Bytes head = bytes({0x03, 0x00, 0x50, 0xFE, 0x2A, 0xEA, 0x15});
    const Bytes tag1 = c.cortag ? tag_oc(0x201) : Bytes{}, tag2 = c.cortag ? tag_oc(0x202) : Bytes{};

    // Fifteen attributes make a frame well past the minimum.
    std::vector<PaxuGetItem> many(15, PaxuGetItem{"Device", "Number of PON Ports", nullptr, std::nullopt});
    msgs_->get_attributes(many, "Device", 0, PaxuStore::ram);
    Bytes vds;
    for (int i = 0; i < 15; ++i) vds = cat({vds, bytes({0xDE, 0x00, 0x07})});
    EXPECT_EQ(msgs_->get_attribute("Device", "Number of PON Ports", "Device", 7, PaxuStore::save).value().value(), 4);
    ASSERT_EQ(sent_.size(), 2u);
    const Bytes long_one = cat({head, bytes({0x01}), tag1, dev_oc(), vds, kEnd});
    EXPECT_EQ(Bytes(sent_[0].begin() + 14, sent_[0].end()), long_one);
    Bytes short_one = cat({head, bytes({0x41}), tag2, bytes({0x0C, 0x0D, 0xCE, 0x04, 0, 0, 0, 7, 0xDE, 0x00, 0x07}), kEnd});
    short_one.resize(c.min_len - 14, 0);
    EXPECT_EQ(Bytes(sent_[1].begin() + 14, sent_[1].end()), short_one);
    ASSERT_EQ(sent_[1].size(), c.min_len);
  }
}

// The buffer is the gate holder's alone: requesters of one OLT on several
// threads each put exactly their own request on the wire and get their own
// answer back.
TEST_F(PaxuTransport, RequestersOnSeveralThreadsEachSendAndReadTheirOwnRequest) {
  std::atomic<int> torn{0};
  respond_ = [&](const Bytes& r) {
    // Tag, then the Device context whose instance is the value asked for.
    const bool whole = r.size() == 60 && r[30] == 0x0C && r[31] == 0x0D && r[33] == 0x04 && r[38] == 0xDE &&
                       r[40] == 0x07 && r[41] == 0 && r[42] == 0 &&
                       std::all_of(r.begin() + 43, r.end(), [](std::uint8_t b) { return b == 0; });
    if (!whole) ++torn;
    return get_answer(r, bytes({0xDE, 0x00, 0x07, 0x02, 0x01, r[37]}));
  };
  constexpr int kThreads = 4, kCalls = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::uint32_t inst = static_cast<std::uint32_t>((t * kCalls + i) % 250 + 1);
        auto r = msgs_->get_attribute("Device", "Number of PON Ports", "Device", inst);
        if (!r.value().has_value() || r.value().value() != inst) ++wrong;
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(torn.load(), 0) << "a request frame mixed with another's";
  EXPECT_EQ(wrong.load(), 0) << "an answer went to another request";
  EXPECT_EQ(sent_.size(), static_cast<std::size_t>(kThreads * kCalls));
}

TEST(PaxuStoreText, TextsNameTheirStoreAndItsOpcodes) {
  struct Case {
    const char* text;
    PaxuStore store;
    std::uint8_t get, set;
  };
  const Case cases[] = {
      {"RAM", PaxuStore::ram, 0x01, 0x03},
      {"", PaxuStore::ram, 0x01, 0x03},
      {"flash", PaxuStore::ram, 0x01, 0x03},
      {"save", PaxuStore::save, 0x41, 0x43},
      {"Pers", PaxuStore::pers, 0x81, 0x83},
      {"syst", PaxuStore::syst, 0xC1, 0xC3},
      {"SAVED", PaxuStore::save, 0x41, 0x43},
      {"persistent", PaxuStore::pers, 0x81, 0x83},
      // "SAVE" is looked for first, then "PERS", then "SYST".
      {"SYST-PERS", PaxuStore::pers, 0x81, 0x83},
      {"pers+save", PaxuStore::save, 0x41, 0x43},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const PaxuStore s = paxu_store_of(c.text);
    EXPECT_EQ(s, c.store);
    EXPECT_EQ(paxu_config_opcode(s, false), c.get);
    EXPECT_EQ(paxu_config_opcode(s, true), c.set);
    // The name reads back as the same store.
    EXPECT_EQ(paxu_store_of(paxu_store_name(s)), s);
  }
}

TEST_F(PaxuTransport, StaleTagIsDroppedAndTheRightAnswerTaken) {
  LogCapture cap("WURO");
  respond_ = [](const Bytes& r) {
    auto good = get_answer(r, bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x04}));
    Bytes stale = answer(0x02, cat({tag_oc(req_tag(r) - 1), dev_oc(), bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x09}), kEnd}));
    Bytes untagged = answer(0x02, cat({dev_oc(), bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x08}), kEnd}));
    return std::vector<Bytes>{stale, untagged, good[0]};
  };
  auto r = msgs_->get_attribute("Device", "Number of PON Ports", "Device");
  ASSERT_TRUE(r.value().has_value());
  EXPECT_EQ(r.value().value(), 4);
  EXPECT_TRUE(cap.has(Level::Warning, "Dropping PAXU response with wrong correlation tag: 00000101 != 00000100 "));
  EXPECT_TRUE(cap.has(Level::Warning, "Dropping PAXU response with mismatched correlation tag: 00000101"));
}

TEST_F(PaxuTransport, OneDeadlineWhateverChatterArrives) {
  // Ten wrong-tag answers, one second apart: the fetch gives up at 3 s
  // instead of waiting 3 s after each.
  src_->set_step(std::chrono::seconds(1));
  clock_.set_auto_advance(true);
  respond_ = [](const Bytes& r) {
    std::vector<Bytes> out;
    for (int i = 0; i < 10; ++i)
      out.push_back(answer(0x02, cat({tag_oc(req_tag(r) + 7), dev_oc(), bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 1}), kEnd})));
    return out;
  };
  const auto t0 = clock_.now();
  auto r = msgs_->get_attribute("Device", "Number of PON Ports", "Device");
  EXPECT_TRUE(r.value().is_no_answer());
  EXPECT_FALSE(r.answered());
  EXPECT_LE(clock_.now() - t0, std::chrono::seconds(3));
  EXPECT_GE(src_->queued(), 6u);
  EXPECT_EQ(msgs_->get_paxu_msg_stats()["PAXU Timeouts"], 1);
}

TEST_F(PaxuTransport, SilentOltIsTriedThreeTimesAndTheGateIsFreeAtOnce) {
  clock_.set_auto_advance(true);
  PaxuWrapper paxu;
  const auto t0 = clock_.now();
  auto v = paxu.paxu_get("get_attribute", [&] { return msgs_->get_attribute("Device", "Number of PON Ports", "Device"); });
  EXPECT_TRUE(v.is_no_answer());
  EXPECT_EQ(sent_.size(), 3u);
  // Three 3-second waits; a gate left held would have cost 75 s per try.
  EXPECT_EQ(clock_.now() - t0, std::chrono::seconds(9));

  // An answer with a code is not retried; an exception counts as a try.
  int calls = 0;
  paxu.paxu_get("f", [&] {
    ++calls;
    return DeviceReply::answer(common::ReadResult::no_answer(), {0xA1});
  });
  EXPECT_EQ(calls, 1);
  LogCapture cap("WURO");
  calls = 0;
  auto s = paxu.paxu_set_w_rc_list("set_attribute", [&] {
    if (++calls < 3) throw std::runtime_error("boom");
    return DeviceReply::answer(common::ReadResult::no_answer(), {0x86}, {}, {}, false);
  });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(s.codes(), std::vector<int>{0x86});
  EXPECT_EQ(cap.count(Level::Error, "Unexpected or no response received for set_attribute() request - boom"), 2u);
}

// The Get outcomes the retry wrapper tells apart, through get_attribute: a
// value, an empty attribute or a refusal with its code ends the tries; an
// OLT that did not answer, or answered without valid data, is asked again.
TEST_F(PaxuTransport, GetRetriesOnlyWhatCarriesNoValueAndNoCode) {
  enum class Kind { value, empty, none };
  struct Case {
    const char* what;
    std::optional<Bytes> vcs;  // nullopt: the OLT stays silent
    std::size_t sends;
    bool answered;
    std::optional<int> rc;
    Kind kind;
  };
  const Case cases[] = {
      {"value", bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x04}), 1, true, std::nullopt, Kind::value},
      {"empty", bytes({0xDE, 0x00, 0x07, 0x01, 0x80}), 1, true, std::nullopt, Kind::empty},
      {"refused", bytes({0xDE, 0x00, 0x07, 0xA1}), 1, true, 0xA1, Kind::none},
      {"silent", std::nullopt, 3, false, std::nullopt, Kind::none},
      {"another attribute only", bytes({0xDE, 0x00, 0x09, 0x02, 0x01, 0x04}), 3, false, std::nullopt, Kind::none},
      {"0x80 without a value", bytes({0xDE, 0x00, 0x07, 0x80}), 3, true, std::nullopt, Kind::none},
  };
  clock_.set_auto_advance(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    respond_ = [&](const Bytes& r) { return c.vcs ? get_answer(r, *c.vcs) : std::vector<Bytes>{}; };
    sent_.clear();
    DeviceReply last = DeviceReply::no_answer();
    const auto v = PaxuWrapper().paxu_get("get_attribute", [&] {
      last = msgs_->get_attribute("Device", "Number of PON Ports", "Device");
      return last;
    });
    EXPECT_EQ(sent_.size(), c.sends);
    EXPECT_EQ(last.answered(), c.answered);
    EXPECT_EQ(error_rc(last), c.rc);
    EXPECT_EQ(v.has_value(), c.kind == Kind::value);
    EXPECT_EQ(v.is_empty(), c.kind == Kind::empty);
    EXPECT_EQ(v.is_no_answer(), c.kind == Kind::none);
    if (c.kind == Kind::value) {
      EXPECT_EQ(v.value(), 4);
    }
  }
}

// The answer lists its codes in another order and leaves one out, and one
// entry never went out: each key still gets its own attribute's code.
TEST_F(PaxuTransport, SetCodesPairWithTheCallersKeysNotByPosition) {
  respond_ = [](const Bytes& r) {
    if (r[21] == 0x01) return std::vector<Bytes>{};  // details query left unanswered
    return std::vector<Bytes>{answer(0x04, cat({tag_oc(req_tag(r)), dev_oc(), bytes({0xDE, 0x00, 0x07, 0x80}),
                                                bytes({0xDE, 0x00, 0x31, 0x86}), kEnd}))};
  };
  clock_.set_auto_advance(true);
  const json entries = json::array({json{{"branch", "Generic"}, {"leaf", "Name"}, {"value", "olt-1"}},
                                    json{{"branch", "Device"}, {"leaf", "No Such Leaf"}, {"value", 1}},
                                    json{{"branch", "Device"}, {"leaf", "Cookies"}, {"value", nullptr}},
                                    json{{"branch", "Device"}, {"leaf", "Number of PON Ports"}, {"value", 2}}});
  auto r = msgs_->set_attributes(entries, "Device");
  EXPECT_TRUE(r.answered());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.failed(), (std::vector<AttrCode>{{0xDE, 0x0031, 0x86}}));
  const std::vector<std::pair<json, int>> want{{"Cookies", 0x86}, {"Number of PON Ports", 0x80}};
  EXPECT_EQ(codes_by_key(r, entries), want);
  // Bare leaves pair the same way; an entry's branch must match too.
  EXPECT_EQ(codes_by_key(r, json::array({"Name", "No Such Leaf", "Cookies", "Number of PON Ports"})), want);
  EXPECT_EQ(codes_by_key(r, json::array({7})), (std::vector<std::pair<json, int>>{{7, 0x80}}));
  EXPECT_TRUE(codes_by_key(r, json::array({json{{"branch", "Generic"}, {"leaf", 7}}})).empty());
}

TEST_F(PaxuTransport, MultiPartAnswersJoinBySequenceNumber) {
  LogCapture cap("WURO");
  const Bytes vc7 = bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x04});
  const Bytes vc1 = bytes({0xDE, 0x00, 0x01, 0x02, 0x01, 0x01});
  const Bytes vc2 = bytes({0xDE, 0x00, 0x02, 0x02, 0x01, 0x02});
  std::vector<int> order;
  respond_ = [&](const Bytes& r) {
    const Bytes seg[3] = {answer(0x02, cat({tag_oc(req_tag(r)), dev_oc(), vc7, seq_vc(2, 0), kEnd})),
                          answer(0x02, cat({vc1, seq_vc(2, 1), kEnd})), answer(0x02, cat({vc2, seq_vc(1, 2), kEnd}))};
    std::vector<Bytes> out;
    for (int k : order) out.push_back(seg[k]);
    return out;
  };
  const std::vector<PaxuGetItem> items = {
      {"Device", "Number of PON Ports", nullptr, {}}, {"Device", "Admin State", nullptr, {}}, {"Device", "PON Mode", nullptr, {}}};
  order = {0, 1, 2};
  auto r = msgs_->get_attributes(items, "Device");
  ASSERT_EQ(r.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(r[k].value.has_value()) << k;
    EXPECT_EQ(r[k].value.value(), (json::array({4, 1, 2})[k]));
  }
  // A set is opened by its segment 0: segments before it cannot be told
  // from those of an earlier answer, and the last segment ends the set.
  clock_.set_auto_advance(true);
  struct Case {
    std::vector<int> order;
    const char* warning;
  };
  const Case cases[] = {
      {{0, 2}, "Dropping multi-part PAXU response with missing segment 1."},
      {{1, 0, 2}, "Dropping multi-part PAXU response with missing segment 1."},
      {{2, 1, 0}, "Dropping PAXU segment of an answer whose first segment did not arrive"},
  };
  for (const auto& c : cases) {
    order = c.order;
    r = msgs_->get_attributes(items, "Device");
    EXPECT_TRUE(r[0].value.is_no_answer()) << c.warning;
    EXPECT_TRUE(cap.has(Level::Warning, c.warning));
  }

  // A sequence number past the bound is refused before it sizes anything.
  respond_ = [&](const Bytes& rq) {
    return std::vector<Bytes>{answer(0x02, cat({tag_oc(req_tag(rq)), dev_oc(), vc7,
                                                bytes({0x6E, 0x00, 0x01, 0x07, 0x01, 0x01, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}),
                                                kEnd}))};
  };
  r = msgs_->get_attributes(items, "Device");
  EXPECT_TRUE(r[0].value.is_no_answer());
  EXPECT_TRUE(cap.has(Level::Warning, "Dropping PAXU segment with sequence number 2147483647"));
}

// A "Details" answer: one row {CorTag, Attribute, Resp Code, Notes}.
Bytes details_vc(std::uint32_t tag, const std::string& notes) {
  Bytes row = cat({bytes({0x08}), bytes({0x0C, 0x0C, 0x7A, 0x04, int(tag >> 24), int((tag >> 16) & 0xFF), int((tag >> 8) & 0xFF),
                                         int(tag & 0xFF)}),
                   bytes({0x03, 0xDE, 0x00, 0x01}), bytes({0x01, 0x86}), bytes({static_cast<int>(notes.size())})});
  row.insert(row.end(), notes.begin(), notes.end());
  Bytes ec;
  EcDescriptor::append_ec(row, ec);
  return cat({bytes({0x71, 0x00, 0x02, static_cast<int>(ec.size())}), ec});
}

bool is_details_query(const Bytes& f) {
  return f.size() > 41 && f[21] == 0x01 && f[38] == 0x71 && f[39] == 0x00 && f[40] == 0x02;
}

TEST_F(PaxuTransport, FailedSetIsFollowedByDetailsUnderTheSameGate) {
  LogCapture cap("WURO");
  // Other threads keep asking for a value meanwhile, and each Set is
  // answered only once all of them wait for the gate: none of their Gets may
  // come between a failed Set and its details query.
  constexpr int kOthers = 3;
  respond_ = [&](const Bytes& r) {
    if (r[21] == 0x03) {
      EXPECT_TRUE(clock_.await_waiters(kOthers));
      // Codes in the other order than asked: paired by branch and leaf.
      return std::vector<Bytes>{answer(0x04, cat({tag_oc(req_tag(r)), dev_oc(), bytes({0xDE, 0x00, 0x31, 0x86}),
                                                  bytes({0xDE, 0x00, 0x07, 0x80}), kEnd}))};
    }
    if (is_details_query(r)) return get_answer(r, details_vc(req_tag(r), "bad cookie"));
    return get_answer(r, bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x04}));
  };
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> others;
  for (int t = 0; t < kOthers; ++t)
    others.emplace_back([&] {
      while (!stop)
        if (msgs_->get_attribute("Device", "Number of PON Ports", "Device").value().has_value()) ++answered;
    });
  const json entries = json::array({json{{"branch", "Device"}, {"leaf", "Number of PON Ports"}, {"value", 2}},
                                    json{{"branch", "Device"}, {"leaf", "Cookies"}, {"value", nullptr}}});
  for (int i = 0; i < 40; ++i) {
    auto r = msgs_->set_attributes(entries, "Device");
    EXPECT_FALSE(r.ok());
    const auto codes = codes_by_key(r, entries);
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[0], (std::pair<json, int>("Number of PON Ports", 0x80)));
    EXPECT_EQ(codes[1], (std::pair<json, int>("Cookies", 0x86)));
    // Let the others in before the next Set.
    const int before = answered.load();
    ASSERT_TRUE(common::eventually([&] { return answered.load() > before; }));
  }
  stop = true;
  for (auto& t : others) t.join();
  int sets = 0;
  for (std::size_t k = 0; k < sent_.size(); ++k) {
    if (sent_[k][21] != 0x03) continue;
    ++sets;
    ASSERT_LT(k + 1, sent_.size());
    EXPECT_TRUE(is_details_query(sent_[k + 1])) << "request " << k + 1 << " came between a Set and its details";
    EXPECT_EQ(req_tag(sent_[k + 1]), req_tag(sent_[k]));  // the details query carries the failed tag
  }
  EXPECT_EQ(sets, 40);
  EXPECT_TRUE(cap.has(Level::Error, "OLT Details - 'bad cookie' "));
}

TEST(PaxuCodes, OnlyNoErrorIsSuccess) {
  LogCapture cap("WURO");
  struct Case {
    Bytes vcs;
    bool ok;
    std::vector<int> codes;
  };
  const Case cases[] = {
      {bytes({0xDE, 0x00, 0x07, 0x80, 0xDE, 0x00, 0x09, 0x86}), false, {0x80, 0x86}},
      {bytes({0xDE, 0x00, 0x07, 0x80}), true, {0x80}},
      {bytes({0xDE, 0x00, 0x07, 0x00}), false, {0x00}},           // 0x00 counts as Undetermined Error
      {bytes({0xDE, 0x00, 0x07, 0x99}), false, {0x99}},           // unlisted: not success
      {bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x04, 0xDE, 0x00, 0x09, 0x80}), true, {0x80}},  // values skipped
  };
  for (const auto& c : cases) {
    auto r = paxu_response_codes(cat({tag_oc(5), dev_oc(), c.vcs, kEnd}));
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.codes(), c.codes);
  }
  EXPECT_TRUE(cap.has(Level::Error, "Unrecognized Code 0x99 for Branch 0xDE Leaf 0x0007"));
  auto empty = paxu_response_codes({});
  EXPECT_FALSE(empty.ok());
  EXPECT_TRUE(empty.codes().empty());
}

TEST_F(PaxuTransport, CreateAndDelete) {
  // Create-and-set: the new instance in the Action Create VC, codes paired by attribute.
  respond_ = [](const Bytes& r) {
    return std::vector<Bytes>{answer(
        0x04, cat({tag_oc(req_tag(r)), dev_oc(), bytes({0x6E, 0x70, 0x01, 0x09, 0x08, 0x0C, 0x07, 0x0F, 0x04, 0, 0, 0, 5}),
                   bytes({0x0C, 0x07, 0x0F, 0x04, 0, 0, 0, 5}), bytes({0x6E, 0x00, 0x03, 0x80}), kEnd}))};
  };
  const json entries = json::array({json{{"branch", "Generic"}, {"leaf", "Name"}, {"value", "tp"}}});
  auto c = msgs_->create_set_attributes("Device", 0, entries, "Traffic Profile");
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(c.instance(), 5u);
  auto codes = codes_by_key(c, entries);
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0], (std::pair<json, int>("Action Create", 0x80)));
  EXPECT_EQ(codes[1], (std::pair<json, int>("Name", 0x80)));
  // The body: parent context, the create VC, the alias of the new object, the attribute.
  EXPECT_EQ(Bytes(sent_.back().begin() + 30, sent_.back().end()),
            cat({dev_oc(), bytes({0x6E, 0x70, 0x01, 0x04, 0x03, 0x0C, 0x07, 0x0F}),
                 bytes({0x0C, 0x07, 0x0F, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}), bytes({0x6E, 0x00, 0x03, 0x03, 0x02, 't', 'p'}),
                 kEnd}));

  // A failed create reports its own code; the rest pair from the next one.
  respond_ = [](const Bytes& r) {
    return std::vector<Bytes>{answer(0x04, cat({tag_oc(req_tag(r)), dev_oc(), bytes({0x6E, 0x70, 0x01, 0x87}),
                                                bytes({0x6E, 0x00, 0x03, 0xA6}), kEnd}))};
  };
  respond_ = [orig = respond_](const Bytes& r) {
    if (r[21] == 0x01) return std::vector<Bytes>{};  // details query left unanswered
    return orig(r);
  };
  clock_.set_auto_advance(true);
  c = msgs_->create_set_attributes("Device", 0, entries, "Traffic Profile");
  EXPECT_FALSE(c.ok());
  EXPECT_FALSE(c.instance());
  codes = codes_by_key(c, entries);
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0], (std::pair<json, int>("Action Create", 0x87)));
  EXPECT_EQ(codes[1], (std::pair<json, int>("Name", 0xA6)));

  // An object type the library does not know is refused without a request.
  const auto before = sent_.size();
  auto bad = msgs_->create_object("No Such Object", "Device");
  EXPECT_FALSE(bad.answered());
  EXPECT_EQ(bad.code(), 0x86);
  EXPECT_EQ(sent_.size(), before);

  // Deleting an object that is already gone is success.
  respond_ = [](const Bytes& r) {
    if (r[21] == 0x01) return std::vector<Bytes>{};
    return std::vector<Bytes>{answer(0x04, cat({tag_oc(req_tag(r)), bytes({0x0C, 0x00, 0x11, 0x04, 0, 0, 0, 9}),
                                                bytes({0x6E, 0x70, 0x02, 0xA5}), kEnd}))};
  };
  auto d = msgs_->delete_pon_link(9);
  EXPECT_TRUE(d.ok());
  EXPECT_EQ(d.codes(), std::vector<int>{0x80});
  const Bytes& del = sent_[sent_.size() - 2];  // the last one is the details query
  // The Action Delete VC and the end marker close the request; padding follows.
  const Bytes tail = bytes({0x6E, 0x70, 0x02, 0x01, 0x80, 0x00, 0x00});
  const auto at = std::search(del.begin() + 22, del.end(), tail.begin(), tail.end());
  ASSERT_NE(at, del.end());
  EXPECT_EQ(Bytes(at + 7, del.end()), Bytes(del.end() - (at + 7), 0));
  EXPECT_EQ(del.size(), 60u);
}

TEST_F(PaxuTransport, CorrelationTagsWrapAndTagLists) {
  make(true, MAX_CORTAG);
  EXPECT_EQ(msgs_->expected_cortag(), MAX_CORTAG);
  EXPECT_EQ(msgs_->next_cortag(), 1u);
  EXPECT_EQ(Paxu_Messages::build_tag_list(0x88A8, 5, 0x8100), std::vector<std::uint32_t>{0x88A80005u});
  EXPECT_EQ(Paxu_Messages::build_tag_list(0x88A8, 5, 0x8100, 7), (std::vector<std::uint32_t>{0x88A80005u, 0x81000007u}));
  // Without tags the body starts with the request's own context.
  make(false);
  respond_ = [](const Bytes&) {
    return std::vector<Bytes>{answer(0x02, cat({dev_oc(), bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x04}), kEnd}))};
  };
  auto r = msgs_->get_attribute(0xDE, 7, 0x0DCE);
  EXPECT_EQ(r.value().value(), 4);
  EXPECT_EQ(Bytes(sent_.back().begin() + 22, sent_.back().begin() + 30), dev_oc());
}

TEST_F(PaxuTransport, EventsAndLogEvents) {
  std::vector<std::string> calls;
  ASSERT_TRUE(msgs_->response().register_event_cb("Device", "Number of PON Ports",
                                                  [&](const PaxuEntry& e, const std::vector<PaxuEntry>& all) {
                                                    calls.push_back("ports=" + e.value.value().dump());
                                                    EXPECT_EQ(all.front().branch, 0x0C);
                                                  }));
  ASSERT_TRUE(msgs_->response().register_event_cb(0xDE, 1, [&](const PaxuEntry& e, const std::vector<PaxuEntry>&) {
    calls.push_back("admin=" + e.value.value().dump());
  }));
  std::vector<std::string> logs;
  ASSERT_TRUE(msgs_->response().register_event_cb("Logging", "Last Log", [&](const PaxuEntry& e, const std::vector<PaxuEntry>&) {
    logs.push_back(e.value.value()["Text"].get<std::string>());
  }));
  {
    LogCapture cap("WURO");
    EXPECT_FALSE(msgs_->response().register_event_cb("Device", "No Such", [](auto&, auto&) {}));
    EXPECT_TRUE(cap.has(Level::Error, "Unable to register callback for Branch: Device Leaf: No Such"));
  }
  auto event = [](int i) {
    // Admin State before ports in the frame; handlers still run in registration order.
    return answer(0xAE, cat({dev_oc(), bytes({0xDE, 0x00, 0x01, 0x02, 0x01, 1}), bytes({0xDE, 0x00, 0x07, 0x02, 0x01, i}), kEnd}));
  };
  auto log_event = [](int i) {
    std::string text = "t" + std::to_string(i);
    Bytes v = cat({bytes({0x01, 0x05, 0x01, 0x03, 0x01, 'c', static_cast<int>(text.size())}), Bytes(text.begin(), text.end()),
                   bytes({0x80})});
    return answer(0xAE, cat({dev_oc(), bytes({0x66, 0x00, 0x06, static_cast<int>(v.size())}), v, kEnd}));
  };
  for (int i = 0; i < 300; ++i) src_->deliver(event(i % 200));
  for (int i = 0; i < 130; ++i) src_->deliver(log_event(i));
  EXPECT_EQ(src_->queued(), 0u);  // events never reach the answer queue
  EXPECT_EQ(msgs_->response().pending_events(), 256u);
  EXPECT_EQ(msgs_->response().pending_log_events(), 128u);
  msgs_->response().process_events();
  ASSERT_EQ(calls.size(), 512u);
  EXPECT_EQ(calls[0], "ports=44");  // the oldest kept is event 44
  EXPECT_EQ(calls[1], "admin=1");
  msgs_->response().process_log_events();
  ASSERT_EQ(logs.size(), 128u);
  EXPECT_EQ(logs.front(), "t2");
  EXPECT_EQ(logs.back(), "t129");

  // Without handlers events are consumed and dropped.
  msgs_->response().deregister_event_cb("Device", "Number of PON Ports");
  msgs_->response().deregister_event_cb(0xDE, 1);
  msgs_->response().deregister_event_cb("Logging", "Last Log");
  EXPECT_FALSE(msgs_->response().events_enabled());
  src_->deliver(event(1));
  EXPECT_EQ(src_->queued(), 0u);
  EXPECT_EQ(msgs_->response().pending_events(), 0u);
}

TEST_F(PaxuTransport, FileTransferPdus) {
  EXPECT_EQ(*file_xfer::write_request("fw.bin"), bytes({0x01, 0x66, 0x77, 0x2E, 0x62, 0x69, 0x6E}));
  EXPECT_EQ(file_xfer::data(1, bytes({9, 8})), bytes({0x02, 0x00, 0x01, 0x00, 0x02, 9, 8}));
  EXPECT_EQ(file_xfer::ack(0, 0), bytes({0x03, 0x00, 0x00, 0x00}));
  auto a = file_xfer::ack_rsp(bytes({0x00, 0x05, 0x00}));
  EXPECT_EQ(a.block, 5);
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(file_xfer::ack_rsp(bytes({0x00})).block, 0);

  respond_ = [](const Bytes& r) {
    EXPECT_EQ(r[21], 0xF7);
    if (r[22] == 0x02) return std::vector<Bytes>{answer(0xF7, bytes({0x03, r[23], static_cast<int>(r[24] + 1), 0x00}))};
    return std::vector<Bytes>{answer(0xF7, bytes({0x03, 0x00, 0x00, 0x00}))};
  };
  auto w = msgs_->file_transfer_write("fw.bin");
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.code(), 0);
  EXPECT_EQ(Bytes(sent_.back().begin() + 22, sent_.back().begin() + 29), *file_xfer::write_request("fw.bin"));
  EXPECT_EQ(msgs_->file_transfer_data(4, bytes({1, 2, 3})), (std::pair<int, std::uint16_t>(0, 5)));
  EXPECT_EQ(msgs_->file_transfer_ack(), 0);
  LogCapture cap("WURO");
  respond_ = [](const Bytes&) { return std::vector<Bytes>{answer(0xF7, bytes({0x02, 0, 0}))}; };
  w = msgs_->file_transfer_write("fw.bin");
  EXPECT_TRUE(w.answered());
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.code(), 1);
  EXPECT_TRUE(cap.has(Level::Error, "Unexpected File Transfer Opcode (2)"));
  const auto before = sent_.size();
  w = msgs_->file_transfer_write("fw\u20ac.bin");
  EXPECT_FALSE(w.answered());
  EXPECT_EQ(w.code(), 1);
  EXPECT_EQ(sent_.size(), before);
  clock_.set_auto_advance(true);
  respond_ = nullptr;
  w = msgs_->file_transfer_write("fw.bin");
  EXPECT_FALSE(w.answered());
  EXPECT_FALSE(w.code());
}

TEST_F(PaxuTransport, DataStreams) {
  EXPECT_TRUE(msgs_->send_data_stream("show"));
  EXPECT_EQ(Bytes(sent_.back().begin() + 21, sent_.back().end()),
            on_wire(21, bytes({0xD5, 0x5D, 0x10, 0, 0, 0, 0, 0x00, 0x04, 's', 'h', 'o', 'w', 0x00, 0x00})));
  src_->deliver(answer(0xD5, bytes({0x5D, 0x01, 0, 0, 0, 0, 0x00, 0x02, 'o', 'k'})));
  src_->deliver(answer(0xD5, bytes({0x5D, 0x10, 0, 0, 0, 0, 0x00, 0x02, 'n', 'o'})));  // towards the OLT: not output
  src_->deliver(answer(0xD5, bytes({0x5D, 0x01, 0, 0})));                              // too short
  clock_.set_auto_advance(true);
  EXPECT_EQ(msgs_->get_data_stream(), std::vector<std::string>{"ok"});
}

TEST_F(PaxuTransport, HardwareRegisterRequestsCarryNoTagAndTakeTheGate) {
  struct Case {
    PaxuKind kind;
    int req_op, rsp_op;
  };
  for (const Case c : {Case{PaxuKind::read_hw, 0xE1, 0xE2}, Case{PaxuKind::write_hw, 0xE3, 0xE4}}) {
    SCOPED_TRACE(c.req_op);
    const Bytes reg = bytes({0x00, 0x01, 0x20, 0x04, 0xDE, 0xAD, 0xBE, 0xEF});
    // A leftover frame from earlier is drained before the request goes out.
    src_->deliver(answer(c.rsp_op, bytes({0x11, 0x00, 0x00})));
    // The OLT answers untagged although tags are on; the answer is taken as it is.
    const Bytes rsp = bytes({0x00, 0x01, 0x20, 0x04, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00});
    respond_ = [&](const Bytes&) { return std::vector<Bytes>{answer(c.rsp_op, rsp)}; };
    auto got = msgs_->request(c.kind, reg, std::chrono::seconds(3), PaxuStore::ram, "reg");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got.body, rsp);
    EXPECT_EQ(Bytes(sent_.back().begin() + 14, sent_.back().end()),
              on_wire(14, cat({bytes({0x03, 0x00, 0x50, 0xFE, 0x2A, 0xEA, 0x15, c.req_op}), reg, kEnd})));
    EXPECT_EQ(msgs_->expected_cortag(), 0x100u);  // no tag taken
  }

  // A request whose answer is never read leaves the gate free all the same;
  // a silent OLT times the fetch out and frees it too.
  clock_.set_auto_advance(true);
  respond_ = nullptr;
  {
    auto ex = msgs_->open_exchange();
    ASSERT_TRUE(ex);
    ASSERT_TRUE(msgs_->send_request(*ex, PaxuKind::read_hw, bytes({0x01})));
  }
  const auto t0 = clock_.now();
  EXPECT_FALSE(msgs_->request(PaxuKind::write_hw, bytes({0x01}), std::chrono::seconds(3)));
  EXPECT_EQ(clock_.now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(gate_is_free(*msgs_, clock_));
}

TEST_F(PaxuTransport, InletActions) {
  // Source context EC, TagMatchList, TagOpPop, TagOpSetList, TagOpPushList.
  const Bytes any = bytes({0x02, 0x80, 0x80});
  const Bytes untagged = bytes({0x03, 0x80, 0x01, 0x00});
  const Bytes s_tag = bytes({0x05, 0x02, 0x88, 0xA8, 0x01, 0x64});
  const Bytes c_tag = bytes({0x05, 0x02, 0x81, 0x00, 0x01, 0x07});
  const Bytes set_tag = bytes({0x05, 0x02, 0x88, 0xA8, 0x01, 0xC8});
  const Bytes chan_entry = cat({bytes({0x08, 0x0C, 0x0E, 0xCA, 0x04, 0, 0, 0, 0x03}), bytes({0x09}), s_tag, any,
                                bytes({0x01, 0x00}), bytes({0x03}), any, bytes({0x03}), any});
  const Bytes link_entry = cat({bytes({0x08, 0x0C, 0x00, 0x11, 0x04, 0, 0, 0x01, 0x02}), bytes({0x10}), s_tag, c_tag,
                                untagged, bytes({0x01, 0x01}), bytes({0x06}), set_tag, bytes({0x03}), any});
  int rc = 0x80;
  respond_ = [&](const Bytes& r) {
    if (r[21] == 0x01) return std::vector<Bytes>{};  // details query left unanswered
    Bytes vd(r.begin() + 38, r.begin() + 41);
    return std::vector<Bytes>{
        answer(0x04, cat({tag_oc(req_tag(r)), Bytes(r.begin() + 30, r.begin() + 38), vd, bytes({rc}), kEnd}))};
  };
  auto sent_body = [&] { return Bytes(sent_.back().begin() + 30, sent_.back().end()); };
  auto l2sd_oc = [](int id) { return bytes({0x0C, 0x02, 0x5D, 0x04, 0, 0, 0, id}); };
  auto vc = [](int leaf, const Bytes& v) { return cat({bytes({0x5D, 0x70, leaf, static_cast<int>(v.size())}), v}); };

  auto r = msgs_->add_l2sd_inlet_table_entry_eth_chan(7, 3, Paxu_Messages::build_tag_list(STAG_TPID, 100));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.codes(), std::vector<int>{0x80});
  EXPECT_EQ(sent_body(), cat({l2sd_oc(7), vc(0x01, chan_entry), kEnd}));

  r = msgs_->remove_l2sd_inlet_table_entry_pon_link(9, 0x102, Paxu_Messages::build_tag_list(STAG_TPID, 100, CTAG_TPID, 7, 0, 0),
                                                    1, Paxu_Messages::build_tag_list(STAG_TPID, 200));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(sent_body(), cat({l2sd_oc(9), vc(0x02, link_entry), kEnd}));

  // A ready record goes out unchanged in form.
  r = msgs_->remove_l2sd_inlet_table_entry(
      7, json{{"source", {{"branch", 0x0C}, {"leaf", 0x0ECA}, {"value", 3}}},
              {"tag_match", {0x88A80064u}}, {"tag_op_pop", 0}, {"tag_op_set", json::array()}, {"tag_op_push", json::array()}});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(sent_body(), cat({l2sd_oc(7), vc(0x02, chan_entry), kEnd}));

  // Failures are logged with the domain and source ids.
  LogCapture cap("WURO");
  clock_.set_auto_advance(true);
  rc = 0x86;
  r = msgs_->add_l2sd_inlet_table_entry_pon_link(0x1A, 0x102);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.codes(), std::vector<int>{0x86});
  EXPECT_TRUE(cap.has(Level::Warning, "Add L2Sd Inlet Table Entry Pon Link FAILED. l2sd_id = 0x1A. pon_link_id = 0x102"));
  r = msgs_->remove_l2sd_inlet_table_entry_eth_chan(0x1A, 0x2B);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(cap.has(Level::Warning, "Remove L2Sd Inlet Table Entry Eth Chan FAILED. l2sd_id = 0x1A. channel_id = 0x2B"));
  // No answer at all: not ok, no codes.
  respond_ = nullptr;
  r = msgs_->add_l2sd_inlet_table_entry_eth_chan(7, 3);
  EXPECT_FALSE(r.answered());
  EXPECT_TRUE(r.codes().empty());
}


TEST_F(PaxuTransport, LateSegmentsOfAnEarlierAnswerAreNotJoined) {
  LogCapture cap("WURO");
  const Bytes vc7 = bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x04});
  const Bytes vc1 = bytes({0xDE, 0x00, 0x01, 0x02, 0x01, 0x01});
  const Bytes vc2 = bytes({0xDE, 0x00, 0x02, 0x02, 0x01, 0x02});
  const Bytes old1 = bytes({0xDE, 0x00, 0x01, 0x02, 0x01, 0x09});
  const Bytes old2 = bytes({0xDE, 0x00, 0x02, 0x02, 0x01, 0x09});
  struct Case {
    const char* what;
    bool old_head;  // the earlier answer's segment 0 (wrong tag) arrives too
  };
  const std::vector<PaxuGetItem> items = {
      {"Device", "Number of PON Ports", nullptr, {}}, {"Device", "Admin State", nullptr, {}}, {"Device", "PON Mode", nullptr, {}}};
  for (const Case c : {Case{"late segments 1 and 2 only", false}, Case{"whole earlier set", true}}) {
    SCOPED_TRACE(c.what);
    respond_ = [&](const Bytes& r) {
      std::vector<Bytes> out;
      if (c.old_head) out.push_back(answer(0x02, cat({tag_oc(req_tag(r) - 1), dev_oc(), vc7, seq_vc(2, 0), kEnd})));
      out.push_back(answer(0x02, cat({old1, seq_vc(2, 1), kEnd})));
      out.push_back(answer(0x02, cat({old2, seq_vc(1, 2), kEnd})));
      out.push_back(answer(0x02, cat({tag_oc(req_tag(r)), dev_oc(), vc7, seq_vc(2, 0), kEnd})));
      out.push_back(answer(0x02, cat({vc1, seq_vc(2, 1), kEnd})));
      out.push_back(answer(0x02, cat({vc2, seq_vc(1, 2), kEnd})));
      return out;
    };
    auto r = msgs_->get_attributes(items, "Device");
    ASSERT_EQ(r.size(), 3u);
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(r[k].value.has_value()) << k;
      EXPECT_EQ(r[k].value.value(), (json::array({4, 1, 2})[k])) << k;
    }
  }
}

TEST_F(PaxuTransport, AMultiPartFetchEndsWithItsLastSegment) {
  LogCapture cap("WURO");
  clock_.set_auto_advance(true);
  respond_ = [&](const Bytes& r) {
    return std::vector<Bytes>{answer(0x02, cat({tag_oc(req_tag(r)), dev_oc(), bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x04}), seq_vc(2, 0), kEnd})),
                              answer(0x02, cat({bytes({0xDE, 0x00, 0x02, 0x02, 0x01, 0x02}), seq_vc(1, 2), kEnd}))};
  };
  const auto t0 = clock_.now();
  auto r = msgs_->get_attributes({{"Device", "Number of PON Ports", nullptr, {}}}, "Device");
  EXPECT_TRUE(r[0].value.is_no_answer());
  EXPECT_TRUE(cap.has(Level::Warning, "Dropping multi-part PAXU response with missing segment 1."));
  EXPECT_EQ(clock_.now(), t0) << "the fetch waited for the deadline after the last segment";
}

TEST_F(PaxuTransport, DetailsQueryTakesItsTagOnlyOnceItHoldsTheGate) {
  std::vector<std::uint32_t> tags;
  std::thread other;
  respond_ = [&](const Bytes& r) -> std::vector<Bytes> {
    tags.push_back(req_tag(r));
    if (tags.size() == 1) {
      // Another thread asks for the details while this Get is in flight.
      other = std::thread([&] { msgs_->get_paxu_details(); });
      EXPECT_TRUE(clock_.await_waiters(1));
      return get_answer(r, bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x04}));
    }
    return get_answer(r, details_vc(req_tag(r), "n"));
  };
  std::atomic<bool> done{false};
  DeviceReply got = DeviceReply::no_answer();
  std::thread first([&] {
    got = msgs_->get_attribute("Device", "Number of PON Ports", "Device");
    done = true;
  });
  // A wrongly dropped answer leaves the Get waiting: let it time out.
  if (!common::eventually([&] { return done.load(); }, std::chrono::seconds(2))) clock_.advance(std::chrono::seconds(10));
  first.join();
  other.join();
  ASSERT_TRUE(got.value().has_value());
  EXPECT_EQ(got.value().value(), 4);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[1], tags[0]);
}

TEST_F(PaxuTransport, ASetAnswerWithoutCodesIsSuccess) {
  respond_ = [](const Bytes& r) { return std::vector<Bytes>{answer(0x04, cat({tag_oc(req_tag(r)), dev_oc(), kEnd}))}; };
  auto one = msgs_->set_attribute("Device", "Number of PON Ports", 2, "Device");
  EXPECT_TRUE(one.ok());
  EXPECT_TRUE(one.codes().empty());
  auto many = msgs_->set_attributes(json::array({json{{"branch", "Device"}, {"leaf", "Number of PON Ports"}, {"value", 2}}}), "Device");
  EXPECT_TRUE(many.ok());
}

TEST(PaxuCodes, ListedCodeOnAnObjectContextIsACode) {
  LogCapture cap("WURO");
  auto r = paxu_response_codes(cat({tag_oc(5), bytes({0x0C, 0x00, 0x11, 0xA5}), kEnd}));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.codes(), std::vector<int>{0xA5});
  EXPECT_EQ(r.failed(), (std::vector<AttrCode>{{0x0C, 0x0011, 0xA5}}));
  EXPECT_FALSE(cap.has(Level::Error, "Unrecognized Code"));
  auto u = paxu_response_codes(cat({tag_oc(5), bytes({0x0C, 0x00, 0x11, 0x99}), kEnd}));
  EXPECT_TRUE(cap.has(Level::Error, "Unrecognized Code 0x99 for Branch 0x0C Leaf 0x0011"));
}

}  // namespace
}  // namespace wuro::paxu
