#include "wuro/lib/epon_link_discovery.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/common/logging_testing.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using namespace std::chrono_literals;

const std::string kLdOlt = "02:00:00:00:00:01";
const std::string kLdPon = "02:00:00:00:00:02";
const std::string kLdOwn = "02:00:00:00:00:aa";
const Bytes kLdOwnBytes{0x02, 0, 0, 0, 0, 0xaa};

std::string link_mac(unsigned i) { return fmt::format("02:00:00:00:{:02x}:{:02x}", i >> 8, i & 0xff); }
Bytes link_bytes(unsigned i) { return {0x02, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}; }

// The link's own Local Information value, laid out by hand: OAM version 1,
// revision 0, states 0, config 0x1B, PDU config 1200, a foreign OUI, 0x23.
Bytes link_local(uint8_t tag) { return {0x01, 0x00, 0x00, 0x00, 0x1b, 0x04, 0xb0, 0x00, 0x11, tag, 0, 0, 0, 0x23}; }

// One link's half of the handshake, answering at once on the test clock.
struct HandLink {
  unsigned index = 0;
  bool silent = false;
  bool heartbeated = false;  // the OLT already keeps it alive: stable PDUs every second
  bool answer_get = true;
  bool bad_get_first = false;  // a Get Response for another leaf before the right one
  uint8_t remote_version = 0x23;
  std::string device_id{};  // empty: its own MAC
  std::optional<Bytes> info{};
  std::vector<Bytes> dpoe{};
  common::Clock::time_point next_hb{};
};

struct Sent {
  common::Clock::time_point at;
  Bytes frame;
};

// The frames of a batch, answered by hand-written link responders.
class HandIo final : public LinkOamIo {
 public:
  HandIo(common::ManualClock& clock, std::vector<HandLink> links) : clock_(clock), links_(std::move(links)) {}

  void listen(const std::string& mac) override { ++listening_[mac]; }
  void unlisten(const std::string& mac) override { --listening_[mac]; }
  std::optional<Bytes> latest_info(const std::string& mac) override {
    HandLink* l = find(mac);
    if (!l) return std::nullopt;
    if (l->heartbeated && clock_.now() >= l->next_hb) {
      l->info = info_pdu(*l, 0x0050, link_local_tlv_echo(*l));
      l->next_hb = clock_.now() + 1s;
    }
    auto f = std::move(l->info);
    l->info.reset();
    return f;
  }
  std::optional<Bytes> next_dpoe(const std::string& mac) override {
    HandLink* l = find(mac);
    if (!l || l->dpoe.empty()) return std::nullopt;
    Bytes f = l->dpoe.front();
    l->dpoe.erase(l->dpoe.begin());
    return f;
  }
  bool send(ByteView frame) override {
    sent.push_back({clock_.now(), Bytes(frame.begin(), frame.end())});
    Bytes f(frame.begin(), frame.end());
    size_t pdu = 14;  // subtype byte
    HandLink* l = nullptr;
    if (f[14] == 236) {
      const unsigned llid = f[19] << 8 | f[20];
      for (auto& x : links_)
        if (x.index == llid) l = &x;
      pdu = 37;
    } else {
      l = find_bytes(ByteView(f).first(6));
    }
    if (!l || l->silent) return true;
    const uint8_t code = f[pdu + 3];
    if (code == 0) {
      // Echo our Local Information as its Remote; stable once we say we are.
      const bool we_stable = f[pdu + 2] & 0x10;
      ours_[l->index] = Bytes(f.begin() + pdu + 6, f.begin() + pdu + 20);
      l->info = info_pdu(*l, we_stable ? 0x0050 : 0x0028, ours_[l->index]);
    } else if (code == 254 && l->answer_get) {
      if (l->bad_get_first) {
        l->dpoe.push_back(get_response(*l, 0x0003));
        l->bad_get_first = false;
      }
      l->dpoe.push_back(get_response(*l, 0x0002));
    }
    return true;
  }

  std::vector<Sent> to(unsigned i) const {
    std::vector<Sent> out;
    for (const auto& s : sent) {
      const bool tunnelled = s.frame[14] == 236 && unsigned(s.frame[19] << 8 | s.frame[20]) == i;
      const bool direct = s.frame[14] != 236 && Bytes(s.frame.begin(), s.frame.begin() + 6) == link_bytes(i);
      if (tunnelled || direct) out.push_back(s);
    }
    return out;
  }
  HandLink& link(size_t i) { return links_[i]; }

  std::vector<Sent> sent;
  std::map<std::string, int> listening_;

 private:
  HandLink* find(const std::string& mac) {
    for (auto& l : links_)
      if (link_mac(l.index) == mac) return &l;
    return nullptr;
  }
  HandLink* find_bytes(ByteView mac) {
    for (auto& l : links_)
      if (Bytes(mac.begin(), mac.end()) == link_bytes(l.index)) return &l;
    return nullptr;
  }
  Bytes link_local_tlv_echo(const HandLink& l) {
    Bytes r = link_local(0xee);
    r[13] = l.remote_version;
    return r;
  }
  Bytes info_pdu(const HandLink& l, uint16_t flags, Bytes remote) {
    Bytes f = kLdOwnBytes;
    Bytes src = link_bytes(l.index);
    f.insert(f.end(), src.begin(), src.end());
    for (int b : {0xa8, 0xc8, 0x03, flags >> 8, flags & 0xff, 0x00}) f.push_back(static_cast<uint8_t>(b));
    f.push_back(0x01);
    f.push_back(0x10);
    Bytes local = link_local(static_cast<uint8_t>(l.index));
    f.insert(f.end(), local.begin(), local.end());
    remote[13] = l.remote_version;
    f.push_back(0x02);
    f.push_back(0x10);
    f.insert(f.end(), remote.begin(), remote.end());
    for (uint8_t b : {0xfe, 0x07, 0x00, 0x10, 0x00, 0x00, 0x23, 0x00}) f.push_back(b);
    return f;
  }
  Bytes get_response(const HandLink& l, uint16_t leaf) {
    Bytes f = kLdOwnBytes;
    Bytes src = link_bytes(l.index);
    f.insert(f.end(), src.begin(), src.end());
    for (int b : {0xa8, 0xc8, 0x03, 0x00, 0x50, 0xfe, 0x00, 0x10, 0x00, 0x02, 0xd6, 0x00, 0x00, 0x01, 0x00, 0xd7, 0x00,
                  static_cast<int>(leaf), 0x06})
      f.push_back(static_cast<uint8_t>(b));
    Bytes id = l.device_id.empty() ? link_bytes(l.index) : Bytes{0x02, 0x0d, 0, 0, 0, 0x01};
    if (leaf != 0x0002) id = {0x02, 0xba, 0xd0, 0, 0, 0};
    f.insert(f.end(), id.begin(), id.end());
    f.push_back(0);
    f.push_back(0);
    f.resize(60, 0);
    return f;
  }

  common::ManualClock& clock_;
  std::vector<HandLink> links_;
  std::map<unsigned, Bytes> ours_;
};

class LinkDiscovery : public ::testing::Test {
 protected:
  LinkDiscovery() { clock.set_auto_advance(true); }

  EponLinkDiscoveryParams params(HandIo& io, const std::vector<unsigned>& idx) {
    EponLinkDiscoveryParams p;
    p.olt_mac = kLdOlt;
    p.olt_pon_mac = kLdPon;
    p.intfc_mac = kLdOwn;
    for (unsigned i : idx) {
      p.links.push_back(link_mac(i));
      p.llids.push_back(static_cast<uint16_t>(i));
    }
    p.io = &io;
    p.clock = &clock;
    return p;
  }
  static std::vector<HandLink> hand_links(const std::vector<unsigned>& idx) {
    std::vector<HandLink> out;
    for (unsigned i : idx) out.push_back(HandLink{.index = i});
    return out;
  }

  common::ManualClock clock;
};

TEST_F(LinkDiscovery, FirstPduIsTunnelledThroughTheOltChannelByteForByte) {
  HandIo io(clock, hand_links({0x0101}));
  auto p = params(io, {0x0101});
  p.fw_skips_pre_disc = true;
  p.timeout = 1s;
  io.link(0).silent = true;
  discoverLinksViaOam(p);
  ASSERT_FALSE(io.sent.empty());
  const Bytes golden{
      0x02, 0x00, 0x00, 0x00, 0x00, 0x01,  // OLT
      0x02, 0x00, 0x00, 0x00, 0x00, 0xaa,  // interface
      0xa8, 0xc8, 0xec,                    // 1904.2, subtype 236
      0x00, 0x06, 0x00, 0x01, 0x01, 0x01, 0xff, 0xff,  // length 6, version 1, chan_id = LLID, chan_info
      0x01, 0x80, 0xc2, 0x00, 0x00, 0x02,  // slow protocols
      0x02, 0x00, 0x00, 0x00, 0x00, 0x02,  // PON port
      0x88, 0x09, 0x03,                    // OAM
      0x00, 0x08, 0x00,                    // local evaluating only, Information
      0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x1b, 0x04, 0xb0, 0x2a, 0xea, 0x15, 0x00, 0x00, 0x00, 0x23,
      0xfe, 0x07, 0x00, 0x10, 0x00, 0x00, 0x23,  // DPoE, version 35
      0x00};
  EXPECT_EQ(io.sent[0].frame, golden);
}

TEST_F(LinkDiscovery, ThreeLinksCompleteWithTheirInformationAndDeviceId) {
  HandIo io(clock, hand_links({1, 2, 3}));
  auto p = params(io, {1, 2, 3});
  p.fw_skips_pre_disc = true;
  io.link(2).device_id = "02:0d:00:00:00:01";
  LogCapture log("WURO");
  const auto start = clock.now();
  auto r = discoverLinksViaOam(p);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_LT(clock.now() - start, 2s);
  for (unsigned i = 1; i <= 3; ++i) {
    auto it = std::find_if(r.begin(), r.end(), [&](const EponLinkResult& x) { return x.mac == link_mac(i); });
    ASSERT_NE(it, r.end());
    Bytes tlv{0x02, 0x10};
    Bytes local = link_local(static_cast<uint8_t>(i));
    tlv.insert(tlv.end(), local.begin(), local.end());
    EXPECT_EQ(it->remote_info, tlv);
    EXPECT_EQ(it->device_id, i == 3 ? "02:0d:00:00:00:01" : link_mac(i));
    EXPECT_EQ(it->version, 0x23);
    auto frames = io.to(i);
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[0].frame[14], 0xec);
    for (size_t k = 1; k < frames.size(); ++k) EXPECT_EQ(frames[k].frame[14], 0x03) << "later frames go direct";
    EXPECT_EQ(frames.back().frame[17], 0xfe) << "the Device Id Get comes last";
  }
  EXPECT_TRUE(log.has(Level::Info, "OLT 02:00:00:00:00:01  All 3 EPON Links discovered"));
  for (const auto& [mac, n] : io.listening_) EXPECT_EQ(n, 0) << mac << " registered and unregistered alike";
}

TEST_F(LinkDiscovery, DeviceIdGetByteForByte) {
  HandIo io(clock, hand_links({7}));
  auto p = params(io, {7});
  p.fw_skips_pre_disc = true;
  discoverLinksViaOam(p);
  auto frames = io.to(7);
  ASSERT_FALSE(frames.empty());
  Bytes golden{0x02, 0x00, 0x00, 0x00, 0x00, 0x07, 0x02, 0x00, 0x00, 0x00, 0x00, 0xaa, 0xa8, 0xc8, 0x03,
               0x00, 0x50, 0xfe, 0x00, 0x10, 0x00, 0x01,  // flags, org specific, DPoE OUI, Get Request
               0xd6, 0x00, 0x00, 0x01, 0x00,              // D-ONU 0
               0xd7, 0x00, 0x02,                          // Device Id
               0x00, 0x00, 0x00};
  golden.resize(60, 0);
  EXPECT_EQ(frames.back().frame, golden);
}

TEST_F(LinkDiscovery, HeartbeatedLinkBeforeR301GoesStraightToTheDeviceIdGet) {
  HandIo io(clock, hand_links({5}));
  io.link(0).heartbeated = true;
  auto p = params(io, {5});
  LogCapture log("WURO");
  auto r = discoverLinksViaOam(p);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].device_id, link_mac(5));
  auto frames = io.to(5);
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) EXPECT_NE(f.frame[14], 0xec) << "no tunnelled frame";
  EXPECT_EQ(frames[0].frame[17], 0xfe) << "the first frame is the Device Id Get";
  EXPECT_TRUE(log.has(Level::Debug, "ONU 02:00:00:00:00:05  Completed OAM Pre-Discovery"));
}

TEST_F(LinkDiscovery, HeartbeatInSendDeviceSendsNoGetTheRetryDoes) {
  HandIo io(clock, hand_links({6}));
  auto p = params(io, {6});
  p.fw_skips_pre_disc = true;
  p.timeout = 4s;
  io.link(0).answer_get = false;
  io.link(0).heartbeated = true;  // stable PDUs keep coming while the Get waits
  LogCapture log("WURO");
  auto r = discoverLinksViaOam(p);
  EXPECT_TRUE(r.empty());
  std::vector<common::Clock::time_point> gets;
  for (const auto& s : io.to(6))
    if (s.frame[17] == 0xfe) gets.push_back(s.at);
  ASSERT_GE(gets.size(), 2u);
  for (size_t k = 1; k < gets.size(); ++k) EXPECT_GE(gets[k] - gets[k - 1], 1s) << "only the retry repeats the Get";
  EXPECT_TRUE(log.has(Level::Debug, "Rxed HB while waiting for a Device Resp!!!!!!!"));
  EXPECT_TRUE(log.has(Level::Debug, "Link 02:00:00:00:00:06  Retrying for State SEND_DEVICE"));
}

TEST_F(LinkDiscovery, WithOnuAddrNoGetGoesOutAndTheOnuIsTheDeviceId) {
  HandIo io(clock, hand_links({8, 9}));
  auto p = params(io, {8, 9});
  p.fw_skips_pre_disc = true;
  p.onu_addr = "02:0d:00:00:00:99";
  auto r = discoverLinksViaOam(p);
  ASSERT_EQ(r.size(), 2u);
  for (const auto& x : r) EXPECT_EQ(x.device_id, "02:0d:00:00:00:99");
  for (const auto& s : io.sent) EXPECT_NE(s.frame[17], 0xfe) << "no DPoE Get";
}

TEST_F(LinkDiscovery, PreDiscoveryLengthByLinkCountAndFirmware) {
  struct Case {
    unsigned links;
    bool skips;
    common::Clock::duration pre;
  } cases[] = {{99, false, 2s}, {100, false, 3s}, {100, true, 0s}};
  for (const auto& c : cases) {
    std::vector<unsigned> idx;
    for (unsigned i = 1; i <= c.links; ++i) idx.push_back(i);
    HandIo io(clock, hand_links(idx));
    auto p = params(io, idx);
    p.fw_skips_pre_disc = c.skips;
    p.timeout = 1s;
    for (unsigned i = 0; i < c.links; ++i) io.link(i).silent = true;
    const auto start = clock.now();
    discoverLinksViaOam(p);
    ASSERT_EQ(io.sent.size() >= c.links, true);
    EXPECT_EQ(io.sent[0].at - start, c.pre) << c.links << " links";
    for (unsigned i = 0; i < c.links; ++i) EXPECT_EQ(io.sent[i].frame[14], 0xec);
  }
}

TEST_F(LinkDiscovery, SilentLinkIsMissingAndCountedDoneLinksAreKeptAlive) {
  HandIo io(clock, hand_links({1, 2, 3}));
  auto p = params(io, {1, 2, 3});
  p.fw_skips_pre_disc = true;
  p.timeout = 5s;
  io.link(1).silent = true;
  LogCapture log("WURO");
  auto r = discoverLinksViaOam(p);
  ASSERT_EQ(r.size(), 2u);
  for (const auto& x : r) EXPECT_NE(x.mac, link_mac(2));
  EXPECT_TRUE(log.has(Level::Info, "OLT 02:00:00:00:00:01  Discovered 2 EPON Links, Unable to discover 1 EPON links"));
  // After its Get, link 1 is heartbeated about once a second until the end.
  auto frames = io.to(1);
  size_t after = 0;
  bool past_get = false;
  for (const auto& f : frames) {
    if (past_get && f.frame[17] == 0x00) ++after;
    if (f.frame[17] == 0xfe) past_get = true;
  }
  EXPECT_GE(after, 3u);
  EXPECT_TRUE(log.has(Level::Debug, "Link 02:00:00:00:00:01  Heartbeating"));
  // The silent link was retried once a second.
  EXPECT_GE(io.to(2).size(), 5u);
}

TEST_F(LinkDiscovery, VersionMismatchKeepsTheLinkOut) {
  HandIo io(clock, hand_links({4}));
  io.link(0).remote_version = 0x22;
  auto p = params(io, {4});
  p.fw_skips_pre_disc = true;
  p.timeout = 2s;
  LogCapture log("WURO");
  EXPECT_TRUE(discoverLinksViaOam(p).empty());
  EXPECT_TRUE(log.has(Level::Info, "Link 02:00:00:00:00:04  Version mismatch in INFO frame "));
}

TEST_F(LinkDiscovery, GetResponseForAnotherLeafDoesNotComplete) {
  HandIo io(clock, hand_links({3}));
  io.link(0).bad_get_first = true;
  io.link(0).device_id = "other";  // the right answer names 02:0d:00:00:00:01
  auto p = params(io, {3});
  p.fw_skips_pre_disc = true;
  auto r = discoverLinksViaOam(p);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].device_id, "02:0d:00:00:00:01");
}

TEST(DeviceIdResponse, ChecksLengthContextAndLeaf) {
  Bytes good{0x02, 0, 0, 0, 0, 0xaa, 0x02, 0, 0, 0, 0, 0x01, 0xa8, 0xc8, 0x03, 0x00, 0x50, 0xfe, 0x00, 0x10,
             0x00, 0x02, 0xd6, 0x00, 0x00, 0x01, 0x00, 0xd7, 0x00, 0x02, 0x06, 0x02, 0x0d, 0, 0, 0, 0x05, 0, 0};
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
    bool found, error;
  } cases[] = {
      {"the answer", 0, 0x02, true, false},
      {"another context", 23, 0x01, false, false},
      {"another instance", 26, 0x01, false, false},
      {"another leaf", 29, 0x03, false, false},
      {"a Get Request", 21, 0x01, false, false},
      {"a response code", 30, 0x86, false, true},
  };
  for (const auto& c : cases) {
    Bytes f = good;
    f[c.at] = c.value;
    bool err = false;
    auto id = device_id_from_response(f, &err);
    EXPECT_EQ(id.has_value(), c.found) << c.what;
    EXPECT_EQ(err, c.error) << c.what;
    if (c.found) {
      EXPECT_EQ(*id, "02:0d:00:00:00:05");
    }
  }
  for (size_t n = 0; n < good.size() - 2; ++n)
    EXPECT_FALSE(device_id_from_response(ByteView(good).first(n))) << "cut at " << n;
}

TEST(DiscoveredLink, RecordAndOnuTypes) {
  DiscoveredEponLink l(4, "020000000004", "02:00:00:00:00:04", 0x104);
  EXPECT_EQ(l.device_id, "02:00:00:00:00:04");
  EXPECT_EQ(l.onuLinks, std::vector<uint32_t>{4});
  EXPECT_EQ(l.onuType, "DPoE ONU");
  Bytes orvik{0x02, 0x10, 0x01, 0x00, 0x00, 0x00, 0x1b, 0x04, 0xb0, 0x2a, 0xea, 0x15, 0, 0, 0, 0x23};
  l.setOamInfoTlv(orvik);
  EXPECT_EQ(l.onuType, "Orvik ONU");
  l.setSecondary();
  EXPECT_TRUE(l.onuLinks.empty());
  EXPECT_EQ(l.onuType, "Unknown");
  EXPECT_EQ(Onu_Types.at("GPON ONU"), 4);
  EXPECT_EQ(OnuTypeEnum.at(2), "Orvik ONU");
  EXPECT_STREQ(link_disc_state_name(254), "SEND_DEVICE");
  EXPECT_STREQ(link_disc_state_name(255), "DONE");
}

}  // namespace
}  // namespace wuro
