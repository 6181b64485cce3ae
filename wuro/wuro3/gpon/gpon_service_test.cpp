/*
 * Exercises a GPON service and its ONU with no OLT behind them, so results come from argument
 * checks, conversions and defaults. Tests of rejected input compare both the return value and the
 * captured log text, because a false alone would not show which check refused it. The remaining
 * tests cover static helpers: traffic type names, optical level conversion and the alarm
 * catalogue.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "testing/support/common/logging_testing.h"
#include "wuro/wuro3/gpon/gpon_link.h"
#include "wuro/wuro3/gpon/gpon_onu.h"
#include "wuro/wuro3/gpon/gpon_service.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;

// A Data link of an ONU without OLT: anything that would reach the ONU
// fails, so what passes here is decided before any OMCI traffic.
struct Detached {
  // Must stay declared before link: members are initialised in declaration order, and the link's
  // initialiser takes this pointer.
  std::shared_ptr<GponOnu> onu =
      std::make_shared<GponOnu>("DELT00000001", std::make_shared<Options>(), nullptr, 1, "DELT", "1", 1);
  GponLink link{0x10, nullptr, onu, nullptr, link_type::Data, 0x500, 0x500};
  GponService& svc() { return *link.gpon_service; }
};

TEST(GponService, TrafficTypeNames) {
  for (auto t : {TrafficTypeEnum::Disabled, TrafficTypeEnum::Unmodified, TrafficTypeEnum::AddCTag})
    EXPECT_EQ(trafficTypeFromName(trafficTypeName(t)), t);
  EXPECT_EQ(static_cast<int>(TrafficTypeEnum::AddCTag), 2);
  EXPECT_EQ(trafficTypeName(TrafficTypeEnum::AddCTag), "Add C-Tag");
  // The lookup is case-sensitive: the lower-case spelling of a valid name gives nullopt.
  EXPECT_EQ(trafficTypeFromName("add c-tag"), std::nullopt);
}

TEST(GponService, CtagAndPcpRanges) {
  Detached d;
  LogCapture cap("WURO");
  struct Case {
    std::optional<int> value;
    bool ctag_ok, pcp_ok;
  };
  // PCP 8..14 are VLAN-rule treatment codes, not priorities.
  const Case cases[] = {{0, true, true},      {7, true, true},      {8, true, false},   {14, true, false},
                        {15, true, true},     {16, true, false},    {-1, false, false}, {4094, true, false},
                        {4095, false, false}, {std::nullopt, false, false}};
  // One service serves the whole table, so a value accepted in one case is still stored when the
  // next case runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::to_string(*c.value) : "null");
    EXPECT_EQ(d.svc().setCtag(c.value), c.ctag_ok);
    EXPECT_EQ(d.svc().setCtagPcp(c.value), c.pcp_ok);
  }
  EXPECT_TRUE(cap.has(Level::Error, "Illegal C-Tag value : 4095 - valid VLAN ID range is (0 - 4094)"));
  EXPECT_TRUE(cap.has(Level::Error, "Illegal PCP value : 8"));
  EXPECT_TRUE(cap.has(Level::Error, "Must specify a C-Tag value"));
  EXPECT_TRUE(cap.has(Level::Error, "Must specify a C-Tag PCP value"));
  // The PCP cases after 15 (16, -1, 4094, 4095 and null) are refused, so this also proves that a
  // refused value leaves the stored one alone.
  EXPECT_EQ(d.svc().getCtagPcp(), 15) << "the last accepted value";
}

TEST(GponService, ProvisioningArgumentsAreCheckedFirst) {
  struct Case {
    const char* type;
    std::optional<int> ctag;
    const char* error;
  };
  // The type is judged before the tag: the first case lacks a tag too, yet the type is reported.
  // Unmodified does not excuse a bad tag, since -2 is still range-checked.
  const Case cases[] = {{"Double Tag", std::nullopt, "Unknown Traffic Type Double Tag"},
                        {"Add C-Tag", std::nullopt, "Must specify a C-Tag value for the Add C-Tag service"},
                        {"Add C-Tag", 4095, "Illegal C-Tag value : 4095"},
                        {"Unmodified", -2, "Illegal C-Tag value : -2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A fresh service and capture per case keep a message logged by an earlier case from
    // satisfying this one.
    Detached d;
    LogCapture cap("WURO");
    ServiceTrafficArgs a;
    a.traffic_type = c.type;
    a.ctag = c.ctag;
    EXPECT_FALSE(d.svc().enableUserTraffic(a));
    EXPECT_TRUE(cap.has(Level::Error, c.error));
    // The missing Info line shows that the refusal came before any set-up began.
    EXPECT_FALSE(cap.has(Level::Info, "Setting up data passing"));
  }
}

TEST(GponService, EvplVids) {
  Detached d;
  EXPECT_TRUE(d.svc().setEvplVids(7));
  EXPECT_EQ(d.svc().getEvplVids(), (std::vector<int>{7}));
  EXPECT_TRUE(d.svc().setEvplVids(nlohmann::ordered_json::array({0, 5})));
  EXPECT_EQ(d.svc().getEvplVids(), (std::vector<int>{0, 5}));
  EXPECT_FALSE(d.svc().setEvplVids("5"));
  // One bad element refuses the whole array; the valid 1 before it is not stored either.
  EXPECT_FALSE(d.svc().setEvplVids(nlohmann::ordered_json::array({1, "x"})));
  EXPECT_EQ(d.svc().getEvplVids(), (std::vector<int>{0, 5})) << "kept";
}

TEST(GponService, OnuCallsWithoutDataLinkFail) {
  auto onu = std::make_shared<GponOnu>("DELT00000002", std::make_shared<Options>(), nullptr, 1, "DELT", "2", 1);
  LogCapture cap("WURO");
  EXPECT_FALSE(onu->allowTraffic(OnuTrafficArgs{}));
  EXPECT_FALSE(onu->enableUserTraffic(OnuTrafficArgs{}));
  EXPECT_TRUE(cap.has(Level::Error, "No Links found"));
  EXPECT_FALSE(onu->setCtaggedTraffic(5));
  EXPECT_TRUE(cap.has(Level::Error, "No Links"));
  // With no link to ask, the getters fall back quietly: the tag reads as 0 and the identifiers as
  // nullopt.
  EXPECT_EQ(onu->getCtag(), 0);
  EXPECT_EQ(onu->getVeipMeId(), std::nullopt);
  EXPECT_EQ(onu->getUsPriorityQueueId(), std::nullopt);
  EXPECT_EQ(onu->getTrafficSchedulerId(), std::nullopt);
}

TEST(GponOnuOptics, RawLevelsToDbm) {
  struct Case {
    int raw;
    double dbm;
  };
  // The raw value is a 16-bit two's complement number in steps of 0.002. For example 65336 - 65536
  // = -200, which gives -0.4, while 32767 and 32768 are the two ends of the range, 65.534 and
  // -65.536.
  const Case cases[] = {{65336, -0.4}, {3000, 6.0}, {0, 0.0}, {1, 0.002}, {65535, -0.002}, {32767, 65.534},
                        {32768, -65.536}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(GponOnu::convertOpticalLevel(c.raw), c.dbm) << c.raw;
}

TEST(GponOnuAlarms, NamesComeFromTheCatalogue) {
  // Bits count from the most significant end: bit 63 selects the first name in the list.
  EXPECT_EQ(convertAlarmBitmapToAlarms(11, std::uint64_t{1} << 63), (std::vector<std::string>{"LAN-LOS"}));
  EXPECT_TRUE(convertAlarmBitmapToAlarms(11, 0).empty());
  const auto& names = getOmciAlarmNames();
  // ASSERT rather than EXPECT, because the next line indexes this entry and must not run without
  // it.
  ASSERT_TRUE(names.contains("PptpEthernetUni"));
  EXPECT_EQ(names["PptpEthernetUni"][0], "LAN-LOS");
}

}  // namespace
}  // namespace wuro
