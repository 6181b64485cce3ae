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
#include "testing/support/wuro/wuro3/adopted_olt_net.h"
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

// Checks that what the Olt methods create shows up in the emulator's object model, and that
// cleanup() takes it away again. The fixture adopts one OLT, and the single test compares the
// library's view with objects_ step by step.
constexpr const char* kL2NetOlt = "02:00:00:00:0a:35";

class L2ObjectsNet : public AdoptedOltNet {
 protected:
  L2ObjectsNet() : AdoptedOltNet(kL2NetOlt) {}
  std::shared_ptr<Olt> adopt(const std::string& release) { return adopt_with({release, emu::PonMode::Gpon, true, std::nullopt}); }
};

TEST_F(L2ObjectsNet, FiltersLinksAndMapsOnTheWireAndCleanupUndoesThem) {
  auto olt = adopt("R3.1.0");
  ASSERT_NE(olt, nullptr);
  const json up{{"EAPOL", "UMT"}, {"DHCPv4", "UMT"}};
  auto filter = olt->createProtocolFilter("upstream", up);
  ASSERT_TRUE(filter);
  EXPECT_EQ(objects_->creates_with_fields(emu::paxu::obj::kProtocolFilter), 1);
  EXPECT_EQ(olt->getProtocolFilterByActions("upstream", up), filter);

  // On R3.1.0 this takes the one-request path and then writes 2000 as the XGEM port id.
  auto link = olt->createFloodingLink(2000);
  ASSERT_TRUE(link);
  EXPECT_EQ(objects_->link_id_value(link->getLinkId()), 2000u);
  // The forced refresh finds an id that is already known, so a size of one shows that it was not
  // listed twice.
  const auto found = olt->getFloodingLinks(true);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->cachedXGemPortId(), 2000u);

  // Offsets other than zero mark map 1 as in use, so the next available map has to be another.
  objects_->set_priority_map_offsets(1, {0, 0, 0, 0, 1, 1, 1, 1});
  auto map = olt->getNextAvailPriorityMap();
  ASSERT_TRUE(map);
  EXPECT_NE(map->getId(), 1u);
  ASSERT_TRUE(map->setLinkOffsets(std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1}));

  olt->cleanup();
  EXPECT_FALSE(objects_->filter(*filter->getId()));
  EXPECT_TRUE(objects_->multicast_links().empty());
  // This includes map 1, whose offsets were set in the model and not through the library.
  for (uint32_t id : objects_->priority_maps())
    EXPECT_EQ(objects_->priority_map_offsets(id), std::vector<uint64_t>(8, 0)) << id;
}

}  // namespace
}  // namespace wuro
