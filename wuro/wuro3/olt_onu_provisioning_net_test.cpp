// Provisioning, admission control and the PLOAM actions of an adopted OLT
// over a veth pair, against the emulated PON behind it: the base links the
// controller makes, the ONUs that register on them, the PLOAM actions the
// OLT receives and the admission it keeps across a reboot.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/paxu_ec_reader.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/wuro/wuro3/adopted_olt_net.h"
#include "testing/support/wuro/wuro3/onu_testing.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_pon_port.h"

namespace wuro {
namespace olt_onu_provisioning_net_test {

using namespace olt_testing;
using namespace std::chrono_literals;
using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;

constexpr const char* kProvOlt = "02:00:00:00:0e:41";
constexpr std::uint16_t kProvObjPonLink = 0x0011;
constexpr std::uint8_t kProvBrPonLink = 0x01, kProvBrPloam = 0x10;
constexpr std::uint16_t kProvLfOsn = 0x0007, kProvLfAllocId = 0x0008, kProvLfExpectedRegId = 0x0012;
constexpr std::uint16_t kProvLfRegAllowed = 0x000C;
constexpr std::uint16_t kProvLfDisableSerial = 0x7001, kProvLfEnableSerial = 0x7002, kProvLfDeactivate = 0x7003;
constexpr std::uint64_t kProvEnabled = 1, kProvDisabled = 2;

class ProvisioningNet : public AdoptedOltNet {
 protected:
  ProvisioningNet() : AdoptedOltNet(kProvOlt) {}

  void adopt_pon(const std::string& release, emu::PonMode mode) {
    if (mode == emu::PonMode::Gpon) p_->set(dev(kPonMode), ec::ui(2));
    ASSERT_NE(adopt_with({release, mode, true, std::nullopt}), nullptr);
    links_ = std::make_unique<emu::OltLinkModel>(*p_, *objects_);
    pon_ = std::make_unique<emu::EmulatedPon>(*p_->device(), *p_, *objects_, *model_, *links_);
    auto port = olt_->ponPort();
    ASSERT_NE(port, nullptr);
    if (mode == emu::PonMode::Gpon)
      ASSERT_TRUE(port->setAutoOnuIdAssignment(false));
    else
      ASSERT_TRUE(port->setAutoLlidAssignment(false));
  }
  void TearDown() override {
    olt_.reset();
    if (api_) api_->cleanup();
    api_.reset();
    if (emu_) emu_->stop();
    pon_.reset();
    links_.reset();
    AdoptedOltNet::TearDown();
  }

  // The Set requests the host sent since the record was last cleared.
  std::vector<emu::PaxuRequest> sets() const {
    std::vector<emu::PaxuRequest> out;
    for (const auto& r : p_->requests())
      if (r.kind == emu::PaxuRequestKind::Set) out.push_back(r);
    return out;
  }
  std::vector<std::uint32_t> pon_links() const {
    std::vector<std::uint32_t> out;
    p_->with_stores([&](emu::PaxuHookStores& st) { out = st.instances(kProvObjPonLink); });
    return out;
  }
  std::optional<std::uint64_t> link_uint(std::uint32_t link, std::uint8_t branch, std::uint16_t leaf) const {
    auto v = p_->get({kProvObjPonLink, link, branch, leaf});
    if (!v) return std::nullopt;
    emu::paxu::EcReader r(*v);
    return r.next_uint();
  }
  // The ONU states row of a serial, waiting for the emulated PON to follow.
  json state_of(const std::string& key, int state) {
    json row;
    common::eventually([&] {
      auto s = olt_->getOnuStates();
      if (!s || !s->contains(key)) return false;
      row = s->at(key);
      return row.value("state", 0) == state;
    });
    return row;
  }
  static std::string lines(const LogCapture& cap) {
    std::string s;
    for (auto& l : cap.lines()) s += l.message + "\n";
    return s;
  }

  std::unique_ptr<emu::OltLinkModel> links_;
  std::unique_ptr<emu::EmulatedPon> pon_;
};

// ------------------------------------------------------------ XGS-PON provisioning

struct ReleaseCase {
  const char* release;
  std::size_t set_requests;  // the link made and written
  bool expected_id_sent;
};

class XgsProvisioning : public ProvisioningNet, public ::testing::WithParamInterface<ReleaseCase> {};

// The base link carries the OSN's 8 bytes and Alloc ID 5; "ANY" goes out as
// an empty expected id where the release has the leaf. The unprovisioned
// ONU then registers on that link.
TEST_P(XgsProvisioning, AnyIdMakesTheBaseLinkAndTheOnuRegisters) {
  const auto c = GetParam();
  ASSERT_NO_FATAL_FAILURE(adopt_pon(c.release, emu::PonMode::Gpon));
  emu::GponOnuOptions unprov;
  unprov.provisioned = false;
  unprov.registration_id = {'p', 'w'};
  pon_->add_gpon_onu("ABCD", 0x00000042, unprov);
  ASSERT_EQ(state_of("ABCD00000042", 4).value("state", 0), 4);

  p_->clear_requests();
  LogCapture cap("WURO");
  ASSERT_TRUE(olt_->provisionXgsPonOnt("ABCD-00000042", 5, "ANY")) << lines(cap);
  const auto s = sets();
  ASSERT_EQ(s.size(), c.set_requests);
  bool osn = false, alloc = false, expected = false;
  for (const auto& v : s.back().values) {
    if (v.key.branch != kProvBrPloam) continue;
    if (v.key.leaf == kProvLfOsn) osn = v.value == ec::octets({'A', 'B', 'C', 'D', 0, 0, 0, 0x42});
    if (v.key.leaf == kProvLfAllocId) alloc = v.value == ec::ui(5);
    if (v.key.leaf == kProvLfExpectedRegId) expected = v.value == ec::empty();
  }
  EXPECT_TRUE(osn);
  EXPECT_TRUE(alloc);
  EXPECT_EQ(expected, c.expected_id_sent);

  const json row = state_of("ABCD00000042", 1);
  EXPECT_EQ(row.value("state", 0), 1) << row.dump();
  EXPECT_EQ(row.value("onu_id", json()), 5);
  ASSERT_TRUE(row.contains("link_id") && row["link_id"].is_number());
  const auto link = row["link_id"].get<std::uint32_t>();
  EXPECT_EQ(link_uint(link, kProvBrPloam, kProvLfAllocId), 5u);
}

// A refused field write leaves no link behind: the one made is deleted.
TEST_P(XgsProvisioning, RefusedFieldWriteDeletesTheNewLink) {
  ASSERT_NO_FATAL_FAILURE(adopt_pon(GetParam().release, emu::PonMode::Gpon));
  const auto before = pon_links();
  pon_->refuse_alloc_id_writes(emu::paxu::rc::kBadParameters);
  LogCapture cap("WURO");
  EXPECT_FALSE(olt_->provisionXgsPonOnt("ABCD00000042", 5));
  EXPECT_TRUE(cap.has(Level::Error, "ONU ABCD00000042  Failed to set Alloc ID to 5 on Link 0x")) << lines(cap);
  EXPECT_EQ(pon_links(), before);
}

// The OLT refuses to make the link: a failure on every release, with no
// link left.
TEST_P(XgsProvisioning, RefusedCreationFails) {
  ASSERT_NO_FATAL_FAILURE(adopt_pon(GetParam().release, emu::PonMode::Gpon));
  const auto before = pon_links();
  emu::PaxuReplyPlan refuse;
  refuse.code = emu::paxu::rc::kNoResources;
  p_->plan_next(refuse, 3);
  LogCapture cap("WURO");
  EXPECT_FALSE(olt_->provisionXgsPonOnt("ABCD00000042", 5));
  EXPECT_TRUE(cap.has(Level::Error, "ONU ABCD00000042  Failed to create Base Link")) << lines(cap);
  EXPECT_EQ(pon_links(), before);
}

INSTANTIATE_TEST_SUITE_P(Releases, XgsProvisioning,
                         ::testing::Values(ReleaseCase{"R2.1.0", 2, false}, ReleaseCase{"R2.2.0", 1, false},
                                           ReleaseCase{"R4.1.0", 1, true}),
                         [](const auto& i) {
                           std::string n = i.param.release;
                           n.erase(std::remove(n.begin(), n.end(), '.'), n.end());
                           return n;
                         });

// The expected registration id decides which ONU may register on the link.
TEST_F(ProvisioningNet, ExpectedRegistrationIdAdmitsOnlyTheMatchingOnu) {
  ASSERT_NO_FATAL_FAILURE(adopt_pon("R4.1.0", emu::PonMode::Gpon));
  emu::GponOnuOptions unprov;
  unprov.provisioned = false;
  unprov.registration_id = {'p', 'w', '-', '1'};
  pon_->add_gpon_onu("GOOD", 0x00000001, unprov);
  pon_->add_gpon_onu("BADD", 0x00000002, unprov);
  const std::string max_id(36, 'x');
  p_->clear_requests();
  ASSERT_TRUE(olt_->provisionXgsPonOnt("GOOD00000001", 7, "pw-1"));
  ASSERT_TRUE(olt_->provisionXgsPonOnt("BADD00000002", 8, max_id));
  // The id goes out NUL-padded to 36 bytes.
  Bytes want{'p', 'w', '-', '1'};
  want.resize(36, 0);
  bool padded = false;
  for (const auto& r : sets())
    for (const auto& v : r.values)
      if (v.key.leaf == kProvLfExpectedRegId && v.key.branch == kProvBrPloam) padded = padded || v.value == ec::octets(want);
  EXPECT_TRUE(padded);
  EXPECT_EQ(state_of("GOOD00000001", 1).value("state", 0), 1);
  // The other link waits for an ONU with id "xxx...": this one stays out.
  std::this_thread::sleep_for(200ms);
  const auto states = olt_->getOnuStates();
  ASSERT_TRUE(states);
  ASSERT_TRUE(states->contains("BADD00000002")) << states->dump(1);
  EXPECT_NE(states->at("BADD00000002").value("state", 0), 1) << states->dump(1);
}

// Preconditions fail before any frame: a registration id one octet too
// long, a missing ONU-ID, an invalid serial, automatic ONU-IDs on.
TEST_F(ProvisioningNet, PreconditionsFailBeforeAnyFrame) {
  ASSERT_NO_FATAL_FAILURE(adopt_pon("R4.1.0", emu::PonMode::Gpon));
  struct Case {
    const char* osn;
    std::optional<int> onu_id;
    std::string reg_id;
    const char* error;
  };
  const std::vector<Case> cases{
      {"ABCD00000042", 5, std::string(37, 'r'), "ONU ABCD00000042  Registration ID can't be longer than 36 octets"},
      {"ABCD00000042", std::nullopt, "ANY", "OSN and ONU-ID must be specified to provision an XGS-PON ONU"},
      {"", 5, "ANY", "OSN and ONU-ID must be specified to provision an XGS-PON ONU"},
      {"ABCD0000004", 5, "ANY", "Illegal OSN value"},
  };
  for (const auto& c : cases) {
    p_->clear_requests();
    LogCapture cap("WURO");
    EXPECT_FALSE(olt_->provisionXgsPonOnt(c.osn, c.onu_id, c.reg_id)) << c.error;
    EXPECT_TRUE(cap.has(Level::Error, c.error)) << lines(cap);
    EXPECT_TRUE(p_->requests().empty()) << c.error;
  }
  ASSERT_TRUE(olt_->ponPort()->setAutoOnuIdAssignment(true));
  p_->clear_requests();
  LogCapture cap("WURO");
  EXPECT_FALSE(olt_->provisionXgsPonOnt("ABCD00000042", 5));
  EXPECT_TRUE(cap.has(Level::Error, "Auto ONU-ID Assignment must be disabled to provision an ONU"));
  EXPECT_TRUE(sets().empty());
}

// An EPON OLT refuses XGS-PON provisioning; an EPON link is made with the
// MAC and LLID given, and the unprovisioned ONU registers with that LLID.
TEST_F(ProvisioningNet, EponOnuRegistersWithTheLlidGiven) {
  ASSERT_NO_FATAL_FAILURE(adopt_pon("R4.1.0", emu::PonMode::Epon));
  LogCapture cap("WURO");
  EXPECT_FALSE(olt_->provisionXgsPonOnt("ABCD00000042", 5));
  EXPECT_TRUE(cap.has(Level::Error, "Must be in XGS-PON mode to provision an ONU"));
  emu::EponOnuOptions unprov;
  unprov.provisioned = false;
  const auto mac = emu::parse_mac("02:00:00:00:7a:00");
  pon_->add_epon_onu(mac, unprov);
  ASSERT_TRUE(olt_->provisionEponOnu("02:00:00:00:7A:00", 0x0234)) << lines(cap);
  ASSERT_TRUE(common::eventually([&] { return pon_->epon_link(mac).has_value(); }));
  EXPECT_EQ(pon_->epon_link(mac)->llid, 0x0234);
  EXPECT_EQ(state_of("02:00:00:00:7a:00", 1).value("llid", json()), 0x0234);
}

// The laser-enable request reaches the OLT as one raw frame from the PON
// MAC to the ONU; a bad MAC sends nothing.
TEST_F(ProvisioningNet, LaserEnableFrameNamesTheOnu) {
  ASSERT_NO_FATAL_FAILURE(adopt_pon("R4.1.0", emu::PonMode::Epon));
  LogCapture cap("WURO");
  EXPECT_FALSE(olt_->enableEponOnuLaser(""));
  EXPECT_FALSE(olt_->enableEponOnuLaser("02:00:00:00:7a"));
  EXPECT_TRUE(cap.has(Level::Error, "MAC Address must be specified to enable the laser of a 10G-EPON ONU"));
  EXPECT_TRUE(cap.has(Level::Error, "Specified MAC Address 02:00:00:00:7a is not valid"));
  ASSERT_TRUE(olt_->enableEponOnuLaser("02:00:00:00:7A:0B"));
  ASSERT_TRUE(common::eventually([&] { return !pon_->laser_enables().empty(); }));
  const auto sent = pon_->laser_enables();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].onu, emu::parse_mac("02:00:00:00:7a:0b"));
  EXPECT_EQ(sent[0].pon, emu::parse_mac(pon::kPonMac));
  // DPoE Set of the Network PON Port's Laser Tx Power Off = 0.
  ASSERT_GE(sent[0].frame.size(), 56u);
  EXPECT_EQ(Bytes(sent[0].frame.begin() + 45, sent[0].frame.begin() + 56),
            (Bytes{0xD6, 0x00, 0x01, 0x01, 0x00, 0xD9, 0x06, 0x05, 0x02, 0x00, 0x00}));
}

// ------------------------------------------------------------ PLOAM actions

TEST_F(ProvisioningNet, SerialNumberActionsCarryVendorAndVssn) {
  ASSERT_NO_FATAL_FAILURE(adopt_pon("R4.1.0", emu::PonMode::Gpon));
  LogCapture cap("WURO");
  ASSERT_TRUE(olt_->disableSerialNumber(true, std::string("ABCD"), 0x1234));
  ASSERT_TRUE(olt_->disableSerialNumber(false));
  const auto actions = pon_->ploam_actions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].leaf, kProvLfDisableSerial);
  EXPECT_EQ(actions[0].octets, (Bytes{'A', 'B', 'C', 'D', 0x00, 0x00, 0x12, 0x34}));
  EXPECT_EQ(actions[1].leaf, kProvLfEnableSerial);
  EXPECT_TRUE(actions[1].octets.empty());
  EXPECT_TRUE(cap.has(Level::Info, "ONU ABCD00001234  Disable Serial Number succeeded"));
  EXPECT_TRUE(cap.has(Level::Info, "ONU All  Enable Serial Number succeeded"));

  struct Case {
    std::optional<std::string> vendor;
    std::optional<std::int64_t> vssn;
    const char* error;
  };
  const std::vector<Case> bad{
      {std::string("ABC"), 1, "Invalid Vendor ID: ABC"},
      {std::string("ABCD"), 0x100000000ll, "Invalid VSSN: 4294967296"},
      {std::string("ABCD"), -1, "Invalid VSSN: -1"},
      {std::string("ABCD"), std::nullopt, "Invalid Vendor ID: ABCD and VSSN: None"},
      {std::nullopt, 7, "Invalid Vendor ID: None and VSSN: 7"},
  };
  p_->clear_requests();
  for (const auto& c : bad) {
    LogCapture one("WURO");
    EXPECT_FALSE(olt_->disableSerialNumber(true, c.vendor, c.vssn)) << c.error;
    EXPECT_TRUE(one.has(Level::Error, c.error)) << lines(one);
  }
  EXPECT_TRUE(p_->requests().empty());
}

TEST_F(ProvisioningNet, DeactivateOnuIdDeregistersAndRefusesZero) {
  ASSERT_NO_FATAL_FAILURE(adopt_pon("R4.1.0", emu::PonMode::Gpon));
  const auto id = pon_->add_gpon_onu("WXYZ", 0x00000009);
  ASSERT_TRUE(id);
  p_->clear_requests();
  LogCapture cap("WURO");
  EXPECT_FALSE(olt_->deactivateOnuId(0));
  EXPECT_FALSE(olt_->deactivateOnuId(std::nullopt));
  EXPECT_TRUE(cap.has(Level::Error, "Invalid ONU-ID (0) passed to deactivateOnuId()"));
  EXPECT_TRUE(cap.has(Level::Error, "Invalid ONU-ID (None) passed to deactivateOnuId()"));
  EXPECT_TRUE(p_->requests().empty());

  ASSERT_TRUE(olt_->deactivateOnuId(static_cast<int>(*id)));
  const auto actions = pon_->ploam_actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].leaf, kProvLfDeactivate);
  EXPECT_EQ(actions[0].number, *id);
  const json row = state_of("WXYZ00000009", 2);
  EXPECT_EQ(row.value("state", 0), 2) << row.dump();
  EXPECT_EQ(row.value("dereg_str", ""), "Host Triggered");
}

// An ONU for deactivateRegisteredOnus: its ONU-ID and whether its MIB
// reset works.
class PloamOnu : public onu_testing::TestOnu {
 public:
  PloamOnu(std::string_view mac, const std::shared_ptr<Olt>& olt, std::optional<int> id, bool mib_ok)
      : TestOnu(mac, olt->getOptions(), olt), id_(id), mib_ok_(mib_ok) {}
  std::optional<int> getOnuId() const override { return id_; }
  bool sendMibReset() override {
    ++mib_resets;
    return mib_ok_;
  }
  int mib_resets = 0;

 private:
  std::optional<int> id_;
  bool mib_ok_;
};

// Every listed ONU is reset (when asked) and deactivated; one failure makes
// the result false without stopping the walk.
TEST_F(ProvisioningNet, DeactivateRegisteredOnusWalksOnAfterAFailure) {
  ASSERT_NO_FATAL_FAILURE(adopt_pon("R4.1.0", emu::PonMode::Gpon));
  auto a = std::make_shared<PloamOnu>("02:00:00:00:81:01", olt_, 3, false);
  auto b = std::make_shared<PloamOnu>("02:00:00:00:81:02", olt_, 4, true);
  ASSERT_TRUE(olt_->addOnu(a));
  ASSERT_TRUE(olt_->addOnu(b));
  EXPECT_TRUE(olt_->deactivateRegisteredOnus(false));
  EXPECT_EQ(a->mib_resets + b->mib_resets, 0);
  EXPECT_FALSE(olt_->deactivateRegisteredOnus(true));
  EXPECT_EQ(a->mib_resets, 1);
  EXPECT_EQ(b->mib_resets, 1);
  std::vector<std::uint64_t> ids;
  for (const auto& act : pon_->ploam_actions())
    if (act.leaf == kProvLfDeactivate && act.number) ids.push_back(*act.number);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 4, 3, 4}));
}

// ------------------------------------------------------------ admission control

TEST_F(ProvisioningNet, AdmissionControlNeedsAnIdAndSurvivesAReboot) {
  ASSERT_NO_FATAL_FAILURE(adopt_pon("R4.1.0", emu::PonMode::Gpon));
  const auto kept = pon_->add_gpon_onu("KEEP", 0x00000001);
  const auto by_osn = pon_->add_gpon_onu("OSNX", 0x00000002);
  ASSERT_TRUE(kept && by_osn);
  p_->clear_requests();
  {
    LogCapture cap("WURO");
    EXPECT_FALSE(olt_->setAdmissionControl());
    EXPECT_FALSE(olt_->setAdmissionControl(std::nullopt, std::string()));
    EXPECT_EQ(cap.count(Level::Error, "Need to specify either Link ID or ONU ID"), 2u);
    EXPECT_TRUE(p_->requests().empty());
    EXPECT_FALSE(olt_->setAdmissionControl(std::nullopt, std::string("NONE00000099"), true));
    EXPECT_TRUE(cap.has(Level::Error, "Unable to find ONU for ONU ID NONE00000099"));
  }
  ASSERT_TRUE(olt_->setAdmissionControl(*kept, std::nullopt, true));
  ASSERT_TRUE(olt_->setAdmissionControl(std::nullopt, std::string("OSNX-00000002"), true));
  EXPECT_EQ(link_uint(*kept, kProvBrPonLink, kProvLfRegAllowed), kProvDisabled);
  EXPECT_EQ(link_uint(*by_osn, kProvBrPonLink, kProvLfRegAllowed), kProvDisabled);
  EXPECT_EQ(state_of("KEEP00000001", 5).value("state", 0), 5);

  // A reboot forgets both; the refresh that follows disallows them again.
  p_->reset();
  ASSERT_TRUE(common::eventually([&] { return !p_->rebooting(); }));
  EXPECT_EQ(link_uint(*kept, kProvBrPonLink, kProvLfRegAllowed), kProvEnabled);
  EXPECT_EQ(link_uint(*by_osn, kProvBrPonLink, kProvLfRegAllowed), kProvEnabled);
  ASSERT_TRUE(olt_->refresh());
  EXPECT_EQ(link_uint(*kept, kProvBrPonLink, kProvLfRegAllowed), kProvDisabled);
  EXPECT_EQ(link_uint(*by_osn, kProvBrPonLink, kProvLfRegAllowed), kProvDisabled);

  // Allowed again: forgotten, the next reboot and refresh leave it allowed.
  ASSERT_TRUE(olt_->setAdmissionControl(*kept, std::nullopt, false));
  EXPECT_EQ(link_uint(*kept, kProvBrPonLink, kProvLfRegAllowed), kProvEnabled);
  p_->reset();
  ASSERT_TRUE(common::eventually([&] { return !p_->rebooting(); }));
  ASSERT_TRUE(olt_->refresh());
  EXPECT_EQ(link_uint(*kept, kProvBrPonLink, kProvLfRegAllowed), kProvEnabled);
  EXPECT_EQ(link_uint(*by_osn, kProvBrPonLink, kProvLfRegAllowed), kProvDisabled);
}

// Disallowed by link id, the ONU is remembered by its OSN: when the OLT
// comes back with the ONUs on each other's link ids, the refresh disallows
// the link the ONU is on now, not the id it had.
TEST_F(ProvisioningNet, ReappliedAdmissionFollowsTheOnuNotTheLinkId) {
  ASSERT_NO_FATAL_FAILURE(adopt_pon("R4.1.0", emu::PonMode::Gpon));
  const auto a = pon_->add_gpon_onu("AAAA", 0x00000001);
  const auto b = pon_->add_gpon_onu("BBBB", 0x00000002);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(olt_->setAdmissionControl(*a, std::nullopt, true));
  // The reboot hands the links out the other way round.
  p_->set({kProvObjPonLink, *a, kProvBrPloam, kProvLfOsn}, ec::octets({'B', 'B', 'B', 'B', 0, 0, 0, 2}));
  p_->set({kProvObjPonLink, *b, kProvBrPloam, kProvLfOsn}, ec::octets({'A', 'A', 'A', 'A', 0, 0, 0, 1}));
  p_->reset();
  ASSERT_TRUE(common::eventually([&] { return !p_->rebooting(); }));
  ASSERT_TRUE(olt_->refresh());
  EXPECT_EQ(link_uint(*b, kProvBrPonLink, kProvLfRegAllowed), kProvDisabled);
  EXPECT_EQ(link_uint(*a, kProvBrPonLink, kProvLfRegAllowed), kProvEnabled);
}

// On EPON the ONU id is the MAC: the base link whose MPCP MAC it is.
TEST_F(ProvisioningNet, EponAdmissionByMacFindsTheBaseLink) {
  ASSERT_NO_FATAL_FAILURE(adopt_pon("R4.1.0", emu::PonMode::Epon));
  pon_->add_epon_onu(emu::parse_mac("02:00:00:00:7d:00"));
  const auto links = pon_->add_epon_onu(emu::parse_mac("02:00:00:00:7e:00"));
  ASSERT_EQ(links.size(), 1u);
  ASSERT_TRUE(olt_->setAdmissionControl(std::nullopt, std::string("02:00:00:00:7E:00"), true));
  EXPECT_EQ(link_uint(links[0].link, kProvBrPonLink, kProvLfRegAllowed), kProvDisabled);
  EXPECT_EQ(state_of("02:00:00:00:7e:00", 5).value("state", 0), 5);
  EXPECT_EQ(state_of("02:00:00:00:7d:00", 1).value("state", 0), 1);
}

}  // namespace olt_onu_provisioning_net_test
}  // namespace wuro
