/*
 * Runs the PAXU message class over a veth pair against an emulated OLT, checking both what the
 * calls return and which Get items reached the device. The fixture's up() attaches a personality
 * of a chosen release, starts the emulator, opens the sniffers, hands their socket and lookup to
 * the message object and then empties the request record. A test typically seeds attribute values
 * in the emulator, calls the message object, and compares the JSON with the seeds and asked() with
 * the items expected on the wire. Requests pile up until clear_requests(), so a test that compares
 * two calls has to clear between them.
 */
#include <gtest/gtest.h>

#include <set>

#include "testing/support/common/logging_testing.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/netns.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "testing/support/wuro/lib/net_testing.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/paxu/paxu_lookup.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/sniffers.h"

namespace wuro::paxu {
namespace {

using json = nlohmann::ordered_json;
using common::logging::Level;
using common::logging::LogCapture;
namespace emu = testkit::emu;

constexpr const char* kMessagesOlt = "02:00:00:00:01:01";
// Branch codes as they stand in attribute keys and in recorded items. The same leaf number can
// occur under several branches, so a key needs both.
constexpr std::uint8_t kGeneric = 0x6E, kOam = 0x0A, kOmci = 0xC1, kMpcp = 0xCC, kPloam = 0x10, kMka = 0xAA;

emu::PaxuAttrKey key(std::uint16_t type, std::uint32_t inst, std::uint8_t branch, std::uint16_t leaf) {
  return emu::PaxuAttrKey{type, inst, branch, leaf};
}

// The Get items of every recorded request, object contexts left out.
std::vector<emu::PaxuVcItem> asked(const emu::PaxuPersonality& olt) {
  // Items come back by value in request order, covering everything recorded since the last
  // clear_requests(). The result stays valid after the record is cleared.
  std::vector<emu::PaxuVcItem> out;
  for (const auto& r : olt.requests())
    for (const auto& it : r.items)
      if (it.branch != 0x0C) out.push_back(it);
  return out;
}

// Compares branch and leaf and ignores object type and instance, so it cannot tell which object an
// attribute was asked on.
bool asked_for(const std::vector<emu::PaxuVcItem>& items, std::uint8_t branch, std::uint16_t leaf) {
  for (const auto& it : items)
    if (it.branch == branch && it.leaf == leaf) return true;
  return false;
}

// The library on one end of a veth pair, an emulated OLT of a chosen
// release on the other.
class WuroPaxuNet : public net_testing::EmulatorNetTest<> {
 protected:
  // Opens the network without starting the emulator, because the release is chosen later, in up().
  // A fatal failure in open_net() ends the setup here.
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ASSERT_NO_FATAL_FAILURE(open_net());
  }
  void TearDown() override {
    // The message object holds the sniffer and socket taken from gs_, so it goes before the base
    // class takes the network down.
    msgs_.reset();
    EmulatorNetTest::TearDown();
  }
  // Must follow SetUp(), and runs once per opened network. The release goes both to the emulated
  // device and to the version string the library gates on, so the two sides agree.
  void up(const std::string& release = "R4.1.0") {
    // olt_ points at the personality that attach() returned by reference; the fixture does not own
    // it.
    olt_ = &emu::PaxuPersonality::attach(emu_->add_device(kMessagesOlt), emu::PaxuOptions{.release = release});
    start_emulator();
    open_sniffers(std::make_shared<PaxuDecodeEncodeLookup>());
    WuroPaxuMessagesOptions o;
    o.interface = veth_.a;
    o.olt_mac = kMessagesOlt;
    o.global_sniffer = gs_->get_paxu_sniffer();
    o.socket = gs_->get_socket();
    // The cast gives null for a lookup of another type. It fits here because the sniffers were
    // opened with a PaxuDecodeEncodeLookup above.
    o.codec_source = std::dynamic_pointer_cast<const PaxuDecodeEncodeLookup>(gs_->get_paxu_decode_encode_lookup());
    msgs_ = std::make_unique<Wuro_Paxu_Messages>(std::move(o));
    net_testing::await_paxu_answer(*msgs_);
    // The library sees a full version string such as "R3.2.0 build 7", so the gate has to cope
    // with the text after the release.
    msgs_->set_version(release + " build 7");
    // Comes last, so the traffic of the waiting step above does not count in the tests' item
    // totals.
    olt_->clear_requests();
  }

  emu::PaxuPersonality* olt_ = nullptr;
  std::unique_ptr<Wuro_Paxu_Messages> msgs_;
};

TEST_F(WuroPaxuNet, NniStatisticsFollowTheFirmwareRelease) {
  struct Case {
    const char* release;
    bool gated_counters;
  };
  // R3.2.0 is the release at which the gated counters begin: R3.1.0 lies just below it, and R4.1.0
  // shows that later releases keep them.
  for (const Case c : {Case{"R3.1.0", false}, Case{"R3.2.0", true}, Case{"R4.1.0", true}}) {
    SCOPED_TRACE(c.release);
    // gtest has already run SetUp() once, so each round drops that network and opens a new one.
    // The last round's network is left to gtest's own TearDown().
    TearDown();
    SetUp();
    up(c.release);
    json stats = msgs_->get_nni_port_stats();
    const auto items = asked(*olt_);
    std::size_t gated_asked = 0;
    for (const auto& counter : nni_port_counters()) {
      // An empty min_release marks a counter without a gate, which has to be present on each of
      // the three releases.
      if (counter.min_release.empty()) {
        EXPECT_TRUE(stats.contains(counter.name)) << counter.name;
        continue;
      }
      EXPECT_EQ(stats.contains(counter.name), c.gated_counters) << counter.name;
    }
    // Counts on the wire, not in the result: a gated counter must not even be asked for on older
    // firmware. The leaf list picks the gated ones out of the Generic branch, while the whole kMka
    // branch is gated.
    for (const auto& it : items)
      gated_asked += it.branch == kMka || (it.branch == kGeneric && (it.leaf == 0x5007 || it.leaf == 0x5008 ||
                                                                     it.leaf == 0x5009 || it.leaf == 0x500A ||
                                                                     it.leaf == 0x5014 || it.leaf == 0x5016 ||
                                                                     it.leaf >= 0x5031));
    EXPECT_EQ(gated_asked, c.gated_counters ? 14u : 0u);
    // 43 counters carry no gate, and 43 + 14 = 57 is the size of the full map.
    EXPECT_EQ(items.size(), c.gated_counters ? 57u : 43u);
    // The emulator's counters start at distinct values; each name got its own.
    std::set<std::uint64_t> values;
    // A set drops duplicates, so two names that read the same attribute would make it smaller than
    // the result.
    for (auto it = stats.begin(); it != stats.end(); ++it) values.insert(it.value().get<std::uint64_t>());
    EXPECT_EQ(values.size(), stats.size());
  }
}

// The gate for named fields works as for counters: the older release is not asked for the newer
// leaves, and their names are missing from the result.
TEST_F(WuroPaxuNet, TrafficProfileFieldsOfNewerFirmwareAreGated) {
  const std::vector<std::string> names{"Admin State", "Best Effort Priority", "Grant Limit"};
  for (const char* release : {"R3.1.0", "R3.2.0"}) {
    SCOPED_TRACE(release);
    TearDown();
    SetUp();
    up(release);
    const auto tp = emu::paxu::obj::kTrafficProfile;
    // The raw value 2 comes back as the text "Disabled", so this also covers the decoding of an
    // enumerated field.
    olt_->set(key(tp, 2, 0x7F, 0x0001), emu::paxu::ec::ui(2));
    olt_->set(key(tp, 2, 0x7F, 0x000E), emu::paxu::ec::ui(40));
    json v = msgs_->get_traf_profile_vals(2, names);
    const bool newer = std::string(release) == "R3.2.0";
    EXPECT_EQ(v["Admin State"], "Disabled");
    EXPECT_EQ(v.contains("Grant Limit"), newer);
    // Leaf 0x000D is not seeded, so the request record is what shows whether it was asked for.
    EXPECT_EQ(asked_for(asked(*olt_), 0x7F, 0x000D), newer);
    EXPECT_EQ(asked_for(asked(*olt_), 0x7F, 0x000E), newer);
  }
}

TEST_F(WuroPaxuNet, ClearOffLeavesTheCountersAndClearOnResetsThem) {
  up();
  const auto tx64 = key(emu::paxu::obj::kEthPort, 0, kGeneric, 0x501B);
  // A value far from the emulator's start value makes a cleared counter easy to tell from one left
  // alone.
  olt_->set(tx64, emu::paxu::ec::ui(4242));
  const std::vector<std::string> names{"TX Frames 64", "No Such Counter"};
  // The false argument turns clearing off. "No Such Counter" is dropped without failing the call,
  // and the single item counted below shows it was not sent either.
  EXPECT_EQ(msgs_->get_nni_port_stats(names, false), (json{{"TX Frames 64", 4242}}));
  EXPECT_EQ(olt_->get(tx64), emu::paxu::ec::ui(4242));
  ASSERT_EQ(asked(*olt_).size(), 1u);
  // A set flag on the item means the counter is kept on reading.
  EXPECT_TRUE(asked(*olt_)[0].flag);

  // Clearing is the default. This read still returns 4242, because the reset takes effect after
  // the value is read; the next read gives 0.
  EXPECT_EQ(msgs_->get_nni_port_stats(names), (json{{"TX Frames 64", 4242}}));
  EXPECT_EQ(msgs_->get_nni_port_stats(names), (json{{"TX Frames 64", 0}}));
}

TEST_F(WuroPaxuNet, PonPortOamAndOmciCountersStayApart) {
  up();
  const auto pp = emu::paxu::obj::kPonPort;
  // OAM and OMCI use the same leaf numbers, 0x5001 and 0x5002. Four different values reveal a
  // mix-up of branch or direction.
  olt_->set(key(pp, 0, kOam, 0x5001), emu::paxu::ec::ui(11));
  olt_->set(key(pp, 0, kOmci, 0x5001), emu::paxu::ec::ui(22));
  olt_->set(key(pp, 0, kOam, 0x5002), emu::paxu::ec::ui(33));
  olt_->set(key(pp, 0, kOmci, 0x5002), emu::paxu::ec::ui(44));
  olt_->set(key(pp, 0, 0x07, 0x0010), emu::paxu::ec::ui(5));  // PON FEC Seconds
  json s = msgs_->get_pon_port_stats(std::vector<std::string>{"TX OAM", "TX OMCI", "RX OAM", "RX OMCI", "PON FEC Seconds"},
                                     false);
  EXPECT_EQ(s, (json{{"TX OAM", 11}, {"TX OMCI", 22}, {"RX OAM", 33}, {"RX OMCI", 44}, {"PON FEC Seconds", 5}}));
  for (const auto& it : asked(*olt_)) EXPECT_EQ(it.flag, it.branch != 0x07) << int(it.branch);  // FEC always clears

  // Trimming takes names out of this object's counter map for later reads, and a name that is not
  // in the map is ignored. "TX OMCI" is then left out even when asked for by name, so one item
  // remains.
  msgs_->trim_pon_port_stats({"TX OMCI", "Not In The Map"});
  olt_->clear_requests();
  s = msgs_->get_pon_port_stats(std::vector<std::string>{"TX OAM", "TX OMCI"}, false);
  EXPECT_EQ(s, (json{{"TX OAM", 11}}));
  EXPECT_EQ(asked(*olt_).size(), 1u);
}

TEST_F(WuroPaxuNet, PonLinkStatisticsFollowTheMode) {
  up();
  olt_->add_object(emu::paxu::obj::kPonLink, 3);
  // One result name, "TX MPCP/PLOAM", stands for leaf 0x5003 on two branches. The values 70 and 80
  // show which branch was read.
  olt_->set(key(emu::paxu::obj::kPonLink, 3, kMpcp, 0x5003), emu::paxu::ec::ui(70));
  olt_->set(key(emu::paxu::obj::kPonLink, 3, kPloam, 0x5003), emu::paxu::ec::ui(80));
  // Without a mode argument the MPCP branch is read; "GPON" below switches to PLOAM.
  json epon = msgs_->get_pon_link_stats(3);
  auto first = asked(*olt_);
  // Without this, the second list would hold the first call's items as well and the zero count for
  // MPCP would fail.
  olt_->clear_requests();
  json gpon = msgs_->get_pon_link_stats(3, std::nullopt, true, "GPON");
  auto second = asked(*olt_);
  EXPECT_EQ(epon["TX MPCP/PLOAM"], 70);
  EXPECT_EQ(gpon["TX MPCP/PLOAM"], 80);
  auto count = [](const std::vector<emu::PaxuVcItem>& items, std::uint8_t b) {
    return std::count_if(items.begin(), items.end(), [&](const auto& it) { return it.branch == b; });
  };
  EXPECT_EQ(count(first, kMpcp), 14);
  EXPECT_EQ(count(first, kPloam), 0);
  EXPECT_EQ(count(second, kMpcp), 0);
  // The PLOAM map has 21 rows; leaving out leaves 0x500D and 0x500E gives 19.
  EXPECT_EQ(count(second, kPloam), 19);  // the idle octets are no link counters
  EXPECT_FALSE(asked_for(second, kPloam, 0x500D));
  EXPECT_FALSE(asked_for(second, kPloam, 0x500E));
  EXPECT_EQ(count(first, 0x07), 0);  // no PON FEC Seconds per link
  // 40 items outside MPCP plus the 14 MPCP ones, 54 in all.
  EXPECT_EQ(first.size(), 40u + 14u);
}

// One name that does not resolve on a link is logged and left out, while the names after it are
// still read.
TEST_F(WuroPaxuNet, UnresolvableCounterIsSkippedAlone) {
  up();
  olt_->add_object(emu::paxu::obj::kPonLink, 3);
  olt_->set(key(emu::paxu::obj::kPonLink, 3, kOam, 0x5001), emu::paxu::ec::ui(9));
  olt_->set(key(emu::paxu::obj::kPonLink, 3, kMpcp, 0x5004), emu::paxu::ec::ui(10));
  // Capturing has to start before the call, or the error line would be missed.
  LogCapture cap("WURO");
  json s = msgs_->get_pon_link_stats(3, std::vector<std::string>{"PON FEC Seconds", "TX OAM", "RX MPCP/PLOAM"});
  EXPECT_TRUE(cap.has(Level::Error, "Unrecognized Leaf PON FEC Seconds on Branch Generic"));
  EXPECT_EQ(s, (json{{"TX OAM", 9}, {"RX MPCP/PLOAM", 10}}));
}

TEST_F(WuroPaxuNet, BulkReadNeverAsksForSecrets) {
  up();
  olt_->add_object(emu::paxu::obj::kPonLink, 2);
  olt_->set(key(emu::paxu::obj::kPonLink, 2, kPloam, 0x0008), emu::paxu::ec::ui(1024));  // Alloc ID
  json r = msgs_->bulkObjGet("PON Link", 2, 2);
  EXPECT_EQ(r["PON Link"]["2"]["Alloc ID"], 1024);
  const PaxuLookup lookup;
  // Counts the secret attributes that a PON link supports. With none in the dictionary, the loop
  // below would pass without proving anything.
  std::size_t secrets_in_dictionary = 0;
  for (const PaxuBranchAttrs& b : paxu_attribute_dict.branches())
    for (const PaxuAttribute& a : b)
      if (a.secret && PaxuLookup::attr_does_obj_support(&a, "pon_link")) ++secrets_in_dictionary;
  ASSERT_GT(secrets_in_dictionary, 2u);  // keys of several branches, not only the named ones
  const auto items = asked(*olt_);
  // Guards against an empty record, on which the checks in the loop would not run.
  ASSERT_GT(items.size(), 10u);
  for (const auto& it : items) {
    // Maps the item's numeric branch and leaf back to the dictionary entry. This works for the
    // whole list because asked() has left out the object contexts.
    auto name = lookup.get_branch_name(it.branch);
    ASSERT_TRUE(name);
    const PaxuAttribute* a = lookup.get_attribute_info(PaxuRef(std::string(*name)), PaxuRef(std::int64_t{it.leaf}));
    // Fatal, because the next line dereferences the entry.
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->secret) << *name << "/" << a->name;
    EXPECT_NE(it.branch, kMpcp);  // GPON mode
  }
  // Bounds the size of a single request: 1 + 1 + 34 = 36 items at most, so a bulk read has to be
  // split over several requests.
  for (const auto& req : olt_->requests()) EXPECT_LE(req.items.size(), 1u + 1u + 34u);  // tag, context, VDs
}

TEST_F(WuroPaxuNet, InstanceTablesDriveTheBulkInformationRead) {
  up();
  for (std::uint32_t i : {3u, 5u}) olt_->add_object(emu::paxu::obj::kTrafficProfile, i);
  olt_->add_object(emu::paxu::obj::kPonLink, 7);
  // Only profile 5 gets a name. Profile 3 is checked through the request record instead.
  olt_->set(key(emu::paxu::obj::kTrafficProfile, 5, kGeneric, 0x0003), emu::paxu::ec::text("gold"));
  // The lists come from the tables of the parent objects: the Device names the traffic profiles,
  // the PON port names the links.
  json dict = msgs_->getInstanceDict();
  EXPECT_EQ(dict["Device"]["0"]["Traffic Profile Table"], json::array({3, 5}));
  EXPECT_EQ(dict["PON Port"]["0"]["PON Link Table"], json::array({7}));
  auto inst = Wuro_Paxu_Messages::updateObjectInstances(Wuro_Paxu_Messages::getDefaultObjectInstances(), dict);
  EXPECT_EQ(inst["Traffic Profile"], json::array({3, 5}));

  // No instances are passed in, so the read has to find 3, 5 and 7 by itself.
  json info = msgs_->bulkInfoGet();
  EXPECT_EQ(info["Traffic Profile"]["5"]["Name"], "gold");
  EXPECT_TRUE(info["Device"]["0"].contains("Vendor Name"));
  // Pairs of object type and instance; a set, because one object may be read in several requests.
  std::set<std::pair<std::uint16_t, std::uint32_t>> read;
  for (const auto& req : olt_->requests()) read.insert({req.object_type, req.instance});
  EXPECT_TRUE(read.count({emu::paxu::obj::kTrafficProfile, 3}));
  EXPECT_TRUE(read.count({emu::paxu::obj::kTrafficProfile, 5}));
  EXPECT_TRUE(read.count({emu::paxu::obj::kPonLink, 7}));
}

TEST_F(WuroPaxuNet, BulkStatisticsKeepTheCounters) {
  up();

  const auto tx64 = key(emu::paxu::obj::kEthPort, 0, kGeneric, 0x501B);
  olt_->set(tx64, emu::paxu::ec::ui(77));
  json s = msgs_->bulkStatsGet();
  // The bulk result uses the dictionary's name "Stat Tx 64", where the port map calls the same
  // leaf "TX Frames 64".
  EXPECT_EQ(s["ETH Port"]["0"]["Stat Tx 64"], 77);
  EXPECT_EQ(olt_->get(tx64), emu::paxu::ec::ui(77));
}

TEST_F(WuroPaxuNet, FieldWritesCreateOrWrite) {
  up();
  // Without an instance the call creates a link and reports its number. "Other" is no known field:
  // it gets no code and does not make the write fail.
  auto w = msgs_->set_epon_link_fields(std::nullopt, json{{"MAC Address", "0a:0b:0c:0d:0e:0f"}, {"LLID", 0x1234}, {"Other", 1}});
  // Codes by the caller's field keys.
  json codes = json::object();
  for (const auto& [k, code] : codes_by_key(w, json::array({"MAC Address", "LLID", "Other"})))
    codes[k.get<std::string>()] = code;
  ASSERT_TRUE(w.ok()) << codes.dump();
  // Fatal, since the checks below dereference the instance.
  ASSERT_TRUE(w.instance());
  EXPECT_TRUE(olt_->has_object(emu::paxu::obj::kPonLink, *w.instance()));
  EXPECT_EQ(olt_->get(key(emu::paxu::obj::kPonLink, *w.instance(), kMpcp, 0x0007)), emu::paxu::ec::ui(0x1234));
  EXPECT_EQ(codes["LLID"], 0x80);
  EXPECT_FALSE(codes.contains("Other"));

  // With an instance given, the same link is written and no new one is made.
  auto again = msgs_->set_mcast_link_fields(*w.instance(), json{{"Unicast", 1}});
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(again.instance(), w.instance());
  auto f = msgs_->get_mpcp_link_fields(*w.instance());
  // The getter uses lower-case keys such as "llid" where the setter takes "LLID".
  EXPECT_EQ(f["llid"], 0x1234);
  EXPECT_EQ(f["mac_address"], "0a:0b:0c:0d:0e:0f");
}

TEST_F(WuroPaxuNet, MulticastLinkThatCannotBeSetIsRemoved) {
  up();
  // Fixes the number of the next link, so that the fault can be planted on link 9 before it
  // exists.
  olt_->set_next_instance(emu::paxu::obj::kPonLink, 9);
  olt_->set_attr_fault(key(emu::paxu::obj::kPonLink, 9, 0x01, 0x0006),
                       emu::PaxuAttrFault{emu::paxu::rc::kBadParameters, false, true, -1, ""});
  LogCapture cap("WURO");
  // Failure is reported as an optional that holds 0; an empty optional would not compare equal to
  // it.
  EXPECT_EQ(msgs_->create_mcast_pon_link(), 0u);
  EXPECT_TRUE(cap.has(Level::Error, "Failed to set Link 9 to multicast - Bad Parameters"));
  // The link was created before the attribute write failed, so it has to be deleted again or it
  // would stay behind on the OLT.
  EXPECT_FALSE(olt_->has_object(emu::paxu::obj::kPonLink, 9));

  olt_->clear_attr_faults();
  auto id = msgs_->create_mcast_pon_link();
  ASSERT_TRUE(id);
  EXPECT_NE(*id, 0u);
  // The attribute that was refused before now holds 0, which makes the link multicast.
  EXPECT_EQ(olt_->get(key(emu::paxu::obj::kPonLink, *id, 0x01, 0x0006)), emu::paxu::ec::ui(0));
}

TEST_F(WuroPaxuNet, BaseLinkPloamValuesSplitValuesAndCodes) {
  up();
  olt_->add_object(emu::paxu::obj::kPonLink, 4);
  olt_->set(key(emu::paxu::obj::kPonLink, 4, kPloam, 0x0007),
            emu::paxu::ec::octets(emu::Bytes{'A', 'B', 'C', 'D', 0x12, 0x34, 0x56, 0x78}));
  olt_->set(key(emu::paxu::obj::kPonLink, 4, kPloam, 0x0008), emu::paxu::ec::ui(1100));
  // The three names split up: two that can be read land in values, and "XGEM Port ID", not set in
  // the emulator, lands in codes with its return code.
  auto r = msgs_->get_base_link_ploam_vals(4, std::vector<std::string>{"ONU Serial Number", "Alloc ID", "XGEM Port ID"});
  // The eight octets become one number, first octet highest: 'A' is 0x41 and leads the word.
  // ordered_json compares members in order, so "Alloc ID" must come first although it was asked
  // for second.
  EXPECT_EQ(r.values, (json{{"Alloc ID", 1100}, {"ONU Serial Number", 0x4142434412345678u}}));
  EXPECT_EQ(r.codes, (json{{"XGEM Port ID", emu::paxu::rc::kUnsupported}}));
}

TEST_F(WuroPaxuNet, LogTableIsKeyedAndOrderedByIndex) {
  up();
  namespace ec = emu::paxu::ec;
  auto row = [](std::uint64_t index, const char* text) {
    return ec::sequence({ec::ui(index), ec::ui(1700000000), ec::ui(3), ec::text("PON"), ec::text(text), ec::text("")});
  };
  const auto table = key(emu::paxu::obj::kDevice, 0, 0x66, 0x0003);
  // The rows go in as 12, then 3. Sorted as text "12" would come before "3", so the expected order
  // proves a numeric sort.
  olt_->set(table, ec::record({row(12, "later"), row(3, "first")}));
  auto log = msgs_->logGet();
  ASSERT_TRUE(log);
  std::vector<std::string> order;
  for (auto it = log->begin(); it != log->end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"3", "12"}));
  EXPECT_EQ((*log)["3"]["Text"], "first");
  EXPECT_EQ((*log)["12"]["Component"], "PON");
  // The index has become the key of the entry and is not repeated inside it.
  EXPECT_FALSE((*log)["3"].contains("Index"));

  // An empty table gives an empty object, while a missing answer, tested below, gives no value at
  // all. Callers can tell the two cases apart.
  olt_->set(table, {});
  log = msgs_->logGet();
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->empty());

  olt_->plan_next(emu::PaxuReplyPlan{.silent = true});
  EXPECT_FALSE(msgs_->logGet());
}

TEST_F(WuroPaxuNet, FlashFieldsAreSortedAndNameTheSingleReads) {
  up();
  namespace ec = emu::paxu::ec;
  olt_->set(key(emu::paxu::obj::kPonPort, 0, 0x07, 0x0004), ec::mac(emu::parse_mac("02:00:00:00:01:0f")));
  // This value goes into the separate Syst store and has to come back under the name "System Model
  // Number".
  olt_->set(emu::PaxuStore::Syst, key(emu::paxu::obj::kDevice, 0, 0xDE, 0x000A), ec::text("SYS-MODEL"));
  auto f = msgs_->get_flash_fields();
  std::vector<std::string> keys;
  for (auto it = f.values.begin(); it != f.values.end(); ++it) keys.push_back(it.key());
  // ordered_json keeps insertion order and does not sort by itself, so the order has to come from
  // the call.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(f.values["Vendor Name"], "OrViK");
  EXPECT_EQ(f.values["Model Number"], "EMU-OLT");
  EXPECT_EQ(f.values["System Model Number"], "SYS-MODEL");
  EXPECT_EQ(f.values["PON MAC Address"], "02:00:00:00:01:0f");
  // Checked first because operator[] on a mutable json adds a null for a missing key, and the null
  // check below would then pass by mistake.
  ASSERT_TRUE(f.values.contains("ETH MAC Address"));
  EXPECT_TRUE(f.values["ETH MAC Address"].is_null());
  // The ETH MAC address was not seeded. Its failed read leaves a null value and sets the overall
  // code, while the other fields are still returned.
  EXPECT_EQ(f.rc, emu::paxu::rc::kUnsupported);
}

TEST_F(WuroPaxuNet, LaserEnableGoesOutWithoutTheGate) {
  up();
  // Removes the frames of the start-up phase, so the index found below belongs to the laser frame.
  emu_->clear_received();
  // The emulator's PAXU personality does not answer it: one frame, no reply wait.
  EXPECT_TRUE(msgs_->send_epon_laser_enable("02:00:00:00:01:0f", "0a:0b:0c:0d:0e:0f"));
  // As the far end of the veth pair sees it: padded to the Ethernet minimum.
  const int i = emu_->wait_for([](const emu::Frame& f) { return f.bytes.size() > 14 && f.bytes[14] == 0xEC; });
  // A negative index means no matching frame came. The match is on byte 14, the first one after
  // the 6 + 6 + 2 bytes of Ethernet header.
  ASSERT_GE(i, 0);
  const auto frame = emu_->received()[static_cast<std::size_t>(i)].bytes;
  // 57 bytes of content plus 3 of padding; offset 56 is thus the last content byte.
  EXPECT_EQ(frame.size(), 60u);
  EXPECT_EQ(frame[56], 0x00) << "the closing byte";
  EXPECT_EQ(emu::Bytes(frame.begin() + 57, frame.end()), emu::Bytes(3, 0));
}

}  // namespace
}  // namespace wuro::paxu
