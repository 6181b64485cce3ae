#include "wuro/wuro3/olt_events.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/support/common/logging_testing.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/support/wuro/lib/paxu/paxu_testing.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/wuro3/olt.h"

namespace wuro {
namespace {

using json = nlohmann::ordered_json;
using common::logging::Level;
using common::logging::LogCapture;
namespace ec = testkit::emu::paxu::ec;
using paxu::bytes;

constexpr const char* kEventsOlt = "02:00:00:00:01:01";
constexpr const char* kEventsHost = "02:00:00:00:00:99";

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A PAXU frame from the OLT laid out by hand: addresses, EtherType, subtype,
// flags, OAM code, OUI, opcode, then the body.
Bytes frame(std::uint8_t op, const Bytes& body) {
  Bytes f = bytes({0x02, 0x00, 0x00, 0x00, 0x00, 0x99, 0x02, 0x00, 0x00, 0x00, 0x01, 0x01, 0xA8, 0xC8, 0x03, 0x00, 0x50,
                   0xFE, 0x2A, 0xEA, 0x15, op});
  f.insert(f.end(), body.begin(), body.end());
  return f;
}
Bytes vc(std::uint8_t branch, std::uint16_t leaf, const Bytes& value) {
  return cat({bytes({branch, leaf >> 8, leaf & 0xFF, static_cast<int>(value.size())}), value});
}
Bytes oc(std::uint16_t type, std::uint32_t inst) {
  return bytes({0x0C, type >> 8, type & 0xFF, 0x04, int(inst >> 24), int((inst >> 16) & 0xFF), int((inst >> 8) & 0xFF),
                int(inst & 0xFF)});
}
const Bytes kEnd = bytes({0x00, 0x00});
constexpr std::uint16_t kDeviceType = 0x0DCE, kPonPortType = 0x0007, kPonLinkType = 0x0011, kEthPortType = 0x0E07;
constexpr std::uint8_t kEvDevice = 0xDE, kEvPonLink = 0x01, kEvPonPort = 0x07, kEvEnv = 0xE5, kEvProtection = 0x05;
constexpr std::uint8_t kLogging = 0x66;

// An OLT whose transport is fed by hand: events are delivered as the
// receive thread would, and requests are answered by a small attribute
// store (Gets) or with one code per VC (Sets).
class OltEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.set_auto_advance(true);
    paxu::WuroPaxuMessagesOptions o;
    o.interface = "lo";
    o.olt_mac = kEventsOlt;
    o.global_sniffer = src_;
    o.clock = &clock_;
    o.first_cortag = 0x100;
    o.transmit = [this](ByteView f) {
      sent_.emplace_back(f.begin(), f.end());
      for (auto& a : answer(sent_.back())) src_->deliver(std::move(a));
      return true;
    };
    msgs_ = std::make_shared<paxu::Wuro_Paxu_Messages>(std::move(o));
    OltServices s;
    s.clock = &clock_;
    s.make_paxu = [this](const std::string&) { return msgs_; };
    olt_ = std::make_shared<Olt>(kEventsOlt, std::make_shared<Options>(), std::nullopt, false, false, nullptr, nullptr,
                                 std::make_shared<MgmtInterface>("lo", kEventsHost), s);
    events_ = OltEvents::attach(olt_);
    sent_.clear();
  }

  std::vector<Bytes> answer(const Bytes& r) {
    if (r.size() < 38) return {};
    const std::uint8_t op = r[21];
    Bytes body(r.begin() + 22, r.begin() + 38);  // the request's tag and object contexts
    std::size_t i = 38;
    if (op == 0x01) {
      for (; i + 3 <= r.size() && (r[i] || r[i + 1]); i += 3) {
        const int b = r[i], l = ((r[i + 1] << 8) | r[i + 2]) & 0x7FFF;
        auto it = store_.find({b, l});
        body = cat({body, it != store_.end() ? vc(b, l, it->second) : bytes({b, l >> 8, l & 0xFF, 0xA1})});
      }
      return {frame(0x02, cat({body, kEnd}))};
    }
    if (op == 0x03) {
      for (; i + 4 <= r.size() && (r[i] || r[i + 1]);) {
        const int b = r[i], l = ((r[i + 1] << 8) | r[i + 2]) & 0x7FFF, len = r[i + 3] < 0x80 ? r[i + 3] : 0;
        sets_.push_back({b, l, Bytes(r.begin() + i + 4, r.begin() + i + 4 + len)});
        i += 4 + len;
        body = cat({body, bytes({b, l >> 8, l & 0xFF, set_code_})});
      }
      return {frame(0x04, cat({body, kEnd}))};
    }
    return {};
  }

  void event(const Bytes& oc_bytes, const Bytes& vcs) {
    src_->deliver(frame(0xAE, cat({oc_bytes, vcs, kEnd})));
  }
  void device_event(std::uint8_t b, std::uint16_t l, const Bytes& value) { event(oc(kDeviceType, 0), vc(b, l, value)); }
  void link_event(std::uint32_t link, int status) {
    event(oc(kPonLinkType, link), vc(kEvPonLink, 0x0009, ec::ui(status)));
  }
  void log_event(int level, const std::string& comp, const std::string& text) {
    device_event(kLogging, 0x0006,
                 ec::record({ec::ui(123456), ec::ui(level), ec::text(comp), ec::text(text), ec::text("")}));
  }
  json process() {
    events_->processEvents();
    return events_->getEventTable();
  }

  struct SetSeen {
    int branch;
    int leaf;
    Bytes value;
  };

  common::ManualClock clock_;
  std::shared_ptr<paxu::QueueSource> src_ = std::make_shared<paxu::QueueSource>(clock_);
  std::vector<Bytes> sent_;
  std::map<std::pair<int, int>, Bytes> store_;
  std::vector<SetSeen> sets_;
  int set_code_ = 0x80;
  std::shared_ptr<paxu::Wuro_Paxu_Messages> msgs_;
  std::shared_ptr<Olt> olt_;
  std::shared_ptr<OltEvents> events_;
};

TEST_F(OltEventsTest, FullTableKeepsTheOldestAndCountsEveryEvent) {
  // The transport queues at most 256 events between two passes: feed 100 at a time.
  for (int batch = 0; batch < 3; ++batch) {
    for (int i = 0; i < 100; ++i) event(oc(kPonPortType, 0), vc(kEvPonPort, 0x0009, ec::ui(1 + i % 2)));
    events_->processEvents();
  }
  EXPECT_EQ(events_->getEventTableSize(), 256u);
  EXPECT_TRUE(events_->getEventTableOverflow());
  EXPECT_FALSE(events_->getEventTableOverflow());  // cleared by reading
  json table = events_->getEventTable(false);
  ASSERT_EQ(table.size(), 256u);
  for (std::size_t i = 0; i < table.size(); ++i) ASSERT_EQ(table[i]["index"], i + 1);
  EXPECT_EQ(table[0]["type"], event_type::PonOperState);
  EXPECT_EQ(table[0]["text"], "PON Port Operational State is now Enabled");
  EXPECT_EQ(table[1]["detail"], (json{{"state", "Disabled"}}));
  EXPECT_DOUBLE_EQ(table[0]["timestamp"].get<double>(), 1'700'000'000.0);

  // Dropped events took their index: the next kept one is 301.
  EXPECT_EQ(events_->getEventTable(true).size(), 256u);
  EXPECT_EQ(events_->getEventTableSize(), 0u);
  event(oc(kPonPortType, 0), vc(kEvPonPort, 0x0009, ec::ui(1)));
  EXPECT_EQ(process()[0]["index"], 301);
}

TEST_F(OltEventsTest, ShrinkingDropsTheNewestAndGetEventTakesTheOldest) {
  for (int i = 0; i < 12; ++i) event(oc(kPonPortType, 0), vc(kEvPonPort, 0x0009, ec::ui(1)));
  events_->processEvents();
  ASSERT_TRUE(events_->setEventTableMaxSize(10));
  EXPECT_EQ(events_->getEventTableMaxSize(), 10u);
  EXPECT_TRUE(events_->getEventTableOverflow());
  EXPECT_EQ(events_->getEvent(false)["index"], 1);
  EXPECT_EQ(events_->getEventTableSize(), 10u);
  EXPECT_EQ(events_->getEvent()["index"], 1);
  EXPECT_EQ(events_->getEvent()["index"], 2);
  json rest = events_->getEventTable();
  ASSERT_EQ(rest.size(), 8u);
  EXPECT_EQ(rest.back()["index"], 10);
  EXPECT_EQ(events_->getEvent(), json::object());
  // Growing again sets nothing.
  ASSERT_TRUE(events_->setEventTableMaxSize(20));
  EXPECT_FALSE(events_->getEventTableOverflow());
}

TEST_F(OltEventsTest, BusyLockLosesTheEventWithAnError) {
  OrvikLock lock(false, &clock_);
  OltEventsParams p;
  p.address = kEventsOlt;
  p.lock = &lock;
  p.clock = &clock_;
  OltEvents ev(std::move(p));
  ASSERT_TRUE(lock.tryLock());
  LogCapture cap("WURO");
  EXPECT_FALSE(ev.appendEvent(event_type::Warranty, "x", json::object()));
  EXPECT_TRUE(cap.has(Level::Error, "Event table busy: Warranty event lost"));
  EXPECT_FALSE(ev.clearEventTable());
  EXPECT_FALSE(ev.setEventTableMaxSize(1));
  EXPECT_EQ(ev.getEventTable(), json::array());
  EXPECT_EQ(ev.getEventTableMaxSize(), 0u);
  lock.unlock();
  EXPECT_EQ(ev.getEventTableSize(), 0u);
  EXPECT_TRUE(ev.appendEvent(event_type::Warranty, "y", json::object()));
  EXPECT_EQ(ev.getEvent()["index"], 1);  // the lost event never reached the counter
}

TEST_F(OltEventsTest, AlertFlagChangesGiveOneEventPerBit) {
  auto alert = [&](int alarm, int warn) {
    device_event(kEvEnv, 0x0021, ec::record({ec::ui(alarm), ec::ui(warn)}));
    return process();
  };
  json t = alert((1 << 2) | (1 << 13), 0);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0]["type"], event_type::TecCurrentAlert);
  EXPECT_EQ(t[0]["text"], "TEC Current Low Alarm is raised");
  EXPECT_EQ(t[0]["detail"], (json{{"level", "low"}, {"type", "alarm"}, {"state", "raised"}}));
  EXPECT_EQ(t[1]["type"], event_type::VoltageAlert);
  EXPECT_EQ(t[1]["text"], "Voltage High Alarm is raised");
  EXPECT_EQ(t[1]["detail"]["level"], "high");

  // Same flags again: nothing. Reserved bits never give events.
  EXPECT_TRUE(alert((1 << 2) | (1 << 13) | 0b11, 0).empty());

  // Bit 2 cleared; warnings for laser, receive/transmit power, bias,
  // transceiver and ASIC bits.
  const int warn = (1 << 5) | (1 << 6) | (1 << 9) | (1 << 10) | (1 << 15) | (1 << 16);
  t = alert(1 << 13, warn);
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(t[0]["text"], "TEC Current Low Alarm is cleared");
  EXPECT_EQ(t[0]["detail"]["state"], "cleared");
  const std::vector<std::pair<int, std::string>> expect = {
      {event_type::LaserTempAlert, "Laser Temperature High Warning is raised"},
      {event_type::RxPowerAlert, "Receive Power Low Warning is raised"},
      {event_type::TxPowerAlert, "Transmit Power High Warning is raised"},
      {event_type::TxBiasAlert, "Transmit Bias Low Warning is raised"},
      {event_type::TransTempAlert, "Transceiver Temperature High Warning is raised"},
      {event_type::AsicTempAlert, "ASIC Temperature Low Warning is raised"},
  };
  for (std::size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(t[i + 1]["type"], expect[i].first) << i;
    EXPECT_EQ(t[i + 1]["text"], expect[i].second) << i;
    EXPECT_EQ(t[i + 1]["detail"]["type"], "warn") << i;
  }

  LogCapture cap("WURO");
  device_event(kEvEnv, 0x0021, ec::empty());
  EXPECT_TRUE(process().empty());
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:01:01  Unknown Environmental Alert Event"));
}

TEST_F(OltEventsTest, StateEventsAndTheirUnknownValues) {
  struct Case {
    std::uint16_t oc_type;
    std::uint8_t branch;
    std::uint16_t leaf;
    int value;
    int type;  // 0: no event, only the error
    std::string text;
  };
  const std::vector<Case> cases = {
      {kPonPortType, kEvPonPort, 0x0009, 2, event_type::PonOperState, "PON Port Operational State is now Disabled"},
      {kPonPortType, kEvPonPort, 0x0009, 7, 0, "Unknown PON Port Operational State '7'"},
      {kPonPortType, kEvProtection, 0x1001, 1, event_type::PonInactivityAlarm, "PON Port Inactivity Alarm Raised"},
      {kPonPortType, kEvProtection, 0x1001, 0, 0, "Unknown PON Port Inactivity Alarm State '0'"},
      {kPonPortType, kEvProtection, 0x0002, 2, event_type::PonProtectionModeChange,
       "PON Port Protection Mode changed to Standby"},
      {kPonPortType, kEvProtection, 0x0002, 9, 0, "Unknown PON Port Protection Mode '9'"},
      {kDeviceType, 0xE9, 0x0002, 3, event_type::TimingOperStateChange, "Timing Operational State changed to SyncE & PTP"},
      {kDeviceType, 0xE9, 0x0002, 4, 0, "Unknown Timing Operational State '4'"},
      {kDeviceType, 0xEF, 0x0002, 3, event_type::CascadingOperStateChange, "Cascading Operational State changed to Slave"},
      {kDeviceType, 0xEF, 0x0002, 0, 0, "Unknown Cascading Operational State '0'"},
  };
  // Timing and Cascading branch numbers come from the dictionary.
  const auto& lookup = msgs_->paxu_lookup();
  for (auto c : cases) {
    if (c.branch == 0xE9) c.branch = *lookup.get_branch_id("Timing");
    if (c.branch == 0xEF) c.branch = *lookup.get_branch_id("Cascading");
    LogCapture cap("WURO");
    event(oc(c.oc_type, 0), vc(c.branch, c.leaf, ec::ui(c.value)));
    json t = process();
    if (c.type == 0) {
      EXPECT_TRUE(t.empty()) << c.text;
      EXPECT_TRUE(cap.has(Level::Error, std::string("OLT 02:00:00:00:01:01  ") + c.text)) << c.text;
    } else {
      ASSERT_EQ(t.size(), 1u) << c.text;
      EXPECT_EQ(t[0]["type"], c.type);
      EXPECT_EQ(t[0]["text"], c.text);
      EXPECT_TRUE(t[0]["detail"]["state"].is_string());
    }
  }
}

TEST_F(OltEventsTest, HardwareFailureWarrantyAndNearFullStatistics) {
  auto hw = [&](const Bytes& current, const Bytes& details) {
    device_event(kEvDevice, 0x002F,
                 ec::record({current, ec::sequence({ec::ui(1)}), details, ec::sequence({ec::text("")})}));
    return process();
  };
  json t = hw(ec::ui(1), ec::text(""));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["text"], "Hardware Failure Cleared");
  t = hw(ec::ui(3), ec::text("bias"));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["type"], event_type::HardwareFailure);
  EXPECT_EQ(t[0]["text"], "Hardware Failure  - APD Initialization");
  EXPECT_EQ(t[0]["detail"], (json{{"failure", "APD Initialization"}, {"details", "bias"}}));
  {
    LogCapture cap("WURO");
    t = hw(ec::ui(99), ec::text(""));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]["text"], "Hardware Failure  - 99");
    EXPECT_TRUE(cap.has(Level::Error, "Unknown Hardware Failure '99'"));
  }

  auto seal = [&](int status, const Bytes& details) {
    device_event(kEvDevice, 0x0039, ec::record({ec::ui(status), details}));
    return process();
  };
  t = seal(2, ec::text("rx"));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["type"], event_type::Warranty);
  EXPECT_EQ(t[0]["text"], "Warranty Status - 'Void - Optical RX Overload'");
  EXPECT_EQ(t[0]["detail"], (json{{"status", "Void - Optical RX Overload"}, {"details", "rx"}}));
  {
    LogCapture cap("WURO");
    t = seal(7, ec::empty());
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]["text"], "Warranty Status - '7'");
    EXPECT_EQ(t[0]["detail"], (json{{"status", 7}, {"details", ""}}));
    EXPECT_TRUE(cap.has(Level::Error, "Unknown Warranty Seal '7'"));
  }

  device_event(kEvDevice, 0x003B, ec::record({ec::oc(kEthPortType, 2), ec::vd(0x67, 0x0012)}));
  t = process();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["type"], event_type::StatNearFull);
  EXPECT_EQ(t[0]["text"], "Statistics Near Threshold Alarm - Object Type: 0x0E07 Inst: 0x0002  Stat: 0x67/0x0012");
  EXPECT_EQ(t[0]["detail"]["object"], (json{{"type", 0x0E07}, {"instance", 2}, {"name", "NNI Port"}}));
  EXPECT_EQ(t[0]["detail"]["stats"], (json{{"branch", 0x67}, {"leaf", 0x12}}));
  device_event(kEvDevice, 0x003B, ec::empty());
  t = process();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["text"], "Statistics Near Threshold Alarm Cleared");
  EXPECT_EQ(t[0]["detail"], json::object());
}

TEST_F(OltEventsTest, LinkRegistrationOutsideEpon) {
  std::vector<std::pair<std::uint32_t, bool>> told;
  OltEventsParams p;
  p.address = kEventsOlt;
  p.clock = &clock_;
  p.transport = [this] { return msgs_; };
  p.link_registration = [&](std::uint32_t id, bool reg) {
    told.emplace_back(id, reg);
    return id == 0x22;
  };
  auto ev = std::make_shared<OltEvents>(std::move(p));
  olt_->setEventSink(ev);

  LogCapture cap("WURO");
  link_event(0x1234, 1);
  link_event(0x22, 2);
  link_event(0x22, 5);  // outside the enumeration
  ev->processEvents();
  EXPECT_EQ(told, (std::vector<std::pair<std::uint32_t, bool>>{{0x1234, true}, {0x22, false}}));
  EXPECT_TRUE(cap.has(Level::Info, "OLT 02:00:00:00:01:01  New Link 0x1234 registered"));
  EXPECT_EQ(cap.count(Level::Info, "New Link"), 1u);
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:01:01  Unknown registration status '5'"));
  json t = ev->getEventTable();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0]["text"], "PON Link 0x1234 is now Registered");
  EXPECT_EQ(t[0]["detail"], (json{{"state", "Registered"}, {"link_id", 0x1234}}));
  EXPECT_EQ(t[1]["text"], "PON Link 0x22 is now Deregistered");
  // Not EPON: no registration entries, no MPCP reads.
  EXPECT_TRUE(ev->getRegEventTable().empty());
  EXPECT_TRUE(sent_.empty());
}

TEST_F(OltEventsTest, EponRegistrationTable) {
  const auto& lookup = msgs_->paxu_lookup();
  // The OLT reports EPON (Device "PON Mode" 1) and its mode is read.
  store_[{*lookup.get_branch_id("Device"), lookup.get_attribute_id("Device", "PON Mode")}] = ec::ui(1);
  ASSERT_EQ(olt_->getPonMode(true), PonMode::EPON);
  sent_.clear();
  const int mpcp = *lookup.get_branch_id("MPCP");
  store_[{mpcp, lookup.get_attribute_id("MPCP", "MAC Address")}] =
      ec::mac(testkit::emu::parse_mac("00:0A:0B:0C:0D:0E"));
  store_[{mpcp, lookup.get_attribute_id("MPCP", "LLID")}] = ec::ui(0x3F1);

  link_event(0x40, 1);
  events_->processEvents();
  json all = events_->getRegEventTable(false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["index"], 1);
  EXPECT_EQ(all[0]["mac_address"], "00:0a:0b:0c:0d:0e");
  EXPECT_EQ(all[0]["llid"], 0x3F1);
  EXPECT_EQ(all[0]["link_id"], 0x40);
  EXPECT_EQ(all[0]["text"], "PON Link 0x40 is now Registered");

  // Deregistration removes it; registering again gives the next index. The
  // look-up by MAC takes the entry, in any letter case.
  link_event(0x40, 2);
  events_->processEvents();
  EXPECT_TRUE(events_->getRegEventTable(false).empty());
  link_event(0x40, 1);
  events_->processEvents();
  EXPECT_TRUE(events_->getRegEventTableEntry("00:0a:0b:0c:0d:ff").is_null());
  json e = events_->getRegEventTableEntry("00:0A:0B:0C:0D:0E");
  ASSERT_TRUE(e.is_object());
  EXPECT_EQ(e["index"], 2);
  EXPECT_TRUE(events_->getRegEventTableEntry("00:0a:0b:0c:0d:0e").is_null());

  // Without MPCP fields nothing is stored, but the index moves on.
  link_event(0x40, 1);
  store_.clear();
  events_->processEvents();
  EXPECT_TRUE(events_->getRegEventTable().empty());
  store_[{mpcp, lookup.get_attribute_id("MPCP", "MAC Address")}] =
      ec::mac(testkit::emu::parse_mac("00:0a:0b:0c:0d:0f"));
  store_[{mpcp, lookup.get_attribute_id("MPCP", "LLID")}] = ec::ui(1);
  link_event(0x41, 1);
  events_->processEvents();
  EXPECT_EQ(events_->getRegEventTable(false)[0]["index"], 4);
  EXPECT_TRUE(events_->clearRegEventTable(json::array({"00:0A:0B:0C:0D:0F"})));
  EXPECT_TRUE(events_->getRegEventTable().empty());

  // A change to GPON forgets the table through the sink.
  link_event(0x41, 1);
  events_->processEvents();
  ASSERT_EQ(events_->getRegEventTable(false).size(), 1u);
  events_->clearRegEvents();
  EXPECT_TRUE(events_->getRegEventTable().empty());
}

TEST_F(OltEventsTest, LogEventsReachTheCallbacksInOrder) {
  std::vector<std::string> seen;
  std::shared_ptr<Olt> seen_olt;
  auto mine = make_olt_log_callback([&](const std::shared_ptr<Olt>& o, const json& e) {
    seen_olt = o;
    seen.push_back(e["Text"].get<std::string>());
  });
  ASSERT_TRUE(events_->enableLogEvents(true));
  ASSERT_TRUE(events_->enableLogEvents(true, mine));
  ASSERT_TRUE(events_->enableLogEvents(true, mine));  // already present
  EXPECT_EQ(events_->log_callbacks(), (std::vector<OltLogCallback>{OltEvents::default_log_callback(), mine}));
  // Each enabling wrote Logging / Log Events State = Enabled.
  ASSERT_EQ(sets_.size(), 3u);
  EXPECT_EQ(sets_[0].branch, kLogging);
  EXPECT_EQ(sets_[0].leaf, 0x0005);
  EXPECT_EQ(sets_[0].value, ec::ui(1));

  {
    LogCapture cap("OLT");
    log_event(3, "pon", "laser trip");
    log_event(7, "mac", "chatty");  // above the default level (info)
    events_->processLogEvents();
    EXPECT_EQ(seen, (std::vector<std::string>{"laser trip", "chatty"}));
    EXPECT_EQ(seen_olt, olt_);
    EXPECT_EQ(cap.count(Level::Error, "laser trip"), 1u);
    EXPECT_EQ(cap.count(Level::Debug, "chatty"), 0u);
  }
  {
    ASSERT_TRUE(events_->setLogLevel("debug"));
    LogCapture cap("OLT");
    log_event(7, "mac", "chatty");
    events_->processLogEvents();
    EXPECT_TRUE(cap.has(Level::Debug, "chatty"));
  }

  // Two callbacks: disabling without one writes nothing and drops the default.
  sets_.clear();
  ASSERT_TRUE(events_->enableLogEvents(false));
  EXPECT_TRUE(sets_.empty());
  EXPECT_EQ(events_->log_callbacks(), (std::vector<OltLogCallback>{mine}));
  {
    LogCapture cap("WURO");
    ASSERT_TRUE(events_->enableLogEvents(false));  // one left: written, nothing to drop
    EXPECT_TRUE(cap.has(Level::Warning, "No callback specified when disabling log events"));
  }
  ASSERT_EQ(sets_.size(), 1u);
  EXPECT_EQ(sets_[0].value, ec::ui(2));
  ASSERT_TRUE(events_->enableLogEvents(false, mine));
  EXPECT_TRUE(events_->log_callbacks().empty());
  // The handler is gone: log events are no longer dispatched.
  seen.clear();
  log_event(3, "pon", "late");
  events_->processLogEvents();
  EXPECT_TRUE(seen.empty());
}

TEST_F(OltEventsTest, RefusedLogEventsWriteRegistersNothing) {
  set_code_ = 0x86;
  LogCapture cap("WURO");
  EXPECT_FALSE(events_->enableLogEvents(true));
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:01:01  Failed to set Logging Events to 1 - Bad Parameters"));
  EXPECT_TRUE(events_->log_callbacks().empty());
}

TEST_F(OltEventsTest, LogLevelNames) {
  EXPECT_EQ(events_->getLogLevel(), "INFO");
  ASSERT_TRUE(events_->setLogLevel("EMERG"));
  EXPECT_EQ(events_->getLogLevel(), "EMERG");
  ASSERT_TRUE(events_->setLogLevel("Warning"));
  EXPECT_EQ(events_->getLogLevel(), "WARNING");
  LogCapture cap("WURO");
  EXPECT_FALSE(events_->setLogLevel("loud"));
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:01:01  Unknown logging level 'loud ' passed to setLogLevel()"));
  EXPECT_EQ(events_->getLogLevel(), "WARNING");
}

TEST_F(OltEventsTest, OltLogTableAndConfiguration) {
  const auto row = [](const char* comp, int table, int ev) {
    return ec::sequence({ec::text(comp), ec::ui(table), ec::ui(ev)});
  };
  store_[{kLogging, 0x0001}] = ec::record({row("pon", 6, 4), row("mac", 7, 3)});
  store_[{kLogging, 0x0002}] = ec::ui(500);
  store_[{kLogging, 0x0005}] = ec::ui(1);
  auto cfg = events_->getLogConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->dump(), json({{"mac", {{"Log Table Level", 7}, {"Log Event Level", 3}}},
                               {"pon", {{"Log Table Level", 6}, {"Log Event Level", 4}}}})
                             .dump());
  EXPECT_EQ(events_->getLogTableMaxSize(), 500u);
  EXPECT_EQ(events_->getLogEvents(), true);
  EXPECT_TRUE(events_->logEventsEnabled());

  ASSERT_TRUE(events_->setLogConfig("pon", "debug", 5));
  ASSERT_EQ(sets_.size(), 1u);
  EXPECT_EQ(sets_[0].leaf, 0x7002);
  EXPECT_EQ(sets_[0].value, ec::record({ec::text("pon"), ec::ui(7), ec::ui(5)}));
  ASSERT_TRUE(events_->setLogTableMaxSize(64));
  EXPECT_EQ(sets_.back().value, ec::ui(64));

  set_code_ = 0xA6;
  LogCapture cap("WURO");
  EXPECT_FALSE(events_->setLogConfig("pon", 1, 1));
  EXPECT_TRUE(cap.has(Level::Error, "Failed to set Logging Config for component pon - Invalid State"));
  EXPECT_FALSE(events_->setLogTableMaxSize(1));
  EXPECT_TRUE(cap.has(Level::Error, "Failed to set Log Table Max Size to 1 - Invalid State"));
  EXPECT_FALSE(events_->clearLogTable());
  EXPECT_TRUE(cap.has(Level::Error, "Failed to clear the Log Table - Invalid State"));

  // The log table is cleared on the OLT only when it held entries.
  set_code_ = 0x80;
  sets_.clear();
  const auto log_row = [](int index, const char* text) {
    return ec::sequence({ec::ui(index), ec::ui(99), ec::ui(4), ec::text("pon"), ec::text(text), ec::text("")});
  };
  store_[{kLogging, 0x0003}] = ec::record({log_row(2, "b"), log_row(1, "a")});
  auto table = events_->getLogTable();
  ASSERT_TRUE(table);
  EXPECT_EQ((*table)["1"]["Text"], "a");
  EXPECT_EQ((*table)["2"]["Text"], "b");
  ASSERT_EQ(sets_.size(), 1u);
  EXPECT_EQ(sets_[0].leaf, 0x7001);
  EXPECT_TRUE(events_->getLogTable(false));
  EXPECT_EQ(sets_.size(), 1u);
  store_[{kLogging, 0x0003}] = ec::empty();
  table = events_->getLogTable();
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->empty());
  EXPECT_EQ(sets_.size(), 1u);

  // Attributes the OLT does not hold read as null.
  store_.clear();
  EXPECT_FALSE(events_->getLogConfig());
  EXPECT_FALSE(events_->getLogTableMaxSize());
  EXPECT_FALSE(events_->getLogEvents());
  EXPECT_FALSE(events_->logEventsEnabled());
}

}  // namespace
}  // namespace wuro
