#include "wuro/lib/umt_discovery.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/support/common/logging_testing.h"
#include "testing/support/wuro/lib/hex_testing.h"
#include "wuro/lib/utils.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using nlohmann::ordered_json;

using hex_testing::hex;

constexpr const char* kHost = "02:00:00:00:00:aa";
constexpr const char* kUmtOlt = "02:00:00:00:01:01";

// A Solicit as performUmtDiscovery sends it, laid out from the message and
// TLV tables: Vendor ID, Controller Priority 128, Network ID (16 bytes,
// NUL-padded), Device Type 1, Supported Client Protocols 3.
const char* kSolicit =
    "01 FE 00 25"
    " FD 00 03 2A EA 15"
    " 05 00 01 80"
    " 06 00 10 77 75 72 6F 2D 70 6F 6E 00 00 00 00 00 00 00 00"
    " 07 00 01 01"
    " 08 00 01 03"
    " FF 00 01 00";

// An OLT's Hello naming kHost as its manager; the same bytes pin the
// emulator's Hello.
const char* kHello =
    "02 FE 00 3D"
    " FD 00 03 2A EA 15"
    " 07 00 01 02"
    " 06 00 10 77 75 72 6F 2D 70 6F 6E 00 00 00 00 00 00 00 00"
    " 0F 00 06 02 00 00 00 01 01"
    " 08 00 01 03"
    " 0C 00 10 0D 00 0D 02 00 00 00 00 AA 02 00 00 00 01 01 03"
    " FF 00 01 00";

ordered_json solicit_attributes() {
  return {{"Vendor ID", "2a:ea:15"},
          {"Controller Priority", 128},
          {"Network ID", "wuro-pon"},
          {"Device Type", 1},
          {"Supported Client Protocols", 3}};
}

ordered_json hello_dict() {
  return ordered_json::parse(R"({"Device Type": "Orvik OLT", "Network ID": "wuro-pon",
      "Local MAC Address": "02:00:00:00:01:01", "Supported Client Protocols": [3],
      "Tunnel List": [{"Remote Address": "02:00:00:00:00:aa", "Local Address": "02:00:00:00:01:01",
                       "Client Protocol": 3}]})");
}

TEST(UmtDiscoveryCodec, SolicitMatchesItsDocumentedLayout) {
  EXPECT_EQ(ByteToHex(build_discovery_message(umt_msg::SOLICIT, solicit_attributes(), kHost)),
            ByteToHex(hex(kSolicit)));
  // Decoding keeps what a peer needs; Vendor ID and Pad are consumed.
  EXPECT_EQ(build_discovery_dict(ByteView(hex(kSolicit)).subspan(1)),
            ordered_json::parse(R"({"Controller Priority": 128, "Network ID": "wuro-pon",
                "Device Type": "Orvik ME", "Supported Client Protocols": [3]})"));
}

TEST(UmtDiscoveryCodec, HelloDecodesAndReencodes) {
  const Bytes golden = hex(kHello);
  EXPECT_EQ(build_discovery_dict(ByteView(golden).subspan(1)), hello_dict());
  // An OLT's tunnel: the listed MAC is the remote (managing) side.
  ordered_json attrs = {{"Vendor ID", "2A:EA:15"},  {"Device Type", "Orvik OLT"},
                        {"Network ID", "wuro-pon"}, {"Local MAC Address", kUmtOlt},
                        {"Supported Client Protocols", 3}, {"Tunnel List", {kHost}}};
  EXPECT_EQ(ByteToHex(build_discovery_message(umt_msg::HELLO, attrs, kUmtOlt)), ByteToHex(golden));
}

TEST(UmtDiscoveryCodec, TunnelListNamesTheSenderAsLocalSide) {
  // A management entity lists the OLTs it manages (the OLT's Hello above
  // lists its manager the same way).
  const Bytes me = build_discovery_tlvs({{"Device Type", 1}, {"Tunnel List", {kUmtOlt}}}, true, kHost);
  EXPECT_EQ(ByteToHex(me), ByteToHex(hex("07 00 01 01 0C 00 10 0D 00 0D 02 00 00 00 01 01 02 00 00 00 00 AA 03")));
  const Bytes empty = build_discovery_tlvs({{"Device Type", 1}, {"Tunnel List", ordered_json::array()}}, false, kHost);
  EXPECT_EQ(ByteToHex(empty), ByteToHex(hex("07 00 01 01 0C 00 00")));
  // Names without a value layout are skipped.
  EXPECT_EQ(build_discovery_tlvs({{"Vendor-specific", 1}, {"Path MTU", 1500}}, false, kHost), hex("09 00 02 05 DC"));
}

TEST(UmtDiscoveryCodec, MissingArgumentsGiveNothing) {
  LogCapture log("WURO");
  EXPECT_TRUE(build_discovery_tlvs(ordered_json::object(), false, kHost).empty());
  EXPECT_TRUE(build_discovery_tlvs(solicit_attributes(), false, "").empty());
  EXPECT_EQ(log.count_exact(Level::Error, "Required argument is missing from build_discovery_tlvs()"), 2u);
  EXPECT_TRUE(build_discovery_message(umt_msg::SOLICIT, ordered_json::object(), kHost).empty());
}

TEST(UmtDiscoveryCodec, TunnelEntriesAdvanceByTheirOwnLength) {
  // An unknown entry, a descriptor two bytes longer than its layout, an
  // abbreviated descriptor, and a descriptor cut to 4 bytes.
  const Bytes tlvs = hex(
      "0C 00 2A"
      " 63 00 04 DE AD BE EF"
      " 0D 00 0F 02 00 00 00 00 AA 02 00 00 00 01 01 03 A0 A1"
      " 0E 00 07 02 00 00 00 00 BB 05"
      " 0D 00 04 01 02 03 04"
      " 07 00 01 02");
  EXPECT_EQ(build_discovery_dict(tlvs), ordered_json::parse(R"({"Tunnel List": [
      {"Remote Address": "02:00:00:00:00:aa", "Local Address": "02:00:00:00:01:01", "Client Protocol": 3},
      {"Remote Address": "02:00:00:00:00:bb", "Client Protocol": 5}],
      "Device Type": "Orvik OLT"})"));
}

TEST(UmtDiscoveryCodec, LeafRules) {
  LogCapture log("WURO");
  struct Case {
    const char* what;
    const char* bytes;
    const char* expected;
  };
  const Case cases[] = {
      {"unknown leaf skipped by its length", "2A 00 02 99 99 07 00 01 03", R"({"Device Type": "Orvik ONU"})"},
      {"type 0 skipped quietly", "00 00 01 00 05 00 01 07", R"({"Controller Priority": 7})"},
      {"unknown device type kept as its number", "07 00 01 09", R"({"Device Type": 9})"},
      {"long value does not shift the next TLV", "05 00 02 07 08 09 00 02 05 DC", R"({"Controller Priority": 7, "Path MTU": 1500})"},
      {"short value is not decoded", "06 00 03 61 62 63 07 00 01 02", R"({"Device Type": "Orvik OLT"})"},
      {"network id is cut at its trailing NULs", "06 00 10 61 62 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       R"({"Network ID": "ab"})"},
      {"unknown leaf longer than the rest stops", "2A 00 09 01 02 07 00 01 02", "{}"},
      {"value running past the end is not decoded", "09 00 04 05", "{}"},
      {"two bytes are no TLV", "07 00", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_discovery_dict(hex(c.bytes)), ordered_json::parse(c.expected)) << c.what;
  EXPECT_EQ(log.count_exact(Level::Error, "Unknown 1904.2 Discovery Leaf: 42"), 2u);
  EXPECT_EQ(log.count(Level::Error, "Unknown 1904.2 Discovery Leaf: 0"), 0u);
}

// Any cut of a Hello decodes to a part of the whole: values that decode are
// the real ones and tunnels are a leading part of the list.
TEST(UmtDiscoveryCodec, EveryTruncationDecodesToAPartOfTheWhole) {
  const Bytes golden = hex(kHello);
  const ordered_json full = hello_dict();
  for (size_t n = 1; n <= golden.size(); ++n) {
    const Bytes cut(golden.begin() + 1, golden.begin() + static_cast<long>(n));
    const ordered_json d = build_discovery_dict(cut);
    for (const auto& [k, v] : d.items()) {
      ASSERT_TRUE(full.contains(k)) << n << " " << k;
      if (k == "Tunnel List") {
        ASSERT_LE(v.size(), full[k].size());
        for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], full[k][i]) << n;
      } else {
        EXPECT_EQ(v, full[k]) << n << " " << k;
      }
    }
  }
}

ordered_json sample_hellos() {
  return ordered_json::parse(R"({
    "02:00:00:00:01:01": {"Device Type": "Orvik OLT"},
    "02:00:00:00:01:02": {"Device Type": "Orvik OLT", "Tunnel List": [
        {"Remote Address": "02:00:00:00:00:aa", "Local Address": "02:00:00:00:01:02", "Client Protocol": 3}]},
    "02:00:00:00:01:03": {"Device Type": "Orvik OLT", "Tunnel List": [
        {"Remote Address": "02:00:00:00:00:bb", "Local Address": "02:00:00:00:01:03", "Client Protocol": 3},
        {"Remote Address": "02:00:00:00:00:cc", "Local Address": "02:00:00:00:01:03", "Client Protocol": 3}]},
    "02:00:00:00:01:04": {"Device Type": "Orvik OLT", "Tunnel List": []},
    "02:00:00:00:00:dd": {"Device Type": "Orvik ME", "Tunnel List": [
        {"Remote Address": "02:00:00:00:01:02", "Local Address": "02:00:00:00:00:dd", "Client Protocol": 3},
        {"Remote Address": "02:00:00:00:01:05", "Local Address": "02:00:00:00:00:dd", "Client Protocol": 3}]},
    "02:00:00:00:00:aa": {"Device Type": "Orvik ME", "Tunnel List": [
        {"Remote Address": "02:00:00:00:01:02", "Local Address": "02:00:00:00:00:aa", "Client Protocol": 3}]},
    "02:00:00:00:0a:01": {"Device Type": "Orvik ONU"}
  })");
}

TEST(UmtDiscoveryLookups, UnmanagedManagedAndTopology) {
  const ordered_json h = sample_hellos();
  EXPECT_EQ(umt_unmanaged_olts(h), std::vector<std::string>{"02:00:00:00:01:01"});
  // The last tunnel wins; an empty list or a non-OLT list gives no entry.
  EXPECT_EQ(umt_managed_olts(h), ordered_json::parse(R"({"02:00:00:00:01:01": "",
      "02:00:00:00:01:02": "02:00:00:00:00:aa", "02:00:00:00:01:03": "02:00:00:00:00:cc",
      "02:00:00:00:0a:01": ""})"));
  // Both sides' Hellos name the same pairs: each appears once.
  EXPECT_EQ(umt_topology(h), ordered_json::parse(R"({
      "02:00:00:00:00:aa": ["02:00:00:00:01:02"],
      "02:00:00:00:00:bb": ["02:00:00:00:01:03"],
      "02:00:00:00:00:cc": ["02:00:00:00:01:03"],
      "02:00:00:00:00:dd": ["02:00:00:00:01:02", "02:00:00:00:01:05"]})"));
}

TEST(UmtDiscoveryLookups, NoInterfaceGivesNothing) {
  LogCapture log("WURO");
  EXPECT_TRUE(performUmtDiscovery(nullptr, {}).empty());
  EXPECT_TRUE(log.has(Level::Warning, "No OLT HELLO responses received"));
}

}  // namespace
}  // namespace wuro
