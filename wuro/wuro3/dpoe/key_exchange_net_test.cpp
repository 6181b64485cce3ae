// The downstream key exchange over the wire: one emulator plays a GPON OLT
// and two EPON OLTs, the API adopts them with its own key exchange
// listener, the emulated links send Key Exchange PDUs and the OLT worker
// (the test's thread) switches the keys; the emulator's write logs show
// what reached each OLT.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <cctype>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/wuro/wuro3/dpoe_onu_net.h"
#include "testing/support/wuro/wuro3/multi_olt_net.h"
#include "wuro/lib/dpoe/dpoe_engine.h"
#include "wuro/lib/sniffers.h"
#include "wuro/wuro3/key_exchange_listener.h"

namespace wuro {
namespace key_exchange_net_test {

using namespace olt_testing;
using namespace std::chrono_literals;
using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;
namespace pec = emu::paxu::ec;

constexpr const char* kKxGponOlt = "02:00:00:00:6b:01";
constexpr const char* kKxEponOlt1 = "02:00:00:00:6b:02";
constexpr const char* kKxEponOlt2 = "02:00:00:00:6b:03";
constexpr std::uint8_t kKxBranchSecurity = 0x5E;
constexpr std::uint16_t kKxEncryptionMode = 0x0001, kKxTransmitKey = 0x0002;  // Security
constexpr std::uint16_t kKxOnuEncMode = 0x0402;                             // DPoE link attribute

// 16 key bytes that name the key's number, so no two keys are alike.
emu::Bytes key_of(int n) {
  emu::Bytes k(16);
  for (int i = 0; i < 16; ++i) k[i] = static_cast<std::uint8_t>(0x5A ^ (n * 7 + i * 13));
  k[0] = static_cast<std::uint8_t>(n);
  k[1] = static_cast<std::uint8_t>(n >> 8);
  return k;
}
std::string hex_of(const emu::Bytes& b, const char* sep = "") {
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{:02x}", i ? sep : "", b[i]);
  return out;
}

template <class Base>
class KeyExchangeNetBase : public MultiOltNet<Base> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    this->open_net();
    gpon_ = &this->add_olt(kKxGponOlt, emu::PonMode::Gpon, "02:00:00:00:6b:71");
    epon1_ = &this->add_olt(kKxEponOlt1, emu::PonMode::Epon, "02:00:00:00:6b:72");
    epon2_ = &this->add_olt(kKxEponOlt2, emu::PonMode::Epon, "02:00:00:00:6b:73");
  }
  void start(bool verbose = false) {
    ASSERT_NO_FATAL_FAILURE(this->adopt({}, verbose));
    ASSERT_EQ(this->api_->getOlts().size(), 3u);
    listener_ = dynamic_cast<KeyExchangeListener*>(this->api_->keyListener());
    ASSERT_NE(listener_, nullptr) << "the API starts its own listener with the first EPON OLT";
    ASSERT_TRUE(listener_->running());
  }

  // `onus` ONUs of `links` links each on the second EPON OLT, every link
  // encrypted by the ONU (the mode set through the link).
  std::vector<std::shared_ptr<DpoeLink>> encrypted_links(int onus, int links) {
    std::vector<std::shared_ptr<DpoeLink>> out;
    for (int i = 0; i < onus; ++i) {
      auto u = this->add_onu(*epon2_, fmt::format("02:00:00:03:{:02x}:00", i), links);
      for (auto& l : u.links) {
        EXPECT_TRUE(l->setEncryptionModeOnu(std::string("Downstream")));
        out.push_back(l);
      }
    }
    return out;
  }
  static emu::Mac mac_of(const std::shared_ptr<DpoeLink>& l) {
    return emu::parse_mac(fmt::format("{}:{}:{}:{}:{}:{}", l->address.substr(0, 2), l->address.substr(2, 2),
                                      l->address.substr(4, 2), l->address.substr(6, 2), l->address.substr(8, 2),
                                      l->address.substr(10, 2)));
  }
  static std::string colon_mac(const std::shared_ptr<DpoeLink>& l) { return emu::mac_text(mac_of(l)); }

  // Sends one key per link (index n % 2, key n), `batch` at a time, each
  // batch taken up before the next goes: the listener's queue holds 50.
  void send_keys(const std::vector<std::shared_ptr<DpoeLink>>& links, int first, int count, int batch = 25) {
    for (int b = 0; b < count; b += batch) {
      const auto before = listener_->counts().accepted;
      const int n = std::min(batch, count - b);
      for (int i = 0; i < n; ++i) {
        const int k = first + b + i;
        ASSERT_TRUE(epon2_->pon->send_key_exchange(mac_of(links[k]), k % 2, key_of(k)));
      }
      ASSERT_TRUE(common::eventually([&] { return listener_->counts().accepted >= before + n; }))
          << "accepted " << listener_->counts().accepted << " of " << before + n;
    }
  }
  // Transmit key and mode writes of the OLT, in order: (link, key n) pairs
  // for the keys, and the links whose mode went to Downstream.
  static void expect_switched(const EmulatedOlt& e, const std::vector<std::shared_ptr<DpoeLink>>& links,
                              const std::vector<int>& keys) {
    std::vector<std::pair<std::uint32_t, emu::Bytes>> want_keys, got_keys;
    std::vector<std::uint32_t> want_modes, got_modes;
    for (int k : keys) {
      want_keys.emplace_back(links[k]->linkId,
                             pec::record({pec::ui(k % 2 + 1), pec::octets(key_of(k)), pec::ui(0)}));
      want_modes.push_back(links[k]->linkId);
    }
    for (const auto& w : e.pon->key_writes()) {
      ASSERT_EQ(w.branch, kKxBranchSecurity);
      if (w.leaf == kKxTransmitKey) got_keys.emplace_back(w.link, w.value);
      if (w.leaf == kKxEncryptionMode) {
        EXPECT_EQ(w.value, pec::ui(3)) << "Downstream";
        got_modes.push_back(w.link);
      }
    }
    EXPECT_EQ(got_keys, want_keys);
    EXPECT_EQ(got_modes, want_modes);
  }
  // The MACs of an OLT's key table, in its order.
  static std::vector<std::string> table_macs(const EmulatedOlt& e) {
    std::vector<std::string> out;
    const json table = e.olt->keyTable();
    for (const auto& [mac, entry] : table.items()) out.push_back(mac);
    return out;
  }

  EmulatedOlt* gpon_ = nullptr;
  EmulatedOlt* epon1_ = nullptr;
  EmulatedOlt* epon2_ = nullptr;
  KeyExchangeListener* listener_ = nullptr;
};

using KeyExchangeNet = KeyExchangeNetBase<::testing::Test>;

// 150 keys of the second EPON OLT's links go to that OLT alone; one key
// switch programs 100 of them, transmit key and mode, in arrival order, and
// the 50 others stay queued ahead of keys that come later.
TEST_F(KeyExchangeNet, KeysReachTheirOltAndOneSwitchTakesAHundred) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The first EPON OLT knows links too, none of these.
  this->add_onu(*epon1_, "02:00:00:02:00:00", 2);
  const auto links = encrypted_links(10, 15);
  ASSERT_EQ(links.size(), 150u);
  ASSERT_NO_FATAL_FAILURE(send_keys(links, 0, 150));

  EXPECT_EQ(listener_->counts().accepted, 150u);
  EXPECT_EQ(listener_->counts().rejected, 0u);
  EXPECT_TRUE(gpon_->olt->keyTable().empty());
  EXPECT_TRUE(epon1_->olt->keyTable().empty());
  const json table = epon2_->olt->keyTable();
  ASSERT_EQ(table.size(), 150u);
  std::size_t n = 0;
  for (const auto& [mac, entry] : table.items()) {
    SCOPED_TRACE(n);
    EXPECT_EQ(mac, colon_mac(links[n]));
    EXPECT_EQ(entry, (json{{"key index", n % 2 + 1}, {"key value", hex_of(key_of(static_cast<int>(n)))}}));
    ++n;
  }
  for (auto* e : {gpon_, epon1_, epon2_}) e->pon->clear_leaf_writes();

  epon2_->olt->performKeySwitches();
  std::vector<int> first100(100);
  for (int i = 0; i < 100; ++i) first100[i] = i;
  expect_switched(*epon2_, links, first100);
  EXPECT_TRUE(gpon_->pon->key_writes().empty());
  EXPECT_TRUE(epon1_->pon->key_writes().empty());
  std::vector<std::string> rest;
  for (int i = 100; i < 150; ++i) rest.push_back(colon_mac(links[i]));
  EXPECT_EQ(table_macs(*epon2_), rest);

  // Later arrivals: a new key for a switched link queues behind the 50, a
  // newer key for a waiting link replaces the older in its place.
  ASSERT_TRUE(epon2_->pon->send_key_exchange(mac_of(links[0]), 1, key_of(1000)));
  ASSERT_TRUE(epon2_->pon->send_key_exchange(mac_of(links[120]), 0, key_of(1120)));
  ASSERT_TRUE(common::eventually([&] { return listener_->counts().accepted == 152; }));
  rest.push_back(colon_mac(links[0]));
  const json after = epon2_->olt->keyTable();
  EXPECT_EQ(table_macs(*epon2_), rest);
  EXPECT_EQ(after[colon_mac(links[120])]["key value"], hex_of(key_of(1120)));
  EXPECT_EQ(after[colon_mac(links[0])]["key index"], 2);

  // The next switch takes all 51: the waiting ones first. The link switched
  // before holds the Downstream mode already: its key alone is written.
  epon2_->pon->clear_leaf_writes();
  epon2_->olt->performKeySwitches();
  EXPECT_TRUE(epon2_->olt->keyTable().empty());
  const auto writes = epon2_->pon->key_writes();
  ASSERT_EQ(writes.size(), 101u);
  EXPECT_EQ(writes.front().link, links[100]->linkId);
  EXPECT_EQ(writes[40].value, pec::record({pec::ui(1), pec::octets(key_of(1120)), pec::ui(0)}));
  EXPECT_EQ(writes[100].value, pec::record({pec::ui(2), pec::octets(key_of(1000)), pec::ui(0)}));
  EXPECT_EQ(writes[100].link, links[0]->linkId);
}

// The listener saves keys while the OLT worker switches: the save waits
// for the table's lock rather than failing, and what arrives during the
// switch lands behind the leftovers, none lost.
TEST_F(KeyExchangeNet, ArrivalsDuringASwitchQueueBehindTheLeftovers) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto links = encrypted_links(12, 16);
  ASSERT_EQ(links.size(), 192u);
  ASSERT_NO_FATAL_FAILURE(send_keys(links, 0, 150));
  epon2_->pon->clear_leaf_writes();

  std::atomic<bool> sent{false};
  std::thread onus([&] {
    // Once the switch is under way, 42 more links announce keys.
    if (!common::eventually([&] { return epon2_->pon->key_writes().size() >= 6; })) return;
    for (int k = 150; k < 192; ++k) {
      epon2_->pon->send_key_exchange(mac_of(links[k]), k % 2, key_of(k));
      std::this_thread::sleep_for(1ms);
    }
    sent = true;
  });
  epon2_->olt->performKeySwitches();
  const auto accepted_during = listener_->counts().accepted;
  onus.join();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(common::eventually([&] { return listener_->counts().accepted == 192; }))
      << listener_->counts().accepted;
  EXPECT_GT(accepted_during, 150u) << "no key arrived while the switch ran";
  EXPECT_EQ(listener_->counts().rejected, 0u) << "a save gave up on the busy table";

  std::vector<int> first100(100);
  for (int i = 0; i < 100; ++i) first100[i] = i;
  expect_switched(*epon2_, links, first100);
  std::vector<std::string> want;
  for (int i = 100; i < 192; ++i) want.push_back(colon_mac(links[i]));
  EXPECT_EQ(table_macs(*epon2_), want);
}

// An ONU's own switch takes the keys of its links only, and all of them;
// the other ONUs' keys keep their places.
TEST_F(KeyExchangeNet, AnOnusSwitchTakesItsOwnKeysOnly) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto links = encrypted_links(3, 4);  // ONUs 0, 1, 2 with links 0-3, 4-7, 8-11
  // The middle ONU's keys between the others', in arrival order.
  ASSERT_NO_FATAL_FAILURE(send_keys(links, 0, 12));
  epon2_->pon->clear_leaf_writes();
  epon2_->olt->performKeySwitchOnu(links[4]->getDpoeOnu());
  expect_switched(*epon2_, links, {4, 5, 6, 7});
  std::vector<std::string> want;
  for (int i : {0, 1, 2, 3, 8, 9, 10, 11}) want.push_back(colon_mac(links[i]));
  EXPECT_EQ(table_macs(*epon2_), want);
  // Nothing waiting for it: nothing written.
  epon2_->pon->clear_leaf_writes();
  epon2_->olt->performKeySwitchOnu(links[4]->getDpoeOnu());
  EXPECT_TRUE(epon2_->pon->key_writes().empty());
  EXPECT_EQ(table_macs(*epon2_), want);
}

// Keys that must change nothing, and the look-up order over the OLTs.
TEST_F(KeyExchangeNet, OnlyAValidKeyForAnEncryptedLinkOfAnEponOltIsTaken) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto enc = encrypted_links(1, 2);
  // A link of the second EPON OLT its ONU does not encrypt (nor the OLT).
  auto plain = this->add_onu(*epon2_, "02:00:00:03:20:00", 1);
  emu::DpoeOnu* plain_d = epon2_->pon->dpoe_onu(emu::parse_mac("02:00:00:03:20:00"));
  ASSERT_NE(plain_d, nullptr);
  plain_d->set(dpoe_link_key(0, kKxOnuEncMode), {0x00});
  // A link whose ONU encrypts without the library having set it: read.
  auto read = this->add_onu(*epon2_, "02:00:00:03:30:00", 1);
  epon2_->pon->dpoe_onu(emu::parse_mac("02:00:00:03:30:00"))->set(dpoe_link_key(0, kKxOnuEncMode), {0x02});
  // MACs the GPON OLT knows: one only it, one also the second EPON OLT.
  // And one both EPON OLTs know, encrypted by the first OLT's mode.
  const std::string only_gpon = "02:00:00:03:40:00";
  const std::string both_epon = enc[1]->address;
  auto gpon_link = [&](const std::string& mac) {
    auto l = std::make_shared<DpoeLink>(gpon_->links->add_link(), gpon_->olt, nullptr, nullptr, mac, 7,
                                        link_type::Both);
    EXPECT_TRUE(gpon_->olt->addLink(l));
    return l;
  };
  auto g1 = gpon_link(only_gpon);
  auto g2 = gpon_link(enc[0]->address);
  const std::uint32_t e1_link = epon1_->links->add_link();
  epon1_->p->set(emu::PaxuAttrKey{emu::paxu::obj::kPonLink, e1_link, kKxBranchSecurity, kKxEncryptionMode},
                 pec::ui(3));
  auto e1 = std::make_shared<DpoeLink>(e1_link, epon1_->olt, nullptr, nullptr, both_epon, 9, link_type::Both);
  ASSERT_TRUE(epon1_->olt->addLink(e1));

  const emu::Mac enc0 = mac_of(enc[0]);
  // Frames laid out by hand: header, index, length 16, key bytes.
  const auto raw_pdu = [&](const emu::Mac& src, const emu::Bytes& key) {
    emu::Bytes f;
    const emu::Mac dst = emu::parse_mac(this->api_->getInterfaceAddress());
    f.insert(f.end(), dst.begin(), dst.end());
    f.insert(f.end(), src.begin(), src.end());
    for (std::uint8_t b : {0xA8, 0xC8, 0x03, 0x00, 0x50, 0xFE, 0x00, 0x10, 0x00, 0x08, 0x00, 0x10}) f.push_back(b);
    f.insert(f.end(), key.begin(), key.end());
    return f;
  };
  // 30 bytes: six key bytes only.
  const emu::Bytes short_frame = raw_pdu(enc0, {1, 2, 3, 4, 5, 6});
  ASSERT_EQ(short_frame.size(), 30u);
  enum class Count { Invalid, Rejected, Accepted };
  struct Case {
    const char* name;
    std::function<bool()> send;
    Count counted;
    EmulatedOlt* taker;  // null: no table changes
    std::string mac;
  };
  const Case cases[] = {
      {"index 2", [&] { return epon2_->pon->send_key_exchange(enc0, 2, key_of(1)); }, Count::Invalid, nullptr, ""},
      {"length 8", [&] { return epon2_->pon->send_key_exchange(enc0, 0, emu::Bytes(8, 0x77)); }, Count::Invalid,
       nullptr, ""},
      {"a 30-byte frame", [&] { return this->emu_->inject(short_frame); }, Count::Invalid, nullptr, ""},
      {"a link only the GPON OLT knows",
       [&] {
         auto f = raw_pdu(emu::parse_mac(only_gpon), key_of(2));
         emu::pad_frame(f);
         return this->emu_->inject(f);
       },
       Count::Rejected,
       nullptr, ""},
      {"an unencrypted link", [&] { return epon2_->pon->send_key_exchange(emu::parse_mac("02:00:00:03:20:00"), 0, key_of(3)); },
       Count::Rejected, nullptr, ""},
      {"a link the GPON OLT and the second EPON OLT know",
       [&] { return epon2_->pon->send_key_exchange(enc0, 1, key_of(4)); }, Count::Accepted, epon2_,
       emu::mac_text(enc0)},
      {"a link both EPON OLTs know", [&] { return epon2_->pon->send_key_exchange(mac_of(enc[1]), 0, key_of(5)); },
       Count::Accepted, epon1_, emu::mac_text(mac_of(enc[1]))},
      {"an ONU that encrypts, read from it",
       [&] { return epon2_->pon->send_key_exchange(emu::parse_mac("02:00:00:03:30:00"), 0, key_of(6)); },
       Count::Accepted, epon2_, "02:00:00:03:30:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto* e : {gpon_, epon1_, epon2_}) {
      // Start each case from empty tables.
      e->olt->performKeySwitches();
      ASSERT_TRUE(e->olt->keyTable().empty());
    }
    LogCapture cap("WURO");
    const auto before = listener_->counts();
    ASSERT_TRUE(c.send());
    ASSERT_TRUE(common::eventually([&] {
      const auto now = listener_->counts();
      return now.invalid + now.rejected + now.accepted > before.invalid + before.rejected + before.accepted;
    }));
    const auto now = listener_->counts();
    EXPECT_EQ(now.invalid - before.invalid, c.counted == Count::Invalid ? 1u : 0u);
    EXPECT_EQ(now.rejected - before.rejected, c.counted == Count::Rejected ? 1u : 0u);
    EXPECT_EQ(now.accepted - before.accepted, c.counted == Count::Accepted ? 1u : 0u);
    for (auto* e : {gpon_, epon1_, epon2_}) {
      const json t = e->olt->keyTable();
      if (e == c.taker) {
        ASSERT_EQ(t.size(), 1u) << e->mac;
        EXPECT_TRUE(t.contains(c.mac));
      } else {
        EXPECT_TRUE(t.empty()) << e->mac;
      }
    }
    if (c.counted == Count::Invalid) {
      EXPECT_TRUE(cap.has(Level::Error, "Invalid Key Exchange PDU received from ONU " + emu::mac_text(enc0)));
    }
    if (std::string(c.name) == "an unencrypted link") {
      EXPECT_TRUE(cap.has(Level::Warning, "Link 02:00:00:03:20:00  Key Exchange PDU rejected"));
    }
  }
  EXPECT_TRUE(gpon_->pon->key_writes().empty()) << "nothing is ever written on the GPON OLT";

  // The OLT's own checks, for callers other than the listener.
  epon2_->olt->performKeySwitches();
  LogCapture cap("WURO");
  const std::string m = emu::mac_text(enc0);
  EXPECT_FALSE(epon2_->olt->saveEncryptionTransmitKey(m, 2, key_of(7)));
  EXPECT_FALSE(epon2_->olt->saveEncryptionTransmitKey(m, 0, emu::Bytes(15, 1)));
  EXPECT_FALSE(epon2_->olt->saveEncryptionTransmitKey("not a mac", 0, key_of(8)));
  EXPECT_EQ(cap.count(Level::Error, "Received Invalid Encryption Key"), 3u);
  EXPECT_TRUE(epon2_->olt->keyTable().empty());
  EXPECT_TRUE(epon2_->olt->saveEncryptionTransmitKey("020000030000", 1, key_of(9)));  // stored canonical
  EXPECT_EQ(epon2_->olt->keyTable(), (json{{"02:00:00:03:00:00", {{"key index", 2}, {"key value", hex_of(key_of(9))}}}}));
}

// With verbose frame dumps on, neither a log line nor a dump shows a key:
// not when it arrives, is refused, is stored or is switched.
TEST_F(KeyExchangeNet, NoLogLineOrDumpHoldsAKey) {
  LogCapture wuro("WURO");
  LogCapture olt("OLT");
  ::testing::internal::CaptureStdout();
  ASSERT_NO_FATAL_FAILURE(start(true));
  const auto links = encrypted_links(1, 3);
  auto plain = this->add_onu(*epon2_, "02:00:00:03:20:00", 1);
  epon2_->pon->dpoe_onu(emu::parse_mac("02:00:00:03:20:00"))->set(dpoe_link_key(0, kKxOnuEncMode), {0x00});
  std::vector<emu::Bytes> keys;
  for (int k = 0; k < 3; ++k) {
    keys.push_back(key_of(k));
    ASSERT_TRUE(epon2_->pon->send_key_exchange(mac_of(links[k]), 0, keys.back()));
  }
  keys.push_back(key_of(50));
  ASSERT_TRUE(epon2_->pon->send_key_exchange(emu::parse_mac("02:00:00:03:20:00"), 0, keys.back()));
  keys.push_back(key_of(51));
  ASSERT_TRUE(epon2_->pon->send_key_exchange(mac_of(links[0]), 3, keys.back()));  // invalid
  ASSERT_TRUE(common::eventually([&] {
    const auto c = listener_->counts();
    return c.accepted == 3 && c.rejected == 1 && c.invalid == 1;
  }));
  // A switch that fails on the OLT logs too.
  emu::PaxuAttrFault refuse;
  refuse.on_get = false;
  epon2_->p->set_attr_fault({emu::paxu::obj::kPonLink, links[2]->linkId, kKxBranchSecurity, kKxTransmitKey}, refuse);
  epon2_->olt->performKeySwitches();
  EXPECT_EQ(epon2_->pon->key_writes().size(), 4u);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("RECEIVED"), std::string::npos) << "the dumps were on";
  bool warned = false;
  for (const auto& l : wuro.lines())
    if (l.message.find("Failed to switch key") != std::string::npos) warned = true;
  EXPECT_TRUE(warned);
  // The dumps' bytes as one lower-case hex stream: a key split over two
  // dump lines is found whole.
  std::string dumped;
  {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() < 6 || line.compare(4, 2, "  ") != 0 ||
          !std::all_of(line.begin(), line.begin() + 4, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        continue;
      for (char c : line.substr(6, 48))
        if (c != ' ') dumped += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  // The control: the Key Exchange PDUs themselves were dumped (the first
  // link's header: source MAC, EtherType, subtype).
  EXPECT_NE(dumped.find(links[0]->address + "a8c803"), std::string::npos);
  for (const auto& k : keys) {
    const std::string text = hex_of(k);
    EXPECT_EQ(dumped.find(text), std::string::npos) << text;
    for (const auto* cap : {&wuro, &olt})
      for (const auto& l : cap->lines()) {
        std::string m = l.message;
        std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_EQ(m.find(text), std::string::npos) << l.message;
        EXPECT_EQ(m.find(hex_of(k, " ")), std::string::npos) << l.message;
      }
  }
}

// The listener's two threads name themselves and end within about a
// second of the API's clean-up.
TEST_F(KeyExchangeNet, ListenerThreadsAreNamedAndStopWithinASecond) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto names = [] {
    std::vector<std::string> out;
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d)) {
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        if (std::getline(f, n)) out.push_back(n);
      }
      closedir(d);
    }
    return out;
  };
  auto has = [](const std::vector<std::string>& v, const std::string& n) {
    return std::find(v.begin(), v.end(), n) != v.end();
  };
  ASSERT_TRUE(common::eventually([&] { return has(names(), "DPoE Key Sniffe"); }));
  EXPECT_TRUE(has(names(), "DPoE Key Listen"));
  const auto t0 = std::chrono::steady_clock::now();
  listener_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_FALSE(listener_->running());
  EXPECT_EQ(listener_->sniffer(), nullptr);
  EXPECT_FALSE(has(names(), "DPoE Key Listen"));
  EXPECT_FALSE(has(names(), "DPoE Key Sniffe"));
  this->api_->cleanup();
  EXPECT_EQ(this->api_->keyListener(), nullptr);
}

// Key Exchange PDUs from an ONU's own MAC never land where its DPoE
// transport reads answers, with the kernel filters and with the software
// checks that replace them; the listener still takes them.
class KeyExchangeFilterNet : public KeyExchangeNetBase<::testing::TestWithParam<bool>> {
 protected:
  void SetUp() override {
    SnifferSocket::refuseFiltersForTesting(GetParam());
    KeyExchangeNetBase::SetUp();
  }
  void TearDown() override {
    KeyExchangeNetBase::TearDown();
    SnifferSocket::refuseFiltersForTesting(false);
  }
};

TEST_P(KeyExchangeFilterNet, KeyExchangePdusNeverReachADpoeTransportQueue) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto links = encrypted_links(1, 2);
  const std::string onu_mac = colon_mac(links[0]);
  auto global = epon2_->olt->getDpoeMsgListener();
  ASSERT_NE(global, nullptr);
  ASSERT_TRUE(listener_->sniffer());
  EXPECT_EQ(listener_->sniffer()->software_filtering(), GetParam());
  EXPECT_EQ(global->software_filtering(), GetParam());
  // The receive thread of a transport that has no shared one.
  dpoe::Dpoe_Sniffer_Thread::Options so;
  so.mgmt_interface = this->mgmt_;
  so.target = onu_mac;
  dpoe::Dpoe_Sniffer_Thread own(so);
  own.start_thread();
  ASSERT_TRUE(own.wait_ready(5s));
  EXPECT_EQ(own.software_filtering(), GetParam());

  for (int k = 0; k < 5; ++k) ASSERT_TRUE(epon2_->pon->send_key_exchange(mac_of(links[0]), k % 2, key_of(k)));
  ASSERT_TRUE(common::eventually([&] { return listener_->counts().accepted == 5; })) << "the PDUs arrived";
  EXPECT_EQ(epon2_->olt->keyTable()[onu_mac]["key value"], hex_of(key_of(4)));
  EXPECT_FALSE(global->chk_for_frames(onu_mac));
  EXPECT_FALSE(own.get_frames(200ms, false));
  // The ONU's transport answers as before: its answer is the first frame.
  const auto mode = links[0]->getEncryptionModeOnu(true, true);
  ASSERT_TRUE(mode);
  EXPECT_EQ(std::get<int>(*mode), 3) << "Downstream";
  own.stop();
}

INSTANTIATE_TEST_SUITE_P(Filters, KeyExchangeFilterNet, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Software" : "Kernel"; });

}  // namespace key_exchange_net_test
}  // namespace wuro
