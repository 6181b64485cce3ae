// The NNI port and its Ethernet channels through the library entry over a
// veth pair: the API adopts an emulated OLT on its default parts, the ETH
// port model plays the port and its channels.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "testing/emulator/olt_eth_port_model.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/wuro/lib/test_values.h"
#include "testing/support/wuro/wuro3/adopted_olt_net.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/tracecall.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/nni_port.h"

namespace wuro {
namespace {

using namespace olt_testing;
using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;
namespace el = emu::eth_leaf;

constexpr const char* kNniNetOlt = "02:00:00:00:1e:01";
const std::string kNniNetKeyHex = "00112233445566778899aabbccddeeff";

class NniPortNet : public AdoptedOltNet {
 protected:
  NniPortNet() : AdoptedOltNet(kNniNetOlt) {}
  void TearDown() override {
    // The model's hooks go before the emulator does.
    eth_.reset();
    AdoptedOltNet::TearDown();
  }
  // The API adopts the OLT with these channels on its ETH port.
  std::shared_ptr<NniPort> adopt(const std::vector<uint32_t>& chans, bool verbose = false,
                                 const std::function<void(emu::OltEthPortModel&)>& before = {}) {
    // R4.1.0 lies past the gates for channels (R2.1.0) and the capture VLAN (R4.0.0), so the
    // adoption and the tests below meet the real attributes, not the fallbacks.
    p_->set_firmware_release("R4.1.0", "a1b2c3d");
    eth_ = std::make_unique<emu::OltEthPortModel>(*p_);
    for (auto id : chans) eth_->add_channel(id);
    // The hook runs once the channels exist but before the adoption, so a table or fault it plants
    // is already there when the OLT is first read.
    if (before) before(*eth_);
    AdoptOptions a;
    a.verbose = verbose;
    auto olt = adopt_with(a);
    // A failed adoption gives null, so each test checks the port before it uses it.
    if (!olt) return nullptr;
    // The adoption's own traffic is dropped here, and request counts start with the test's calls.
    p_->clear_requests();
    return olt->nniPort();
  }
  // Counts the model's writes of whatever attribute, so a test that uses it has to account for
  // each write it causes.
  std::size_t sets() const { return eth_->writes().size(); }

  std::unique_ptr<emu::OltEthPortModel> eth_;
};

TEST_F(NniPortNet, HostSwitchInfoDecodesTheTableAndSkipsATruncatedEntry) {
  auto nni = adopt({}, false, [](emu::OltEthPortModel& m) {
    // Each entry holds a TLV type, the value bytes and an optional declared length. The last entry
    // declares 9 bytes but carries 3, which is what makes it truncated.
    m.set_host_switch_table({
        {8, {0x05, 0x01, 192, 168, 1, 1, 0x02, 0, 0, 0, 3, 0x00}, std::nullopt},
        {8, {0x05, 0x01, 10, 0, 0, 1, 0x02, 0, 0, 0, 4, 0x00}, std::nullopt},
        {127, {0x00, 0x12, 0x0f, 0x04, 0x23, 0x28}, std::nullopt},                       // 802.3 Max Frame Size 9000
        {127, {0x00, 0x80, 0xc2, 0x03, 0x00, 0x64, 0x04, 'd', 'a', 't', 'a'}, std::nullopt},  // 802.1 VLAN Name
        {4, {'u', 'p', 'l'}, 9},                                                          // says 9 bytes, has 3
    });
  });
  ASSERT_NE(nni, nullptr);
  LogCapture cap("WURO");
  const json info = nni->getHostSwitchInfo();
  // Two TLVs of type 8 have to end up in an array; a plain assignment would keep just the second.
  ASSERT_EQ(info["Management Address"].size(), 2u);
  EXPECT_EQ(info["Management Address"][0]["Management Address"], "192.168.1.1");
  EXPECT_EQ(info["Management Address"][1]["Management Address"], "10.0.0.1");
  // The value ends in 0x23 0x28, and 0x2328 is 9000.
  EXPECT_EQ(info["Maximum Frame Size"], 9000);
  // 0x00 0x64 is VID 100, and the length byte 0x04 covers the four letters of the name.
  EXPECT_EQ(info["VLAN Names"], json::array({json{{"VID", 100}, {"Name", "data"}}}));
  // The truncated entry leaves no key behind, not even one with the three bytes that did arrive.
  EXPECT_FALSE(info.contains("Port Description"));
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:1e:01 NNI Port  Invalid LLDP TLV type 4"));
}

TEST_F(NniPortNet, AVidWithoutTpidWaitsAndGoesOutWithTheTpid) {
  auto nni = adopt({});
  ASSERT_NE(nni, nullptr);
  // This read fills the cached capture VLAN. Its request is cleared next, so the check after the
  // VID setter sees that setter's traffic alone.
  ASSERT_EQ(nni->getLinkMacCaptureTpid(), 0);
  p_->clear_requests();
  EXPECT_TRUE(nni->setLinkMacCaptureVid(100));
  EXPECT_TRUE(p_->requests().empty()) << "sends nothing";
  EXPECT_TRUE(nni->setLinkMacCaptureTpid(0x8100));
  EXPECT_EQ(eth_->link_capture_vlan(), (std::pair<uint64_t, uint64_t>{0x8100, 100}));
  LogCapture cap("WURO");
  EXPECT_FALSE(nni->setLinkMacCaptureTpid(0x9100));
  EXPECT_TRUE(cap.has(Level::Error, "Invalid Link Mac Capture TPID information - 0x9100"));
  // One write in all: neither the waiting VID nor the refused 0x9100 added another.
  EXPECT_EQ(sets(), 1u);
}

TEST_F(NniPortNet, KeysReachTheOltAndNoLogLineOrTrace) {
  // Over the whole test: adoption, channel reads, the key write and read.
  LogCapture cap("WURO");
  // A second capture on the root logger catches key text that is logged outside the WURO logger.
  LogCapture root("");
  auto& wl = wuro_logger();
  const int level = wl.level();
  // Debug level, full call tracing and verbose frame dumps are switched on together, so the search
  // below covers as much output as possible.
  wl.set_level(static_cast<int>(Level::Debug));
  enable_trace("all");
  testing::internal::CaptureStdout();
  auto nni = adopt({1, 2}, true, [](emu::OltEthPortModel& m) { m.leave_unanswered(2, el::kBranchSecurity, el::kRxSci); });
  std::shared_ptr<EthChan> chan;
  if (nni)
    for (const auto& c : nni->getEthChans())
      if (c->chanId() == 1) chan = c;
  // Results are kept in locals and asserted after the capture, trace and level are restored. A
  // failing ASSERT returns at once and would leave those settings to the tests that follow.
  bool set = false;
  std::optional<EthChanKey> back;
  if (chan) {
    set = chan->setTxKey(1, kNniNetKeyHex, 5);
    back = chan->getTxKey(true);
  }
  const std::string console = testing::internal::GetCapturedStdout();
  enable_trace("");
  wl.set_level(level);

  ASSERT_NE(nni, nullptr);
  ASSERT_NE(chan, nullptr);
  EXPECT_EQ(nni->getEthChans().size(), 1u) << "channel 2's RX SCI was not answered";
  EXPECT_TRUE(set);
  EXPECT_EQ(eth_->key(1, el::kTransmitKey), (emu::EthKeyRecord{1, emu::from_hex(kNniNetKeyHex), 5}));
  EXPECT_EQ(back, (EthChanKey{1, kNniNetKeyHex, 5}));
  // The call trace shows the index and the last argument but masks the key as ***.
  EXPECT_TRUE(cap.has(Level::Info, "CALL  EthChan.setTxKey(1, ***, 5)"));
  EXPECT_NE(console.find("TX ----->"), std::string::npos) << "verbose frame dumps were on";

  const emu::Bytes key = emu::from_hex(kNniNetKeyHex);
  // The key is searched for in six forms: plain hex in both cases, spaced hex in both cases, raw
  // bytes and their UTF-8 text.
  std::string upper = kNniNetKeyHex, spaced_upper, spaced_lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < key.size(); ++i) {
    spaced_upper += fmt::format("{}{:02X}", i ? " " : "", key[i]);
    spaced_lower += fmt::format("{}{:02x}", i ? " " : "", key[i]);
  }
  const std::string raw(key.begin(), key.end());
  // Bytes from 0x80 up take two bytes in UTF-8, so a search for the raw key would miss a message
  // that went through this conversion.
  const std::string utf8 = latin1_to_utf8(key);
  // Without a minimum of captured lines the search below could pass on an empty log.
  ASSERT_GT(cap.lines().size(), 50u) << "the capture saw the adoption";
  for (const LogCapture* c : {&cap, &root})
    for (const auto& l : c->lines())
      for (const std::string& form : {kNniNetKeyHex, upper, spaced_upper, spaced_lower, raw, utf8})
        EXPECT_EQ(l.message.find(form), std::string::npos) << l.message;
  // The verbose frame dumps of the write and of the read's answer.
  const Bytes dump = test_values::dumped_bytes(console);
  const std::string shown(dump.begin(), dump.end());
  EXPECT_GT(shown.size(), 1000u) << "the dumps were read back";
  // The raw form is enough here, because the dump text has already been turned back into bytes.
  EXPECT_EQ(shown.find(raw), std::string::npos) << "key bytes in the verbose console frame dumps";
}

TEST_F(NniPortNet, TwoOrdinaryCounterReadsAddUpAndTimesAreTheTransports) {
  auto nni = adopt({});
  ASSERT_NE(nni, nullptr);
  auto m = olt_->getOamTransport();
  ASSERT_NE(m, nullptr);
  const json first = nni->getAllCounters(false);
  p_->with_stores([](emu::PaxuHookStores& st) {
    // Puts 7 into the RX Frames 64 counter after the first read cleared it, so the running total
    // becomes 1002 + 7 = 1009.
    st.set(emu::PaxuStore::Ram, {emu::paxu::obj::kEthPort, 0, emu::paxu::kBranchGeneric, 0x501C}, ec::ui(7));
  });
  const json second = nni->getAllCounters(false);
  // Taken straight after the second read with no request in between, so both sides describe the
  // same traffic.
  const json stats = m->get_paxu_msg_stats();
  EXPECT_EQ(first["RX Frames 64"], 1002);
  EXPECT_EQ(second["RX Frames 64"], 1009);
  EXPECT_GT(stats["PAXU Resp Time Avg"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(second["PAXU Resp Time Avg"], stats["PAXU Resp Time Avg"]);
  EXPECT_EQ(second["PAXU Resp Time Max"], stats["PAXU Resp Time Max"]);
  EXPECT_EQ(second["PAXU Requests"], stats["PAXU Requests"]) << "each request counted once";
}

TEST_F(NniPortNet, OneStatisticsCycleOfThePortAndFourChannels) {
  auto nni = adopt({1, 2, 3, 4});
  ASSERT_NE(nni, nullptr);
  ASSERT_EQ(nni->getEthChans().size(), 4u);
  p_->clear_requests();
  nni->getAllCounters();
  const std::size_t port = p_->requests().size();
  // The requests are not cleared before the channels are read, so total includes the port's share:
  // 6 - 2 leaves 4, one request for each channel.
  for (const auto& c : nni->getEthChans()) EXPECT_FALSE(c->getAllCounters(false).empty());
  const std::size_t total = p_->requests().size();
  std::cout << "PAXU requests per statistics cycle: NNI port " << port << ", 4 channels " << total - port
            << ", total " << total << "\n";
  EXPECT_EQ(port, 2u);
  EXPECT_EQ(total, 6u);
}

}  // namespace
}  // namespace wuro
