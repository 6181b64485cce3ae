// ONU discovery over the real device library: an emulated R4.1.0 OLT with
// its PON, adopted over a veth pair and reached through the seam's adapters,
// with the controller's own steps and the test database server.

#include "veltrin/devices/olt_onus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/omci_personality.h"
#include "testing/support/veltrin/devices/controller_olt_net.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/controller_passes.h"
#include "veltrin/devices/dev_wuro.h"
#include "veltrin/devices/system_status.h"
#include "veltrin/utils/alarms.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/default_docs.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/orvik_api.h"

namespace veltrin {
namespace {

using namespace wuro::olt_testing;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// The serial text is the vendor part "ABCD" followed by the number 7 as eight digits, so it names
// the ONU that the tests add with add_gpon_onu("ABCD", 7, ...). The two must change together, or
// the lookups in the state lists stop matching.
constexpr const char* kOnNetOlt = "02:00:00:00:0e:51";
constexpr const char* kOnNetCntl = "e8:b4:70:00:00:b5";
constexpr const char* kOnNetGpon = "ABCD00000007";
constexpr const char* kOnNetEpon = "02:00:00:00:7a:00";
// Store coordinates used to look behind the controller's back: pon_links() lists the instances of
// this object, and the branch and leaf below read a link's allocation id straight from the
// emulated device.
constexpr std::uint16_t kOnNetObjPonLink = 0x0011;
constexpr std::uint8_t kOnNetBrPloam = 0x10;
constexpr std::uint16_t kOnNetLfAllocId = 0x0008;

// Holds the configuration and state that one OLT pass hands to the next. A test edits cfg_ or the
// emulated PON, runs discover() one or more times, then checks state_, new_ids_, the system
// status, the syslog and the links in the device. adopt() must come first, since it fills in
// everything discover() uses.
class OltOnusNet : public testing::ControllerOltNet {
 protected:
  OltOnusNet() : ControllerOltNet(kOnNetOlt) {}

  // Brings up the controller and the OLT in the given mode. GPON is written to the emulated device
  // before adoption; for EPON the device's mode is left untouched. The PON models come after
  // adoption, when the device they attach to is in use.
  void adopt(emu::PonMode mode) {
    ASSERT_NO_FATAL_FAILURE(start_controller(kOnNetCntl, "eth1", {}, true));
    clock_.set_auto_advance(true);
    if (mode == emu::PonMode::Gpon) p_->set(dev(kPonMode), ec::ui(2));
    ASSERT_NE(adopt_with({"R4.1.0", mode, true, std::nullopt}), nullptr);
    links_ = std::make_unique<emu::OltLinkModel>(*p_, *objects_);
    if (mode == emu::PonMode::Gpon) omci_ = std::make_unique<emu::OmciOlt>(*p_->device());
    pon_ = std::make_unique<emu::EmulatedPon>(*p_->device(), *p_, *objects_, *model_, *links_, omci_.get());
    auto port = olt_->ponPort();
    ASSERT_NE(port, nullptr);
    // The controller assigns the ids (the configuration sequence does this).
    if (mode == emu::PonMode::Gpon)
      ASSERT_TRUE(port->setAutoOnuIdAssignment(false));
    else
      ASSERT_TRUE(port->setAutoLlidAssignment(false));
    // The empty deleter makes this a non-owning view: api_ keeps ownership, so this pointer and
    // its wrapper must be gone before api_ is destroyed, as TearDown ensures.
    api_shared_ = std::shared_ptr<wuro::OrvikApi>(api_.get(), [](wuro::OrvikApi*) {});
    dev_api_ = wrap_wuro_api(api_shared_);
    dev_ = wrap_wuro_olt(olt_);
    ASSERT_NE(dev_, nullptr);
    attrs_->init_system_status();
    attrs_->get_system_status()->add_olt(kOnNetOlt);
    // Start from the default state, as for an OLT with no earlier pass. Mode and enable are filled
    // in by hand because only the discovery step runs here.
    state_ = get_dflt_olt_state();
    state_["OLT"]["PON Mode"] = mode == emu::PonMode::Gpon ? "GPON" : "EPON";
    state_["OLT"]["PON Enable"] = true;
    cfg_ = db_->db_get_config("OLT", kOnNetOlt);
    // No ONU is listed at the start; each test adds the entries it needs.
    cfg_["ONUs"] = json::object();
  }
  // The order matters. The device wrappers go before the library objects they wrap, and the
  // library is cleaned up while the emulator still runs. The emulator stops before the PON models
  // are freed, because its timer thread works on them, and pon_ goes before omci_ and links_,
  // which it was given at construction.
  void TearDown() override {
    dev_.reset();
    dev_api_.reset();
    api_shared_.reset();
    olt_.reset();
    if (api_) api_->cleanup();
    api_.reset();
    if (emu_) emu_->stop();
    pon_.reset();
    omci_.reset();
    links_.reset();
    stop_controller();
    ControllerOltNet::TearDown();
  }

  // One discovery as the OLT pass runs it.
  std::vector<PassOnu> discover() {
    // Each call builds a new run, so only cfg_ and state_ carry over. The state copied back below
    // is what the next call sees as the previous pass; new_ids_ is replaced, not extended.
    OltPassRun run(*attrs_, *dev_api_, dev_, steps_, kOnNetOlt, kOnNetOlt);
    run.olt_cfg = cfg_;
    run.olt_state = state_;
    std::vector<PassOnu> out = steps_.olt_get_onus(run);
    state_ = run.olt_state;
    new_ids_ = run.new_onu_ids;
    return out;
  }
  // Discovery until the ONU is in that list, for at most 10 s of real time
  // (the emulated ONU registers on the emulator's timer thread).
  bool discover_until(const char* list, const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // On success state_ and new_ids_ belong to the very pass that put the ONU in the list, so a
      // caller can check new_ids_ right afterwards.
      discover();
      // A list missing from the state becomes null here, which iterates as empty, so the search
      // simply goes on to the next try.
      const json& l = state_["ONU States"][list];
      if (std::find(l.begin(), l.end(), json(id)) != l.end()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Discovery clears the OLT's unprovisioned table; the emulator lists the
  // waiting ONUs again on its timer thread.
  bool relisted() {
    const std::uint8_t branch = state_["OLT"]["PON Mode"] == "GPON" ? 0x10 : 0xCC;
    const std::uint16_t leaf = branch == 0x10 ? 0x000F : 0x000B;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto v = p_->get({emu::paxu::obj::kPonPort, 0, branch, leaf});
      // No value, or a single byte, counts as nothing listed yet.
      if (v && v->size() > 1) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The listed GPON ONU, seen unprovisioned, provisioned with ONU id 7 and
  // registered.
  void register_listed() {
    cfg_["ONUs"][kOnNetGpon] = {{"ALLOC ID (OMCC)", 7}};
    emu::GponOnuOptions unprov;
    unprov.provisioned = false;
    pon_->add_gpon_onu("ABCD", 7, unprov);
    // This pass only provisions the ONU; it registers later on the timer thread, which is why the
    // next line polls.
    discover();
    ASSERT_TRUE(discover_until("Registered", kOnNetGpon)) << state_["ONU States"].dump();
  }
  std::vector<std::uint32_t> pon_links() const {
    std::vector<std::uint32_t> out;
    // The ids are copied out inside the callback, so callers never hold on to the stores
    // themselves.
    p_->with_stores([&](emu::PaxuHookStores& st) { out = st.instances(kOnNetObjPonLink); });
    return out;
  }
  std::string status(const std::string& onu) {
    // An ONU without a status yields null and so "", which makes a comparison fail instead of
    // throwing.
    json v = attrs_->get_system_status()->get_dict()[kOnNetOlt]["ONUs"][onu];
    return v.is_string() ? v.get<std::string>() : "";
  }

  std::unique_ptr<emu::OltLinkModel> links_;
  std::unique_ptr<emu::OmciOlt> omci_;
  std::unique_ptr<emu::EmulatedPon> pon_;
  std::shared_ptr<wuro::OrvikApi> api_shared_;
  std::shared_ptr<DevApi> dev_api_;
  std::shared_ptr<DevOlt> dev_;
  const OltPassSteps steps_ = controller_steps();
  json cfg_;
  json state_;
  std::vector<std::string> new_ids_;
};

TEST_F(OltOnusNet, ListedGponOnuIsProvisionedAndRegisteredOnce) {
  ASSERT_NO_FATAL_FAILURE(adopt(emu::PonMode::Gpon));
  cfg_["ONUs"][kOnNetGpon] = {{"ALLOC ID (OMCC)", 7}};
  emu::GponOnuOptions unprov;
  unprov.provisioned = false;
  pon_->add_gpon_onu("ABCD", 7, unprov);

  discover();
  // The ONU is still listed as unprovisioned in the pass that creates its link, since it has not
  // registered yet.
  EXPECT_EQ(state_["ONU States"]["Unprovisioned"], json({kOnNetGpon})) << state_["ONU States"].dump();
  EXPECT_EQ(state_["ONUs"][kOnNetGpon]["ALLOC ID (OMCC)"], 7);
  const std::vector<std::uint32_t> made = pon_links();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(pon_->link_uint(made[0], kOnNetBrPloam, kOnNetLfAllocId), 7u);

  ASSERT_TRUE(discover_until("Registered", kOnNetGpon)) << state_["ONU States"].dump();
  EXPECT_EQ(new_ids_, std::vector<std::string>{kOnNetGpon});
  EXPECT_EQ(status(kOnNetGpon), "Registered");
  // A second pass over a registered ONU must keep it listed without reporting it as new or logging
  // again; the one-entry syslog checks below cover both passes.
  discover();
  EXPECT_EQ(state_["ONU States"]["Registered"], json({kOnNetGpon}));
  EXPECT_TRUE(new_ids_.empty());
  const std::string text = std::string("Registered ONU ") + kOnNetGpon + " added on OLT " + kOnNetOlt;
  EXPECT_EQ(syslog("SYSLOG-OLT", kOnNetOlt), std::vector<std::string>{text});
  EXPECT_EQ(syslog("SYSLOG-ONU", kOnNetGpon), std::vector<std::string>{text});
}

TEST_F(OltOnusNet, UnlistedGponOnuTakesTheFirstFreeIdOnlyWhenAllowed) {
  ASSERT_NO_FATAL_FAILURE(adopt(emu::PonMode::Gpon));
  emu::GponOnuOptions unprov;
  unprov.provisioned = false;
  pon_->add_gpon_onu("ABCD", 7, unprov);

  attrs_->set_allow_unprov_onus(false);
  for (int i = 0; i < 2; ++i) {
    discover();
    // Without this wait the second pass, or the one after the loop, could find the table empty and
    // pass for the wrong reason.
    ASSERT_TRUE(relisted());
  }
  EXPECT_TRUE(pon_links().empty()) << "nothing provisioned";
  EXPECT_EQ(state_["ONU States"]["Unprovisioned"], json({kOnNetGpon}));

  attrs_->set_allow_unprov_onus(true);
  discover();
  const std::vector<std::uint32_t> made = pon_links();
  ASSERT_EQ(made.size(), 1u);
  // The id is 1, the first free one, and not 7, which here is only part of the serial number.
  EXPECT_EQ(pon_->link_uint(made[0], kOnNetBrPloam, kOnNetLfAllocId), 1u);
  // Admitted but without a configuration entry, the ONU ends up in "Unspecified" rather than
  // "Registered".
  ASSERT_TRUE(discover_until("Unspecified", kOnNetGpon)) << state_["ONU States"].dump();
  EXPECT_EQ(status(kOnNetGpon), "Unspecified");
}

TEST_F(OltOnusNet, UnlistedEponOnuIsNotProvisionedWhenRefused) {
  ASSERT_NO_FATAL_FAILURE(adopt(emu::PonMode::Epon));
  emu::EponOnuOptions unprov;
  unprov.provisioned = false;
  pon_->add_epon_onu(emu::parse_mac(kOnNetEpon), unprov);

  attrs_->set_allow_unprov_onus(false);
  for (int i = 0; i < 2; ++i) {
    discover();
    ASSERT_TRUE(relisted());
  }
  EXPECT_TRUE(pon_links().empty()) << "no LLID for an unknown ONU";
  EXPECT_EQ(state_["ONU States"]["Unprovisioned"], json({kOnNetEpon}));

  // An empty entry is enough to list an EPON ONU, even while unprovisioned ones are refused.
  cfg_["ONUs"][kOnNetEpon] = json::object();
  discover();
  ASSERT_EQ(pon_links().size(), 1u) << "a listed one is provisioned";
  EXPECT_TRUE(state_["_internal"]["ONU Wait List"].contains(kOnNetEpon));
}

TEST_F(OltOnusNet, DyingGaspIsListedAlarmedAndTheOnuStaysPreProvisioned) {
  ASSERT_NO_FATAL_FAILURE(adopt(emu::PonMode::Gpon));
  ASSERT_NO_FATAL_FAILURE(register_listed());
  // What the ONU pass writes for a registered ONU.
  ASSERT_TRUE(attrs_->update_onu_state(kOnNetGpon, {{"ONU", {{"PON Mode", "GPON"}}}}));
  // Drops alarms raised up to registration, so that the count below covers the dying gasp alone.
  attrs_->get_alarm_queue().take_all();

  ASSERT_TRUE(pon_->gpon_dying_gasp("ABCD", 7));
  ASSERT_TRUE(discover_until("Dying Gasp", kOnNetGpon)) << state_["ONU States"].dump();
  EXPECT_EQ(status(kOnNetGpon), "Dying Gasp");
  // The ONU must stay listed once, and the single alarm expected below shows that this further
  // pass raises no second one.
  discover();
  EXPECT_EQ(state_["ONU States"]["Dying Gasp"], json({kOnNetGpon}));
  EXPECT_EQ(pon_links().size(), 1u) << "the link stays on an R2.2.0 OLT";
  EXPECT_EQ(syslog("SYSLOG-ONU", kOnNetGpon).back(),
            std::string("ONU ") + kOnNetGpon + " Deregistered with dying gasp on OLT " + kOnNetOlt);
  std::vector<json> alarms;
  for (json& e : attrs_->get_alarm_queue().take_all())
    if (e["operation"] == static_cast<int>(AlarmOperation::UpdateGponOnuAlarmState)) alarms.push_back(e);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0]["alarms"]["1-ALERT"], json({"GPON:Dying gasp (OnuG 0)"})) << alarms[0].dump();
}

TEST_F(OltOnusNet, OnuRefusedForErrorsIsListedDisallowedError) {
  ASSERT_NO_FATAL_FAILURE(adopt(emu::PonMode::Gpon));
  ASSERT_NO_FATAL_FAILURE(register_listed());

  ASSERT_TRUE(pon_->gpon_excessive_errors("ABCD", 7));
  // The refusal moves an ONU that was already registered, so the log's last entry is checked: the
  // registration entry comes before it.
  ASSERT_TRUE(discover_until("Disallowed Error", kOnNetGpon)) << state_["ONU States"].dump();
  EXPECT_EQ(status(kOnNetGpon), "Disallowed Error");
  EXPECT_EQ(syslog("SYSLOG-OLT", kOnNetOlt).back(),
            std::string("ONU ") + kOnNetGpon + " Disallowed due to excessive errors on OLT " + kOnNetOlt);
}


}  // namespace
}  // namespace veltrin
