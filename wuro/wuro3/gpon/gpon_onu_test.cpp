// GPON ONU and link objects without an OLT: transaction ids under
// contention, the serial-number identity, registration-id text, the
// registration flags and the traffic descriptor of an upstream SLA.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "testing/support/common/logging_testing.h"
#include "wuro/wuro3/gpon/gpon_link.h"
#include "wuro/wuro3/gpon/gpon_onu.h"

namespace wuro {
namespace {

using json = nlohmann::ordered_json;

// Lets a test hold the ONU's lock from a thread of its own, as a link-list
// update on another worker would.
class HeldGponOnu : public GponOnu {
 public:
  using GponOnu::GponOnu;
  // The reference is to the object's own lock, so a thread that takes it here blocks the same lock
  // the ONU methods use. A copy would prove nothing about contention.
  OrvikLock& onu_lock() { return lock; }
};

// Builds an ONU with no OLT behind it. The defaults give the serial text ALPH000012ab that later
// tests look for, so changing them breaks those expectations.
std::shared_ptr<HeldGponOnu> make_onu(std::string vendor = "ALPH", std::string vssn = "12ab") {
  return std::make_shared<HeldGponOnu>(vendor + vssn, nullptr, nullptr, 0x10, vendor, vssn);
}

TEST(GponOnuIdentity, SerialTextAndLogPrefix) {
  struct Row {
    std::optional<std::string> vendor, vssn, osn;
  };
  // The vendor-specific part is read as hex with or without 0x, then printed in lower case and
  // padded to eight digits: 12ab becomes 000012ab. A zero value or a missing half gives no serial
  // at all, rather than a partial one.
  const Row rows[] = {
      {"ALPH", "12ab", "ALPH000012ab"},
      {"ALPH", "0x00C0FFEE", "ALPH00c0ffee"},
      {"ALPH", "0", std::nullopt},
      {"ALPH", std::nullopt, std::nullopt},
      {std::nullopt, "12ab", std::nullopt},
  };
  for (const auto& r : rows) {
    GponOnu onu("x", nullptr, nullptr, std::nullopt, r.vendor, r.vssn);
    EXPECT_EQ(onu.osn, r.osn) << r.vssn.value_or("-");
    // The prefix must stay printable without a serial, so an absent one shows as the word None.
    EXPECT_EQ(onu.log_ctxt, "ONU " + r.osn.value_or("None") + " ");
    EXPECT_EQ(onu.getPonMode(), "GPON");
    EXPECT_EQ(onu.getOamTransport(), nullptr);
    EXPECT_EQ(onu._getOmciCommon(), nullptr) << "no OLT, no transport";
  }
}

TEST(GponOnuTransactionIds, StartInRangeAndWrapToOne) {
  // Each pass builds a fresh ONU, because the range is a rule about the starting id and a single
  // object would show just one sample of it.
  for (int i = 0; i < 20; ++i) {
    auto onu = make_onu();
    const int start = onu->getTransCorrelationId();
    EXPECT_GE(start, 10);
    EXPECT_LE(start, SAFE_TRANS_ID - 10);
  }
  auto onu = make_onu();
  // Starting one below the maximum puts the wrap within reach: the next draws give the maximum,
  // then 1, then 2. Zero is skipped, in line with the setter refusing it below.
  ASSERT_TRUE(onu->setTransCorrelationId(MAX_TRANS_ID - 1));
  EXPECT_EQ(onu->getNextTransCorrelationId(), MAX_TRANS_ID);
  EXPECT_EQ(onu->getNextTransCorrelationId(), 1);
  EXPECT_EQ(onu->getNextTransCorrelationId(), 2);
  for (int bad : {0, -1, MAX_TRANS_ID + 1}) EXPECT_FALSE(onu->setTransCorrelationId(bad)) << bad;
  EXPECT_EQ(onu->getTransCorrelationId(), 2) << "refused values leave the counter";
  // Both ends of the range are accepted, which pins the bounds as inclusive.
  EXPECT_TRUE(onu->setTransCorrelationId(1));
  EXPECT_TRUE(onu->setTransCorrelationId(MAX_TRANS_ID));
}

// Eight threads draw ids at once while a ninth keeps taking the ONU's lock:
// no id is handed out twice and none is the fallback id by default.
TEST(GponOnuTransactionIds, ConcurrentCallersNeverShareAnId) {
  auto onu = make_onu();
  ASSERT_TRUE(onu->setTransCorrelationId(1000));
  // Starting after 1000, the ids 1001 to 32767 make 31767 draws, and the remaining 233 run from 1
  // to 233. The second stretch ends well below 1000, so no id can come round twice unless the
  // counter hands it out twice.
  constexpr int kThreads = 8, kEach = 4000;  // 32000 ids: one wrap, fewer than the range
  std::vector<std::vector<int>> got(kThreads);
  // The count covers the eight drawing threads and the lock holder. It has to match the number of
  // arrivals, or the threads would wait here forever.
  std::latch go(kThreads + 1);
  std::atomic<bool> done{false};
  std::thread holder([&] {
    go.arrive_and_wait();
    while (!done.load()) {
      // Unlocking belongs inside the branch, since a timed try may fail and the thread must not
      // release a lock it does not hold. Yielding while holding it gives the drawing threads a
      // chance to run into the busy lock.
      if (onu->onu_lock().tryLock(std::chrono::milliseconds(1))) {
        std::this_thread::yield();
        onu->onu_lock().unlock();
      }
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      // Each thread writes just to its own slot, and the outer vector already has its final size,
      // so the results need no lock of their own.
      got[t].reserve(kEach);
      go.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) got[t].push_back(onu->getNextTransCorrelationId());
    });
  // The drawing threads are joined before the flag is raised, so the lock stays contended until
  // the last id has been drawn.
  for (auto& t : ts) t.join();
  done = true;
  holder.join();
  std::set<int> all;
  for (const auto& v : got) {
    // Each thread sees its own ids rise, but for the one wrap.
    int descents = 0;
    // Equal neighbours count as a descent too, so an id repeated within one thread is not mistaken
    // for a rise.
    for (size_t i = 1; i < v.size(); ++i) descents += v[i] <= v[i - 1] ? 1 : 0;
    EXPECT_LE(descents, 1);
    all.insert(v.begin(), v.end());
  }
  // The set drops duplicates, so a size of 32000 shows that no two draws, in one thread or across
  // threads, gave the same id.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1) << "the counter wrapped past 32767";
  EXPECT_EQ(*all.rbegin(), MAX_TRANS_ID);
  EXPECT_EQ(all.count(1000), 0u) << "the first id follows the one set";
  EXPECT_EQ(all.count(1001), 1u);
}

TEST(GponOnuTransactionIds, ABusyLockBlocksOnlyTheControls) {
  common::ManualClock clock;
  clock.set_auto_advance(true);  // the lock's 1 s try passes at once
  common::ScopedDefaultClock scoped(clock);
  auto onu = make_onu();
  ASSERT_TRUE(onu->setTransCorrelationId(500));
  // One latch tells the main thread that the lock is really taken, the other keeps it taken until
  // the busy checks are over. Without the first, the checks could run against a free lock.
  std::latch held(1), release(1);
  std::thread holder([&] {
    ASSERT_TRUE(onu->onu_lock().tryLock());
    held.count_down();
    release.wait();
    onu->onu_lock().unlock();
  });
  held.wait();
  // A read that cannot get the lock answers with the fallback id instead of the counter. The
  // counter itself is untouched, as the next draws show.
  EXPECT_EQ(onu->getTransCorrelationId(), SAFE_TRANS_ID);
  EXPECT_FALSE(onu->setTransCorrelationId(7)) << "a write that cannot take its lock reports failure";
  // Drawing an id does not depend on the held lock: from the stored 500 it goes on to 501 and 502.
  EXPECT_EQ(onu->getNextTransCorrelationId(), 501);
  EXPECT_EQ(onu->getNextTransCorrelationId(), 502);
  release.count_down();
  holder.join();
  EXPECT_EQ(onu->getTransCorrelationId(), 502) << "the set while busy stored nothing";
}

TEST(GponOnuRegistration, FlagsAndCachedDelay) {
  auto onu = make_onu();
  onu->equal_delay = 42;
  // Deregistration must drop the cached delay along with raising the flag, so that a value from
  // the earlier registration is not reused.
  onu->setRegistered(false);
  EXPECT_TRUE(onu->isDereg);
  EXPECT_FALSE(onu->equal_delay.has_value());
  onu->setRegistered(true);
  EXPECT_FALSE(onu->isDereg);
  onu->equal_delay = 7;
  onu->setRegistered(true, true);
  EXPECT_FALSE(onu->isDereg);
  EXPECT_EQ(onu->equal_delay, 7) << "only a deregistration clears it";
  // The registration flag alone is not enough here: without a management link the ONU still
  // reports itself as not registered.
  EXPECT_FALSE(onu->isRegistered()) << "no OMCC link";
  EXPECT_FALSE(onu->setPonMode("EPON"));
}

TEST(GponOnuRegistration, PrintableRegistrationId) {
  // The text ends at the first NUL or non-ASCII byte, and printable characters after it are
  // dropped as well. Rows with an inner NUL give their length, since a plain literal would stop
  // there, and the split literal keeps D from being read as part of the hex escape.
  const std::pair<std::string, std::string> rows[] = {
      {std::string("ABC\0\0\0", 6), "ABC"},
      {"AB\xC3" "D", "AB"},
      {std::string("A\x80\0B", 4), "A"},
      {std::string("\0ABC", 4), ""},
      {"XYZ", "XYZ"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(regIdPrintable(in), out) << ::testing::PrintToString(in);
}

TEST(GponOnuRegistration, SecretsStayOutOfTheClassVariables) {
  auto onu = make_onu();
  onu->registrationIdHex = std::string(72, 'a');
  onu->registrationId = "secret-id";
  onu->expectedRegId = "hidden-expectation";
  const json v = onu->getClassVariables();
  // Finding a known key first shows that the dump has content, so the searches for absent text
  // below cannot pass on an empty object.
  EXPECT_NE(v.dump().find("osn"), std::string::npos);
  EXPECT_EQ(v.dump().find("secret-id"), std::string::npos);
  EXPECT_EQ(v.dump().find(std::string(72, 'a')), std::string::npos);
  EXPECT_EQ(v.dump().find("hidden-expectation"), std::string::npos);
  // The key stays present with a mask, so a reader can tell that an id is set without seeing it.
  EXPECT_EQ(v["registrationId"], "***");
  EXPECT_EQ(onu->getInfo()["Registration Id"], "secret-id") << "the controller still gets it";
  ::testing::internal::CaptureStdout();
  onu->dump();
  const std::string dumped = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(dumped.find("OSN:              ALPH000012ab"), std::string::npos) << dumped;
  EXPECT_NE(dumped.find("Registration Id:  ***"), std::string::npos) << dumped;
  EXPECT_EQ(dumped.find("secret-id"), std::string::npos);
  EXPECT_EQ(dumped.find(std::string(72, 'a')), std::string::npos);
  EXPECT_EQ(dumped.find("hidden-expectation"), std::string::npos);
}

TEST(GponLinkRoles, LogPrefixesAndLookups) {
  auto onu = make_onu();
  // The management link takes the ONU's full prefix, while the data and XGEM links take the short
  // one. It also has no traffic service, unlike the data link below.
  GponLink mgmt(0x10, nullptr, onu, nullptr, link_type::Mgmt);
  EXPECT_EQ(mgmt.log_ctxt, onu->full_log_ctxt + "OMCC Link ");
  EXPECT_EQ(mgmt.gpon_service, nullptr);
  EXPECT_EQ(mgmt.getDataLinkId(), std::nullopt);
  GponLink data(0x11, nullptr, onu, nullptr, link_type::Data, 0x500);
  EXPECT_EQ(data.log_ctxt, onu->log_ctxt + "Alloc ID 0x500 ");
  EXPECT_NE(data.gpon_service, nullptr);
  // The last three arguments are the Alloc ID, the XGEM port and the id of the data link it
  // belongs to, which is why 0x11 comes back below.
  GponLink xgem(0x12, nullptr, onu, nullptr, link_type::Xgem, 0x500, 0x401, 0x11);
  EXPECT_EQ(xgem.log_ctxt, onu->log_ctxt + "XGEM/Alloc ID 0x401/0x500 ");
  EXPECT_EQ(xgem.getDataLinkId(), 0x11u);
  EXPECT_EQ(xgem.getPonId(), 0x401u);
  EXPECT_EQ(xgem.vendorId, "ALPH");
  EXPECT_EQ(xgem.vssn, 0x12abu);
  EXPECT_FALSE(xgem.getUpstreamSla().has_value());
  // The setter returns a success flag with a reason, and an XGEM link refuses whatever SLA it is
  // given.
  EXPECT_FALSE(xgem.setUpstreamSlaWErr(UpstreamSla()).first);
  EXPECT_EQ(xgem.setUpstreamSlaWErr(UpstreamSla()).second, "XGEM links do not have an Upstream SLA");
  const json info = xgem.getInfo();
  EXPECT_EQ(info["DATA Link ID"], 0x11);
  EXPECT_EQ(info["XGEM Port ID"], 0x401);
  xgem.setRegistered(false);
  EXPECT_TRUE(xgem.isDereg);
}

TEST(GponOnuDataLinks, RemovalRefusals) {
  auto onu = make_onu();
  auto mgmt = std::make_shared<GponLink>(0x10, nullptr, onu, nullptr, link_type::Mgmt);
  auto data = std::make_shared<GponLink>(0x11, nullptr, onu, nullptr, link_type::Data, 0x500);
  auto xgem = std::make_shared<GponLink>(0x12, nullptr, onu, nullptr, link_type::Xgem, 0x500, 0x401, 0x11);
  auto stranger = std::make_shared<GponLink>(0x13, nullptr, onu, nullptr, link_type::Data, 0x501);
  // The stranger is left out on purpose: it names the same ONU but was not added, which is the
  // case the second refusal needs.
  for (const auto& l : {mgmt, data, xgem}) ASSERT_TRUE(onu->addLink(l));
  EXPECT_EQ(onu->getOmccLink(), mgmt);
  EXPECT_EQ(onu->getDataLinks(), (std::vector<std::shared_ptr<Link>>{data, xgem}));
  // The two links find each other through the data link id 0x11 carried by the XGEM link.
  EXPECT_EQ(data->getXgemLinks(), (std::vector<std::shared_ptr<GponLink>>{xgem}));
  EXPECT_EQ(xgem->getDataLink(), data);
  common::logging::LogCapture cap("WURO");
  EXPECT_FALSE(onu->removeDataLink(nullptr));
  EXPECT_TRUE(cap.has(common::logging::Level::Error, "No link specified"));
  EXPECT_FALSE(onu->removeDataLink(stranger));
  EXPECT_TRUE(cap.has(common::logging::Level::Error, "Link does not exist"));
  EXPECT_FALSE(onu->removeDataLink(mgmt));
  EXPECT_TRUE(cap.has(common::logging::Level::Error, "Links with type Mgmt cannot be deleted by this method"));
  EXPECT_FALSE(onu->removeDataLink(data));
  EXPECT_TRUE(cap.has(common::logging::Level::Error, "Can't remove Data Link while XGEM Links reference it"));
  // None of the refusals may have changed the list, so the three added links are still there.
  EXPECT_EQ(onu->getLinks().size(), 3u);
  // A constructor given an unusable type or a missing reference logs an error and does not throw,
  // so the captured log is where the problem shows.
  GponLink both(0x14, nullptr, onu, nullptr, link_type::Both);
  EXPECT_TRUE(cap.has(common::logging::Level::Error, "Invalid Link Type: Both"));
  GponLink orphan(0x15, nullptr, onu, nullptr, link_type::Xgem, 0x500, 0x402);
  EXPECT_TRUE(cap.has(common::logging::Level::Error, "An XGEM Link must reference a Data Link"));
}

TEST(GponLinkTrafficDescriptor, RatesInBytesPerSecond) {
  struct Row {
    int fixed, guar, best_effort, mbs, be_mbs;
    std::int64_t cir, pir;
  };
  // One rate unit is 125 bytes per second. The committed rate is fixed plus guaranteed, and the
  // peak adds best effort: 128 * 125 = 16000, and 10000000 * 125 more gives 1250016000. The last
  // row reaches 2250000000, past a signed 32-bit integer, hence the 64-bit fields.
  const Row rows[] = {
      {0, 128, 10000000, 409600, 409600, 16000, 1250016000},
      // Fixed rate only: the peak is never below the committed rate.
      {1000, 2000, 0, 16000, 20000, 375000, 375000},
      {5000, 0, 0, 16000, 16000, 625000, 625000},
      {0, 0, 0, 16000, 16000, 0, 0},
      // Beyond 32 bits of bytes per second.
      {8000000, 10000000, 10000000, 1000000, 1000000, 2250000000, 3500000000},
  };
  auto onu = make_onu();
  for (const auto& r : rows) {
    GponLink link(0x11, nullptr, onu, nullptr, link_type::Data, 0x500);
    UpstreamSla s;
    s.fixedRate = r.fixed;
    s.guarRate = r.guar;
    s.bestEffortRate = r.best_effort;
    s.maxBurstSize = r.mbs;
    s.bestEffortBurstSize = r.be_mbs;
    // The SLA is placed on the link directly, because there is no OLT here to ask for one.
    link.usSla = s;
    const json d = link.getTrafficDescriptorParams();
    EXPECT_EQ(d, (json{{"cir", r.cir}, {"pir", r.pir}, {"cbs", r.mbs}, {"pbs", r.be_mbs}})) << r.fixed << "/" << r.guar;
    EXPECT_GE(d["pir"].get<std::int64_t>(), d["cir"].get<std::int64_t>());
  }
  GponLink none(0x11, nullptr, onu, nullptr, link_type::Data, 0x500);
  EXPECT_EQ(none.getTrafficDescriptorParams(), json::object()) << "no SLA to be had without an OLT";
}

}  // namespace
}  // namespace wuro
