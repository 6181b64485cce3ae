#include <gtest/gtest.h>

#include <thread>

#include "testing/support/common/logging_testing.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/omci_personality.h"
#include "testing/netns.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "testing/support/wuro/lib/net_testing.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/omci/omci_common.h"
#include "wuro/lib/omci/omci_messages.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/sockets.h"

namespace wuro::omci {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace emu = testkit::emu;

constexpr const char* kEngineOlt = "02:00:00:00:01:01";
constexpr uint32_t kVssn = 0x1a2b;

// The library in one namespace, the emulated OLT and its ONU in another,
// joined by a veth pair. The parameter picks the shared "OMCI Global"
// sniffer (true) or the transport's own receive thread (false).
class OmciNet : public net_testing::EmulatorNetTest<::testing::TestWithParam<bool>> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ASSERT_NO_FATAL_FAILURE(open_net());
    emu::Device& olt = emu_->add_device(kEngineOlt);
    relay_ = std::make_unique<emu::OmciOlt>(olt, emu::OmciOltOptions{emu::parse_mac(mgmt_->getMacAddress())});
    onu_ = &relay_->add_onu("ABCD", kVssn);
    start_emulator();
    open_socket();
    transport_ = make_transport(nullptr);
    engine_ = std::make_unique<OmciCommon_1904_2>(transport_.get(), "ABCD", "1a2b", OmciCommon_1904_2::TxIdCallback{},
                                                  0, kEngineOlt);
  }
  void TearDown() override {
    engine_.reset();
    transport_.reset();
    sniffers_.reset();
    relay_.reset();
    SnifferSocket::refuseFiltersForTesting(false);
    EmulatorNetTest::TearDown();
  }

  std::unique_ptr<Wuro_Omci_Messages> make_transport(common::Clock* clock) {
    Wuro_Omci_Messages::Params p;
    p.mgmt = mgmt_;
    p.olt_mac = kEngineOlt;
    p.socket = socket_;
    p.clock = clock;
    if (GetParam()) {
      if (!sniffers_) open_sniffers(nullptr, clock);
      p.shared_sniffer = sniffers_->get_omci_sniffer();
    }
    return std::make_unique<Wuro_Omci_Messages>(std::move(p));
  }

  // An OMCI frame from the emulated OLT to the library, laid out by hand.
  bool send_from_olt(uint16_t tid, uint8_t type, uint16_t cls = 7, uint16_t inst = 1) {
    emu::Bytes p{12, 'A', 'B', 'C', 'D', 0, 0, 0x1a, 0x2b, static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid),
                 type, 0x0A, static_cast<uint8_t>(cls >> 8), static_cast<uint8_t>(cls), static_cast<uint8_t>(inst >> 8),
                 static_cast<uint8_t>(inst)};
    p.resize(14 + 1 + 8 + 40 - 14, 0);
    p.insert(p.end(), {0, 0, 0, 0x28});
    return relay_->device().send(emu::parse_mac(mgmt_->getMacAddress()), 0xA8C8, p);
  }

  std::unique_ptr<emu::OmciOlt> relay_;
  emu::OmciOnu* onu_ = nullptr;
  std::shared_ptr<GlobalSniffers>& sniffers_ = gs_;
  std::unique_ptr<Wuro_Omci_Messages> transport_;
  std::unique_ptr<OmciCommon_1904_2> engine_;
};

TEST_P(OmciNet, ReadingOnuGSendsThePackedGetsAndReturnsTheOnusValues) {
  onu_->clear_requests();
  auto got = engine_->get_me("OnuG");
  ASSERT_TRUE(got.has_value());
  auto gets = onu_->requests_of(emu::omci_mt::Get);
  std::vector<uint16_t> masks;
  for (const auto& r : gets) masks.push_back(static_cast<uint16_t>(r.msg.contents[0] << 8 | r.msg.contents[1]));
  EXPECT_EQ(masks, (std::vector<uint16_t>{0xC000, 0x3F80, 0x0040, 0x0038}));
  const ordered_json& v = got.value();
  EXPECT_EQ(v["vendor_id"], *onu_->get_text("OnuG", 0, "vendor_id"));
  EXPECT_EQ(v["serial_number"], "ABCD00001a2b");
  EXPECT_EQ(v["battery_backup"], *onu_->get_uint("OnuG", 0, "battery_backup"));
  EXPECT_EQ(v["extended_tc_layer_options"], *onu_->get_uint("OnuG", 0, "extended_tc_layer_options"));
  auto version = v["version"].get<std::string>();
  EXPECT_EQ(version.substr(0, version.find('\0')), *onu_->get_text("OnuG", 0, "version"));
}

// An ONU that answers baseline Gets in extended form: the values come from
// the extended layout, the same as from baseline answers.
TEST_P(OmciNet, ExtendedAnswerToABaselineGetIsReadInItsOwnForm) {
  LogCapture cap("WURO");
  auto baseline = engine_->get_me("OnuG");
  ASSERT_TRUE(baseline.has_value());
  onu_->add_fault(emu::OmciFault{.msg_type = emu::omci_mt::Get, .times = -1, .extended = true});
  onu_->clear_requests();
  auto got = engine_->get_me("OnuG");
  ASSERT_TRUE(got.has_value());
  for (const auto& r : onu_->requests_of(emu::omci_mt::Get)) EXPECT_FALSE(r.msg.extended());
  EXPECT_EQ(got.value(), baseline.value());
  EXPECT_EQ(got.value()["serial_number"], "ABCD00001a2b");
  EXPECT_TRUE(cap.has(Level::Error, "Response not expected in Extended OMCI format"));
}

TEST_P(OmciNet, ThirtyByteTableTakesTwoGetNext) {
  emu::Bytes rows;
  for (int i = 0; i < 15; ++i) rows.insert(rows.end(), {0x01, static_cast<uint8_t>(i)});
  onu_->set_table("Omci", 0, "me_type_table", rows);
  onu_->clear_requests();
  Bytes table = engine_->sendOmciGetTableAttribute("Omci", 0, "me_type_table");
  EXPECT_EQ(table, Bytes(rows.begin(), rows.end()));
  EXPECT_EQ(onu_->requests_of(emu::omci_mt::GetNext).size(), 2u);
}

TEST_P(OmciNet, SilentOnuTimesOutWithinTheBoundOnTheTestClock) {
  common::ManualClock clock;
  clock.set_auto_advance(true);
  engine_.reset();
  transport_.reset();
  sniffers_.reset();  // the shared sniffer waits on the test clock too
  auto transport = make_transport(&clock);
  LogCapture log("WURO");
  onu_->add_fault(emu::OmciFault{.times = -1, .drop = true});
  OmciCommon_1904_2 e(transport.get(), "ABCD", "1a2b", {}, 0, kEngineOlt, [&] { return onu_->registered(); },
                      std::chrono::seconds(3), &clock);
  const auto t0 = clock.now();
  EXPECT_FALSE(e.send_ont_reset());
  EXPECT_LE(clock.now() - t0, 9s);
  EXPECT_EQ(log.count(Level::Warning, "No OMCI response for Transaction"), 3u);
  EXPECT_EQ(e.get_last_reason().outcome, OmciOutcome::TimedOut);
  EXPECT_EQ(e.get_timeouts(), 3);
  ASSERT_TRUE(onu_->wait_requests(3));
  EXPECT_EQ(onu_->requests_of(emu::omci_mt::Reboot).size(), 3u);

  log.clear();
  onu_->set_registered(false);
  EXPECT_FALSE(e.send_ont_reset());
  EXPECT_EQ(log.count(Level::Warning, "No OMCI response for Transaction"), 1u);
  EXPECT_EQ(e.get_timeouts(), 1);
  // The receive threads use the test clock: they end before it does.
  transport.reset();
  sniffers_.reset();
}

TEST_P(OmciNet, SetOfTwoValuesAndThreeRowsSendsThreeSets) {
  const char* cls = "ExtendedVlanTaggingOperationConfigurationData";
  onu_->add(cls, 0x0101);
  onu_->clear_requests();
  ordered_json rows = ordered_json::array();
  for (int vid : {10, 20, 30})
    rows.push_back({{"filter_outer_priority", 15}, {"filter_inner_priority", 8}, {"filter_inner_vid", vid},
                    {"treatment_tags_to_remove", 1}, {"treatment_outer_priority", 15}});
  SetResult r = engine_->set_me(cls, 0x0101,
                                {{"input_tpid", 0x88a8}, {"output_tpid", 0x9100},
                                 {"received_frame_vlan_tagging_operation_table", rows}});
  EXPECT_TRUE(r);
  EXPECT_EQ(onu_->requests_of(emu::omci_mt::Set).size(), 3u);
  EXPECT_EQ(onu_->get_uint(cls, 0x0101, "input_tpid"), 0x88a8u);
  EXPECT_EQ(onu_->get_uint(cls, 0x0101, "output_tpid"), 0x9100u);
  EXPECT_EQ(onu_->table(cls, 0x0101, "received_frame_vlan_tagging_operation_table").size(), 48u);
}

TEST_P(OmciNet, CreateWhoseSetFailsIsDeleted) {
  onu_->add_fault(emu::OmciFault{.msg_type = emu::omci_mt::Set, .result = emu::omci_result::ParamError});
  onu_->clear_requests();
  EXPECT_FALSE(engine_->create_me("GemInterworkingTp", 7,
                                  {{"gem_port_network_ctp_pointer", 0x0101}, {"gal_loopback_configuration", 1}}));
  auto deletes = onu_->requests_of(emu::omci_mt::Delete);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].msg.instance, 7);
  EXPECT_FALSE(onu_->has("GemInterworkingTp", 7));
  // And a Create of an existing instance reports it.
  onu_->add("GemInterworkingTp", 8);
  EXPECT_FALSE(engine_->create_me("GemInterworkingTp", 8, {}));
  EXPECT_TRUE(engine_->get_last_reason().is(OmciInstanceExists));
}

TEST_P(OmciNet, MibUploadReproducesTheOnusMib) {
  for (auto order : {emu::MibOrder::ByClass, emu::MibOrder::Interleaved}) {
    onu_->set_mib_order({order, 2});  // two attributes a record: instances spread over records
    MibImage img = engine_->mibUpload();
    ASSERT_FALSE(img.empty());
    for (const char* cls : {"Tcont", "PriorityQueue", "PptpEthernetUni", "SoftwareImage"}) {
      std::vector<uint16_t> want = onu_->instances(cls);
      std::vector<uint16_t> have;
      for (const auto& [id, attrs] : img[cls]) have.push_back(id);
      EXPECT_EQ(have, want) << cls;
    }
    for (uint16_t t : onu_->instances("Tcont"))
      EXPECT_EQ(img["Tcont"][t]["alloc_id"], *onu_->get_uint("Tcont", t, "alloc_id"));
    // ONU-G's 13 attributes come in seven records; none is lost.
    const ordered_json& onug = img["OnuG"][0];
    EXPECT_EQ(onug.size(), 13u);
    EXPECT_EQ(onug["serial_number"], "ABCD00001a2b");
    EXPECT_EQ(onug["battery_backup"], *onu_->get_uint("OnuG", 0, "battery_backup"));
  }
}

TEST_P(OmciNet, SoftwareDownloadResponsesNeverReachTheStore) {
  for (bool software : {false, true}) {
    SnifferSocket::refuseFiltersForTesting(software);
    engine_.reset();
    transport_.reset();
    sniffers_.reset();
    transport_ = make_transport(nullptr);
    OmciSniffer* s = transport_->sniffer();
    ASSERT_TRUE(s);
    for (uint8_t type : {51, 52, 53}) ASSERT_TRUE(send_from_olt(0x0100 + type, type));
    ASSERT_TRUE(send_from_olt(0x0200, OmciGetResponse));
    auto f = s->get_frame_from_addr(std::chrono::seconds(3), false, "ABCD00001a2b", kEngineOlt, std::nullopt);
    ASSERT_TRUE(f) << software;
    EXPECT_EQ((*f)[25], OmciGetResponse) << software;
    EXPECT_FALSE(s->get_frame_from_addr(std::chrono::milliseconds(300), false, "ABCD00001a2b", kEngineOlt, std::nullopt))
        << software;
  }
}

TEST_P(OmciNet, InjectedAlarmIsReturnedOnce) {
  onu_->set_alarm("PptpEthernetUni", 0x0101, 0, true);
  ASSERT_TRUE(onu_->send_alarm("PptpEthernetUni", 0x0101));
  std::vector<Bytes> events;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (events.empty() && std::chrono::steady_clock::now() < until) {
    events = transport_->sniffer()->get_omci_events("ABCD00001a2b", kEngineOlt);
    if (events.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(events.size(), 1u);
  ASSERT_GE(events[0].size(), 8u + 4 + 8);
  auto alarm = decode_alarm_notification(ByteView(events[0]).subspan(8));
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->class_id, 11);
  EXPECT_EQ(alarm->instance, 0x0101);
  EXPECT_EQ(alarm->mask() >> 63, 1u);
  EXPECT_TRUE(transport_->sniffer()->get_omci_events("ABCD00001a2b", kEngineOlt).empty());
}

TEST_P(OmciNet, FinishedTransportIsInvalidAndSharedSnifferKeepsRunning) {
  EXPECT_EQ(transport_->has_local_sniffer(), !GetParam());
  transport_->finish();
  EXPECT_FALSE(transport_->is_valid());
  EXPECT_FALSE(engine_->send_ont_reset());
  if (GetParam()) {
    EXPECT_TRUE(sniffers_->get_omci_sniffer()->running());
  }
}

INSTANTIATE_TEST_SUITE_P(Sniffers, OmciNet, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Shared" : "Local"; });

}  // namespace
}  // namespace wuro::omci
