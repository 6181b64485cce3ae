#include "wuro/lib/omci/omci_common.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "testing/support/common/logging_testing.h"
#include "testing/support/wuro/lib/omci/omci_fake_onu.h"

namespace wuro::omci {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using testing::answer;
using testing::baseline_msg;
using testing::FakeOnu;
using testing::SeenRequest;

class EngineTest : public ::testing::Test {
 protected:
  common::ManualClock clock_;
  FakeOnu onu_{clock_};
  LogCapture log_{"WURO"};
  OmciCommon_1904_2 make(OmciCommon_1904_2::TxIdCallback cb = {}, OmciCommon_1904_2::RegisteredQuery reg = {}) {
    return OmciCommon_1904_2(&onu_, "ABCD", "1a2b", std::move(cb), 0, "02:00:00:00:01:01", std::move(reg),
                             std::chrono::seconds(3), &clock_);
  }
  double elapsed() const { return std::chrono::duration<double>(clock_.now().time_since_epoch()).count(); }
};

TEST_F(EngineTest, ShortVssnIsLeftFilledAndFrameCarriesTheHeader) {
  for (const char* vssn : {"1a2b", "0x1a2b", "0X00001A2B"}) {
    OmciCommon_1904_2 e(&onu_, "ABCD", vssn, {}, 0, "02:00:00:00:01:01", {}, std::chrono::seconds(3), &clock_);
    EXPECT_EQ(e.osn(), "ABCD00001a2b") << vssn;
    EXPECT_EQ(e.vssn(), "0x00001a2b") << vssn;
  }
  auto e = make();
  onu_.script = [](const SeenRequest& r) { return std::vector<Bytes>{answer(r, {0})}; };
  ASSERT_TRUE(e.send_mib_reset());
  ASSERT_EQ(onu_.seen.size(), 1u);
  const Bytes& f = onu_.seen[0].frame;
  ASSERT_EQ(f.size(), 67u);
  const Bytes head{0x02, 0, 0, 0, 0x01, 0x01, 0x02, 0, 0, 0, 0, 0xaa, 0xA8, 0xC8, 12, 'A', 'B', 'C', 'D', 0, 0, 0x1A, 0x2B};
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 23), head);
  EXPECT_EQ(f[25], 0x4F);
  EXPECT_EQ(f[26], 0x0A);
  EXPECT_EQ(testing::be16_at(f, 27), 2);  // OntData
  for (size_t i = 31; i <= 65; ++i) EXPECT_EQ(f[i], 0) << i;
  EXPECT_EQ(f[66], 0x28);
}

TEST_F(EngineTest, TransactionIdsFromCallbackOrCounterWrapping) {
  std::deque<std::optional<uint16_t>> ids{uint16_t{32766}, std::nullopt, std::nullopt, uint16_t{500}, std::nullopt};
  auto e = make([&]() -> std::optional<uint16_t> {
    auto v = ids.front();
    ids.pop_front();
    return v;
  });
  EXPECT_EQ(e.get_tx_id(), 32766);
  EXPECT_EQ(e.get_tx_id(), 32767);
  EXPECT_EQ(e.get_tx_id(), 1);  // after 32767 comes 1
  EXPECT_EQ(e.get_tx_id(), 500);
  EXPECT_EQ(e.get_tx_id(), 501);

  auto plain = make();
  for (int i = 0; i < 40000; ++i) {
    uint16_t id = plain.get_tx_id();
    ASSERT_GE(id, 1);
    ASSERT_LE(id, 32767);
  }
}

TEST_F(EngineTest, TransactionIdsStayUniqueAcrossThreads) {
  auto e = make();
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<uint16_t>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[static_cast<size_t>(t)].push_back(e.get_tx_id());
    });
  for (auto& t : ts) t.join();
  std::set<uint16_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

// Threads sharing one engine: each request holds the ONU's gate from its
// send to its answer, so no other request's frame goes out in between.
TEST_F(EngineTest, RequestsFromSeveralThreadsNeverInterleave) {
  auto e = make();
  onu_.script = [](const SeenRequest& r) { return std::vector<Bytes>{answer(r, {0})}; };
  std::atomic<int> overlaps{0};
  // At each wait the inbox holds the one answer to the request just sent.
  onu_.on_wait = [&](common::Clock::duration) {
    if (onu_.inbox.size() != 1) ++overlaps;
  };
  constexpr int kThreads = 4, kEach = 1000;
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) ok += e.send_mib_reset();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(ok.load(), kThreads * kEach);
  std::set<uint16_t> ids;
  for (const auto& r : onu_.seen) ids.insert(r.tid);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(EngineTest, SilentOnuGivesThreeWarningsAndATimeoutNotDeviceBusy) {
  auto e = make();
  EXPECT_FALSE(e.send_ont_reset());
  EXPECT_EQ(onu_.seen.size(), 3u);
  for (const auto& r : onu_.seen) EXPECT_EQ(r.tid, onu_.seen[0].tid);  // retries keep the id
  EXPECT_EQ(log_.count(Level::Warning, "No OMCI response for Transaction: 0x"), 3u);
  EXPECT_EQ(e.get_last_reason().outcome, OmciOutcome::TimedOut);
  EXPECT_FALSE(e.get_last_reason().is(OmciDeviceBusy));
  EXPECT_EQ(e.get_last_reason_str(), "Timeout");
  EXPECT_DOUBLE_EQ(elapsed(), 9.0);
  EXPECT_EQ(e.get_timeouts(false), 3);
  EXPECT_EQ(e.get_timeouts(), 3);
  EXPECT_EQ(e.get_timeouts(), 0);
}

TEST_F(EngineTest, DeregisteredOnuStopsRetryingAfterFirstMiss) {
  bool registered = true;
  auto e = make({}, [&] { return registered; });
  onu_.on_wait = [&](common::Clock::duration) { registered = false; };
  EXPECT_FALSE(e.send_ont_reset());
  EXPECT_EQ(onu_.seen.size(), 1u);
  EXPECT_EQ(log_.count(Level::Warning, "No OMCI response"), 1u);
  EXPECT_EQ(e.get_timeouts(), 1);
}

TEST_F(EngineTest, DeviceBusyAnswerIsAnAnswer) {
  auto e = make();
  onu_.script = [](const SeenRequest& r) { return std::vector<Bytes>{answer(r, {OmciDeviceBusy})}; };
  EXPECT_FALSE(e.send_ont_reset());
  EXPECT_EQ(onu_.seen.size(), 1u);
  EXPECT_TRUE(e.get_last_reason().is(OmciDeviceBusy));
  EXPECT_EQ(e.get_last_reason_str(), "Device Busy");
  EXPECT_EQ(e.get_timeouts(), 0);
}

TEST_F(EngineTest, SendFailuresEndTheRequestAtOnce) {
  struct Case {
    const char* name;
    std::function<void(FakeOnu&)> set;
    Level level;
    const char* log;
  };
  const Case cases[] = {
      {"no socket", [](FakeOnu& o) { o.has_socket = false; }, Level::Warning, "No socket to send OMCI frame"},
      {"short send", [](FakeOnu& o) { o.short_send = 10; }, Level::Warning, "Not all bytes sent in OMCI message"},
      {"throwing socket", [](FakeOnu& o) { o.throw_on_send = true; }, Level::Error, "OMCI frame not sent!"},
  };
  for (const auto& c : cases) {
    common::ManualClock clock;
    FakeOnu onu(clock);
    c.set(onu);
    LogCapture log("WURO");
    OmciCommon_1904_2 e(&onu, "ABCD", "1a2b", {}, 0, "olt", {}, std::chrono::seconds(3), &clock);
    EXPECT_FALSE(e.send_ont_reset()) << c.name;
    EXPECT_EQ(e.get_last_reason().outcome, OmciOutcome::SendFailed) << c.name;
    EXPECT_TRUE(onu.waits.empty()) << c.name;
    EXPECT_EQ(clock.now().time_since_epoch().count(), 0) << c.name;
    EXPECT_TRUE(log.has(c.level, c.log)) << c.name;
    EXPECT_EQ(e.get_timeouts(), 0) << c.name;
  }
  // No transport at all: the same.
  OmciCommon_1904_2 none(nullptr, "ABCD", "1", {}, 0, "olt", {}, std::chrono::seconds(3), &clock_);
  EXPECT_FALSE(none.send_ont_reset());
  EXPECT_EQ(none.get_last_reason().outcome, OmciOutcome::SendFailed);
}

TEST_F(EngineTest, VendorIdOfOtherThanFourCharactersSendsNothing) {
  onu_.script = [](const SeenRequest& r) { return std::vector<Bytes>{answer(r, {0})}; };
  for (const char* vendor : {"ABC", "ABCDE", ""}) {
    SCOPED_TRACE(vendor);
    log_.clear();
    OmciCommon_1904_2 e(&onu_, vendor, "1a2b", {}, 0, "02:00:00:00:01:01", {}, std::chrono::seconds(3), &clock_);
    EXPECT_TRUE(log_.has(Level::Error, "not 4 characters"));
    EXPECT_FALSE(e.send_mib_reset());
    EXPECT_EQ(e.get_last_reason().outcome, OmciOutcome::SendFailed);
    EXPECT_FALSE(e.get_me("OnuG", 0, {"vendor_id"}).has_value());
  }
  // Nothing went out: "ABCDE" is not sent as "ABCD", nor "ABC" as "ABC\0".
  EXPECT_TRUE(onu_.seen.empty());
  auto ok = make();
  EXPECT_TRUE(ok.send_mib_reset());
  EXPECT_EQ(onu_.seen.size(), 1u);
}

TEST_F(EngineTest, StrayFramesDoNotExtendTheWait) {
  auto e = make();
  const uint16_t tid = e.get_tx_id();
  ASSERT_TRUE(e.send_omci_frame(baseline_msg(tid, OmciReboot, 256, 0, {})));
  int calls = 0;
  onu_.on_wait = [&](common::Clock::duration) {
    if (calls++ == 0) {
      clock_.advance(std::chrono::seconds(2));
      // Same transaction id, another ONU's serial.
      std::string other = "WXYZ";
      onu_.inbox.push_back(onu_.frame_of(baseline_msg(tid, 0x39, 256, 0, {0}), &other));
    }
  };
  OmciReply r = e.get_omci_rsp_w_frame(tid, std::chrono::seconds(3), OmciContext{OmciReboot, 256, 0});
  EXPECT_FALSE(r.status.is_answered());
  ASSERT_EQ(onu_.waits.size(), 2u);
  EXPECT_EQ(onu_.waits[0], std::chrono::seconds(3));
  EXPECT_EQ(onu_.waits[1], std::chrono::seconds(1));
  EXPECT_DOUBLE_EQ(elapsed(), 3.0);
  EXPECT_EQ(e.get_timeouts(), 1);
  EXPECT_TRUE(log_.has(Level::Warning, "(Req: OmciReboot  ME: OnuG/0)"));
}

TEST_F(EngineTest, ResponseLogging) {
  auto e = make();
  struct Case {
    uint8_t type;
    uint8_t device_id;
    uint8_t result;
    bool request_failed_logged;
  };
  const Case cases[] = {
      {OmciSetResponse, 0x0A, 9, false},
      {OmciSetResponse, 0x0A, 3, true},
      {OmciGetResponse, 0x0A, 3, false},
      {OmciDownloadSectionResponse, 0x0A, 1, false},
      {OmciEndSoftwareDownloadResponse, 0x0A, 6, false},
      {OmciEndSoftwareDownloadResponse, 0x0A, 1, true},
      {OmciMibUploadNextResponse, 0x0A, 3, false},  // byte 8 is not a result there
  };
  for (const auto& c : cases) {
    log_.clear();
    Bytes payload{'A', 'B', 'C', 'D', 0, 0, 0x1a, 0x2b, 0x12, 0x34, c.type, c.device_id, 0x01, 0x06, 0x80, 0x01,
                  c.result, 0, 0, 0};
    ParsedOmci p = e.handle_omci(payload);
    ASSERT_TRUE(p.valid);
    EXPECT_EQ(p.vssn, "0x00001a2b");
    EXPECT_EQ(p.trans_id, 0x1234);
    EXPECT_EQ(log_.has(Level::Error, "Request failed for Class: Tcont (262) Instance: 0x8001"),
              c.request_failed_logged)
        << int(c.type) << "/" << int(c.result);
  }
  // Extended Get response: logged as unexpected, result read at offset 18.
  log_.clear();
  Bytes ext{'A', 'B', 'C', 'D', 0, 0, 0x1a, 0x2b, 0, 7, OmciGetResponse, 0x0B, 0x01, 0x07, 0, 0, 0, 3, 5, 0};
  ParsedOmci p = e.handle_omci(ext);
  EXPECT_EQ(p.result, 5);
  EXPECT_TRUE(log_.has(Level::Error, "OMCI OmciGetResponse  Response not expected in Extended OMCI format"));
  // Short payloads parse to nothing.
  EXPECT_FALSE(e.handle_omci(Bytes(17, 0)).valid);
  EXPECT_EQ(e.handle_omci(Bytes(17, 0)).vendor_id, "");
}

TEST_F(EngineTest, StatisticsKeysInOrderAndClearing) {
  auto e = make();
  onu_.script = [&](const SeenRequest& r) {
    clock_.advance(std::chrono::microseconds(250));
    return std::vector<Bytes>{answer(r, {0})};
  };
  ASSERT_TRUE(e.send_ont_reset());
  onu_.script = nullptr;
  EXPECT_FALSE(e.send_ont_reset());
  auto s = e.get_omci_msg_stats();
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  const std::vector<std::string> want{"OMCI/OAM Responses",        "OMCI/OAM Resp Time Min",   "OMCI/OAM Resp Time Max",
                                      "OMCI/OAM Resp Time Avg",    "OMCI/OAM Timeouts",        "OMCI/OAM Requests",
                                      "OMCI/OAM Time to Send Min", "OMCI/OAM Time to Send Max", "OMCI/OAM Time to Send Avg"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(s["OMCI/OAM Responses"], 1);
  EXPECT_EQ(s["OMCI/OAM Requests"], 4);
  EXPECT_EQ(s["OMCI/OAM Timeouts"], 3);
  EXPECT_EQ(s["OMCI/OAM Time to Send Max"], 250);
  e.clear_omci_msg_stats();
  s = e.get_omci_msg_stats();
  EXPECT_EQ(s["OMCI/OAM Requests"], 0);
  EXPECT_EQ(s["OMCI/OAM Timeouts"], 0);
  EXPECT_EQ(e.get_timeouts(), 0);
}

TEST_F(EngineTest, MissingSnifferIsAnInternalError) {
  onu_.has_sniffer = false;
  auto e = make();
  EXPECT_FALSE(e.send_ont_reset());
  EXPECT_EQ(log_.count(Level::Warning, "Internal error handling OMCI (Req: OmciReboot  ME: OnuG/0)"), 1u);
  EXPECT_EQ(onu_.seen.size(), 1u);
  EXPECT_FALSE(e.get_last_reason().is_answered());
}

}  // namespace
}  // namespace wuro::omci
