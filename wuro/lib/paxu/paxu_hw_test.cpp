/*
 * Checks hardware requests and answers byte by byte, with no network. The fixture's transmit
 * callback stores each frame in sent_ and queues whatever respond_ returns in src_, the source
 * that the message object listens to. A test sets respond_, calls a read or write, and then
 * compares the result and the recorded frames with bytes written out by hand. The tests without
 * the fixture cover the answer decoder and the tables that map DPRAM block and select names to
 * registers, widths and fields.
 */
#include "wuro/lib/paxu/paxu_hw.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/support/common/logging_testing.h"
#include "wuro/lib/paxu/paxu_messages.h"
#include "testing/support/wuro/lib/paxu/paxu_testing.h"

namespace wuro::paxu {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using Words = std::vector<std::uint32_t>;

// An OLT answer laid out by hand: addresses, EtherType, subtype, flags, OAM
// code, OUI, opcode, the body, the end marker.
Bytes hw_answer(std::uint8_t op, const Bytes& body) {
  // These 21 fixed bytes put op at offset 21 and the body at offset 22, the same places as in a
  // request, so responders can copy fields from one to the other.
  Bytes f = bytes({0x02, 0x00, 0x00, 0x00, 0x00, 0x99, 0x02, 0x00, 0x00, 0x00, 0x01, 0x01, 0xA8, 0xC8, 0x03, 0x00, 0x50,
                   0xFE, 0x2A, 0xEA, 0x15, op});
  f.insert(f.end(), body.begin(), body.end());
  f.push_back(0);
  f.push_back(0);
  return f;
}

class PaxuHw : public ::testing::Test {
 protected:
  void SetUp() override {
    // msgs_ and src_ both work on this clock, so the tries that get no answer are timed by it and
    // not by the system clock.
    clock_.set_auto_advance(true);
    PaxuMessagesOptions o;
    o.interface = "lo";
    o.olt_mac = "02:00:00:00:01:01";
    o.cortagEn = true;
    o.global_sniffer = src_;
    o.clock = &clock_;
    // Runs once for each frame handed out. The frame is stored first because respond_ builds its
    // answer from sent_.back(), and the answers are queued before the call returns. With respond_
    // empty the frame is recorded and nothing answers.
    o.transmit = [this](ByteView f) {
      sent_.emplace_back(f.begin(), f.end());
      if (respond_)
        for (auto& a : respond_(sent_.back())) src_->push(std::move(a));
      return true;
    };
    msgs_ = std::make_unique<Paxu_Messages>(std::move(o));
  }
  // Opcode and body of a request as sent (from offset 21, end marker included).
  Bytes from_opcode(std::size_t i) const { return Bytes(sent_.at(i).begin() + 21, sent_.at(i).end()); }
  // What from_opcode gives for a request of these bytes: zero bytes pad the
  // frame to the Ethernet minimum of 60.
  static Bytes on_wire(Bytes from_opcode) {
    // 60 - 21 = 39 bytes remain after the part before the opcode, so a 15-byte register read grows
    // to 39. The max keeps resize from cutting a longer request.
    from_opcode.resize(std::max<std::size_t>(from_opcode.size(), 60 - 21), 0);
    return from_opcode;
  }

  // Must stay above src_, which takes the clock in its initialiser: members are initialised in the
  // order of declaration.
  common::ManualClock clock_;
  std::shared_ptr<QueueSource> src_ = std::make_shared<QueueSource>(clock_);
  std::vector<Bytes> sent_;
  std::function<std::vector<Bytes>(const Bytes&)> respond_;
  // Declared last and so destroyed first, while the clock and the members that its transmit
  // callback uses still exist.
  std::unique_ptr<Paxu_Messages> msgs_;
};

TEST(PaxuHwDecode, AnswerBodies) {
  struct Case {
    const char* what;
    Bytes body;
    HwDecodeError error;
    // The fourth body byte as decoded: a length such as 0x0C, or a response code such as 0xA1,
    // which comes without values. It is 0 when the header ends before that byte.
    int length_or_code;
    Words values;
  };
  // The length byte decides how much is data, so the two zero bytes after the first case's value
  // are ignored. Data cut short gives no values at all: with length 8 and five bytes present, even
  // the complete first word is dropped. Length 6 is different, as all its bytes are there: the
  // word 7 is kept and the last two bytes are left over.
  const Case cases[] = {
      {"one register, length 4", bytes({0xDE, 0xF0, 0x01, 0x04, 0x12, 0x34, 0x56, 0x78, 0, 0}), HwDecodeError::None, 4,
       {0x12345678}},
      {"three registers, length 12",
       bytes({0xDE, 0xF0, 0x01, 0x0C, 0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF}), HwDecodeError::None, 12,
       {1, 2, 0xFFFFFFFF}},
      {"one byte", bytes({0xDE, 0xF0, 0x01, 0x01, 0xAB}), HwDecodeError::None, 1, {0xAB}},
      {"two bytes", bytes({0xDE, 0xF0, 0x01, 0x02, 0xAB, 0xCD}), HwDecodeError::None, 2, {0xABCD}},
      {"six bytes: one whole word", bytes({0xDE, 0xF0, 0x01, 0x06, 0, 0, 0, 7, 0, 9}), HwDecodeError::None, 6, {7}},
      {"response code", bytes({0xDE, 0xF0, 0x01, 0xA1}), HwDecodeError::None, 0xA1, {}},
      {"no error code", bytes({0xDE, 0xF0, 0x01, 0x80}), HwDecodeError::None, 0x80, {}},
      {"header cut short", bytes({0xDE, 0xF0, 0x01}), HwDecodeError::Truncated, 0, {}},
      {"data shorter than its length", bytes({0xDE, 0xF0, 0x01, 0x08, 0, 0, 0, 1, 0}), HwDecodeError::Truncated, 8, {}},
      {"value shorter than its width", bytes({0xDE, 0xF0, 0x01, 0x04, 0, 1}), HwDecodeError::Truncated, 4, {}},
      {"another leaf", bytes({0xDE, 0xF0, 0x03, 0x04, 0, 0, 0, 1}), HwDecodeError::OtherLeaf, 0, {}},
      {"another branch", bytes({0xDD, 0xF0, 0x01, 0x04, 0, 0, 0, 1}), HwDecodeError::OtherLeaf, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HwResponse r = decode_hw_response(c.body, hw_leaf::BRIDGE);
    EXPECT_EQ(r.error, c.error);
    // For another leaf only the error is checked; what the other members hold then is left open.
    if (c.error == HwDecodeError::OtherLeaf) continue;
    EXPECT_EQ(r.length_or_code, c.length_or_code);
    EXPECT_EQ(r.values, c.values);
  }
  // Length 0 means 128 bytes: 32 words.
  Bytes full = bytes({0xDE, 0xF0, 0x02, 0x00});
  // i / 4 fills all four bytes of a word with its index: bytes 124 to 127 are 31, which makes word
  // 31 equal 0x1F1F1F1F.
  for (int i = 0; i < 128; ++i) full.push_back(static_cast<std::uint8_t>(i / 4));
  HwResponse r = decode_hw_response(full, hw_leaf::DPRAM);
  ASSERT_TRUE(r);
  ASSERT_EQ(r.values.size(), 32u);
  EXPECT_EQ(r.values[31], 0x1F1F1F1Fu);
}

TEST_F(PaxuHw, RegisterReadsSendTheLayoutAndReturnTheValues) {
  respond_ = [](const Bytes& req) -> std::vector<Bytes> {
    // Counting from the opcode at 21, the branch is at 22, the leaf at 23 and 24, the length at
    // 25, the address at 26 to 29 and the count at 30 to 33. This is the count's low byte.
    const std::uint8_t count = req.at(33);
    // Echoing the leaf lets one responder serve both register spaces. A count of 3 gives length 12
    // and the values 0x1000, 0x1001 and 0x1002.
    Bytes body{0xDE, req.at(23), req.at(24), static_cast<std::uint8_t>(count * 4)};
    for (std::uint8_t i = 0; i < count; ++i) body.insert(body.end(), {0, 0, 0x10, static_cast<std::uint8_t>(i)});
    return {hw_answer(0xE2, body)};
  };
  EXPECT_EQ(send_reg_read_req(*msgs_, 0x00012004), (Words{0x1000}));
  // Length 8 covers the address and the count, four bytes each with the high byte first. The two
  // zeros after them are the end marker.
  EXPECT_EQ(from_opcode(0), on_wire(bytes({0xE1, 0xDE, 0xF0, 0x01, 0x08, 0x00, 0x01, 0x20, 0x04, 0, 0, 0, 1, 0, 0})));
  EXPECT_EQ(send_serdes_read_req(*msgs_, 0x40, 3), (Words{0x1000, 0x1001, 0x1002}));
  EXPECT_EQ(from_opcode(1), on_wire(bytes({0xE1, 0xDE, 0xF0, 0x03, 0x08, 0, 0, 0, 0x40, 0, 0, 0, 3, 0, 0})));
  EXPECT_EQ(sent_.size(), 2u);
  // cortagEn is set in SetUp, so an unchanged tag comes from the kind of request and not from a
  // switched-off option.
  const auto tag = msgs_->expected_cortag();
  send_reg_read_req(*msgs_, 1);
  EXPECT_EQ(msgs_->expected_cortag(), tag) << "hardware requests take no correlation tag";
}

TEST_F(PaxuHw, ReadsRetryOnlyWhileNoAnswerCounts) {
  struct Case {
    const char* what;
    std::function<std::vector<std::vector<std::uint32_t>>()> read;
    std::function<std::vector<Bytes>(const Bytes&)> respond;
    // Frames expected on the wire, the first try included; entries is the number of results the
    // read returns.
    std::size_t sends;
    std::size_t entries;
  };
  auto bridge = [&] {
    auto v = send_reg_read_req(*msgs_, 0x10);
    // Turns the flat register list into zero or one entry, so that both kinds of read fit the
    // signature in Case.
    return std::vector<Words>(v.empty() ? 0 : 1, v);
  };
  auto dpram = [&] { return send_dpram_read_req(*msgs_, 0x4A0, 0, 0, 6); };
  auto silent = [](const Bytes&) { return std::vector<Bytes>{}; };
  auto coded = [](const Bytes& req) { return std::vector<Bytes>{hw_answer(0xE2, {0xDE, req[23], req[24], 0xA3})}; };
  int n = 0;
  // Answers for another leaf do not count; the third try gets the right one.
  auto late = [&n](const Bytes& req) {
    // The bridge read asks for leaf 0xF001 and gets 0xF004 here. Calls 1 and 2 must be passed
    // over, and call 3 brings the value 5.
    if (++n < 3) return std::vector<Bytes>{hw_answer(0xE2, {0xDE, 0xF0, 0x04, 0x04, 0, 0, 0, 1})};
    return std::vector<Bytes>{hw_answer(0xE2, {0xDE, req[23], req[24], 0x04, 0, 0, 0, 5})};
  };
  // Without an answer a bridge read is sent 3 times and a DPRAM read 10 times. A response code is
  // an answer, if an empty one, and ends the read after a single frame.
  const Case cases[] = {
      {"silent bridge read", bridge, silent, 3, 0},
      {"silent DPRAM read", dpram, silent, 10, 0},
      {"response code", bridge, coded, 1, 0},
      {"response code, DPRAM", dpram, coded, 1, 0},
      {"wrong leaf twice", bridge, late, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sent_.clear();
    // late holds n by reference and gives the right leaf on the call that makes it 3, so the count
    // has to start at 0.
    n = 0;
    respond_ = c.respond;
    EXPECT_EQ(c.read().size(), c.entries);
    EXPECT_EQ(sent_.size(), c.sends);
  }
  // Each try released the gate: a request right after is sent.
  respond_ = nullptr;
  EXPECT_TRUE(gate_is_free(*msgs_, clock_));
}

TEST_F(PaxuHw, DpramReadsGroupWordsIntoEntries) {
  respond_ = [](const Bytes&) {
    // Seven words are sent although the reads below want six (3 x 2, then 6 x 1). The seventh must
    // be dropped and not start another entry.
    Bytes body{0xDE, 0xF0, 0x02, 7 * 4};
    for (int i = 1; i <= 7; ++i) body.insert(body.end(), {0, 0, 0, static_cast<std::uint8_t>(i)});
    return std::vector<Bytes>{hw_answer(0xE2, body)};
  };
  EXPECT_EQ(send_dpram_read_req(*msgs_, 0x770, 6, 9, 3, 2), (std::vector<Words>{{1, 2, 3}, {4, 5, 6}}));
  // Length 0x14 is 20: register, select, entry, width and count, at four bytes each.
  EXPECT_EQ(from_opcode(0), on_wire(bytes({0xE1, 0xDE, 0xF0, 0x02, 0x14, 0, 0, 0x07, 0x70, 0, 0, 0, 6, 0, 0, 0, 9,
                                           0, 0, 0, 3, 0, 0, 0, 2, 0, 0})));

  // By name: dba/report is register 0x4A0, select 0, six words wide.
  sent_.clear();
  auto entries = dpram_read_req(*msgs_, "dba", "report", 5);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(from_opcode(0), on_wire(bytes({0xE1, 0xDE, 0xF0, 0x02, 0x14, 0, 0, 0x04, 0xA0, 0, 0, 0, 0, 0, 0, 0, 5,
                                           0, 0, 0, 6, 0, 0, 0, 1, 0, 0})));
  EXPECT_EQ(entries, (std::vector<Words>{{1, 2, 3, 4, 5, 6}}));

  LogCapture cap("WURO");
  sent_.clear();
  EXPECT_TRUE(dpram_read_req(*msgs_, "dba", "nosuch", 0).empty());
  EXPECT_TRUE(cap.has(Level::Error, "Unknown DPRAM: dba or Select: nosuch"));
  EXPECT_TRUE(dpram_read_req(*msgs_, "Unknown", "report", 0).empty());
  EXPECT_TRUE(cap.has(Level::Error, "Unknown DPRAM: Unknown or Select: report"));
  // A width of 0 is refused like an unknown name, before anything is sent; the empty sent_ covers
  // all three calls.
  EXPECT_TRUE(send_dpram_read_req(*msgs_, 0x4A0, 0, 0, 0).empty());
  EXPECT_TRUE(sent_.empty());
}

TEST_F(PaxuHw, WritesSucceedOnlyOnNoError) {
  // Captured by reference, so the test can change the answer from 0x80, no error, to 0x86 without
  // a new responder.
  std::uint8_t code = 0x80;
  respond_ = [&code](const Bytes& req) { return std::vector<Bytes>{hw_answer(0xE4, {0xDE, req[23], req[24], code})}; };
  EXPECT_TRUE(send_reg_write_req(*msgs_, 0x12004, 0xDEADBEEF));
  EXPECT_EQ(from_opcode(0), on_wire(bytes({0xE3, 0xDE, 0xF0, 0x01, 0x08, 0, 1, 0x20, 0x04, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0})));
  EXPECT_TRUE(send_serdes_write_req(*msgs_, 0x40, 7));
  // Index 3 is the low byte of the leaf: a SERDES write differs from a bridge write by 0xF003 in
  // place of 0xF001.
  EXPECT_EQ(from_opcode(1)[3], 0x03);
  code = 0x86;
  EXPECT_FALSE(send_reg_write_req(*msgs_, 0x12004, 1));
  EXPECT_FALSE(send_dpram_write_req(*msgs_, 0x4A0, 1, 2, {3}));
  respond_ = nullptr;
  sent_.clear();
  EXPECT_FALSE(send_serdes_write_req(*msgs_, 0x40, 7));
  EXPECT_EQ(sent_.size(), 1u) << "writes are not retried";
}

TEST_F(PaxuHw, DpramWriteLengthByteAndItsBound) {
  respond_ = [](const Bytes&) { return std::vector<Bytes>{hw_answer(0xE4, {0xDE, 0xF0, 0x02, 0x80})}; };
  EXPECT_TRUE(send_dpram_write_req(*msgs_, 0x4A0, 1, 2, {0xAABBCCDD, 0x11223344}));
  // Length 20 is 12 bytes for register, select and entry plus 8 for the two data words. A write
  // carries no width or count.
  EXPECT_EQ(from_opcode(0), on_wire(bytes({0xE3, 0xDE, 0xF0, 0x02, 20, 0, 0, 0x04, 0xA0, 0, 0, 0, 1, 0, 0, 0, 2,
                                           0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x22, 0x33, 0x44, 0, 0})));
  // 28 words fill the length byte to 124; one more would need 128.
  EXPECT_TRUE(send_dpram_write_req(*msgs_, 0x4A0, 1, 2, Words(kMaxDpramWriteWords, 1)));
  EXPECT_EQ(from_opcode(1)[4], 124);

  LogCapture cap("WURO");
  sent_.clear();
  EXPECT_FALSE(send_dpram_write_req(*msgs_, 0x4A0, 1, 2, Words(kMaxDpramWriteWords + 1, 1)));
  // An empty write is refused too, and like the oversized one it leaves sent_ empty.
  EXPECT_FALSE(send_dpram_write_req(*msgs_, 0x4A0, 1, 2, {}));
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(cap.has(Level::Error, "DPRAM Write: 29 words do not fit one request (at most 28)"));
  EXPECT_TRUE(gate_is_free(*msgs_, clock_)) << "a refused write leaves the gate free";
}

TEST(PaxuDpramMap, LookUps) {
  EXPECT_EQ(get_dpram_ctlAddr("dba"), 0x4A0u);
  EXPECT_EQ(get_dpram_ctlAddr("sec"), 0xDF0u);
  // Several blocks share one control register, so an address alone does not tell which block is
  // meant.
  for (const char* shared : {"que", "sar", "swi"}) EXPECT_EQ(get_dpram_ctlAddr(shared), 0x4A0u) << shared;
  EXPECT_EQ(get_dpram_ctlAddr("Unknown"), std::nullopt);
  // The enum table does hold "Unknown", with value 0, yet the lookup above must answer nullopt and
  // not pass 0 on as an address.
  EXPECT_EQ(DpramCtrlRegEnum.find("Unknown"), 0u);
  EXPECT_EQ(get_dpram_ctlAddr("xyz"), std::nullopt);
  EXPECT_EQ(get_dpram_selIdx("efp", "pol_time"), 6u);
  EXPECT_EQ(get_dpram_selIdx("fpr", "detect"), 1u);
  EXPECT_EQ(get_dpram_selIdx("efp", "detect"), std::nullopt);
  // The explicit type picks the lookup by select index; the calls with a string search by name.
  const DpramSelect* s = get_dpram_slct_entry_by_dpram("fpr", std::uint32_t{12});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->name, "mstat");
  EXPECT_EQ(s->depth, 16384u);
  // Select names repeat between blocks with other layouts: mstat has 16384 entries in fpr and 256
  // here.
  EXPECT_EQ(get_dpram_slct_entry_by_dpram("efp", "mstat")->depth, 256u);
  EXPECT_EQ(get_dpram_slct_entry_by_dpram("sar", std::uint32_t{9}), nullptr);
  const DpramSelect* report = get_dpram_slct_entry_by_dpram("dba", "report");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->width, 6u);
  ASSERT_EQ(report->fields.size(), 12u);
  EXPECT_EQ(report->fields[0].name, "max_ext_sign");
  // Bit positions run through the whole entry, so 169 is valid in one of 6 x 32 = 192 bits.
  EXPECT_EQ(report->fields[0].low_bit, 169u);
  EXPECT_EQ(get_dpram_slct_entry_by_dpram("efg", "mstat")->counters[3], "tx_64_pkts");
}

TEST(PaxuDpramMap, LayoutsFitTheirEntries) {
  struct Count {
    const char* block;
    const char* select;
    std::size_t counters;
  };
  for (const Count c : {Count{"efg", "mstat", 13}, {"efg", "mwide", 7}, {"efp", "mstat", 20}, {"efp", "mwide", 8},
                        {"esc", "stat", 8}, {"esc", "wide", 7}, {"fgn", "mstat", 14}, {"fgn", "mwide", 4},
                        {"fpr", "mstat", 15}, {"fpr", "mwide", 4}, {"mpi", "mstat", 8}, {"mpi", "mwide", 2},
                        {"sec", "stat", 8}, {"sec", "wide", 8}})
    EXPECT_EQ(get_dpram_slct_entry_by_dpram(c.block, c.select)->counters.size(), c.counters)
        << c.block << "/" << c.select;
  for (const auto& b : dpram_lookup()) {
    EXPECT_EQ(DpramCtrlRegEnum.find(b.name), b.ctrl_reg) << b.name;
    for (const auto& s : b.selects) {
      SCOPED_TRACE(std::string(b.name) + "/" + std::string(s.name));
      EXPECT_GE(s.width, 1u);
      // Comparing addresses shows a repeated index: the lookup can return only one of the two
      // records, and the other one fails.
      EXPECT_EQ(get_dpram_slct_entry_by_dpram(b.name, s.index), &s) << "select indexes are unique";
      EXPECT_LE(s.counters.size(), s.depth);
      // One flag for each bit of an entry, set by the field that claims it, so a second claim
      // shows up as an overlap.
      std::vector<bool> used(s.width * 32);
      for (const auto& f : s.fields) {
        // Has to be an ASSERT: a field reaching past the entry would make the loop below index
        // used out of range.
        ASSERT_LE(f.low_bit + f.bits, s.width * 32) << f.name;
        for (std::uint32_t i = f.low_bit; i < f.low_bit + f.bits; ++i) {
          EXPECT_FALSE(used[i]) << f.name << " overlaps at bit " << i;
          used[i] = true;
        }
      }
    }
  }
}

}  // namespace
}  // namespace wuro::paxu
