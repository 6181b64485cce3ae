#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "wuro/lib/dpoe/dpoe_frames.h"

namespace wuro::dpoe {
namespace {

using common::logging::Level;
using common::logging::LogCapture;

TEST(DpoeFrames, FrameBodyAroundTheTlvs) {
  const Bytes tlvs = {0xD6, 0x00, 0x00, 0x01, 0x00};
  EXPECT_EQ(build_dpoe_frame_bytes(opcode::GET_REQUEST, tlvs),
            (Bytes{0x00, 0x50, 0xFE, 0x00, 0x10, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
}

TEST(DpoeFrames, ObjectContextWidthByType) {
  struct Case {
    std::uint16_t type;
    std::uint32_t id;
    Bytes wire;
  };
  const Case cases[] = {
      {object_type::QUEUE, 0x00020103, {0xD6, 0x00, 0x04, 0x04, 0x00, 0x02, 0x01, 0x03}},
      {object_type::MULTICAST_LOGICAL_LINK, 0x1234, {0xD6, 0x00, 0x06, 0x02, 0x12, 0x34}},
      {object_type::USER_PORT, 1, {0xD6, 0x00, 0x03, 0x01, 0x01}},
      {object_type::D_ONU, 0, {0xD6, 0x00, 0x00, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_dpoe_obj_ctxt_vc(c.type, c.id), c.wire);
    auto p = get_dpoe_obj_ctxt_vc(c.wire);
    ASSERT_TRUE(p.context);
    EXPECT_EQ(p.context->leaf, c.type);
    EXPECT_EQ(p.context->value, c.id);
    EXPECT_TRUE(p.rest.empty());
  }
  LogCapture cap("WURO");
  EXPECT_TRUE(build_dpoe_obj_ctxt_vc(object_type::USER_PORT, 0x100).empty());
  EXPECT_TRUE(cap.has(Level::Error, "does not fit"));
}

TEST(DpoeFrames, ContainersOfTheController) {
  struct Case {
    std::size_t n;
    std::vector<std::pair<std::uint8_t, std::size_t>> pieces;  // length byte, value bytes
  };
  const Case cases[] = {
      {1, {{1, 1}}},
      {127, {{127, 127}}},
      {128, {{0, 128}}},
      {200, {{0, 128}, {0x48, 72}}},
      {256, {{0, 128}, {0, 128}}},
      {300, {{0, 128}, {0, 128}, {44, 44}}},
  };
  for (const auto& c : cases) {
    Bytes value(c.n);
    for (std::size_t i = 0; i < c.n; ++i) value[i] = static_cast<std::uint8_t>(i);
    Bytes out = encode_vc(0xD7, 0x0103, value);
    std::size_t off = 0, consumed = 0;
    for (const auto& [len, bytes] : c.pieces) {
      ASSERT_GE(out.size(), off + 4) << c.n;
      EXPECT_EQ(Bytes(out.begin() + off, out.begin() + off + 4), (Bytes{0xD7, 0x01, 0x03, len})) << c.n;
      EXPECT_TRUE(std::equal(value.begin() + consumed, value.begin() + consumed + bytes, out.begin() + off + 4));
      off += 4 + bytes;
      consumed += bytes;
    }
    EXPECT_EQ(out.size(), off) << c.n;
  }
  EXPECT_EQ(encode_vc(0xD9, 0x0001, {}), (Bytes{0xD9, 0x00, 0x01, 0x80}));
  EXPECT_EQ(encode_no_val(0xD9, 0x0001), (Bytes{0xD9, 0x00, 0x01, 0x80}));
}

TEST(DpoeFrames, ObjectContextParseFailures) {
  LogCapture cap("WURO");
  const Bytes short_ctx = {0xD6, 0x00, 0x03};
  auto p = get_dpoe_obj_ctxt_vc(short_ctx);
  EXPECT_FALSE(p.context);
  EXPECT_EQ(p.rest.size(), 3u);
  EXPECT_TRUE(cap.has(Level::Error, "Byte string is not long enough to contain an Object Context - Length: 3"));

  const Bytes not_ctx = {0xD7, 0x00, 0x03, 0x01, 0x01};
  EXPECT_FALSE(get_dpoe_obj_ctxt_vc(not_ctx).context);
  EXPECT_TRUE(cap.has(Level::Error, "Byte string does not contain an Object Context - Branch: 215"));

  cap.clear();
  for (const Bytes& quiet : {Bytes{0xD6, 0x00, 0x03, 0x03, 1, 2, 3}, Bytes{0xD6, 0x00, 0x04, 0x04, 0x00, 0x02}}) {
    auto q = get_dpoe_obj_ctxt_vc(quiet);
    EXPECT_FALSE(q.context);
    EXPECT_EQ(q.rest.size(), quiet.size());
  }
  EXPECT_TRUE(cap.lines().empty());

  const Bytes with_rest = {0xD6, 0x00, 0x02, 0x01, 0x05, 0xD7, 0x00, 0x02};
  auto r = get_dpoe_obj_ctxt_vc(with_rest);
  ASSERT_TRUE(r.context);
  EXPECT_EQ(r.rest.size(), 3u);
  EXPECT_EQ(r.rest[0], 0xD7);
}

TEST(DpoeFrames, DescriptorsAndQueueIds) {
  EXPECT_EQ(build_dpoe_vd(0xD7, 0x0103), (Bytes{0xD7, 0x01, 0x03}));
  auto vd = get_dpoe_vd(Bytes{0xD7, 0x01, 0x03});
  ASSERT_TRUE(vd);
  EXPECT_EQ(vd->branch, 0xD7);
  EXPECT_EQ(vd->leaf, 0x0103);
  LogCapture cap("WURO");
  EXPECT_FALSE(get_dpoe_vd(Bytes{0xD7, 0x01, 0x03, 0x00}));
  EXPECT_TRUE(cap.has(Level::Error, "Byte string is not long enough to contain a DPoE VD - Length: 4"));

  EXPECT_EQ(build_dpoe_queue_obj_id("Unicast Logical Link", 5), 0x00020005u);
  EXPECT_EQ(build_dpoe_queue_obj_id("User Port", 1), 0x00030001u);
  EXPECT_EQ(build_dpoe_queue_obj_id("Queue", 1), std::nullopt);
}

TEST(DpoeFrames, FindEntryByBranchAndLeaf) {
  std::vector<DpoeTlvRecord> recs = {{0xD7, 2, DpoeRc::NoError, common::ReadResult::of("a")},
                                     {0xD7, 3, DpoeRc::Unsupported, common::ReadResult::no_answer({0xA1})},
                                     {0xD7, 3, DpoeRc::NoError, common::ReadResult::of("b")}};
  EXPECT_EQ(find_entry_by_b_l(recs, 0xD7, 3), &recs[1]);
  EXPECT_EQ(find_entry_by_b_l(recs, 0xD9, 3), nullptr);
}

}  // namespace
}  // namespace wuro::dpoe
