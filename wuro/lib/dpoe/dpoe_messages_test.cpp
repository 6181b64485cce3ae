#include "wuro/lib/dpoe/dpoe_messages.h"

#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "testing/support/wuro/lib/dpoe/dpoe_test_source.h"

namespace wuro::dpoe {
namespace {

// The bytes of a sent frame from `offset` on: `content`, then the zero bytes
// that pad the frame to the Ethernet minimum of 60.
Bytes on_wire(std::size_t offset, Bytes content) {
  content.resize(std::max<std::size_t>(content.size(), 60 - offset), 0);
  return content;
}

using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;

class DpoeMessagesTest : public ::testing::Test {
 protected:
  DpoeMessagesTest() {
    clock.set_auto_advance(true);
    src = std::make_shared<FakeSource>(clock);
    DPoE_Messages::Options o;
    o.interface = "lo";
    o.da = "00:1b:2c:3d:4e:5f";
    o.clock = &clock;
    o.source = src;
    o.transmit = [this](ByteView f) {
      sent.emplace_back(f.begin(), f.end());
      if (respond)
        for (auto& a : respond(sent.back())) src->push(std::move(a));
      return true;
    };
    t = std::make_unique<Wuro_Dpoe_Messages>(std::move(o));
  }

  // A Get answered with `value` for every descriptor asked (the context
  // echoed); a Set answered 0x80 for each container.
  void answer_every_leaf_with(Bytes value) {
    respond = [value](const Bytes& req) {
      const std::uint8_t op = req[21];
      ByteView body(req.data() + 22, req.size() - 22);
      auto ctx = get_dpoe_obj_ctxt_vc(body);
      Bytes out(body.begin(), body.end() - static_cast<std::ptrdiff_t>(ctx.rest.size()));
      for (std::size_t p = 0; p + 3 <= ctx.rest.size() && ctx.rest[p] != 0; p += 3) {
        out.insert(out.end(), ctx.rest.begin() + static_cast<std::ptrdiff_t>(p),
                   ctx.rest.begin() + static_cast<std::ptrdiff_t>(p + 3));
        out.push_back(static_cast<std::uint8_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
      }
      out.push_back(0);
      out.push_back(0);
      return std::vector<Bytes>{onu_frame(static_cast<std::uint8_t>(op + 1), out)};
    };
  }

  common::ManualClock clock;
  std::shared_ptr<FakeSource> src;
  std::vector<Bytes> sent;
  std::function<std::vector<Bytes>(const Bytes&)> respond;
  LogCapture cap{"WURO"};
  std::unique_ptr<Wuro_Dpoe_Messages> t;
};

TEST(DpoeMessagesTables, EveryKeyNamesALeafOfItsBranch) {
  DpoeLookup lookup;
  auto check = [&](std::span<const DpoeKeyLeaf> keys, std::string_view what) {
    for (const auto& k : keys)
      EXPECT_NE(lookup.get_attribute_info(k.branch, k.leaf), nullptr) << what << ": " << k.key << " -> " << k.leaf;
  };
  for (const auto& bt : dpoe_bulk_types()) {
    EXPECT_TRUE(ObjectContexts.contains(bt.object_type)) << bt.name;
    check(bt.config, bt.name);
    check(bt.stats, bt.name);
  }
  check(frame_size_counters(), "frame size");
  check(cast_counters(), "cast");
  check(pon_counters_first(), "pon 1");
  check(pon_counters_second(), "pon 2");
  check(enet_counters(), "enet");
  EXPECT_EQ(find_bulk_type("D-ONU")->config.size(), 32u);
  EXPECT_EQ(find_bulk_type("User Port")->config.size(), 25u);
  EXPECT_EQ(find_bulk_type("Network Port")->stats.size(), 61u);
  EXPECT_EQ(find_bulk_type("User Port")->stats.size(), 56u);
  EXPECT_EQ(pon_counters_first().size() + pon_counters_second().size(), 62u);
  EXPECT_EQ(enet_counters().size(), 39u);
}

TEST(DpoeMessagesInstances, WidenedFromTheOnuAnswer) {
  json inst = Wuro_Dpoe_Messages::getDefaultObjectInstances();
  const json answer = {{"D-ONU",
                        {{"0",
                          {{"NumberOfS1Interfaces", 4},
                           {"LlidAndQueueConfiguration",
                            {{"num_llids", 2},
                             {"llid_queue_sizes", {{{"num_queues", 2}, {"q_sizes", {80, 80}}}, {{"num_queues", 1}, {"q_sizes", {80}}}}},
                             {"num_ports", 1},
                             {"port_queue_sizes", {{{"num_queues", 4}, {"q_sizes", {1, 1, 1, 1}}}}}}},
                           {"MulticastLLID", {0x177E}}}}}}};
  Wuro_Dpoe_Messages::updateObjectInstances(inst, answer);
  EXPECT_EQ(inst["User Port"], json::parse("[0,1,2,3]"));
  EXPECT_EQ(inst["Network Port"], json::parse("[0]"));
  EXPECT_EQ(inst["Unicast Logical Link"], json::parse("[0,1]"));
  EXPECT_EQ(inst["Link Queue"], json::parse("[[0,0],[0,1],[1,0]]"));
  EXPECT_EQ(inst["Port Queue"], json::parse("[[0,0],[0,1],[0,2],[0,3]]"));
  EXPECT_EQ(inst["Multicast Logical Link"], json::parse("[6014]"));
  // The defaults are new lists on every call.
  EXPECT_EQ(Wuro_Dpoe_Messages::getDefaultObjectInstances()["User Port"], json::parse("[0]"));

  // Without the queue configuration: links from the port configuration.
  json other = Wuro_Dpoe_Messages::getDefaultObjectInstances();
  Wuro_Dpoe_Messages::updateObjectInstances(other, {{"D-ONU", {{"0", {{"OnuPortConfig", {{"llid_count", 3}, {"uni_count", 1}}}}}}}});
  EXPECT_EQ(other["Unicast Logical Link"], json::parse("[0,1,2]"));
  EXPECT_EQ(other["Link Queue"], json::array());

  EXPECT_EQ(bulk_object_id("Link Queue", json::parse("[1,2]")), 0x020102u);
  EXPECT_EQ(bulk_object_id("Port Queue", json::parse("[0,3]")), 0x030003u);
  EXPECT_EQ(bulk_object_id("Port Queue", 3), std::nullopt);
  EXPECT_EQ(bulk_object_id("User Port", json::parse("[0,3]")), std::nullopt);
  EXPECT_EQ(bulk_instance_key(json::parse("[0,3]")), "(0, 3)");
}

TEST_F(DpoeMessagesTest, PonCountersDropZeroesOnlyWhenAsked) {
  answer_every_leaf_with(Bytes(8, 0));
  EXPECT_TRUE(t->get_onu_pon_counters().counters.empty());
  EXPECT_EQ(sent.size(), 2u);
  auto all = t->get_onu_pon_counters(false);
  EXPECT_EQ(all.counters.size(), 62u);
  EXPECT_EQ(all.counters["RX Frames 64"], 0);
  EXPECT_EQ(all.rc, RC_NO_ERROR);
  // The frame-size group keeps its zeros.
  EXPECT_EQ(t->get_uni_pkt_counters(1).counters.size(), 16u);

  answer_every_leaf_with({0, 0, 0, 0, 0, 0, 0, 7});
  auto enet = t->get_onu_uni_counters(2);
  EXPECT_EQ(enet.counters.size(), 39u);
  EXPECT_EQ(enet.counters["TX MPCP/PLOAM"], 7);
}

TEST_F(DpoeMessagesTest, SilentCountersLogTheWrapperAndTheInnerRead) {
  t->get_onu_pon_counters();
  EXPECT_TRUE(cap.has(Level::Warning, "Timed out waiting for a response for get_onu_pon_counters()"));
  EXPECT_TRUE(cap.has(Level::Warning, "Timed out waiting for a response for get_pon_counters()"));
  EXPECT_TRUE(t->get_uni_xcast_counters().counters.empty());
  EXPECT_TRUE(cap.has(Level::Warning, "Timed out waiting for a response for get_uni_xcast_counters()"));
}

TEST_F(DpoeMessagesTest, NetworkPortStatisticsGoInOneGet) {
  answer_every_leaf_with(Bytes(8, 0));
  auto r = t->bulkObjStatsGet("Network Port", 0);
  ASSERT_EQ(sent.size(), 1u);
  // Context (5 bytes) and 61 descriptors between the opcode and the end marker.
  EXPECT_EQ(sent[0].size() - 22 - 2, 5u + 61u * 3u);
  EXPECT_EQ(r["Network Port"]["0"].size(), 61u);
  EXPECT_TRUE(t->bulkObjStatsGet("Nowhere", 0).empty());
  EXPECT_TRUE(cap.has(Level::Error, "Unable to find DPoE OAM Object Type - Nowhere"));
}

TEST_F(DpoeMessagesTest, BulkTlvsParsesTheAnswerStructurally) {
  respond = [](const Bytes&) {
    // The value of 07/0025 contains the bytes of the descriptor 07 00 5A:
    // a text search would find that first.
    return std::vector<Bytes>{onu_frame(
        2, cat({{0xD6, 0x00, 0x03, 0x01, 0x00}, {0x07, 0x00, 0x25, 0x04, 0x07, 0x00, 0x5A, 0x01}, {0x07, 0x00, 0x5A, 0xA1}, {0, 0}}))};
  };
  auto r = t->bulkTlvsGet("User Port", 0, json::array({"07/005A", "07/0025", "07/005a", "0700"}));
  EXPECT_EQ(r["07/005A"], json({{"error", "A1"}}));
  EXPECT_EQ(r["07/0025"], json({{"length", "04"}, {"value", "07005A01"}}));
  EXPECT_FALSE(r.contains("07/005a"));
  EXPECT_FALSE(r.contains("0700"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Bytes(sent[0].begin() + 21, sent[0].end()),
            on_wire(21, Bytes{0x01, 0xD6, 0x00, 0x03, 0x01, 0x00, 0x07, 0x00, 0x5A, 0x07, 0x00, 0x25, 0x00, 0x00}));
  EXPECT_TRUE(t->bulkTlvsGet("Nowhere", 0, json::array({"07/005A"})).empty());
  EXPECT_TRUE(t->bulkTlvsGet("User Port", 0, json::array()).empty());
}

TEST_F(DpoeMessagesTest, Passthrough) {
  respond = [](const Bytes&) { return std::vector<Bytes>{onu_frame(2, {0xD6, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00})}; };
  EXPECT_EQ(t->sendOamRequestPassthru(std::string_view("FE 00 10 00 01"), std::chrono::seconds(3)),
            "FE 00 10 00 02 D6 00 00 01 00 00 00");
  EXPECT_EQ(t->sendOamRequestPassthru(std::string_view("fe00100001"), std::chrono::seconds(3)),
            "FE00100002D6000001000000");
  EXPECT_EQ(Bytes(sent[0].begin() + 15, sent[0].end()), on_wire(15, Bytes{0x00, 0x50, 0xFE, 0x00, 0x10, 0x00, 0x01, 0x00}));
  EXPECT_EQ(t->sendDpoeRequestPassthru(1, std::string_view("D6 00 00 01 00 D7 00 02")), "D6 00 00 01 00 00 00");
  // A Set answered with a Get Response is not its answer.
  EXPECT_EQ(t->sendDpoeRequestPassthru(3, std::string_view("D60000010 0D7000C0100")), std::nullopt);
  EXPECT_EQ(t->sendDpoeRequestPassthru(5, std::string_view("D6")), std::nullopt);
  EXPECT_TRUE(cap.has(Level::Error, "Unsupported request type : 5"));
  EXPECT_EQ(t->sendDpoeRequestPassthru(1, std::string_view("")), std::nullopt);
  EXPECT_TRUE(cap.has(Level::Error, "Missing tlvs argument"));
  EXPECT_EQ(t->sendOamRequestPassthru(ByteView()), std::nullopt);
  EXPECT_TRUE(cap.has(Level::Error, "Missing message argument"));
  // Without waiting: nothing returned, the gate free for the next request.
  EXPECT_EQ(t->sendOamRequestPassthru(std::string_view("FE 00 10 00 01"), common::Clock::duration::zero()),
            std::nullopt);
  EXPECT_TRUE(t->sendDpoeRequestPassthru(1, std::string_view("D6 00 00 01 00 D7 00 02")).has_value());
}

TEST_F(DpoeMessagesTest, BulkObjGetFilesKeysAndRegroupsRules) {
  respond = [](const Bytes&) {
    return std::vector<Bytes>{onu_frame(
        2, cat({{0xD6, 0x00, 0x03, 0x01, 0x01},
                {0xD7, 0x01, 0x05, 0x04, 0x00, 0x0B, 0x00, 0x02},  // auto negotiation: max 0x0B, current 0x02
                {0xD7, 0x05, 0x01, 0x02, 0x01, 0x0C},
                {0xD7, 0x05, 0x01, 0x02, 0x03, 0x02},
                {0xD7, 0x05, 0x01, 0x01, 0x00},
                {0xD7, 0x01, 0x03, 0xA1},
                {0, 0}}))};
  };
  auto r = t->bulkObjGet("User Port", 1);
  const json& port = r["User Port"]["1"];
  EXPECT_EQ(port["S1InterfacePortAutoNegotiation"]["maximum_capabilities"]["half_duplex"], 1);
  EXPECT_EQ(port["S1InterfacePortAutoNegotiation"]["maximum_capabilities"]["full_duplex"], 1);
  EXPECT_EQ(port["S1InterfacePortAutoNegotiation"]["maximum_capabilities"]["rate_10_mbps"], 0);
  EXPECT_EQ(port["S1InterfacePortAutoNegotiation"]["maximum_capabilities"]["rate_100_mbps"], 1);
  EXPECT_EQ(port["S1InterfacePortAutoNegotiation"]["current_capabilities"]["full_duplex"], 1);
  ASSERT_EQ(port["PortIngressRule"].size(), 1u);
  EXPECT_EQ(port["PortIngressRule"][0]["precedence"], 12);
  EXPECT_EQ(port["PortIngressRule"][0]["results"][0]["result_type"], "Forward");
  EXPECT_FALSE(port.contains("DynamicMACTable"));  // answered with a code
  EXPECT_TRUE(t->bulkObjSet("User Port", 1, json::object()).empty());
}

}  // namespace
}  // namespace wuro::dpoe
