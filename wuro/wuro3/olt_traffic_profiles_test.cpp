// The profile registry and the SLA algorithm against the emulated OLT's
// object model.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "testing/emulator/olt_object_model.h"
#include "testing/support/wuro/wuro3/olt_test_fixture.h"
#include "wuro/wuro3/sla_setter.h"
#include "wuro/wuro3/traffic_profile.h"

namespace wuro::olt_testing {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
namespace L = emu::obj_leaf;
// Object type under which the tests count profile creations and plant an attribute fault on a
// single profile.
constexpr uint16_t kProfileType = 0x070F;

// A PON link's SLA as a link would carry it: the control the emulator gave
// it, the profile that control names, the SLA last set.
class LinkCarrier final : public SlaCarrier {
 public:
  // Takes profiles 0 and 1 as the starting upstream and downstream profile, so the OLT's profile
  // list must have been read before a carrier is built; up() sees to that.
  LinkCarrier(Olt& olt, std::optional<std::uint32_t> us_control, std::optional<std::uint32_t> ds_control)
      : olt_(olt), us_control_(us_control), ds_control_(ds_control), us_profile_(olt.getTrafficProfile(0)),
        ds_profile_(olt.getTrafficProfile(1)) {}
  std::string slaLogCtxt() const override { return "Link test"; }
  std::shared_ptr<TrafficProfile> currentProfile(bool us) override { return us ? us_profile_ : ds_profile_; }
  std::optional<std::uint32_t> controlId(bool us) override { return us ? us_control_ : ds_control_; }
  // Goes out to the emulated OLT instead of only recording the call, so a test can compare the
  // emulator's control with the profile cached here.
  DeviceReply writeControl(std::uint32_t control, std::uint32_t profile) override {
    return writeTrafficControlProfile(olt_, control, profile);
  }
  std::optional<Sla> cachedSla(bool us) const override { return us ? us_sla_ : ds_sla_; }
  // The direction comes from the alternative the variant holds, since no flag is passed: an
  // UpstreamSla lands in us_sla_, anything else in ds_sla_.
  void cacheSla(const Sla& sla) override { (std::holds_alternative<UpstreamSla>(sla) ? us_sla_ : ds_sla_) = sla; }
  void cacheProfile(bool us, std::shared_ptr<TrafficProfile> p) override { (us ? us_profile_ : ds_profile_) = p; }

  Olt& olt_;
  // Emptying one of these is how a test plays a link that has no traffic control.
  std::optional<std::uint32_t> us_control_, ds_control_;
  std::shared_ptr<TrafficProfile> us_profile_, ds_profile_;
  // Empty until an SLA is cached, which lets the failure tests prove that a refused SLA was not
  // remembered.
  std::optional<Sla> us_sla_, ds_sla_;
};

class ProfilesTest : public OltFixture {
 protected:
  // The OLT adopted with its profiles listed, on `release` and in `gpon` or EPON.
  Olt& up(bool gpon = false, const std::string& release = "R4.1.0") {
    // Mode, release and reset time are set on the emulator before make() and refresh(), so the OLT
    // object meets them from its first read.
    if (gpon) olt_emu_->set(dev(0x0002), ec::ui(2));
    olt_emu_->set_firmware_release(release, "a1b2c3d");
    olt_emu_->set_reset_quiet(std::chrono::milliseconds(0));
    model_ = std::make_unique<emu::OltObjectModel>(*olt_emu_);
    Olt& olt = make({{1, 1, 0}}, true);
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(olt.refresh());
    EXPECT_TRUE(olt.updateProfileList());
    return olt;
  }
  // Keeps the registry's own order, so comparing with a literal vector checks the order as well as
  // the content.
  std::vector<std::uint32_t> registry_ids(Olt& olt) {
    std::vector<std::uint32_t> ids;
    for (const auto& p : olt.getTrafficProfileList()) ids.push_back(p->id());
    return ids;
  }
  // Needs up() first, which creates model_. Each call adds another PON link to the model, so two
  // carriers stand for two separate links.
  LinkCarrier link(Olt& olt) {
    const auto l = model_->add_pon_link();
    return LinkCarrier(olt, model_->sla_control(l, emu::SchedulingPolicy::UpstreamSla),
                       model_->sla_control(l, emu::SchedulingPolicy::DownstreamSla));
  }
  // Reads the emulator's side, not what the OLT object or the carrier remembers. The control must
  // hold an id; the result is empty if the model has no such control or the control names no
  // profile.
  std::optional<uint32_t> control_profile(std::optional<std::uint32_t> control) {
    auto c = model_->control(*control);
    return c ? c->profile : std::nullopt;
  }

  std::unique_ptr<emu::OltObjectModel> model_;
};

// Follows one created profile through a look-up, an unanswered table read and a reset, checking
// after the last two that the registry kept or dropped it.
TEST_F(ProfilesTest, RegistryFollowsTheOltsTable) {
  Olt& olt = up();
  EXPECT_EQ(registry_ids(olt), (std::vector<std::uint32_t>{0, 1}));
  auto created = olt.createTrafficProfile();
  ASSERT_NE(created, nullptr);
  // The new profile carries the OLT's default values of every field.
  const auto values = model_->profile(created->id());
  ASSERT_TRUE(values);
  // A field missing from the created profile falls back to a null json, which differs from any
  // number, so the check fails and prints the field's name.
  for (const auto& [name, v] : values->numbers) EXPECT_EQ(created->get().value(name, json()), json(v)) << name;
  EXPECT_EQ(created->get()["Name"], values->name);
  EXPECT_EQ(registry_ids(olt), (std::vector<std::uint32_t>{0, 1, created->id()}));

  // Look-ups hand out copies: changing one leaves the registry alone.
  auto a = olt.getTrafficProfile(created->id());
  ASSERT_NE(a, nullptr);
  // `a` is still alive during the second look-up, so the two addresses cannot match or differ by
  // mere reuse of memory.
  EXPECT_NE(a.get(), olt.getTrafficProfile(created->id()).get());

  // The table unanswered: nothing is forgotten.
  olt_emu_->plan_next(emu::PaxuReplyPlan{.silent = true});
  EXPECT_FALSE(olt.updateProfileList());
  EXPECT_EQ(registry_ids(olt), (std::vector<std::uint32_t>{0, 1, created->id()}));

  // A reset drops what was made over the wire; the next update forgets it.
  model_->reset();
  // The reset has to be seen before the list is read again, or the update could still meet the old
  // table.
  ASSERT_TRUE(olt_emu_->wait_resets(1));
  EXPECT_TRUE(olt.updateProfileList());
  EXPECT_EQ(registry_ids(olt), (std::vector<std::uint32_t>{0, 1}));
}

// Walks one profile through zero, one and two controls: zero is unused, one is in use but not
// shared, two is shared.
TEST_F(ProfilesTest, UseAndSharingCountTheControlsAndNoAnswerIsInUse) {
  Olt& olt = up();
  auto p = olt.createTrafficProfile();
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(olt.isTrafficProfileInUse(p->id()));
  EXPECT_FALSE(olt.isTrafficProfileShared(p->id()));
  olt_emu_->plan_next(emu::PaxuReplyPlan{.silent = true});
  EXPECT_TRUE(olt.isTrafficProfileInUse(p->id())) << "an unanswered read must not let the profile be deleted";

  auto a = link(olt), b = link(olt);
  // Writes the control directly, without SlaSetter, so the answers below depend on the controls'
  // references and not on any carrier's cache.
  ASSERT_TRUE(writeTrafficControlProfile(olt, *a.us_control_, p->id()).ok());
  EXPECT_TRUE(olt.isTrafficProfileInUse(p->id()));
  EXPECT_FALSE(olt.isTrafficProfileShared(p->id()));
  EXPECT_FALSE(olt.isTrafficProfileSharedFromOlt(p->id()));
  ASSERT_TRUE(writeTrafficControlProfile(olt, *b.us_control_, p->id()).ok());
  EXPECT_TRUE(olt.isTrafficProfileShared(p->id()));
  EXPECT_TRUE(olt.isTrafficProfileSharedFromOlt(p->id()));

  // Default profiles are in use and shared without asking the OLT.
  olt_emu_->clear_requests();
  EXPECT_TRUE(olt.isTrafficProfileInUse(0));
  EXPECT_TRUE(olt.isTrafficProfileShared(1));
  // Two questions may cost at most one request in total; a read for each of them would fail here.
  EXPECT_LE(olt_emu_->requests().size(), 1u);
}

// A control that refers to the profile stands in the way of the delete. The entry must survive the
// refusal, or the registry would lose a profile the OLT still has.
TEST_F(ProfilesTest, DeleteRefusedByTheOltKeepsTheEntry) {
  Olt& olt = up();
  auto p = olt.createTrafficProfile();
  ASSERT_NE(p, nullptr);
  auto a = link(olt);
  ASSERT_TRUE(writeTrafficControlProfile(olt, *a.us_control_, p->id()).ok());
  LogCapture cap("WURO");
  EXPECT_FALSE(olt.deleteTrafficProfile(p));
  EXPECT_TRUE(cap.has(Level::Error, fmt::format("OLT {} Traffic Profile {}  Could not be deleted - ", kOlt, p->id())));
  EXPECT_TRUE(olt.doesTrafficProfileExist(p->id()));
  // Forgetting without the OLT leaves the OLT's profile alone.
  EXPECT_TRUE(olt.deleteTrafficProfile(p, false));
  EXPECT_FALSE(olt.doesTrafficProfileExist(p->id()));
  EXPECT_TRUE(model_->profile(p->id()));
  // The test still holds the object, but its entry has just been forgotten, and the entry is what
  // counts.
  EXPECT_FALSE(olt.deleteTrafficProfile(p)) << "only listed profiles are deleted";
}

// Holds the registry's lock on another thread, so the profile can be made on the OLT but not
// entered in the list.
TEST_F(ProfilesTest, CreateThatCannotRegisterDeletesTheProfileAgain) {
  Olt& olt = up();
  // `held` tells the test that the lock is taken; `done` tells the holder to let go.
  std::atomic<bool> held{false}, done{false};
  std::thread holder([&] {
    ASSERT_TRUE(olt.my_lock().tryLock());
    held = true;
    while (!done) std::this_thread::yield();
    // Released by the thread that took it.
    olt.my_lock().unlock();
  });
  while (!held) std::this_thread::yield();
  // Taken while the lock is already held, so the later comparison covers nothing but the failed
  // create.
  const auto before = model_->profiles();
  EXPECT_EQ(olt.createTrafficProfile(), nullptr);
  // Must come before join(), because the holder spins until it sees the flag.
  done = true;
  holder.join();
  EXPECT_EQ(model_->profiles(), before) << "the profile made on the OLT is deleted again";
  // Without this count the test would also pass if no create had ever been sent; one create and an
  // unchanged table show that the profile was made and then removed.
  EXPECT_EQ(model_->creates_of(kProfileType), 1);
  EXPECT_EQ(registry_ids(olt), (std::vector<std::uint32_t>{0, 1}));
}

// The fault on Fixed Rate splits the write in two: Guaranteed Rate before it is accepted, Service
// Limit after it is not reached.
TEST_F(ProfilesTest, SetWritesWhatDiffersInOrderAndStopsAtTheFirstRefusal) {
  Olt& olt = up();
  auto p = olt.createTrafficProfile();
  ASSERT_NE(p, nullptr);
  const auto before = model_->profile(p->id())->numbers;
  olt_emu_->set_attr_fault({kProfileType, p->id(), L::kBranchTrafficProfile, L::kFixedRate}, emu::PaxuAttrFault{});
  olt_emu_->clear_requests();
  // Three values differ from the new profile; the fourth repeats what it already holds and so
  // needs no write.
  const json attrs{{"Guaranteed Rate", 2000}, {"Fixed Rate", 20000}, {"Service Limit", 100},
                   {"Maximum Grant Period", before.at("Maximum Grant Period")}};
  LogCapture cap("WURO");
  EXPECT_FALSE(p->set(attrs));
  const auto after = model_->profile(p->id())->numbers;
  EXPECT_EQ(after.at("Guaranteed Rate"), 2000u);
  EXPECT_EQ(after.at("Service Limit"), before.at("Service Limit")) << "nothing after the refusal is written";
  // The object follows the OLT field by field after a partial failure: the accepted rate is the
  // new one, the refused rate keeps its old value.
  EXPECT_EQ(p->get()["Guaranteed Rate"], 2000);
  EXPECT_EQ(p->get()["Fixed Rate"], json(before.at("Fixed Rate")));
  const auto reqs = olt_emu_->requests();
  // The two are the accepted Guaranteed Rate and the refused Fixed Rate.
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](const auto& r) { return r.kind == emu::PaxuRequestKind::Set; }),
            2)
      << "one Set per differing field, none after the refusal";
  EXPECT_TRUE(cap.has(Level::Error, fmt::format("OLT {} Traffic Profile {}  Failed to set Fixed Rate to 20000 - ", kOlt,
                                                p->id())));
  // A candidate the profile ranges refuse sends nothing.
  olt_emu_->clear_requests();
  EXPECT_FALSE(p->set(json{{"Best Effort MBS", 100}}));
  EXPECT_TRUE(olt_emu_->requests().empty());
}

// isDifferent() decides on the fields the profile holds, so one without any must count as
// different; otherwise it would pass as a match for every SLA.
TEST_F(ProfilesTest, AProfileNeverReadMatchesNothing) {
  Olt& olt = up(false, "R3.1.0");
  const UpstreamSla sla;
  // Built directly under id 9 and never listed, so no registry entry or OLT object is involved.
  const TrafficProfile unread(9, olt.weak_from_this(), json::object());
  EXPECT_TRUE(unread.isDifferent(sla.mapToProfileFields()));
  // Below R3.2.0 the two newer fields are neither held nor compared.
  json held = sla.mapToProfileFields();
  held.erase("Best Effort Priority");
  held.erase("Grant Limit");
  const TrafficProfile old(9, olt.weak_from_this(), held);
  UpstreamSla other = sla;
  other.grantLimit = 3;
  other.bestEffortPriority = 5;
  // Grant limit 3 and best effort priority 5 are ignored because the held fields lack both;
  // priority is held, so changing it to 2 below does count.
  EXPECT_FALSE(old.isDifferent(other.mapToProfileFields()));
  other.priority = 2;
  EXPECT_TRUE(old.isDifferent(other.mapToProfileFields()));
}

// Two links take the same SLA and leave it one after the other. The shared profile must outlive
// the first move and disappear with the second.
TEST_F(ProfilesTest, EqualSlasShareOneProfileUntilBothLinksMoveAway) {
  Olt& olt = up(true);
  SlaSetter setter(olt);
  auto a = link(olt), b = link(olt);
  UpstreamSla gold;
  gold.guarRate = 20000;
  UpstreamSla silver;
  silver.guarRate = 5000;

  EXPECT_EQ(setter.setSlaWErr(a, gold), std::make_pair(true, std::string()));
  ASSERT_NE(a.us_profile_, nullptr);
  const auto shared = a.us_profile_->id();
  // Profile 0 is the default the link started on, so a different id shows that the SLA got a
  // profile of its own.
  EXPECT_NE(shared, 0u);
  EXPECT_EQ(control_profile(a.us_control_), shared);
  EXPECT_EQ(model_->profile(shared)->numbers.at("Guaranteed Rate"), 20000u);
  // Remembered so that the second link's SLA can be shown to create nothing.
  const int creates = model_->creates_of(kProfileType);

  EXPECT_EQ(setter.setSlaWErr(b, gold), std::make_pair(true, std::string()));
  EXPECT_EQ(b.us_profile_->id(), shared);
  EXPECT_EQ(control_profile(b.us_control_), shared);
  EXPECT_EQ(model_->creates_of(kProfileType), creates) << "the equal SLA reuses the profile";

  EXPECT_EQ(setter.setSlaWErr(a, silver), std::make_pair(true, std::string()));
  EXPECT_TRUE(model_->profile(shared)) << "the second link still uses it";
  EXPECT_TRUE(olt.doesTrafficProfileExist(shared));
  EXPECT_EQ(setter.setSlaWErr(b, silver), std::make_pair(true, std::string()));
  // The links meet again on the silver profile, made when the first of them moved.
  EXPECT_EQ(b.us_profile_->id(), a.us_profile_->id());
  EXPECT_FALSE(model_->profile(shared)) << "unused, it is deleted on the OLT";
  EXPECT_FALSE(olt.doesTrafficProfileExist(shared));

  // The same SLA again: nothing goes out.
  olt_emu_->clear_requests();
  LogCapture cap("WURO");
  EXPECT_EQ(setter.setSlaWErr(b, silver), std::make_pair(true, std::string()));
  EXPECT_TRUE(olt_emu_->requests().empty());
  EXPECT_TRUE(cap.has(Level::Info, "Link test Skipping change of US SLA - values are the same"));

  // An invalid SLA goes nowhere either.
  UpstreamSla tiny;
  // The product is 12.5 Bytes for a rate of 100, below the minimum of 50; with the same grant
  // period it would reach 50 at a rate of 400.
  tiny.fixedRate = 100;
  EXPECT_EQ(setter.setSlaWErr(a, tiny),
            std::make_pair(false, std::string("Fixed Rate * Maximum Grant Period is 12.5 Bytes, but must be in range "
                                              "[50, 150000] Bytes")));
  // The requests were last cleared before the repeated SLA, so this covers the skipped and the
  // invalid one together.
  EXPECT_TRUE(olt_emu_->requests().empty());
}

// Profiles are matched by their values, not by direction, so one profile can serve an upstream and
// a downstream control.
TEST_F(ProfilesTest, DownstreamSlaReusesAnUpstreamProfileWithTheSameValues) {
  Olt& olt = up();
  SlaSetter setter(olt);
  auto a = link(olt), b = link(olt);
  UpstreamSla us;
  us.guarRate = 3000;
  us.bestEffortRate = 40000;
  us.maxBurstSize = 30000;
  us.bestEffortBurstSize = 50000;
  ASSERT_TRUE(setter.setSlaWErr(a, us).first);
  const int creates = model_->creates_of(kProfileType);
  // The arguments run rate, burst, best effort rate, best effort burst, giving the same four
  // values as the upstream SLA above.
  EXPECT_EQ(setter.setSlaWErr(b, DownstreamSla(3000, 30000, 40000, 50000)), std::make_pair(true, std::string()));
  EXPECT_EQ(b.ds_profile_->id(), a.us_profile_->id());
  EXPECT_EQ(model_->creates_of(kProfileType), creates);
}

// Fails the algorithm at three later and later points: filling the profile, finding the control,
// and writing the control. The profile table and the registry are compared once at the end, so a
// leftover from any block shows.
TEST_F(ProfilesTest, FailuresAfterCreatingDeleteTheNewProfile) {
  Olt& olt = up();
  SlaSetter setter(olt);
  const auto before = model_->profiles();
  {
    // Valid as an SLA, refused by the profile's own ranges.
    auto a = link(olt);
    LogCapture cap("WURO");
    const auto [ok, text] = setter.setSlaWErr(a, DownstreamSla(128, 256000, 100, 256000));
    EXPECT_FALSE(ok);
    // The id of the short-lived profile is not known here, so only the text around it is compared.
    EXPECT_TRUE(text.starts_with("Traffic Profile ") && text.ends_with(" could not be updated")) << text;
    EXPECT_TRUE(cap.has(Level::Error, "Link test Unable to modify DS SLA"));
    // The downstream control still names its default profile 1.
    EXPECT_EQ(control_profile(a.ds_control_), 1u);
  }
  {
    // No control to point at the profile.
    auto a = link(olt);
    a.us_control_.reset();
    UpstreamSla s;
    s.guarRate = 7000;
    const auto [ok, text] = setter.setSlaWErr(a, s);
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "Unable to get US Traffic Control");
    // A cached SLA here would claim something the OLT never took.
    EXPECT_FALSE(a.us_sla_);
  }
  {
    // The OLT refuses the control's new reference.
    auto a = link(olt);
    // The fault sits on the control's reference, so the new profile itself is written without
    // trouble and only the last step fails.
    olt_emu_->set_attr_fault({0x07C0, *a.us_control_, L::kBranchTrafficControl, L::kTcTrafficProfile},
                             emu::PaxuAttrFault{});
    UpstreamSla s;
    s.guarRate = 8000;
    const auto [ok, text] = setter.setSlaWErr(a, s);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(text.starts_with(fmt::format("Failed to update Profile on Traffic Control: {} - ", *a.us_control_)))
        << text;
    // The carrier stays on profile 0, in step with the control that was not changed.
    EXPECT_EQ(a.us_profile_->id(), 0u);
    EXPECT_FALSE(a.us_sla_);
  }
  EXPECT_EQ(model_->profiles(), before);
  EXPECT_EQ(registry_ids(olt), (std::vector<std::uint32_t>{0, 1}));
}

}  // namespace
}  // namespace wuro::olt_testing
