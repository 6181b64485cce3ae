// Ethernet channels against an emulated OLT in the test's thread: security
// modes, secure channel ids, key records (and that no key reaches a log, a
// trace or a dump), MKA, the channel's initialisation and counters.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/emulator/olt_eth_port_model.h"
#include "testing/support/wuro/wuro3/olt_test_fixture.h"
#include "wuro/lib/tracecall.h"
#include "wuro/wuro3/eth_chan.h"
#include "wuro/wuro3/nni_port.h"
#include "wuro/wuro3/wuro_olt_parts.h"

namespace wuro::olt_testing {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
namespace el = emu::eth_leaf;

// The same number shows up as "ETH Channel 7" in the expected log lines and as "0x7" in the
// expected dump.
constexpr uint32_t kChanUnderTest = 7;
// 32 lower-case hex digits, so 16 bytes. Lower case is the form EthChanKey holds, which lets the
// tests compare it directly and search log lines and dumps for it.
const std::string kChanKeyHex = "00112233445566778899aabbccddeeff";

// Holds the Ethernet port model beside the OLT fixture. A test first changes chan_opts_ if it
// needs to, then calls adopt(), then counts requests or writes.
class EthChanTest : public OltFixture {
 protected:
  // Adopts the OLT on the production parts and hands out the channel the
  // NNI port built for kChanUnderTest.
  std::shared_ptr<EthChan> adopt(const std::string& release = "R4.1.0") {
    preload_pon_port(*olt_emu_, true);
    olt_emu_->set_firmware_release(release, "a1b2c3d");
    eth_ = std::make_unique<emu::OltEthPortModel>(*olt_emu_);
    // The options are handed over here, before refresh(), so a test that wants other channel
    // values must change chan_opts_ before it calls adopt().
    eth_->add_channel(kChanUnderTest, chan_opts_);
    services_.parts = std::make_shared<WuroOltParts>();
    Olt& olt = make({{1, 1, 0}}, true);
    EXPECT_TRUE(olt.refresh());
    // Drops the requests made by adoption itself, so frames() starts at 0 and counts only what the
    // test causes.
    olt_emu_->clear_requests();
    auto chans = olt.nniPort()->getEthChans();
    // An empty list gives nullptr instead of calling front() on nothing; tests can then stop with
    // ASSERT_NE.
    return chans.empty() ? nullptr : chans.front();
  }
  std::size_t frames() const { return olt_emu_->requests().size(); }
  // The values written to one attribute of the channel under test, oldest first. Only writes since
  // the last clear_requests() are expected here, so a test can tell a skipped set (nothing added)
  // from a repeated one.
  std::vector<emu::Bytes> sets_of(uint8_t branch, uint16_t leaf) const {
    std::vector<emu::Bytes> out;
    for (const auto& w : eth_->writes())
      if (w.object_type == emu::paxu::obj::kEthChannel && w.instance == kChanUnderTest && w.branch == branch &&
          w.leaf == leaf)
        out.push_back(w.value);
    return out;
  }

  emu::EthChanOptions chan_opts_;
  std::unique_ptr<emu::OltEthPortModel> eth_;
};

// Checks both halves of initialisation: first that adoption left the caches filled, then that a
// new channel list reads the attributes in the fixed order.
TEST_F(EthChanTest, InitialisationReadsEveryAttributeInOrder) {
  auto chan = adopt();
  ASSERT_NE(chan, nullptr);
  EXPECT_EQ(chan->getSecurityMode(), "Disabled");
  EXPECT_EQ(chan->getTxSci(), "02:00:00:00:00:00:00:01");
  EXPECT_EQ(chan->getRxSci(), "02:00:00:00:00:00:00:02");
  EXPECT_EQ(chan->getMkaAdminState(), false);
  EXPECT_EQ(frames(), 0u) << "initAttributes cached them";

  // The reads went out in the order the channel needs them.
  olt_->nniPort()->updateEthChanList();
  // Branch and leaf are packed into one 16-bit number, the branch in the high byte, so a single
  // vector comparison checks both. Object context items are skipped because only the attributes
  // read matter here.
  std::vector<uint16_t> leaves;
  for (const auto& r : olt_emu_->requests())
    if (r.kind == emu::PaxuRequestKind::Get && r.object_type == emu::paxu::obj::kEthChannel)
      for (const auto& it : r.items)
        if (it.branch != emu::paxu::kBranchObjectContext) leaves.push_back(static_cast<uint16_t>(it.branch << 8 | it.leaf));
  const auto sec = [](uint16_t l) { return static_cast<uint16_t>(el::kBranchSecurity << 8 | l); };
  // Comparing whole vectors makes a missing, extra or swapped read fail. The MKA state comes last,
  // after the six security attributes.
  EXPECT_EQ(leaves, (std::vector<uint16_t>{sec(el::kEncryptionMode), sec(el::kTxSci), sec(el::kTransmitKey),
                                            sec(el::kRxSci), sec(el::kReceiveKeyA), sec(el::kReceiveKeyB),
                                            static_cast<uint16_t>(el::kBranchMka << 8 | el::kMkaAdminState)}));
}

TEST_F(EthChanTest, AnUnansweredRxSciFailsInitialisation) {
  auto chan = adopt();
  ASSERT_NE(chan, nullptr);
  // Set only after adopt(), whose own initialisation needs the answer. A second channel object
  // with empty caches then meets the silent attribute as its fourth read.
  eth_->leave_unanswered(kChanUnderTest, el::kBranchSecurity, el::kRxSci);
  EthChan fresh(*olt_, kChanUnderTest);
  LogCapture cap("WURO");
  EXPECT_FALSE(fresh.initAttributes());
  EXPECT_TRUE(cap.has(Level::Error, "ETH Channel 7  No RX SCI retrieved"));
}

// The wire codes are not the numbers of SecurityModeEnum: "Integrity" is 1 for callers but 4 on
// the wire, and "Encrypted" is 2 for callers but 1 on the wire.
TEST_F(EthChanTest, SecurityModesMapToTheOltsEncryptionModes) {
  auto chan = adopt();
  struct Case {
    const char* mode;
    uint64_t wire;
  };
  // "Disabled" comes last because the channel starts in that mode, so each case is a real change.
  // It also leaves "Disabled" cached for the no-change check at the end.
  for (const Case c : {Case{"Encrypted", 1}, Case{"Integrity", 4}, Case{"Disabled", 0}}) {
    SCOPED_TRACE(c.mode);
    EXPECT_TRUE(chan->setSecurityMode(c.mode));
    EXPECT_EQ(eth_->channel_uint(kChanUnderTest, el::kBranchSecurity, el::kEncryptionMode), c.wire);
    // The forced read goes past the cache and so tests the mapping back from the wire code.
    EXPECT_EQ(chan->getSecurityMode(true), c.mode);
  }
  olt_emu_->clear_requests();
  LogCapture cap("WURO");
  EXPECT_FALSE(chan->setSecurityMode("Bidirectional"));
  EXPECT_TRUE(cap.has(Level::Error,
                      "Invalid Security Mode 'Bidirectional'.  Must be one of 'Disabled', 'Integrity', 'Encrypted'"));
  EXPECT_EQ(frames(), 0u);
  EXPECT_TRUE(chan->setSecurityMode("Disabled"));
  EXPECT_EQ(frames(), 0u) << "the same mode";
}

TEST_F(EthChanTest, BroadcastAndDownstreamReadAsNoMode) {
  auto chan = adopt();
  for (uint64_t v : {2u, 3u}) {
    eth_->set_channel_uint(kChanUnderTest, el::kBranchSecurity, el::kEncryptionMode, v);
    EXPECT_EQ(chan->getSecurityMode(true), std::nullopt) << v;
  }
  // Outside the enumeration: no mode, and the cache keeps what it had.
  eth_->set_channel_uint(kChanUnderTest, el::kBranchSecurity, el::kEncryptionMode, 4);
  EXPECT_EQ(chan->getSecurityMode(true), "Integrity");
  eth_->set_channel_uint(kChanUnderTest, el::kBranchSecurity, el::kEncryptionMode, 9);
  EXPECT_EQ(chan->getSecurityMode(true), std::nullopt);
  EXPECT_EQ(chan->getSecurityMode(), "Integrity");
}

TEST_F(EthChanTest, SciWithOrWithoutColonsWritesTheSameNumber) {
  auto chan = adopt();
  EXPECT_TRUE(chan->setTxSci("00:11:22:33:44:55:66:77"));
  // The first pair of the text is the most significant byte of the 64-bit number.
  EXPECT_EQ(eth_->channel_uint(kChanUnderTest, el::kBranchSecurity, el::kTxSci), 0x0011223344556677u);
  EXPECT_TRUE(chan->setRxSci("8899AABBCCDDEEFF"));
  EXPECT_EQ(eth_->channel_uint(kChanUnderTest, el::kBranchSecurity, el::kRxSci), 0x8899AABBCCDDEEFFu);
  EXPECT_TRUE(chan->setTxSci("0011223344556677")) << "another text of the same number is written again";
  EXPECT_EQ(sets_of(el::kBranchSecurity, el::kTxSci).size(), 2u);
  // Written in upper case without colons, the id comes back from the OLT in lower-case pairs with
  // colons, whatever form the caller used.
  EXPECT_EQ(chan->getRxSci(true), "88:99:aa:bb:cc:dd:ee:ff");
  olt_emu_->clear_requests();
  LogCapture cap("WURO");
  // The first text has 15 digits; the second has the right length but ends in two characters that
  // are not hex.
  EXPECT_FALSE(chan->setTxSci("001122334455667"));
  EXPECT_FALSE(chan->setRxSci("00112233445566zz"));
  EXPECT_TRUE(cap.has(Level::Error, "Invalid format 001122334455667 for TX SCI parameter"));
  EXPECT_TRUE(cap.has(Level::Error, "Invalid format 00112233445566zz for RX SCI parameter"));
  EXPECT_EQ(frames(), 0u);
}

TEST_F(EthChanTest, KeysAreStoredAndOnlyExactSixteenByteKeysAccepted) {
  auto chan = adopt();
  EXPECT_TRUE(chan->setTxKey(1, kChanKeyHex, 5));
  EXPECT_EQ(eth_->key(kChanUnderTest, el::kTransmitKey), (emu::EthKeyRecord{1, emu::from_hex(kChanKeyHex), 5}));
  // The last argument is the key id: 1 selects key B, where 0 would write key A.
  EXPECT_TRUE(chan->setRxKey(2, kChanKeyHex, 9, 1));
  EXPECT_EQ(eth_->key(kChanUnderTest, el::kReceiveKeyB), (emu::EthKeyRecord{2, emu::from_hex(kChanKeyHex), 9}));
  EXPECT_EQ(chan->getTxKey(true), (EthChanKey{1, kChanKeyHex, 5}));

  olt_emu_->clear_requests();
  struct Case {
    int select;
    std::string key;
    std::uint64_t fpn;
  };
  LogCapture cap("WURO");
  // In order: a key too short, one of 34 digits, one of 32 characters ending in a non-hex "g",
  // selects just outside 0..3 on both sides, and a packet number one above the limit of
  // 0xFFFFFFFF.
  for (const Case& c : {Case{1, "ab", 0}, Case{1, kChanKeyHex + "00", 0}, Case{1, kChanKeyHex.substr(0, 31) + "g", 0},
                        Case{4, kChanKeyHex, 0}, Case{-1, kChanKeyHex, 0}, Case{0, kChanKeyHex, 0x100000000ull}}) {
    SCOPED_TRACE(c.key + " / " + std::to_string(c.select));
    EXPECT_FALSE(chan->setTxKey(c.select, c.key, c.fpn));
    EXPECT_FALSE(chan->setRxKey(c.select, c.key, c.fpn, 0));
  }
  EXPECT_EQ(frames(), 0u) << "refused before any traffic";
  EXPECT_TRUE(cap.has(Level::Error, "Invalid TX Key information - Key Select: 4, First Packet Num: 0"));
  // The second case contains the whole key, so a refusal message that quoted its argument would be
  // caught here.
  for (const auto& l : cap.lines()) EXPECT_EQ(l.message.find(kChanKeyHex), std::string::npos) << l.message;
  LogCapture ids("WURO");
  EXPECT_FALSE(chan->setRxKey(0, kChanKeyHex, 0, 2));
  EXPECT_EQ(chan->getRxKey(false, 2), std::nullopt);
  // Two lines, one from the setter and one from the getter: both refuse key id 2 with the same
  // text.
  EXPECT_EQ(ids.count(Level::Error, "Invalid RX Key Id parameter 2.  Must be 0 or 1"), 2u);
}

TEST_F(EthChanTest, TheCachedKeyInAnotherCaseIsNoChange) {
  auto chan = adopt();
  ASSERT_TRUE(chan->setTxKey(3, kChanKeyHex, 7));
  olt_emu_->clear_requests();
  LogCapture cap("WURO");
  std::string upper = kChanKeyHex;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(chan->setTxKey(3, upper, 7));
  EXPECT_EQ(frames(), 0u);
  EXPECT_TRUE(cap.has(Level::Info, "Skipping change of TX Key - values are the same"));
  EXPECT_TRUE(chan->setTxKey(3, upper, 8)) << "another first packet number is a change";
  // Only the write with packet number 8 counts: the first one came before clear_requests() and the
  // upper-case repeat was skipped.
  EXPECT_EQ(sets_of(el::kBranchSecurity, el::kTransmitKey).size(), 1u);
}

TEST_F(EthChanTest, ARefusedRxKeyNamesTheCodeAndKeepsTheKey) {
  auto chan = adopt();
  olt_emu_->set_attr_fault({emu::paxu::obj::kEthChannel, kChanUnderTest, el::kBranchSecurity, el::kReceiveKeyA},
                           emu::PaxuAttrFault{emu::paxu::rc::kBadParameters, false, true, -1, ""});
  LogCapture cap("WURO");
  EXPECT_FALSE(chan->setRxKey(1, kChanKeyHex, 0, 0));
  // A return code is an answer, so the write goes out once; repeating it would show up as a second
  // entry.
  EXPECT_EQ(sets_of(el::kBranchSecurity, el::kReceiveKeyA).size(), 1u) << "no retry after a code";
  EXPECT_TRUE(cap.has(Level::Error, "Failed to set RX Key 0 - Bad Parameters"));
  EXPECT_TRUE(cap.has(Level::Info, "RX Key 0 is unchanged"));
  // This unforced read must still give the record cached at adoption, which shows that the refused
  // key did not replace it.
  EXPECT_EQ(chan->getRxKey(false, 0), (EthChanKey{0, std::string(32, '0'), 0}));
}

TEST_F(EthChanTest, TracingAndDumpsNeverShowAKey) {
  auto chan = adopt();
  enable_trace("all");
  LogCapture cap("WURO");
  EXPECT_TRUE(chan->setTxKey(1, kChanKeyHex, 5));
  EXPECT_TRUE(chan->setRxKey(1, kChanKeyHex, 5, 0));
  // Tracing is turned off before the checks, so neither the dump below nor a later test runs with
  // it on.
  enable_trace("");
  EXPECT_TRUE(cap.has(Level::Info, "CALL  EthChan.setTxKey(1, ***, 5)"));
  EXPECT_TRUE(cap.has(Level::Info, "CALL  EthChan.setRxKey(1, ***, 5, 0)"));
  for (const auto& l : cap.lines()) EXPECT_EQ(l.message.find(kChanKeyHex), std::string::npos) << l.message;
  const std::string dump = chan->dumpText();
  EXPECT_NE(dump.find("TX Key Select"), std::string::npos);
  EXPECT_NE(dump.find("0x7"), std::string::npos);
  EXPECT_EQ(dump.find(kChanKeyHex), std::string::npos);
  // "0011" is how the key begins, so even a shortened key would be found. The channel's SCIs
  // cannot match by accident because a colon follows each pair.
  EXPECT_EQ(dump.find("0011"), std::string::npos);
}

TEST_F(EthChanTest, MkaFollowsItsReleaseGate) {
  chan_opts_.ca_state = 2;
  auto chan = adopt("R3.2.0");
  EXPECT_EQ(chan->getConnectivityAssociationState(), "Keys Loaded");
  EXPECT_TRUE(chan->setMkaAdminState(true));
  EXPECT_EQ(sets_of(el::kBranchMka, el::kMkaAdminState), (std::vector<emu::Bytes>{ec::ui(1)}));
  EXPECT_EQ(chan->getMkaAdminState(), true);

  // Both are released before the second adopt(): make_unique builds the new model before the
  // assignment destroys the old one, so two models would otherwise share the emulator for a
  // moment. The first channel is not used again.
  olt_.reset();
  eth_.reset();
  auto old = adopt("R3.1.0");
  ASSERT_NE(old, nullptr) << "before R3.2.0 the MKA state reads false, which passes";
  LogCapture cap("WURO");
  // The model still holds state 2, yet the answer is "Unsecured" and no request goes out: below
  // R3.2.0 the channel answers without asking the OLT.
  EXPECT_EQ(old->getConnectivityAssociationState(), "Unsecured");
  EXPECT_EQ(old->getMkaAdminState(), false);
  EXPECT_FALSE(old->setMkaAdminState(true));
  EXPECT_TRUE(cap.has(Level::Error, "Setting of MKA Admin State is not supported on this OLT version"));
  EXPECT_EQ(frames(), 0u);
}

TEST_F(EthChanTest, CountersAreOneRequestAndAddUp) {
  auto chan = adopt();
  const json first = chan->getAllCounters(false);
  EXPECT_EQ(frames(), 1u);
  std::vector<std::string> names;
  for (const auto& [k, v] : first.items()) names.push_back(k);
  EXPECT_EQ(names, initEthChanCtrs());
  EXPECT_EQ(first["TX Encrypted Frames"], 3701);
  EXPECT_EQ(first["RX MKA Expirations"], 3721);
  eth_->set_channel_uint(kChanUnderTest, emu::paxu::kBranchGeneric, 0x5007, 9);
  // The first read cleared the OLT's counter, so the 9 set above is new traffic and is added: 3701
  // + 9 = 3710.
  EXPECT_EQ(chan->getAllCounters()["TX Encrypted Frames"], 3710);
  // Passthru reports what the OLT holds now, not the accumulated 3710.
  const json pass = chan->getAllCounters(false, false, true);
  EXPECT_EQ(pass.size(), 21u);
  EXPECT_EQ(pass["TX Encrypted Frames"], 0) << "cleared by the last ordinary read";
  EXPECT_TRUE(chan->clearCounters());
  // After the clear all totals are 0, and the default call suppresses zeroes, so nothing is left
  // in the object.
  EXPECT_TRUE(chan->getAllCounters().empty());
}

TEST_F(EthChanTest, PacketNumbersAreAlwaysRead) {
  chan_opts_.tx_pkt_num = 42;
  chan_opts_.rx_pkt_num_b = 43;
  auto chan = adopt();
  EXPECT_EQ(chan->getTxPktNum(), 42u);
  EXPECT_EQ(chan->getTxPktNum(), 42u);
  EXPECT_EQ(chan->getRxPktNum(1), 43u);
  // Two reads of the TX number and one for key B make three requests; a cached TX number would
  // have made it two.
  EXPECT_EQ(frames(), 3u);
  EXPECT_EQ(chan->getRxPktNum(2), std::nullopt);
  EXPECT_EQ(frames(), 3u);
}

}  // namespace
}  // namespace wuro::olt_testing
