/*
 * Tests the controller's statistics from the pure functions up to whole passes.
 * _cntl_update_max_min and cntl_networks get literal input, ProcessStats reads a proc directory
 * written by FakeProc, and CntlStatsTest calls cntl_stats through pass(), which first advances the
 * clock and sets the loop time. State, counts and the CPU baseline live on in the fixture from
 * pass to pass, as the extremes need, so the order of the pass() calls in a test fixes the
 * expected numbers.
 */
#include "veltrin/cntl/cntl_stats.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "testing/support/common/logging_testing.h"
#include "veltrin/devices/controller_attrs.h"
#include "testing/support/veltrin/devices/state_cache_testing.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kCntlStats = "e8:b4:70:00:00:aa";

TEST(CntlUpdateMaxMin, ExtremesOfOnePass) {
  struct Case {
    const char* what;
    json previous;
    json value;
    bool cycle;
    json record;
    json next;
  };
  // Every case states both outputs: record has extremes only when cycle is true, while next has
  // them either way.
  const Case cases[] = {
      {"first value, cycle: both extremes", json::object(), 5, true,
       {{"Loop Time", 5}, {"Loop Time Max", 5}, {"Loop Time Min", 5}},
       {{"Loop Time", 5}, {"Loop Time Max", 5}, {"Loop Time Min", 5}}},
      {"first value, no cycle", json::object(), 5, false, {{"Loop Time", 5}},
       {{"Loop Time", 5}, {"Loop Time Max", 5}, {"Loop Time Min", 5}}},
      {"cycle reports the interval just ended, opens the next", {{"Loop Time Max", 9}, {"Loop Time Min", 2}}, 4,
       true, {{"Loop Time", 4}, {"Loop Time Max", 9}, {"Loop Time Min", 2}},
       {{"Loop Time", 4}, {"Loop Time Max", 4}, {"Loop Time Min", 4}}},
      {"new maximum", {{"Loop Time Max", 9}, {"Loop Time Min", 2}}, 12, false, {{"Loop Time", 12}},
       {{"Loop Time", 12}, {"Loop Time Max", 12}, {"Loop Time Min", 2}}},
      {"new minimum", {{"Loop Time Max", 9}, {"Loop Time Min", 2}}, 1, false, {{"Loop Time", 1}},
       {{"Loop Time", 1}, {"Loop Time Max", 9}, {"Loop Time Min", 1}}},
      {"inside the range", {{"Loop Time Max", 9}, {"Loop Time Min", 2}}, 3, false, {{"Loop Time", 3}},
       {{"Loop Time", 3}, {"Loop Time Max", 9}, {"Loop Time Min", 2}}},
      {"a real value keeps its kind beside integer extremes", {{"Loop Time Max", 9}, {"Loop Time Min", 2}}, 9.5,
       false, {{"Loop Time", 9.5}}, {{"Loop Time", 9.5}, {"Loop Time Max", 9.5}, {"Loop Time Min", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json record = json::object(), next = json::object();
    _cntl_update_max_min(c.previous, record, next, "Loop Time", c.value, c.cycle);
    EXPECT_EQ(record, c.record);
    EXPECT_EQ(next, c.next);
  }
  // json treats 9 and 9.0 as equal, so the table cannot tell their kinds apart. Here the integer
  // maximum 9 survives 4.5 unchanged, and with no earlier minimum 4.5 becomes it, as a float.
  json record = json::object(), next = json::object();
  _cntl_update_max_min({{"Loop Time Max", 9}}, record, next, "Loop Time", 4.5, false);
  EXPECT_TRUE(next["Loop Time Max"].is_number_integer());
  EXPECT_TRUE(next["Loop Time Min"].is_number_float());
}

TEST(CntlNetworks, HostAddressesBecomeOneEntryPerInterfaceWithoutLoopback) {
  using F = HostAddress::Family;
  // eth0 has two IPv4 addresses, to show that they gather in one entry in list order, and a
  // link-local one with a zone. tun0 has a Link entry without text, as host_addresses gives for
  // hardware addresses that are not six bytes long.
  const std::vector<HostAddress> addrs = {
      {"lo", F::Link, "00:00:00:00:00:00", ""},
      {"lo", F::IPv4, "127.0.0.1", "255.0.0.0"},
      {"eth0", F::Link, "02:42:ac:11:00:02", ""},
      {"eth0", F::IPv4, "172.17.0.2", "255.255.0.0"},
      {"eth0", F::IPv4, "10.1.1.1", "255.255.255.0"},
      {"eth0", F::IPv6, "fe80::42:acff:fe11:2%eth0", "ffff:ffff:ffff:ffff::"},
      {"eth0", F::IPv6, "2001:db8::2", "ffff:ffff:ffff:ffff::"},
      {"tun0", F::Link, "", ""},
      {"tun0", F::IPv4, "10.8.0.1", "255.255.255.255"},
  };
  const json want = {
      {"eth0",
       {{"MAC Address", "02:42:ac:11:00:02"},
        {"IPv4",
         {{{"Address", "172.17.0.2"}, {"Netmask", "255.255.0.0"}},
          {{"Address", "10.1.1.1"}, {"Netmask", "255.255.255.0"}}}},
        {"IPv6",
         {{{"Address", "fe80::42:acff:fe11:2"}, {"Netmask", "ffff:ffff:ffff:ffff::"}},
          {{"Address", "2001:db8::2"}, {"Netmask", "ffff:ffff:ffff:ffff::"}}}}}},
      {"tun0",
       {{"MAC Address", nullptr},
        {"IPv4", {{{"Address", "10.8.0.1"}, {"Netmask", "255.255.255.255"}}}},
        {"IPv6", json::array()}}},
  };
  EXPECT_EQ(cntl_networks(addrs), want);
  EXPECT_EQ(cntl_networks({}), json::object());
}

// What the machine has besides "lo" is unknown, so for the rest only the shape is checked.
TEST(CntlNetworks, TheHostsOwnInterfaces) {
  auto addrs = host_addresses();
  ASSERT_TRUE(addrs);
  bool lo_v4 = false;
  for (const HostAddress& a : *addrs)
    if (a.interface == "lo" && a.family == HostAddress::Family::IPv4)
      lo_v4 = a.address == "127.0.0.1" && a.netmask == "255.0.0.0";
  EXPECT_TRUE(lo_v4);
  const json nets = cntl_get_networks();
  ASSERT_TRUE(nets.is_object());
  EXPECT_FALSE(nets.contains("lo"));
  for (const auto& [name, n] : nets.items()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(n["MAC Address"].is_null() || n["MAC Address"].get<std::string>().size() == 17);
    EXPECT_TRUE(n["IPv4"].is_array());
    for (const auto& a : n["IPv6"]) EXPECT_EQ(a["Address"].get<std::string>().find('%'), std::string::npos);
  }
}

// A proc directory of a pretend process.
class FakeProc {
 public:
  // read lists "fd" after parsing stat, so the directory must exist even for a process with no
  // descriptors.
  FakeProc() { std::filesystem::create_directories(dir_.file("fd")); }
  // utime+stime ticks split over the two fields.
  void stat(uint64_t ticks, uint64_t threads, uint64_t vsize, uint64_t rss_pages) {
    // The name holds blanks and inner parentheses, so a parser that stops at the first ')' would
    // shift the fields. An odd tick count puts the extra tick in the second field: 1001 becomes
    // 500 and 501. The temporary stream closes at the end of the statement, so the file is
    // complete before read opens it.
    std::ofstream(dir_.file("stat")) << "4242 (odd) name (x)) S 1 4242 4242 0 -1 4194560 100 0 0 0 " << ticks / 2
                                     << " " << ticks - ticks / 2 << " 0 0 20 0 " << threads << " 0 12345 " << vsize
                                     << " " << rss_pages << " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3\n";
  }
  void raw_stat(const std::string& text) { std::ofstream(dir_.file("stat")) << text; }
  void fds(int n) {
    for (int i = 0; i < n; ++i) std::ofstream(dir_.file("fd/" + std::to_string(i))) << "";
  }
  std::string dir() const { return dir_.path(); }

 private:
  lg::TempDir dir_;
};

TEST(ProcessStatsTest, FiguresFromTheProcDirectory) {
  common::ManualClock clock;
  FakeProc proc;
  proc.stat(1000, 7, 10240000, 1000);
  proc.fds(3);
  ProcessStats ps(proc.dir(), clock, 100, 4096);
  std::string error;
  auto first = ps.read(error);
  ASSERT_TRUE(first) << error;
  EXPECT_EQ(first->cpu_percent, 0);
  EXPECT_EQ(first->threads, 7);
  EXPECT_EQ(first->virtual_kib, 10000);
  EXPECT_EQ(first->physical_kib, 4000);
  EXPECT_EQ(first->fds, 3);

  clock.advance(10s);
  proc.stat(1250, 8, 10240000 + 1023, 1001);  // 2.5 s of CPU in 10 s; KiB rounded down
  auto second = ps.read(error);
  ASSERT_TRUE(second) << error;
  EXPECT_DOUBLE_EQ(second->cpu_percent, 25.0);
  EXPECT_EQ(second->threads, 8);
  EXPECT_EQ(second->virtual_kib, 10000);
  EXPECT_EQ(second->physical_kib, 4004);
}

TEST(ProcessStatsTest, UnreadableFiguresGiveTheReason) {
  common::ManualClock clock;
  FakeProc proc;
  std::string error;
  EXPECT_FALSE(ProcessStats(proc.dir(), clock).read(error));
  EXPECT_NE(error.find("stat"), std::string::npos) << error;
  // In turn: no ')' at all, too few fields, and exactly 22 fields with letters where the two CPU
  // times belong. The last gets past the size check and fails in to_u64.
  for (const char* text : {"4242 no parenthesis S 1", "4242 (short) S 1 2 3", "4242 (bad) S 1 4242 4242 0 -1 0 0 0 "
                                                                               "0 0 x y 0 0 20 0 1 0 1 1 1\n"}) {
    SCOPED_TRACE(text);
    proc.raw_stat(text);
    error.clear();
    EXPECT_FALSE(ProcessStats(proc.dir(), clock).read(error));
    EXPECT_NE(error.find("malformed"), std::string::npos) << error;
  }
}

TEST(ProcessStatsTest, ThisProcess) {
  ProcessStats ps;
  std::string error;
  auto before = ps.read(error);
  ASSERT_TRUE(before) << error;
  // One more open descriptor must raise the count by exactly one. Those that read itself holds
  // while counting are in both readings and cancel out.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto after = ps.read(error);
  ::close(fd);
  ASSERT_TRUE(after) << error;
  EXPECT_EQ(after->fds, before->fds + 1);
  EXPECT_GE(after->threads, 1);
  EXPECT_GT(after->physical_kib, 0);
  EXPECT_GE(after->virtual_kib, after->physical_kib);
  EXPECT_GE(after->cpu_percent, 0);
}

class CntlStatsTest : public testing::StateCacheTest {
 protected:
  void SetUp() override {
    StateCacheTest::SetUp();
    attrs_ = std::make_unique<ControllerAttrs>(*db_, kCntlStats, "eth1", "", "R5.1.0", dir_.path(), false, clock_);
    state_ = *db_->db_get_state("CNTL", kCntlStats);  // the skeleton: nothing stored yet
    proc_.stat(1000, 5, 4096000, 100);
    proc_.fds(4);
  }

  // One pass: the loop time the main loop noted, then the statistics.
  void pass(int loop_time, bool cycle) {
    // Without elapsed time, read would skip the CPU share. The ticks in proc_ stay the same, so
    // the share is 0 in these tests.
    clock_.advance(3s);
    state_["CNTL"]["Loop Time"] = loop_time;
    cntl_stats(*attrs_, *db_, kCntlStats, state_, rules_, cycle, history_, counts_, hooks_);
  }
  std::vector<json> records() {
    auto r = db_->db().get_documents("STATS-CNTL", json::object());
    return r ? *r : std::vector<json>{};
  }

  std::unique_ptr<ControllerAttrs> attrs_;
  json state_;
  json rules_ = json::object();
  json history_ = {{"Alarms", json::array()}};
  CntlDeviceCounts counts_;
  FakeProc proc_;
  // Declared after proc_, whose directory it takes on construction, and before hooks_, which
  // points to it.
  ProcessStats ps_{proc_.dir(), clock_, 100, 4096};
  CntlStatsHooks hooks_{&ps_, {}};
};

TEST_F(CntlStatsTest, ExtremesAcrossCyclesAndOneRecordPerCycle) {
  // Opens the interval with 5 as both extremes; as there are no earlier ones, the record shows 5
  // for both too.
  pass(5, true);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0]["CNTL"]["Loop Time Max"], 5);
  EXPECT_EQ(records()[0]["CNTL"]["Loop Time Min"], 5);
  EXPECT_EQ(state_["STATS"]["CNTL"]["Gather Stats Cycle"], true);

  pass(9, false);
  pass(2, false);
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(state_["STATS"]["CNTL"]["Gather Stats Cycle"], false);
  EXPECT_EQ(state_["STATS"]["CNTL"]["Loop Time Max"], 9);
  EXPECT_EQ(state_["STATS"]["CNTL"]["Loop Time Min"], 2);

  // The record closes the interval of 5, 9 and 2 with 9 and 2, while the state begins the next
  // with 4 as both.
  pass(4, true);
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  const json& last = recs[1];
  EXPECT_EQ(last["device ID"], kCntlStats);
  EXPECT_EQ(last["valid"], true);
  EXPECT_EQ(last["CNTL"]["Loop Time"], 4);
  EXPECT_EQ(last["CNTL"]["Loop Time Max"], 9);
  EXPECT_EQ(last["CNTL"]["Loop Time Min"], 2);
  EXPECT_FALSE(last["CNTL"].contains("Gather Stats Cycle"));
  for (const char* s : {"CNTL", "SWI", "OLT", "ONU", "Mongo"}) EXPECT_TRUE(last.contains(s)) << s;
  EXPECT_EQ(state_["STATS"]["CNTL"]["Loop Time Max"], 4);
  EXPECT_EQ(state_["STATS"]["CNTL"]["Loop Time Min"], 4);
}

TEST_F(CntlStatsTest, DeviceCountsAreLoggedOnlyWhenTheyChange) {
  // Two of the four devices match; the "OLT" one and the one without a type do not. With the
  // controller itself that makes 3.
  state_["MGMT LAN Devices"] = {{"e8:b4:70:00:00:01", {{"Device Type", "Orvik ME"}}},
                                {"e8:b4:70:00:00:02", {{"Device Type", "Orvik ME"}}},
                                {"e8:b4:70:00:00:03", {{"Device Type", "OLT"}}},
                                {"e8:b4:70:00:00:04", json::object()}};
  // Three OLTs with 3 + 1 + 0 ONUs give 4; an OLT with an empty list still counts.
  state_["System"] = {{"e8:b4:70:10:00:01", {"ALPHa0000001", "ALPHa0000002", "ALPHa0000003"}},
                      {"e8:b4:70:10:00:02", {"ALPHa0000004"}},
                      {"e8:b4:70:10:00:03", json::array()}};
  pass(1, true);
  EXPECT_EQ(counts_, (CntlDeviceCounts{3, 3, 4}));
  EXPECT_EQ(cap_.count_exact(lg::Level::Info, "Total Controllers: 3  OLTs: 3  ONUs: 4"), 1u);
  const json& s = state_["STATS"];
  EXPECT_EQ(s["CNTL"]["Count"], 3);
  EXPECT_EQ(s["OLT"]["Count"], 3);
  EXPECT_EQ(s["ONU"]["Count"], 4);

  // The totals equal those kept in counts_, so the line logged before remains the only one.
  pass(1, false);
  EXPECT_EQ(cap_.count(lg::Level::Info, "Total Controllers:"), 1u);

  // Takes one OLT and its single ONU away, which leaves 2 and 3 and logs again. The pass is no
  // cycle, so 4 remains the ONU maximum and 3 becomes the minimum.
  state_["System"].erase("e8:b4:70:10:00:02");
  pass(1, false);
  EXPECT_EQ(cap_.count_exact(lg::Level::Info, "Total Controllers: 3  OLTs: 2  ONUs: 3"), 1u);
  EXPECT_EQ(state_["STATS"]["ONU"]["Count Max"], 4);
  EXPECT_EQ(state_["STATS"]["ONU"]["Count Min"], 3);
}

TEST_F(CntlStatsTest, TheAlarmQueueLengthIsAStatisticWithItsExtremes) {
  WorkFifo<json>& q = attrs_->get_alarm_queue();
  for (int i = 0; i < 3; ++i) q.put(json{{"deviceType", "ONU"}, {"operation", i}});
  pass(1, true);
  EXPECT_EQ(state_["STATS"]["CNTL"]["Alarm Queue Length"], 3);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0]["CNTL"]["Alarm Queue Length"], 3);

  // The worker drains it; a burst comes and goes between two cycles.
  q.take_all();
  // Samples a length of 0, which sets the minimum; the 7 seen by the next pass sets the maximum.
  pass(1, false);
  for (int i = 0; i < 7; ++i) q.put(json::object());
  pass(1, false);
  q.take_all();
  // The queue is empty again by now, yet the record still shows the burst: value 0, maximum 7,
  // minimum 0.
  pass(1, true);
  const std::vector<json> recs = records();
  ASSERT_EQ(recs.size(), 2u);
  const json& rec = recs[1]["CNTL"];
  EXPECT_EQ(rec["Alarm Queue Length"], 0);
  EXPECT_EQ(rec["Alarm Queue Length Max"], 7);
  EXPECT_EQ(rec["Alarm Queue Length Min"], 0);
}

TEST_F(CntlStatsTest, ProcessFiguresOrTheWarning) {
  pass(1, true);
  pass(1, false);
  // Refers into state_, so it is good only until the next pass replaces "STATS".
  const json& c = state_["STATS"]["CNTL"];
  EXPECT_EQ(c["Threads"], 5);
  EXPECT_EQ(c["FDs"], 4);
  EXPECT_EQ(c["Physical RAM"], 400);
  EXPECT_EQ(c["Virtual RAM"], 4000);
  EXPECT_EQ(c["CPU"], 0.0);
  EXPECT_TRUE(c.contains("CPU Max"));

  // Text without a ')' makes read fail. As "STATS" is rebuilt each pass, the earlier thread count
  // must be gone, not carried over.
  proc_.raw_stat("garbage");
  pass(1, false);
  EXPECT_TRUE(cap_.has(lg::Level::Warning, "CNTL: e8:b4:70:00:00:aa  Unable to get processor stats - malformed"));
  EXPECT_FALSE(state_["STATS"]["CNTL"].contains("Threads"));

  // A null reader turns the figures off, which is no failure and so gives no warning. The captured
  // log is emptied first, since it still holds the warning of the pass before.
  hooks_.proc = nullptr;
  cap_.clear();
  pass(1, false);
  EXPECT_FALSE(cap_.has(lg::Level::Warning, "Unable to get processor stats"));
  EXPECT_TRUE(state_["STATS"]["CNTL"].contains("Loop Time"));
}

TEST_F(CntlStatsTest, DatabaseTimingsAreShownAndClearedOnACycle) {
  ASSERT_TRUE(db_->db_put_state("CNTL", kCntlStats, state_));
  pass(1, false);
  const json& mongo = state_["STATS"]["Mongo"];
  EXPECT_GE(mongo["Mongo Worked"].get<int64_t>(), 1);
  ASSERT_TRUE(mongo["operations"].is_array());
  ASSERT_FALSE(mongo["operations"].empty());
  bool replace_timed = false;
  for (const json& op : mongo["operations"]) replace_timed = replace_timed || op["Operation"] == "replace";
  EXPECT_TRUE(replace_timed) << mongo.dump();
  EXPECT_FALSE(db_->db_get_mongo_timings().get().empty()) << "kept outside a cycle";

  // The record takes its copy of the timings before they are cleared, so it still has the
  // operations list.
  pass(1, true);
  EXPECT_TRUE(db_->db_get_mongo_timings().get().empty());
  EXPECT_TRUE(records()[0]["Mongo"]["operations"].is_array());
}

TEST_F(CntlStatsTest, StatsRulesSeeTheExtremesOnlyInCyclePasses) {
  std::vector<json> seen;
  // State and history must be the caller's own documents, so that what the rules change lands
  // there. The subject is copied, as the record is local to cntl_stats and gone after the call.
  hooks_.alarm_eval = [&](std::string_view type, const json& rules, const json& subject, json& state, json& hist) {
    EXPECT_EQ(type, "STATS");
    EXPECT_EQ(rules, rules_);
    EXPECT_EQ(&state, &state_);
    EXPECT_EQ(&hist, &history_);
    seen.push_back(subject);
  };
  // Although no rule runs, this pass opens the interval with 1. After the 6 below, the cycle pass
  // with 2 therefore reports 6 and 1, as its own 2 belongs to the next interval.
  pass(1, false);
  EXPECT_TRUE(seen.empty()) << "no rules, no evaluation";

  rules_ = {{"Default", json::array({{{"Field", "Loop Time"}}})}};
  pass(6, false);
  pass(2, true);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["CNTL"]["Loop Time"], 6);
  EXPECT_FALSE(seen[0]["CNTL"].contains("Loop Time Max"));
  EXPECT_EQ(seen[1]["CNTL"]["Loop Time Max"], 6);
  EXPECT_EQ(seen[1]["CNTL"]["Loop Time Min"], 1);
}

}  // namespace
}  // namespace veltrin
