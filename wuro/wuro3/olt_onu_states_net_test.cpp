// The ONU states of an adopted OLT over a veth pair, against the emulated
// PON behind it: EPON and GPON rows for each state, the unprovisioned ONUs,
// and no answer at all when the OLT cannot list its base links.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/wuro/wuro3/adopted_olt_net.h"
#include "testing/support/wuro/wuro3/onu_testing.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/wuro3/coroner.h"
#include "wuro/wuro3/olt.h"

namespace wuro {
namespace olt_onu_states_net_test {

using namespace olt_testing;
using namespace std::chrono_literals;
using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;

// Runs getOnuStates on an adopted OLT whose PON is emulated, and compares the returned JSON with
// rows written out by hand. The fixture adopts the OLT in the chosen mode and then lays a link
// model and an emulated PON over the same device. Tests add ONUs to that PON, push some into a
// deregistered state, and read the states back through the OLT. Faults and odd values are planted
// directly in the emulated attribute store.
constexpr const char* kStatesOlt = "02:00:00:00:0e:31";
constexpr std::uint8_t kBrPonLink = 0x01, kBrPonPort = 0x07, kBrPloam = 0x10;
constexpr std::uint16_t kLfRegStatus = 0x0009, kLfBaseLinkTable = 0x0008, kLfExpectedRegId = 0x0012;

// Addresses one attribute of one link in the emulated store: object, link number, branch, leaf.
// The tests use it both to plant values and to watch for changes.
emu::PaxuAttrKey states_link_key(std::uint32_t link, std::uint8_t branch, std::uint16_t leaf) {
  return {emu::paxu::obj::kPonLink, link, branch, leaf};
}

// An ONU that claims some link MACs as its secondary links.
class ClaimingOnu : public onu_testing::TestOnu {
 public:
  ClaimingOnu(std::string_view mac, const std::shared_ptr<Olt>& olt, std::set<std::string> claims)
      : TestOnu(mac, olt->getOptions(), olt), claims_(std::move(claims)) {}
  // Compares exact text. getOnuStates passes the normalised MAC, so claims must be spelled the
  // same way, in lowercase with colons.
  bool isLinkSecondary(const std::string& mac) const override { return claims_.count(mac) > 0; }

 private:
  std::set<std::string> claims_;
};

// adopt_pon has to run first in each test, as it creates pon_ and links_ and brings up the OLT the
// other helpers use.
class OnuStatesNet : public AdoptedOltNet {
 protected:
  OnuStatesNet() : AdoptedOltNet(kStatesOlt) {}

  // Its fatal assertions only return from this helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void adopt_pon(const std::string& release, emu::PonMode mode) {
    // The mode attribute is set before adoption so that the OLT already finds GPON when it is
    // adopted; for EPON the stored value is left alone.
    if (mode == emu::PonMode::Gpon) p_->set(dev(kPonMode), ec::ui(2));
    ASSERT_NE(adopt_with({release, mode, true, std::nullopt}), nullptr);
    links_ = std::make_unique<emu::OltLinkModel>(*p_, *objects_);
    // The emulated PON is handed references to the link model and the device, so these must exist
    // before it and outlive it.
    pon_ = std::make_unique<emu::EmulatedPon>(*p_->device(), *p_, *objects_, *model_, *links_);
  }
  // Takes things down from the user side inwards: the OLT and its API go first, then the emulator
  // stops, and only then are the models behind it destroyed. pon_ goes before links_ because it
  // was built on it.
  void TearDown() override {
    olt_.reset();
    if (api_) api_->cleanup();
    api_.reset();
    if (emu_) emu_->stop();
    pon_.reset();
    links_.reset();
    AdoptedOltNet::TearDown();
  }

  // Writes "Registration Allowed" Disabled through the OLT's transport, as
  // the controller does, and waits until the emulated OLT has dropped the
  // link.
  void disallow(std::uint32_t link) {
    auto m = olt_->getOamTransport();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->set_attribute("PON Link", "Registration Allowed", 2, "PON Link", link).ok());
    // The write returns before the effect is certain, so this polls the link's registration status
    // until it reads 2. Anything but 1 makes the builder treat the link as deregistered, which it
    // must do before it looks at "Registration Allowed".
    ASSERT_TRUE(common::eventually([&] { return p_->get(states_link_key(link, kBrPonLink, kLfRegStatus)) == ec::ui(2); }));
  }

  std::unique_ptr<emu::OltLinkModel> links_;
  std::unique_ptr<emu::EmulatedPon> pon_;
};

TEST_F(OnuStatesNet, EponRowsForEachStateAndTheUnprovisioned) {
  ASSERT_NO_FATAL_FAILURE(adopt_pon("R4.1.0", emu::PonMode::Epon));
  const auto reg = pon_->add_epon_onu(emu::parse_mac("02:00:00:00:3a:00"));
  const auto dis = pon_->add_epon_onu(emu::parse_mac("02:00:00:00:3b:00"));
  const auto gasp = pon_->add_epon_onu(emu::parse_mac("02:00:00:00:3c:00"));
  const auto gone = pon_->add_epon_onu(emu::parse_mac("02:00:00:00:3d:00"));
  emu::EponOnuOptions unprov;
  unprov.provisioned = false;
  pon_->add_epon_onu(emu::parse_mac("02:00:00:00:3e:00"), unprov);
  // Each ONU must have exactly one link, since the expectations below use element 0 as the whole
  // ONU.
  ASSERT_TRUE(reg.size() == 1 && dis.size() == 1 && gasp.size() == 1 && gone.size() == 1);

  ASSERT_NO_FATAL_FAILURE(disallow(dis[0].link));
  // The Coroner only believes gasps from links this OLT discovered.
  const std::string gasp_mac = emu::mac_text(gasp[0].mac);
  // The link's MAC and LLID are passed as a pair, and exactly one discovered link is required
  // before the gasp is sent.
  ASSERT_EQ(olt_->discoverLinksViaOam({gasp_mac}, {gasp[0].llid}, WURO_DPOE_OAM_VERSION, 5s, false).size(), 1u);
  ASSERT_TRUE(pon_->dying_gasp(gasp[0].mac));
  auto coroner = olt_->getCoroner();
  ASSERT_NE(coroner, nullptr);
  // The gasp arrives asynchronously. Reading the states before the Coroner has it would give plain
  // "Deregistered" for this ONU.
  ASSERT_TRUE(common::eventually([&] { return coroner->is_onu_dead(gasp_mac); })) << "the gasp never reached the Coroner";
  // This link loses registration with the same reason as the disallowed one, but registration
  // stays allowed and no gasp was sent. It therefore ends as state 2 and not 5, showing that the
  // state does not come from the reason text.
  ASSERT_TRUE(pon_->set_registered(gone[0].mac, false, emu::PonDeregReason::Host));

  const auto states = olt_->getOnuStates();
  ASSERT_TRUE(states.has_value());
  // The round trip time expected for a link is 100 plus its number, so a value taken from the
  // wrong link would show up as a mismatch.
  auto row = [](const emu::EponLinkInfo& l, int state, const char* name, const char* reason) {
    return json{{"llid", l.llid}, {"link_id", l.link},    {"state", state},
                {"state_str", name}, {"dereg_str", reason}, {"rtt", 100 + l.link}};
  };
  // Rows are listed as the builder inserts them, links first and the unprovisioned ONU last;
  // ordered_json keeps that order.
  const json expected{
      {"02:00:00:00:3a:00", row(reg[0], 1, "Registered", "Not Applicable")},
      {"02:00:00:00:3b:00", row(dis[0], 5, "Disallowed", "Host Triggered")},
      {"02:00:00:00:3c:00", row(gasp[0], 3, "Deregistered - Dying Gasp", "Link Inactivity")},
      {"02:00:00:00:3d:00", row(gone[0], 2, "Deregistered", "Host Triggered")},
      {"02:00:00:00:3e:00",
       {{"llid", nullptr}, {"link_id", nullptr}, {"state", 4}, {"state_str", "Unprovisioned"},
        {"dereg_str", "Not Applicable"}, {"rtt", nullptr}}},
  };
  EXPECT_EQ(*states, expected) << states->dump(1);
}

// The unprovisioned MACs the OLT lists against the ONUs already known: a
// secondary link of one is not an unprovisioned ONU, but the search for the
// claim stops at an ONU whose own address is the MAC.
TEST_F(OnuStatesNet, EponUnprovisionedMacsAgainstTheKnownOnus) {
  ASSERT_NO_FATAL_FAILURE(adopt_pon("R4.1.0", emu::PonMode::Epon));
  const std::string sec = "02:00:00:00:4a:01", own = "02:00:00:00:4b:00", plain = "02:00:00:00:4c:00";
  emu::EponOnuOptions unprov;
  unprov.provisioned = false;
  // All three MACs are unprovisioned in the same way, so any difference in the result comes from
  // the ONUs added below.
  for (const auto& mac : {sec, own, plain}) pon_->add_epon_onu(emu::parse_mac(mac), unprov);
  // In list order: a plain ONU (claims nothing), the one claiming `sec`,
  // the ONU whose address is `own`, then one claiming `own` too.
  ASSERT_TRUE(olt_->addOnu(std::make_shared<onu_testing::TestOnu>("02:00:00:00:49:00", olt_->getOptions(), olt_)));
  ASSERT_TRUE(olt_->addOnu(std::make_shared<ClaimingOnu>("02:00:00:00:4a:00", olt_, std::set<std::string>{sec})));
  ASSERT_TRUE(olt_->addOnu(std::make_shared<ClaimingOnu>(own, olt_, std::set<std::string>{})));
  // This claim must have no effect. For `own` the search passes the first two ONUs, meets the
  // third by its address and stops, so the fourth is not asked.
  ASSERT_TRUE(olt_->addOnu(std::make_shared<ClaimingOnu>("02:00:00:00:4d:00", olt_, std::set<std::string>{own})));

  const auto states = olt_->getOnuStates();
  ASSERT_TRUE(states.has_value());
  EXPECT_FALSE(states->contains(sec)) << states->dump(1);
  ASSERT_TRUE(states->contains(own)) << states->dump(1);
  EXPECT_EQ(states->at(own).at("state_str"), "Unprovisioned");
  ASSERT_TRUE(states->contains(plain));
  EXPECT_EQ(states->at(plain).at("state"), 4);
  // Only `own` and `plain` remain. The four ONU objects add no rows themselves, as rows come from
  // the OLT's links and its unprovisioned list.
  EXPECT_EQ(states->size(), 2u);
}

// Covers the states together with both forms of the registration id, the expected id, and a link
// dropped for its vendor bytes.
TEST_F(OnuStatesNet, GponRowsCarryTheRegistrationIds) {
  ASSERT_NO_FATAL_FAILURE(adopt_pon("R4.1.0", emu::PonMode::Gpon));
  emu::GponOnuOptions reg;
  reg.registration_id = {'p', 'w', '-', '1'};
  const auto reg_id = pon_->add_gpon_onu("ABCD", 0x0102030A, reg);
  emu::GponOnuOptions odd;
  // The 0xFF in third place ends the text form at "ab", while the hex form must still show all
  // four bytes as 6162ff63.
  odd.registration_id = {'a', 'b', 0xFF, 'c'};
  const auto odd_id = pon_->add_gpon_onu("ABCD", 0x0000BEEF, odd);
  const auto dis_id = pon_->add_gpon_onu("WXYZ", 0x00000001);
  const auto gasp_id = pon_->add_gpon_onu("WXYZ", 0x00000002);
  const auto gone_id = pon_->add_gpon_onu("WXYZ", 0x00000003);
  ASSERT_TRUE(reg_id && odd_id && dis_id && gasp_id && gone_id);
  emu::GponOnuOptions unprov;
  unprov.provisioned = false;
  pon_->add_gpon_onu("UNPR", 0xAABBCCDD, unprov);
  // Vendor bytes that are no text.
  const auto bad_id = pon_->add_gpon_onu(std::string("\xFF\x01\x02\x03", 4), 0x11223344);
  ASSERT_TRUE(bad_id);
  // The two trailing NULs have to be cut for the row to read "pw-1". The other links get no
  // expected id and should read "ANY".
  p_->set(states_link_key(*reg_id, kBrPloam, kLfExpectedRegId), ec::octets({'p', 'w', '-', '1', 0, 0}));

  ASSERT_NO_FATAL_FAILURE(disallow(*dis_id));
  ASSERT_TRUE(pon_->gpon_dying_gasp("WXYZ", 0x00000002));
  ASSERT_TRUE(pon_->set_gpon_registered("WXYZ", 0x00000003, false, emu::PonDeregReason::Host));

  // Capture starts just before the call so that it holds the error about the dropped link.
  LogCapture cap("WURO");
  const auto states = olt_->getOnuStates();
  ASSERT_TRUE(states.has_value());
  // 36 bytes are 72 hex digits; 4 bytes of id take 8 of them and leave 64 zeros. ONUs added
  // without an id show 72 zeros and an empty text.
  const std::string zeros(64, '0');  // the NUL fill of a 36-byte id past its 4 bytes
  auto row = [&](std::uint32_t id, int state, const char* name, const char* reason, json reg_text, json hex,
                 json exp) {
    return json{{"onu_id", id},        {"link_id", id},    {"state", state},     {"state_str", name},
                {"dereg_str", reason}, {"reg_id", reg_text}, {"reg_id_hex", hex}, {"exp_reg_id", exp},
                {"eq_delay", 0}};
  };
  const json empty_text = "";
  const json expected{
      {"ABCD0102030a", row(*reg_id, 1, "Registered", "Not Applicable", "pw-1", "70772d31" + zeros, "pw-1")},
      {"ABCD0000beef", row(*odd_id, 1, "Registered", "Not Applicable", "ab", "6162ff63" + zeros, "ANY")},
      {"WXYZ00000001", row(*dis_id, 5, "Disallowed", "Host Triggered", empty_text, std::string(72, '0'), "ANY")},
      {"WXYZ00000002", row(*gasp_id, 3, "Deregistered - Dying Gasp", "Link Inactivity", empty_text, std::string(72, '0'), "ANY")},
      {"WXYZ00000003", row(*gone_id, 2, "Deregistered", "Host Triggered", empty_text, std::string(72, '0'), "ANY")},
      {"UNPRaabbccdd",
       {{"onu_id", nullptr}, {"link_id", nullptr}, {"state", 4}, {"state_str", "Unprovisioned"},
        {"dereg_str", "Not Applicable"}, {"reg_id", nullptr}, {"exp_reg_id", nullptr}, {"eq_delay", nullptr}}},
  };
  // Comparing the whole object also proves that the link with the unprintable vendor id produced
  // no row.
  EXPECT_EQ(*states, expected) << states->dump(1);
  EXPECT_TRUE(cap.has(Level::Error, fmt::format("Dropping OLT Link {} - Invalid ONU OSN (ff01020311223344)", *bad_id)));
}

// Below R2.3.0 the expected registration id is not asked for: "ANY", even
// where the OLT holds one.
TEST_F(OnuStatesNet, GponBelowR230ExpectsAnyRegistrationId) {
  ASSERT_NO_FATAL_FAILURE(adopt_pon("R2.2.0", emu::PonMode::Gpon));
  const auto id = pon_->add_gpon_onu("ABCD", 0x00000042);
  ASSERT_TRUE(id);
  // The planted 'x' would appear as the expected id if the attribute were requested, so "ANY"
  // shows that the release check held it back.
  p_->set(states_link_key(*id, kBrPloam, kLfExpectedRegId), ec::octets({'x', 0}));
  const auto states = olt_->getOnuStates();
  ASSERT_TRUE(states.has_value());
  ASSERT_TRUE(states->contains("ABCD00000042")) << states->dump(1);
  EXPECT_EQ(states->at("ABCD00000042").at("exp_reg_id"), "ANY");
  EXPECT_EQ(states->at("ABCD00000042").at("state"), 1);
}

// A Base Link Table the OLT refuses is no answer; one it lists empty is an
// empty PON.
class OnuStatesBaseTable : public OnuStatesNet, public ::testing::WithParamInterface<emu::PonMode> {};

// Runs in three steps: an empty table, a table with one link, and a refused table. The middle step
// shows that reading worked before the fault was set.
TEST_P(OnuStatesBaseTable, UnreadableTableIsNullAndAnEmptyOneIsNoOnus) {
  ASSERT_NO_FATAL_FAILURE(adopt_pon("R4.1.0", GetParam()));
  const auto empty = olt_->getOnuStates();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, json::object());

  if (GetParam() == emu::PonMode::Epon)
    pon_->add_epon_onu(emu::parse_mac("02:00:00:00:5a:00"));
  else
    pon_->add_gpon_onu("ABCD", 0x00000005);
  // value_or turns a missing answer into a null json, whose size is 0, so this one check fails on
  // both no answer and no row.
  ASSERT_EQ(olt_->getOnuStates().value_or(json()).size(), 1u);

  // The fault sits on the Base Link Table attribute of the PON port, the one read that
  // getOnuStates cannot do without.
  p_->set_attr_fault({emu::paxu::obj::kPonPort, 0, kBrPonPort, kLfBaseLinkTable},
                     emu::PaxuAttrFault{emu::paxu::rc::kBadParameters, true, false, -1, ""});
  LogCapture cap("WURO");
  EXPECT_FALSE(olt_->getOnuStates().has_value());
  EXPECT_TRUE(cap.has(Level::Error, "Unable to read the Base Link Table"));
}

// The generator names the cases Epon and Gpon, so a failing mode can be told from the test name.
INSTANTIATE_TEST_SUITE_P(Modes, OnuStatesBaseTable, ::testing::Values(emu::PonMode::Epon, emu::PonMode::Gpon),
                         [](const auto& i) { return std::string(i.param == emu::PonMode::Epon ? "Epon" : "Gpon"); });

}  // namespace olt_onu_states_net_test
}  // namespace wuro
