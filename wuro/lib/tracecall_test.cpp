#include "wuro/lib/tracecall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "testing/support/common/logging_testing.h"

namespace wuro {
namespace {

namespace lg = common::logging;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stand-ins for API classes with traced methods.
class Olt {
 public:
  explicit Olt(common::ManualClock* clock = nullptr) : clock_(clock) {}
  int setVlan(int vlan, const std::string& name, bool verbose) {
    WURO_TRACECALL("Olt", "setVlan", vlan, name, kwarg("verbose", verbose));
    if (clock_) clock_->advance(common::Clock::seconds(0.25));
    return vlan * 2;
  }
  bool setKey(int onu, const std::string& key, const std::string& regid) {
    WURO_TRACECALL("Olt", "setKey", onu, secret(key), kwarg("regid", secret(regid)));
    return !key.empty();
  }
  void fail() {
    WURO_TRACECALL("Olt", "fail");
    throw std::runtime_error("device gone");
  }

 private:
  common::ManualClock* clock_;
};

class Onu {
 public:
  void reset() { WURO_TRACECALL("Onu", "reset"); }
};

class TraceTest : public ::testing::Test {
 protected:
  ~TraceTest() override { enable_trace(""); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : cap_.lines()) {
      EXPECT_EQ(l.level, lg::to_int(lg::Level::Info)) << l.message;
      out.push_back(l.message);
    }
    return out;
  }
  lg::LogCapture cap_{"WURO"};
};

TEST_F(TraceTest, OnlyTracedClassesAreLogged) {
  Olt olt;
  Onu onu;
  olt.setVlan(1, "x", false);
  EXPECT_THAT(messages(), IsEmpty()) << "tracing is off until asked for";

  enable_trace("Onu");
  EXPECT_EQ(olt.setVlan(100, "mgmt", true), 200);
  onu.reset();
  EXPECT_THAT(messages(), ElementsAre("CALL  Onu.reset()"));

  cap_.clear();
  enable_trace("ALL");
  olt.setVlan(7, "it's", false);
  onu.reset();
  EXPECT_THAT(messages(), ElementsAre("CALL  Olt.setVlan(7, 'it\\'s', verbose=False)", "CALL  Onu.reset()"));

  cap_.clear();
  enable_trace("");
  onu.reset();
  EXPECT_THAT(messages(), IsEmpty());
}

TEST_F(TraceTest, EnableTraceBuildsTheClassList) {
  enable_trace("Olt");
  enable_trace("Onu");
  EXPECT_THAT(traced_classes(), ElementsAre("Olt", "Onu"));
  enable_trace("aLL");
  EXPECT_THAT(traced_classes(), ElementsAre("all"));
  enable_trace(std::vector<std::string>{"Olt", "PonPort"}, true);
  EXPECT_THAT(traced_classes(), ElementsAre("Olt", "PonPort"));
  EXPECT_TRUE(trace_timing());
  EXPECT_TRUE(trace_enabled_for("PonPort"));
  EXPECT_FALSE(trace_enabled_for("Onu"));
  enable_trace(std::vector<std::string>{});
  EXPECT_THAT(traced_classes(), IsEmpty());
  EXPECT_FALSE(trace_timing());
  EXPECT_FALSE(trace_enabled_for("Olt"));
}

TEST_F(TraceTest, SecretArgumentsNeverReachTheLine) {
  enable_trace("Olt");
  Olt olt;
  EXPECT_TRUE(olt.setKey(3, "hunter2-key", "REG-0042"));
  EXPECT_THAT(messages(), ElementsAre("CALL  Olt.setKey(3, ***, regid=***)"));
  enable_trace(std::vector<std::string>{"Olt"}, true);
  olt.setKey(3, "hunter2-key", "REG-0042");
  for (const auto& m : messages()) {
    EXPECT_EQ(m.find("hunter2"), std::string::npos) << m;
    EXPECT_EQ(m.find("REG-0042"), std::string::npos) << m;
  }
}

TEST_F(TraceTest, TimingLogsAfterTheCallWithElapsedSeconds) {
  common::ManualClock clock;
  common::ScopedDefaultClock use(clock);
  enable_trace(std::vector<std::string>{"all"}, true);
  Olt olt(&clock);
  EXPECT_EQ(olt.setVlan(5, "v", true), 10);
  EXPECT_THAT(messages(), ElementsAre("CALL  Olt.setVlan(5, 'v', verbose=True) : 0.250"));

  // A call that ends by an exception has no elapsed time to report.
  cap_.clear();
  EXPECT_THROW(olt.fail(), std::runtime_error);
  EXPECT_THAT(messages(), IsEmpty());

  enable_trace("all", false);
  cap_.clear();
  EXPECT_THROW(olt.fail(), std::runtime_error);
  EXPECT_THAT(messages(), ElementsAre("CALL  Olt.fail()"));
}

enum class Mode { Epon = 1, Gpon = 2 };
struct Opaque {};

TEST(TraceSignature, ArgumentRepresentations) {
  const std::optional<int> none, some = 4;
  const std::vector<std::string> names{"a", "b"};
  const std::map<std::string, int> m{{"k", 1}};
  const nlohmann::ordered_json doc = {{"vlan", 10}, {"name", "x"}};
  const Opaque opaque;
  const char* null_text = nullptr;
  EXPECT_EQ(trace_signature("m"), "m()");
  EXPECT_EQ(trace_signature("m", true, -3, uint8_t{200}, 1.0, 0.1, 'c'), "m(True, -3, 200, 1.0, 0.1, 'c')");
  EXPECT_EQ(trace_signature("m", none, some, nullptr, null_text), "m(None, 4, None, None)");
  EXPECT_EQ(trace_signature("m", std::string("tab\there\n\x01"), "lit"), "m('tab\\there\\n\\x01', 'lit')");
  EXPECT_EQ(trace_signature("m", names, m), "m(['a', 'b'], {'k': 1})");
  EXPECT_EQ(trace_signature("m", doc), "m({\"vlan\":10,\"name\":\"x\"})");
  EXPECT_EQ(trace_signature("m", Mode::Gpon, opaque), "m(2, <object>)");
  EXPECT_EQ(trace_signature("m", kwarg("timeout", 2.5), kwarg("key", secret(names))), "m(timeout=2.5, key=***)");
}

}  // namespace
}  // namespace wuro
