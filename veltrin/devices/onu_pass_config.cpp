// The GPON and EPON configuration sequences of the ONU pass, and the
// defaults of their steps.
#include <string_view>

#include "common/dict_utils.h"
#include "common/secret_keys.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/dev_api.h"
#include "veltrin/devices/olt_state.h"
#include "veltrin/devices/onu_pass.h"
#include "veltrin/devices/onu_util.h"
#include "veltrin/devices/system_status.h"
#include "veltrin/log/veltrin_logger.h"
#include "wuro/wuro3/gpon/gpon_onu.h"

namespace veltrin {

using json = nlohmann::ordered_json;
using common::member;
using common::section;

namespace {

// The frame both sequences share: the availability rule, the failure line
// and the restore of "Last Provisioning Time" after a service-affecting
// failure.
class Sequence {
 public:
  explicit Sequence(OnuPass& p) : p_(p), last_prov_(member(p.onu_state, "ONU", "Last Provisioning Time")) {
    LOG_DEBUG("OLT {} ONU {}  Start Configuration", p.olt_mac, p.onu_id);
  }

  // Once found unavailable the ONU stays so for the rest of the sequence.
  bool available() {
    if (available_) available_ = is_available(*p_.onu);
    return available_;
  }
  bool ended() const { return ended_; }

  // A step that reports failure with true. False when the sequence ended.
  bool run(std::string_view word, bool onu_side, const OnuConfigSteps::Step& step) {
    // True means "carry on", not "the step ran": an ONU-side step skipped for an unavailable ONU
    // also returns true, so chains joined with && go on. Callers that need the step to have really
    // run must check available() as well. An OLT-side step (onu_side false) runs even when the ONU
    // is gone.
    if (ended_) return false;
    if (onu_side && !available()) return true;
    if (step(p_)) fail(word);
    return !ended_;
  }
  // A step that can also hit a reset or start an upgrade.
  OnuStepResult run_result(std::string_view word, const OnuConfigSteps::ResultStep& step) {
    if (ended_ || !available()) return {};
    OnuStepResult r = step(p_);
    if (r.failed) fail(word);
    // The flags add up over the sequence, so a later step without a reset cannot wipe out an
    // earlier one.
    result_.reset_hit |= r.reset_hit;
    result_.upgrade_started |= r.upgrade_started;
    return r;
  }
  void fail(std::string_view word, bool log = true) {
    if (log) LOG_ERROR("OLT {} ONU {}  Config {} Failed", p_.olt_mac, p_.onu_id, word);
    result_.failed = true;
    // Copied at the moment of failure because the sequence functions keep switching
    // service_affecting afterwards. If the GPON SLA step fails, the flag is true here and set to
    // false right after, yet finish() must still restore the time.
    failed_service_affecting_ = service_affecting;
    ended_ = true;
  }
  void end() { ended_ = true; }

  // Steps 14/15 of GPON, 17 of EPON.
  void phy_delay_and_availability() {
    if (ended_) return;
    json d = member(p_.onu_cfg, "ONU", "PHY Delay");
    section(p_.onu_state, "ONU")["PHY Delay"] = d.is_null() ? json(0) : d;
    // Uses the availability found during the sequence without asking the ONU again. An ONU lost on
    // the way is not a failure: the sequence ends normally, but the ONU is marked "Deregistered"
    // and taken off the active list.
    if (available_) return;
    if (auto status = p_.attrs.get_system_status()) status->set_onu_state(p_.olt_mac, p_.onu_id, "Deregistered");
    if (p_.olt_state) {
      p_.olt_state->remove_active_onu(p_.onu_id);
      p_.olt_state->update_onu_states(p_.onu_id, "Deregistered");
    }
  }

  OnuStepResult finish() {
    json& onu = section(p_.onu_state, "ONU");
    // Steps may have written a new time before one of them failed. The old value is put back, or
    // the key removed if there was none, so the state does not claim a provisioning that did not
    // complete.
    if (result_.failed && failed_service_affecting_) {
      if (last_prov_.is_null()) {
        onu.erase("Last Provisioning Time");
      } else {
        onu["Last Provisioning Time"] = last_prov_;
      }
    }
    const json now = member(p_.onu_state, "ONU", "Last Provisioning Time");
    if (now != last_prov_) LOG_DEBUG("ONU {}  Updating Last Prov Time to: {}", p_.onu_id, now.is_string() ? now.get<std::string>() : now.dump());
    return result_;
  }

  // Set by the sequence functions before each group of steps; it applies to the steps that follow
  // until it is changed.
  bool service_affecting = false;

 private:
  OnuPass& p_;
  // A copy and not a reference, since steps change the same key in onu_state while finish() needs
  // the value from before the sequence.
  const json last_prov_;
  OnuStepResult result_;
  bool available_ = true;
  bool ended_ = false;
  bool failed_service_affecting_ = false;
};

// Step 1 of GPON. The state never holds the configured id: it is a secret,
// shown as "ANY" or masked.
void expected_registration_id(OnuPass& p, wuro::GponOnu& g) {
  const json& cfg = member(p.onu_cfg, "ONU", "Expected Registration ID");
  std::string want = cfg.is_string() ? cfg.get<std::string>() : std::string();
  // Both sides use "ANY" for a missing or empty id. With nothing configured and nothing reported
  // by the ONU they match, and no write is sent to the device.
  if (want.empty()) want = "ANY";
  std::optional<std::string> cur = g.getExpectedRegistrationId();
  const std::string have = cur && !cur->empty() ? *cur : std::string("ANY");
  // A failed set leaves the state key as it was and does not fail the sequence; the comparison is
  // made again on the next run.
  if (want != have && !g.setExpectedRegistrationId(want)) {
    LOG_ERROR("OLT {} ONU {}  Set Expected Registration ID Failed", p.olt_mac, p.onu_id);
    return;
  }
  section(p.onu_state, "ONU")["Expected Registration ID"] =
      want == "ANY" ? std::string("ANY") : std::string(common::kSecretValueMask);
}

bool firmware_cut_short(OnuPass& p, Sequence& s, const OnuStepResult& r) {
  // A plain failure returns false here, but run_result has already ended the sequence by then, so
  // the steps after it skip themselves.
  if (!r.reset_hit && !r.upgrade_started) return false;
  _onu_config_update_olt_state(p);
  s.end();
  return true;
}

bool datalinks(OnuPass& p, Sequence& s, const OnuConfigSteps::ResultStep& step) {
  if (s.ended()) return false;
  // An unavailable ONU returns before its entry in the OLT state is initialised.
  if (!s.available()) return true;
  if (p.olt_state) p.olt_state->onus_init_entry(p.onu_id);
  OnuStepResult r = s.run_result("Datalinks", step);
  // A reset ends the sequence without marking it failed, so finish() leaves "Last Provisioning
  // Time" alone.
  if (r.reset_hit) s.end();
  return !s.ended();
}

void log_step_not_built(const OnuPass& p, std::string_view step) {
  LOG_DEBUG("OLT {} ONU {}  {} not built yet", p.olt_mac, p.onu_id, step);
}

}  // namespace

OnuStepResult onu_config_gpon(OnuPass& p) {
  const OnuConfigSteps& st = p.steps;
  Sequence s(p);
  if (auto* g = dynamic_cast<wuro::GponOnu*>(p.onu.get())) expected_registration_id(p, *g);
  s.run("Device", true, st.gpon_device_info);
  // The firmware step runs as an argument of this check. When it hits a reset or starts an upgrade
  // the whole block is skipped, the PHY delay included. After a failure the block is entered, but
  // each step in it checks for the end first.
  if (!s.ended() && !firmware_cut_short(p, s, s.run_result("Firmware", st.gpon_firmware))) {
    s.service_affecting = true;
    datalinks(p, s, st.gpon_datalinks);
    if (!s.ended() && p.olt->chkFwVersion("R3.1.0")) s.run("DS Mapping", false, st.ds_mapping);
    if (!s.ended()) st.networks(p);
    s.run("Service", true, st.gpon_service);
    s.run("SLA", false, st.gpon_sla);
    s.service_affecting = false;
    s.run("Learning", true, st.gpon_learning);
    // The first failing UNI step stops the chain. By now the steps no longer count as service
    // affecting, so such a failure keeps a newly written provisioning time.
    s.run("UNI", true, st.gpon_uni_eth) && s.run("UNI", true, st.gpon_uni_veip) &&
        s.run("UNI", true, st.gpon_uni_pots);
    const json& skip = member(p.onu_cfg, "ONU", "Skip OMCI Stats");
    if (!s.ended() && s.available() && !(skip.is_boolean() && skip.get<bool>())) st.gpon_pm_mes(p);
    s.phy_delay_and_availability();
  }
  return s.finish();
}

OnuStepResult onu_config_epon(OnuPass& p) {
  const OnuConfigSteps& st = p.steps;
  Sequence s(p);
  s.run("Device", true, st.epon_device_info);
  if (!s.ended() && !firmware_cut_short(p, s, s.run_result("Firmware", st.epon_firmware))) {
    s.service_affecting = true;
    datalinks(p, s, st.epon_datalinks);
    if (!s.ended() && p.olt->chkFwVersion("R3.1.0")) s.run("DS Mapping", false, st.ds_mapping);
    if (!s.ended()) st.networks(p);
    s.run("Service", true, st.epon_service);
    // Unlike the GPON sequence, the SLA step here needs an available ONU.
    s.run("SLA", true, st.epon_sla);
    s.service_affecting = false;
    s.run("Learning", true, st.epon_onu_learning) && s.run("Learning", true, st.service_learning);
    s.service_affecting = true;
    // The second available() is needed because run also returns true for a step it skipped; keys
    // must not be switched without an encryption step that ran.
    if (s.run("Encryption", true, st.epon_encryption) && s.available()) st.performKeySwitchOnu(p);
    s.service_affecting = false;
    s.run("UNI", true, st.epon_uni);
    s.service_affecting = true;
    // Called directly instead of through run so that the failure is recorded without the usual
    // error line. It still counts as service affecting.
    if (!s.ended() && s.available() && st.epon_enable_links(p)) s.fail("Links", false);
    s.phy_delay_and_availability();
  }
  return s.finish();
}

OnuConfigSteps OnuConfigSteps::not_built() {
  // Each member gets a callable, because calling an empty std::function throws. A step added to
  // the struct needs a default here too.
  OnuConfigSteps s;
  auto step = [](const char* name) {
    // Capturing the bare pointer is enough, as the names passed in are string literals that live
    // as long as the program.
    return [name](OnuPass& p) {
      log_step_not_built(p, name);
      return false;
    };
  };
  auto result_step = [](const char* name) {
    return [name](OnuPass& p) {
      log_step_not_built(p, name);
      return OnuStepResult{};
    };
  };
  auto void_step = [](const char* name) { return [name](OnuPass& p) { log_step_not_built(p, name); }; };
  s.gpon_onu_chk_rst_mib_state = result_step("gpon_onu_chk_rst_mib_state");
  s.gpon_onu_get_cur_mib_state = result_step("gpon_onu_get_cur_mib_state");
  s.gpon_device_info = step("gpon_device_info");
  s.gpon_firmware = result_step("gpon_firmware");
  s.gpon_datalinks = result_step("gpon_datalinks");
  s.gpon_service = step("gpon_service");
  s.gpon_learning = step("gpon_learning");
  s.gpon_uni_eth = step("gpon_uni_eth");
  s.gpon_uni_veip = step("gpon_uni_veip");
  s.gpon_uni_pots = step("gpon_uni_pots");
  s.gpon_pm_mes = void_step("gpon_pm_mes");
  s.epon_device_info = step("epon_device_info");
  s.epon_firmware = result_step("epon_firmware");
  s.epon_datalinks = result_step("epon_datalinks");
  s.epon_service = step("epon_service");
  s.epon_sla = step("epon_sla");
  s.epon_onu_learning = step("epon_onu_learning");
  s.epon_encryption = step("epon_encryption");
  s.epon_uni = step("epon_uni");
  s.epon_enable_links = step("epon_enable_links");
  s.ds_mapping = step("ds_mapping");
  s.networks = void_step("networks");
  s.gpon_sla = step("gpon_sla");
  s.service_learning = step("service_learning");
  s.performKeySwitchOnu = void_step("performKeySwitchOnu");
  s.gpon_onu_handle_event = [](OnuPass& p, const json&) { log_step_not_built(p, "gpon_onu_handle_event"); };
  s.onu_stats = [](OnuPass& p, const json&, bool) { log_step_not_built(p, "onu_stats"); };
  s.dpoe_onu_laser_off_check = void_step("dpoe_onu_laser_off_check");
  s.load_protocol_filters = void_step("load_protocol_filters");
  s.load_ds_mappings = void_step("load_ds_mappings");
  return s;
}

}  // namespace veltrin
