// The emulated D-ONU's user ports, driven by hand-written Set frames: which
// settings they take, and the codes they answer for those they refuse.

#include "testing/emulator/dpoe_uni_model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/paxu_test_wire.h"
#include "testing/emulator/wire_bytes.h"

namespace testkit::emu::dpoe {
namespace {

using wire::operator+;

const char* kOnuMac = "02:00:00:00:0e:21";
const char* kHostMac = "02:00:00:00:0b:21";
const DpoeObject kUniPort0{obj::kUserPort, 0};

// Sends raw Set frames to one emulated D-ONU and reads back the single code it answers. The
// emulator comes from the base fixture, so it exists before the ONU is attached to it.
class DpoeUniModelEmu : public TappedEmuFixture {
 protected:
  DpoeUniModelEmu() : onu_(DpoeOnu::attach(emu_, kOnuMac)) {}

  // One Set on User Port 0 with these containers; the answer's one code.
  std::optional<uint8_t> set(const std::string& containers) {
    // Answers left from an earlier Set would otherwise satisfy the wait below and be read as this
    // one's.
    forget_answers();
    const Mac d = parse_mac(kOnuMac), s = parse_mac(kHostMac);
    // After the MACs come the EtherType, subtype 3, flags, code 0xFE, the OUI and opcode 3 (Set).
    // The next line names User Port 0, adds the caller's containers and closes with two zero
    // bytes.
    Bytes f = Bytes(d.begin(), d.end()) + Bytes(s.begin(), s.end()) + from_hex("a8 c8 03 00 50 fe 00 10 00 03") +
              from_hex("d6 00 03 01 00 " + containers + " 00 00");
    // Pads to 60 bytes, the shortest Ethernet frame without its checksum.
    f.resize(std::max<size_t>(f.size(), 60), 0);
    emu_.receive(f);
    if (!wait_sent(1)) return std::nullopt;
    const Bytes a = answers()[0];
    // Set Response, the port's context, then branch, leaf and the code.
    const Bytes head = from_hex("04 d6 00 03 01 00");
    // The opcode sits at 21: 14 bytes of Ethernet header, then subtype, two of flags, code and
    // three of OUI. With the 6 bytes of head, branch is at 27, leaf at 28 and the code at 30, so
    // 31 bytes are needed.
    if (a.size() < 21 + head.size() + 4 || !std::equal(head.begin(), head.end(), a.begin() + 21)) return std::nullopt;
    return a[21 + head.size() + 3];
  }

  DpoeOnu& onu_;
};

TEST_F(DpoeUniModelEmu, SettingsTakeOnlyWhatThePortCanHold) {
  // 1G, 100M and full duplex, all advertised.
  onu_.set({kUniPort0, branch::kAttributes, uni::kAutoNeg}, from_hex("00 1a 00 1a"));
  struct Case {
    const char* name;
    // Each container is a branch byte, a two-byte leaf, a length and the value.
    std::string containers;
    uint8_t code;
    DpoeAttrKey key;
    std::optional<std::string> stored;  // after the Set
  };
  const DpoeAttrKey an{kUniPort0, branch::kAttributes, uni::kAutoNeg};
  const DpoeAttrKey fs{kUniPort0, branch::kAttributes, uni::kMaxFrameSize};
  const DpoeAttrKey enc{kUniPort0, branch::kAttributes, uni::kEncryptionMode};
  const DpoeAttrKey br{kUniPort0, branch::kAttributes, uni::kBcastRateLimit};
  const DpoeAttrKey mac_en{kUniPort0, branch::kClause30, c30::kMacEnableStatus};
  // The cases share one ONU and run in order, so a refused Set must leave what the case before it
  // stored. For 10G, 0x0022 has bit 0x0020 outside the port's 0x001a, so 0x000a stays.
  const Case cases[] = {
      {"advertise 100M only; the written max is ignored", "d7 01 05 04 00 00 00 0a", rc::kNoError, an,
       "00 1a 00 0a"},
      {"advertise 10G, which the port lacks", "d7 01 05 04 00 3f 00 22", rc::kBadParameters, an, "00 1a 00 0a"},
      {"auto-negotiation of the wrong width", "d7 01 05 02 00 1a", rc::kBadParameters, an, "00 1a 00 0a"},
      {"frame size 63", "d7 01 13 02 00 3f", rc::kBadParameters, fs, "07 d0"},
      {"frame size 64", "d7 01 13 02 00 40", rc::kNoError, fs, "00 40"},
      {"encryption 802.1ae", "d7 04 03 01 01", rc::kNoError, enc, "01"},
      {"encryption mode 2", "d7 04 03 01 02", rc::kBadParameters, enc, "01"},
      {"broadcast limit off", "d7 06 01 04 ff ff ff ff", rc::kNoError, br, "ff ff ff ff"},
      {"broadcast limit of 2 bytes", "d7 06 01 02 00 10", rc::kBadParameters, br, "ff ff ff ff"},
      {"MAC disabled", "07 00 1a 01 00", rc::kNoError, mac_en, "00"},
      {"PHY type is read-only", "07 00 20 01 37", rc::kUnsupported, {kUniPort0, branch::kClause30, c30::kPhyType}, "28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set(c.containers), c.code);
    EXPECT_EQ(onu_.get(c.key), from_hex(*c.stored));
  }
}

TEST_F(DpoeUniModelEmu, LoopbackActionsTakeATypeOfZeroOrOne) {
  EXPECT_EQ(set("d9 06 03 01 01"), rc::kNoError);
  EXPECT_EQ(set("d9 06 04 01 00"), rc::kNoError);
  EXPECT_EQ(set("d9 06 03 01 02"), rc::kBadParameters);
  const auto a = onu_.actions();
  // Stops the test here if the count is wrong, since the lines below index both entries.
  ASSERT_EQ(a.size(), 2u) << "a refused action was recorded as run";
  EXPECT_EQ(a[0].leaf, uni::kLoopbackEnable);
  EXPECT_EQ(a[0].value, from_hex("01"));
  EXPECT_EQ(a[1].obj, kUniPort0);
  // A port's media, MAC state and PHY type are there from the start.
  EXPECT_EQ(onu_.get({kUniPort0, branch::kClause30, c30::kMauMediaAvailable}), from_hex("03"));
  EXPECT_EQ(onu_.get({kUniPort0, branch::kClause30, c30::kMacEnableStatus}), from_hex("01"));
}

}  // namespace
}  // namespace testkit::emu::dpoe
