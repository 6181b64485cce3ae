#include "wuro/lib/lldp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "common/command.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/wuro/lib/hex_testing.h"
#include "wuro/lib/utils.h"

namespace wuro {
namespace {

using nlohmann::ordered_json;

using hex_testing::hex;

ordered_json bin(const char* text) { return ordered_json::binary(hex(text)); }

TEST(Lldp, DecodingExamples) {
  struct Case {
    const char* what;
    unsigned type;
    const char* value;
    ordered_json expected;
  };
  const std::vector<Case> cases = {
      {"chassis id as MAC", 1, "04 00 11 22 33 44 55",
       {{"Chassis ID Subtype", "MAC Address"}, {"Chassis ID", "00:11:22:33:44:55"}}},
      {"chassis id of another subtype keeps its bytes", 1, "07 61 62 FF",
       {{"Chassis ID Subtype", "Locally Assigned"}, {"Chassis ID", bin("61 62 FF")}}},
      {"chassis subtype not in the table", 1, "09 01", {{"Chassis ID Subtype", 9}, {"Chassis ID", bin("01")}}},
      {"empty chassis id", 1, "", ordered_json::object()},
      {"port id as MAC", 2, "03 00 11 22 33 44 55",
       {{"Port ID Subtype", "MAC Address"}, {"Port ID", "00:11:22:33:44:55"}}},
      {"port id as interface name", 2, "05 67 65 2D 30 2F 31",
       {{"Port ID Subtype", "Interface Name"}, {"Port ID", "ge-0/1"}}},
      {"port id text cut at an invalid byte", 2, "07 61 C3 A9 62 C3", {{"Port ID Subtype", "Locally Assigned"}, {"Port ID", "a\xC3\xA9" "b"}}},
      {"time to live", 3, "00 78", 120},
      {"time to live of one byte", 3, "01", nullptr},
      {"system name cut at position 5", 5, "73 77 69 74 63 FF 68", "switc"},
      {"system name with an overlong form", 5, "61 C0 80", "a"},
      {"system name with a surrogate", 5, "61 ED A0 80", "a"},
      {"empty system description", 6, "", ""},
      {"port description", 4, "75 70 6C 69 6E 6B", "uplink"},
      {"capabilities as Latin-1", 7, "00 14 00 E4", std::string("\x00\x14\x00\xC3\xA4", 5)},
      {"management address IPv4", 8, "05 01 C0 A8 01 0A 02 00 00 00 07 00",
       {{"Address String Length", 5},
        {"Address Subtype", "IPv4"},
        {"Management Address", "192.168.1.10"},
        {"Interface Subtype", "IfIndex"},
        {"Interface Number", 7},
        {"OID String Length", 0}}},
      {"management address IPv6 with an OID", 8,
       "11 02 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 03 00 00 00 02 03 31 2E 33",
       {{"Address String Length", 17},
        {"Address Subtype", "IPv6"},
        {"Management Address", "2001:db8::1"},
        {"Interface Subtype", "System Port Number"},
        {"Interface Number", 2},
        {"OID String Length", 3},
        {"Object Identifier", "1.3"}}},
      {"management address of family 6", 8, "07 06 00 11 22 33 44 55 01 00 00 00 01 00",
       {{"Address String Length", 7},
        {"Address Subtype", "802"},
        {"Management Address", bin("00 11 22 33 44 55")},
        {"Interface Subtype", "Unknown"},
        {"Interface Number", 1},
        {"OID String Length", 0}}},
      {"management address claiming more than is there", 8, "C8 01 0A 00",
       {{"Address String Length", 200}, {"Address Subtype", "IPv4"}}},
      {"OID length beyond the bytes", 8, "05 01 0A 00 00 01 02 00 00 00 01 09 31",
       {{"Address String Length", 5},
        {"Address Subtype", "IPv4"},
        {"Management Address", "10.0.0.1"},
        {"Interface Subtype", "IfIndex"},
        {"Interface Number", 1},
        {"OID String Length", 9},
        {"Object Identifier", "1"}}},
      {"802.3 maximum frame size", 127, "00 12 0F 04 05 EE",
       {{"oui", "0x00120f"}, {"subtype", 4}, {"data", bin("05 EE")}}},
      {"802.1 port VLAN id", 127, "00 80 C2 01 00 64", {{"oui", "0x0080c2"}, {"subtype", 1}, {"data", bin("00 64")}}},
      {"organization TLV too short for its header", 127, "00 12 0F", ordered_json::object()},
      {"unknown type keeps its raw bytes", 42, "01 02 03", bin("01 02 03")},
      {"end of LLDPDU", 0, "", bin("")},
  };
  for (const auto& c : cases) {
    const Bytes v = hex(c.value);
    EXPECT_EQ(LldpTlv(c.type, v.size(), v).value(), c.expected) << c.what;
  }
}

TEST(Lldp, ReportedLengthIsTrustedOnlyAsFarAsTheBytesGo) {
  // Organization TLVs need the length to match the bytes exactly.
  EXPECT_TRUE(LldpTlv(127, 9, hex("00 12 0F 04 05 EE")).value().empty());
  EXPECT_TRUE(LldpTlv(127, 0, {}).value().empty());
  // Others read what the length covers of the bytes that are there.
  EXPECT_EQ(LldpTlv(5, 3, hex("61 62 63 64")).value(), "abc");
  EXPECT_EQ(LldpTlv(5, 900, hex("61 62")).value(), "ab");
  EXPECT_EQ(LldpTlv(3, 0, hex("00 78")).value(), nullptr);
  EXPECT_TRUE(LldpTlv(1, 0, hex("04 00 11")).value().empty());
  EXPECT_EQ(LldpTlv(1, 4, hex("04 00 11 22")).value()["Chassis ID"], "00:11:22");
}

TEST(Lldp, NamesInstancesAndText) {
  struct Case {
    unsigned type;
    const char* name;
    std::optional<size_t> max;
  };
  for (const auto& c : std::vector<Case>{{0, "End of LLDPDU", 1},
                                         {1, "Chassis ID", 1},
                                         {7, "System Capabilities", 1},
                                         {8, "Management Address", kLldpUnlimited},
                                         {127, "Organization Specific TLV", kLldpUnlimited},
                                         {42, "", std::nullopt},
                                         {300, "", std::nullopt}}) {
    LldpTlv t(c.type, 0, {});
    EXPECT_EQ(t.name(), c.name) << c.type;
    EXPECT_EQ(t.max_instances(), c.max) << c.type;
  }
  EXPECT_EQ(LldpTlv(5, 2, hex("61 FF")).to_string(), "type = System Name (5), len = 2, val = 61ff");
  EXPECT_EQ(LldpTlv(42, 1, hex("0A")).to_string(), "type =  (42), len = 1, val = 0a");
}

TEST(Lldp, SubtypeTables) {
  EXPECT_EQ(LldpIanaAddressFamilyNumberEnum.at(uint8_t{16}), "DNS");
  EXPECT_EQ(LldpIanaAddressFamilyNumberEnum.at(uint8_t{30}), "MT IP Multi-Topology IPv6");
  EXPECT_EQ(LldpIanaAddressFamilyNumber.at("E.164 with NSAP"), 15);
  EXPECT_EQ(Lldp8021OrgSpecificSubtypeEnum.at(uint8_t{20}), "Topology Recognition");
  EXPECT_EQ(Lldp8021OrgSpecificSubtype.at("Priority-based Flow Control Configuration"), 11);
  EXPECT_EQ(Lldp8023OrgSpecificSubtypeEnum.at(uint8_t{4}), "Maximum Frame Size");
  EXPECT_EQ(Lldp8023OrgSpecificSubtype.at("Power over Data Lines Measurements"), 9);
  EXPECT_EQ(LldpPortIdSubtypeEnum.at(uint8_t{6}), "Agent Circuit ID");
  EXPECT_EQ(LldpChassisIdSubtypeEnum.at(uint8_t{5}), "Network Address");
}

// One LLDPDU as a switch would send it.
struct Unit {
  std::vector<std::pair<unsigned, Bytes>> tlvs = {
      {1, hex("04 00 1B 21 3C 4D 5E")},
      {2, hex("05 67 65 2D 30 2F 30 2F 31")},
      {3, hex("00 78")},
      {5, hex("63 6F 72 65 2D 73 77 2D 30 31")},
      {0, {}},
  };
  Bytes frame() const {
    Bytes f = hex("01 80 C2 00 00 0E 02 00 00 00 00 01 88 CC");
    for (const auto& [type, value] : tlvs) {
      const size_t h = (type << 9) | value.size();
      f.push_back(static_cast<uint8_t>(h >> 8));
      f.push_back(static_cast<uint8_t>(h));
      f.insert(f.end(), value.begin(), value.end());
    }
    f.resize(std::max<size_t>(f.size(), 60), 0);
    return f;
  }
};

void put32le(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put16le(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}

// A classic pcap file holding one Ethernet frame.
void write_pcap(const std::string& path, const Bytes& frame) {
  std::string s;
  put32le(s, 0xa1b2c3d4);
  put16le(s, 2);
  put16le(s, 4);
  put32le(s, 0);
  put32le(s, 0);
  put32le(s, 65535);
  put32le(s, 1);  // Ethernet
  put32le(s, 1'700'000'000);
  put32le(s, 0);
  put32le(s, static_cast<uint32_t>(frame.size()));
  put32le(s, static_cast<uint32_t>(frame.size()));
  s.append(frame.begin(), frame.end());
  std::ofstream(path, std::ios::binary) << s;
}

TEST(Lldp, CapturedUnitAgreesWithTshark) {
  const Unit u;
  const Bytes f = u.frame();
  // Walk the frame's own TLV headers (7-bit type, 9-bit length) as the
  // decoder's caller would.
  std::map<std::string, ordered_json> ours;
  for (size_t i = 14; i + 2 <= f.size();) {
    const unsigned type = f[i] >> 1;
    const size_t len = ((f[i] & 1u) << 8) | f[i + 1];
    if (type == 0 || i + 2 + len > f.size()) break;
    LldpTlv t(type, len, Bytes(f.begin() + static_cast<long>(i) + 2, f.begin() + static_cast<long>(i + 2 + len)));
    ours[t.name()] = t.value();
    i += 2 + len;
  }
  ASSERT_EQ(ours.size(), 4u);

  common::logging::TempDir dir;
  const std::string pcap = dir.file("lldp.pcap");
  write_pcap(pcap, f);
  const auto r = common::run_command({"tshark", "-n", "-r", pcap, "-T", "fields", "-E", "separator=|", "-e",
                                      "lldp.chassis.id.mac", "-e", "lldp.port.id", "-e", "lldp.tlv.system.name"});
  if (!r.started) GTEST_SKIP() << "tshark is not available: " << r.error;
  ASSERT_TRUE(r.ok()) << r.err;
  std::string line = r.out.substr(0, r.out.find('\n'));
  std::vector<std::string> fields;
  for (size_t p = 0;;) {
    size_t q = line.find('|', p);
    fields.push_back(line.substr(p, q - p));
    if (q == std::string::npos) break;
    p = q + 1;
  }
  ASSERT_EQ(fields.size(), 3u) << r.out;
  EXPECT_EQ(ours["Chassis ID"]["Chassis ID"], fields[0]);
  EXPECT_EQ(ours["Port ID"]["Port ID"], fields[1]);
  EXPECT_EQ(ours["System Name"], fields[2]);
  EXPECT_EQ(ours["Time To Live"], 120);
}

}  // namespace
}  // namespace wuro
