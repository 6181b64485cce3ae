/*
 * Drives the controller's main loop against a test database server and checks what it stores, logs
 * and hands to its workers. CntlMainTest seeds the controller's documents, then builds a CntlMain
 * whose discovery, pairing and device passes are fakes that the test steers. Tests write
 * configuration to the database, call run_pass() or run cntl_main() on a thread, and read back the
 * state document, the captured log and the recorded passes. Time comes from a manual clock, so a
 * loop waiting on it goes on only when a test moves that clock, while the 20-second limits are
 * real time.
 */
#include "veltrin/cntl/cntl_main.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "testing/support/veltrin/devices/controller_db_test.h"
#include "testing/support/common/wait_testing.h"
#include "common/clock.h"
#include "testing/support/common/logging_testing.h"
#include "testing/mongo/test_server.h"
#include "veltrin/cntl/cntl_heartbeat.h"
#include "veltrin/cntl/cntl_state.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/olt_state.h"
#include "veltrin/devices/switch_cfg.h"
#include "veltrin/devices/workers.h"
#include "veltrin/log/exception_report.h"
#include "veltrin/utils/collections.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "testing/support/veltrin/utils/test_collections.h"

namespace veltrin::test_support {
// External linkage, so that the exported symbol table names the throw site
// in reports.
struct PassFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Kept out of line so that it has a stack frame of its own: the thread report test looks for the
// text "fail_pass" in the traceback, and inlining could remove that frame.
__attribute__((noinline)) void fail_pass(const std::string& what) { throw PassFailure(what); }
}  // namespace veltrin::test_support

namespace veltrin {
namespace {

namespace lg = common::logging;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The expected log lines and the status checks spell this address out as a literal, so changing it
// here means changing those strings too.
constexpr const char* kCntlMain = "e8:b4:70:00:00:aa";

using common::eventually;

// Records what the workers ran, in order; an OLT can be held in its pass
// until the test lets it go. Any thread.
class FakePasses final : public WorkerPasses {
 public:
  // OLTs are known unless a test named them with set_unknown(). ONUs work the other way round:
  // has_onu() denies them unless raise() named them.
  bool has_olt(const std::string& mac) override {
    std::lock_guard g(m_);
    return !unknown_.count(mac);
  }
  bool has_onu(const std::string&, const std::string& onu) override {
    std::lock_guard g(m_);
    return raise_.count(onu) > 0;
  }
  // The order of the steps matters. The priority is dropped first, so one set again by
  // reprioritize_once() survives the pass. A raised failure comes before the recording, so a
  // failed pass does not show up in ran(). The recording comes before the hold, so a test can see
  // that a held pass has begun.
  void olt_main(const std::string& mac, const std::string&, bool stats, ControllerAttrs& attrs, bool is_new,
                bool) override {
    attrs.get_pri_devices().remove_prioritized_olt(mac);
    std::unique_lock lk(m_);
    if (raise_.count(mac)) test_support::fail_pass("pass of " + mac + " failed");
    if (reprioritize_.erase(mac)) attrs.get_pri_devices().prioritize_olt(mac);
    ran_.push_back(mac);
    stats_flags_.push_back(stats);
    if (is_new) new_.push_back(mac);
    cv_.notify_all();
    // The wait gives up m_, so ran(), release() and passes on other workers still get through
    // while this OLT is held. The 20 seconds are real time and end the hold even if a failing test
    // does not release it.
    cv_.wait_for(lk, 20s, [&] { return !held_.count(mac); });
    // Done after the hold, so the ONU list reaches the system table only at the end of the pass.
    // An OLT without an entry in onus_ leaves the table as it is.
    if (auto it = onus_.find(mac); it != onus_.end()) attrs.get_active_system()->update_olt(mac, it->second);
  }
  void cntl_process_olts_typeb(bool, const json&, const std::vector<std::string>& macs, const std::vector<std::string>&,
                               ControllerAttrs&) override {
    std::lock_guard g(m_);
    // A pair is recorded as one string, "first+second", which lets a test compare the order of
    // pairs and single OLTs in one list. at() throws if fewer than two addresses arrive. Neither
    // the statistics flag nor the priority is touched here.
    ran_.push_back(macs.at(0) + "+" + macs.at(1));
    cv_.notify_all();
  }
  void onu_main(ControllerAttrs&, const OnuWorkItem& entry) override {
    std::lock_guard g(m_);
    if (raise_.count(entry.onu_id)) test_support::fail_pass("pass of " + entry.onu_id + " failed");
  }
  // Its pass throws (an ONU: is also known).
  void raise(const std::string& device) {
    std::lock_guard g(m_);
    raise_.insert(device);
  }

  void hold(const std::string& mac) {
    std::lock_guard g(m_);
    held_.insert(mac);
  }
  void release(const std::string& mac) {
    std::lock_guard g(m_);
    held_.erase(mac);
    cv_.notify_all();
  }
  // The OLT is prioritised again during its next pass, as an operator's
  // change would.
  void reprioritize_once(const std::string& mac) {
    // Used up by the next pass of this OLT, because olt_main() erases the entry as it reads it.
    // Without that the OLT would prioritise itself in pass after pass and the loop would keep
    // queuing it.
    std::lock_guard g(m_);
    reprioritize_.insert(mac);
  }
  void set_unknown(const std::string& mac) {
    std::lock_guard g(m_);
    unknown_.insert(mac);
  }
  void set_onus(const std::string& mac, json onus) {
    std::lock_guard g(m_);
    onus_[mac] = std::move(onus);
  }
  std::vector<std::string> ran() {
    std::lock_guard g(m_);
    return ran_;
  }
  std::vector<bool> stats_flags() {
    // Lines up index by index with ran() only while no pair was processed, since a pair adds to
    // ran_ alone.
    std::lock_guard g(m_);
    return stats_flags_;
  }
  std::vector<std::string> news() {
    std::lock_guard g(m_);
    return new_;
  }
  // Forgets what was recorded but keeps what was arranged: held, unknown, raising and
  // reprioritised devices and the ONU lists stay in force for the next pass.
  void clear() {
    std::lock_guard g(m_);
    ran_.clear();
    stats_flags_.clear();
    new_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> ran_;
  std::vector<bool> stats_flags_;
  std::vector<std::string> new_;
  std::set<std::string> held_;
  std::set<std::string> unknown_;
  std::set<std::string> reprioritize_;
  std::set<std::string> raise_;
  std::map<std::string, json> onus_;
};

// A supervised thread whose body the test can make die. Owner thread only.
class FakeThread final : public SupervisedThread {
 public:
  explicit FakeThread(std::string label) : label_(std::move(label)) {}
  ~FakeThread() override { stop(); }
  std::string thread_label() const override { return label_; }
  // Stops first, because assigning to a std::thread that is still joinable ends the process, and a
  // body that died by die() has not been joined yet. As a result a start also adds to `stops`.
  // body_ is set before the thread exists, so alive() is true as soon as start() returns.
  void start() override {
    stop();
    ++starts;
    die_ = false;
    body_ = true;
    wanted_ = true;
    t_ = std::thread([this] {
      std::unique_lock lk(m_);
      cv_.wait(lk, [&] { return die_ || stopping_; });
      body_ = false;
    });
  }
  // Clearing wanted_ is what tells a deliberate stop from a death. stopping_ is reset after the
  // join, when no body is left to read it; otherwise the body of the next start() would end at
  // once.
  void stop() override {
    wanted_ = false;
    {
      std::lock_guard g(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (t_.joinable()) t_.join();
    stopping_ = false;
    ++stops;
  }
  bool alive() const override { return body_.load(); }
  bool should_run() const override { return wanted_.load(); }
  // Ends the body but leaves wanted_ set, so alive() is false while should_run() is still true,
  // which is how a crashed thread looks to its supervisor. It does not wait for the body, so a
  // test has to poll alive() before relying on the death.
  void die() {
    {
      std::lock_guard g(m_);
      die_ = true;
    }
    cv_.notify_all();
  }
  int starts = 0;
  int stops = 0;

 private:
  std::string label_;
  std::mutex m_;
  std::condition_variable cv_;
  bool die_ = false;
  bool stopping_ = false;
  std::atomic<bool> body_{false};
  std::atomic<bool> wanted_{false};
  std::thread t_;
};

// The main loop on the controller's collections on a fresh test server,
// with a stand-in discovery whose OLT list the test sets, the fake passes
// and a test clock that only the test moves.
class CntlMainTest : public ::testing::Test, protected veltrin::testing::ControllerDbTest {
 protected:
  void SetUp() override {
    // Monotonic 0 stands for "no statistics cycle yet".
    clock_.advance(1h);
    ASSERT_TRUE(start_db());
    make_attrs(kCntlMain);
    // The controller's own document, made from "Default" before the loop
    // reads it, so that the first read does not reset the state.
    ASSERT_TRUE(db_->db_create_defaults());
    state_ = db_->db_get_state("CNTL", kCntlMain).value_or(json::object());
    ASSERT_FALSE(db_->db_get_config("CNTL", kCntlMain, &state_).empty());
    cntl_init_state(state_, *attrs_);
    // No configured OLT threads still leaves four OLT workers, numbered 0 to 3, so tests that do
    // not set a count can have OLTs processed.
    set_cfg({{"CNTL.OLT Threads", 0}});
  }
  // Ends the loop while the passes, the output stream and the state it refers to still exist. The
  // derived fixture relies on it as well: it puts the exception hook back only after this has run.
  void TearDown() override { loop_.reset(); }

  // Writes straight to the stored configuration, with a dotted path for a nested field. The loop
  // learns of the change when a pass reads the configuration, not at the time of the call. A
  // failed write marks the test as failed but returns only from this helper.
  void set_cfg(const json& fields) { ASSERT_TRUE(db_->db().set_fields("CNTL-CFG", kCntlMain, fields)); }

  CntlMainServices services() {
    CntlMainServices s;
    s.passes = &passes_;
    s.status_out = &out_;
    // Rebuilds the system status table from the lists the test set, with Primary for an OLT that
    // has no class in cls_. The new OLTs are appended to the caller's list. Takes m_ because some
    // tests run the loop on another thread while they read discoveries_.
    s.cntl_get_olts = [this](ControllerAttrs& a, Collections&, const json&, json&, const json&,
                             std::vector<std::string>& new_olts) {
      std::lock_guard g(m_);
      ++discoveries_;
      a.get_system_status()->clear();
      for (const auto& m : olts_) a.get_system_status()->add_olt(m, cls_.count(m) ? cls_[m] : CntlOltState::Primary);
      for (const auto& m : new_olts_) new_olts.push_back(m);
      return olts_;
    };
    s.cntl_check_typeb_peers = [this](ControllerAttrs&, std::vector<std::string>&) {
      std::lock_guard g(m_);
      return pairs_;
    };
    return s;
  }
  // Built on first use, so a test can change state_ or the configuration before setup() runs. Two
  // tests make that first call on an async thread; loop_ is not guarded by m_, so their own thread
  // leaves it alone until the pass has ended.
  CntlMain& loop() {
    if (!loop_) {
      loop_ = std::make_unique<CntlMain>(state_, *attrs_, *db_, services());
      loop_->setup();
    }
    return *loop_;
  }
  void set_olts(std::vector<std::string> olts) {
    std::lock_guard g(m_);
    olts_ = std::move(olts);
  }
  // Reads the database rather than state_, so it shows what a pass really wrote. Without a
  // document it returns a null value; indexing that gives null again, so a poll such as
  // ["CNTL"]["Loop Count"] == 1 is simply false until the document is there.
  json stored_state() {
    auto d = db_->db().find("CNTL-STATE", kCntlMain);
    return d ? *d : json();
  }
  // A query that gives no result counts as no records, so callers that need records check the size
  // before they index.
  std::vector<json> records(const std::string& coll, const std::string& id) {
    auto d = db_->db().get_documents(coll, json{{"device ID", id}});
    return d ? *d : std::vector<json>{};
  }
  // Counts the prints by their opening text, looking again one character past the last hit. Two
  // prints in the stream give 2, an empty stream gives 0.
  size_t status_prints() const {
    const std::string s = out_.str();
    size_t n = 0;
    for (size_t at = s.find("System Status {"); at != std::string::npos; at = s.find("System Status {", at + 1)) ++n;
    return n;
  }

  json state_;
  FakePasses passes_;
  std::ostringstream out_;
  std::mutex m_;
  std::vector<std::string> olts_;
  std::vector<std::string> new_olts_;
  std::map<std::string, CntlOltState> cls_;
  // An empty list means that there are no pairs, while nullopt means that the pairing itself
  // failed, after which the loop is expected to dispatch nothing. This list, cls_ and new_olts_
  // are set without m_, so change them only between passes.
  std::optional<std::vector<json>> pairs_ = std::vector<json>{};
  int discoveries_ = 0;
  std::unique_ptr<CntlMain> loop_;
};

TEST_F(CntlMainTest, PassWithoutOltsEndsAtOnceAndWritesTheState) {
  const auto start = clock_.now();
  EXPECT_EQ(loop().run_pass(), 3);
  // Nothing was queued, so the pass never waited on the clock.
  EXPECT_EQ(clock_.now(), start);
  json st = stored_state();
  EXPECT_EQ(st["CNTL"]["Loop Count"], 1);
  EXPECT_EQ(st["CNTL"]["Loop Time"], 0);
  EXPECT_EQ(st["System"], json::object());
  EXPECT_EQ(st["System Status"], json::object());
  EXPECT_EQ(st["Protection"]["Fast Failover Changes"], 0);
  EXPECT_EQ(st["Protection"]["Fast Failover"], false);
  EXPECT_EQ(discoveries_, 1);
  EXPECT_TRUE(cap_.has(lg::Level::Info, "CNTL e8:b4:70:00:00:aa  Running PON Controller Version: R5.0.0"));

  // The configured delay, taken whole.
  set_cfg({{"CNTL.Loop Delay", 7.9}});
  EXPECT_EQ(loop().run_pass(), 7);
  EXPECT_EQ(stored_state()["CNTL"]["Loop Count"], 2);
  EXPECT_NE(attrs_->get_upg_mgr(), nullptr);
}

// A missing "Interface" is what makes the state look reset. The count of 41 tells the two outcomes
// apart: counting on would store 42, while a refill starts at 0 and stores 1.
TEST_F(CntlMainTest, StateResetToTheSkeletonIsFilledAgain) {
  state_["CNTL"].erase("Interface");
  state_["CNTL"]["Loop Count"] = 41;
  loop().run_pass();
  json st = stored_state();
  EXPECT_EQ(st["CNTL"]["Interface"], "eth1");
  EXPECT_TRUE(st["CNTL"].contains("WURO Version"));
  // Filled again means counted again from 0.
  EXPECT_EQ(st["CNTL"]["Loop Count"], 1);
}

TEST_F(CntlMainTest, WorkerPoolsFollowTheConfiguredThreadCounts) {
  loop().run_pass();
  // The OLT pool has four workers more than configured: 0 gives numbers 0 to 3, 3 gives 0 to 6 and
  // 1 gives 0 to 4. The ONU pool has no such extra, so 2 gives 2.
  EXPECT_EQ(loop().olt_worker_numbers(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(loop().onu_worker_count(), 0u);

  set_cfg({{"CNTL.OLT Threads", 3}, {"CNTL.ONU Threads", 2}});
  loop().run_pass();
  EXPECT_EQ(loop().olt_worker_numbers(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(loop().onu_worker_count(), 2u);

  // Lowering stops the highest numbers.
  set_cfg({{"CNTL.OLT Threads", 1}, {"CNTL.ONU Threads", 0}});
  loop().run_pass();
  EXPECT_EQ(loop().olt_worker_numbers(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(loop().onu_worker_count(), 0u);

  // The workers left still take the OLTs.
  set_olts({"02:00:00:00:00:01", "02:00:00:00:00:02"});
  loop().run_pass();
  std::vector<std::string> ran = passes_.ran();
  // The two OLTs may go to different workers, so the order in which they are recorded is not fixed
  // and is sorted away before the comparison.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"02:00:00:00:00:01", "02:00:00:00:00:02"}));
}

// One prioritised member is enough to bring its pair forward. Prioritised pairs keep their list
// order, and the rest follow in reverse: with "b2" the result is p2, then p3 and p1. Without any
// priority the list stays p1, p2, p3. A priority that matches no pair still counts, so "zz"
// reverses the whole list to p3, p2, p1.
TEST(CntlOrderPairs, PrioritisedPairsGoFirstInListOrder) {
  const json p1 = {{"a1", 0}, {"b1", 0}}, p2 = {{"a2", 0}, {"b2", 0}}, p3 = {{"a3", 0}, {"b3", 0}};
  struct Case {
    std::vector<std::string> prioritized;
    std::vector<json> expect;
  } cases[] = {
      {{"a1", "b3"}, {p1, p3, p2}},
      {{"b1"}, {p1, p3, p2}},
      {{}, {p1, p2, p3}},
      {{"b2"}, {p2, p3, p1}},
      {{"zz"}, {p3, p2, p1}},  // some OLT prioritised, no pair member
  };
  for (const auto& c : cases) EXPECT_EQ(cntl_order_pairs({p1, p2, p3}, c.prioritized), c.expect) << c.prioritized.size();
}

TEST_F(CntlMainTest, PairsAreDispatchedFirstInPriorityOrder) {
  // Bound 1: one entry at a time, so the order the workers ran is the order
  // of the queue.
  set_cfg({{"CNTL.OLT Threads", 1}});
  attrs_->set_num_olt_threads(1);
  // The ordered JSON type keeps the keys as inserted, so ":01" comes before ":02" and the recorded
  // string is predictable. n has to be a single digit, because a zero is put in front of it.
  auto pair = [](int n) {
    return json{{"02:00:00:00:0" + std::to_string(n) + ":01", json::object()},
                {"02:00:00:00:0" + std::to_string(n) + ":02", json::object()}};
  };
  const std::string single = "02:00:00:00:09:01";
  // The single OLT is first in the discovered list but last in each expected order, which shows
  // that pairs are queued before single OLTs.
  std::vector<std::string> all = {single};
  for (int n = 1; n <= 3; ++n) {
    const json p = pair(n);
    for (auto it = p.begin(); it != p.end(); ++it) all.push_back(it.key());
  }
  set_olts(all);
  pairs_ = std::vector<json>{pair(1), pair(2), pair(3)};
  const std::string P1 = "02:00:00:00:01:01+02:00:00:00:01:02", P2 = "02:00:00:00:02:01+02:00:00:00:02:02",
                    P3 = "02:00:00:00:03:01+02:00:00:00:03:02";
  // The second case prioritises one member each of pairs 1 and 3, so P1 and P3 lead and P2
  // follows. In the third only pair 1 is prioritised and the other two come in reverse, P3 before
  // P2. Both give the same order for different reasons.
  struct Case {
    std::vector<std::string> prioritize;
    std::vector<std::string> expect;
  } cases[] = {
      {{}, {P1, P2, P3, single}},
      {{"02:00:00:00:01:01", "02:00:00:00:03:02"}, {P1, P3, P2, single}},
      {{"02:00:00:00:01:02"}, {P1, P3, P2, single}},
  };
  for (const auto& c : cases) {
    passes_.clear();
    // The fake pair pass leaves priorities alone, unlike olt_main(), so an empty priority list
    // after the pass is the work of the loop itself.
    for (const auto& m : c.prioritize) attrs_->get_pri_devices().prioritize_olt(m);
    loop().run_pass();
    EXPECT_EQ(passes_.ran(), c.expect) << c.prioritize.size();
    // Pair members are not managed singly, so their priority is dropped.
    EXPECT_TRUE(attrs_->get_pri_devices().get_prioritized_olts().empty());
  }

  // A pair with an OLT the library does not know is not processed.
  passes_.clear();
  // One unknown member takes out the whole pair. Its known partner is not processed singly either,
  // so P1, P3 and the single OLT are what remains.
  passes_.set_unknown("02:00:00:00:02:02");
  loop().run_pass();
  EXPECT_EQ(passes_.ran(), (std::vector<std::string>{P1, P3, single}));
  EXPECT_TRUE(cap_.has(lg::Level::Error, "CNTL e8:b4:70:00:00:aa OLT 02:00:00:00:02:02  Not found in WURO, so "
                                         "protected OLTs 02:00:00:00:02:01 and 02:00:00:00:02:02 will not be "
                                         "processed"));

  // A failed pairing dispatches nothing.
  passes_.clear();
  // Even the single OLT, which belongs to no pair, is held back when the pairing fails.
  pairs_ = std::nullopt;
  loop().run_pass();
  EXPECT_TRUE(passes_.ran().empty());
}

TEST_F(CntlMainTest, PrioritisedOltBypassesAFullQueue) {
  set_cfg({{"CNTL.OLT Threads", 1}});
  attrs_->set_num_olt_threads(1);
  const std::string A = "02:00:00:00:00:0a", B = "02:00:00:00:00:0b", C = "02:00:00:00:00:0c",
                    D = "02:00:00:00:00:0d";
  set_olts({A, B, C, D});
  // A keeps the one place in the queue for as long as its pass runs. One configured thread means
  // five workers, so another is free to take D while A is held.
  passes_.hold(A);
  auto pass = std::async(std::launch::async, [&] { return loop().run_pass(); });
  ASSERT_TRUE(eventually([&] { return passes_.ran() == std::vector<std::string>{A}; }));
  // B waits for room behind A. D, prioritised now, goes past it once the
  // loop looks again after its 5-second wait.
  attrs_->get_pri_devices().prioritize_olt(D);
  ASSERT_TRUE(eventually([&] {
    // The clock stops moving as soon as D has run. From then on the loop has to go on because A
    // left the queue, not because a wait timed out.
    if (passes_.ran().size() < 2) clock_.advance(5s);
    return passes_.ran().size() >= 2;
  }));
  EXPECT_EQ(passes_.ran(), (std::vector<std::string>{A, D}));
  EXPECT_TRUE(cap_.has(lg::Level::Info, "CNTL e8:b4:70:00:00:aa  Prioritizing OLT 02:00:00:00:00:0d"));
  passes_.release(A);
  ASSERT_EQ(pass.wait_for(20s), std::future_status::ready);
  // get() throws again whatever run_pass() threw, so a failed pass does not go unnoticed.
  pass.get();
  EXPECT_EQ(passes_.ran(), (std::vector<std::string>{A, D, B, C}));
}

TEST_F(CntlMainTest, OltPrioritisedDuringItsPassIsQueuedAgainInTheSamePass) {
  const std::string A = "02:00:00:00:00:0a", Z = "02:00:00:00:00:ff";
  set_olts({A});
  passes_.hold(A);
  // The first pass of A drops its priority and sets it again while A is still being processed. The
  // second pass drops it for good, because the request is used up, so the expected result is
  // exactly two passes.
  passes_.reprioritize_once(A);
  auto pass = std::async(std::launch::async, [&] { return loop().run_pass(); });
  ASSERT_TRUE(eventually([&] { return passes_.ran().size() == 1; }));
  // Z is not managed, so the loop drops it the next time it looks at the
  // prioritised OLTs; by then it has seen A prioritised and still queued.
  attrs_->get_pri_devices().prioritize_olt(Z);
  ASSERT_TRUE(eventually([&] {
    if (attrs_->get_pri_devices().get_prioritized_olts().count(Z)) clock_.advance(1s);
    return attrs_->get_pri_devices().get_prioritized_olts().count(Z) == 0;
  }));
  // A is prioritised at this point, but its entry is still being processed, so it must not have
  // been queued a second time yet.
  EXPECT_EQ(passes_.ran().size(), 1u);
  passes_.release(A);
  ASSERT_EQ(pass.wait_for(20s), std::future_status::ready);
  pass.get();
  EXPECT_EQ(passes_.ran(), (std::vector<std::string>{A, A}));
  EXPECT_TRUE(attrs_->get_pri_devices().get_prioritized_olts().empty());
}

TEST_F(CntlMainTest, RemovedOltIsReportedOnceAndLeavesTheSystemTable) {
  const std::string A = "02:00:00:00:00:0a", B = "02:00:00:00:00:0b";
  set_olts({A, B});
  // B gets no list, so its entry in the system table stays an empty array, while A carries the two
  // ONUs that must each receive a removal record later.
  passes_.set_onus(A, json::array({"ALPH00000001", "ALPH00000002"}));
  loop().run_pass();
  json st = stored_state();
  EXPECT_EQ(st["System"], (json{{A, {"ALPH00000001", "ALPH00000002"}}, {B, json::array()}}));
  EXPECT_TRUE(cap_.has(lg::Level::Info, ">>> OLT 02:00:00:00:00:0a  (Added)"));

  set_olts({B});
  loop().run_pass();
  EXPECT_TRUE(cap_.has(lg::Level::Warning, "CNTL e8:b4:70:00:00:aa  OLT 02:00:00:00:00:0a removed"));
  // A third pass, with A still absent, would write the records again if the removal were not
  // remembered. The checks below want exactly one record per device.
  loop().run_pass();
  EXPECT_EQ(stored_state()["System"], (json{{B, json::array()}}));
  // The size check guards r[0]. Being a fatal check inside a lambda, it leaves only the lambda, so
  // the other collections are still checked.
  auto one = [&](const std::string& coll, const std::string& id, const std::string& text) {
    auto r = records(coll, id);
    ASSERT_EQ(r.size(), 1u) << coll << " " << id;
    EXPECT_EQ(r[0]["severity"], "1-ALERT");
    EXPECT_EQ(r[0]["message"], text);
  };
  const std::string text = "OLT " + A + " Removed from system";
  one("SYSLOG-OLT", A, "OLT Removed");
  one("SYSLOG-CNTL", kCntlMain, text);
  one("SYSLOG-ONU", "ALPH00000001", text);
  one("SYSLOG-ONU", "ALPH00000002", text);
  EXPECT_TRUE(records("SYSLOG-OLT", B).empty());
}

TEST_F(CntlMainTest, DisallowedOltsAreListedInTheState) {
  const std::string A = "02:00:00:00:00:0a", B = "02:00:00:00:00:0b";
  set_olts({A, B});
  cls_[A] = CntlOltState::Disallowed;
  loop().run_pass();
  EXPECT_EQ(stored_state()["OLTs"]["Disallowed"], json::array({A}));
  EXPECT_EQ(stored_state()["System Status"][A]["OLT State"], "Disallowed");
  EXPECT_EQ(stored_state()["System Status"][B]["ONU Active Count"], 0);
  cls_.clear();
  loop().run_pass();
  // Once no OLT is disallowed the list is stored as an empty array, so the earlier entry does not
  // linger and the key does not disappear.
  EXPECT_EQ(stored_state()["OLTs"]["Disallowed"], json::array());
}

TEST_F(CntlMainTest, SystemStatusIsPrintedAtFirstOnChangeAndEvery900Seconds) {
  loop().run_pass();
  EXPECT_EQ(status_prints(), 1u);
  // Matches the whole stream, so it also proves that nothing besides this one line was printed. An
  // empty table is printed as {} on the same line, while a filled one spreads over several.
  const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} {10}Veltrin {6}System Status \{\}\n$)");
  EXPECT_TRUE(std::regex_match(out_.str(), line)) << out_.str();
  loop().run_pass();
  EXPECT_EQ(status_prints(), 1u);

  set_olts({"02:00:00:00:00:0b", "02:00:00:00:00:0a"});
  loop().run_pass();
  EXPECT_EQ(status_prints(), 2u);
  // Sorted keys, indented by 4.
  EXPECT_NE(out_.str().find("{\n    \"02:00:00:00:00:0a\": {\n        \"OLT State\": \"Primary\",\n"),
            std::string::npos)
      << out_.str();
  // The same table discovered in another order is no change.
  set_olts({"02:00:00:00:00:0a", "02:00:00:00:00:0b"});
  loop().run_pass();
  EXPECT_EQ(status_prints(), 2u);

  // The limit is exclusive: exactly 900 seconds after the last print nothing is printed, and one
  // second more brings the third print.
  clock_.advance(900s);
  loop().run_pass();
  EXPECT_EQ(status_prints(), 2u);
  clock_.advance(1s);
  loop().run_pass();
  EXPECT_EQ(status_prints(), 3u);
}

TEST_F(CntlMainTest, ChangedWriteStatsCountForcesOneStatisticsRecord) {
  loop().run_pass();  // the first pass is a statistics cycle anyway
  const size_t first = records("STATS-CNTL", kCntlMain).size();
  ASSERT_GE(first, 1u);
  // Two seconds are too short for another statistics cycle, so any new record later in this test
  // comes from the changed count and not from elapsed time.
  clock_.advance(2s);
  loop().run_pass();
  EXPECT_EQ(records("STATS-CNTL", kCntlMain).size(), first);
  // The record of the regular cycle in the first pass does not log this line, so the single hit
  // expected below belongs to the forced record.
  EXPECT_FALSE(cap_.has(lg::Level::Info, "Writing statistics record"));

  set_cfg({{"CNTL.Write Stats Count", 5}});
  clock_.advance(2s);
  loop().run_pass();
  EXPECT_EQ(records("STATS-CNTL", kCntlMain).size(), first + 1);
  EXPECT_EQ(cap_.count(lg::Level::Info, "CNTL e8:b4:70:00:00:aa  Writing statistics record"), 1u);
  EXPECT_EQ(stored_state()["CNTL"]["Write Stats Count"], 5);
  clock_.advance(2s);
  loop().run_pass();
  EXPECT_EQ(records("STATS-CNTL", kCntlMain).size(), first + 1);
}

TEST_F(CntlMainTest, PauseSkipsOltProcessingButStillWritesTheState) {
  set_cfg({{"CNTL.Pause", true}});
  set_olts({"02:00:00:00:00:0a"});
  loop().run_pass();
  EXPECT_EQ(discoveries_, 0);
  // Pausing keeps even the four extra OLT workers from being started, yet the pass still counts
  // and stores its state.
  EXPECT_EQ(loop().olt_worker_count(), 0u);
  EXPECT_TRUE(passes_.ran().empty());
  EXPECT_EQ(stored_state()["CNTL"]["Loop Count"], 1);
  EXPECT_FALSE(cap_.has(lg::Level::Debug, "***** Main Loop Ending *****"));
}

TEST_F(CntlMainTest, NewOltsReachTheirPassAndTheFirstPassIsAStatisticsCycle) {
  const std::string A = "02:00:00:00:00:0a", B = "02:00:00:00:00:0b";
  set_olts({A, B});
  new_olts_ = {B};
  loop().run_pass();
  EXPECT_EQ(passes_.news(), std::vector<std::string>{B});
  EXPECT_EQ(passes_.stats_flags(), (std::vector<bool>{true, true}));
}

// Covers both owners of supervised threads: the two that CntlMain makes through its services, and
// one that is merely registered from outside. The raw pointers are good only while m lives, which
// is why the checks on them stay inside its block.
TEST_F(CntlMainTest, DeadThreadsAreRestartedInTheNextPass) {
  FakeThread* alarm = nullptr;
  FakeThread* listener = nullptr;
  FakeThread outside("Heartbeat");
  outside.start();
  cntl_supervised_threads().add(&outside);
  auto s = services();
  s.make_alarm_worker = [&](ControllerAttrs&) {
    auto t = std::make_unique<FakeThread>("Alarm Worker");
    alarm = t.get();
    return t;
  };
  s.make_cfg_listener = [&](Collections&, ControllerAttrs&) {
    auto t = std::make_unique<FakeThread>("Configuration Listener");
    listener = t.get();
    return t;
  };
  {
    CntlMain m(state_, *attrs_, *db_, s);
    m.setup();
    ASSERT_TRUE(alarm && listener);
    EXPECT_EQ(alarm->starts, 1);
    m.run_pass();
    EXPECT_EQ(alarm->starts, 1);

    alarm->die();
    outside.die();
    // die() only signals, so wait until both bodies have ended. A pass that still found them alive
    // would have nothing to restart.
    ASSERT_TRUE(eventually([&] { return !alarm->alive() && !outside.alive(); }));
    m.run_pass();
    EXPECT_EQ(alarm->starts, 2);
    EXPECT_TRUE(alarm->alive());
    EXPECT_EQ(listener->starts, 1);
    EXPECT_EQ(outside.starts, 2);
    EXPECT_TRUE(outside.alive());
    EXPECT_TRUE(cap_.has(lg::Level::Error, "CNTL e8:b4:70:00:00:aa  Alarm Worker thread is not running - restarting"));
    EXPECT_TRUE(cap_.has(lg::Level::Error, "CNTL e8:b4:70:00:00:aa  Heartbeat thread is not running - restarting"));
    // One stopped on purpose stays stopped.
    listener->stop();
    m.run_pass();
    EXPECT_EQ(listener->starts, 1);
    m.finish();
    EXPECT_FALSE(alarm->alive());
    EXPECT_FALSE(listener->alive());
  }
  // The registry was given a pointer to a local, so it has to be taken out before that local goes
  // away.
  cntl_supervised_threads().remove(&outside);
}

TEST_F(CntlMainTest, DatabaseDownSkipsTheStateAndWaitsTheDefaultDelay) {
  set_cfg({{"CNTL.Loop Delay", 9}});
  EXPECT_EQ(loop().run_pass(), 9);
  server_.stop();
  EXPECT_EQ(loop().run_pass(), 9);  // the configuration of the last pass stays
  EXPECT_TRUE(cap_.has(lg::Level::Alert, "CNTL e8:b4:70:00:00:aa Unable to create defaults - Aborting Controller "
                                         "processing"));
  // Read from the copy in memory because the server is gone. The count is still 1, so the pass
  // without a database was not counted.
  EXPECT_EQ(state_["CNTL"]["Loop Count"], 1);
}

TEST_F(CntlMainTest, MainLoopRunsUntilTheFlagIsClearedThenStopsItsWorkers) {
  cntl_set_running();
  std::atomic<bool> ended{false};
  std::thread t([&] {
    cntl_main(state_, *attrs_, *db_, services());
    ended = true;
  });
  // The clock is not moved here, so the first pass has to run without waiting for the delay.
  ASSERT_TRUE(eventually([&] { return stored_state()["CNTL"]["Loop Count"] == 1; }));
  // Passes follow each other after the 3-second delay of the test clock.
  ASSERT_TRUE(eventually([&] {
    clock_.advance(1s);
    return stored_state()["CNTL"]["Loop Count"] == 3;
  }));
  cntl_stop_running();
  EXPECT_FALSE(cntl_is_running());
  // The loop may be in its delay when the flag is cleared, so the clock keeps moving until
  // cntl_main() has returned. The result is kept and checked after the join.
  const bool stopped = eventually([&] {
    clock_.advance(1s);
    return ended.load();
  });
  t.join();
  EXPECT_TRUE(stopped);
  // The pass under way when the flag went was finished, and no more began.
  const int count = stored_state()["CNTL"]["Loop Count"].get<int>();
  EXPECT_GE(count, 3);
  EXPECT_LE(count, 4);
  EXPECT_FALSE(attrs_->onu_purge_alarm_timer_pending());
  // The flag is shared beyond this test, so it is set again for whatever runs next.
  cntl_set_running();
  EXPECT_TRUE(cntl_is_running());
}

// A thread that only counts its stops, in a counter that outlives it.
class CountedThread final : public SupervisedThread {
 public:
  explicit CountedThread(std::shared_ptr<std::atomic<int>> stops) : stops_(std::move(stops)) {}
  std::string thread_label() const override { return "Alarm Worker"; }
  void start() override { running_ = true; }
  void stop() override {
    if (running_.exchange(false)) ++*stops_;
  }
  bool alive() const override { return running_.load(); }
  bool should_run() const override { return running_.load(); }

 private:
  std::shared_ptr<std::atomic<int>> stops_;
  std::atomic<bool> running_{false};
};

// An exit of the process from inside the loop would end this test binary
// with status 0, which reads as a pass: while set, it ends it with 1.
std::atomic<bool> g_exit_is_failure{false};
void fail_on_exit() {
  if (!g_exit_is_failure) return;
  std::fputs("the process exited from inside the main loop\n", stderr);
  // Ends the process at once with status 1. Calling exit() again from an exit handler is undefined
  // behaviour.
  std::_Exit(1);
}

TEST_F(CntlMainTest, TheShutdownKeyEndsTheLoopAfterItsThreadsAreStopped) {
  // Static, so the handler is registered once even if the test is repeated in the same process.
  static const int registered = std::atexit(fail_on_exit);
  ASSERT_EQ(registered, 0);
  g_exit_is_failure = true;
  cntl_set_running();
  auto alarm_stops = std::make_shared<std::atomic<int>>(0);
  CntlMainServices s = services();
  s.make_alarm_worker = [&](ControllerAttrs&) { return std::make_unique<CountedThread>(alarm_stops); };
  std::atomic<bool> ended{false};
  std::thread t([&] {
    cntl_main(state_, *attrs_, *db_, s);
    ended = true;
  });
  // Ends the loop whatever the checks found, so the thread can be joined.
  auto end_loop = [&] {
    const bool stopped = eventually([&] {
      clock_.advance(1s);
      return ended.load();
    });
    if (!stopped) cntl_stop_running();
    while (!ended) clock_.advance(1s);
    t.join();
    return stopped;
  };
  // The clock stands still during this poll, so the loop remains in the delay after its first pass
  // until the key has been written. That is what makes a final count of 1 exact.
  const bool first_pass = eventually([&] { return stored_state()["CNTL"]["Loop Count"] == 1; });
  // Not a fatal check yet: returning here would destroy a joinable std::thread and end the
  // process. The fatal one follows after the join.
  EXPECT_TRUE(first_pass);
  const int discoveries = [&] {
    std::lock_guard g(m_);
    return discoveries_;
  }();
  set_cfg({{"CNTL.Shutdown", true}});
  EXPECT_TRUE(end_loop()) << "the loop did not end";
  g_exit_is_failure = false;
  cntl_set_running();
  ASSERT_TRUE(first_pass);
  // The loop returned, so the program goes on to its clean-up and exit 0.
  EXPECT_EQ(alarm_stops->load(), 1) << "the threads are stopped before the end";
  EXPECT_EQ(stored_state()["CNTL"]["Shutdown"], true);
  EXPECT_EQ(stored_state()["CNTL"]["Loop Count"], 1) << "the pass that shuts down writes the state once";
  std::lock_guard g(m_);
  EXPECT_EQ(discoveries_, discoveries) << "no OLT is processed after the shutdown";
}

TEST_F(CntlMainTest, SetUpCreatesTheSwitchConfigurationAccess) {
  EXPECT_EQ(attrs_->get_swi_cfg(), nullptr);
  loop();
  std::shared_ptr<SwitchCfg> swi = attrs_->get_swi_cfg();
  ASSERT_NE(swi, nullptr);
  // The test stored nothing for this address, yet get() returns a document with a "SWI" section,
  // and the next check finds it in the collection.
  json doc = swi->get("02:00:5e:00:00:33");
  EXPECT_TRUE(doc.contains("SWI")) << doc.dump();
  EXPECT_EQ(db_->db().doc_exists("SWI-CFG", "02:00:5e:00:00:33"), true);
}

// A clock whose wall time cannot be read once `fail` is set.
class FailingWallClock final : public common::Clock {
 public:
  explicit FailingWallClock(common::Clock& inner) : inner_(inner) {}
  time_point now() const override { return inner_.now(); }
  wall_time wall_now() const override {
    if (fail) test_support::fail_pass("wall clock unreadable");
    return inner_.wall_now();
  }
  void sleep_for(duration d) override { inner_.sleep_for(d); }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point deadline,
                  const std::function<bool()>& pred) override {
    return inner_.wait_until(cv, lk, deadline, pred);
  }
  std::atomic<bool> fail{false};

 private:
  common::Clock& inner_;
};

// Every controller thread body hands what fails in it to the exception
// report of "Tracebacks".
class CntlThreadReports : public CntlMainTest {
 protected:
  void SetUp() override {
    CntlMainTest::SetUp();
    // Clears the hook and keeps the old one for TearDown().
    previous_ = common::set_exception_hook(nullptr);
    setup_thread_excepthook();
    json init = {{"Logging", {{"Tracebacks", true}, {"Directory", dir_.file("reports")}}}};
    ASSERT_TRUE(cntl_setup_exception_report(init, "R5.0.0"));
  }
  void TearDown() override {
    // The base goes first so that the workers of the loop are stopped while the report hook is
    // still in place. The hook and the throw traces are then put back so that neither carries over
    // into later tests.
    CntlMainTest::TearDown();
    common::set_exception_hook(previous_);
    common::enable_throw_traces(false);
  }
  // The report that holds `text`, empty while there is none.
  std::string report_with(const std::string& text) {
    const std::string all = lg::slurp(dir_.file("reports/veltrin_exception.log"));
    const std::string head = "Controller Exception Report\n";
    for (size_t at = all.find(head); at != std::string::npos;) {
      const size_t next = all.find(head, at + head.size());
      const std::string one = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (one.find(text) != std::string::npos) return one;
      at = next;
    }
    return "";
  }

  common::ExceptionHook previous_;
};

TEST_F(CntlThreadReports, EveryThreadBodyReportsWhatFailsInIt) {
  const std::string olt = "02:00:00:00:00:01";
  // Declared before the heartbeat that refers to it, so it is destroyed after it. The objects here
  // outlive the triggers that fill them, because the threads must still run while the report is
  // awaited.
  FailingWallClock hb_clock(clock_);
  std::unique_ptr<CntlHeartbeat> heartbeat;
  std::unique_ptr<OnuWorker> onu_worker;
  std::jthread main_loop;
  struct Case {
    // The OLT case leaves the number off, since any worker of the pool may take the OLT. The ONU
    // worker is created by the test with number 7, so its full name is known.
    std::string thread;   // the name the report gives
    std::string message;  // what the failure says
    std::function<void()> trigger;
  };
  const std::vector<Case> cases = {
      {"OLT Worker ", "pass of " + olt + " failed",
       [&] {
         passes_.raise(olt);
         set_olts({olt});
         loop().run_pass();
       }},
      {"ONU Worker 7", "pass of ALPH00000001 failed",
       [&] {
         // This also makes has_onu() accept the ONU, without which it would be denied as unknown.
         passes_.raise("ALPH00000001");
         onu_worker = std::make_unique<OnuWorker>(7, attrs_->get_onu_work_queue(), *attrs_, passes_);
         onu_worker->start();
         OnuWorkRequest r;
         r.olt_cfg_info = json::object();
         r.olt_state = std::make_shared<OltState>(olt, json::object(), false, &clock_);
         r.olt_active_mac = olt;
         r.olt_gather_stats_cycle = false;
         r.is_new_onu = false;
         ASSERT_TRUE(attrs_->get_onu_work_queue().add(olt, "ALPH00000001", r));
       }},
      {"CNTL Main", "discovery failed",
       [&] {
         cntl_set_running();
         CntlMainServices s = services();
         s.cntl_get_olts = [](ControllerAttrs&, Collections&, const json&, json&, const json&,
                              std::vector<std::string>&) -> std::vector<std::string> {
           // Clears the flag before failing, so the loop does not begin another pass. Otherwise
           // the same failure would be reported again and the join further down would not return.
           cntl_stop_running();
           test_support::fail_pass("discovery failed");
           return {};
         };
         // The services are copied into the thread because the local goes out of scope as soon as
         // the trigger returns.
         main_loop = std::jthread([this, s] { cntl_main(state_, *attrs_, *db_, s); });
       }},
      {"CNTL Purge", "purge check failed",
       [&] {
         attrs_->set_purge_check([](ControllerAttrs&, std::string_view, int, WorkFifo<json>&) {
           test_support::fail_pass("purge check failed");
         });
         attrs_->kick_onu_purge_alarm_timer(true);
       }},
      // Last: a main-loop pass would restart it.
      {"CNTL Heartbeat", "wall clock unreadable",
       [&] {
         // Set before the start, so the thread cannot get a good wall time first.
         hb_clock.fail = true;
         heartbeat = std::make_unique<CntlHeartbeat>(*db_, kCntlMain, 60, hb_clock);
         heartbeat->start();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    c.trigger();
    std::string report;
    EXPECT_TRUE(eventually([&] {
      clock_.advance(1s);  // the purge timer's second
      report = report_with(c.message);
      return !report.empty();
    })) << "no report";
    // The main loop ends after its report and, on its way out, stops the
    // purge timer: let it finish before the next case arms that timer.
    if (main_loop.joinable()) main_loop.join();
    // The failure is already recorded, and the checks below would only repeat it on an empty text.
    if (report.empty()) continue;
    EXPECT_NE(report.find("\nThread Name:  " + c.thread), std::string::npos) << report;
    EXPECT_NE(report.find("\nTraceback (most recent call first):\n  #0 "), std::string::npos) << report;
    EXPECT_NE(report.find("fail_pass"), std::string::npos) << "the throw site is on the stack\n" << report;
    EXPECT_NE(report.find("\nveltrin::test_support::PassFailure: " + c.message + "\n"), std::string::npos) << report;
  }
  cntl_set_running();
  // Equal to the number of cases, so each failure was reported exactly once.
  EXPECT_EQ(cap_.count_exact(lg::Level::Alert, "Traceback logged to veltrin_exception.log"), cases.size());
  // The loops that caught it went on.
  EXPECT_TRUE(cap_.has(lg::Level::Alert, "OLT " + olt + "  OLT Worker "));
  EXPECT_TRUE(cap_.has(lg::Level::Alert, "CNTL e8:b4:70:00:00:aa  Main Loop pass aborted: discovery failed"));
  // The heartbeat logs its end after the report is written.
  EXPECT_TRUE(eventually(
      [&] { return cap_.has(lg::Level::Alert, "CNTL e8:b4:70:00:00:aa  Heartbeat thread ended: wall clock unreadable"); }));
  // The exception ended one piece of work, not the worker: it is still ready for the next request.
  EXPECT_TRUE(onu_worker->is_running());
}

// _enqueue_olt on its own, against the real queue.
class EnqueueOltTest : public CntlMainTest {};

TEST_F(EnqueueOltTest, EntriesStillQueuedAreKeptWithoutRetryAndNoRoomStops) {
  // The bound is 2 and the busy entry takes one place, which leaves room for one more. From the
  // list 0a, 0b, 0c, the entry 0a moves to the back, 0b fills the queue and 0c is left at the
  // front. The result true says that the call stopped for lack of room.
  OltWorkQueue q(clock_, 2);
  ActiveSystem active;
  active.add_olt("02:00:00:00:00:0b");
  OltWorkEntry busy;
  busy.olt_mac_addrs = std::vector<std::string>{"02:00:00:00:00:0a"};
  busy.olt_gather_stats_cycle = false;
  busy.new_olt_addrs = std::vector<std::string>{};
  ASSERT_EQ(q.add(busy), 1);

  std::vector<std::string> olts = {"02:00:00:00:00:0a", "02:00:00:00:00:0b", "02:00:00:00:00:0c"};
  EXPECT_TRUE(_enqueue_olt(olts, q, true, {"02:00:00:00:00:0c"}, active, kCntlMain, *attrs_));
  // 0a still processing went to the back, 0b was queued, 0c found no room.
  EXPECT_EQ(olts, (std::vector<std::string>{"02:00:00:00:00:0c", "02:00:00:00:00:0a"}));
  EXPECT_EQ(cap_.count(lg::Level::Warning, "CNTL e8:b4:70:00:00:aa OLTs"), 1u);
  EXPECT_TRUE(cap_.has(lg::Level::Debug, ">>> OLT 02:00:00:00:00:0b  (Existing)"));
  // An OLT that found no room must not enter the system table yet; it is added when it is really
  // queued, as the priority call below shows.
  EXPECT_FALSE(active.get_dict().contains("02:00:00:00:00:0c"));

  // With priority the bound does not apply; the busy one is tried once.
  EXPECT_FALSE(_enqueue_olt(olts, q, true, {"02:00:00:00:00:0c"}, active, kCntlMain, *attrs_, true));
  EXPECT_EQ(olts, std::vector<std::string>{"02:00:00:00:00:0a"});
  EXPECT_TRUE(cap_.has(lg::Level::Info, ">>> OLT 02:00:00:00:00:0c  (Added)"));
  EXPECT_EQ(active.get_dict()["02:00:00:00:00:0c"], json::array());
  // Three entries in a queue with a bound of 2: the busy one, 0b, and 0c, which priority let in
  // past the bound.
  auto taken = q.get_work_queue().take_all();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[2].olt_mac_addrs, std::vector<std::string>{"02:00:00:00:00:0c"});
  EXPECT_EQ(taken[2].new_olt_addrs, std::vector<std::string>{"02:00:00:00:00:0c"});
  EXPECT_EQ(taken[2].olt_gather_stats_cycle, true);
  EXPECT_FALSE(taken[2].protect_pair.has_value());
}

TEST_F(EnqueueOltTest, PairIsOneEntryWithItsRecord) {
  // Both members fit under a bound of 1 because the pair takes a single place. Each of them still
  // gets its own line in the system table.
  OltWorkQueue q(clock_, 1);
  ActiveSystem active;
  const json pair = {{"02:00:00:00:00:01", {{"config", json::object()}}},
                     {"02:00:00:00:00:02", {{"config", json::object()}}}};
  std::vector<std::string> olts = {"02:00:00:00:00:01", "02:00:00:00:00:02"};
  EXPECT_FALSE(_enqueue_olt(olts, q, false, {}, active, kCntlMain, *attrs_, false, &pair));
  EXPECT_TRUE(olts.empty());
  auto taken = q.get_work_queue().take_all();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].olt_mac_addrs, (std::vector<std::string>{"02:00:00:00:00:01", "02:00:00:00:00:02"}));
  EXPECT_EQ(taken[0].protect_pair, pair);
  EXPECT_EQ(active.get_dict().size(), 2u);
}

// Passes that each read the database once all of them are under way, so
// every worker needs a database client at the same moment. Any thread.
class DatabasePasses final : public WorkerPasses {
 public:
  explicit DatabasePasses(Collections& db) : db_(db) {}
  bool has_olt(const std::string&) override { return true; }
  bool has_onu(const std::string&, const std::string&) override { return false; }
  void olt_main(const std::string& mac, const std::string&, bool, ControllerAttrs&, bool, bool) override {
    {
      std::unique_lock lk(m_);
      ++arrived_;
      cv_.notify_all();
      // No time limit here, so a pass cannot end until go() is called. The test therefore has to
      // call go() even when too few workers arrived.
      cv_.wait(lk, [&] { return go_; });
    }
    // Reads outside the lock, since holding it would let the workers reach the database only one
    // after another.
    if (!db_.db().find("OLT-STATE", mac)) failed_.fetch_add(1);
  }
  void cntl_process_olts_typeb(bool, const json&, const std::vector<std::string>&, const std::vector<std::string>&,
                               ControllerAttrs&) override {}
  void onu_main(ControllerAttrs&, const OnuWorkItem&) override {}

  // Returns false after 20 real seconds instead of hanging when the workers do not all arrive.
  bool await_arrivals(int n) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, 20s, [&] { return arrived_ >= n; });
  }
  void go() {
    std::lock_guard g(m_);
    go_ = true;
    cv_.notify_all();
  }
  int failed() const { return failed_.load(); }

 private:
  Collections& db_;
  std::mutex m_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool go_ = false;
  std::atomic<int> failed_{0};
};

// The pool follows the configured worker counts, so every OLT worker holds
// a database client at once while the server holds their replies, and none
// waits for another worker's client.
TEST(CntlMainDatabaseClients, EveryWorkerReachesTheDatabaseAtOnce) {
  testing::ControllerLogFixture log;
  lg::TempDir dir;
  common::ManualClock clock{common::Clock::wall_time(std::chrono::seconds(1'700'000'000))};
  clock.advance(1h);
  // Separate from the controller's clock, so time can be moved for the server without moving it
  // for the loop, and the other way round.
  common::ManualClock server_clock;  // the held replies go when the test moves it
  testkit::mongo::ServerOptions so;
  so.clock = &server_clock;
  testkit::mongo::TestServer server(so);
  ASSERT_TRUE(server.start());
  veltrin::testing::TestCollections t;
  t.server_selection_timeout_ms = 5000;
  t.heartbeat_frequency_ms = 0;
  auto started = veltrin::testing::start_test_collections(server.uri(), clock, dir.path(), t);
  ASSERT_TRUE(started);
  Collections& db = *started;
  ControllerAttrs attrs(db, kCntlMain, "eth1", "", "R5.0.0", dir.path(), false, clock);
  ASSERT_TRUE(db.db_create_defaults());
  json state = db.db_get_state("CNTL", kCntlMain).value_or(json::object());
  ASSERT_FALSE(db.db_get_config("CNTL", kCntlMain, &state).empty());
  cntl_init_state(state, attrs);
  constexpr int kOltThreads = 36;
  constexpr int kWorkers = kOltThreads + NUM_BONUS_OLT_THREADS;
  ASSERT_TRUE(db.db().set_fields("CNTL-CFG", kCntlMain, json{{"CNTL.OLT Threads", kOltThreads}, {"CNTL.ONU Threads", 3}}));

  // As many OLTs as "OLT Threads", the bound of the work queue.
  std::vector<std::string> olts;
  for (int k = 0; k < kOltThreads; ++k) olts.push_back(fmt::format("02:00:00:00:01:{:02x}", k));
  DatabasePasses passes(db);
  CntlMainServices s;
  s.passes = &passes;
  std::ostringstream out;
  s.status_out = &out;
  s.cntl_get_olts = [&](ControllerAttrs&, Collections&, const json&, json&, const json&, std::vector<std::string>&) {
    return olts;
  };
  CntlMain loop(state, attrs, db, s);
  loop.setup();
  std::atomic<bool> pass_done{false};
  std::thread pass([&] {
    loop.run_pass();
    pass_done = true;
  });

  const bool arrived = passes.await_arrivals(kOltThreads);
  // Not fatal, because the thread running the pass still has to be let go and joined.
  EXPECT_TRUE(arrived);
  EXPECT_EQ(db.db().pool_stats().size, common::mongo::controller_pool_size(kWorkers, 3));
  // Set before go(), so the replies to the reads are held back and each reading worker keeps its
  // client. Without the delay, quick replies could free clients early and a pool that is too small
  // would go unnoticed.
  server.set_reply_delay(1s);
  passes.go();
  // Every worker's read is at the server at once.
  const bool together =
      arrived && eventually([&] { return db.db().pool_stats().in_use >= static_cast<uint32_t>(kOltThreads); }, 20s);
  // Taken before the delay is lifted, while the reads are still out. A wait count of 0 then means
  // that no worker had to queue for a client.
  const common::mongo::PoolStats held = db.db().pool_stats();
  server.set_reply_delay(0ms);
  // Moves both clocks: the server's to send the held replies and the controller's for any wait of
  // the loop itself.
  const bool finished = eventually(
      [&] {
        server_clock.advance(1s);
        clock.advance(1s);
        return pass_done.load();
      },
      30s);
  pass.join();
  EXPECT_TRUE(together) << "clients out at once: " << held.in_use;
  EXPECT_TRUE(finished);
  EXPECT_EQ(held.waits, 0u);
  EXPECT_EQ(passes.failed(), 0);
  loop.finish();

  // Fewer threads: the pool shrinks with them.
  ASSERT_TRUE(db.db().set_fields("CNTL-CFG", kCntlMain, json{{"CNTL.OLT Threads", 2}, {"CNTL.ONU Threads", 0}}));
  // The discovery lambda refers to this vector, so clearing it gives the second loop an empty
  // system and its pass needs no reads by workers.
  olts.clear();
  CntlMain smaller(state, attrs, db, s);
  smaller.setup();
  smaller.run_pass();
  // The expected size again includes the extra OLT workers, now with 2 configured ones and no ONU
  // workers.
  EXPECT_EQ(db.db().pool_stats().size, common::mongo::controller_pool_size(2 + NUM_BONUS_OLT_THREADS, 0));
  smaller.finish();
}

}  // namespace
}  // namespace veltrin
