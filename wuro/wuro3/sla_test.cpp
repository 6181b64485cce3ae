#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "testing/support/common/logging_testing.h"
#include "wuro/wuro3/downstream_sla.h"
#include "wuro/wuro3/traffic_profile.h"
#include "wuro/wuro3/upstream_sla.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;

UpstreamSla us_with(void (*edit)(UpstreamSla&)) {
  UpstreamSla s;
  edit(s);
  return s;
}

TEST(UpstreamSlaValidation, CasesByPonMode) {
  struct Case {
    const char* what;
    UpstreamSla sla;
    const char* mode;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"defaults", UpstreamSla(), "GPON", true, ""},
      {"2500-byte fixed grant, EPON", us_with([](UpstreamSla& s) { s.fixedRate = 20000; }), "EPON", true, ""},
      {"2500-byte fixed grant, GPON", us_with([](UpstreamSla& s) { s.fixedRate = 20000; }), "GPON", true, ""},
      {"12.5-byte fixed grant, GPON", us_with([](UpstreamSla& s) { s.fixedRate = 100; }), "GPON", false,
       "Fixed Rate * Maximum Grant Period is 12.5 Bytes, but must be in range [50, 150000] Bytes"},
      {"12.5-byte fixed grant, EPON", us_with([](UpstreamSla& s) { s.fixedRate = 100; }), "EPON", false,
       "Fixed Rate * Maximum Grant Period is 12.5 Bytes, but must be in range [2000, 150000] Bytes"},
      {"equal grant periods", us_with([](UpstreamSla& s) { s.minGrantPeriod = 10; }), "GPON", true, ""},
      {"min above max", us_with([](UpstreamSla& s) { s.minGrantPeriod = 11; }), "GPON", false,
       "Max Grant Period (10) must be larger than Min Grant Period (11)"},
      {"all rates zero", us_with([](UpstreamSla& s) { s.guarRate = s.bestEffortRate = 0; }), "GPON", false,
       "Fixed Rate, Guaranteed Rate, and Best Effort Rate can not all be set to 0"},
      {"guaranteed rate in the gap", us_with([](UpstreamSla& s) { s.guarRate = 100; }), "GPON", false,
       "Guaranteed Rate (100) out of range [0] or [128, 10000000]"},
      {"guaranteed burst", us_with([](UpstreamSla& s) { s.maxBurstSize = 15999; }), "GPON", false,
       "Guar Max Burst Size (15999) out of range [16000, 1000000]"},
      {"fixed rate above the other two",
       us_with([](UpstreamSla& s) {
         s.fixedRate = 300000;
         s.guarRate = s.bestEffortRate = 128;
       }),
       "GPON", false, "Fixed Rate (300000) exceeds sum of Guaranteed and Best Effort rates (256)"},
      {"service limit above what the rates give",
       us_with([](UpstreamSla& s) {
         s.fixedRate = 5000;
         s.guarRate = 0;
         s.bestEffortRate = 200000;
       }),
       "GPON", false, "Service Limit (128) too large given configured rates.  It must not exceed (20.0) kBytes"},
      {"service limit within what the rates give",
       us_with([](UpstreamSla& s) {
         s.fixedRate = 5000;
         s.guarRate = 0;
         s.bestEffortRate = 200000;
         s.serviceLimit = 20;
       }),
       "GPON", true, ""},
      {"grant limit", us_with([](UpstreamSla& s) { s.grantLimit = 16; }), "GPON", false,
       "Grant Limit (16) out of range [1, 15]"},
  };
  for (const auto& c : cases) {
    const auto [ok, text] = c.sla.validate_w_err(c.mode);
    EXPECT_EQ(ok, c.ok) << c.what;
    EXPECT_EQ(text, c.text) << c.what;
    EXPECT_EQ(c.sla.validate(c.mode), c.ok) << c.what;
  }
}

TEST(UpstreamSlaValidation, EveryCheckRunsAndTheLastFailureIsReturned) {
  UpstreamSla s;
  s.guarRate = 50;
  s.priority = 9;
  s.minGrantPeriod = 20;
  LogCapture cap("WURO");
  const auto [ok, text] = s.validate_w_err("GPON");
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "Max Grant Period (10) must be larger than Min Grant Period (20)");
  EXPECT_TRUE(cap.has(Level::Error, "Guaranteed Rate (50) out of range [0] or [128, 10000000]"));
  EXPECT_TRUE(cap.has(Level::Error, "Priority (9) out of range [1, 8]"));
  EXPECT_TRUE(cap.has(Level::Error, "Max Grant Period (10) must be larger than Min Grant Period (20)"));
}

TEST(DownstreamSlaValidation, Cases) {
  struct Case {
    DownstreamSla sla;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {DownstreamSla(), true, ""},
      {DownstreamSla(0, 256000, 0, 256000), true, ""},  // no all-zero check downstream
      {DownstreamSla(128, 256000, 100, 256000), true, ""},
      {DownstreamSla(100, 256000, 10000000, 256000), false, "Guaranteed Rate (100) out of range [0] or [128, 10000000]"},
      {DownstreamSla(128, 256000, 10000001, 256000), false, "Best Effort Rate (10000001) out of range [0, 10000000]"},
      // Both fail: every check runs, the later one is returned.
      {DownstreamSla(128, 1000001, 10000001, 256000), false, "Guaranteed Burst Size (1000001) out of range [0, 1000000]"},
      {DownstreamSla(128, 1000001, 10000000, 256000), false, "Guaranteed Burst Size (1000001) out of range [0, 1000000]"},
      {DownstreamSla(128, 0, 10000000, 1000001), false, "Best Effort Burst Size (1000001) out of range [0, 1000000]"},
  };
  for (const auto& c : cases) {
    const auto [ok, text] = c.sla.validate_w_err();
    EXPECT_EQ(ok, c.ok) << c.sla.getInfo().dump();
    EXPECT_EQ(text, c.text) << c.sla.getInfo().dump();
  }
}

// Every field distinct, so a field mapped to the wrong profile field shows.
TEST(SlaProfileFields, MapToProfileAndBack) {
  const UpstreamSla us(11, 3, 20, 4000, 5000, 6000, 70000, 2, 80000, 9, 4, 12);
  const TrafficProfile up(5, {}, us.mapToProfileFields());
  EXPECT_EQ(up.toUsSla(), us);
  const DownstreamSla ds(1000, 2000, 3000, 4000);
  const TrafficProfile down(6, {}, ds.mapToProfileFields());
  EXPECT_EQ(down.toDsSla(), ds);
  EXPECT_EQ(ds.mapToProfileFields().dump(),
            R"({"Guaranteed Rate":1000,"Best Effort Rate":3000,"Guaranteed MBS":2000,"Best Effort MBS":4000})");
  // Fields never read: zeros, but for the two with their own defaults.
  const TrafficProfile empty(7, {}, nlohmann::ordered_json::object());
  EXPECT_EQ(empty.toUsSla(), UpstreamSla(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8));
}

}  // namespace
}  // namespace wuro
