#include "wuro/lib/paxu/paxu_handlers.h"

#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "testing/support/wuro/lib/test_values.h"

namespace wuro::paxu {
namespace {

using test_values::bytes;
using test_values::cat;

using json = nlohmann::ordered_json;
using common::logging::Level;
using common::logging::LogCapture;
using common::ReadResult;

const PaxuLookup lookup;
const PaxuCodecTable& table() { return paxu_decode_encode_dict(); }

std::optional<Bytes> encode(const json& branch, const json& leaf, const json& value) {
  return handle_paxu_set(json::array({json{{"branch", branch}, {"leaf", leaf}, {"value", value}}}), lookup, table());
}

TEST(PaxuWire, DescriptorsAndObjectContexts) {
  EXPECT_EQ(build_paxu_vd(0xDE, 0x8007), bytes({0xDE, 0x80, 0x07}));
  EXPECT_EQ(build_paxu_vc_hdr(0xDE, 7, 3), bytes({0xDE, 0x00, 0x07, 0x03}));
  EXPECT_EQ(build_paxu_obj_ctxt_vc(0x0DCE, 0x01020304), bytes({0x0C, 0x0D, 0xCE, 0x04, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(build_paxu_empty_vc(0x6E, 0x7002), bytes({0x6E, 0x70, 0x02, 0x01, 0x80}));
  EXPECT_FALSE(get_paxu_vd(bytes({0xDE, 0x00})));
  auto vd = get_paxu_vd(bytes({0xDE, 0x00, 0x07, 0x99}));
  ASSERT_TRUE(vd);
  EXPECT_EQ(vd->branch, 0xDE);
  EXPECT_EQ(vd->leaf, 7);
}

TEST(PaxuWire, LengthOrResponseCode) {
  LogCapture cap("WURO");
  EXPECT_TRUE(paxu_is_length(0));
  EXPECT_TRUE(paxu_is_length(0x7F));
  EXPECT_FALSE(paxu_is_length(0x80));
  EXPECT_FALSE(paxu_is_length(0xA5));
  EXPECT_EQ(cap.count(Level::Error, "invalid Response Code"), 0u);
  EXPECT_FALSE(paxu_is_length(0x99));
  EXPECT_TRUE(cap.has(Level::Error, "Received invalid Response Code for attribute: 0x99"));
  EXPECT_FALSE(leaf_is_alarm(0x1000));
  EXPECT_TRUE(leaf_is_alarm(0x1001));
  EXPECT_TRUE(leaf_is_alarm(0x1FFF));
  EXPECT_FALSE(leaf_is_alarm(0x2000));
}

TEST(PaxuSet, ScalarEncodings) {
  struct Case {
    const char* what;
    json branch, leaf, value;
    Bytes want;
  };
  const Case cases[] = {
      {"unsigned 300", "Device", "Number of PON Ports", 300, bytes({0xDE, 0x00, 0x07, 0x03, 0x02, 0x01, 0x2C})},
      {"unsigned 0", "Device", "Number of PON Ports", 0, bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x00})},
      {"unsigned null", "Device", "Number of PON Ports", nullptr, bytes({0xDE, 0x00, 0x07, 0x01, 0x80})},
      {"ids instead of names", 0xDE, 7, 1, bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x01})},
      {"text in UTF-8 bytes", "Generic", "Name", "é1", bytes({0x6E, 0x00, 0x03, 0x04, 0x03, 0xC3, 0xA9, 0x31})},
      {"empty text", "Generic", "Name", "", bytes({0x6E, 0x00, 0x03, 0x01, 0x80})},
      {"MAC", "PON Port", "MAC Address", "00:11:22:aa:bb:cc",
       bytes({0x07, 0x00, 0x04, 0x07, 0x06, 0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC})},
      {"short MAC left-padded", "PON Port", "MAC Address", "aa:bb",
       bytes({0x07, 0x00, 0x04, 0x07, 0x06, 0, 0, 0, 0, 0xAA, 0xBB})},
      {"value-less action", "Generic", "Action Delete", nullptr, bytes({0x6E, 0x70, 0x02, 0x01, 0x80})},
      {"create VD", "Generic", "Action Create", json{{"Branch", 0x0C}, {"Leaf", 0x070F}},
       bytes({0x6E, 0x70, 0x01, 0x04, 0x03, 0x0C, 0x07, 0x0F})},
  };
  for (const auto& c : cases) {
    auto got = encode(c.branch, c.leaf, c.value);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(PaxuSet, RefusedValuesAreLeftOutAndLogged) {
  LogCapture cap("WURO");
  // A record codec given an empty record.
  EXPECT_TRUE(encode("Device", "Reset Count", json::object())->empty());
  EXPECT_TRUE(cap.has(Level::Error, "Unable to encode value for Branch: Device Leaf: Reset Count"));
  // A text too long for one element container.
  EXPECT_TRUE(encode("Generic", "Name", std::string(128, 'x'))->empty());
  // A negative number for an unsigned attribute.
  EXPECT_TRUE(encode("Device", "Number of PON Ports", -1)->empty());
  EXPECT_TRUE(cap.has(Level::Error, "Illegal INT value for Branch: 0xDE  Leaf: 0x0007"));
  // A format no rule encodes is refused rather than sent as an empty VC.
  EXPECT_TRUE(encode("Generic", "Threshold Crossing Alarm Table", json::array({1}))->empty());
  // The good entry after bad ones still goes out.
  json entries = json::array({json{{"leaf", 7}}, json{{"branch", "Device"}},
                              json{{"branch", "Device"}, {"leaf", "No Such Leaf"}, {"value", 1}},
                              json{{"branch", "Device"}, {"leaf", "Number of PON Ports"}, {"value", 2}}});
  std::vector<std::size_t> used;
  EXPECT_EQ(handle_paxu_set(entries, lookup, table(), &used), bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x02}));
  EXPECT_EQ(used, std::vector<std::size_t>{3});
  EXPECT_TRUE(cap.has(Level::Error, "No branch value specified in handle_paxu_set()"));
  EXPECT_TRUE(cap.has(Level::Error, "No leaf value specified for Branch: \"Device\" in handle_paxu_set()"));
}

TEST(PaxuSet, TableValueSplitsIntoContinuationVcs) {
  // Four cookie rows of 1 + (1+2) + (1+70) bytes: 300 bytes in all.
  json rows = json::array();
  for (int i = 0; i < 4; ++i) rows.push_back({{"key", "k" + std::to_string(i)}, {"value", std::string(70, 'a' + i)}});
  auto vcs = encode("Device", "Cookies", rows);
  ASSERT_TRUE(vcs);
  ASSERT_EQ(vcs->size(), 300u + 3 * 4);
  EXPECT_EQ(Bytes(vcs->begin(), vcs->begin() + 4), bytes({0xDE, 0x80, 0x31, 0x02}));
  EXPECT_EQ(Bytes(vcs->begin() + 132, vcs->begin() + 136), bytes({0xDE, 0x80, 0x31, 0x01}));
  EXPECT_EQ(Bytes(vcs->begin() + 264, vcs->begin() + 268), bytes({0xDE, 0x00, 0x31, 44}));

  // Read back, it is the same table.
  Bytes body = cat({build_paxu_obj_ctxt_vc(0x0DCE, 0), *vcs, bytes({0, 0})});
  auto entries = get_tlvs_from_frame(body, lookup, table());
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].value.has_value());
  EXPECT_EQ(entries[0].value.value(), rows);

  // An empty table is one row of empty fields; null is the empty VC.
  EXPECT_EQ(*encode("Device", "Cookies", json::array()), bytes({0xDE, 0x00, 0x31, 0x03, 0x02, 0x80, 0x80}));
  EXPECT_EQ(*encode("Device", "Cookies", nullptr), bytes({0xDE, 0x00, 0x31, 0x01, 0x80}));
}

TEST(PaxuSet, TagMatchListTerminators) {
  auto list_of = [](const json& tags) {
    Bytes e = encode_inlet_entry(json{{"source", {{"leaf", 0x0ECA}, {"value", 1}}}, {"tag_match", tags}});
    // After the 9-byte Source EC comes the TagMatchList sequence.
    return Bytes(e.begin() + 9, e.begin() + 10 + e[9]);
  };
  const Bytes any = bytes({0x02, 0x80, 0x80});
  const Bytes untagged = bytes({0x03, 0x80, 0x01, 0x00});
  const Bytes s_tag = bytes({0x05, 0x02, 0x88, 0xA8, 0x01, 0x05});
  EXPECT_EQ(list_of(json::array()), cat({bytes({0x03}), any}));
  EXPECT_EQ(list_of(json::array({0})), cat({bytes({0x07}), untagged, any}));
  EXPECT_EQ(list_of(json::array({0, 0})), cat({bytes({0x04}), untagged}));
  EXPECT_EQ(list_of(json::array({0x88A80005u})), cat({bytes({0x09}), s_tag, any}));
  EXPECT_EQ(list_of(json::array({0x88A80005u, 0})), cat({bytes({0x0A}), s_tag, untagged}));
  // The whole entry: Source, match list, pop, and the one-slot set and push lists.
  Bytes whole = encode_inlet_entry(json{{"source", {{"leaf", 0x0011}, {"value", 7}}}});
  EXPECT_EQ(whole, cat({bytes({0x08, 0x0C, 0x00, 0x11, 0x04, 0, 0, 0, 7}), bytes({0x03}), any, bytes({0x01, 0x00}),
                        bytes({0x03}), any, bytes({0x03}), any}));
}

TEST(PaxuGet, ResponseWalk) {
  LogCapture cap("WURO");
  // Length byte 0: 128 value bytes, here one EC of 127 octets.
  Bytes v128(128, 0x41);
  v128[0] = 0x7F;
  Bytes body = cat({
      build_paxu_obj_ctxt_vc(kCorTagType, 0x1234),  // skipped
      build_paxu_obj_ctxt_vc(0x0DCE, 0),
      bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x04}),  // Number of PON Ports = 4
      bytes({0xDE, 0x00, 0x09, 0xA5}),              // Vendor Name: Not Found
      bytes({0xDE, 0x00, 0x06, 0x00}), v128,        // Manufacturer Info: 128 octets
      bytes({0x55, 0x00, 0x01, 0x02, 0x01, 0x01}),  // unknown branch, skipped
      bytes({0xDE, 0x00, 0x0A, 0x01, 0x80}),        // Model Number: empty
      bytes({0x00, 0x00}),
  });
  auto e = get_tlvs_from_frame(body, lookup, table(), true);
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].branch, 0x0C);
  EXPECT_EQ(e[0].leaf, 0x0DCE);
  EXPECT_EQ(e[0].value.value(), 0);
  EXPECT_EQ(e[1].rc, 0x80);
  EXPECT_EQ(e[1].value.value(), 4);
  EXPECT_EQ(e[2].leaf, 9);
  EXPECT_EQ(e[2].rc, 0xA5);
  EXPECT_TRUE(e[2].value.is_no_answer());
  EXPECT_EQ(e[3].value.value(), std::string(127, 'A'));
  EXPECT_TRUE(e[4].value.is_empty());
  EXPECT_EQ(find_entry_by_b_l(e, 0xDE, 9), &e[2]);
  EXPECT_EQ(find_entry_by_b_l(e, 0xDE, 99), nullptr);
  EXPECT_TRUE(get_tlvs_from_frame(body, lookup, table(), false)[0].branch == 0xDE);
}

TEST(PaxuGet, ObjectContextLeafFlagIsClearedInTheEntry) {
  // An OLT may set the continuation flag on a context: the entry's leaf is
  // the object type alone, as every leaf handed out is.
  const Bytes body = cat({bytes({0x0C, 0x80, 0x07, 0x04, 0, 0, 0, 2}), bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x04})});
  auto e = get_tlvs_from_frame(body, lookup, table(), true);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].branch, 0x0C);
  EXPECT_EQ(e[0].leaf, 0x0007);
  EXPECT_EQ(e[0].value.value(), 2);
  EXPECT_EQ(e[1].value.value(), 4);
}

TEST(PaxuGet, TruncatedValueEndsTheWalkKeepingEarlierEntries) {
  LogCapture cap("WURO");
  Bytes body = cat({build_paxu_obj_ctxt_vc(0x0DCE, 0), bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x04}),
                    bytes({0xDE, 0x00, 0x09, 0x10, 'a', 'b'})});
  auto e = get_tlvs_from_frame(body, lookup, table());
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(cap.has(Level::Error, "Value field is too small for Branch: 0xDE  Leaf: 0x0009"));
  // No valid object context: nothing.
  EXPECT_TRUE(get_tlvs_from_frame(bytes({0xDE, 0x00, 0x07, 0x02, 0x01, 0x04}), lookup, table()).empty());
}

TEST(PaxuGet, InletTableForms) {
  // The OLT's empty table: one entry of empty fields.
  Bytes empty_entry = bytes({0x0B, 0x80, 0x02, 0x80, 0x80, 0x80, 0x02, 0x80, 0x80, 0x02, 0x80, 0x80});
  Bytes body = cat({build_paxu_obj_ctxt_vc(0x025D, 1), bytes({0x5D, 0x00, 0x02, static_cast<int>(empty_entry.size())}),
                    empty_entry});
  auto e = get_tlvs_from_frame(body, lookup, table());
  ASSERT_EQ(e.size(), 1u);
  ASSERT_TRUE(e[0].value.has_value());
  EXPECT_EQ(e[0].value.value(), json::object());

  // A real entry reads back as written by the inlet encoder.
  Bytes entry = encode_inlet_entry(
      json{{"source", {{"leaf", 0x0ECA}, {"value", 3}}}, {"tag_match", {0x88A80005u}}, {"tag_op_pop", 1}});
  Bytes row;
  EcDescriptor::append_ec(entry, row);
  body = cat({build_paxu_obj_ctxt_vc(0x025D, 1), bytes({0x5D, 0x00, 0x02, static_cast<int>(row.size())}), row});
  e = get_tlvs_from_frame(body, lookup, table());
  ASSERT_EQ(e.size(), 1u);
  const json& t = e[0].value.value()["L2SdInletTable"];
  ASSERT_EQ(t.size(), 1u);
  const json& r = t[0]["L2SdInletTableEntry"];
  EXPECT_EQ(r["Source"]["leaf"], 0x0ECA);
  EXPECT_EQ(r["Source"]["value"], 3);
  EXPECT_EQ(r["TagOpPop"], 1);
  EXPECT_EQ(r["TagMatchList"][0]["TagMatch"]["Tpid"], 0x88A8);
  EXPECT_EQ(r["TagMatchList"][0]["TagMatch"]["Vid"], 5);
}

TEST(PaxuGet, ObjectCreationReply) {
  auto inst = extract_oc_val("Action Create", bytes({0x00, 0x09, 0x08, 0x0C, 0x07, 0x0F, 0x04, 0, 0, 0, 0x2A}));
  ASSERT_TRUE(inst.has_value());
  EXPECT_EQ(inst.value(), 42);
  EXPECT_TRUE(extract_oc_val("Action Create", bytes({0x00, 0x03, 0x08, 0x0C})).is_no_answer());
}

// One attribute's reply: an object context, then the VC with the value as given.
ReadResult decode_reply(std::uint16_t obj, int branch, int leaf, const Bytes& value) {
  Bytes body = cat({build_paxu_obj_ctxt_vc(obj, 0), bytes({branch, leaf >> 8, leaf & 0xFF, static_cast<int>(value.size())}),
                    value, bytes({0x00, 0x00})});
  auto e = get_tlvs_from_frame(body, lookup, table());
  if (e.size() != 1) return ReadResult::no_answer();
  EXPECT_EQ(e[0].rc, 0x80);
  return e[0].value;
}

TEST(PaxuGet, StructuredAttributeDecoders) {
  LogCapture cap("WURO");
  const ReadResult none = ReadResult::no_answer();
  const ReadResult empty = ReadResult::empty();
  struct Case {
    const char* what;
    std::uint16_t obj;
    int branch, leaf;
    Bytes value;
    ReadResult want;
  };
  const Case cases[] = {
      // current 3, previous [1, 2], current_details "ab", previous_details ["x"]
      {"hw failure", 0x0DCE, 0xDE, 0x002F,
       bytes({0x01, 0x03, 0x04, 0x01, 0x01, 0x01, 0x02, 0x02, 'a', 'b', 0x02, 0x01, 'x'}),
       ReadResult::of(json{{"current", 3},
                           {"previous", {1, 2}},
                           {"current_details", "ab"},
                           {"previous_details", json::array({json{{"previous_detailsEntry", "x"}}})}})},
      // every field empty: previous becomes [], the details list null
      {"hw failure, empty fields", 0x0DCE, 0xDE, 0x002F, bytes({0x80, 0x80, 0x80, 0x80}),
       ReadResult::of(json{{"current", nullptr}, {"previous", json::array()}, {"current_details", nullptr},
                           {"previous_details", nullptr}})},
      // an EC longer than the value: nothing decodable
      {"hw failure, truncated", 0x0DCE, 0xDE, 0x002F, bytes({0x05, 0x01}), ReadResult::of(json::object())},
      // missed [1, 5], late 2, unexpected 0
      {"faulty slaves", 0x0DCE, 0xCA, 0x000B, bytes({0x04, 0x01, 0x01, 0x01, 0x05, 0x01, 0x02, 0x01, 0x00}),
       ReadResult::of(json{{"missed", {1, 5}}, {"late", 2}, {"unexpected", 0}})},
      {"faulty slaves, none missed", 0x0DCE, 0xCA, 0x000B, bytes({0x80, 0x01, 0x00, 0x01, 0x07}),
       ReadResult::of(json{{"missed", nullptr}, {"late", 0}, {"unexpected", 7}})},
      {"faulty slaves, unexpected missing", 0x0DCE, 0xCA, 0x000B, bytes({0x04, 0x01, 0x01, 0x01, 0x05, 0x01, 0x02}),
       empty},
      // two inner lists: only the first one's offsets
      {"link offsets", 0x017A, 0x7A, 0x0003,
       bytes({0x07, 0x01, 0x00, 0x01, 0x0A, 0x02, 0x01, 0x14, 0x04, 0x01, 0x01, 0x01, 0x02}),
       ReadResult::of(json::array({0, 10, 0x114}))},
      {"link offsets, empty list", 0x017A, 0x7A, 0x0003, bytes({0x80}), ReadResult::of(json::array())},
      {"link offsets, truncated", 0x017A, 0x7A, 0x0003, bytes({0x05, 0x01}), none},
      {"burst overhead profile", 0x0007, 0x10, 0x00B0,
       bytes({0x01, 0x01, 0x01, 0x08, 0x01, 0x00, 0x02, 'P', 'Q', 0x03, 'D', 'E', 'L'}),
       ReadResult::of(json{{"Admin State", 1}, {"Preamble Length", 8}, {"Up FEC Mode", 0}, {"Preamble", "PQ"},
                           {"Delimiter", "DEL"}})},
      {"burst overhead profile, truncated", 0x0007, 0x10, 0x00B3, bytes({0x05, 0x01}), none},
  };
  // An empty list set is the value read back above as [].
  EXPECT_EQ(encode(0x7A, 3, json::array()), bytes({0x7A, 0x00, 0x03, 0x01, 0x80}));
  for (const auto& c : cases) {
    const ReadResult got = decode_reply(c.obj, c.branch, c.leaf, c.value);
    EXPECT_EQ(got.is_no_answer(), c.want.is_no_answer()) << c.what;
    EXPECT_EQ(got.is_empty(), c.want.is_empty()) << c.what;
    if (c.want.has_value()) {
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_EQ(got.value(), c.want.value()) << c.what;
    }
  }
}

}  // namespace
}  // namespace wuro::paxu
