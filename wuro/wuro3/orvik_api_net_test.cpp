#include "wuro/wuro3/orvik_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "common/thread.h"
#include "testing/support/common/logging_testing.h"
#include "testing/netns.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/coroner.h"
#include "wuro/wuro3/olt_log_pump.h"
#include "testing/support/wuro/wuro3/olt_test_fixture.h"
#include "wuro/wuro3/solicit_listener.h"

namespace wuro {
namespace {

using namespace olt_testing;
using namespace std::chrono_literals;
using common::logging::Level;
using common::logging::LogCapture;

// Counts its starts and stops. Owner thread only.
class FakeKeyListener final : public ApiBackgroundThread {
 public:
  explicit FakeKeyListener(int* starts) : starts_(starts) {}
  void start() override { ++*starts_; }
  void finish() override {}
  void stop() override {}

 private:
  int* starts_;
};

// Log files and syslog of the library's loggers go to a temporary directory.
class LogSandbox {
 public:
  LogSandbox() { set_log_destinations({dir.file("wuro.log"), dir.file("syslog"), nullptr}); }
  ~LogSandbox() { set_log_destinations({}); }
  common::logging::TempDir dir;
};

// Construction stops at a missing interface, so these need neither root nor
// a network: the object stays inert and its settings still work.
class OrvikApiInert : public ::testing::Test {
 protected:
  std::unique_ptr<OrvikApi> make(std::shared_ptr<const Options> o = nullptr) {
    OrvikApiServices s;
    s.exit = [this](int status) { exits.push_back(status); };
    s.open_interface = [](const std::string& name) { return std::make_shared<const MgmtInterface>(name, ""); };
    return std::make_unique<OrvikApi>(std::move(o), std::move(s));
  }
  LogSandbox logs;
  std::vector<int> exits;
};

TEST_F(OrvikApiInert, MissingInterfaceExitsNonZeroAfterTheCriticalLine) {
  LogCapture cap("WURO");
  auto api = make();
  EXPECT_TRUE(cap.has(Level::Critical, "Interface eth0 does not exist"));
  EXPECT_EQ(exits, std::vector<int>{OrvikApi::kExitNoInterface});
  EXPECT_NE(OrvikApi::kExitNoInterface, 0);
  EXPECT_FALSE(cap.has(Level::Info, "Starting WURO Version"));
  EXPECT_EQ(api->solicitListener(), nullptr);
  EXPECT_EQ(api->oltLogger(), nullptr);
  EXPECT_EQ(api->getGlobalSniffers(), nullptr);
  // Null options gave the defaults.
  auto o = api->get_options();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->interface, "eth0");
  EXPECT_EQ(o->interfaceNamespace, "");
  EXPECT_FALSE(o->verbose);
  EXPECT_EQ(o->timeout, 5);
  EXPECT_TRUE(o->discoverOnus);
  EXPECT_EQ(o->enableTimeout, 40);
  EXPECT_FALSE(o->ensureMin);
  EXPECT_TRUE(o->reacquireOnu);
  EXPECT_FALSE(o->allowDataStream);
  EXPECT_EQ(OrvikApi::getVersion(), "R5.0.0-WURO");
  api->cleanup();
  api->cleanup();
}

TEST_F(OrvikApiInert, UmtNetworkIdBounds) {
  auto api = make();
  EXPECT_EQ(api->getUmtNetworkId(), DEFAULT_UMT_NETWORK_ID);
  LogCapture cap("WURO");
  EXPECT_FALSE(api->setUmtNetworkId(""));
  EXPECT_FALSE(api->setUmtNetworkId(std::string(17, 'n')));
  EXPECT_TRUE(cap.has(Level::Error, "Invalid UMT Network ID nnnnnnnnnnnnnnnnn - must be less than 17 characters"));
  EXPECT_EQ(api->getUmtNetworkId(), DEFAULT_UMT_NETWORK_ID);
  EXPECT_TRUE(api->setUmtNetworkId(std::string(16, 'n')));
  EXPECT_EQ(api->getUmtNetworkId(), std::string(16, 'n'));
  EXPECT_TRUE(api->setUmtNetworkId("a"));
}

TEST_F(OrvikApiInert, LogDestinationMerges) {
  auto api = make();
  const json defaults = OrvikApiDefaultLogDestinations();
  EXPECT_EQ(api->getLogDestinations(), defaults);

  // A flat table is the library part only.
  EXPECT_TRUE(api->setLogDestinations(json{{"Console", "warning"}}));
  json expect = defaults;
  expect["WURO"]["Console"] = "warning";
  EXPECT_EQ(api->getLogDestinations(), expect);

  // An unknown level is dropped with a warning, the rest of the part applies.
  {
    LogCapture cap("WURO");
    EXPECT_TRUE(api->setLogDestinations(json{{"OLT", {{"File", "loud"}, {"Syslog", "disable"}}}}));
    EXPECT_TRUE(cap.has(Level::Warning, "Ignoring unsupported OLT log level 'loud' for destination 'File'"));
    expect["OLT"]["Syslog"] = "disable";
    EXPECT_EQ(api->getLogDestinations(), expect);
    EXPECT_TRUE(api->setLogDestinations(json{{"WURO", {{"Syslog", 7}}}}));
    EXPECT_TRUE(cap.has(Level::Warning, "Ignoring unsupported WURO log level '7' for destination 'Syslog'"));
    EXPECT_EQ(api->getLogDestinations(), expect);
  }
  // The flat form wins over a "WURO" entry beside it.
  EXPECT_TRUE(api->setLogDestinations(json{{"WURO", {{"File", "ERROR"}}}, {"File", "DEBUG"}}));
  expect["WURO"]["File"] = "DEBUG";
  EXPECT_EQ(api->getLogDestinations(), expect);
  // Anything but a table changes nothing.
  EXPECT_TRUE(api->setLogDestinations(nullptr));
  EXPECT_TRUE(api->setLogDestinations(json::array({"Console"})));
  EXPECT_EQ(api->getLogDestinations(), expect);
  // The copy handed out is the caller's own.
  json copy = api->getLogDestinations();
  copy["WURO"]["Console"] = "ERROR";
  EXPECT_EQ(api->getLogDestinations(), expect);
}

TEST_F(OrvikApiInert, SetLogLevelKeepsDisabledDestinations) {
  auto o = std::make_shared<Options>();
  o->logDestinations = json{{"WURO", {{"Syslog", "DISABLE"}}}};
  auto api = make(o);
  EXPECT_EQ(api->getLogDestinations()["WURO"]["Syslog"], "DISABLE");
  EXPECT_TRUE(api->setLogLevel("debug"));
  EXPECT_EQ(api->getLogDestinations()["WURO"],
            (json{{"Console", "DEBUG"}, {"File", "DEBUG"}, {"Syslog", "DISABLE"}}));
  EXPECT_EQ(api->getLogDestinations()["OLT"], OrvikApiDefaultLogDestinations()["OLT"]);
  LogCapture cap("WURO");
  EXPECT_FALSE(api->setLogLevel("chatty"));
  EXPECT_TRUE(cap.has(Level::Error, "Unknown logging level 'chatty ' passed to setLogLevel()"));
  EXPECT_EQ(api->getLogDestinations()["WURO"]["Console"], "DEBUG");
}

TEST_F(OrvikApiInert, NullDevicesAreRefused) {
  auto api = make();
  EXPECT_THROW(api->delete_device(nullptr), InvalidDeviceArgument);
  EXPECT_THROW(api->abandon_device(nullptr), InvalidDeviceArgument);
  EXPECT_THROW(api->reboot_device(nullptr), InvalidDeviceArgument);
  // No OLTs: enabling log events has nothing to fail on.
  EXPECT_TRUE(api->enableLogEvents(true));
  EXPECT_TRUE(api->getOlts().empty());
}

// An ONU object that the library entry can look up, reset and remove: a
// device on its OLT's list. Owner thread only.
class FakeApiOnu final : public Device, public OltOnu {
 public:
  FakeApiOnu(const char* mac, std::vector<std::string> ids, bool reset_ok = true)
      : Device(mac, nullptr, std::make_shared<const MgmtInterface>("lo0", kHost)),
        ids_(std::move(ids)),
        reset_ok_(reset_ok) {}
  std::optional<int> getOnuId() const override { return std::nullopt; }
  void removeFromOlt(bool update_olt) override { removals.push_back(update_olt); }
  bool matchesOnuId(const std::string& onu_id) const override {
    return std::find(ids_.begin(), ids_.end(), onu_id) != ids_.end();
  }
  bool reset(bool no_delay) override {
    resets.push_back(no_delay);
    return reset_ok_;
  }
  std::vector<bool> removals;
  std::vector<bool> resets;

 private:
  std::vector<std::string> ids_;
  bool reset_ok_;
};

// An ONU class that has no reset of its own. Owner thread only.
class PlainApiOnu final : public Device, public OltOnu {
 public:
  PlainApiOnu() : Device("02:00:00:00:0e:09", nullptr, std::make_shared<const MgmtInterface>("lo0", kHost)) {}
  std::optional<int> getOnuId() const override { return std::nullopt; }
  void removeFromOlt(bool) override {}
};

// Refresh parts whose ONU discovery lists the ONUs a test gives it. Owner
// thread only.
class DiscoveringParts final : public OltParts {
 public:
  std::unique_ptr<NniPort> makeNniPort(Olt& o, int n) override { return inner.makeNniPort(o, n); }
  std::unique_ptr<OltPonPort> makePonPort(Olt& o, int n) override { return inner.makePonPort(o, n); }
  bool loadObjectLists(Olt& o) override { return inner.loadObjectLists(o); }
  bool deactivateOnuId(Olt& o, int id) override { return inner.deactivateOnuId(o, id); }
  bool discoverOnus(Olt& olt, bool remove_unreg_onus) override {
    discoveries.push_back(remove_unreg_onus);
    for (const auto& onu : found) olt.addOnu(onu);
    return true;
  }
  FakeParts inner;
  std::vector<bool> discoveries;
  std::vector<std::shared_ptr<OltOnu>> found;
};

// The API on a real interface inside a namespace of its own, with its
// background threads running; the OLT's transport goes straight to the
// emulated OLT of the fixture. The API's threads pace on a test clock that
// only the test moves.
class OrvikApiNet : public OltFixture {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ns_ = net_.add_namespace();
    veth_ = net_.add_veth(ns_, ns_);
    auto o = std::make_shared<Options>();
    o->interface = veth_.a;
    o->interfaceNamespace = ns_;
    o->discoverOnus = false;
    options_ = o;
    olt_emu_->set_host(emu::parse_mac(kHost));
    olt_emu_->set_reset_quiet(0ms);
  }
  void TearDown() override {
    api_.reset();
    setNetworkNamespace("");
  }

  OrvikApiServices services() {
    OrvikApiServices s;
    s.clock = &api_clock_;
    s.exit = [](int status) { ADD_FAILURE() << "exit " << status; };
    s.olt_services = services_;
    s.make_key_listener = [this](OrvikApi&, std::shared_ptr<const MgmtInterface> m) {
      EXPECT_EQ(m->getName(), veth_.a);
      return std::make_unique<FakeKeyListener>(&key_starts_);
    };
    return s;
  }
  OrvikApi& api() {
    if (!api_) api_ = std::make_unique<OrvikApi>(options_, services());
    return *api_;
  }

  LogSandbox logs_;
  testkit::NetnsFixture net_;
  std::string ns_;
  testkit::VethPair veth_;
  common::ManualClock api_clock_;
  int key_starts_ = 0;
  std::unique_ptr<OrvikApi> api_;
};

TEST_F(OrvikApiNet, DownInterfaceWaitsOnTheClockUntilUp) {
  std::atomic<int> probes{0};
  auto s = services();
  s.interface_up = [&](const std::string&) { return ++probes > 3; };
  LogCapture cap("WURO");
  auto made = std::async(std::launch::async, [&] { return std::make_unique<OrvikApi>(options_, s); });
  // Each down probe sleeps one second of the test clock, never real time.
  const auto start = api_clock_.now();
  for (int i = 0; i < 2000 && made.wait_for(5ms) != std::future_status::ready; ++i)
    if (api_clock_.waiters() > 0) api_clock_.advance(1s);
  ASSERT_EQ(made.wait_for(0ms), std::future_status::ready);
  EXPECT_GE(api_clock_.now() - start, 3s);
  api_ = made.get();
  EXPECT_EQ(cap.count_exact(Level::Warning, "Interface " + veth_.a + " is down"), 3u);
  EXPECT_TRUE(cap.has(Level::Info, "Starting WURO Version: R5.0.0-WURO on Interface: " + veth_.a + "  Address: " +
                                       api_->getInterfaceAddress()));
  EXPECT_EQ(api_->getInterfaceAddress(), getHwAddr(veth_.a, ns_));
  ASSERT_NE(api_->solicitListener(), nullptr);
  EXPECT_TRUE(api_->solicitListener()->running());
  ASSERT_NE(api_->oltLogger(), nullptr);
  EXPECT_TRUE(api_->oltLogger()->running());
  // Clean-up stops and joins every thread before the receive threads go.
  auto sniffers = api_->getGlobalSniffers();
  api_->cleanup();
  EXPECT_EQ(api_->solicitListener(), nullptr);
  EXPECT_EQ(api_->oltLogger(), nullptr);
  EXPECT_EQ(api_->getGlobalSniffers(), nullptr);
  EXPECT_EQ(sniffers.use_count(), 1);
}

TEST_F(OrvikApiNet, AddingAnOltTwiceGivesTheFirstAndStartsEponThreadsOnce) {
  LogCapture cap("WURO");
  EXPECT_EQ(api().Olt("not-a-mac"), nullptr);
  EXPECT_TRUE(cap.has(Level::Error, "not-a-mac is not a valid MAC address"));

  auto olt = api().Olt(kOlt);
  ASSERT_NE(olt, nullptr);
  EXPECT_EQ(olt->mode(), PonMode::EPON);
  ASSERT_NE(OltEvents::of(*olt), nullptr);
  auto again = api().Olt("02:00:00:00:0A:01");
  EXPECT_EQ(again, olt);
  EXPECT_TRUE(cap.has(Level::Info, "OLT 02:00:00:00:0a:01 has already been added to the WURO"));
  EXPECT_EQ(api().getOlts(), std::vector<std::shared_ptr<Olt>>{olt});
  EXPECT_EQ(api().getOltMacAddrs(), std::vector<std::string>{kOlt});
  EXPECT_TRUE(api().oltExists("02:00:00:00:0A:01"));

  ASSERT_NE(api().coroner(), nullptr);
  EXPECT_TRUE(api().coroner()->running());
  EXPECT_EQ(olt->getCoroner().get(), api().coroner());
  EXPECT_EQ(key_starts_, 1);

  // Removal leaves the threads running; adding again starts nothing new.
  Coroner* first = api().coroner();
  api().delete_device(olt);
  EXPECT_TRUE(api().getOlts().empty());
  EXPECT_FALSE(lock_writes(*olt_emu_).empty());
  EXPECT_EQ(lock_writes(*olt_emu_).back(), (std::pair<uint64_t, uint64_t>{0, 2}));  // released
  auto back = api().Olt(kOlt);
  ASSERT_NE(back, nullptr);
  EXPECT_NE(back, olt);
  EXPECT_EQ(api().coroner(), first);
  EXPECT_EQ(back->getCoroner().get(), first);  // given in the constructor
  EXPECT_EQ(key_starts_, 1);
}

TEST_F(OrvikApiNet, GponOltStartsNoEponThreads) {
  olt_emu_->set(dev(kPonMode), ec::ui(2));
  auto olt = api().Olt(kOlt);
  ASSERT_NE(olt, nullptr);
  EXPECT_EQ(olt->mode(), PonMode::GPON);
  EXPECT_EQ(api().coroner(), nullptr);
  EXPECT_EQ(key_starts_, 0);
}

TEST_F(OrvikApiNet, FailedAdoptionIsNotListed) {
  olt_emu_->set_attr_fault(dev(kVendorName), emu::PaxuAttrFault{});
  LogCapture cap("WURO");
  EXPECT_EQ(api().Olt(kOlt), nullptr);
  EXPECT_TRUE(cap.has(Level::Error, "Unable to add OLT 02:00:00:00:0a:01 to WURO"));
  EXPECT_TRUE(api().getOlts().empty());
  EXPECT_EQ(api().coroner(), nullptr);
}

TEST_F(OrvikApiNet, RebootResetsTheOltAndRefreshesIt) {
  auto olt = api().Olt(kOlt);
  ASSERT_NE(olt, nullptr);
  ASSERT_FALSE(olt->hasOltReset());
  const int umt_before = discovery_->umt_calls;
  LogCapture cap("WURO");
  EXPECT_TRUE(api().reboot_device(olt));
  EXPECT_EQ(olt_emu_->resets(), 1);
  EXPECT_TRUE(cap.has(Level::Info, "OLT 02:00:00:00:0a:01  Re-establishing communication"));
  // The refresh after the reset discovered the OLT again.
  EXPECT_GT(discovery_->umt_calls, umt_before);
  EXPECT_FALSE(olt->getIsGone());
  // The reset wiped the marker cookie.
  EXPECT_TRUE(olt->hasOltReset());
  EXPECT_TRUE(olt->getIsGone());
}

// A worker reboots and then removes the OLT while another thread keeps
// refreshing and listing it: the owner turns do not interleave, nothing
// waits forever, and the object the other thread still holds stays usable
// but builds no transport again.
TEST_F(OrvikApiNet, WorkerRebootsAndRemovesAnOltAnotherThreadUses) {
  auto olt = api().Olt(kOlt);
  ASSERT_NE(olt, nullptr);
  std::atomic<bool> removed{false};
  std::atomic<int> passes{0};
  auto other = std::async(std::launch::async, [&] {
    int after_removal = 0;
    while (after_removal < 3) {
      const bool was_removed = removed.load();
      const bool ok = olt->refresh();
      for (const auto& o : api().getOlts()) EXPECT_EQ(o->getInfo()["Address"], kOlt);
      EXPECT_EQ(olt->getInfo()["Address"], kOlt);
      if (was_removed) {
        EXPECT_FALSE(ok) << "a removed OLT builds no transport";
        ++after_removal;
      }
      ++passes;
    }
  });
  auto worker = std::async(std::launch::async, [&] {
    common::set_thread_name("OLT worker");
    for (int i = 0; i < 3000 && passes < 3; ++i) std::this_thread::sleep_for(1ms);
    const bool rebooted = api().reboot_device(olt);
    api().delete_device(olt, true);
    removed = true;
    return rebooted;
  });
  ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(worker.get());
  ASSERT_EQ(other.wait_for(60s), std::future_status::ready);
  other.get();
  EXPECT_FALSE(api().oltExists(kOlt));
  EXPECT_EQ(olt_emu_->resets(), 1);
  // The removal released the management lock.
  const auto writes = lock_writes(*olt_emu_);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back(), (std::pair<uint64_t, uint64_t>{0, 2}));
  // A second removal of the same object does nothing.
  olt_emu_->clear_requests();
  api().delete_device(olt, true);
  EXPECT_TRUE(olt_emu_->requests().empty());
}

// A log callback runs on the pump thread, the one a removal waits for.
TEST_F(OrvikApiNet, LogCallbackMayRemoveItsOwnOlt) {
  auto olt = api().Olt(kOlt);
  ASSERT_NE(olt, nullptr);
  // Shared with the pump thread, which outlives this body until clean-up.
  struct Seen {
    OrvikApi* api = nullptr;
    std::atomic<bool> removed{false};
  };
  auto seen = std::make_shared<Seen>();
  seen->api = &api();
  ASSERT_TRUE(api().enableLogEvents(true, make_olt_log_callback([seen](const std::shared_ptr<Olt>& o, const json&) {
    if (!o || seen->removed) return;
    seen->api->delete_device(o, false);
    seen->removed = true;
  })));
  ASSERT_TRUE(olt_emu_->send_log_event({5, 3, "pon", "remove me", ""}));
  for (int i = 0; i < 200 && !seen->removed; ++i) {
    api_clock_.advance(1s);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(seen->removed);
  EXPECT_FALSE(api().oltExists(kOlt));
  EXPECT_EQ(olt->getOamTransport(), nullptr);
  // The pump goes on with its passes.
  const auto passes = api().oltLogger()->passes();
  for (int i = 0; i < 100 && api().oltLogger()->passes() < passes + 2; ++i) {
    api_clock_.advance(1s);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(api().oltLogger()->passes(), passes + 2);
}

TEST_F(OrvikApiNet, LogEventsReachCallbacksThroughThePump) {
  auto olt = api().Olt(kOlt);
  ASSERT_NE(olt, nullptr);
  // Shared with the pump thread, which outlives this body until clean-up.
  struct Seen {
    std::mutex m;
    std::vector<std::string> texts;
  };
  auto seen = std::make_shared<Seen>();
  auto texts = [seen] {
    std::lock_guard g(seen->m);
    return seen->texts;
  };
  ASSERT_TRUE(api().enableLogEvents(true, make_olt_log_callback([seen](const std::shared_ptr<Olt>&, const json& e) {
    std::lock_guard g(seen->m);
    seen->texts.push_back(e["Text"].get<std::string>());
  })));
  ASSERT_TRUE(olt_emu_->send_log_event({5, 3, "pon", "through the pump", ""}));
  // The pump waits a second of the API's clock between passes.
  for (int i = 0; i < 100 && texts().empty(); ++i) {
    api_clock_.advance(1s);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(texts(), std::vector<std::string>{"through the pump"});
  // Later passes do not hand the same entry out again.
  const auto passes = api().oltLogger()->passes();
  for (int i = 0; i < 20 && api().oltLogger()->passes() < passes + 3; ++i) {
    api_clock_.advance(1s);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(api().oltLogger()->passes(), passes + 3);
  EXPECT_EQ(texts(), std::vector<std::string>{"through the pump"});
}

TEST_F(OrvikApiNet, OnuLookupsWalkTheOltsOnus) {
  auto olt = api().Olt(kOlt);
  ASSERT_NE(olt, nullptr);
  auto epon = std::make_shared<FakeApiOnu>("02:00:00:00:0e:03", std::vector<std::string>{"02:00:00:00:0e:03", "twin"});
  auto gpon = std::make_shared<FakeApiOnu>("02:00:00:00:0e:04", std::vector<std::string>{"ORVK1a2b3c4d", "twin"});
  ASSERT_TRUE(olt->addOnu(epon));
  ASSERT_TRUE(olt->addOnu(gpon));

  EXPECT_EQ(api().getOnuById("ORVK1a2b3c4d"), gpon);
  EXPECT_EQ(api().getOnuById("02:00:00:00:0e:03"), epon);
  EXPECT_EQ(api().getOnuById("twin"), epon) << "the first ONU the id names";
  EXPECT_EQ(api().getOnuById("ORVK00000000"), nullptr);
  EXPECT_EQ(api().getOnuById(""), nullptr);

  EXPECT_TRUE(api().onuExists(std::nullopt, "ORVK1a2b3c4d"));
  EXPECT_TRUE(api().onuExists("02:00:00:00:99:99", "ORVK1a2b3c4d")) << "the address plays no part";
  EXPECT_FALSE(api().onuExists(kOlt, std::nullopt));
  EXPECT_FALSE(api().onuExists(std::nullopt, "ORVK00000000"));

  // Deleting an ONU takes it off the OLT that holds it.
  api().delete_device(gpon, false);
  EXPECT_EQ(gpon->removals, std::vector<bool>{false});
  EXPECT_EQ(olt->getOnus(), std::vector<std::shared_ptr<OltOnu>>{epon});
  EXPECT_EQ(api().getOnuById("ORVK1a2b3c4d"), nullptr);
}

TEST_F(OrvikApiNet, RebootingAnOnuResetsItAndTakesItOffItsOlt) {
  auto olt = api().Olt(kOlt);
  ASSERT_NE(olt, nullptr);
  auto good = std::make_shared<FakeApiOnu>("02:00:00:00:0e:05", std::vector<std::string>{}, true);
  auto stubborn = std::make_shared<FakeApiOnu>("02:00:00:00:0e:06", std::vector<std::string>{}, false);
  auto plain = std::make_shared<PlainApiOnu>();
  for (const auto& o : std::vector<std::shared_ptr<OltOnu>>{good, stubborn, plain}) ASSERT_TRUE(olt->addOnu(o));

  EXPECT_TRUE(api().reboot_device(good, true));
  EXPECT_EQ(good->resets, std::vector<bool>{true});
  EXPECT_EQ(good->removals, std::vector<bool>{true});

  EXPECT_FALSE(api().reboot_device(stubborn));
  EXPECT_EQ(stubborn->resets, std::vector<bool>{false});
  EXPECT_TRUE(stubborn->removals.empty());

  LogCapture cap("WURO");
  EXPECT_FALSE(api().reboot_device(plain));
  EXPECT_TRUE(cap.has(Level::Error, "ONU reset is not available for this ONU object"));
  EXPECT_EQ(olt->getOnus(), (std::vector<std::shared_ptr<OltOnu>>{stubborn, plain}));
  EXPECT_EQ(olt_emu_->resets(), 0) << "an ONU reboot leaves the OLT alone";

  // Neither an OLT nor an ONU.
  auto other = std::make_shared<Device>("02:00:00:00:0e:01", nullptr, mgmt_);
  EXPECT_FALSE(api().reboot_device(other));
  EXPECT_TRUE(cap.has(Level::Error, "Unable to reboot device 02:00:00:00:0e:01 - neither an OLT nor an ONU"));
}

TEST_F(OrvikApiNet, AddingAnOltDiscoversItsOnusWhenTheOptionsSaySo) {
  auto parts = std::make_shared<DiscoveringParts>();
  auto onu = std::make_shared<FakeApiOnu>("02:00:00:00:0e:07", std::vector<std::string>{"ORVK00000007"});
  parts->found = {onu};
  services_.parts = parts;
  auto o = std::make_shared<Options>(*options_);
  o->discoverOnus = true;
  options_ = o;

  auto olt = api().Olt(kOlt);
  ASSERT_NE(olt, nullptr);
  EXPECT_EQ(parts->discoveries, std::vector<bool>{true});
  EXPECT_EQ(api().getOnuById("ORVK00000007"), onu);
  // Adding it again is no new adoption.
  EXPECT_EQ(api().Olt(kOlt), olt);
  EXPECT_EQ(parts->discoveries.size(), 1u);
}

TEST_F(OrvikApiNet, MissingOnuDiscoveryIsReported) {
  // The fixture's parts have no ONU discovery.
  auto o = std::make_shared<Options>(*options_);
  o->discoverOnus = true;
  options_ = o;
  LogCapture cap("WURO");
  ASSERT_NE(api().Olt(kOlt), nullptr);
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:0a:01  Unable to discover ONUs"));
}

TEST_F(OrvikApiNet, NoOnuDiscoveryWhenTheOptionsSayNo) {
  auto parts = std::make_shared<DiscoveringParts>();
  services_.parts = parts;
  ASSERT_NE(api().Olt(kOlt), nullptr);
  EXPECT_TRUE(parts->discoveries.empty());
}

}  // namespace
}  // namespace wuro
