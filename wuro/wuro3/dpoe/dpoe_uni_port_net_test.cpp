// A DPoE UNI port over the wire: the ONU object adopts an emulated D-ONU
// behind the emulated OLT, and the port's reads and writes go to the
// emulator's 'User Port' object, where the tests read what arrived.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/dpoe_uni_model.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/wuro/wuro3/dpoe_onu_net.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/dpoe/dpoe_uni_port.h"

namespace wuro {
namespace dpoe_uni_port_net_test {

using namespace olt_testing;
using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;
namespace ed = emu::dpoe;

constexpr const char* kOlt = "02:00:00:00:0e:73";
constexpr const char* kOnu = "02:00:00:00:5b:00";

// The arguments run leaf, branch, port, although the key itself is ordered object, branch, leaf.
// The defaults point at port 0 and the attribute branch, so most callers pass only a leaf.
emu::DpoeAttrKey port_key(std::uint16_t leaf, std::uint8_t branch = ed::branch::kAttributes, std::uint32_t port = 0) {
  return {{ed::obj::kUserPort, port}, branch, leaf};
}
emu::DpoeAttrKey c30_key(std::uint16_t leaf) { return port_key(leaf, ed::branch::kClause30); }
// Builds the attribute as the emulator holds it: two 16-bit words, high byte first, the capability
// before the advertised word. capab(59, 27) gives 00 3B 00 1B. The shifts matter because the 5G
// and 2.5G bits (512 and 256) lie in the high byte.
Bytes capab(int max, int curr) {
  return {static_cast<std::uint8_t>(max >> 8), static_cast<std::uint8_t>(max), static_cast<std::uint8_t>(curr >> 8),
          static_cast<std::uint8_t>(curr)};
}

namespace cb = dpoe_capab;
constexpr int kDuplex = cb::kFullDuplex | cb::kHalfDuplex;

// Each test starts the emulators itself by calling a bring-up helper. Nothing is done in the
// constructor beyond naming the OLT and the ONU, so port_ is null until bring_up_port has run.
class DpoeUniPortNet : public DpoeOnuNetTest {
 protected:
  DpoeUniPortNet() : DpoeOnuNetTest(kOlt, kOnu) {}

  // The adopted ONU's first UNI port.
  void bring_up_port(std::optional<int> oam_version = 0x22) {
    // A fatal assertion only leaves the function it is in. The wrapper makes this helper stop too
    // when a nested step fails, and callers wrap bring_up_port for the same reason, since they
    // would otherwise go on with a null port_.
    ASSERT_NO_FATAL_FAILURE(bring_up());
    ASSERT_NO_FATAL_FAILURE(make_onu(nullptr, nullptr, oam_version));
    // Adoption has to come before the ports are asked for, and the emulated ONU must already be
    // running for it.
    ASSERT_TRUE(onu_->adopt_device());
    const auto ports = onu_->getUniPorts();
    ASSERT_FALSE(ports.empty());
    // The ONU hands out its ports by their general type. The cast yields null for a port of
    // another kind, which the next check catches.
    port_ = std::dynamic_pointer_cast<DpoeUniPort>(ports[0]);
    ASSERT_NE(port_, nullptr);
    // Adoption sends requests of its own. Dropping them here lets the tests expect an empty
    // request list, or an exact number of writes, from their own calls alone.
    d_->clear_requests();
  }
  // Counts write requests only, so a test can allow the port to read its current state and still
  // require that nothing was changed. Where even a read is unwanted, the tests check that
  // requests() is empty instead.
  int sets() const {
    int n = 0;
    for (const auto& r : d_->requests()) n += r.kind == emu::DpoeRequestKind::Set;
    return n;
  }

  std::shared_ptr<DpoeUniPort> port_;
};

// Lowering the maximum speed clears the faster bits only; the emulator
// holds what the port advertises afterwards.
TEST_F(DpoeUniPortNet, SetSpeedAdvertisesThatSpeedAndTheSlowerOnes) {
  ASSERT_NO_FATAL_FAILURE(bring_up_port());
  // The word is 32 + 16 + 8 + 3 = 59: three speeds and both duplex bits, with no 2.5G bit, which
  // the refusal further down relies on.
  const int max = cb::k10G | cb::k1G | cb::k100M | kDuplex;
  d_->set(port_key(emu::dpoe::uni::kAutoNeg), capab(max, max));
  // The read is forced so that the answer comes from the word just placed in the emulator and the
  // port's cache holds that word before setSpeed works from it.
  EXPECT_EQ(port_->getSpeed(true), "10Gbps");
  LogCapture cap("WURO");
  ASSERT_TRUE(port_->setSpeed("1Gbps"));
  // The advertised word goes from 59 to 27: only the 10G bit (32) is dropped, while 16, 8 and the
  // duplex bits 3 stay. The capability word is still 59.
  EXPECT_EQ(d_->get(port_key(emu::dpoe::uni::kAutoNeg)), capab(max, cb::k1G | cb::k100M | kDuplex));
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro's arguments at the comma in the list.
  EXPECT_EQ(port_->getAdvertisedSpeedList(), (std::vector<std::string>{"1Gbps", "100Mbps"}));
  EXPECT_EQ(port_->getSupportedSpeedList(), (std::vector<std::string>{"10Gbps", "1Gbps", "100Mbps"}));
  EXPECT_EQ(port_->getSpeed(), "1Gbps");

  // The same speed again, and one the port cannot do: nothing is written.
  d_->clear_requests();
  // Asking for the value already held counts as success, so callers need not compare first.
  EXPECT_TRUE(port_->setSpeed("1Gbps"));
  EXPECT_TRUE(cap.has(Level::Info, "Skipping change of Speed (1Gbps) - value is the same"));
  EXPECT_FALSE(port_->setSpeed("2.5Gbps"));
  EXPECT_TRUE(cap.has(Level::Error, "Unsupported port speed (2.5Gbps)"));
  EXPECT_EQ(sets(), 0);

  // Raising it again sets only its own bit; the slower ones stay.
  ASSERT_TRUE(port_->setSpeed("10Gbps"));
  // 27 with the 10G bit (32) added is 59 again, so lowering and raising the speed leaves no trace
  // in the word.
  EXPECT_EQ(d_->get(port_key(emu::dpoe::uni::kAutoNeg)), capab(max, max));
}

// An advertised list: validated against the capability before anything is
// sent; other bits of the word stay.
TEST_F(DpoeUniPortNet, AdvertisedSpeedListIsCheckedBeforeAnyFrame) {
  ASSERT_NO_FATAL_FAILURE(bring_up_port());
  // The capability is 32 + 16 + 8 + 64 + 3 = 123. The port starts out advertising 98, which is
  // 10G, flow control and full duplex without half duplex, so a write that copied the capability
  // by mistake would show.
  const int max = cb::k10G | cb::k1G | cb::k100M | cb::kFlowControl | kDuplex;
  d_->set(port_key(emu::dpoe::uni::kAutoNeg), capab(max, cb::k10G | cb::kFlowControl | cb::kFullDuplex));
  // This forced read fills the cache. The refused cases below expect no request at all, not even a
  // read, so the capability has to be known beforehand.
  ASSERT_FALSE(port_->getPortAutoNegotiation().empty());
  struct Case {
    const char* name;
    json list;
    std::optional<int> written;  // nullopt: nothing sent
    const char* error;
  };
  // The cases share one port and run in order. The refused ones leave the word at 98, "two speeds"
  // turns it into 16 + 8 + 64 + 2 = 90, and "none" leaves 66, which is flow control and full
  // duplex with no speed.
  const Case cases[] = {
      {"5G without the capability", json::array({"5Gbps"}), std::nullopt, "Unsupported port speed (5Gbps)"},
      {"an unknown name after a good one", json::array({"1Gbps", "1Tbps"}), std::nullopt,
       "Unsupported port speed (1Tbps)"},
      {"not a list", json("1Gbps"), std::nullopt, "speed_list is not a list"},
      {"two speeds", json::array({"100Mbps", "1Gbps"}), cb::k1G | cb::k100M | cb::kFlowControl | cb::kFullDuplex,
       nullptr},
      {"none", json::array(), cb::kFlowControl | cb::kFullDuplex, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d_->clear_requests();
    LogCapture cap("WURO");
    // Whether a word is expected on the wire also tells the expected return value: a refused list
    // returns false and sends nothing.
    EXPECT_EQ(port_->setAdvertisedSpeedList(c.list), c.written.has_value());
    if (!c.written) {
      EXPECT_TRUE(d_->requests().empty());
      EXPECT_TRUE(cap.has(Level::Error, c.error));
      continue;
    }
    const auto w = onu_sets(port_key(emu::dpoe::uni::kAutoNeg));
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].value, capab(0, *c.written)) << "the write carries max_capab 0 and the new word";
    // The emulator keeps its own capability although the write carried zero there. For the word 90
    // the write is 00 00 00 5A and the stored value 00 7B 00 5A.
    EXPECT_EQ(d_->get(port_key(emu::dpoe::uni::kAutoNeg)), capab(max, *c.written));
  }
  // The ONU refuses the word: reported, and the cache keeps what it had.
  d_->set_attr_fault(port_key(emu::dpoe::uni::kAutoNeg), emu::DpoeAttrFault{ed::rc::kBadParameters, false, true, 1});
  LogCapture cap("WURO");
  EXPECT_FALSE(port_->setAdvertisedSpeedList(json::array({"10Gbps"})));
  EXPECT_TRUE(cap.has(Level::Error, "Failed to set port speeds"));
  EXPECT_EQ(port_->getLastReturnCode(false), "Bad Parameters");
  // The last accepted case cleared the speed bits, so the answer is a list that is present but
  // empty. Had the refused 10G word entered the cache, "10Gbps" would show up here.
  EXPECT_EQ(port_->getAdvertisedSpeedList(), std::vector<std::string>{});
}

// Duplex: the two bits move together with the speed bits left alone, and a
// later speed change starts from the duplex just written.
TEST_F(DpoeUniPortNet, DuplexAndSpeedWritesBuildOnEachOther) {
  ASSERT_NO_FATAL_FAILURE(bring_up_port());
  // The word is 16 + 8 + 2 = 26.
  const int max = cb::k1G | cb::k100M | cb::kFullDuplex;  // no half duplex
  d_->set(port_key(emu::dpoe::uni::kAutoNeg), capab(max, max));
  EXPECT_EQ(port_->getDuplex(true), "Full");
  EXPECT_EQ(port_->getSupportedDuplexList(), std::vector<std::string>{"Full"});
  LogCapture cap("WURO");
  d_->clear_requests();
  EXPECT_FALSE(port_->setDuplex("Auto"));
  EXPECT_FALSE(port_->setDuplex("Half"));
  EXPECT_FALSE(port_->setDuplex("Simplex"));
  // One unsupported name refuses the whole list; the supported "Full" is not written on its own.
  EXPECT_FALSE(port_->setAdvertisedDuplexList(json::array({"Full", "Half"})));
  EXPECT_FALSE(port_->setAdvertisedDuplexList(json("Full")));
  EXPECT_TRUE(cap.has(Level::Error, "Unsupported port duplex (Half)"));
  EXPECT_TRUE(cap.has(Level::Error, "duplex_list is not a list"));
  EXPECT_EQ(sets(), 0);

  ASSERT_TRUE(port_->setAdvertisedDuplexList(json::array()));
  // Clearing the duplex takes 26 down to 24, leaving both speed bits in place.
  EXPECT_EQ(d_->get(port_key(emu::dpoe::uni::kAutoNeg)), capab(max, cb::k1G | cb::k100M));
  ASSERT_TRUE(port_->setSpeed("100Mbps"));
  // The speed change starts from 24 and drops the 1G bit, which gives 8. Starting from a stale 26
  // would give 10 and turn full duplex on again.
  EXPECT_EQ(d_->get(port_key(emu::dpoe::uni::kAutoNeg)), capab(max, cb::k100M))
      << "the speed write brought back the duplex bit cleared before it";
  ASSERT_TRUE(port_->setDuplex("Full"));
  // Adding the full duplex bit to 8 gives 10; the 100M speed chosen just before is kept.
  EXPECT_EQ(d_->get(port_key(emu::dpoe::uni::kAutoNeg)), capab(max, cb::k100M | cb::kFullDuplex));
  EXPECT_EQ(port_->getAdvertisedDuplexList(), std::vector<std::string>{"Full"});
  d_->clear_requests();
  EXPECT_TRUE(port_->setDuplex("Full"));
  EXPECT_TRUE(cap.has(Level::Info, "Skipping change of duplex (Full) - value is the same"));
  EXPECT_EQ(sets(), 0);
}

// Range checks send nothing; accepted values arrive as the port's leaf.
TEST_F(DpoeUniPortNet, PortSettingsWithinTheirRanges) {
  ASSERT_NO_FATAL_FAILURE(bring_up_port());
  namespace u = emu::dpoe::uni;
  struct Case {
    const char* name;
    // The calls are stored and run later in the loop, so each one happens after the requests were
    // cleared and the log capture was started.
    std::function<bool()> call;
    std::uint16_t leaf;
    std::optional<Bytes> written;  // nullopt: refused, nothing sent
    const char* error = nullptr;
  };
  // Order matters here, because the accepted values are read back after the loop. For example, 64
  // is written as the frame size and 65536 is then refused, so 64 must still be there. The byte
  // lists also fix the widths: four bytes for the rate limit, two for sizes and learning limits,
  // one for switches and modes.
  const Case cases[] = {
      {"broadcast limit off", [&] { return port_->setBroadcastRateLimit(4294967295LL); }, u::kBcastRateLimit,
       Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
      {"broadcast limit past 32 bits", [&] { return port_->setBroadcastRateLimit(4294967296LL); }, u::kBcastRateLimit,
       std::nullopt, "Value for Broadcast Rate Limit (4294967296) must be between 0-4294967295"},
      {"broadcast limit negative", [&] { return port_->setBroadcastRateLimit(-1); }, u::kBcastRateLimit, std::nullopt},
      {"frame size 63", [&] { return port_->setMaxFrameSizeLimit(63); }, u::kMaxFrameSize, std::nullopt,
       "Value for Max Frame Size Limit (63) must be between 64-65535"},
      {"frame size 64", [&] { return port_->setMaxFrameSizeLimit(64); }, u::kMaxFrameSize, Bytes{0x00, 0x40}},
      {"frame size 65536", [&] { return port_->setMaxFrameSizeLimit(65536); }, u::kMaxFrameSize, std::nullopt},
      {"max allowed 65535", [&] { return port_->setMacLearningMaxAllowed(65535); }, u::kMaxAllowed,
       Bytes{0xFF, 0xFF}},
      {"max allowed 65536", [&] { return port_->setMacLearningMaxAllowed(65536); }, u::kMaxAllowed, std::nullopt,
       "Value for MAC Learning Max Allowed (65536) must be between 0-65535"},
      {"min guaranteed 64", [&] { return port_->setMacLearningMinGuaranteed(64); }, u::kMinGuarantee,
       Bytes{0x00, 0x40}},
      {"min guaranteed -1", [&] { return port_->setMacLearningMinGuaranteed(-1); }, u::kMinGuarantee, std::nullopt,
       "Value for MAC Learning Min Guaranteed (-1) must be between 0-65535"},
      {"local switching on", [&] { return port_->setLocalSwitching(true); }, u::kLocalSwitching, Bytes{0x01}},
      {"admission control off", [&] { return port_->setSourceAddressAdmissionControl(false); }, u::kSaAdmission,
       Bytes{0x00}},
      {"encryption 802.1ae", [&] { return port_->setEncryptionMode("802.1ae"); }, u::kEncryptionMode, Bytes{0x01}},
      {"encryption AES", [&] { return port_->setEncryptionMode("AES"); }, u::kEncryptionMode, std::nullopt,
       "Value for Encryption Mode (AES) must be either 'Off' or '802.1ae'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d_->clear_requests();
    LogCapture cap("WURO");
    EXPECT_EQ(c.call(), c.written.has_value());
    if (!c.written) {
      EXPECT_TRUE(d_->requests().empty());
      // Cases without a text check only that the value is refused and nothing is sent.
      if (c.error) {
        EXPECT_TRUE(cap.has(Level::Error, c.error));
      }
      continue;
    }
    const auto w = onu_sets(port_key(c.leaf));
    // Exactly one write per accepted call: a setter that repeated itself would fail here even if
    // the stored value were right.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].value, *c.written);
  }
  // Read back from the port.
  EXPECT_EQ(port_->getBroadcastRateLimit(), 4294967295LL);
  EXPECT_EQ(port_->getMaxFrameSizeLimit(), 64);
  EXPECT_EQ(port_->getMacLearningMaxAllowed(), 65535);
  EXPECT_EQ(port_->getMacLearningMinGuaranteed(), 64);
  EXPECT_EQ(port_->getLocalSwitching(), true);
  EXPECT_EQ(port_->getSourceAddressAdmissionControl(), false);
  // The expected value is spelled out as a string inside the variant, since the getter can answer
  // with either a name or a number.
  EXPECT_EQ(port_->getEncryptionMode(), (std::optional<std::variant<int, std::string>>(std::string("802.1ae"))));
  // A mode already held is not written again; a code without a name reads as the number.
  d_->clear_requests();
  // The read just above left the mode in the cache, so the comparison needs no request.
  EXPECT_TRUE(port_->setEncryptionMode("802.1ae"));
  EXPECT_TRUE(d_->requests().empty());
  // The value is changed behind the port's back. The getter reads by default, so it sees 5 and not
  // the cached 802.1ae.
  d_->set(port_key(u::kEncryptionMode), {0x05});
  EXPECT_EQ(port_->getEncryptionMode(), (std::optional<std::variant<int, std::string>>(5)));
}

// A DPoE OAM 1.0 ONU has neither S-interface encryption nor interface
// types: both answer without a request.
TEST_F(DpoeUniPortNet, Oam1OnuIsNotAskedForOam2Attributes) {
  ASSERT_NO_FATAL_FAILURE(bring_up_port(0x10));
  EXPECT_FALSE(port_->getEncryptionMode().has_value());
  EXPECT_EQ(port_->getLastReturnCode(false), "Unsupported");
  // Puts another code in place of the one the getter left, so that the check after the setter
  // proves the setter stored its own.
  port_->dev_rc = 0x80;
  EXPECT_FALSE(port_->setEncryptionMode("Off"));
  EXPECT_EQ(port_->getLastReturnCode(), 0xA1);
  EXPECT_TRUE(onu_->getInterfaceTypes().is_null());
  // Neither forcing the read nor asking for codes gets past the version check.
  EXPECT_TRUE(onu_->getInterfaceTypes(true, true).is_null());
  EXPECT_TRUE(d_->requests().empty());
  // Without types every S interface is a UNI port, even one whose type the
  // ONU would name as not for service.
  d_->set_uint(dpoe_onu_key(dpoe_leaf::kLfNumS), 2, 1);
  d_->set(dpoe_onu_key(0x0010), {1, 1});
  EXPECT_EQ(onu_->getUniPorts(true).size(), 2u);
  for (const auto& r : d_->requests())
    for (const auto& it : r.items) EXPECT_NE(it.leaf, 0x0010) << "the interface types were read";
}

// Clause 30 readings of the port and their names.
TEST_F(DpoeUniPortNet, PhyMediaAndDuplexStatusNames) {
  ASSERT_NO_FATAL_FAILURE(bring_up_port());
  namespace c = emu::dpoe::c30;
  struct Phy {
    std::uint8_t code;
    const char* name;
  };
  // The values sit on and next to named codes: 40 has a name while 41 does not, and both ends of
  // the byte, 0 and 255, are unnamed.
  for (const Phy p : {Phy{40, "1000BASE-T"}, Phy{41, "Undefined"}, Phy{55, "10GBASE-T"}, Phy{7, "10Mbps"},
                      Phy{0, "Undefined"}, Phy{255, "Undefined"}}) {
    SCOPED_TRACE(p.code);
    // The emulator's value changes on each pass without clear_cache being called, so these getters
    // pass only if they ask the port each time. The media and duplex loops below depend on the
    // same thing.
    d_->set(c30_key(c::kPhyType), {p.code});
    EXPECT_EQ(port_->getPhyType(), p.name);
    EXPECT_EQ(port_->getPhyTypeRaw(), p.code);
  }
  struct Media {
    std::uint8_t code;
    int state;
  };
  for (const Media m : {Media{3, 1}, Media{4, 0}, Media{2, 0}}) {
    SCOPED_TRACE(m.code);
    d_->set(c30_key(c::kMauMediaAvailable), {m.code});
    EXPECT_EQ(port_->getMauMediaAvailable(), m.code);
    // Of the three codes tried, only 3 counts as up; its neighbours 2 and 4 both read as 0.
    EXPECT_EQ(port_->getState(), m.state);
  }
  struct Dup {
    std::uint8_t code;
    const char* name;
  };
  for (const Dup d : {Dup{1, "Half"}, Dup{2, "Full"}, Dup{3, "Unknown"}, Dup{9, "Unknown"}}) {
    SCOPED_TRACE(d.code);
    d_->set(c30_key(c::kDuplexStatus), {d.code});
    EXPECT_EQ(port_->getCurrentDuplex(), d.name);
  }
  d_->set(c30_key(c::kMacAddress), {0x02, 0x00, 0x00, 0x00, 0x5b, 0x07});
  EXPECT_EQ(port_->getMacAddress(), "02:00:00:00:5b:07");
  // Nothing obtained: null, not a default.
  d_->erase(c30_key(c::kMauMediaAvailable));
  EXPECT_FALSE(port_->getState().has_value());
  EXPECT_EQ(port_->getLastReturnCode(false), "Unsupported");
}

TEST_F(DpoeUniPortNet, AdminStateIsWrittenOnlyWhenItChanges) {
  ASSERT_NO_FATAL_FAILURE(bring_up_port());
  const auto key = c30_key(emu::dpoe::c30::kMacEnableStatus);
  LogCapture cap("WURO");
  EXPECT_FALSE(port_->setAdminState(2));
  EXPECT_TRUE(cap.has(Level::Error, "Admin State (2) must be zero or one"));
  // No request at all: the range is checked before the current state is looked up.
  EXPECT_TRUE(d_->requests().empty());
  EXPECT_TRUE(port_->setAdminState(1));  // the emulated port is enabled
  EXPECT_TRUE(cap.has(Level::Info, "Skipping change of State (1) - value is the same"));
  // Only writes are counted here, because finding out that the port is already enabled may take a
  // read.
  EXPECT_EQ(sets(), 0);
  ASSERT_TRUE(port_->setAdminState(0));
  EXPECT_EQ(d_->get(key), Bytes{0x00});
  EXPECT_TRUE(cap.has(Level::Info, "UNI Port 0  Disabled"));
  EXPECT_EQ(port_->getAdminState(), 0);
  EXPECT_EQ(port_->getInfo()["State"], 0);
  // The cache goes with clear_cache: the next read asks the port.
  d_->set(key, {0x01});
  // The emulator now says 1 but the port still answers 0, which shows that the value comes from
  // the cache.
  EXPECT_EQ(port_->getAdminState(), 0);
  port_->clear_cache();
  EXPECT_EQ(port_->getAdminState(), 1);
}

TEST_F(DpoeUniPortNet, MacTablesFollowTheActions) {
  ASSERT_NO_FATAL_FAILURE(bring_up_port());
  // A table that was read and has no entries is an empty list; a missing value is kept for a
  // failed read.
  EXPECT_EQ(port_->getDynamicMacAddressTable(), std::vector<std::string>{});
  ASSERT_TRUE(port_->addDynamicMacAddresses({"02:00:00:00:00:0b", "02:00:00:00:00:0a"}));
  // The addresses went in as 0b, 0a and are expected as 0a, 0b, so the result is in ascending
  // order, not in order of insertion.
  EXPECT_EQ(port_->getDynamicMacAddressTable(), (std::vector<std::string>{"02:00:00:00:00:0a", "02:00:00:00:00:0b"}));
  ASSERT_TRUE(port_->removeDynamicMacAddresses({"02:00:00:00:00:0a"}));
  EXPECT_EQ(port_->getDynamicMacAddressTable(), std::vector<std::string>{"02:00:00:00:00:0b"});
  ASSERT_TRUE(port_->addStaticMacAddresses({"02:00:00:00:00:0c"}));
  EXPECT_EQ(port_->getStaticMacAddressTable(), std::vector<std::string>{"02:00:00:00:00:0c"});
  // The two tables are separate: a static address must not appear among the dynamic ones, and
  // clearing the dynamic table below must leave the static one alone.
  EXPECT_EQ(port_->getDynamicMacAddressTable(), std::vector<std::string>{"02:00:00:00:00:0b"});
  ASSERT_TRUE(port_->clearDynamicMacAddrTable());
  EXPECT_EQ(port_->getDynamicMacAddressTable(), std::vector<std::string>{});
  EXPECT_EQ(port_->getStaticMacAddressTable(), std::vector<std::string>{"02:00:00:00:00:0c"});

  d_->clear_requests();
  LogCapture cap("WURO");
  // An empty list is refused rather than taken as nothing to do, and it does not stand for
  // clearing the table.
  EXPECT_FALSE(port_->addStaticMacAddresses({}));
  EXPECT_FALSE(port_->removeDynamicMacAddresses({}));
  EXPECT_TRUE(cap.has(Level::Error, "No MAC addresses were specified"));
  EXPECT_TRUE(d_->requests().empty());
  // A table the port does not answer is null, not empty.
  d_->set_attr_fault(port_key(ed::leaf::kStaticMacTable), emu::DpoeAttrFault{ed::rc::kUnsupported, true, false, -1});
  EXPECT_FALSE(port_->getStaticMacAddressTable().has_value());
}

// Loopback is retried: up to three actions while the port refuses.
TEST_F(DpoeUniPortNet, LoopbackTakesUpToThreeTries) {
  ASSERT_NO_FATAL_FAILURE(bring_up_port());
  const auto key = port_key(emu::dpoe::uni::kLoopbackEnable, ed::branch::kActions);
  // Counts how often the enable action itself was sent, looking at the values inside each request,
  // so other traffic does not disturb the number.
  auto tries = [&] {
    int n = 0;
    for (const auto& r : d_->requests())
      for (const auto& v : r.values) n += v.key == key;
    return n;
  };
  struct Case {
    int refusals;  // -1: always
    bool ok;
    int tries;
  };
  // With two refusals the third action succeeds, the last one allowed. When the port keeps
  // refusing, the port object must give up after three and report failure.
  for (const Case c : {Case{0, true, 1}, Case{2, true, 3}, Case{-1, false, 3}}) {
    SCOPED_TRACE(c.refusals);
    // The fault of the previous case would otherwise carry over and add refusals to this one.
    d_->clear_attr_faults();
    if (c.refusals) d_->set_attr_fault(key, emu::DpoeAttrFault{ed::rc::kSystemBusy, false, true, c.refusals});
    d_->clear_requests();
    LogCapture cap("WURO");
    EXPECT_EQ(port_->enableLoopback(1), c.ok);
    EXPECT_EQ(tries(), c.tries);
    // The error belongs to the final outcome: two refusals followed by a success must log nothing.
    EXPECT_EQ(cap.has(Level::Error, "Unable to Enable Loopback"), !c.ok);
  }
  EXPECT_EQ(port_->getLastReturnCode(false), "System Busy");
  d_->clear_attr_faults();
  ASSERT_TRUE(port_->disableLoopback());
  ASSERT_FALSE(d_->actions().empty());
  EXPECT_EQ(d_->actions().back().obj, (emu::DpoeObject{ed::obj::kUserPort, 0}));
  EXPECT_EQ(d_->actions().back().leaf, emu::dpoe::uni::kLoopbackDisable);
  // The default argument, 0 for the PHY layer, is sent as a single byte.
  EXPECT_EQ(d_->actions().back().value, Bytes{0x00});
}

// The port's queues live in the ONU's LLID and queue configuration; its
// rate limits on the Queue objects the port owns (type 3, port number).
TEST_F(DpoeUniPortNet, PortQueuesAndTheirRateLimits) {
  ASSERT_NO_FATAL_FAILURE(bring_up_port());
  // The emulated port starts with one queue of size 50.
  EXPECT_EQ(port_->getQueues(), (std::optional<DpoeLlidQueueConfig::Queues>{{50}}));
  ASSERT_TRUE(port_->setQueues({40, 30}));
  const auto cfg = onu_sets(dpoe_onu_key(dpoe_leaf::kLfLlidQueueConfig));
  ASSERT_EQ(cfg.size(), 1u);
  // The final three bytes are the port's part: a count of 2, then the sizes 40 and 30. The bytes
  // before them go along in the same single write.
  EXPECT_EQ(cfg[0].value, (Bytes{0x01, 0x01, 160, 0x01, 0x02, 40, 30}));
  EXPECT_EQ(port_->getQueues(true), (std::optional<DpoeLlidQueueConfig::Queues>{{40, 30}}));

  // The object id names the owner as well as the queue. For owner type 3, port 0 and queue 1 it is
  // 0x00030001, the value checked on the last request below.
  const emu::DpoeAttrKey cir{{ed::obj::kQueue, ed::queue_id(ed::obj::kUserPort, 0, 1)}, ed::branch::kAttributes,
                             0x0604};
  // Two bytes of burst size followed by four bytes of rate, high byte first: 00 08 is 8 and 00 00
  // 01 F4 is 500. The getter returns them in that order.
  d_->set(cir, {0x00, 0x08, 0x00, 0x00, 0x01, 0xF4});
  const auto got = port_->getQueueCIR(1);
  EXPECT_EQ(got.first, 8);
  EXPECT_EQ(got.second, 500);
  ASSERT_TRUE(port_->setQueueCIR(1, 16, 1000));
  // A burst of 16 is 00 10 and a rate of 1000 is 00 00 03 E8.
  EXPECT_EQ(d_->get(cir), (Bytes{0x00, 0x10, 0x00, 0x00, 0x03, 0xE8}));
  EXPECT_EQ(d_->requests().back().obj.id, 0x00030001u);

  // Queue 2 equals the port's queue count: refused without a request.
  d_->clear_requests();
  LogCapture cap("WURO");
  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  // With two queues the valid numbers are 0 and 1. The cases try the first number past the end and
  // a negative one, and the count must come from the cache, as no request is allowed.
  const Case cases[] = {
      {"get CIR", [&] { return port_->getQueueCIR(2).first.has_value(); }},
      {"get EIR", [&] { return port_->getQueueEIR(2).second.has_value(); }},
      {"set CIR", [&] { return port_->setQueueCIR(2, 1, 1); }},
      {"set EIR", [&] { return port_->setQueueEIR(-1, 1, 1); }},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.call()) << c.name;
  EXPECT_TRUE(cap.has(Level::Error, "Invalid queue (2)"));
  EXPECT_TRUE(cap.has(Level::Error, "Invalid queue (-1)"));
  EXPECT_TRUE(d_->requests().empty());
}

TEST_F(DpoeUniPortNet, CountersAreThePortsOwn) {
  ASSERT_NO_FATAL_FAILURE(bring_up_port());
  // Different values in the two groups, 7 and 3, make a mixed-up counter visible.
  d_->set_counter(port_key(0x022D), 7);  // Rx Frames Broadcast
  d_->set_counter(port_key(0x0204), 3);  // Rx Frame 64
  const json x = port_->getXcastCounters();
  EXPECT_EQ(x["RX Frames Broadcast"], 7);
  // This counter was never set, so a zero must come back as an entry of its own instead of being
  // left out.
  EXPECT_EQ(x["TX Frames Unicast"], 0) << "zeros are kept";
  const json p = port_->getPktCounters();
  EXPECT_EQ(p["RX Frames 64"], 3);
  EXPECT_TRUE(p.contains("TX Frames Green"));
  EXPECT_TRUE(p.contains("TX Frames 1519-Plus"));
}

// Interface types as names or codes, cached in the form last asked for;
// the UNI ports are made for the service interfaces only.
TEST_F(DpoeUniPortNet, InterfaceTypesNameTheSInterfaces) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  ASSERT_TRUE(onu_->adopt_device());
  // The interface count is changed after adoption, so the port list has to be forced further down
  // to take it into account.
  d_->set_uint(dpoe_onu_key(dpoe_leaf::kLfNumS), 4, 1);
  d_->set(dpoe_onu_key(0x0010), {0, 9, 3, 200});
  // Looks at the items within read requests, since one request can ask for several attributes at
  // once.
  auto type_reads = [&] {
    int n = 0;
    for (const auto& r : d_->requests())
      for (const auto& it : r.items) n += r.kind == emu::DpoeRequestKind::Get && it.leaf == 0x0010;
    return n;
  };
  d_->clear_requests();
  EXPECT_EQ(onu_->getInterfaceTypes(), (json{"unspecified", "CMCI", "eSTB-DSG", "Unknown"}));
  EXPECT_EQ(onu_->getInterfaceTypes(false), (json{"unspecified", "CMCI", "eSTB-DSG", "Unknown"}));
  EXPECT_EQ(type_reads(), 1);
  // The cache holds names at this point and cannot answer for codes: 200 was stored as "Unknown",
  // so the number is lost and a new read is needed.
  EXPECT_EQ(onu_->getInterfaceTypes(false, true), (json{0, 9, 3, 200}));
  EXPECT_EQ(type_reads(), 2) << "a cache of names answered for codes";
  EXPECT_EQ(onu_->getInterfaceTypes(false, true), (json{0, 9, 3, 200}));
  EXPECT_EQ(type_reads(), 2);

  std::vector<int> numbers;
  for (const auto& p : onu_->getUniPorts(true)) numbers.push_back(p->getPortNumber());
  // Interface 2, the eSTB-DSG one, gets no port, and the next port is still number 3. Port numbers
  // follow the interface's position and are not closed up. The unknown type 200 does get a port.
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 3}));
}

// The transport's message statistics: counted per request, cleared only
// when asked; none without a transport.
TEST_F(DpoeUniPortNet, OamStatsCountAndClear) {
  ASSERT_NO_FATAL_FAILURE(bring_up_port());
  // The call clears by default, which drops what bring-up counted, so the numbers below come from
  // the three reads alone.
  onu_->getOamStats();
  // The MAC address is read from the port on each call, so three calls make three requests.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(port_->getMacAddress().has_value());
  const json s = onu_->getOamStats(false);
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // Sorted so that the check covers which keys exist, whatever order they are reported in.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"OMCI/OAM Requests", "OMCI/OAM Resp Time Avg", "OMCI/OAM Resp Time Max",
                                            "OMCI/OAM Resp Time Min", "OMCI/OAM Responses", "OMCI/OAM Time to Send Avg",
                                            "OMCI/OAM Time to Send Max", "OMCI/OAM Time to Send Min",
                                            "OMCI/OAM Timeouts"}));
  EXPECT_EQ(s["OMCI/OAM Requests"], 3);
  EXPECT_EQ(s["OMCI/OAM Responses"], 3);
  EXPECT_EQ(s["OMCI/OAM Timeouts"], 0);
  // Times vary from run to run, so only their relation is checked.
  EXPECT_GE(s["OMCI/OAM Resp Time Max"].get<long long>(), s["OMCI/OAM Resp Time Min"].get<long long>());
  // This read still sees 3 because the one before did not clear; it clears in turn, and the next
  // read must give 0.
  EXPECT_EQ(onu_->getOamStats()["OMCI/OAM Requests"], 3) << "a read without clearing cleared";
  EXPECT_EQ(onu_->getOamStats()["OMCI/OAM Requests"], 0);

  // Created but never adopted, this ONU has no transport.
  auto lone = DpoeOnu::create("02:00:00:00:5b:80", olt_->getOptions());
  LogCapture cap("WURO");
  EXPECT_EQ(lone->getOamStats(), json::object());
  EXPECT_TRUE(cap.has(Level::Error, "Unable to acquire ONU OAM Transport"));
  // The port holds its ONU only weakly, so `lone` has to stay alive while the port is used. The
  // failure checked is then the missing transport and not a vanished ONU.
  auto orphan = std::make_shared<DpoeUniPort>(0, lone, 0);
  EXPECT_FALSE(orphan->setSpeed("1Gbps"));
  EXPECT_TRUE(cap.has(Level::Error, "UNI Port 0  Failed to acquire ONU OAM Transport"));
  // Without a transport the counters are an empty object rather than null, so callers can look
  // through the result as usual.
  EXPECT_EQ(orphan->getPktCounters(), json::object());
  lone->cleanup();
}

}  // namespace dpoe_uni_port_net_test
}  // namespace wuro
