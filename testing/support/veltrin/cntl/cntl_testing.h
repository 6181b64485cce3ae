#pragma once
// Test helpers of the controller's parts: the controller database on a fresh
// in-process test server, and two emulated OLTs on the far end of a veth pair
// with the device library's API object on the near end.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "testing/support/common/logging_testing.h"
#include "testing/emulator/discovery_personality.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/mongo/test_server.h"
#include "testing/netns.h"
#include "veltrin/defaults/embedded_defaults.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/schema_validation.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/wuro_log.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "testing/support/veltrin/utils/test_collections.h"
#include "wuro/wuro3/orvik_api.h"

namespace veltrin::testing {

// The controller's collections (schemas checked) on a fresh test server and a
// ControllerAttrs built on them with empty SystemStatus and ActiveSystem
// tables. The clock stands still at 2023-11-14 22:13:20 UTC. With
// olt_state_copy the OLT states are also written to their local JSON copies.
// Owner thread only.
class CntlDb {
 public:
  explicit CntlDb(const std::string& cntl_mac, bool olt_state_copy = false) {
    ok_ = static_cast<bool>(server_.start());
    if (!ok_) return;
    validator_ = std::make_unique<JsonSchemaValidator>(std::string(built_schema_dir()));
    TestCollections t;
    t.olt_copy = olt_state_copy;
    t.version = "R5.1.0";
    t.validator = validator_.get();
    t.server_selection_timeout_ms = 5000;
    t.heartbeat_frequency_ms = 0;
    db_ = make_test_collections(clock_, t);
    ok_ = db_->db_start(dir_.path(), test_collections_init(server_.uri(), t), t.version, t.validator) != nullptr;
    attrs_ = std::make_unique<ControllerAttrs>(*db_, cntl_mac, "veth", "", "R5.1.0", dir_.path(), false, clock_);
    attrs_->init_system_status();
    attrs_->init_active_system();
  }
  CntlDb(const CntlDb&) = delete;
  CntlDb& operator=(const CntlDb&) = delete;

  bool ok() const { return ok_; }
  Collections& db() { return *db_; }
  ControllerAttrs& attrs() { return *attrs_; }
  testkit::mongo::TestServer& server() { return server_; }

  // Messages of the event-log records of that device type and id, oldest
  // first; with a severity, only those.
  std::vector<std::string> syslog(const std::string& type, const std::string& id,
                                  const std::string& severity = "") {
    std::vector<std::string> out;
    auto docs = db_->db().get_documents("SYSLOG-" + type, {{"device ID", id}});
    EXPECT_TRUE(docs.has_value()) << "SYSLOG-" << type;
    for (const auto& d : docs.value_or(std::vector<nlohmann::ordered_json>{}))
      if (severity.empty() || d.value("severity", "") == severity) out.push_back(d.value("message", ""));
    return out;
  }
  bool put(const std::string& coll, const std::string& id, const nlohmann::ordered_json& doc) {
    return db_->db().insert(coll, id, doc);
  }

 private:
  bool ok_ = false;
  common::ManualClock clock_{common::Clock::wall_time(std::chrono::seconds(1'700'000'000))};
  common::logging::TempDir dir_;
  testkit::mongo::TestServer server_;
  std::unique_ptr<JsonSchemaValidator> validator_;
  std::unique_ptr<Collections> db_;
  std::unique_ptr<ControllerAttrs> attrs_;
};

// The discovery side of an emulated OLT whose Solicit answers the test may
// change or stop while it runs. Frames arrive on the emulator's receive
// thread; the setters: any thread.
// The library's API on a rig's controller end: ONU discovery off, its logs
// in log_dir, and an exit request a test failure.
inline std::unique_ptr<wuro::OrvikApi> start_rig_api(const std::string& interface, const std::string& ns,
                                                     const common::logging::TempDir& log_dir) {
  wuro::set_log_destinations({log_dir.file("wuro.log"), log_dir.file("no-syslog.sock"), nullptr});
  auto o = std::make_shared<wuro::Options>();
  o->interface = interface;
  o->interfaceNamespace = ns;
  o->discoverOnus = false;
  wuro::OrvikApiServices s;
  s.exit = [](int status) { ADD_FAILURE() << "exit " << status; };
  return std::make_unique<wuro::OrvikApi>(o, std::move(s));
}

// Ends what start_rig_api started, before the emulator stops.
inline void stop_rig_api(std::unique_ptr<wuro::OrvikApi>& api) {
  if (api) api->cleanup();
  api.reset();
  wuro::setNetworkNamespace("");
}

class SwitchableDiscovery final : public testkit::emu::Personality {
 public:
  explicit SwitchableDiscovery(const testkit::emu::DiscoveryConfig& c)
      : oam_(std::make_unique<testkit::emu::DiscoveryPersonality>(c)),
        solicit_(std::make_unique<testkit::emu::DiscoveryPersonality>(c)) {}

  // nullopt: the Hello carries no Tunnel List (a free OLT).
  void set_managers(std::optional<std::vector<testkit::emu::Mac>> managers) {
    testkit::emu::DiscoveryConfig c;
    c.managers = std::move(managers);
    std::lock_guard g(m_);
    solicit_ = std::make_unique<testkit::emu::DiscoveryPersonality>(c);
  }
  // A silent OLT takes Solicits and answers none.
  void set_silent(bool silent) {
    std::lock_guard g(m_);
    silent_ = silent;
  }
  // The emulated 802.3 OAM handshake stays stable once it got there; an OLT
  // another controller took meanwhile starts a new one with us.
  void renew_handshake() {
    std::lock_guard g(m_);
    oam_ = std::make_unique<testkit::emu::DiscoveryPersonality>(testkit::emu::DiscoveryConfig{});
  }

  bool on_frame(testkit::emu::Device& dev, const testkit::emu::Frame& f) override {
    // 1904.2 discovery: UMT EtherType, subtype 253, message 1 (Solicit).
    const bool solicit = f.ethertype() == 0xA8C8 && f.bytes.size() >= 16 && f.bytes[14] == 253 && f.bytes[15] == 1;
    std::lock_guard g(m_);
    if (!solicit) return oam_->on_frame(dev, f);
    if (silent_) return true;
    return solicit_->on_frame(dev, f);
  }

 private:
  std::mutex m_;  // the members below
  std::unique_ptr<testkit::emu::DiscoveryPersonality> oam_;
  std::unique_ptr<testkit::emu::DiscoveryPersonality> solicit_;
  bool silent_ = false;
};

// Two emulated R4.1.0 EPON OLTs (kOlt1, kOlt2) in a namespace of their own,
// and the API on the other end of the veth pair, real clock, real receive
// threads. The OLTs start free. Call start() from the test's SetUp after
// TESTKIT_NEED_ROOT. Owner thread only.
class TwoOltNet {
 public:
  static constexpr const char* kOlt1 = "02:00:00:00:0d:01";
  static constexpr const char* kOlt2 = "02:00:00:00:0d:02";
  static constexpr const char* kOtherCntl = "02:00:00:00:0e:01";

  TwoOltNet() = default;
  ~TwoOltNet() { stop(); }
  TwoOltNet(const TwoOltNet&) = delete;
  TwoOltNet& operator=(const TwoOltNet&) = delete;

  void start() {
    lib_ns_ = net_.add_namespace();
    emu_ns_ = net_.add_namespace();
    veth_ = net_.add_veth(lib_ns_, emu_ns_);
    emu_ = std::make_unique<testkit::emu::Emulator>(testkit::emu::Options{emu_ns_, veth_.b});
    for (const char* mac : {kOlt1, kOlt2}) {
      auto& dev = emu_->add_device(mac);
      auto d = std::make_unique<SwitchableDiscovery>(testkit::emu::DiscoveryConfig{});
      discovery_.push_back(d.get());
      dev.add(std::move(d));
      testkit::emu::PaxuOptions po;
      po.reset_quiet = std::chrono::milliseconds(0);
      paxu_.push_back(&testkit::emu::PaxuPersonality::attach(dev, po));
      wuro::olt_testing::preload_inventory(*paxu_.back());
      // The API's parts build the PON port: its settings must be there.
      wuro::olt_testing::preload_pon_port(*paxu_.back(), true);
    }
    emu_->start();
    api_ = start_rig_api(veth_.a, lib_ns_, log_dir_);
  }
  void stop() {
    stop_rig_api(api_);
    if (emu_) emu_->stop();
    wuro::set_log_destinations({});
  }

  wuro::OrvikApi& api() { return *api_; }
  std::string cntl_mac() const { return api_->getInterfaceAddress(); }
  testkit::emu::PaxuPersonality& paxu(int i) { return *paxu_.at(static_cast<size_t>(i)); }
  SwitchableDiscovery& discovery(int i) { return *discovery_.at(static_cast<size_t>(i)); }

  // (expires_in, force) of the last management-lock write the OLT took from
  // this controller; (-1, -1) when none.
  std::pair<int64_t, int64_t> last_lock_write(int i) {
    std::pair<int64_t, int64_t> out{-1, -1};
    const testkit::emu::Mac me = testkit::emu::parse_mac(cntl_mac());
    for (const auto& w : paxu(i).lock_writes())
      if (w.host == me && w.code == 0x80)
        out = {static_cast<int64_t>(w.expires_in.value_or(~0ull)), static_cast<int64_t>(w.force.value_or(~0ull))};
    return out;
  }

  // The OLT's Hellos name holder as its controller and the emulated lock is
  // held by it; nullopt frees both. A holder other than us also had the OLT's
  // OAM handshake.
  void held_by(int i, const std::optional<std::string>& holder) {
    if (holder != cntl_mac()) discovery(i).renew_handshake();
    if (!holder) {
      discovery(i).set_managers(std::nullopt);
      paxu(i).drop_lock();
      return;
    }
    const testkit::emu::Mac m = testkit::emu::parse_mac(*holder);
    discovery(i).set_managers(std::vector<testkit::emu::Mac>{m});
    paxu(i).hold_lock(m, 300);
  }

 private:
  common::logging::TempDir log_dir_;
  testkit::NetnsFixture net_;
  std::string lib_ns_;
  std::string emu_ns_;
  testkit::VethPair veth_;
  std::unique_ptr<testkit::emu::Emulator> emu_;
  std::vector<SwitchableDiscovery*> discovery_;  // owned by the emulator's devices
  std::vector<testkit::emu::PaxuPersonality*> paxu_;
  std::unique_ptr<wuro::OrvikApi> api_;
};

}  // namespace veltrin::testing
