/*
 * Checks olt_stats() and olt_events() by running them on a fake OLT and a test server. A test
 * scripts the answers of the fake, builds a state document, makes one or more passes, then looks
 * in up to four places: the changed state, the STATS-OLT and SYSLOG-OLT collections, the calls the
 * fake recorded and the captured log. State, alarm history and database outlive a single pass, so
 * tests with several passes or cases depend on what earlier ones left unless they reset it. The
 * tables hold hand-computed results, so changing a formula means working their numbers out again.
 */
#include "veltrin/devices/olt_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "testing/support/veltrin/devices/controller_db_test.h"
#include "testing/mongo/test_server.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/devices/dev_fakes.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "testing/support/veltrin/utils/test_collections.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/default_docs.h"
#include "wuro/wuro3/olt_events.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using json = nlohmann::ordered_json;
using dev_fakes::FakeDevFloodingLink;
using dev_fakes::FakeDevOlt;

constexpr const char* kOsCntl = "e8:b4:70:00:00:aa";
// The fake carries this ID and records() and syslog() query by it as "device ID", so both sides
// must keep using the same constant.
constexpr const char* kOsOlt = "02:00:00:00:0e:01";

// Starting from an object makes an empty list give {} and not null. The values are 64-bit because
// one case needs 400000000000 octets. If a key is given twice, the later value wins.
json os_counters(std::initializer_list<std::pair<const char*, int64_t>> values) {
  json out = json::object();
  for (const auto& [k, v] : values) out[k] = v;
  return out;
}

// The OLT's controller side over a fresh test server; the OLT is a fake.
class OltStatsFixture : public ::testing::Test, protected veltrin::testing::ControllerDbTest {
 protected:
  // A failed ASSERT_TRUE leaves SetUp at once, and GoogleTest then skips the test body, so no test
  // runs without a database or with olt_ still null.
  void SetUp() override {
    ASSERT_TRUE(start_db());
    make_attrs(kOsCntl);
    olt_ = std::make_shared<FakeDevOlt>(kOsOlt);
  }

  // Builds on the complete default document, so a test sets just the fields it cares about. The
  // model given here is one whose optical and environment readings are used; the readings test
  // swaps in the 25G model, for which they are left out.
  json state(const std::string& mode) {
    json s = get_dflt_olt_state();
    s["OLT"]["PON Mode"] = mode;
    s["OLT"]["Model"] = "618-4207-12";
    return s;
  }
  // Leaving out nni scripts an empty object for the NNI side. The statistics still run with it, as
  // the bandwidth cases show: the fields they require come from the PON counters and the state.
  void script_counters(const json& pon, const json& nni = json::object()) {
    olt_->script_read("pon.getAllCounters", common::ReadResult::of(pon));
    olt_->script_read("nni.getAllCounters", common::ReadResult::of(nni));
  }
  // A query that yields no value counts as an empty list here. The collection is not emptied
  // between passes of one test, so counts and positions cover all passes so far.
  std::vector<json> records() {
    return db_->db().get_documents("STATS-OLT", {{"device ID", kOsOlt}}).value_or(std::vector<json>{});
  }
  // Gives the messages in the order the query returns them, and "" for a record without a message.
  // Tests with several passes remember the earlier size and compare just what was added.
  std::vector<std::string> syslog() {
    std::vector<std::string> out;
    for (const auto& d : db_->db().get_documents("SYSLOG-OLT", {{"device ID", kOsOlt}}).value_or(std::vector<json>{}))
      out.push_back(d.value("message", ""));
    return out;
  }
  // Changes s in place and passes the fixture's own history_ and attrs_, so successive calls in
  // one test act like successive passes over the same OLT. cycle says whether this pass closes a
  // statistics interval.
  void run_stats(json& s, bool cycle, const json& alarm_cfg = json::object()) {
    olt_stats(*olt_, s, alarm_cfg, cycle, history_, *attrs_);
  }

  std::shared_ptr<FakeDevOlt> olt_;
  // Starts without alarms for each test, as GoogleTest builds a new fixture object per test, but
  // keeps its entries over all passes within one test.
  json history_ = json{{"CNTL", {{"Version", "R5.0.0"}}}, {"Alarms", json::array()}};
};

// ---- Bandwidth ----

struct BandwidthCase {
  std::string name;
  std::string mode;
  // In milliseconds. It is the end of the interval; the start is last_drop.
  json uptime;       // the state's "OLT"."Uptime"
  // Also in milliseconds, but json because it may be the string "UNKNOWN". That value, or one
  // later than uptime, makes the interval 300 s.
  json last_drop;    // the state's "STATS"."Last Drop Time"
  json section;      // merged into the state's "EPON"/"GPON"
  json counters;     // "OLT-PON"
  // Just the fields listed are compared, so a field left out of a case is not checked by it.
  json expected;     // fields of "OLT-PON", worked out by hand
};

std::vector<BandwidthCase> bandwidth_cases() {
  // The Ethernet rate adds 20 octets per frame and the GPON packet rate 8. GPON "Total Used" is
  // packet rate plus overhead, 43200 + 67400 = 110600, and does not use the Ethernet rate of
  // 48000. Downstream, parity and framing are fixed rates that do not depend on traffic, so even
  // an idle OLT shows a utilisation of 13 % for GPON.
  return {
      // T = (1000000 - 940000) / 1000 = 60 s. FEC = 111 blocks.
      // Upstream: ether = (1000*20 + 500000)*8 = 4160000; parity 256*111 = 28416; FEC total 2046*111 = 227106;
      // MPCP 50*672 = 33600; REPORT 40*672 = 26880; discovery 2578125*60/1000 = 154687; grant 30000*160 =
      // 4800000; burst PHY 20*160*(2+2+3+4+5) = 51200; burst framing 4160000/33 = 126060.
      // Downstream: ether (2000*20 + 1000000)*8 = 8320000; GATE 20*672 = 13440; MPCP 60*672 = 40320.
      {"EponFecOn",
       "EPON",
       1000000,
       940000,
       {{"Discovery Period", 1000}, {"FEC", true}, {"Grant Spacing", 2}, {"Laser ON", 3}, {"Laser OFF", 4},
        {"Sync Time", 5}},
       os_counters({{"RX Frames Green", 1000}, {"RX Total Octets", 500000}, {"RX FEC Good Blocks", 100},
                    {"RX FEC Corrected Blocks", 10}, {"RX FEC Uncorrectable Blocks", 1}, {"RX MPCP/PLOAM", 50},
                    {"RX REPORTs", 40}, {"TX Grant UPS Tq", 30000}, {"TX GATEs", 20}, {"TX Frames Green", 2000},
                    {"TX Total Octets", 1000000}, {"TX MPCP/PLOAM", 60}}),
       {{"RX BW Granted bps", 82578},  // 4954687 / 60
        {"RX BW Overhead FEC bps", 473},
        {"RX BW Overhead Burst bps", 2954},     // 177260 / 60
        {"RX BW Overhead Total bps", 7014},     // 420843 / 60
        {"RX BW Ethernet Rate bps", 69333},
        {"RX BW Total Used bps", 7216},         // FEC on: (227106 + 51200 + 154687) / 60
        {"RX BW Total Util", 0},
        {"RX BW Total Free bps", 10312492784},
        {"TX BW Overhead FEC bps", 1290322580},
        {"TX BW Overhead Framing bps", 312500000},
        {"TX BW Overhead Total bps", 1602823476},  // 1602822580 + 53760 / 60
        {"TX BW Ethernet Rate bps", 138666},
        {"TX BW Total Used bps", 1602962142},
        {"TX BW Total Util", 16},                  // 15.54 %
        {"TX BW Total Free bps", 8709537858}}},
      // No "Last Drop Time" yet: T = 300 s. FEC off: the total is the granted rate.
      // ether = (300*20 + 150000)*8 = 1248000; burst PHY 30*160*2 = 9600; framing 1248000/33 = 37818.
      {"EponFirstCycle",
       "EPON",
       5000,
       "UNKNOWN",
       {{"Discovery Period", 0}, {"FEC", false}},
       os_counters({{"RX Frames Green", 300}, {"RX Total Octets", 150000}, {"RX FEC Good Blocks", 0},
                    {"RX FEC Corrected Blocks", 0}, {"RX FEC Uncorrectable Blocks", 0}, {"RX MPCP/PLOAM", 30},
                    {"RX REPORTs", 30}, {"TX Grant UPS Tq", 3000000}, {"TX GATEs", 30}, {"TX Frames Green", 300},
                    {"TX Total Octets", 150000}, {"TX MPCP/PLOAM", 30}}),
       {{"RX BW Granted bps", 1600000},  // 480000000 / 300
        {"RX BW Overhead FEC bps", 0},
        {"RX BW Overhead Burst bps", 158},  // 47418 / 300
        {"RX BW Overhead Total bps", 292},  // (20160 + 20160 + 9600 + 37818) / 300
        {"RX BW Ethernet Rate bps", 4160},
        {"RX BW Total Used bps", 1600000},
        {"RX BW Total Util", 0},
        {"RX BW Total Free bps", 10310900000},
        {"TX BW Overhead Total bps", 1602822714},  // 1602822580 + 40320 / 300
        {"TX BW Ethernet Rate bps", 4160},
        {"TX BW Total Used bps", 1602826874},
        {"TX BW Total Util", 16},
        {"TX BW Total Free bps", 8709673126}}},
      // T = 2500 ms rounds to 2 s (a half goes to even). FEC 13 blocks, 52 bursts.
      // Upstream: data (100*8 + 10000)*8 = 86400; ether (100*20 + 10000)*8 = 96000; parity 3328; PLOAM 5*384 =
      // 1920; discovery 2500000*2/100 = 50000; idle 8000; burst PHY 52*128*(4+6) = 66560; framing 52*96 = 4992.
      // Downstream: data (200*8 + 20000)*8 = 172800; ether 192000; parity 256*5016000*2 = 2568192000; PLOAM
      // 7*384 = 2688; framing 8000*2*256 = 4096000; map 64*300 = 19200.
      {"GponHalfSecondToEven",
       "GPON",
       102500,
       100000,
       {{"Discovery Period", 100}, {"Guard Time", 4}, {"Upstream Preamble 0", 6}},
       os_counters({{"RX Frames Green", 100}, {"RX Total Octets", 10000}, {"RX FEC Good Blocks", 10},
                    {"RX FEC Corrected Blocks", 2}, {"RX FEC Uncorrectable Blocks", 1}, {"RX MPCP/PLOAM", 5},
                    {"RX Idle Octets", 1000}, {"RX Good BIP Blocks", 50}, {"RX Errored BIP Blocks", 2},
                    {"TX Frames Green", 200}, {"TX Total Octets", 20000}, {"TX MPCP/PLOAM", 7},
                    {"TX Bandwidth Reqs", 300}, {"TX Idle Octets", 9}}),
       {{"RX BW Overhead FEC bps", 1664},
        {"RX BW Overhead Burst bps", 39776},  // (66560 + 4992 + 8000) / 2
        {"RX BW Overhead Total bps", 67400},  // 134800 / 2
        {"RX BW Packet Used bps", 43200},
        {"RX BW Ethernet Rate bps", 48000},
        {"RX BW Total Used bps", 110600},
        {"RX BW Total Util", 0},
        {"RX BW Total Free bps", 9999889400},
        {"TX BW Overhead FEC bps", 1284096000},
        {"TX BW Overhead Framing bps", 2057600},
        {"TX BW Overhead Total bps", 1286154944},  // 2057600 + 2568194688 / 2
        {"TX BW Packet Used bps", 86400},
        {"TX BW Ethernet Rate bps", 96000},
        {"TX BW Total Used bps", 1286241344},
        {"TX BW Total Util", 13},
        {"TX BW Total Free bps", 8713758656}}},
      // A drop time after the uptime (the OLT restarted): T = 300 s. 400 GB upstream in 300 s is above
      // the 10 Gbit/s capacity.
      {"GponUpstreamAboveCapacity",
       "GPON",
       1000,
       50000,
       {{"Discovery Period", 0}, {"Guard Time", 0}, {"Upstream Preamble 0", 0}},
       os_counters({{"RX Frames Green", 0}, {"RX Total Octets", 400000000000}, {"RX FEC Good Blocks", 0},
                    {"RX FEC Corrected Blocks", 0}, {"RX FEC Uncorrectable Blocks", 0}, {"RX MPCP/PLOAM", 0},
                    {"RX Idle Octets", 0}, {"RX Good BIP Blocks", 0}, {"RX Errored BIP Blocks", 0},
                    {"TX Frames Green", 0}, {"TX Total Octets", 0}, {"TX MPCP/PLOAM", 0}, {"TX Bandwidth Reqs", 0},
                    {"TX Idle Octets", 0}}),
       {{"RX BW Packet Used bps", 10666666666},
        {"RX BW Total Used bps", 10000000000},
        {"RX BW Total Util", 100},
        {"RX BW Total Free bps", 0},
        // parity 256*5016000*300 / 300 + framing 8000*300*256 / 300
        {"TX BW Overhead Total bps", 1286144000},
        {"TX BW Total Used bps", 1286144000},
        {"TX BW Total Util", 13},
        {"TX BW Total Free bps", 8713856000}}},
  };
}

TEST_F(OltStatsFixture, BandwidthFieldsFollowTheCountersOverTheInterval) {
  // Deliberately far from the uptimes in the cases. The interval is taken from the state's
  // "Uptime", so if the reading were used instead, no case would get its expected T.
  olt_->script_read("getUptime", common::ReadResult::of(1));
  for (const BandwidthCase& c : bandwidth_cases()) {
    SCOPED_TRACE(c.name);
    // A fresh state per case, since the pass writes its results into it and the next case would
    // otherwise start with them.
    json s = state(c.mode);
    s["OLT"]["Uptime"] = c.uptime;
    s["STATS"]["Last Drop Time"] = c.last_drop;
    // Overwrites single fields of the mode's section and leaves the other defaults in place.
    // EponFirstCycle relies on this: its burst sum is 30*160*2, so the spacing, laser and sync
    // defaults must add nothing to the fixed 2.
    for (const auto& [k, v] : c.section.items()) s[c.mode][k] = v;
    script_counters(c.counters);
    run_stats(s, false);
    const json& pon = s["STATS"]["OLT-PON"];
    for (const auto& [k, v] : c.expected.items()) EXPECT_EQ(pon[k], v) << k;
    // Fields of the other mode stay out.
    EXPECT_EQ(pon.contains("RX BW Granted bps"), c.mode == "EPON");
    EXPECT_EQ(pon.contains("TX BW Packet Used bps"), c.mode == "GPON");
    // The counters themselves are kept as read.
    for (const auto& [k, v] : c.counters.items()) EXPECT_EQ(pon[k], v) << k;
  }
  // All these passes ran with cycle false, and such a pass updates the state without storing a
  // STATS-OLT record.
  EXPECT_TRUE(records().empty());
}

// ---- A statistics cycle ----

json gpon_counters() {
  // Has the counters that the GPON bandwidth cases supply, plus "RX CRC8 Errors", which those
  // cases run without. The extra one shows that a counter no calculation needs still reaches the
  // stored record.
  return os_counters({{"RX Frames Green", 10}, {"RX Total Octets", 1000}, {"RX FEC Good Blocks", 0},
                      {"RX FEC Corrected Blocks", 0}, {"RX FEC Uncorrectable Blocks", 0}, {"RX MPCP/PLOAM", 0},
                      {"RX Idle Octets", 0}, {"RX Good BIP Blocks", 0}, {"RX Errored BIP Blocks", 0},
                      {"TX Frames Green", 0}, {"TX Total Octets", 0}, {"TX MPCP/PLOAM", 0},
                      {"TX Bandwidth Reqs", 0}, {"TX Idle Octets", 0}, {"RX CRC8 Errors", 0}});
}

TEST_F(OltStatsFixture, ACycleClearsOnReadStoresTheRecordAndChecksTheStatsRules) {
  json s = state("GPON");
  s["OLT"]["Uptime"] = 777000;
  // The five lists hold 2 + 1 + 1 + 1 + 2 = 7 ONUs, the expected total. Online, offline and
  // unprovisioned already make 3 + 2 + 2 = 7, so the one uninventoried ONU is counted a second
  // time and is not a further group.
  s["ONU States"]["Registered"] = {"A", "B"};
  s["ONU States"]["Unspecified"] = {"C"};
  s["ONU States"]["Dying Gasp"] = {"D"};
  s["ONU States"]["Disallowed Reg ID"] = {"E"};
  s["ONU States"]["Unprovisioned"] = {"F", "G"};
  script_counters(gpon_counters(), os_counters({{"RX Frames Green", 5}, {"TX Frames Green", 0}}));
  // Differs from the state's 777000 on purpose: the check on "Last Drop Time" below shows that the
  // state's value, not this reading, is kept as the start of the next interval.
  olt_->script_read("getUptime", common::ReadResult::of(777123));
  // The TX utilisation of any GPON OLT is above 10 % (its fixed overheads).
  const json cfg = {{"STATS",
                     {{{"Severity", "2-CRIT"},
                       {"Section", "OLT-PON"},
                       {"Field", "TX BW Total Util"},
                       {"Comp", ">"},
                       {"Value", 10}}}}};

  run_stats(s, true, cfg);
  // The second argument asks the OLT to clear the counters as they are read. It follows the cycle
  // flag and must be the same for both ports, so that PON and NNI counters cover the same
  // interval.
  EXPECT_EQ(olt_->calls_of("pon.getAllCounters").at(0).args, json({false, true}));
  EXPECT_EQ(olt_->calls_of("nni.getAllCounters").at(0).args, json({false, true}));
  const std::vector<json> recs = records();
  ASSERT_EQ(recs.size(), 1u);
  const json& rec = recs[0];
  EXPECT_EQ(rec["OLT-NNI"]["RX Frames Green"], 5);
  EXPECT_EQ(rec["OLT-PON"]["RX CRC8 Errors"], 0);
  EXPECT_EQ(rec["OLT-PON"]["TX BW Total Util"], 13);
  EXPECT_EQ(rec["OLT-PON"]["Total ONUs Count"], 7);
  EXPECT_EQ(rec["OLT-PON"]["Online ONUs Count"], 3);
  EXPECT_EQ(rec["OLT-PON"]["Uninventoried ONUs Count"], 1);
  EXPECT_EQ(rec["OLT-PON"]["Offline ONUs Count"], 2);
  EXPECT_EQ(rec["OLT-PON"]["Unprovisioned ONUs Count"], 2);
  // These two fields are bookkeeping between passes. They belong to the state and are kept out of
  // the stored record.
  EXPECT_FALSE(rec.contains("OLT-Gather Stats Cycle"));
  EXPECT_FALSE(rec.contains("Last Drop Time"));

  // The text is made from the rule: section, field, comparison and value. The utilisation is
  // (1284096000 + 2048000) / 10000000000 = 12.86 %, rounded to 13, which is above 10.
  EXPECT_EQ(s["Alarm"]["2-CRIT"], json({"STATS:OLT-PON:TX BW Total Util > 10"}));
  // Alarms from statistics rules have two spaces after "ALARM ON:", those from events just one.
  // The comparison is exact, so the difference matters.
  EXPECT_EQ(syslog(), std::vector<std::string>({"ALARM ON:  STATS:OLT-PON:TX BW Total Util > 10"}));

  const json& st = s["STATS"];
  EXPECT_EQ(st["OLT-Gather Stats Cycle"], true);
  EXPECT_EQ(st["Last Drop Time"], 777000);
  // The time and database key of the stored record must not leak into the state.
  EXPECT_FALSE(st.contains("Time"));
  EXPECT_FALSE(st.contains("_id"));
  EXPECT_EQ(st["OLT-PON"]["TX BW Total Util"], 13);

  // The next pass is no cycle: no clearing, no record, the drop time stays,
  // and the interval counts from it.
  olt_->clear_calls();
  // 837000 - 777000 = 60000 ms, the 60 s that the rate at the end of this test is divided by.
  s["OLT"]["Uptime"] = 837000;
  run_stats(s, false, cfg);
  EXPECT_EQ(olt_->calls_of("pon.getAllCounters").at(0).args, json({false, false}));
  EXPECT_EQ(olt_->calls_of("nni.getAllCounters").at(0).args, json({false, false}));
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(s["STATS"]["OLT-Gather Stats Cycle"], false);
  EXPECT_EQ(s["STATS"]["Last Drop Time"], 777000);
  // (10*8 + 1000)*8 bits over 60 s.
  EXPECT_EQ(s["STATS"]["OLT-PON"]["RX BW Packet Used bps"], 144);
}

// ---- Readings ----

TEST_F(OltStatsFixture, ReadingsAreScaledAndLeftOutOnThe25gModel) {
  struct Case {
    std::string name;
    std::string model;
    // When false, the readings stay unscripted on the fake. Temperatures and optical levels then
    // come out as null, but the "OLT-ENV" values as 0.
    bool readable;
    json temp;
    json env;
    json rx_level;
    json tx_level;
  };
  const std::vector<Case> cases = {
      {"Readable", "618-4207-12", true, {{"ASIC", 61}, {"XCVR", 42}, {"LASER", 38}},
       {{"Voltage", 3.3}, {"Transmit Bias", 12.5}, {"Current", -0.15}}, -21.5, 4.25},
      {"Unreadable", "618-4207-12", false, {{"ASIC", nullptr}, {"XCVR", nullptr}, {"LASER", nullptr}},
       {{"Voltage", 0}, {"Transmit Bias", 0}, {"Current", 0}}, nullptr, nullptr},
      {"Model25g", "618-4207-35", true, {{"ASIC", nullptr}, {"XCVR", nullptr}, {"LASER", nullptr}},
       {{"Voltage", 0}, {"Transmit Bias", 0}, {"Current", 0}}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake per case, because readings scripted for one case would still answer in the next,
    // and the check for calls that were not made needs an empty call list.
    olt_ = std::make_shared<FakeDevOlt>(kOsOlt);
    script_counters(gpon_counters());
    olt_->script_read("getUptime", common::ReadResult::of(1000));
    if (c.readable) {
      olt_->script_read("getAsicTemperature", common::ReadResult::of(61));
      olt_->script_read("getTransceiverTemperature", common::ReadResult::of(42));
      olt_->script_read("getLaserTemperature", common::ReadResult::of(38));
      // Voltage, bias and current are divided by 1000: 3300 becomes 3.3, 12500 becomes 12.5 and
      // -150 becomes -0.15. Temperatures and optical levels are taken as read.
      olt_->script_read("getVcc", common::ReadResult::of(3300));
      olt_->script_read("getTransmitBias", common::ReadResult::of(12500));
      olt_->script_read("getTecCurrent", common::ReadResult::of(-150));
      olt_->script_read("getReceivePowerIdle", common::ReadResult::of(-21.5));
      olt_->script_read("getTransmitPower", common::ReadResult::of(4.25));
    }
    json s = state("GPON");
    s["OLT"]["Model"] = c.model;
    run_stats(s, false);
    const json& st = s["STATS"];
    // An ordered_json object compares its keys in order too, so ASIC, XCVR and LASER must also be
    // written in this sequence.
    EXPECT_EQ(st["OLT-TEMP"], c.temp);
    // The loop below looks up just the expected names, so the size check is what catches an extra
    // entry.
    ASSERT_EQ(st["OLT-ENV"].size(), 3u);
    for (const auto& [k, v] : c.env.items()) EXPECT_DOUBLE_EQ(st["OLT-ENV"][k].get<double>(), v.get<double>()) << k;
    EXPECT_EQ(st["OLT-PON"]["RX Optical Level Idle"], c.rx_level);
    EXPECT_EQ(st["OLT-PON"]["TX Optical Level"], c.tx_level);
    if (c.model == "618-4207-35") {
      // The 25G OLT is not even asked.
      EXPECT_TRUE(olt_->calls_of("getVcc").empty());
      EXPECT_TRUE(olt_->calls_of("getAsicTemperature").empty());
    }
  }
}

// ---- Required fields ----

TEST_F(OltStatsFixture, AMissingFieldSkipsTheStatisticsOfThePass) {
  struct Case {
    std::string name;
    std::string mode;
    // Erased from the counters. The field named by the warning is the one that was taken away,
    // whether it came from the counters or from the state.
    std::string drop_counter;  // "" none
    std::string drop_state;    // "" none
    // When false, getUptime gives no answer. That alone stops the statistics, although all
    // counters and state fields are present.
    bool uptime_readable;
    std::string field;  // named by the warning
  };
  const std::vector<Case> cases = {
      {"GponIdleOctets", "GPON", "RX Idle Octets", "", true, "RX Idle Octets"},
      {"CommonCounter", "GPON", "RX MPCP/PLOAM", "", true, "RX MPCP/PLOAM"},
      {"EponGates", "EPON", "TX GATEs", "", true, "TX GATEs"},
      {"EponSyncTime", "EPON", "", "Sync Time", true, "Sync Time"},
      {"GponPreamble", "GPON", "", "Upstream Preamble 0", true, "Upstream Preamble 0"},
      {"UptimeUnreadable", "GPON", "", "", false, "Uptime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cap_.clear();
    json counters = gpon_counters();
    // Adds the EPON counters to the GPON ones, so one set satisfies both modes and the erased
    // field is the sole gap in each case.
    for (const char* k : {"RX REPORTs", "TX Grant UPS Tq", "TX GATEs"}) counters[k] = 1;
    if (!c.drop_counter.empty()) counters.erase(c.drop_counter);
    script_counters(counters);
    olt_->script_read("getUptime", c.uptime_readable ? common::ReadResult::of(5) : common::ReadResult::no_answer());
    json s = state(c.mode);
    if (!c.drop_state.empty()) s[c.mode].erase(c.drop_state);
    // Old content that the pass must leave alone. If the results were written before the check for
    // missing fields, "Old" or the drop time would change and the comparison with before would
    // fail.
    s["STATS"] = {{"Last Drop Time", 1234}, {"OLT-PON", {{"Old", 1}}}};
    const json before = s;
    // A cycle with a rule that a count of zero ONUs would meet. The unchanged state and the empty
    // collection show that a skipped pass neither evaluates rules nor stores a record, even when a
    // cycle is due.
    run_stats(s, true, {{"STATS", {{{"Severity", "2-CRIT"}, {"Section", "OLT-PON"}, {"Field", "Total ONUs Count"},
                                     {"Comp", "="}, {"Value", 0}}}}});
    EXPECT_EQ(s, before);
    EXPECT_TRUE(records().empty());
    // Exactly one warning, so the pass stops at the first missing field and does not go on to
    // report more.
    EXPECT_EQ(cap_.count_exact(lg::Level::Warning, "OLT " + std::string(kOsOlt) +
                                                       "  Statistics calculations skipped, as required field " +
                                                       c.field + " is missing"),
              1u);
  }
}

// ---- Flooding links ----

TEST_F(OltStatsFixture, FloodingRatesAgainstTheLinkSla) {
  struct Case {
    std::string name;
    json previous;  // the record in the previous "STATS", null for none
    // Tells whether the previous pass cleared the counters. If so, the new reading is the whole
    // amount and the old counters are ignored, as with the 7s in "Example". If not, the old
    // reading is subtracted: 705000 - 100000 = 605000 octets and 1500 - 500 = 1000 frames.
    bool previous_cycle;
    json counters;
    // The SLA is read in kbit/s and reported in bit/s, so 1000 becomes 1000000. A missing half
    // makes the whole SLA unknown: in "BestEffortUnknown" even the guaranteed rate of 1000 is
    // shown as "UNKNOWN".
    common::ReadResult sla;
    json expected;
  };
  const json kUnknown = "UNKNOWN";
  auto sla = [](json g, json b) { return common::ReadResult::of({{"Guaranteed", g}, {"Best Effort", b}}); };
  // Guaranteed bandwidth is used up first. With 5 Mbit/s against 1 + 9, the guaranteed share is
  // capped at 100 %, best effort is (5 - 1) / 9 = 44 % and the total 5 / 10 = 50 %. A share whose
  // SLA is 0 gives 0 and is not divided. Without a previous record there is no interval, so the
  // rate and all shares are unknown while the SLA itself is still shown.
  const std::vector<Case> cases = {
      // (605000 + 20*1000) bytes in 1000 ms: 5 Mbit/s against 1 + 9 Mbit/s.
      {"Example",
       {{"TX Total Octets", 7}, {"TX Frames Green", 7}, {"Uptime", 10000}},
       true,
       os_counters({{"TX Total Octets", 605000}, {"TX Frames Green", 1000}}),
       sla(1000, 9000),
       {{"TX Rate bps", 5000000},
        {"TX BW Guaranteed SLA bps", 1000000},
        {"TX BW Best Effort SLA bps", 9000000},
        {"TX BW Total SLA bps", 10000000},
        {"TX BW Guaranteed SLA Util", 100},
        {"TX BW Best Effort SLA Util", 44},
        {"TX BW Total SLA Util", 50}}},
      // Counters not cleared by the previous pass: the difference counts.
      {"NotClearedBefore",
       {{"TX Total Octets", 100000}, {"TX Frames Green", 500}, {"Uptime", 10000}},
       false,
       os_counters({{"TX Total Octets", 705000}, {"TX Frames Green", 1500}}),
       sla(10000, 0),
       {{"TX Rate bps", 5000000},
        {"TX BW Total SLA bps", 10000000},
        {"TX BW Guaranteed SLA Util", 50},
        {"TX BW Best Effort SLA Util", 0},
        {"TX BW Total SLA Util", 50}}},
      // Under the guaranteed rate no best effort is in use.
      {"UnderTheGuaranteedRate",
       {{"TX Total Octets", 0}, {"Uptime", 10000}},
       true,
       os_counters({{"TX Total Octets", 62500}, {"TX Frames Green", 0}}),
       sla(1000, 9000),
       {{"TX Rate bps", 500000},
        {"TX BW Guaranteed SLA Util", 50},
        {"TX BW Best Effort SLA Util", 0},
        {"TX BW Total SLA Util", 5}}},
      {"NoPrevious",
       nullptr,
       true,
       os_counters({{"TX Total Octets", 605000}, {"TX Frames Green", 1000}}),
       sla(1000, 9000),
       {{"TX Rate bps", kUnknown},
        {"TX BW Guaranteed SLA bps", 1000000},
        {"TX BW Guaranteed SLA Util", kUnknown},
        {"TX BW Best Effort SLA Util", kUnknown},
        {"TX BW Total SLA Util", kUnknown}}},
      {"SlaUnreadable",
       {{"TX Total Octets", 0}, {"Uptime", 10000}},
       true,
       os_counters({{"TX Total Octets", 605000}, {"TX Frames Green", 1000}}),
       common::ReadResult::no_answer(),
       {{"TX Rate bps", 5000000},
        {"TX BW Guaranteed SLA bps", kUnknown},
        {"TX BW Best Effort SLA bps", kUnknown},
        {"TX BW Total SLA bps", kUnknown},
        {"TX BW Guaranteed SLA Util", kUnknown},
        {"TX BW Best Effort SLA Util", kUnknown},
        {"TX BW Total SLA Util", kUnknown}}},
      {"BestEffortUnknown",
       {{"TX Total Octets", 0}, {"Uptime", 10000}},
       true,
       os_counters({{"TX Total Octets", 605000}, {"TX Frames Green", 1000}}),
       sla(1000, nullptr),
       {{"TX Rate bps", 5000000}, {"TX BW Guaranteed SLA bps", kUnknown}, {"TX BW Total SLA Util", kUnknown}}},
      // One byte in 11 s is under 1 bit/s: shown as 1. The total SLA stops at 10 Gbit/s.
      {"TinyRateLargeSla",
       {{"TX Total Octets", 0}, {"Uptime", 0}},
       true,
       os_counters({{"TX Total Octets", 1}, {"TX Frames Green", 0}}),
       sla(6000000, 6000000),
       {{"TX Rate bps", 1}, {"TX BW Total SLA bps", 10000000000}, {"TX BW Total SLA Util", 0}}},
      {"NothingSent",
       {{"TX Total Octets", 0}, {"Uptime", 10000}},
       true,
       os_counters({{"TX Total Octets", 0}, {"TX Frames Green", 0}}),
       sla(0, 0),
       {{"TX Rate bps", 0},
        {"TX BW Guaranteed SLA Util", 0},
        {"TX BW Best Effort SLA Util", 0},
        {"TX BW Total SLA Util", 0}}},
  };
  // Here the flood ID differs from the unicast ID, while in unicast_net both are 1155. Just this
  // network is given a flooding link on the fake.
  const json net = {{"TAG MATCH", "s100.cx.cx"}, {"UNICAST ID", {1154}}, {"PON FLOOD ID", 2046}};
  const json unicast_net = {{"TAG MATCH", "s200.cx.cx"}, {"UNICAST ID", {1155}}, {"PON FLOOD ID", 1155}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records are keyed by their time.
    clock_.advance(std::chrono::seconds(1));
    olt_ = std::make_shared<FakeDevOlt>(kOsOlt);
    auto link = std::make_shared<FakeDevFloodingLink>();
    link->script_read("floodId", common::ReadResult::of(2046));
    link->script_read("getAllCounters", common::ReadResult::of(c.counters));
    link->script_read("getDownstreamSla", c.sla);
    olt_->set_flooding_link(net, link);
    script_counters(gpon_counters());
    // Ends the interval. It starts at the previous record's "Uptime", so 10000 gives 1000 ms and
    // the 0 of "TinyRateLargeSla" gives 11000 ms: 8 bits in 11 s is 0.73 bit/s, shown as 1.
    olt_->script_read("getUptime", common::ReadResult::of(11000));
    json s = state("GPON");
    s["NNI Networks"] = {unicast_net, net};
    s["STATS"]["OLT-Gather Stats Cycle"] = c.previous_cycle;
    if (!c.previous.is_null()) s["STATS"]["OLT-PON Flood ID 2046"] = c.previous;
    run_stats(s, true);

    // The OLT is asked once for each of the two networks; having no flooding link is found out
    // from the answer.
    EXPECT_EQ(olt_->calls_of("getNetworkFloodingLink").size(), 2u);
    EXPECT_EQ(link->calls_of("getAllCounters").at(0).args, json({false, true}));
    const json& rec = s["STATS"]["OLT-PON Flood ID 2046"];
    for (const auto& [k, v] : c.expected.items()) EXPECT_EQ(rec[k], v) << k;
    EXPECT_EQ(rec["NNI Network"], json({"s100.cx.cx"}));
    // The uptime reading is stored with the counters because the next pass needs it as the start
    // of its interval.
    EXPECT_EQ(rec["Uptime"], 11000);
    // The counter is kept as read, not as the difference, so that a later pass can subtract it if
    // it was not cleared.
    EXPECT_EQ(rec["TX Total Octets"], c.counters["TX Total Octets"]);
    // Only the network on a flooding link has a record.
    size_t flood_records = 0;
    for (const auto& [k, v] : s["STATS"].items()) flood_records += k.rfind("OLT-PON Flood ID ", 0) == 0;
    EXPECT_EQ(flood_records, 1u);
    const std::vector<json> recs = records();
    ASSERT_FALSE(recs.empty());
    // Records of earlier cases are still in the collection, so the newest is compared. Every case
    // must list "TX Rate bps", as it is looked up here by name in a const object.
    EXPECT_EQ(recs.back()["OLT-PON Flood ID 2046"]["TX Rate bps"], c.expected["TX Rate bps"]);
  }
}

// ---- Events ----

json os_event(int type, const std::string& text, json detail, double ts = 1'700'000'100.25) {
  // The default timestamp is in seconds with a fraction and stands for 2023-11-14 22:15:00.25 UTC,
  // which the switchover test expects back as text.
  return {{"type", type}, {"index", 0}, {"timestamp", ts}, {"text", text}, {"detail", std::move(detail)}};
}
// Builds the text and the detail from the same arguments so that they agree. Any level but "high"
// reads as Low, and any kind but "alarm" as Warning.
json os_laser(const std::string& state, const std::string& level, const std::string& kind = "alarm") {
  std::string text = std::string("Laser Temperature ") + (level == "high" ? "High" : "Low") +
                     (kind == "alarm" ? " Alarm is " : " Warning is ") + state;
  return os_event(wuro::event_type::LaserTempAlert, text, {{"level", level}, {"type", kind}, {"state", state}});
}
// This event has no raised or cleared state. A failure of "No Failure" is what clears the alarm.
json os_hw_failure(const std::string& failure, const std::string& details) {
  return os_event(wuro::event_type::HardwareFailure, "Hardware Failure " + failure,
                  {{"failure", failure}, {"details", details}});
}

class OltEventsFixture : public OltStatsFixture {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the base version, so it has to be called here; otherwise olt_ and
    // attrs_ would not be set up for events().
    OltStatsFixture::SetUp();
    s_ = state("GPON");
  }
  // Scripts the event table, then runs olt_events() directly, without a statistics pass. s_ and
  // history_ carry over, so each call continues from the alarms the last one left.
  void events(const std::vector<json>& evs, const json& cfg = json::object()) {
    olt_->script_read("getEventTable", common::ReadResult::of(json(evs)));
    olt_events(*olt_, s_, cfg, history_, *attrs_);
  }
  // Returns a copy of the first entry of that type, or null if the history has none.
  json history_entry(const std::string& type) {
    for (const json& e : history_["Alarms"])
      if (e["Alarm Type"] == type) return e;
    return json();
  }
  json s_;
};

TEST_F(OltEventsFixture, AlarmEventsKeepOneStringPerAlarm) {
  struct Step {
    std::string name;
    std::vector<json> events;
    json alert;                        // the state's "1-ALERT" list after the step
    std::vector<std::string> records;  // SYSLOG-OLT records the step adds
    json laser_active;                 // the history entry's "Active State", null: no entry
  };
  // The steps are one sequence, so their order matters. In "HighToLow" the raised low alarm
  // replaces the high string, and the clear for high that follows must not remove it: the clear is
  // logged, yet the low string stays and the alarm remains active. "ClearLow" then matches the
  // string and ends it. A further clear finds nothing and logs nothing.
  const std::vector<Step> steps = {
      {"RaiseHigh",
       {os_laser("raised", "high")},
       {"OLT:Laser Temperature - high"},
       {"ALARM ON: Laser Temperature - high"},
       true},
      {"RepeatedOnIsReportedAgain",
       {os_laser("raised", "high")},
       {"OLT:Laser Temperature - high"},
       {"ALARM ON: Laser Temperature - high"},
       true},
      // High to low: the OLT reports the low flag first, then the high one's clear.
      {"HighToLow",
       {os_laser("raised", "low"), os_laser("cleared", "high")},
       {"OLT:Laser Temperature - low"},
       {"ALARM ON: Laser Temperature - low", "ALARM OFF: Laser Temperature"},
       true},
      {"ClearLow", {os_laser("cleared", "low")}, json::array(), {"ALARM OFF: Laser Temperature"}, false},
      {"ClearOfNothingIsNotReported", {os_laser("cleared", "low")}, json::array(), {}, false},
      {"WarningRaisesNothing",
       {os_laser("raised", "high", "warn")},
       json::array(),
       {"OLT EVENT :  Laser Temperature High Warning is raised"},
       false},
      // A changed failure replaces the string; the clear leaves none.
      {"HardwareFailure",
       {os_hw_failure("Fan", "fan 1")},
       {"OLT:Hardware Failure - Fan fan 1"},
       {"ALARM ON: Hardware Failure - Fan fan 1"},
       false},
      {"HardwareFailureChanges",
       {os_hw_failure("Fan", "fan 2")},
       {"OLT:Hardware Failure - Fan fan 2"},
       {"ALARM ON: Hardware Failure - Fan fan 2"},
       false},
      {"HardwareFailureClears",
       {os_hw_failure("No Failure", "")},
       json::array(),
       {"ALARM OFF: Hardware Failure"},
       false},
      // Events of no alarm: ignored, or logged when listed.
      {"UnlistedEventIgnored", {os_event(wuro::event_type::StatNearFull, "Stat near full", json::object())},
       json::array(), {}, false},
      {"CascadingLogged",
       {os_event(wuro::event_type::CascadingOperStateChange, "Cascading Operational State changed to Up",
                 json::object())},
       json::array(),
       {"OLT EVENT :  Cascading Operational State changed to Up"},
       false},
  };
  size_t seen = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    events(st.events);
    EXPECT_EQ(s_["Alarm"]["1-ALERT"], st.alert) << s_["Alarm"].dump();
    const std::vector<std::string> all = syslog();
    // Has to be fatal: the next line builds a range that starts at seen, which is valid just when
    // at least that many records exist.
    ASSERT_EQ(all.size(), seen + st.records.size());
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()), st.records);
    seen = all.size();
    const json h = history_entry("Laser Temperature");
    if (st.laser_active.is_null()) {
      EXPECT_TRUE(h.is_null());
    } else {
      ASSERT_TRUE(h.is_object());
      EXPECT_EQ(h["Active State"], st.laser_active);
      EXPECT_EQ(h["Source"], "OLT");
      EXPECT_EQ(h["Severity"], "1-ALERT");
      EXPECT_EQ(h["Object Type"], "");
    }
  }
  // The log was not cleared between steps, so these checks look for lines written at any point of
  // the sequence.
  EXPECT_TRUE(cap_.has(lg::Level::Notice, "OLT " + std::string(kOsOlt) +
                                              "  1-ALERT ALARM ON: Laser Temperature - high"));
  EXPECT_TRUE(cap_.has(lg::Level::Info, "OLT " + std::string(kOsOlt) +
                                            "  Event received: Laser Temperature High Warning is raised"));
  EXPECT_FALSE(history_entry("Hardware Failure")["Active State"].get<bool>());
  // One call per step shows that the events are acknowledged even when none of them raised or
  // cleared an alarm.
  EXPECT_EQ(olt_->calls_of("processEvents").size(), steps.size());
}

TEST_F(OltEventsFixture, StringsLeftTwiceByEarlierPassesAllClear) {
  // "OLT:Hardware Failures" is there to show that a bare prefix is not enough. A string belongs to
  // the alarm if it is the name alone or the name followed by " - " and details, so three of the
  // five go and this one stays.
  s_["Alarm"]["1-ALERT"] = {"OLT:Hardware Failure - Fan fan 1", "OLT:Hardware Failures", "STATS:x",
                            "OLT:Hardware Failure - Fan fan 2", "OLT:Hardware Failure"};
  events({os_hw_failure("No Failure", "")});
  EXPECT_EQ(s_["Alarm"]["1-ALERT"], json({"OLT:Hardware Failures", "STATS:x"}));
  s_["Alarm"]["1-ALERT"] = {"STATS:x", "OLT:Hardware Failure - Fan fan 1", "OLT:Hardware Failure - Fan fan 2"};
  // Raising also removes all older strings of the alarm, not just one, so a single string is left
  // for it.
  events({os_hw_failure("PSU", "psu 1")});
  EXPECT_EQ(s_["Alarm"]["1-ALERT"], json({"STATS:x", "OLT:Hardware Failure - PSU psu 1"}));
}

TEST_F(OltEventsFixture, SeverityAndSuppressionComeFromTheOltSection) {
  struct Case {
    std::string name;
    // Keyed directly by alarm type, unlike the statistics rules, which are a list under "STATS".
    json cfg;
    std::string list;  // "" none
    bool error;
  };
  // The severity is accepted in any case, so "3-error" lands in "3-ERROR". A type without its own
  // entry gets "1-ALERT". An unsupported severity does not fall back to that default: it logs an
  // error and raises nothing.
  const std::vector<Case> cases = {
      {"Configured", {{"Laser Temperature", {{"Severity", "3-error"}}}}, "3-ERROR", false},
      {"OtherTypeConfigured", {{"Voltage", {{"Severity", "3-ERROR"}}}}, "1-ALERT", false},
      {"Suppressed", {{"Laser Temperature", {{"Severity", "3-ERROR"}, {"Suppress", true}}}}, "", false},
      {"InvalidSeverity", {{"Laser Temperature", {{"Severity", "9-LOUD"}}}}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s_ = state("GPON");
    cap_.clear();
    // SYSLOG-OLT keeps the records of earlier cases, so the check below is on the increase.
    const size_t before = syslog().size();
    events({os_laser("raised", "high")}, c.cfg);
    // Goes through all severity lists, so an alarm that also landed under a second severity would
    // be noticed. With an empty c.list, all of them have to be empty.
    for (const auto& [sev, list] : s_["Alarm"].items()) {
      if (sev == c.list)
        EXPECT_EQ(list, json({"OLT:Laser Temperature - high"})) << sev;
      else
        EXPECT_EQ(list, json::array()) << sev;
    }
    EXPECT_EQ(syslog().size(), before + (c.list.empty() ? 0 : 1));
    EXPECT_EQ(cap_.has(lg::Level::Error, "OLT " + std::string(kOsOlt) +
                                             " Alarm Laser Temperature  Severity 9-LOUD is not supported"),
              c.error);
  }
}

TEST_F(OltEventsFixture, ProtectionSwitchoverIsRecordedAsAutomatic) {
  // The section has to exist beforehand, since the switchover is recorded just in a state that
  // already has "Protection".
  s_["Protection"]["Last Switchover"] = {{"Time", ""}, {"Type", ""}};
  events({os_event(wuro::event_type::PonProtectionModeChange, "PON Port Protection Mode changed to Standby",
                   json::object(), 1'700'000'100.25)});
  // The time comes from the event's timestamp, not from the clock: 1700000100.25 becomes
  // 22:15:00.250000 in UTC, with six decimals.
  EXPECT_EQ(s_["Protection"]["Last Switchover"],
            json({{"Time", "2023-11-14 22:15:00.250000"}, {"Type", "Automatic"}}));
  EXPECT_EQ(syslog(), std::vector<std::string>({"OLT EVENT :  PON Port Protection Mode changed to Standby"}));
  // Without a "Protection" section nothing is added.
  s_.erase("Protection");
  events({os_event(wuro::event_type::PonProtectionModeChange, "again", json::object())});
  EXPECT_FALSE(s_.contains("Protection"));
}

}  // namespace
}  // namespace veltrin
