/*
 * Drives the emulated OLT's object model with hand-built PAXU requests and compares the answers on
 * the wire with what the model reports to the test. A Body collects contexts, VCs and VDs; send()
 * frames it, feeds it to the emulator in the calling thread and splits the single answer into
 * AnsVc entries, which set1, get1, set_codes and create_on reduce to a code, hex text or an
 * instance. make() has to run before these helpers, as p_, pon_ and objects_ are empty until then;
 * calling it again switches to a new device with fresh models.
 */
#include "testing/emulator/olt_object_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "testing/emulator/paxu_ec_reader.h"
#include "testing/emulator/paxu_test_wire.h"

namespace testkit::emu {
namespace olt_object_model_test {  // named: a unity batch must not carry its using-directives into the next file

using namespace paxu;
using namespace obj_leaf;

const char* kObjHost = "02:00:00:00:0f:21";

// Takes the first operand by value, so the caller's bytes stay as they were and the joined copy is
// returned.
Bytes om_t_cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One VC of an answer: its length or code byte and the value it carries.
struct AnsVc {
  uint8_t branch = 0;
  uint16_t leaf = 0;
  // Below 0x80 it is the length of the value, with 0 meaning 128 bytes; from 0x80 up it is a
  // return code and no value follows.
  uint8_t code = 0;  // the byte after the leaf
  // Holds the joined pieces when the value was spread over several VCs, and stays empty for a
  // return code.
  Bytes value{};
};

// A request body written out by hand: object contexts, VCs and VDs.
class Body {
 public:
  // Later VCs and VDs apply to this object until the next ctx(). The instance is four bytes, high
  // byte first, so instance 3 goes out as 00 00 00 03.
  Body& ctx(uint16_t type, uint32_t inst) {
    b_ = om_t_cat(b_, Bytes{kBranchObjectContext, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 4,
                            static_cast<uint8_t>(inst >> 24), static_cast<uint8_t>(inst >> 16),
                            static_cast<uint8_t>(inst >> 8), static_cast<uint8_t>(inst)});
    return *this;
  }
  // The length has a single byte, and from 0x80 up that byte reads as a code, so values given here
  // must stay under 128 bytes.
  Body& vc(uint8_t branch, uint16_t leaf, const Bytes& v) {
    b_ = om_t_cat(b_, Bytes{branch, static_cast<uint8_t>(leaf >> 8), static_cast<uint8_t>(leaf),
                            static_cast<uint8_t>(v.size())});
    b_ = om_t_cat(b_, v);
    return *this;
  }
  // Only names an attribute, with neither length nor value, which is the form a Get asks in.
  Body& vd(uint8_t branch, uint16_t leaf) {
    b_ = om_t_cat(b_, Bytes{branch, static_cast<uint8_t>(leaf >> 8), static_cast<uint8_t>(leaf)});
    return *this;
  }
  // Action Create of `type` on the current context.
  Body& create(uint16_t type) { return vc(kBranchGeneric, kLeafActionCreate, ec::vd(kBranchObjectContext, type)); }
  // Like create(), an action on the current context, but with the empty EC as its value because
  // the context already says what to delete.
  Body& del() { return vc(kBranchGeneric, kLeafActionDelete, ec::empty()); }
  // Two zero bytes close the request, since a zero branch ends the list. b_ itself is not changed,
  // so one Body can be sent more than once.
  Bytes bytes() const { return om_t_cat(b_, Bytes{0, 0}); }

 private:
  Bytes b_;
};

Bytes u(uint64_t v) { return ec::ui(v); }
Bytes ref(uint16_t type, uint32_t inst) { return ec::oc(type, inst); }
// The order of ids matters: the tests compare whole tables as hex, so the ids must be given in the
// order the OLT lists them.
Bytes refs(uint16_t type, const std::vector<uint32_t>& ids) {
  std::vector<Bytes> ocs;
  for (uint32_t i : ids) ocs.push_back(ec::oc(type, i));
  return ec::record(ocs);
}
// A Capture Protocols table of (protocol, action) rows.
// The empty table is the lone empty EC.
Bytes captures(const std::vector<std::pair<uint64_t, uint64_t>>& rows) {
  if (rows.empty()) return ec::empty();
  Bytes out;
  // Each row is a sequence of its own and the rows simply follow one another, with no container
  // around them; offsets() below differs by putting all its numbers into one sequence.
  for (const auto& [p, a] : rows) out = om_t_cat(out, ec::sequence({ec::ui(p), ec::ui(a)}));
  return out;
}
Bytes offsets(const std::vector<uint64_t>& o) {
  std::vector<Bytes> items;
  for (uint64_t v : o) items.push_back(ec::ui(v));
  return ec::sequence(items);
}

// An OLT of one mode and release with its PON port and object models,
// answering frames fed to it in the test's thread.
class ObjectModelTest : public TappedEmuFixture {
 protected:
  // May be called several times in a test. The old models go first, objects_ before pon_, in the
  // reverse of their building order, and then the next device is attached.
  void make(PonMode mode, const std::string& release) {
    objects_.reset();
    pon_.reset();
    PaxuOptions po;
    po.release = release;
    // The last MAC byte is made from decimal digits, 40 for the first device and 41 for the
    // second, so a new device never shares the address of an earlier one in the same test.
    p_ = &PaxuPersonality::attach(emu_.add_device("02:00:00:00:0e:" + std::to_string(40 + devices_++)), po);
    PonPortOptions o;
    o.mode = mode;
    pon_ = std::make_unique<OltPonPortModel>(*p_, o);
    objects_ = std::make_unique<OltObjectModel>(*p_);
    forget_answers();
  }

  // The VCs of the one answer to a request (object contexts left out).
  std::vector<AnsVc> send(uint8_t opcode, const Body& body) {
    // Answers to earlier requests must go, or the check for exactly one answer below would count
    // them.
    forget_answers();
    emu_.receive(request_frame(p_->device()->mac(), parse_mac(kObjHost), from_hex("a8 c8 03 00 50 fe 2a ea 15"), opcode,
                               body.bytes()));
    std::vector<AnsVc> out;
    auto a = answers();
    // No answer and several answers both give an empty list, which the helpers below turn into a
    // result that fails the test's comparison.
    if (a.size() != 1) return out;
    const Bytes& f = a[0];
    // The first VC of an answer starts at byte 22 of the frame; the walk ends at a zero branch or
    // when fewer than four bytes are left.
    size_t at = 22;
    Bytes pieces;  // of a value continued in the next VC (leaf bit 15)
    while (at + 4 <= f.size() && f[at] != 0) {
      // The top bit of the leaf is the continuation mark, not part of the number: 87 0F is leaf
      // 0x070F with more to come.
      AnsVc v{f[at], static_cast<uint16_t>((f[at + 1] << 8 | f[at + 2]) & 0x7FFF), f[at + 3], {}};
      const bool more = (f[at + 1] & 0x80) != 0;
      at += 4;
      // A return code has no bytes after it, so at already stands on the next VC and this part is
      // skipped.
      if (more || v.code < 0x80) {
        // A continued piece is always 128 bytes whatever its length byte says, and a final length
        // of 0 also means 128. A value of 200 bytes thus arrives as 128 with the mark set and then
        // 72 without it.
        const size_t len = more || v.code == 0 ? 128 : v.code;
        // A piece that would run past the frame stops the walk, and only the VCs completed before
        // it are returned.
        if (at + len > f.size()) break;
        pieces.insert(pieces.end(), f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + len));
        at += len;
        // Nothing is stored yet: the bytes wait in pieces until the VC without the mark arrives
        // and takes them all.
        if (more) continue;
        v.value = std::move(pieces);
        // A moved-from vector has no guaranteed content, so it is cleared before the next value
        // collects into it.
        pieces.clear();
      }
      // Contexts have to be walked through to find the next VC, but they say only which object
      // follows.
      if (v.branch != kBranchObjectContext) out.push_back(std::move(v));
    }
    return out;
  }
  // The code of every VC of a Set answer, in order.
  std::vector<uint8_t> set_codes(const Body& body) {
    // A successful create answers with a value instead of a code, so its entry here is the length
    // of that value, 0x09.
    std::vector<uint8_t> out;
    for (const auto& v : send(op::kSet, body)) out.push_back(v.code);
    return out;
  }
  uint8_t set1(uint16_t type, uint32_t inst, uint8_t branch, uint16_t leaf, const Bytes& v) {
    auto c = set_codes(Body().ctx(type, inst).vc(branch, leaf, v));
    // 0 stands for an answer that did not hold exactly one VC.
    return c.size() == 1 ? c[0] : 0;
  }
  // A single-VD Get: the value, or the code as "code xx".
  std::string get1(uint16_t type, uint32_t inst, uint8_t branch, uint16_t leaf) {
    // The hex includes the EC's own header, so it is compared with to_hex(u(5)) and not with a
    // bare number. An empty table reads "80", which the "code " prefix keeps apart from a return
    // code.
    auto a = send(op::kGet, Body().ctx(type, inst).vd(branch, leaf));
    if (a.size() != 1) return "no answer";
    if (a[0].code >= 0x80) return "code " + to_hex(Bytes{a[0].code});
    return to_hex(a[0].value);
  }
  std::optional<uint32_t> create_on(uint16_t parent, uint32_t parent_inst, uint16_t type) {
    auto a = send(op::kSet, Body().ctx(parent, parent_inst).create(type));
    // Success is a nine-byte value naming the created object. A return code, or a value of another
    // length, gives nullopt.
    if (a.size() != 1 || a[0].code >= 0x80 || a[0].value.size() != 9) return std::nullopt;
    const Bytes& v = a[0].value;
    // The instance is in the last four bytes, high byte first: 00 00 00 03 gives 3.
    return static_cast<uint32_t>(v[5] << 24 | v[6] << 16 | v[7] << 8 | v[8]);
  }

  // Counts on through every make() of a test and is never set back, which keeps the MAC addresses
  // apart.
  int devices_ = 0;
  PaxuPersonality* p_ = nullptr;
  std::unique_ptr<OltPonPortModel> pon_;
  std::unique_ptr<OltObjectModel> objects_;
};

constexpr uint16_t kTp = obj::kTrafficProfile, kTc = obj::kTrafficControl, kPl = obj::kPonLink;
constexpr uint16_t kPf = obj::kProtocolFilter, kPm = obj::kPriorityMap;

// A Gpon OLT starts with three profiles and an Epon one with two, so the first created profile on
// Gpon takes instance 3.
TEST_F(ObjectModelTest, DefaultProfilesAndTheValuesOfANewOne) {
  make(PonMode::Epon, "R4.1.0");
  EXPECT_EQ(objects_->profiles(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(get1(obj::kDevice, 0, kBranchDevice, kTrafficProfileTable), to_hex(refs(kTp, {0, 1})));
  make(PonMode::Gpon, "R4.1.0");
  EXPECT_EQ(objects_->profiles(), (std::vector<uint32_t>{0, 1, 2}));

  auto id = create_on(obj::kDevice, 0, kTp);
  ASSERT_EQ(id, 3u);
  const auto pv = objects_->profile(3);
  ASSERT_TRUE(pv);
  EXPECT_EQ(pv->numbers.size(), 12u);  // every field but the name
  EXPECT_EQ(pv->name, "");
  // Every field of the new profile reads back, on the wire too.
  for (const auto& row : traffic_profile_fields()) {
    // The one field on the Generic branch is the name, which starts as empty text; the others
    // start at the number the field table gives.
    const std::string want = row.branch == kBranchGeneric ? to_hex(ec::text("")) : to_hex(u(row.initial));
    EXPECT_EQ(get1(kTp, 3, row.branch, row.leaf), want) << row.name;
  }

  // Before R3.2.0 the two newer fields do not exist at all.
  make(PonMode::Gpon, "R3.1.0");
  id = create_on(obj::kDevice, 0, kTp);
  ASSERT_TRUE(id);
  // Ten are left of the twelve, and the two that went, Grant Limit and Best Effort Priority, are
  // refused for reading and for writing alike.
  EXPECT_EQ(objects_->profile(*id)->numbers.size(), 10u);
  EXPECT_EQ(get1(kTp, *id, kBranchTrafficProfile, kGrantLimit), "code a1");
  EXPECT_EQ(set1(kTp, *id, kBranchTrafficProfile, kBestEffortPriority, u(2)), rc::kUnsupported);
}

TEST_F(ObjectModelTest, ProfileSetsOutsideTheirRangesAreRefused) {
  // The want code also decides the read-back: only kNoError means that the value must have been
  // stored.
  struct Case {
    uint8_t branch;
    uint16_t leaf;
    Bytes value;
    uint8_t want;
  };
  const std::string name33(33, 'n');
  // Most rows sit right at a limit, such as 10000000 accepted and 10000001 refused. They run in
  // order on one profile, so each row starts from what the last accepted one left in its field.
  const Case cases[] = {
      {kBranchTrafficProfile, kGuaranteedRate, u(0), rc::kNoError},  // disabled
      {kBranchTrafficProfile, kGuaranteedRate, u(127), rc::kBadParameters},
      {kBranchTrafficProfile, kGuaranteedRate, u(128), rc::kNoError},
      {kBranchTrafficProfile, kGuaranteedRate, u(10000000), rc::kNoError},
      {kBranchTrafficProfile, kGuaranteedRate, u(10000001), rc::kBadParameters},
      {kBranchTrafficProfile, kBestEffortRate, u(100), rc::kBadParameters},
      {kBranchTrafficProfile, kBestEffortRate, u(63962160), rc::kNoError},
      {kBranchTrafficProfile, kBestEffortRate, u(63962161), rc::kBadParameters},
      {kBranchTrafficProfile, kFixedRate, u(8000001), rc::kBadParameters},
      {kBranchTrafficProfile, kGuaranteedMbs, u(15999), rc::kBadParameters},
      {kBranchTrafficProfile, kGuaranteedMbs, u(1000000), rc::kNoError},
      {kBranchTrafficProfile, kBestEffortMbs, u(1073725440), rc::kNoError},
      {kBranchTrafficProfile, kBestEffortMbs, u(1073725441), rc::kBadParameters},
      {kBranchTrafficProfile, kMaxGrantPeriod, u(0), rc::kBadParameters},  // no "disabled" form
      {kBranchTrafficProfile, kMaxGrantPeriod, u(200), rc::kNoError},
      {kBranchTrafficProfile, kMaxGrantPeriod, u(201), rc::kBadParameters},
      {kBranchTrafficProfile, kMinGrantPeriod, u(101), rc::kBadParameters},
      {kBranchTrafficProfile, kServiceLimit, u(1), rc::kBadParameters},
      {kBranchTrafficProfile, kServiceLimit, u(151), rc::kBadParameters},
      {kBranchTrafficProfile, kGuaranteedPriority, u(9), rc::kBadParameters},
      {kBranchTrafficProfile, kBestEffortPriority, u(0), rc::kBadParameters},
      {kBranchTrafficProfile, kGrantLimit, u(15), rc::kNoError},
      {kBranchTrafficProfile, kGrantLimit, u(16), rc::kBadParameters},
      {kBranchTrafficProfile, kWeight, u(0xFFFFFFFF), rc::kNoError},
      {kBranchTrafficProfile, kGuaranteedRate, ec::text("x"), rc::kBadParameters},  // not one number
      {kBranchGeneric, kName, ec::text(std::string(32, 'n')), rc::kNoError},
      {kBranchGeneric, kName, ec::text(name33), rc::kBadParameters},
  };
  make(PonMode::Gpon, "R4.1.0");
  const auto id = create_on(obj::kDevice, 0, kTp);
  ASSERT_TRUE(id);
  for (const auto& c : cases) {
    // Read anew for every row, because earlier rows have changed the field: 10000001 must leave
    // the 10000000 stored just before it.
    const std::string before = get1(kTp, *id, c.branch, c.leaf);
    EXPECT_EQ(set1(kTp, *id, c.branch, c.leaf, c.value), c.want) << std::hex << c.leaf << " " << to_hex(c.value);
    // A refused value leaves the field as it was; an accepted one is stored.
    EXPECT_EQ(get1(kTp, *id, c.branch, c.leaf), c.want == rc::kNoError ? to_hex(c.value) : before) << std::hex << c.leaf;
  }
}

TEST_F(ObjectModelTest, ReferenceTableFollowsTheControlsAndGuardsDeletion) {
  make(PonMode::Epon, "R4.1.0");
  const auto prof = create_on(obj::kDevice, 0, kTp);
  const auto ctl = create_on(obj::kDevice, 0, kTc);
  ASSERT_TRUE(prof && ctl);
  EXPECT_EQ(get1(kTp, *prof, kBranchTrafficProfile, kTpReferenceTable), "80");  // the empty table

  // Only the control is written. The profile's reference table is derived from the controls that
  // name it, so it changes without a write of its own.
  EXPECT_EQ(set1(kTc, *ctl, kBranchTrafficControl, kTcTrafficProfile, ref(kTp, *prof)), rc::kNoError);
  EXPECT_EQ(get1(kTp, *prof, kBranchTrafficProfile, kTpReferenceTable), to_hex(refs(kTc, {*ctl})));
  EXPECT_EQ(objects_->profile_references(*prof), std::vector<uint32_t>{*ctl});

  // Referenced: refused, and still there.
  EXPECT_EQ(set_codes(Body().ctx(kTp, *prof).del()), std::vector<uint8_t>{rc::kInvalidState});
  EXPECT_TRUE(objects_->profile(*prof));

  // References name profiles that exist, and only profiles.
  EXPECT_EQ(set1(kTc, *ctl, kBranchTrafficControl, kTcTrafficProfile, ref(kTp, 77)), rc::kBadParameters);
  // The instance number is right but the type is a PON link, so the type has to be checked as well
  // as the number.
  EXPECT_EQ(set1(kTc, *ctl, kBranchTrafficControl, kTcTrafficProfile, ref(kPl, *prof)), rc::kBadParameters);
  EXPECT_EQ(objects_->control(*ctl)->profile, prof);

  // Moving the control to default profile 0 takes away the last reference, and the delete refused
  // above now passes.
  EXPECT_EQ(set1(kTc, *ctl, kBranchTrafficControl, kTcTrafficProfile, ref(kTp, 0)), rc::kNoError);
  EXPECT_EQ(set_codes(Body().ctx(kTp, *prof).del()), std::vector<uint8_t>{rc::kNoError});
  EXPECT_FALSE(objects_->profile(*prof));

  // Default profiles are never deleted, referenced or not.
  EXPECT_EQ(set_codes(Body().ctx(kTp, 1).del()), std::vector<uint8_t>{rc::kInvalidState});
  EXPECT_EQ(objects_->profiles(), (std::vector<uint32_t>{0, 1}));
}

TEST_F(ObjectModelTest, ControlPolicyAndTargets) {
  make(PonMode::Epon, "R4.1.0");
  // A new link brings its own two SLA controls, which is why the tables below hold more than the
  // control created here.
  const uint32_t link = objects_->add_pon_link();
  const auto ctl = create_on(obj::kDevice, 0, kTc);
  ASSERT_TRUE(ctl);
  EXPECT_EQ(set1(kTc, *ctl, kBranchTrafficControl, kSchedulingPolicy, u(7)), rc::kBadParameters);
  EXPECT_EQ(set1(kTc, *ctl, kBranchTrafficControl, kSchedulingPolicy, u(4)), rc::kNoError);
  EXPECT_EQ(set1(kTc, *ctl, kBranchTrafficControl, kAddTarget, ref(kPl, link)), rc::kNoError);
  // No link has this instance, so the target is refused and the table read next still holds one
  // entry.
  EXPECT_EQ(set1(kTc, *ctl, kBranchTrafficControl, kAddTarget, ref(kPl, link + 50)), rc::kBadParameters);
  EXPECT_EQ(get1(kTc, *ctl, kBranchTrafficControl, kTargetTable), to_hex(refs(kPl, {link})));
  // The link now lists three controls: its two SLA controls and this one.
  const auto us = objects_->sla_control(link, SchedulingPolicy::UpstreamSla);
  const auto ds = objects_->sla_control(link, SchedulingPolicy::DownstreamSla);
  ASSERT_TRUE(us && ds);
  // The link's own controls come first, then the one that was aimed at it later.
  EXPECT_EQ(get1(kPl, link, kBranchPonLink, kPlReferenceTable), to_hex(refs(kTc, {*us, *ds, *ctl})));

  EXPECT_EQ(set1(kTc, *ds, kBranchTrafficControl, kRemoveTarget, ref(kPl, link)), rc::kNoError);
  // The first removal already took the link out, so the second finds no such target.
  EXPECT_EQ(set1(kTc, *ds, kBranchTrafficControl, kRemoveTarget, ref(kPl, link)), rc::kNotFound);
  EXPECT_EQ(get1(kPl, link, kBranchPonLink, kPlReferenceTable), to_hex(refs(kTc, {*us, *ctl})));
  // The action is no attribute of its own.
  EXPECT_EQ(get1(kTc, *ds, kBranchTrafficControl, kRemoveTarget), "code a1");

  // The Device lists every control; a deleted one leaves the table.
  EXPECT_EQ(get1(obj::kDevice, 0, kBranchDevice, kTrafficControlTable), to_hex(refs(kTc, {*us, *ds, *ctl})));
  EXPECT_EQ(set_codes(Body().ctx(kTc, *ds).del()), std::vector<uint8_t>{rc::kNoError});
  EXPECT_EQ(get1(obj::kDevice, 0, kBranchDevice, kTrafficControlTable), to_hex(refs(kTc, {*us, *ctl})));
}

TEST_F(ObjectModelTest, PonLinkCreatedWithItsFieldsFromR220Only) {
  // One request: create under the PON Port, then Unicast 0 on "last created".
  const Body one = Body().ctx(obj::kPonPort, 0).create(kPl).ctx(kPl, kLastCreatedInstance).vc(kBranchPonLink, kUnicast, u(0));
  make(PonMode::Gpon, "R2.2.0");
  // Two VCs come back: 0x09 is the length of the created object's context, and the code after it
  // answers the Unicast write.
  ASSERT_EQ(set_codes(one), (std::vector<uint8_t>{0x09, rc::kNoError}));  // the created OC, then the Unicast
  const auto links = objects_->pon_links();
  ASSERT_EQ(links.size(), 1u);
  const uint32_t link = links[0];
  EXPECT_EQ(objects_->creates_of(kPl), 1);
  EXPECT_EQ(objects_->creates_with_fields(kPl), 1);
  // Unicast 0 makes it a flooding link, so it stands in the multicast table as well as in the
  // table of all links.
  EXPECT_EQ(get1(obj::kPonPort, 0, kBranchPonPort, kMulticastLinkTable), to_hex(refs(kPl, {link})));
  EXPECT_EQ(get1(obj::kPonPort, 0, kBranchPonPort, kPonLinkTable), to_hex(refs(kPl, {link})));

  // Its two SLA controls on the default profiles, listed by the link.
  const auto us = objects_->sla_control(link, SchedulingPolicy::UpstreamSla);
  const auto ds = objects_->sla_control(link, SchedulingPolicy::DownstreamSla);
  ASSERT_TRUE(us && ds);
  // Upstream starts on profile 0 and downstream on profile 1, so profile 1 lists the downstream
  // control alone.
  EXPECT_EQ(objects_->control(*us)->profile, 0u);
  EXPECT_EQ(objects_->control(*ds)->profile, 1u);
  EXPECT_EQ(get1(kPl, link, kBranchPonLink, kPlReferenceTable), to_hex(refs(kTc, {*us, *ds})));
  EXPECT_EQ(get1(kTc, *us, kBranchTrafficControl, kSchedulingPolicy), to_hex(u(1)));
  EXPECT_EQ(get1(kTc, *ds, kBranchTrafficControl, kSchedulingPolicy), to_hex(u(2)));
  EXPECT_EQ(get1(kTp, 1, kBranchTrafficProfile, kTpReferenceTable), to_hex(refs(kTc, {*ds})));

  // Before R2.2.0 the same request creates the link but cannot reach it.
  make(PonMode::Gpon, "R2.1.0");
  // The create still takes effect. Only the "last created" instance is not resolved, so the
  // Unicast write finds no object.
  EXPECT_EQ(set_codes(one), (std::vector<uint8_t>{0x09, rc::kNotFound}));
  ASSERT_EQ(objects_->pon_links().size(), 1u);
  const uint32_t old = objects_->pon_links()[0];
  // The link stayed unicast, as a plain create leaves it, so the multicast table is empty until
  // the next write reaches it by its real instance.
  EXPECT_EQ(get1(obj::kPonPort, 0, kBranchPonPort, kMulticastLinkTable), "80");
  EXPECT_EQ(set1(kPl, old, kBranchPonLink, kUnicast, u(0)), rc::kNoError);
  EXPECT_EQ(objects_->multicast_links(), std::vector<uint32_t>{old});
  EXPECT_EQ(objects_->creates_of(kPl), 1);
  // The write that ended in kNotFound is not counted for the link; only the direct one is.
  EXPECT_EQ(objects_->sets_of(kPl, old), 1);
}

TEST_F(ObjectModelTest, AutoAssignAllocatesIdsByModeAndKind) {
  make(PonMode::Gpon, "R4.1.0");
  // The argument says whether the link is unicast: false makes a flooding link, which draws its id
  // from another range.
  const uint32_t flood1 = objects_->add_pon_link(false);
  const uint32_t flood2 = objects_->add_pon_link(false);
  const uint32_t uni = objects_->add_pon_link(true);
  // 0 means that the link has no id yet.
  EXPECT_EQ(objects_->link_id_value(flood1), 0u);
  for (uint32_t l : {flood1, flood2, uni})
    EXPECT_EQ(set1(kPl, l, kBranchPloam, kAutoAssignXgem, ec::empty()), rc::kNoError);
  // Flooding links count up from 1919 and unicast links from 1024, so uni gets 1024 although two
  // ids were handed out before it.
  EXPECT_EQ(get1(kPl, flood1, kBranchPloam, kXgemPortId), to_hex(u(1919)));
  EXPECT_EQ(objects_->link_id_value(flood2), 1920u);
  EXPECT_EQ(objects_->link_id_value(uni), 1024u);
  // An id already held is kept; a written one counts as used.
  EXPECT_EQ(set1(kPl, flood1, kBranchPloam, kAutoAssignXgem, ec::empty()), rc::kNoError);
  EXPECT_EQ(objects_->link_id_value(flood1), 1919u);
  const uint32_t flood3 = objects_->add_pon_link(false);
  // Written by hand just above the last one given out, 1920, so the next automatic id has to step
  // over it to 1922.
  EXPECT_EQ(set1(kPl, flood3, kBranchPloam, kXgemPortId, u(1921)), rc::kNoError);
  const uint32_t flood4 = objects_->add_pon_link(false);
  EXPECT_EQ(set1(kPl, flood4, kBranchPloam, kAutoAssignXgem, ec::empty()), rc::kNoError);
  EXPECT_EQ(objects_->link_id_value(flood4), 1922u);
  // The other mode's action does not exist here.
  EXPECT_EQ(set1(kPl, uni, kBranchMpcp, kAutoAssignLlid, ec::empty()), rc::kUnsupported);

  make(PonMode::Epon, "R4.1.0");
  const uint32_t a = objects_->add_pon_link(false);
  const uint32_t b = objects_->add_pon_link(true);
  EXPECT_EQ(set1(kPl, a, kBranchMpcp, kAutoAssignLlid, ec::empty()), rc::kNoError);
  EXPECT_EQ(set1(kPl, b, kBranchMpcp, kAutoAssignLlid, ec::empty()), rc::kNoError);
  // In Epon mode both kinds share one run of ids that starts at 1: the flooding link gets 1 and
  // the unicast link 2.
  EXPECT_EQ(objects_->link_id_value(a), 1u);
  EXPECT_EQ(get1(kPl, b, kBranchMpcp, kLlid), to_hex(u(2)));
  EXPECT_EQ(set1(kPl, b, kBranchPloam, kAutoAssignXgem, ec::empty()), rc::kUnsupported);
}

TEST_F(ObjectModelTest, FloodingIdsRunOut) {
  make(PonMode::Gpon, "R4.1.0");
  uint8_t last = rc::kNoError;
  int given = 0;
  // One turn more than there are ids: 1919 to 2046 makes 128, so the 129th link is the one
  // refused.
  for (int i = 0; i < 129 && last == rc::kNoError; ++i) {
    last = set1(kPl, objects_->add_pon_link(false), kBranchPloam, kAutoAssignXgem, ec::empty());
    if (last == rc::kNoError) ++given;
  }
  EXPECT_EQ(given, 2046 - 1919 + 1);
  EXPECT_EQ(last, rc::kNoResources);
}

TEST_F(ObjectModelTest, DeletingALinkTakesItsSlaControlsAndFreesTheProfile) {
  make(PonMode::Epon, "R4.1.0");
  const uint32_t a = objects_->add_pon_link();
  const uint32_t b = objects_->add_pon_link();
  const auto prof = create_on(obj::kDevice, 0, kTp);
  ASSERT_TRUE(prof);
  const auto us_a = objects_->sla_control(a, SchedulingPolicy::UpstreamSla);
  const auto us_b = objects_->sla_control(b, SchedulingPolicy::UpstreamSla);
  ASSERT_TRUE(us_a && us_b);
  // A control shared with another target stays when one link goes.
  EXPECT_EQ(set1(kTc, *us_b, kBranchTrafficControl, kAddTarget, ref(kPl, a)), rc::kNoError);
  EXPECT_EQ(set1(kTc, *us_a, kBranchTrafficControl, kTcTrafficProfile, ref(kTp, *prof)), rc::kNoError);
  EXPECT_EQ(set_codes(Body().ctx(kTp, *prof).del()), std::vector<uint8_t>{rc::kInvalidState});

  // Deleting link a removes the controls that had no other target and takes a out of the target
  // list of us_b.
  EXPECT_EQ(set_codes(Body().ctx(kPl, a).del()), std::vector<uint8_t>{rc::kNoError});
  EXPECT_FALSE(objects_->control(*us_a));
  ASSERT_TRUE(objects_->control(*us_b));
  EXPECT_EQ(objects_->control(*us_b)->targets, (std::vector<std::pair<uint16_t, uint32_t>>{{kPl, b}}));
  EXPECT_EQ(objects_->controls().size(), 2u);  // b's two
  // The profile's only reference came from us_a, which went with its link, so the delete refused
  // above now passes.
  EXPECT_EQ(set_codes(Body().ctx(kTp, *prof).del()), std::vector<uint8_t>{rc::kNoError});
}

TEST_F(ObjectModelTest, DroppedMulticastLinkAndReset) {
  make(PonMode::Gpon, "R4.1.0");
  const uint32_t f1 = objects_->add_pon_link(false);
  const uint32_t f2 = objects_->add_pon_link(false);
  objects_->add_pon_link(true);
  EXPECT_EQ(objects_->multicast_links(), (std::vector<uint32_t>{f1, f2}));
  // Takes the link out of the multicast table only; the link object itself stays.
  objects_->drop_multicast_link(f1);
  EXPECT_EQ(get1(obj::kPonPort, 0, kBranchPonPort, kMulticastLinkTable), to_hex(refs(kPl, {f2})));
  // Still on the OLT: the library's clean-up can delete it.
  EXPECT_EQ(set_codes(Body().ctx(kPl, f1).del()), std::vector<uint8_t>{rc::kNoError});

  // A changed default profile and made objects; a reset keeps only the OLT's own.
  EXPECT_EQ(set1(kTp, 0, kBranchTrafficProfile, kGuaranteedRate, u(5000)), rc::kNoError);
  ASSERT_TRUE(create_on(obj::kDevice, 0, kTp));
  ASSERT_TRUE(create_on(obj::kDevice, 0, kPf));
  // Dropped just before the reset so that the end of the test can show the mark does not outlive
  // it.
  objects_->drop_multicast_link(f2);
  objects_->reset();
  EXPECT_EQ(objects_->profiles(), (std::vector<uint32_t>{0, 1, 2}));
  // The 5000 written above is gone: a default profile survives the reset but returns to its
  // initial values.
  EXPECT_EQ(objects_->profile(0)->numbers.at("Guaranteed Rate"), 128u);
  EXPECT_TRUE(objects_->pon_links().empty());
  EXPECT_TRUE(objects_->controls().empty());
  EXPECT_TRUE(objects_->filters().empty());
  EXPECT_EQ(objects_->priority_maps().size(), 16u);
  // A link made after the reset under a dropped id is listed again.
  const uint32_t again = objects_->add_pon_link(false);
  // Instance numbers start over after a reset, so the new links get the numbers of the dropped
  // ones. A mark left over from before would hide them from the table.
  EXPECT_EQ(again, f1);
  const uint32_t again2 = objects_->add_pon_link(false);
  EXPECT_EQ(again2, f2);
  EXPECT_EQ(objects_->multicast_links(), (std::vector<uint32_t>{f1, f2}));
}

TEST_F(ObjectModelTest, ResetKeepingObjectsBringsThemBack) {
  make(PonMode::Gpon, "R4.1.0");
  // Fields are given by name, and those left out take the values a Create would give.
  const uint32_t prof = objects_->add_profile({{"Guaranteed Rate", 2000}, {"Grant Limit", 3}});
  EXPECT_EQ(get1(kTp, prof, kBranchTrafficProfile, kGuaranteedRate), to_hex(u(2000)));
  EXPECT_EQ(objects_->profile(prof)->numbers.at("Grant Limit"), 3u);
  EXPECT_EQ(objects_->profile(prof)->numbers.at("Priority"), 1u);  // the rest as a Create gives them
  const uint32_t link = objects_->add_pon_link(false);
  const auto us = objects_->sla_control(link, SchedulingPolicy::UpstreamSla);
  ASSERT_TRUE(us);
  EXPECT_EQ(set1(kTc, *us, kBranchTrafficControl, kTcTrafficProfile, ref(kTp, prof)), rc::kNoError);
  const auto f = create_on(obj::kDevice, 0, kPf);
  ASSERT_TRUE(f);
  // The Ethernet port as ingress makes this a downstream filter, which is checked again after the
  // reset.
  EXPECT_EQ(set1(kPf, *f, kBranchCfr, kIngressPort, ref(obj::kEthPort, 0)), rc::kNoError);
  EXPECT_EQ(set1(kPl, link, kBranchCfr, kFilter, ref(kPf, *f)), rc::kNoError);
  EXPECT_EQ(set1(kPm, 2, kBranchPriorityMap, kLinkOffsets, offsets({1, 1, 1, 1, 1, 1, 1, 1})), rc::kNoError);

  // No quiet time after the reset, as the delete at the end expects its answer straight away.
  p_->set_reset_quiet(std::chrono::milliseconds(0));
  objects_->reset_keeping_objects();
  EXPECT_EQ(p_->resets(), 1);
  EXPECT_EQ(objects_->profiles(), (std::vector<uint32_t>{0, 1, 2, prof}));
  // The references must come back with the objects, or the profile could be deleted although the
  // link's control uses it.
  EXPECT_EQ(objects_->profile_references(prof), std::vector<uint32_t>{*us});
  EXPECT_EQ(objects_->multicast_links(), std::vector<uint32_t>{link});
  EXPECT_EQ(objects_->filter(*f)->direction, OltObjectModel::Direction::Downstream);
  EXPECT_EQ(objects_->filter_references(*f), 1);
  EXPECT_EQ(objects_->priority_map_offsets(2), (std::vector<uint64_t>(8, 1)));
  // Still refused while referenced.
  EXPECT_EQ(set_codes(Body().ctx(kTp, prof).del()), std::vector<uint8_t>{rc::kInvalidState});
}

TEST_F(ObjectModelTest, LinkCountersClearOnRead) {
  make(PonMode::Epon, "R4.1.0");
  const uint32_t a = objects_->add_pon_link();
  const uint32_t b = objects_->add_pon_link();
  // Kept in a variable because the read itself clears the counter: a second read of the same link
  // can only give 0.
  const std::string first = get1(kPl, a, kBranchGeneric, 0x501B);
  EXPECT_NE(first, get1(kPl, b, kBranchGeneric, 0x501B));
  EXPECT_NE(first, to_hex(u(0)));
  EXPECT_EQ(get1(kPl, a, kBranchGeneric, 0x501B), to_hex(u(0)));
}

TEST_F(ObjectModelTest, ProtocolFilterDirectionLimitsAndReferences) {
  make(PonMode::Gpon, "R4.1.0");
  // Four rows are the most an upstream filter takes; five, built from it, is one too many.
  const std::vector<std::pair<uint64_t, uint64_t>> four{{1, 1}, {2, 1}, {3, 0}, {6, 1}};
  const auto five = [&] {
    auto v = four;
    v.emplace_back(4, 0);
    return v;
  }();

  // From R2.2.0 in one request: create on the Device, both fields on "last created".
  const auto up = [&](const std::vector<std::pair<uint64_t, uint64_t>>& rows) {
    return set_codes(Body()
                         .ctx(obj::kDevice, 0)
                         .create(kPf)
                         .ctx(kPf, kLastCreatedInstance)
                         .vc(kBranchCfr, kIngressPort, ref(obj::kPonPort, 0))
                         .vc(kBranchCfr, kCaptureProtocols, captures(rows)));
  };
  // Three entries for one request: the length of the created context, then a code for each of the
  // two fields.
  EXPECT_EQ(up(four), (std::vector<uint8_t>{0x09, rc::kNoError, rc::kNoError}));
  ASSERT_EQ(objects_->filters().size(), 1u);
  const uint32_t f = objects_->filters()[0];
  EXPECT_EQ(objects_->filter(f)->direction, OltObjectModel::Direction::Upstream);
  EXPECT_EQ(objects_->filter(f)->protocols, four);
  EXPECT_EQ(get1(kPf, f, kBranchCfr, kCaptureProtocols), to_hex(captures(four)));
  EXPECT_EQ(get1(obj::kDevice, 0, kBranchCfr, kFilterTable), to_hex(refs(kPf, {f})));
  EXPECT_EQ(set1(kPf, f, kBranchCfr, kCaptureProtocols, captures(five)), rc::kBadParameters);
  // A refused table is not cut to fit; the four rows held before stay as they were.
  EXPECT_EQ(objects_->filter(f)->protocols, four);

  // A downstream filter takes two rows against the four of an upstream one, so the same kind of
  // table can pass or fail by its ingress port.
  struct Case {
    const char* what;
    Bytes ingress;  // empty: not written
    std::vector<std::pair<uint64_t, uint64_t>> rows;
    uint8_t want;  // for Capture Protocols
    // For bytes that captures() does not build, such as an all-empty row or a row of one number.
    Bytes raw{};   // sent instead of the rows
  } cases[] = {
      {"downstream two", ref(obj::kEthPort, 0), {{1, 1}, {2, 0}}, rc::kNoError},
      {"downstream three", ref(obj::kEthPort, 0), {{1, 1}, {2, 0}, {5, 1}}, rc::kBadParameters},
      {"no direction yet", Bytes{}, {{1, 1}}, rc::kInvalidState},
      {"unknown protocol", ref(obj::kPonPort, 0), {{7, 1}}, rc::kBadParameters},
      {"unknown action", ref(obj::kPonPort, 0), {{1, 2}}, rc::kBadParameters},
      {"empty table", ref(obj::kPonPort, 0), {}, rc::kNoError},
      {"one all-empty row", ref(obj::kPonPort, 0), {}, rc::kNoError, from_hex("02 80 80")},
      {"a row short of its action", ref(obj::kPonPort, 0), {}, rc::kBadParameters, ec::sequence({ec::ui(1)})},
  };
  // Every case gets a new filter, as a direction left by an earlier case would spoil the "no
  // direction yet" one.
  for (const auto& c : cases) {
    const auto id = create_on(obj::kDevice, 0, kPf);
    ASSERT_TRUE(id) << c.what;
    if (!c.ingress.empty()) {
      EXPECT_EQ(set1(kPf, *id, kBranchCfr, kIngressPort, c.ingress), rc::kNoError) << c.what;
    }
    EXPECT_EQ(set1(kPf, *id, kBranchCfr, kCaptureProtocols, c.raw.empty() ? captures(c.rows) : c.raw), c.want) << c.what;
  }
  // Only the two ports give a direction; a downstream turn must fit the held rows.
  EXPECT_EQ(set1(kPf, f, kBranchCfr, kIngressPort, ref(kPl, 0)), rc::kBadParameters);
  // f still holds four rows and a downstream filter allows two, so the turn is refused rather than
  // rows being dropped.
  EXPECT_EQ(set1(kPf, f, kBranchCfr, kIngressPort, ref(obj::kEthPort, 0)), rc::kBadParameters);

  // Referenced by a link (over the wire) and a domain: deletion refused until both let go.
  const uint32_t link = objects_->add_pon_link();
  EXPECT_EQ(set1(kPl, link, kBranchCfr, kFilter, ref(kPf, f)), rc::kNoError);
  EXPECT_EQ(set1(kPl, link, kBranchCfr, kFilter, ref(kPf, 99)), rc::kBadParameters);
  // The domain is put on the OLT directly, so that the filter can be referenced by something other
  // than a link.
  p_->add_object(obj::kL2Domain, 1);
  EXPECT_EQ(set1(obj::kL2Domain, 1, kBranchCfr, kFilter, ref(kPf, f)), rc::kNoError);
  EXPECT_EQ(objects_->filter_references(f), 2);
  EXPECT_EQ(set_codes(Body().ctx(kPf, f).del()), std::vector<uint8_t>{rc::kInvalidState});
  // An empty EC lets go of the filter, but the domain still holds it, so the delete that follows
  // is refused once more.
  EXPECT_EQ(set1(kPl, link, kBranchCfr, kFilter, ec::empty()), rc::kNoError);
  EXPECT_EQ(set_codes(Body().ctx(kPf, f).del()), std::vector<uint8_t>{rc::kInvalidState});
  // 0 means no filter. The link was already cleared over the wire, so the count reaches 0 only
  // with the domain's write.
  objects_->set_link_filter(link, 0);
  EXPECT_EQ(set1(obj::kL2Domain, 1, kBranchCfr, kFilter, ec::empty()), rc::kNoError);
  EXPECT_EQ(objects_->filter_references(f), 0);
  EXPECT_EQ(set_codes(Body().ctx(kPf, f).del()), std::vector<uint8_t>{rc::kNoError});
  EXPECT_FALSE(objects_->filter(f));
}

TEST_F(ObjectModelTest, FilterCreateBeforeR220TakesTwoRequests) {
  make(PonMode::Epon, "R2.1.0");
  const Body one = Body()
                       .ctx(obj::kDevice, 0)
                       .create(kPf)
                       .ctx(kPf, kLastCreatedInstance)
                       .vc(kBranchCfr, kIngressPort, ref(obj::kPonPort, 0));
  EXPECT_EQ(set_codes(one), (std::vector<uint8_t>{0x09, rc::kNotFound}));
  ASSERT_EQ(objects_->filters().size(), 1u);
  // The port write did not reach the new filter, so it exists without a direction.
  EXPECT_FALSE(objects_->filter(objects_->filters()[0])->direction);
  EXPECT_EQ(objects_->creates_with_fields(kPf), 1);  // the library sent the one-request form
}

TEST_F(ObjectModelTest, PriorityMapsFromR310) {
  make(PonMode::Gpon, "R3.0.0");
  // Before R3.1.0 there are no maps; the table reads as empty and not as an unsupported leaf.
  EXPECT_TRUE(objects_->priority_maps().empty());
  EXPECT_EQ(get1(obj::kPonPort, 0, kBranchPriorityMap, kPriorityMapTable), "80");

  make(PonMode::Gpon, "R3.1.0");
  std::vector<uint32_t> ids;
  for (uint32_t i = 1; i <= 16; ++i) ids.push_back(i);
  EXPECT_EQ(objects_->priority_maps(), ids);
  EXPECT_EQ(get1(obj::kPonPort, 0, kBranchPriorityMap, kPriorityMapTable), to_hex(refs(kPm, ids)));
  EXPECT_EQ(get1(kPm, 5, kBranchPriorityMap, kLinkOffsets), to_hex(offsets({0, 0, 0, 0, 0, 0, 0, 0})));

  EXPECT_EQ(set1(kPm, 5, kBranchPriorityMap, kLinkOffsets, offsets({0, 1, 2, 3, 0, 1, 2, 3})), rc::kNoError);
  EXPECT_EQ(objects_->priority_map_offsets(5), (std::vector<uint64_t>{0, 1, 2, 3, 0, 1, 2, 3}));
  // A map takes exactly eight offsets, so three are refused.
  EXPECT_EQ(set1(kPm, 5, kBranchPriorityMap, kLinkOffsets, offsets({1, 2, 3})), rc::kBadParameters);
  // Eight bare numbers are not the sequence the leaf holds.
  Bytes bare;
  for (int i = 0; i < 8; ++i) bare = om_t_cat(bare, u(0));
  EXPECT_EQ(set1(kPm, 5, kBranchPriorityMap, kLinkOffsets, bare), rc::kBadParameters);

  // While a link uses the map its offsets stay.
  const uint32_t link = objects_->add_pon_link();
  EXPECT_EQ(set1(kPl, link, kBranchPriorityMap, kLinkPriorityMap, ref(kPm, 5)), rc::kNoError);
  // The maps are numbered 1 to 16, so 17 names none and the link keeps map 5.
  EXPECT_EQ(set1(kPl, link, kBranchPriorityMap, kLinkPriorityMap, ref(kPm, 17)), rc::kBadParameters);
  EXPECT_EQ(set1(kPm, 5, kBranchPriorityMap, kLinkOffsets, offsets({0, 0, 0, 0, 0, 0, 0, 0})), rc::kInvalidState);
  // Map 6 takes a write while map 5 refuses one, as only a map that a link uses is locked.
  EXPECT_EQ(set1(kPm, 6, kBranchPriorityMap, kLinkOffsets, offsets({0, 0, 0, 0, 0, 0, 0, 1})), rc::kNoError);
  // 0 takes the map away from the link, after which its offsets can be written again.
  objects_->set_link_priority_map(link, 0);
  EXPECT_EQ(set1(kPm, 5, kBranchPriorityMap, kLinkOffsets, offsets({0, 0, 0, 0, 0, 0, 0, 0})), rc::kNoError);
  // The maps are the OLT's own: a reset keeps them, with their power-on offsets.
  objects_->reset();
  // The 1 written to the last offset of map 6 is back to 0.
  EXPECT_EQ(objects_->priority_map_offsets(6), (std::vector<uint64_t>(8, 0)));
}

// The test's view and the wire change the same objects from two threads.
TEST_F(ObjectModelTest, TestThreadAndReceiveThreadShareTheObjects) {
  make(PonMode::Gpon, "R4.1.0");
  // Both are atomic because the viewer thread and this one use them at the same time without a
  // lock.
  std::atomic<bool> stop{false};
  std::atomic<int> added{0};
  // Bounded: each view walks every link, and an unbounded viewer under TSan
  // made the run quadratic.
  std::thread viewer([&] {
    // Stops at 400 links or when the wire side is done, whichever comes first, so the number added
    // differs from run to run.
    while (!stop && added < 400) {
      const uint32_t l = objects_->add_pon_link(false);
      ++added;
      objects_->drop_multicast_link(l);
      (void)objects_->multicast_links();
      (void)objects_->profile_references(1);
    }
  });
  int created = 0;
  // These creates come in through send() on the test's own thread, while the viewer changes the
  // model directly.
  for (int i = 0; i < 200; ++i)
    if (create_on(obj::kPonPort, 0, kPl)) ++created;
  // Set before join(), or the viewer would go on to its full 400 links.
  stop = true;
  viewer.join();
  EXPECT_EQ(created, 200);
  // Read only after join(), when neither side adds links any more and the counts are final.
  const auto links = objects_->pon_links();
  EXPECT_EQ(links.size(), static_cast<size_t>(200 + added.load()));
  // Every link has exactly its two controls: no allocation collided.
  EXPECT_EQ(objects_->controls().size(), 2 * links.size());
  EXPECT_TRUE(objects_->multicast_links().empty());  // the wire's are unicast, the view's dropped
}

}  // namespace olt_object_model_test
}  // namespace testkit::emu
