// The object model against the library's own PAXU transport: the forms the
// library writes (object references, capture tables, link offsets, creates
// with their fields) are the forms the model reads, and its refusals come
// back as the library's codes.

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "testing/emulator/olt_object_model.h"
#include "testing/netns.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "wuro/lib/paxu/paxu_decode_encode_lookup.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"

namespace testkit::emu {
namespace {

using json = nlohmann::ordered_json;

// The library on one end, an emulated XGS-PON OLT of a release on the other.
class ObjectModelLibNet : public wuro::net_testing::EmulatorNetTest<> {
 protected:
  // Both ends must exist before the first exchange: the OLT and its models are attached before the
  // emulator starts, and the library's messages are built last, on the socket and sniffer of gs_.
  // A failed ASSERT here only leaves open(), so the tests wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  void open(const std::string& release) {
    ASSERT_NO_FATAL_FAILURE(open_net());
    olt_ = &PaxuPersonality::attach(emu_->add_device("02:00:00:00:0e:31"), PaxuOptions{.release = release, .seed_file = ""});
    PonPortOptions o;
    o.mode = PonMode::Gpon;
    pon_ = std::make_unique<OltPonPortModel>(*olt_, o);
    objects_ = std::make_unique<OltObjectModel>(*olt_);
    start_emulator();
    open_sniffers(std::make_shared<wuro::paxu::PaxuDecodeEncodeLookup>());
    wuro::paxu::WuroPaxuMessagesOptions mo;
    mo.interface = veth_.a;
    mo.olt_mac = "02:00:00:00:0e:31";
    mo.global_sniffer = gs_->get_paxu_sniffer();
    mo.socket = gs_->get_socket();
    mo.codec_source =
        std::dynamic_pointer_cast<const wuro::paxu::PaxuDecodeEncodeLookup>(gs_->get_paxu_decode_encode_lookup());
    msgs_ = std::make_unique<wuro::paxu::Wuro_Paxu_Messages>(std::move(mo));
    wuro::net_testing::await_paxu_answer(*msgs_);
    // Set by hand, for R4.1.0 as "R4.1.0 build 7", so that the library works with the same release
    // the emulator was given.
    msgs_->set_version(release + " build 7");
  }
  void TearDown() override {
    // The library's end goes first because it works on the socket and sniffer of gs_, then the
    // models in the reverse of their building order, and the base class last.
    msgs_.reset();
    objects_.reset();
    pon_.reset();
    EmulatorNetTest::TearDown();
  }

  PaxuPersonality* olt_ = nullptr;
  std::unique_ptr<OltPonPortModel> pon_;
  std::unique_ptr<OltObjectModel> objects_;
  std::unique_ptr<wuro::paxu::Wuro_Paxu_Messages> msgs_;
};

TEST_F(ObjectModelLibNet, ProfilesAndControlsInTheLibrarysForms) {
  TESTKIT_NEED_ROOT();
  ASSERT_NO_FATAL_FAILURE(open("R4.1.0"));
  auto c = msgs_->create_traffic_profile();
  ASSERT_TRUE(c.instance());
  const uint32_t prof = *c.instance();
  EXPECT_EQ(objects_->profiles(), (std::vector<uint32_t>{0, 1, 2, prof}));
  auto vals = msgs_->get_traf_profile_vals(prof, {"Name", "Guaranteed Rate", "Best Effort MBS", "Grant Limit"});
  // A missing field reads as -1 here, so it fails the comparison and the dump shows what did
  // arrive.
  EXPECT_EQ(vals.value("Guaranteed Rate", -1), 128) << vals.dump();
  EXPECT_EQ(vals.value("Best Effort MBS", -1), 409600) << vals.dump();
  EXPECT_EQ(vals.value("Grant Limit", -1), 8) << vals.dump();

  // 127 is one short of the lowest rate the OLT takes, 128, and comes back as 0x86; 0 is accepted
  // because it switches the rate off.
  auto bad = msgs_->set_attribute("Traffic Profile", "Guaranteed Rate", 127, "Traffic Profile", prof);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.codes(), std::vector<int>{0x86});
  EXPECT_TRUE(msgs_->set_attribute("Traffic Profile", "Guaranteed Rate", 0, "Traffic Profile", prof).ok());
  EXPECT_TRUE(msgs_->set_attribute("Generic", "Name", "video", "Traffic Profile", prof).ok());
  EXPECT_EQ(objects_->profile(prof)->name, "video");

  // A control names the profile as the library writes the reference.
  auto ctl = msgs_->create_traffic_control();
  ASSERT_TRUE(ctl.instance());
  auto w = msgs_->set_attribute("Traffic Control", "Traffic Profile", json{{"leaf", 0x070F}, {"value", prof}},
                                "Traffic Control", *ctl.instance());
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(objects_->control(*ctl.instance())->profile, prof);
  auto refs = msgs_->get_attribute("Traffic Profile", "Traffic Control Reference Table", "Traffic Profile", prof);
  ASSERT_TRUE(refs.value().has_value());
  EXPECT_EQ(refs.value().value(), json::array({*ctl.instance()}));

  // The control still names this profile, so the delete is refused with 0xA6.
  auto del = msgs_->delete_traffic_profile(prof, true);
  EXPECT_FALSE(del.ok());
  EXPECT_EQ(del.codes(), std::vector<int>{0xA6});
  // Refused writes count too, so 127 and 0 are the two values; the create, the reads and the write
  // to the control add nothing.
  EXPECT_EQ(objects_->sets_of(paxu::obj::kTrafficProfile, prof), 4);  // two values, the name, the refused delete
}

TEST_F(ObjectModelLibNet, FilterLinksAndMapsInTheLibrarysForms) {
  TESTKIT_NEED_ROOT();
  ASSERT_NO_FATAL_FAILURE(open("R4.1.0"));
  // ordered_json keeps insertion order, and the port has to come first: the direction it gives
  // decides how many protocols the filter may hold, and a filter with no direction refuses the
  // table.
  const json up = {{"Ingress Port", {{"branch", 0x0C}, {"leaf", 0x0007}, {"value", 0}}},
                   {"Capture Protocols", json::array({{{"Protocol", 1}, {"Action", 1}}, {{"Protocol", 2}, {"Action", 1}}})}};
  auto f = msgs_->set_proto_filter_fields(std::nullopt, up);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.instance());
  // Without an instance to write to, the library creates the filter and sends its fields along in
  // the same request.
  EXPECT_EQ(objects_->creates_with_fields(paxu::obj::kProtocolFilter), 1);
  const auto filter = objects_->filter(*f.instance());
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->direction, OltObjectModel::Direction::Upstream);
  EXPECT_EQ(filter->protocols, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}, {2, 1}}));
  // An upstream filter holds up to four protocols, so a fifth row has the whole table refused.
  auto five = msgs_->set_attribute(
      "Control Frame Redirect", "Capture Protocols",
      json::array({{{"Protocol", 1}, {"Action", 1}}, {{"Protocol", 2}, {"Action", 1}}, {{"Protocol", 3}, {"Action", 1}},
                   {{"Protocol", 4}, {"Action", 0}}, {{"Protocol", 5}, {"Action", 0}}}),
      "Protocol Filter", *f.instance());
  EXPECT_FALSE(five.ok());
  // The library's empty table clears the protocols.
  EXPECT_TRUE(msgs_->set_attribute("Control Frame Redirect", "Capture Protocols", json::array(), "Protocol Filter",
                                   *f.instance())
                  .ok());
  EXPECT_TRUE(objects_->filter(*f.instance())->protocols.empty());

  // A flooding link: created, made multicast, listed, given an id by the OLT.
  auto link = msgs_->create_mcast_pon_link();
  ASSERT_TRUE(link && *link != 0);
  auto table = msgs_->get_attribute("PON Port", "Multicast Link Table", "PON Port");
  ASSERT_TRUE(table.value().has_value());
  EXPECT_EQ(table.value().value(), json::array({*link}));
  // An action carries no value, hence nullptr; the first flooding link gets 1919, the bottom of
  // that id range.
  EXPECT_TRUE(msgs_->set_attribute("PLOAM", "Action Auto Assign XGEM Port", nullptr, "PON Link", *link).ok());
  EXPECT_EQ(objects_->link_id_value(*link), 1919u);
  auto slas = msgs_->get_attribute("PON Link", "Traffic Control Reference Table", "PON Link", *link);
  ASSERT_TRUE(slas.value().has_value());
  // The link came with two SLA controls, one for each direction.
  EXPECT_EQ(slas.value().value().size(), 2u);

  // Link offsets as the library writes them; refused while a link uses the map.
  const json offs = json::array({0, 1, 2, 3, 0, 1, 2, 3});
  EXPECT_TRUE(msgs_->set_attribute("Priority Map", "Link Offsets", offs, "Priority Map", 4).ok());
  EXPECT_EQ(objects_->priority_map_offsets(4), (std::vector<uint64_t>{0, 1, 2, 3, 0, 1, 2, 3}));
  // Set in the model rather than over the wire; from here map 4 is in use, and the kind of write
  // that passed above comes back as 0xA6.
  objects_->set_link_priority_map(*link, 4);
  auto busy = msgs_->set_attribute("Priority Map", "Link Offsets", json::array({0, 0, 0, 0, 0, 0, 0, 0}), "Priority Map", 4);
  EXPECT_EQ(busy.codes(), std::vector<int>{0xA6});
}

}  // namespace
}  // namespace testkit::emu
