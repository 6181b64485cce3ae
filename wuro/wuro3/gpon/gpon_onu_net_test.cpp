// A GPON ONU over the wire: the API adopts an emulated XGS-PON OLT over a
// veth pair with one registered ONU behind it; the ONU object writes and
// reads its OMCC link's PLOAM values and adds and removes Data and Xgem
// links, and the emulator shows what arrived.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_l2_model.h"
#include "testing/emulator/omci_personality.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/wuro/wuro3/gpon_onu_net.h"
#include "wuro/lib/omci/omci_common.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/wuro3/gpon/gpon_link.h"
#include "wuro/wuro3/gpon/gpon_onu.h"
#include "wuro/wuro3/gpon/gpon_uni_port.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/network.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/priority_map.h"

namespace wuro {
namespace gpon_onu_net_test {

using namespace olt_testing;
using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;

// Drives a GPON ONU object against an emulated OLT and checks both ends: what the object returns,
// caches and logs, and what the emulator stored or was asked. The tests start with bring_up,
// because the release string decides which calls the object lets out at all. The fixture shares
// one emulator seen from several sides: requests and injected faults through p_, link values
// through pon_, created objects through objects_. Request counts run from the last clear_requests,
// so a write that was skipped or refused locally shows as zero. A LogCapture has to exist before
// the call whose message it is asked about.
constexpr const char* kGponNetOlt = "02:00:00:00:0e:61";
constexpr const char* kVendor = "ALPH";
// The leading zero byte is useful: the engine's text form is later checked as "0x00c0ffee", which
// holds only if it pads to eight digits.
constexpr std::uint32_t kVssn = 0x00c0ffee;
constexpr std::uint8_t kBrPloam = 0x10;
// Both leaves hold another link's id and are read with link_ref. A Data link's base link is the
// OMCC link; an Xgem link's granting link is its Data link.
constexpr std::uint16_t kLfBaseLink = 0x0003, kLfGrantingLink = 0x0004;
constexpr std::uint16_t kLfAllocId = 0x0008, kLfXgemPortId = 0x0009, kLfRegId = 0x000C, kLfExpectedRegId = 0x0012;
constexpr std::uint16_t kLfEqDelay = 0x00B5;

// Adds to the base fixture the ways to count requests per PON Link leaf and to ask the emulator,
// rather than the ONU object, which links exist.
class GponOnuNet : public GponOnuNetTest {
 protected:
  GponOnuNet() : GponOnuNetTest(kGponNetOlt) {}

  // An adopted OLT at `release` with one registered ONU and its objects;
  // with omci the ONU answers OMCI too.
  void bring_up(const std::string& release, bool omci = false, common::Clock* sleeper = nullptr) {
    // The profile is wrapped in std::optional by hand because the two arms of the conditional need
    // a common type, which a bare profile and nullopt do not have.
    bring_up_onu(release, kVendor, kVssn, omci ? std::optional(emu::OmciOnuProfile{}) : std::nullopt, sleeper);
  }

  // Sets of one PON Link leaf the OLT received since the last clear.
  size_t sets_of(std::uint32_t link, std::uint8_t branch, std::uint16_t leaf) const {
    // Counts values, not requests: one Set that carries the leaf together with others adds 1, and
    // one that carries it twice adds 2.
    size_t n = 0;
    for (const auto& r : p_->requests())
      if (r.kind == emu::PaxuRequestKind::Set)
        for (const auto& v : r.values)
          if (v.key.object_type == emu::paxu::obj::kPonLink && v.key.instance == link && v.key.branch == branch &&
              v.key.leaf == leaf)
            ++n;
    return n;
  }
  // A Get names its object type and instance once for the whole request, so those are matched on
  // the request and only branch and leaf on its items.
  size_t gets_of(std::uint32_t link, std::uint8_t branch, std::uint16_t leaf) const {
    size_t n = 0;
    for (const auto& r : p_->requests())
      if (r.kind == emu::PaxuRequestKind::Get && r.object_type == emu::paxu::obj::kPonLink && r.instance == link)
        for (const auto& it : r.items)
          if (it.branch == branch && it.leaf == leaf) ++n;
    return n;
  }
  std::vector<std::uint32_t> pon_links() const { return objects_->pon_links(); }
  bool has_link(std::uint32_t id) const {
    // Kept in a local because pon_links returns by value: begin and end taken from two calls would
    // belong to two different vectors.
    const auto l = pon_links();
    return std::find(l.begin(), l.end(), id) != l.end();
  }

};

// Builds 36 octets as 72 hex digits, running through the capital letters and wrapping after 26.
// Octet 25 is 0x5a (Z), octet 26 is 0x41 (A) again and octet 35 is 0x4a (J), so the id is also
// readable as text.
std::string reg_id_hex() {
  std::string s;
  for (int i = 0; i < 36; ++i) s += fmt::format("{:02x}", 0x41 + i % 26);
  return s;
}

// A plain, case-sensitive substring search over the captured messages. It finds only the exact
// form it is given, so callers must ask separately for the hex digits and for the decoded text.
bool no_line_holds(const LogCapture& cap, const std::string& secret) {
  for (const auto& l : cap.lines())
    if (l.message.find(secret) != std::string::npos) return false;
  return true;
}

TEST_F(GponOnuNet, RegistrationIdIsWrittenWholeAndNeverLogged) {
  ASSERT_NO_FATAL_FAILURE(bring_up("R5.0.0"));
  // Opened before the first write and searched at the end, so the search covers the accepted,
  // skipped, invalid, refused and clearing writes together.
  LogCapture cap("WURO");
  const std::string id = reg_id_hex();
  ASSERT_TRUE(onu_->setRegistrationId(id));
  const auto stored = pon_->link_octets(omcc_, kBrPloam, kLfRegId);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 36u);
  EXPECT_EQ((*stored)[0], 0x41);
  // 35 % 26 is 9, so the last octet is 0x4a. With the size and the first octet, this shows that
  // the value was neither cut nor shifted.
  EXPECT_EQ((*stored)[35], 0x41 + 35 % 26);
  EXPECT_EQ(onu_->getRegistrationIdHex(), id);
  EXPECT_EQ(onu_->getRegistrationIdHex(true), id) << "read back from the OLT";
  EXPECT_EQ(onu_->getRegistrationId(), std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ"));

  p_->clear_requests();
  EXPECT_TRUE(onu_->setRegistrationId(id)) << "the same id";
  EXPECT_TRUE(cap.has(Level::Info, "Skipping change of REG-ID"));
  EXPECT_FALSE(onu_->setRegistrationId(id.substr(1))) << "71 digits";
  // Dropping two digits and adding two keeps the length at 72, so only the non-hex characters can
  // be the reason for the refusal. The line before tests the length alone.
  EXPECT_FALSE(onu_->setRegistrationId(id.substr(2) + "zz")) << "not hex";
  EXPECT_TRUE(cap.has(Level::Error, "Invalid value"));
  // Covers the three calls since clear_requests: the same id, the short one and the non-hex one
  // must all end before a Set goes out.
  EXPECT_EQ(sets_of(omcc_, kBrPloam, kLfRegId), 0u);

  // A refused write names the code, still without the id.
  p_->set_attr_fault({emu::paxu::obj::kPonLink, omcc_, kBrPloam, kLfRegId}, {emu::paxu::rc::kBadParameters, false, true, -1});
  // Changing the first digit turns octet 0x41 into 0x01. The id stays valid hex of full length but
  // differs from the cached one, so it is neither rejected nor skipped and gets as far as the
  // OLT's refusal.
  std::string other = id;
  other[0] = '0';
  EXPECT_FALSE(onu_->setRegistrationId(other));
  EXPECT_TRUE(cap.has(Level::Error, "Failed to set REG-ID"));
  EXPECT_EQ(onu_->getRegistrationIdHex(), id) << "the cache follows only accepted writes";

  // Clearing the id is a write to the same leaf, so the fault has to be lifted first.
  p_->clear_attr_faults();
  ASSERT_TRUE(onu_->setRegistrationId(std::nullopt)) << "cleared";
  EXPECT_EQ(onu_->getRegistrationIdHex(), std::nullopt);
  // The leaf must still be there but hold no octets: clearing writes an empty value, not 36 zero
  // octets.
  const auto cleared = pon_->link_octets(omcc_, kBrPloam, kLfRegId);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(cleared->empty());
  EXPECT_EQ(onu_->getRegistrationIdHex(true), std::nullopt) << "the OLT has none";
  ASSERT_TRUE(onu_->setRegistrationId(id));

  EXPECT_TRUE(no_line_holds(cap, id));
  EXPECT_TRUE(no_line_holds(cap, other));
  // The 71-digit piece would also be found inside a logged whole id. The search after it looks for
  // the decoded text, whose first ten letters come again at its end.
  EXPECT_TRUE(no_line_holds(cap, id.substr(1)));
  EXPECT_TRUE(no_line_holds(cap, "ABCDEFGHIJ"));
  // The controller still gets the id.
  EXPECT_EQ(onu_->getInfo()["Registration Id Hex"], id);
  // The two dumps differ on purpose: getInfo carries the real id, while getClassVariables must
  // show only the mask.
  EXPECT_EQ(onu_->getClassVariables()["registrationIdHex"], "***");
}

TEST_F(GponOnuNet, RegistrationIdNeedsR5) {
  // The same two setters succeed at R5.0.0 in other tests. Here the Set counts matter as much as
  // the return values, since they show that the version check comes before any request.
  ASSERT_NO_FATAL_FAILURE(bring_up("R4.1.0"));
  LogCapture cap("WURO");
  p_->clear_requests();
  EXPECT_FALSE(onu_->setRegistrationId(reg_id_hex()));
  EXPECT_TRUE(cap.has(Level::Error, "Setting REG-ID is not supported on this OLT version"));
  EXPECT_EQ(sets_of(omcc_, kBrPloam, kLfRegId), 0u);
  EXPECT_FALSE(onu_->setEqualizationDelay(json(12)));
  EXPECT_TRUE(cap.has(Level::Error, "Setting Equalization Delay is not supported on this OLT version"));
  EXPECT_EQ(sets_of(omcc_, kBrPloam, kLfEqDelay), 0u);
}

TEST_F(GponOnuNet, ExpectedRegistrationIdAnyIsTheEmptyValue) {
  ASSERT_NO_FATAL_FAILURE(bring_up("R4.1.0"));
  LogCapture cap("WURO");
  ASSERT_TRUE(onu_->setExpectedRegistrationId("ABC"));
  auto stored = pon_->link_octets(omcc_, kBrPloam, kLfExpectedRegId);
  ASSERT_TRUE(stored.has_value());
  Bytes want{'A', 'B', 'C'};
  // The text is padded with NULs to the full 36 octets, so "ABC" is stored as three letters and 33
  // zeros. Reading it back has to cut the padding off again.
  want.resize(36, 0);
  EXPECT_EQ(*stored, want);
  EXPECT_EQ(onu_->getExpectedRegistrationId(true), std::string("ABC")) << "read back, cut at the first NUL";

  p_->clear_requests();
  ASSERT_TRUE(onu_->setExpectedRegistrationId("ANY"));
  stored = pon_->link_octets(omcc_, kBrPloam, kLfExpectedRegId);
  ASSERT_TRUE(stored.has_value());
  // "ANY" exists only on the API side; the OLT holds it as an empty value, unlike a short id,
  // which is padded.
  EXPECT_TRUE(stored->empty());
  EXPECT_EQ(sets_of(omcc_, kBrPloam, kLfExpectedRegId), 1u);
  // The second pass compares "ANY" with what the OLT holds and the cache
  // alike: nothing goes out.
  p_->clear_requests();
  EXPECT_TRUE(onu_->setExpectedRegistrationId("ANY"));
  onu_->getExpectedRegistrationId(true);
  EXPECT_TRUE(onu_->setExpectedRegistrationId("ANY"));
  EXPECT_EQ(sets_of(omcc_, kBrPloam, kLfExpectedRegId), 0u);
  EXPECT_TRUE(cap.has(Level::Info, "Skipping change of Expected REG-ID"));

  // One character more than the 36 octets can hold, then a string of valid length with a control
  // character in it. The Set count below shows that neither went out.
  EXPECT_FALSE(onu_->setExpectedRegistrationId(std::string(37, 'x')));
  EXPECT_FALSE(onu_->setExpectedRegistrationId(std::string("A\x01", 2)));
  EXPECT_EQ(sets_of(omcc_, kBrPloam, kLfExpectedRegId), 0u);
  EXPECT_TRUE(no_line_holds(cap, "ABC"));
}

TEST_F(GponOnuNet, EqualizationDelayAndCounts) {
  ASSERT_NO_FATAL_FAILURE(bring_up("R5.0.0"));
  EXPECT_EQ(onu_->getEqualizationDelay(), 0);
  ASSERT_TRUE(onu_->setEqualizationDelay(json(1234)));
  EXPECT_EQ(pon_->link_uint(omcc_, kBrPloam, kLfEqDelay), 1234u);
  p_->clear_requests();
  EXPECT_TRUE(onu_->setEqualizationDelay(json(1234)));
  EXPECT_EQ(sets_of(omcc_, kBrPloam, kLfEqDelay), 0u) << "unchanged";
  EXPECT_TRUE(onu_->setEqualizationDelay(json(1234), true));
  EXPECT_EQ(sets_of(omcc_, kBrPloam, kLfEqDelay), 1u) << "forced";
  // The argument is json, so its type counts: a string of digits is refused, not converted to a
  // number.
  EXPECT_FALSE(onu_->setEqualizationDelay(json("12")));
  EXPECT_EQ(onu_->getEqualizationDelay(true), 1234);
  EXPECT_EQ(onu_->getEqualizationDelayNoRetries(true), 1234);
  onu_->setRegistered(false);
  EXPECT_FALSE(onu_->equal_delay.has_value()) << "deregistration clears the cache";

  ASSERT_TRUE(pon_->set_gpon_counts(kVendor, kVssn, 7, 9));
  EXPECT_EQ(onu_->getDeregistrationCount(false), 7);
  EXPECT_EQ(onu_->getRegistrationCount(false), 9);
  // The flag clears after the read, so the flagged calls still return 7 and 9 and only the next
  // ones return 0. That the registration count is still 9 here also shows that clearing one
  // counter leaves the other alone.
  EXPECT_EQ(onu_->getDeregistrationCount(true), 7);
  EXPECT_EQ(onu_->getRegistrationCount(true), 9);
  EXPECT_EQ(onu_->getDeregistrationCount(false), 0) << "cleared by the read with the flag";
  EXPECT_EQ(onu_->getRegistrationCount(false), 0);

  EXPECT_FALSE(onu_->getDyingGasp());
  EXPECT_TRUE(onu_->isRegistered());
  EXPECT_TRUE(onu_->setAdmissionControl(true));
  EXPECT_EQ(onu_->getAdmissionControlValue(), std::optional<bool>(true));
  // The emulated PON deregisters and registers the ONU again on its own
  // timer thread: wait for each before the next step.
  EXPECT_TRUE(common::eventually([&] { return onu_->getLastDeregReason() == std::optional<std::string>("Host Triggered"); }));
  EXPECT_TRUE(onu_->setAdmissionControl(false));
  EXPECT_EQ(onu_->getAdmissionControlValue(), std::optional<bool>(false));
  EXPECT_TRUE(common::eventually([&] { return onu_->getLastDeregReason() == std::optional<std::string>("Not Applicable"); }));
  // Placed last because it leaves the ONU unregistered, and the steps above need it registered.
  ASSERT_TRUE(pon_->gpon_dying_gasp(kVendor, kVssn));
  EXPECT_TRUE(onu_->getDyingGasp());
  EXPECT_EQ(onu_->getLastDeregReason(), std::optional<std::string>("Link Inactivity"));
  EXPECT_FALSE(onu_->isRegistered());
}

TEST_F(GponOnuNet, OlderFirmwareGivesDefaultsAndCreatesLinksFirst) {
  ASSERT_NO_FATAL_FAILURE(bring_up("R2.1.0"));
  LogCapture cap("WURO");
  p_->clear_requests();
  EXPECT_EQ(onu_->getEqualizationDelay(), 0);
  EXPECT_EQ(onu_->getEqualizationDelayNoRetries(), 0);
  // The zero delay must come from the object itself: at this release no Get for the leaf may go
  // out, so an equal return value alone would not be enough.
  EXPECT_EQ(gets_of(omcc_, kBrPloam, kLfEqDelay), 0u);
  EXPECT_EQ(onu_->getRegistrationCount(), 0);
  EXPECT_EQ(onu_->getExpectedRegistrationId(), std::string());
  EXPECT_EQ(gets_of(omcc_, kBrPloam, kLfExpectedRegId), 0u);
  EXPECT_FALSE(onu_->setExpectedRegistrationId("ABC"));
  EXPECT_TRUE(cap.has(Level::Error, "Setting Expected REG-ID is not supported on this OLT version"));
  EXPECT_EQ(sets_of(omcc_, kBrPloam, kLfExpectedRegId), 0u);

  // Before R2.2.0 the link is made first, then named.
  ASSERT_TRUE(olt_->ponPort()->setAutoAllocIdAssignment(false));
  const int creates = objects_->creates_of(emu::paxu::obj::kPonLink);
  auto link = onu_->addDataLink(0x530);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(objects_->creates_of(emu::paxu::obj::kPonLink), creates + 1);
  // The create request carried no fields, so the base link and Alloc-ID checked below must have
  // arrived in writes that followed it. At R4.1.0 a single create carries them.
  EXPECT_EQ(objects_->creates_with_fields(emu::paxu::obj::kPonLink), 0);
  EXPECT_EQ(pon_->link_ref(link->linkId, kLfBaseLink), omcc_);
  EXPECT_EQ(pon_->link_uint(link->linkId, kBrPloam, kLfAllocId), 0x530u);
}

TEST_F(GponOnuNet, DataLinkOnTheOmccLinkWithItsAllocId) {
  ASSERT_NO_FATAL_FAILURE(bring_up("R4.1.0"));
  // With automatic assignment off the caller has to supply the Alloc-ID, so passing none is an
  // error. Tests that expect an exact id on the link switch it off first.
  ASSERT_TRUE(olt_->ponPort()->setAutoOnuIdAssignment(false));
  LogCapture cap("WURO");
  EXPECT_EQ(onu_->addDataLink(std::nullopt), nullptr);
  EXPECT_TRUE(cap.has(Level::Error, "The Alloc-ID must be specified"));

  const auto before = pon_links();
  const int with_fields = objects_->creates_with_fields(emu::paxu::obj::kPonLink);
  auto link = std::dynamic_pointer_cast<GponLink>(onu_->addDataLink(0x500));
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->linkType, link_type::Data);
  EXPECT_EQ(link->getAllocId(), 0x500);
  EXPECT_EQ(pon_->link_ref(link->linkId, kLfBaseLink), omcc_);
  EXPECT_EQ(pon_->link_uint(link->linkId, kBrPloam, kLfAllocId), 0x500u);
  EXPECT_EQ(objects_->creates_with_fields(emu::paxu::obj::kPonLink), with_fields + 1) << "made and named at once";
  EXPECT_TRUE(has_link(link->linkId));
  EXPECT_EQ(pon_links().size(), before.size() + 1);
  EXPECT_EQ(onu_->getDataLinks(), (std::vector<std::shared_ptr<Link>>{link}));
  EXPECT_EQ(olt_->getLinkByLinkId(link->linkId), link);

  // Refused Alloc ID: the new link goes again.
  pon_->refuse_alloc_id_writes(emu::paxu::rc::kBadParameters);
  // Taken after the first link was added. Comparing whole lists then shows both that the refused
  // link left nothing on the OLT and that the first one was not touched.
  const auto with_one = pon_links();
  EXPECT_EQ(onu_->addDataLink(0x501), nullptr);
  EXPECT_TRUE(cap.has(Level::Error, "Failed to set Alloc-ID"));
  EXPECT_EQ(pon_links(), with_one);
  EXPECT_EQ(onu_->getDataLinks().size(), 1u);
  pon_->refuse_alloc_id_writes(std::nullopt);

  EXPECT_TRUE(onu_->removeDataLink(link));
  EXPECT_FALSE(has_link(link->linkId));
  EXPECT_TRUE(onu_->getDataLinks().empty());
  EXPECT_EQ(olt_->getLinkByLinkId(link->linkId), nullptr);
}

TEST_F(GponOnuNet, AutomaticAssignmentReadsTheAllocId) {
  ASSERT_NO_FATAL_FAILURE(bring_up("R4.1.0"));
  ASSERT_TRUE(olt_->ponPort()->setAutoOnuIdAssignment(true));
  LogCapture cap("WURO");
  auto link = std::dynamic_pointer_cast<GponLink>(onu_->addDataLink(0x777));
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(cap.has(Level::Warning, "Ignoring Alloc-ID 0x777"));
  // The assigned id is read from the emulator, not written here as a number; what matters is that
  // the object adopted the OLT's choice and not 0x777.
  const auto alloc = pon_->link_uint(link->linkId, kBrPloam, kLfAllocId);
  ASSERT_TRUE(alloc.has_value());
  EXPECT_NE(*alloc, 0x777u);
  EXPECT_EQ(link->getAllocId(), static_cast<int>(*alloc));
  EXPECT_EQ(link->getXGemPortId(), static_cast<int>(*pon_->link_uint(link->linkId, kBrPloam, kLfXgemPortId)));

  // An Xgem link asks the OLT for its Alloc-ID: the Data link's.
  auto x = link->addXgemLink(0x999);
  ASSERT_NE(x, nullptr);
  EXPECT_TRUE(cap.has(Level::Warning, "Ignoring Alloc-ID 0x999 when creating XGEM Link"));
  EXPECT_EQ(x->getAllocId(), link->getAllocId());
  const auto xgem = pon_->link_uint(x->linkId, kBrPloam, kLfXgemPortId);
  ASSERT_TRUE(xgem.has_value());
  EXPECT_NE(*xgem, 0x999u);
  EXPECT_EQ(x->getXGemPortId(), static_cast<int>(*xgem)) << "read by its constructor";
  // The XGEM port id comes first, then the Alloc-ID, after the ONU's own prefix and with a space
  // at the end. Ids 0x401 and 0x500 would give "XGEM/Alloc ID 0x401/0x500 ".
  EXPECT_EQ(x->log_ctxt, onu_->log_ctxt + fmt::format("XGEM/Alloc ID {:#x}/{:#x} ", *xgem, *alloc));
}

TEST_F(GponOnuNet, RemovingADataLinkReportsTheOltsRefusal) {
  ASSERT_NO_FATAL_FAILURE(bring_up("R4.1.0"));
  ASSERT_TRUE(olt_->ponPort()->setAutoOnuIdAssignment(false));
  auto link = onu_->addDataLink(0x520);
  ASSERT_NE(link, nullptr);
  // A link is deleted by writing an action leaf on its generic branch. A fault on that leaf makes
  // only the deletion fail, and only for this link.
  p_->set_attr_fault({emu::paxu::obj::kPonLink, link->linkId, emu::paxu::kBranchGeneric, emu::paxu::kLeafActionDelete},
                     {emu::paxu::rc::kInvalidState, false, true, -1});
  LogCapture cap("WURO");
  EXPECT_FALSE(onu_->removeDataLink(link));
  EXPECT_TRUE(onu_->getDataLinks().empty()) << "forgotten all the same";
  // The two sides now disagree: the ONU no longer lists the link, but the OLT still has it. An
  // Xgem link is handled the other way and stays listed when its deletion is refused.
  EXPECT_TRUE(has_link(link->linkId));
  EXPECT_TRUE(cap.has(Level::Error, "was forgotten but the OLT did not delete it"));
}

TEST_F(GponOnuNet, XgemLinksShareTheDataLinksTcont) {
  ASSERT_NO_FATAL_FAILURE(bring_up("R4.1.0"));
  ASSERT_TRUE(olt_->ponPort()->setAutoOnuIdAssignment(false));
  auto data = std::dynamic_pointer_cast<GponLink>(onu_->addDataLink(0x600));
  ASSERT_NE(data, nullptr);
  // The Data link's XGEM port, as the OLT would give it.
  p_->set({emu::paxu::obj::kPonLink, data->linkId, kBrPloam, kLfXgemPortId}, ec::ui(0x400));
  // The write above went straight to the emulator, past the object, so the object's own copy has
  // to be set to match.
  data->xgemPortId = 0x400;

  auto x1 = data->addXgemLink(0x401);
  ASSERT_NE(x1, nullptr);
  EXPECT_EQ(pon_->link_ref(x1->linkId, kLfGrantingLink), data->linkId);
  EXPECT_EQ(pon_->link_uint(x1->linkId, kBrPloam, kLfXgemPortId), 0x401u);
  EXPECT_EQ(x1->getXGemPortId(), 0x401);
  EXPECT_EQ(x1->getAllocId(), 0x600) << "the Data link's T-CONT";
  EXPECT_EQ(x1->getDataLinkId(), data->linkId);
  EXPECT_EQ(x1->getDataLink(), data);
  EXPECT_FALSE(x1->getUpstreamSla().has_value());

  // A refused XGEM port id takes the new link off the OLT again.
  const auto links_now = pon_links();
  // The fault must be armed before the link exists, so the next instance number is fixed at 0x7E
  // and the fault is set on that link in advance.
  p_->set_next_instance(emu::paxu::obj::kPonLink, 0x7E);
  p_->set_attr_fault({emu::paxu::obj::kPonLink, 0x7E, kBrPloam, kLfXgemPortId}, {emu::paxu::rc::kBadParameters, false, true, -1});
  EXPECT_EQ(data->addXgemLink(0x402), nullptr);
  EXPECT_EQ(pon_links(), links_now);
  p_->clear_attr_faults();

  LogCapture cap("WURO");
  // Xgem links take their Alloc-ID from the Data link and refer to it as their granting link, so
  // they have to be removed first. The last lines of the test follow that order.
  EXPECT_FALSE(onu_->removeDataLink(data));
  EXPECT_TRUE(cap.has(Level::Error, "Can't remove Data Link while XGEM Links reference it"));
  EXPECT_TRUE(has_link(data->linkId));

  // An Xgem link the OLT will not delete stays listed.
  p_->set_attr_fault({emu::paxu::obj::kPonLink, x1->linkId, emu::paxu::kBranchGeneric, emu::paxu::kLeafActionDelete},
                     {emu::paxu::rc::kInvalidState, false, true, -1});
  EXPECT_FALSE(data->removeXgemLink(x1));
  EXPECT_EQ(data->getXgemLinks(), (std::vector<std::shared_ptr<GponLink>>{x1}));
  p_->clear_attr_faults();
  EXPECT_TRUE(data->removeXgemLink(x1));
  EXPECT_TRUE(data->getXgemLinks().empty());
  EXPECT_FALSE(has_link(x1->linkId));
  EXPECT_TRUE(onu_->removeDataLink(data));
}

TEST_F(GponOnuNet, XgemLinksNeedR3) {
  ASSERT_NO_FATAL_FAILURE(bring_up("R2.3.0"));
  ASSERT_TRUE(olt_->ponPort()->setAutoOnuIdAssignment(false));
  auto data = std::dynamic_pointer_cast<GponLink>(onu_->addDataLink(0x610));
  ASSERT_NE(data, nullptr);
  LogCapture cap("WURO");
  // Starts the create count again. The Data link above was itself a create, so the zero below
  // stands for the Xgem link alone.
  p_->clear_requests();
  EXPECT_EQ(data->addXgemLink(0x411), nullptr);
  EXPECT_TRUE(cap.has(Level::Error, "XGEM Links are not supported on this OLT version"));
  EXPECT_EQ(objects_->creates_of(emu::paxu::obj::kPonLink), 0);
}

TEST_F(GponOnuNet, ResetRebootsAndWaitsOnTheSleeper) {
  common::ManualClock sleeper;
  // Sleeping on this clock moves its time forward at once instead of blocking, so the whole reset
  // wait can be measured without spending it.
  sleeper.set_auto_advance(true);
  ASSERT_NO_FATAL_FAILURE(bring_up("R4.1.0", true, &sleeper));
  emu::OmciOnu* ont = pon_->gpon_onu(kVendor, kVssn);
  ASSERT_NE(ont, nullptr);
  ASSERT_NE(onu_->_getOmciCommon(), nullptr);
  const auto t0 = sleeper.now();
  const auto real0 = std::chrono::steady_clock::now();
  // The first field is noDelay, the second asks for traffic to be disabled, which the ONU sees as
  // a MIB reset before the reboot.
  EXPECT_TRUE(onu_->reset(OnuResetArgs{false, true}));
  EXPECT_EQ(ont->mib_resets(), 1) << "traffic disabled first";
  EXPECT_EQ(ont->reboots(), 1);
  EXPECT_EQ(sleeper.now() - t0, kGponOnuResetWait);
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(3)) << "no real wait";
  EXPECT_TRUE(onu_->isDereg);

  // The reset left the object marked as deregistered, so it is put back before the second one.
  onu_->setRegistered(true);
  const auto t1 = sleeper.now();
  EXPECT_TRUE(onu_->reset(OnuResetArgs{true, false}));
  // The ONU's counts add up over both resets: still one MIB reset, because this call did not ask
  // for one, but two reboots.
  EXPECT_EQ(ont->mib_resets(), 1);
  EXPECT_EQ(ont->reboots(), 2);
  EXPECT_EQ(sleeper.now(), t1) << "noDelay";

  // The OMCI statistics show on the OMCC link, accumulated until cleared.
  auto mgmt = onu_->getOmccLink();
  ASSERT_NE(mgmt, nullptr);
  json c = mgmt->getAllCounters(false, true);
  ASSERT_TRUE(c.contains("OMCI/OAM Requests")) << c.dump();
  // One MIB reset and two reboots make three requests. It is a lower bound, as the engine may have
  // sent others.
  EXPECT_GE(c["OMCI/OAM Requests"].get<std::uint64_t>(), 3u);
  c = mgmt->getAllCounters(false);
  EXPECT_EQ(c["OMCI/OAM Requests"], 0) << "cleared by the read before";
}

// The ONU object's OMCI face: its MIB image, its UNI ports and its T-CONTs
// come from the emulated ONU through the ONU's own engine.
TEST_F(GponOnuNet, MibImageUniPortsAndTcontsThroughTheOnu) {
  ASSERT_NO_FATAL_FAILURE(bring_up("R4.1.0", true));
  emu::OmciOnu* ont = pon_->gpon_onu(kVendor, kVssn);
  ASSERT_NE(ont, nullptr);

  OnuMibUploadArgs up;
  up.useStringForKeys = true;
  const json img = onu_->sendMibUpload(up);
  ASSERT_TRUE(img.contains("OnuG")) << img.dump();
  ASSERT_TRUE(img["Omci"]["0"].contains("me_type_table"));
  // By default the table maps class names to class numbers, here OnuG to 256. With addOmciMe false
  // the same key holds an array, so code that reads it has to know which option was used.
  EXPECT_EQ(img["Omci"]["0"]["me_type_table"]["OnuG"], 256);
  up.omci_options = {{"addOmciMe", false}};
  const json bare = onu_->sendMibUpload(up);
  // Without it the Omci ME is a class like any other: its table as rows.
  ASSERT_TRUE(bare["Omci"]["0"].contains("me_type_table")) << bare["Omci"].dump();
  EXPECT_TRUE(bare["Omci"]["0"]["me_type_table"].is_array());

  auto ports = onu_->getUniPorts();
  ASSERT_EQ(ports.size(), 1u) << "one UNI on the circuit pack";
  auto* uni = dynamic_cast<GponUniPort*>(ports[0].get());
  ASSERT_NE(uni, nullptr);
  EXPECT_EQ(uni->meId(), 257);
  EXPECT_EQ(onu_->getUniPorts().size(), 1u) << "kept, not listed twice";

  // T-CONTs from 0x8000 for this vendor; the first one carries Alloc-ID 0x500.
  EXPECT_EQ(onu_->getBaseTcontId(), 0x8000);
  // Nothing carries the Alloc-ID yet. The same lookup succeeds once the ONU's value is changed, so
  // an earlier miss must not be remembered.
  EXPECT_EQ(onu_->getTcontByAllocId(0x500), std::nullopt);
  ont->set_uint("Tcont", 0x8000, "alloc_id", 0x500);
  EXPECT_EQ(onu_->getTcontByAllocId(0x500), 0x8000);
  // 0x8000 now has an Alloc-ID and counts as taken, so the next number is the free one.
  EXPECT_EQ(onu_->getFreeTcont(), 0x8001);
}

TEST_F(GponOnuNet, SegmentCountersOnLinks) {
  ASSERT_NO_FATAL_FAILURE(bring_up("R4.1.0"));
  links_->set_counter(omcc_, "TX Encrypted Frames", 11);
  links_->set_counter(omcc_, "RX Plain Frames", 12);
  auto mgmt = onu_->getOmccLink();
  ASSERT_NE(mgmt, nullptr);
  const json c = mgmt->getAllCounters();
  // The null default makes a missing counter fail the comparison instead of throwing.
  EXPECT_EQ(c.value("TX Encrypted Segments", json()), 11);
  EXPECT_EQ(c.value("RX Plain Segments", json()), 12);
  EXPECT_FALSE(c.contains("TX Encrypted Frames"));
  EXPECT_FALSE(c.contains("RX Plain Frames"));
}

TEST_F(GponOnuNet, EngineIsDroppedWithTheOltsTransport) {
  ASSERT_NO_FATAL_FAILURE(bring_up("R4.1.0", true));
  emu::OmciOnu* ont = pon_->gpon_onu(kVendor, kVssn);
  ASSERT_NE(ont, nullptr);
  auto* engine = onu_->_getOmciCommon();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->vendor_id(), kVendor);
  EXPECT_EQ(engine->vssn(), "0x00c0ffee");  // the engine's own text of the hex it was given
  EXPECT_EQ(engine->rsp_timeout(), std::chrono::seconds(3));
  EXPECT_EQ(onu_->_getOmciCommon(), engine) << "kept while the transport is valid";
  // The engine takes its transaction ids from the ONU's counter.
  ASSERT_TRUE(onu_->setTransCorrelationId(4321));
  ont->clear_requests();
  ASSERT_TRUE(onu_->reset(OnuResetArgs{true, false}));
  EXPECT_EQ(ont->reboots(), 1);
  const auto sent = ont->requests();
  ASSERT_EQ(sent.size(), 1u);
  // The counter is raised before use: set to 4321, the next request carries 4322 and the ONU keeps
  // that number. Exactly one request is expected because this reset asks for no MIB reset.
  EXPECT_EQ(sent[0].msg.tid, 4322);
  EXPECT_EQ(onu_->getTransCorrelationId(), 4322);
  // The OLT's clean-up finishes its transport: the ONU lets go of the
  // engine built on it and finds no new one to build on.
  olt_->cleanup(false);
  EXPECT_EQ(onu_->_getOmciCommon(), nullptr);
  EXPECT_FALSE(onu_->reset(OnuResetArgs{true, false}));
  // The count has not moved since before the clean-up, so the failed reset sent no reboot to the
  // ONU.
  EXPECT_EQ(ont->reboots(), 1);
}

// Priority maps spread a Data link's traffic over its Xgem links by XGEM
// port offset: XGEM ids 0x400 (the Data link), 0x401 and 0x402.
TEST_F(GponOnuNet, PriorityMapRulesCountXgemPorts) {
  ASSERT_NO_FATAL_FAILURE(bring_up("R3.1.0"));
  ASSERT_TRUE(olt_->ponPort()->setAutoOnuIdAssignment(false));
  auto data = std::dynamic_pointer_cast<GponLink>(onu_->addDataLink(0x700));
  ASSERT_NE(data, nullptr);
  p_->set({emu::paxu::obj::kPonLink, data->linkId, kBrPloam, kLfXgemPortId}, ec::ui(0x400));
  data->xgemPortId = 0x400;
  auto x1 = data->addXgemLink(0x401);
  auto x2 = data->addXgemLink(0x402);
  ASSERT_TRUE(x1 && x2);
  EXPECT_EQ(data->getXgemLinks(), (std::vector<std::shared_ptr<GponLink>>{x1, x2}));

  const auto ids = objects_->priority_maps();
  ASSERT_GE(ids.size(), 4u);
  // Writes the offsets into the emulator, then makes the map object read them again, as it might
  // hold older ones. It uses EXPECT because ASSERT returns no value and cannot be used in a lambda
  // that returns one.
  const auto map_with = [&](std::uint32_t id, std::vector<std::uint64_t> offsets) {
    objects_->set_priority_map_offsets(id, offsets);
    auto m = olt_->getPriorityMap(id);
    EXPECT_NE(m, nullptr);
    if (m) m->getLinkOffsets(true);
    return m;
  };
  // With two Xgem links an offset may be 0 to 2. The four maps are one with zeros only, one that
  // reaches 3 and is out of range, one that reaches 2 and one that stops at 1.
  auto zeros = map_with(ids[0], {0, 0, 0, 0, 0, 0, 0, 0});
  auto too_far = map_with(ids[1], {0, 1, 2, 3, 0, 0, 0, 0});
  auto two = map_with(ids[2], {0, 1, 0, 1, 0, 1, 0, 2});
  auto one = map_with(ids[3], {0, 1, 0, 1, 0, 1, 0, 1});
  ASSERT_TRUE(zeros && too_far && two && one);
  LogCapture cap("WURO");
  EXPECT_FALSE(data->setPriorityMap(zeros));
  EXPECT_TRUE(cap.has(Level::Error, "containing only zero-valued Link Offsets"));
  EXPECT_FALSE(data->setPriorityMap(too_far));
  EXPECT_TRUE(cap.has(Level::Error, "maximum Link Offset (3) that is greater than the number of XGEM Links (2)"));
  EXPECT_FALSE(x1->setPriorityMap(one));
  EXPECT_TRUE(cap.has(Level::Error, "Priority Maps can only be set on Data Links"));

  ASSERT_TRUE(data->setPriorityMap(one));
  EXPECT_EQ(data->getPriorityMap(true), one);
  // x1 sits at offset 1, which the map names; x2 at offset 2, which it does
  // not (as Alloc-ID offsets both would be 0).
  EXPECT_FALSE(data->removeXgemLink(x1));
  EXPECT_TRUE(cap.has(Level::Error, "cannot be deleted until the Priority Map is removed"));
  EXPECT_TRUE(has_link(x1->linkId));
  EXPECT_TRUE(data->removeXgemLink(x2));
  EXPECT_FALSE(has_link(x2->linkId));

  // A gap in the XGEM ids: 0x400, 0x401, 0x403.
  auto x3 = data->addXgemLink(0x403);
  ASSERT_NE(x3, nullptr);
  // A null map removes the current one. The log is cleared next, so the messages checked
  // afterwards can only come from later calls.
  ASSERT_TRUE(data->setPriorityMap(nullptr));
  cap.clear();
  // The highest offset, 2, equals the number of Xgem links, so the range check passes. Offset 2
  // would mean port 0x402, but the links hold 0x401 and 0x403, and the order check refuses the
  // map.
  EXPECT_FALSE(data->setPriorityMap(two));
  EXPECT_TRUE(cap.has(Level::Error, "XGEM Port Ids must be in consecutive order"));
  EXPECT_TRUE(data->removeXgemLink(x3));

  // Inlets on the Data link block the map both ways.
  l2_ = std::make_unique<emu::OltL2Model>(*p_);
  p_->add_object(emu::paxu::obj::kEthChannel, 0);
  auto net = olt_->addNetwork("L2Switched", {100, NO_TAG, NO_TAG}, std::nullopt, false);
  ASSERT_NE(net, nullptr);
  // The inlet is on the Xgem link, yet it must block a map on the Data link. Only x1 is left by
  // now, and the map stops at offset 1, so range and order cannot be the reason for the refusal.
  auto inlet = net->addPonInlet(x1, {NO_TAG, 5, ANY_TAG});
  ASSERT_NE(inlet, nullptr);
  cap.clear();
  EXPECT_FALSE(data->setPriorityMap(one));
  EXPECT_TRUE(cap.has(Level::Error, "Unable to assign Priority Map to this link until all L2SD PON Inlets related to XGEM Port Link"));
  ASSERT_TRUE(net->removePonInlet(inlet));
  ASSERT_TRUE(data->setPriorityMap(one));
  // The other direction: the map is in place first, then an inlet on the Data link itself must
  // keep it from being removed, and the last check shows that the map is still set.
  inlet = net->addPonInlet(data, {NO_TAG, 6, ANY_TAG});
  ASSERT_NE(inlet, nullptr);
  EXPECT_FALSE(data->setPriorityMap(nullptr));
  EXPECT_TRUE(cap.has(Level::Error, "Unable to remove Priority Map from this link until all L2SD PON Inlets related to this Link"));
  EXPECT_EQ(data->getPriorityMap(true), one);
}

}  // namespace gpon_onu_net_test
}  // namespace wuro
