/*
 * Takes an Olt through its life against an emulated device: construction, discovery, refresh,
 * adoption, reset, mode change and cleanup, along with the management lock, the reset marker, the
 * ONU list and events. Tests set up the emulator and the fake discovery answers, build an Olt with
 * make(), run an operation and compare the recorded requests, the log and the Olt's state. Setup
 * comes first because a refresh reads whatever the emulator holds at that moment. Clearing the
 * record between steps keeps earlier traffic out of the checks. The last test reads from a second
 * thread during refreshes.
 */
#include "wuro/wuro3/olt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/support/wuro/wuro3/olt_test_fixture.h"

namespace wuro::olt_testing {
namespace {

using common::logging::Level;
using common::logging::LogCapture;

using OltTest = OltFixture;

// Checks that the six object lists are empty. The lists come as an optional; if it is empty,
// ASSERT_TRUE leaves just this helper, and the calling test runs on with the failure recorded.
void expect_no_objects(const Olt& olt) {
  auto lists = olt.objectLists();
  ASSERT_TRUE(lists);
  EXPECT_TRUE(lists->networkList.empty());
  EXPECT_TRUE(lists->xConnectList.empty());
  EXPECT_TRUE(lists->profList.empty());
  EXPECT_TRUE(lists->floodingLinks.empty());
  EXPECT_TRUE(lists->protocolFilterList.empty());
  EXPECT_TRUE(lists->priorityMapList.empty());
}

TEST_F(OltTest, AdoptionReadsTheInventoryAndArmsResetDetection) {
  LogCapture cap("WURO");
  Olt& olt = make();
  ASSERT_TRUE(olt.adopt_device());

  EXPECT_EQ(olt.inventory().firmware_version, "R4.1.0 (a1b2c3d)");
  EXPECT_EQ(olt.inventory().firmware_crc, "a1b2c3d");
  // The transport is told the firmware version as well, so it has to match the inventory.
  EXPECT_EQ(olt.getOamTransport()->olt_version(), "R4.1.0 (a1b2c3d)");
  EXPECT_EQ(olt.inventory().boot_version, "R1.2.0 (b00b5ee)");
  EXPECT_EQ(olt.inventory().boot_crc, "b00b5ee");
  EXPECT_EQ(olt.inventory().max_bi_links, 512);
  EXPECT_EQ(olt.inventory().max_ds_links, 512);
  EXPECT_EQ(olt.mode(), PonMode::EPON);
  // Derived from the PON mode: the GPON test below gets "XGS-PON OLT" from the same device.
  EXPECT_EQ(olt.inventory().model, "10G-EPON OLT");
  EXPECT_EQ(olt.inventory().serial_number, "VSN0001");
  EXPECT_EQ(olt.inventory().manu_serial_number, "MSN9");
  EXPECT_EQ(olt.inventory().software_version, "4.1.0.7");
  EXPECT_EQ(olt.inventory().build_date, "Jan  2 2026");
  EXPECT_EQ(olt.inventory().hardware_version, "b17");
  EXPECT_EQ(olt.inventory().vendor, "OrViK");
  EXPECT_EQ(olt.inventory().manufacturer, "OrViK");
  EXPECT_EQ(olt.inventory().model_number, "MODEL-P");
  EXPECT_EQ(olt.inventory().system_model_number, "MODEL-S");
  EXPECT_EQ(olt.inventory().production_code, "PC-42");
  EXPECT_EQ(olt.inventory().vend_hw_version, "HW-3");
  EXPECT_EQ(olt.inventory().learningAge, 300);
  EXPECT_EQ(olt.inventory().mgmtTpid, 0x8100);
  EXPECT_EQ(olt.inventory().mgmtVlan, 100);
  EXPECT_EQ(olt.getPaxuVersion(), (std::vector<unsigned>{1, 1, 0}));
  // make() is called without arguments here, yet after a successful adoption the next refresh may
  // skip UMT discovery.
  EXPECT_TRUE(olt.skip_umt_discovery());
  EXPECT_FALSE(olt.getIsGone());
  ASSERT_NE(olt.nniPort(), nullptr);
  ASSERT_NE(olt.ponPort(), nullptr);
  // One adoption loads the OLT's objects once.
  EXPECT_EQ(parts_->loads, 1);
  EXPECT_TRUE(cap.has(Level::Info, "OLT 02:00:00:00:0a:01  Added to WURO"));
  EXPECT_TRUE(cap.has(Level::Info, "OLT 02:00:00:00:0a:01  Instantiated NNI Port 1"));
  EXPECT_TRUE(cap.has(Level::Info, "OLT 02:00:00:00:0a:01  Instantiated PON Port 1"));

  // The OLT's empty table (one row of empty fields) became just the marker.
  auto writes = device_sets(*olt_emu_, kCookies);
  ASSERT_EQ(writes.size(), 1u);
  // The row of empty fields is replaced, not kept beside the marker. hasOltReset() later looks for
  // this marker to tell whether the OLT has restarted.
  EXPECT_EQ(writes[0], cookies({{std::string(WURO_COOKIE_KEY), std::string(WURO_COOKIE_VALUE)}}));
}

TEST_F(OltTest, GetInfoKeysComeInTheirOrder) {
  Olt& olt = make();
  ASSERT_TRUE(olt.adopt_device());
  std::vector<std::string> keys;
  // Held in a variable because items() refers to the object it is called on; iterating over a
  // temporary would leave that reference dangling.
  json info = olt.getInfo();
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  const std::vector<std::string> expected{
      "Id", "Address", "Mode", "Model", "Model Number", "System Model Number", "Vendor", "Manufacturer",
      "Boot Version", "Boot CRC", "FW Version", "FW CRC", "SW Version", "HW Version", "Vendor HW Version",
      "Serial Num", "Manu Serial Num", "Production Code", "Max Bidir Links", "Max DS Links", "# of Links",
      "# of ONUs", "DS FEC", "US FEC", "PAXU Version", "Mgmt TPID", "Mgmt VLAN"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(info["FW Version"], "R4.1.0 (a1b2c3d)");
  EXPECT_EQ(info["PAXU Version"], json::array({1, 1, 0}));

  const std::string text = olt.dumpText();
  EXPECT_NE(text.find("Mgmt TPID:           0x8100\n"), std::string::npos) << text;
  // The text dump shows the VLAN as four hex digits: 100 is 0x0064.
  EXPECT_NE(text.find("Mgmt VLAN:           0x0064\n"), std::string::npos) << text;
}

TEST_F(OltTest, GponInfoHasNoUpstreamFec) {
  // Mode 2 is GPON. It is set before refresh(), which reads the mode and derives the model and the
  // FEC fields from it.
  olt_emu_->set(dev(kPonMode), ec::ui(2));
  Olt& olt = make();
  ASSERT_TRUE(olt.refresh());
  EXPECT_EQ(olt.mode(), PonMode::GPON);
  EXPECT_EQ(olt.inventory().model, "XGS-PON OLT");
  json info = olt.getInfo();
  EXPECT_TRUE(info.contains("DS FEC"));
  // The key is left out altogether rather than given an empty value, so consumers have to test for
  // its presence.
  EXPECT_FALSE(info.contains("US FEC"));
}

TEST_F(OltTest, ManufacturerInfoFields) {
  struct Case {
    const char* vendor_serial;
    const char* text;
    const char* serial;
    const char* software;
    const char* hardware;
  };
  // The software version is the text after "Firmware:" and the hardware version comes from
  // "Bitstream:", where f1ab yields ab and 77 stays whole. The text's own serial counts just when
  // the vendor serial is empty.
  const Case cases[] = {
      // The vendor serial wins over the text's.
      {"VSN0001", "Serial #: SER1 Firmware: 4.1 Build: Jan 1 (x) Bitstream: f1ab", "VSN0001", "4.1", "ab"},
      {"", "Serial #: SER1 Firmware: 4.1 Build: Jan 1 (x) Bitstream: f1ab", "SER1", "4.1", "ab"},
      // No serial in the text: the blank runs straight into the firmware field.
      {"", "Serial #:  Firmware: 4.2 Build: Jan 1 (x) Bitstream: 77", "", "4.2", "77"},
  };
  for (const auto& c : cases) {
    olt_emu_->set(dev(kVendorSerial), ec::text(c.vendor_serial));
    olt_emu_->set(dev(kManufacturerInfo), ec::text(c.text));
    // A known PAXU version plus true for skipping UMT lets refresh() go straight to the reads,
    // without either discovery. Many tests below start this way.
    Olt& olt = make({{1, 1, 0}}, true);
    ASSERT_TRUE(olt.refresh()) << c.text;
    EXPECT_EQ(olt.inventory().serial_number, c.serial) << c.text;
    EXPECT_EQ(olt.inventory().software_version, c.software) << c.text;
    EXPECT_EQ(olt.inventory().hardware_version, c.hardware) << c.text;
  }
}

TEST_F(OltTest, RefreshFailsAtTheFirstMandatoryRead) {
  struct Case {
    emu::PaxuAttrKey key;
    const char* error;
  };
  // Each entry fails one attribute on its own and names the error that refresh() has to log for
  // it.
  const Case cases[] = {
      {dev(emu::olt_leaf::kRunningFirmwareVersion), "Unable to get Firmware Version"},
      {kMaxLinks, "Unable to retrieve Max Links"},
      {dev(kPonMode), "Unable to get PON Mode"},
      {dev(kVendorSerial), "Unable to get Vendor Serial Number"},
      {dev(kManufacturerInfo), "Unable to get Manufacturing Info"},
      {dev(emu::olt_leaf::kRunningBootloaderVersion), "Unable to get Bootloader Version"},
      {dev(kVendorName), "Unable to get Vendor name"},
      {kAgingLimit, "Unable to get MAC Learning Age"},
  };
  for (const auto& c : cases) {
    // Without this the faults of earlier cases would pile up, and refresh() could stop at one of
    // those instead of the one under test.
    olt_emu_->clear_attr_faults();
    olt_emu_->set_attr_fault(c.key, emu::PaxuAttrFault{emu::paxu::rc::kHardwareFailure});
    LogCapture cap("WURO");
    Olt& olt = make({{1, 1, 0}}, true);
    EXPECT_FALSE(olt.refresh()) << c.error;
    EXPECT_TRUE(cap.has(Level::Error, std::string("OLT 02:00:00:00:0a:01  ") + c.error)) << c.error;
    // The ports are built after these reads, so a failed read leaves no PON port behind.
    EXPECT_EQ(olt.ponPort(), nullptr) << c.error;
  }
}

TEST_F(OltTest, PortInitialisationFailures) {
  {
    parts_->nni_ok = false;
    LogCapture cap("WURO");
    Olt& olt = make({{1, 1, 0}}, true);
    EXPECT_FALSE(olt.refresh());
    EXPECT_TRUE(cap.has(Level::Error, "Unable to gather all required NNI Port attributes"));
    // The NNI port comes first; when it fails, the PON port is not attempted.
    EXPECT_EQ(olt.ponPort(), nullptr);
  }
  {
    parts_->nni_ok = true;
    parts_->pon_ok = false;
    LogCapture cap("WURO");
    Olt& olt = make({{1, 1, 0}}, true);
    EXPECT_FALSE(olt.refresh());
    EXPECT_TRUE(cap.has(Level::Error, "Unable to gather all required PON Port attributes"));
    // What was built so far stays.
    EXPECT_NE(olt.nniPort(), nullptr);
  }
}

TEST_F(OltTest, UmtDiscoveryOutcomes) {
  struct Case {
    json answer;
    bool takeover;
    bool ok;
    const char* log;  // ERROR expected, or "" for none
  };
  const Case cases[] = {
      {json::object(), false, false, "OLT 02:00:00:00:0a:01  No response during UMT Discovery"},
      {json{{"02:00:00:00:0a:99", nullptr}}, false, false, "Unexpected address in UMT Discovery Hello"},
      {json{{kOlt, kOtherHost}}, false, false, "OLT 02:00:00:00:0a:01  Already being managed by Host 02:00:00:00:0c:01"},
      // Managed by this host already; letters of another case are the same MAC.
      {json{{"02:00:00:00:0A:01", "02:00:00:00:0B:01"}}, false, true, ""},
      {json{{kOlt, kOtherHost}}, true, true, ""},
  };
  for (const auto& c : cases) {
    // The emulator is shared by the cases, and the checks on requests and lock writes below must
    // see this case alone.
    olt_emu_->clear_requests();
    discovery_->umt_answer = c.answer;
    discovery_->umt_calls = 0;
    LogCapture cap("WURO");
    // No version and no skipping, so refresh() has to run UMT discovery and judge the answer:
    // which OLT replied and which host manages it.
    Olt& olt = make(std::nullopt, false, c.takeover);
    EXPECT_EQ(olt.refresh(), c.ok) << c.answer.dump();
    EXPECT_EQ(discovery_->umt_calls, 1) << c.answer.dump();
    if (*c.log) {
      EXPECT_TRUE(cap.has(Level::Error, c.log)) << c.answer.dump();
      EXPECT_TRUE(olt_emu_->requests().empty()) << "nothing is read from an OLT that failed discovery";
    }
    if (c.takeover) {
      // A pair is the timeout in seconds and the lock mode: 600 s with mode 1, the exclusive one.
      EXPECT_EQ(lock_writes(*olt_emu_), (std::vector<std::pair<uint64_t, uint64_t>>{{600, 1}}));
      // The wish to take over is spent once it succeeded, so later refreshes do not seize the OLT
      // again.
      EXPECT_FALSE(olt.takeover_olt());
      EXPECT_TRUE(cap.has(Level::Info, "Taking over OLT already being managed by Host 02:00:00:00:0c:01"));
    }
  }
}

TEST_F(OltTest, UmtDiscoveryRetriesWithinTheTimeout) {
  discovery_->umt_answer = json::object();
  LogCapture cap("WURO");
  Olt& olt = make();
  // An empty answer is retried until the given second is over; with the default timeout one
  // attempt is made, as the cases above show.
  EXPECT_FALSE(olt.refresh(std::chrono::seconds(1)));
  // 0.1 s between attempts on the test clock: about ten in one second.
  EXPECT_GE(discovery_->umt_calls, 9);
  EXPECT_LE(discovery_->umt_calls, 12);
  // Logged once at the end, not once per attempt.
  EXPECT_EQ(cap.count(Level::Error, "No response during UMT Discovery"), 1u);
}

TEST_F(OltTest, TakeoverRefusedEndsRefresh) {
  discovery_->umt_answer = json{{kOlt, kOtherHost}};
  // The lock write is what gets refused; discovery itself succeeds and finds another host in
  // charge.
  olt_emu_->set_attr_fault(dev(kMgmtLock), emu::PaxuAttrFault{emu::paxu::rc::kInvalidState});
  LogCapture cap("WURO");
  Olt& olt = make(std::nullopt, false, true);
  EXPECT_FALSE(olt.refresh());
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:0a:01  Failed to set Management Lock to (600, 1) - "));
  // The request stays pending after a refusal, so the next refresh() tries the takeover again.
  EXPECT_TRUE(olt.takeover_olt());
}

TEST_F(OltTest, TakeoverWithoutUmtStillTakesTheLock) {
  Olt& olt = make({{1, 1, 0}}, true, true);
  ASSERT_TRUE(olt.refresh());
  // Skipping discovery means nobody checked for another host, but the caller asked for the
  // takeover and the lock is written all the same.
  EXPECT_EQ(lock_writes(*olt_emu_), (std::vector<std::pair<uint64_t, uint64_t>>{{600, 1}}));
  EXPECT_EQ(discovery_->umt_calls, 0);
}

TEST_F(OltTest, OamDiscovery) {
  // A known version and no request: no OAM discovery.
  {
    Olt& olt = make({{1, 2}}, true);
    ASSERT_TRUE(olt.refresh());
    EXPECT_EQ(discovery_->oam_calls, 0);
    // A two-part version is filled up with a zero: {1, 2} becomes 1.2.0.
    EXPECT_EQ(olt.getPaxuVersion(), (std::vector<unsigned>{1, 2, 0}));
  }
  // Asked for: the answer replaces the version.
  {
    Olt& olt = make({{1, 2}}, true);
    // The second argument requests OAM discovery even though a version is already known.
    ASSERT_TRUE(olt.refresh({}, true));
    EXPECT_EQ(discovery_->oam_calls, 1);
    EXPECT_EQ(olt.getPaxuVersion(), (std::vector<unsigned>{1, 1, 0}));
  }
  // No answer with timeout 0 fails; with time left it runs out and goes on.
  discovery_->oam_answer = {DiscoveredOlt{"02:00:00:00:0a:77", "lo0", PaxuVersion{1, 1, 0}}};
  {
    LogCapture cap("WURO");
    Olt& olt = make(std::nullopt, true);
    // A different OLT answered. That does not count as a reply from this one.
    EXPECT_FALSE(olt.refresh());
    EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:0a:01  No response during OAM Discovery"));
  }
  {
    Olt& olt = make(std::nullopt, true);
    EXPECT_TRUE(olt.refresh(std::chrono::seconds(1)));
    // Success without a version: with a timeout given, a missing OAM answer is tolerated and the
    // version stays unset.
    EXPECT_FALSE(olt.getPaxuVersion());
  }
}

TEST_F(OltTest, ShortPaxuVersionIsIgnored) {
  LogCapture cap("WURO");
  // One number is too short, while two were accepted above. Construction goes on as if no version
  // had been passed.
  Olt& olt = make({{1}}, true);
  EXPECT_FALSE(olt.getPaxuVersion());
  EXPECT_TRUE(cap.has(Level::Warning, "Unrecognized PAXU Version: [1] passed to Olt constructor - ignoring"));
}

TEST_F(OltTest, ConstructionWithoutTransportRaises) {
  // Makes the fixture's services hand out no transport, so the constructor has nothing to talk
  // through and throws.
  no_transport_ = true;
  try {
    make();
    FAIL() << "no exception";
  } catch (const OltConnectionError& e) {
    EXPECT_STREQ(e.what(), "Unable to create OAM Message Transport for OLT 02:00:00:00:0a:01");
  }
}

TEST_F(OltTest, AddressesAreLowerCased) {
  // Constructed directly instead of through make() so that the address can be passed in upper
  // case.
  olt_ = std::make_shared<Olt>("02:00:00:00:0A:01", options_, std::vector<unsigned>{1, 1, 0}, true, false, nullptr,
                               nullptr, mgmt_, services_);
  EXPECT_EQ(olt_->address, kOlt);
  EXPECT_EQ(olt_->id, kOlt);
  EXPECT_TRUE(olt_->isOlt);
  // And it reaches the emulated OLT under that address.
  EXPECT_TRUE(olt_->refresh());
}

TEST_F(OltTest, ManagementLockWrites) {
  Olt& olt = make({{1, 1, 0}}, true);
  LogCapture cap("WURO");
  // 3600 is the upper limit, accepted below; 3601 and -1 are refused before a request is built.
  EXPECT_FALSE(olt.setManagementTimeout(3601));
  EXPECT_FALSE(olt.setManagementTimeout(-1));
  EXPECT_TRUE(cap.has(Level::Error, "Management Timeout (3601) must be between 0 and 3600 seconds"));
  EXPECT_TRUE(olt_emu_->requests().empty());

  EXPECT_TRUE(olt.setManagementTimeout(3600));
  // host_timeout() follows the last value the OLT accepted, whichever of the two calls wrote it.
  EXPECT_EQ(olt.host_timeout(), 3600);
  EXPECT_TRUE(olt.takeExclusiveControl(120));
  EXPECT_EQ(olt.host_timeout(), 120);
  EXPECT_TRUE(olt.releaseOlt());
  EXPECT_TRUE(cap.has(Level::Info, "OLT 02:00:00:00:0a:01  Released from management control"));
  // The mode is 2 for a plain timeout and 1 for exclusive control. Releasing is a timeout of 0
  // with mode 2.
  EXPECT_EQ(lock_writes(*olt_emu_), (std::vector<std::pair<uint64_t, uint64_t>>{{3600, 2}, {120, 1}, {0, 2}}));
}

TEST_F(OltTest, ManagementLockFailures) {
  Olt& olt = make({{1, 1, 0}}, true);
  olt_emu_->set_attr_fault(dev(kMgmtLock), emu::PaxuAttrFault{emu::paxu::rc::kInvalidState});
  {
    LogCapture cap("WURO");
    EXPECT_FALSE(olt.setManagementTimeout(60));
    EXPECT_FALSE(olt.takeExclusiveControl(60));
    EXPECT_FALSE(olt.releaseOlt());
    EXPECT_TRUE(cap.has(Level::Error, "Failed to set Management Lock to (60, 2) - "));
    EXPECT_TRUE(cap.has(Level::Error, "Failed to set Management Lock to 60,1 - "));
    EXPECT_TRUE(cap.has(Level::Error, "Unable to release management control"));
    // None of the refused writes may change the remembered timeout.
    EXPECT_EQ(olt.host_timeout(), DEFAULT_HOST_TIMEOUT);
  }
  // No answer at all: false, without a response name to log.
  olt_emu_->clear_attr_faults();
  // Silence is not a refusal: there is no response code, so no "Failed to set" line can be
  // written, and the call still has to return false.
  olt_emu_->set_default_plan(emu::PaxuReplyPlan{.silent = true});
  {
    LogCapture cap("WURO");
    EXPECT_FALSE(olt.takeExclusiveControl(60));
    EXPECT_FALSE(cap.has(Level::Error, "Failed to set Management Lock"));
  }
}

TEST_F(OltTest, ClearOltResetLeavesOneMarker) {
  struct Case {
    emu::Bytes stored;
    // nullopt means that no write may happen.
    std::optional<emu::Bytes> written;
  };
  const std::string k(WURO_COOKIE_KEY), v(WURO_COOKIE_VALUE);
  // The marker counts as present by its key, even with the value "old". A row of empty fields
  // gives way to the marker, while real rows are kept and the marker is appended after them, so
  // other entries in the table survive.
  const Case cases[] = {
      {cookies({{k, v}}), std::nullopt},
      {cookies({{"other", "1"}, {k, "old"}}), std::nullopt},
      {cookies({{"", ""}}), cookies({{k, v}})},
      {cookies({{"other", "1"}}), cookies({{"other", "1"}, {k, v}})},
      // An empty answer is no list to extend.
      {ec::empty(), std::nullopt},
  };
  for (const auto& c : cases) {
    Olt& olt = make({{1, 1, 0}}, true);
    ASSERT_TRUE(olt.refresh());
    // Set after refresh() and followed by a clear, so the single call below works on exactly this
    // table and its write stands alone in the record.
    olt_emu_->set(dev(kCookies), c.stored);
    olt_emu_->clear_requests();
    olt.clearOltReset();
    auto writes = device_sets(*olt_emu_, kCookies);
    if (c.written) {
      ASSERT_EQ(writes.size(), 1u) << emu::to_hex(c.stored);
      EXPECT_EQ(writes[0], *c.written) << emu::to_hex(c.stored);
    } else {
      EXPECT_TRUE(writes.empty()) << emu::to_hex(c.stored);
    }
  }
}

TEST_F(OltTest, ClearOltResetWithoutAnswerWritesNothing) {
  Olt& olt = make({{1, 1, 0}}, true);
  ASSERT_TRUE(olt.refresh());
  olt_emu_->clear_requests();
  // With the table unreadable, writing a fresh one could wipe entries of others, so nothing is
  // written.
  olt_emu_->set_attr_fault(dev(kCookies), emu::PaxuAttrFault{emu::paxu::rc::kHardwareFailure});
  olt.clearOltReset();
  EXPECT_TRUE(device_sets(*olt_emu_, kCookies).empty());
  // One read, no retry.
  EXPECT_EQ(olt_emu_->requests().size(), 1u);
}

TEST_F(OltTest, HasOltResetVerdicts) {
  const std::string k(WURO_COOKIE_KEY), v(WURO_COOKIE_VALUE);
  struct Case {
    const char* what;
    std::optional<emu::Bytes> stored;  // none: the OLT does not answer
    bool reset;
  };
  // A reset is reported just when a table was really read and the marker is not in it. An empty
  // answer or silence proves nothing and must not condemn a working OLT.
  const Case cases[] = {
      {"marker kept", cookies({{"other", "1"}, {k, v}}), false},
      {"marker gone", cookies({{"other", "1"}}), true},
      {"OLT's empty table", cookies({{"", ""}}), true},
      {"empty answer", ec::empty(), false},
      {"no answer", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Olt& olt = make({{1, 1, 0}}, true);
    ASSERT_TRUE(olt.refresh());
    olt_emu_->set_default_plan(emu::PaxuReplyPlan{});
    if (c.stored)
      olt_emu_->set(dev(kCookies), *c.stored);
    else
      olt_emu_->set_default_plan(emu::PaxuReplyPlan{.silent = true});
    LogCapture cap("WURO");
    EXPECT_EQ(olt.hasOltReset(), c.reset) << c.what;
    // Read after hasOltReset(), because it is that call which marks the OLT as gone.
    EXPECT_EQ(olt.getIsGone(), c.reset) << c.what;
    EXPECT_EQ(cap.has(Level::Info, "OLT 02:00:00:00:0a:01  Reset detected"), c.reset) << c.what;
    // Each round begins with a refresh(), which a silent emulator would let fail.
    olt_emu_->set_default_plan(emu::PaxuReplyPlan{});
  }
}

TEST_F(OltTest, ResetForgetsWhatTheOltLost) {
  Olt& olt = make(std::nullopt, false);
  ASSERT_TRUE(olt.adopt_device());
  auto net = std::make_shared<FakeNetwork>();
  auto xc = std::make_shared<FakeCrossConnect>();
  auto gpon_onu = std::make_shared<FakeOnu>(7);
  OltObjectLists lists;
  lists.networkList.push_back(net);
  lists.xConnectList.push_back(xc);
  // An expired weak_ptr is enough here: the profile just has to be in the list to be dropped from
  // it.
  lists.profList.push_back(std::make_shared<TrafficProfile>(5, std::weak_ptr<Olt>(), json::object()));
  lists.floodingLinks.push_back(std::make_shared<FakeFloodingLink>());
  lists.protocolFilterList.push_back(std::make_shared<FakeProtocolFilter>());
  lists.priorityMapList.push_back(std::make_shared<FakePriorityMap>());
  ASSERT_TRUE(olt.setObjectLists(std::move(lists)));
  ASSERT_TRUE(olt.addOnu(gpon_onu));
  ASSERT_TRUE(olt.setKeyTableEntry("02:00:00:00:0d:01", json{{"key index", 1}}));
  olt_emu_->clear_requests();

  ASSERT_TRUE(olt.reset());
  // The device is told to reset exactly once; the checks after this concern local state.
  EXPECT_EQ(device_sets(*olt_emu_, kActionReset).size(), 1u);
  // The reset OLT no longer has the template, so the port must forget that it was sent.
  EXPECT_FALSE(parts_->last_pon->hbtxTemplateSent());
  expect_no_objects(olt);
  // Networks and cross connects that callers still hold are told to clear their inlets, since the
  // links behind them are gone.
  EXPECT_EQ(net->inlet_clears, 1);
  EXPECT_EQ(xc->inlet_clears, 1);
  EXPECT_TRUE(net->removals.empty()) << "nothing is removed from an OLT that just reset";
  EXPECT_TRUE(olt.getOnus().empty());
  // The false tells the ONU to clean up locally without touching the OLT.
  EXPECT_EQ(gpon_onu->removals, std::vector<bool>{false});
  EXPECT_TRUE(olt.keyTable().empty());
  EXPECT_FALSE(olt.getPaxuVersion());
  // Adoption had switched skipping on. After a reset the OLT has to be found again, as the refresh
  // below shows with one call of each discovery.
  EXPECT_FALSE(olt.skip_umt_discovery());
  // EPON: no PLOAM deactivation.
  EXPECT_TRUE(parts_->deactivated.empty());

  // The next refresh discovers again.
  discovery_->umt_calls = discovery_->oam_calls = 0;
  ASSERT_TRUE(olt.refresh());
  EXPECT_EQ(discovery_->umt_calls, 1);
  EXPECT_EQ(discovery_->oam_calls, 1);
}

TEST_F(OltTest, GponResetDeactivatesOnusFirst) {
  olt_emu_->set(dev(kPonMode), ec::ui(2));
  Olt& olt = make({{1, 1, 0}}, true);
  ASSERT_TRUE(olt.refresh());
  ASSERT_TRUE(olt.addOnu(std::make_shared<FakeOnu>(3)));
  // An ONU without an id cannot be addressed by a PLOAM deactivation.
  ASSERT_TRUE(olt.addOnu(std::make_shared<FakeOnu>(std::nullopt)));
  ASSERT_TRUE(olt.reset());
  // So just ONU 3 is deactivated. The EPON reset above deactivated none.
  EXPECT_EQ(parts_->deactivated, std::vector<int>{3});
}

TEST_F(OltTest, FailedResetKeepsState) {
  Olt& olt = make({{1, 1, 0}}, true);
  ASSERT_TRUE(olt.refresh());
  auto onu = std::make_shared<FakeOnu>(1);
  ASSERT_TRUE(olt.addOnu(onu));
  // The OLT refuses the reset and keeps running, so what is known about it is still true.
  olt_emu_->set_attr_fault(dev(kActionReset), emu::PaxuAttrFault{emu::paxu::rc::kSystemBusy});
  EXPECT_FALSE(olt.reset());
  EXPECT_EQ(olt.getOnus().size(), 1u);
  EXPECT_TRUE(olt.getPaxuVersion());
  // Forgetting the version or requiring discovery again would be wrong for an OLT that never went
  // down.
  EXPECT_TRUE(olt.skip_umt_discovery());
}

TEST_F(OltTest, ResetWithoutTransport) {
  Olt& olt = make({{1, 1, 0}}, true);
  // Gives up the current transport, so reset() has to ask for a new one.
  olt.cleanup(false);
  // Switched on after construction, which needs a transport itself.
  no_transport_ = true;
  LogCapture cap("WURO");
  EXPECT_FALSE(olt.reset());
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:0a:01  Unable to acquire OAM Transport"));
}

TEST_F(OltTest, SetPonModeToTheCurrentModeSendsNothing) {
  Olt& olt = make({{1, 1, 0}}, true);
  ASSERT_TRUE(olt.refresh());
  olt_emu_->clear_requests();
  // The mode matches the refreshed one, so neither a write nor a reset follows.
  EXPECT_TRUE(olt.setPonMode(PonMode::EPON));
  LogCapture cap("WURO");
  EXPECT_FALSE(olt.setPonMode(PonMode::Unknown));
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:0a:01  PON Mode must be 'EPON' or 'GPON'"));
  EXPECT_TRUE(olt_emu_->requests().empty());
}

TEST_F(OltTest, SetPonModeWritesResetsAndRefreshes) {
  Olt& olt = make(std::nullopt, false);
  ASSERT_TRUE(olt.adopt_device());
  auto onu = std::make_shared<FakeOnu>(1);
  ASSERT_TRUE(olt.addOnu(onu));
  olt_emu_->clear_requests();
  // The emulated OLT comes back in the new mode.
  olt_emu_->set(dev(kPonMode), ec::ui(2));
  discovery_->umt_calls = 0;

  // Three steps in one call: write the mode, reset, refresh. The new mode and model appear after
  // the last one.
  ASSERT_TRUE(olt.setPonMode(PonMode::GPON));
  EXPECT_EQ(olt.mode(), PonMode::GPON);
  EXPECT_EQ(olt.inventory().model, "XGS-PON OLT");
  EXPECT_EQ(onu->removals, std::vector<bool>{false});
  EXPECT_EQ(discovery_->umt_calls, 1) << "refreshed after the reset";
  // Looks for the write in the persistent store, the one that outlasts the reset; a write to RAM
  // alone would be lost.
  bool pers_write = false;
  for (const auto& r : olt_emu_->requests())
    for (const auto& v : r.values)
      if (r.store == emu::PaxuStore::Pers && v.key.leaf == kPonMode && v.key.branch == emu::paxu::kBranchDevice)
        pers_write = v.value == ec::ui(2);
  EXPECT_TRUE(pers_write);
}

TEST_F(OltTest, SetPonModeKeepsTheModeUnlessTheResetSucceeded) {
  Olt& olt = make({{1, 1, 0}}, true);
  ASSERT_TRUE(olt.refresh());
  olt_emu_->set_attr_fault(dev(kActionReset), emu::PaxuAttrFault{emu::paxu::rc::kSystemBusy});
  // The mode write goes through but the reset is refused, so the OLT still runs EPON and the Olt
  // must keep saying so.
  EXPECT_FALSE(olt.setPonMode(PonMode::GPON));
  EXPECT_EQ(olt.mode(), PonMode::EPON);
  EXPECT_EQ(olt.inventory().model, "10G-EPON OLT");

  olt_emu_->clear_attr_faults();
  // These flags refuse writes and leave reads working, which makes the mode write itself the
  // failing step.
  olt_emu_->set_attr_fault(dev(kPonMode), emu::PaxuAttrFault{emu::paxu::rc::kBadParameters, false, true});
  LogCapture cap("WURO");
  EXPECT_FALSE(olt.setPonMode(PonMode::GPON));
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:0a:01  Failed to set PON Mode to GPON - "));
  EXPECT_EQ(olt.mode(), PonMode::EPON);
}

TEST_F(OltTest, CleanupOfAGoneOltSendsNothing) {
  Olt& olt = make({{1, 1, 0}}, true);
  ASSERT_TRUE(olt.refresh());
  auto net = std::make_shared<FakeNetwork>();
  auto flood = std::make_shared<FakeFloodingLink>();
  OltObjectLists lists;
  lists.networkList.push_back(net);
  lists.floodingLinks.push_back(flood);
  ASSERT_TRUE(olt.setObjectLists(std::move(lists)));
  // From here on the Olt must not address the device, whatever cleanup() is asked to do.
  olt.setIsGone(true);
  olt_emu_->clear_requests();
  olt.cleanup(true);
  EXPECT_TRUE(olt_emu_->requests().empty());
  // The network is removed with false although cleanup() was called with true: gone overrides the
  // caller's wish.
  EXPECT_EQ(net->removals, std::vector<bool>{false});
  // Flooding links are dropped from the list without being asked to remove themselves.
  EXPECT_TRUE(flood->removals.empty());
  expect_no_objects(olt);
  EXPECT_EQ(olt.getPaxuStats(), json::object());
  EXPECT_EQ(olt.nniPort(), nullptr);
  EXPECT_EQ(olt.ponPort(), nullptr);
}

TEST_F(OltTest, CleanupRemovesEverythingAndReleasesTheLock) {
  Olt& olt = make({{1, 1, 0}}, true);
  ASSERT_TRUE(olt.refresh());
  // Built with false, so its removal reports failure; the flooding link and the filter do the
  // same. Cleanup has to log each one and carry on with the rest.
  auto bad_net = std::make_shared<FakeNetwork>(false);
  auto xc = std::make_shared<FakeCrossConnect>();
  auto flood = std::make_shared<FakeFloodingLink>(false);
  auto filter = std::make_shared<FakeProtocolFilter>(false);
  auto map = std::make_shared<FakePriorityMap>();
  OltObjectLists lists;
  lists.networkList.push_back(bad_net);
  lists.xConnectList.push_back(xc);
  lists.floodingLinks.push_back(flood);
  lists.protocolFilterList.push_back(filter);
  lists.priorityMapList.push_back(map);
  ASSERT_TRUE(olt.setObjectLists(std::move(lists)));
  ASSERT_TRUE(olt.setKeyTableEntry("02:00:00:00:0d:01", json{{"key index", 1}}));
  ASSERT_FALSE(olt.keyTable().empty());
  olt_emu_->clear_requests();
  LogCapture cap("WURO");
  olt.cleanup(true);
  EXPECT_EQ(bad_net->removals, std::vector<bool>{true});
  EXPECT_EQ(xc->removals, std::vector<bool>{true});
  // Reached although the network before it failed.
  EXPECT_EQ(flood->removals, std::vector<bool>{true});
  EXPECT_EQ(filter->removals, std::vector<bool>{true});
  EXPECT_EQ(map->removals, std::vector<bool>{true});
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:0a:01  Network cleanup failed"));
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:0a:01  Flooding Link cleanup failed"));
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:0a:01  Protocol Filter cleanup failed"));
  // Failed removals do not keep an object in the lists.
  expect_no_objects(olt);
  EXPECT_TRUE(olt.keyTable().empty());
  // With the OLT present, cleanup ends by giving up the lock: timeout 0, mode 2.
  EXPECT_EQ(lock_writes(*olt_emu_), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}}));
}

TEST_F(OltTest, OnuListOperations) {
  Olt& olt = make({{1, 1, 0}}, true);
  auto a = std::make_shared<FakeOnu>(1);
  auto b = std::make_shared<FakeOnu>(2);
  ASSERT_TRUE(olt.addOnu(a));
  // Adding a listed ONU again succeeds without a second entry, hence the size of 2 after three
  // calls.
  ASSERT_TRUE(olt.addOnu(a));
  ASSERT_TRUE(olt.addOnu(b));
  EXPECT_EQ(olt.getOnus().size(), 2u);
  EXPECT_TRUE(olt.removeOnu(a, true));
  // An ONU no longer listed is not removed, but still cleans itself up.
  EXPECT_FALSE(olt.removeOnu(a, true));
  EXPECT_EQ(a->removals, (std::vector<bool>{true, true}));
  // A gone OLT is left untouched whatever the caller asks.
  olt.setIsGone(true);
  EXPECT_TRUE(olt.removeOnu(b, true));
  EXPECT_EQ(b->removals, std::vector<bool>{false});

  // A busy list refuses, and says so.
  ASSERT_TRUE(olt.my_lock().tryLock());
  LogCapture cap("WURO");
  EXPECT_FALSE(olt.addOnu(a));
  EXPECT_TRUE(cap.has(Level::Error, "Unable to add ONU"));
  EXPECT_TRUE(olt.getOnus().empty());
  // Released by hand, as the Olt still needs the lock when it is torn down.
  olt.my_lock().unlock();
}

// Any thread.
class RecordingSink final : public OltEventSink {
 public:
  void handleEvent(OltEvent e, const paxu::PaxuEntry&, const std::vector<paxu::PaxuEntry>&) override {
    std::lock_guard g(m);
    events.push_back(e);
  }
  bool enableLogEvents(bool enable) override {
    std::lock_guard g(m);
    log_switches.push_back(enable);
    return true;
  }
  void clearRegEvents() override {}
  // Guards the two vectors below.
  std::mutex m;
  std::vector<OltEvent> events;
  std::vector<bool> log_switches;
};

TEST_F(OltTest, EventsReachTheSink) {
  Olt& olt = make({{1, 1, 0}}, true);
  auto sink = std::make_shared<RecordingSink>();
  // Installed before refresh(), which switches log events off through the sink; set later, the
  // sink would miss that call.
  olt.setEventSink(sink);
  ASSERT_TRUE(olt.refresh());
  EXPECT_EQ(sink->log_switches, std::vector<bool>{false});
  // "PON Port" / "Operational State" (0x07 / 0x0009).
  ASSERT_TRUE(olt_emu_->send_event(emu::paxu::obj::kPonPort, 0,
                                   {{key(emu::paxu::obj::kPonPort, 0x07, 0x0009), ec::ui(1)}}));
  // Handles the event that has arrived, so the sink has been called by the time the next check
  // runs.
  olt.getOamTransport()->response().process_events();
  EXPECT_EQ(sink->events, std::vector<OltEvent>{OltEvent::PonPortState});
}

// Refresh rewrites the inventory and rebuilds the ports on the owner thread
// while another thread reads them; every read sees whole values.
TEST_F(OltTest, ReadersOnOtherThreadsRunBesideRefresh) {
  Olt& olt = make({{1, 1, 0}}, true);
  // One refresh before the thread starts, so the reader never sees an inventory that has not been
  // filled.
  ASSERT_TRUE(olt.refresh());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      const json info = olt.getInfo();
      // A copy, so its fields belong together even if a refresh rewrites the original meanwhile.
      const OltInventory inv = olt.inventory();
      EXPECT_EQ(info["FW Version"], "R4.1.0 (a1b2c3d)");
      EXPECT_EQ(info["Mode"], "EPON");
      EXPECT_EQ(inv.model, "10G-EPON OLT");
      EXPECT_EQ(inv.mgmtVlan, 100);
      EXPECT_TRUE(olt.chkFwVersion("R4.0.0"));
      // Null while refresh rebuilds it, else a port that stays usable.
      if (auto pon = olt.ponPort()) {
        EXPECT_EQ(pon->getOltAddress(), kOlt);
      }
      EXPECT_EQ(olt.getPonMode(), PonMode::EPON);
      ++reads;
    }
  });
  int refreshes = 0;
  // Runs until both counts are met, so a fast refresh loop cannot finish before the reader has
  // done at least 100 rounds beside it.
  while (refreshes < 5 || reads < 100) {
    // EXPECT, because an ASSERT would return with the thread still joinable, and its destructor
    // would end the whole program.
    EXPECT_TRUE(olt.refresh());
    ++refreshes;
  }
  // Has to come before join(): the reader leaves its loop just when it sees this flag.
  done = true;
  reader.join();
}

}  // namespace
}  // namespace wuro::olt_testing
