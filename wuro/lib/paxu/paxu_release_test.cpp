#include "wuro/lib/paxu/paxu_decode_encode_lookup.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/support/common/logging_testing.h"
#include "wuro/lib/paxu/paxu_codec_tables.h"

namespace wuro::paxu {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;

constexpr const char* kReleaseOlt = "00:11:22:33:44:55";

Bytes bytes(std::initializer_list<int> l) {
  Bytes b;
  for (int v : l) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

std::set<std::string> keys(const PaxuCodecTable& t) {
  std::set<std::string> k;
  for (const auto& [key, e] : t.entries()) k.insert(key);
  return k;
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> d;
  for (const auto& k : a)
    if (!b.contains(k)) d.insert(k);
  return d;
}

class PaxuReleaseTest : public ::testing::Test {
 protected:
  PaxuDecodeEncodeLookup lookup;
};

TEST_F(PaxuReleaseTest, SixTablesInOrderWithTheirSizes) {
  const std::pair<std::string, std::size_t> expected[] = {
      {"default", 61}, {"R4.0.0", 64}, {"R3.2.0", 57}, {"R3.1.1", 57}, {"R3.0.0", 57}, {"R2.3.0", 51},
  };
  ASSERT_EQ(lookup.lookup().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(lookup.lookup()[i].first, expected[i].first);
    EXPECT_EQ(lookup.lookup()[i].second->size(), expected[i].second) << expected[i].first;
    EXPECT_EQ(lookup.lookup()[i].second->name(), expected[i].first);
  }
  EXPECT_EQ(&lookup.table("default"), &paxu_decode_encode_dict());
  EXPECT_THROW(lookup.table("R9.9.9"), std::out_of_range);
}

TEST_F(PaxuReleaseTest, EachOlderTableDiffersFromTheOneBefore) {
  auto cur = keys(lookup.table("default")), r400 = keys(lookup.table("R4.0.0")), r320 = keys(lookup.table("R3.2.0")),
       r311 = keys(lookup.table("R3.1.1")), r300 = keys(lookup.table("R3.0.0")), r230 = keys(lookup.table("R2.3.0"));
  EXPECT_EQ(minus(cur, r400), (std::set<std::string>{"Protection Switching Cluster Fail"}));
  EXPECT_EQ(minus(r400, cur),
            (std::set<std::string>{"PLOAM Burst Overhead Profile - 0", "PLOAM Burst Overhead Profile - 1",
                                   "PLOAM Burst Overhead Profile - 2", "PLOAM Burst Overhead Profile - 3"}));
  EXPECT_EQ(minus(r400, r320),
            (std::set<std::string>{"Device Recovery Information", "PLOAM Speed Capability", "PLOAM Speed Selection",
                                   "MPCP Speed Capability", "MPCP Speed Selection",
                                   "Control Frame Redirect Link Capture VLAN", "Power Management Asic Process Frequency",
                                   "Control Frame Redirect Capture Protocols"}));
  EXPECT_EQ(minus(r320, r400), (std::set<std::string>{"Protocol Filter Capture Protocols"}));
  EXPECT_EQ(r311, r320);
  EXPECT_EQ(r300, r311);
  EXPECT_EQ(minus(r300, r230),
            (std::set<std::string>{"Cascading VLAN", "Cascading ID", "Cascading Slave Delays", "Timing Grand Master",
                                   "Timing Next Super Frame Counter Epoch", "Timing Next Time Quanta Epoch"}));
  EXPECT_TRUE(minus(r230, r300).empty());
}

TEST_F(PaxuReleaseTest, DecodersAreSharedAndEncodersFollowTheReleaseForm) {
  const auto& cur = lookup.table("default");
  for (const auto& [key, table] : lookup.lookup()) {
    for (const auto& [k, e] : table->entries()) {
      SCOPED_TRACE(key + ": " + k);
      const auto* c = cur.find(k);
      const bool two_field_degraded = k == "PLOAM Degraded ONU Threshold" && (key == "R3.0.0" || key == "R2.3.0");
      if (c && !two_field_degraded) {
        EXPECT_EQ(c->decode, e.decode);
      }
      const bool all_fields = key == "R3.1.1" || key == "R3.0.0" || key == "R2.3.0";
      if (all_fields) {
        ASSERT_NE(e.encode, nullptr);
        const bool keeps_present = key == "R3.1.1" && k == "PLOAM Degraded ONU Threshold";
        EXPECT_EQ(e.encode->form(), keeps_present ? EncoderForm::PresentFields : EncoderForm::AllFields);
      } else if (e.encode) {
        EXPECT_EQ(e.encode->form(), EncoderForm::PresentFields);
      }
    }
  }
  const auto& r311 = lookup.table("R3.1.1");
  EXPECT_EQ(r311.find("Generic Sequence TLV")->encode->name(), "encode_sequence_tlv");
  EXPECT_EQ(r311.find("PAXU Details")->encode->name(), "encode_details");
  EXPECT_EQ(r311.find("Device Management Lock")->encode->name(), "encode_management_lock");
  EXPECT_EQ(r311.find("PLOAM Degraded ONU Threshold")->decode->fields().size(), 4u);
  const auto& r300 = lookup.table("R3.0.0");
  const auto& degraded = *r300.find("PLOAM Degraded ONU Threshold");
  EXPECT_EQ(degraded.decode->fields(),
            (std::vector<CodecField>{{"Bip Error Ratio", EcType::UI}, {"Min Bip Sample", EcType::UI}}));
  EXPECT_EQ(lookup.table("R2.3.0").find("PLOAM Degraded ONU Threshold")->decode, degraded.decode);
}

TEST_F(PaxuReleaseTest, ManagementLockWithOnlyExpiresIn) {
  const json lock{{"expires_in", 60}};
  EXPECT_EQ((*lookup.table("default").find("Device Management Lock")->encode)(lock), bytes({0x02, 0x01, 0x3C}));
  EXPECT_EQ((*lookup.table("R3.2.0").find("Device Management Lock")->encode)(lock), bytes({0x02, 0x01, 0x3C}));
  for (auto key : {"R3.1.1", "R3.0.0", "R2.3.0"}) {
    const auto& enc = *lookup.table(key).find("Device Management Lock")->encode;
    EXPECT_THROW(enc(lock), PaxuCodecError) << key;
    // A null field is sent as the empty EC, in its slot.
    EXPECT_EQ(enc(json{{"expires_in", 60}, {"force", nullptr}}), bytes({0x03, 0x01, 0x3C, 0x80})) << key;
  }
  // A null variable descriptor cannot be sent even in the all-fields form.
  const auto& tca = *lookup.table("R3.1.1").find("Generic Action Add Threshold Crossing Alarm entry")->encode;
  EXPECT_THROW(tca(json{{"Stats ID", nullptr}, {"High", 1}, {"Low", 0}}), PaxuCodecError);
  // The two-field threshold keeps the present-fields form in R3.1.1 only.
  const json ratio{{"Bip Error Ratio", 3}};
  EXPECT_EQ((*lookup.table("R3.1.1").find("PLOAM Degraded ONU Threshold")->encode)(ratio), bytes({0x02, 0x01, 0x03}));
  EXPECT_THROW((*lookup.table("R3.0.0").find("PLOAM Degraded ONU Threshold")->encode)(ratio), PaxuCodecError);
}

TEST_F(PaxuReleaseTest, BurstOverheadProfileHasThreeFieldsBeforeR410) {
  const auto* e = lookup.table("R4.0.0").find("PLOAM", "Burst Overhead Profile - 0");
  ASSERT_NE(e, nullptr);
  auto r = (*e->decode)(bytes({0x00, 0x06, 0x01, 0x01, 0x01, 0x40, 0x01, 0x02}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value(), json::parse(R"({"Admin State":1,"Preamble Length":64,"Up FEC Mode":2})"));
  EXPECT_EQ(e->encode->name(), "encode_burst_overhead_profile_0");
  EXPECT_EQ(lookup.table("default").find("PLOAM", "Burst Overhead Profile - 0"), nullptr);
}

TEST_F(PaxuReleaseTest, SelectionByRelease) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "default"},
      {"R4.1.0 (8f3a2c1)", "default"},
      {"R4.2.7", "default"},
      {"R4.1.0-rc2", "default"},
      {"D4.99.0", "default"},
      {"R10.0.0", "default"},
      {"R4.0.9", "R4.0.0"},
      {"R4.0.0-ma3", "R4.0.0"},
      {"R3.2.0", "R3.2.0"},
      {"R3.1.1", "R3.1.1"},
      {"R3.1.0", "R3.0.0"},
      {"R3.0.0 (c0ffee1)", "R3.0.0"},
      {"R2.9.9", "R2.3.0"},
      {"R1.3.0", "R2.3.0"},
  };
  LogCapture cap("WURO");
  for (const auto& [version, key] : cases) {
    EXPECT_EQ(lookup.select_key(kReleaseOlt, version), key) << version;
    EXPECT_EQ(&lookup.get_decode_encode_dict(kReleaseOlt, version), &lookup.table(key)) << version;
  }
  EXPECT_TRUE(cap.lines().empty()) << cap.lines().front().message;
}

TEST_F(PaxuReleaseTest, UnreadableReleaseSelectsTheCurrentTableWithAWarning) {
  for (auto version : {"garbage", "R4.1", "R4.x.0", "4.1.0.0"}) {
    LogCapture cap("WURO");
    EXPECT_EQ(lookup.select_key(kReleaseOlt, version), "default") << version;
    EXPECT_EQ(cap.count(Level::Warning, std::string("OLT ") + kReleaseOlt + "  Unreadable firmware version " + version), 1u)
        << version;
    // The comparison reports its own ERROR once, not once per check.
    EXPECT_EQ(cap.count(Level::Error, "Invalid version string"), 1u) << version;
  }
}

}  // namespace
}  // namespace wuro::paxu
