// The firmware banks over the seam's fakes, with the firmware store and the
// records on a test database server.

#include "veltrin/devices/olt_firmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "testing/support/veltrin/devices/dev_fakes.h"
#include "testing/support/veltrin/devices/fw_store_testing.h"
#include "testing/support/veltrin/devices/state_cache_testing.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/controller_passes.h"
#include "veltrin/utils/collections.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
namespace lg = common::logging;
using json = nlohmann::ordered_json;
using common::ReadResult;
using dev_fakes::DevCall;
using dev_fakes::FakeDevApi;
using dev_fakes::FakeDevOlt;

constexpr const char* kFwCntl = "e8:b4:70:00:00:c3";
constexpr const char* kFwOlt = "02:00:00:00:0e:01";

// Rows are numbered from 0 in the order given, so a list of three releases makes a table that is
// one bank short. The step does not read "is_active", so its value does not matter here.
json table(const std::vector<std::string>& releases) {
  json t = json::array();
  int bank = 0;
  for (const std::string& r : releases) t.push_back({{"bank", bank++}, {"is_active", false}, {"release_ver", r}});
  return t;
}

// Scripts the device's answers and replaces the reset, so a test can state exactly what the OLT
// reports and check which calls, records and logs follow.
class OltFirmwareTest : public testing::StateCacheTest {
 protected:
  void SetUp() override {
    StateCacheTest::SetUp();
    cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    attrs_ = std::make_unique<ControllerAttrs>(*db_, kFwCntl, "eth1", "", "R5.1.0", dir_.path(), false, clock_);
    // Takes the place of the production reset: it notes the two flags and returns the result the
    // test has chosen. It is installed before fresh() hands steps_ to the run.
    steps_.olt_reset = [this](OltPassRun&, bool force_reset, bool force_disable) {
      resets_.push_back({force_reset, force_disable});
      return reset_result_;
    };
    fresh();
  }
  void TearDown() override { fs::current_path(cwd_); }

  // A new OLT, run and capture; records stored so far are left out of
  // olt_records().
  void fresh() {
    // olt_records() drops records_seen_ entries from the front, so the count must be zero while
    // the total is taken. With 2 already seen and 3 stored, it would otherwise return 1 and old
    // records would show up again.
    records_seen_ = 0;
    records_seen_ = olt_records().size();
    resets_.clear();
    // Reads as reset_hit true, failed false, so a switch succeeds unless a test changes it.
    reset_result_ = {true, false};
    olt_ = std::make_shared<FakeDevOlt>(kFwOlt);
    // The default OLT already satisfies the default configuration: bank 0 runs R4.1.0, the pointer
    // is 0 and no files are named. A test therefore changes just the readings or settings it is
    // about.
    olt_->script_read("getActiveBank", ReadResult::of(0));
    olt_->script_read("getNextActiveBank", ReadResult::of(0));
    olt_->script_read("getFirmwareInfoTable", ReadResult::of(table({"R4.1.0", "R4.0.0", "R4.0.0", "Empty"})));
    olt_->script_read("getFirmwareVersion", ReadResult::of({{"app_kind", "app"}, {"release_ver", "R4.1.0"}}));
    run_ = std::make_unique<OltPassRun>(*attrs_, api_, olt_, steps_, kFwOlt, kFwOlt);
    cfg() = {{"FW Bank Ptr", 0},
             {"FW Bank Files", {"", "", "", ""}},
             {"FW Bank Versions", {"R4.1.0", "", "", ""}}};
    // Cleared last, so that counts of log lines start with the test's own run.
    cap_.clear();
  }

  // Both accessors refer into the current run_, so a reference taken from them must not be kept
  // across fresh(), which replaces the run.
  json& cfg() { return run_->olt_cfg["OLT"]; }
  json& st() { return run_->olt_state["OLT"]; }
  OltStepResult run() { return olt_config_firmware(*run_); }
  // Lists the calls that change the OLT, in order and with their arguments, such as
  // "setNextActiveBank[0]". Reads are left out, so an empty list means the step changed nothing on
  // the device.
  std::vector<std::string> sets() const {
    std::vector<std::string> out;
    for (const DevCall& c : olt_->calls())
      if (c.op == "setNextActiveBank" || c.op == "downloadFirmware") out.push_back(c.op + c.args.dump());
    return out;
  }
  std::vector<std::string> olt_records() {
    std::vector<std::string> out;
    for (auto& d : db_->db().get_documents("SYSLOG-OLT", json::object()).value_or(std::vector<json>{}))
      out.push_back(d["severity"].get<std::string>() + " " + d["message"].get<std::string>());
    // The min keeps the end of the erased range inside the vector when fewer records come back
    // than were counted before. Cutting from the front relies on records being returned in the
    // order they were stored.
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(records_seen_, out.size())));
    return out;
  }
  // Exactly one match is required, so a repeated line fails as well as a missing one. The two
  // blanks after the MAC belong to the message; the final mismatch errors have one blank and are
  // checked without this helper.
  bool logged(lg::Level l, const std::string& text) {
    return cap_.count_exact(l, std::string("OLT ") + kFwOlt + "  " + text) == 1;
  }

  fs::path cwd_;
  std::size_t records_seen_ = 0;
  OltPassSteps steps_ = controller_steps();
  std::vector<std::pair<bool, bool>> resets_;
  OltStepResult reset_result_{true, false};
  FakeDevApi api_;
  std::shared_ptr<FakeDevOlt> olt_;
  std::unique_ptr<ControllerAttrs> attrs_;
  // Declared last so that it is destroyed first, ahead of the attributes, device, API and steps it
  // was built from.
  std::unique_ptr<OltPassRun> run_;
};

TEST_F(OltFirmwareTest, UnreadableFirmwareIsMarkedAndTheStepGoesOn) {
  // Each case spoils one reading and leaves the others good, to show that a single bad one is
  // enough. The two short tables do get an answer, but have fewer than four rows.
  struct Case {
    std::string what, op;
    ReadResult answer;
  };
  const std::vector<Case> cases = {
      {"running bank", "getActiveBank", ReadResult::no_answer()},
      {"next-active bank", "getNextActiveBank", ReadResult::no_answer()},
      {"bank table", "getFirmwareInfoTable", ReadResult::no_answer()},
      {"three rows", "getFirmwareInfoTable", ReadResult::of(table({"R4.1.0", "R4.0.0", "R4.0.0"}))},
      {"empty table", "getFirmwareInfoTable", ReadResult::of(json::array())},
      {"running version", "getFirmwareVersion", ReadResult::no_answer()},
  };
  for (const Case& c : cases) {
    fresh();
    // Bank 2 holds R4.0.0 and its configured version is empty, so with good readings the step
    // would switch to it. That makes the empty call list below prove that the step stopped early.
    cfg()["FW Bank Ptr"] = 2;
    olt_->script_read(c.op, c.answer);
    const OltStepResult r = run();
    EXPECT_FALSE(r.failed) << c.what;
    EXPECT_FALSE(r.reset_hit) << c.what;
    EXPECT_EQ(st()["FW Bank Versions"], json({"Read Fail", "Read Fail", "Read Fail", "Read Fail"})) << c.what;
    EXPECT_EQ(st()["FW Bank Ptr"], 65535) << c.what;
    EXPECT_EQ(st()["FW Version"], "Read Fail") << c.what;
    EXPECT_TRUE(sets().empty()) << c.what;
    // The alert is the one stored record; the error checked after it goes to the log only.
    EXPECT_EQ(olt_records(), std::vector<std::string>{"1-ALERT ERROR-Unable to get firmware information"}) << c.what;
    EXPECT_TRUE(logged(lg::Level::Error, "Unable to get firmware information")) << c.what;
  }
}

TEST_F(OltFirmwareTest, BankPointerNotManagedOrOutOfRange) {
  struct Case {
    json ptr;
    bool failed;
  };
  // 65535 ends the step quietly, while -1 and 4 lie on either side of the valid banks 0 to 3 and
  // must fail.
  for (const Case& c : std::vector<Case>{{65535, false}, {-1, true}, {4, true}}) {
    cap_.clear();
    olt_->clear_calls();
    // A next-active bank of 1 and three files that differ from the held releases give the step
    // work to do. If the pointer were judged any later, a set or a download would appear in
    // sets().
    olt_->script_read("getNextActiveBank", ReadResult::of(1));
    cfg()["FW Bank Ptr"] = c.ptr;
    cfg()["FW Bank Files"] = {"", "fw1.bin", "fw2.bin", "fw3.bin"};
    cfg()["FW Bank Versions"] = {"R4.1.0", "R9.0.0", "R9.0.0", "R9.0.0"};
    const OltStepResult r = run();
    EXPECT_EQ(r.failed, c.failed) << c.ptr;
    EXPECT_TRUE(sets().empty()) << c.ptr << ": nothing set, nothing downloaded";
    // The state shows the bank the device runs, not the pointer from the configuration.
    EXPECT_EQ(st()["FW Bank Ptr"], 0);
    EXPECT_EQ(st()["FW Version"], "R4.1.0");
    EXPECT_EQ(st()["FW Bank Versions"], json({"R4.1.0", "R4.0.0", "R4.0.0", "Empty"}));
    // Compared with c.failed, so the line must also be absent for 65535.
    EXPECT_EQ(logged(lg::Level::Error,
                     "Invalid setting of " + c.ptr.dump() + " for FW Bank Ptr, skipping upgrade processing"),
              c.failed);
  }
}

TEST_F(OltFirmwareTest, NextActiveBankIsSetBackAndNeverDownloadedInto) {
  olt_->script_read("getNextActiveBank", ReadResult::of(1));
  // The OLT refuses the repair, so it may still point to bank 1. That bank must be left alone
  // although its configured R9.0.0 differs from the R4.0.0 it holds.
  olt_->script_result("setNextActiveBank", false);
  cfg()["FW Bank Files"] = {"fw0.bin", "fw1.bin", "", ""};
  cfg()["FW Bank Versions"] = {"R4.1.0", "R9.0.0", "", ""};
  const OltStepResult r = run();
  EXPECT_EQ(sets(), std::vector<std::string>{"setNextActiveBank[0]"}) << "neither running nor next-active bank";
  EXPECT_TRUE(logged(lg::Level::Info, "Setting Next Active Bank 1 to Active Bank 0"));
  EXPECT_TRUE(logged(lg::Level::Error, "Unable to set next active firmware bank from 1 to 0"));
  // Bank 0 is both configured and running with the right release, so the refused repair is logged
  // and the final checks still pass.
  EXPECT_FALSE(r.failed) << "a failed repair lets processing go on";
}

TEST_F(OltFirmwareTest, DownloadIntoASpareBankThenSwitchToIt) {
  ASSERT_TRUE(testing::put_fw_file(server_.uri(), "OLT-FIRMWARE", "fw-4.2.bin", "image-4.2"));
  // The first table is read at the start and the second after the download. Bank 2 changes from
  // R4.0.0 to R4.2.0 between them, which is what allows the switch.
  olt_->script_reads("getFirmwareInfoTable", {ReadResult::of(table({"R4.1.0", "R4.0.0", "R4.0.0", "R4.2.0"})),
                                              ReadResult::of(table({"R4.1.0", "R4.0.0", "R4.2.0", "R4.2.0"}))});
  cfg()["FW Bank Ptr"] = 2;
  cfg()["FW Bank Files"] = {"", "", " fw-4.2.bin ", "fw-4.2.bin"};
  // The blanks matter: bank 3 is skipped only because "R4.2.0 " is trimmed before it is compared
  // with the release held there.
  cfg()["FW Bank Versions"] = {" R4.1.0 ", "", "R4.2.0", "R4.2.0 "};
  const OltStepResult r = run();
  EXPECT_TRUE(r.reset_hit);
  EXPECT_FALSE(r.failed);
  // MAC without colons, then the file name after trimming.
  const std::string local = "020000000e01_fw-4.2.bin";
  EXPECT_EQ(sets(), (std::vector<std::string>{"downloadFirmware[\"" + local + "\",2]", "setNextActiveBank[2]"}))
      << "bank 3 already holds its release";
  EXPECT_FALSE(fs::exists(dir_.file(local))) << "the local copy goes after the download";
  // A single reset, forced and without a forced disable.
  EXPECT_EQ(resets_, (std::vector<std::pair<bool, bool>>{{true, false}}));
  const json& status = st()["FW Upgrade Status"];
  EXPECT_EQ(status["File"], "fw-4.2.bin");
  EXPECT_EQ(status["Bank"], 2);
  EXPECT_EQ(status["Status"], "Success");
  EXPECT_TRUE(status["Upgrade Time"].is_string());
  // The test clock shows the same time before and after the faked download, which is written as
  // "0:00:00".
  EXPECT_EQ(status["Upgrade Duration"], "0:00:00");
  EXPECT_FALSE(status.contains("FX Code"));
  EXPECT_EQ(st()["FW Bank Versions"], json({"R4.1.0", "R4.0.0", "R4.2.0", "R4.2.0"})) << "read again";
  EXPECT_EQ(olt_records(), (std::vector<std::string>{"6-INFO Firmware upgrade of R4.2.0 into bank 2",
                                                     "6-INFO Firmware Bank Switch to 2",
                                                     "6-INFO Firmware Bank Switch Reset"}));
  EXPECT_TRUE(logged(lg::Level::Info, "Firmware file fw-4.2.bin to bank 2"));
  EXPECT_TRUE(logged(lg::Level::Info, "Setting Next Active Bank 2 due to CFG change"));
}

TEST_F(OltFirmwareTest, FailedFetchOrDownloadIsRecordedAndTriedNextPass) {
  struct Case {
    std::string what, file;
    // Null leaves the download unscripted, for the case where the fetch fails and the OLT must not
    // be called. Otherwise it is the pair of success flag and code.
    json answer;
    std::string status;
    // Null means that the status must have no "FX Code" key at all.
    json fx_code;
  };
  ASSERT_TRUE(testing::put_fw_file(server_.uri(), "OLT-FIRMWARE", "fw-4.2.bin", "image"));
  const std::vector<Case> cases = {
      {"not in the store", "fw-none.bin", nullptr, "Failed - File fw-none.bin not found in the database - ", nullptr},
      {"OLT refused with a code", "fw-4.2.bin", json::array({false, 5}), "Failed - OLT returned Code: 5", 5},
      {"refused without a code", "fw-4.2.bin", json::array({false, nullptr}), "Failed", nullptr},
  };
  for (const Case& c : cases) {
    fresh();
    if (!c.answer.is_null()) olt_->script_read("downloadFirmware", ReadResult::of(c.answer));
    cfg()["FW Bank Ptr"] = 2;
    cfg()["FW Bank Files"] = {"", "", c.file, ""};
    cfg()["FW Bank Versions"] = {"R4.1.0", "", "R4.2.0", ""};
    const OltStepResult r = run();
    const json& status = st()["FW Upgrade Status"];
    // Only the beginning is compared, since the error of a failed lookup continues with further
    // text.
    EXPECT_EQ(status["Status"].get<std::string>().substr(0, c.status.size()), c.status) << c.what;
    EXPECT_EQ(status.contains("FX Code") ? status["FX Code"] : json(), c.fx_code) << c.what;
    EXPECT_EQ(olt_records(), std::vector<std::string>{"1-ALERT ERROR-Firmware upgrade of R4.2.0 into bank 2 failed"})
        << c.what;
    EXPECT_EQ(cap_.count(lg::Level::Error, "Firmware file " + c.file + " to bank 2 failed("), 1u) << c.what;
    EXPECT_EQ(olt_->calls_of("downloadFirmware").size(), c.answer.is_null() ? 0u : 1u) << c.what;
    EXPECT_TRUE(resets_.empty()) << c.what;
    // Bank 2 still reports R4.0.0 against the configured R4.2.0, so no switch is tried and the
    // pointer check fails the step. Nothing marks the bank as done, so a later pass tries the
    // download again.
    EXPECT_TRUE(r.failed) << c.what << ": bank 2 does not run yet";
    EXPECT_TRUE(cap_.has(lg::Level::Error, std::string("OLT ") + kFwOlt +
                                               " Upgrade Failure - FW Bank Ptr mismatch - CFG: 2 STATE: 0"))
        << c.what;
  }
}

// Configured versions are compared trimmed, and an empty one takes any
// firmware a bank holds, so none of these ever fails or moves the OLT.
TEST_F(OltFirmwareTest, RunningBankMatchesTrimmedOrEmptyVersions) {
  for (const char* v : {"R4.1.0", " R4.1.0 ", ""}) {
    // The loop keeps one run for its three versions, so calls and captured logs are cleared by
    // hand.
    olt_->clear_calls();
    cap_.clear();
    cfg()["FW Bank Versions"] = {v, "", "", ""};
    const OltStepResult r = run();
    EXPECT_FALSE(r.failed) << "'" << v << "'";
    EXPECT_FALSE(r.reset_hit) << "'" << v << "'";
    EXPECT_TRUE(sets().empty()) << "'" << v << "': the running bank is kept";
  }
  EXPECT_TRUE(resets_.empty());
}

// An empty version accepts R4.0.0 in bank 1, but the release text "Empty" in bank 3 does not count
// as firmware.
TEST_F(OltFirmwareTest, EmptyVersionSelectsABankWithFirmwareOnly) {
  cfg()["FW Bank Ptr"] = 1;
  cfg()["FW Bank Versions"] = {"", "", "", ""};
  EXPECT_TRUE(run().reset_hit);
  EXPECT_EQ(sets(), std::vector<std::string>{"setNextActiveBank[1]"});

  olt_->clear_calls();
  cfg()["FW Bank Ptr"] = 3;  // "Empty"
  // The fake still reports bank 0 as running after the first switch, so the step compares pointer
  // 3 with bank 0, sets nothing and fails on the mismatch.
  EXPECT_TRUE(run().failed);
  EXPECT_TRUE(sets().empty());
}

TEST_F(OltFirmwareTest, ReplacingTheRunningBankRunsAnotherBankMeanwhile) {
  // Bank 0 needs R4.2.0 but runs R4.1.0, so the search starts. Bank 1 holds R4.0.0 where R3.0.0 is
  // wanted, bank 2 is "Empty", and bank 3 holds R3.9.0 with an empty version, so bank 3 is taken.
  olt_->script_read("getFirmwareInfoTable", ReadResult::of(table({"R4.1.0", "R4.0.0", "Empty", "R3.9.0"})));
  cfg()["FW Bank Versions"] = {"R4.2.0", "R3.0.0", "", ""};
  const OltStepResult r = run();
  EXPECT_TRUE(r.reset_hit);
  EXPECT_EQ(sets(), std::vector<std::string>{"setNextActiveBank[3]"})
      << "bank 1 holds another release, bank 2 no firmware";
  EXPECT_EQ(resets_, (std::vector<std::pair<bool, bool>>{{true, false}}));
  EXPECT_TRUE(logged(lg::Level::Info, "Temporarily Setting Next Active Bank 3 to allow upgrade"));
  // The blank at the end is part of the logged text. This line is written for a temporary switch
  // and not for one that follows the configured pointer.
  EXPECT_TRUE(logged(lg::Level::Info, "Next Active Bank set to 3 "));
  EXPECT_TRUE(logged(lg::Level::Info, "Firmware Bank Switch Reset"));
  EXPECT_EQ(olt_records(),
            (std::vector<std::string>{"6-INFO Firmware Bank Switch to 3", "6-INFO Firmware Bank Switch Reset"}));
}

// Covers the ways a selection can fail without a reset: the OLT refuses the pointer, the reset
// fails, or the version list has no entry to compare with.
TEST_F(OltFirmwareTest, RefusedSwitchOrResetAndMissingVersionFail) {
  struct Case {
    std::string what;
    json ptr, versions;
    bool set_ok;
    OltStepResult reset;
    std::string record;
    std::string error;
  };
  // The lists are short on purpose. With two entries, pointer 2 has no version to compare, which
  // differs from an empty one that would accept R4.0.0. In the temporary case, bank 0 misses
  // R4.2.0 and bank 1 is picked through its empty version before the set is refused.
  const std::vector<Case> cases = {
      {"set refused", 1, json::array({"R4.1.0", "R4.0.0"}), false, {}, "1-ALERT ERROR-Unable to Switch Active Firmware Bank to 1",
       "Unable to change active pointer"},
      {"temporary set refused", 0, json::array({"R4.2.0", ""}), false, {}, "1-ALERT ERROR-Unable to Switch Active Firmware Bank to 1",
       "Unable to change active pointer"},
      {"reset failed", 1, json::array({"R4.1.0", "R4.0.0"}), true, {false, true},
       "1-ALERT ERROR-Firmware Bank Switch Reset Failed", ""},
      {"no entry for the pointer", 2, json::array({"R4.1.0", ""}), true, {},
       "1-ALERT ERROR-Unable to Switch Active Firmware Bank to 2", "Can't compare versions, so unable to change active pointer"},
      {"no entry for the running bank", 0, json::array(), true, {},
       "1-ALERT ERROR-Unable to Switch Active Firmware Bank to 0", "Can't compare versions, so unable to change active pointer"},
  };
  for (const Case& c : cases) {
    fresh();
    cfg()["FW Bank Ptr"] = c.ptr;
    cfg()["FW Bank Versions"] = c.versions;
    olt_->script_result("setNextActiveBank", c.set_ok);
    reset_result_ = c.reset;
    const OltStepResult r = run();
    EXPECT_TRUE(r.failed) << c.what;
    EXPECT_FALSE(r.reset_hit) << c.what;
    const std::vector<std::string> recs = olt_records();
    EXPECT_FALSE(recs.empty()) << c.what;
    // back() on an empty vector is undefined, and the EXPECT above does not stop the test. Only
    // the last record is compared because a failed reset follows the record of the switch itself.
    if (!recs.empty()) {
      EXPECT_EQ(recs.back(), c.record) << c.what;
    }
    // Empty for the failed reset, as a switch to the configured bank stores an alert for it but
    // logs no error of its own.
    if (!c.error.empty()) {
      EXPECT_TRUE(logged(lg::Level::Error, c.error)) << c.what;
    }
  }
}

TEST_F(OltFirmwareTest, FinalChecksNameBothSidesWithOneBlankAfterTheMac) {
  cfg()["FW Bank Versions"] = {"R4.2.0", "", "", ""};
  // With the other banks "Empty" the search for a temporary bank finds none, so the step reaches
  // the version check and reports R4.2.0 against R4.1.0.
  olt_->script_read("getFirmwareInfoTable", ReadResult::of(table({"R4.1.0", "Empty", "Empty", "Empty"})));
  EXPECT_TRUE(run().failed) << "no other bank to run meanwhile";
  EXPECT_TRUE(cap_.has(lg::Level::Error, std::string("OLT ") + kFwOlt +
                                             " Upgrade Failure - FW Bank Version 0 mismatch - CFG: R4.2.0 STATE: R4.1.0"));

  // Now the running bank is right but the pointer names bank 2, which holds no firmware and has no
  // file to download. The pointer check comes before the version check, so its message is the one
  // expected.
  cfg()["FW Bank Ptr"] = 2;
  cfg()["FW Bank Versions"] = {"R4.1.0", "", "R4.2.0", ""};
  EXPECT_TRUE(run().failed);
  EXPECT_TRUE(cap_.has(lg::Level::Error,
                       std::string("OLT ") + kFwOlt + " Upgrade Failure - FW Bank Ptr mismatch - CFG: 2 STATE: 0"));
  // Covers both runs: neither found a bank it could switch to, so the OLT was not reset.
  EXPECT_TRUE(resets_.empty());
}

}  // namespace
}  // namespace veltrin
