/*
 * Exercises the OMCI image component against an emulated OLT and ONUs, checking both the returned
 * data and the requests that reached the ONU. The base fixture builds the chain of emulator,
 * transport, engine and image; derived fixtures add an uploaded image for configuration updates or
 * an ONU with a gap in its port numbers. Tests prepare ME values and faults on the emulated ONU,
 * clear its request log, call the component, then compare the log, the ONU's state and the
 * captured log lines. The clock is manual, so time-outs happen only where a test advances it.
 * Clearing the request log after preparation matters, because many checks count requests exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "common/clock.h"

#include "testing/emulator/emulator.h"
#include "testing/emulator/omci_personality.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "wuro/lib/omci/omci_common.h"
#include "wuro/lib/omci/omci_messages.h"
#include "wuro/wuro3/gpon/gpon_omci_image.h"
#include "wuro/wuro3/gpon/gpon_uni_port.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using nlohmann::ordered_json;
namespace emu = testkit::emu;
namespace om = wuro::omci;

// The emulated device, the transport and the engines must agree on this address, which is why they
// share one constant.
constexpr const char* kOlt = "02:00:00:00:0c:01";
// Class ids as they appear in requests; asked() and the faults select by these numbers and not by
// class name.
constexpr uint16_t kClassExtVlan = 171, kClassGal = 272, kClassVlanFilter = 84, kClassMbsp = 45;

// The production engine over the OLT's OMCI transport, on a veth pair to the
// emulated OLT and its GPON ONUs; the component under test reaches the ONU
// only through that engine.
class GponOmciNet : public net_testing::EmulatorNetTest<> {
 protected:
  // Builds from the wire upwards: the device and its ONU are added before the emulator starts, and
  // the transport is made only once the socket is open. A skip or a failed assertion ends just
  // this function, so derived fixtures check for both before they go on.
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ASSERT_NO_FATAL_FAILURE(open_net());
    relay_ = std::make_unique<emu::OmciOlt>(emu_->add_device(kOlt),
                                            emu::OmciOltOptions{emu::parse_mac(mgmt_->getMacAddress())});
    emu::OmciOnuProfile p;
    // Two ports give the PptpEthernetUni instances 257 and 258, on which the update tests rely.
    p.uni_ports = 2;
    onu_ = &relay_->add_onu("ABCD", 0x1a2b, p);
    start_emulator();
    open_socket();
    om::Wuro_Omci_Messages::Params tp;
    tp.mgmt = mgmt_;
    tp.olt_mac = kOlt;
    tp.socket = socket_;
    // The transport and the engines run on the same manual clock, so advancing it once moves the
    // deadlines of both.
    tp.clock = &clock_;
    transport_ = std::make_unique<om::Wuro_Omci_Messages>(std::move(tp));
    image_ = image_for("ABCD", 0x1a2b);
  }
  // Takes things down in the reverse order of use: the image holds a raw engine pointer, and the
  // engines hold the transport's. Doing it here also matters for clock_, which is declared last
  // and would otherwise be destroyed before the objects that point to it.
  void TearDown() override {
    image_.reset();
    engines_.clear();
    transport_.reset();
    relay_.reset();
    EmulatorNetTest::TearDown();
  }

  // Runs f on a thread of its own. Once silent() holds (every request from
  // then on goes unanswered) the test clock moves on in steps until f has
  // returned, so the engine's time-outs pass in milliseconds.
  template <class F>
  auto past_timeouts(F f, std::function<bool()> silent) {
    // f blocks until its requests are answered or time out, so it needs a thread of its own while
    // this one moves the clock.
    auto done = std::async(std::launch::async, std::move(f));
    // Each round waits up to 2 ms of real time, and the number of rounds is limited so that a call
    // that hangs shows up as a failure below. The clock stands still until silent() holds, since
    // otherwise requests that do get an answer could time out as well.
    for (int i = 0; i < 4000 && done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready; ++i)
      if (silent()) clock_.advance(std::chrono::milliseconds(500));
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "still waiting";
    return done.get();
  }

  // Adds one engine per call and keeps it until TearDown, so a test can address several ONUs
  // through the same transport.
  std::shared_ptr<GponOmciImage> image_for(const std::string& vendor, uint32_t vssn) {
    engines_.push_back(std::make_unique<om::OmciCommon_1904_2>(transport_.get(), vendor, fmt::format("{:x}", vssn),
                                                               om::OmciCommon_1904_2::TxIdCallback{}, 0, kOlt,
                                                               om::OmciCommon_1904_2::RegisteredQuery{},
                                                               std::chrono::seconds(3), &clock_));
    // Stays valid when engines_ grows: the vector moves the unique_ptr, not the engine it owns.
    om::OmciCommon_1904_2* e = engines_.back().get();
    // The serial is padded to eight hex digits here, so 0x77 of vendor GAPS shows up in the log as
    // "ONU GAPS00000077".
    return std::make_shared<GponOmciImage>(
        [e] { return e; }, GponOmciImage::Facts{vendor, fmt::format("{}{:08x}", vendor, vssn),
                                                fmt::format("ONU {}{:08x} ", vendor, vssn)});
  }

  // Instances of the requests of one type and class, in arrival order.
  std::vector<uint16_t> asked(uint8_t type, uint16_t cls) const {
    // The order is kept because tests compare the whole list, which reveals repeated and
    // superfluous requests as well as missing ones.
    std::vector<uint16_t> out;
    for (const auto& r : onu_->requests_of(type))
      if (r.msg.class_id == cls) out.push_back(r.msg.instance);
    return out;
  }

  std::unique_ptr<emu::OmciOlt> relay_;
  emu::OmciOnu* onu_ = nullptr;
  std::unique_ptr<om::Wuro_Omci_Messages> transport_;
  std::vector<std::unique_ptr<om::OmciCommon_1904_2>> engines_;
  std::shared_ptr<GponOmciImage> image_;
  // Moves only when a test moves it: answers always come before a deadline.
  common::ManualClock clock_;
};

// An extended VLAN rule: filter words (outer, inner), treatment words.
emu::Bytes vlan_rule(uint8_t last_byte) {
  // Sixteen bytes make one table row. Only the last byte varies, so two rules can be told apart
  // after decoding.
  emu::Bytes r{0xF8, 0, 0, 0, 0xF8, 0, 0, 0, 0x40, 0x0F, 0, 0, 0, 0x0F, 0, last_byte};
  return r;
}

// Covers the steps that complete an upload: the GAL probe, the second read of the VLAN filter and
// the table reads.
TEST_F(GponOmciNet, MibUploadProbesTheGalProfileRereadsFiltersAndDecodesTables) {
  // Only instance 3 gets a payload size, so the probe of instance 1 must turn out unusable and the
  // search must go on.
  onu_->set_uint("GalEthernetProfile", 3, "max_gem_payload_size", 48);
  onu_->hide_from_mib("GalEthernetProfile");
  // Two 16-bit values, 0x0064 and 0x00C8, expected further down as 100 and 200.
  onu_->set_bytes("VlanTaggingFilterData", 8449, "vlan_filter_list", {0x00, 0x64, 0x00, 0xC8});
  onu_->set_uint("VlanTaggingFilterData", 8449, "forward_operation", 16);
  onu_->set_uint("VlanTaggingFilterData", 8449, "number_of_entries", 2);
  onu_->set_uint("ExtendedVlanTaggingOperationConfigurationData", 516, "association_type", 2);
  // Two rules joined to 32 bytes, which must come back as two rows.
  emu::Bytes rules = vlan_rule(1);
  for (uint8_t b : vlan_rule(2)) rules.push_back(b);
  onu_->set_table("ExtendedVlanTaggingOperationConfigurationData", 516, "received_frame_vlan_tagging_operation_table",
                  rules);
  // An id for which the library has no class name, to show that it is still listed under a
  // substitute name.
  onu_->add_me_types({999});
  // Every instance is spread over several records.
  onu_->set_mib_order({emu::MibOrder::ByClass, 2});
  // Drops whatever was logged before, so that the lists below hold only the traffic of the upload.
  onu_->clear_requests();

  const ordered_json img = image_->sendMibUpload(true);
  ASSERT_FALSE(img.empty());

  EXPECT_EQ(asked(emu::omci_mt::Get, kClassGal), (std::vector<uint16_t>{1, 3})) << "instance 1 first, then 3";
  // Comparing the whole class also shows that the fruitless probe left no entry for instance 1.
  EXPECT_EQ(img["GalEthernetProfile"], (ordered_json{{"3", {{"max_gem_payload_size", 48}}}}));
  EXPECT_EQ(asked(emu::omci_mt::Get, kClassVlanFilter), (std::vector<uint16_t>{8449, 8449}))
      << "one full Get: 26 bytes of values take two requests";
  EXPECT_EQ(img["VlanTaggingFilterData"]["8449"]["vlan_filter_list"], (ordered_json{100, 200}));

  const ordered_json& types = img["Omci"]["0"]["me_type_table"];
  // The table is held as a map from class name to id, the form in which updateConfig looks up
  // names.
  EXPECT_EQ(types["OnuG"], 256);
  EXPECT_EQ(types["GalEthernetProfile"], 272);
  EXPECT_EQ(types["Unsupported (999)"], 999);
  EXPECT_FALSE(types.contains("VirtualEthernetInterfacePt")) << "the ONU holds none";
  ASSERT_TRUE(img["Omci"]["0"]["message_type_table"].is_array());
  EXPECT_EQ(img["Omci"]["0"]["message_type_table"][0], (ordered_json{{"msg_type", emu::omci_mt::Create}}));

  const ordered_json& table =
      img["ExtendedVlanTaggingOperationConfigurationData"]["516"]["received_frame_vlan_tagging_operation_table"];
  ASSERT_EQ(table.size(), 2u) << img["ExtendedVlanTaggingOperationConfigurationData"].dump();
  EXPECT_TRUE(table[0].is_object());
  // Would fail if the second row were decoded from the start of the table again instead of from
  // byte 16.
  EXPECT_NE(table[0], table[1]);

  // An instance spread over records comes back whole.
  const ordered_json& uni = img["PptpEthernetUni"]["258"];
  for (const char* a : {"expected_type", "max_frame_size", "config_ind", "power_control"})
    EXPECT_TRUE(uni.contains(a)) << a << " in " << uni.dump();
  EXPECT_EQ(uni["max_frame_size"], 1518);
}

// The upload itself succeeds here and only the GAL probe stays unanswered, yet the result must be
// empty and not an image without the profile.
TEST_F(GponOmciNet, MibUploadIsEmptyWhenAProbeGoesUnanswered) {
  // The fault keeps applying, so the engine's repeated attempts are lost as well.
  onu_->add_fault(emu::OmciFault{.msg_type = emu::omci_mt::Get, .class_id = kClassGal, .times = -1, .drop = true});
  LogCapture log("WURO");
  // The clock starts to move only when the first GAL Get has arrived. The upload before it is
  // answered normally and must not run into a time-out.
  const ordered_json img = past_timeouts([&] { return image_->sendMibUpload(); },
                                         [&] { return !asked(emu::omci_mt::Get, kClassGal).empty(); });
  EXPECT_TRUE(img.empty());
  // The three entries are repeats of the same request. A probe of instance 3 would show that
  // silence had been taken for an unusable answer.
  EXPECT_EQ(asked(emu::omci_mt::Get, kClassGal), (std::vector<uint16_t>{1, 1, 1})) << "3 attempts, no probe of 3";
  EXPECT_TRUE(log.has(Level::Info, "MIB Upload complete"));
}

// Three rows, each followed by a different kind of TLV: a lone zero byte, a complete one and one
// that ends too early.
TEST_F(GponOmciNet, CcmDatabaseRowsCarryTheirSenderIdTlv) {
  const auto mac = emu::parse_mac("00:11:22:33:44:55");
  emu::Bytes rows = emu::rmep_database_row(1, 2, 10, mac, 0, 1, 2);                         // no Sender ID
  // Type 1 and length 3 give 3 header bytes plus 3 of content, 6 bytes that the walk must step
  // over to stay aligned.
  for (uint8_t b : emu::rmep_database_row(2, 3, 20, mac, 1, 2, 1, {1, 0, 3, 'a', 'b', 'c'})) rows.push_back(b);
  // Length 9 calls for 12 bytes where 4 are left, so this row is dropped along with its TLV.
  for (uint8_t b : emu::rmep_database_row(3, 4, 30, mac, 0, 1, 1, {1, 0, 9, 'x'})) rows.push_back(b);  // cut short
  onu_->set_table("Dot1agMepCcmDatabase", 1, "rmep1_database_table", rows);
  LogCapture log("WURO");

  const ordered_json got = image_->getOmciTableAttribute("Dot1agMepCcmDatabase", 1, "rmep1_database_table");
  // Two rows, not zero: what was decoded before the damaged part is kept.
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(got[0]["rmep_identifier"], 1);
  // The count constructor is needed because a literal "\0" would turn into an empty string.
  EXPECT_EQ(got[0]["sender_id_tlv"], std::string(1, '\0'));
  EXPECT_EQ(got[1]["rmep_identifier"], 2);
  EXPECT_EQ(got[1]["failed_ok_time"], 20);
  // The length is given since the text contains a zero byte. The literal is split because a hex
  // escape takes in every hex digit that follows, so "\x03abc" would be read as one oversized
  // escape.
  EXPECT_EQ(got[1]["sender_id_tlv"], std::string("\x01\x00\x03" "abc", 6));
  EXPECT_TRUE(log.has(Level::Error,
                      "Unable to parse Sender ID TLV in Table attribute rmep1_database_table on OMCI object "
                      "Dot1agMepCcmDatabase"));

  log.clear();
  // vendor_id exists but is no table attribute, which must give an empty list and an error rather
  // than an attempt to read it as rows.
  EXPECT_TRUE(image_->getOmciTableAttribute("OnuG", 0, "vendor_id").empty());
  EXPECT_TRUE(log.has(Level::Error, "Table attribute vendor_id is not supported on OMCI object OnuG"));
}

// Checks through the attribute masks how a read is divided between ordinary Gets and table
// transfers.
TEST_F(GponOmciNet, ObjectReadsSplitTablesFromPlainAttributes) {
  onu_->clear_requests();
  auto tcont = image_->getOmciObject("Tcont", 32768, false, "alloc_id");
  ASSERT_TRUE(tcont.has_value());
  EXPECT_EQ(tcont.value(), (ordered_json{{"alloc_id", 255}}));
  auto gets = onu_->requests_of(emu::omci_mt::Get);
  ASSERT_EQ(gets.size(), 1u);
  // The first two content bytes are the attribute mask, high byte first. 0x8000 stands for the
  // first attribute alone, so nothing beyond alloc_id was asked for.
  EXPECT_EQ(gets[0].msg.contents[0] << 8 | gets[0].msg.contents[1], 0x8000);

  onu_->clear_requests();
  // Without an attribute list the read covers the whole class, which here means two tables and
  // nothing else.
  auto omci = image_->getOmciObject("Omci", 0);
  ASSERT_TRUE(omci.has_value());
  EXPECT_TRUE(omci.value()["me_type_table"].is_array());
  EXPECT_FALSE(omci.value()["me_type_table"].empty());
  EXPECT_TRUE(omci.value()["message_type_table"].is_array());
  // Only the two table-size Gets, no Get of plain attributes.
  std::vector<uint16_t> masks;
  for (const auto& r : onu_->requests_of(emu::omci_mt::Get))
    masks.push_back(static_cast<uint16_t>(r.msg.contents[0] << 8 | r.msg.contents[1]));
  // First and second attribute, each in a Get of its own. A further mask would mean that plain
  // attributes had been requested too.
  EXPECT_EQ(masks, (std::vector<uint16_t>{0x8000, 0x4000}));

  EXPECT_TRUE(image_->getOmciObject("NoSuchClass").is_no_answer());
  // No class is named, so the fault catches Gets of whatever class.
  onu_->add_fault(emu::OmciFault{.msg_type = emu::omci_mt::Get, .times = -1, .drop = true});
  // silent is true from the start, as the only request made here is already one that will be
  // dropped.
  EXPECT_TRUE(past_timeouts([&] { return image_->getOmciObject("Tcont", 32768, false, "alloc_id"); },
                            [] { return true; })
                  .is_no_answer());
}

// One refused row fails the whole write, even when a later row succeeds.
TEST_F(GponOmciNet, TableWriteFailsWhenAnyRowFails) {
  const std::string cls = "ExtendedVlanTaggingOperationConfigurationData";
  onu_->add(cls, 516);
  const ordered_json row_a = {{"filter_outer_priority", 15}, {"filter_inner_priority", 15},
                              {"filter_inner_vid", 100}, {"treatment_tags_to_remove", 1}};
  ordered_json row_b = row_a;
  row_b["filter_inner_vid"] = 200;
  // Two rows and one plain attribute: a complete write takes three Sets, and the last of them is
  // the plain one.
  const ordered_json dict = {{"received_frame_vlan_tagging_operation_table", {row_a, row_b}},
                             {"downstream_mode", 0}};
  struct Case {
    const char* what;
    std::optional<int> failing_set;  // which Set of the class the ONU refuses (0-based), if any
    bool ok;
  };
  // Refusing the first and the last row in turn shows that neither a later success nor an earlier
  // one hides the failure.
  for (const Case& c : {Case{"all rows written", std::nullopt, true}, Case{"first row refused", 0, false},
                        Case{"last row refused", 1, false}}) {
    SCOPED_TRACE(c.what);
    onu_->clear_faults();
    // Empties the table so that rows written in the previous case do not carry over.
    onu_->set_table(cls, 516, "received_frame_vlan_tagging_operation_table", {});
    if (c.failing_set) {
      // Faults are used up in the order added. One without a delay or a result code changes
      // nothing but consumes the Sets that should pass, so with failing_set 1 the first Set
      // succeeds and the second meets the refusal.
      if (*c.failing_set > 0)
        onu_->add_fault(emu::OmciFault{.msg_type = emu::omci_mt::Set, .class_id = kClassExtVlan,
                                       .times = *c.failing_set, .delay = std::chrono::milliseconds(0)});
      onu_->add_fault(emu::OmciFault{.msg_type = emu::omci_mt::Set, .class_id = kClassExtVlan,
                                     .result = emu::omci_result::ProcError});
    }
    onu_->clear_requests();
    LogCapture log("WURO");
    // Kept for the comparison after the call, because the component takes table rows out of the
    // dictionary it works on.
    const ordered_json before = dict;
    EXPECT_EQ(image_->setOmciObject(cls, 516, dict), c.ok);
    EXPECT_EQ(dict, before) << "the caller's dictionary stays as it was";
    // Two Sets in both failing cases: the second row is still sent after the first was refused,
    // and the plain attribute is held back.
    EXPECT_EQ(asked(emu::omci_mt::Set, kClassExtVlan).size(), c.ok ? 3u : 2u)
        << "a row per Set, plain attributes only after all rows succeeded";
    EXPECT_EQ(log.count(Level::Error, "Error modifying Table Attr : received_frame_vlan_tagging_operation_table"),
              c.ok ? 0u : 1u);
  }

  LogCapture log("WURO");
  // The row is given directly and not inside a list, which is refused without being taken for a
  // list of one.
  EXPECT_FALSE(image_->setOmciObject(cls, 516, {{"received_frame_vlan_tagging_operation_table", row_a}}));
  EXPECT_TRUE(log.has(Level::Error, "Unsupported value format for Table Attr : "
                                    "received_frame_vlan_tagging_operation_table  ME : " + cls + "  ID: 516"));
  EXPECT_FALSE(image_->setOmciObject(cls, 516, ordered_json::object()));
}

// The Create must not carry the rows; they follow as Sets once the instance exists.
TEST_F(GponOmciNet, CreateWritesTableRowsAfterTheCreate) {
  const std::string cls = "ExtendedVlanTaggingOperationConfigurationData";
  const ordered_json row = {{"filter_outer_priority", 15}, {"filter_inner_priority", 15}, {"filter_inner_vid", 7}};
  onu_->clear_requests();
  ASSERT_TRUE(image_->createOmciObject(
      cls, 517, {{"association_type", 2}, {"associated_me_pointer", 257}, {"received_frame_vlan_tagging_operation_table", {row}}}));
  EXPECT_EQ(onu_->get_uint(cls, 517, "associated_me_pointer"), 257u);
  // One row of 16 bytes, so the row was written exactly once.
  EXPECT_EQ(onu_->table(cls, 517, "received_frame_vlan_tagging_operation_table").size(), 16u);
  const auto reqs = onu_->requests();
  ASSERT_GE(reqs.size(), 2u);
  // First and last request together show the order: the instance is created, then the row is set.
  EXPECT_EQ(reqs.front().msg.msg_type, emu::omci_mt::Create);
  EXPECT_EQ(reqs.back().msg.msg_type, emu::omci_mt::Set);

  LogCapture log("WURO");
  EXPECT_TRUE(image_->deleteOmciObject(cls, 517));
  EXPECT_FALSE(onu_->has(cls, 517));
  EXPECT_TRUE(log.has(Level::Info, "Deleted ME : " + cls + " ID: 517"));
  EXPECT_FALSE(image_->createOmciObject("VirtualEthernetInterfacePt", 1, {{"administrative_state", 0}}));
  EXPECT_TRUE(log.has(Level::Error, "Error creating ME : VirtualEthernetInterfacePt ID: 1"));
  EXPECT_FALSE(image_->createOmciObject(cls, 518, ordered_json::object())) << "nothing to create with";
}

// ---- configuration updates ----

// One configuration entry: one ME, one instance.
ordered_json entry(const char* me, const char* id, ordered_json attrs) {
  // Starts from an explicit object; indexing by class and then by instance creates the levels in
  // between.
  ordered_json e = ordered_json::object();
  e[me][id] = std::move(attrs);
  return e;
}

// Starts each test from a freshly uploaded image of the ONU, as an update would find it in use.
class GponOmciUpdate : public GponOmciNet {
 protected:
  void SetUp() override {
    GponOmciNet::SetUp();
    // The base SetUp may have returned early without creating image_ or onu_, so nothing below may
    // run in that case.
    if (IsSkipped() || HasFatalFailure()) return;
    // Makes the bridge profile a supported class although the ONU holds no instance of it, so that
    // updates have something to create.
    onu_->add_me_types({kClassMbsp, kClassGal});
    // Set before the upload, so that the GAL probe finds a usable profile and the image is
    // complete.
    onu_->set_uint("GalEthernetProfile", 3, "max_gem_payload_size", 48);
    current_ = image_->sendMibUpload();
    ASSERT_TRUE(current_.contains("OnuG"));
    // From here on the log holds only the requests of the update under test.
    onu_->clear_requests();
  }
  // The bridge profile is supported; the VLAN filter is not (the ONU holds none).
  static ordered_json config() {
    return ordered_json::array(
        {entry("MacBridgeServiceProfile", "513", {{"learning_ind", 1}, {"priority", 32768}, {"max_age", 5120}}),
         entry("VlanTaggingFilterData", "8449", {{"forward_operation", 16}, {"number_of_entries", 1}})});
  }
  ordered_json current_;
};

TEST_F(GponOmciUpdate, DisallowRefusesTheWholeUpdateWithoutAnyCreate) {
  LogCapture log("WURO");
  ordered_json unsupported = ordered_json::array();
  // True means failure. The bridge profile alone would be acceptable, yet the unsupported filter
  // must stop both.
  EXPECT_TRUE(image_->updateConfig(&current_, config(), false, UpdatePolicy::Disallow, nullptr, &unsupported));
  EXPECT_TRUE(onu_->requests_of(emu::omci_mt::Create).empty());
  EXPECT_FALSE(onu_->has("MacBridgeServiceProfile", 513));
  EXPECT_EQ(unsupported, ordered_json::array({"VlanTaggingFilterData"}));
  EXPECT_TRUE(log.has(Level::Error, "OMCI MEs are not supported by the ONU - aborting configuration update"));
  EXPECT_TRUE(onu_->requests_of(emu::omci_mt::GetNext).empty()) << "the image's own table was used";
}

// Three entries meet three different fates: one is created, one is skipped and one is found
// already present on the ONU.
TEST_F(GponOmciUpdate, BestEffortCreatesTheOthersAndListsTheSkippedMe) {
  // The GAL profile the image lacks is found on the ONU, not created.
  current_.erase("GalEthernetProfile");
  ordered_json cfg = config();
  // Asks for the values the ONU already has, so neither a Create nor a Set is needed once the
  // probe has found the instance.
  cfg.push_back(entry("GalEthernetProfile", "3", {{"max_gem_payload_size", 48}}));
  ordered_json unsupported = ordered_json::array();
  LogCapture log("WURO");
  // False means success: skipping an unsupported ME does not fail the update under this policy.
  EXPECT_FALSE(image_->updateConfig(&current_, cfg, false, UpdatePolicy::BestEffort, nullptr, &unsupported));
  EXPECT_EQ(unsupported, ordered_json::array({"VlanTaggingFilterData"}));
  EXPECT_EQ(asked(emu::omci_mt::Create, kClassMbsp), (std::vector<uint16_t>{513}));
  EXPECT_TRUE(asked(emu::omci_mt::Create, kClassVlanFilter).empty());
  // Although the image lacked the profile, no Create is sent; the next checks show that the image
  // took it over from the probe.
  EXPECT_TRUE(asked(emu::omci_mt::Create, kClassGal).empty());
  EXPECT_EQ(onu_->get_uint("MacBridgeServiceProfile", 513, "max_age"), 5120u);
  EXPECT_EQ(current_["MacBridgeServiceProfile"]["513"]["learning_ind"], 1) << "recorded in the image";
  EXPECT_EQ(current_["GalEthernetProfile"]["3"]["max_gem_payload_size"], 48);
  EXPECT_TRUE(log.has(Level::Warning, "OMCI ME: VlanTaggingFilterData is not supported by the ONU - skipping it"));
}

TEST_F(GponOmciUpdate, TextIdsFindIntegerKeyedInstancesAndSetOnlyWhatChanged) {
  // Supplies the present administrative state, so that one of the two attributes for port 257 is
  // known to be unchanged.
  const ordered_json uni1 = current_["PptpEthernetUni"]["257"];
  ordered_json e = entry("PptpEthernetUni", "257",
                         {{"max_frame_size", 2000}, {"administrative_state", uni1["administrative_state"]}});
  // Written with a leading zero on purpose; it has to match instance "258", whose frame size is
  // already 1518.
  e["PptpEthernetUni"]["0258"] = {{"max_frame_size", 1518}};
  const ordered_json cfg = ordered_json::array({e});
  EXPECT_FALSE(image_->updateConfig(&current_, cfg));
  EXPECT_TRUE(onu_->requests_of(emu::omci_mt::Create).empty());
  const auto sets = onu_->requests_of(emu::omci_mt::Set);
  ASSERT_EQ(sets.size(), 1u) << "258 is unchanged";
  EXPECT_EQ(sets[0].msg.instance, 257);
  // Mask bits count down from 0x8000 for the first attribute, so 0x0100 is the eighth and the
  // unchanged state was left out.
  EXPECT_EQ(sets[0].msg.contents[0] << 8 | sets[0].msg.contents[1], 0x0100) << "max_frame_size alone";
  EXPECT_EQ(onu_->get_uint("PptpEthernetUni", 257, "max_frame_size"), 2000u);
  EXPECT_EQ(current_["PptpEthernetUni"]["257"]["max_frame_size"], 2000);
  // A second key would mean that the id had been stored as written instead of in its normal form.
  EXPECT_FALSE(current_["PptpEthernetUni"].contains("0258"));

  // Against the ONU's values: the ONU was changed behind the image's back.
  onu_->set_uint("PptpEthernetUni", 258, "max_frame_size", 9000);
  // The image still says 1518 for port 258, so only a comparison with the ONU itself can notice
  // the 9000.
  onu_->clear_requests();
  EXPECT_FALSE(image_->updateConfig(&current_, cfg, true));
  // Port 257 got its 2000 in the first update, so reading the ONU shows no difference and just 258
  // is set.
  EXPECT_EQ(asked(emu::omci_mt::Set, 11), (std::vector<uint16_t>{258}));
  EXPECT_EQ(onu_->get_uint("PptpEthernetUni", 258, "max_frame_size"), 1518u);
}

// The update stops at the first refused Create or Set; what was done stays,
// on the ONU and in the image.
TEST_F(GponOmciUpdate, AFailedCreateOrSetStopsTheUpdate) {
  struct Case {
    const char* what;
    uint8_t refused;  // the request type the ONU refuses
    const char* error;
  };
  for (const Case& c : {Case{"Create", emu::omci_mt::Create, "Create of ME: MacBridgeServiceProfile  IE: 514 failed"},
                        Case{"Set", emu::omci_mt::Set, "Set of ME: PptpEthernetUni  IE: 258 failed"}}) {
    SCOPED_TRACE(c.what);
    // Restores the state that the uploaded image describes, since the previous case left instance
    // 513 on the ONU.
    onu_->remove("MacBridgeServiceProfile", 513);
    onu_->remove("MacBridgeServiceProfile", 514);
    // Each case works on its own copy, because the update writes its progress into the image.
    ordered_json cur = current_;
    // The last entry sets port 257 a second time, to 1600. If the update went on after the
    // refusal, that value would replace the 2000 from the second entry.
    ordered_json cfg = ordered_json::array({entry("MacBridgeServiceProfile", "513", {{"max_age", 5120}}),
                                            entry("PptpEthernetUni", "257", {{"max_frame_size", 2000}}),
                                            entry("MacBridgeServiceProfile", "514", {{"max_age", 5120}}),
                                            entry("PptpEthernetUni", "258", {{"max_frame_size", 2000}}),
                                            entry("PptpEthernetUni", "257", {{"max_frame_size", 1600}})});
    if (c.refused == emu::omci_mt::Set) cfg.erase(2);  // the bridge 514 is not asked for
    // The second request of that type is refused.
    onu_->clear_faults();
    // Lets the first request of the type through unchanged, so that the refusal strikes the
    // second: bridge 514 in one case, port 258 in the other.
    onu_->add_fault(emu::OmciFault{.msg_type = c.refused, .times = 1, .delay = std::chrono::milliseconds(0)});
    onu_->add_fault(emu::OmciFault{.msg_type = c.refused, .result = emu::omci_result::ProcError});
    onu_->clear_requests();
    LogCapture log("WURO");
    EXPECT_TRUE(image_->updateConfig(&cur, cfg));
    EXPECT_TRUE(log.has(Level::Error, std::string(c.error) + " - aborting configuration update"));
    EXPECT_TRUE(onu_->has("MacBridgeServiceProfile", 513));
    EXPECT_EQ(cur["MacBridgeServiceProfile"].contains("513"), true);
    // The image must match the ONU at the moment of stopping, with the first Set in and the later
    // one not.
    EXPECT_EQ(cur["PptpEthernetUni"]["257"]["max_frame_size"], 2000) << "done before the failure";
    EXPECT_EQ(onu_->get_uint("PptpEthernetUni", 257, "max_frame_size"), 2000u) << "nothing after it";
    // The refused value must not reach the image: changes are merged only after the ONU has
    // accepted them.
    EXPECT_EQ(cur["PptpEthernetUni"]["258"]["max_frame_size"], current_["PptpEthernetUni"]["258"]["max_frame_size"]);
  }
}

TEST_F(GponOmciUpdate, AnImageWithoutOnuGIsRefusedWithoutRequests) {
  ordered_json img = current_;
  img.erase("OnuG");
  // OnuG tells whether the image is usable and how its ids are written, so the update ends before
  // it asks the ONU for anything.
  EXPECT_TRUE(image_->updateConfig(&img, config()));
  EXPECT_TRUE(onu_->requests().empty());
}

// An ONU whose supported-ME table cannot be read lets nothing through.
TEST_F(GponOmciUpdate, AnUnreadableSupportedMeTableFailsTheUpdate) {
  // Removes the table held in the image, which forces both policies to ask the ONU.
  current_.erase("Omci");
  // 287 is the class of the Omci ME, which holds the table. The refusal is permanent because the
  // loop reads it once per policy.
  onu_->add_fault(emu::OmciFault{.msg_type = emu::omci_mt::Get, .class_id = 287, .times = -1,
                                 .result = emu::omci_result::ProcError});
  for (UpdatePolicy p : {UpdatePolicy::Disallow, UpdatePolicy::BestEffort}) {
    SCOPED_TRACE(static_cast<int>(p));
    LogCapture log("WURO");
    ordered_json unsupported = ordered_json::array();
    EXPECT_TRUE(image_->updateConfig(&current_, config(), false, p, nullptr, &unsupported));
    EXPECT_TRUE(onu_->requests_of(emu::omci_mt::Create).empty());
    // Stays empty: without a table no single ME was judged, and naming them as unsupported would
    // mislead the caller.
    EXPECT_TRUE(unsupported.empty());
    EXPECT_TRUE(log.has(Level::Error, "Unable to read the OMCI MEs supported by the ONU"));
  }
  // The check must give the same answer when called directly without a table.
  EXPECT_FALSE(image_->isConfigSupported(config()));
}

// ---- T-CONTs ----

TEST_F(GponOmciNet, FreeTcontAndTcontByAllocIdScanFromTheVendorsBase) {
  // Each case describes an ONU by vendor id and Alloc-IDs, together with the expected results of
  // both searches.
  struct Case {
    const char* vendor;
    std::vector<std::pair<uint16_t, uint64_t>> alloc_ids;  // Tcont instance, alloc_id
    std::optional<int> free;
    int wanted_alloc;
    std::optional<int> by_alloc;
  };
  // In the second case the scan starts at 32769, so the free Alloc-ID on 32768 must be ignored;
  // 1153 and 4095 are in use as the range is inclusive, and 4096 makes 32771 the answer. In the
  // last case the four instances are in use and both searches end without a result.
  const Case cases[] = {
      {"ABCD", {{32768, 1200}, {32769, 255}}, 32769, 1200, 32768},
      {"NOKA", {{32768, 255}, {32769, 1153}, {32770, 4095}, {32771, 4096}}, 32771, 4095, 32770},
      {"ARCA", {{32769, 1200}, {32770, 1300}, {32771, 1400}}, 32772, 1300, 32770},  // 32772 absent: alloc_id 0
      {"XYZW", {{32768, 1153}, {32769, 2000}, {32770, 3000}, {32771, 4095}}, std::nullopt, 9999, std::nullopt},
  };
  uint32_t vssn = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor);
    // A new serial number per case keeps the ONUs and their request logs apart.
    emu::OmciOnu& onu = relay_->add_onu(c.vendor, ++vssn);
    for (auto [inst, alloc] : c.alloc_ids) onu.set_uint("Tcont", inst, "alloc_id", alloc);
    auto img = image_for(c.vendor, vssn);
    EXPECT_EQ(img->getFreeTcont(), c.free);
    EXPECT_EQ(img->getTcontByAllocId(c.wanted_alloc), c.by_alloc);
    // Only T-CONT reads are collected, class 262, because the read of the T-CONT count comes
    // before them.
    std::vector<uint16_t> scanned;
    for (const auto& r : onu.requests_of(emu::omci_mt::Get))
      if (r.msg.class_id == 262) scanned.push_back(r.msg.instance);
    ASSERT_FALSE(scanned.empty());
    // Checks the start of the scan itself, since a wrong base could still hit the right T-CONT by
    // chance.
    EXPECT_EQ(scanned.front(), GponOmciImage::baseTcontIdFor(c.vendor));
  }
  // Without a T-CONT count nothing is scanned.
  onu_->add_fault(emu::OmciFault{.msg_type = emu::omci_mt::Get, .class_id = 263, .times = -1,
                                 .result = emu::omci_result::ProcError});
  EXPECT_EQ(image_->getFreeTcont(), std::nullopt);
}

// ---- UNI ports ----

class GponUniNet : public GponOmciNet {
 protected:
  void SetUp() override {
    GponOmciNet::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Number 3 is left out, so a search that stopped at the first missing port would find only two
    // of four.
    gaps_ = &relay_->add_onu("GAPS", 0x77, emu::OmciOnuProfile{.uni_numbers = {1, 2, 4, 5}});
    gimg_ = image_for("GAPS", 0x77);
  }
  emu::OmciOnu* gaps_ = nullptr;
  std::shared_ptr<GponOmciImage> gimg_;
};

TEST_F(GponUniNet, DiscoveryStopsOnceTheCircuitPacksPortsAreFound) {
  std::vector<std::shared_ptr<UniPort>> ports;
  LogCapture log("WURO");
  // The port objects need no ONU here, so an empty weak reference is passed.
  auto got = gimg_->getUniPorts(ports, {});
  std::vector<int> numbers;
  for (const auto& p : got) numbers.push_back(p->number);
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 4, 5}));
  EXPECT_EQ(ports.size(), 4u);
  std::vector<uint16_t> probed;
  for (const auto& r : gaps_->requests_of(emu::omci_mt::Get))
    if (r.msg.class_id == 11) probed.push_back(r.msg.instance);
  ASSERT_FALSE(probed.empty());
  // 261 is the base 256 plus port 5, where the fourth port is found and the search has to end.
  EXPECT_EQ(*std::max_element(probed.begin(), probed.end()), 261) << "no probe past the fourth port";
  EXPECT_NE(std::find(probed.begin(), probed.end(), 259), probed.end()) << "the gap is probed";
  EXPECT_TRUE(log.has(Level::Info, "ONU GAPS00000077  Instantiated UNI Port 5"));

  // Known ports: no traffic unless forced; forcing keeps the objects.
  gaps_->clear_requests();
  // The list is filled and no update is forced, so the call returns it without asking for the port
  // count.
  auto again = gimg_->getUniPorts(ports, {});
  EXPECT_TRUE(gaps_->requests().empty());
  EXPECT_EQ(again[0].get(), got[0].get());
  // The list already holds as many ports as the circuit pack reports, so none are added and the
  // existing objects stay.
  auto forced = gimg_->getUniPorts(ports, {}, true);
  EXPECT_EQ(forced.size(), 4u);
  EXPECT_EQ(forced[0].get(), got[0].get());

  // Without a port count nothing is discovered.
  std::vector<std::shared_ptr<UniPort>> none;
  // An attribute the ONU does not deliver counts as an unknown number, not as zero ports or as a
  // reason to probe all numbers.
  gaps_->unsupport("CircuitPack", 257, "number_of_ports");
  EXPECT_TRUE(gimg_->getUniPorts(none, {}).empty());
}

// Speed and duplex share one attribute, so changing one has to carry the other over into the new
// code.
TEST_F(GponUniNet, SpeedAndDuplexWriteTheCombinedAutoDetectionCode) {
  struct Case {
    uint64_t current_code;  // on the ONU when the port is built
    const char* speed;
    std::optional<uint64_t> written;  // nullopt: refused, nothing sent
  };
  // The same speed is requested from different starting codes: from 0, 2 and 18 it must become 32,
  // 3 and 19, which shows that the duplex part survives. 25Gbps has no code with half duplex and
  // must be refused.
  const Case cases[] = {
      {0, "1Gbps", 32},    // duplex Auto
      {2, "1Gbps", 3},     // duplex Full
      {18, "1Gbps", 19},   // duplex Half
      {18, "25Gbps", std::nullopt},
      {3, "1Gbps", 3},     // the same speed: nothing sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed + std::string(" from ") + std::to_string(c.current_code));
    gaps_->set_uint("PptpEthernetUni", 257, "autodetection_config", c.current_code);
    // Built only after the code has been placed on the ONU, because the case depends on what the
    // port finds at that time.
    GponUniPort port(1, {}, gimg_);
    // Separates the requests made while building the port from those of setSpeed.
    gaps_->clear_requests();
    LogCapture log("WURO");
    EXPECT_EQ(port.setSpeed(c.speed), c.written.has_value());
    // A refused change must leave the starting code on the ONU.
    EXPECT_EQ(gaps_->get_uint("PptpEthernetUni", 257, "autodetection_config"), c.written.value_or(c.current_code));
    // Tells the case where success means that nothing was sent from those where exactly one Set is
    // due.
    const bool same = c.written && *c.written == c.current_code;
    EXPECT_EQ(gaps_->requests_of(emu::omci_mt::Set).size(), (c.written && !same) ? 1u : 0u);
    if (!c.written) {
      EXPECT_TRUE(log.has(Level::Error, "Unsupported combination of Speed : 25Gbps & Duplex : Half values"));
    }
    if (same) {
      EXPECT_TRUE(log.has(Level::Info, "UNI Port 1  Skipping change of Speed (1Gbps) - value is the same"));
    }
  }
  // This port exists before the code changes, so getDuplex is called with true to read the new
  // value from the ONU.
  GponUniPort port(2, {}, gimg_);
  gaps_->set_uint("PptpEthernetUni", 258, "autodetection_config", 3);
  ASSERT_EQ(port.getDuplex(true), "Full");
  EXPECT_TRUE(port.setDuplex("Half"));
  // From 3 to 19: the duplex changes to half while the speed of 1Gbps is kept.
  EXPECT_EQ(gaps_->get_uint("PptpEthernetUni", 258, "autodetection_config"), 19u);
}

TEST_F(GponUniNet, StatesAndStatusReadFromTheMe) {
  // A code without a known meaning, to show that it is reported as no link with the value 0 and
  // not passed on as 9.
  gaps_->set_uint("PptpEthernetUni", 260, "config_ind", 9);
  gaps_->set_uint("PptpEthernetUni", 260, "administrative_state", 0);
  GponUniPort port(4, {}, gimg_);
  // Building the port does not yet fill in the status; it takes the explicit read below.
  EXPECT_EQ(port.portStatus, "unknown");
  EXPECT_EQ(port.getInfo()["Port Status Raw"], 0);
  EXPECT_EQ(port.getPortStatus(true), "Unknown (No Link)");
  EXPECT_EQ(port.getPortStatusValue(), 0);
  gaps_->set_uint("PptpEthernetUni", 260, "config_ind", 19);
  // Passing true fetches the new code, and getInfo then shows the text that belongs to it.
  EXPECT_EQ(port.getPortStatusValue(true), 19);
  EXPECT_EQ(port.getInfo()["Port Status"], "Gigabit Ethernet half duplex");

  // The attribute runs opposite to the boolean: 0 on the ONU is reported as true, and setting
  // false writes 1.
  EXPECT_EQ(port.getAdminState(), true);
  EXPECT_TRUE(port.setAdminState(false));
  EXPECT_EQ(gaps_->get_uint("PptpEthernetUni", 260, "administrative_state"), 1u);
  EXPECT_EQ(port.getAdminState(true), false);
  gaps_->set_uint("PptpEthernetUni", 260, "operational_state", 0);
  // The operational state is inverted in the same way, with 0 meaning that the port is up.
  EXPECT_EQ(port.getOperState(), true);
  gaps_->set_uint("PptpEthernetUni", 260, "operational_state", 1);
  EXPECT_EQ(port.getOperState(), false);

  EXPECT_EQ(port.getMtu(), 1518);
  EXPECT_TRUE(port.setMtu(2000));
  EXPECT_EQ(gaps_->get_uint("PptpEthernetUni", 260, "max_frame_size"), 2000u);

  // A failed write leaves the cache.
  gaps_->add_fault(emu::OmciFault{.msg_type = emu::omci_mt::Set, .times = -1, .result = emu::omci_result::ProcError});
  EXPECT_FALSE(port.setMtu(1600));
  // The cached values must remain those last accepted by the ONU: 2000 from the earlier write and
  // not the refused 1600.
  EXPECT_EQ(port.mtu, 2000);
  EXPECT_FALSE(port.setAdminState(true));
  EXPECT_EQ(port.adminState, false);
}

}  // namespace
}  // namespace wuro
