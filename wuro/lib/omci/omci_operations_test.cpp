#include <gtest/gtest.h>

#include <map>

#include "testing/support/common/logging_testing.h"
#include "wuro/lib/omci/omci_common.h"
#include "testing/support/wuro/lib/omci/omci_fake_onu.h"
#include "wuro/lib/omci/omci_fixups.h"
#include "wuro/lib/omci/omci_helpers.h"
#include "wuro/lib/utils.h"

namespace wuro::omci {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using nlohmann::ordered_json;
using testing::answer;
using testing::be16_at;
using testing::FakeOnu;
using testing::SeenRequest;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes text(std::string_view s, size_t width) {
  Bytes b(s.begin(), s.end());
  b.resize(width, 0);
  return b;
}

class OperationsTest : public ::testing::Test {
 protected:
  common::ManualClock clock_;
  FakeOnu onu_{clock_};
  LogCapture log_{"WURO"};
  OmciCommon_1904_2 e_{&onu_, "ABCD", "1a2b", {}, 0, "02:00:00:00:01:01", {}, std::chrono::seconds(3), &clock_};

  // An ONU-G laid out by hand: position to the bytes of its value.
  std::map<int, Bytes> onug_{
      {1, text("ABCD", 4)}, {2, text("V1.0", 14)}, {3, Bytes{'A', 'B', 'C', 'D', 0, 0, 0x1a, 0x2b}},
      {4, {1}},  {5, {0}}, {6, {1}}, {7, {0}}, {8, {0}}, {9, {5}}, {10, text("logical", 24)},
      {11, text("pw", 12)}, {12, {2}}, {13, be16(0x0102)},
  };
  Bytes get_answer_of(const std::map<int, Bytes>& store, const SeenRequest& r, uint8_t result = OmciSuccess) {
    const uint16_t mask = be16_at(r.contents, 0);
    Bytes c{result};
    auto m = be16(mask);
    c.insert(c.end(), m.begin(), m.end());
    for (int pos = 1; pos <= 16; ++pos)
      if (mask & (1u << (16 - pos))) c.insert(c.end(), store.at(pos).begin(), store.at(pos).end());
    return answer(r, c);
  }
};

TEST_F(OperationsTest, GetOfOnuGPacksStrictlyInOrderIntoFourGets) {
  onu_.script = [&](const SeenRequest& r) { return std::vector<Bytes>{get_answer_of(onug_, r)}; };
  auto got = e_.get_me("OnuG");
  ASSERT_TRUE(got.has_value());
  std::vector<uint16_t> masks;
  for (const auto& r : onu_.seen) {
    EXPECT_EQ(r.type, OmciGet);
    masks.push_back(be16_at(r.contents, 0));
  }
  EXPECT_EQ(masks, (std::vector<uint16_t>{0xC000, 0x3F80, 0x0040, 0x0038}));
  const ordered_json& v = got.value();
  EXPECT_EQ(v.size(), 13u);
  EXPECT_EQ(v["vendor_id"], "ABCD");
  EXPECT_EQ(v["serial_number"], "ABCD00001a2b");
  EXPECT_EQ(v["onu_survival_time"], 5);
  EXPECT_EQ(v["extended_tc_layer_options"], 0x0102);
  EXPECT_EQ(got.codes(), (std::vector<int>{0, 0, 0, 0}));

  // Get Current Data is the same packing under another message type.
  onu_.seen.clear();
  ASSERT_TRUE(e_.get_me("OnuG", 0, {"battery_backup"}, true).has_value());
  ASSERT_EQ(onu_.seen.size(), 1u);
  EXPECT_EQ(onu_.seen[0].type, OmciGetCurrentData);
}

TEST_F(OperationsTest, GetOutcomes) {
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>(const SeenRequest&)> script;
    common::ReadStatus status;
    size_t gets;
    const char* error;  // "" for no ERROR line
  };
  const Case cases[] = {
      {"unknown instance", [](const SeenRequest& r) { return std::vector<Bytes>{answer(r, {OmciUnknownInstance})}; },
       common::ReadStatus::Empty, 1, ""},
      {"proc error", [](const SeenRequest& r) { return std::vector<Bytes>{answer(r, {OmciProcError})}; },
       common::ReadStatus::Empty, 1, ""},
      {"param error", [](const SeenRequest& r) { return std::vector<Bytes>{answer(r, {OmciParamError})}; },
       common::ReadStatus::Empty, 1, "Param Error error getting OMCI ME Class: OnuG ID: 0"},
      {"silent", nullptr, common::ReadStatus::NoAnswer, 3, "Timeout getting OMCI ME Class: OnuG ID: 0"},
  };
  for (const auto& c : cases) {
    log_.clear();
    onu_.seen.clear();
    onu_.script = c.script;
    auto got = e_.get_me("OnuG");
    EXPECT_EQ(got.status(), c.status) << c.name;
    EXPECT_EQ(onu_.seen.size(), c.gets) << c.name;
    if (*c.error)
      EXPECT_TRUE(log_.has(Level::Error, c.error)) << c.name;
    else
      EXPECT_EQ(log_.count(Level::Error, ""), 0u) << c.name;
  }
  // Attribute failures still return what the ONU read.
  onu_.script = [&](const SeenRequest& r) {
    return std::vector<Bytes>{get_answer_of(onug_, r, OmciAttrFailedUnknown)};
  };
  EXPECT_EQ(e_.get_me("OnuG", 0, {"battery_backup"}).value(), ordered_json({{"battery_backup", 1}}));

  log_.clear();
  onu_.seen.clear();
  EXPECT_TRUE(e_.get_me("NoSuchClass").is_no_answer());
  EXPECT_TRUE(log_.has(Level::Error, "Unable to Get unsupported OMCI Entity: NoSuchClass"));
  EXPECT_TRUE(onu_.seen.empty());
  auto partial = e_.get_me("OnuG", 0, {"no_such_attr", "battery_backup"});
  EXPECT_TRUE(log_.has(Level::Warning, "Requested Attribute: no_such_attr not found on OMCI ME Class: OnuG"));
  EXPECT_EQ(partial.value(), ordered_json({{"battery_backup", 1}}));
}

TEST_F(OperationsTest, TableOfThirtyBytesTakesTwoGetNext) {
  Bytes table;
  for (int i = 0; i < 58; ++i) table.push_back(static_cast<uint8_t>(i + 1));
  uint32_t size = 30;
  onu_.script = [&](const SeenRequest& r) {
    if (r.type == OmciGet) return std::vector<Bytes>{answer(r, cat({{0}, be16(0x8000), be16(static_cast<uint16_t>(size >> 16)), be16(static_cast<uint16_t>(size))}))};
    const uint16_t seq = be16_at(r.contents, 2);
    Bytes part(table.begin() + seq * 29, table.begin() + seq * 29 + 29);
    return std::vector<Bytes>{answer(r, cat({{0}, be16(0x8000), part}))};
  };
  Bytes got = e_.sendOmciGetTableAttribute("Omci", 0, "me_type_table");
  EXPECT_EQ(got, Bytes(table.begin(), table.begin() + 30));
  auto next = onu_.of_type(OmciGetNext);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(be16_at(next[0].contents, 0), 0x8000);
  EXPECT_EQ(be16_at(next[0].contents, 2), 0);
  EXPECT_EQ(be16_at(next[1].contents, 2), 1);

  onu_.seen.clear();
  size = 0;
  EXPECT_TRUE(e_.sendOmciGetTableAttribute("Omci", 0, "me_type_table").empty());
  EXPECT_TRUE(onu_.of_type(OmciGetNext).empty());

  size = 29u * 65536u;
  EXPECT_TRUE(e_.sendOmciGetTableAttribute("Omci", 0, "me_type_table").empty());
  EXPECT_TRUE(log_.has(Level::Error, "Table too large (65536) error getting OMCI ME Class: Omci ID: 0"));
  EXPECT_TRUE(onu_.of_type(OmciGetNext).empty());
}

TEST_F(OperationsTest, SetSendsOneTableRowPerSet) {
  onu_.script = [](const SeenRequest& r) { return std::vector<Bytes>{answer(r, {0})}; };
  ordered_json rows = ordered_json::array();
  for (int vid : {10, 20, 30})
    rows.push_back({{"filter_outer_priority", 15}, {"filter_inner_vid", vid}, {"treatment_tags_to_remove", 1}});
  const ordered_json attrs = {{"input_tpid", 0x8100}, {"output_tpid", 0x88a8},
                              {"received_frame_vlan_tagging_operation_table", rows}};
  const ordered_json before = attrs;
  SetResult r = e_.set_me("ExtendedVlanTaggingOperationConfigurationData", 0x0101, attrs);
  EXPECT_TRUE(r);
  EXPECT_EQ(attrs, before);  // the caller's dictionary is untouched
  auto sets = onu_.of_type(OmciSet);
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(be16_at(sets[0].contents, 0), 0x3400);
  EXPECT_EQ(be16_at(sets[0].contents, 2), 0x8100);
  EXPECT_EQ(be16_at(sets[0].contents, 4), 0x88a8);
  const auto& codec = VlanTaggingOperation::instance();
  EXPECT_EQ(Bytes(sets[0].contents.begin() + 6, sets[0].contents.begin() + 22), codec.encode(rows[0]));
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(be16_at(sets[i].contents, 0), 0x0400);
    EXPECT_EQ(Bytes(sets[i].contents.begin() + 2, sets[i].contents.begin() + 18), codec.encode(rows[i]));
  }
}

TEST_F(OperationsTest, SetReportsAttributesItCouldNotWrite) {
  onu_.script = [](const SeenRequest& r) { return std::vector<Bytes>{answer(r, {0})}; };
  SetResult r = e_.set_me("OnuG", 0, {{"battery_backup", 1}, {"vendor_id", "WXYZ"}, {"bogus", 1}});
  EXPECT_FALSE(r);
  EXPECT_TRUE(r.sent_ok);
  EXPECT_EQ(r.read_only, std::vector<std::string>{"vendor_id"});
  EXPECT_EQ(r.unknown, std::vector<std::string>{"bogus"});
  ASSERT_EQ(onu_.seen.size(), 1u);
  EXPECT_EQ(be16_at(onu_.seen[0].contents, 0), 0x0400);  // battery_backup only
  EXPECT_EQ(log_.count(Level::Warning, "Non-modifiable attribute 'vendor_id' in OMCI Set Request to ME OnuG/0"), 1u);

  // Only read-only names: nothing is sent and nothing succeeds.
  onu_.seen.clear();
  EXPECT_FALSE(e_.set_me("OnuG", 0, {{"vendor_id", "WXYZ"}}).sent_ok);
  EXPECT_TRUE(onu_.seen.empty());
}

TEST_F(OperationsTest, SetStopsAtTheFirstFailedGroup) {
  onu_.script = [](const SeenRequest& r) { return std::vector<Bytes>{answer(r, {OmciParamError})}; };
  ordered_json rows = ordered_json::array({ordered_json::object(), ordered_json::object()});
  SetResult r = e_.set_me("ExtendedVlanTaggingOperationConfigurationData", 1,
                          {{"received_frame_vlan_tagging_operation_table", rows}});
  EXPECT_FALSE(r);
  EXPECT_TRUE(r.status.is(OmciParamError));
  EXPECT_EQ(onu_.of_type(OmciSet).size(), 1u);
  EXPECT_TRUE(log_.has(Level::Error,
                       "Param Error error modifying OMCI ME Class: ExtendedVlanTaggingOperationConfigurationData ID: 1"));
  EXPECT_FALSE(e_.set_me("OntData", 0, {{"mib_data_sync", 1}}));  // silent ONU too
  onu_.script = nullptr;
  EXPECT_EQ(e_.set_me("OntData", 0, {{"mib_data_sync", 1}}).status.outcome, OmciOutcome::TimedOut);
}

TEST_F(OperationsTest, SetFailureLogNeverShowsSecretValues) {
  onu_.script = [](const SeenRequest& r) { return std::vector<Bytes>{answer(r, {0})}; };
  SetResult r = e_.set_me("AuthenticationSecurityMethod", 1, {{"password", "hunter2secret"}, {"validation_scheme", 300}});
  EXPECT_FALSE(r);
  EXPECT_TRUE(onu_.seen.empty());
  ASSERT_TRUE(log_.has(Level::Error, "Unable to build request due to an invalid attribute value"));
  EXPECT_TRUE(log_.has(Level::Error, "password"));
  EXPECT_FALSE(log_.has(Level::Error, "hunter2secret"));
}

TEST_F(OperationsTest, DscpMapGoesOutAsTwentyFourBytesAndRefusesValuesAboveSeven) {
  onu_.script = [](const SeenRequest& r) { return std::vector<Bytes>{answer(r, {0})}; };
  ordered_json map = ordered_json::array();
  for (int i = 0; i < 64; ++i) map.push_back(i % 8);
  ASSERT_TRUE(e_.set_me("Ieee8021pMapperServiceProfile", 1, {{"dscp_to_p_bit_mapping", map}}));
  ASSERT_EQ(onu_.seen.size(), 1u);
  EXPECT_EQ(be16_at(onu_.seen[0].contents, 0), 0x0020);
  Bytes want;
  for (int i = 0; i < 8; ++i) want.insert(want.end(), {0x05, 0x39, 0x77});
  Bytes sent(onu_.seen[0].contents.begin() + 2, onu_.seen[0].contents.begin() + 26);
  EXPECT_EQ(sent, want);
  EXPECT_EQ(dscp_map_from_bytes(sent), map);

  onu_.seen.clear();
  map[3] = 8;
  EXPECT_FALSE(e_.set_me("Ieee8021pMapperServiceProfile", 1, {{"dscp_to_p_bit_mapping", map}}));
  EXPECT_TRUE(onu_.seen.empty());
  EXPECT_TRUE(log_.has(Level::Error, "invalid attribute value (dscp_to_pbit_mapping)"));
}

TEST_F(OperationsTest, CreateWithDefaultsFollowUpSetAndCleanUp) {
  std::vector<uint8_t> results;  // per request, in order; empty: success
  onu_.script = [&](const SeenRequest& r) {
    uint8_t res = 0;
    if (!results.empty()) {
      res = results.front();
      results.erase(results.begin());
    }
    return std::vector<Bytes>{answer(r, {res})};
  };
  ASSERT_TRUE(e_.create_me("GemInterworkingTp", 5, {{"gem_port_network_ctp_pointer", 0x0101}}));
  ASSERT_EQ(onu_.seen.size(), 1u);
  EXPECT_EQ(onu_.seen[0].type, OmciCreate);
  // ctp pointer, option, service profile, interworking tp, gal profile (0).
  EXPECT_EQ(Bytes(onu_.seen[0].contents.begin(), onu_.seen[0].contents.begin() + 10),
            (Bytes{0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));

  onu_.seen.clear();
  ASSERT_TRUE(e_.create_me("GemInterworkingTp", 5, {{"gal_loopback_configuration", 1}}));
  ASSERT_EQ(onu_.seen.size(), 2u);
  EXPECT_EQ(onu_.seen[1].type, OmciSet);
  EXPECT_EQ(be16_at(onu_.seen[1].contents, 0), 0x0100);
  EXPECT_EQ(onu_.seen[1].contents[2], 1);

  onu_.seen.clear();
  results = {0, OmciParamError, 0};
  EXPECT_FALSE(e_.create_me("GemInterworkingTp", 5, {{"gal_loopback_configuration", 1}}));
  ASSERT_EQ(onu_.seen.size(), 3u);
  EXPECT_EQ(onu_.seen[2].type, OmciDelete);
  EXPECT_EQ(onu_.seen[2].instance, 5);

  onu_.seen.clear();
  results = {OmciInstanceExists};
  EXPECT_FALSE(e_.create_me("GemInterworkingTp", 5, {{"gal_loopback_configuration", 1}}));
  EXPECT_EQ(onu_.seen.size(), 1u);
  EXPECT_TRUE(e_.get_last_reason().is(OmciInstanceExists));
  EXPECT_TRUE(log_.has(Level::Error, "Instance Exists error creating OMCI ME Class: GemInterworkingTp ID: 5"));

  log_.clear();
  onu_.seen.clear();
  EXPECT_FALSE(e_.create_me("OnuG", 0, {}));
  EXPECT_FALSE(e_.create_me("CircuitPack", 0, {}));  // Create only optional there
  EXPECT_FALSE(e_.delete_me("OnuG", 0));
  EXPECT_TRUE(onu_.seen.empty());
  EXPECT_TRUE(log_.has(Level::Error, "Create is not supported for OMCI Entity: CircuitPack"));
  EXPECT_TRUE(log_.has(Level::Error, "Delete is not supported for OMCI Entity: OnuG"));
}

// A MIB upload served from a list of hand-made records (class, instance,
// mask, value bytes).
struct Record {
  uint16_t cls;
  uint16_t inst;
  uint16_t mask;
  Bytes values;
};

class MibUploadTest : public OperationsTest {
 protected:
  std::vector<Record> records_;
  std::optional<size_t> silent_at_;
  void SetUp() override {
    onu_.script = [&](const SeenRequest& r) -> std::vector<Bytes> {
      if (r.type == OmciMibUpload) return {answer(r, be16(static_cast<uint16_t>(records_.size())))};
      const uint16_t seq = be16_at(r.contents, 0);
      if (silent_at_ && seq == *silent_at_) return {};
      const Record& rec = records_.at(seq);
      return {answer(r, cat({be16(rec.cls), be16(rec.inst), be16(rec.mask), rec.values}))};
    };
  }
};

TEST_F(MibUploadTest, KeepsEveryRecordWhateverTheOrder) {
  records_ = {
      {2, 0, 0x8000, {0x07}},                           // OntData mib_data_sync
      {262, 0x8000, 0x8000, be16(0x0400)},              // Tcont alloc_id
      {263, 0, 0x0400, {0x05}},                         // AniG sf_threshold
      {262, 0x8001, 0x8000, be16(0x0401)},              // Tcont again, after AniG
      {0x7777, 1, 0x8000, {1}},                         // outside the catalogue
      {253, 1, 0x8000, {1}},                            // vendor-specific, not for this vendor
      {262, 0x8000, 0x2000, {0x01}},                    // the first T-CONT's policy, late
      {256, 0, 0x2000, {'A', 'B', 'C', 'D', 0, 0, 0x1a, 0x2b}},  // ONU-G serial
  };
  MibImage img = e_.mibUpload();
  ASSERT_EQ(img.size(), 4u);
  EXPECT_EQ(img["Tcont"][0x8000], ordered_json({{"alloc_id", 0x0400}, {"policy", 1}}));
  EXPECT_EQ(img["Tcont"][0x8001], ordered_json({{"alloc_id", 0x0401}}));
  EXPECT_EQ(img["AniG"][0], ordered_json({{"sf_threshold", 5}}));
  EXPECT_EQ(img["OnuG"][0]["serial_number"], "ABCD00001a2b");
  EXPECT_TRUE(log_.has(Level::Info, "Uploading MIB: 8 commands"));
  EXPECT_TRUE(log_.has(Level::Info, "OMCI MIB Upload Command 4 - Class 30583 is not supported"));
  EXPECT_FALSE(log_.has(Level::Info, "Class 253"));
  EXPECT_EQ(onu_.of_type(OmciMibUploadNext).size(), 8u);
}

TEST_F(MibUploadTest, SingleClassIsKeptAndAbortsGiveEmptyImages) {
  records_ = {{262, 0x8000, 0x8000, be16(0x0400)}, {262, 0x8001, 0x8000, be16(0x0401)}};
  MibImage img = e_.mibUpload();
  ASSERT_EQ(img.size(), 1u);
  EXPECT_EQ(img["Tcont"].size(), 2u);

  silent_at_ = 1;
  EXPECT_TRUE(e_.mibUpload().empty());
  EXPECT_TRUE(log_.has(Level::Error, "No response during MIB Upload - aborting"));

  log_.clear();
  records_.clear();
  EXPECT_TRUE(e_.mibUpload().empty());
  EXPECT_TRUE(log_.has(Level::Error, "No response during MIB Upload - aborting"));
}

TEST_F(MibUploadTest, VendorSpecificClassesDecodeForTheirVendors) {
  FakeOnu onu(clock_, "ZTEG");
  onu.script = onu_.script;
  OmciCommon_1904_2 zte(&onu, "ZTEG", "1a2b", {}, 0, "olt", {}, std::chrono::seconds(3), &clock_);
  records_ = {{253, 1, 0x8000, {3}}, {262, 0x8000, 0x8000, be16(1)}};
  MibImage img = zte.mibUpload();
  EXPECT_EQ(img["SecurityKeyManagement"][1], ordered_json({{"key_association", 3}}));
}

TEST_F(OperationsTest, GetAllAlarms) {
  std::vector<Bytes> records;
  onu_.script = [&](const SeenRequest& r) -> std::vector<Bytes> {
    if (r.type == OmciGetAllAlarms) return {answer(r, be16(static_cast<uint16_t>(records.size())))};
    return {answer(r, records.at(be16_at(r.contents, 0)))};
  };
  EXPECT_TRUE(e_.getAllAlarms().empty());
  EXPECT_EQ(log_.count(Level::Error, ""), 0u);
  ASSERT_EQ(onu_.seen.size(), 1u);
  EXPECT_EQ(onu_.seen[0].contents[0], 0);  // retrieval mode

  records = {cat({be16(11), be16(0x0101), {0x80}}), cat({be16(0x7777), be16(1), {0xff}})};
  auto got = e_.getAllAlarms(1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (AlarmRecord{"PptpEthernetUni", 11, 0x0101, 0x8000000000000000ull, {"LAN-LOS"}}));
  EXPECT_EQ(got[1], AlarmRecord{});
  EXPECT_TRUE(log_.has(Level::Info, "OMCI Get All Alarms Command 1 - Class 30583 is not supported"));
  EXPECT_EQ(onu_.of_type(OmciGetAllAlarms).back().contents[0], 1);

  onu_.script = nullptr;
  EXPECT_TRUE(e_.getAllAlarms().empty());
  EXPECT_TRUE(log_.has(Level::Error, "No response while getting alarms - aborting"));
}

TEST_F(OperationsTest, DeviceRequests) {
  onu_.script = [](const SeenRequest& r) { return std::vector<Bytes>{answer(r, {0})}; };
  ASSERT_TRUE(e_.send_synchronize_time(2026, 12, 15, 12, 30, 59));
  EXPECT_EQ(onu_.seen.back().type, OmciSynchronizeTime);
  EXPECT_EQ(onu_.seen.back().class_id, 256);
  EXPECT_EQ(Bytes(onu_.seen.back().contents.begin(), onu_.seen.back().contents.begin() + 7),
            (Bytes{0x07, 0xEA, 12, 15, 12, 30, 59}));
  ASSERT_TRUE(e_.send_test("AniG", 0));
  EXPECT_EQ(onu_.seen.back().contents[0], ANI_ONT_CP_SELF_TEST);
  const size_t sent = onu_.seen.size();
  EXPECT_FALSE(e_.send_test("Tcont", 0x8000));
  EXPECT_EQ(onu_.seen.size(), sent);
  EXPECT_TRUE(e_.get_last_reason().is(OmciCmdNotSupported));
  EXPECT_TRUE(log_.has(Level::Error, "Unable to Send Test to unsupported OMCI Entity: Tcont"));
  ASSERT_TRUE(e_.send_activate_image(1, 2));
  EXPECT_EQ(onu_.seen.back().contents[0], 2);
  ASSERT_TRUE(e_.send_commit_image(1));
  EXPECT_EQ(onu_.seen.back().type, OmciCommitImage);

  onu_.script = [](const SeenRequest& r) { return std::vector<Bytes>{answer(r, {0, 0, 0, 0x28})}; };
  onu_.seen.clear();
  EXPECT_EQ(e_.get_version(0), std::nullopt);  // the answer lacks the values
}

TEST_F(OperationsTest, EndOfDownloadWaitsTheDefaultTimeAndExtendedFormIsUsedWhenAsked) {
  OmciCommon_1904_2 quick(&onu_, "ABCD", "1a2b", {}, 0, "olt", {}, std::chrono::seconds(1), &clock_);
  EXPECT_FALSE(quick.send_end_software_download(1, 0xdeadbeef, 1000, true).is_answered());
  ASSERT_EQ(onu_.waits.size(), 3u);
  for (auto w : onu_.waits) EXPECT_EQ(w, std::chrono::seconds(3));
  const SeenRequest& r = onu_.seen.back();
  EXPECT_EQ(r.device_id, 0x0B);
  EXPECT_EQ(be16_at(r.frame, 31), 11);
  // No fill, no trailer: the message ends after its 11 bytes, and only the
  // zero bytes that pad the frame to the Ethernet minimum of 60 follow.
  ASSERT_EQ(r.frame.size(), 60u);
  EXPECT_EQ(Bytes(r.frame.begin() + 23 + 10 + 11, r.frame.end()), Bytes(60 - 44, 0));
  EXPECT_EQ(Bytes(r.contents.begin(), r.contents.begin() + 4), (Bytes{0xde, 0xad, 0xbe, 0xef}));
  onu_.waits.clear();
  EXPECT_FALSE(quick.send_mib_reset());
  ASSERT_EQ(onu_.waits.size(), 3u);
  for (auto w : onu_.waits) EXPECT_EQ(w, std::chrono::seconds(1));
}

TEST(Fixups, ConversionsBothWays) {
  const EntityClass& vtfd = *getClassFromClassName("VlanTaggingFilterData");
  ordered_json a = {{"vlan_filter_list", {100, 200}}, {"forward_operation", 16}};
  fixups_to_frame(vtfd, a);
  EXPECT_EQ(a["number_of_entries"], 2);
  ordered_json back = a;
  fixups_from_frame(vtfd, back);
  EXPECT_EQ(back["vlan_filter_list"], ordered_json({100, 200}));
  ordered_json too_many = {{"vlan_filter_list", ordered_json(std::vector<int>(13, 1))}};
  EXPECT_THROW(fixups_to_frame(vtfd, too_many), EncodeError);

  // The serial conversion towards the frame undoes the one from it.
  const EntityClass& onug = *getClassFromClassName("OnuG");
  ordered_json s = {{"serial_number", latin1_to_utf8(Bytes{'A', 'B', 'C', 'D', 0x00, 0xff, 0x1a, 0x2b})}};
  const ordered_json raw = s;
  fixups_from_frame(onug, s);
  EXPECT_EQ(s["serial_number"], "ABCD00ff1a2b");
  fixups_to_frame(onug, s);
  EXPECT_EQ(s, raw);
  fixups_to_frame(onug, s);  // raw text stays raw
  EXPECT_EQ(s, raw);

  const EntityClass& ma = *getClassFromClassName("Dot1agMaintenanceAssociation");
  ordered_json v = {{"associated_vlans", {7, 8}}};
  fixups_to_frame(ma, v);
  fixups_from_frame(ma, v);  // stops at the first 0 of the zero fill
  EXPECT_EQ(v["associated_vlans"], ordered_json({7, 8}));

  const EntityClass& pq = *getClassFromClassName("PriorityQueue");
  ordered_json q = {{"packet_drop_queue_thresholds", latin1_to_utf8(Bytes{0, 1, 0, 2, 0, 3, 0, 4})}};
  fixups_from_frame(pq, q);
  EXPECT_TRUE(q["packet_drop_queue_thresholds"].is_object());
}

}  // namespace
}  // namespace wuro::omci
