// Protocol filters, flooding links and priority maps through the library
// entry over a veth pair: the API adopts an emulated XGS-PON OLT whose
// object model plays the filters, PON links and the fixed map table.

#include <gtest/gtest.h>

#include <chrono>

#include "testing/emulator/emulator.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/netns.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "wuro/wuro3/flooding_link.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/orvik_api.h"
#include "wuro/wuro3/priority_map.h"
#include "wuro/wuro3/protocol_filter.h"

namespace wuro {
namespace {

using namespace olt_testing;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

constexpr const char* kL2NetOlt = "02:00:00:00:0a:35";

// Discovery is not what these tests are about.
class L2NetDiscovery final : public OltDiscovery {
 public:
  json umtOlts(const std::string& mac, common::Clock::duration) override { return json{{mac, nullptr}}; }
  std::vector<DiscoveredOlt> oamOlts(const std::string& mac, common::Clock::duration) override {
    return {DiscoveredOlt{mac, "veth", PaxuVersion{1, 1, 0}}};
  }
};

class L2ObjectsNet : public net_testing::EmulatorNetTest<> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    open_net();
    p_ = &emu::PaxuPersonality::attach(emu_->add_device(kL2NetOlt));
    preload_inventory(*p_);
    p_->set_reset_quiet(0ms);
  }
  void TearDown() override {
    olt_.reset();
    if (api_) api_->cleanup();
    api_.reset();
    objects_.reset();
    pon_.reset();
    EmulatorNetTest::TearDown();
  }
  std::shared_ptr<Olt> adopt(const std::string& release) {
    p_->set_firmware_release(release, "a1b2c3d");
    emu::PonPortOptions po;
    po.mode = emu::PonMode::Gpon;
    po.mac = emu::parse_mac(pon::kPonMac);
    pon_ = std::make_unique<emu::OltPonPortModel>(*p_, po);
    objects_ = std::make_unique<emu::OltObjectModel>(*p_);
    start_emulator();
    auto o = std::make_shared<Options>();
    o->interface = veth_.a;
    o->interfaceNamespace = lib_ns_;
    o->discoverOnus = false;
    OrvikApiServices s;
    s.exit = [](int status) { ADD_FAILURE() << "exit " << status; };
    s.olt_services.discovery = std::make_shared<L2NetDiscovery>();
    api_ = std::make_unique<OrvikApi>(o, std::move(s));
    p_->set_host(emu::parse_mac(api_->getInterfaceAddress()));
    olt_ = api_->Olt(kL2NetOlt, nullptr, std::vector<unsigned>{1, 1, 0}, true);
    return olt_;
  }
  emu::PaxuPersonality* p_ = nullptr;
  std::unique_ptr<emu::OltPonPortModel> pon_;
  std::unique_ptr<emu::OltObjectModel> objects_;
  std::unique_ptr<OrvikApi> api_;
  std::shared_ptr<Olt> olt_;
};

TEST_F(L2ObjectsNet, FiltersLinksAndMapsOnTheWireAndCleanupUndoesThem) {
  auto olt = adopt("R3.1.0");
  ASSERT_NE(olt, nullptr);
  const json up{{"EAPOL", "UMT"}, {"DHCPv4", "UMT"}};
  auto filter = olt->createProtocolFilter("upstream", up);
  ASSERT_TRUE(filter);
  EXPECT_EQ(objects_->creates_with_fields(emu::paxu::obj::kProtocolFilter), 1);
  EXPECT_EQ(olt->getProtocolFilterByActions("upstream", up), filter);

  auto link = olt->createFloodingLink(2000);
  ASSERT_TRUE(link);
  EXPECT_EQ(objects_->link_id_value(link->getLinkId()), 2000u);
  const auto found = olt->getFloodingLinks(true);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->cachedXGemPortId(), 2000u);

  objects_->set_priority_map_offsets(1, {0, 0, 0, 0, 1, 1, 1, 1});
  auto map = olt->getNextAvailPriorityMap();
  ASSERT_TRUE(map);
  EXPECT_NE(map->getId(), 1u);
  ASSERT_TRUE(map->setLinkOffsets(std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1}));

  olt->cleanup();
  EXPECT_FALSE(objects_->filter(*filter->getId()));
  EXPECT_TRUE(objects_->multicast_links().empty());
  for (uint32_t id : objects_->priority_maps())
    EXPECT_EQ(objects_->priority_map_offsets(id), std::vector<uint64_t>(8, 0)) << id;
}

}  // namespace
}  // namespace wuro
