#pragma once
// A rig of one emulated OLT behind a veth pair with the device library's API on
// the near end, for main-loop passes with the real OLT pass.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/omci_personality.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/netns.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/cntl/cntl_testing.h"
#include "testing/support/veltrin/cntl/olt_preload.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "veltrin/cntl/cntl_main.h"
#include "veltrin/cntl/cntl_services.h"
#include "veltrin/cntl/cntl_state.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/orvik_api.h"

namespace veltrin::testing {

// One emulated OLT (kOlt) of the given release and mode in a namespace of
// its own, free at first, and the API on the other end of the veth pair
// with its production parts, real clock and receive threads. Call start()
// from the test's SetUp after TESTKIT_NEED_ROOT. With a PON, the OLT has ONUs
// behind it (GPON ones answer OMCI) that the test adds through pon().
// Owner thread only.
class OneOltNet {
 public:
  static constexpr const char* kOlt = "02:00:00:00:0f:01";

  OneOltNet() = default;
  ~OneOltNet() { stop(); }
  OneOltNet(const OneOltNet&) = delete;
  OneOltNet& operator=(const OneOltNet&) = delete;

  void start(const std::string& release = "R4.1.0", testkit::emu::PonMode mode = testkit::emu::PonMode::Gpon,
             bool with_pon = false) {
    lib_ns_ = net_.add_namespace();
    emu_ns_ = net_.add_namespace();
    veth_ = net_.add_veth(lib_ns_, emu_ns_);
    emu_ = std::make_unique<testkit::emu::Emulator>(testkit::emu::Options{emu_ns_, veth_.b});
    auto& dev = emu_->add_device(kOlt);
    auto d = std::make_unique<SwitchableDiscovery>(testkit::emu::DiscoveryConfig{});
    discovery_ = d.get();
    dev.add(std::move(d));
    testkit::emu::PaxuOptions po;
    po.reset_quiet = std::chrono::milliseconds(0);
    paxu_ = &testkit::emu::PaxuPersonality::attach(dev, po);
    models_ = preload_olt(*paxu_, release, mode);
    if (with_pon) {
      objects_ = std::make_unique<testkit::emu::OltObjectModel>(*paxu_);
      links_ = std::make_unique<testkit::emu::OltLinkModel>(*paxu_, *objects_);
      if (mode == testkit::emu::PonMode::Gpon) omci_ = std::make_unique<testkit::emu::OmciOlt>(dev);
      pon_ = std::make_unique<testkit::emu::EmulatedPon>(dev, *paxu_, *objects_, *models_.pon, *links_, omci_.get());
    }
    emu_->start();
    api_ = start_rig_api(veth_.a, lib_ns_, log_dir_);
    if (pon_) pon_->set_host(testkit::emu::parse_mac(cntl_mac()));
  }
  void stop() {
    stop_rig_api(api_);
    if (emu_) emu_->stop();
    pon_.reset();
    omci_.reset();
    links_.reset();
    objects_.reset();
    models_ = {};
    wuro::set_log_destinations({});
  }

  wuro::OrvikApi& api() { return *api_; }
  std::string cntl_mac() const { return api_->getInterfaceAddress(); }
  testkit::emu::PaxuPersonality& paxu() { return *paxu_; }
  SwitchableDiscovery& discovery() { return *discovery_; }
  OltPreload& models() { return models_; }
  // Only after start() with a PON.
  testkit::emu::EmulatedPon& pon() { return *pon_; }

  // The OLT's Hellos name this controller and the emulated lock is held by
  // it, as after a claim.
  void held_by_us() {
    const testkit::emu::Mac m = testkit::emu::parse_mac(cntl_mac());
    discovery_->set_managers(std::vector<testkit::emu::Mac>{m});
    paxu_->hold_lock(m, 300);
  }
  // The OLT restarts: its PAXU side loses what it held, and it starts its
  // 802.3 OAM handshake anew.
  void reset_olt() {
    paxu_->reset();
    discovery_->renew_handshake();
  }
  // The expiry of the last management-lock write the OLT took from this
  // controller; nullopt when none.
  std::optional<int64_t> last_lock_expiry() {
    std::optional<int64_t> out;
    const testkit::emu::Mac me = testkit::emu::parse_mac(cntl_mac());
    for (const auto& w : paxu_->lock_writes())
      if (w.host == me && w.code == 0x80) out = static_cast<int64_t>(w.expires_in.value_or(~0ull));
    return out;
  }

 private:
  common::logging::TempDir log_dir_;
  testkit::NetnsFixture net_;
  std::string lib_ns_;
  std::string emu_ns_;
  testkit::VethPair veth_;
  std::unique_ptr<testkit::emu::Emulator> emu_;
  SwitchableDiscovery* discovery_ = nullptr;  // owned by the emulator's device
  testkit::emu::PaxuPersonality* paxu_ = nullptr;
  OltPreload models_;
  std::unique_ptr<testkit::emu::OltObjectModel> objects_;
  std::unique_ptr<testkit::emu::OltLinkModel> links_;
  std::unique_ptr<testkit::emu::OmciOlt> omci_;
  std::unique_ptr<testkit::emu::EmulatedPon> pon_;
  std::unique_ptr<wuro::OrvikApi> api_;
};

// The controller's main loop with its real services over one OLT rig: the
// loop's clock is the database's test clock (sleeps advance it), the OLT
// passes run on the loop's thread, the UMT collection is short. Derived
// fixtures set the rig up and call start_loop() from SetUp.
class OneOltLoopTest : public ::testing::Test {
 protected:
  using json = nlohmann::ordered_json;

  void start_loop() {
    db_ = std::make_unique<CntlDb>(net_.cntl_mac());
    ASSERT_TRUE(db_->ok());
    clock().set_auto_advance_sleeps(true);
    // Not owned here: the rig owns the API and outlives the loop.
    ASSERT_TRUE(attrs().set_wuro(std::shared_ptr<wuro::OrvikApi>(&net_.api(), [](wuro::OrvikApi*) {})));
    Collections& db = db_->db();
    ASSERT_TRUE(db.db_create_defaults());
    state_ = db.db_get_state("CNTL", cntl()).value_or(json::object());
    ASSERT_FALSE(db.db_get_config("CNTL", cntl(), &state_).empty());
    cntl_init_state(state_, attrs());
    ASSERT_TRUE(db.db().set_fields("CNTL-CFG", cntl(), {{"CNTL.OLT Threads", 0}, {"CNTL.UMT Discovery Timeout", 0.5}}));
    CntlMainServices s = cntl_real_services(attrs());
    s.status_out = &out_;
    loop_ = std::make_unique<CntlMain>(state_, attrs(), db, s);
    loop_->setup();
  }
  void TearDown() override {
    loop_.reset();
    db_.reset();
    net_.stop();
  }

  ControllerAttrs& attrs() { return db_->attrs(); }
  std::string cntl() { return net_.cntl_mac(); }
  common::ManualClock& clock() { return dynamic_cast<common::ManualClock&>(attrs().clock()); }
  json stored(const std::string& coll, const std::string& id) {
    auto d = db_->db().db().find(coll, id);
    return d ? *d : json();
  }

  ControllerLogFixture log_;
  common::logging::LogCapture cap_{"Veltrin"};
  OneOltNet net_;
  std::unique_ptr<CntlDb> db_;
  json state_;
  std::ostringstream out_;
  std::unique_ptr<CntlMain> loop_;
};

}  // namespace veltrin::testing
