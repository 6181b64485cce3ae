/*
 * Checks the default documents and skeletons against what their readers expect. A table of key
 * paths and values is compared with the embedded configuration documents, and further tests cover
 * version stamping, copying, the database directory, failed reads, caching and concurrent loading.
 * Tests that load documents use a fixture that empties the process-wide cache around each one,
 * because an entry left behind would hide the source under test. The skeleton and constant tests
 * need no fixture, as those builders and constants share no state.
 */
#include "veltrin/utils/default_docs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <thread>

#include "testing/support/common/logging_testing.h"

namespace veltrin {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using common::logging::TempDir;
using ojson = nlohmann::ordered_json;

// The keys that the controller, the authenticator and the relay read with a
// default of their own, and that default. The default documents must carry
// each with the same value, so that a document merged over them reads the
// same as the code would without them. Values are JSON text: 3 and 3.0 differ.
struct DefaultKey {
  // The type name passed to get_default_config, without ".json".
  const char* doc;
  // Keys from the top level down to the value; where the document holds a list, the entry is a
  // decimal position such as "0".
  std::vector<std::string> path;
  // Parsed before comparison, so a string needs its JSON quotes: R"("Disabled")" is a string,
  // while a bare Disabled would be a parse error.
  const char* value;
};

// Add a row when code starts reading a key with its own fallback, and change the row, the embedded
// document and that fallback together. Several rows repeat constants of the header as text, such
// as "65535" for DFLT_TOGGLE_DISABLED_SECS and "48" for DFLT_NUM_OLT_THREADS, so changing a
// constant does not update them.
const std::vector<DefaultKey>& default_keys() {
  static const std::vector<DefaultKey> t = {
      // Controller settings.
      {"CNTL-Default-CFG", {"CNTL", "WURO Trace"}, "[]"},
      {"CNTL-Default-CFG", {"CNTL", "Shutdown"}, "false"},
      {"CNTL-Default-CFG", {"CNTL", "Pause"}, "false"},
      {"CNTL-Default-CFG", {"CNTL", "Loop Delay"}, "3"},
      {"CNTL-Default-CFG", {"CNTL", "Statistic Sample"}, "300"},
      {"CNTL-Default-CFG", {"CNTL", "OLT Timeout"}, "300"},
      {"CNTL-Default-CFG", {"CNTL", "Allow Unprov ONUs"}, "true"},
      {"CNTL-Default-CFG", {"CNTL", "Max STATS Size"}, "10000000"},
      {"CNTL-Default-CFG", {"CNTL", "Max SYSLOG Size"}, "10000000"},
      {"CNTL-Default-CFG", {"CNTL", "Max Services"}, "8"},
      {"CNTL-Default-CFG", {"CNTL", "Alarm History Duration"}, "90"},
      {"CNTL-Default-CFG", {"CNTL", "ONU Threads"}, "0"},
      {"CNTL-Default-CFG", {"CNTL", "OLT Threads"}, "48"},
      {"CNTL-Default-CFG", {"CNTL", "Force Report Thresholds"}, "false"},
      {"CNTL-Default-CFG", {"CNTL", "Show Loop Time"}, "false"},
      {"CNTL-Default-CFG", {"CNTL", "UMT Discovery Timeout"}, "2"},
      {"CNTL-Default-CFG", {"ONU", "MIB Upload Refresh Interval"}, "60"},
      {"CNTL-Default-CFG", {"ONU", "Max FW Upgrades"}, "4"},
      {"CNTL-Default-CFG", {"ONU", "Service Config Policy"}, R"("Disabled")"},
      {"CNTL-Default-CFG", {"ONU", "Realtime Stats Sample"}, "1"},
      {"CNTL-Default-CFG", {"Protection", "Toggle Wait Time"}, "65535"},
      {"CNTL-Default-CFG", {"Protection", "Fast Failover"}, "false"},
      // OLT claiming and cascading groups.
      {"CNTL-Default-CFG", {"MGMT LAN", "Name"}, R"("Unnamed")"},
      {"CNTL-Default-CFG", {"OLTs", "Primary"}, "[]"},
      {"CNTL-Default-CFG", {"OLTs", "Secondary"}, "[]"},
      {"CNTL-Default-CFG", {"OLTs", "Secondary Limit"}, "65535"},
      {"CNTL-Default-CFG", {"OLTs", "Excluded"}, "[]"},
      {"CNTL-Default-CFG", {"OLTs", "Unspecified Limit"}, "65535"},
      {"CNTL-Default-CFG", {"Cascading", "Mode Selection"}, R"("Dynamic")"},
      {"CNTL-Default-CFG", {"Cascading", "Groups"}, "{}"},
      // Alarm acknowledgement.
      {"CNTL-Default-CFG", {"Alarm History", "Alarm IDs"}, "[]"},
      {"CNTL-Default-CFG", {"Alarm History", "Ack Operator"}, R"("")"},
      {"CNTL-Default-CFG", {"Alarm History", "Ack Count"}, "0"},
      // The authenticator's RADIUS settings.
      {"CNTL-Default-CFG", {"RADIUS", "Shared Secret"}, R"("")"},
      {"CNTL-Default-CFG", {"RADIUS", "User Access Monitoring", "Username"}, R"("OrvikTestServer")"},
      {"CNTL-Default-CFG", {"RADIUS", "User Access Monitoring", "Check Interval"}, "60"},
      {"CNTL-Default-CFG", {"RADIUS", "User Access Monitoring", "Recover Threshold"}, "2"},
      {"CNTL-Default-CFG", {"RADIUS", "Revive Interval"}, "0"},
      {"CNTL-Default-CFG", {"RADIUS", "Max Retry"}, "0"},
      {"CNTL-Default-CFG", {"RADIUS", "Held Period"}, "0"},
      {"CNTL-Default-CFG", {"RADIUS", "Quiet Period"}, "0"},
      {"CNTL-Default-CFG", {"RADIUS", "Failure Period"}, "0"},
      {"CNTL-Default-CFG", {"RADIUS", "Failure Threshold"}, "4"},
      {"CNTL-Default-CFG", {"RADIUS", "Auth Retransmit Num"}, "3"},
      {"CNTL-Default-CFG", {"RADIUS", "Auth Retransmit Timeout"}, "5"},
      {"CNTL-Default-CFG", {"RADIUS", "Auth Retransmit Backoff Time"}, "5"},
      // The relay's limits.
      {"CNTL-Default-CFG", {"Zendrik", "Maximum CPEs Allowed"}, "0"},
      {"CNTL-Default-CFG", {"Zendrik", "Maximum CPE Time"}, "0"},

      // OLT pass and OLT configuration.
      {"OLT-Default-CFG", {"Switch"}, R"({"ANY": "ANY"})"},
      {"OLT-Default-CFG", {"OLT", "PON Speeds"}, "[]"},
      {"OLT-Default-CFG", {"OLT", "Debug Dump Count"}, "0"},
      {"OLT-Default-CFG", {"OLT", "Debug Commands"}, "[]"},
      {"OLT-Default-CFG", {"OLT", "Only Debug Commands"}, "false"},
      {"OLT-Default-CFG", {"OLT", "Debug Log Level"}, R"("NONE")"},
      {"OLT-Default-CFG", {"OLT", "Write Stats Count"}, "0"},
      {"OLT-Default-CFG", {"OLT", "Shared Downstream Policer"}, "true"},
      {"OLT-Default-CFG", {"OLT", "FW Bank Ptr"}, "65535"},
      {"OLT-Default-CFG", {"OLT", "Max Round Trip Time"}, "0"},
      {"OLT-Default-CFG", {"OLT", "Reg Allow Count"}, "0"},
      {"OLT-Default-CFG", {"NNI", "Link Capture Tpid"}, "0"},
      {"OLT-Default-CFG", {"NNI", "Link Capture VLAN"}, "0"},
      {"OLT-Default-CFG", {"GPON", "PON ID"}, "0"},
      {"OLT-Default-CFG", {"GPON", "Encryption Key Time"}, "600"},
      {"OLT-Default-CFG", {"GPON", "Error Det Min Sample"}, "100"},
      {"OLT-Default-CFG", {"GPON", "Error Det Max Ratio"}, "20"},
      {"OLT-Default-CFG", {"GPON", "Error Det Min HEC Sample"}, "100"},
      {"OLT-Default-CFG", {"GPON", "Error Det Max HEC Ratio"}, "20"},
      {"OLT-Default-CFG", {"GPON", "Clear ONU RX Levels Count"}, "0"},
      {"OLT-Default-CFG", {"GPON", "Enable All Serial Numbers Count"}, "0"},
      {"OLT-Default-CFG", {"GPON", "PON-TAG"}, R"("")"},
      {"OLT-Default-CFG", {"GPON", "Upstream Preamble Pattern 0"}, R"("")"},
      {"OLT-Default-CFG", {"GPON", "Upstream Delimiter 0"}, R"("")"},
      {"OLT-Default-CFG", {"EPON", "Encryption"}, R"("Disabled")"},
      {"OLT-Default-CFG", {"EPON", "Encryption Key Time"}, "900"},
      {"OLT-Default-CFG", {"Protection", "Peer"}, R"("")"},
      {"OLT-Default-CFG", {"Protection", "Switchover Count"}, "0"},
      {"OLT-Default-CFG", {"Protection", "Inactive Periods", "Active"}, "100"},
      {"OLT-Default-CFG", {"Protection", "Inactive Periods", "Standby"}, "200"},
      {"OLT-Default-CFG", {"Protection", "ONU Fail Limit"}, "0"},
      {"OLT-Default-CFG", {"Protection", "Watch"}, R"("Disabled")"},
      {"OLT-Default-CFG", {"Protection", "Watch Count"}, "0"},

      // ONU pass and ONU configuration.
      {"ONU-Default-CFG", {"OLT", "MAC Address"}, R"(["ANY"])"},
      {"ONU-Default-CFG", {"ONU", "Expected Registration ID"}, R"("ANY")"},
      {"ONU-Default-CFG", {"ONU", "Write Stats Count"}, "0"},
      {"ONU-Default-CFG", {"ONU", "Realtime Stats"}, "false"},
      {"ONU-Default-CFG", {"ONU", "Skip OMCI Stats"}, "false"},
      {"ONU-Default-CFG", {"ONU", "PHY Delay"}, "0"},
      {"ONU-Default-CFG", {"ONU", "MIB Reset Count"}, "0"},
      {"ONU-Default-CFG", {"ONU", "MIB Reset on Reg"}, "false"},
      {"ONU-Default-CFG", {"ONU", "Skip OMCI Tables"}, "false"},
      {"ONU-Default-CFG", {"ONU", "FW Bank Ptr"}, "65535"},
      {"ONU-Default-CFG", {"ONU", "CVID"}, "0"},
      {"ONU-Default-CFG", {"ONU", "Encryption"}, R"("From OLT")"},
      {"ONU-Default-CFG", {"OLT-Service 0", "US CoS Treatment"}, R"("copy")"},
      {"ONU-Default-CFG", {"OLT-Service 0", "US CoS Value"}, "0"},
      {"ONU-Default-CFG", {"OLT-Service 0", "Service Reference"}, R"("")"},
      {"ONU-Default-CFG", {"OLT-Service 0", "DS-MAP-CFG"}, R"("")"},
      {"ONU-Default-CFG", {"OLT-Service 7", "US CoS Treatment"}, R"("copy")"},
      {"ONU-Default-CFG", {"GPON FW Upgrade", "Max Window Size"}, "64"},
      {"ONU-Default-CFG", {"GPON FW Upgrade", "Backoff Divisor"}, "2"},
      {"ONU-Default-CFG", {"GPON FW Upgrade", "Backoff Delay"}, "5"},
      {"ONU-Default-CFG", {"GPON FW Upgrade", "Max Retries"}, "4"},
      {"ONU-Default-CFG", {"GPON FW Upgrade", "End Download Timeout"}, "0"},
      {"ONU-Default-CFG", {"GPON FW Upgrade", "Response Timeout"}, "3"},
      {"ONU-Default-CFG", {"GPON FW Upgrade", "Download Format"}, R"("Baseline OMCI")"},
      {"ONU-Default-CFG", {"EPON FW Upgrade", "Final Ack Timeout"}, "60"},
      {"ONU-Default-CFG", {"UNI-ETH 1", "Enable"}, "true"},
      {"ONU-Default-CFG", {"UNI-ETH 1", "Power Control"}, "false"},
      {"ONU-Default-CFG", {"UNI-ETH 1", "Max Frame Size"}, "2000"},
      {"ONU-Default-CFG", {"UNI-ETH 1", "Loopback"}, "false"},
      {"ONU-Default-CFG", {"UNI-ETH 1", "Loopback Type"}, R"("PHY")"},
      {"ONU-Default-CFG", {"UNI-ETH 1", "Clear Learning Count"}, "0"},

      // Downstream priority map entries.
      {"DS-MAP-Default-CFG", {"Mappings", "0", "COS"}, "0"},
      {"DS-MAP-Default-CFG", {"Mappings", "0", "OLT-Service Offset"}, "0"},
  };
  return t;
}

// The value at a key path that may step into lists by position; null when absent.
const ojson* find_at(const ojson& doc, const std::vector<std::string>& path) {
  // Walks by pointer and copies nothing, so the result points into doc and is valid only while doc
  // lives. An empty path gives the document itself. With {"OLT", "PON Speeds"} the first step
  // enters the "OLT" object and the second returns the address of its list.
  const ojson* cur = &doc;
  for (const auto& k : path) {
    if (cur->is_object()) {
      auto it = cur->find(k);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      // Inside a list the key must be a number; std::stoul throws on other text, which makes the
      // test fail instead of reporting a missing key.
      size_t i = std::stoul(k);
      if (i >= cur->size()) return nullptr;
      cur = &(*cur)[i];
    } else {
      // The path goes on but the current value is a scalar or null, so the key counts as absent.
      return nullptr;
    }
  }
  return cur;
}

// Integer (signed or unsigned), real and boolean are kinds of their own.
std::string kind(const ojson& v) {
  // Needed because the library compares numbers by value, so 3 equals 3.0, and type_name says
  // "number" for both. is_number_integer is also true for unsigned values, so 3 and -3 are of one
  // kind.
  if (v.is_number_integer()) return "integer";
  if (v.is_number_float()) return "real";
  return v.type_name();
}

// Builds the label for failure messages: {"RADIUS", "Max Retry"} gives "RADIUS.Max Retry". The
// separator is left out while the result is still empty.
std::string joined(const std::vector<std::string>& p) {
  std::string s;
  for (const auto& k : p) s += (s.empty() ? "" : ".") + k;
  return s;
}

// The cache outlives a single test and is keyed by type alone, so a document loaded by an earlier
// test would be returned even when the next one passes another directory. Clearing on both sides
// also protects tests that do not use this fixture.
class DefaultDocs : public ::testing::Test {
 protected:
  void SetUp() override { clear_default_config_cache(); }
  void TearDown() override { clear_default_config_cache(); }
};

TEST_F(DefaultDocs, EveryKeyReadWithADefaultHasThatDefault) {
  for (const auto& k : default_keys()) {
    // The empty directory selects the embedded documents. Each row gets its own copy, though only
    // the first row of a document parses it; found points into this copy and must not outlive the
    // loop pass.
    const ojson doc = get_default_config(k.doc, "R5.0.0", "");
    ASSERT_FALSE(doc.empty()) << k.doc;
    const std::string where = std::string(k.doc) + " " + joined(k.path);
    const ojson* found = find_at(doc, k.path);
    // ASSERT rather than EXPECT, because the pointer is dereferenced below.
    ASSERT_NE(found, nullptr) << where << " is missing";
    const ojson want = ojson::parse(k.value);
    const ojson& got = *found;
    EXPECT_EQ(got, want) << where;
    // Catches a default written as 3.0 where the reader expects 3, which the comparison above
    // accepts.
    EXPECT_EQ(kind(got), kind(want)) << where;
  }
}

// The section lists are minimum requirements: a document may carry more, but losing one of these
// fails. A document that cannot be loaded comes back as an empty object, so it fails here for
// every section listed.
TEST_F(DefaultDocs, ElevenDocumentsWithTheirSections) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> docs = {
      {"CNTL-Default-CFG", {"CNTL", "ONU", "Protection", "OLTs", "MGMT LAN", "Logging", "Cascading"}},
      {"OLT-Default-CFG", {"OLT", "GPON", "EPON", "NNI", "Protection"}},
      {"ONU-Default-CFG", {"ONU", "OLT-Service 0", "OLT-Service 7"}},
      {"SWI-Default-CFG", {"SWI"}},
      {"SLA-Max-CFG", {"Down Best Effort Rate", "Up Best Effort Rate"}},
      {"SLA-Min-CFG", {"Down Best Effort Rate", "Up Best Effort Rate"}},
      {"CASC-Default-CFG", {"CASC"}},
      {"DS-MAP-Default-CFG", {"Mappings"}},
      {"CNTL-Default-ALARM-CFG", {"STATE", "STATS"}},
      {"OLT-Default-ALARM-CFG", {"STATE", "STATS", "OLT"}},
      {"ONU-Default-ALARM-CFG", {"STATE", "STATS", "EPON", "GPON"}},
  };
  for (const auto& [name, sections] : docs) {
    const ojson d = get_default_config(name, "R5.0.0", "");
    for (const auto& s : sections) EXPECT_TRUE(d.contains(s)) << name << " lacks " << s;
  }
  const ojson onu = get_default_config("ONU-Default-CFG", "R5.0.0", "");
  // Requires the numbers 0 to 7, and the next check rules out an eighth, so changing
  // DEF_MAX_SERVICES means changing the embedded document too.
  for (int n = 0; n < DEF_MAX_SERVICES; ++n) EXPECT_TRUE(onu.contains("OLT-Service " + std::to_string(n)));
  EXPECT_FALSE(onu.contains("OLT-Service 8"));
  // The service count and "Max Services" agree.
  EXPECT_EQ(get_default_config("CNTL-Default-CFG", "", "")["CNTL"]["Max Services"], DEF_MAX_SERVICES);
}

// The stamp replaces a value inside a section. The second request uses the ".json" spelling, which
// must lead to the same document as the bare type.
TEST_F(DefaultDocs, CfgVersionBecomesTheControllerVersion) {
  const ojson c = get_default_config("CNTL-Default-CFG", "R5.1.2", "");
  EXPECT_EQ(c["CNTL"]["CFG Version"], "R5.1.2");
  EXPECT_EQ(get_default_config("OLT-Default-CFG.json", "R5.1.2", "")["OLT"]["CFG Version"], "R5.1.2");
  // A document without the key does not get one.
  EXPECT_FALSE(get_default_config("SLA-Max-CFG", "R5.1.2", "").contains("CFG Version"));
}

// The first call returns from the loading path and the second from the cache. Changes are made to
// nested values, since a shallow copy would pass a check on top-level keys alone. The third call
// then shows that the cached entry itself was not altered through a.
TEST_F(DefaultDocs, CopiesShareNothing) {
  ojson a = get_default_config("ONU-Default-CFG", "R5.0.0", "");
  ojson b = get_default_config("ONU-Default-CFG", "R5.0.0", "");
  a["OLT-Service 0"]["Filter"]["DHCPv4"] = "drop";
  a["OLT"]["MAC Address"].push_back("00:11:22:33:44:55");
  EXPECT_EQ(b["OLT-Service 0"]["Filter"]["DHCPv4"], "pass");
  EXPECT_EQ(get_default_config("ONU-Default-CFG", "R5.0.0", "")["OLT"]["MAC Address"], ojson::parse(R"(["ANY"])"));

  // The skeletons have no cache, so here the check is that two calls build separate lists.
  ojson s1 = get_dflt_onu_state();
  ojson s2 = get_dflt_onu_state();
  s1["OLT-Service 3"]["NNI Network"].push_back("x");
  EXPECT_TRUE(s2["OLT-Service 3"]["NNI Network"].empty());
}

// The file has one key and the result must equal exactly that, which shows that a local document
// replaces the embedded one and is not merged with it.
TEST_F(DefaultDocs, DatabaseDirectoryFileHidesTheShippedOne) {
  TempDir dir;
  common::logging::spit(dir.file("SLA-Max-CFG.json"), R"({"Down Best Effort Rate": 5})");
  const ojson d = get_default_config("SLA-Max-CFG", "R5.0.0", dir.path());
  EXPECT_EQ(d, ojson::parse(R"({"Down Best Effort Rate": 5})"));
  // Other types still come from the shipped set.
  EXPECT_TRUE(get_default_config("SLA-Min-CFG", "R5.0.0", dir.path()).contains("Up Best Effort Rate"));
}

// Takes one file through three states: malformed, empty object and valid. The first two must give
// an empty object even though an embedded document of this type exists, so a bad local file does
// not fall back to it.
TEST_F(DefaultDocs, UnreadableFileGivesEmptyAndIsTriedAgain) {
  LogCapture cap("Veltrin");
  TempDir dir;
  const std::string f = dir.file("CASC-Default-CFG.json");
  common::logging::spit(f, "{ not json");
  EXPECT_EQ(get_default_config("CASC-Default-CFG", "", dir.path()), ojson::object());
  // The expected text stops after the dash because the rest is the parser's own message, whose
  // wording belongs to the library.
  EXPECT_TRUE(cap.has(Level::Error, "Default CASC-Default-CFG can't be read - "));
  // The general message follows the specific one, so a failed load logs two errors.
  EXPECT_TRUE(cap.has(Level::Error, "Default cfgType of CASC-Default-CFG is not supported"));

  // An empty object parses without error but takes the Empty branch, which has a message of its
  // own without a reason.
  common::logging::spit(f, "{}");
  EXPECT_EQ(get_default_config("CASC-Default-CFG", "", dir.path()), ojson::object());
  EXPECT_TRUE(cap.has(Level::Error, "Default CFG CASC-Default-CFG can't be read"));

  // Nothing was cached: a repaired file is read on the next call, then cached.
  common::logging::spit(f, R"({"CASC": {"Vlan": 7}})");
  EXPECT_EQ(get_default_config("CASC-Default-CFG", "", dir.path())["CASC"]["Vlan"], 7);
  // With the file gone, the value 7 can no longer come from disk. Clearing the capture first makes
  // sure that the cache message checked below comes from the last call.
  std::remove(f.c_str());
  cap.clear();
  EXPECT_EQ(get_default_config("CASC-Default-CFG", "", dir.path())["CASC"]["Vlan"], 7);
  EXPECT_TRUE(cap.has(Level::Debug, "Getting Default CASC-Default-CFG from cache"));
}

// An unknown type must give an empty object and an error that names the embedded path that was
// searched.
TEST_F(DefaultDocs, UnknownTypeAndPathLikeNames) {
  LogCapture cap("Veltrin");
  EXPECT_EQ(get_default_config("NOPE-Default-CFG", "", ""), ojson::object());
  EXPECT_TRUE(cap.has(Level::Error, "Default CFG veltrin/defaults/NOPE-Default-CFG.json does not exist"));
  // A type naming another directory never leaves the database directory.
  TempDir dir;
  ::mkdir(dir.file("sub").c_str(), 0700);
  // The file exists and holds a valid, non-empty object, so the empty result below can only come
  // from the name check. Without that check the call would return {"a": 1}.
  common::logging::spit(dir.file("sub/X.json"), R"({"a": 1})");
  EXPECT_EQ(get_default_config("sub/X", "", dir.path()), ojson::object());
}

// Six threads ask for two types, so three of them compete for each uncached document. Whichever of
// them stores it, all three must see equal content.
TEST_F(DefaultDocs, ConcurrentFirstLoadsAgree) {
  // Sized before the threads start, so each one writes its own element and the vector is not
  // reallocated under them.
  std::vector<ojson> got(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop variable changes while the threads run. Odd
    // numbers load the ONU document and even ones the OLT document.
    threads.emplace_back([&got, i] {
      got[i] = get_default_config(i % 2 ? "ONU-Default-CFG" : "OLT-Default-CFG", "R5.0.0", "");
      got[i]["mine"] = static_cast<int>(i);  // each thread changes only its own copy
    });
  }
  // Joining all threads comes before any read of got, as nothing else synchronises access to it.
  for (auto& t : threads) t.join();
  // Compares each later result with the first of the same type: 2 and 4 with 0, 3 and 5 with 1.
  // "mine" differs between threads, so it is removed from the local copies first.
  for (size_t i = 2; i < got.size(); ++i) {
    ojson a = got[i], b = got[i % 2];
    a.erase("mine");
    b.erase("mine");
    EXPECT_EQ(a, b) << i;
  }
  // The threads wrote "mine" into what they received; finding it here would mean that they had
  // changed the cached document.
  EXPECT_FALSE(get_default_config("ONU-Default-CFG", "R5.0.0", "").contains("mine"));
}

// The init type takes an early branch in get_default_config, and the version given by the caller
// must still reach the result.
TEST_F(DefaultDocs, InitTypeGivesTheInitDefaults) {
  const ojson d = get_default_config(kInitDefaultType, "R5.0.0", "");
  EXPECT_EQ(d["CNTL"]["CFG Version"], "R5.0.0");
  EXPECT_EQ(d["CNTL"]["UMT interface"], "orvikvirt");
}

// Uses the literal 8 and not DEF_MAX_SERVICES, so a change of the constant fails here and has to
// be made knowingly.
TEST(DefaultSkeletons, OnuStateHasEightServicesAndEightServiceStats) {
  const ojson s = get_dflt_onu_state();
  std::set<std::string> services, stats;
  for (const auto& [k, v] : s.items()) {
    // rfind with position 0 can match only at the start, so this is a prefix test. The trailing
    // space in the prefix is part of the match.
    if (k.rfind("OLT-Service ", 0) == 0) services.insert(k);
  }
  for (const auto& [k, v] : s["STATS"].items()) {
    if (k.rfind("OLT-PON Service ", 0) == 0) stats.insert(k);
  }
  // Exactly eight names together with the check of each number from 0 to 7 leaves no room for a
  // gap or a stray extra service.
  ASSERT_EQ(services.size(), 8u);
  ASSERT_EQ(stats.size(), 8u);
  for (int n = 0; n < 8; ++n) {
    EXPECT_TRUE(services.count("OLT-Service " + std::to_string(n)));
    EXPECT_TRUE(stats.count("OLT-PON Service " + std::to_string(n)));
  }
  EXPECT_EQ(s["OLT-Service 5"]["UNICAST ID"], 65535);
  EXPECT_EQ(s["OLT-Service 5"]["Filter"]["PPPoE"], "pass");
  EXPECT_EQ(s["ONU"]["FW Bank Versions"], ojson::parse(R"(["UNKNOWN", "UNKNOWN"])"));
  // The first UNI port must be the unmodified port skeleton.
  EXPECT_EQ(s["UNI-ETH 1"], get_dflt_onu_uni_state());
}

TEST(DefaultSkeletons, CntlStateSectionOrderAndValues) {
  const ojson s = get_dflt_cntl_state();
  // Keys are collected in document order and compared as a list, so moving an assignment in the
  // builder fails the test even when the content stays the same.
  std::vector<std::string> order;
  for (const auto& [k, v] : s.items()) order.push_back(k);
  const std::vector<std::string> want = {"CNTL",    "OLTs",    "ONU",  "Protection",    "Alarm",
                                         "Alarm History", "Logging", "MGMT LAN", "STATS", "System",
                                         "System Status", "Cascading"};
  EXPECT_EQ(order, want);
  EXPECT_EQ(s["CNTL"]["Statistic Sample"], 300);
  EXPECT_TRUE(s["CNTL"]["Allow Unprov ONUs"].is_boolean());
  EXPECT_EQ(s["Alarm"].size(), 8u);
  EXPECT_TRUE(s["Alarm"]["4-WARNING"].is_array());
  EXPECT_EQ(s["Logging"]["Veltrin"]["MongoDB"], "UNKNOWN");
  EXPECT_EQ(s["STATS"], get_dflt_cntl_stats());
}

// Checks the three groups of keys: values reset for the state, keys that exist only in the state,
// and values carried over from the configuration.
TEST(DefaultSkeletons, UniStateDerivesFromUniConfig) {
  const ojson cfg = get_dflt_onu_uni_cfg();
  const ojson st = get_dflt_onu_uni_state();
  EXPECT_EQ(cfg["Max Frame Size"], 2000);
  EXPECT_EQ(cfg["Enable"], true);
  EXPECT_EQ(st["Max Frame Size"], 0);
  EXPECT_EQ(st["Duplex"], "");
  EXPECT_EQ(st["Enable"], false);
  EXPECT_EQ(st["State"], "UNKNOWN");
  EXPECT_EQ(st["ME ID"], 0);
  EXPECT_EQ(st["Broadcast Rate Limit"], 200000);  // kept from the configuration default
  // The state adds "State" and "ME ID" and drops nothing, 13 keys against 11. A key added to the
  // configuration skeleton raises both sides equally.
  EXPECT_EQ(st.size(), cfg.size() + 2);
}

TEST(DefaultSkeletons, OltProtectionStateIsReplacedWhole) {
  ojson st = get_dflt_olt_state();
  EXPECT_EQ(st["Protection"]["Inactive Periods"]["Standby"], 200);
  // Plants a key that the default section does not have. If the function merged instead of
  // replacing, "Extra" would still be there afterwards.
  st["Protection"] = {{"Peer", "00:11:22:33:44:55"}, {"Extra", 1}};
  get_dflt_olt_protection_state(st);
  EXPECT_EQ(st["Protection"]["Peer"], "");
  EXPECT_FALSE(st["Protection"].contains("Extra"));
  EXPECT_EQ(st["Protection"]["Auto Protect"], "Disabled");
  EXPECT_EQ(st["ONU States"].size(), 9u);
  // Number 3 is the last one built by the loop over the four upstream delimiters.
  EXPECT_EQ(st["GPON"]["Upstream Delimiter 3"], "");
  EXPECT_EQ(st["OLT"]["PON Speeds"], ojson::parse(R"(["10Gbps/10Gbps"])"));
}

// Each pattern is 8 bytes written as two lower-case digits per byte. The digit check returns npos
// when no other character occurs, so an upper-case digit or a "0x" prefix fails it.
TEST(DefaultConstants, PatternsAreSixteenHexDigits) {
  for (std::string_view p : {DFLT_10G_BURST_PREAMBLE, DFLT_10G_BURST_DELIMITER, DFLT_10G_XGS_PON_TAG}) {
    ASSERT_EQ(p.size(), 16u) << p;
    EXPECT_EQ(p.find_first_not_of("0123456789abcdef"), std::string_view::npos) << p;
  }
}

}  // namespace
}  // namespace veltrin
