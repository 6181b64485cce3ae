#include "wuro/wuro3/coroner.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/support/common/logging_testing.h"
#include "testing/emulator/emulator.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using testkit::emu::from_hex;

constexpr const char* kOnuA = "02:00:00:00:0e:01";
constexpr const char* kOnuB = "02:00:00:00:0e:02";

// An Event Notification from `src_hex` to the loopback interface (MAC all
// zeros): subtype OAM, the flags word, code 1, sequence 1, end of TLVs.
Bytes event(const std::string& src_hex, const std::string& flags_hex) {
  return from_hex("00 00 00 00 00 00 " + src_hex + " a8 c8 03 " + flags_hex + " 01 00 01 00");
}
const std::string kA = "02 00 00 00 0e 01", kB = "02 00 00 00 0e 02", kStranger = "02 00 00 00 0e 99";
const std::string kGasp = "00 52", kAlive = "00 50";

// The watcher fed frame by frame, its thread not started.
class CoronerFrames : public ::testing::Test {
 protected:
  explicit CoronerFrames(std::size_t max_dead = Coroner::kMaxDeadOnus) {
    Coroner::Options o;
    o.mgmt_interface = std::make_shared<const MgmtInterface>("lo");
    o.known_link = [this](const std::string& mac) { return links.count(mac) > 0; };
    o.max_dead = max_dead;
    c = std::make_unique<Coroner>(std::move(o));
  }
  std::set<std::string> links{kOnuA, kOnuB};
  std::unique_ptr<Coroner> c;
};

TEST_F(CoronerFrames, DyingGaspAddsOnceAndAClearEventRemoves) {
  LogCapture cap("WURO");
  EXPECT_FALSE(c->is_onu_dead(kOnuA)) << "never seen";
  c->handle_frame(event(kA, kGasp));
  c->handle_frame(event(kA, kGasp));
  EXPECT_TRUE(c->is_onu_dead(kOnuA));
  EXPECT_TRUE(c->is_onu_dead("02:00:00:00:0E:01")) << "MAC text in any case";
  EXPECT_FALSE(c->is_onu_dead(kOnuB));
  EXPECT_EQ(c->dead_onus(), std::vector<std::string>{kOnuA});
  EXPECT_EQ(cap.count(Level::Info, "ONU 02:00:00:00:0e:01  Dying Gasp detected"), 1u);

  c->handle_frame(event(kA, kAlive));
  EXPECT_FALSE(c->is_onu_dead(kOnuA));
  EXPECT_TRUE(cap.has(Level::Info, "ONU 02:00:00:00:0e:01  Dying Gasp cleared"));
  c->handle_frame(event(kB, kAlive));
  EXPECT_FALSE(cap.has(Level::Info, "ONU 02:00:00:00:0e:02  Dying Gasp cleared")) << "was never dead";
}

TEST_F(CoronerFrames, OnuSeenAliveIsClearedOnceAndUnknownMacsLogNothing) {
  c->handle_frame(event(kB, kGasp));
  LogCapture cap("WURO");
  c->onu_is_alive("02:00:00:00:0e:77");
  c->onu_is_alive("not a mac");
  EXPECT_FALSE(cap.has(Level::Info, "Cleared from Dying Gasp list"));
  c->onu_is_alive(kOnuB);
  c->onu_is_alive(kOnuB);
  EXPECT_EQ(cap.count(Level::Info, "ONU 02:00:00:00:0e:02  Cleared from Dying Gasp list"), 1u);
  EXPECT_FALSE(c->is_onu_dead(kOnuB));
}

TEST_F(CoronerFrames, IgnoresStrangersOwnFramesAndFramesWithoutFlags) {
  LogCapture cap("WURO");
  c->handle_frame(event(kStranger, kGasp));
  c->handle_frame(event("00 00 00 00 00 00", kGasp));  // our own interface
  EXPECT_TRUE(c->dead_onus().empty());
  c->handle_frame(from_hex("00 00 00 00 00 00 " + kA + " a8 c8 03"));
  EXPECT_TRUE(cap.has(Level::Error, "No valid flags found in OAM message"));
  c->handle_frame(from_hex("00 00 00 00 00"));
  EXPECT_TRUE(c->dead_onus().empty());
}

class CoronerBounded : public CoronerFrames {
 protected:
  CoronerBounded() : CoronerFrames(1) {}
};

TEST_F(CoronerBounded, ListStopsGrowingAtItsBound) {
  LogCapture cap("WURO");
  c->handle_frame(event(kA, kGasp));
  c->handle_frame(event(kB, kGasp));
  EXPECT_EQ(c->dead_onus(), std::vector<std::string>{kOnuA});
  EXPECT_TRUE(cap.has(Level::Warning, "ONU 02:00:00:00:0e:02  Dying Gasp not recorded"));
  c->handle_frame(event(kA, kAlive));
  c->handle_frame(event(kB, kGasp));
  EXPECT_EQ(c->dead_onus(), std::vector<std::string>{kOnuB}) << "room again once one is cleared";
}

TEST(DpoeEventSniffer, FilterFromTheCanonicalInterfaceMac) {
  Dpoe_Event_Sniffer_Thread t(std::make_shared<const MgmtInterface>("lo"));
  EXPECT_EQ(t.filter_text(), "ether dst 00:00:00:00:00:00 && ether proto 43208 && ether[14] == 3 && ether[17] == 1");
  t.use_software_filter(true);
  const struct {
    const char* what;
    Bytes frame;
    bool dropped;
  } cases[] = {
      {"an event to us", event(kA, kGasp), false},
      {"to another station", from_hex("02 00 00 00 00 01 " + kA + " a8 c8 03 00 52 01 00 01 00"), true},
      {"another EtherType", from_hex("00 00 00 00 00 00 " + kA + " 88 09 03 00 52 01 00 01 00"), true},
      {"another subtype", from_hex("00 00 00 00 00 00 " + kA + " a8 c8 0c 00 52 01 00 01 00"), true},
      {"an Information PDU", from_hex("00 00 00 00 00 00 " + kA + " a8 c8 03 00 52 00 00 01 00"), true},
      {"ends with the code", from_hex("00 00 00 00 00 00 " + kA + " a8 c8 03 00 52 01"), false},
      {"ends before the code", from_hex("00 00 00 00 00 00 " + kA + " a8 c8 03 00 52"), true},
      {"a runt", from_hex("00 00 00 00 00 00 02"), true},
  };
  for (const auto& k : cases) EXPECT_EQ(t._filter_frame(k.frame), k.dropped) << k.what;
  t.use_software_filter(false);
  EXPECT_FALSE(t._filter_frame(from_hex("00 00 00 00 00 00 " + kA + " a8 c8")))
      << "with the kernel filter only runts are dropped";
  EXPECT_TRUE(t._filter_frame(from_hex("00 00 00 00 00 00 02")));
}

}  // namespace
}  // namespace wuro
