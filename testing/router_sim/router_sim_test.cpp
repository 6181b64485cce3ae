// The simulator's process manager, platform data, install service and
// configuration database, with their callbacks on a running loop.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/router_sim/loop_runner.h"
#include "testing/router_sim/router_sim.h"
#include "testing/support/common/logging_testing.h"

namespace router_sim {
namespace {

using namespace std::chrono_literals;
using dravel::platform::CfgItem;
using dravel::platform::CfgTuple;

// The members are built in this order and torn down in reverse: sim keeps a reference to clock,
// and loop runs a manager that sim made, so loop has to go first and clock last. Moving a member
// breaks one of these ties.
class RouterSimTest : public ::testing::Test {
 protected:
  common::ManualClock clock;
  RouterSim sim{clock};
  LoopRunner loop{sim.events().event_manager_create("/run/evloop/dravel/main", 0x70000004).handle};
};

// Checks that each process notification reaches its own callback, in firing order and on the loop
// it was registered with. An absent role must arrive as nullopt and not as some number.
TEST_F(RouterSimTest, ProcessNotificationsRunOnTheRegisteredLoop) {
  EXPECT_FALSE(sim.process_sim().fire_standby_state(2)) << "nothing registered yet";
  std::vector<std::uint32_t> states;
  std::vector<std::optional<std::uint32_t>> roles;
  std::vector<std::thread::id> where;
  ASSERT_EQ(sim.process_manager().register_standby_state_change(loop.evm(), [&](std::uint32_t s) {
    states.push_back(s);
    where.push_back(std::this_thread::get_id());
  }), 0);
  ASSERT_EQ(sim.process_manager().register_node_role_change(loop.evm(), [&](std::optional<std::uint32_t> r) {
    roles.push_back(r);
    where.push_back(std::this_thread::get_id());
  }), 0);
  EXPECT_TRUE(sim.process_sim().fire_standby_state(2));
  EXPECT_TRUE(sim.process_sim().fire_standby_state(7));
  EXPECT_TRUE(sim.process_sim().fire_node_role(2));
  EXPECT_TRUE(sim.process_sim().fire_node_role(std::nullopt));
  // The callbacks fill plain vectors on the loop's thread without a lock, so the test reads them
  // only after the loop has run dry.
  ASSERT_TRUE(loop.core().wait_idle());
  EXPECT_EQ(states, (std::vector<std::uint32_t>{2, 7}));
  EXPECT_EQ(roles, (std::vector<std::optional<std::uint32_t>>{2u, std::nullopt}));
  for (auto id : where) EXPECT_EQ(id, loop.loop_id());
}

// Sets platform values and reads them back through the service calls, then makes each call in a
// table fail once by its fault name.
TEST_F(RouterSimTest, PlatformValuesAndTheirFailures) {
  {
    std::lock_guard g(sim.values_lock());
    sim.values().board_type = 12345;
    // Forty characters are more than the name call can return: it keeps 31 of them, since the 32nd
    // byte is for the terminator.
    sim.values().node_name = std::string(40, 'n');
  }
  std::uint32_t v = 0;
  ASSERT_EQ(sim.platform_data().get_hw_board_type(v), 0);
  EXPECT_EQ(v, 12345u);
  std::uint32_t node = 0;
  ASSERT_EQ(sim.platform_data().get_my_nodeid(node), 0);
  std::string name;
  ASSERT_EQ(sim.platform_data().get_node_name_from_nodeid(node, name), 0);
  EXPECT_EQ(name.size(), 31u) << "a name fits 32 bytes with its terminator";
  std::uint32_t partner = 0;
  ASSERT_EQ(sim.platform_data().get_validated_partner_node(node, partner), 0);
  EXPECT_EQ(partner, 0xFFFFFFFFu) << "no standby by default";

  struct Case {
    const char* name;
    std::function<dravel::platform::Status()> call;
  };
  // Each row pairs a fault name with the call that must look it up. The lambdas share v, node and
  // name as outputs; only the returned status matters here.
  const std::vector<Case> cases = {
      {"procmgr_get_respawn_count", [&] { return sim.process_manager().get_respawn_count(v); }},
      {"procmgr_get_node_role", [&] { return sim.process_manager().get_node_role(v); }},
      {"procmgr_proc_ready", [&] { return sim.process_manager().proc_ready(); }},
      {"platform_get_hw_board_type_revision", [&] { return sim.platform_data().get_hw_board_type(v); }},
      {"platform_get_my_nodeid", [&] { return sim.platform_data().get_my_nodeid(v); }},
      {"platform_get_node_name_from_nodeid", [&] { return sim.platform_data().get_node_name_from_nodeid(node, name); }},
      {"apphost_init_async", [&] { return sim.apphost().apphost_init_async(loop.evm(), [](auto&) {}, [](auto&) {}); }},
      {"install_notification_register_with_event_mgr",
       [&] { return sim.install().notification_register(loop.evm(), 15, [](auto&) {}); }},
      {"procmgr_register_standby_state_change",
       [&] { return sim.process_manager().register_standby_state_change(loop.evm(), [](std::uint32_t) {}); }},
  };
  // The fault is armed for one use, so the first call returns it and the second succeeds. For
  // apphost_init_async this also shows that a failed init leaves no trace: it returns before
  // marking itself initialised, otherwise the second call would answer "already initialised"
  // instead of 0.
  for (const auto& c : cases) {
    sim.faults().fail(c.name, 0x4f0000aa, 1);
    EXPECT_EQ(c.call(), 0x4f0000aa) << c.name;
    EXPECT_EQ(c.call(), 0) << c.name << " fails only as often as asked";
  }
  // The loop called proc_ready twice, and the second call got past the fault.
  EXPECT_TRUE(sim.process_sim().ready());
}

// Router paths land under root in the simulator's directory. The "harddisk:" prefix becomes a
// directory whether or not a slash follows it, so harddisk:/x and harddisk:x name the same file,
// while the netns path comes back unchanged.
TEST_F(RouterSimTest, RouterPathsMapIntoTheSimulatorsDirectory) {
  const auto root = sim.dir() + "/root";
  struct Case {
    std::string router, local;
  } cases[] = {
      {"/data/disk1/dravel/supervisord.conf", root + "/data/disk1/dravel/supervisord.conf"},
      {"/tmp/VeltrinInit.json", root + "/tmp/VeltrinInit.json"},
      {"harddisk:/cfg/VeltrinInit.json", root + "/harddisk/cfg/VeltrinInit.json"},
      {"harddisk:VeltrinInit.json", root + "/harddisk/VeltrinInit.json"},
      {"/var/run/netns/vrf-default", "/var/run/netns/vrf-default"},
  };
  for (const auto& c : cases) EXPECT_EQ(sim.platform_data().local_path(c.router), c.local) << c.router;
  // Both files exist without any step in this test, so they are the simulator's own start-up work.
  EXPECT_TRUE(std::filesystem::is_regular_file(sim.path(kCfgdbLibraryRouterPath)));
  EXPECT_TRUE(std::filesystem::is_regular_file(sim.path(kImageRouterPath)));
}

TEST_F(RouterSimTest, CopyfileCopiesBytesBetweenRouterPaths) {
  std::filesystem::create_directories(sim.path("harddisk:/"));
  // The length is given because the text holds a zero byte: 7 characters of JSON, a newline, the
  // zero and "tail" make 13. Built from the literal alone, the string would end after 8 bytes and
  // the copy would no longer be tested on binary data.
  const std::string bytes("{\"a\":1}\n\0tail", 13);
  common::logging::spit(sim.path("harddisk:/x.json"), bytes);
  auto& pd = sim.platform_data();
  auto src = pd.copyfile_open("harddisk:/x.json", dravel::platform::kCopyfileSource);
  auto dst = pd.copyfile_open("/tmp/VeltrinInit.json", dravel::platform::kCopyfileDestination);
  ASSERT_TRUE(src && dst);
  ASSERT_EQ(pd.copyfile_copy(*src.handle, *dst.handle), 0);
  EXPECT_EQ(common::logging::slurp(sim.path("/tmp/VeltrinInit.json")), bytes);
  // Three ways an open must fail: a source that does not exist, a destination whose directory does
  // not exist, and a path that climbs out with "..".
  EXPECT_FALSE(pd.copyfile_open("harddisk:/missing.json", dravel::platform::kCopyfileSource));
  EXPECT_FALSE(pd.copyfile_open("/no/such/dir/file", dravel::platform::kCopyfileDestination));
  EXPECT_FALSE(pd.copyfile_open("/tmp/../etc/passwd", dravel::platform::kCopyfileSource));
}

// Follows an install from notification to file list: the callback receives the operation id, and
// the same id with a category then fetches the files it touches.
TEST_F(RouterSimTest, InstallListsNameTheImpactedFilesAndAreFreed) {
  std::vector<std::uint32_t> ops;
  ASSERT_EQ(sim.install().notification_register(loop.evm(), 15, [&](const auto& n) { ops.push_back(n.operation_id); }), 0);
  EXPECT_EQ(sim.install_sim().mask(), 15u);
  // The list belongs to the pair of operation 9 and category "bin". The file looked for stands
  // second, so a lookup that stops at the first entry would fail the test.
  sim.install_sim().set_impacted(9, "bin", {{"other", 2}, {"dravel", 4}});
  ASSERT_TRUE(sim.install_sim().fire_install(9));
  ASSERT_TRUE(loop.core().wait_idle());
  EXPECT_EQ(ops, (std::vector<std::uint32_t>{9}));
  {
    auto list = sim.install().get_impacted_files(9, "bin");
    ASSERT_TRUE(list);
    std::uint32_t n = 0;
    ASSERT_EQ(list.handle->size(n), 0);
    ASSERT_EQ(n, 2u);
    const dravel::platform::PkgFile* f = nullptr;
    ASSERT_EQ(list.handle->nth(2, f), 0);
    std::string name;
    std::uint32_t tag = 0;
    ASSERT_EQ(f->name(name), 0);
    ASSERT_EQ(f->diff_tag(tag), 0);
    EXPECT_EQ(name, "dravel");
    EXPECT_EQ(tag, 4u);
    EXPECT_NE(list.handle->nth(0, f), 0) << "positions count from 1";
    EXPECT_NE(list.handle->nth(3, f), 0);
    // Counted before the second list is fetched, so exactly one handle is alive at this point.
    EXPECT_EQ(sim.install_sim().lists_alive(), 1);
    auto other = sim.install().get_impacted_files(9, "lib");
    ASSERT_EQ(other.handle->size(n), 0);
    EXPECT_EQ(n, 0u) << "another category touches nothing";
  }
  EXPECT_EQ(sim.install_sim().lists_alive(), 0);
}

// Encodes and decodes passwords of several lengths, then feeds in text that must be refused.
TEST(Type7, EncodingRoundTripsAndRefusesOtherText) {
  common::ManualClock clock;
  RouterSim sim(clock);
  auto& db = sim.cfgdb();
  // The lengths matter: the seed is the length modulo 16, so 80 gives seed 0 and 81 gives seed 1,
  // and both are longer than the key, which makes it wrap around.
  for (const std::string& pw : {std::string("a"), std::string("p@ss w0rd;'\""), std::string(80, 'x'), std::string(81, 'y')}) {
    const auto enc = type7_encode(pw);
    // The encoded form has only digits and upper-case letters, and each of these passwords holds a
    // lower-case letter, so none can appear in it.
    EXPECT_EQ(enc.find(pw), std::string::npos) << "the encoded form does not show the password";
    ASSERT_TRUE(db.pw_valid(dravel::platform::kPasswordType7, enc)) << pw;
    std::string plain;
    ASSERT_EQ(db.pw_decrypt(dravel::platform::kPasswordType7, enc, plain), 0);
    EXPECT_EQ(plain, pw);
  }
  // One string for each refusal: the first two are too short, "xx12" has no decimal seed, "0012G4"
  // has a character that is not hex, "01ABC" has an odd length, and 99 in "99AA" lies beyond the
  // end of the key.
  for (const char* bad : {"", "0", "xx12", "0012G4", "01ABC", "99AA"})
    EXPECT_FALSE(db.pw_valid(dravel::platform::kPasswordType7, bad)) << bad;
  // The text itself is well formed, so the refusal can come only from the type number.
  EXPECT_FALSE(db.pw_valid(5, type7_encode("a")));
  sim.faults().fail("pw_decrypt", 0x66, 1);
  std::string plain;
  EXPECT_EQ(db.pw_decrypt(dravel::platform::kPasswordType7, type7_encode("a"), plain), 0x66);
}

// Bit i of the mask stands for field i, and an absent field unpacks as an empty string. The mask
// is therefore what tells an absent field from an empty one.
TEST(TupleUnpack, PresenceBitsMarkTheGivenFields) {
  common::ManualClock clock;
  RouterSim sim(clock);
  struct Case {
    CfgTuple tuple;
    std::uint32_t mask;
    std::vector<std::string> fields;
  } cases[] = {
      {cfg_tuple("harddisk:/a.json"), 1, {"harddisk:/a.json", "", "", ""}},
      {cfg_tuple("a", "red"), 1 | 2, {"a", "red", "", ""}},
      {cfg_tuple("a", std::nullopt, "ca"), 1 | 4, {"a", "", "ca", ""}},
      {cfg_tuple("a", "red", std::nullopt, "0011"), 1 | 2 | 8, {"a", "red", "", "0011"}},
      {cfg_tuple("a", "red", "ca", "0011"), 15, {"a", "red", "ca", "0011"}},
      {CfgTuple{{std::nullopt, std::string("red")}}, 2, {"", "red", "", ""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out;
    // Starts at a value that no case expects, so a call that leaves the mask alone, or only adds
    // bits to it, is caught.
    std::uint32_t mask = 99;
    ASSERT_EQ(sim.cfgdb().tuple_unpack_mask(c.tuple, "%s%s%s%s", out, mask), 0);
    EXPECT_EQ(mask, c.mask) << sim.cfgdb().tuple_text(c.tuple);
    EXPECT_EQ(out, c.fields);
  }
  std::vector<std::string> out;
  std::uint32_t mask = 0;
  // Five fields against four places must be refused and not cut short.
  CfgTuple five{{std::string("a"), std::string("b"), std::string("c"), std::string("d"), std::string("e")}};
  EXPECT_NE(sim.cfgdb().tuple_unpack_mask(five, "%s%s%s%s", out, mask), 0);
}

// Commits three times: before registration, with a value that verify accepts, and with one it
// refuses. The recorded calls show that apply runs only after an accepting verify.
TEST_F(RouterSimTest, CommitVerifiesOnTheLoopAndAppliesOnlyWhatWasAccepted) {
  auto& db = sim.cfgdb();
  auto conn = db.bind("/cfg/gl/dravel/");
  auto fns = db.verify_apply_fns_init();
  ASSERT_TRUE(conn && fns);
  std::vector<std::string> seen;
  std::vector<std::thread::id> where;
  fns.handle->set_verify([&](const CfgItem& item) {
    seen.push_back("verify " + std::to_string(item.event) + " " + item.path);
    where.push_back(std::this_thread::get_id());
    // The size is tested before fields[1] is read, so a short tuple is refused without an access
    // past its end.
    return item.value && item.value->fields.size() == 4 && item.value->fields[1] != "refused";
  });
  fns.handle->set_apply([&](const CfgItem& item) {
    seen.push_back("apply " + std::to_string(item.event));
    where.push_back(std::this_thread::get_id());
    return 0;
  });
  // Calling get() at once cannot hang here: with no registration, commit fulfils the future before
  // it returns.
  EXPECT_FALSE(sim.cfgdb_sim().commit({"ord_z", "cfg_file"}, 2, cfg_tuple("a")).get().delivered) << "not registered yet";
  ASSERT_EQ(db.register_verify_apply(*conn.handle, *fns.handle, loop.evm(), 1, 7, 21), 0);
  EXPECT_EQ(sim.cfgdb_sim().registration_values(), (std::vector<int>{1, 7, 21}));

  auto ok = sim.cfgdb_sim().commit({"ord_z", "cfg_file"}, dravel::platform::kCfgEventSet, cfg_tuple("a", "red", "c", "d"));
  // The bounded wait turns a stuck loop into a test failure; get() alone would block for good.
  ASSERT_EQ(ok.wait_for(10s), std::future_status::ready);
  const auto o1 = ok.get();
  EXPECT_TRUE(o1.delivered && o1.accepted && o1.applied);
  EXPECT_EQ(o1.apply_result, 0);

  auto no = sim.cfgdb_sim().commit({"ord_z", "cfg_file"}, dravel::platform::kCfgEventSet, cfg_tuple("a", "refused", "c", "d"));
  ASSERT_EQ(no.wait_for(10s), std::future_status::ready);
  const auto o2 = no.get();
  EXPECT_TRUE(o2.delivered);
  EXPECT_FALSE(o2.accepted);
  EXPECT_FALSE(o2.applied);

  // Reading seen needs no lock: each promise is set after its callbacks have run, and both futures
  // have been collected. The refused commit adds a verify entry but no apply entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"verify 2 /cfg/gl/dravel/ord_z/cfg_file", "apply 2",
                                            "verify 2 /cfg/gl/dravel/ord_z/cfg_file"}));
  for (auto id : where) EXPECT_EQ(id, loop.loop_id());
}

// Walks through the remaining services in turn: operational data, packet I/O, interface manager
// and inventory. Faults are injected in the first two.
TEST_F(RouterSimTest, StartUpServicesInitOrFailOnDemand) {
  auto& od = sim.opdata();
  auto conn = od.bind("/oper/dravel/gl/");
  ASSERT_TRUE(conn);
  int coid = -1;
  ASSERT_EQ(conn.handle->coid(coid), 0);
  auto fns = od.edm_fns_init({"detail", "info"}, {});
  ASSERT_TRUE(fns);
  ASSERT_EQ(od.register_edm2(*conn.handle, *fns.handle, loop.evm()), 0);
  // The fault name carries the record's name after the colon, so the other record still registers
  // and the list ends up with one entry.
  sim.faults().fail("bag_register:dravel_sfp_info", 0x55, 1);
  EXPECT_EQ(od.record_register("dravel_internal_info", "$1=DssssssssssDDDss", "libdravel_show_descr.dll"), 0);
  EXPECT_EQ(od.record_register("dravel_sfp_info", "$3=DDDDDsDssDHHHH", "libdravel_show_descr.dll"), 0x55);
  ASSERT_EQ(sim.opdata_sim().records().size(), 1u);
  EXPECT_EQ(sim.opdata_sim().binds_alive(), 1);
  conn.handle.reset();
  EXPECT_EQ(sim.opdata_sim().binds_alive(), 0) << "dropping the connection unbinds";

  auto pk = sim.pktio().pktio_init(61, [](auto&, const auto&) {}, [](auto&) {}, loop.evm());
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk.handle->protocol(), 61);
  EXPECT_EQ(pk.handle->resync_start(), 0);
  EXPECT_EQ(pk.handle->resync_end(), 0);
  sim.faults().fail("pktio_init", 0x42, 1);
  EXPECT_EQ(sim.pktio().pktio_init(61, [](auto&, const auto&) {}, [](auto&) {}, loop.evm()).status, 0x42);

  // Atomic because the open function sets it on the loop's thread while the test reads it on its
  // own.
  std::atomic<bool> opened{false};
  auto ec = sim.interface_manager().event_conn_create(loop.evm(), 14, [&] {
    opened = true;
    return 3;
  });
  ASSERT_TRUE(ec);
  ASSERT_EQ(ec.handle->notify(0x6000, [](std::uint32_t) {}), 0);
  ASSERT_EQ(ec.handle->open(), 0);
  ASSERT_TRUE(loop.core().wait_idle());
  EXPECT_TRUE(opened) << "the open function runs on the connection's loop";
  auto cc = sim.interface_manager().ctrl_bind(11);
  ASSERT_TRUE(cc);
  std::vector<dravel::platform::Status> st;
  ASSERT_EQ(cc.handle->attr_register(49, st), 0);
  // One attribute was asked for, so one status comes back, beside the status of the call itself.
  EXPECT_EQ(st, (std::vector<dravel::platform::Status>{0}));

  std::atomic<bool> connected{false};
  auto inv = sim.inventory().inv_handle_create(loop.evm());
  ASSERT_TRUE(inv);
  dravel::platform::InvCallbacks cbs;
  // The callbacks are handed over before connect, so the connected event finds its receiver.
  cbs.connected = [&] { connected = true; };
  inv.handle->set_callbacks(std::move(cbs));
  ASSERT_EQ(inv.handle->connect(), 0);
  ASSERT_TRUE(loop.core().wait_idle());
  EXPECT_TRUE(connected);
}

}  // namespace
}  // namespace router_sim
