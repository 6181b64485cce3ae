#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "wuro/lib/dpoe/dpoe_codec.h"

namespace wuro::dpoe {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;

const Bytes kCtx = {0xD6, 0x00, 0x03, 0x01, 0x01};  // User Port 1

Bytes with_ctx(Bytes tlvs) {
  Bytes out = kCtx;
  out.insert(out.end(), tlvs.begin(), tlvs.end());
  out.push_back(0);
  out.push_back(0);
  return out;
}

class DpoeCodecTest : public ::testing::Test {
 protected:
  Bytes set(const json& branch, const json& leaf, const json& value) {
    return handle_dpoe_set(json::array({{{"branch", branch}, {"leaf", leaf}, {"value", value}}}), lookup);
  }
  std::vector<DpoeTlvRecord> get(const Bytes& tlvs) { return get_tlvs_from_frame(with_ctx(tlvs), lookup); }

  DpoeLookup lookup;
  LogCapture cap{"WURO"};
};

TEST_F(DpoeCodecTest, SetEncodings) {
  struct Case {
    const char* branch;
    const char* leaf;
    json value;
    Bytes wire;
  };
  const Case cases[] = {
      {"DPoE Attributes", "Encryption Key Expiry Time", 3600, {0xD7, 0x04, 0x01, 0x02, 0x0E, 0x10}},
      {"DPoE Attributes", "Logical Link Forwarding State", 0, {0xD7, 0x00, 0x0C, 0x01, 0x00}},
      {"DPoE Attributes", "Logical Link Forwarding State", nullptr, {0xD7, 0x00, 0x0C, 0x80}},
      {"DPoE Attributes", "Rx Frames Green", 1, {0xD7, 0x02, 0x01, 0x08, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"DPoE Attributes",
       "Report Thresholds",
       {{"num_queue_sets", 4}, {"values", 1}, {"thresholds", {2048, 4096, 6144, 8192}}},
       {0xD7, 0x00, 0x0B, 0x0A, 0x04, 0x01, 0x08, 0x00, 0x10, 0x00, 0x18, 0x00, 0x20, 0x00}},
      {"DPoE Attributes",
       "LLID and Queue Config",
       {{"num_llids", 1},
        {"llid_queue_sizes", {{{"num_queues", 1}, {"q_sizes", {80}}}}},
        {"num_ports", 1},
        {"port_queue_sizes", {{{"num_queues", 1}, {"q_sizes", {80}}}}}},
       {0xD7, 0x01, 0x0D, 0x06, 0x01, 0x01, 0x50, 0x01, 0x01, 0x50}},
      {"DPoE Attributes", "LLID and Queue Config", {{"num_ports", 0}}, {0xD7, 0x01, 0x0D, 0x02, 0x00, 0x00}},
      {"DPoE Attributes",
       "Queue Config",
       {{"queue_count", 2}, {"queue_sizes", {1, 0x01020304}}},
       {0xD7, 0x01, 0x15, 0x09, 0x02, 0, 0, 0, 1, 1, 2, 3, 4}},
      {"DPoE Attributes",
       "Date of Manufacture",
       {{"year", 2024}, {"month", 5}, {"day", 17}},
       {0xD7, 0x00, 0x05, 0x04, 0x07, 0xE8, 0x05, 0x11}},
      {"DPoE Actions",
       "Add Static MAC Address",
       {"00:11:22:33:44:55", "aabbccddeeff"},
       {0xD9, 0x01, 0x05, 0x0C, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
      {"Clause 30 Attributes", "MAC Address", "01:02:03", {0x07, 0x00, 0x1D, 0x06, 0, 0, 0, 0x01, 0x02, 0x03}},
      {"DPoE Attributes", "Vendor Name", "Caf\xC3\xA9", {0xD7, 0x00, 0x11, 0x04, 'C', 'a', 'f', 0xE9}},
      {"DPoE Attributes", "Vendor Name", "", {0xD7, 0x00, 0x11, 0x80}},
      {"DPoE Actions", "Reset ONU", 5, {0xD9, 0x00, 0x01, 0x80}},
      {"DPoE Actions", "Config Multicast LLID", {{"action", 0}, {"llid", 0x177E}},
       {0xD9, 0x01, 0x07, 0x03, 0x00, 0x17, 0x7E}},
  };
  for (const auto& c : cases) EXPECT_EQ(set(c.branch, c.leaf, c.value), c.wire) << c.leaf << " " << c.value.dump();
  EXPECT_EQ(cap.count(Level::Error, ""), 0u);
  // Codes work as names do.
  EXPECT_EQ(set(0xD7, 0x0401, 3600), (Bytes{0xD7, 0x04, 0x01, 0x02, 0x0E, 0x10}));
}

TEST_F(DpoeCodecTest, ValuesThatCannotBeEncodedAreRefusedNotSent) {
  struct Case {
    const char* leaf;
    json value;
    const char* error;
  };
  const Case cases[] = {
      {"Logical Link Forwarding State", 300,
       "Illegal INT value (300) for Attr: Logical Link Forwarding State - does not fit in 1 bytes"},
      {"Logical Link Forwarding State", -1, "Illegal INT value (-1) for Attr: Logical Link Forwarding State"},
      {"Logical Link Forwarding State", "1", "Value \"1\" is not an int for Attr: Logical Link Forwarding State"},
      {"Logical Link Forwarding State", 1.0, "is not an int for Attr: Logical Link Forwarding State"},
      {"Device ID", "00:11:22:33:44:55:66", "is not a MAC address for Attr: Device ID"},
      {"Device ID", "zz:11", "is not a MAC address for Attr: Device ID"},
      {"Date of Manufacture", {{"year", 2024}, {"day", 17}}, "Missing value for Attr: Date of Manufacture Field: month"},
      {"Date of Manufacture", {{"year", 2024}, {"month", 256}, {"day", 1}},
       "Illegal INT value (256) for Attr: Date of Manufacture - does not fit in 1 bytes Field: month"},
      {"Date of Manufacture", 7, "is not a table for Attr: Date of Manufacture"},
      {"Firmware Mfg Time Varying Controls", {{"code_access_start", "a"}, {"cvc_access_start", "b"}},
       "Unable to encode Attr: Firmware Mfg Time Varying Controls Field: code_access_start"},
      {"Multicast LLID", {1, 70000}, "Illegal INT value (70000) for Attr: Multicast LLID"},
      {"Multicast LLID", 5, "is not a list for Attr: Multicast LLID"},
      {"Vendor Name", "\xE2\x82\xAC", "is not Latin-1 text for Attr: Vendor Name"},
      {"Report Thresholds", {{"num_queue_sets", 1}, {"values", 1}, {"thresholds", {65536}}},
       "Illegal INT value (65536) for Attr: Report Thresholds - does not fit in 2 bytes Field: thresholds"},
      {"LLID and Queue Config", {{"num_llids", 2}, {"llid_queue_sizes", {{{"num_queues", 0}}}}},
       "num_llids 2 does not match the 1 entries of llid_queue_sizes"},
      {"LLID and Queue Config", {{"num_llids", 1}, {"llid_queue_sizes", {{{"num_queues", 2}, {"q_sizes", {1}}}}}},
       "num_queues 2 does not match the 1 entries of q_sizes"},
      {"Queue Config", {{"queue_count", 3}}, "queue_count 3 does not match the 0 entries of queue_sizes"},
      {"Queue Config", "big", "is not a table for Attr: Queue Config"},
      {"Egress Shaping", {{"x", 1}}, "Decode of Branch: 0xd7 Leaf: Egress Shaping is not supported"},
  };
  for (const auto& c : cases) {
    cap.clear();
    EXPECT_TRUE(set("DPoE Attributes", c.leaf, c.value).empty()) << c.leaf << " " << c.value.dump();
    EXPECT_TRUE(cap.has(Level::Error, c.error)) << c.leaf << " " << c.value.dump();
  }
  // A refused entry leaves the others in the Set.
  json attrs = json::array({{{"branch", "DPoE Attributes"}, {"leaf", "Logical Link Forwarding State"}, {"value", 300}},
                            {{"branch", "DPoE Actions"}, {"leaf", "Clear Counters"}}});
  EXPECT_EQ(handle_dpoe_set(attrs, lookup), (Bytes{0xD9, 0x02, 0x01, 0x80}));
  std::vector<AttrCode> refused;
  handle_dpoe_set(attrs, lookup, &refused);
  EXPECT_EQ(refused, (std::vector<AttrCode>{{0xD7, 0x000C, RC_NOT_ENCODED}}));
}

TEST_F(DpoeCodecTest, EntriesWithoutBranchOrLeafAreSkipped) {
  json attrs = json::array({{{"leaf", "Device ID"}},
                            {{"branch", "DPoE Attributes"}},
                            {{"branch", "DPoE Attributes"}, {"leaf", "No Such Leaf"}, {"value", 1}},
                            {{"branch", "End of Branches"}, {"leaf", 1}},
                            {{"branch", 0x42}, {"leaf", 1}},
                            {{"branch", "DPoE Actions"}, {"leaf", "Reset ONU"}}});
  std::vector<AttrCode> refused;
  EXPECT_EQ(handle_dpoe_set(attrs, lookup, &refused), (Bytes{0xD9, 0x00, 0x01, 0x80}));
  EXPECT_EQ(refused, (std::vector<AttrCode>{{0, 0, RC_NOT_ENCODED},
                                            {0xD7, 0, RC_NOT_ENCODED},
                                            {0xD7, 0, RC_NOT_ENCODED},
                                            {0, 0, RC_NOT_ENCODED},
                                            {0, 0, RC_NOT_ENCODED}}));
  EXPECT_TRUE(cap.has(Level::Error, "No branch value specified in handle_dpoe_set()"));
  EXPECT_TRUE(cap.has(Level::Error, "No leaf value specified for Branch: DPoE Attributes in handle_dpoe_set()"));
  EXPECT_TRUE(cap.has(Level::Error, "Unable to encode value for Branch: DPoE Attributes Leaf: No Such Leaf"));
  EXPECT_TRUE(cap.has(Level::Error, "Unable to encode value for Branch: End of Branches Leaf: 1"));
  EXPECT_TRUE(cap.has(Level::Error, "Unable to encode value for Branch: 66 Leaf: 1"));
}

TEST_F(DpoeCodecTest, LongValueSplitsIntoContainers) {
  std::string text(200, 'x');
  Bytes out = set("DPoE Attributes", "Firmware Filename", text);
  ASSERT_EQ(out.size(), 4 + 128 + 4 + 72u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0xD7, 0x01, 0x0E, 0x00}));
  EXPECT_EQ(Bytes(out.begin() + 132, out.begin() + 136), (Bytes{0xD7, 0x01, 0x0E, 0x48}));
}

TEST_F(DpoeCodecTest, DynamicMacTableInTwoPieces) {
  Bytes tlvs = {0xD7, 0x81, 0x03, 0x00};
  Bytes macs;
  for (int i = 0; i < 30; ++i) macs.insert(macs.end(), {0x00, 0x10, 0x18, 0x00, 0x00, static_cast<std::uint8_t>(i)});
  tlvs.insert(tlvs.end(), macs.begin(), macs.begin() + 128);
  tlvs.insert(tlvs.end(), {0xD7, 0x01, 0x03, 0x34});
  tlvs.insert(tlvs.end(), macs.begin() + 128, macs.end());
  auto recs = get(tlvs);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].branch, 0xD7);
  EXPECT_EQ(recs[0].leaf, 0x0103);
  EXPECT_EQ(recs[0].rc, DpoeRc::NoError);
  ASSERT_TRUE(recs[0].value.has_value());
  const json& v = recs[0].value.value();
  ASSERT_EQ(v.size(), 30u);
  EXPECT_EQ(v[0], "00:10:18:00:00:00");
  EXPECT_EQ(v[29], "00:10:18:00:00:1d");
}

// The pieces of one value as a joined multi-part answer holds them: each
// later part starts with its own copy of the object context.
TEST_F(DpoeCodecTest, ContinuedValueAcrossPartsIsWholeOrUnreadable) {
  Bytes macs;
  for (int i = 0; i < 30; ++i) macs.insert(macs.end(), {0x00, 0x10, 0x18, 0x00, 0x00, static_cast<std::uint8_t>(i)});
  Bytes head = {0xD7, 0x81, 0x03, 0x00};
  head.insert(head.end(), macs.begin(), macs.begin() + 128);
  Bytes tail = {0xD7, 0x01, 0x03, 0x34};
  tail.insert(tail.end(), macs.begin() + 128, macs.end());
  const Bytes count = {0xD7, 0x00, 0x08, 0x01, 0x04};  // Number of Network Ports
  auto cat = [](std::initializer_list<Bytes> l) {
    Bytes o;
    for (const auto& b : l) o.insert(o.end(), b.begin(), b.end());
    return o;
  };

  auto joined = get(cat({head, kCtx, tail, count}));
  ASSERT_EQ(joined.size(), 2u);
  ASSERT_TRUE(joined[0].value.has_value());
  EXPECT_EQ(joined[0].value.value().size(), 30u);
  EXPECT_EQ(joined[0].value.value()[29], "00:10:18:00:00:1d");
  EXPECT_EQ(joined[1].value.value(), 4);

  struct Case {
    const char* what;
    Bytes tlvs;
    std::size_t count_at;  // index of the Number of Network Ports record
  };
  const Case broken[] = {
      {"another leaf between the pieces", cat({head, count, tail}), 1},
      {"another object between the pieces", cat({head, {0xD6, 0x00, 0x03, 0x01, 0x02}, tail, count}), 2},
      {"the answer ends after the first piece", cat({count, head}), 0},
      {"a code between the pieces", cat({head, {0xD7, 0x00, 0x11, 0xA1}, tail, count}), 2},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.what);
    auto recs = get(c.tlvs);
    std::size_t macs_seen = 0;
    for (const auto& r : recs) {
      if (r.branch != 0xD7 || r.leaf != 0x0103) continue;
      ++macs_seen;
      // Never the 52-byte rest read as a shorter table.
      EXPECT_TRUE(r.value.is_no_answer()) << r.value.value().dump();
      EXPECT_EQ(r.rc, DpoeRc::UndeterminedError);
    }
    EXPECT_EQ(macs_seen, 1u);
    ASSERT_GT(recs.size(), c.count_at);
    EXPECT_EQ(recs[c.count_at].leaf, 0x0008);
    EXPECT_EQ(recs[c.count_at].value.value(), 4);
  }
}

TEST_F(DpoeCodecTest, ResponseCodesAndUnknownLeaves) {
  ::testing::internal::CaptureStdout();
  auto recs = get({0xD7, 0x00, 0x02, 0xA1,                          // Device ID: Unsupported
                   0xD7, 0x7F, 0x00, 0x02, 0xAA, 0xBB,              // unknown leaf with a value
                   0xD7, 0x7F, 0x01, 0x86,                          // unknown leaf with a code
                   0xD7, 0x00, 0x08, 0x01, 0x04,                    // Number of Network Ports
                   0xD7, 0x00, 0x14, 0xC5});                        // EPON Mode: invalid code
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].leaf, 0x0002);
  EXPECT_EQ(recs[0].rc, DpoeRc::Unsupported);
  EXPECT_TRUE(recs[0].value.is_no_answer());
  EXPECT_EQ(recs[0].value.code(), 0xA1);
  EXPECT_EQ(recs[1].leaf, 0x0008);
  EXPECT_EQ(recs[1].value.value(), 4);
  EXPECT_EQ(static_cast<int>(recs[2].rc), 0xC5);
  EXPECT_TRUE(recs[2].value.is_no_answer());
  EXPECT_EQ(out, "\nERROR: Received invalid Response Code for attribute: 0xc5\n\n");
  EXPECT_TRUE(cap.has(Level::Warning, "Unknown Attribute Branch: DPoE Attributes  Leaf: 32512"));
}

TEST_F(DpoeCodecTest, ValueCutShortEndsTheWalk) {
  auto recs = get({0xD7, 0x00, 0x08, 0x01, 0x04, 0xD7, 0x00, 0x06, 0x10, 'a', 'b'});
  // The end marker after the TLVs counts as the value's bytes here: still too few.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(cap.has(Level::Error, "Value field is too small for Branch: 0xd7  Leaf: 0x6"));
  EXPECT_TRUE(get_tlvs_from_frame(Bytes{0xD7, 0x00, 0x08, 0x01, 0x04}, lookup).empty());
}

TEST_F(DpoeCodecTest, DecodeByFormat) {
  struct Case {
    Bytes tlv;
    json value;  // null: empty
  };
  const Case cases[] = {
      {{0xD7, 0x04, 0x01, 0x03, 0x01, 0x02, 0x03}, 0x010203},  // 3-byte integer at exactly its width
      {{0xD7, 0x04, 0x01, 0x05, 1, 2, 3, 4, 5}, 0x0102030405ull},
      {{0xD7, 0x04, 0x01, 0x01, 0x2A}, 42},                      // received width wins over the size column
      {{0xD7, 0x04, 0x01, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}, nullptr},
      {{0xD7, 0x00, 0x02, 0x05, 1, 2, 3, 4, 5}, nullptr},          // MAC of 5 bytes
      {{0xD7, 0x00, 0x11, 0x05, 'a', 'b', 0xFF, 'c', 'd'}, "ab"},  // cut at invalid UTF-8
      {{0xD7, 0x00, 0x11, 0x04, 'a', 0, ' ', 'b'}, std::string("a\0 b", 4)},
      {{0xD7, 0x00, 0x05, 0x03, 0x07, 0xE8, 0x05}, {{"year", 2024}, {"month", 5}}},
      {{0xD7, 0x00, 0x0F, 0x0E, 'R', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', 'x'},
       {{"code_access_start", "R123456789012"}}},
      {{0xD7, 0x01, 0x10, 0x05, 0x17, 0x7E, 0x00, 0x01, 0xFF}, {0x177E, 1}},
      {{0xD7, 0x00, 0x0B, 0x02, 0x01, 0x00}, {{"num_queue_sets", 1}, {"values", 0}, {"thresholds", json::array()}}},
      {{0xD7, 0x00, 0x0B, 0x01, 0x03}, {{"num_queue_sets", 3}}},
      {{0xD7, 0x01, 0x0D, 0x04, 0x02, 0x01, 0x50, 0x02},
       {{"num_llids", 2}, {"llid_queue_sizes", {{{"num_queues", 1}, {"q_sizes", {80}}}}}}},
      {{0xD7, 0x01, 0x0D, 0x05, 0x01, 0x00, 0x01, 0x01, 0x50},
       {{"num_llids", 1},
        {"llid_queue_sizes", {{{"num_queues", 0}, {"q_sizes", json::array()}}}},
        {"num_ports", 1},
        {"port_queue_sizes", {{{"num_queues", 1}, {"q_sizes", {80}}}}}}},
      {{0xD7, 0x01, 0x15, 0x01, 0x00}, {{"queue_count", 0}, {"queue_sizes", json::array()}}},
      {{0xD7, 0x01, 0x15, 0x06, 0x01, 0, 0, 1, 0, 9}, {{"queue_count", 1}, {"queue_sizes", {256}}}},
      {{0xD7, 0x06, 0x02, 0x02, 0x01, 0x02}, json::object()},
  };
  for (const auto& c : cases) {
    auto recs = get(c.tlv);
    ASSERT_EQ(recs.size(), 1u) << c.value.dump();
    if (c.value.is_null()) {
      EXPECT_TRUE(recs[0].value.is_empty()) << recs[0].value.value().dump();
    } else {
      ASSERT_TRUE(recs[0].value.has_value()) << c.value.dump();
      EXPECT_EQ(recs[0].value.value(), c.value);
    }
  }
  EXPECT_TRUE(cap.has(Level::Error, "Invalid length for MAC Address: 5"));
  EXPECT_TRUE(cap.has(Level::Error, "Decode of attribute: Egress Shaping is not supported"));
}

TEST_F(DpoeCodecTest, EncodedValuesDecodeBack) {
  struct Case {
    const char* branch;
    const char* leaf;
    json value;
  };
  const Case cases[] = {
      {"DPoE Attributes", "Encryption Key Expiry Time", 3600},
      {"DPoE Attributes", "Device ID", "00:10:18:ab:cd:ef"},
      {"DPoE Attributes", "Vendor Name", "ORVIK"},
      {"DPoE Attributes", "Queue Rate Limiter Capabilities",
       {{"num_of_limiters", 1}, {"cbs_min_incr", 2}, {"cir_min_incr", 3}, {"ebs_min_incr", 4}, {"eir_min_incr", 5},
        {"color_aware", 6}, {"couple_config", 7}, {"couple_default", 8}, {"color_marking", 9},
        {"color_smart_drop", 10}}},
      {"DPoE Attributes", "Propagation Parameters", {{"ndown", 0xFFFFFFFFu}, {"nup", 1}}},
      {"DPoE Attributes", "Static MAC Table", {"00:00:00:00:00:01", "ff:ff:ff:ff:ff:fe"}},
      {"DPoE Attributes", "Report Thresholds",
       {{"num_queue_sets", 4}, {"values", 1}, {"thresholds", {2048, 4096, 6144, 8192}}}},
      {"DPoE Attributes", "LLID and Queue Config",
       {{"num_llids", 2},
        {"llid_queue_sizes", {{{"num_queues", 2}, {"q_sizes", {1, 2}}}, {{"num_queues", 1}, {"q_sizes", {3}}}}},
        {"num_ports", 1},
        {"port_queue_sizes", {{{"num_queues", 1}, {"q_sizes", {80}}}}}}},
      {"DPoE Attributes", "Queue Config", {{"queue_count", 2}, {"queue_sizes", {7, 0xFFFFFFFFu}}}},
  };
  for (const auto& c : cases) {
    Bytes tlvs = set(c.branch, c.leaf, c.value);
    ASSERT_FALSE(tlvs.empty()) << c.leaf;
    auto recs = get(tlvs);
    ASSERT_EQ(recs.size(), 1u) << c.leaf;
    EXPECT_EQ(recs[0].value.value(), c.value) << c.leaf;
  }
}

TEST_F(DpoeCodecTest, CallerRecordDecodesTheFirstTlv) {
  const DpoeLeaf* mac = lookup.get_attribute_info("DPoE Attributes", "Device ID");
  Bytes frame = with_ctx({0xD7, 0x7F, 0x00, 0x06, 1, 2, 3, 4, 5, 6, 0xD7, 0x7F, 0x00, 0x01, 0x01});
  auto recs = get_tlvs_from_frame(frame, lookup, mac);
  ASSERT_EQ(recs.size(), 1u);  // the second unknown leaf is skipped
  EXPECT_EQ(recs[0].leaf, 0x7F00);
  EXPECT_EQ(recs[0].value.value(), "01:02:03:04:05:06");
}

TEST_F(DpoeCodecTest, VerbosePrintsEveryValue) {
  ::testing::internal::CaptureStdout();
  get_tlvs_from_frame(with_ctx({0xD7, 0x00, 0x08, 0x01, 0x04}), lookup, nullptr, true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Number of Network Ports: 4\n");
}

TEST(DpoeVarContainer, DecodeTakesItsLengthPrefix) {
  DpoeLookup lookup;
  const DpoeLeaf* rec = lookup.get_attribute_info("DPoE Attributes", "Max Logical Links");
  VarContainer vc(VcType::Struct, "Max Logical Links", nullptr, rec);
  EXPECT_EQ(vc.decode(Bytes{0x00, 0x04, 0x00, 0x08, 0x00, 0x02, 0xEE}),
            (json{{"Max Logical Links", {{"bidirectional", 8}, {"downstream_only", 2}}}}));
  // A length past the data is clamped to it.
  EXPECT_EQ(vc.decode(Bytes{0x01, 0x00, 0x00, 0x08}), (json{{"Max Logical Links", {{"bidirectional", 8}}}}));
  EXPECT_EQ(VarContainer(VcType::Int, "n", 0, nullptr).encode(), std::nullopt);
}

}  // namespace
}  // namespace wuro::dpoe
